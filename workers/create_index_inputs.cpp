// What database agents and snapshot jobs add to the create-index step:
// tape-index pruning, the snapshot job's metadata and manifest files, and
// the index image mode of an NFS snapshot backup copy.

#include <unistd.h>

#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "MerrowBase.h"
#include "qx/archive.h"
#include "qx/dbindex.h"
#include "qx/files.h"
#include "qx/index.h"
#include "qx/installation.h"
#include "qx/snapshot.h"
#include "qx/log.h"
#include "workers/create_index.h"

namespace {

bool isOneOf(uint64_t value, std::initializer_list<uint64_t> list) {
  for (uint64_t v : list)
    if (v == value) return true;
  return false;
}

bool blockLevel(const MerrowBase& job) {
  return job.unixCompanion != nullptr && job.unixCompanion->GetBlockLevelBackup();
}

bool exists(const std::string& path) { return access_utf(path.c_str(), F_OK) == 0; }

// The database application types prune their tape index before a new
// cycle's index is made. The pruning may leave a file for the indexing
// service; it goes with the directory change when it is there to be read.
void pruneTapeIndex(MerrowBase& job, std::list<std::string>& sendList) {
  const uint64_t appType = job.getAppType();
  if (!isOneOf(appType, {5, 22, 61, 62, 80, 103, 125, 126, 135})) {
    QX_LOG(0, job.bkArgs.jobId, "Not Starting TapeIndex pruning as the appType %lu is neither Oracle or SAP",
           static_cast<unsigned long>(appType));
    return;
  }
  if (blockLevel(job)) return;
  QX_LOG(0, job.bkArgs.jobId, "Starting TapeIndex pruning");
  unsigned long hivemarkId = job.bkArgs.hiveMarkId;
  int appId = static_cast<int>(job.bkArgs.appId);
  int type = static_cast<int>(appType);
  int cacheType = 0;
  std::string server = job.bkArgs.clientHostName;
  std::string path;
  if (OzuSnapUtilDb::deleteIndex(&job.jobEvent, hivemarkId, appId, type, cacheType, server, path) == 0 &&
      !path.empty() && exists(path))
    sendList.push_back(path);
}

// A snap-to-tape copy of application type 104: the snapshot job's metadata
// files, downloaded into this job's results directory.
int downloadSnapshotMetadata(MerrowBase& job, std::list<std::string>& sendList) {
  const int64_t jobId = job.bkArgs.jobId;
  const plfsBackupArgs& args = job.bkArgs;
  QXPI_HiveClient client(&job.jobEvent);
  const std::string root = client.getJobResultsDirectory(QXPI_Focus::getFocusClientName(true));
  char directory[2048];
  snprintf(directory, sizeof directory, "%s/QX_JobResults/%d/0/%lld", root.c_str(), static_cast<int>(args.hiveMarkId),
           static_cast<long long>(jobId));
  CWuError created = CWuDirectory::Create(directory, true);
  if (created.IsError()) {
    QX_LOG(0, jobId, "failed creating %s dir:%d", directory, created.GetErrorCode());
    return -1;
  }
  const std::list<std::string> patterns = {"qx_master_*", "qx_my_*"};
  GetArchFileListForJobArgsCC_t listArgs;
  listArgs.hivemarkId = args.hiveMarkId;
  listArgs.jobId = static_cast<uint64_t>(atoi(args.snapJID));
  listArgs.archiveKinds.push_back(6);
  listArgs.reserved = 0;
  std::vector<GetArchFileListForJobRetCC_t> rows;
  if (ArMgrClientAPI::getArchFileListForJob(&listArgs, rows) != 0 || rows.empty()) {
    QX_LOG(0, jobId, "getArchFileListByJob returned no arch files");
    return -1;
  }
  const std::string server = workers::indexServerName(args.clientHostName);
  if (GetIndexFiles(server, static_cast<int>(args.hiveMarkId), static_cast<int>(args.appId), rows[0].archiveId,
                    atol(args.snapJID), 2, 0, directory, patterns, nullptr) != 0) {
    QX_LOG(-1, jobId, "Failed to download metadata files from snapshot job ID %s", args.snapJID);
    return -1;
  }
  for (const char* kind : {"/qx_master_%s.info", "/qx_my_%s.cnf"}) {
    char name[128];
    snprintf(name, sizeof name, kind, args.snapJID);
    const std::string path = std::string(directory) + name;
    if (!exists(path)) {
      QX_LOG(0, jobId, "[%s] file not downloaded from index for snapjob %s", path.c_str(), args.snapJID);
      return -1;
    }
    sendList.push_back(path);
  }
  return 0;
}

// A snap-to-tape copy of application type 5: the snapshot job's manifest
// files.
int addManifestFiles(MerrowBase& job, std::list<std::string>& sendList) {
  const plfsBackupArgs& args = job.bkArgs;
  const std::string server = workers::indexServerName(args.clientHostName);
  DBPathTranslator translator(true, args.hiveMarkId, static_cast<unsigned>(job.getAppType()),
                              static_cast<unsigned long long>(atol(args.snapJID)), args.clientHostName, server,
                              args.appId);
  const int result = translator.getSybManifestFiles(sendList);
  if (result == 0) return 0;
  QX_LOG(-1, args.jobId, "Failed to get browsable path from snap Index retVal = [%d]", result);
  return -1;
}

// An NFS snapshot backup copy keeps the image mode of the cycle's index:
// a full image turns the job's incremental image mode off.
int takePreviousImageMode(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  int mode = 0;
  if (!job.FetchPrevIdxImageModeForBackupCopy(mode)) {
    QX_LOG(-1, jobId, "Failed to determine the index image mode for NFS snap job");
    return -1;
  }
  if (mode != 0) {
    QX_LOG(0, jobId, "NFS snap backup copy: Index image mode for current backup cycle is FULL, continue using it");
    job.SetIncrImageMode(false);
  }
  return 0;
}

}  // namespace

namespace workers {

int addSnapshotAndDatabaseInputs(MerrowBase& job, std::list<std::string>& sendList) {
  const plfsBackupArgs& args = job.bkArgs;
  const uint64_t appType = job.getAppType();
  pruneTapeIndex(job, sendList);
  if (appType == 104 && args.bSnap2TapeBkp && !blockLevel(job) && downloadSnapshotMetadata(job, sendList) != 0)
    return -1;
  if (appType == 5 && args.bSnap2TapeBkp && addManifestFiles(job, sendList) != 0) return -1;
  MerrowUNIX* companion = job.unixCompanion;
  if (args.backupType != 1 && args.bSnap2TapeBkp && job.IsUseIncrImageMode() && companion != nullptr &&
      companion->GetNFSIncrSnapDiff() && !companion->IsIndexV2Enabled() && takePreviousImageMode(job) != 0)
    return -1;
  return 0;
}

}  // namespace workers

bool MerrowBase::FetchPrevIdxImageModeForBackupCopy(int& mode) {
  const int64_t jobId = bkArgs.jobId;
  mode = 0;
  const std::string directory = subclientInfo.subclientDir;
  const std::string control = directory + "/Control";
  // A control file left from before can never be read for this job's.
  CWuFile::Delete(control, true);
  const unsigned flags = 10;
  QX_LOG(0, jobId, "Downloading metadata for catalog phase, flags [0x%08lx].", static_cast<unsigned long>(flags));
  GetIndexFiles(workers::indexServerName(bkArgs.clientHostName), static_cast<int>(bkArgs.hiveMarkId),
                static_cast<int>(bkArgs.appId), 0, jobId, 0, flags, directory, {"Control"}, nullptr);
  if (!exists(control)) {
    QX_LOG(-1, jobId, "File not present. Failed to download index control file for JobId [%lld]",
           static_cast<long long>(jobId));
    return false;
  }
  TIdxCtrlFile controlFile;
  if (controlFile.checkIndex(directory) < 0) {
    QX_LOG(-1, jobId, "Failed to parse Index Control file [%s]", control.c_str());
    CWuFile::Delete(control, true);
    return false;
  }
  mode = controlFile.getImageMode();
  if (mode == -1) {
    QX_LOG(-1, jobId, "Failed to get correct image mode [%s]", control.c_str());
    CWuFile::Delete(control, true);
    return false;
  }
  CWuFile::Delete(control, true);
  return true;
}
