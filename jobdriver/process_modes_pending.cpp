// The process modes and the job's end as far as this library has them: a
// mode starts the process's job (event connection, check-in, arguments,
// initialisation) and then stops, because the backup itself (workers, the
// backup loop, the create-index step, the job's completion) is not built
// yet. exitHere releases what the process holds and ends it.

#include <unistd.h>

#include <cstdio>

#include "MerrowBase.h"
#include "qx/event.h"
#include "qx/jobmgr.h"
#include "qx/log.h"

namespace {

// Exit status of a mode that stopped after initialisation because the
// backup is not built yet.
constexpr int kStoppedAfterInitialisation = 2;

}  // namespace

// Starts a parent or single process and stops after initialisation.
static int startAndStop(MerrowBase& job, const char* mode, const char* checkInName) {
  int64_t jobId = 0;
  job.getJobId(&jobId);
  job.initPerfFlag();
  EvDebug::setJobId(jobId);
  char name[64];
  snprintf(name, sizeof name, checkInName, static_cast<long long>(jobId));
  uxsvc_checkin(name);
  job.logBackupArgs();

  initArgs_t args;
  args.returnData = nullptr;
  args.dataType = 1;
  args.applicationType = job.getAppType();
  args.platformKind = 4;
  args.createOption = 1;
  args.archiveGroupId = 0;
  args.archiveFlags = 0;
  initRet_t ret;
  if (job.Initialize(&args, &ret) != 0) {
    QX_LOG(-1, jobId, "exiting after base.initialize");
    fprintf(stderr, "merrow: job %lld: initialisation failed (see the log)\n", static_cast<long long>(jobId));
    job.exitHere(1);
  }
  QX_LOG(-1, jobId, "The %s mode is not built yet; stopping after parsing and initialisation", mode);
  fprintf(stderr, "merrow: job %lld initialised; the %s mode is not built yet, stopping here\n",
          static_cast<long long>(jobId), mode);
  job.exitHere(kStoppedAfterInitialisation);
  return kStoppedAfterInitialisation;  // not reached: exitHere ends the process
}

int MerrowBase::parent() { return startAndStop(*this, "parent", "merrowParent_%lld"); }

int MerrowBase::self() { return startAndStop(*this, "single-process", "merrow_%lld"); }

int MerrowBase::child() {
  // A worker needs its parent's argument block and assignments, which only
  // the (not yet built) parent mode sends.
  QX_LOG(-1, bkArgs.jobId, "The worker mode is not built yet");
  fprintf(stderr, "merrow: job %lld: the worker mode is not built yet\n", static_cast<long long>(bkArgs.jobId));
  exitHere(1);
  return 1;  // not reached: exitHere ends the process
}

int MerrowBase::Close(int) {
  if (returnData != nullptr) {
    returnData->end(0);
    delete returnData;
    returnData = nullptr;
  }
  return 0;
}

int MerrowBase::DoBackup(const char* collectFile, bool) {
  QX_LOG(-1, bkArgs.jobId, "The backup loop is not built yet; [%s] was not backed up",
         collectFile != nullptr ? collectFile : "");
  return 1;
}

int MerrowBase::doCreateIndex() {
  QX_LOG(-1, bkArgs.jobId, "The create-index step is not built yet");
  return -1;
}

void MerrowBase::exitHere(int exitCode) {
  int result = Close(exitCode);
  if (result != 0) exitCode = result;
  fflush(nullptr);
  _exit(exitCode);
}
