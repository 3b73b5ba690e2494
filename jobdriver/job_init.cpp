// Job initialisation: attaches the process to the job manager, records the
// client ids, builds a worker's archive client and pipeline and its archive
// file, chooses the parent's collect-file dispatch, and fills the
// subclient's file names.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ChildMsg.h"
#include "ErrorController.h"
#include "IBackupItemCallbackInterface.h"
#include "MerrowBase.h"
#include "jobdriver/CCollectFileArbitrator.h"
#include "qx/archive.h"
#include "qx/config.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/log.h"

namespace {

// Plain linear scan by value, meant for the short application type lists below.
bool isOneOf(uint64_t value, std::initializer_list<uint64_t> list) {
  for (uint64_t v : list)
    if (v == value) return true;
  return false;
}

}  // namespace

int MerrowBase::Initialize(initArgs_t* args, initRet_t* ret) { return Initialize(args, ret, true); }

// Runs in a fixed order and returns 1 at the first step that fails: job objects, argument checks,
// management server, client ids, then either the worker's archive or the parent's dispatch. If all
// pass, the result is that of initCommonEnd. The host's setters must have been called before this,
// since the objects and flags they leave are read here.
int MerrowBase::Initialize(initArgs_t* args, initRet_t* ret, bool initJobManager) {
  const int64_t jobId = bkArgs.jobId;
  if (unixCompanion == nullptr) {
    QX_LOG(-1, jobId, "The job's companion object could not be allocated");
    return 1;
  }

  // A host's object from setJobObject is kept. One made here is marked as not external, which is
  // what lets the destructor or a later setJobObject delete it. The job control below follows the
  // same rule.
  if (jobObject == nullptr) {
    jobObject = new QXBkpJobClient();
    unixCompanion->externalJobObject = false;
  }
  if (jobControl == nullptr) {
    jobControl = new QXJobCtrlClient(0);
    unixCompanion->externalJobControl = false;
  }
  if (isParent == 0 && isChild == 0) isStandalone = 1;

  if (ret == nullptr) {
    jobEvent.MajorEvent(777, 0, 0);
    jobEvent.MajorEvent(0x6000001, 0, 0);
    QX_LOG(-1, jobId, "initRet is NULL");
    return 1;
  }
  if (args == nullptr) {
    jobEvent.MajorEvent(0x6000001, 0, 0);
    QX_LOG(-1, jobId, "initArgs is NULL");
    return 1;
  }

  returnData = args->returnData;
  platformType = static_cast<int32_t>(args->platformKind);
  // Comes before the archive work because it also stores the management server's name, which
  // setupPipeline passes on as serverHostName.
  if (attachJobManager(args, initJobManager) != 0) return 1;

  // The caller gets the pointer but not the ownership: the destructor still deletes the job
  // control unless the host supplied it.
  ret->jobControl = jobControl;
  if (recordClientIds() != 0) return 1;

  // A process with both flags set counts as a worker. Only a parent that is not also a child skips
  // the archive and goes to chooseDispatch.
  const bool workerOrSingle = isChild != 0 || isParent == 0;
  if (workerOrSingle) {
    if (initWorkerArchive(args, ret) != 0) return 1;
  } else {
    ret->createTime = 0;
    ret->archive = nullptr;
    chooseDispatch();
  }
  return initCommonEnd(args);
}

// Finds the management server and, when asked and the job has an id,
// attaches the job object and the job control to the job manager.
int MerrowBase::attachJobManager(initArgs_t* args, bool initJobManager) {
  const int64_t jobId = bkArgs.jobId;
  const uint32_t kind = args->platformKind;
  if (kind == 1) {
    jobEvent.MajorEvent(0x6000004, 0, 0);
    QX_LOG(0, jobId, "not expecting Helmstead platform");
    return 1;
  }
  // From here on kind is 2 or 4, so every test of mediaServer below has 4 as its other case.
  if (kind != 2 && kind != 4) {
    jobEvent.MajorEvent(0x6000004, 0, 0);
    QX_LOG(0, jobId, "invalid qxplatform");
    return 1;
  }

  QXPI_Spoolward spoolward(jobEvent);
  QXPI_HiveClient hiveClient(jobEvent);
  const bool mediaServer = kind == 2;
  // Refers to the one installation object that is actually queried, so that getLastError below
  // reports the failure of that object and not of the unused one.
  QXPI_Base& installation = mediaServer ? static_cast<QXPI_Base&>(spoolward) : hiveClient;
  QX_LOG(0, jobId,
         mediaServer ? "going to get helmsteader name for spoolward from platform information"
                     : "going to get helmsteader name for hiveclient from platform information");
  const bool invalid = mediaServer ? spoolward.invalidQXPlatform() : hiveClient.invalidQXPlatform();
  const char* host = nullptr;
  // The name is requested only from a valid platform; otherwise host stays null. An empty name is
  // treated like a missing one.
  if (!invalid) host = mediaServer ? spoolward.getHelmsteaderHostName() : hiveClient.getHelmsteaderHostName();
  if (invalid || host == nullptr || host[0] == '\0') {
    char text[1024];
    jobEvent.evPrintf(static_cast<uint32_t>(installation.getLastError()), text, sizeof text, 0);
    jobEvent << static_cast<const char*>(text);
    if (mediaServer) {
      jobEvent.MajorEvent(0x6000002, 0, 0);
      QX_LOG(0, jobId, "failed to get helmsteader name for spoolward");
    } else {
      jobEvent.MajorEvent(0x6000003, 0, 0);
      QX_LOG(0, jobId, "[%lld] failed to get helmsteader name for hiveclient", static_cast<long long>(jobId));
    }
    // The line after the failure, at the error level: the platform's own
    // words name the file and what to change there (platform.ini without
    // ManagementHost, or not readable). The event carries them to the job
    // manager only; without this line a person sees a job failed for want
    // of a management server and not what to change.
    QX_LOG(-1, jobId, "%s", text);
    return 1;
  }
  m_helmsteaderHost = host;
  QX_LOG(0, jobId, "got helmsteader name from platform information");
  if (mediaServer) QX_LOG(0, jobId, "attaching to helmsteader from spoolward");

  // Success without attaching: the server name is already stored, but neither the job object nor
  // the job control has been initialised against the job manager.
  if (!initJobManager || jobId == 0) return 0;

  const int platform = mediaServer ? 2 : 4;
  QX_LOG(0, jobId, "going to initialize with jobmgr");
  if (!jobObject->init(m_helmsteaderHost, static_cast<uint64_t>(jobId), 1, platform, false, bkArgs.jobToken)) {
    jobEvent.MajorEvent(0x6000005, 0, 0);
    if (mediaServer)
      QX_LOG(0, jobId, "[%lld] failed to init with JM", static_cast<long long>(jobId));
    else
      QX_LOG(-1, jobId, "failed to init with JM");
    return 1;
  }
  QX_LOG(0, jobId, "going to initialize with jobmgr control");
  int flags = silent ? 7 : 1;
  // A worker on platform 4 gets 7 whatever silent says. For example, a worker that is not silent
  // gets 1 on platform 2 but 7 on platform 4.
  if (!mediaServer && isChild != 0) flags = 7;
  if (!jobControl->Init2(static_cast<uint64_t>(jobId), m_helmsteaderHost, flags, platform, bkArgs.jobToken,
                         nullptr)) {
    jobEvent.MajorEvent(0x6000006, 0, 0);
    QX_LOG(-1, jobId, "failed to init JM control object");
    // The job object was attached just above, so it can still carry the reason for the failure to
    // the job manager although the control object cannot. This is why the job object is
    // initialised first.
    jobObject->setPendingCause(0x6000006, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
    if (getAppType() == 128) SendDocumentumMessage("FAIL");
    return 1;
  }
  return 0;
}

// The job's client (laptop support, client id of the job) and this machine's
// client id.
int MerrowBase::recordClientIds() {
  ApplicationId application(bkArgs.hiveMarkId, bkArgs.appId);
  QXClient* client = application.getClient();
  // The only failure that ends the job in this method. A failed laptop query counts as false, and
  // the results of the two id queries are not tested, so the ids start from 0 and the job goes on.
  if (client == nullptr) {
    QX_LOG(-1, bkArgs.jobId, "Failed to derive client from HivemarkID=[%u], AppId=[%u]", bkArgs.hiveMarkId,
           bkArgs.appId);
    return 1;
  }
  bool laptop = false;
  if (client->isPersonalWorkstationEnabled(laptop) != 0) laptop = false;
  isLaptopEnabled = laptop;
  uint64_t clientId = 0;
  client->getClientId(clientId);
  unixCompanion->SetClientIdForJob(clientId);
  QXClient local(QXPI_Focus::getFocusClientName(true));
  uint64_t localId = 0;
  local.getClientId(localId);
  unixCompanion->SetMyClientId(localId);
  return 0;
}

// A worker's or single process's laptop status, archive client, pipeline
// and archive file; a worker also tells its parent the stream resource id.
int MerrowBase::initWorkerArchive(initArgs_t* args, initRet_t* ret) {
  const int64_t jobId = bkArgs.jobId;
  ApplicationId application(bkArgs.hiveMarkId, bkArgs.appId);
  Subclient* subclient = application.getSubclient();
  // isLaptopEnabled was set by recordClientIds, which therefore has to run first. If the laptop
  // control does not start, the flag is cleared and the job carries on as an ordinary one.
  if (subclient != nullptr && isLaptopEnabled) {
    std::string name;
    subclient->getName(name);
    if (!laptop2.init(bkArgs.appId, static_cast<uint64_t>(jobId), getpid(), "merrow", name) ||
        !laptop2.startJobPhaseV2(2, 0)) {
      QX_LOG(-1, jobId, "Couldn't initialize laptop2 control: %s", laptop2.getLastErrorMsg());
      isLaptopEnabled = false;
    }
  }
  // An error, and the job goes on: a subclient set up without a GUID is no
  // failure of the job (qxdump --job never names this line as a cause).
  if (subclient != nullptr && subclient->getGUIDStr(subclientGUID) != 0)
    QX_LOG(-1, jobId, qx::kNoSubclientGuidFormat, bkArgs.appId);

  QX_LOG(2, jobId, "getting new qxarchive");
  const bool external = unixCompanion->isUseExternalArchive();
  archive = external ? unixCompanion->getExternalArchive() : new QXArchive(jobControl, true, nullptr);
  // The process id is the consumer id to begin with. It is read back from the archive into
  // resourceId once the archive file is ready, and that value is the one reported to the parent.
  archive->SetResourceConsumerId(getpid());
  archive->EnableDedupForIndex(incrImageMode && dedupeArchiveIndex);
  if (!external && !isOneOf(args->applicationType, {52, 59, 90, 104, 125})) {
    // The archive is given this driver as its counter callback, so the driver has to live as long
    // as the archive may call it. External archives and the five listed application types go
    // without.
    archive->SetUpdateCounterModule(this);
    QX_LOG(0, jobId, "setting perf counter callback");
  }

  // The archive is handed back without pipeline or archive file. resourceId is not updated and a
  // child sends its parent no MSG_RESOURCE_ID on this path.
  if (bkArgs.bCatalogBkp || unixCompanion->ibmiVTLBackup || unixCompanion->catalogWithoutPipeline) {
    QX_LOG(1, jobId, "will not establish pipeline for catalog phase.");
    ret->createTime = 0;
    ret->archive = archive;
    return 0;
  }

  // An external archive gets no pipeline from here, but it still goes through the archive file
  // step below.
  if (!external && setupPipeline(args) != 0) return 1;

  archive->setOptions(1);
  int64_t createTime = 0;
  if (createOrOpenArchiveFile(args, &createTime) != 0) return 1;
  resourceId = archive->GetResourceConsumerId();
  // A failed write is logged and does not fail the worker, so a parent cannot count on receiving
  // this message.
  if (isChild != 0) {
    ChildMsg_t message = {MSG_RESOURCE_ID, resourceId};
    if (writeAll(childInfo.fdWrite, &message, sizeof message, QX_TRANSFER_WAIT) < 1)
      QX_LOG(0, jobId, "Failed to initimate the Parent=<%d> about the resourceId=<%d>", parentPid, resourceId);
  }
  QX_LOG(0, jobId, "QXArchive returns create time = %ld; resourceId=<%d>", static_cast<long>(createTime), resourceId);
  ret->createTime = createTime;
  ret->archive = archive;
  return 0;
}

int MerrowBase::setupPipeline(initArgs_t* args) {
  const int64_t jobId = bkArgs.jobId;
  // The caller's type is the starting point and the later rule wins. With indexV2Enabled, a
  // snap-to-tape job of appType 62 uses 62, and if siloJob is set as well it ends up as 33. An
  // appType outside the list, such as 29, keeps the caller's type.
  uint64_t pipelineAppType = args->applicationType;
  if (unixCompanion->indexV2Enabled && bkArgs.bSnap2TapeBkp &&
      isOneOf(appType, {3, 5, 22, 37, 61, 62, 80, 103, 104, 125, 128, 135})) {
    pipelineAppType = appType;
    QX_LOG(0, jobId, "AppType %d backup copy using original AppType", static_cast<int>(appType));
  }
  if (unixCompanion->indexV2Enabled && bkArgs.siloJob) {
    pipelineAppType = 33;
    QX_LOG(0, jobId, "SILO job using IndexV2 using %d as AppType", static_cast<int>(pipelineAppType));
  }

  pipelineArgs.setupVersion = 1;
  pipelineArgs.dataType = args->dataType;
  pipelineArgs.appId = bkArgs.appId;
  pipelineArgs.archiveGroupId = args->archiveGroupId;
  pipelineArgs.hivemarkId = static_cast<int32_t>(bkArgs.hiveMarkId);
  pipelineArgs.jobId = static_cast<uint64_t>(jobId);
  pipelineArgs.numStreams = 1;
  pipelineArgs.streamIndex = 0;
  pipelineArgs.serverHostName = m_helmsteaderHost;
  pipelineArgs.backupType = static_cast<uint64_t>(bkArgs.backupType);
  pipelineArgs.appType = pipelineAppType;
  pipelineArgs.platformKind = args->platformKind;
  pipelineArgs.useDataPath = 1;

  // Written into the caller's own args, because createOrOpenArchiveFile copies archiveFlags from
  // there into createArgs. Pipeline setup must therefore precede the archive file, and with an
  // external archive the caller's flags stay as given. If the next rule applies too, its 256
  // replaces this value.
  if (appType == 128) args->archiveFlags = isChild != 0 ? 32 : 64;
  if (args->platformKind == 2 && args->dataType == 2 && isOneOf(args->applicationType, {59, 77}))
    args->archiveFlags = 256;
  if (unixCompanion->distributedAgent && unixCompanion->resourceConsumerId != -1)
    archive->setClientToken(unixCompanion->resourceConsumerId);

  QX_LOG(0, jobId, "going to setup pipeline through qxarchive");
  if (archive->setupPipeline(&pipelineArgs, "", nullptr) != 0) {
    QX_LOG(0, jobId, "failed pipeline setup: %s", archive->GetLastError().AsString().c_str());
    backupState = 0;
    return 1;
  }
  QX_LOG(0, jobId, "back from pipeline setup");
  if (unixCompanion->itemCallback != nullptr) {
    // Asked only after setupPipeline has succeeded, since the name describes the pipeline just set
    // up.
    std::string server = archive->GetMangledVQName();
    unixCompanion->itemCallback->setStorageServerName(server);
    QX_LOG(3, jobId, "After pipeline call back [%s] ", server.c_str());
  }
  return 0;
}

// Creates the worker's archive file, or reopens the one its assignment
// names.
int MerrowBase::createOrOpenArchiveFile(initArgs_t* args, int64_t* createTime) {
  const int64_t jobId = bkArgs.jobId;
  *createTime = 0;
  // Three ways out: a snap-to-tape job creates a file whatever archiveID says, a worker without an
  // assigned id creates one, and a worker with an id reopens that file. createTime stays 0 unless
  // a file is created.
  if (bkArgs.bSnap2TapeBkp) {
    const int collectNum = childInfo.collectNum;
    // Uses find so that looking up an unknown collect number adds no entry to the map. An unknown
    // number is logged as Data; the result affects the log line alone.
    auto type = collectToArchiveType.find(collectNum);
    const bool logArchive = type != collectToArchiveType.end() && type->second != 0;
    QX_LOG(1, jobId, "COLLECT info+++++++++++++++++ %d %s+++++++++++++", collectNum, logArchive ? "Log" : "Data");
    if (appType == 62) {
      GetArchFileListForJobArgsCC_t listArgs;
      listArgs.hivemarkId = bkArgs.hiveMarkId;
      // The listing is for the job named by snapJID, not for this one. The text is read as
      // decimal, and text without leading digits gives 0.
      listArgs.jobId = static_cast<uint64_t>(strtoull(bkArgs.snapJID, nullptr, 10));
      listArgs.archiveKinds.push_back(1);
      listArgs.reserved = 0;
      std::vector<GetArchFileListForJobRetCC_t> rows;
      if (ArMgrClientAPI::getArchFileListForJob(&listArgs, rows) != 0) {
        QX_LOG(1, jobId, "getArchFileListByJob returned no arch files");
      } else {
        for (const GetArchFileListForJobRetCC_t& row : rows) {
          // Takes the first selected row and stops. A name of zero or one character becomes "Not
          // named", so "A" is replaced and "AB" is kept. If the listing fails or has no selected
          // row, createArgs.name keeps its earlier value and the job goes on.
          if (!row.selected) continue;
          createArgs.name = row.name.size() < 2 ? std::string("Not named") : row.name;
          break;
        }
      }
    } else {
      createArgs.name = unixCompanion->archiveFileName;
    }
    createArgs.reserved1 = 0;
    createArgs.backupType = static_cast<uint64_t>(bkArgs.backupType);
    createArgs.dataType = childInfo.archiveType == 1 ? 4 : args->dataType;
    createArgs.createOption = args->createOption;
    createArgs.flags = args->archiveFlags;
    if (args->archiveGroupId != 0) archive->SetArchiveGroupId(args->archiveGroupId);
    QX_LOG(2, jobId, "Calling QXArchive::create()");
    // Must follow the assignment of createArgs.flags, because it adds bits to that field and a
    // later assignment would wipe them out.
    applyClientCreationTime();
    return createArchiveFile(createTime);
  }

  // The constructor zeroes childInfo, so a process that was given no assignment arrives here with
  // 0 and creates its own file.
  if (childInfo.archiveID <= 0) {
    createArgs.name = unixCompanion->archiveFileName;
    createArgs.reserved1 = 0;
    createArgs.backupType = static_cast<uint64_t>(bkArgs.backupType);
    createArgs.flags = args->archiveFlags;
    createArgs.dataType = args->dataType;
    createArgs.createOption = args->createOption;
    if (unixCompanion->isUseExternalArchive()) createArgs.appId = bkArgs.appId;
    QX_LOG(0, jobId, "archive file name [%s] flags %ld", createArgs.name.c_str(), static_cast<long>(createArgs.flags));
    if (args->archiveGroupId != 0) archive->SetArchiveGroupId(args->archiveGroupId);
    if (unixCompanion->greenplum) {
      // A GreenPlum job's archive files are created later, per segment.
      args->createOption = 0;
      // createArgs took its copy of createOption further up, so clearing the caller's field alone
      // would leave the old option in it. Success is returned with createTime 0 and no archive
      // file yet.
      createArgs.createOption = 0;
      return 0;
    }
    applyClientCreationTime();
    QX_LOG(0, jobId, "Calling QXArchive::create().");
    return createArchiveFile(createTime);
  }

  QX_LOG(0, jobId, "Calling QXArchive::OpenArchiveFile(%d).", childInfo.archiveID);
  // Reopening makes no new file: createTime stays 0 and the item callback is not told an id,
  // unlike in createArchiveFile.
  if (archive->OpenArchiveFile(bkArgs.hiveMarkId, args->archiveGroupId, static_cast<uint32_t>(childInfo.archiveID), 0,
                               false, 0, 0, 0) != 0) {
    QX_LOG(-1, jobId, "failed open archive: %s", archive->GetLastError().AsString().c_str());
    backupState = 0;
    return 1;
  }
  return 0;
}

// Creates the archive file described by createArgs and tells the host's
// item callback its id.
int MerrowBase::createArchiveFile(int64_t* createTime) {
  const int64_t jobId = bkArgs.jobId;
  CreateRet_t created;
  // On failure createTime is left alone, so the caller sees the 0 it was set to, and backupState
  // drops from the 1 set at construction to 0.
  if (archive->create(&createArgs, &created) != 0) {
    QX_LOG(-1, jobId, "failed carchive create: %s", archive->GetLastError().AsString().c_str());
    backupState = 0;
    return 1;
  }
  if (unixCompanion->itemCallback != nullptr) {
    unixCompanion->itemCallback->setArchiveFileId(created.archiveFileId);
    QX_LOG(3, jobId, "After Archfile file call back [%u:%u:%u]", created.archiveFileId.hiveMarkId,
           created.archiveFileId.aGroupNumber, created.archiveFileId.aFileNumber);
  }
  *createTime = created.createTime;
  return 0;
}

// The creation time the host asked for with UseCTimeForArchiveFile.
void MerrowBase::applyClientCreationTime() {
  if (!unixCompanion->useCTimeForArchiveFile || unixCompanion->ctimeForArchiveFile == 0) return;
  // Adds two bits and keeps the others: flags 0x20 become 0x40420.
  createArgs.flags |= 0x40400;
  archive->SetArchiveFileCreationTime(unixCompanion->ctimeForArchiveFile);
  QX_LOG(0, bkArgs.jobId, "Setting archfile createTime from client side to [%lld] archfileFlag [%lu]",
         static_cast<long long>(unixCompanion->ctimeForArchiveFile), static_cast<unsigned long>(createArgs.flags));
}

// Classic dispatch, or disk-group arbitration when the registry turns
// classic dispatch off and the arbitrator can work.
void MerrowBase::chooseDispatch() {
  std::string value;
  QXPlatformInfo registry;
  if (registry.getString("FileSystemAgent", "sCLASSIC_ARBITRATION", &value)) {
    QX_LOG(2, bkArgs.jobId, "Classic Arbitration option value set in the FileSystemAgent Registry : %s ", value.c_str());
    // Only the first character counts: "yes" and "Y" keep classic dispatch, while "no", "1" or an
    // empty value turn it off. Without the registry value, the constructor's true stands.
    useClassicArbitration = !value.empty() && (value[0] == 'y' || value[0] == 'Y');
  } else {
    QX_LOG(2, bkArgs.jobId, "Classic Arbitration option not set in FileSystemAgent Registry.");
  }
  // Placed after the registry test so that this type gets classic dispatch whatever the registry
  // says.
  if (appType == 38) useClassicArbitration = true;
  if (!useClassicArbitration) {
    arbitrator = new CCollectFileArbitrator(jobEvent, this, false);
    // An arbitrator that could not initialise falls back to classic dispatch but stays in the
    // member. Code choosing a dispatch has to test useClassicArbitration, not whether arbitrator
    // is null.
    useClassicArbitration = !arbitrator->IsInitialized();
  }
}

int MerrowBase::initCommonEnd(initArgs_t* args) {
  const uint64_t type = getAppType();
  if (isChild != 0 || bkArgs.bSnap2TapeBkp || (type == 128 && args->platformKind != 2)) InitStoreResults();
  // getAppType() returns the object's own type for just four values, and 1000 is not among them,
  // so appType is tested directly here.
  const unsigned filterType = appType == 1000 ? 1000u : static_cast<unsigned>(type);
  // Runs before ErrorController::initialize, which is passed subclientInfo.subclientDir. A failure
  // here does not skip the steps below; it is returned at the end.
  const int result = subclientDir();
  QXClient local(QXPI_Focus::getFocusClientName(true));
  uint64_t localId = 0;
  local.getClientId(localId);
  if (args->platformKind != 2)
    ErrorController::initialize(static_cast<int>(bkArgs.appId), jobControl, static_cast<unsigned>(localId),
                                filterType, subclientInfo.subclientDir);
  unixCompanion->SetUseSnapRefTimeForVersionGUID();
  return result;
}

// Creates the object on the first call and returns the same one afterwards. The hive mark id and
// job id are fixed at that moment, so bkArgs has to be filled in before the first call.
StoreResults* MerrowBase::InitStoreResults() {
  if (buResults == nullptr)
    buResults = new StoreResults(static_cast<int>(bkArgs.hiveMarkId), static_cast<uint64_t>(bkArgs.jobId), false, nullptr);
  return buResults;
}
