// The single-process mode: one process does the whole job, without a
// parent or workers. It initialises the job and its archive pipeline,
// builds its item object, backs up the subclient's collect file and ends
// through exitHere, which reports the job's outcome to the job manager.

#include <unistd.h>

#include <cstdio>

#include "MerrowBase.h"
#include "MerrowFile.h"
#include "qx/event.h"
#include "qx/log.h"
#include "qx/marker.h"
#include "workers/mode_steps.h"

namespace {

// Connection constant of a single process's event object.
constexpr uint32_t kSingleEventConstant = 0x3F51B2E3;

}  // namespace

int MerrowBase::self() {
  if (!workers::holdJobRun(*this)) return 1;
  if (jobEvent.initialize(2, kSingleEventConstant, 0, nullptr, "") != 1) {
    QX_LOG(-1, bkArgs.jobId, "failed to initialize events");
    return -1;
  }
  if (qx::markerPresent("/tmp/FSOZU.attr.hook")) EvDebug::setDebugLevel(10);
  logBackupArgs();
  workers::applyHardLinkSwitches(*this);
  int64_t jobId = 0;
  getJobId(&jobId);
  initPerfFlag();
  EvDebug::setJobId(jobId);
  char name[64];
  snprintf(name, sizeof name, "merrow_%lld", static_cast<long long>(jobId));
  uxsvc_checkin(name);

  initRet_t ret;
  workers::initialiseJob(*this, ret);
  InitStoreResults();
  QX_LOG(3, jobId, "after initialize");

  // Lives until the process ends.
  MerrowFile* file = new MerrowFile(ret.archive, nullptr, buResults, ret.jobControl);
  file->SetBkpArgsPtr(&bkArgs);
  workers::applyHBaseSettings(*this, *file);
  // Initialised for no application: the subclient is not asked for its read
  // size (the data sender reads at its smallest size), the content mapper is
  // the one of a live tree, and the client's operating-system id is asked for
  // only on a proxy client (25 otherwise).
  const unsigned long none = 0;
  if (file->initialize(4, false, none, none) < 0) {
    QX_LOG(-1, jobId, "Failed to initialize MerrowFile");
    exitHere(1);
  }
  file->mResetATime = SetATimeCheck();
  file->SetDocumentumSAName(documentumSAName);
  file->SetDBArchiveFlag(dbArchive);
  setBackupObject(file);

  if (DoBackup(nullptr, false) != 0) {
    workers::endBackupObject(*merrowfile, "::self");
    QX_LOG(3, jobId, "exiting after DoBackup");
    exitHere(1);
  }
  workers::endBackupObject(*merrowfile, nullptr);
  exitHere(0);
  return 0;  // not reached: exitHere ends the process
}
