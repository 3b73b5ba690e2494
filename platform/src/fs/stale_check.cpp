// The stale-mount check: a stat of the path, and the type of its mount.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/platform.h"

// A failing stat becomes an error carrying its errno, ESTALE for a stale mount; fsType is empty on
// each error return.
CWuError CStaleFilesystemCheck::IsStaleFS(const std::string& path, std::string& fsType) {
  fsType.clear();
  if (qx::knob::countedRefuses("CStaleFilesystemCheck::IsStaleFS"))
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ESTALE, "%s: %s", path.c_str(), strerror(ESTALE));
  struct stat st;
  if (stat_utf(path.c_str(), &st) != 0) {
    const int err = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, err, "stat(%s): %s", path.c_str(), strerror(err));
  }
  QxMntTab::EntryList entries;
  // A mount table that cannot be read, or holds no match, is no failure: the result is success
  // with fsType empty.
  if (!QxMntTab::getAll(entries).IsError()) {
    if (const QxMntTab::Entry* mount = QxMntTab::find(entries, path)) fsType = mount->fsType;
  }
  return CWuError::Success();
}
