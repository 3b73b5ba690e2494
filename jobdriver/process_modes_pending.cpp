// The parent mode as far as this library has it: it starts the job (event
// connection, check-in, arguments, initialisation) and then stops, because
// the parent's own work (the create-index step, starting workers, its main
// loop and finishing steps) is not built yet. It ends through exitHere like
// every process.

#include <cstdio>

#include "MerrowBase.h"
#include "qx/event.h"
#include "qx/jobmgr.h"
#include "qx/log.h"

namespace {

// Exit status of a parent that stopped after initialisation because its
// work is not built yet.
constexpr int kStoppedAfterInitialisation = 2;

}  // namespace

int MerrowBase::parent() {
  int64_t jobId = 0;
  getJobId(&jobId);
  initPerfFlag();
  EvDebug::setJobId(jobId);
  char name[64];
  snprintf(name, sizeof name, "merrowParent_%lld", static_cast<long long>(jobId));
  uxsvc_checkin(name);
  logBackupArgs();

  initArgs_t args;
  args.returnData = nullptr;
  args.dataType = 1;
  args.applicationType = getAppType();
  args.platformKind = 4;
  args.createOption = 1;
  args.archiveGroupId = 0;
  args.archiveFlags = 0;
  initRet_t ret;
  if (Initialize(&args, &ret) != 0) {
    QX_LOG(-1, jobId, "exiting after base.initialize");
    fprintf(stderr, "merrow: job %lld: initialisation failed (see the log)\n", static_cast<long long>(jobId));
    exitHere(1);
  }
  QX_LOG(-1, jobId, "The parent mode is not built yet; stopping after parsing and initialisation");
  fprintf(stderr, "merrow: job %lld initialised; the parent mode is not built yet, stopping here\n",
          static_cast<long long>(jobId));
  exitHere(kStoppedAfterInitialisation);
  return kStoppedAfterInitialisation;  // not reached: exitHere ends the process
}

int MerrowBase::doCreateIndex() {
  QX_LOG(-1, bkArgs.jobId, "The create-index step is not built yet");
  return -1;
}
