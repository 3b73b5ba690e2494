// The PostgreSQL worker's main: the worker takes the argument block, the
// name mappings and its collect files from the parent, sets itself up as
// every PostgreSQL process does, dumps the databases each collect file names
// and ends through exitHere, which sends the parent its final status with
// the files and bytes it dumped.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "OZUNameMapper.h"
#include "ParentWatch.h"
#include "PostGresMerrowBase.h"
#include "QuellonDb.h"
#include "qx/event.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/postgres.h"

namespace {

// Connection constant of a PostgreSQL worker's event object.
constexpr uint32_t kPgWorkerEventConstant = 0x339FBA12;
const char* const kTag = "PostGresMerrowBase::childM";

class PgWorkerMain {
 public:
  explicit PgWorkerMain(PostGresMerrowBase& job) : m_job(job), m_args(job.bkArgs) {}
  int run();

 private:
  int connect();
  void receiveArguments();
  void takeFirstCollectFile();
  void initialise();
  void setRestartContext();
  void prepareDumpStream(QuellonDb& db, ApplicationId& app);
  int attachDumpStream(QuellonDb& db, ApplicationId& app, OZUNameMapper* mapper);
  void nameFirstCollectFile();
  int dumpCollectFiles(QuellonDb& db);
  // Ends the process failed after backupState was cleared.
  void abandon();
  int64_t jobId() const { return m_args.jobId; }

  PostGresMerrowBase& m_job;
  plfsBackupArgs& m_args;
  EvEvent& log() { return m_job.m_event; }
  initRet_t m_ret;
  PostgreSQLInstance* m_instance = nullptr;
};

int PgWorkerMain::run() {
  // From its first step on, the worker writes for the job only while the
  // parent that started it is its parent.
  serveParent(m_job.isChild);
  if (connect() != 0) return -1;
  receiveArguments();
  std::unique_ptr<OZUNameMapper> mapper(new FSOZUNameMapper());
  if (m_job.receiveMappingInfo(mapper.get()) != 0) abandon();
  takeFirstCollectFile();
  initialise();

  QuellonDb db(m_ret.archive, nullptr, m_job.buResults, m_ret.jobControl, m_job.jobObject);
  ApplicationId app(m_args.hiveMarkId, m_args.appId);
  prepareDumpStream(db, app);
  if (attachDumpStream(db, app, mapper.get()) != 0) return 1;
  nameFirstCollectFile();
  if (m_job.childInfo.collectNum == 1 && m_job.m_nFSSubclient == 0 && m_job.MarkEstimatedBytes(true) != 0)
    log().Error(kTag, "MarkEstimatedBytes module failed");
  log().Debug(kTag, "Invoking DoBackup() currCollectFile=<%s>", m_job.currCollectFile.c_str());
  m_job.setPostGresInfo(m_instance, app);
  return dumpCollectFiles(db);
}

int PgWorkerMain::connect() {
  m_job.parentPid = 0;
  m_job.myPid = getpid();
  memset(&m_job.childInfo, 0, sizeof m_job.childInfo);
  m_job.childInfo.fdRead = m_args.fdRead;
  m_job.childInfo.fdWrite = m_args.fdWrite;
  m_job.childInfo.pid = m_job.myPid;
  if (log().initialize(2, kPgWorkerEventConstant, 0, nullptr, "") != 1) {
    log().Error(kTag, "Is exiting because m_event initialization failed.");
    return -1;
  }
  int64_t id = 0;
  m_job.getJobId(&id);
  EvDebug::setJobId(id);
  log().Debug(kTag, "QuellonChild Started; bkArgs.fdRead=%d bkArgs.fdWrite=%d", m_args.fdRead, m_args.fdWrite);
  char name[64];
  snprintf(name, sizeof name, "merrowChild_%d_%lld", m_job.myPid, static_cast<long long>(id));
  uxsvc_checkin(name);
  return 0;
}

// The parent's argument block replaces the one the command line gave; the
// worker keeps its own two descriptors. A block cut short is no job to run.
void PgWorkerMain::receiveArguments() {
  plfsBackupArgs received;
  if (readAll(m_job.childInfo.fdRead, &received, sizeof received, QX_TRANSFER_WAIT) !=
      static_cast<int>(sizeof received)) {
    log().Error(kTag, "Failed to receive bkArgs from the Parent=<%d>, errno=<%d>", m_job.isChild, errno);
    abandon();
  }
  m_args = received;
  m_args.fdRead = m_job.childInfo.fdRead;
  m_args.fdWrite = m_job.childInfo.fdWrite;
  log().Debug(kTag, "Receiving bkArgs from the Parent=<%d> Child=<%d>", m_job.isChild, m_job.myPid);
  m_job.logBackupArgs();
}

void PgWorkerMain::takeFirstCollectFile() {
  if (m_job.receiveNextCollectFile() < 0) {
    log().Error(kTag, "Cannot receive the Collect file to proccess.");
    abandon();
  }
  if (m_job.childInfo.collectNum == 0) {
    log().Debug(kTag, "Successful completion of the child's Backup");
    m_job.exitHere(0);
  }
}

void PgWorkerMain::initialise() {
  m_job.initPerfFlag();
  initArgs_t args;
  args.returnData = nullptr;
  args.dataType = 1;
  args.applicationType = 125;
  args.platformKind = 4;
  args.createOption = 1;
  if (m_job.Initialize(&args, &m_ret) != 0) {
    log().Error(kTag, "exiting after base.initialize");
    m_job.exitHere(1);
  }
  log().Debug(kTag, "after initialize");
  m_job.parentPid = m_job.isChild;
  // The stop request first, then the parent. A worker whose parent is gone
  // writes nothing for the job whichever it finds (the write gate, set at
  // the worker's first step, drops even the record of the stop request).
  if (m_job.jobControl != nullptr && m_job.jobControl->checkQuitFlag()) {
    log().Debug(kTag, "jobControl QuitFlag is ON; Child exits.");
    abandon();
  }
  if (parentGone(m_job.parentPid)) {
    log().Error(kTag, "Parent Proccess=<%d> is not Running.", m_job.parentPid);
    abandon();
  }
  if (!m_args.bCatalogBkp) setRestartContext();
}

void PgWorkerMain::setRestartContext() {
  const int32_t collectNum = m_job.childInfo.collectNum;
  if (m_ret.archive != nullptr && m_ret.archive->SetRestartContext(static_cast<uint32_t>(collectNum)) == 0) return;
  log().Error(kTag, "Failed to set the Restart Context for CollectFileNumber=%d; Child is exiting.", collectNum);
  m_job.exitHere(1);
}

void PgWorkerMain::prepareDumpStream(QuellonDb& db, ApplicationId& app) {
  const unsigned long hivemarkId = m_args.hiveMarkId;
  const unsigned long appId = m_args.appId;
  if (db.initialize(4, m_args.bCatalogBkp || m_args.bSnap2TapeBkp, hivemarkId, appId) < 0 ||
      db.Initialize(app) < 0) {
    log().Error(kTag, "QuellonDb::initialize failed");
    m_job.exitHere(1);
  }
}

int PgWorkerMain::attachDumpStream(QuellonDb& db, ApplicationId& app, OZUNameMapper* mapper) {
  m_instance = dynamic_cast<PostgreSQLInstance*>(app.getInstance(nullptr));
  if (m_instance == nullptr) {
    log().Error(kTag, "ApplicationId::getInstance failed");
    return 1;
  }
  Subclient* subclient = app.getSubclient(nullptr);
  if (subclient == nullptr) {
    log().Error(kTag, "getSubclient failed [%d - %s]", app.getLastError(), app.getErrorString());
    return 1;
  }
  uint64_t subclientId = 0;
  subclient->getSubclientId(subclientId, nullptr);
  bool fileSystem = false;
  PostgreSQLSubclient(static_cast<int64_t>(subclientId)).isFSSubclient(fileSystem, nullptr);
  m_job.m_nFSSubclient = fileSystem ? 1 : 0;
  log().Debug(kTag, "subclient flag = %d", m_job.m_nFSSubclient);
  db.mParentPid = m_job.parentPid;
  db.mParentFd = m_job.childInfo.fdWrite;
  db.setFNameMapper(mapper);
  m_job.setBackupObject(&db);
  return 0;
}

void PgWorkerMain::nameFirstCollectFile() {
  if (m_job.getCollectFileAttrib() < 0) {
    log().Error(kTag, "exiting after base.getCollectFileAttrib");
    m_job.exitHere(1);
  }
  m_job.currCollectFile = MerrowBase::getCollectFileName(m_job.collectFileDir, m_job.collectFileName,
                                                         m_job.childInfo.collectNum, m_job.collectFileExtn);
}

// Each collect file's counts go into the stream's totals; a failed collect
// file ends the stream with its own counts.
int PgWorkerMain::dumpCollectFiles(QuellonDb& db) {
  uint64_t files = 0, bytes = 0;
  for (;;) {
    if (m_job.DoBackupPostGres(m_job.currCollectFile, m_job.childInfo.status) != 0) {
      db.dumpStats();
      log().Error(kTag, "Backup Failed for the child");
      log().Error(kTag, "exiting after DoBackup");
      m_job.info = StreamTotals_t{db.mFileCount, db.mByteCount, 0};
      m_job.exitHere(1);
    }
    files += db.mFileCount;
    bytes += db.mByteCount;
    log().Debug(kTag, "currCollectFile = %s", m_job.currCollectFile.c_str());
    if (m_job.parentPid == 0) break;
    const int next = m_job.openNextCollectFile();
    if (next == 0) continue;
    if (next == 1) {
      log().Debug(kTag, "No more Collect Files to Proccess.");
      break;
    }
    log().Error(kTag, "Unable to Proccess the Next Collect File - Giving up.");
    m_job.backupState = 0;
    return 1;
  }
  db.mFileCount = files;
  db.mByteCount = bytes;
  db.dumpStats();
  log().Debug(kTag, "Successful completion of the child's Backup");
  m_job.info = StreamTotals_t{files, bytes, 0};
  m_job.exitHere(0);
  return 0;  // not reached: exitHere ends the process
}

void PgWorkerMain::abandon() {
  m_job.backupState = 0;
  m_job.exitHere(1);
}

}  // namespace

int PostGresMerrowBase::childM() {
  PgWorkerMain worker(*this);
  return worker.run();
}
