#pragma once
// The folder a restore writes into, held by its descriptor: the one door
// through which a restore makes and changes names. Every name is made
// beneath the held folder, one component at a time from its descriptor,
// never through a link: a link that stands on the way (planted before the
// restore or during it) ends the call with -ELOOP or -ENOTDIR, never
// followed, so nothing outside the folder is ever made or changed. Names
// are relative to the folder ("a/b/c"): an empty one, an absolute one or
// one with a "." or ".." component is refused (-EINVAL).
//
// What stands at a name is replaced as tar -x replaces it: anything but a
// folder is removed first (the name itself, never what a link there leads
// to); a folder found where a folder goes is used as it is, and one found
// where anything else goes is left (-EISDIR). A symbolic link found where
// a folder on the way to a name goes is replaced by a folder.
//
// Results are 0 or -errno. One object, one thread; not copyable.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qx {

// What a restored entry is given: its owner (when `setOwner`), its
// permission bits with the set-id and sticky bits, and its times (seconds).
// Which file or folder the restore made (device, inode).
struct RestoredIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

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

  // Holds the folder `path`, made (mode 0700) when it is missing, its
  // folder reached as qx::HeldFolder::hold reaches one. A link at `path`
  // itself is refused (-ELOOP); a folder another account owns or may write
  // is refused (-EPERM, refusal() names it and who). `made` says whether it
  // was made. The process's umask is 0 from then on: what is restored gets
  // the mode the archive holds, the folders made on the way alone the umask
  // it had.
  int hold(const std::string& path, bool& made);
  // Whether the path given to hold still names the folder held: another
  // account that may write the folder holding it may have moved it.
  bool stillNamed() const;
  // Removes the held folder when hold made it and it is still empty and
  // still at its name: a restore that restored nothing leaves nothing.
  void removeIfMadeAndEmpty();
  // Why the last call that returned -EPERM was refused: "the folder P is
  // owned by user N", ...; "" when the system refused it.
  const std::string& refusal() const { return m_refusal; }
  // The held folder's identity (device, inode) and status.
  int status(struct stat& st) const;

  // Makes the folder `name` (mode 0700 until finishFolder), or uses the
  // folder there; its identity in `id`, and in `made` whether it was made
  // (by this call, or on the way to a name made earlier).
  // The folders on the way that are missing are made with mode 0755 less
  // the umask (no one else may write a folder the restore works in).
  int makeFolder(const std::string& name, RestoredIdentity& id, bool& made);
  // Gives the folder `name`, which must still be the one of `id`, its
  // owner, mode and times on its descriptor. Set-id bits only when `made`.
  int finishFolder(const std::string& name, const RestoredIdentity& id, bool made,
                   const RestoredAttributes& attributes);
  // Makes the regular file `name` anew (exclusively) with the permission
  // bits of `mode` (never a set-id or sticky bit: finishFile gives those),
  // for writing; its descriptor in `fd`.
  int createFile(const std::string& name, mode_t mode, int& fd);
  // Writes `length` bytes at `offset` of the file open on `fd` (made by
  // createFile): a whole block of 4096 zero bytes is left a hole.
  static int writeAt(int fd, uint64_t offset, const char* bytes, uint64_t length);
  // The identity of the file open on `fd`.
  static int identityOf(int fd, RestoredIdentity& id);
  // Gives the file open on `fd`, of which `written` bytes were written
  // (the end of its last data), its size (what lies past its last data
  // stays a hole), owner, set-id and sticky bits and times, and closes it.
  static int finishFile(int fd, uint64_t size, uint64_t written, const RestoredAttributes& attributes);
  // Closes a file given up on (its name removed by the caller).
  static void abandonFile(int fd);
  // Makes the symbolic link `name` to `target` and gives it its owner (in
  // its held folder, right after it is made) and times.
  int makeSymlink(const std::string& name, const std::string& target, const RestoredAttributes& attributes);
  // Makes a FIFO, or a device node of `mode`'s type and number `rdev`, at
  // `name`, and gives it its owner, mode (set-id bits only to a FIFO,
  // opened) and times.
  int makeSpecial(const std::string& name, mode_t mode, dev_t rdev, const RestoredAttributes& attributes);
  // Makes `name` another name of the regular file at `existing`, which must
  // still be the file of `id` (-ESTALE otherwise): the link is made from
  // the file opened there, never from a name looked up again.
  int makeHardLink(const std::string& existing, const RestoredIdentity& id, const std::string& name);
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
  // The descriptor of the folder that holds `name`'s last component, in
  // `leaf`, the folders on the way made when `make`.
  int folderOf(const std::string& name, bool make, std::string& leaf);
  // Closes the folders held beyond the first `keep`.
  void dropHeldBeyond(size_t keep);
  // Removes what stands at `leaf` in folder `dir` unless it is missing;
  // -EISDIR for a folder.
  static int clear(int dir, const std::string& leaf);
  // Judges the folder open on `fd`, at `name` beneath the held folder ("":
  // the held one): 0, or -EPERM with m_refusal set.
  int judge(int fd, const std::string& name);

  int m_fd = -1;             // the held folder
  mode_t m_umask = 022;      // the process's umask before hold
  // The folders held on the way to the folder last walked to (relative
  // "a/b/c"): the descriptor of each, judged, and where its name ends in
  // m_heldPath; at most m_mostHeld, a descriptor each.
  static constexpr size_t kMostHeld = 16;
  static size_t mostHeld();
  size_t m_mostHeld = mostHeld();
  std::string m_heldPath;
  std::vector<std::string::size_type> m_heldEnds;
  std::vector<int> m_heldFds;
  int m_deepFd = -1;         // a folder beyond them, until the next walk
  // The folders made on the way to a name (device, inode), before their
  // own item came.
  std::set<std::pair<dev_t, ino_t>> m_madeOnTheWay;
  int m_parentFd = -1;       // the folder that holds the held one
  bool m_made = false;       // whether hold made it
  std::string m_leaf;        // the held folder's name there
  std::string m_path;        // the held folder's path, as given to hold
  std::string m_refusal;     // why the last call was refused (-EPERM)
};

}  // namespace qx
