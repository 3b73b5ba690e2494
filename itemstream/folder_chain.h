#pragma once
// The folders an item is opened beneath. Every call names an item by its
// full path, but no call hands that path to the system: the chain resolves
// the folders on it one component at a time from "/" (openat with
// O_NOFOLLOW) and then works on the item relative to its folder's
// descriptor without following a link at the item itself (fstatat with
// AT_SYMLINK_NOFOLLOW, openat with O_NOFOLLOW, readlinkat, utimensat with
// AT_SYMLINK_NOFOLLOW). So a folder of the backed-up tree swapped for a
// symbolic link after the scan cannot lead the backup to what lies behind
// the link.
//
// Links on the way: a folder component that is a symbolic link is followed
// when the link belongs to root or to the process's effective user (root's
// "/data -> /mnt/vol1" names a content root as before). A link of any other
// user is followed only when it leads to a folder of that same user that the
// user could reach alone: the user may search that folder and every folder
// above it up to "/", judged from the mode bits as the system judges them
// for the user (the owner's bits on the user's own folders, else the
// group's when the folder's group is the user's primary group or one of the
// user's supplementary groups in the user database, a user it does not know
// having none, else the others' bits). A folder with an extended access
// list counts as out of the user's reach, as does one whose permission
// cannot be told. The folders above are walked through ".." of their
// descriptors, never by a name that could be swapped, and only such a link
// pays for the walk. So a user's link never leads to another user's folder,
// nor to a folder of the user's own behind a folder closed to the user. Any
// other link fails the call with EACCES, and refusedLinkOwner() then names
// the link's owner. A link's target is resolved under the same rule, a
// relative one from the link's folder, an absolute one from "/", with at
// most kMaxLinkHops links followed per call (ELOOP beyond).
//
// Beyond such a link the walk is that user's: every folder entered after it,
// up to the item's folder, must be one the user may search by the same
// judgement (mode bits, no extended access list), and any further link,
// root's included, leads only to a folder the user could reach alone as
// above. A folder out of the user's reach fails the call with EACCES, and
// refusedLinkOwner() names that user, the owner of the link. Each folder the
// chain keeps remembers whose walk reached it, so an item beneath it is
// judged the same way however many items share the folder; linkUserOf()
// tells whose walk an item's folder is on. Paths without such a link pay
// nothing for this.
//
// Reuse: consecutive items mostly lie in the same folder or one level
// deeper, so the chain keeps the folders of the last path it resolved, with
// their descriptors, and opens only the components that differ: an item in
// the current folder costs no system call beyond its own. At most bound()
// descriptors are kept (a small fraction of the soft open-file limit, logged
// once when reached); beyond that the shallowest are closed. A folder whose
// descriptor was closed is opened again when it is needed: as ".." of its
// child on the way up, taken only when it is the folder it was (device and
// inode), or else name by name from the nearest folder still open, under the
// rule above; a folder found to be another folder than the one recorded is
// then resolved afresh. A tree of any depth thus costs a few system calls per
// folder, never a walk of the whole path per item, and paths longer than the
// system's limit need nothing special: no call sees more than one component.
// Out of descriptors, the chain lets go of every folder it can and tries
// once more.
//
// A relative path is resolved from the working directory under the same
// rule, keeping nothing. Once the folders of a path are open the chain keeps
// using them, also when a name on the path changes meanwhile: what is opened
// is always a folder reached under the rule. One chain, one thread.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <cstddef>
#include <string>
#include <vector>

#include "UserAccess.h"

class FolderChain {
 public:
  static constexpr int kMaxLinkHops = 40;

  // The bound is taken from the soft open-file limit now.
  FolderChain();
  ~FolderChain();
  FolderChain(const FolderChain&) = delete;
  FolderChain& operator=(const FolderChain&) = delete;

  // The calls on the item `path` names, as the plain calls with a link at
  // the item never followed: results and errno as lstat, open (O_NOFOLLOW
  // added), opendir, readlink and utime (null `times`: now).
  int lstat(const char* path, struct stat* st);
  int open(const char* path, int flags);
  DIR* opendir(const char* path);
  ssize_t readlink(const char* path, char* buffer, size_t size);
  int utime(const char* path, const struct utimbuf* times);
  // Puts the item's access time back to `atime` and leaves its modification
  // time as it is (qx::restoreAccessTimeAt): 1 put back, 0 nothing to do,
  // -1 with errno set.
  int restoreAccessTime(const char* path, time_t atime);

  // The folder that holds the item `path` names, under the rule: its
  // descriptor (the chain's, valid until the next call), with the item's
  // name in it in `leaf`; -1 with errno set.
  int folderOf(const char* path, std::string& leaf);
  // After a call that failed on a link the rule does not follow, or on a
  // folder beyond another user's link out of that user's reach: the link's
  // owner; -1 when the last call refused no link.
  long refusedLinkOwner() const { return m_refusedOwner; }
  // Resolves the folder of the item `path` names, under the rule, and gives
  // in `user` whose walk it is on: the owner of the first link of another
  // user than root and the process's that was followed on the way, -1 when
  // there is none. 0, or -1 with errno set.
  int linkUserOf(const char* path, long& user);
  // Closes every descriptor the chain keeps; the next call starts from "/".
  void clear();
  // The most descriptors the chain keeps, and how many it keeps now.
  size_t bound() const { return m_bound; }
  size_t kept() const { return m_open; }

 private:
  struct Level {
    std::string name;  // the component under the level above ("" for "/")
    int fd = -1;       // O_PATH descriptor, -1 while closed
    dev_t dev = 0;     // what the folder is
    ino_t ino = 0;
    size_t end = 0;  // length of m_folder up to this level
    // Whose walk reached the folder: the owner of the first other user's
    // link on the way, -1 when none.
    long user = -1;
  };

  // The descriptor of the folder that holds the item `path` names (owned by
  // the chain, valid until the next call) and the item's name in it
  // (m_leaf); -1 with errno set.
  int folderOf(const char* path);
  int relativeFolder(const char* path, size_t folderLength);
  // Resolves the components of the path's folder after the `shared` first
  // ones, which the chain has already.
  int walk(const std::vector<std::string>& components, size_t shared);
  // Gives level `index` its descriptor back as ".." of the nearest deeper
  // open level, when that is the folder the level was; the deeper levels'
  // descriptors go on the way.
  void climbTo(size_t index);
  // Gives level `index` its descriptor back from the nearest open level
  // above it (or "/"). Returns the deepest level still valid (below `index`
  // when a folder on the way proved another folder), -1 on failure.
  long reopen(size_t index, int& hops);
  // Opens the folder `name` of the folder open on `base` under the link
  // rule, on the walk of `user` (-1: no other user's link before it; set to
  // the owner of the first one when the name is such a link): its
  // descriptor, with `st` its stat; -1 with errno set.
  int resolve(int base, const std::string& name, struct stat& st, int& hops, long& user);
  int followLink(int base, const std::string& name, const struct stat& link, struct stat& st, int& hops, long& user);
  // Fails the call on a link of `owner`, or on a folder beyond one (`beyond`).
  void refuse(long owner, bool beyond);
  // Whether `user` may search the folder open on `folder` (O_PATH, `st` its
  // stat) by its mode bits, with no extended access list on it. False when
  // that cannot be told.
  bool enterableBy(uid_t user, int folder, const struct stat& st);
  // Whether `user` could reach that folder by themselves: it and every
  // folder above it up to "/" enterable by the user.
  bool reachableBy(uid_t user, int folder, const struct stat& st);
  // Whether the folder open on `folder` carries an extended access list,
  // or may: true when its attributes cannot be read.
  bool mayCarryAccessList(int folder);
  // A descriptor of "/", with `st` its stat.
  int openRoot(struct stat& st);
  // openat that, out of descriptors, lets go of every kept folder but the
  // descriptor `base` and tries once more.
  int openAt(int base, const char* name, int flags);
  void shed(int spare);
  void push(const std::string& name, int fd, const struct stat& st, long user);
  void setDescriptor(size_t index, int fd);
  void closeLevel(size_t index);
  void truncate(size_t levels);
  // Closes the shallowest descriptors (never level `keep`) while more than
  // the bound are open.
  void keepBound(size_t keep);
  void closeScratch();

  std::vector<Level> m_levels;  // [0] is "/"
  std::string m_folder;         // the levels' path ("" for "/")
  // The folder text of the last path resolved through the levels, as it was
  // written (it may hold "//" or "/./"): the same text again needs no split.
  std::string m_lastFolderText;
  std::string m_leaf;
  std::vector<std::string> m_components;  // of the path being resolved
  size_t m_open = 0;
  size_t m_bound = 2;
  size_t m_firstOpen = 0;  // no level above this one has a descriptor
  int m_scratch = -1;      // the folder of a relative path, until the next call
  long m_scratchUser = -1;  // whose walk reached it
  long m_refusedOwner = -1;
  bool m_refusedBeyond = false;  // refused beyond the link, not at it
  useraccess::GroupsOfUser m_groups;
  bool m_boundLogged = false;
  bool m_shedLogged = false;
};
