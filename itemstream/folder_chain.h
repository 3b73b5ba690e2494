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
// Links on the way: a folder component that is a symbolic link is judged
// as every user who could have put it where it stands: its owner, and
// whoever may write the folder that holds it. That is the folder's owner, a
// member of the folder's group when the group's bits allow writing and
// searching (with an extended access list on the folder, which may name
// anyone, any user too), and any user when the others' bits do, the
// folder's sticky bit set or not: it keeps others from removing or
// replacing a name that is there, not from moving a link in under a free
// name. Root and the process's effective user count for nothing
// there: a link that only they could have put where it stands is followed
// as it is (root's "/data -> /mnt/vol1" names a content root as before).
// Every other one of them is a principal (UserAccess.h) the link must pass:
// it is followed only to a folder each of them could reach alone, i.e. may
// search that folder and every folder above it up to "/", judged from the
// mode bits as the system judges them for a user (the owner's bits on the
// user's own folders, else the group's when the folder's group is the
// user's primary group or one of the user's supplementary groups in the user
// database, a user it does not know having none, else the others' bits), for
// a member of a group by the group's bits on that group's folders, else the
// others', and for any user by the others' bits and the group's; an
// extended access list read as the system reads it, by the platform's one
// judge (qx/name_trust.h accountGranted): a member of a group or any user
// is refused what a named user's entry they might be refuses. A folder
// whose permission cannot be told counts as out of reach. The link's owner, when not root or the process's user, must besides
// own the folder the link leads to. The folders above are walked through
// ".." of their descriptors, never by a name that could be swapped, and only
// such a link pays for the walk. So a link another user could have put in
// place never leads where that user could not go. Any other link fails the
// call with EACCES, and refusedLink() then names the principal it was
// refused for. A link's target is resolved under the same rule, a relative
// one from the link's folder, an absolute one from "/", with at most
// kMaxLinkHops links followed per call (ELOOP beyond).
//
// Beyond such a link the walk is that of its principals, all at once: every
// folder entered after it, up to the item's folder, must be one each of
// them may search by the same judgement (mode bits and access list), and
// any further link, root's included, leads only to a folder
// each of them could reach alone as above; that link's own principals join
// them from there on. A folder out of reach fails the call with EACCES, and
// refusedLink() names the principal it is out of reach for. Each folder the
// chain keeps remembers whose walk reached it, so an item beneath it is
// judged the same way however many items share the folder; walkersOf()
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
  // folder beyond a link out of reach of its principals: the principal it
  // was refused for; none when the last call refused no link.
  const useraccess::Principal& refusedLink() const { return m_refused; }
  // Resolves the folder of the item `path` names, under the rule, and gives
  // in `walkers` whose walk it is on: the principals of the links followed
  // on the way, empty when there is none. 0, or -1 with errno set.
  int walkersOf(const char* path, useraccess::Principals& walkers);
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
    // Whose walk reached the folder: the principals of the links on the
    // way, empty when none.
    useraccess::Principals walkers;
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
  // rule, on the walk of `walkers` (the principals of the links before it;
  // those of the name's own link join them when the name is a link): its
  // descriptor, with `st` its stat; -1 with errno set.
  int resolve(int base, const std::string& name, struct stat& st, int& hops, useraccess::Principals& walkers);
  int followLink(int base, const std::string& name, const struct stat& link, struct stat& st, int& hops,
                 useraccess::Principals& walkers);
  // The principals of the link `link` in the folder open on `folder`: who
  // could have put it there, but root and the process's user. False with
  // errno set when the folder cannot be looked at.
  bool placersOf(int folder, const struct stat& link, useraccess::Principals& placers);
  // Fails the call for `who`, at a link or on a folder beyond one (`beyond`).
  void refuse(const useraccess::Principal& who, bool beyond);
  // Whether each of `walkers` may search the folder open on `folder` (O_PATH,
  // `st` its stat) by its mode bits and access list (qx/name_trust.h);
  // else the first that may not in `refused`. False when that cannot be told.
  bool enterableByAll(const useraccess::Principals& walkers, int folder, const struct stat& st,
                      useraccess::Principal& refused);
  // Whether `who` could reach that folder alone: it and every folder above
  // it up to "/" enterable by `who`.
  bool reachableBy(const useraccess::Principal& who, int folder, const struct stat& st);
  // A descriptor of "/", with `st` its stat.
  int openRoot(struct stat& st);
  // openat that, out of descriptors, lets go of every kept folder but the
  // descriptor `base` and tries once more.
  int openAt(int base, const char* name, int flags);
  void shed(int spare);
  void push(const std::string& name, int fd, const struct stat& st, useraccess::Principals walkers);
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
  useraccess::Principals m_scratchWalkers;  // whose walk reached it
  useraccess::Principal m_refused;
  bool m_refusedBeyond = false;  // refused beyond the link, not at it
  useraccess::GroupsOfUser m_groups;
  bool m_boundLogged = false;
  bool m_shedLogged = false;
};
