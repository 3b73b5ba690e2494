// The platform's time preserver: puts an item's access time back after the
// backup read it.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "qx/log.h"
#include "qx/platform.h"
#include "qx/timepreserve.h"
#include "times_hold.h"

namespace qx {
namespace detail {

void holdTimesChange(const char* path) {
  if (!knob::countedRefuses("times.hold")) return;
  const std::string marker = knob::text("times.hold.while");
  if (marker.empty()) return;
  QX_LOG(0, 0, "Holding the times of %s while %s exists", path != nullptr ? path : "", marker.c_str());
  while (::access(marker.c_str(), F_OK) == 0) ::usleep(10000);
}

}  // namespace detail
}  // namespace qx

AMTimePreserver::AMTimePreserver(InodePropPreserverImpl* inner) : m_inner(inner) {}

AMTimePreserver::~AMTimePreserver() { delete m_inner; }

void AMTimePreserver::reset() {
  if (m_inner == nullptr) return;
  const std::string name = m_inner->getname();
  if (name.empty()) return;
  struct stat now;
  if (::lstat(name.c_str(), &now) != 0) {
    QX_LOG(3, 0, "lstat(%s) failed before restoring its access time: %s", name.c_str(), strerror(errno));
    return;
  }
  const time_t saved = m_inner->getatime();
  if (now.st_atime == saved) return;
  struct timespec times[2];
  times[0].tv_sec = saved;
  times[0].tv_nsec = 0;
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_OMIT;
  int rc = -1;
  if (qx::knob::countedRefuses("AMTimePreserver::reset"))
    errno = EPERM;
  else
    rc = ::utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) QX_LOG(-1, 0, "Failed to restore the access time of %s: %s", name.c_str(), strerror(errno));
}
