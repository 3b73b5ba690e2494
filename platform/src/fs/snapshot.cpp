// The snapshot utility on a platform without a snapshot engine.

#include "qx/snapshot.h"

#include <errno.h>

namespace {

CWuError engineNotAvailable(const FXCodeLocation& location) {
  return FXErrorUtil::ErrorErrNo(location, EOPNOTSUPP, "snapshot engine not available");
}

}  // namespace

OzuSnapUtil::OzuSnapUtil(int snapEngine, int, const ApplicationId&, int, bool, QXJobCtrlClient*, const char*,
                         int)
    : m_snapEngine(snapEngine) {}

CWuError OzuSnapUtil::initialize() { return engineNotAvailable(QX_CODE_LOCATION); }

CWuError OzuSnapUtil::LoadAndMountVolumestForJobID(int64_t, bool, int) {
  return engineNotAvailable(QX_CODE_LOCATION);
}

CWuError OzuSnapUtil::UnmountSnapshots() { return CWuError::Success(); }
