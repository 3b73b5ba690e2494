// A worker's side of collect-file dispatch: receiving the next assignment
// from the parent (switching the archive pipeline when the assignment
// belongs to another archive) and moving from one collect file to the next.

#include <signal.h>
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
#include "SplitConfig.h"
#include "qx/archive.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/strings.h"

namespace {

// The collect number whose restart context this process set last; -1 until
// one is set.
int32_t m_nLastRestartContextCollect = -1;

// Code of the pending cause and event raised when a collect file cannot be
// used.
constexpr uint32_t kCollectFileUnusable = 0x600000B;

bool parentRuns(MerrowBase& job) {
  if (kill(job.parentPid, 0) == 0) return true;
  QX_LOG(-1, job.bkArgs.jobId, "Parent Process=<%d> is not Running.", job.parentPid);
  job.backupState = 0;
  return false;
}

// Jobs without an archive pipeline keep no restart context.
bool isPipelineLess(const MerrowBase& job) {
  return job.bkArgs.bCatalogBkp || job.unixCompanion->ibmiVTLBackup || job.unixCompanion->catalogWithoutPipeline;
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
  std::ifstream in(path.c_str());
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

// Creates an archive file with createArgs as they stand. Returns 0, or -1
// (backupState 0) when the archive refuses.
int createAssignedArchiveFile(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  MerrowUNIX& companion = *job.unixCompanion;
  if (companion.useCTimeForArchiveFile && companion.ctimeForArchiveFile != 0) {
    job.createArgs.flags |= 0x40400;
    job.archive->SetArchiveFileCreationTime(companion.ctimeForArchiveFile);
    QX_LOG(0, jobId, "Setting archfile createTime from client side to [%lld] archfileFlag [%lu]",
           static_cast<long long>(companion.ctimeForArchiveFile), static_cast<unsigned long>(job.createArgs.flags));
  }
  CreateRet_t created;
  if (job.archive->create(&job.createArgs, &created) != 0) {
    QX_LOG(-1, jobId, "failed carchive create");
    job.backupState = 0;
    return -1;
  }
  job.resourceId = job.archive->GetResourceConsumerId();
  if (companion.itemCallback != nullptr) {
    companion.itemCallback->setArchiveFileId(created.archiveFileId);
    QX_LOG(3, jobId, "After Archfile file call back [%u:%u:%u]", created.archiveFileId.hiveMarkId,
           created.archiveFileId.aGroupNumber, created.archiveFileId.aFileNumber);
  }
  return 0;
}

// Closes the pipeline and, unless the job runs without one, sets it up again
// and creates an archive file for the assignment in currRestartInfo; tells
// the parent the new resource id. Returns 0, -1 on failure, 1 when the
// pipeline could not be set up again.
int switchArchive(MerrowBase& job, int32_t previousArchiveId) {
  const int64_t jobId = job.bkArgs.jobId;
  const RestartInfo_t& assignment = job.currRestartInfo;
  MerrowUNIX& companion = *job.unixCompanion;
  QX_LOG(0, jobId, "Received collectNum %d with archiveID %d. Previous archiveID is %d.", assignment.collectNum,
         assignment.arhciveID, previousArchiveId);
  QX_LOG(0, jobId, "Closing pipeline to change archive type.");
  if (job.ClosePipeLine(0) != 0) {
    QX_LOG(-1, jobId, "Unable close pipeline");
    return -1;
  }
  if (job.bkArgs.bCatalogBkp) {
    QX_LOG(0, jobId, "Catalog Backup COLLECT info +++++++++++++++++%d %s+++++++++++++", assignment.collectNum,
           assignment.archiveType != 0 ? "Log" : "Data");
    return 0;
  }
  if (companion.ibmiVTLBackup) {
    QX_LOG(0, jobId, "IBMi VTL Backup collect #%d %s", assignment.collectNum,
           assignment.archiveType != 0 ? "Log" : "Data");
    return 0;
  }

  switch (job.getAppType()) {
    case 5: case 22: case 61: case 62: case 80: case 103: case 104: case 125: case 126: case 135:
      job.pipelineArgs.useIndexing = 1;
      QX_LOG(0, jobId, "Setting useIndexing to 1");
      break;
    default:
      break;
  }
  if (companion.distributedAgent && companion.resourceConsumerId != -1)
    job.archive->setClientToken(companion.resourceConsumerId);
  QX_LOG(0, jobId, "going to setup pipeline through qxarchive");
  if (job.archive->setupPipeline(&job.pipelineArgs, "", nullptr) != 0) {
    QX_LOG(-1, jobId, "failed pipeline setup");
    job.backupState = 0;
    return 1;
  }
  QX_LOG(0, jobId, "back from pipeline setup");
  if (companion.itemCallback != nullptr) {
    const std::string server = job.archive->GetMangledVQName();
    companion.itemCallback->setStorageServerName(server);
    QX_LOG(3, jobId, "After pipeline call back [%s] ", server.c_str());
  }
  QX_LOG(1, jobId, "COLLECT info+++++++++++++++++%d %s+++++++++++++", assignment.collectNum,
         assignment.archiveType != 0 ? "Log" : "Data");

  chooseArchiveFileName(job);
  job.createArgs.reserved1 = 0;
  job.createArgs.backupType = static_cast<uint64_t>(job.bkArgs.backupType);
  job.createArgs.dataType = assignment.archiveType == 1 ? 4 : 1;
  job.createArgs.createOption = companion.greenplum ? 0 : 1;
  QX_LOG(0, jobId, "Calling QXArchive::create()");
  if (createAssignedArchiveFile(job) != 0) return -1;
  if (job.parentPid != 0) {
    QX_LOG(0, jobId, "Informing parent about resourceId = <%d>", job.resourceId);
    ChildMsg_t message = {MSG_RESOURCE_ID, job.resourceId};
    if (writeAll(job.childInfo.fdWrite, &message, sizeof message, QX_TRANSFER_WAIT) < 1)
      QX_LOG(-1, jobId, "Failed to inform the Parent=<%d> about the resourceId=<%d>", job.parentPid, job.resourceId);
  }
  return 0;
}

}  // namespace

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
    switchDue = (getAppType() == 124 && collectNum > 0) ||
                (collectNum > 0 && currRestartInfo.arhciveID > 0 &&
                 (previousArchiveId != currRestartInfo.arhciveID || childInfo.archiveType != currRestartInfo.archiveType));
  }
  if (switchDue && archive != nullptr) {
    const int switched = switchArchive(*this, previousArchiveId);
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
      if (createAssignedArchiveFile(*this) != 0) return -1;
    } else {
      QX_LOG(0, jobId,
             "+++++++++++++Archive is NULL though wanted to open archive file for processing collectNum=<%d> By "
             "Child=<%d>",
             collectNum, childInfo.pid);
    }
  }
  newArchiveFilePending = false;

  if (HardLinkManager::HardLinkFeatureSupported()) {
    if (!mergedSplitConfigLoaded) {
      subclientDir();
      mergedSplitConfig.clear();
      QX_LOG(0, jobId, "collectFileDir <%s> <%s>", collectFileDir, subclientInfo.subclientDir);
      ReadMergedSplitConfigFileMap(&jobEvent, HardLinkManager::GenerateMergedSplitConfigFileName(subclientInfo.subclientDir),
                                   mergedSplitConfig);
      mergedSplitConfigLoaded = !mergedSplitConfig.empty();
    }
    QX_LOG(0, jobId, "+++++++++++++collectNum=<%d> By Child=<%d>", collectNum, childInfo.pid);
    if (unixCompanion->indexV2Enabled) {
      QX_LOG(1, jobId, "AFile will remain open for HL when IndexV2 is enabled.");
    } else {
      for (const auto& volume : mergedSplitConfig) {
        if (std::none_of(volume.second.begin(), volume.second.end(), IfHardLinkCollectFile(collectNum))) continue;
        QX_LOG(0, jobId, "+++++++++++++should close archive file after Processing hard link collectNum=<%d> By Child=<%d>",
               collectNum, childInfo.pid);
        newArchiveFilePending = true;
        break;
      }
    }
  }

  bkArgs.restartOffset = currRestartInfo.offset > 0 ? currRestartInfo.offset : -1;
  if (unixCompanion->greenplum && collectNum != 0) newArchiveFilePending = true;
  return 0;
}

int MerrowBase::openNextCollectFile() {
  const int64_t jobId = bkArgs.jobId;
  if (childInfo.collectNum == 0) return 1;
  if (!parentRuns(*this)) return -1;

  if (newArchiveFilePending) {
    if (archive != nullptr) {
      QX_LOG(0, jobId, "closing archive file for hard link collectNum=<%d> By Child=<%d>", childInfo.collectNum,
             childInfo.pid);
      const int closed = archive->closeAfile();
      if (closed != 0) {
        jobEvent << closed;
        jobEvent.MajorEvent(0x6000016, 0, 0);
        QX_LOG(-1, jobId, "failed archive->closeAfile [%d]", closed);
        newArchiveFilePending = false;
        backupState = 0;
        return -1;
      }
    } else {
      newArchiveFilePending = false;
      QX_LOG(0, jobId,
             "+++++++++++++Archive is NULL though wanted to close archive file after processing hard link "
             "collectNum=<%d> By Child=<%d>",
             childInfo.collectNum, childInfo.pid);
    }
  }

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
  const bool keepsRestartContext = !isPipelineLess(*this) && !unixCompanion->greenplum && archive != nullptr;
  if (collectNum == 0) {
    if (keepsRestartContext && archive->SetRestartContext(0xFFFFFFFF) != 0) {
      QX_LOG(-1, jobId, "Failed to close the current Restart Context.");
      backupState = 0;
      return -1;
    }
    return 1;
  }
  if (proxyClient) {
    QX_LOG(0, jobId, "it is proxy client do not open collect file.");
    return 0;
  }

  currCollectFile = getCollectFileName(collectFileDir, collectFileName, collectNum, collectFileExtn);
  if (currCollectFile.size() >= sizeof subclientInfo.collect) {
    QX_LOG(-1, jobId, "Failed to open collect file %s", currCollectFile.c_str());
    backupState = 0;
    return -1;
  }
  strcpy(subclientInfo.collect, currCollectFile.c_str());

  if (bkArgs.restartOffset == -1) prepareForNewBackup(true);
  if (!OpenCollectFile(currCollectFile)) {
    const int error = errno;
    raiseCollectFileUnusable(*this, currCollectFile, error, strerror(error));
    QX_LOG(-1, jobId, "Failed to open collect file %s", currCollectFile.c_str());
    backupState = 0;
    if (getAppType() == 128) SendDocumentumMessage("FAIL");
    return -1;
  }
  if (bkArgs.restartOffset != -1 && prepareForRestart(true) != 0) {
    // A collect file not positioned at its restart offset would be read from
    // a failed stream and look finished: its items would be skipped.
    QX_LOG(-1, jobId, "Failed to resume collect file %s at offset %lld", currCollectFile.c_str(),
           static_cast<long long>(bkArgs.restartOffset));
    backupState = 0;
    CloseCollectFile(true);
    return -1;
  }

  if (keepsRestartContext && !(IsSalesforceOZU() && collectNum == m_nLastRestartContextCollect)) {
    m_nLastRestartContextCollect = collectNum;
    if (archive->SetRestartContext(static_cast<uint32_t>(collectNum)) != 0) {
      QX_LOG(-1, jobId, "Failed to set the Restart Context for CollectFileNumber=%d.", collectNum);
      backupState = 0;
      CloseCollectFile(true);
      return -1;
    }
  }
  QX_LOG(0, jobId, "Opened the next collect file=<%s>", currCollectFile.c_str());
  return 0;
}
