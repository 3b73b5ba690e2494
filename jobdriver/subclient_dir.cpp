// The subclient's job-results directory and the names of the job-result
// files, the refresh of those files, and the ids of a SILO volume path.

#include <cstdlib>
#include <cstring>
#include <string>

#include "MerrowBase.h"
#include "qx/config.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/log.h"

namespace {

// Writes "<directory>/<name>" into a path field. False (the field left as
// it was) when the path does not fit.
template <size_t N>
bool setPath(char (&field)[N], const char* directory, const char* name) {
  char path[N];
  // The text is built in a local array first, so a name that turns out too long leaves the
  // caller's field untouched.
  int length = snprintf(path, N, "%s/%s", directory, name);
  // snprintf returns the length the full text needs without its terminator, so N - 1 is the
  // longest that fits. With N = 8, "/a/b.qxf" has 8 characters and is refused.
  if (length < 0 || static_cast<size_t>(length) >= N) return false;
  memcpy(field, path, N);
  return true;
}

}  // namespace

// Works in three steps: choose a job status directory, let GetSubclientDirAndFilesUsingClientName
// fill subclientInfo from it, then rename single files for special kinds of job. Returns 0 on
// success and 1 on failure. The later steps override the earlier ones, so their order decides
// which name wins.
int MerrowBase::subclientDir() {
  const int64_t jobId = bkArgs.jobId;
  std::string jobStatusDir;
  bool haveJobStatusDir = false;
  if (bkArgs.bSnap2TapeBkp) {
    jobStatusDir = InitStoreResults()->getDirectory();
    haveJobStatusDir = true;
    QX_LOG(0, jobId, "Job status Dir - %s", jobStatusDir.c_str());
  }

  char appText[64];
  snprintf(appText, sizeof appText, "%u:%u", bkArgs.hiveMarkId, bkArgs.appId);
  ApplicationId application(appText);
  // The application type can set indexOption to 1 and can withdraw the directory chosen above.
  // Types not listed keep both as they are.
  switch (application.getAppType()) {
    case 5: case 22: case 61: case 62: case 80: case 103: case 104: case 126: case 135:
      QX_LOG(1, jobId, " reInitializing szJobStatusDir");
      // Only the flag is cleared. The string may keep its text, but the lookup below goes by the
      // flag and then passes a null directory.
      haveJobStatusDir = false;
      bkArgs.indexOption = 1;
      break;
    case 125:
      // Type 125 keeps the store-results directory when bSnap2TapeBkp is set, unlike the group
      // above, which drops it in either case.
      if (bkArgs.bSnap2TapeBkp) {
        QX_LOG(0, jobId, "Postgres backup copy Job status Dir - %s", jobStatusDir.c_str());
      } else {
        QX_LOG(1, jobId, " reInitializing szJobStatusDir");
        haveJobStatusDir = false;
      }
      bkArgs.indexOption = 1;
      break;
    case 124:
      bkArgs.indexOption = 1;
      break;
    default:
      break;
  }

  // This runs after the switch, so a readDisk job gets its Performance directory even when the
  // application type has just withdrawn the directory.
  if (bkArgs.readDisk) {
    QXPI_FileSystemAgent agent(jobEvent);
    char root[1025] = "";
    // An empty root counts as a failure too, because the path below would otherwise start at
    // "/QX_JobResults" in the file system root.
    if (agent.invalidQXPlatform() ||
        !agent.getJobResultsDirectory(QXPI_Focus::getFocusClientName(true), root, sizeof root) || root[0] == '\0') {
      QX_LOG(-1, jobId, "Error %lx obtaining location of FileSystemAgent Job Result Directory.", agent.getLastError());
      return 1;
    }
    char performance[2048];
    // With root "/r", hiveMarkId 2 and job 77 this gives "/r/QX_JobResults/2/0/77/Performance".
    // The root holds at most 1024 characters, so 2048 bytes leave ample room for the fixed parts
    // and the numbers.
    snprintf(performance, sizeof performance, "%s/QX_JobResults/%d/0/%lld/Performance", root,
             static_cast<int>(bkArgs.hiveMarkId), static_cast<long long>(jobId));
    jobStatusDir = performance;
    haveJobStatusDir = true;
    QX_LOG(0, jobId, "Performance job: new Job Result Directory = %s", jobStatusDir.c_str());
  }

  if (GetSubclientDirAndFilesUsingClientName(bkArgs.hiveMarkId, bkArgs.appId, m_ClientNamePassedToParent.c_str(),
                                             &subclientInfo, bkArgs.backupType,
                                             haveJobStatusDir ? jobStatusDir.c_str() : nullptr) != 0) {
    jobEvent << bkArgs.hiveMarkId << bkArgs.appId;
    jobEvent.MajorEvent(0x600000A, 0, 0);
    QX_LOG(-1, jobId, "failed to GetSubclientDirAndFilesUsingClientName");
    backupState = 0;
    if (jobObject != nullptr) jobObject->setPendingCause(0x1C000075, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
    if (getAppType() == 128) SendDocumentumMessage("FAIL");
    return 1;
  }

  // This is a reference, so every rename below changes the member itself, which
  // PublishFailuresFile later reads for the failures path.
  subclientFiles& files = subclientInfo;
  // Each setPath result is gathered with &=, which does not short-circuit: later names are still
  // tried after one fails, and a single check at the end decides.
  bool fits = true;
  // A missing companion counts as not block-level, so the log file name then applies as well. The
  // ad hoc and migration branches below can still replace it.
  if (appType == 125 && bkArgs.backupType == 2 && !(unixCompanion != nullptr && unixCompanion->GetBlockLevelBackup()))
    fits &= setPath(files.collect, files.subclientDir, "Collect_logfile.qxf");

  // The ad hoc branch is tested first and wins if both flags are set. Its full and incremental
  // lists share one name, DCOD.qxf, so either field leads to the same file.
  if (unixCompanion != nullptr && unixCompanion->adHocBackup) {
    fits &= setPath(files.collect, files.subclientDir, "CollectOD.qxf");
    fits &= setPath(files.dirchangeTmp, files.subclientDir, "DCODTmp.qxf");
    fits &= setPath(files.dirchangeFull, files.subclientDir, "DCOD.qxf");
    fits &= setPath(files.dirchangeIncr, files.subclientDir, "DCOD.qxf");
    fits &= setPath(files.failures, files.subclientDir, "FailuresOD.qxf");
  } else if (unixCompanion != nullptr && unixCompanion->emgBackup) {
    // Object-store migration jobs keep their files in a directory of the job.
    char jobText[32];
    snprintf(jobText, sizeof jobText, "%lld", static_cast<long long>(jobId));
    char directory[sizeof files.subclientDir];
    memcpy(directory, files.subclientDir, sizeof directory);
    // From here on subclientDir is the job's own directory, so this must come before the names
    // below, which are built from it. With "/jr/5" and job 77, the full list becomes
    // "/jr/5/77/DCTot.qxf".
    fits &= setPath(files.subclientDir, directory, jobText);
    // Only backup type 1 counts as full. Any other type selects the incremental dirchange and
    // collect files.
    const bool full = bkArgs.backupType == 1;
    fits &= setPath(files.dirchangeFull, files.subclientDir, "DCTot.qxf");
    fits &= setPath(files.dirchangeIncr, files.subclientDir, "DCInc.qxf");
    fits &= setPath(files.dirchangeTmp, files.subclientDir, "DCTmp.qxf");
    fits &= setPath(files.filter, files.subclientDir, "FilterTot.qxf");
    fits &= setPath(files.failures, files.subclientDir, "Failures.qxf");
    files.currentDirchange = full ? files.dirchangeFull : files.dirchangeIncr;
    fits &= setPath(files.collect, files.subclientDir, full ? "CollectTot.qxf" : "CollectInc.qxf");
  }

  unsigned long sqliteDirchange = 0;
  QXPlatformInfo registry;
  // The SQLite names come last and replace the three dirchange names from any branch above, inside
  // whichever directory subclientDir now names. If the value is absent or not 1, the names stay;
  // collect and failures are not touched.
  if (registry.getNumber("FileSystemAgent", "nUseSQLiteDirchange", &sqliteDirchange) && sqliteDirchange == 1) {
    fits &= setPath(files.dirchangeFull, files.subclientDir, "DirChangeFull.db");
    fits &= setPath(files.dirchangeIncr, files.subclientDir, "DirChangeIncremental.db");
    fits &= setPath(files.dirchangeTmp, files.subclientDir, "DirChangePending.db");
  }
  if (!fits) {
    // A name that does not fit its field would name another file.
    QX_LOG(-1, jobId, "Job-result file names under [%s] do not fit their fields", files.subclientDir);
    backupState = 0;
    return 1;
  }

  QX_LOG(0, jobId, "subclientDir = %s\n", files.subclientDir);
  QX_LOG(0, jobId, "collect = %s\n", files.collect);
  QX_LOG(0, jobId, "dirchangeTmp = %s\n", files.dirchangeTmp);
  QX_LOG(0, jobId, "dirchangeFull = %s\n", files.dirchangeFull);
  QX_LOG(0, jobId, "dirchangeIncr = %s\n", files.dirchangeIncr);
  QX_LOG(0, jobId, "subclient failure = %s\n", files.failures);
  return 0;
}

// Closes the helper files, publishes the failures list, and then makes sure a results file is
// open. The closing comes first so that text still buffered in the streams reaches the files
// before the list is finalized.
void MerrowBase::RefreshBackupHelperFiles(bool closePipeline) {
  const int64_t jobId = bkArgs.jobId;
  if (closePipeline) ClosePipeLine(0);

  CloseCollectFile(true);
  if (failuresFile != nullptr) {
    fclose(failuresFile);
    // Clearing the pointer keeps a second refresh from closing the same stream twice.
    failuresFile = nullptr;
  }
  if (helperStream.is_open()) helperStream.close();

  // A failures list that cannot be flushed fails the job: every later flush
  // of it in this process answers the same error (qx/durable.h).
  if (PublishFailuresFile() < 0) backupState = 0;

  // Results that are already open through either handle are kept, since mode "w+" would empty an
  // existing file. Failing to open them is only logged and leaves backupState as it is.
  if (buResults == nullptr && fResults == nullptr) {
    std::string path;
    if (InitStoreResults()->openRaw(1, path) != 0) {
      QX_LOG(-1, jobId, "Failed to open buResults. Backup failures will not be reported");
      return;
    }
    fResults = fopen_utf(path.c_str(), "w+");
    if (fResults != nullptr)
      QX_LOG(2, jobId, "Backup results opened at [%s] for backup", path.c_str());
    else
      QX_LOG(-1, jobId, "Failed to open buResults at [%s]. Backup failures will not be reported", path.c_str());
  }
}

// Returns 1 when finalize succeeds, 0 when it does not but reports no flush error, and -1 when the
// flush failed. RefreshBackupHelperFiles treats only the negative result as fatal to the job.
int MerrowBase::PublishFailuresFile() {
  int flushError = 0;
  std::string unsynced;
  if (ResultFile(subclientInfo.failures, true).finalize(&flushError, &unsynced)) return 1;
  if (flushError == 0) return 0;
  // The flush error is a negated errno value, so -5 is turned back into 5 for strerror.
  QX_LOG(-1, bkArgs.jobId, "%s could not be flushed to stable storage: %s", unsynced.c_str(), strerror(-flushError));
  return -1;
}

// Scans the path once from left to right, so the markers must appear in the order of kMarkers.
// "/HIVEMARK_2/SILO_15/MPATHID_3/V_88" gives 2, 15, 3 and 88. Entries that are not reached keep
// the caller's values, so the caller should set them beforehand.
void MerrowBase::getIds(const char* path, uint64_t ids[4]) {
  static const char* const kMarkers[] = {"HIVEMARK_", "SILO_", "MPATHID_", "V_"};
  const char* position = path;
  int slot = 0;
  for (const char* marker : kMarkers) {
    const char* found = strstr(position, marker);
    // A missing marker uses up no slot and the search position stays put. "/SILO_15/V_88"
    // therefore puts 15 in ids[0] and 88 in ids[1].
    if (found == nullptr) continue;
    position = found + strlen(marker);
    ids[slot++] = strtoul(position, nullptr, 10);
    const char* slash = strchr(position, '/');
    // Without a further slash this was the last path component, so no other marker can follow.
    if (slash == nullptr) return;
    position = slash;
  }
}

// Copies length bytes and adds a terminator, so the source needs none of its own. The copy comes
// from malloc and must be released with free. On allocation failure *out becomes null, and an
// earlier value of *out is overwritten without being freed.
void MerrowBase::AuxAllocAndSet(char** out, const char* source, size_t length) {
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy != nullptr) {
    memcpy(copy, source, length);
    copy[length] = '\0';
  }
  *out = copy;
}
