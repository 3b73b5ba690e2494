// The run lock of a job (qx/job_run.h).

#include "qx/job_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/ofd_lock.h"
#include "qx/journal.h"
#include "qx/platform.h"

namespace qx {

namespace {

constexpr char kLockName[] = "run.lock";
// How long a refused process waits for a holder that has just taken the
// lock to write its pid, in steps of kPidStepUs.
constexpr int kPidSteps = 50;
constexpr useconds_t kPidStepUs = 20000;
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
// file.
int openLockFile(int folder, int flags, const char** kind) {
  struct stat st;
  if (::fstatat(folder, kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    *kind = kindOf(st.st_mode);
    return -EEXIST;
  }
  const int fd = ::openat(folder, kLockName, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int rc = -errno;
    // Put there since it was looked at (a link refused with ELOOP).
    if (::fstatat(folder, kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      *kind = kindOf(st.st_mode);
      return -EEXIST;
    }
    return rc;
  }
  int rc = ::fstat(fd, &st) == 0 ? 0 : -errno;
  if (rc == 0 && !S_ISREG(st.st_mode)) {
    *kind = kindOf(st.st_mode);
    rc = -EEXIST;
  }
  if (rc == 0) return fd;
  ::close(fd);
  return rc;
}

// The pid on the first line of the lock file; 0 until a whole line is there.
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
// read through that folder. The holder writes it just after it took its
// locks: waited for a second at most; 0 when it is not there by then (the
// file removed or replaced meanwhile).
pid_t holderPid(int folder) {
  for (int step = 0;; ++step) {
    const char* kind = nullptr;
    const int fd = openLockFile(folder, O_RDONLY, &kind);
    const pid_t pid = fd >= 0 ? writtenPid(fd) : 0;
    if (fd >= 0) ::close(fd);
    if (pid != 0 || step >= kPidSteps) return pid;
    ::usleep(kPidStepUs);
  }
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

// 0 when `fd` is the folder at `path`; 1 when the name leads to another
// one or to none (ESTALE: a network file system's word for one removed);
// -errno when that cannot be told.
int namedBy(int fd, const std::string& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0) return errno == ESTALE ? 1 : -errno;
  if (::stat(path.c_str(), &named) != 0) return errno == ENOENT || errno == ESTALE ? 1 : -errno;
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
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed since it was made
      return -errno;
    }
    knob::hold("jobRun.hold", static_cast<int64_t>(jobId), "the run lock of job %llu",
               static_cast<unsigned long long>(jobId));
    rc = lockFolder(fd);
    if (rc == -EAGAIN) {
      why.holder = holderPid(fd);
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

}  // namespace

int takeJobRunLock(uint64_t jobId, JobRunRefusal* refusal) {
  JobRunRefusal unused;
  JobRunRefusal& why = refusal != nullptr ? *refusal : unused;
  why = JobRunRefusal();
  std::lock_guard<std::mutex> guard(g_heldMutex);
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
      why.cause = std::string("it is ") + kind + ", not a regular file";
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
    if (rc == -EAGAIN) why.holder = holderPid(folder);  // a holder of the file alone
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
