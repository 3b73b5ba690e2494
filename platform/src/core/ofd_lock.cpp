#include "core/ofd_lock.h"

#include <fcntl.h>

#include <cerrno>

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

int lockWholeFile(int fd, short type, bool wait) {
  struct flock lock = wholeFile(type);
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    return errno == EACCES ? -EAGAIN : -errno;
  }
  return 0;
}

int testWholeFile(int fd, short type) {
  struct flock lock = wholeFile(type);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return -errno;
  return lock.l_type == F_UNLCK ? 0 : -EAGAIN;
}

}  // namespace detail
}  // namespace qx
