#pragma once
// The one door to the names of the store: every file and folder the
// platform opens or makes beneath the root, or beneath a folder a setting
// names for the store's files (core/private_store.h: inStore), is reached
// here, from that folder's held descriptor, one name at a time:
// - no link is ever followed, on the way or at the name (O_NOFOLLOW);
// - nothing waits on what stands at a name (O_NONBLOCK | O_NOCTTY; it stays
//   on the descriptor, of a regular file or a folder, whose reads and
//   writes it does not change);
// - a folder on the way is used only when it is this process's user's
//   (its effective uid) and neither its group nor others may write it: a
//   folder others may write lets them add names in it at any time (an
//   open that only reads goes through one: it makes nothing there, and
//   the file it reads is judged itself);
// - a file is used only when it is a regular file of this user's with one
//   name: a second name may stand anywhere, put there by whoever could
//   write where it stands, for a file that is not the store's;
// - a new file is made exclusively (O_CREAT | O_EXCL) and given the
//   private mode on its descriptor (kPrivateFileMode; a folder
//   kPrivateFolderMode) whatever the umask; an open "for writing, made
//   when missing" opens the file there through the checks, or makes it so;
// - O_TRUNC cuts a file only once it passed the checks.
// Anything else at a name refuses that use, and the log names the entry,
// its kind and its owner:
//   -ELOOP   a symbolic link
//   -EINVAL  a pipe, a socket or a device
//   -EPERM   an entry of another account
//   -EMLINK  a file with more than one name
//   -EACCES  a folder its group or others may write
//   -EISDIR / -ENOTDIR  a folder where a file is wanted, or the other way
// Every call answers -EXDEV for a path outside the store (callers then use
// the path as it is), and works behind the write gate (qx/write_gate.h) as
// the platform's other writers do: a closed gate makes and changes nothing.
// Results are a descriptor or 0, or -errno.

#include <sys/types.h>

#include <string>
#include <vector>

struct stat;
struct statvfs;

namespace qx {

// What stands at a name of mode `mode` that is neither a regular file nor
// a folder, as every refusal names it ("a named pipe", "a symbolic link").
const char* entryKind(mode_t mode);

// Whether a call on `path` goes through this door: `path` lies in the
// store, and the store is not being judged on this thread (what judging it
// reads is reached by its path).
bool throughStoreDoor(const std::string& path);

// Opens the store's file at `path` as open(2) with `flags` would
// (O_DIRECTORY for a folder; the mode of a file made is always the private
// one). The descriptor (the caller closes it), or -errno. With `refusal`
// given, a refusal is described there instead of in the log (the log's own
// file).
int openStoreFile(const std::string& path, int flags, std::string* refusal = nullptr);

// openStoreFile, `st` getting the status of what was opened (as judged).
int openStoreFile(const std::string& path, int flags, struct stat& st, std::string* refusal = nullptr);

// openStoreFile whatever the write gate says, for what the gate does not
// keep: the log, a file that is only ever locked (flock, fcntl), and a
// descriptor whose writes pass the gate one by one (qx::appendParts).
int openStoreFilePastGate(const std::string& path, int flags, std::string* refusal = nullptr);
int openStoreFilePastGate(const std::string& path, int flags, struct stat& st, std::string* refusal = nullptr);

// Opens what stands at `path` of the store, past the write gate, as the
// file or the folder it is (O_DIRECTORY added for a folder), judged as that
// (a flush of a name that may be either). The descriptor, or -errno.
int openStoreFileOrFolder(const std::string& path, int flags, struct stat& st);

// The descriptor of the store's file at `path`, for a file the process
// keeps writing (a job's journal): opened with `flags` past the write gate
// the first time, then kept open for the rest of the process (`kept`), and
// handed out again while its name still leads to it from the held folder
// (one look at the name, no walk), as its only name, and it is not
// immutable. Anything else lets it go, and the name is opened anew (or
// refused) as openStoreFile would; a second root taken lets it go too, and
// a child of a fork opens its own. The caller never closes a kept
// descriptor, and closes one not kept (a low open-file limit, or many
// kept). The descriptor, or -errno.
int keptStoreFile(const std::string& path, int flags, bool& kept);

// Opens `path` with `flags` whatever the write gate says, for a lock file
// or one written record by record through the gate: a name of the store
// through openStoreFilePastGate, any other as open(2) would (0644 for a file
// made). The descriptor, or -errno.
int openPastGate(const std::string& path, int flags);

// Puts a file holding `contents` (flushed) at `path` of the store, through
// the temporary `temporary` beside it ("" for "<name>.tmp.<pid>"), made
// exclusively, and renamed over the name; the folders on the way are made
// when missing. A temporary of this user's left there by an ended process
// is removed first. What stands at the name must be this user's to remove,
// as for removeStoreName: another account's entry there, or at the
// temporary's name, is refused (-EPERM) and left as it is. On failure the
// name holds what it held before. With `refusal` given, a refusal is
// described there instead of in the log.
int replaceStoreFile(const std::string& path, const std::string& contents, const std::string& temporary,
                     std::string* refusal = nullptr);

// Makes the folder `path` of the store and each folder missing on its way
// (mkdir -p), each new one kPrivateFolderMode. 0 when it stands, a folder
// that passes the checks.
int makeStoreFolders(const std::string& path);

// Makes the one folder `path` (mkdir(2): -EEXIST when the name is taken).
int makeStoreFolder(const std::string& path);

// Removes the name `path` (a folder, empty, with `folder`), never through
// a link on the way; a link at the name is removed itself. What stands at
// the name must be this user's to remove (qx::judgeEntry): another
// account's file, pipe, socket or folder is refused (-EPERM), named in the
// log, and left as it is.
int removeStoreName(const std::string& path, bool folder = false);

// Renames `from` to `to`, both beneath the same folder of the store
// (-EXDEV otherwise), rename(2)'s rules at `to`. Both what is renamed and
// what stands at `to` must be this user's to remove, as for
// removeStoreName: another account's entry at either is refused and left
// as it is.
int renameInStore(const std::string& from, const std::string& to);

// Reads the whole regular file at `path` into `contents`: -EFBIG when it
// holds more than `most` bytes (contents are left as they were on failure).
int readStoreFile(const std::string& path, std::string& contents, size_t most);

// Opens the folder of the store that holds the last name of `path` (`name`
// gets that name), reached and judged as every folder on the door's way,
// for a call of the platform that works on the name beneath it (fstatat,
// unlinkat, a removal of a tree that never follows a link). The descriptor
// (the caller closes it), or -errno: -EBUSY when `path` is a held folder
// itself.
int openStoreFolderHolding(const std::string& path, std::string& name);

// The status of the entry at `path` of the store as lstat(2) gives it (a
// link at the name is looked at, never followed), reached from its held
// folder. 0 or -errno.
int statStoreName(const std::string& path, struct stat& st);

// The names in the folder `path` of the store ("." and ".." left out, in
// the order the folder gives them), the folder judged as every folder of
// the door is. 0 or -errno (`names` left as it was).
int listStoreFolder(const std::string& path, std::vector<std::string>& names);

// The root this process took and holds, asked through its descriptor, for
// a process that only reads the store (qx::platformRootRefusal took it):
// nothing is taken or made here, and the root's path is not looked at.
// Each answers -ENOENT (or "") when no root is held.
// Its status (fstat).
int heldRootStatus(struct stat& st);
// The file system it lies on (fstatvfs).
int heldRootFileSystem(struct statvfs& fs);
// Its folder as the system names it now, every link resolved.
std::string heldRootPhysicalPath();
// The path of the store (the root's path, as the platform spells it, with
// the names beneath it) of the folder open on `fd` when it is the root
// held or lies beneath it, "" when it does not or that cannot be told: for
// a folder reached by a path a person gave, to be read beneath it through
// this door.
std::string storePathOfFolder(int fd);
// statStoreName that logs nothing: a refusal of a folder on the way is
// described in `refusal` (when given) instead, for the log's own file,
// looked at while the log holds its lock.
int statStoreName(const std::string& path, struct stat& st, std::string* refusal);

}  // namespace qx
