// The one door to the names of the store (qx/store_door.h): each name is
// reached from the held folder of the root or of a setting's folder, one
// name at a time, and used only as what the store makes.

#include "qx/store_door.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
  if (!reading) return judge(st, folder);
  return -judgeEntry(st, folder ? EntryUse::kReadThrough : EntryUse::kRead);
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
          bool reading = false, struct stat* entered = nullptr) {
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
  if (entered != nullptr) *entered = st;
  return 0;
}

// The folders of the store this process reached, kept open for the rest
// of the process by the held folder they lie beneath and their path there:
// a name in a folder used again is reached from it, not walked to from the
// held folder once more, and a walk starts from the deepest folder kept on
// its way. A folder kept is held as the root is: judged once, when it was
// reached, and from then on the folder the process reached, wherever it is
// moved since. One removed since is let go when a call finds no name in it
// (ENOENT), and the call walks anew. A folder reached only to be read
// through (one others may write) is kept for reading only.
// The files a process keeps writing (a job's journal) are kept the same
// way, by their path. At most kMostKept descriptors are ever opened for
// this, none under a low open-file limit; a folder let go is never closed
// (another thread may be working beneath it), and counts. No kept file
// crosses a fork: a child opens its own.
constexpr size_t kMostKept = 64;

struct KeptFolder {
  int fd;
  bool mayWrite;  // it passed the judge for every use, not only reading through
};

struct KeptFile {
  int fd;
  dev_t dev;  // what it was opened as
  ino_t ino;
};

struct KeptFolders {
  std::mutex lock;
  std::map<std::pair<int, std::string>, KeptFolder> folders;
  std::map<std::string, KeptFile> files;
  size_t opened = 0;
  // Whether the open-file limit leaves room to keep folders: -1 until read
  // (again in the child of a fork and once the reached folders are
  // forgotten, as a process that lowers its limit does first).
  int limitRoom = -1;
};

KeptFolders& keptFolders() {
  static KeptFolders* kept = [] {
    auto* made = new KeptFolders;  // never freed: asked until process exit
    pthread_atfork([] { keptFolders().lock.lock(); }, [] { keptFolders().lock.unlock(); },
                   [] {
                     // The child's copies of the files' descriptors share
                     // their offsets and locks with the parent's: it opens
                     // its own.
                     KeptFolders& k = keptFolders();
                     for (const auto& file : k.files) ::close(file.second.fd);
                     k.files.clear();
                     k.limitRoom = -1;
                     k.lock.unlock();
                   });
    return made;
  }();
  return *kept;
}

// The kept folders the calls of this thread started from since its call
// of the door began, to be looked at again when a call finds no name.
thread_local std::vector<std::pair<int, std::string>> t_startedFrom;

// The folder kept for `rel` beneath the held folder `held`, for a use that
// only reads (`reading`) or any; -1 when there is none.
int keptFolder(int held, const std::string& rel, bool reading) {
  KeptFolders& kept = keptFolders();
  std::lock_guard<std::mutex> guard(kept.lock);
  const auto found = kept.folders.find({held, rel});
  if (found == kept.folders.end() || (!reading && !found->second.mayWrite)) return -1;
  t_startedFrom.emplace_back(held, rel);
  return found->second.fd;
}

// Lets go of each kept folder the calls of this thread started from that
// was removed since; whether there was one.
bool dropRemovedStarts() {
  KeptFolders& kept = keptFolders();
  std::lock_guard<std::mutex> guard(kept.lock);
  bool dropped = false;
  for (const auto& start : t_startedFrom) {
    const auto found = kept.folders.find(start);
    struct stat st;
    if (found != kept.folders.end() && ::fstat(found->second.fd, &st) == 0 && st.st_nlink == 0) {
      kept.folders.erase(found);
      dropped = true;
    }
  }
  t_startedFrom.clear();
  return dropped;
}

// Runs the call `call` of the door; when it finds no name (-ENOENT) where
// it started from a kept folder that was removed since, again, from the
// folders kept above it or from the held folder.
thread_local int t_calls = 0;

template <typename Call>
int withFreshFolders(Call call) {
  if (t_calls > 0) return call();  // within a call that looks again itself
  ++t_calls;
  t_startedFrom.clear();
  int rc = call();
  for (size_t again = 0; rc == -ENOENT && again < kMostKept && dropRemovedStarts(); ++again) rc = call();
  t_startedFrom.clear();
  --t_calls;
  return rc;
}

// Whether one more descriptor may be kept; counts it when so. The limit
// is read at the first keep of a process, of the child of a fork and after
// the reached folders are forgotten: a process lowers it before it works
// under it (a child before it scans a tree, say), and what it keeps must
// leave the room.
bool mayKeepOneMore(KeptFolders& kept) {
  if (kept.opened >= kMostKept) return false;
  if (kept.limitRoom < 0) {
    struct rlimit limit;
    kept.limitRoom = getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                     (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 16 * kMostKept);
  }
  if (kept.limitRoom == 0) return false;
  ++kept.opened;
  return true;
}

// Keeps the folder `fd` reached for `rel` beneath `held`; false when it is
// not kept (the caller keeps it then).
bool keepFolder(int held, const std::string& rel, int fd, bool mayWrite) {
  KeptFolders& kept = keptFolders();
  std::lock_guard<std::mutex> guard(kept.lock);
  if (kept.folders.count({held, rel}) != 0 || !mayKeepOneMore(kept)) return false;
  kept.folders[{held, rel}] = KeptFolder{fd, mayWrite};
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
// itself), each folder on the way made when missing with `make`. The walk
// starts from the deepest folder kept on the way, and keeps each folder it
// enters.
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
  // The folders on the way, as kept: "a", "a/b", ...
  std::vector<std::string> folders;
  for (size_t i = 0; i + 1 < names.size(); ++i) folders.push_back(i == 0 ? names[0] : folders.back() + "/" + names[i]);
  size_t from = folders.size();
  while (from > 0) {
    const int kept = keptFolder(held, folders[from - 1], reading);
    if (kept >= 0) {
      at.hold(kept);
      break;
    }
    --from;
  }
  if (from == folders.size()) return 0;
  std::string top = path.substr(0, path.size() - rel.size());
  while (!top.empty() && top.back() == '/') top.pop_back();
  top += "/";
  for (size_t i = from; i < folders.size(); ++i) {
    struct stat st;
    if (const int rc = enter(at, names[i], make, top + folders[i], refusal, reading, &st)) return rc;
    const int reached = at.handOver();
    if (keepFolder(held, folders[i], reached, judge(st, true) == 0))
      at.hold(reached);
    else
      at.enter(reached);
  }
  return 0;
}

// Whether an open with `flags` only reads: it makes, cuts and writes nothing.
bool onlyReads(int flags) { return (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC)) == 0; }

// Judges the descriptor `fd` opened at `path` with `flags` (and
// O_NONBLOCK), `st` getting its status, then cuts it with O_TRUNC. The
// descriptor, or -errno (`fd` closed). O_NONBLOCK stays: what passes the
// judge is a regular file or a folder, whose reads and writes it does not
// change.
int settle(int fd, int flags, const std::string& path, std::string* refusal, struct stat& st) {
  int rc = 0;
  if (::fstat(fd, &st) != 0) {
    rc = -errno;
  } else if (const int why = judgeUse(st, (flags & O_DIRECTORY) != 0, onlyReads(flags))) {
    rc = refuse(path, st, why, refusal);
  } else if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    rc = -errno;
  } else if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
    st.st_size = 0;
  }
  if (rc == 0) return fd;
  ::close(fd);
  return rc;
}

// openStoreFile past the write gate, once; `st` gets the status of what it
// opened.
int openBeneathStoreOnce(const std::string& path, int flags, std::string* refusal, struct stat& st) {
  if ((flags & O_TMPFILE) == O_TMPFILE) return -EINVAL;
  Reached at;
  std::string name;
  const bool reading = onlyReads(flags);
  if (const int rc = reachFolderOf(path, false, at, name, refusal, reading)) return rc;
  const bool folder = (flags & O_DIRECTORY) != 0;
  if (name.empty()) {
    if (!folder) return -EISDIR;
    const int fd = ::openat(at.fd(), ".", O_RDONLY | O_DIRECTORY | (flags & O_CLOEXEC));
    if (fd < 0) return -errno;
    if (::fstat(fd, &st) == 0) return fd;
    const int e = errno;
    ::close(fd);
    return -e;
  }
  if (folder && (flags & O_CREAT) != 0) return -EINVAL;
  const int opening = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  if (folder) {
    // An open of a folder opens nothing else (a device is never reached).
    const int fd = ::openat(at.fd(), name.c_str(), opening);
    if (fd >= 0) return settle(fd, flags, path, refusal, st);
    const int e = errno;
    struct stat looked;
    if ((e == ELOOP || e == ENOTDIR) && ::fstatat(at.fd(), name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) == 0)
      if (const int why = judgeUse(looked, true, reading)) return refuse(path, looked, why, refusal);
    return -e;
  }
  // An existing name is looked at before it is opened: only a regular file
  // is opened (a device never is), and what was opened is judged. A name
  // made meanwhile by someone else is looked at once more.
  for (int tries = 0; tries < 2; ++tries) {
    if ((flags & O_EXCL) == 0) {
      struct stat looked;
      if (::fstatat(at.fd(), name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(looked.st_mode))
          if (const int why = judgeUse(looked, folder, reading)) return refuse(path, looked, why, refusal);
        const int fd = ::openat(at.fd(), name.c_str(), opening);
        if (fd >= 0) return settle(fd, flags, path, refusal, st);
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
      return settle(fd, flags & ~O_TRUNC, path, refusal, st);
    }
    if (errno != EEXIST || (flags & O_EXCL) != 0) return -errno;
  }
  return -EEXIST;
}

int openBeneathStore(const std::string& path, int flags, std::string* refusal, struct stat& st) {
  return withFreshFolders([&] { return openBeneathStoreOnce(path, flags, refusal, st); });
}

int openBeneathStore(const std::string& path, int flags, std::string* refusal) {
  struct stat st;
  return openBeneathStore(path, flags, refusal, st);
}

// Lets go of the kept files at `path` and beneath it (a name removed or
// renamed: the kept descriptor would write where the name no longer leads).
// One let go is not closed (another thread may be writing through it), and
// counts.
void dropKeptFilesAt(const std::string& path) {
  KeptFolders& kept = keptFolders();
  std::lock_guard<std::mutex> guard(kept.lock);
  for (auto at = kept.files.begin(); at != kept.files.end();) {
    const std::string& file = at->first;
    const bool beneath =
        file.compare(0, path.size(), path) == 0 && (file.size() == path.size() || file[path.size()] == '/');
    at = beneath ? kept.files.erase(at) : std::next(at);
  }
}

// Refuses to take away the entry at `name` of the folder `at` (`path` of
// the store) unless it may be removed (qx::judgeEntry): 0 when nothing
// stands there or it may go; a refusal names it in the log. A file
// `renamed` to a name of the store is judged as the store's file it
// becomes (one name).
int judgeRemoval(const Reached& at, const std::string& name, const std::string& path, bool renamed = false,
                 std::string* refusal = nullptr) {
  struct stat st;
  if (::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -errno;
  const int why = judgeEntry(st, renamed && S_ISREG(st.st_mode) ? EntryUse::kWrite : EntryUse::kRemove);
  return why == 0 ? 0 : refuse(path, st, -why, refusal);
}

}  // namespace

void forgetReachedFolders(bool close) {
  KeptFolders& kept = keptFolders();
  std::lock_guard<std::mutex> guard(kept.lock);
  if (close)
    for (const auto& folder : kept.folders) ::close(folder.second.fd);
  kept.folders.clear();
  // A file is closed only when the process still holds what it was opened
  // as; one whose descriptors were closed by others may have been given
  // anew.
  if (close)
    for (const auto& file : kept.files) ::close(file.second.fd);
  kept.files.clear();
  kept.opened = 0;
  kept.limitRoom = -1;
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

int openStoreFile(const std::string& path, int flags, struct stat& st, std::string* refusal) {
  if (!throughStoreDoor(path)) return -EXDEV;
  if (!detail::opensForChange(flags) || writeAllowed(path)) return openBeneathStore(path, flags, refusal, st);
  // Behind a closed gate the descriptor may be of no file.
  const int fd = openStoreFile(path, flags, refusal);
  if (fd < 0 || ::fstat(fd, &st) == 0) return fd;
  const int e = errno;
  ::close(fd);
  return -e;
}

int openStoreFilePastGate(const std::string& path, int flags, std::string* refusal) {
  if (!throughStoreDoor(path)) return -EXDEV;
  return openBeneathStore(path, flags, refusal);
}

int openStoreFilePastGate(const std::string& path, int flags, struct stat& st, std::string* refusal) {
  if (!throughStoreDoor(path)) return -EXDEV;
  return openBeneathStore(path, flags, refusal, st);
}

int openStoreFileOrFolder(const std::string& path, int flags, struct stat& st) {
  if (!throughStoreDoor(path)) return -EXDEV;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) return -EINVAL;
  return withFreshFolders([&]() -> int {
    Reached at;
    std::string name;
    const bool reading = onlyReads(flags);
    if (const int rc = reachFolderOf(path, false, at, name, nullptr, reading)) return rc;
    if (name.empty()) return openBeneathStoreOnce(path, flags | O_DIRECTORY, nullptr, st);
    // Looked at once: a folder is opened as one, a regular file as a file,
    // anything else refused unopened; what was opened is judged.
    struct stat looked;
    if (::fstatat(at.fd(), name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    const int asked = flags | (S_ISDIR(looked.st_mode) ? O_DIRECTORY : 0);
    if (!S_ISREG(looked.st_mode) && !S_ISDIR(looked.st_mode))
      return refuse(path, looked, judgeUse(looked, false, reading), nullptr);
    const int fd = ::openat(at.fd(), name.c_str(), asked | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    return fd >= 0 ? settle(fd, asked, path, nullptr, st) : -errno;
  });
}

int keptStoreFile(const std::string& path, int flags, bool& kept) {
  kept = false;
  if (!throughStoreDoor(path)) return -EXDEV;
  std::string rel;
  const int held = storeFolderOf(path, rel);
  if (held < 0) return held;
  KeptFolders& keeping = keptFolders();
  {
    std::lock_guard<std::mutex> guard(keeping.lock);
    const auto found = keeping.files.find(path);
    if (found != keeping.files.end()) {
      // Still the file its name leads to from the held folder (one look,
      // not a walk), with that one name, and still one that may be
      // written: a file removed, renamed, replaced or made immutable since,
      // or one whose folder was, is let go with the folders kept on its
      // way, and the name reached anew through the door, which says what
      // stands there now.
      struct statx now;
      const KeptFile& file = found->second;
      if (::statx(held, rel.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_NLINK,
                  &now) == 0 &&
          S_ISREG(now.stx_mode) && now.stx_ino == file.ino && makedev(now.stx_dev_major, now.stx_dev_minor) == file.dev &&
          now.stx_nlink == 1 && (now.stx_attributes & STATX_ATTR_IMMUTABLE) == 0) {
        kept = true;
        return file.fd;
      }
      keeping.files.erase(found);
      for (std::string::size_type slash = rel.rfind('/'); slash != std::string::npos && slash > 0;
           slash = rel.rfind('/', slash - 1)) {
        keeping.folders.erase({held, rel.substr(0, slash)});
      }
    }
  }
  struct stat st;
  const int fd = openBeneathStore(path, flags | O_CLOEXEC, nullptr, st);
  if (fd < 0) return fd;
  std::lock_guard<std::mutex> guard(keeping.lock);
  if (keeping.files.count(path) == 0 && mayKeepOneMore(keeping)) {
    keeping.files[path] = KeptFile{fd, st.st_dev, st.st_ino};
    kept = true;
  }
  return fd;
}

int openPastGate(const std::string& path, int flags) {
  if (throughStoreDoor(path)) return openBeneathStore(path, flags, nullptr);
  const int fd = ::open(path.c_str(), flags, 0644);
  return fd >= 0 ? fd : -errno;
}

int replaceStoreFile(const std::string& path, const std::string& contents, const std::string& temporary,
                     std::string* refusal) {
  if (!throughStoreDoor(path)) return -EXDEV;
  if (!writeAllowed(path)) return 0;
  return withFreshFolders([&]() -> int {
    Reached at;
    std::string name;
    if (const int rc = reachFolderOf(path, true, at, name, refusal)) return rc;
    if (name.empty()) return -EISDIR;
    // What the new file replaces goes as a removed name would: another
    // account's entry there is left as it is (nothing is made).
    if (const int rc = judgeRemoval(at, name, path, false, refusal)) return rc;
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
      if (const int why = judge(st, false)) return refuse(tmpPath, st, why, refusal);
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
  });
}

int makeStoreFolders(const std::string& path) {
  if (!throughStoreDoor(path)) return -EXDEV;
  if (!writeAllowed(path)) return 0;
  return withFreshFolders([&]() -> int {
    Reached at;
    std::string name;
    if (const int rc = reachFolderOf(path, true, at, name, nullptr)) return rc;
    return name.empty() ? 0 : enter(at, name, true, path, nullptr);
  });
}

int makeStoreFolder(const std::string& path) {
  if (!throughStoreDoor(path)) return -EXDEV;
  if (!writeAllowed(path)) return 0;
  return withFreshFolders([&]() -> int {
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
  });
}

int removeStoreName(const std::string& path, bool folder) {
  if (!throughStoreDoor(path)) return -EXDEV;
  if (!writeAllowed(path)) return 0;
  return withFreshFolders([&]() -> int {
    Reached at;
    std::string name;
    if (const int rc = reachFolderOf(path, false, at, name, nullptr)) return rc;
    if (name.empty()) return -EBUSY;
    if (const int rc = judgeRemoval(at, name, path)) return rc;
    if (::unlinkat(at.fd(), name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) return -errno;
    dropKeptFilesAt(path);
    return 0;
  });
}

int renameInStore(const std::string& from, const std::string& to) {
  if (!throughStoreDoor(from) || !throughStoreDoor(to)) return -EXDEV;
  if (!writeAllowed(to)) return 0;
  return withFreshFolders([&]() -> int {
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
    // What is renamed must be this user's, and so must what it replaces.
    if (const int rc = judgeRemoval(fromAt, fromName, from, true)) return rc;
    if (const int rc = judgeRemoval(toAt, toName, to)) return rc;
    if (::renameat(fromAt.fd(), fromName.c_str(), toAt.fd(), toName.c_str()) != 0) return -errno;
    const int held = storeFolderOf(from, fromRel);
    dropKeptAt(held, fromRel);
    dropKeptAt(held, toRel);
    dropKeptFilesAt(from);
    dropKeptFilesAt(to);
    return 0;
  });
}

int openStoreFolderHolding(const std::string& path, std::string& name) {
  if (!throughStoreDoor(path)) return -EXDEV;
  Reached at;
  t_startedFrom.clear();
  if (const int rc = reachFolderOf(path, false, at, name, nullptr, true)) return rc;
  if (name.empty()) return -EBUSY;
  // The caller works beneath it: a kept folder removed since is walked to
  // anew now.
  if (dropRemovedStarts())
    if (const int rc = reachFolderOf(path, false, at, name, nullptr, true)) return rc;
  const int fd = ::fcntl(at.fd(), F_DUPFD_CLOEXEC, 0);
  return fd >= 0 ? fd : -errno;
}

int statStoreName(const std::string& path, struct stat& st) {
  if (!throughStoreDoor(path)) return -EXDEV;
  return withFreshFolders([&]() -> int {
    Reached at;
    std::string name;
    if (const int rc = reachFolderOf(path, false, at, name, nullptr, true)) return rc;
    const int rc = name.empty() ? ::fstat(at.fd(), &st) : ::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    return rc == 0 ? 0 : -errno;
  });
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
  struct stat st;
  const int fd = openStoreFile(path, O_RDONLY | O_CLOEXEC, st);
  if (fd < 0) return fd;
  std::string read;
  int rc = static_cast<uint64_t>(st.st_size) > most ? -EFBIG : 0;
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
