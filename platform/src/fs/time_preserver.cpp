// The platform's time preserver: puts an item's access time back after the
// backup read it, and never its modification time.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "qx/files.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/timepreserve.h"
#include "times_hold.h"

namespace qx {
namespace detail {

void holdTimesChange(const char* path) {
  knob::hold("times.hold", 0, "the times of %s", path != nullptr ? path : "");
}

}  // namespace detail

namespace {

// Puts the access time back through `fd` when it is open on the item, else
// at `name` of `folder`.
int restoreAccessTimeOf(int fd, int folder, const char* name, time_t atime) {
  detail::holdTimesChange(name);
  struct stat now;
  const int looked = fd >= 0 ? ::fstat(fd, &now) : fstatat_utf(folder, name, &now, AT_SYMLINK_NOFOLLOW);
  if (looked != 0) return -1;
  if (now.st_atime == atime) return 0;
  struct timespec times[2];
  times[0].tv_sec = atime;
  times[0].tv_nsec = 0;
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_OMIT;
  const int rc = fd >= 0 ? ::futimens(fd, times) : ::utimensat(folder, name, times, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 1 : -1;
}

}  // namespace

int restoreAccessTime(int fd, const std::string& path, time_t atime) {
  return restoreAccessTimeOf(fd, AT_FDCWD, path.c_str(), atime);
}

int restoreAccessTimeAt(int folder, const char* name, time_t atime) {
  return restoreAccessTimeOf(-1, folder, name, atime);
}

}  // namespace qx

AMTimePreserver::AMTimePreserver(InodePropPreserverImpl* inner) : m_inner(inner) {}

AMTimePreserver::~AMTimePreserver() { delete m_inner; }

void AMTimePreserver::reset() { resetThrough(-1); }

void AMTimePreserver::resetThrough(int fd) {
  if (m_inner != nullptr) restore(fd, AT_FDCWD, m_inner->getname());
}

void AMTimePreserver::resetBeneath(int folder, const std::string& leaf) { restore(-1, folder, leaf); }

void AMTimePreserver::restore(int fd, int folder, const std::string& name) {
  if (m_inner == nullptr || (name.empty() && fd < 0)) return;
  int rc = -1;
  if (qx::knob::countedRefuses("AMTimePreserver::reset"))
    errno = EPERM;
  else if (fd >= 0)
    rc = qx::restoreAccessTime(fd, name, m_inner->getatime());
  else
    rc = qx::restoreAccessTimeAt(folder, name.c_str(), m_inner->getatime());
  // An item gone since its read has no time left to put back.
  if (rc < 0)
    QX_LOG(errno == ENOENT ? 3 : -1, 0, "Failed to restore the access time of %s: %s", m_inner->getname().c_str(),
           strerror(errno));
}
