// The calls on UTF-8 paths that remove, make or change a file, each through
// the write gate (qx/write_gate.h), and the descriptor of no file that a
// gated open gives.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gated_open.h"
#include "core/private_store.h"
#include "qx/files.h"
#include "qx/store_door.h"
#include "qx/write_gate.h"

namespace qx {
namespace detail {

int openNoFile(int flags) {
  int fd;
  do {
    fd = ::open("/dev/null", (flags & (O_ACCMODE | O_CLOEXEC)) | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace detail
}  // namespace qx

namespace {

const char* orEmpty(const char* path) { return path != nullptr ? path : ""; }

// Whether `path` names a name of the store: it is then reached through the
// store's door (qx/store_door.h).
bool inStore(const char* path) { return path != nullptr && qx::throughStoreDoor(path); }

// A result of the store's door as the system's calls give theirs.
int asSystemCall(int rc) {
  if (rc >= 0) return rc;
  errno = -rc;
  return -1;
}

}  // namespace

int unlink_utf(const char* path) {
  if (!qx::writeAllowed(orEmpty(path))) return 0;
  if (inStore(path)) return asSystemCall(qx::removeStoreName(path));
  return ::unlink(path);
}

int rmdir_utf(const char* path) {
  if (!qx::writeAllowed(orEmpty(path))) return 0;
  if (inStore(path)) return asSystemCall(qx::removeStoreName(path, true));
  return ::rmdir(path);
}

int mkdir_utf(const char* path, mode_t mode) {
  if (!qx::writeAllowed(orEmpty(path))) return 0;
  if (inStore(path)) return asSystemCall(qx::makeStoreFolder(path));
  return ::mkdir(path, mode);
}

int chmod_utf(const char* path, mode_t mode) {
  if (!qx::writeAllowed(orEmpty(path))) return 0;
  return ::chmod(path, mode);
}

int mkfifo_utf(const char* path, mode_t mode) {
  if (!qx::writeAllowed(orEmpty(path))) return 0;
  return ::mkfifo(path, mode);
}

int truncate_utf(const char* path, off_t length) {
  if (!qx::writeAllowed(orEmpty(path))) return 0;
  if (inStore(path)) {
    const int fd = qx::openStoreFile(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return asSystemCall(fd);
    const int rc = ::ftruncate(fd, length) == 0 ? 0 : -errno;
    ::close(fd);
    return asSystemCall(rc);
  }
  return ::truncate(path, length);
}

int unlinkat_utf(int dirfd, const char* name, int flags, const char* path) {
  if (!qx::writeAllowed(orEmpty(path))) return 0;
  return ::unlinkat(dirfd, name, flags);
}
