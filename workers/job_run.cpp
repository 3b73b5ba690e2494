// The run lock the parent and the single process hold for their job.

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "MerrowBase.h"
#include "qx/job_run.h"
#include "qx/log.h"
#include "workers/mode_steps.h"

namespace workers {

bool holdJobRun(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  qx::JobRunRefusal why;
  const int rc = qx::takeJobRunLock(static_cast<uint64_t>(jobId), &why);
  if (rc == 0) return true;
  if (why.cannotMake) {
    // A root where the lock cannot even be made (read-only, full) takes no
    // job's records either: the run goes on and fails by its own writes,
    // saying why as ever.
    QX_LOG(0, jobId, "Job %lld runs without its run lock: %s cannot be taken: %s", static_cast<long long>(jobId),
           why.path.c_str(), why.cause.c_str());
    return true;
  }
  std::string reason = "job " + std::to_string(jobId);
  if (rc == -EBUSY) {
    reason += " is being run by another process";
    if (why.holder != 0) reason += " (pid " + std::to_string(why.holder) + ")";
    if (why.holderGone) {
      reason += ": pid " + std::to_string(why.holder) + " no longer holds it (it was killed), and processes of its job "
                "still do: pid ";
      for (size_t i = 0; i < why.holders.size(); ++i) reason += (i == 0 ? "" : ", pid ") + why.holders[i];
    }
  } else {
    // Without the lock nothing keeps a second run of the job out.
    reason += " cannot be run: its run lock " + why.path + " cannot be taken: " + why.cause;
  }
  QX_LOG(-1, jobId, "%s", reason.c_str());
  fprintf(stderr, "merrow: %s\n", reason.c_str());
  fflush(stderr);
  return false;
}

}  // namespace workers
