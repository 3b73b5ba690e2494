// The one door to the names of the store (qx/store_door.h): each name is
// reached from the held folder of the root or of a setting's folder, one
// name at a time, and used only as what the store makes.

#include "qx/store_door.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "core/private_store.h"
#include "fs/gated_open.h"
#include "qx/entry_judge.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/write_gate.h"

namespace qx {
namespace {

// A folder on the way is opened only as a folder, never through a link,
// never waiting on what stands at its name.
constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The folder a walk stands in: the held folder of the store (never closed
// here) or one it opened.
class Reached {
 public:
  Reached() = default;
  ~Reached() { drop(); }
  Reached(const Reached&) = delete;
  Reached& operator=(const Reached&) = delete;

  int fd() const { return m_fd; }
  // Hands the folder it opened over to the caller, holding it on as one
  // it did not open; -1 when it opened none.
  int handOver() {
    if (!m_owned) return -1;
    m_owned = false;
    return m_fd;
  }
  void hold(int held) {
    drop();
    m_fd = held;
    m_owned = false;
  }
  void enter(int opened) {
    drop();
    m_fd = opened;
    m_owned = true;
  }

 private:
  void drop() {
    if (m_owned && m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int m_fd = -1;
  bool m_owned = false;
};

// Whether the entry of status `st` may be used as a folder (`folder`) or a
// file of the store: 0, or the errno its refusal gives.
int judge(const struct stat& st, bool folder) {
  return -judgeEntry(st, folder ? EntryUse::kHoldFolder : EntryUse::kWrite);
}

// judge, for a use that only reads (`reading`): a folder its group or
// others may write is read through, as nothing is made or changed in it
// and each file read is judged itself. A root closed by hand (chmod 0700)
// is read so, with the folders it held while it was open.
int judgeUse(const struct stat& st, bool folder, bool reading) {
  const int why = judge(st, folder);
  return why == EACCES && reading ? 0 : why;
}

// Refuses the use of `path`, of status `st`, with `error`: the log (or
// `refusal`, when given) names the entry, its kind and its owner.
int refuse(const std::string& path, const struct stat& st, int error, std::string* refusal) {
  const std::string text = path + " is " + entryDescribed(st) + " owned by " + account(st.st_uid) +
                           ": it is not used (the store uses only its own files and folders, with one name, "
                           "never through a link)";
  if (refusal != nullptr)
    *refusal = text;
  else
    QX_LOG(0, 0, "%s", text.c_str());
  return -error;
}

// Splits `rel` into its names; -EINVAL for a ".." (it would leave the
// folder held).
int namesOf(const std::string& rel, std::vector<std::string>& names) {
  std::string::size_type at = 0;
  while (at <= rel.size()) {
    std::string::size_type slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    const std::string name = rel.substr(at, slash - at);
    if (name == "..") return -EINVAL;
    if (!name.empty() && name != ".") names.push_back(name);
    at = slash + 1;
  }
  return 0;
}

// Enters the folder `name` of the folder `at` stands in (made first,
// kPrivateFolderMode, when missing and `make`), judged as a folder of the
// store. `path` names it in a refusal.
int enter(Reached& at, const std::string& name, bool make, const std::string& path, std::string* refusal,
          bool reading = false) {
  int fd = ::openat(at.fd(), name.c_str(), kFolderOpen);
  if (fd < 0 && errno == ENOENT && make) {
    if (::mkdirat(at.fd(), name.c_str(), kPrivateFolderMode) == 0) {
      fd = ::openat(at.fd(), name.c_str(), kFolderOpen);
      // The mode is the private one whatever the umask took away or left.
      if (fd >= 0 && ::fchmod(fd, kPrivateFolderMode) != 0) {
        const int e = errno;
        ::close(fd);
        return -e;
      }
    } else if (errno == EEXIST) {
      fd = ::openat(at.fd(), name.c_str(), kFolderOpen);
    } else {
      return -errno;
    }
  }
  struct stat st;
  if (fd < 0) {
    const int e = errno;
    // A link or something other than a folder at the name: say what it is.
    if ((e == ELOOP || e == ENOTDIR) && ::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      if (const int why = judge(st, true)) return refuse(path, st, why, refusal);
    return -e;
  }
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  if (const int why = judgeUse(st, true, reading)) {
    ::close(fd);
    return refuse(path, st, why, refusal);
  }
  at.enter(fd);
  return 0;
}

// The folders of the store this process reached, kept open for the rest
// of the process by the held folder they lie beneath and their path there:
// a name in a folder used again is reached from it, not walked to from the
// held folder once more. A folder kept is judged again at each use (a look
// at its descriptor, and one at its name to see it is still the folder
// there); one removed, moved or replaced since is let go, and walked to
// anew. At most kMostKept are ever opened for this, none under a
// low open-file limit; one let go is never closed (another thread may be
// working beneath it), and counts.
constexpr size_t kMostKept = 64;

struct KeptFolders {
  std::mutex lock;
  std::map<std::pair<int, std::string>, int> folders;
  size_t opened = 0;
  bool limited = false;
  bool limitRead = false;
};

KeptFolders& keptFolders() {
  static KeptFolders* kept = new KeptFolders;  // never freed: asked until process exit
  return *kept;
}

// The folder kept for `rel` beneath the held folder `held`, judged again
// for this use; -1 when there is none (or it was let go now).
int keptFolder(int held, const std::string& rel, bool reading) {
  KeptFolders& kept = keptFolders();
  std::lock_guard<std::mutex> guard(kept.lock);
  const auto found = kept.folders.find({held, rel});
  if (found == kept.folders.end()) return -1;
  // Still the folder at its name (one moved away, or put at its name in
  // another's place, is walked to anew), and still one the store may use.
  struct stat st, named;
  if (::fstat(found->second, &st) == 0 && st.st_nlink > 0 && judgeUse(st, true, reading) == 0 &&
      ::fstatat(held, rel.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
      named.st_ino == st.st_ino)
    return found->second;
  kept.folders.erase(found);
  return -1;
}

// Keeps the folder `fd` reached for `rel` beneath `held`; false when it is
// not kept (the caller keeps it then).
bool keepFolder(int held, const std::string& rel, int fd) {
  KeptFolders& kept = keptFolders();
  std::lock_guard<std::mutex> guard(kept.lock);
  if (!kept.limitRead) {
    struct rlimit limit;
    kept.limited = getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
                   (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 16 * kMostKept);
    kept.limitRead = true;
  }
  if (kept.limited || kept.opened >= kMostKept || kept.folders.count({held, rel}) != 0) return false;
  ++kept.opened;
  kept.folders[{held, rel}] = fd;
  return true;
}

// Lets go of the folders kept at `rel` beneath `held` and beneath it (a
// folder renamed: its old name may be given to another).
void dropKeptAt(int held, const std::string& rel) {
  KeptFolders& kept = keptFolders();
  std::lock_guard<std::mutex> guard(kept.lock);
  for (auto at = kept.folders.begin(); at != kept.folders.end();) {
    const std::string& folder = at->first.second;
    const bool beneath = at->first.first == held && folder.compare(0, rel.size(), rel) == 0 &&
                         (folder.size() == rel.size() || folder[rel.size()] == '/');
    at = beneath ? kept.folders.erase(at) : std::next(at);
  }
}

// Walks from the store's folder that holds `path` to the folder that
// holds its last name (`name`; "" when `path` is that store folder
// itself), each folder on the way made when missing with `make`.
int reachFolderOf(const std::string& path, bool make, Reached& at, std::string& name, std::string* refusal,
                  bool reading = false) {
  std::string rel;
  const int held = storeFolderOf(path, rel);
  if (held < 0) return held;
  std::vector<std::string> names;
  if (const int rc = namesOf(rel, names)) return rc;
  at.hold(held);
  name.clear();
  if (names.empty()) return 0;
  name = names.back();
  if (names.size() == 1) return 0;
  std::string folder;
  for (size_t i = 0; i + 1 < names.size(); ++i) folder += (i == 0 ? "" : "/") + names[i];
  const int kept = keptFolder(held, folder, reading);
  if (kept >= 0) {
    at.hold(kept);
    return 0;
  }
  std::string walked = path.substr(0, path.size() - rel.size());
  while (!walked.empty() && walked.back() == '/') walked.pop_back();
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    walked += "/" + names[i];
    if (const int rc = enter(at, names[i], make, walked, refusal, reading)) return rc;
  }
  const int reached = at.handOver();
  if (reached >= 0 && !keepFolder(held, folder, reached)) at.enter(reached);
  return 0;
}

// Whether an open with `flags` only reads: it makes, cuts and writes nothing.
bool onlyReads(int flags) { return (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC)) == 0; }

// Judges the descriptor `fd` opened at `path` with `flags` (and
// O_NONBLOCK), then gives it the caller's flags: blocking unless asked
// otherwise, cut with O_TRUNC. The descriptor, or -errno (`fd` closed).
int settle(int fd, int flags, const std::string& path, std::string* refusal) {
  struct stat st;
  int rc = 0;
  if (::fstat(fd, &st) != 0) {
    rc = -errno;
  } else if (const int why = judgeUse(st, (flags & O_DIRECTORY) != 0, onlyReads(flags))) {
    rc = refuse(path, st, why, refusal);
  } else if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    rc = -errno;
  } else if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    rc = -errno;
  }
  if (rc == 0) return fd;
  ::close(fd);
  return rc;
}

// openStoreFile past the write gate.
int openBeneathStore(const std::string& path, int flags, std::string* refusal) {
  if ((flags & O_TMPFILE) == O_TMPFILE) return -EINVAL;
  Reached at;
  std::string name;
  const bool reading = onlyReads(flags);
  if (const int rc = reachFolderOf(path, false, at, name, refusal, reading)) return rc;
  const bool folder = (flags & O_DIRECTORY) != 0;
  if (name.empty()) {
    if (!folder) return -EISDIR;
    const int fd = ::openat(at.fd(), ".", O_RDONLY | O_DIRECTORY | (flags & O_CLOEXEC));
    return fd >= 0 ? fd : -errno;
  }
  if (folder && (flags & O_CREAT) != 0) return -EINVAL;
  const int opening = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  // An existing name is looked at before it is opened (a device is never
  // opened), and judged again on what was opened. A name made meanwhile by
  // someone else is looked at once more.
  for (int tries = 0; tries < 2; ++tries) {
    if ((flags & O_EXCL) == 0) {
      struct stat looked;
      if (::fstatat(at.fd(), name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) == 0) {
        if (const int why = judgeUse(looked, folder, reading)) return refuse(path, looked, why, refusal);
        const int fd = ::openat(at.fd(), name.c_str(), opening);
        if (fd >= 0) return settle(fd, flags, path, refusal);
        if (errno != ENOENT || (flags & O_CREAT) == 0) return -errno;
      } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
        return -errno;
      }
    }
    const int fd = ::openat(at.fd(), name.c_str(), opening | O_CREAT | O_EXCL, kPrivateFileMode);
    if (fd >= 0) {
      if (::fchmod(fd, kPrivateFileMode) != 0) {
        const int e = errno;
        ::close(fd);
        return -e;
      }
      return settle(fd, flags & ~O_TRUNC, path, refusal);
    }
    if (errno != EEXIST || (flags & O_EXCL) != 0) return -errno;
  }
  return -EEXIST;
}

}  // namespace

void forgetReachedFolders(bool close) {
  KeptFolders& kept = keptFolders();
  std::lock_guard<std::mutex> guard(kept.lock);
  if (close)
    for (const auto& folder : kept.folders) ::close(folder.second);
  kept.folders.clear();
  kept.opened = 0;
}

const char* entryKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK: return "a symbolic link";
    case S_IFDIR: return "a folder";
    case S_IFIFO: return "a named pipe";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "not a regular file";
  }
}

bool throughStoreDoor(const std::string& path) { return !storeBeingJudged() && inStore(path); }

int openStoreFile(const std::string& path, int flags, std::string* refusal) {
  if (!throughStoreDoor(path)) return -EXDEV;
  const int fd = detail::gatedOpen(path, flags, [&](int asked) {
    const int rc = openBeneathStore(path, asked, refusal);
    if (rc >= 0) return rc;
    errno = -rc;
    return -1;
  });
  return fd >= 0 ? fd : -errno;
}

int openStoreFilePastGate(const std::string& path, int flags, std::string* refusal) {
  if (!throughStoreDoor(path)) return -EXDEV;
  return openBeneathStore(path, flags, refusal);
}

int openPastGate(const std::string& path, int flags) {
  if (throughStoreDoor(path)) return openBeneathStore(path, flags, nullptr);
  const int fd = ::open(path.c_str(), flags, 0644);
  return fd >= 0 ? fd : -errno;
}

int replaceStoreFile(const std::string& path, const std::string& contents, const std::string& temporary) {
  if (!throughStoreDoor(path)) return -EXDEV;
  if (!writeAllowed(path)) return 0;
  Reached at;
  std::string name;
  if (const int rc = reachFolderOf(path, true, at, name, nullptr)) return rc;
  if (name.empty()) return -EISDIR;
  const std::string tmp = temporary.empty() ? name + ".tmp." + std::to_string(getpid()) : temporary;
  const std::string tmpPath = path.substr(0, path.size() - name.size()) + tmp;
  int fd = -1;
  for (int tries = 0; tries < 2 && fd < 0; ++tries) {
    fd = ::openat(at.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  kPrivateFileMode);
    if (fd >= 0 || errno != EEXIST || tries > 0) break;
    // Only this user may make names in the folder (it was judged so): a
    // file of ours there is a temporary an ended process left. Anything
    // else is refused.
    struct stat st;
    if (::fstatat(at.fd(), tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (const int why = judge(st, false)) return refuse(tmpPath, st, why, nullptr);
    if (::unlinkat(at.fd(), tmp.c_str(), 0) != 0 && errno != ENOENT) return -errno;
  }
  if (fd < 0) return -errno;
  int rc = ::fchmod(fd, kPrivateFileMode) == 0 ? 0 : -errno;
  for (size_t done = 0; rc == 0 && done < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) rc = n < 0 ? -errno : -EIO;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (rc == 0 && ::fsync(fd) != 0) rc = -errno;
  if (::close(fd) != 0 && rc == 0) rc = -errno;
  if (rc == 0 && ::renameat(at.fd(), tmp.c_str(), at.fd(), name.c_str()) != 0) rc = -errno;
  if (rc != 0) {
    ::unlinkat(at.fd(), tmp.c_str(), 0);
    return rc;
  }
  ::fsync(at.fd());
  return 0;
}

int makeStoreFolders(const std::string& path) {
  if (!throughStoreDoor(path)) return -EXDEV;
  if (!writeAllowed(path)) return 0;
  Reached at;
  std::string name;
  if (const int rc = reachFolderOf(path, true, at, name, nullptr)) return rc;
  return name.empty() ? 0 : enter(at, name, true, path, nullptr);
}

int makeStoreFolder(const std::string& path) {
  if (!throughStoreDoor(path)) return -EXDEV;
  if (!writeAllowed(path)) return 0;
  Reached at;
  std::string name;
  if (const int rc = reachFolderOf(path, false, at, name, nullptr)) return rc;
  if (name.empty()) return -EEXIST;
  if (::mkdirat(at.fd(), name.c_str(), kPrivateFolderMode) != 0) return -errno;
  const int fd = ::openat(at.fd(), name.c_str(), kFolderOpen);
  if (fd < 0) return -errno;
  const int rc = ::fchmod(fd, kPrivateFolderMode) == 0 ? 0 : -errno;
  ::close(fd);
  return rc;
}

int removeStoreName(const std::string& path, bool folder) {
  if (!throughStoreDoor(path)) return -EXDEV;
  if (!writeAllowed(path)) return 0;
  Reached at;
  std::string name;
  if (const int rc = reachFolderOf(path, false, at, name, nullptr)) return rc;
  if (name.empty()) return -EBUSY;
  return ::unlinkat(at.fd(), name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 ? 0 : -errno;
}

int renameInStore(const std::string& from, const std::string& to) {
  if (!throughStoreDoor(from) || !throughStoreDoor(to)) return -EXDEV;
  if (!writeAllowed(to)) return 0;
  std::string fromRel;
  std::string toRel;
  if (storeFolderOf(from, fromRel) != storeFolderOf(to, toRel)) return -EXDEV;
  Reached fromAt;
  Reached toAt;
  std::string fromName;
  std::string toName;
  if (const int rc = reachFolderOf(from, false, fromAt, fromName, nullptr)) return rc;
  if (const int rc = reachFolderOf(to, false, toAt, toName, nullptr)) return rc;
  if (fromName.empty() || toName.empty()) return -EBUSY;
  if (::renameat(fromAt.fd(), fromName.c_str(), toAt.fd(), toName.c_str()) != 0) return -errno;
  const int held = storeFolderOf(from, fromRel);
  dropKeptAt(held, fromRel);
  dropKeptAt(held, toRel);
  return 0;
}

int openStoreFolderHolding(const std::string& path, std::string& name) {
  if (!throughStoreDoor(path)) return -EXDEV;
  Reached at;
  if (const int rc = reachFolderOf(path, false, at, name, nullptr, true)) return rc;
  if (name.empty()) return -EBUSY;
  const int fd = ::fcntl(at.fd(), F_DUPFD_CLOEXEC, 0);
  return fd >= 0 ? fd : -errno;
}

int statStoreName(const std::string& path, struct stat& st) {
  if (!throughStoreDoor(path)) return -EXDEV;
  Reached at;
  std::string name;
  if (const int rc = reachFolderOf(path, false, at, name, nullptr, true)) return rc;
  const int rc = name.empty() ? ::fstat(at.fd(), &st) : ::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : -errno;
}

int listStoreFolder(const std::string& path, std::vector<std::string>& names) {
  const int fd = openStoreFilePastGate(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fd;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  std::vector<std::string> listed;
  errno = 0;
  for (const struct dirent* entry; (entry = ::readdir(dir)) != nullptr; errno = 0)
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) listed.push_back(entry->d_name);
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return -e;
  names.swap(listed);
  return 0;
}

int readStoreFile(const std::string& path, std::string& contents, size_t most) {
  const int fd = openStoreFile(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fd;
  std::string read;
  struct stat st;
  int rc = ::fstat(fd, &st) != 0 ? -errno : static_cast<uint64_t>(st.st_size) > most ? -EFBIG : 0;
  if (rc == 0) {
    // Read in pieces up to one byte more than allowed: a file that grew
    // meanwhile is told, and nothing is set aside for what is not there.
    size_t used = 0;
    for (;;) {
      const size_t want = std::min<size_t>(most + 1 - used, 65536);
      if (want == 0) break;
      read.resize(used + want);
      const ssize_t n = ::read(fd, &read[used], want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) rc = -errno;
      if (n <= 0) break;
      used += static_cast<size_t>(n);
    }
    if (rc == 0 && used > most) rc = -EFBIG;
    read.resize(used);
  }
  ::close(fd);
  if (rc == 0) contents.swap(read);
  return rc;
}

int statStoreName(const std::string& path, struct stat& st, std::string* refusal) {
  if (!throughStoreDoor(path)) return -EXDEV;
  Reached at;
  std::string name;
  if (const int rc = reachFolderOf(path, false, at, name, refusal, true)) return rc;
  const int rc = name.empty() ? ::fstat(at.fd(), &st) : ::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : -errno;
}

}  // namespace qx
