// The end of every backup process: Close (files, failures list, counts,
// pipeline) and exitHere, which reports the job's outcome (parent, single
// process) or the stream's final status (worker) and ends the process.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "HardLinkManager.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "ParentWatch.h"
#include "ResultLists.h"
#include "qx/automount.h"
#include "qx/durable.h"
#include "qx/files.h"
#include "qx/frame.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/process.h"
#include "qx/registry.h"
#include "workers/backup_run.h"
#include "workers/dirchange_promotion.h"
#include "workers/job_state.h"

namespace {

// Set once exitHere has closed the process's files and reported its end.
bool m_bEndReported = false;

constexpr uint32_t kJobManagerRefused = 0x600000C;
constexpr uint32_t kJobQuitCause = 0x1300013C;
// Pending cause of a job whose data the do-not-send marker kept from the
// archive; its argument says so.
constexpr uint32_t kNoDataSentCause = 0x6000056;

using workers::isWorker;

bool isParentProcess(const MerrowBase& job) { return job.isParent != 0; }
// The processes that report the job's outcome: the parent and the single
// process.
bool reportsOutcome(const MerrowBase& job) { return !isWorker(job); }

// Whether a name stands at `path`, asked of the store's door for a name of
// the store.
bool fileExists(const std::string& path) {
  struct stat st;
  return lstat_utf(path.c_str(), &st) == 0;
}

// Sorts the failures file so the next incremental backup finds its lines in
// order. An unsorted file is kept when sorting fails; the sort folder stays
// for the next job's sort. A list that cannot be flushed is left as it is
// and logged: the job cannot rely on it, and the flush of the job's records
// at its end answers the same error (qx/durable.h), so the job ends failed.
void sortFailuresFile(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  const std::string failures = job.subclientInfo.failures;
  QX_LOG(2, jobId, "will sort failed items file now");
  if (job.PublishFailuresFile() <= 0) return;
  const std::string sortDirectory = failures + ".tmpdir";
  const std::string sorted = failures + ".tmp";
  const bool created = !CWuDirectory::Create(sortDirectory, true).IsError();
  EvDebug::debugBreak("/tmp/waitSort", nullptr, 0, 0, true);
  QX_LOG(2, jobId, "sorting failed files file '%s'.", failures.c_str());
  bool done = false;
  if (created) {
    BatchSort sort;
    // The sorted file replaces the list by one rename, so a failed step
    // never leaves the job without its failures list.
    done = sort.init(failures, sorted, sortDirectory, 0, 1, 1, 0) == 0 && sort.sort() == 0 &&
           rename_utf(sorted.c_str(), failures.c_str()) == 0;
  }
  if (done)
    QX_LOG(2, jobId, "failed files file '%s' sorted.", failures.c_str());
  else
    QX_LOG(-1, jobId, "unable sort failed files file '%s'. Next incremental backup can backup same file more than once",
           failures.c_str());
}

// The worker's laptop report of its phase: success only for a worker that
// ends well.
void reportLaptopPhase(MerrowBase& job, int status, uint64_t processed, uint64_t failedFiles) {
  const uint64_t good = processed > failedFiles ? processed - failedFiles : 0;
  if (laptop2.endJobPhase(1, status == 0, good, failedFiles) != 1)
    QX_LOG(-1, job.bkArgs.jobId, "Couldn't report job status to laptop2: %s", laptop2.getLastErrorMsg());
}

void setForcedFullRefTime(MerrowBase& job) {
  if (job.unixCompanion == nullptr) return;
  CWuError error = job.unixCompanion->SetForcedFullRefTimeInRegistry();
  if (error.IsError())
    QX_LOG(-1, job.bkArgs.jobId, "Failed to set forced full reftime in registry. %s", error.AsString().c_str());
}

// Reports the job's completion; an answer other than 1 raises major event
// 0x600000C and logs `refusedLog`, 1 logs `acceptedLog`. Returns the status
// the accepted report carried (2 for a success or partial success whose
// records could not be flushed), or 0 when no report was accepted.
int complete(MerrowBase& job, int status, int statusFor, int flag, const char* acceptedLog, const char* refusedLog) {
  if (job.jobObject == nullptr) return 0;
  const int64_t jobId = job.bkArgs.jobId;
  int reported = 0;
  if (job.jobObject->complete(status, statusFor, flag, 0, &reported) == 1) {
    QX_LOG(1, jobId, acceptedLog, static_cast<long long>(jobId));
    return reported;
  }
  job.jobEvent.MajorEvent(kJobManagerRefused, 0, 0);
  QX_LOG(-1, jobId, refusedLog, static_cast<long long>(jobId));
  return 0;
}

// The job (or phase) failed.
void reportFailure(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  const bool quit = job.jobControl != nullptr && job.jobControl->checkQuitFlag();
  const int operation = job.jobControl != nullptr ? job.jobControl->getJMControlOperation() : 0;
  if (quit && operation == 13) {
    // A commit request: what was backed up counts, and the next
    // incremental backup starts from it. No completion follows: the job's
    // records are flushed here, and the list goes in place only once they
    // are safe; a flush that fails keeps the previous list.
    std::string unsynced;
    const int synced = qx::syncJobRecords(&unsynced);
    if (synced == 0)
      workers::promoteDirChange(job, false);
    else
      QX_LOG(-1, jobId, "%s could not be flushed to stable storage: %s", unsynced.c_str(), strerror(-synced));
    setForcedFullRefTime(job);
  }
  if (!quit && job.jobObject != nullptr) {
    QX_LOG(0, jobId, "Notifying Job Manager of backup phase failure.");
    int restart = 0;
    if (job.jobFailure == 2) {
      QX_LOG(0, jobId, "Notifying Job Manager to restart the entire Job from the scan phase");
      restart = 1;
    }
    if (!job.isSilent())
      complete(job, 2, 1, restart, "back from notifying Job Manager of backup phase failure",
               "failed to notify jm of phase failure");
  }
  if (job.getAppType() == 128) job.SendDocumentumMessage("FAIL");
}

// Whether the do-not-send marker kept data of this job from the archive:
// this process's own backup object ran dry (a single process), or one of
// the parent's workers said so.
bool sentNoData(const MerrowBase& job) {
  return workers::m_bWorkerSentNoData || (job.merrowfile != nullptr && !job.merrowfile->isSendingData());
}

// A job whose data never reached the archive is no backup: it is reported
// completed with errors, with a pending cause that says why.
void markNoDataSent(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  QX_LOG(0, jobId, "The marker file '%s' kept this job's data from the archive: the job completes with errors",
         MerrowFile::kDoNotSendMarker);
  if (job.jobObject != nullptr) {
    *job.jobObject << kNoDataSentText;
    if (job.jobObject->setPendingCause(kNoDataSentCause, nullptr, false, 300) != 1)
      QX_LOG(-1, jobId, "Failed to set the pending cause 0x%X of a job that sent no data", kNoDataSentCause);
  }
  job.setCompleteWithError(true);
}

// Logs the completion-report settings of the registry.
void logCompletionSettings(MerrowBase& job) {
  QXPlatformInfo registry;
  for (const char* section : {"FileSystemAgent", "PostGres"}) {
    for (const char* name : {"sReportBackupCompleteWithError", "sReportScanCompleteWithError"}) {
      std::string value;
      if (registry.getString(section, name, &value))
        QX_LOG(1, job.bkArgs.jobId, "%s is set to %s in %s registry.", name, value.c_str(), section);
    }
  }
}

// Deletes what an object-store migration job backed up (in the parent), or
// logs why nothing is deleted: `keptBecause` when not null.
void deleteBackedUpFiles(MerrowBase& job, const char* keptBecause) {
  const int64_t jobId = job.bkArgs.jobId;
  if (keptBecause != nullptr) {
    QX_LOG(0, jobId, "Backed-up files are not deleted: %s", keptBecause);
    return;
  }
  CWuError error = job.unixCompanion->DeleteBackedUpFiles(job.collectFileDir);
  if (error.IsError()) QX_LOG(-1, jobId, "DeleteBackedUpFiles failed, error=[%s]", error.AsString().c_str());
}

// The job (or phase) succeeded. Returns the exit code: 0, or 1 when the job
// was reported failed after all (an object-store migration with failed
// items, or a completion whose records could not be flushed to stable
// storage) or its completion did not count (the job manager did not accept
// it, or it could not be recorded).
int reportSuccess(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  MerrowUNIX* companion = job.unixCompanion;
  const bool migration = companion != nullptr && companion->emgBackup;
  unsigned int files = 0, folders = 0;
  const bool haveFailedItems = job.GetFailedFilesFromIndex(files, folders) && (files > 0 || folders > 0);
  // A file that changed, or may have changed, while it was read was backed
  // up all the same: it stays on the disk (it is on no delete list) and
  // fails no migration.
  qx::ChangedWhileReadCount count;
  if (migration && haveFailedItems) qx::countChangedWhileRead(static_cast<uint64_t>(jobId), count);
  const uint64_t changed = count.changed + count.mayHaveChanged;
  const bool migrationFailedItems = haveFailedItems && static_cast<uint64_t>(files) + folders > changed;
  logCompletionSettings(job);
  if (job.getAppType() == 125 && companion != nullptr) {
    // The rules' decision is logged; the outcome below does not depend on it.
    bool completeWithErrors = false;
    companion->PostgresExitHere(job.jobControl, job.subclientInfo, completeWithErrors);
  }

  bool failed = false;
  if (migration && migrationFailedItems) {
    QX_LOG(1, jobId, "Failing the entire Object store migration job, some files failed to backup");
    if (job.jobObject != nullptr) {
      job.jobObject->setPendingCauseAndEvent(0x70000DB, 9, nullptr, false, 300);
      complete(job, 2, 2, 1, "[%lld] back from notifying Job Manager for backup job failure.",
               "[%lld] failed to notify Job Manager of job failure.");
    }
    failed = true;
  }
  // The status of the success or partial success the job manager accepted;
  // 0 when none was.
  int reported = 0;
  bool unflushed = false;
  // The completion was made and did not count: the job ends failed.
  bool notAccepted = false;
  const bool noData = sentNoData(job);
  if (!failed) {
    if (noData) markNoDataSent(job);
    // What the completion vouches for, the job's records, is on stable
    // storage before it is reported; every flush of this process that
    // failed before is answered again here.
    std::string unsynced;
    const int synced = qx::syncJobRecords(&unsynced);
    unflushed = synced != 0;
    if (unflushed)
      QX_LOG(-1, jobId, "The job's records could not be flushed to stable storage (%s: %s): its end is a failure",
             unsynced.c_str(), strerror(-synced));
    if (!job.isSilent() && job.jobObject != nullptr) {
      if (unflushed) {
        QX_LOG(0, jobId, "Notifying Job Manager of backup phase failure.");
        complete(job, 2, 1, 0, "back from notifying Job Manager of backup phase failure",
                 "failed to notify jm of phase failure");
      } else {
        QX_LOG(0, jobId, "Notifying Job Manager of backup phase success");
        if (job.isCompleteWithError()) {
          QX_LOG(0, jobId, "CompleteWithError flag is already set");
          reported = complete(job, 3, 1, 0, "back from notifying Job Manager of backup phase partial success",
                              "failed to notify jm of phase completion");
        } else {
          reported = complete(job, 1, 1, 0, "back from notifying Job Manager of backup phase success.",
                              "failed to notify jm of phase completion");
        }
        // The completion flushes the job's records again and reports a
        // failure when it cannot.
        unflushed = reported == 2;
        notAccepted = reported == 0;
      }
    }
    failed = unflushed || notAccepted;
    // The directory-change list the next incremental backup works from
    // goes in place only once the job manager accepted a success or a
    // partial success. A job that failed, or whose completion was not
    // accepted or not made, keeps the previous list, and so does a crash
    // before the rename: the next incremental backup then takes more than
    // changed, never less.
    if (!failed && reported != 0) workers::promoteDirChange(job, true);
    // A silent job reported nothing, so it sets no forced-full reference
    // time either.
    if (!failed && !job.isSilent()) setForcedFullRefTime(job);
  }

  if (unflushed || notAccepted) {
    if (job.getAppType() == 128) job.SendDocumentumMessage("FAIL");
  } else {
    const std::string syncTmp = std::string(job.subclientInfo.subclientDir) + "/SyncContent.qxf.tmp";
    const std::string sync = std::string(job.subclientInfo.subclientDir) + "/SyncContent.qxf";
    if (fileExists(syncTmp)) {
      if (rename_utf(syncTmp.c_str(), sync.c_str()) != 0)
        QX_LOG(-1, jobId, "Failed to rename SyncContent file from '%s' to '%s'", syncTmp.c_str(), sync.c_str());
      else
        QX_LOG(0, jobId, "SyncContent renamed from '%s' to '%s'", syncTmp.c_str(), sync.c_str());
    }
    if (job.getAppType() == 128) job.SendDocumentumMessage("COMPLETE");
    // Only a file whose every item reached the index goes.
    if (workers::useIndexForFailedItems(job) && workers::failuresFileInIndex())
      CWuFile::Delete(job.subclientInfo.failures, true);
  }

  // Backed-up source files are deleted only after a success or partial
  // success that the job manager accepted with the job's records on stable
  // storage, and only when the job's data went to the archive.
  if (isParentProcess(job) && migration) {
    const char* keptBecause = nullptr;
    if (failed && !notAccepted)
      keptBecause = "the job's completion is a failure";
    else if (reported == 0)
      keptBecause = "no completion of the job was accepted";
    else if (noData)
      keptBecause = "the do-not-send marker kept this job's data from the archive";
    deleteBackedUpFiles(job, keptBecause);
  }
  return failed ? 1 : 0;
}

// The worker's final status: stream completed or failed, with its totals.
void sendFinalStatus(MerrowBase& job, int exitCode) {
  const int64_t jobId = job.bkArgs.jobId;
  if (exitCode == 0)
    QX_LOG(0, jobId, "Stream Completed");
  else
    QX_LOG(-1, jobId, "Stream Failed");
  // A worker that never took its descriptors (its command line did not
  // parse) has no channel to its parent.
  if (job.childInfo.pid == 0) return;
  // The parent reports the job and must not take it for a backup.
  if (job.merrowfile != nullptr && !job.merrowfile->isSendingData()) {
    std::string text = kNoDataSentText;
    if (job.merrowfile->sendMsg2Parent(&text[0]) < 1)
      QX_LOG(-1, jobId, "Failed to tell the Parent=<%d> that this stream sent no data", job.isChild);
  }
  const uint64_t holes = MerrowFile::globalTotalHoleSize;
  const uint64_t extents = MerrowFile::globalTotalExtentBackedUpFiles;
  const uint64_t appType = job.getAppType();
  if (isStatusWithHoleTotals(appType)) {
    QX_LOG(0, jobId, "Total Size of Hole detected in stream %llu bytes", static_cast<unsigned long long>(holes));
    QX_LOG(0, jobId, "Total Files backed up as Extents in this stream are %llu", static_cast<unsigned long long>(extents));
  }
  if (sendStreamStatus(job.childInfo.fdWrite, exitCode == 0 ? MSG_STREAM_COMPLETED : MSG_STREAM_FAILED, appType,
                       job.info, holes, extents) < 1)
    QX_LOG(-1, jobId, "Failed to send the stream status to the Parent=<%d>", job.isChild);
}

// What every process does last, before it ends.
void finalSteps(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  HardLinkManager::closeHLTableClass();
  if (isParentProcess(job) && job.unixCompanion != nullptr && job.unixCompanion->autoMountRequired)
    FileShareAutoMount::unmountAllWithPrefix(FileShareAutoMount::getMountFolder(),
                                             FileShareAutoMount::getMountFilenamePrefix(2, job.bkArgs.hiveMarkId,
                                                                                        job.bkArgs.appId));
  // Every role waits the reserved streams plus one seconds: a worker so
  // that its parent reads the final status before the worker is gone.
  const int wait = job.bkArgs.numStreamsReserved + 1;
  QX_LOG(0, jobId, "Let backupParent drain messages from queue (%d)", wait);
  fflush(nullptr);
  if (wait > 0) QxProcess::sleepMilliseconds(static_cast<uint64_t>(wait) * 1000);
  QX_LOG(0, jobId, "going to terminate events and exit");
  job.jobEvent.disconnect();
  if (job.jobControl != nullptr) job.jobControl->finishedWorkWithoutExit(120000);
  if (job.getJobObject() != nullptr && job.unixCompanion != nullptr && !job.unixCompanion->externalJobObject) {
    delete job.jobObject;
    job.jobObject = nullptr;
  }
  fflush(nullptr);
}

}  // namespace

namespace workers {

bool m_bWorkerSentNoData = false;

}  // namespace workers

void MerrowBase::resetWorkerStateForTests() {
  m_bEndReported = false;
  workers::m_bWorkerSentNoData = false;
  workers::resetProgressForTests();
  workers::resetFailedItemsForTests();
}

int MerrowBase::convertExitCode(int) { return 0; }

int MerrowBase::exitStatusOf(int exitCode) {
  const int status = exitCode & 0xff;
  return status == 0 && exitCode != 0 ? 1 : status;
}

int MerrowBase::Close(int status) {
  const int64_t jobId = bkArgs.jobId;
  CloseCollectFile(true);
  if (failuresFile != nullptr) {
    fclose(failuresFile);
    failuresFile = nullptr;
  }
  if (isParentProcess(*this)) {
    unsigned long files = 0, folders = 0;
    LoadNuvikFailuresFileIfExists(files, folders);
    if (files > 0 || folders > 0) {
      QX_LOG(-1, jobId, "One or more files failed to be backed-up in SCAN PHASE.");
      workers::m_numNuvikFailFileItems = files;
      workers::m_numNuvikFailFolderItems = folders;
    }
  }
  if (reportsOutcome(*this)) sortFailuresFile(*this);
  if (buResults != nullptr) {
    QX_LOG(1, jobId, "going to buResults.closeFile");
    if (fResults != nullptr) {
      fclose(fResults);
      fResults = nullptr;
    }
    delete buResults;
    buResults = nullptr;
  }
  if (returnData != nullptr) {
    returnData->end(0);
    delete returnData;
    returnData = nullptr;
  }

  uint64_t failedFiles = 0, failedFolders = 0, processed = 0;
  bool failuresFlag = false;
  if (merrowfile != nullptr) {
    failedFiles = merrowfile->mItemCounters[0];
    failedFolders = merrowfile->mItemCounters[1];
    processed = merrowfile->mItemCounters[2];
    failuresFlag = merrowfile->getFailuresFlag();
  }
  if (isWorker(*this) && isLaptopEnabled) reportLaptopPhase(*this, status, processed, failedFiles);
  if (!isParentProcess(*this) && !workers::useIndexForFailedItems(*this) && jobObject != nullptr) {
    jobObject->addBackupFileFailures(failedFiles);
    jobObject->addBackupFolderFailures(failedFolders);
    QX_LOG(0, jobId, "Updating the failed file and folder count. No. of failed files are [%lld] and folders are [%lld]",
           static_cast<long long>(failedFiles), static_cast<long long>(failedFolders));
    jobObject->updateInfo(false, nullptr);
  }
  if (failuresFlag && (failedFolders > 0 || failedFiles > 0)) {
    jobEvent << static_cast<long long>(failedFolders) << static_cast<long long>(failedFiles);
    jobEvent.MinorEvent(0x6000014, 0, 0);
    QX_LOG(-1, jobId, "One or more files failed to be backed-up.");
  }
  const int closed = ClosePipeLine(0);
  // A worker's stream completes only when every flush of this process
  // succeeded: what is still noted (a pipeline the process does not close,
  // as an external archive's, flushed nothing) is flushed, and any flush
  // that failed before is answered again.
  if (closed == 0 && isWorker(*this)) {
    std::string unsynced;
    const int synced = qx::syncWritten(&unsynced);
    if (synced != 0) {
      QX_LOG(-1, jobId, "%s could not be flushed to stable storage: %s", unsynced.c_str(), strerror(-synced));
      backupState = 0;
      return 1;
    }
  }
  return closed;
}

bool MerrowBase::endReported() { return m_bEndReported; }

void MerrowBase::exitHere(int exitCode) {
  const int64_t jobId = bkArgs.jobId;
  if (m_bEndReported) {
    // Entered again after the end was reported: only the process ends.
  } else if (parentGone(parentPid)) {
    // A worker without its parent reports nothing to the job, which may
    // have run again, and completed, since: its archive file is left marked
    // invalid and its channel told that the stream failed; nothing else.
    m_bEndReported = true;
    QX_LOG(-1, jobId, "Parent Process=<%d> is not running; the stream ends without reporting to the job", parentPid);
    ClosePipeLine(1);
    sendFinalStatus(*this, 1);
    qx::flushLog();
    _exit(1);
  } else if (jobObject != nullptr && jobControl == nullptr) {
    m_bEndReported = true;
    QX_LOG(-1, jobId, "Job Control and Job Client objects are not initialized.");
  } else {
    m_bEndReported = true;
    if (perfEnabled) {
      perfProbe.dump();
      perfEnabled = false;
    }
    // Close gets the real exit code, so every report it makes (the laptop
    // status among them) tells a failed process from a good one.
    const int closed = Close(exitCode);
    if (closed != 0) exitCode = closed;
    if (reportsOutcome(*this)) {
      if (bkArgs.bCatalogBkp || bkArgs.bSnap2TapeBkp) {
        if (snapUtil != nullptr) {
          CWuError error = snapUtil->UnmountSnapshots();
          if (error.IsError()) QX_LOG(-1, jobId, "Failed to unmount SNAP volumes. Error: %s", error.AsString().c_str());
          delete snapUtil;
          snapUtil = nullptr;
        }
      }
      if (exitCode != 0) {
        reportFailure(*this);
      } else if (reportSuccess(*this) != 0) {
        // Reported failed after all: the process ends through exitHere once
        // more, with a failed exit code, so that an override (the host
        // program's end notice) sees a failed end. That call only ends the
        // process.
        exitHere(1);
      }
    } else {
      sendFinalStatus(*this, exitCode);
    }
  }
  finalSteps(*this);
  qx::flushHeldRecords();
  qx::flushLog();
  // Not the code itself: the system keeps its low eight bits, and a code
  // such as 256 would end a failed process with status 0.
  _exit(exitStatusOf(exitCode));
}

CWuError MerrowBase::checkForQuitFlag() {
  if (jobControl == nullptr || !jobControl->checkQuitFlag()) return CWuError::Success();
  if (jobObject != nullptr) {
    *jobObject << static_cast<long long>(bkArgs.jobId);
    jobObject->setPendingCause(kJobQuitCause, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
  }
  backupState = 0;
  CWuError error = FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 774, "Received job quit message");
  error.Push(QX_CODE_LOCATION);
  return error;
}
