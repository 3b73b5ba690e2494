#include "core/ofd_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "qx/platform.h"

namespace qx {
namespace detail {

namespace {

struct flock wholeFile(short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however far it grows
  lock.l_pid = 0;  // required of open-file-description locks
  return lock;
}

}  // namespace

int lockWholeFile(int fd, short type, int waitMs) {
  // A file system without such locks, as a test makes one.
  if (knob::countedRefuses("ofdLock")) return -static_cast<int>(knob::number("ofdLock.errno", ENOLCK));
  // Polled rather than waited on in the kernel: the wait is bounded.
  constexpr int kStepMs = 10;
  for (int waited = 0;; waited += kStepMs) {
    struct flock lock = wholeFile(type);
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) return -errno;
    if (waitMs <= 0) return -EAGAIN;
    if (waited >= waitMs) return -ETIMEDOUT;
    ::usleep(kStepMs * 1000);
  }
}

int testWholeFile(int fd, short type) {
  struct flock lock = wholeFile(type);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return -errno;
  return lock.l_type == F_UNLCK ? 0 : -EAGAIN;
}

}  // namespace detail
}  // namespace qx
