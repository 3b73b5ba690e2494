// What the parent does once every worker has ended: the synthetic-full
// verification, which may add one more collect file, and the finishing
// steps that decide and report the job's outcome.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "MerrowBase.h"
#include "qx/files.h"
#include "qx/index.h"
#include "qx/installation.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "workers/parent_run.h"

namespace {

// Decides what follows once the main loop has no worker left. startCycle asks afterMainLoop
// whether to go round again; for a synthetic full that may reserve one stream and add one collect
// file, which the next cycle runs. finish turns backupState, jobFailure, the workers' final
// statuses and the count of remaining collect files into one outcome, frees stream resources and
// ends the process. Both of its endings leave through exit, so whatever success and failure share
// has to come before them.
constexpr uint32_t kCollectFilesNotLocated = 0x6000055;
constexpr uint32_t kJobManagerUpdateFailed = 0x6000011;
constexpr int kCommitControlOperation = 13;
constexpr const char kVerifyHookName[] = "verifySyntheticFull.done";

bool isOneOf(uint64_t value, std::initializer_list<uint64_t> list) {
  for (uint64_t v : list)
    if (v == value) return true;
  return false;
}

}  // namespace

namespace workers {

// True lets startCycle test for another cycle, false ends it. A job that failed or was stopped is
// not verified, and its true starts nothing by itself, because startCycle also wants reserved
// streams and no failure.
bool ParentRun::afterMainLoop() {
  if (m_job.backupState == 1 && m_args.verifySyntheticFull && m_job.jobFailure == 0)
    return verifySyntheticFullBackup();
  return true;
}

// A synthetic full backup is verified against the index once; what the
// verification wants backed up again becomes one more collect file, run by
// one more worker. The hook file marks that the verification was done.
bool ParentRun::verifySyntheticFullBackup() {
  const std::string hook = std::string(m_job.collectFileDir) + "/" + kVerifyHookName;
  QX_LOG(2, m_jobId, "verifySyntheticFull hookFileName is '%s'", hook.c_str());
  if (access_utf(hook.c_str(), F_OK) == 0) {
    // The pass after the added collect file comes here: startReservedStreams has counted the
    // reservation of 1 down to 0, so the hook is removed and startCycle ends instead of verifying
    // again.
    if (m_args.numStreamsReserved == 0) {
      QX_LOG(0, m_jobId, "hook file exists and there is no data to backup. Deleting hook file");
      unlink_utf(hook.c_str());
      return false;
    }
    QX_LOG(0, m_jobId, "hook file exists, will not rerun verifySyntheticFull");
    return true;
  }

  // The name takes the number after maxCol, but maxCol itself is raised only once the verification
  // has produced a file with content, so a failed or empty verification leaves the counts as they
  // were.
  const std::string collect = MerrowBase::getCollectFileName(m_job.collectFileDir, m_job.collectFileName,
                                                              m_args.maxCol + 1, m_job.collectFileExtn);
  QX_LOG(0, m_jobId, "SyntheticFullCollectFileName '%s'", collect.c_str());
  QX_LOG(0, m_jobId, "Closing pipe line...");
  m_job.ClosePipeLine(0);
  m_job.CloseCollectFile(true);
  // The failures file is closed before it is published so that its buffered lines are written out;
  // the null pointer keeps it from being closed twice.
  if (m_job.failuresFile != nullptr) {
    fclose(m_job.failuresFile);
    m_job.failuresFile = nullptr;
  }
  m_job.helperStream.close();
  if (m_job.PublishFailuresFile() < 0) {
    // The verification would work from a list the job cannot rely on.
    m_job.jobFailure = 1;
    return leaveVerification();
  }

  const std::string failures = m_job.subclientInfo.failures;
  const char* client = QXPI_Focus::getFocusClientName(true);
  QX_LOG(0, m_jobId, "Calling verifySyntheticFull( %ld, %ld, %d, %lld, %s, %s, %s, %c, %s)",
         static_cast<long>(m_args.hiveMarkId), static_cast<long>(m_args.appId), m_args.backupType,
         static_cast<long long>(m_jobId), m_args.clientHostName, failures.c_str(), collect.c_str(), '/', client);
  std::string token = m_args.jobToken;
  if (!parseJobToken(token)) {
    token = constructJobToken(m_jobId, 0, 0, 0);
    QX_LOG(-1, m_jobId, "Failed to parse jobToken '%s'. Fake token '%s' is created.", m_args.jobToken, token.c_str());
  }
  if (!verifySyntheticFull(m_args.hiveMarkId, m_args.appId, m_args.backupType, token, m_args.clientHostName, failures,
                           collect, '/', client)) {
    QX_LOG(-1, m_jobId, "verifySyntheticFull failed");
    m_job.jobFailure = 1;
    return leaveVerification();
  }
  struct stat st;
  // The verification answers through this file: missing is a failure, empty means that nothing has
  // to be backed up again, and content becomes the added collect file.
  if (stat_utf(collect.c_str(), &st) != 0) {
    const int error = errno;
    QX_LOG(-1, m_jobId, "Unable create a hook file '%s' for verifySyntheticFull. error %d (%s)", hook.c_str(), error,
           strerror(error));
    m_job.jobFailure = 1;
    return leaveVerification();
  }
  if (st.st_size == 0) {
    QX_LOG(0, m_jobId, "New collect file size is 0. We will not process it, numCollectFiles=[%d]",
           m_job.numCollectFilesRemaining);
    return leaveVerification();
  }

  QX_LOG(0, m_jobId, "We will process a new collect file now...");
  // The reservation makes startCycle run once more. With maxCol and numCol at 3 and no file
  // remaining, the values become 4, 4 and 1, the restart entry gets number 4 and the phase text
  // says -maxcolnum 4 -numcol 4.
  m_args.numStreamsReserved = 1;
  ++m_args.maxCol;
  ++m_args.numCol;
  ++m_job.numCollectFilesRemaining;
  RestartInfo_t entry;
  memset(&entry, 0, sizeof entry);
  entry.collectNum = m_args.maxCol;
  m_job.restartList.push_back(entry);
  m_job.placeAddedCollect(entry);

  std::string text = "  -c 0 -maxcolnum " + std::to_string(m_args.maxCol) + " -numcol " + std::to_string(m_args.numCol);
  if (m_job.isCompleteWithError()) text += " -partialError ";
  QX_LOG(0, m_jobId, "merrow phase parameter(s) will be added with '%s'", text.c_str());
  if (QXBkpJobClient* job = m_job.jobObject) {
    if (job->concatPhaseParams(text, 2) != 1) {
      QX_LOG(0, m_jobId, "Error in setting the phase parameter(s) for merrow");
      notifyPhaseFailure("Error notifying Job Manager of phase failure.");
      m_job.jobFailure = 1;
      return leaveVerification();
    }
    if (job->updateInfo(false, nullptr) != 1) {
      // The job manager does not know of the new collect file: the job must
      // not go on to report success.
      QX_LOG(0, m_jobId, "Error in updating the phase parameter(s) for merrow.");
      notifyPhaseFailure("Error notifying job manager of phase failure.");
      m_job.jobFailure = 1;
      return leaveVerification();
    }
  }
  QX_LOG(0, m_jobId, "verifySyntheticFull done. Creating hook file...");
  // The hook is made after the job manager has accepted the new counts. Made earlier, it would let
  // a later run skip the verification although the added file was never recorded.
  FILE* file = fopen_utf(hook.c_str(), "w");
  if (file == nullptr) {
    const int error = errno;
    QX_LOG(-1, m_jobId, "Unable create a hook file '%s' for verifySyntheticFull. error %d (%s)", hook.c_str(), error,
           strerror(error));
    m_job.jobFailure = 1;
    return leaveVerification();
  }
  fclose(file);
  m_args.restartOffset = -1;
  m_job.prepareForNewBackup(true);
  return true;
}

// True while collect files remain, even after a failure; startCycle then stops by itself because
// jobFailure is set.
bool ParentRun::leaveVerification() { return m_job.numCollectFilesRemaining != 0; }

void ParentRun::finish() {
  QX_LOG(0, m_jobId, "Exiting main collect processing loop...");
  MerrowUNIX* companion = m_job.unixCompanion;
  const uint64_t type = m_job.getAppType();
  const bool indexV2 = companion != nullptr && companion->IsIndexV2Enabled();
  // The index call stands last in the condition, so it runs only for a listed type with index V2
  // and no block-level backup. Its failure clears backupState, which also skips saveMetaData and
  // leads to finishFailed.
  if (m_job.backupState == 1 && !m_job.dbArchive && companion != nullptr && !companion->GetBlockLevelBackup() &&
      indexV2 && isOneOf(type, {3, 5, 22, 37, 61, 62, 80, 103, 104, 125, 128, 135}) &&
      m_job.addBrowseablePathToIndex() != 0) {
    QX_LOG(-1, m_jobId, "failed to add browsable path to tape Index for appType %lu", static_cast<unsigned long>(type));
    m_job.backupState = 0;
    m_job.jobFailure = 1;
  }
  if (m_job.backupState != 0 && m_job.IsUseIncrImageMode() && indexV2 && m_args.bCatalogBkp) m_job.saveMetaData();
  releaseSnapshots();
  // finishSucceeded does not return, whatever it finds, so finishFailed is reached only when this
  // test is false.
  if (m_job.backupState == 1 && m_job.jobFailure == 0) finishSucceeded();
  finishFailed();
}

// Every worker ended and nothing failed so far: the job succeeds when every
// stream completed and every collect file was handed out.
void ParentRun::finishSucceeded() {
  for (const ChildInfo_t& entry : m_job.childList) {
    // -3 is a completed stream. The loop goes on after the first other status so that each
    // incomplete worker is logged.
    if (entry.status == -3) continue;
    QX_LOG(-1, m_jobId, "Stream Child=<%d> did not complete successfully\n", entry.pid);
    m_job.jobFailure = 1;
  }
  MerrowUNIX& companion = *m_job.unixCompanion;
  const int32_t remaining = m_job.numCollectFilesRemaining;
  const bool vtl = companion.ibmiVTLBackup || companion.vtlDRBackup;
  // Two files left over give jobFailure 2 and a pending cause at the job manager, while a count of
  // -1 is only logged and the job still succeeds. Jobs with ibmiVTLBackup or vtlDRBackup skip the
  // test.
  if (m_job.jobFailure == 0 && remaining != 0 && !vtl) {
    if (remaining > 0) {
      QX_LOG(-1, m_jobId, "Could not locate <%d> Collect File[s] - The Backup shall be restarted from the scan Phase\n",
             remaining);
      if (m_job.jobObject != nullptr)
        m_job.jobObject->setPendingCauseAndEvent(kCollectFilesNotLocated, 6, nullptr, false, 300);
      m_job.jobFailure = 2;
    } else {
      QX_LOG(0, m_jobId, "Could not locate <%d> Collect File[s] - Will ignore this as we processed all files\n",
             remaining);
    }
  }
  if (m_job.jobFailure != 0) {
    QX_LOG(-1, m_jobId, "Backup Failed");
    QX_LOG(0, m_jobId, "Freeing all the resourceId's");
    if (m_job.getAppType() == 128) {
      m_job.freeAllStreams();
    } else {
      companion.UnmountResource(0);
      if (m_job.jobObject != nullptr) m_job.jobObject->freeStreams(0, false);
    }
    m_job.dumpStats();
    exit(1);
  }

  QX_LOG(0, m_jobId, "Successful completion of the Backup");
  // On success the last stream resource is kept, except for type 128, which gives back all of
  // them.
  releaseResources(m_job.getAppType() != 128);
  if (m_args.readDisk == 1) {
    uint64_t files = 0, bytes = 0;
    for (const ChildInfo_t& entry : m_job.childList) {
      files += entry.numFiles;
      bytes += entry.totSize;
    }
    const bool megabytes = bytes > 1048576;
    QX_LOG(0, m_jobId, "Updating counters for Performance Job. numFiles = [%lld], totSize =  [%.2f]%s",
           static_cast<long long>(files), static_cast<double>(bytes) / (megabytes ? 1048576.0 : 1024.0),
           megabytes ? "MB" : "KB");
    if (QXBkpJobClient* job = m_job.jobObject) {
      job->setUnCompBytesToAdd(bytes);
      job->setFilesSoFar(files);
      // A refused update is reported but does not change the outcome: the process still ends with
      // 0.
      if (job->updateInfo(false, nullptr) != 1) {
        m_job.jobEvent.MinorEvent(kJobManagerUpdateFailed, 0, 0);
        QX_LOG(-1, m_jobId, "[%lld] failed to updateinfo with jm service", static_cast<long long>(m_jobId));
      }
    }
  }
  m_job.dumpStats();
  exit(0);
}

void ParentRun::finishFailed() {
  QX_LOG(-1, m_jobId, "Backup Failed");
  // The stop request the main loop saw, if any, with its control operation.
  const bool commit = m_lastControlOperation == kCommitControlOperation;
  if (m_job.getAppType() == 128) {
    QX_LOG(0, m_jobId, "Documentum AppType, freeing all but one resourceId's.");
    m_job.freeAllStreams();
  } else if (commit) {
    m_job.notifyAndCloseIndex();
    QX_LOG(0, m_jobId, "Index closed for Commit Job.");
    QX_LOG(0, m_jobId, "Job Commit received, freeing all but one resourceId's.");
    m_job.freeAllStreams();
  } else {
    QX_LOG(0, m_jobId, "Freeing all resourceId's.");
    releaseResources(false);
  }
  m_job.dumpStats();
  exit(1);
}

// Unqualified exit calls in ParentRun's methods come to this one, not to the C library's, and so
// pass through exitHere. The callers count on not coming back, and the abort holds that even if
// exitHere returned.
void ParentRun::exit(int exitCode) {
  m_job.exitHere(exitCode);
  abort();  // exitHere ends the process
}

// Erasing moves the next id into place i, so i advances only past ids that are not positive. From
// 5, 0, 7 with `keepLast`, 5 is freed and 0 and 7 stay; without it 7 is freed too and 0 stays.
void ParentRun::releaseResources(bool keepLast) {
  std::vector<int32_t>& resources = m_job.streamResources;
  for (size_t i = 0; i < resources.size() && !(keepLast && i + 1 == resources.size());) {
    const int32_t id = resources[i];
    if (id <= 0) {
      ++i;
      continue;
    }
    QX_LOG(0, m_jobId, "Freeing the resourceId=<%d>", id);
    m_job.unixCompanion->UnmountResource(id);
    if (m_job.jobObject != nullptr) m_job.jobObject->freeStreams(id, false);
    resources.erase(resources.begin() + static_cast<long>(i));
  }
}

}  // namespace workers

void MerrowBase::dumpStats() {
  uint64_t files = 0, bytes = 0;
  for (const ChildInfo_t& entry : childList) {
    files += entry.numFiles;
    bytes += entry.totSize;
  }
  if (unixCompanion != nullptr) unixCompanion->totalFiles = files;
  // The average is 0 when there are no files; otherwise the division drops the rest, so 1005 bytes
  // in 10 files average 100.
  QX_LOG(0, bkArgs.jobId, "STATISTICS: %llu files, %llu bytes, %llu average size", static_cast<unsigned long long>(files),
         static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(files != 0 ? bytes / files : 0));
  if (!isStatusWithHoleTotals(getAppType()) || unixCompanion == nullptr) return;
  QX_LOG(0, bkArgs.jobId, "Total Size of Holes detected in job is %llu bytes",
         static_cast<unsigned long long>(unixCompanion->GetTotalHoleSize()));
  if (unixCompanion->GetTotalExtentBackedUpFiles() != 0)
    QX_LOG(0, bkArgs.jobId, "Total Files backed up as Extents in Job are %llu",
           static_cast<unsigned long long>(unixCompanion->GetTotalExtentBackedUpFiles()));
}
