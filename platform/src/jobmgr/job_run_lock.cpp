// The run lock of a job (qx/job_run.h).

#include "qx/job_run.h"

#include <fcntl.h>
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

}  // namespace

int takeJobRunLock(uint64_t jobId, pid_t* holder) {
  if (holder != nullptr) *holder = 0;
  std::lock_guard<std::mutex> guard(g_heldMutex);
  for (const auto& held : g_held)
    if (held.first == jobId) return 0;
  const std::string dir = jobDirectory(jobId);
  int rc = makeDirs(dir);
  if (rc != 0) return rc;
  const int fd = ::open((dir + "/run.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  rc = detail::lockWholeFile(fd, F_WRLCK, 0);
  if (rc == -EAGAIN) {
    // The holder writes its pid just after it took the lock.
    pid_t pid = 0;
    for (int step = 0; (pid = writtenPid(fd)) == 0 && step < kPidSteps; ++step) ::usleep(kPidStepUs);
    if (holder != nullptr) *holder = pid;
    ::close(fd);
    return -EBUSY;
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

}  // namespace qx
