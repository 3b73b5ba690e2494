// Closing a process's archive file and pipeline at the end of its work (or
// when a worker switches to another archive).

#include "MerrowBase.h"
#include "MerrowUNIX.h"
#include "ParentWatch.h"
#include "qx/archive.h"
#include "qx/jobmgr.h"
#include "qx/log.h"

namespace {

// A worker whose parent is gone, or a job the job manager asked to stop,
// must not commit its archive file. True, with backupState set to 0, in
// either case. The check before the close (`beforeClose`) also records the
// stop on the job (pending cause 0x1300013C) and tells a Documentum caller;
// `parentGoneLog` is the text logged for a lost parent.
bool mustAbandon(MerrowBase& job, bool beforeClose, const char* parentGoneLog) {
  const int64_t jobId = job.bkArgs.jobId;
  if (parentGone(job.parentPid)) {
    QX_LOG(-1, jobId, parentGoneLog, job.parentPid);
    job.backupState = 0;
    return true;
  }
  if (job.jobControl == nullptr || !job.jobControl->checkQuitFlag()) return false;
  QX_LOG(0, jobId, "received job control msg");
  if (beforeClose) {
    if (job.jobObject != nullptr) {
      *job.jobObject << static_cast<long long>(jobId);
      job.jobObject->setPendingCause(0x1300013C, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
    }
    if (job.getAppType() == 128) job.SendDocumentumMessage("FAIL");
  }
  job.backupState = 0;
  return true;
}

}  // namespace

int MerrowBase::ClosePipeLine(int status) {
  if (archive == nullptr) return status;
  const int64_t jobId = bkArgs.jobId;
  int result = status;
  if (mustAbandon(*this, true, "Parent Process=<%d> is not running")) result = 1;

  if (result != 0) {
    QX_LOG(0, jobId, "Leaving archive file marked invalid");
  } else {
    QX_LOG(1, jobId, "Closing archive file ");
    const int code = archive->closeAfile();
    if (code != 0) {
      jobEvent << code;
      jobEvent.MajorEvent(0x6000016, 0, 0);
      QX_LOG(-1, jobId, "failed archive->closeAfile [%d]", code);
      QX_LOG(-1, jobId, "closing the archive file failed: %s", archive->GetLastError().AsString().c_str());
      result = 1;
      backupState = 0;
    }
    if (mustAbandon(*this, false, "Parent Process=<%d> is not running....")) result = 1;
  }

  if (unixCompanion != nullptr && unixCompanion->isUseExternalArchive()) return result;

  QX_LOG(1, jobId, "Closing pipeline.");
  QX_LOG(2, jobId, "Sending PL_LAST to tail");
  ClosePipelineArgs_t args(ClosePipelineArgs_t::kLastBuffer, static_cast<uint64_t>(backupState));
  QX_LOG(1, jobId, "backupState(1=good) = %ld, closePlArgs.backupState = %ld", static_cast<long>(backupState),
         static_cast<long>(args.backupState));
  // Without its parent the stream is no longer the job's (the job may have
  // run again since): it ends without a word to the job.
  const int closed = parentGone(parentPid) ? archive->abandonPipeline() : archive->closePipeline(&args);
  if (closed != 0)
    QX_LOG(-1, jobId, "closing the pipeline failed [0x%X]: %s", static_cast<unsigned>(closed),
           archive->GetLastError().AsString().c_str());
  if (result == 0) result = closed;
  return result;
}
