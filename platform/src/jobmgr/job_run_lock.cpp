// The run lock of a job (qx/job_run.h).

#include "qx/job_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/ofd_lock.h"
#include "qx/entry_judge.h"
#include "qx/files.h"
#include "qx/journal.h"
#include "qx/name_trust.h"
#include "qx/platform.h"
#include "qx/store_door.h"

namespace qx {

namespace {

constexpr char kLockName[] = "run.lock";
// How many times the job's folder may be found moved or replaced after its
// lock was taken before the lock is given up.
constexpr int kMostNameChanges = 20;

// The run locks this process holds: their descriptors stay open until it
// ends (`file` is -1 where "run.lock" could not be made on a root that
// cannot be written).
struct HeldRun {
  uint64_t jobId;
  int folder;
  int file;
};
std::mutex g_heldMutex;
std::vector<HeldRun> g_held;
// The descriptor of the run's lock this process was handed (kRunLockFdName),
// looked at once: -1 when none is, -2 until looked at.
int g_runLockFd = -2;

// What stands at a name, for a refusal that names it.
const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "of an unknown kind";
}

// Opens "run.lock" in the folder of `folder` with `flags` (O_CREAT among
// them or not), never through a link and only as a regular file: nothing
// else at the name is opened where that can be seen first. The descriptor,
// or -errno: -EEXIST with `kind` naming what is there when it is no regular
// file, -EMLINK or -EPERM with `kind` when it is a file with a second name
// or another account's.
int openLockFile(int folder, int flags, const char** kind) {
  struct stat st;
  if (::fstatat(folder, kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    *kind = kindOf(st.st_mode);
    return -EEXIST;
  }
  const int fd = openBeneath(folder, kLockName, flags, 0600, OpenCheck::of(S_IFREG), &st);
  if (fd >= 0) {
    // A second name of the file may stand anywhere, put there by whoever
    // could write where it stands: the pid written in the lock would then
    // land in a file that is not the job's. Used only when it is this
    // user's file with one name.
    if (const int refused = judgeEntry(st, EntryUse::kWrite)) {
      ::close(fd);
      *kind = refused == -EPERM ? "a file of another account" : "a file with more than one name";
      return refused;
    }
    return fd;
  }
  // Put there since it was looked at (a link refused with ELOOP, another
  // kind found on the descriptor).
  if (::fstatat(folder, kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    *kind = kindOf(st.st_mode);
    return -EEXIST;
  }
  return fd;
}

// The pid on the first line of the lock file; 0 unless a whole line is there.
pid_t writtenPid(int fd) {
  char text[32];
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  text[got] = '\0';
  char* end = nullptr;
  const long pid = strtol(text, &end, 10);
  return end != text && *end == '\n' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// The pid the holder of the job's folder `folder` wrote in its "run.lock",
// read through that folder as it is now: 0 when there is none (the file
// removed or replaced, or its pid not written yet).
pid_t writtenHolderPid(int folder) {
  const char* kind = nullptr;
  const int fd = openLockFile(folder, O_RDONLY, &kind);
  if (fd < 0) return 0;
  const pid_t pid = writtenPid(fd);
  ::close(fd);
  return pid;
}

// The text of the kernel's file `path` under /proc; "" when it cannot be
// read, or is no file of the proc file system (a chroot's /proc never
// mounted).
std::string procText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text;
  struct statfs fs;
  if (::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
    char buffer[8192];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  return text;
}

// The value of the line "`key`:\t<number>" of a /proc text; -1 when absent.
long long procField(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0) {
      const char* start = line.c_str() + key.size() + 1;
      char* end = nullptr;
      const long long value = strtoll(start, &end, 10);
      return end != start ? value : -1;
    }
  return -1;
}

// How the kernel's list of locks names the file open on `fd`: the device
// of its file system's superblock and its inode number. stat may show
// other numbers (a btrfs subvolume has a device number of its own), so they
// are taken from the descriptor's entry in /proc and the mount it is on,
// where those can be read.
void lockListName(int fd, const struct stat& st, dev_t& device, unsigned long long& inode) {
  device = st.st_dev;
  inode = st.st_ino;
  const std::string info = procText("/proc/self/fdinfo/" + std::to_string(fd));
  const long long ino = procField(info, "ino");
  if (ino >= 0) inode = static_cast<unsigned long long>(ino);
  const long long mount = procField(info, "mnt_id");
  if (mount < 0) return;
  // "<mount id> <parent id> <major>:<minor> ..." (all in decimal)
  std::istringstream lines(procText("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    long long id = -1, parent = -1;
    unsigned major = 0, minor = 0;
    if (sscanf(line.c_str(), "%lld %lld %u:%u", &id, &parent, &major, &minor) == 4 && id == mount) {
      device = makedev(major, minor);
      return;
    }
  }
}

// The pid of the process that took the exclusive BSD lock held on the
// folder open on `fd`, as the kernel's list of locks names it to this
// process; 0 when it does not: no /proc to read, or a holder this process's
// PID namespace does not show (the list leaves its lock out, or shows pid 0).
// A line of the list: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF",
// the device's numbers in hexadecimal; a process waiting for the lock has
// "->" before "FLOCK".
pid_t lockHolderPid(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return 0;
  dev_t device = 0;
  unsigned long long inode = 0;
  lockListName(fd, st, device, inode);
  std::istringstream lines(procText("/proc/locks"));
  std::string line;
  while (std::getline(lines, line)) {
    char kind[16], access[16];
    long long pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long long ino = 0;
    if (sscanf(line.c_str(), "%*d: %15s %*s %15s %lld %x:%x:%llu", kind, access, &pid, &major, &minor, &ino) != 6)
      continue;
    if (strcmp(kind, "FLOCK") == 0 && strcmp(access, "WRITE") == 0 && pid > 0 && ino == inode &&
        makedev(major, minor) == device)
      return static_cast<pid_t>(pid);
  }
  return 0;
}

// Who holds the job's folder open on `folder`, for the refusal: the holder
// of its lock as this process sees it; when that cannot be told, the pid
// the holder wrote in "run.lock" (its own, in its PID namespace), if the
// file still holds one.
pid_t holderPid(int folder) {
  const pid_t pid = lockHolderPid(folder);
  return pid != 0 ? pid : writtenHolderPid(folder);
}

// `why` completed with the processes that hold the job's folder open on
// `folder`, and whether the holder named is one of them.
void nameLiveHolders(int folder, JobRunRefusal& why) {
  struct stat st;
  if (::fstat(folder, &st) != 0) return;
  bool named = false;
  for (const auto& holder : processesHolding(st)) {
    why.holders.push_back(std::to_string(holder.first) + " (" + holder.second + ")");
    named = named || holder.first == why.holder;
  }
  why.holderGone = !why.holders.empty() && why.holder != 0 && !named;
}

// Takes the exclusive BSD lock of the folder open on `fd`, without waiting:
// 0, -EAGAIN while another description holds it, or another -errno.
int lockFolder(int fd) {
  // A file system without such locks, as a test makes one.
  if (knob::countedRefuses("jobRun.folderLock"))
    return -static_cast<int>(knob::number("jobRun.folderLock.errno", ENOLCK));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
  return 0;
}

// 0 when `fd` is the folder at `path`, looked at from the folder of the
// store that holds it; 1 when the name leads to another one or to none
// (ESTALE: a network file system's word for one removed); -errno when that
// cannot be told.
int namedBy(int fd, const std::string& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0) return errno == ESTALE ? 1 : -errno;
  const int rc = statStoreName(path, named);
  if (rc != 0) return rc == -ENOENT || rc == -ESTALE ? 1 : rc;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? 0 : 1;
}

// Whether the folder of `folder` takes a new file: 0, or the -errno of
// making one. The file has no name (O_TMPFILE) where the file system allows
// it, and leaves nothing behind; elsewhere it is named and removed at once.
int folderTakesAFile(int folder) {
  int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -errno;
  const std::string name = std::string(kLockName) + ".probe." + std::to_string(::getpid());
  fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  ::close(fd);
  ::unlinkat(folder, name.c_str(), 0);
  return 0;
}

// Whether a file or folder could not be made because the root cannot be
// written: read-only, full, or not this user's to write.
bool rootNotWritable(int rc) {
  return rc == -EROFS || rc == -ENOSPC || rc == -EDQUOT || rc == -EACCES || rc == -EPERM;
}

// Takes the lock of job folder `dir`, looking at its name again once the
// lock is had. The folder's descriptor, or -errno (-EBUSY with the holder's
// pid in `why`).
int holdFolder(uint64_t jobId, const std::string& dir, JobRunRefusal& why) {
  for (int tries = 0; tries < kMostNameChanges; ++tries) {
    int rc = makeDirs(dir);
    if (rc != 0) {
      why.cannotMake = rootNotWritable(rc);
      return rc;
    }
    // Reached through the store's door from the folder that holds it: no
    // link on the way or at the name, judged as every folder of the store.
    const int fd = openStoreFilePastGate(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (fd == -ENOENT) continue;  // removed since it was made
      return fd;
    }
    knob::hold("jobRun.hold", static_cast<int64_t>(jobId), "the run lock of job %llu",
               static_cast<unsigned long long>(jobId));
    rc = lockFolder(fd);
    if (rc == -EAGAIN) {
      why.holder = holderPid(fd);
      nameLiveHolders(fd, why);
      ::close(fd);
      return -EBUSY;
    }
    // A lock on a folder the name no longer leads to (moved or replaced
    // since it was opened) keeps out nobody who opens the name now: the
    // lock is taken again on the folder the name holds.
    if (rc == 0) rc = namedBy(fd, dir);
    if (rc == 0) return fd;
    ::close(fd);
    if (rc != 1) return rc;
  }
  why.cause = "it was removed or replaced each time it was locked";
  return -ESTALE;
}

// The descriptor kRunLockFdName names, when it is open on a regular file;
// else -1. Looked at once, under g_heldMutex.
int handedRunLock() {
  if (g_runLockFd != -2) return g_runLockFd;
  g_runLockFd = -1;
  const char* value = getenv(kRunLockFdName);
  if (value == nullptr || *value == '\0') return -1;
  char* end = nullptr;
  const long fd = strtol(value, &end, 10);
  struct stat st;
  if (*end == '\0' && fd > 2 && fd < 65536 && ::fstat(static_cast<int>(fd), &st) == 0 && S_ISREG(st.st_mode))
    g_runLockFd = static_cast<int>(fd);
  return g_runLockFd;
}

}  // namespace

std::vector<std::pair<pid_t, std::string>> processesHolding(const struct stat& held, bool leaveOutParent) {
  std::vector<std::pair<pid_t, std::string>> found;
  DIR* proc = opendir_utf("/proc");
  if (proc == nullptr) return found;
  std::vector<pid_t> pids;
  while (struct dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (*end == '\0' && pid > 0 && pid != ::getpid() && (!leaveOutParent || pid != ::getppid())) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  for (const pid_t pid : pids) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir_utf(fds.c_str());
    if (dir == nullptr) continue;
    bool holds = false;
    while (struct dirent* e = ::readdir(dir)) {
      struct stat st;
      if (e->d_name[0] != '.' && stat_utf((fds + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == held.st_dev &&
          st.st_ino == held.st_ino)
        holds = true;
    }
    ::closedir(dir);
    if (!holds) continue;
    std::string program = procText("/proc/" + std::to_string(pid) + "/comm");
    while (!program.empty() && program.back() == '\n') program.pop_back();
    found.emplace_back(pid, program);
  }
  return found;
}

int jobRunHolder(uint64_t jobId, pid_t* holder) {
  if (holder != nullptr) *holder = 0;
  // Through the store's door: opened without following a link, without
  // waiting on what stands at the name, only as this user's file.
  const int fd = openStoreFile(jobDirectory(jobId) + "/" + kLockName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fd == -ENOENT || fd == -ENOTDIR ? 0 : fd;
  struct stat st;
  int rc = ::fstat(fd, &st) != 0 ? -errno : S_ISREG(st.st_mode) ? detail::testWholeFile(fd, F_WRLCK) : -EEXIST;
  if (rc == -EAGAIN) {
    if (holder != nullptr) *holder = writtenPid(fd);
    rc = 1;
  }
  ::close(fd);
  return rc;
}

std::vector<int> runLockDescriptors() {
  std::lock_guard<std::mutex> guard(g_heldMutex);
  std::vector<int> fds;
  if (handedRunLock() >= 0) fds.push_back(g_runLockFd);
  // The folder's lock alone keeps every other run of the job out (it is
  // taken first): a worker keeps that descriptor only, one of a limit that
  // may be low.
  for (const HeldRun& held : g_held)
    if (held.folder >= 0) fds.push_back(held.folder);
  return fds;
}

int takeJobRunLock(uint64_t jobId, JobRunRefusal* refusal) {
  JobRunRefusal unused;
  JobRunRefusal& why = refusal != nullptr ? *refusal : unused;
  why = JobRunRefusal();
  std::lock_guard<std::mutex> guard(g_heldMutex);
  // Looked at before this process opens anything more, which could take
  // the number once that descriptor is closed.
  handedRunLock();
  for (const HeldRun& held : g_held)
    if (held.jobId == jobId) return 0;
  const std::string dir = jobDirectory(jobId);
  auto refuse = [&why](int rc, const std::string& path) {
    why.path = path;
    if (why.cause.empty()) why.cause = strerror(-rc);
    return rc;
  };

  const int folder = holdFolder(jobId, dir, why);
  if (folder == -EBUSY) return -EBUSY;
  if (folder < 0) return refuse(folder, dir);

  // From here on the job is held, whatever becomes of the names in its
  // folder; the file is looked at through the folder held.
  const std::string path = dir + "/" + kLockName;
  const char* kind = nullptr;
  const int file = openLockFile(folder, O_RDWR | O_CREAT, &kind);
  if (file < 0) {
    if (kind != nullptr) {
      why.cause = std::string("it is ") + kind + (file == -EEXIST ? ", not a regular file" : ": it is not used");
    } else if (rootNotWritable(folderTakesAFile(folder))) {
      // The folder's lock still keeps other runs out.
      why.cannotMake = true;
      g_held.push_back({jobId, folder, -1});
      return refuse(file, path);
    }
    ::close(folder);
    return refuse(file, path);
  }
  const int rc = detail::lockWholeFile(file, F_WRLCK, 0);
  if (rc != 0) {
    ::close(file);
    // A holder of the file alone: its lock names no pid (an open file
    // description's lock has none), the file may.
    if (rc == -EAGAIN) why.holder = writtenHolderPid(folder);
    ::close(folder);
    return rc == -EAGAIN ? -EBUSY : refuse(rc, path);
  }
  // The pid only names the holder for whoever is refused: the lock holds
  // whether or not it could be written (a pid cut short is no whole line,
  // read as not written).
  const std::string line = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file, 0) == 0) {
    const ssize_t wrote = ::pwrite(file, line.data(), line.size(), 0);
    (void)wrote;
  }
  g_held.push_back({jobId, folder, file});
  return 0;
}

}  // namespace qx
