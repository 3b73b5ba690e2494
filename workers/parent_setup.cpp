// The parent's set-up: everything before the first worker starts, from the
// event connection and the check-in to the create-index step, the restart
// information and the number of streams.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "MerrowBase.h"
#include "qx/appconfig.h"
#include "qx/event.h"
#include "qx/files.h"
#include "qx/installation.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/marker.h"
#include "qx/read_stream.h"
#include "qx/registry.h"
#include "workers/mode_steps.h"
#include "workers/parent_run.h"

namespace {

// Connection constant of the parent's event object.
constexpr uint32_t kParentEventConstant = 0x6B275FFB;
// Raised by announceItems() as a minor event when the job manager does not take the item count;
// the job goes on regardless.
constexpr uint32_t kJobManagerUpdateFailed = 0x6000011;
// When this file exists as the parent starts, connect() raises the debug level to 10.
constexpr const char kDebugHook[] = "/tmp/FSOZU.attr.hook";

bool isOneOf(uint64_t value, std::initializer_list<uint64_t> list) {
  for (uint64_t v : list)
    if (v == value) return true;
  return false;
}

// Application types whose browse path is added at the end of a job on
// Indexing v2.
bool browsePathAtEnd(uint64_t type) { return isOneOf(type, {3, 5, 22, 37, 61, 62, 80, 103, 104, 125, 128, 135}); }

}  // namespace

namespace workers {

// m_args is a reference into the job, so every option changed during set-up is changed for the job
// itself. m_jobId is a constant copy, so bkArgs.jobId must hold its final value before this object
// is built. The job must outlive the object.
ParentRun::ParentRun(MerrowBase& job)
    : m_job(job), m_args(job.bkArgs), m_jobId(job.bkArgs.jobId), m_snapLibrary("sLNQXVOLSNAP", "sLPQXVOLSNAP") {}

// The order matters: options are settled before the index step, the restart information is read
// before the streams are decided, and surplus streams are given back before the start cycle. A
// step that fails for good ends the process itself through exitHere() or finish(), so the steps
// after it need not test for failure.
int ParentRun::run() {
  m_job.parentPid = 0;
  m_job.myPid = getpid();
  if (connect() != 0) return -1;
  if (m_job.getAppType() == 128) {
    QX_LOG(2, m_jobId, "Calling setSilent(true) for documentum backup.");
    m_job.setSilent(true);
    m_job.SendDocumentumMessage("INIT");
    QX_LOG(0, m_jobId, "SUCCESS:Send INIT Message to Documentum Primary");
  }
  takeHivemarkGuid();
  m_job.logBackupArgs();
  applyHardLinkSwitches(m_job, "Disabling optimized hard link backups", "Enabling optimized hard link backups");
  checkIn();
  initRet_t ret;
  initialiseJob(m_job, ret);
  QX_LOG(3, m_jobId, "after initialize");
  adjustOptions();
  // This ends the process at once through exitHere(), without the finishing steps that failSetup()
  // goes through.
  if (m_job.getCollectFileAttrib() < 0) {
    QX_LOG(-1, m_jobId, "exiting after base.getCollectFileAttrib");
    m_job.exitHere(1);
  }
  // The count is taken once, after initialiseJob(). announceItems() may add to it later while
  // leaving collectCount as it was.
  m_itemCount = static_cast<uint32_t>(m_args.collectCount);

  if (m_job.getAppType() == 128) {
    reserveDocumentumStream();
  } else {
    createIndex();
    addBrowsePathFirst();
    announceItems();
    // Asked for in this branch only, as reserveDocumentumStream() sets multiStream to 1 itself.
    m_job.getMultiStreamFactor();
  }
  GetHomeDirectories(m_job.baseDir, sizeof m_job.baseDir);
  QX_LOG(2, m_jobId, "VorlanBaseDir = <%s>.", m_job.baseDir);
  // Must be zeroed before readRestartInformation(), which may raise it by one. Zeroed with the
  // counters further down, that reduction would be lost.
  m_job.streamsFailed = 0;
  if (m_args.redoCreateIndex) restartFromBeginning();
  readRestartInformation();
  decideStreams();

  m_job.streamsRunning = 0;
  m_job.jobFailure = 0;
  m_job.addingStreams = 0;
  // Only a negative count becomes 1; a count of 0 stays 0 and the start cycle begins with no
  // reserved stream.
  if (m_args.numStreamsReserved < 0) m_args.numStreamsReserved = 1;
  GetHomeDirectories(m_job.baseDir, sizeof m_job.baseDir);
  QX_LOG(2, m_jobId, "VorlanBaseDir=<%s>", m_job.baseDir);
  // Except in a ddbBackup job, whose entries are kept, the snapshot list starts empty when
  // prepareSnapshots() runs.
  if (!m_job.ddbBackup) m_job.snapContentList.count = 0;
  prepareSnapshots();
  chooseJobResultsWorker();
  MerrowUNIX& companion = *m_job.unixCompanion;
  if (m_args.stubJob && companion.troubleshootFilesInCollect) companion.InitStubCache();
  companion.SetJobOptionForFailedFiles(m_jobId, m_args.hiveMarkId);

  // An exception out of the start cycle is turned into job failure 1, so that finish() still runs.
  // The set-up steps above are not covered by this. As finish() does not return, no return value
  // is needed after it.
  try {
    startCycle();
  } catch (...) {
    QX_LOG(-1, m_jobId, "Unhandled exception");
    m_job.jobFailure = 1;
  }
  finish();
}

int ParentRun::connect() {
  if (m_job.jobEvent.initialize(2, kParentEventConstant, 0, nullptr, "") != 1) {
    QX_LOG(-1, m_jobId, "failed to initialize events");
    return -1;
  }
  if (qx::markerPresent(kDebugHook)) EvDebug::setDebugLevel(10);
  return 0;
}

// The installation's GUID goes to every worker in the argument block.
void ParentRun::takeHivemarkGuid() {
  QXHivemark hivemark(m_args.hiveMarkId);
  std::string guid;
  // The GUID must be shorter than the field, so that a terminating zero is left: a field of N
  // bytes takes at most N - 1 characters. Clearing the whole field before the copy supplies that
  // zero.
  if (hivemark.init(nullptr) != 0 || hivemark.getHivemarkGUID(guid, nullptr) != 0 ||
      guid.size() >= sizeof m_args.hiveMarkGUID) {
    QX_LOG(-1, m_jobId, "Failed to get HivemarkGUID.");
    m_job.exitHere(1);
  }
  memset(m_args.hiveMarkGUID, 0, sizeof m_args.hiveMarkGUID);
  memcpy(m_args.hiveMarkGUID, guid.data(), guid.size());
  QX_LOG(2, m_jobId, "HivemarkGUID : %s.", m_args.hiveMarkGUID);
}

// Job 4711 checks in as "merrowParent_4711". The longest name is 13 characters of prefix, 20 for
// the number with its sign and the final zero, 34 bytes in all, so the 64-byte buffer does not cut
// it.
void ParentRun::checkIn() {
  int64_t jobId = 0;
  m_job.getJobId(&jobId);
  m_job.initPerfFlag();
  EvDebug::setJobId(jobId);
  char name[64];
  snprintf(name, sizeof name, "merrowParent_%lld", static_cast<long long>(jobId));
  uxsvc_checkin(name);
}

// Either reason clears verifySyntheticFull for the whole run. Because the first test clears it,
// the second no longer matches and only one reason is logged.
void ParentRun::adjustOptions() {
  MerrowUNIX& companion = *m_job.unixCompanion;
  companion.GetSCProperty();
  if (companion.IsIndexV2Enabled() && m_args.verifySyntheticFull) {
    m_args.verifySyntheticFull = 0;
    QX_LOG(0, m_jobId, "Verify Synthetic Full is deprecated with Index Version2");
  }
  if (companion.IsBackupOnlyArchiveCandidate() && m_args.verifySyntheticFull) {
    QX_LOG(0, m_jobId, "Twinfold BackupOnlyArchiveCandidate subclient will not run verify synthfull");
    m_args.verifySyntheticFull = 0;
  }
}

// A Documentum job runs the one stream it asks for, one at a time.
void ParentRun::reserveDocumentumStream() {
  QX_LOG(0, m_jobId, "Not calling create index for documentum backup.");
  QX_LOG(0, m_jobId, "Not setting the setFilesToXfer and not updating the job manager for documentum backup.");
  m_job.multiStream = 1;
  // Repeats while the answer is 0. A quit request also ends the loop, leaving 0 streams reserved,
  // and set-up then goes on.
  while (m_args.numStreamsReserved == 0 && !quitRequested()) {
    QX_LOG(0, m_jobId, "Allocating one stream");
    m_args.numStreamsReserved = m_job.startAdditionalStreams(1);
  }
}

void ParentRun::createIndex() {
  MerrowUNIX& companion = *m_job.unixCompanion;
  QX_LOG(0, m_jobId, "m_dbArchive=%d|incImageMode=%d", m_job.dbArchive ? 1 : 0, m_job.IsUseIncrImageMode() ? 1 : 0);
  if (companion.emgBackup) return;
  // No index is created in this mode, so a requested redo has to be honoured here by clearing the
  // completion flag; doCreateIndex() is not reached.
  if (m_job.IsUseIncrImageMode() && companion.IsIndexV2Enabled()) {
    QX_LOG(0, m_jobId, "IncrementalImageMode, skipping CreateIndex...");
    if (m_args.redoCreateIndex) {
      QX_LOG(0, m_jobId, "Clearing the CreateIndex completion flag due to JobManager request");
      m_job.CreateIndexClear();
    }
    m_job.CheckV2IndexCopyOnFull();
    return;
  }
  const int result = m_job.doCreateIndex();
  if (result == 0) return;
  QX_LOG(-1, m_jobId, "Unable create index; Backup failed.");
  // The indexing side asks for the whole job again, from the scan phase.
  failSetup(result < -1 && !quitRequested() ? 2 : 1);
}

void ParentRun::addBrowsePathFirst() {
  MerrowUNIX* companion = m_job.unixCompanion;
  if (m_job.dbArchive || companion == nullptr || companion->GetBlockLevelBackup()) return;
  if (companion->IsIndexV2Enabled() && browsePathAtEnd(m_job.getAppType())) return;
  if (m_job.addBrowseablePathToIndex() == 0) return;
  QX_LOG(-1, m_jobId, "failed to add browsable path to tape Index");
  m_job.backupState = 0;
  finish();
}

// The number of items the job manager is told the job transfers: the
// collect lines, less the folders the scan counted.
void ParentRun::announceItems() {
  MerrowUNIX* companion = m_job.unixCompanion;
  if (companion != nullptr && !companion->IsIndexV2Enabled() && companion->IsBackupOnlyArchiveCandidate() &&
      m_args.backupType != 1) {
    const uint64_t given = m_args.collectCount;
    // collectCount is zeroed for the call and then put back, so nothing countLines() does to it
    // remains. Only m_itemCount grows: 1000 collect lines and 200 stub lines give 1200, and 50
    // folders then bring the announced number to 1150.
    m_args.collectCount = 0;
    const uint64_t stubs = m_job.countLines(std::string(m_job.subclientInfo.subclientDir) + "/StubCollect.qxf");
    m_args.collectCount = given;
    m_itemCount += static_cast<uint32_t>(stubs);
    QX_LOG(0, m_jobId, "Overridden total count from %lu to %u for Backup Only Archive Candidate",
           static_cast<unsigned long>(given), m_itemCount);
  }
  uint64_t announced = m_itemCount;
  if (companion != nullptr) {
    // More folders than items (a scan count that does not match the collect
    // count) must not wrap round to a huge number of items.
    const uint64_t folders = companion->folderCount > 0 ? static_cast<uint64_t>(companion->folderCount) : 0;
    // With 12 folders and 10 items the announced number is 0.
    announced = folders < announced ? announced - folders : 0;
    QX_LOG(0, m_jobId, "FolderCount=[%llu], FileCount[%llu], TotalCount=[%u] ",
           static_cast<unsigned long long>(folders), static_cast<unsigned long long>(announced), m_itemCount);
  }
  if (m_job.jobObject == nullptr) return;
  m_job.jobObject->setFilesToXfer(announced);
  if (m_job.jobObject->updateInfo(false, nullptr) != 1) {
    m_job.jobEvent.MinorEvent(kJobManagerUpdateFailed, 0, 0);
    QX_LOG(-1, m_jobId, "failed to updateinfo with jm service");
  }
}

// "-fb": the job starts again from its first collect file; what an earlier
// attempt added (early stub backup, synthetic-full verification) is taken
// back and the job manager's phase parameters say so.
void ParentRun::restartFromBeginning() {
  const std::string dir = m_job.collectFileDir;
  if (m_args.m_bEarlyStubBackup) {
    --m_args.maxCol;
    --m_args.numCol;
    char path[2048];
    snprintf(path, sizeof path, "%s/earlyStubBackup_%lld.done", dir.c_str(), static_cast<long long>(m_jobId));
    QX_LOG(0, m_jobId, "This job restarted from begining, removing early stub hook file [%s]", path);
    unlink_utf(path);
    snprintf(path, sizeof path, "%s/dbStubListTurbo_%lld.%s", dir.c_str(), static_cast<long long>(m_jobId),
             m_job.collectFileExtn);
    QX_LOG(0, m_jobId, "Removing dbStubList file [%s]", path);
    unlink_utf(path);
    m_args.m_bEarlyStubBackup = 0;
  }
  // Tested by its file rather than by an option. Removing the file keeps a second restart from
  // lowering the counts again.
  const std::string hook = dir + "/verifySyntheticFull.done";
  if (access_utf(hook.c_str(), F_OK) == 0) {
    --m_args.maxCol;
    --m_args.numCol;
    QX_LOG(0, m_jobId, "This job restarted from begining, removing VerifySynthFull hook file [%s]", hook.c_str());
    unlink_utf(hook.c_str());
  }
  char text[256];
  // With both extra collect files present, counts of 6 and 6 become " -c 0 -maxcolnum 4 -numcol 4
  // ...". The blanks at both ends keep the text apart from the parameters it is joined to.
  snprintf(text, sizeof text, " -c 0 -maxcolnum %d -numcol %d -IgnoreEarlyStubBackup ", m_args.maxCol, m_args.numCol);
  QX_LOG(0, m_jobId, "This job restarted from begining, resetting phase params with [%s]", text);
  QXBkpJobClient* job = m_job.jobObject;
  if (job == nullptr) return;
  // If this or the update below fails, the job stops: going on would leave the job manager with
  // the old counts while this process works with the lowered ones.
  if (job->concatPhaseParams(text, 2) != 1) {
    QX_LOG(0, m_jobId, "Failed to update Job Manager phase params");
    notifyPhaseFailure("Failed to notify Job Manager of phase failure");
    failSetup(1);
  }
  if (job->updateInfo(false, nullptr) != 1) {
    QX_LOG(0, m_jobId, "Error in updating the phase parameter(s) for merrow.");
    notifyPhaseFailure("Error notifying job manager of phase failure.");
    failSetup(1);
  }
}

void ParentRun::readRestartInformation() {
  const int fresh = m_job.getRestartInfo();
  if (fresh < 0) {
    // The collect files could not be listed: nothing may be handed out.
    QX_LOG(-1, m_jobId, "The collect files of the job cannot be listed; Backup failed.");
    failSetup(1);
  }
  if (fresh != 1) return;
  // A first collect file that holds only the root directory is done in no
  // time: one stream fewer will be asked for.
  const std::string first =
      MerrowBase::getCollectFileName(m_job.collectFileDir, m_job.collectFileName, 1, m_job.collectFileExtn);
  qx::ReadStream in(first.c_str());
  std::string lines[2];
  int count = 0;
  while (count < 2 && std::getline(in, lines[count])) ++count;
  // Reading at most two lines is enough to tell a lone "/" from a longer list; an empty or
  // unreadable file gives a count of 0 and changes nothing. Four streams for three files qualify,
  // while two streams for three files do not, as both still have work.
  if (count == 1 && lines[0] == "/" && m_job.numCollectFilesRemaining > 1 && m_job.multiStream > 1 &&
      m_job.multiStream >= m_job.numCollectFilesRemaining) {
    QX_LOG(0, m_jobId,
           "Will not request an additional streams as the CollectFile=<%s> only contains root directory..",
           first.c_str());
    // No stream has failed here; the counter is raised only to lower the number of streams asked
    // for.
    ++m_job.streamsFailed;
  }
}

void ParentRun::decideStreams() {
  int32_t& reserved = m_args.numStreamsReserved;
  int32_t& factor = m_job.multiStream;
  const int32_t remaining = m_job.numCollectFilesRemaining;
  QXBkpJobClient* job = m_job.jobObject;
  // Nothing left to do counts as success. One reserved stream is kept and the rest are returned.
  if (remaining == 0) {
    m_job.backupState = 1;
    m_job.jobFailure = 0;
    QX_LOG(0, m_jobId, "No collect files remaining; Child Process need not be started - Parent Ready to exit");
    QX_LOG(0, m_jobId, "No of collect files = %d", m_args.numCol);
    if (reserved > 1) {
      if (job != nullptr) job->freeNStreams(reserved - 1);
      QX_LOG(0, m_jobId, "Freeing up %d Resources as they are not needed ", reserved - 1);
      reserved = 1;
    }
    return;
  }
  // The factor is lowered first, since the reservation is then measured against it. With factor 4,
  // 5 reserved and 3 files remaining, the factor becomes 3, 2 streams are freed and 3 stay
  // reserved.
  if (factor > remaining) {
    factor = remaining;
    QX_LOG(0, m_jobId, "Resetting Multi Stream Factor=<%d> to numCollectFilesRemaining", factor);
  }
  if (reserved > factor) {
    const int32_t surplus = reserved - factor;
    if (job != nullptr) job->freeNStreams(surplus);
    QX_LOG(0, m_jobId, "%d more Resources allocated than Multi Stream Factor=<%d>; Freeing them", surplus, factor);
    reserved = factor;
  }
  if (reserved > remaining) {
    const int32_t surplus = reserved - remaining;
    if (job != nullptr) job->freeNStreams(surplus);
    QX_LOG(0, m_jobId, "%d more Resources allocated than numCollectFilesRemaining=<%d>; Freeing them", surplus,
           remaining);
    reserved = remaining;
  }
}

// The first worker also backs up the job-result files, unless the kind of
// job has none to back up.
void ParentRun::chooseJobResultsWorker() {
  MerrowUNIX& companion = *m_job.unixCompanion;
  if (companion.troubleshootFilesInCollect) {
    m_args.scFiles = 0;
    QX_LOG(2, m_jobId, "Troubleshooting files are part of regular collectfiles.");
  } else {
    std::string value;
    QXPlatformInfo registry;
    // When the setting can be read, scFiles keeps the value it came with; the text of the setting
    // is not looked at.
    if (!registry.getString("FileSystemAgent", "sSkipSubclientFilesBackup", &value)) m_args.scFiles = 1;
  }
  // The first match names the reason in the log, and any match overrides the choice made above.
  const char* skipping = isLaptopEnabled          ? "Laptop"
                         : companion.IsTolvSync() ? "Tolv"
                         : companion.emgBackup    ? "Object Store migration"
                                                  : nullptr;
  if (skipping == nullptr) return;
  m_args.scFiles = 0;
  QX_LOG(0, m_jobId, "%s Backup skipping job results files backup", skipping);
}

// A refusal is only logged. Callers follow with failSetup(), which ends the job either way.
void ParentRun::notifyPhaseFailure(const char* refusedLog) {
  if (quitRequested() || m_job.isSilent() || m_job.jobObject == nullptr) return;
  if (m_job.jobObject->complete(2, 1, 0, 0) != 1) QX_LOG(0, m_jobId, "%s", refusedLog);
}

void ParentRun::failSetup(int jobFailure) {
  m_job.backupState = 0;
  m_job.jobFailure = jobFailure;
  finish();
}

// Without a job control object the answer is false, so loops that wait on it end only by their
// other condition.
bool ParentRun::quitRequested() const { return m_job.jobControl != nullptr && m_job.jobControl->checkQuitFlag(); }

}  // namespace workers

int MerrowBase::parent() {
  // The run must be held before ParentRun touches events or the job manager. A refusal returns 1,
  // distinct from the -1 of a failed event connection.
  if (!workers::holdJobRun(*this)) return 1;
  workers::ParentRun run(*this);
  return run.run();
}
