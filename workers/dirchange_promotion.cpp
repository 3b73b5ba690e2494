// Putting a job's directory-change list in place at its end.

#include "workers/dirchange_promotion.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "MerrowBase.h"
#include "qx/durable.h"
#include "qx/files.h"
#include "qx/log.h"

namespace workers {

// Chooses a target name from the backup type, then flushes, renames and flushes the folder in that
// order. Each failure before the rename returns early, so the target name still refers to the
// previous list.
void promoteDirChange(MerrowBase& job, bool success) {
  const int64_t jobId = job.bkArgs.jobId;
  subclientFiles& files = job.subclientInfo;
  const char* target = nullptr;
  switch (job.bkArgs.backupType) {
    case 1:
      target = files.dirchangeFull;
      break;
    case 2:
    case 4:
      // The conditional covers the whole && chain: type 2 with application type 104 and `success`
      // true goes to dirchangeFull, while the same job with `success` false, or one of type 4,
      // goes to dirchangeIncr.
      target = success && job.getAppType() == 104 && job.bkArgs.backupType == 2 ? files.dirchangeFull
                                                                                : files.dirchangeIncr;
      break;
    default:
      // Other types leave `target` null; this is logged only on the commit path, where `success`
      // is false.
      if (!success) QX_LOG(-1, jobId, "bogus backup type %d", job.bkArgs.backupType);
      break;
  }
  const std::string temporary = files.dirchangeTmp;
  if (access_utf(temporary.c_str(), F_OK) != 0) {
    QX_LOG(-1, jobId, "access failed for tmp dirchange '%s', errno %d", temporary.c_str(), errno);
    return;
  }
  // Tested after the access check, so a missing temporary list is logged even for a type without a
  // target.
  if (target == nullptr) return;
  // Whatever a crash leaves at the target's name is a whole list: the new
  // one reaches stable storage before it takes the name.
  int rc = qx::syncPath(temporary);
  // `rc` carries a negated errno, hence strerror(-rc).
  if (rc != 0) {
    QX_LOG(-1, jobId,
           "%s could not be flushed to stable storage: %s; the previous directory-change list %s stays, and the "
           "next incremental backup may take more than changed",
           temporary.c_str(), strerror(-rc), target);
    return;
  }
  if (rename_utf(temporary.c_str(), target) != 0) {
    QX_LOG(-1, jobId,
           success ? "dirchange rename %s to %s failed, errno %d"
                   : "COMMIT backup dirchange rename %s to %s failed, errno %d",
           temporary.c_str(), target, errno);
    return;
  }
  if (!success) QX_LOG(2, jobId, "COMMIT backup renamed %s to %s.", temporary.c_str(), target);
  const std::string folder = CWuPath::GetHoldingFolder(target);
  // The rename changes the folder's entries, not the list's data, so the folder needs its own
  // flush. The new list is already in place here, so a failure is only logged.
  rc = qx::syncPath(folder);
  if (rc != 0)
    QX_LOG(-1, jobId,
           "%s could not be flushed to stable storage: %s; after a crash the previous directory-change list may "
           "be back at %s, and the next incremental backup may take more than changed",
           folder.c_str(), strerror(-rc), target);
}

}  // namespace workers
