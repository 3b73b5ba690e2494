// The job driver object: construction and destruction, ParseArgs, the
// performance-analysis switch, the application type and the three policy
// hooks.

#include "MerrowBase.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ChildMsg.h"
#include "qx/appconfig.h"
#include "qx/config.h"
#include "qx/dbindex.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/marker.h"
#include "qx/network.h"

FILE* fResults = nullptr;
// Shared by the whole process: the constructor clears it, recordClientIds sets it from the
// client's property, and initWorkerArchive clears it again when the laptop control cannot start.
bool isLaptopEnabled = false;
bool hardLinkOff = false;
bool hardLinkEnable = false;
Laptop2JobStatus laptop2;
// One value for all driver objects in the process. isProxyBackup turns it on, and constructing
// another driver does not turn it off.
bool MerrowBase::proxyClient = false;

namespace {

// Constant of the event library's one-time initialisation.
constexpr uint32_t kEventLibraryConstant = 0x6B275FFB;

}  // namespace

MerrowBase::MerrowBase()
    : useClassicArbitration(true),
      isParent(0),
      isChild(0),
      isStandalone(1),
      info{0, 0, 0},
      resourceId(0),
      parentPid(0),
      myPid(0),
      streamsRunning(0),
      streamsFailed(0),
      addingStreams(0),
      multiStream(0),
      numCollectFilesRemaining(0),
      jobFailure(0),
      arbitrator(nullptr),
      archive(nullptr),
      jobObject(nullptr),
      jobControl(nullptr),
      returnData(nullptr),
      failuresFile(nullptr),
      buResults(nullptr),
      merrowfile(nullptr),
      backupState(1),
      perfEnabled(false),
      snapMapCount(0),
      snapLibLoaded(false),
      snapMapBuffer(nullptr),
      snapMapBufferCount(0),
      snapLibEntry(nullptr),
      snapEngineType(0),
      snapUtil(nullptr),
      silent(false),
      appType(0),
      newArchiveFilePending(false),
      mergedSplitConfigLoaded(false),
      network(nullptr),
      platformType(0),
      ddbBackup(false),
      dbArchive(false),
      incrImageMode(false),
      dedupeArchiveIndex(false),
      dbPathTranslator(nullptr),
      unixCompanion(nullptr) {
  fResults = nullptr;

  // Clearing by bytes suits only plain data. A member with a constructor, such as a std::string,
  // added to one of these structures would be corrupted by it.
  memset(&bkArgs, 0, sizeof bkArgs);
  memset(&childInfo, 0, sizeof childInfo);
  memset(&currRestartInfo, 0, sizeof currRestartInfo);
  // Has to follow the memset above, which would turn it back into 0, a valid offset.
  bkArgs.restartOffset = -1;
  memset(collectFileDir, 0, sizeof collectFileDir);
  memset(collectFileName, 0, sizeof collectFileName);
  memset(restartFilePath, 0, sizeof restartFilePath);
  memset(restartTmpFilePath, 0, sizeof restartTmpFilePath);
  memset(collectFileExtn, 0, sizeof collectFileExtn);
  memset(baseDir, 0, sizeof baseDir);
  memset(currProg, 0, sizeof currProg);
  memset(appIdString, 0, sizeof appIdString);

  subclientInfo.currentDirchange = subclientInfo.dirchangeIncr;

  // Needs bkArgs cleared first, because it logs with bkArgs.jobId. No arguments have been parsed
  // yet, so those lines carry job id 0.
  initPerfFlag();
  setSilent(false);

  {
    // One-time initialisation of the event library.
    EvDebugFileInstance file;
    EvEvent event(file);
    event.initialize(2, kEventLibraryConstant, 0, nullptr, "");
  }

  subclientGUID = "";
  isLaptopEnabled = false;

  // A companion that cannot be allocated leaves the pointer null; the parser
  // and Initialize then fail with an error instead of using it.
  unixCompanion = new (std::nothrow) MerrowUNIX(this);
}

MerrowBase::~MerrowBase() {
  // Written first, while the driver's members are all still in place.
  if (perfEnabled) perfProbe.dump();
  delete[] snapMapBuffer;
  snapMapBuffer = nullptr;
  // Objects handed in from outside stay with their owner. Without a
  // companion nothing records who owns them, so nothing is deleted.
  if (unixCompanion != nullptr && !unixCompanion->externalJobObject) delete jobObject;
  jobObject = nullptr;
  if (unixCompanion != nullptr && !unixCompanion->externalJobControl) delete jobControl;
  jobControl = nullptr;
  // Comes after both job objects, since the tests that decide whether to delete them read the
  // companion's ownership flags.
  delete unixCompanion;
  unixCompanion = nullptr;
  delete dbPathTranslator;
  dbPathTranslator = nullptr;
}

int MerrowBase::ParseArgs(int argc, char** argv) {
  // The branches below depend on isParent, appType, dbArchive and merrowfile, so parsing has to
  // come first. Failing to attach to the caller ends the process through exitHere(1) instead of
  // giving an error return.
  if (parse_plfs_bkargs(argc, argv) != 0) print_plfs_bkusage();

  if (isParent != 0 && appType == 128) {
    // The parent of this application type reports back to the process that
    // started it over its network channel.
    if (attachBackToCaller(argc, argv) != 0) exitHere(1);
  } else if (dbArchive && merrowfile != nullptr) {
    applyDBArchiveToBackupObject();
  }
  return 0;
}

void MerrowBase::initPerfFlag() {
  perfEnabled = false;
  const int64_t jobId = bkArgs.jobId;
  // The marker file wins over the registry: when it exists, the registry value is not read, even
  // if that is 0.
  if (qx::markerPresent("/tmp/QX.merrow.perf")) {
    perfEnabled = true;
    QX_LOG(0, jobId, "merrow PERFORMANCE ANALYSIS will be turned ON");
    return;
  }
  std::string value;
  QXPlatformInfo registry;
  if (registry.getString("FileSystemAgent", "nPerf_FS_Backup", &value)) {
    // Parsed as leading decimal digits: "5x" gives 5 and turns analysis on, while "abc" gives 0
    // and "-1" is negative, and both leave it off.
    int32_t number = static_cast<int32_t>(strtol(value.c_str(), nullptr, 10));
    if (number > 0) {
      perfEnabled = true;
      QX_LOG(0, jobId, "merrow PERFORMANCE ANALYSIS will be turned ON (%s/nPerfBackup==%d)", "FileSystemAgent",
             number);
    } else {
      QX_LOG(0, jobId, "merrow PERFORMANCE ANALYSIS will be turned OFF (%s/nPerfBackup==0)", "FileSystemAgent");
    }
  } else {
    QX_LOG(0, jobId, "merrow PERFORMANCE ANALYSIS will be turned OFF (%s/nPerfBackup not set)", "FileSystemAgent");
  }
}

// Four types are answered from this object; for every other value the member is ignored and
// GetAppType() decides. Callers that need the member itself must read appType.
uint64_t MerrowBase::getAppType() const {
  if (appType == 128 || appType == 125 || appType == 134 || appType == 38) return appType;
  return GetAppType();
}

// The companion's errorsTolerated flag counts only after the exclusions: SILO jobs and Solr index
// backups get false even when it is set, and so does a driver without a companion.
bool MerrowBase::errorsTolerated() {
  if (IsSILOJob()) return false;
  if (unixCompanion == nullptr) return false;
  if (unixCompanion->IsSolrIndexDBBackup()) return false;
  return unixCompanion->errorsTolerated;
}

bool MerrowBase::skipLockTest() { return false; }

bool MerrowBase::SetATimeCheck() {
  if (bkArgs.bSnap2TapeBkp) return false;

  char text[64];
  // Builds the application id as text, hive mark id first: hive mark 2 and application 17 give
  // "2:17".
  snprintf(text, sizeof text, "%d:%d", static_cast<int>(bkArgs.hiveMarkId), static_cast<int>(bkArgs.appId));
  ApplicationId application(text);
  switch (application.getAppType()) {
    // These types get false before the subclient is consulted, so a set option has no effect on
    // them. A missing subclient or a failed read below gives false as well.
    case 5: case 22: case 61: case 62: case 80: case 103: case 104: case 125: case 126: case 128: case 135:
      return false;
    default:
      break;
  }
  Subclient* subclient = application.getSubclient();
  if (subclient == nullptr) return false;
  bool setATime = false;
  if (subclient->getSetATime(setATime) != 0) setATime = false;
  QX_LOG(0, bkArgs.jobId, "SetATime option value for this backup set : %s ", setATime ? "True" : "False");
  return setATime;
}

// Covers this file's globals, the process application type and the answers kept by the host
// queries. The registry answer held by the companion's file is separate and needs
// MerrowUNIX::resetForTests.
void MerrowBase::resetProcessStateForTests() {
  fResults = nullptr;
  isLaptopEnabled = false;
  hardLinkOff = false;
  hardLinkEnable = false;
  proxyClient = false;
  qx::setProcessAppType(0);
  resetKeptAnswersForTests();
}

int MerrowBase::attachBackToCaller(int argc, char** argv) {
  // The channel stays with the job driver for the rest of the process.
  network = new CQxNetwork();
  bool resumed = false;  // not used
  CWuError error = network->AttachBackToCaller(argc, argv, resumed);
  // Returns 0 once attached and -1 on error, which ParseArgs turns into the end of the process.
  if (!error.IsError()) return 0;
  QX_LOG(-1, bkArgs.jobId, "Failed to attach back to the caller: %s", error.AsString().c_str());
  return -1;
}
