// The folder a restore writes into: every name made beneath its
// descriptor, one component at a time, never through a link.

#include "qx/restore_target.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qx/held_folder.h"
#include "qx/name_trust.h"

namespace qx {
namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int lastError(int fd = -1) {
  const int e = errno;
  if (fd >= 0) ::close(fd);
  return -e;
}

// Whether `name` is a name the door takes: relative, no NUL byte, no
// empty, "." or ".." component.
bool takenName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
  std::string::size_type at = 0;
  while (at <= name.size()) {
    std::string::size_type slash = name.find('/', at);
    if (slash == std::string::npos) slash = name.size();
    const char* part = name.data() + at;
    const std::string::size_type length = slash - at;
    if (length == 0 || (part[0] == '.' && (length == 1 || (length == 2 && part[1] == '.')))) return false;
    at = slash + 1;
  }
  return true;
}

struct timespec timeOf(int64_t seconds) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = 0;
  return t;
}

}  // namespace

// kMostHeld, or an eighth of a lower open-file limit: the files, links
// and archives the restore holds meanwhile keep their room.
size_t RestoreTarget::mostHeld() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostHeld;
  return std::min<size_t>(kMostHeld, static_cast<size_t>(limit.rlim_cur / 8));
}

RestoreTarget::~RestoreTarget() {
  dropHeldBeyond(0);
  if (m_deepFd >= 0) ::close(m_deepFd);
  if (m_fd >= 0) ::close(m_fd);
  if (m_parentFd >= 0) ::close(m_parentFd);
}

int RestoreTarget::judge(int fd, const std::string& name) {
  const std::string shown = name.empty() ? m_path : m_path + "/" + name;
  struct stat st;
  NameWriters writers;
  if (::fstat(fd, &st) != 0 || writersOf(fd, st, writers) != 0) {
    m_refusal = "the folder " + shown + " cannot be judged: " + strerror(errno);
    return -EPERM;
  }
  if (writers.empty()) return 0;
  m_refusal = whoCouldChange("the folder", shown, st, writers);
  return -EPERM;
}

bool RestoreTarget::stillNamed() const {
  if (m_parentFd < 0 || m_fd < 0) return true;
  struct stat held, named;
  if (::fstat(m_fd, &held) != 0 || ::fstatat(m_parentFd, m_leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void RestoreTarget::removeIfMadeAndEmpty() {
  // Fails, and so keeps it, unless it is empty.
  if (m_made && stillNamed()) ::unlinkat(m_parentFd, m_leaf.c_str(), AT_REMOVEDIR);
}

int RestoreTarget::hold(const std::string& path, bool& made) {
  made = false;
  m_path = path;
  m_refusal.clear();
  m_umask = ::umask(0);
  HeldFolder parent;
  std::string leaf;
  const int rc = parent.holdParentOf(path, leaf);
  if (rc == -EINVAL) {
    // A path that ends in no name ("/", "x/.."): a folder that is there.
    if (parent.hold(path) != 0) return rc;
    m_fd = ::fcntl(parent.m_fd, F_DUPFD_CLOEXEC, 0);
    return m_fd < 0 ? -errno : judge(m_fd, std::string());
  }
  if (rc != 0) return rc;
  const int dir = parent.m_fd;
  // The folder that holds the target: another account that may make or
  // rename names in it could move the target away and put its own folder
  // at its name, unless the sticky bit of a folder of root's or ours keeps
  // it from touching a name of ours.
  struct stat dirSt;
  NameWriters placers;
  if (::fstat(dir, &dirSt) != 0 || writersOf(dir, dirSt, placers) != 0) {
    m_refusal = "the folder that holds " + path + " cannot be judged: " + strerror(errno);
    return -EPERM;
  }
  if (!placers.empty() && !stickyKeepsOthers(dirSt, ::geteuid())) {
    const std::string::size_type slash = path.find_last_of('/', path.size() - leaf.size() - 1);
    const std::string above = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    m_refusal = whoCouldChange("the folder", above, dirSt, placers);
    return -EPERM;
  }
  if (::mkdirat(dir, leaf.c_str(), 0700) == 0)
    made = true;
  else if (errno != EEXIST)
    return lastError();
  m_fd = ::openat(dir, leaf.c_str(), kFolderFlags);
  if (m_fd < 0) {
    // A link at the name (another account's, in a folder such as /tmp) is
    // said to be one, whichever of the two the system answered.
    struct stat st;
    if ((errno == ENOTDIR || errno == ELOOP) && ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      return -ELOOP;
    return lastError();
  }
  m_made = made;
  m_parentFd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  m_leaf = leaf;
  return judge(m_fd, std::string());
}

int RestoreTarget::status(struct stat& st) const { return ::fstat(m_fd, &st) == 0 ? 0 : -errno; }

int RestoreTarget::folderOf(const std::string& name, bool make, std::string& leaf) {
  if (m_fd < 0) return -EBADF;
  m_refusal.clear();
  if (m_deepFd >= 0) ::close(m_deepFd);
  m_deepFd = -1;
  if (!takenName(name)) return -EINVAL;
  const std::string::size_type slash = name.rfind('/');
  if (slash == std::string::npos) {
    leaf = name;
    return m_fd;
  }
  leaf.assign(name, slash + 1, std::string::npos);
  // The folders held on the way to the last one walked to that lie on the
  // way to this one are kept: a tree is restored in the order it was
  // walked, folder by folder, and each folder is opened and judged once
  // while the names beneath it come.
  std::string::size_type same = 0;
  const std::string::size_type shorter = std::min(slash, m_heldPath.size());
  while (same < shorter && name[same] == m_heldPath[same]) ++same;
  size_t keep = 0;
  while (keep < m_heldEnds.size() && m_heldEnds[keep] <= same &&
         (m_heldEnds[keep] == slash || name[m_heldEnds[keep]] == '/'))
    ++keep;
  if (keep != 0 && m_heldEnds[keep - 1] == slash) {
    dropHeldBeyond(keep);
    return m_heldFds.back();
  }
  dropHeldBeyond(keep);
  int at = keep == 0 ? m_fd : m_heldFds.back();
  std::string::size_type from = keep == 0 ? 0 : m_heldEnds.back() + 1;
  // Beyond the folders held (m_mostHeld), one descriptor at a time.
  int transient = -1;
  while (from <= slash) {
    std::string::size_type end = name.find('/', from);
    if (end == std::string::npos || end > slash) end = slash;
    const std::string part = name.substr(from, end - from);
    int next = ::openat(at, part.c_str(), kFolderFlags);
    if (next < 0 && (errno == ENOTDIR || errno == ELOOP) && make) {
      // A symbolic link where a folder goes is replaced, never passed
      // through; the folder it stands in was judged, so it is the
      // restorer's own or root's.
      struct stat st;
      if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
          ::unlinkat(at, part.c_str(), 0) == 0)
        errno = ENOENT;
      else
        errno = ENOTDIR;
    }
    if (next < 0 && errno == ENOENT && make) {
      // Never writable by the group or others, whatever the umask: the
      // restore goes on working beneath it, and judges it as any folder.
      bool madeHere = ::mkdirat(at, part.c_str(), 0755 & ~m_umask) == 0;
      if (!madeHere && errno != EEXIST) return lastError(transient);
      next = ::openat(at, part.c_str(), kFolderFlags);
      // Remembered as made: its own item, when it comes later, gives it
      // its set-id bits as to any folder the restore made.
      struct stat st;
      if (madeHere && next >= 0 && ::fstat(next, &st) == 0) m_madeOnTheWay.insert({st.st_dev, st.st_ino});
    }
    if (next < 0) return lastError(transient);
    const int judged = judge(next, name.substr(0, end));
    if (judged != 0) {
      ::close(next);
      if (transient >= 0) ::close(transient);
      return judged;
    }
    if (transient < 0 && m_heldFds.size() < m_mostHeld) {
      m_heldFds.push_back(next);
      m_heldEnds.push_back(end);
      m_heldPath.assign(name, 0, end);
    } else {
      if (transient >= 0) ::close(transient);
      transient = next;
    }
    at = next;
    from = end + 1;
  }
  m_deepFd = transient;
  return at;
}

void RestoreTarget::dropHeldBeyond(size_t keep) {
  while (m_heldFds.size() > keep) {
    ::close(m_heldFds.back());
    m_heldFds.pop_back();
    m_heldEnds.pop_back();
  }
  m_heldPath.resize(keep == 0 ? 0 : m_heldEnds.back());
}

int RestoreTarget::clear(int dir, const std::string& leaf) {
  struct stat st;
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -errno;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  return ::unlinkat(dir, leaf.c_str(), 0) == 0 || errno == ENOENT ? 0 : -errno;
}

int RestoreTarget::makeFolder(const std::string& name, RestoredIdentity& id, bool& made) {
  made = false;
  std::string leaf;
  const int dir = folderOf(name, true, leaf);
  if (dir < 0) return dir;
  if (::mkdirat(dir, leaf.c_str(), 0700) == 0) {
    made = true;
  } else {
    if (errno != EEXIST) return -errno;
    struct stat st;
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dir, leaf.c_str(), 0) != 0 || ::mkdirat(dir, leaf.c_str(), 0700) != 0) return -errno;
      made = true;
    }
  }
  struct stat st;
  if (made) {
    // Made just now in a judged folder, which no other account may write:
    // the name is still the folder made.
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (!S_ISDIR(st.st_mode)) return -ESTALE;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return 0;
  }
  // A folder found there is judged as every folder the restore enters.
  const int fd = ::openat(dir, leaf.c_str(), kFolderFlags);
  if (fd < 0) return -errno;
  int rc = ::fstat(fd, &st) == 0 ? 0 : -errno;
  if (rc == 0) rc = judge(fd, name);
  ::close(fd);
  if (rc != 0) return rc;
  made = m_madeOnTheWay.count({st.st_dev, st.st_ino}) != 0;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return 0;
}

int RestoreTarget::finishFolder(const std::string& name, const RestoredIdentity& id, bool made,
                                const RestoredAttributes& a) {
  std::string leaf;
  const int dir = folderOf(name, false, leaf);
  if (dir < 0) return dir;
  const int fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) return lastError(fd);
  if (st.st_dev != id.dev || st.st_ino != id.ino) {
    ::close(fd);
    return -ESTALE;
  }
  // The owner before the set-id bits: a change of owner may clear them.
  if (a.setOwner && ::fchown(fd, a.uid, a.gid) != 0) return lastError(fd);
  const mode_t mode = a.mode & (made ? 07777 : 01777);
  const struct timespec times[2] = {timeOf(a.atime), timeOf(a.mtime)};
  if (::fchmod(fd, mode) != 0 || ::futimens(fd, times) != 0) return lastError(fd);
  return ::close(fd) == 0 ? 0 : -errno;
}

int RestoreTarget::createFile(const std::string& name, mode_t mode, int& fd) {
  std::string leaf;
  const int dir = folderOf(name, true, leaf);
  if (dir < 0) return dir;
  // Made with its permission bits (the umask is 0 while a target is held:
  // hold): a later change of mode costs a call per file.
  const mode_t bits = mode & 0777;
  fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
  if (fd >= 0 || errno != EEXIST) return fd < 0 ? -errno : 0;
  const int rc = clear(dir, leaf);
  if (rc != 0) return rc;
  fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
  return fd < 0 ? -errno : 0;
}

namespace {

// The most one write call gives the file system: a larger one makes it
// find room for larger pieces of cache at a time, which costs more than it
// saves once memory is fragmented.
constexpr uint64_t kMostWritten = 64 << 10;

int writeWhole(int fd, uint64_t offset, const char* bytes, uint64_t length) {
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, bytes, std::min(length, kMostWritten), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? -errno : -EIO;
    bytes += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return 0;
}

// The blocks of a file, as far as holes go: a block of zero bytes is left
// unwritten, a hole of the new file.
constexpr uint64_t kBlock = 4096;

bool zeros(const char* bytes, uint64_t length) {
  static const char kZeros[kBlock] = {};
  return length <= kBlock && std::memcmp(bytes, kZeros, length) == 0;
}

}  // namespace

int RestoreTarget::writeAt(int fd, uint64_t offset, const char* bytes, uint64_t length) {
  // Runs of blocks with data are written, each in one call; whole blocks of
  // zero bytes between them are not.
  uint64_t run = 0, runLength = 0;  // the run of data not written yet, from `bytes`
  for (uint64_t at = 0; at < length;) {
    const uint64_t end = std::min(length, (offset + at) / kBlock * kBlock + kBlock - offset);
    const bool whole = (offset + at) % kBlock == 0 && end - at == kBlock;
    if (whole && zeros(bytes + at, kBlock)) {
      if (runLength != 0) {
        const int rc = writeWhole(fd, offset + run, bytes + run, runLength);
        if (rc != 0) return rc;
      }
      runLength = 0;
      run = end;
    } else {
      runLength = end - run;
    }
    at = end;
  }
  return runLength == 0 ? 0 : writeWhole(fd, offset + run, bytes + run, runLength);
}

int RestoreTarget::identityOf(int fd, RestoredIdentity& id) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return 0;
}

int RestoreTarget::finishFile(int fd, uint64_t size, uint64_t written, const RestoredAttributes& a) {
  if (written != size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return lastError(fd);
  // The owner before the set-id bits: a change of owner clears them. The
  // permission bits were given when the file was made.
  if (a.setOwner && ::fchown(fd, a.uid, a.gid) != 0) return lastError(fd);
  if ((a.mode & 07000) != 0 && ::fchmod(fd, a.mode & 07777) != 0) return lastError(fd);
  const struct timespec times[2] = {timeOf(a.atime), timeOf(a.mtime)};
  if (::futimens(fd, times) != 0) return lastError(fd);
  return ::close(fd) == 0 ? 0 : -errno;
}

void RestoreTarget::abandonFile(int fd) {
  if (fd >= 0) ::close(fd);
}

int RestoreTarget::makeSymlink(const std::string& name, const std::string& target, const RestoredAttributes& a) {
  std::string leaf;
  const int dir = folderOf(name, true, leaf);
  if (dir < 0) return dir;
  const int rc = clear(dir, leaf);
  if (rc != 0) return rc;
  if (::symlinkat(target.c_str(), dir, leaf.c_str()) != 0) return -errno;
  // A link has no descriptor to change: its owner and times are set at its
  // name in its held folder right after it is made, a folder no other
  // account may write (judged), so the name is still the link made.
  if (a.setOwner && ::fchownat(dir, leaf.c_str(), a.uid, a.gid, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  const struct timespec times[2] = {timeOf(a.atime), timeOf(a.mtime)};
  return ::utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int RestoreTarget::makeSpecial(const std::string& name, mode_t mode, dev_t rdev, const RestoredAttributes& a) {
  if (!S_ISFIFO(mode) && !S_ISCHR(mode) && !S_ISBLK(mode)) return -EINVAL;
  std::string leaf;
  const int dir = folderOf(name, true, leaf);
  if (dir < 0) return dir;
  int rc = clear(dir, leaf);
  if (rc != 0) return rc;
  const mode_t bits = a.mode & 0777;
  const int made = S_ISFIFO(mode) ? ::mkfifoat(dir, leaf.c_str(), bits)
                                  : ::mknodat(dir, leaf.c_str(), (mode & S_IFMT) | bits, rdev);
  if (made != 0) return -errno;
  // A FIFO opened for reading without waiting for a writer, a device only
  // as a place (opening one may act on it): what was made, checked on the
  // descriptor, is given its owner, and a FIFO its set-id bits and times.
  const bool fifo = S_ISFIFO(mode);
  const int fd = ::openat(dir, leaf.c_str(),
                          (fifo ? O_RDONLY | O_NONBLOCK : O_PATH) | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) return lastError(fd);
  if ((st.st_mode & S_IFMT) != (mode & S_IFMT) || (!fifo && st.st_rdev != rdev)) {
    ::close(fd);
    return -ESTALE;
  }
  if (a.setOwner && ::fchownat(fd, "", a.uid, a.gid, AT_EMPTY_PATH) != 0) return lastError(fd);
  const struct timespec times[2] = {timeOf(a.atime), timeOf(a.mtime)};
  if (fifo) {
    if ((a.mode & 07000) != 0 && ::fchmod(fd, a.mode & 07777) != 0) return lastError(fd);
    rc = ::futimens(fd, times) == 0 ? 0 : -errno;
  } else {
    // No call sets a device's times on an O_PATH descriptor: its name, in
    // the judged folder no other account may write, is still the node made.
    rc = ::utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
  }
  ::close(fd);
  return rc;
}

int RestoreTarget::makeHardLink(const std::string& existing, const RestoredIdentity& id, const std::string& name) {
  std::string from;
  const int fromDir = folderOf(existing, false, from);
  if (fromDir < 0) return fromDir;
  // The file made, opened at its name and checked: the new name is made
  // from this descriptor, whatever the walk to it does to the folder cache.
  const int file = ::openat(fromDir, from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return -errno;
  struct stat st;
  if (::fstat(file, &st) != 0) return lastError(file);
  if (!S_ISREG(st.st_mode) || st.st_dev != id.dev || st.st_ino != id.ino) {
    ::close(file);
    return -ESTALE;
  }
  std::string leaf;
  const int dir = folderOf(name, true, leaf);
  int rc = dir < 0 ? dir : clear(dir, leaf);
  if (rc == 0 && ::linkat(file, "", dir, leaf.c_str(), AT_EMPTY_PATH) != 0) {
    // Without the privilege AT_EMPTY_PATH takes: through the descriptor's
    // entry in /proc.
    rc = -errno;
    if (rc == -ENOENT || rc == -EPERM) {
      const std::string self = "/proc/self/fd/" + std::to_string(file);
      rc = ::linkat(AT_FDCWD, self.c_str(), dir, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : -errno;
    }
  }
  ::close(file);
  return rc;
}

int RestoreTarget::renameEntry(const std::string& from, const std::string& to) {
  std::string fromLeaf, toLeaf;
  const int dir = folderOf(from, false, fromLeaf);
  if (dir < 0) return dir;
  const std::string::size_type a = from.rfind('/'), b = to.rfind('/');
  if (from.substr(0, a == std::string::npos ? 0 : a) != to.substr(0, b == std::string::npos ? 0 : b)) return -EXDEV;
  toLeaf = b == std::string::npos ? to : to.substr(b + 1);
  const int rc = clear(dir, toLeaf);
  if (rc != 0) return rc;
  return ::renameat(dir, fromLeaf.c_str(), dir, toLeaf.c_str()) == 0 ? 0 : -errno;
}

int RestoreTarget::removeEntry(const std::string& name) {
  std::string leaf;
  const int dir = folderOf(name, false, leaf);
  if (dir < 0) return dir;
  return ::unlinkat(dir, leaf.c_str(), 0) == 0 ? 0 : -errno;
}

int RestoreTarget::holdsFile(const std::string& name, int fd) {
  std::string leaf;
  const int dir = folderOf(name, false, leaf);
  if (dir < 0) return dir;
  struct stat open, named;
  if (::fstat(fd, &open) != 0) return -errno;
  if (::fstatat(dir, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? -ESTALE : -errno;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino ? 0 : -ESTALE;
}

int RestoreTarget::removeFile(const std::string& name, int fd) {
  // The folder is one no other account may write (judged): between the look
  // and the removal, only this restore changes its names.
  int rc = holdsFile(name, fd);
  if (rc == 0) rc = removeEntry(name);
  ::close(fd);
  return rc;
}

}  // namespace qx
