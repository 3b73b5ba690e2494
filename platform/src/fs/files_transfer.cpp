// Exact-length transfers on a descriptor.

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "qx/files.h"
#include "qx/frame.h"

namespace {

// Waits until the descriptor is ready for `events`; with `timeoutMs` 0 only
// looks. Returns 1 ready (or hung up / in error, which the next transfer
// reports), 0 not ready, -1 on failure.
int waitReady(int fd, short events, int timeoutMs) {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    return 1;
  }
}

// write() to a pipe with SIGPIPE blocked in this thread; a SIGPIPE it raises
// is taken off the pending set again, unless one was pending before.
ssize_t writeNoSignal(int fd, const char* data, size_t length) {
  sigset_t pipeOnly, old, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  ssize_t n = ::write(fd, data, length);
  int e = errno;
  if (n < 0 && e == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

// One write that never raises SIGPIPE: send() on sockets, write() otherwise.
ssize_t writeOnce(int fd, const char* data, size_t length) {
  ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) n = writeNoSignal(fd, data, length);
  return n;
}

}  // namespace

int readAll(int fd, void* buffer, size_t length, int mode) {
  if (length == 0) return 0;
  if (buffer == nullptr || length > static_cast<size_t>(INT32_MAX)) {
    errno = EINVAL;
    return -1;
  }
  char* p = static_cast<char*>(buffer);
  if (mode >= 0) {
    int ready = waitReady(fd, POLLIN, 0);
    if (ready < 0) return -1;
    if (ready == 0) return -2;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::read(fd, p + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      if (done == 0) return -2;  // peer closed before the record began
      errno = ECONNRESET;        // peer closed in mid-record
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (done == 0 && mode >= 0) return -2;
      if (waitReady(fd, POLLIN, -1) < 0) return -1;
      continue;
    }
    return -1;
  }
  return static_cast<int>(length);
}

int writeAll(int fd, const void* buffer, size_t length, int mode) {
  if (length == 0) return 0;
  if (buffer == nullptr || length > static_cast<size_t>(INT32_MAX)) {
    errno = EINVAL;
    return -1;
  }
  // Nothing a process tells another gets ahead of the whole units (items) it
  // holds back (qx/frame.h): items that cannot reach their file now are
  // told of to no one (a parent would take them as sent).
  const int held = qx::flushWholeHeldRecords();
  if (held != 0) {
    errno = -held;
    return -1;
  }
  const char* p = static_cast<const char*>(buffer);
  if (mode >= 0) {
    int ready = waitReady(fd, POLLOUT, 0);
    if (ready < 0) return -1;
    if (ready == 0) return -2;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t n = writeOnce(fd, p + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (done == 0 && mode >= 0) return -2;
      if (waitReady(fd, POLLOUT, -1) < 0) return -1;
      continue;
    }
    if (n < 0 && errno == EPIPE) {
      if (done == 0) return -2;  // peer closed before the record began
      errno = ECONNRESET;
      return -1;
    }
    if (n == 0) errno = EIO;
    return -1;
  }
  return static_cast<int>(length);
}

int waitForInput(const std::vector<int>& fds, int timeoutMs) {
  std::vector<struct pollfd> polled;
  for (int fd : fds)
    if (fd >= 0) polled.push_back({fd, POLLIN, 0});
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int left = timeoutMs;
  for (;;) {
    const int ready = poll(polled.data(), polled.size(), left);
    if (ready >= 0 || errno != EINTR) return ready;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    left = spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
  }
}
