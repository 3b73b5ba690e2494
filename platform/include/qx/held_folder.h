#pragma once
// A folder held by its descriptor, for work in folders that another account
// may write: a database server's data, WAL and configuration folders, and
// any folder whose path the caller cannot vouch for. Every call works on a
// name in the held folder, relative to its descriptor, so nothing that
// happens to the folder's path once it is held changes where the call
// works; and no call follows a link at the name it works on.
//
// Reaching the folder. hold() walks the path one component at a time from
// "/" (a relative path from the working directory), never following a
// link by the system's lookup. A component that is a symbolic link is
// judged by who could have put it where it stands, by the platform's one
// rule (qx/name_trust.h): its owner and whoever may make names in the
// folder that holds it (that folder's owner, its group and the others by
// write and search bits, each writer an extended access list names),
// whether the folder is sticky or not. Root and the process's own user
// count for nothing there:
// - a link only they could have put there is followed wherever it leads;
// - a link one other user could have put there (and no one else but root
//   and the process's user) is followed only to a folder of that user's,
//   and from there on the walk is that user's: every folder entered after
//   it must be that user's (EACCES otherwise), and every further link must
//   lead to one;
// - any other link fails the call with ELOOP, and so does a walk of more
//   than kMaxLinkHops links. A link's target is resolved under the same
//   rule, a relative one from the link's folder.
// So a folder another account controls is held only where that account
// could have put its own files anyway.
//
// Work beneath it:
// - a new name is made exclusively and never through a link
//   (O_CREAT | O_EXCL | O_NOFOLLOW): a name someone else took first is a
//   failure (-EEXIST), never written through; its owner and mode are set on
//   the descriptor before the name holds any content, the mode's
//   permission bits alone (never a set-id bit);
// - a file is replaced through such a new temporary beside it, flushed and
//   renamed over the name within the folder (a link or a pipe at the name
//   is replaced, never followed);
// - a file is read or appended to only when the name holds a regular file:
//   it is opened without following a link and without blocking, and
//   refused when it is none (-ELOOP for a link, -EISDIR for a folder,
//   -EINVAL for anything else);
// - a name is removed without following a link at it;
// - ownership is changed without following any link, also over a whole
//   tree (or, where asked, following each link only as far as the rule
//   above lets it lead); a file with more than one name is neither appended to nor given
//   away (-EMLINK), since another account may have made a name of a file of
//   someone else's in its folder (unless it is already the owner's).
// A temporary's name in a folder that only the process's user (or root)
// may write was left by an earlier process of this user that ended before
// it could rename it: it is removed and the call made again, once.
//
// Changes pass the write gate (qx/write_gate.h) as the platform's other
// writers do: behind a closed gate createFile, replaceFile, copyInto,
// appendToFile, removeEntry, renameEntry and the owner changes make and
// change nothing and answer 0.
//
// Results are 0 or -errno. One object, one thread; the object may be moved,
// never copied.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace qx {

// Owner and mode a call gives a file it makes. -1 for the owner or group
// keeps the process's (fchown's convention).
struct NewFile {
  mode_t mode = 0600;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);

  // Mode `mode`, owner and group those of `st` (typically the held folder's).
  static NewFile ownedLike(const struct stat& st, mode_t mode = 0600);
};

class HeldFolder {
 public:
  static constexpr int kMaxLinkHops = 40;

  HeldFolder() = default;
  ~HeldFolder();
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // Holds the folder `path` names, reached under the rule above (a folder
  // held before is let go first). -ENOTDIR when the path names no folder,
  // -ELOOP for a link the rule does not follow, -EACCES for a folder beyond
  // another user's link that is not that user's; the errno of the walk
  // otherwise. "" holds nothing (-ENOENT).
  int hold(const std::string& path);
  // Holds the folder that holds the entry `path` names (CWuPath's holding
  // folder: "." for a bare name) and gives the entry's name in `name`.
  // -EINVAL when the path ends in no name ("/", "x/..").
  int holdParentOf(const std::string& path, std::string& name);
  // Holds the folder that holds the item `path` names as holdParentOf
  // does, then follows a link at that name, and each link it leads to,
  // under the same rule: `name` is then the name, in the folder held, of
  // the item that is no link ("." for a folder a link names whole), and
  // path() that folder as the system names it. With `onlyUser` (not -1), a
  // link that one other user could have put there is followed only when
  // that user is `onlyUser`. Past another user's link the item must be
  // that user's (-EACCES), and openForReading and readFile read only a
  // file of theirs. -ELOOP for a link the rule does not follow; `why`, when
  // given, then says why ("user 1001 could have put it there").
  int holdParentFollowing(const std::string& path, std::string& name, uid_t onlyUser = static_cast<uid_t>(-1),
                          std::string* why = nullptr);
  // Lets the folder go.
  void release();

  bool isHeld() const { return m_fd >= 0; }
  // The path the folder was held by, as given.
  const std::string& path() const { return m_path; }
  // path() joined with `name`, for messages.
  std::string pathOf(const std::string& name) const;

  // Status of the held folder.
  int status(struct stat& st) const;
  // Status of the entry `name`, never following a link there; -ENOENT when
  // there is none.
  int statusOf(const std::string& name, struct stat& st) const;

  // Makes `name` anew holding `contents` (flushed), with the owner and mode
  // of `file`. -EEXIST when the name is taken, by anything.
  int createFile(const std::string& name, const std::string& contents, const NewFile& file = NewFile());
  // Puts a file holding `contents` (flushed), owner and mode of `file`, at
  // `name` through the temporary `temporary` (a name in this folder; ""
  // for "<name>.tmp.<pid>"), whatever was at the name before. On failure the
  // name holds what it held before and the temporary is gone.
  int replaceFile(const std::string& name, const std::string& contents, const NewFile& file = NewFile(),
                  const std::string& temporary = std::string());
  // Puts a copy of `source` (an open regular file, from its current offset
  // to the end it has when the copy begins) at `name`, owner and mode of
  // `file`, whatever was at the name before. The copy keeps the source's
  // holes (qx/data_copy.h) and is refused (-EFBIG, with why in `why` when
  // given) when it would hold more data than the source takes on disk or,
  // with `most` >= 0, more than `most` bytes. It is made whole or not at
  // all: written into a file with no name in this folder, flushed, named
  // "<name>.qxcopy.<pid>" and renamed over the name. Where the file system
  // has no files without a name, that temporary holds it as it is made.
  // While a copy is at work its file is locked (flock); a temporary whose
  // lock is free is a copy's that ended before its rename, and the first
  // copy into a folder only the process's user (or root) may write removes
  // every such temporary there. On failure the name holds what it held
  // before and nothing of the copy is left.
  int copyInto(int source, const std::string& name, const NewFile& file);
  int copyInto(int source, const std::string& name, const NewFile& file, off_t most, std::string* why);
  // Appends `text` to the regular file at `name`, after a line feed when
  // `onOwnLine` and the file is neither empty nor ends with one; a missing
  // file is made with `file`'s mode. The file, made or found, is given
  // `file`'s owner and group. Writes end flushed.
  int appendToFile(const std::string& name, const std::string& text, const NewFile& file, bool onOwnLine);

  // Opens the regular file at `name` for reading: its descriptor (blocking,
  // close-on-exec), or -errno as above. The caller closes it.
  int openForReading(const std::string& name) const;
  // Opens the folder at `name` for reading its entries (O_RDONLY |
  // O_DIRECTORY, close-on-exec), never through a link at the name and never
  // waiting on what stands there: its descriptor, or -errno (-ELOOP for a
  // link, -ENOTDIR for anything but a folder). Past another user's link only
  // a folder of theirs is opened (-EACCES). The caller closes it.
  int openFolder(const std::string& name) const;
  // Reads the whole regular file at `name` into `contents` (left as it was
  // on failure).
  int readFile(const std::string& name, std::string& contents) const;
  // The same, reading at most `most` bytes: a file that holds more is
  // refused (-EFBIG), or with `prefix` read as far as `most` bytes (a line
  // at the start of a file is all that is wanted). What another account
  // may have grown to any size is read only as far as is needed.
  int readFile(const std::string& name, std::string& contents, size_t most, bool prefix = false) const;

  // Removes the entry `name` (not a folder: -EISDIR); -ENOENT when there is
  // none. A link there is removed itself.
  int removeEntry(const std::string& name);
  // Renames `from` to `to`, both in this folder; whatever is at `to` is
  // replaced (rename's rules).
  int renameEntry(const std::string& from, const std::string& to);
  // Gives the entry `name` (the folder itself for "") the owner `uid` and
  // group `gid` (-1 keeps one), never following a link: a link there gets
  // the owner itself.
  int changeOwner(const std::string& name, uid_t uid, gid_t gid);
  // changeOwner of the folder itself and of everything beneath it, folders
  // entered only as folders, never through a link (a link gets the owner
  // itself). Goes on after a failure and returns the first; an entry gone
  // meanwhile is no failure.
  int changeOwnerOfTree(uid_t uid, gid_t gid);
  // changeOwnerOfTree that follows every link in the tree under the rule,
  // as far as `onlyUser` may lead (see holdParentFollowing): what a link
  // leads to gets the owner, a folder with all beneath it; the link itself
  // keeps its owner. Each folder's entries are judged and changed before the
  // folder: no one the tree is given to can move a name in it while it is
  // walked. A folder is entered once, however many links lead to it. Goes
  // on past a link not followed and returns the first failure (-ELOOP for
  // such a link), with `refused` naming where and why.
  int changeOwnerOfTreeFollowing(uid_t uid, gid_t gid, uid_t onlyUser, std::string& refused);

 private:
  int makeExclusive(const std::string& name, const NewFile& file, bool& temporaryLeftOver);
  int replaceWith(const std::string& name, const NewFile& file, const std::string& temporary,
                  int (*fill)(int fd, const void* from), const void* from);
  // Whether only the process's user (or root) may make names here.
  bool onlyOursMayWrite() const;
  // hold() and holdParentOf() with links of one other user followed only
  // when that user is `onlyUser` (-1: any one); `walker` gets whose walk it
  // is at the end (-1: ours).
  int holdWalking(const std::string& path, uid_t onlyUser, uid_t* walker);
  int holdParentWalking(const std::string& path, std::string& name, uid_t onlyUser, uid_t* walker);
  // The steps of copyInto: a named temporary made exclusively (one of ours
  // left over removed first), a file with no name, the naming of that file
  // as `temporary` (`fd` then open on what holds the copy), and the removal
  // of copies' temporaries left over.
  int makeTemporary(const std::string& temporary, const NewFile& file);
  int makeUnnamed(const NewFile& file);
  int nameUnnamed(int& fd, const std::string& temporary, const NewFile& file);
  void removeLeftCopies();

  friend int heldPhysicalPath(const std::string& path, std::string& physical);
  friend class RestoreTarget;
  friend int heldPhysicalPathOfLinkIn(const std::string& folder, const std::string& text, std::string& physical);

  int m_fd = -1;  // O_PATH descriptor of the folder
  // The user past whose link the folder was reached by holdParentFollowing
  // (-1: none).
  uid_t m_walker = static_cast<uid_t>(-1);
  std::string m_path;
};

// Whether `name` is the name of a copy's temporary ("<name>.qxcopy.<pid>").
bool isCopyTemporary(const std::string& name);

// The physical path of the folder `path` names, reached as hold() reaches
// it: a link on the way is followed only as far as whoever could have put
// it there could go. 0, or -errno as hold() gives it (or as the system's
// name of the folder held could not be read).
int heldPhysicalPath(const std::string& path, std::string& physical);

// The path by which the system names the item open on `fd` now (its
// /proc/self/fd entry). 0, or -errno (-ENOENT without /proc, in a chroot).
int systemNameOf(int fd, std::string& physical);

// The physical path of the folder that a link in the folder `folder` whose
// text is `text` leads to, the link judged where it stands as hold() judges
// each link on a path: where a link is found by what it says (a database
// server's tablespace location is what its link says), the account that
// could have put it there is who it leads for. 0; -ENOENT when no link
// there says `text`; -errno as hold() gives it.
int heldPhysicalPathOfLinkIn(const std::string& folder, const std::string& text, std::string& physical);

// Copies the regular file at `from` over `to`, each name in its folder held
// and neither followed: copyInto with `from`'s permission bits and the
// owner `uid` and group `gid` (-1 keeps the process's). 0 or -errno.
int copyHeld(const std::string& from, const std::string& to, uid_t uid = static_cast<uid_t>(-1),
             gid_t gid = static_cast<gid_t>(-1));

}  // namespace qx
