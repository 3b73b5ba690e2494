// Steps the worker and the single-process mode share.

#include "workers/mode_steps.h"

#include "HardLinkManager.h"
#include "InitArgs.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "MerrowUNIX.h"
#include "qx/fsread.h"
#include "qx/installation.h"
#include "qx/log.h"

namespace workers {

// Applies a job's settings to the hard-link feature, the job itself and its item object, and
// closes the item object's statistics at the end of a run. The two steps that can fail, enabling
// hard links and initialising the job, log the cause and leave through exitHere(1), so their
// callers get no status to check. With both switches set, the feature is disabled first and then
// enabled.
void applyHardLinkSwitches(MerrowBase& job, const char* disableLog, const char* enableLog) {
  const int64_t jobId = job.bkArgs.jobId;
  if (hardLinkOff) {
    QX_LOG(0, jobId, "%s", disableLog);
    HardLinkManager::DisableHardLinkFeature();
  }
  if (!hardLinkEnable) return;
  QX_LOG(0, jobId, "%s", enableLog);
  if (!HardLinkManager::EnableHardLinkFeature().IsError()) return;
  QX_LOG(-1, jobId, "The Hardlink feature is not supported on this platform. Not performing backup on this node.");
  job.jobEvent << QXPI_Focus::getFocusClientName(true);
  job.jobEvent.MajorEvent(0x60003F0, 0, 0);
  job.exitHere(1);
}

void initialiseJob(MerrowBase& job, initRet_t& ret) {
  initArgs_t args;
  args.returnData = nullptr;
  args.dataType = 1;
  args.applicationType = job.getAppType();
  args.platformKind = 4;
  args.createOption = 1;
  if (job.Initialize(&args, &ret) != 0) {
    QX_LOG(-1, job.bkArgs.jobId, "exiting after base.initialize");
    job.exitHere(1);
  }
}

void applyHBaseSettings(MerrowBase& job, MerrowFile& file) {
  const MerrowUNIX* companion = job.unixCompanion;
  // Without a companion or its HBase flag none of the setters runs, and the item object keeps the
  // settings it had.
  if (companion == nullptr || !companion->hbaseBackup) return;
  file.SetHBaseBackup(true);
  file.SetHBaseSnapBackup(companion->hbaseSnapBackup);
  file.SetHBaseBkpRoot(companion->hbaseBkpRoot);
}

void endBackupObject(MerrowFile& file, const char* stopLabel) {
  if (stopLabel != nullptr) file.StopPerfCounters(stopLabel);
  file.dumpStats();
  FreeMountDetails(file.mMountDetails);
}

}  // namespace workers
