// Whole-file, folder and directory operations, the system calls on UTF-8
// paths and the long-path handler.

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "core/private_store.h"
#include "gated_open.h"
#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/platform.h"
#include "qx/store_door.h"
#include "qx/write_gate.h"
#include "times_hold.h"

namespace {

// Does the file and folder work behind FXFile, CWuFile, CWuDirectory and CWuUTFOSAPI, largely
// through the *_utf calls, and turns their errno into a CWuError that names the call and the path.
// Operations that ask the write gate report success with nothing changed when it is closed. Paths
// that belong to the store go through its door, whose negative errno results become -1 with errno
// set. As errno carries the reason for a failure, it is saved around a close that could overwrite
// it. QxLongPathHandler reaches paths too long for one system call by opening their folders one
// after another.
CWuError errnoError(const FXCodeLocation& where, int e, const char* what, const std::string& path) {
  return FXErrorUtil::ErrorErrNo(where, e, "%s(%s): %s", what, path.c_str(), strerror(e));
}

// Removes `name` under `dirfd` (a whole tree when it is a directory), never
// following symbolic links. Goes on after failures; returns 0 or the errno of
// the first failure.
int removeTreeAt(int dirfd, const char* name) {
  struct stat st;
  // A name that is already gone counts as removed, here and at both unlinkat calls, since
  // something else may delete entries at the same time.
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  int first = 0;
  // O_NOFOLLOW covers a change after the fstatat above: if the directory has been replaced by a
  // link, the open fails and the link's target is left alone.
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // On success the stream owns `fd`, and closedir closes it. On failure `fd` is still ours to
  // close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return e;
  }
  for (;;) {
    // readdir returns null both at the end and on an error; errno tells them apart only if it was
    // zero before the call.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0 && first == 0) first = errno;
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    // Each level works from its open parent's descriptor, so the depth of the tree does not run
    // into the path length limit.
    int e = removeTreeAt(::dirfd(dir), entry->d_name);
    if (e != 0 && first == 0) first = e;
  }
  ::closedir(dir);
  // Tried even after a failure inside. The directory is then often not empty, but the earlier
  // errno is kept because it names the real cause.
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
  return first;
}

// Copies the content and permission bits of the regular file `from` into
// `to` (qx::copyHeld). Returns 0 or an errno value.
int copyFile(const std::string& from, const std::string& to) { return -qx::copyHeld(from, to); }

// Just the first letter and a "+" count: "r+b" gives O_RDWR and "w" gives O_WRONLY | O_CREAT |
// O_TRUNC. Other letters are passed over here; fopen_utf handles "x" and "e" itself. On EINVAL
// `flags` is left as it was.
int openFlagsFor(const char* mode, int& flags) {
  if (mode == nullptr) return EINVAL;
  bool plus = strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      flags = plus ? O_RDWR : O_RDONLY;
      return 0;
    case 'w':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      return 0;
    case 'a':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      return 0;
    default:
      return EINVAL;
  }
}

// A result of the store's door (qx/store_door.h) as the system's calls give
// theirs: -1 with errno set, or the result.
int asSystemCall(int rc) {
  if (rc >= 0) return rc;
  errno = -rc;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// FXFile

CWuError FXFile::CreateFoldersIteratively(const std::string& path, mode_t mode) {
  if (path.empty()) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOENT, "empty folder path");
  if (!qx::writeAllowed(path)) return CWuError::Success();
  if (qx::throughStoreDoor(path)) {
    const int rc = qx::makeStoreFolders(path);
    return rc == 0 ? CWuError::Success() : errnoError(QX_CODE_LOCATION, -rc, "mkdir", path);
  }
  std::string::size_type pos = 0;
  for (;;) {
    // Starting the search at pos + 1 skips a leading slash: "/a/b" makes "/a" and then "/a/b". The
    // last part is the whole path, reached when no slash is left.
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), qx::folderModeFor(part, mode)) != 0 && errno != EEXIST) {
      return errnoError(QX_CODE_LOCATION, errno, "mkdir", part);
    }
    if (pos == std::string::npos) break;
  }
  // EEXIST was accepted above, and mkdir gives it for a regular file as well, so the end result
  // has to be checked. stat follows links, so a link to a directory passes.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoError(QX_CODE_LOCATION, errno, "stat", path);
  if (!S_ISDIR(st.st_mode)) return errnoError(QX_CODE_LOCATION, ENOTDIR, "mkdir", path);
  return CWuError::Success();
}

CWuError FXFile::RemoveFolder(const std::string& path, int /*flags*/) {
  if (!qx::writeAllowed(path)) return CWuError::Success();
  if (qx::throughStoreDoor(path)) {
    // Beneath the folder of the store that holds it, never through a link.
    std::string name;
    // Holding the parent folder open and working on the bare name keeps the check and the removal
    // in the same folder, even if the path is changed meanwhile.
    const int folder = qx::openStoreFolderHolding(path, name);
    if (folder < 0) return errnoError(QX_CODE_LOCATION, -folder, "remove folder", path);
    struct stat st;
    int e = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (e == 0 && !S_ISDIR(st.st_mode)) e = ENOTDIR;
    if (e == 0) e = removeTreeAt(folder, name.c_str());
    ::close(folder);
    // A folder that is not there is a success, as it is outside the store below.
    if (e != 0 && e != ENOENT) return errnoError(QX_CODE_LOCATION, e, "remove folder", path);
    return CWuError::Success();
  }
  // lstat looks at the name itself, so a link to a folder is refused with ENOTDIR and neither the
  // link nor its target is removed.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return CWuError::Success();
    return errnoError(QX_CODE_LOCATION, errno, "lstat", path);
  }
  if (!S_ISDIR(st.st_mode)) return errnoError(QX_CODE_LOCATION, ENOTDIR, "rmdir", path);
  int e = removeTreeAt(AT_FDCWD, path.c_str());
  if (e != 0) return errnoError(QX_CODE_LOCATION, e, "remove folder", path);
  return CWuError::Success();
}

// A missing file is an error here; CWuFile::Delete can be told to accept it.
CWuError FXFile::RemoveFile(const std::string& path) {
  if (!qx::writeAllowed(path)) return CWuError::Success();
  if (unlink_utf(path.c_str()) != 0) return errnoError(QX_CODE_LOCATION, errno, "unlink", path);
  return CWuError::Success();
}

CWuError FXFile::QXCopyFile(const std::string& from, const std::string& to, int /*flags*/) {
  // The gate is asked about the target, the side that a copy changes.
  if (!qx::writeAllowed(to)) return CWuError::Success();
  int e = copyFile(from, to);
  if (e != 0) {
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, e, "copy(%s, %s): %s", from.c_str(), to.c_str(),
                                   strerror(e));
  }
  return CWuError::Success();
}

CWuError FXFile::QXMoveFileEx(const std::string& from, const std::string& to, int /*flags*/) {
  if (!qx::writeAllowed(to)) return CWuError::Success();
  if (rename_utf(from.c_str(), to.c_str()) == 0) return CWuError::Success();
  int e = errno;
  // rename cannot cross file systems, so the file is copied and the source removed after the copy
  // has succeeded. If that removal fails, both files exist and the move reports the error.
  if (e == EXDEV) {
    e = copyFile(from, to);
    if (e == 0 && unlink_utf(from.c_str()) != 0) e = errno;
  }
  if (e != 0) {
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, e, "move(%s, %s): %s", from.c_str(), to.c_str(),
                                   strerror(e));
  }
  return CWuError::Success();
}

// ---------------------------------------------------------------------------
// CWuFile

CWuFile::CWuFile() : m_fd(-1) {}

CWuFile::~CWuFile() { Close(); }

CWuError CWuFile::Open(const std::string& path, const char* mode) {
  int flags = 0;
  if (int e = openFlagsFor(mode, flags)) return errnoError(QX_CODE_LOCATION, e, "open", path);
  // 0666 is the mode for a newly created file, before qx::fileModeFor and the umask have their
  // say.
  return Open(path, flags, 0666);
}

CWuError CWuFile::Open(const std::string& path, int flags, mode_t mode) {
  // An object holds one descriptor at a time, so an earlier one is closed first. If the new open
  // fails, the object stays closed.
  Close();
  int fd;
  do {
    // asSystemCall brings the door's result into the form of open, so the retry and the error
    // check below serve both ways in. O_CLOEXEC keeps the descriptor from programs started with
    // exec.
    fd = qx::throughStoreDoor(path) ? asSystemCall(qx::openStoreFile(path, flags | O_CLOEXEC))
                           : qx::detail::gatedOpen(path, flags | O_CLOEXEC | qx::storeOpenFlags(path), [&](int asked) {
                               return ::open(path.c_str(), asked, qx::fileModeFor(path, mode));
                             });
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoError(QX_CODE_LOCATION, errno, "open", path);
  m_fd = fd;
  m_path = path;
  return CWuError::Success();
}

CWuError CWuFile::Read(void* buffer, size_t size, size_t* bytesRead) {
  // Zeroed first, so the caller never sees an old count after an error.
  if (bytesRead) *bytesRead = 0;
  if (m_fd < 0) return errnoError(QX_CODE_LOCATION, EBADF, "read", m_path);
  ssize_t n;
  // One successful read is enough, and it may bring fewer bytes than asked for. Success with a
  // count of 0 for a nonzero size means the end of the file.
  do {
    n = ::read(m_fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errnoError(QX_CODE_LOCATION, errno, "read", m_path);
  if (bytesRead) *bytesRead = static_cast<size_t>(n);
  return CWuError::Success();
}

CWuError CWuFile::Write(const void* data, size_t size, size_t* written) {
  if (written) *written = 0;
  if (m_fd < 0) return errnoError(QX_CODE_LOCATION, EBADF, "write", m_path);
  // The gate is asked at each write, not just at the open. A dropped write reports its full size,
  // so the caller goes on as if the data had been stored.
  if (!qx::writeAllowed(m_path)) {
    if (written) *written = size;
    return CWuError::Success();
  }
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  // write may take just part of the data: of 100 bytes it may take 60, and the next turn sends the
  // other 40 from p + 60.
  while (done < size) {
    ssize_t n = ::write(m_fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing and gives no error becomes EIO, as going on could loop for ever.
    // `written` then tells how much did reach the file.
    if (n <= 0) {
      if (written) *written = done;
      return errnoError(QX_CODE_LOCATION, n < 0 ? errno : EIO, "write", m_path);
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return CWuError::Success();
}

CWuError CWuFile::Close() {
  if (m_fd < 0) return CWuError::Success();
  int rc = ::close(m_fd);
  // Cleared whatever close returned, because Linux frees the descriptor even when close is
  // interrupted. A second close could hit a descriptor that another thread has just opened, so
  // EINTR counts as success. This also makes repeated calls harmless.
  m_fd = -1;
  if (rc != 0 && errno != EINTR) return errnoError(QX_CODE_LOCATION, errno, "close", m_path);
  return CWuError::Success();
}

CWuError CWuFile::Copy(const std::string& from, const std::string& to) {
  return FXFile::QXCopyFile(from, to, 0);
}

CWuError CWuFile::Delete(const std::string& path, bool ignoreMissing) {
  if (!qx::writeAllowed(path)) return CWuError::Success();
  if (unlink_utf(path.c_str()) != 0) {
    if (errno == ENOENT && ignoreMissing) return CWuError::Success();
    return errnoError(QX_CODE_LOCATION, errno, "unlink", path);
  }
  return CWuError::Success();
}

CWuError CWuFile::Stat(const std::string& path, struct stat* st) {
  if (stat_utf(path.c_str(), st) != 0) return errnoError(QX_CODE_LOCATION, errno, "stat", path);
  return CWuError::Success();
}

CWuError CWuFile::ReadWholeFile(const std::string& path, std::string* data, size_t* size) {
  CWuFile file;
  CWuError error = file.Open(path, O_RDONLY);
  if (error.IsError()) return error;
  std::string content;
  char buffer[65536];
  // Reads until a count of 0 and does not rely on a size from stat, which can be wrong for a file
  // that grows or for entries under /proc. The destructor of `file` closes the descriptor on each
  // return.
  for (;;) {
    size_t n = 0;
    error = file.Read(buffer, sizeof buffer, &n);
    if (error.IsError()) return error;
    if (n == 0) break;
    content.append(buffer, n);
  }
  // The size must be taken before the swap, which leaves the caller's old string in `content`.
  // Both outputs are set after the last read, so an error leaves them as they were.
  if (size) *size = content.size();
  if (data) data->swap(content);
  return CWuError::Success();
}

// ---------------------------------------------------------------------------
// CWuDirectory

CWuDirectory::CWuDirectory() : m_dir(nullptr), m_skipDots(true) {}

CWuDirectory::~CWuDirectory() { Close(); }

CWuError CWuDirectory::Open(const std::string& directory, const std::string& pattern, bool skipDots) {
  Close();
  m_dir = opendir_utf(directory.c_str());
  if (m_dir == nullptr) return errnoError(QX_CODE_LOCATION, errno, "opendir", directory);
  // An empty pattern means every name.
  m_pattern = pattern.empty() ? std::string("*") : pattern;
  m_skipDots = skipDots;
  return CWuError::Success();
}

// Gives one matching entry per call. The end of the listing is itself an error, Win32 code 259, so
// a loop has to tell it from a real failure, which carries an errno.
CWuError CWuDirectory::GetEntry(SWuDirEntry& entry) {
  if (m_dir == nullptr) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EBADF, "directory not open");
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(m_dir);
    if (d == nullptr) {
      if (errno != 0) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, errno, "readdir: %s", strerror(errno));
      return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 259, "no more entries");
    }
    if (m_skipDots && (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)) continue;
    // With flags 0 a "*" also matches names that begin with a dot, unlike in a shell.
    if (::fnmatch(m_pattern.c_str(), d->d_name, 0) != 0) continue;
    entry.name = d->d_name;
    // Some file systems leave the type out of the listing. The lookup does not follow links, so a
    // link to a directory is reported as no directory, just as when d_type is filled in.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      entry.isDirectory = ::fstatat(::dirfd(m_dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISDIR(st.st_mode);
    } else {
      entry.isDirectory = d->d_type == DT_DIR;
    }
    return CWuError::Success();
  }
}

void CWuDirectory::Close() {
  if (m_dir != nullptr) ::closedir(m_dir);
  m_dir = nullptr;
}

CWuError CWuDirectory::Create(const std::string& path, bool recursive) {
  if (recursive) return FXFile::CreateFoldersIteratively(path);
  if (!qx::writeAllowed(path)) return CWuError::Success();
  if (mkdir_utf(path.c_str(), 0755) != 0) {
    // Saved because the stat below may change errno, and the error has to name mkdir's reason. An
    // existing directory counts as success; another kind of file under that name gives EEXIST.
    int e = errno;
    struct stat st;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return CWuError::Success();
    return errnoError(QX_CODE_LOCATION, e, "mkdir", path);
  }
  return CWuError::Success();
}

// ---------------------------------------------------------------------------
// CWuUTFOSAPI and the *_utf calls

CWuError CWuUTFOSAPI::access(const std::string& path, int mode) {
  if (access_utf(path.c_str(), mode) != 0) return errnoError(QX_CODE_LOCATION, errno, "access", path);
  return CWuError::Success();
}

CWuError CWuUTFOSAPI::lstat(const std::string& path, struct stat* st) {
  if (lstat_utf(path.c_str(), st) != 0) return errnoError(QX_CODE_LOCATION, errno, "lstat", path);
  return CWuError::Success();
}

CWuError CWuUTFOSAPI::rename(const std::string& from, const std::string& to) {
  if (rename_utf(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, e, "rename(%s, %s): %s", from.c_str(), to.c_str(),
                                   strerror(e));
  }
  return CWuError::Success();
}

CWuError CWuUTFOSAPI::opendir(const std::string& path, DIR*& dir) {
  dir = opendir_utf(path.c_str());
  if (dir == nullptr) return errnoError(QX_CODE_LOCATION, errno, "opendir", path);
  return CWuError::Success();
}

// Success with a null `*result` means the end of the listing. The entry is copied into the
// caller's buffer, because the one readdir returns may be overwritten by the next call on the same
// stream.
CWuError CWuUTFOSAPI::readdir_r(DIR* dir, struct dirent* entry, struct dirent** result) {
  *result = nullptr;
  if (dir == nullptr || entry == nullptr) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EINVAL);
  errno = 0;
  struct dirent* d = ::readdir(dir);
  if (d == nullptr) {
    if (errno != 0) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, errno, "readdir: %s", strerror(errno));
    return CWuError::Success();
  }
  memcpy(entry, d, sizeof *entry);
  *result = entry;
  return CWuError::Success();
}

int open_utf(const char* path, int flags, mode_t mode) {
  // Tests run as root, where permissions never refuse an open: a knob names
  // the one path whose opens are refused.
  if (path != nullptr && qx::knob::text("open_utf.denied") == path) {
    errno = EACCES;
    return -1;
  }
  if (path != nullptr && qx::throughStoreDoor(path)) return asSystemCall(qx::openStoreFile(path, flags));
  // A store name read while the store is judged: never through a link at
  // the name, never waiting on a pipe there.
  const int store = path != nullptr ? qx::storeOpenFlags(path) : 0;
  return qx::detail::gatedOpen(path != nullptr ? path : "", flags | store,
                               [&](int asked) { return ::open(path, asked, mode); });
}
int chdir_utf(const char* path) {
  // Going through open_utf and fchdir, not chdir, puts the store's door and the refusal knob in
  // force here as well.
  const int folder = open_utf(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  const int rc = ::fchdir(folder);
  const int error = errno;
  ::close(folder);
  errno = error;
  return rc;
}
// A name of the store is looked at from its held folder, never through a
// link (the store holds none of its own).
int lstat_utf(const char* path, struct stat* st) {
  if (path != nullptr && qx::throughStoreDoor(path)) return asSystemCall(qx::statStoreName(path, *st));
  return ::lstat(path, st);
}
int stat_utf(const char* path, struct stat* st) {
  if (path != nullptr && qx::throughStoreDoor(path)) return asSystemCall(qx::statStoreName(path, *st));
  return ::stat(path, st);
}
ssize_t readlink_utf(const char* path, char* buffer, size_t size) { return ::readlink(path, buffer, size); }
// A name of the store stands when the door can look at it; what else
// `mode` asks is asked of the folder the door holds it in.
int access_utf(const char* path, int mode) {
  if (path == nullptr || !qx::throughStoreDoor(path)) return ::access(path, mode);
  struct stat st;
  if (const int rc = qx::statStoreName(path, st)) return asSystemCall(rc);
  // The look at the name above has already answered whether it exists.
  if (mode == F_OK) return 0;
  std::string name;
  int folder = qx::openStoreFolderHolding(path, name);
  if (folder == -EBUSY) {  // a held folder itself
    folder = qx::openStoreFilePastGate(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The folder just opened is the one asked about, so it is checked under its own name for
    // itself.
    name = ".";
  }
  if (folder < 0) return asSystemCall(folder);
  // With flags 0 faccessat checks the real user and group ids, as access does for paths outside
  // the store.
  const int rc = ::faccessat(folder, name.c_str(), mode, 0);
  const int e = errno;
  ::close(folder);
  errno = e;
  return rc;
}
// A name given from the working folder is a path, looked at as one.
int fstatat_utf(int dirfd, const char* name, struct stat* st, int flags) {
  // A plain lookup from the working folder goes to the *_utf calls, so a store name still reaches
  // the door. Other flags, an empty name or a real `dirfd` go straight to the system.
  if (dirfd == AT_FDCWD && name != nullptr && *name != '\0' && (flags & ~AT_SYMLINK_NOFOLLOW) == 0)
    return (flags & AT_SYMLINK_NOFOLLOW) != 0 ? lstat_utf(name, st) : stat_utf(name, st);
  return ::fstatat(dirfd, name, st, flags);
}
ssize_t readlinkat_utf(int dirfd, const char* name, char* buffer, size_t size) {
  if (dirfd == AT_FDCWD) return readlink_utf(name, buffer, size);
  return ::readlinkat(dirfd, name, buffer, size);
}
char* realpath_utf(const char* path, char* resolved) { return ::realpath(path, resolved); }
int statfs_utf(const char* path, struct statfs* fs) { return ::statfs(path, fs); }
int statvfs_utf(const char* path, struct statvfs* fs) { return ::statvfs(path, fs); }
int utime_utf(const char* path, const struct utimbuf* times) {
  qx::detail::holdTimesChange(path);
  if (path != nullptr && qx::throughStoreDoor(path)) {
    std::string name;
    // The times are set on the bare name in its held folder, and utimeat_utf does not follow a
    // link there. Outside the store, utime follows links.
    const int folder = qx::openStoreFolderHolding(path, name);
    if (folder < 0) return asSystemCall(folder);
    const int rc = utimeat_utf(folder, name.c_str(), times, path);
    const int e = errno;
    ::close(folder);
    errno = e;
    return rc;
  }
  return ::utime(path, times);
}
namespace {
// A listing of the folder open on `fd`, which it then owns; nullptr with
// `fd` closed and errno kept when none can be made.
DIR* folderStream(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return dir;
}
}  // namespace

DIR* opendir_utf(const char* path) {
  if (path != nullptr && qx::knob::text("opendir_utf.denied") == path) {
    errno = EACCES;
    return nullptr;
  }
  if (path != nullptr && qx::throughStoreDoor(path)) {
    const int fd = qx::openStoreFilePastGate(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // Called for its effect on errno; the result is not needed, as a stream reports failure with
      // null.
      asSystemCall(fd);
      return nullptr;
    }
    return folderStream(fd);
  }
  return ::opendir(path);
}
int closedir_utf(DIR* dir) { return dir ? ::closedir(dir) : -1; }
// `dirfd` and `name` decide what is opened, while `path` is the full name of the same file for the
// knobs and the write gate. The two must agree, or the gate judges another file.
int openat_utf(int dirfd, const char* name, int flags, const char* path) {
  if (path != nullptr) {
    if (qx::knob::text("open_utf.denied") == path) {
      errno = EACCES;
      return -1;
    }
    const std::string only = qx::knob::text("open_utf.hold.path");
    if (only.empty() || only == path) qx::knob::hold("open_utf.hold", 0, "the open of %s", path);
  }
  return qx::detail::gatedOpen(path != nullptr ? path : "", flags,
                               [&](int asked) { return ::openat(dirfd, name, asked); });
}
int utimeat_utf(int dirfd, const char* name, const struct utimbuf* times, const char* path) {
  qx::detail::holdTimesChange(path);
  struct timespec spec[2];
  // Null times set both to the current time, which is what utimensat does with a null array. The
  // order is fixed: access time first, then modification time, both in whole seconds.
  if (times != nullptr) {
    spec[0].tv_sec = times->actime;
    spec[0].tv_nsec = 0;
    spec[1].tv_sec = times->modtime;
    spec[1].tv_nsec = 0;
  }
  return ::utimensat(dirfd, name, times != nullptr ? spec : nullptr, AT_SYMLINK_NOFOLLOW);
}
DIR* opendirat_utf(int dirfd, const char* name, const char* path) {
  if (path != nullptr && qx::knob::text("opendir_utf.denied") == path) {
    errno = EACCES;
    return nullptr;
  }
  // `path` serves the knob alone. O_NOFOLLOW makes the open fail when `name` is a link, so a walk
  // over a tree does not leave it that way.
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? nullptr : folderStream(fd);
}
namespace {

// The stream fopen_utf gives for writing: the descriptor's reads, seeks and
// writes, each write asking the write gate first. Behind a closed gate at
// the open there is no descriptor: nothing is read, every write dropped.
struct GatedStream {
  int fd;
  std::string path;
};

ssize_t gatedRead(void* c, char* buffer, size_t size) {
  const GatedStream* stream = static_cast<GatedStream*>(c);
  // Without a descriptor the stream reads as an empty file.
  if (stream->fd < 0) return 0;
  ssize_t n;
  do {
    n = ::read(stream->fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Knob fopen_utf.write (counted; with fopen_utf.write.path only the writes
// to that file count).
bool writeRefused(const std::string& path) {
  const std::string only = qx::knob::text("fopen_utf.write.path");
  // The path is compared first, so writes to other files do not use up the count of refusals.
  return (only.empty() || only == path) && qx::knob::countedRefuses("fopen_utf.write");
}

ssize_t gatedWrite(void* c, const char* data, size_t size) {
  const GatedStream* stream = static_cast<GatedStream*>(c);
  // Asking at each write means that a gate closed while the stream is open takes effect from the
  // next flush. The bytes are reported as taken, so stdio sees no error.
  if (stream->fd < 0 || !qx::writeAllowed(stream->path)) return static_cast<ssize_t>(size);
  // A refused write stops halfway, as a disk that fills up would.
  const bool refused = writeRefused(stream->path);
  // A refused write of 4096 bytes puts the first 2048 into the file before errno is set to ENOSPC.
  const size_t limit = refused ? size / 2 : size;
  size_t done = 0;
  while (done < limit) {
    const ssize_t n = ::write(stream->fd, data + done, limit - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(n);
  }
  if (refused) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<ssize_t>(done);
}

// `offset` holds the wanted move on entry and must hold the resulting position from the start of
// the file on return. A stream without a descriptor stays at 0.
int gatedSeek(void* c, off64_t* offset, int whence) {
  const GatedStream* stream = static_cast<GatedStream*>(c);
  if (stream->fd < 0) {
    *offset = 0;
    return 0;
  }
  const off64_t at = ::lseek64(stream->fd, *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

// Called by stdio when the stream is closed, and by fopen_utf when no stream could be made. It
// frees the GatedStream, so nothing may use `c` afterwards.
int gatedClose(void* c) {
  GatedStream* stream = static_cast<GatedStream*>(c);
  const int rc = stream->fd >= 0 ? ::close(stream->fd) : 0;
  delete stream;
  return rc;
}

}  // namespace

FILE* fopen_utf(const char* path, const char* mode) {
  int flags = 0;
  if (path == nullptr || openFlagsFor(mode, flags) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  // openFlagsFor passes over these two letters, and a descriptor opened here has to carry their
  // meaning itself.
  if (strchr(mode, 'x') != nullptr) flags |= O_EXCL;
  if (strchr(mode, 'e') != nullptr) flags |= O_CLOEXEC;
  const bool store = qx::throughStoreDoor(path);
  // A stream opened just for reading needs no gate and gets a plain FILE. "r+" is O_RDWR and goes
  // the gated way below.
  if ((flags & O_ACCMODE) == O_RDONLY) {
    if (!store) return ::fopen(path, mode);
    const int fd = asSystemCall(qx::openStoreFile(path, flags));
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, mode);
    if (file == nullptr) {
      const int error = errno;
      ::close(fd);
      errno = error;
    }
    return file;
  }
  // A closed gate leaves fd at -1, and the caller still gets a stream, whose writes are dropped. A
  // failed open behind an open gate returns null instead.
  int fd = -1;
  if (qx::writeAllowed(path)) {
    do {
      fd = store ? asSystemCall(qx::openStoreFile(path, flags)) : ::open(path, flags, qx::fileModeFor(path, 0666));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
  }
  // Once fopencookie succeeds, the FILE owns the GatedStream and fclose releases it through
  // gatedClose. If it fails, the descriptor and the struct are released here.
  GatedStream* stream = new GatedStream{fd, path};
  const cookie_io_functions_t io = {gatedRead, gatedWrite, gatedSeek, gatedClose};
  FILE* file = ::fopencookie(stream, mode, io);
  if (file == nullptr) {
    const int error = errno;
    gatedClose(stream);
    errno = error;
  }
  return file;
}
int rename_utf(const char* from, const char* to) {
  // Just the target's name is put to the gate; a closed one leaves both names as they were and
  // returns 0.
  if (!qx::writeAllowed(to != nullptr ? to : "")) return 0;
  if (from != nullptr && to != nullptr && (qx::throughStoreDoor(from) || qx::throughStoreDoor(to))) {
    // The door answers -EXDEV when it cannot do the rename within the store. With one name
    // outside, the plain rename below takes over; with both inside, -EXDEV is the final answer.
    const int rc = qx::renameInStore(from, to);
    // Into or out of the store: the name outside is the caller's to vouch for.
    if (rc != -EXDEV || (qx::throughStoreDoor(from) && qx::throughStoreDoor(to))) return asSystemCall(rc);
  }
  return ::rename(from, to);
}
int chown_utf(const char* path, uid_t uid, gid_t gid) {
  if (!qx::writeAllowed(path != nullptr ? path : "")) return 0;
  return ::chown(path, uid, gid);
}
int lchown_utf(const char* path, uid_t uid, gid_t gid) {
  if (!qx::writeAllowed(path != nullptr ? path : "")) return 0;
  return ::lchown(path, uid, gid);
}

// ---------------------------------------------------------------------------
// QxLongPathHandler

namespace {

std::mutex g_handlerLock;
// Counts the handlers given out and not yet released, guarded by g_handlerLock. Nothing is freed
// when it reaches 0.
int g_handlerReferences = 0;

// Opens the directory that holds the last component of `path`, walking one
// component at a time, and gives that component in `last`. Short paths are
// not walked: the result is AT_FDCWD and `last` is the whole path. Returns
// the descriptor (to be closed by closeWalk), or -1 with errno set.
int walkToParent(const std::string& path, std::string& last) {
  if (path.size() < PATH_MAX) {
    last = path;
    return AT_FDCWD;
  }
  // Slashes at the end do not belong to the last component: for a long path of the form "/a/b//",
  // `end` is at the b, `last` becomes "b" and `parent` becomes "/a/". A path of nothing but
  // slashes is the root.
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    last = "/";
    return AT_FDCWD;
  }
  std::string::size_type slash = path.rfind('/', end);
  last = path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
  std::string parent = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  // O_PATH gives a descriptor that serves as a starting point for openat without read permission
  // on the folder. A relative path starts from the working folder.
  int fd = ::open(parent[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string::size_type i = 0;
  // Each turn skips the slashes, opens one component from the folder before it and closes that
  // folder, so a single descriptor is held between turns. For "/a/" this opens "a", and the last
  // slash leaves i == j, so nothing more is opened. Links among the components are followed, as in
  // an ordinary path lookup.
  while (i < parent.size()) {
    while (i < parent.size() && parent[i] == '/') ++i;
    std::string::size_type j = parent.find('/', i);
    if (j == std::string::npos) j = parent.size();
    if (j > i) {
      std::string component = parent.substr(i, j - i);
      int next = ::openat(fd, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      int e = errno;
      ::close(fd);
      if (next < 0) {
        errno = e;
        return -1;
      }
      fd = next;
    }
    i = j;
  }
  return fd;
}

void closeWalk(int fd) {
  // AT_FDCWD is negative, so the result of a short path is passed over. errno is kept, so callers
  // can close the folder before they return the result of their own call.
  if (fd >= 0) {
    int e = errno;
    ::close(fd);
    errno = e;
  }
}

}  // namespace

// The handler is made on the first call, which C++ guards against threads racing; the lock is for
// the count.
QxLongPathHandler* QxLongPathHandler::GetHandler() {
  static QxLongPathHandler* handler = new QxLongPathHandler;  // lives until process exit
  std::lock_guard<std::mutex> guard(g_handlerLock);
  ++g_handlerReferences;
  return handler;
}

void QxLongPathHandler::ReleaseHandler() {
  std::lock_guard<std::mutex> guard(g_handlerLock);
  if (g_handlerReferences > 0) --g_handlerReferences;
}

int QxLongPathHandler::open_long(const std::string& path, int flags, mode_t mode) {
  std::string last;
  int dirfd = walkToParent(path, last);
  // The test is for -1 and not for a negative value, because AT_FDCWD is negative too and is the
  // normal result for a short path. The other *_long methods rely on the same test.
  if (dirfd == -1) return -1;
  // The gate gets the full path, while the system opens just the last component from the folder
  // reached.
  int fd = qx::detail::gatedOpen(path, flags, [&](int asked) { return ::openat(dirfd, last.c_str(), asked, mode); });
  closeWalk(dirfd);
  return fd;
}

int QxLongPathHandler::lstat_long(const std::string& path, struct stat* st) {
  std::string last;
  int dirfd = walkToParent(path, last);
  if (dirfd == -1) return -1;
  int rc = ::fstatat(dirfd, last.c_str(), st, AT_SYMLINK_NOFOLLOW);
  closeWalk(dirfd);
  return rc;
}

ssize_t QxLongPathHandler::readlink_long(const std::string& path, char* buffer, size_t size) {
  std::string last;
  int dirfd = walkToParent(path, last);
  if (dirfd == -1) return -1;
  ssize_t rc = ::readlinkat(dirfd, last.c_str(), buffer, size);
  closeWalk(dirfd);
  return rc;
}

int QxLongPathHandler::utime_long(const std::string& path, const struct utimbuf* times) {
  qx::detail::holdTimesChange(path.c_str());
  std::string last;
  int dirfd = walkToParent(path, last);
  if (dirfd == -1) return -1;
  struct timespec ts[2];
  const struct timespec* tsp = nullptr;
  if (times != nullptr) {
    ts[0].tv_sec = times->actime;
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = times->modtime;
    ts[1].tv_nsec = 0;
    tsp = ts;
  }
  // With flags 0 a link at the end is followed, as utime does; utimeat_utf changes the link
  // itself. A null `tsp` sets the current time.
  int rc = ::utimensat(dirfd, last.c_str(), tsp, 0);
  closeWalk(dirfd);
  return rc;
}

DIR* QxLongPathHandler::opendir_long(const std::string& path) {
  std::string last;
  int dirfd = walkToParent(path, last);
  if (dirfd == -1) return nullptr;
  int fd = ::openat(dirfd, last.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The parent is no longer needed once the folder itself is open, and closeWalk keeps the errno
  // of a failed openat for the caller.
  closeWalk(dirfd);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  // closeWalk serves here as a close that keeps the errno set by fdopendir. On success the stream
  // owns `fd`.
  if (dir == nullptr) closeWalk(fd);
  return dir;
}
