// Named locks and semaphores shared by the processes of a job, kept as files
// under "<root>/locks/" and changed under flock.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/private_store.h"
#include "qx/platform.h"
#include "qx/files.h"
#include "qx/process.h"
#include "qx/store_door.h"

namespace {

// Builds a mutex and a counting semaphore from files that cooperating processes open by name. The
// mutex is held as long as its descriptor stays open with an exclusive flock. The semaphore keeps
// its count as decimal text in a ".sem" file, and wait and post both go through change, which
// holds the flock for one read and rewrite. A slash in a name becomes an underscore, so each name
// stays a single file in the folder.
std::string lockPath(const std::string& name) {
  std::string safe = name;
  for (char& c : safe)
    if (c == '/') c = '_';
  return qx::rootPath("locks/" + safe);
}

bool flockRetry(int fd, int op) {
  while (::flock(fd, op) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace

// ---- QxNamedMutex ----

QxNamedMutex::QxNamedMutex(const std::string& name) : m_path(lockPath(name)) {}

QxNamedMutex::~QxNamedMutex() { unlock(); }

bool QxNamedMutex::lock() {
  // Locking again through the same object succeeds without counting, so one unlock releases it.
  if (m_fd >= 0) return true;
  qx::makeDirs(qx::rootPath("locks"));
  int fd = qx::openPastGate(m_path, O_RDWR | O_CREAT | O_CLOEXEC);
  if (fd < 0) return false;
  if (!flockRetry(fd, LOCK_EX)) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

void QxNamedMutex::unlock() {
  if (m_fd < 0) return;
  ::close(m_fd);  // closing the descriptor releases the lock
  m_fd = -1;
}

// ---- QxNamedSemaphore ----

QxNamedSemaphore::QxNamedSemaphore(const std::string& name, int initialCount, bool& opened,
                                   bool create)
    : m_path(lockPath(name) + ".sem") {
  if (create) {
    qx::makeDirs(qx::rootPath("locks"));
    // O_EXCL lets one creator write the initial count; a later one gets EEXIST and leaves the
    // current count alone.
    int fd = qx::openPastGate(m_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC);
    if (fd < 0) errno = -fd;
    if (fd >= 0) {
      const std::string count = std::to_string(initialCount < 0 ? 0 : initialCount);
      bool ok = ::write(fd, count.data(), count.size()) == static_cast<ssize_t>(count.size());
      ::close(fd);
      if (!ok) {
        unlink_utf(m_path.c_str());
        opened = false;
        return;
      }
    } else if (errno != EEXIST) {
      opened = false;
      return;
    }
  }
  m_opened = access_utf(m_path.c_str(), R_OK | W_OK) == 0;
  opened = m_opened;
}

// Returns 1 when the count was changed, 0 when it would fall below zero and -1 on failure.
int QxNamedSemaphore::change(int delta) {
  int fd = qx::openPastGate(m_path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = -1;
  if (flockRetry(fd, LOCK_EX)) {
    // The zeroed buffer, read one byte short, keeps the text terminated; an empty file counts as
    // 0.
    char buf[32] = {0};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n >= 0) {
      long count = std::strtol(buf, nullptr, 10) + delta;
      if (count < 0) {
        rc = 0;
      } else {
        const std::string text = std::to_string(count);
        // Without the truncation, going from 10 to 9 would leave "90" in the file.
        if (::ftruncate(fd, 0) == 0 &&
            ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
          rc = 1;
      }
    }
  }
  ::close(fd);
  return rc;
}

int QxNamedSemaphore::wait(int timeoutSeconds) {
  if (!m_opened) return -1;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds < 0 ? 0 : timeoutSeconds);
  for (;;) {
    // A zero or negative timeout still gets this one attempt.
    int rc = change(-1);
    if (rc != 0) return rc;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int QxNamedSemaphore::post() {
  if (!m_opened) return -1;
  return change(1) == 1 ? 0 : -1;
}
