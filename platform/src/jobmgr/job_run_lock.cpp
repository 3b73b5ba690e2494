// The run lock of a job (qx/job_run.h).

#include "qx/job_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/ofd_lock.h"
#include "qx/journal.h"
#include "qx/platform.h"

namespace qx {

namespace {

// How long a refused process waits for a holder that has just taken the
// lock to write its pid, in steps of kPidStepUs.
constexpr int kPidSteps = 50;
constexpr useconds_t kPidStepUs = 20000;
// How many times the lock file may be found removed or replaced after its
// lock was taken before the lock is given up.
constexpr int kMostNameChanges = 20;

// The run locks this process holds, by job id: their descriptors stay open
// until it ends.
std::mutex g_heldMutex;
std::vector<std::pair<uint64_t, int>> g_held;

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

// 0 when `fd` is the file at `path`; 1 when the name leads to another file
// or to none (ESTALE: a network file system's word for a file removed);
// -errno when that cannot be told.
int namedBy(int fd, const std::string& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0) return errno == ESTALE ? 1 : -errno;
  if (::stat(path.c_str(), &named) != 0) return errno == ENOENT || errno == ESTALE ? 1 : -errno;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? 0 : 1;
}

// Whether a lock file could not be made or opened because the root cannot
// be written: read-only, full, or not this user's to write.
bool rootNotWritable(int rc) {
  return rc == -EROFS || rc == -ENOSPC || rc == -EDQUOT || rc == -EACCES || rc == -EPERM;
}

}  // namespace

int takeJobRunLock(uint64_t jobId, pid_t* holder, bool* cannotMake) {
  if (holder != nullptr) *holder = 0;
  if (cannotMake != nullptr) *cannotMake = false;
  std::lock_guard<std::mutex> guard(g_heldMutex);
  for (const auto& held : g_held)
    if (held.first == jobId) return 0;
  const std::string dir = jobDirectory(jobId);
  const std::string path = dir + "/run.lock";
  for (int tries = 0; tries < kMostNameChanges; ++tries) {
    int rc = makeDirs(dir);
    const int fd = rc == 0 ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (rc == 0 && fd < 0) rc = -errno;
    if (rc != 0) {
      if (cannotMake != nullptr) *cannotMake = rootNotWritable(rc);
      return rc;
    }
    knob::hold("jobRun.hold", static_cast<int64_t>(jobId), "the run lock of job %llu",
               static_cast<unsigned long long>(jobId));
    rc = detail::lockWholeFile(fd, F_WRLCK, 0);
    if (rc == -EAGAIN) {
      // The holder writes its pid just after it took the lock.
      pid_t pid = 0;
      for (int step = 0; (pid = writtenPid(fd)) == 0 && step < kPidSteps; ++step) ::usleep(kPidStepUs);
      if (holder != nullptr) *holder = pid;
      ::close(fd);
      return -EBUSY;
    }
    // A lock on a file the name no longer leads to (removed or replaced
    // since it was opened) keeps out nobody who opens the name now: the
    // lock is taken again on the file the name holds.
    if (rc == 0) rc = namedBy(fd, path);
    if (rc == 1) {
      ::close(fd);
      continue;
    }
    if (rc != 0) {
      ::close(fd);
      return rc;
    }
    // The pid only names the holder for whoever is refused: the lock holds
    // whether or not it could be written (a pid cut short is no whole line,
    // read as not written).
    const std::string line = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
      const ssize_t wrote = ::pwrite(fd, line.data(), line.size(), 0);
      (void)wrote;
    }
    g_held.emplace_back(jobId, fd);
    return 0;
  }
  return -ESTALE;
}

}  // namespace qx
