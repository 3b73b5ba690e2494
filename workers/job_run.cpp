// The run lock the parent and the single process hold for their job.

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "MerrowBase.h"
#include "qx/job_run.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "workers/mode_steps.h"

namespace workers {

bool holdJobRun(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  pid_t holder = 0;
  bool cannotMake = false;
  const int rc = qx::takeJobRunLock(static_cast<uint64_t>(jobId), &holder, &cannotMake);
  if (rc == 0) return true;
  const std::string lockPath = qx::jobDirectory(static_cast<uint64_t>(jobId)) + "/run.lock";
  if (cannotMake) {
    // A root where the lock cannot even be made (read-only, full) takes no
    // job's records either: the run goes on and fails by its own writes,
    // saying why as ever.
    QX_LOG(0, jobId, "Job %lld runs without its run lock: %s cannot be taken: %s", static_cast<long long>(jobId),
           lockPath.c_str(), strerror(-rc));
    return true;
  }
  std::string reason = "job " + std::to_string(jobId);
  if (rc == -EBUSY) {
    reason += " is being run by another process";
    if (holder != 0) reason += " (pid " + std::to_string(holder) + ")";
  } else {
    // Without the lock nothing keeps a second run of the job out.
    reason += " cannot be run: its run lock " + lockPath + " cannot be taken: ";
    reason += rc == -ESTALE ? "it was removed or replaced each time it was locked" : strerror(-rc);
  }
  QX_LOG(-1, jobId, "%s", reason.c_str());
  fprintf(stderr, "merrow: %s\n", reason.c_str());
  fflush(stderr);
  return false;
}

}  // namespace workers
