// Attaching the per-file backup object to the job driver, and what the job
// driver hands on to it (error tolerance, the job object, the performance
// probe, the archive layer's counters, the database-archive switches).

#include "MerrowBase.h"
#include "qx/log.h"

#include "MerrowFile.h"

int MerrowBase::setBackupObject(MerrowFile* file) {
  // A null object is refused and the attached one kept: stored, it would be
  // handed the error tolerance and the job object through a null pointer,
  // and the process would crash here; every later use of the attached
  // object (the performance counters, the database-archive switches) would
  // do the same.
  if (file == nullptr) {
    QX_LOG(-1, bkArgs.jobId, "No backup object given to setBackupObject; the one attached is kept");
    return -1;
  }
  merrowfile = file;
  file->setErrorsTolerated(errorsTolerated());
  if (getAppType() == 128)
    QX_LOG(0, bkArgs.jobId, "Not setting job object for documentum backup.");
  else
    file->setJobObject(jobObject);
  if (perfEnabled) file->setPerf(&perfProbe);
  return 0;
}

void MerrowBase::OnUpdatePerfCounter(void* counters) {
  if (merrowfile == nullptr) {
    QX_LOG(0, bkArgs.jobId, "NOT updating perf counters as merrowfile is null");
    return;
  }
  merrowfile->OnUpdatePerfCounter(counters);
}

void MerrowBase::applyDBArchiveToBackupObject() {
  merrowfile->SetDBArchiveFlag(true);
  merrowfile->SetIncrImageMode(true);
}
