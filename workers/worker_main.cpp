// The worker mode: one stream of a multi-stream job. The worker takes the
// argument block, the snapshot mount mapping and its collect files from the
// parent, initialises its own archive pipeline, builds and configures its
// item object, backs up the job-result files when it is the designated
// worker and then its collect files, and ends through exitHere, which sends
// the parent its final status.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/make_shared.hpp>

#include "ErrorController.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "OZUNameMapper.h"
#include "ParentWatch.h"
#include "qx/bag.h"
#include "qx/config.h"
#include "qx/event.h"
#include "qx/files.h"
#include "qx/installation.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/message.h"
#include "qx/registry.h"
#include "workers/mode_steps.h"

namespace {

// Connection constant of a worker's event object.
constexpr uint32_t kWorkerEventConstant = 0x3848C33C;
// The object-server plug-in of application type 124, in the base home
// directory, and its entry.
constexpr const char kObjectServerPlugin[] = "libObjSrvOZU.so";
// GetAddress yields an untyped pointer that is cast to this type, so the plug-in's entry must keep
// exactly this signature.
typedef OZUNameMapper* (*GetBkpInstance_t)(plfsBackupArgs*);

// Runs one worker from start to exit. Its steps pass data through the job object and the members
// below, so their order in run() matters. Steps that fail after the mapper is built end the
// process through exitHere instead of returning an error.
class WorkerMain {
 public:
  // The companion is dereferenced here without a test, so unixCompanion must be set before child()
  // is called.
  explicit WorkerMain(MerrowBase& job) : m_job(job), m_args(job.bkArgs), m_companion(*job.unixCompanion) {}
  int run();

 private:
  int connect();
  void receiveArguments();
  int buildNameMapper();
  void applyJobSettings();
  void takeFirstCollectFile();
  void initialise();
  void setRestartContext();
  void buildBackupObject();
  void configureBackupObject();
  void backupJobResultFiles();
  void backupCollectFiles();
  bool dmcMode() const { return m_companion.distributedAgent; }
  int64_t jobId() const { return m_args.jobId; }

  MerrowBase& m_job;
  // An alias of the job's own block, not a copy: what receiveArguments stores and each later
  // change to scFiles is seen by the job's methods too.
  plfsBackupArgs& m_args;
  MerrowUNIX& m_companion;
  // Filled by initialiseJob; its archive and job control are handed to the MerrowFile, so
  // initialise() has to come before buildBackupObject().
  initRet_t m_ret;
  OZUNameMapper* m_mapper = nullptr;
  MerrowFile* m_file = nullptr;
  // Open only during an early stub backup, null otherwise. The worker owns the handle and closes
  // it after a successful backup; the MerrowFile only borrows it.
  FILE* m_stubCandidates = nullptr;
};

int WorkerMain::run() {
  // From its first step on, the worker writes for the job only while the
  // parent that started it is its parent.
  serveParent(m_job.isChild);
  // Failures here and in buildNameMapper are returned to the caller of child(), -1 and 1
  // respectively, without going through exitHere.
  if (connect() != 0) return -1;
  receiveArguments();
  workers::applyHardLinkSwitches(m_job);
  if (buildNameMapper() != 0) return 1;
  // The mapping is received into the name mapper, so the mapper has to exist by now.
  if (m_job.receiveMappingInfo(m_mapper) != 0) {
    m_job.backupState = 0;
    m_job.exitHere(1);
  }
  applyJobSettings();
  // Taken before initialise() because the restart context set there needs the collect number, and
  // because a worker that gets no file can then leave without building an archive pipeline. In DMC
  // mode the file is taken only after the backup object is built.
  if (!dmcMode()) takeFirstCollectFile();
  initialise();
  buildBackupObject();
  if (dmcMode()) {
    takeFirstCollectFile();
    // initialise() skipped this in DMC mode, since no collect number was known then; now there is
    // one.
    if (!m_companion.greenplum) setRestartContext();
  }
  backupJobResultFiles();
  backupCollectFiles();
  return 0;  // not reached: backupCollectFiles ends the process
}

int WorkerMain::connect() {
  IdxMetadata::RegisterSubsystem();
  databrowse::RegisterSubsystem();
  // Stays 0 until initialise() copies the parent's process id from isChild.
  m_job.parentPid = 0;
  m_job.myPid = getpid();
  memset(&m_job.childInfo, 0, sizeof m_job.childInfo);
  m_job.childInfo.pid = m_job.myPid;
  // Saved here because receiveArguments overwrites the whole argument block and then restores both
  // descriptors from these copies.
  m_job.childInfo.fdRead = m_args.fdRead;
  m_job.childInfo.fdWrite = m_args.fdWrite;
  if (m_job.jobEvent.initialize(2, kWorkerEventConstant, 0, nullptr, "") != 1) {
    QX_LOG(-1, jobId(), "failed to initialize events");
    return -1;
  }
  EvDebug::setJobId(jobId());
  QX_LOG(0, jobId(), "merrowChild Started; bkArgs.fdRead=%d bkArgs.fdWrite=%d", m_args.fdRead, m_args.fdWrite);
  char name[64];
  snprintf(name, sizeof name, "merrowChild_%d_%lld", m_job.myPid, static_cast<long long>(jobId()));
  uxsvc_checkin(name);
  return 0;
}

// The parent's argument block replaces the one the command line gave; the
// worker keeps its own two descriptors.
void WorkerMain::receiveArguments() {
  // Read into a local block so that a short read leaves m_args whole; the error message still
  // needs its job id.
  plfsBackupArgs received;
  // The block travels as raw bytes, so parent and worker must be built with the same
  // plfsBackupArgs layout. Fewer bytes than the full size count as failure.
  if (readAll(m_job.childInfo.fdRead, &received, sizeof received, QX_TRANSFER_WAIT) != static_cast<int>(sizeof received)) {
    QX_LOG(-1, jobId(), "Failed to receive bkArgs from the Parent=<%d>, errno=<%d>", m_job.isChild, errno);
    m_job.backupState = 0;
    m_job.exitHere(1);
  }
  m_args = received;
  // Descriptor numbers mean something only within one process. If the parent's block says 12 and
  // this worker reads on 5, keeping 12 would address the wrong descriptor or none.
  m_args.fdRead = m_job.childInfo.fdRead;
  m_args.fdWrite = m_job.childInfo.fdWrite;
  QX_LOG(0, jobId(), "Receiving bkArgs from the Parent=<%d> Child=<%d>", m_job.isChild, m_job.myPid);
  m_job.logBackupArgs();
}

// The name mapper lives as long as the process (and with it the plug-in
// that made it).
int WorkerMain::buildNameMapper() {
  if (m_job.getAppType() != 124) {
    m_mapper = new FSOZUNameMapper();
    return 0;
  }
  const std::string path = std::string(QXPI_PlatformBase::getBaseHomeDirectory()) + "/" + kObjectServerPlugin;
  CWuLibrary* plugin = new CWuLibrary();
  void* entry = nullptr;
  CWuError error = plugin->Load(path, true);
  // The entry is looked up only when the load succeeded, so the single error below describes
  // whichever of the two steps failed first.
  if (!error.IsError()) error = plugin->GetAddress("getBkpInstance", entry);
  if (error.IsError()) {
    QX_LOG(-1, jobId(), "Unable load DLL %s: %s", path.c_str(), error.AsString().c_str());
    return 1;
  }
  // The entry is given the argument block, which is why receiveArguments must run before this
  // method.
  m_mapper = reinterpret_cast<GetBkpInstance_t>(entry)(&m_args);
  if (m_mapper == nullptr) {
    QX_LOG(-1, jobId(), "Failed instantiate instance of QxFind from DLL %s", path.c_str());
    return 1;
  }
  return 0;
}

void WorkerMain::applyJobSettings() {
  // scFiles marks the first worker here and has to be tested before it is cleared further down.
  // The first worker of a bSnap2TapeBkp job, for example, still sends the volume view although its
  // scFiles ends as 0.
  if (m_args.scFiles && m_companion.GetBlockLevelBackup()) {
    QX_LOG(0, jobId(), "This is Block level merrow first child, will send the volume view");
    m_companion.SetBlockSendVolView(true);
  }
  // The preset "N" stands when the setting is not found; only "Y" or "y" turns the reporting on.
  std::string value = "N";
  QXPlatformInfo registry;
  registry.getString("FileSystemAgent", "sReportFailureOnENOENT", &value);
  if (value == "Y" || value == "y") {
    QX_LOG(0, jobId(), "%s/sReportFailureOnENOENT set to '%s', will report ENOENT errors", "FileSystemAgent",
           value.c_str());
    ErrorController::setIgnoreENOENT(false);
  }
  const bool vtl = m_companion.ibmiVTLBackup || m_companion.vtlDRBackup;
  if (m_args.scFiles && (m_args.siloJob || m_args.bCatalogBkp || m_args.bSnap2TapeBkp || vtl)) m_args.scFiles = 0;
  QX_LOG(3, jobId(), "JobResultsBackup=%d, SILO=%d, Catalog=%d, BackupCopy=%d VTLBackup=%d", m_args.scFiles,
         m_args.siloJob, m_args.bCatalogBkp, m_args.bSnap2TapeBkp, vtl ? 1 : 0);
}

// Returns only when there is a file to back up. A negative result ends the worker with 1.
void WorkerMain::takeFirstCollectFile() {
  if (m_job.receiveNextCollectFile() < 0) {
    QX_LOG(-1, jobId(), "Cannot receive the Collect file to process.");
    m_job.backupState = 0;
    m_job.exitHere(1);
  }
  // Collect number 0 means there is no work for this worker, which is a success and not an error.
  if (m_job.childInfo.collectNum == 0) {
    QX_LOG(0, jobId(), "Successful completion of the child's Backup");
    m_job.exitHere(0);
  }
}

void WorkerMain::initialise() {
  m_job.initPerfFlag();
  workers::initialiseJob(m_job, m_ret);
  m_job.InitStoreResults();
  QX_LOG(3, jobId(), "after initialize");
  // Needed by the parentGone test below and later by the backup object, which gets it as
  // mParentPid.
  m_job.parentPid = m_job.isChild;
  // The stop request first, then the parent. A worker whose parent is gone
  // writes nothing for the job whichever it finds (the write gate drops
  // even the record of the stop request).
  if (m_job.jobControl != nullptr && m_job.jobControl->checkQuitFlag()) {
    QX_LOG(0, jobId(), "jobControl QuitFlag is ON; Child exits.");
    m_job.backupState = 0;
    m_job.exitHere(1);
  }
  if (parentGone(m_job.parentPid)) {
    QX_LOG(-1, jobId(), "Parent Process=<%d> is not Running.", m_job.parentPid);
    m_job.backupState = 0;
    m_job.exitHere(1);
  }
  if (m_job.getCollectFileAttrib() < 0) {
    QX_LOG(-1, jobId(), "exiting after base.getCollectFileAttrib");
    m_job.exitHere(1);
  }
  const bool vtl = m_companion.ibmiVTLBackup || m_companion.vtlDRBackup;
  // DMC mode is left out because its collect number is still unknown here; run() sets the context
  // later. The other kinds of job named here go without a restart context.
  if (!dmcMode() && !m_args.bCatalogBkp && !m_companion.greenplum && !vtl && !m_companion.catalogWithoutPipeline)
    setRestartContext();
  if (m_args.bCatalogBkp) m_job.getCollectFileMapping();
}

// Returns only on success. A missing archive is treated like a refused context, so callers need no
// test of their own.
void WorkerMain::setRestartContext() {
  const int32_t collectNum = m_job.childInfo.collectNum;
  if (m_ret.archive != nullptr && m_ret.archive->SetRestartContext(static_cast<uint32_t>(collectNum)) == 0) return;
  QX_LOG(-1, jobId(), "Failed to set the Restart Context for CollectFileNumber=%d; Child is exiting.", collectNum);
  m_job.exitHere(1);
}

void WorkerMain::buildBackupObject() {
  // Lives until the process ends.
  m_file = new MerrowFile(m_ret.archive, nullptr, m_job.buResults, m_ret.jobControl);
  configureBackupObject();
}

// The order counts: the options are gathered in the bag and handed over by SetConfiguration before
// initialize() runs, and the job's values follow. After setBackupObject the later steps reach the
// object through m_job.merrowfile.
void WorkerMain::configureBackupObject() {
  MerrowFile& file = *m_file;
  boost::shared_ptr<CBag> options = boost::make_shared<CBag>();
  if (dmcMode()) file.SetDMCMode(true);
  if (m_companion.multiNodeFS) file.SetDistributedFSBackup(true);
  file.SetLustreBackup(m_companion.lustreBackup);
  file.SetDistributedAppsClusterType(m_companion.distributedClusterType);
  // Written for every job, true or false, whereas GeoLocation and AutoMountRequired appear in the
  // bag only when they apply.
  options->Write("ObjectStoreMigration", m_companion.emgBackup);
  file.SetBkpArgsPtr(&m_args);
  workers::applyHBaseSettings(m_job, file);
  if (m_companion.glBackup) {
    std::string location;
    QXPlatformInfo registry;
    if (registry.getString("Qxd", "GeoLocation", &location) && !location.empty()) {
      QX_LOG(0, jobId(), "GeoLocation set to [%s]", location.c_str());
      options->Write("GeoLocation", location);
    }
  }
  m_companion.LoadDedupeFilters(file);
  if (m_companion.autoMountRequired) options->Write("AutoMountRequired", true);
  if (m_companion.emgBackup) {
    QX_LOG(0, jobId(), "======================= This is ObjectStore Migration =======================");
    m_companion.useCollectFileReader = true;
    CWuError error = file.OpenFilesToDeleteAfterBackupFile(m_job.collectFileDir);
    if (error.IsError()) {
      QX_LOG(-1, jobId(), "%s", error.AsString().c_str());
      m_job.exitHere(1);
    }
    const char* client = QXPI_Focus::getFocusClientName(true);
    uint64_t clientId = 0;
    // A migration needs the numeric id of the local client; when the name cannot be translated,
    // the worker ends here.
    if (QXClient(client).getClientId(clientId) != 0) {
      QX_LOG(-1, jobId(), "Failed to translate local client [%s] to an ID", client);
      m_job.exitHere(1);
    }
    file.SetClientID(clientId);
  }
  if (m_companion.IsSolrIndexDBBackup()) {
    QX_LOG(0, jobId(), "This is a Solr backup job, enabling new collect file reader");
    m_companion.useCollectFileReader = true;
  }
  file.SetConfiguration(options);
  if (m_companion.greenplum) file.SetGreenPlumOZU(true);
  file.SetSolrBackupDBType(static_cast<unsigned>(m_companion.solrKind));
  // Both are required: with a reference time of 0 the object is told neither the flag nor the
  // time.
  if (m_companion.GetUseSnapRefTimeForVersionGUID() && m_companion.GetSnapJobReferenceTime() != 0) {
    file.SetUseSnapRefTimeForVersionGUID(true);
    file.SetSnapJobReferenceTime(static_cast<uint64_t>(m_companion.GetSnapJobReferenceTime()));
  }
  file.setUseNativeSnap(m_companion.getUseNativeSnap());
  file.setBlockLevel(m_companion.GetBlockLevelBackup());
  QX_LOG(0, jobId(), "Setting BlockLevel = [%s]", m_companion.GetBlockLevelBackup() ? "true" : "false");
  const unsigned long hivemarkId = m_args.hiveMarkId;
  const unsigned long appId = m_args.appId;
  // Unlike the single-process mode, a worker passes the job's real ids here, and the second
  // argument is true for catalog and bSnap2TapeBkp jobs.
  if (file.initialize(4, m_args.bCatalogBkp || m_args.bSnap2TapeBkp, hivemarkId, appId) < 0) {
    QX_LOG(-1, jobId(), "Failed to initialize MerrowFile");
    m_job.exitHere(1);
  }
  file.setCatalogBackup(m_args.bCatalogBkp != 0);
  file.setMove2TapeBackup(m_args.bSnap2TapeBkp != 0);
  file.mParentPid = m_job.parentPid;
  // The same descriptor on which the worker itself reports to the parent.
  file.mParentFd = m_job.childInfo.fdWrite;
  file.mResetATime = m_job.SetATimeCheck();
  file.setFNameMapper(m_mapper);
  file.SetDocumentumSAName(m_job.documentumSAName);
  file.SetDBArchiveFlag(m_job.dbArchive);
  file.SetIncrImageMode(m_job.IsUseIncrImageMode());
  file.setTotalBackupSize(static_cast<int64_t>(m_args.collectCount));
  file.setCollectFileMap(m_job.collectToArchiveId);
  m_job.setBackupObject(&file);
  file.SetIndexV2Enabled(m_companion.IsIndexV2Enabled());
  QX_LOG(0, jobId(), "Setting IndexV2Enabled=%s", m_companion.IsIndexV2Enabled() ? "true" : "false");
  // Preset to 1, so progress is counted by bytes unless the setting is found and is 0.
  unsigned long bySize = 1;
  QXPlatformInfo registry;
  registry.getNumber("FileSystemAgent", "EnableJobProgressByBytes", &bySize);
  file.SetJobProgressType(bySize != 0);
  if (isLaptopEnabled) file.SetLaptop2(laptop2);
}

// The first worker the parent starts also backs up the job-result files
// ("SCFiles.qxf"), unless the kind of job has none to back up.
void WorkerMain::backupJobResultFiles() {
  const std::string path = MerrowBase::getCollectFileName(m_job.collectFileDir, "SCFiles.qxf", -1, nullptr);
  // Set even when nothing is backed up here; backupCollectFiles replaces it with the path of the
  // collect file.
  m_job.currCollectFile = path;
  const bool vtl = m_companion.ibmiVTLBackup || m_companion.vtlDRBackup;
  // Each test below looks at scFiles again, so once one reason has cleared it the rest are passed
  // over and at most one skip message is logged.
  if (m_job.ddbBackup || m_args.siloJob || m_args.bCatalogBkp || vtl || m_args.bSnap2TapeBkp) m_args.scFiles = 0;
  if (m_args.scFiles && isLaptopEnabled) {
    QX_LOG(0, jobId(), "Laptop backup will not backup job result files");
    m_args.scFiles = 0;
  }
  if (m_args.scFiles && m_companion.IsTolvSync()) {
    QX_LOG(0, jobId(), "Tolv backup will not backup job result files");
    m_args.scFiles = 0;
  }
  if (m_args.scFiles && m_companion.emgBackup) {
    QX_LOG(0, jobId(), "Object store migration will not backup job result files");
    m_args.scFiles = 0;
  }
  if (m_args.scFiles && m_job.appType == 1000) {
    QX_LOG(0, jobId(), "HK DR backup job will not backup job results files");
    m_args.scFiles = 0;
  }
  if (!m_args.scFiles) return;
  QX_LOG(0, jobId(), "Invoking DoBackup() currCollectFile=<%s> bkArgs.scFiles = %s", path.c_str(), "true");
  // A failure is only logged: the worker goes on to its collect files, and its exit code depends
  // on those alone.
  if (m_job.DoBackup(path.c_str(), true) != 0) QX_LOG(-1, jobId(), "Backup  Failed for the sc files");
  // The collect files' totals do not include the job-result files.
  m_job.merrowfile->mFileCount = 0;
  // After 12 result files and 500 collected files, for example, the worker reports 500 and not
  // 512.
  m_job.merrowfile->mByteCount = 0;
  m_args.scFiles = 0;
}

// Does not return: each path ends in exitHere, with 0 on success and 1 on failure.
void WorkerMain::backupCollectFiles() {
  const std::string path = MerrowBase::getCollectFileName(m_job.collectFileDir, m_job.collectFileName,
                                                          m_job.childInfo.collectNum, m_job.collectFileExtn);
  m_job.currCollectFile = path;
  QX_LOG(0, jobId(), "Invoking DoBackup() currCollectFile=<%s> bkArgs.scFiles = %s bkArgs.m_bEarlyStubBackup = %d ",
         path.c_str(), m_args.scFiles ? "true" : "false", m_args.m_bEarlyStubBackup);
  if (m_args.stubJob && m_args.m_bEarlyStubBackup) {
    // For job 4711 the name is dbStubListTurbo_4711 plus the collect file extension. It holds no
    // worker or collect number, so workers of one job with the same directory and extension open
    // the same file.
    const std::string stubPath = std::string(m_job.collectFileDir) + "/dbStubListTurbo_" +
                                 std::to_string(static_cast<long long>(jobId())) + "." + m_job.collectFileExtn;
    // Append mode creates the file when it is missing and keeps the entries already in it; "w"
    // would wipe what another worker has written.
    m_stubCandidates = fopen_utf(stubPath.c_str(), "a+");
    if (m_stubCandidates == nullptr) {
      // Saved first, because the calls made while logging may change errno.
      const int error = errno;
      QX_LOG(-1, jobId(), "Failed to open stubCandidate collect [%d] : %s.", error, strerror(error));
      m_job.merrowfile->StopPerfCounters("child");
      m_job.exitHere(1);
    }
    // Must come before DoBackup, which has no parameter for the stub file and can reach it only
    // through the MerrowFile.
    m_job.merrowfile->SetStubCandidateCollect(stubPath, m_stubCandidates);
    m_job.merrowfile->SetEarlyStubBackup(true);
    QX_LOG(0, jobId(), "Stub candidate collect opened at [%s] for early stub backup.", stubPath.c_str());
  }
  if (isLaptopEnabled) m_job.merrowfile->SetLaptopBackupOption(true);

  const int result = m_job.DoBackup(path.c_str(), false);
  MerrowFile& file = *m_job.merrowfile;
  // Copied before the result is tested, so that the final status carries the totals on failure as
  // well as on success. failStream fills info in the same way, which keeps both messages equal.
  m_job.info = StreamTotals_t{file.mFileCount, file.mByteCount, 0};
  if (result != 0) {
    workers::endBackupObject(file, "int MerrowBase::child()");
    QX_LOG(-1, jobId(), "Backup Failed for the child");
    m_job.exitHere(1);
  }
  workers::endBackupObject(file, nullptr);
  QX_LOG(0, jobId(), "Successful completion of the child's Backup");
  if (m_stubCandidates != nullptr) {
    // Closing writes out what is still buffered. The object is then given a null handle with the
    // same path, so that it cannot use the closed one.
    fclose(m_stubCandidates);
    m_stubCandidates = nullptr;
    file.SetStubCandidateCollect(file.mStubCandidatePath, nullptr);
  }
  m_job.exitHere(0);
}

}  // namespace

// The caller sees a return value only when connecting (-1) or building the name mapper (1) failed;
// otherwise the process ends inside run().
int MerrowBase::child() {
  WorkerMain worker(*this);
  return worker.run();
}
