// The folder a restore writes into: every name made beneath a folder held,
// one component at a time, never through a link (qx/restore_target.h).

#include "qx/restore_target.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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

#include "qx/name_trust.h"
#include "qx/platform.h"

namespace qx {
namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The names the restore makes for its own use beside an item's: a working
// name is made exclusively (a name taken is passed over, never replaced),
// and an item's name that turns out to be one is freed for it first.
constexpr char kWorkingName[] = ".qxrestore-";
// Working names tried before a folder is taken to hold no free one.
constexpr int kMostTries = 1000;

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

// The next working name to try.
std::string nextWorkingName() {
  static unsigned long long counter = 0;
  return kWorkingName + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// The folder part of the relative `name`, with its slash ("" for none).
std::string folderPart(const std::string& name) {
  const std::string::size_type slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// Links the file open on `fd` at `name` in `dir`: by its descriptor, or,
// without the privilege that takes, through the descriptor's entry in /proc.
int linkDescriptor(int fd, int dir, const std::string& name) {
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != EPERM && errno != ENOENT && errno != EACCES) return -errno;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : -errno;
}

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// kMostHeld, or an eighth of a lower open-file limit: the files, links
// and archives the restore holds meanwhile keep their room.
size_t RestoreTarget::mostHeld() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostHeld;
  return std::max<size_t>(1, std::min<size_t>(kMostHeld, static_cast<size_t>(limit.rlim_cur / 8)));
}

RestoreTarget::~RestoreTarget() {
  while (!m_working.empty()) abandonFile(m_working.back().fd);
  dropLevelsBeyond(0);
  if (m_fd >= 0) ::close(m_fd);
  for (const WalkedFolder& folder : m_chain) ::close(folder.fd);
}

int RestoreTarget::judge(int fd, const struct stat& st, const std::string& name, bool& shared) {
  shared = false;
  const std::string shown = name.empty() ? m_path : m_path + "/" + name;
  NameWriters writers;
  if (writersOf(fd, st, writers) != 0) {
    m_refusal = "the folder " + shown + " cannot be judged: " + strerror(errno);
    return -EPERM;
  }
  if (writers.empty()) return 0;
  // The one place the restore decides whom it works for (the model is
  // qx/restore_target.h's). Others may write this folder: it is worked in
  // only when they are those the archive gives it (its owner, group and
  // mode, as a restore before left it). What the restore makes there is the
  // folder's content, theirs to change once restored anyway, and it is
  // made so that they cannot turn it against anyone meanwhile: made
  // exclusively or renamed in whole, owner and mode set on descriptors,
  // links and devices made elsewhere, nothing followed. A restore that is
  // not root's gives no folder away: the owner must be the restorer.
  RestoredAttributes given;
  if (!name.empty() && m_gift && m_gift(name, given)) {
    const uid_t uid = given.setOwner ? given.uid : ::geteuid();
    const gid_t gid = given.setOwner ? given.gid : st.st_gid;
    const NameWriters gifted = writersOfMode(uid, gid, given.mode);
    if (writersWithin(writers, gifted)) {
      shared = true;
      return 0;
    }
    // Named by those the archive does not give it: its owner, or the
    // others that may write it besides.
    if (std::find(gifted.begin(), gifted.end(), NameWriter::user(st.st_uid)) != gifted.end()) {
      NameWriters beyond;
      for (const NameWriter& w : writers)
        if (!writersWithin({w}, gifted)) beyond.push_back(w);
      m_refusal = "the folder " + shown + " may be written by " + describeWriters(beyond);
      return -EPERM;
    }
  }
  m_refusal = whoCouldChange("the folder", shown, st, writers);
  return -EPERM;
}

bool RestoreTarget::stillNamed() const {
  if (m_fd < 0) return true;
  struct stat named;
  for (size_t i = 1; i < m_chain.size(); ++i) {
    const std::string& path = m_chain[i].path;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (::fstatat(m_chain[i - 1].fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameEntry(named, m_chain[i].st))
      return false;
  }
  if (m_leaf.empty()) return true;
  struct stat held;
  return ::fstat(m_fd, &held) == 0 && ::fstatat(m_parentFd, m_leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameEntry(held, named);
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
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty()) return -ENOENT;
  const std::string::size_type slash = trimmed.rfind('/');
  const std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
  // A path that ends in no name ("/", "x/.."): a folder that is there.
  const bool itself = trimmed == "/" || leaf == "." || leaf == "..";
  // Every folder from "/" to the one that holds the target, judged as the
  // platform root's path is: no other account could move one of them away
  // and put its own in its place.
  std::string why;
  const int rc = holdFolderPath(itself ? trimmed : folder, m_chain, why);
  if (rc == -EPERM) m_refusal = why;
  if (rc != 0) return rc;
  const WalkedFolder& above = m_chain.back();
  bool shared = false;
  if (itself) {
    m_fd = ::fcntl(above.fd, F_DUPFD_CLOEXEC, 0);
    return m_fd < 0 ? -errno : judge(m_fd, above.st, std::string(), shared);
  }
  const int dir = above.fd;
  // The folder that holds the target: another account that may make or
  // rename names in it could move the target away and put its own folder
  // at its name, unless the sticky bit of a folder of root's or ours keeps
  // it from touching a name of ours.
  NameWriters placers;
  if (writersOf(dir, above.st, placers) != 0) {
    m_refusal = "the folder that holds " + path + " cannot be judged: " + strerror(errno);
    return -EPERM;
  }
  if (!placers.empty() && !stickyKeepsOthers(above.st, ::geteuid())) {
    m_refusal = whoCouldChange("the folder", above.path, above.st, placers);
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
  m_parentFd = dir;
  m_leaf = leaf;
  struct stat st;
  if (::fstat(m_fd, &st) != 0) return -errno;
  return judge(m_fd, st, std::string(), shared);
}

int RestoreTarget::status(struct stat& st) const { return ::fstat(m_fd, &st) == 0 ? 0 : -errno; }

int RestoreTarget::folderOf(const std::string& name, bool make, std::string& leaf) {
  if (m_fd < 0) return -EBADF;
  m_refusal.clear();
  m_shared = false;
  if (!takenName(name)) return -EINVAL;
  const std::string::size_type slash = name.rfind('/');
  if (slash == std::string::npos) {
    leaf = name;
    return m_fd;
  }
  leaf.assign(name, slash + 1, std::string::npos);
  // The folders on the way to the last one walked to that lie on the way to
  // this one are kept: a tree is restored in the order it was walked, and
  // each folder is opened and judged once while the names beneath it come.
  // Only the deepest are held open; one above them is reached back up from
  // them, each step checked to be the folder it was.
  std::string::size_type same = 0;
  const std::string::size_type shorter = std::min(slash, m_heldPath.size());
  while (same < shorter && name[same] == m_heldPath[same]) ++same;
  size_t keep = 0;
  while (keep < m_levels.size() && m_levels[keep].end <= same &&
         (m_levels[keep].end == slash || name[m_levels[keep].end] == '/'))
    ++keep;
  int at = m_fd;
  if (keep != 0) {
    at = climbTo(keep - 1);
    if (at == -ESTALE) {
      // Moved since: walked again from the held folder.
      keep = 0;
      at = m_fd;
    } else if (at < 0) {
      return at;
    }
  }
  dropLevelsBeyond(keep);
  std::string::size_type from = keep == 0 ? 0 : m_levels.back().end + 1;
  while (from <= slash) {
    std::string::size_type end = name.find('/', from);
    if (end == std::string::npos || end > slash) end = slash;
    const std::string part = name.substr(from, end - from);
    int next = ::openat(at, part.c_str(), kFolderFlags);
    if (next < 0 && (errno == ENOTDIR || errno == ELOOP) && make) {
      // A symbolic link where a folder goes is replaced, never passed
      // through.
      struct stat st;
      if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
          ::unlinkat(at, part.c_str(), 0) == 0)
        errno = ENOENT;
      else
        errno = ENOTDIR;
    }
    bool madeHere = false;
    if (next < 0 && errno == ENOENT && make) {
      // Never writable by the group or others, whatever the umask: the
      // restore goes on working beneath it, and judges it as any folder.
      madeHere = ::mkdirat(at, part.c_str(), 0755 & ~m_umask) == 0;
      if (!madeHere && errno != EEXIST) return lastError();
      next = ::openat(at, part.c_str(), kFolderFlags);
    }
    if (next < 0) return lastError();
    struct stat st;
    if (::fstat(next, &st) != 0) return lastError(next);
    bool shared = false;
    const int judged = judge(next, st, name.substr(0, end), shared);
    if (judged != 0) {
      ::close(next);
      return judged;
    }
    // Remembered as made: its own item, when it comes later, gives it its
    // set-id bits as to any folder the restore made.
    if (madeHere && trustedAccount(st.st_uid)) m_madeOnTheWay.insert({st.st_dev, st.st_ino});
    m_levels.push_back({end, st.st_dev, st.st_ino, shared, next});
    m_heldPath.assign(name, 0, end);
    // The shallowest held one let go beyond m_mostHeld.
    if (m_levels.size() > m_mostHeld && m_levels[m_levels.size() - m_mostHeld - 1].fd >= 0) {
      Level& top = m_levels[m_levels.size() - m_mostHeld - 1];
      ::close(top.fd);
      top.fd = -1;
    }
    at = next;
    from = end + 1;
  }
  m_shared = m_levels.back().shared;
  return at;
}

int RestoreTarget::climbTo(size_t index) {
  if (m_levels[index].fd >= 0) {
    m_shared = m_levels[index].shared;
    return m_levels[index].fd;
  }
  size_t first = index + 1;
  while (first < m_levels.size() && m_levels[first].fd < 0) ++first;
  if (first == m_levels.size()) return -ESTALE;
  // Up one folder at a time by "..", the folder each step reaches checked
  // to be the one walked down to, and judged again there.
  int at = m_levels[first].fd;
  for (size_t i = first; i-- > index;) {
    const int up = ::openat(at, "..", kFolderFlags);
    if (i + 1 != first) ::close(at);
    if (up < 0) return -ESTALE;
    struct stat st;
    if (::fstat(up, &st) != 0 || st.st_dev != m_levels[i].dev || st.st_ino != m_levels[i].ino) {
      ::close(up);
      return -ESTALE;
    }
    bool shared = false;
    const int judged = judge(up, st, m_heldPath.substr(0, m_levels[i].end), shared);
    if (judged != 0) {
      ::close(up);
      return judged;
    }
    m_levels[i].shared = shared;
    at = up;
  }
  m_levels[index].fd = at;
  return at;
}

void RestoreTarget::dropLevelsBeyond(size_t keep) {
  while (m_levels.size() > keep) {
    if (m_levels.back().fd >= 0) ::close(m_levels.back().fd);
    m_levels.pop_back();
  }
  m_heldPath.resize(keep == 0 ? 0 : m_levels.back().end);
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
      vacate(dir, name, leaf);
      if ((::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) || ::mkdirat(dir, leaf.c_str(), 0700) != 0)
        return -errno;
      made = true;
    }
  }
  // What stands at the name now is judged as every folder the restore
  // enters: in a folder others may write, one of theirs may have taken the
  // place of the one made.
  const int fd = ::openat(dir, leaf.c_str(), kFolderFlags);
  if (fd < 0) return -errno;
  struct stat st;
  bool inShared = false;
  int rc = ::fstat(fd, &st) == 0 ? 0 : -errno;
  if (rc == 0) rc = judge(fd, st, name, inShared);
  ::close(fd);
  if (rc != 0) return rc;
  if (made && !trustedAccount(st.st_uid)) made = false;
  if (!made) made = m_madeOnTheWay.count({st.st_dev, st.st_ino}) != 0;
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
  // The set-id bits go to a folder the restore made, and stay on one it
  // found with them (made by a restore before); never added to another.
  const mode_t mode = a.mode & (made ? 07777 : (01777 | (st.st_mode & 06000)));
  // The owner before the set-id bits: a change of owner may clear them.
  if (a.setOwner && ::fchown(fd, a.uid, a.gid) != 0) return lastError(fd);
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
  fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  return fd < 0 ? -errno : 0;
}

int RestoreTarget::createAside(const std::string& name, mode_t mode, int& fd) {
  std::string leaf;
  const int dir = folderOf(name, true, leaf);
  if (dir < 0) return dir;
  const mode_t bits = mode & 0777;
  if (m_unnamed != 0 && knob::refuses("restoreTarget.unnamed")) m_unnamed = 0;
  if (m_unnamed < 0) {
    // Whether a file without a name can be named here, tried once on one
    // made for it: a file once named and removed can never be named again.
    const int probe = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe >= 0) {
      std::string made;
      m_unnamed = linkAside(dir, probe, made) == 0 ? 1 : 0;
      if (m_unnamed == 1) ::unlinkat(dir, made.c_str(), 0);
      ::close(probe);
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      m_unnamed = 0;
    } else {
      return -errno;
    }
  }
  if (m_unnamed == 1) {
    fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, bits);
    if (fd >= 0) return 0;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -errno;
  }
  // No file without a name here: one under a working name, made where
  // nothing stands.
  for (int tries = 0; tries < kMostTries; ++tries) {
    const std::string working = nextWorkingName();
    fd = ::openat(dir, working.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
    if (fd >= 0) {
      m_working.push_back({folderPart(name) + working, fd});
      return 0;
    }
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

int RestoreTarget::linkAside(int dir, int fd, std::string& made) {
  for (int tries = 0; tries < kMostTries; ++tries) {
    made = nextWorkingName();
    const int rc = linkDescriptor(fd, dir, made);
    if (rc != -EEXIST) return rc;
  }
  return -EEXIST;
}

void RestoreTarget::vacate(int dir, const std::string& name, const std::string& leaf) {
  for (Working& w : m_working) {
    if (w.name != name) continue;
    for (int tries = 0; tries < kMostTries; ++tries) {
      const std::string moved = nextWorkingName();
      struct stat st;
      if (::fstatat(dir, moved.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
      if (::renameat(dir, leaf.c_str(), dir, moved.c_str()) == 0) w.name = folderPart(name) + moved;
      break;
    }
  }
}

int RestoreTarget::placeFile(const std::string& name, int fd) {
  std::string leaf;
  const int dir = folderOf(name, true, leaf);
  if (dir < 0) return dir;
  vacate(dir, name, leaf);
  const auto working = std::find_if(m_working.begin(), m_working.end(), [fd](const Working& w) { return w.fd == fd; });
  if (working != m_working.end()) {
    // Its working name, in the same folder, still holds it: the restore
    // alone takes such names.
    if (folderPart(working->name) != folderPart(name)) return -EXDEV;
    const std::string from = working->name.substr(folderPart(working->name).size());
    struct stat open, named;
    if (::fstat(fd, &open) != 0) return -errno;
    if (::fstatat(dir, from.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameEntry(open, named)) return -ESTALE;
    if (::renameat(dir, from.c_str(), dir, leaf.c_str()) != 0) return -errno;
    m_working.erase(working);
    return 0;
  }
  std::string made;
  int rc = linkAside(dir, fd, made);
  if (rc == 0 && ::renameat(dir, made.c_str(), dir, leaf.c_str()) != 0) {
    rc = -errno;
    ::unlinkat(dir, made.c_str(), 0);
  }
  return rc;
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
  if (written != size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return -errno;
  // The owner before the set-id bits: a change of owner clears them. The
  // permission bits were given when the file was made.
  if (a.setOwner && ::fchown(fd, a.uid, a.gid) != 0) return -errno;
  if ((a.mode & 07000) != 0 && ::fchmod(fd, a.mode & 07777) != 0) return -errno;
  const struct timespec times[2] = {timeOf(a.atime), timeOf(a.mtime)};
  return ::futimens(fd, times) == 0 ? 0 : -errno;
}

int RestoreTarget::closeFile(int fd) { return ::close(fd) == 0 ? 0 : -errno; }

void RestoreTarget::abandonFile(int fd) {
  if (fd < 0) return;
  const auto working = std::find_if(m_working.begin(), m_working.end(), [fd](const Working& w) { return w.fd == fd; });
  if (working != m_working.end()) {
    // Its working name removed while it still holds the file.
    std::string leaf;
    const int dir = folderOf(working->name, false, leaf);
    struct stat open, named;
    if (dir >= 0 && ::fstat(fd, &open) == 0 && ::fstatat(dir, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameEntry(open, named))
      ::unlinkat(dir, leaf.c_str(), 0);
    m_working.erase(working);
  }
  ::close(fd);
}

int RestoreTarget::makeThenRename(int dir, const std::string& name, const std::string& leaf,
                                  const std::function<int(int folder, const std::string& made)>& make) {
  // Made, and given its owner and times by its name, where no other account
  // may write: its own folder, or the held folder when others may write
  // that (they could swap the name for another file of root's meanwhile).
  const int folder = m_shared ? m_fd : dir;
  vacate(dir, name, leaf);
  std::string made;
  int rc = -EEXIST;
  for (int tries = 0; rc == -EEXIST && tries < kMostTries; ++tries) {
    made = nextWorkingName();
    rc = make(folder, made);
  }
  if (rc == 0 && ::renameat(folder, made.c_str(), dir, leaf.c_str()) != 0) rc = -errno;
  if (rc != 0 && rc != -EEXIST) ::unlinkat(folder, made.c_str(), 0);
  return rc;
}

int RestoreTarget::makeSymlink(const std::string& name, const std::string& target, const RestoredAttributes& a) {
  std::string leaf;
  const int dir = folderOf(name, true, leaf);
  if (dir < 0) return dir;
  return makeThenRename(dir, name, leaf, [&](int folder, const std::string& made) {
    if (::symlinkat(target.c_str(), folder, made.c_str()) != 0) return -errno;
    // A link has no descriptor to change: its owner and times are set at
    // its name, in a folder no other account may write.
    if (a.setOwner && ::fchownat(folder, made.c_str(), a.uid, a.gid, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    const struct timespec times[2] = {timeOf(a.atime), timeOf(a.mtime)};
    return ::utimensat(folder, made.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
  });
}

int RestoreTarget::makeSpecial(const std::string& name, mode_t mode, dev_t rdev, const RestoredAttributes& a) {
  if (!S_ISFIFO(mode) && !S_ISCHR(mode) && !S_ISBLK(mode)) return -EINVAL;
  std::string leaf;
  const int dir = folderOf(name, true, leaf);
  if (dir < 0) return dir;
  return makeThenRename(dir, name, leaf, [&](int folder, const std::string& made) {
    const mode_t bits = a.mode & 0777;
    const bool fifo = S_ISFIFO(mode);
    const int rc = fifo ? ::mkfifoat(folder, made.c_str(), bits)
                        : ::mknodat(folder, made.c_str(), (mode & S_IFMT) | bits, rdev);
    if (rc != 0) return -errno;
    // A FIFO opened for reading without waiting for a writer, a device only
    // as a place (opening one may act on it): what was made, checked on the
    // descriptor, is given its owner, and a FIFO its set-id bits and times.
    const int fd = ::openat(folder, made.c_str(),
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
    int set = 0;
    if (fifo) {
      if ((a.mode & 07000) != 0 && ::fchmod(fd, a.mode & 07777) != 0) return lastError(fd);
      set = ::futimens(fd, times) == 0 ? 0 : -errno;
    } else {
      // No call sets a device's times on an O_PATH descriptor: its name, in
      // a folder no other account may write, is still the node made.
      set = ::utimensat(folder, made.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
    }
    ::close(fd);
    return set;
  });
}

int RestoreTarget::linkFile(const std::string& existing, const RestoredIdentity& id, const std::string& name,
                            bool& already) {
  already = false;
  std::string from;
  const int fromDir = folderOf(existing, false, from);
  if (fromDir < 0) return fromDir;
  // The file made, opened at its name and checked: the new name is made
  // from this descriptor, whatever the walk to it does to the folders held.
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
  if (dir < 0) {
    ::close(file);
    return dir;
  }
  // A name that holds the file already is left: removing it first could
  // leave the file with no name, and a file with none is never linked again.
  struct stat there;
  if (::fstatat(dir, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && sameEntry(there, st)) {
    already = true;
    ::close(file);
    return 0;
  }
  vacate(dir, name, leaf);
  std::string made;
  int rc = linkAside(dir, file, made);
  if (rc == 0 && ::renameat(dir, made.c_str(), dir, leaf.c_str()) != 0) {
    rc = -errno;
    ::unlinkat(dir, made.c_str(), 0);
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
  vacate(dir, to, toLeaf);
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
  return sameEntry(open, named) ? 0 : -ESTALE;
}

int RestoreTarget::removeFile(const std::string& name, int fd) {
  // Between the look and the removal, only this restore changes its names
  // in a folder no other account may write; in one others may, the name
  // removed is theirs to have changed.
  int rc = holdsFile(name, fd);
  if (rc == 0) rc = removeEntry(name);
  ::close(fd);
  return rc;
}

}  // namespace qx
