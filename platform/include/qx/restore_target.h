#pragma once
// The folder a restore writes into, held by its descriptor: the one door
// through which a restore makes and changes names. Every name is made
// beneath the held folder, one component at a time from a folder held,
// never through a link: a link that stands on the way (planted before the
// restore or during it) ends the call with -ELOOP or -ENOTDIR, never
// followed, so nothing outside the folder is ever made or changed. Names
// are relative to the folder ("a/b/c"): an empty one, an absolute one or
// one with a "." or ".." component is refused (-EINVAL).
//
// Who the restore works for. The folder held, and every folder from "/"
// to it, must be such that no account but root and the restorer could
// have put, moved or replaced it (qx/trusted_program.h, holdFolderPath,
// the judge of every path the platform keeps its files under). Beneath it,
// a folder the restore enters is either the same (no other account may
// make names in it), or one whose other writers are exactly those the
// archive gives that folder: its owner, its group and any user as the
// archive's owner, group and mode for it let them write (qx/name_trust.h,
// writersOfMode). What the restore writes in such a folder is that
// folder's content, the archive's gift to those accounts, and it is made
// so that they cannot turn it against anyone else while it is made:
//   - a file is made exclusively, or without a name (or under a working
//     name of its own, made exclusively) and renamed over its name once
//     whole; nothing is ever written through a name that was there;
//   - owner, mode and times are set on the descriptor of what was made,
//     checked to be it; a link, FIFO or device, whose owner and times are
//     set by name, is made in a folder no other account may write (the
//     held folder when its own folder is shared) and renamed into place;
//   - a folder on the way is opened without following a link, and judged
//     where it is opened, again when it is reached back from a folder
//     beneath it;
//   - a hard link is made from the file opened and checked, under a new
//     name renamed over the one asked, never by removing a name first.
// A folder whose writers the archive does not give them (another
// account's folder it gives someone else, a folder made open to all, an
// access list) is refused (-EPERM, refusal() names it and who).
//
// What stands at a name is replaced as tar -x replaces it: anything but a
// folder is replaced in one rename; a folder found where a folder goes is
// used as it is, and one found where anything else goes is left (-EISDIR).
// A symbolic link found where a folder on the way to a name goes is
// replaced by a folder.
//
// Results are 0 or -errno. One object, one thread; not copyable.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qx/trusted_program.h"

namespace qx {

// Which file or folder the restore made (device, inode).
struct RestoredIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

// What a restored entry is given: its owner (when `setOwner`), its
// permission bits with the set-id and sticky bits, and its times (seconds).
struct RestoredAttributes {
  mode_t mode = 0600;
  bool setOwner = false;
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t atime = 0, mtime = 0;
};

class RestoreTarget {
 public:
  RestoreTarget() = default;
  ~RestoreTarget();
  RestoreTarget(const RestoreTarget&) = delete;
  RestoreTarget& operator=(const RestoreTarget&) = delete;

  // Holds the folder `path`, made (mode 0700) when it is missing. Every
  // folder from "/" to the one that holds it is judged and held
  // (holdFolderPath); the one that holds it must also be written by no
  // other account, unless its sticky bit keeps them from the restorer's
  // names (/tmp). A link at `path` itself is refused (-ELOOP); a folder
  // another account owns or may write is refused (-EPERM, refusal() names
  // it and who). `made` says whether it was made. The process's umask is 0
  // from then on: what is restored gets the mode the archive holds, the
  // folders made on the way alone the umask it had.
  int hold(const std::string& path, bool& made);
  // Whether the path given to hold still names the folder held, each
  // folder from "/" to it still where it was.
  bool stillNamed() const;
  // Removes the held folder when hold made it and it is still empty and
  // still at its name: a restore that restored nothing leaves nothing.
  void removeIfMadeAndEmpty();
  // Why the last call that returned -EPERM was refused: "the folder P is
  // owned by user N", ...; "" when the system refused it.
  const std::string& refusal() const { return m_refusal; }
  // The held folder's identity (device, inode) and status.
  int status(struct stat& st) const;

  // What the archive gives the folder at `name` (relative): true with the
  // attributes the restore gives it, false when the archive holds none.
  // Asked only of a folder found beneath the held one that other accounts
  // may write (see above); without it every such folder is refused.
  using FolderGift = std::function<bool(const std::string& name, RestoredAttributes& given)>;
  void setFolderGift(FolderGift gift) { m_gift = std::move(gift); }

  // Makes the folder `name` (mode 0700 until finishFolder), or uses the
  // folder there; its identity in `id`, and in `made` whether it was made
  // (by this call, or on the way to a name made earlier).
  // The folders on the way that are missing are made with mode 0755 less
  // the umask (no one else may write a folder the restore works in).
  int makeFolder(const std::string& name, RestoredIdentity& id, bool& made);
  // Gives the folder `name`, which must still be the one of `id`, its
  // owner, mode and times on its descriptor. Set-id bits when `made`, and
  // those a folder found there already has (a restore's before).
  int finishFolder(const std::string& name, const RestoredIdentity& id, bool made,
                   const RestoredAttributes& attributes);

  // Makes the regular file `name`, for writing, with the permission bits of
  // `mode` (never a set-id or sticky bit: finishFile gives those); its
  // descriptor in `fd`. -EEXIST when anything stands at the name: then
  // createAside.
  int createFile(const std::string& name, mode_t mode, int& fd);
  // Makes a regular file for `name` as createFile does, but without a name
  // in the folder of `name` (where the file system has no such files, or
  // they cannot be named by this process: under a working name, made
  // exclusively, that never takes a name that was there); placeFile puts
  // it at `name`.
  int createAside(const std::string& name, mode_t mode, int& fd);
  // Puts the file open on `fd`, made by createAside (and finished), at
  // `name` in one rename, replacing what stands there (anything but a
  // folder: -EISDIR). `fd` stays open.
  int placeFile(const std::string& name, int fd);
  // Writes `length` bytes at `offset` of the file open on `fd` (made by
  // createFile): a whole block of 4096 zero bytes is left a hole.
  static int writeAt(int fd, uint64_t offset, const char* bytes, uint64_t length);
  // The identity of the file open on `fd`.
  static int identityOf(int fd, RestoredIdentity& id);
  // Gives the file open on `fd`, of which `written` bytes were written
  // (the end of its last data), its size (what lies past its last data
  // stays a hole), owner, set-id and sticky bits and times. `fd` stays open.
  static int finishFile(int fd, uint64_t size, uint64_t written, const RestoredAttributes& attributes);
  // Closes a file finished: 0, or the error the close reports (data that
  // could not be written).
  static int closeFile(int fd);
  // Closes a file given up on that createAside made (its working name
  // removed, if it has one), or one createFile made whose name the caller
  // removed.
  void abandonFile(int fd);
  // Makes the symbolic link `name` to `target` with its owner and times.
  int makeSymlink(const std::string& name, const std::string& target, const RestoredAttributes& attributes);
  // Makes a FIFO, or a device node of `mode`'s type and number `rdev`, at
  // `name`, and gives it its owner, mode (set-id bits only to a FIFO,
  // opened) and times.
  int makeSpecial(const std::string& name, mode_t mode, dev_t rdev, const RestoredAttributes& attributes);
  // Makes `name` a name of the regular file at `existing`, which must
  // still be the file of `id` (-ESTALE otherwise): 0 with `already` set when
  // `name` holds that file already (left as it is), else the link is made
  // from the file opened there, never from a name looked up again, under a
  // new name renamed over `name`.
  int linkFile(const std::string& existing, const RestoredIdentity& id, const std::string& name, bool& already);
  // Renames `from` to `to`, both names in the same folder.
  int renameEntry(const std::string& from, const std::string& to);
  // Removes the entry `name` (not a folder).
  int removeEntry(const std::string& name);
  // 0 when the entry `name` is the file open on `fd`; -ESTALE when another
  // stands there (or none), -errno when it cannot be looked at.
  int holdsFile(const std::string& name, int fd);
  // Removes the entry `name` only while it is the file open on `fd`
  // (holdsFile), and closes `fd`: a name another copy took is left to it.
  int removeFile(const std::string& name, int fd);

 private:
  // A folder on the way to the one last walked to: where its name ends in
  // m_heldPath, its identity, whether others may write it (by the
  // archive's gift), and its descriptor while it is among the deepest
  // m_mostHeld (-1 above them).
  struct Level {
    std::string::size_type end;
    dev_t dev;
    ino_t ino;
    bool shared;
    int fd;
  };
  // A file createAside made under a working name, until it is placed or
  // given up.
  struct Working {
    std::string name;  // relative, in the folder of the name it is for
    int fd;
  };

  // The descriptor of the folder that holds `name`'s last component, in
  // `leaf`, the folders on the way made when `make`; m_shared says whether
  // others may write it.
  int folderOf(const std::string& name, bool make, std::string& leaf);
  // The descriptor of m_levels[index], reached back up from the shallowest
  // folder held beneath it; -ESTALE when one on the way is not the folder
  // it was.
  int climbTo(size_t index);
  // Closes the levels beyond the first `keep`.
  void dropLevelsBeyond(size_t keep);
  // Judges the folder open on `fd` of status `st`, at `name` beneath the
  // held folder ("": the held one): 0 with `shared` set when others may
  // write it as the archive gives them, or -EPERM with m_refusal set.
  int judge(int fd, const struct stat& st, const std::string& name, bool& shared);
  // Makes a new name in `dir` for the file open on `fd`; the name in `made`.
  static int linkAside(int dir, int fd, std::string& made);
  // A name free in `dir` for the restore's own use.
  static std::string freeName(int dir);
  // Moves a working file out of the way when `leaf` of `dir` (the folder of
  // `name`) is its name: an item's name is never a working file's.
  void vacate(int dir, const std::string& name, const std::string& leaf);
  // Makes a link, FIFO or device at `leaf` of `dir` through `make` (which
  // makes it at a name of the folder it is given and gives it its owner,
  // mode and times there) in a folder no other account may write, then
  // renamed into place.
  int makeThenRename(int dir, const std::string& name, const std::string& leaf,
                     const std::function<int(int folder, const std::string& made)>& make);

  int m_fd = -1;             // the held folder
  mode_t m_umask = 022;      // the process's umask before hold
  static constexpr size_t kMostHeld = 16;
  static size_t mostHeld();
  size_t m_mostHeld = mostHeld();
  std::string m_heldPath;        // the folder last walked to (relative "a/b/c")
  std::vector<Level> m_levels;   // one per component of m_heldPath
  bool m_shared = false;         // whether the folder folderOf gave is shared
  // The folders made on the way to a name (device, inode), before their
  // own item came.
  std::set<std::pair<dev_t, ino_t>> m_madeOnTheWay;
  std::vector<Working> m_working;
  int m_unnamed = -1;            // whether files without a name can be named here: -1 untried
  FolderGift m_gift;
  std::vector<WalkedFolder> m_chain;  // "/" to the folder that holds the held one
  int m_parentFd = -1;       // the folder that holds the held one (the last of m_chain)
  bool m_made = false;       // whether hold made it
  std::string m_leaf;        // the held folder's name there ("" when it is the last of m_chain)
  std::string m_path;        // the held folder's path, as given to hold
  std::string m_refusal;     // why the last call was refused (-EPERM)
};

}  // namespace qx
