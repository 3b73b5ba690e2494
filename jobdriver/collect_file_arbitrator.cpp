// Disk-group arbitration of collect files. It is not built: the arbitrator
// never reports itself initialised and placing the restart list in disk
// groups always fails, so the parent keeps classic dispatch.

#include "CCollectFileArbitrator.h"

#include "MerrowBase.h"
#include "qx/event.h"
#include "qx/log.h"

namespace {

constexpr const char* kClassicOnly =
    "Disk-group arbitration is not available; collect files are handed out by classic dispatch";

}  // namespace

CCollectFileArbitrator::CCollectFileArbitrator(EvEvent& event, MerrowBase* driver, bool)
    : jobDriver(driver) {
  event.DebugLvl("CCollectFileArbitrator", 2, "%s", kClassicOnly);
}

int MerrowBase::PopulateDiskGroupInfo() {
  QX_LOG(1, bkArgs.jobId, "%s", kClassicOnly);
  return 1;
}

int MerrowBase::sendNextCollectFromDiskGroup(RestartInfo_t& assignment) {
  // Without disk groups every entry is in none: classic dispatch decides.
  currRestartInfo.childPid = assignment.childPid;
  const int answer = sendNextCollectFile();
  assignment = currRestartInfo;
  return answer;
}
