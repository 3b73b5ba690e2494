// Files written at names that others may be able to take first: a link or a
// file of someone else at the name is refused, never followed or truncated.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/private_store.h"
#include "gated_open.h"
#include "qx/entry_judge.h"
#include "qx/files.h"
#include "qx/store_door.h"
#include "qx/write_gate.h"

int openOwnFile(const char* path, int flags, mode_t mode) {
  if (path == nullptr) return -EINVAL;
  if (!qx::writeAllowed(path)) {
    const int none = qx::detail::openNoFile((flags & O_ACCMODE) == O_RDWR ? O_RDWR | O_CLOEXEC : O_WRONLY | O_CLOEXEC);
    return none >= 0 ? none : -errno;
  }
  const int access = (flags & O_ACCMODE) == O_RDWR ? O_RDWR : O_WRONLY;
  // A name of the store goes through the store's door.
  if (qx::throughStoreDoor(path)) return qx::openStoreFile(path, access | (flags & (O_APPEND | O_TRUNC)) | O_CREAT | O_CLOEXEC);
  // Non-blocking, so a named pipe planted at the name cannot hold the open;
  // the mode is restored once the file is known to be a regular one.
  const int fd = ::open(path, access | (flags & O_APPEND) | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                        qx::fileModeFor(path, mode));
  if (fd < 0) return -errno;
  struct stat st;
  int refused = 0;
  if (fstat(fd, &st) != 0)
    refused = errno;
  else if (const int judged = qx::judgeEntry(st, qx::EntryUse::kWrite))
    refused = -judged;
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    refused = errno;
  else if ((flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0)
    refused = errno;
  else if (const int rc = qx::keepPrivate(fd, path))
    refused = -rc;
  if (refused == 0) return fd;
  ::close(fd);
  return -refused;
}
