// The end phase of a DoBackup run and the stream-failure notice its steps
// share.

#include "MerrowBase.h"
#include "MerrowFile.h"
#include "MerrowUNIX.h"
#include "dbArchiveHelper.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "workers/backup_run.h"

namespace workers {

namespace {

// The browse views of a database-archive job's tables, published through
// the job's archive object. 0 when done or nothing was to be done.
int publishBrowseViews(MerrowBase& job) {
  const bool indexV2 = job.unixCompanion != nullptr && job.unixCompanion->IsIndexV2Enabled();
  dbArchiveHelper helper(nullptr, job.archive, &job.jobEvent, job.bkArgs.clientHostName,
                         static_cast<int>(job.getAppType()), job.bkArgs.jobToken, job.subclientGUID.c_str(), indexV2);
  helper.setResultsStore(job.buResults);
  return helper.sendBrowseViewPaths(static_cast<int>(job.bkArgs.hiveMarkId), static_cast<int>(job.bkArgs.appId));
}

}  // namespace

bool isWorker(const MerrowBase& job) { return job.isParent == 0 && job.isChild != 0; }

void failStream(MerrowBase& job) {
  job.backupState = 0;
  if (!isWorker(job) || job.unixCompanion == nullptr) return;
  // The notice carries the totals the worker's final status will carry, so
  // the two are the same bytes whichever the parent reads first.
  if (job.merrowfile != nullptr) job.info = StreamTotals_t{job.merrowfile->mFileCount, job.merrowfile->mByteCount, 0};
  job.unixCompanion->SendStreamFailure(job.childInfo.fdWrite);
}

int finishRun(MerrowBase& job, int resultCode) {
  const int64_t jobId = job.bkArgs.jobId;
  MerrowFile& file = *job.merrowfile;
  if (job.dbArchive) {
    if (resultCode == 2) {
      QX_LOG(0, jobId, "Not calling DbArchive to sendBrowsePath - as FAIL_BACKUP detected");
    } else {
      QX_LOG(0, jobId, "DbArchive...archive=%s", job.archive != nullptr ? "NotNULL" : "NULL");
      if (job.archive == nullptr) {
        QX_LOG(-1, jobId, "Failing the job since archive is NULL before dbarch.sendBrowseViewPaths");
        return 1;
      }
      const int sent = publishBrowseViews(job);
      if (sent != 0) {
        QX_LOG(-1, jobId, "Failing the job since dbarch.sendBrowseViewPaths failed. ret = %d", sent);
        return 1;
      }
    }
  }
  if (isWorker(job)) file.StopPerfCounters(kRunCounters);
  if (resultCode == 2) {
    QX_LOG(-1, jobId, "Open Files For Backup indicates FAIL_BACKUP");
    if (!file.isJobObjectSet()) {
      QX_LOG(0, jobId, "Old Job Pending Reason API used in MerrowBase::setBackupObject");
      QX_LOG(0, jobId, "Message: %s", file.getFailureReason());
      if (job.jobObject != nullptr) {
        *job.jobObject << file.getFailureReason();
        job.jobObject->setPendingCause(0x13000534, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
      }
      if (job.getAppType() == 128) job.SendDocumentumMessage("FAIL");
    }
    failStream(job);
    return 1;
  }
  QX_LOG(7, jobId, "returning value from DoBackup=0");
  return 0;
}

}  // namespace workers
