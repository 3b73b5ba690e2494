// A worker's side of collect-file dispatch: receiving the next assignment
// from the parent (switching the archive pipeline when the assignment
// belongs to another archive) and moving from one collect file to the next.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "HardLinkManager.h"
#include "IBackupItemCallbackInterface.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "ParentWatch.h"
#include "SplitConfig.h"
#include "qx/archive.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/read_stream.h"
#include "qx/strings.h"

namespace {

// The collect number whose restart context this process set last; -1 until
// one is set.
int32_t m_nLastRestartContextCollect = -1;

// Code of the pending cause and event raised when a collect file cannot be
// used.
constexpr uint32_t kCollectFileUnusable = 0x600000B;

// Times one move to the next collect file on counter 11 of the per-file
// object (when one is attached): stopped when the move ends well (next
// collect file open, or no more work), cancelled when it fails.
class OpenNextTimer {
 public:
  explicit OpenNextTimer(MerrowFile* file) : m_counters(file != nullptr ? &file->mCounters : nullptr) {
    if (m_counters != nullptr) m_counters->StartPerfCounter(kName, MerrowFile::PC_OPEN_NEXT_COLLECT);
  }
  ~OpenNextTimer() {
    if (m_counters != nullptr) m_counters->CancelPerfCounter(kName, MerrowFile::PC_OPEN_NEXT_COLLECT);
  }
  OpenNextTimer(const OpenNextTimer&) = delete;
  OpenNextTimer& operator=(const OpenNextTimer&) = delete;

  // Stops the counter and returns `result`.
  int done(int result) {
    if (m_counters != nullptr) m_counters->StopPerfCounter(kName, MerrowFile::PC_OPEN_NEXT_COLLECT, 0);
    m_counters = nullptr;
    return result;
  }

 private:
  static constexpr const char* kName = "::openNextCollectFile";
  PerfCounter* m_counters;
};

bool parentRuns(MerrowBase& job) {
  if (!parentGone(job.parentPid)) return true;
  QX_LOG(-1, job.bkArgs.jobId, "Parent Process=<%d> is not Running.", job.parentPid);
  job.backupState = 0;
  return false;
}

void raiseCollectFileUnusable(MerrowBase& job, const std::string& path, int error, const char* text) {
  if (job.jobObject == nullptr) return;
  *job.jobObject << path << error << text;
  job.jobObject->setPendingCauseAndEvent(kCollectFileUnusable, 6, nullptr, false, 300);
}

// The first non-empty line of a GreenPlum collect file names the archive
// file: the text after its last "/", and for a "%GPDB%" line cut at its
// first ":" with the text up to the last ":" kept as the database suffix.
int takeGreenPlumArchiveName(MerrowBase& job, const std::string& path) {
  const int64_t jobId = job.bkArgs.jobId;
  MerrowUNIX& companion = *job.unixCompanion;
  qx::ReadStream in(path.c_str());
  if (!in.is_open()) {
    const int error = errno;
    QX_LOG(-1, jobId, "Opening Collect file [%s] failed with an error [%d]", path.c_str(), error);
    raiseCollectFileUnusable(job, path, error, strerror(error));
    return -1;
  }
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    FXString::Trim(line, " \t\r\n");
    if (!line.empty()) {
      found = true;
      break;
    }
    QX_LOG(6, jobId, "Found emty line in collect file");
  }
  if (!found) {
    QX_LOG(-1, jobId, "Collect file [%s] is empty", path.c_str());
    if (job.jobObject != nullptr) {
      *job.jobObject << path << " is empty ";
      job.jobObject->setPendingCauseAndEvent(kCollectFileUnusable, 6, nullptr, false, 300);
    }
    return -1;
  }
  in.close();
  const size_t slash = line.rfind('/');
  if (slash != std::string::npos && slash + 1 < line.size()) {
    line = line.substr(slash + 1);
    if (line.find("%GPDB%") != std::string::npos) {
      const size_t first = line.find(':');
      if (first != std::string::npos) {
        const size_t last = line.rfind(':');
        companion.greenplumTimestamp =
            last == first ? line.substr(first + 1) : line.substr(first + 1, last - first - 1);
        line.erase(first);
      }
      line += "_JobResults" + companion.greenplumTimestamp;
    }
  }
  companion.archiveFileName = line;
  job.createArgs.name = line;
  return 0;
}

// The archive file name of a new archive file: the companion's, or for a
// snap-to-tape job of application type 62 without index checkpoints the
// first usable archive file the job already has.
void chooseArchiveFileName(MerrowBase& job) {
  MerrowUNIX& companion = *job.unixCompanion;
  job.createArgs.name = companion.archiveFileName;
  if (!(job.bkArgs.bSnap2TapeBkp && job.getAppType() == 62 && !companion.indexCheckPoint)) return;
  GetArchFileListForJobArgsCC_t listArgs;
  listArgs.hivemarkId = job.bkArgs.hiveMarkId;
  listArgs.jobId = strtoull(job.bkArgs.snapJID, nullptr, 10);
  listArgs.archiveKinds.push_back(1);
  listArgs.reserved = 0;
  std::vector<GetArchFileListForJobRetCC_t> rows;
  if (ArMgrClientAPI::getArchFileListForJob(&listArgs, rows) != 0) {
    QX_LOG(1, job.bkArgs.jobId, "getArchFileListByJob returned no arch files");
    return;
  }
  for (const GetArchFileListForJobRetCC_t& row : rows) {
    if (!row.selected) continue;
    job.createArgs.name = row.name.size() < 2 ? std::string("Not named") : row.name;
    return;
  }
}

// With the hard-link feature: loads the merged split configuration once
// and, unless Indexing v2 keeps one archive file open, gives a hard-link
// collect file an archive file of its own (closed after it).
void bracketHardLinkCollectFile(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  const int32_t collectNum = job.childInfo.collectNum;
  if (!job.mergedSplitConfigLoaded) {
    job.subclientDir();
    job.mergedSplitConfig.clear();
    QX_LOG(0, jobId, "collectFileDir <%s> <%s>", job.collectFileDir, job.subclientInfo.subclientDir);
    ReadMergedSplitConfigFileMap(&job.jobEvent,
                                 HardLinkManager::GenerateMergedSplitConfigFileName(job.subclientInfo.subclientDir),
                                 job.mergedSplitConfig);
    job.mergedSplitConfigLoaded = !job.mergedSplitConfig.empty();
  }
  QX_LOG(0, jobId, "+++++++++++++collectNum=<%d> By Child=<%d>", collectNum, job.childInfo.pid);
  if (job.unixCompanion->indexV2Enabled) {
    QX_LOG(1, jobId, "AFile will remain open for HL when IndexV2 is enabled.");
    return;
  }
  for (const auto& volume : job.mergedSplitConfig) {
    if (std::none_of(volume.second.begin(), volume.second.end(), IfHardLinkCollectFile(collectNum))) continue;
    QX_LOG(0, jobId, "+++++++++++++should close archive file after Processing hard link collectNum=<%d> By Child=<%d>",
           collectNum, job.childInfo.pid);
    job.newArchiveFilePending = true;
    return;
  }
}

// A job whose archive pipeline records the collect file being worked on:
// not one without a pipeline (catalog, VTL and no-pipeline jobs) nor a
// GreenPlum job.
bool keepsRestartContext(const MerrowBase& job) {
  const MerrowUNIX& companion = *job.unixCompanion;
  const bool pipelineLess = job.bkArgs.bCatalogBkp || companion.ibmiVTLBackup || companion.catalogWithoutPipeline;
  return !pipelineLess && !companion.greenplum && job.archive != nullptr;
}

// Closes the archive file that brackets the collect file just done (GreenPlum
// jobs, hard-link collect files). 0, or -1 (backupState 0) when it cannot be
// closed.
int closeBracketedArchiveFile(MerrowBase& job) {
  if (!job.newArchiveFilePending) return 0;
  const int64_t jobId = job.bkArgs.jobId;
  if (job.archive == nullptr) {
    job.newArchiveFilePending = false;
    QX_LOG(0, jobId,
           "+++++++++++++Archive is NULL though wanted to close archive file after processing hard link "
           "collectNum=<%d> By Child=<%d>",
           job.childInfo.collectNum, job.childInfo.pid);
    return 0;
  }
  QX_LOG(0, jobId, "closing archive file for hard link collectNum=<%d> By Child=<%d>", job.childInfo.collectNum,
         job.childInfo.pid);
  const int closed = job.archive->closeAfile();
  if (closed == 0) return 0;
  job.jobEvent << closed;
  job.jobEvent.MajorEvent(0x6000016, 0, 0);
  QX_LOG(-1, jobId, "failed archive->closeAfile [%d]", closed);
  job.newArchiveFilePending = false;
  job.backupState = 0;
  return -1;
}

// Makes the assigned collect file the current one and opens it, afresh or
// at its restart offset. 0, or -1 (backupState 0) when it cannot be opened
// or resumed.
int openAssignedCollectFile(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  const std::string path = MerrowBase::getCollectFileName(job.collectFileDir, job.collectFileName,
                                                          job.childInfo.collectNum, job.collectFileExtn);
  job.currCollectFile = path;
  if (path.size() >= sizeof job.subclientInfo.collect) {
    QX_LOG(-1, jobId, "Failed to open collect file %s", path.c_str());
    job.backupState = 0;
    return -1;
  }
  strcpy(job.subclientInfo.collect, path.c_str());

  const bool resume = job.bkArgs.restartOffset != -1;
  if (!resume) job.prepareForNewBackup(true);
  if (!job.OpenCollectFile(path)) {
    const int error = errno;
    raiseCollectFileUnusable(job, path, error, strerror(error));
    QX_LOG(-1, jobId, "Failed to open collect file %s", path.c_str());
    job.backupState = 0;
    if (job.getAppType() == 128) job.SendDocumentumMessage("FAIL");
    return -1;
  }
  if (!resume) return 0;
  if (job.prepareForRestart(true) != 0) {
    // A collect file not positioned at its restart offset would be read from
    // a failed stream and look finished: its items would be skipped.
    QX_LOG(-1, jobId, "Failed to resume collect file %s at offset %lld", path.c_str(),
           static_cast<long long>(job.bkArgs.restartOffset));
    job.backupState = 0;
    job.CloseCollectFile(true);
    return -1;
  }
  if (job.getAppType() == 128 && job.merrowfile != nullptr) job.merrowfile->SetDocumentumSAName(job.documentumSAName);
  return 0;
}

// Records the collect file now worked on as the archive's restart context
// (a Salesforce job only when it changed). 0, or -1 (backupState 0, the
// collect file closed) when the archive refuses.
int setRestartContext(MerrowBase& job) {
  const int32_t collectNum = job.childInfo.collectNum;
  if (!keepsRestartContext(job) || (job.IsSalesforceOZU() && collectNum == m_nLastRestartContextCollect)) return 0;
  m_nLastRestartContextCollect = collectNum;
  if (job.archive->SetRestartContext(static_cast<uint32_t>(collectNum)) == 0) return 0;
  QX_LOG(-1, job.bkArgs.jobId, "Failed to set the Restart Context for CollectFileNumber=%d.", collectNum);
  job.backupState = 0;
  job.CloseCollectFile(true);
  return -1;
}

}  // namespace

int MerrowBase::createAssignedArchiveFile() {
  applyClientCreationTime();
  int64_t createTime = 0;
  if (createArchiveFile(&createTime) != 0) return -1;
  resourceId = archive->GetResourceConsumerId();
  return 0;
}

// Closes the pipeline and, unless the job runs without one, sets it up again
// and creates an archive file for the assignment; tells the parent the new
// resource id.
int MerrowBase::switchArchive(int32_t previousArchiveId) {
  const int64_t jobId = bkArgs.jobId;
  const RestartInfo_t& assignment = currRestartInfo;
  MerrowUNIX& companion = *unixCompanion;
  QX_LOG(0, jobId, "Received collectNum %d with archiveID %d. Previous archiveID is %d.", assignment.collectNum,
         assignment.arhciveID, previousArchiveId);
  QX_LOG(0, jobId, "Closing pipeline to change archive type.");
  if (ClosePipeLine(0) != 0) {
    QX_LOG(-1, jobId, "Unable close pipeline");
    return -1;
  }
  if (bkArgs.bCatalogBkp) {
    QX_LOG(0, jobId, "Catalog Backup COLLECT info +++++++++++++++++%d %s+++++++++++++", assignment.collectNum,
           assignment.archiveType != 0 ? "Log" : "Data");
    return 0;
  }
  if (companion.ibmiVTLBackup) {
    QX_LOG(0, jobId, "IBMi VTL Backup collect #%d %s", assignment.collectNum,
           assignment.archiveType != 0 ? "Log" : "Data");
    return 0;
  }

  switch (getAppType()) {
    case 5: case 22: case 61: case 62: case 80: case 103: case 104: case 125: case 126: case 135:
      pipelineArgs.useIndexing = 1;
      QX_LOG(0, jobId, "Setting useIndexing to 1");
      break;
    default:
      break;
  }
  if (companion.distributedAgent && companion.resourceConsumerId != -1)
    archive->setClientToken(companion.resourceConsumerId);
  QX_LOG(0, jobId, "going to setup pipeline through qxarchive");
  if (archive->setupPipeline(&pipelineArgs, "", nullptr) != 0) {
    QX_LOG(-1, jobId, "failed pipeline setup: %s", archive->GetLastError().AsString().c_str());
    backupState = 0;
    return 1;
  }
  QX_LOG(0, jobId, "back from pipeline setup");
  if (companion.itemCallback != nullptr) {
    const std::string server = archive->GetMangledVQName();
    companion.itemCallback->setStorageServerName(server);
    QX_LOG(3, jobId, "After pipeline call back [%s] ", server.c_str());
  }
  QX_LOG(1, jobId, "COLLECT info+++++++++++++++++%d %s+++++++++++++", assignment.collectNum,
         assignment.archiveType != 0 ? "Log" : "Data");

  chooseArchiveFileName(*this);
  createArgs.reserved1 = 0;
  createArgs.backupType = static_cast<uint64_t>(bkArgs.backupType);
  createArgs.dataType = assignment.archiveType == 1 ? 4 : 1;
  createArgs.createOption = companion.greenplum ? 0 : 1;
  QX_LOG(0, jobId, "Calling QXArchive::create()");
  if (createAssignedArchiveFile() != 0) return -1;
  if (parentPid != 0) {
    QX_LOG(0, jobId, "Informing parent about resourceId = <%d>", resourceId);
    ChildMsg_t message = {MSG_RESOURCE_ID, resourceId};
    if (writeAll(childInfo.fdWrite, &message, sizeof message, QX_TRANSFER_WAIT) < 1)
      QX_LOG(-1, jobId, "Failed to inform the Parent=<%d> about the resourceId=<%d>", parentPid, resourceId);
  }
  return 0;
}

int MerrowBase::receiveNextCollectFile() {
  const int64_t jobId = bkArgs.jobId;
  if (!parentRuns(*this)) return -1;

  QX_LOG(0, jobId, "Requesting next collect file");
  memset(&currRestartInfo, 0, sizeof currRestartInfo);
  if (readAll(childInfo.fdRead, &currRestartInfo, sizeof currRestartInfo, QX_TRANSFER_WAIT) !=
      static_cast<int>(sizeof currRestartInfo)) {
    // A closed or broken socket is a lost parent, never "no more work".
    QX_LOG(-1, jobId, "Failed to receive the next collect file from the Parent=<%d>, errno=<%d>", parentPid, errno);
    memset(&currRestartInfo, 0, sizeof currRestartInfo);
    backupState = 0;
    return -1;
  }
  if (currRestartInfo.arhciveID == -1) currRestartInfo.arhciveID = 0;
  const int32_t collectNum = currRestartInfo.collectNum;
  childInfo.collectNum = collectNum;
  childInfo.status = currRestartInfo.offset;
  childInfo.pid = getpid();

  if (unixCompanion->greenplum && collectNum != 0) {
    newArchiveFilePending = true;
    const std::string path = getCollectFileName(collectFileDir, collectFileName, collectNum, collectFileExtn);
    if (takeGreenPlumArchiveName(*this, path) != 0) return -1;
  }

  const int32_t previousArchiveId = childInfo.archiveID;
  bool switchDue = false;
  if (previousArchiveId == -1) {
    childInfo.archiveID = currRestartInfo.arhciveID;
  } else {
    const bool otherArchive =
        previousArchiveId != currRestartInfo.arhciveID || childInfo.archiveType != currRestartInfo.archiveType;
    switchDue = (getAppType() == 124 && collectNum > 0) ||
                (collectNum > 0 && currRestartInfo.arhciveID > 0 && otherArchive);
  }
  if (switchDue && archive != nullptr) {
    const int switched = switchArchive(previousArchiveId);
    if (switched != 0) return switched;
  }

  childInfo.archiveID = currRestartInfo.arhciveID;
  childInfo.archiveType = currRestartInfo.archiveType;
  QX_LOG(0, jobId, "Received collectNum=<%d> offset=<%d> from the Parent=<%d> to the Child=<%d>, arhciveID=<%d>",
         collectNum, currRestartInfo.offset, parentPid, childInfo.pid, currRestartInfo.arhciveID);

  if (collectNum == 0) {
    QX_LOG(0, jobId, "Parent=<%d> has no more files for the Child=<%d> to proccess.", parentPid, childInfo.pid);
  } else if (newArchiveFilePending) {
    QX_LOG(0, jobId, "creating archive file for collectNum=<%d> By Child=<%d>", collectNum, childInfo.pid);
    if (archive != nullptr) {
      if (createAssignedArchiveFile() != 0) return -1;
    } else {
      QX_LOG(0, jobId,
             "+++++++++++++Archive is NULL though wanted to open archive file for processing collectNum=<%d> By "
             "Child=<%d>",
             collectNum, childInfo.pid);
    }
  }
  newArchiveFilePending = false;

  if (HardLinkManager::HardLinkFeatureSupported()) bracketHardLinkCollectFile(*this);

  bkArgs.restartOffset = currRestartInfo.offset > 0 ? currRestartInfo.offset : -1;
  if (unixCompanion->greenplum && collectNum != 0) newArchiveFilePending = true;
  return 0;
}

int MerrowBase::openNextCollectFile() {
  const int64_t jobId = bkArgs.jobId;
  if (childInfo.collectNum == 0) return 1;
  if (!parentRuns(*this)) return -1;
  OpenNextTimer timer(merrowfile);
  if (closeBracketedArchiveFile(*this) != 0) return -1;

  ChildMsg_t done = {MSG_COLLECT_DONE, childInfo.collectNum};
  if (writeAll(childInfo.fdWrite, &done, sizeof done, QX_TRANSFER_WAIT) < 1) {
    QX_LOG(-1, jobId, "failed to send request for the next collect file; currCollectNum=<%d> errno =<%d>",
           childInfo.collectNum, errno);
    backupState = 0;
    return -1;
  }
  // A pipeline that could not be set up again (1) ends the stream as
  // failed, like any other failure to take the assignment.
  if (receiveNextCollectFile() != 0) return -1;

  const int32_t collectNum = childInfo.collectNum;
  if (collectNum == 0) {
    if (keepsRestartContext(*this) && archive->SetRestartContext(0xFFFFFFFF) != 0) {
      QX_LOG(-1, jobId, "Failed to close the current Restart Context.");
      backupState = 0;
      return -1;
    }
    return timer.done(1);
  }
  if (proxyClient) {
    QX_LOG(0, jobId, "it is proxy client do not open collect file.");
    return timer.done(0);
  }
  if (openAssignedCollectFile(*this) != 0 || setRestartContext(*this) != 0) return -1;
  QX_LOG(0, jobId, "Opened the next collect file=<%s>", currCollectFile.c_str());
  return timer.done(0);
}
