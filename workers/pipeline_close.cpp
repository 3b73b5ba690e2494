// Closing a process's archive file and pipeline at the end of its work (or
// when a worker switches to another archive).

#include <signal.h>

#include "MerrowBase.h"
#include "MerrowUNIX.h"
#include "qx/archive.h"
#include "qx/jobmgr.h"
#include "qx/log.h"

namespace {

// A worker whose parent is gone, or a job the job manager asked to stop,
// must not commit its archive file.
bool parentGone(int32_t parentPid) { return parentPid != 0 && kill(parentPid, 0) != 0; }

}  // namespace

int MerrowBase::ClosePipeLine(int status) {
  if (archive == nullptr) return status;
  int64_t jobId = bkArgs.jobId;
  int result = status;

  if (parentGone(parentPid)) {
    QX_LOG(-1, jobId, "Parent Process=<%d> is not running", parentPid);
    backupState = 0;
    result = 1;
  } else if (jobControl != nullptr && jobControl->checkQuitFlag()) {
    QX_LOG(0, jobId, "received job control msg");
    if (jobObject != nullptr) {
      *jobObject << static_cast<long long>(jobId);
      jobObject->setPendingCause(0x1300013C, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
    }
    backupState = 0;
    if (getAppType() == 128) SendDocumentumMessage("FAIL");
    result = 1;
  }

  if (result != 0) {
    QX_LOG(0, jobId, "Leaving archive file marked invalid");
  } else {
    QX_LOG(1, jobId, "Closing archive file ");
    int code = archive->closeAfile();
    if (code != 0) {
      jobEvent << code;
      jobEvent.MajorEvent(0x6000016, 0, 0);
      QX_LOG(-1, jobId, "failed archive->closeAfile [%d]", code);
      result = 1;
      backupState = 0;
    }
    if (parentGone(parentPid)) {
      QX_LOG(-1, jobId, "Parent Process=<%d> is not running....", parentPid);
      backupState = 0;
      result = 1;
    } else if (jobControl != nullptr && jobControl->checkQuitFlag()) {
      QX_LOG(0, jobId, "received job control msg");
      backupState = 0;
      result = 1;
    }
  }

  if (unixCompanion != nullptr && unixCompanion->isUseExternalArchive()) return result;

  QX_LOG(1, jobId, "Closing pipeline.");
  QX_LOG(2, jobId, "Sending PL_LAST to tail");
  ClosePipelineArgs_t args(ClosePipelineArgs_t::kLastBuffer, static_cast<uint64_t>(backupState));
  QX_LOG(1, jobId, "backupState(1=good) = %ld, closePlArgs.backupState = %ld", static_cast<long>(backupState),
         static_cast<long>(args.backupState));
  int closed = archive->closePipeline(&args);
  if (result == 0) result = closed;
  return result;
}
