// Writers' locks on archive files (qx/archive_writer_lock.h).

#include "qx/archive_writer_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/ofd_lock.h"
#include "core/private_store.h"
#include "qx/store_door.h"

namespace qx {

namespace {

// The longest a writer waits for the file while it is being marked for a
// killed writer (the marker reads the file once, then cuts and marks it).
constexpr int kMostMarkWaitMs = 120000;

}  // namespace

ArchiveWriterLock::~ArchiveWriterLock() { release(); }

int ArchiveWriterLock::take(const std::string& path) {
  release();
  // Open for reading: a shared lock needs no more, and the file's
  // permissions are those its records are appended under.
  const int fd = openPastGate(path, O_RDONLY | O_CREAT | O_CLOEXEC);
  if (fd < 0) return fd;
  const int rc = detail::lockWholeFile(fd, F_RDLCK, kMostMarkWaitMs);
  if (rc != 0) {
    ::close(fd);
    return rc;
  }
  m_fd = fd;
  return 0;
}

void ArchiveWriterLock::release() {
  if (m_fd < 0) return;
  ::close(m_fd);  // the lock goes with the description's last descriptor
  m_fd = -1;
}

bool archiveFileHeld(const std::string& path) {
  const int fd = openPastGate(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fd != -ENOENT;
  // A writer's shared lock stands in the way of an exclusive one.
  const int rc = detail::testWholeFile(fd, F_WRLCK);
  ::close(fd);
  return rc != 0;
}

ArchiveIdleLock::~ArchiveIdleLock() {
  if (m_fd >= 0) ::close(m_fd);
}

int ArchiveIdleLock::take(const std::string& path) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  // For appending: the mark goes after the last whole record.
  const int fd = openPastGate(path, O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fd;
  const int rc = detail::lockWholeFile(fd, F_WRLCK, 0);
  if (rc != 0) {
    ::close(fd);
    return rc;
  }
  m_fd = fd;
  return 0;
}

}  // namespace qx
