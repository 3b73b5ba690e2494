// DoBackup: the preparation of a run (options of the item object, the
// subclient's error tolerance, SILO and mount-point decisions, the collect
// file and its restart position, the results file, proxy and snapshot set-up,
// registry switches) and the dispatch to the catalog pass, a VTL backup or
// the per-item loop.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "CFileReaderContext.h"
#include "ErrorController.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "qx/appconfig.h"
#include "qx/config.h"
#include "qx/files.h"
#include "qx/index.h"
#include "qx/installation.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/marker.h"
#include "qx/registry.h"
#include "workers/backup_run.h"

namespace {

// A step that lets the preparation go on; any other value is DoBackup's
// result.
constexpr int kGoOn = INT_MIN;

// The scan stops at the first match, and an empty list gives false.
bool isOneOf(uint64_t value, std::initializer_list<uint64_t> list) {
  for (uint64_t v : list)
    if (v == value) return true;
  return false;
}

// N is deduced from the array, so the copy is cut to N - 1 characters and always terminated; a
// plain pointer as target does not compile. A field of 8 given "/tmp/collect" ends up holding
// "/tmp/co".
template <size_t N>
void copyPath(char (&field)[N], const char* text) {
  snprintf(field, N, "%s", text);
}

// Runs the steps of one DoBackup call in order. The steps share state through the job, its item
// object and its companion, all changed in place, and through m_run, which the later passes read.
// A step that returns an int stops the preparation with any value but kGoOn, 0 included.
class RunPreparation {
 public:
  RunPreparation(MerrowBase& job, const char* collectFile, workers::RunSettings& run)
      : m_job(job), m_jobId(job.bkArgs.jobId), m_collectFile(collectFile), m_run(run) {}

  // kGoOn when the run can start, else DoBackup's result.
  int prepare();

 private:
  int checkForcedFailure();
  int checkBackupObject();
  void applyStubOptions();
  void applyItemOptions();
  int chooseCollectFile();
  int readSubclient();
  void decideByAppType(unsigned long subclientAppType, bool defaultSubclient, BackupSet& backupSet);
  void defaultRule(unsigned long subclientAppType, bool defaultSubclient, BackupSet& backupSet);
  void applyMountDetails();
  int openCollectFile();
  int positionCollectFile();
  int openResultsFile();
  int prepareProxy();
  void readRegistry();

  // True when the job is neither parent nor child, so that no other process has counted or shared
  // out the collect file for it.
  bool isSingleProcess() const { return m_job.isChild == 0 && m_job.isParent == 0; }
  // The flag lives in the item object and the last write wins: the rules by application type set
  // it first, then applyMountDetails may clear it.
  void needMountPoints(bool value) { m_job.merrowfile->mBackupMountPoints = value; }
  void errorsTolerated(bool value) { m_job.unixCompanion->errorsTolerated = value; }

  MerrowBase& m_job;
  const int64_t m_jobId;
  const char* m_collectFile;
  workers::RunSettings& m_run;
  // Passed to prepareForNewBackup or prepareForRestart. It stays true except in a single process
  // with a named collect file, where it is true only for type 128 on a platform other than 2.
  bool m_prepareFlag = true;
};

// The order matters: the item object is checked before options are put on it, and the collect file
// is settled before the results file and the proxy are set up.
int RunPreparation::prepare() {
  // This is only the starting value: readRegistry can later turn it on, but does not turn it off.
  m_run.skipLockTest = m_job.skipLockTest();
  int step = checkForcedFailure();
  if (step != kGoOn) return step;
  MerrowUNIX& companion = *m_job.unixCompanion;
  // For these kinds of backup the SC files pass has no work, so DoBackup ends with 0 here, before
  // a collect file is touched.
  if (m_run.scFilesPass && (m_job.bkArgs.bCatalogBkp || m_job.bkArgs.bSnap2TapeBkp || companion.ibmiVTLBackup ||
                            companion.vtlDRBackup))
    return 0;
  if ((step = checkBackupObject()) != kGoOn) return step;
  m_job.merrowfile->SetBackupSCFilesFlag(m_run.scFilesPass);
  EvDebug::debugBreak(&m_job.jobEvent, "/tmp/merrow.DoBackup.sleep", 0, 0, true);
  applyStubOptions();
  applyItemOptions();
  // The result can also be 0: an SC files pass whose collect file does not open ends here without
  // an error.
  if ((step = chooseCollectFile()) != kGoOn) return step;
  if ((step = openResultsFile()) != kGoOn) return step;
  if ((step = prepareProxy()) != kGoOn) return step;
  readRegistry();
  // The item loop takes one dummy entry from this list for each ancestor once the collect files
  // are used up.
  if (m_job.bkArgs.rpJobIdSet) m_job.merrowfile->GetProxyList(m_run.ancestors);
  m_job.merrowfile->InitSILOvars();
  return kGoOn;
}

// A worker fails at once while the marker "/tmp/fail_backup" counts.
int RunPreparation::checkForcedFailure() {
  if (!workers::isWorker(m_job) || !qx::markerPresent("/tmp/fail_backup")) return kGoOn;
  QX_LOG(-1, m_jobId, "Forcing Critical error for backup due to existence of /tmp/fail_backup HOOK file");
  workers::failStream(m_job);
  return 1;
}

// Every later step works on the item object: without one the run cannot
// start.
int RunPreparation::checkBackupObject() {
  // Both pointers are needed, as the later steps dereference them without testing again.
  if (m_job.merrowfile != nullptr && m_job.unixCompanion != nullptr) return kGoOn;
  m_job.jobEvent.MajorEvent(0x6000015, 0, 0);
  QX_LOG(-1, m_jobId, "Backup object is NULL; must call MerrowBase::setBackupObject().");
  if (m_job.jobObject != nullptr) m_job.jobObject->setPendingCauseAndEvent(0x6000028, 6, nullptr, false, 300);
  if (m_job.getAppType() == 128) m_job.SendDocumentumMessage("FAIL");
  return 1;
}

// Settles stub creation against preserved access times. A job that does not archive and delete
// gets stubs and loses the access time option. One that does loses that option with early stubs or
// without an archive set, and early stubs also switch stub creation off. With an archive set and
// no early stubs, both settings stay as they were.
void RunPreparation::applyStubOptions() {
  if (!m_job.bkArgs.stubJob) return;
  MerrowFile& file = *m_job.merrowfile;
  // The event is raised only if the option was on, so a user who never asked for it gets no event;
  // the log line is written either way.
  auto refuseAccessTimes = [&](const char* text, const char* log) {
    if (file.mResetATime) {
      m_job.jobEvent << text << static_cast<long long>(m_jobId);
      m_job.jobEvent.MajorEvent(0x7000126, 0, 0);
    }
    file.mResetATime = false;
    QX_LOG(0, m_jobId, "%s", log);
  };
  if (!m_job.IsArchiveAndDelete()) {
    file.SetDoNotCreateStub(false);
    refuseAccessTimes("cannot be used with replace with stub option",
                      "Ignoring preserve access time since we are replacing file with stub");
  } else if (m_job.bkArgs.m_bEarlyStubBackup || !m_job.unixCompanion->IsArchiveSet()) {
    if (m_job.bkArgs.m_bEarlyStubBackup) file.SetDoNotCreateStub(true);
    refuseAccessTimes("not applicable for twinfold subclients",
                      "Ignoring preserve access time for archive-delete twinfold subclients");
  }
}

// Copies the job's identity and modes into the item object, which must be done before the first
// item is opened.
void RunPreparation::applyItemOptions() {
  MerrowFile& file = *m_job.merrowfile;
  file.SetTurboMode(m_job.bkArgs.stubJob != 0);
  file.SetAppTypeID(m_job.bkArgs.appId);
  QX_LOG(1, m_jobId, "Setting AppTypeGUID [%s].", m_job.subclientGUID.c_str());
  file.SetAppTypeGUID(m_job.subclientGUID);
  file.SetHivemarkNumber(static_cast<int>(HivemarkMapper::idToNumber(m_job.bkArgs.hiveMarkId)));
  file.SetHivemarkGUID(m_job.bkArgs.hiveMarkGUID);
  // The two hard link switches are tested separately, so if both are set the enabling call comes
  // last.
  if (hardLinkOff) {
    QX_LOG(1, m_jobId, "hardLinkOff is true, calling merrowfile->disableHardLinks");
    file.disableHardLinks();
  }
  if (hardLinkEnable) {
    QX_LOG(1, m_jobId, "hardLinkEnable is true, calling merrowfile->enableHardLinks");
    file.enableHardLinks();
  }
}

// There are three routes. A proxy client takes the name as given and opens nothing here. A single
// process with a named file opens it without reading the subclient's settings. All others read the
// subclient and the mount details first and then open the file.
int RunPreparation::chooseCollectFile() {
  subclientFiles& files = m_job.subclientInfo;
  if (MerrowBase::proxyClient) {
    if (m_job.unixCompanion->vtlDRBackup)
      QX_LOG(5, m_jobId, "No collect files for VTL DR backup.");
    else if (m_collectFile != nullptr)
      copyPath(files.collect, m_collectFile);
    // For a proxy client this call only hands over the file count and goes on, since the restart
    // part is passed over.
    return positionCollectFile();
  }
  if (isSingleProcess() && m_collectFile != nullptr) {
    copyPath(files.collect, m_collectFile);
    // With a named file, only type 128 on a platform other than 2 keeps the flag. Type 128 on
    // platform 2 gives false, as does type 5 on any platform.
    m_prepareFlag = m_job.getAppType() == 128 && m_job.platformType != 2;
    return openCollectFile();
  }
  if (m_collectFile != nullptr) {
    copyPath(files.collect, m_collectFile);
  } else if (isSingleProcess()) {
    // Counted this early so the job manager can be told the total; openCollectFile then counts
    // again only if the total is still 0.
    m_run.totalLines = m_job.countLines(files.collect);
    if (m_job.getAppType() == 128) {
      QX_LOG(1, m_jobId, "Not setting the setFilesToXfer and not updating the job manager for documentum backup.");
    } else if (m_job.jobObject != nullptr) {
      m_job.jobObject->setFilesToXfer(m_run.totalLines);
      // A failed update is reported as a minor event and the backup goes on, because only the
      // progress display depends on it here.
      if (m_job.jobObject->updateInfo(false, nullptr) != 1) {
        m_job.jobEvent.MinorEvent(0x6000011, 0, 0);
        QX_LOG(-1, m_jobId, "failed to updateinfo with jm service");
      }
    }
  }
  // Must come before openCollectFile: the SILO rule may put another file name into files.collect,
  // and the error tolerance handed on there has to follow the rules by type.
  const int step = readSubclient();
  if (step != kGoOn) return step;
  applyMountDetails();
  return openCollectFile();
}

// Looks up the subclient and its backup set, then applies the rules for the application type. Both
// objects are used only during this call, while the local application object is alive. A failed
// lookup clears backupState and gives 1.
int RunPreparation::readSubclient() {
  ApplicationId application(m_job.bkArgs.hiveMarkId, m_job.bkArgs.appId);
  Subclient* subclient = application.getSubclient();
  if (subclient == nullptr) {
    QX_LOG(-1, m_jobId, "getSubclient() could not get the SubClient Information - Giving up.");
    // Kept at the error level: the application's settings give why (which
    // file lacks its [Subclient] or backup set, or cannot be read); the line
    // above alone does not tell a person what to change.
    if (*application.getErrorString() != '\0') QX_LOG(-1, m_jobId, "%s", application.getErrorString());
    m_job.backupState = 0;
    return 1;
  }
  bool defaultSubclient = false;
  subclient->isDefaultSubclient(defaultSubclient);
  BackupSet* backupSet = application.getBackupSet();
  if (backupSet == nullptr) {
    QX_LOG(-1, m_jobId, "getBackupSet() could not get the BackupSet Information - Giving up.");
    if (*application.getErrorString() != '\0') QX_LOG(-1, m_jobId, "%s", application.getErrorString());
    m_job.backupState = 0;
    return 1;
  }
  const unsigned long subclientAppType = application.getAppType();
  if (m_job.bkArgs.bCatalogBkp || m_job.bkArgs.bSnap2TapeBkp) {
    unsigned long engine = 0;
    if (subclient->getSnapEngine(engine) != 0) {
      QX_LOG(-1, m_jobId, "Failed to get Engine Type.");
      return -1;
    }
    // prepareProxy passes this number to setupProxyHost, so a catalog or snapshot-to-tape run
    // cannot go on without it.
    m_job.snapEngineType = engine;
    QX_LOG(0, m_jobId, "Engine Type for SNAP backup is set to %lu", engine);
  }
  decideByAppType(subclientAppType, defaultSubclient, *backupSet);
  // Done after decideByAppType so that the item object receives the tolerance as it stands once
  // the rules have run.
  m_job.merrowfile->setErrorsTolerated(m_job.errorsTolerated());
  return kGoOn;
}

// The data type of the archive files of a job that backs up logs only.
constexpr uint64_t kLogsDataType = 4;

// Decides on mount points and error tolerance by type. Listed types lose both, and type 38 loses
// mount points only. Type 125 goes by its job token and data type and leaves the mount flag alone.
// Only the remaining types reach defaultRule, so the SILO and on-demand checks do not apply to the
// others.
void RunPreparation::decideByAppType(unsigned long type, bool defaultSubclient, BackupSet& backupSet) {
  if (isOneOf(type, {5, 22, 61, 62, 77, 80, 103, 104, 126, 135})) {
    needMountPoints(false);
    errorsTolerated(false);
  } else if (type == 38) {
    needMountPoints(false);
  } else if (type == 125) {
    // Set before the token is parsed, so it holds for data jobs, log jobs and jobs with an
    // unreadable token alike.
    ErrorController::setIgnoreENOENT(false);
    long long tokenJob = 0, kind = 0, other = 0;
    // A token that cannot be parsed does not stop the run: logJob is then false and the data type
    // alone decides whether changes during reading are expected.
    const bool parsed = parseJobTokenValues(m_job.bkArgs.jobToken, tokenJob, kind, other);
    const bool logJob = parsed && kind == 10;
    if (!parsed) {
      QX_LOG(-1, m_jobId, "Failed to parse jobToken.");
    } else if (logJob) {
      QX_LOG(0, m_jobId, "For Postgres Log job, setting errorsTolerated to false");
      errorsTolerated(false);
    }
    // The data directory of a server in backup mode changes while it is
    // read; the WAL the job keeps makes its torn pages whole. Archived WAL
    // (a log job, whose archive files hold logs) has nothing to make a torn
    // segment whole: its files are judged as any file.
    const bool archivesLogs = m_job.pipelineArgs.dataType == kLogsDataType;
    // A token of kind 10 skips this, and so does data type 4 under any kind. A parsed kind of 1
    // with data type 1 sets the flag, provided the item object has a reader context.
    if (!logJob && !archivesLogs && m_job.merrowfile->mReaderContext)
      m_job.merrowfile->mReaderContext->SetChangesWhileReadExpected(true);
  } else {
    // Type 1000 only gains the strict error rule here; its mount points are still decided by
    // defaultRule.
    if (type == 1000) {
      QX_LOG(0, m_jobId, "Errors will be treated as fatal for HKDR job");
      errorsTolerated(false);
    }
    defaultRule(type, defaultSubclient, backupSet);
  }
}

// The first case that fits decides the mount points: single-instance SILO, then on-demand backup
// set, then default subclient, then the rest. The DDB rule comes before these and is independent
// of them.
void RunPreparation::defaultRule(unsigned long type, bool defaultSubclient, BackupSet& backupSet) {
  if (m_job.ddbBackup) {
    QX_LOG(0, m_jobId, "For DDB subclient, setting errorsTolerated to false");
    ErrorController::setIgnoreENOENT(false);
    errorsTolerated(false);
  }
  bool singleInstanceSilo = false;
  if (IsUnixFsBackupSetType(type)) {
    const int error = backupSet.hasSingleInstanceSilo(singleInstanceSilo);
    if (error != 0) {
      QX_LOG(-1, m_jobId, "Error [%d] returned for check hasSingleInstanceSilo.", error);
      // Cleared again because the failed call may have written to it; the run then continues as
      // one without a SILO.
      singleInstanceSilo = false;
    }
  }
  std::string setName;
  backupSet.getName(setName);
  bool onDemand = false;
  if (singleInstanceSilo) {
    needMountPoints(false);
    // The item loop reads this flag to close the collect file after each opened item and to commit
    // the volume after each item sent whole.
    m_job.bkArgs.siloJob = 1;
    m_job.merrowfile->SetSILOJobFlag(true);
    errorsTolerated(false);
    // The stream's own numbered file replaces whatever name chooseCollectFile put into
    // subclientInfo, and is the one opened afterwards.
    m_job.currCollectFile =
        MerrowBase::getCollectFileName(m_job.collectFileDir, "NumColTot", m_job.childInfo.collectNum, "tmp");
    copyPath(m_job.subclientInfo.collect, m_job.currCollectFile.c_str());
    QX_LOG(0, m_jobId, "Invoking DoBackup() currCollectFile=<%s>", m_job.currCollectFile.c_str());
    QX_LOG(0, m_jobId, "From App Manager : This is SILO backup... ");
    QX_LOG(0, m_jobId, "Since this an OnDemand Backupset using the number of streams equal to number of collect files.");
    // Takes back the value that prepare set on the item object; m_run.scFilesPass keeps its own.
    m_job.merrowfile->SetBackupSCFilesFlag(false);
  } else if (backupSet.isOnDemandBackupset(onDemand) == 0 && onDemand) {
    // Reached only if the query returned 0 and reported on-demand; a failed query falls through to
    // the subclient cases below.
    needMountPoints(false);
    QX_LOG(0, m_jobId, "For an OnDemandBackupset=[%s]. bNeedMountPoints is set to false", setName.c_str());
  } else if (defaultSubclient && !m_job.bkArgs.rpJobIdSet) {
    // The one branch here that can turn mount points on. A default subclient with rpJobIdSet does
    // not come this way and gets false from the last branch.
    needMountPoints(m_job.bkArgs.bPopulateMountDetails != 0);
    QX_LOG(0, m_jobId, "Default subclient, bNeedMountPoints is set to %s",
           m_job.bkArgs.bPopulateMountDetails != 0 ? "true" : "false");
  } else {
    needMountPoints(false);
    QX_LOG(0, m_jobId, "Not a default Subclient. bNeedMountPoints is set to false");
  }
}

// Its own assignments can only keep or clear the flag, never raise it. No mount details clears it;
// with details, a flag already true is replaced by the companion's answer, while a false one stays
// false.
void RunPreparation::applyMountDetails() {
  MerrowFile& file = *m_job.merrowfile;
  if (file.PopulateMountDetails() <= 0) {
    QX_LOG(0, m_jobId, "Mounts map not generated. bNeedMountPoints is set to false");
    needMountPoints(false);
    return;
  }
  QX_LOG(0, m_jobId, "Mount map loaded. bNeedMountPoints is set to %s", file.mBackupMountPoints ? "true" : "false");
  if (file.mBackupMountPoints) needMountPoints(m_job.unixCompanion->NeedMountPoints());
}

int RunPreparation::openCollectFile() {
  subclientFiles& files = m_job.subclientInfo;
  if (m_run.totalLines == 0) m_run.totalLines = m_job.countLines(files.collect);
  ErrorController::setErrorsTolerated(m_job.errorsTolerated());
  // An offset of -1 means a fresh start. With offset 4096 an ordinary pass resumes and skips
  // prepareForNewBackup, while an SC files pass ignores the offset and starts anew.
  const bool resume = m_job.bkArgs.restartOffset != -1 && !m_run.scFilesPass;
  // A resumed run must not go through this; its preparation is prepareForRestart, called after the
  // file is open.
  if (!resume) m_job.prepareForNewBackup(m_prepareFlag);
  if (!m_job.OpenCollectFile(files.collect)) {
    // An SC files pass may have no collect file. The 0 is not kGoOn, so DoBackup ends with that
    // result.
    if (m_run.scFilesPass) return 0;
    // Saved at once, because the calls below may overwrite errno before it is reported.
    const int error = errno;
    if (m_job.jobObject != nullptr) {
      *m_job.jobObject << files.collect << error << strerror(error);
      m_job.jobObject->setPendingCauseAndEvent(0x600000B, 6, nullptr, false, 300);
    }
    QX_LOG(-1, m_jobId, "open(%s) failed", files.collect);
    m_job.backupState = 0;
    if (m_job.getAppType() == 128) m_job.SendDocumentumMessage("FAIL");
    return 1;
  }
  return positionCollectFile();
}

// The laptop's file count and the collect file's restart position.
int RunPreparation::positionCollectFile() {
  laptop2.setTotalFileCount(m_run.totalLines);
  // Repeats the resume test of openCollectFile and adds the proxy client, which comes here
  // directly from chooseCollectFile without an open collect file.
  if (m_job.bkArgs.restartOffset == -1 || m_run.scFilesPass || MerrowBase::proxyClient) return kGoOn;
  // A collect file that cannot be positioned at its restart offset would
  // read as finished and its remaining items would be skipped: the stream
  // fails instead.
  if (m_job.prepareForRestart(m_prepareFlag) != 0) {
    QX_LOG(-1, m_jobId, "Failed to resume collect file %s at offset %lld", m_job.subclientInfo.collect,
           static_cast<long long>(m_job.bkArgs.restartOffset));
    workers::failStream(m_job);
    return 1;
  }
  if (m_job.getAppType() == 128) m_job.merrowfile->SetDocumentumSAName(m_job.documentumSAName);
  return kGoOn;
}

// Without a results object there is nothing to open and the run goes on. With one, a file that
// cannot be opened fails the run.
int RunPreparation::openResultsFile() {
  if (m_job.buResults == nullptr) return kGoOn;
  std::string path;
  if (m_job.buResults->openRaw(1, path) != 0) {
    m_job.jobEvent << static_cast<long long>(m_jobId);
    m_job.jobEvent.MinorEvent(0x6000013, 0, 0);
    QX_LOG(-1, m_jobId, "failed buResults->openFile for job %lld", static_cast<long long>(m_jobId));
    m_job.backupState = 0;
    return 1;
  }
  // fResults outlives this object, so a stream left from an earlier run is closed before the
  // pointer is replaced. Mode "w+" then empties the file if it exists.
  if (fResults != nullptr) fclose(fResults);
  fResults = fopen_utf(path.c_str(), "w+");
  if (fResults == nullptr) {
    QX_LOG(-1, m_jobId, "Could not open file for backup results");
    // The object is deleted and its pointer cleared, so a later call finds null and skips the
    // results file instead of using a dead object.
    delete m_job.buResults;
    m_job.buResults = nullptr;
    m_job.backupState = 0;
    return 1;
  }
  return kGoOn;
}

// How strict this is depends on the kind of run. Catalog and snapshot-to-tape runs read through
// the proxy set up here and end with -1 if that fails; for other runs a missing proxy host is only
// logged.
int RunPreparation::prepareProxy() {
  MerrowFile& file = *m_job.merrowfile;
  const MerrowUNIX& companion = *m_job.unixCompanion;
  plfsBackupArgs& args = m_job.bkArgs;
  const unsigned long hivemarkId = args.hiveMarkId;
  const unsigned long appId = args.appId;
  if (args.bCatalogBkp || args.bSnap2TapeBkp) {
    char name[64];
    // The proxy is named after the snapshot's job id if one is given, else after this job: with an
    // empty snapJID, job 1207 gives "1207".
    if (args.snapJID[0] != '\0')
      snprintf(name, sizeof name, "%.31s", args.snapJID);
    else
      snprintf(name, sizeof name, "%lld", static_cast<long long>(m_jobId));
    QX_LOG(0, m_jobId, "Initializing Snap Proxy (%s,%lu)", name, static_cast<unsigned long>(m_job.snapEngineType));
    if (!file.setupProxyHost(name, static_cast<int>(m_job.snapEngineType), false, args.clientHostName, hivemarkId,
                             appId)) {
      QX_LOG(-1, m_jobId, "Failed to initialize the Snap Proxy information.");
      return -1;
    }
    file.SetSubClientInfo(&m_job.subclientInfo);
    if (args.bSnap2TapeBkp) file.loadProxyMappingFromFile(std::string(m_job.collectFileDir) + "/hwsnapInfo.qxf");
    if (companion.IsCacheDBBackup()) {
      file.SetCacheDBBackup(true);
      std::string mapping = std::string(m_job.collectFileDir) + "/" + "CacheDBResources.qxf";
      // A mapping that does not load ends the run with -1, before any item is read.
      if (file.LoadCacheDBLogicalMapping(mapping).IsError()) {
        QX_LOG(-1, m_jobId, "Failed to load Cache DB resource mapping file.");
        return -1;
      }
    }
  } else {
    char text[64];
    // Here the name is built from the two ids instead of a job: hivemark 12 and application 345
    // give "12:345".
    snprintf(text, sizeof text, "%d:%d", static_cast<int>(hivemarkId), static_cast<int>(appId));
    const unsigned long none = 0;
    if (!file.setupProxyHost(text, 0, false, "", none, none)) QX_LOG(1, m_jobId, "Proxy Host Not enabled");
    if (companion.getUseNativeSnap()) {
      const std::string mapping = std::string(m_job.collectFileDir) + "/nativeSnapMapInfo.qxf";
      QX_LOG(0, m_jobId, "Setting the snap map info from %s file", mapping.c_str());
      file.loadNativeSnapProxyMappingFromFile(mapping);
    }
  }
  // Checked after both branches, so it applies to every kind of run that carries rpJobIdSet.
  if (args.rpJobIdSet && !file.InitFLRHost(args.rpJobId)) {
    QX_LOG(-1, m_jobId, "Failed to initialize the FLR information while moving the consistency points to the tape.");
    return -1;
  }
  return kGoOn;
}

// Registry values only override: one that is missing or, for the numbers, zero leaves the present
// setting in place.
void RunPreparation::readRegistry() {
  MerrowUNIX& companion = *m_job.unixCompanion;
  QXPlatformInfo registry;
  std::string value;
  if (registry.getString("FileSystemAgent", "sSKIPLOCKF", &value)) {
    QX_LOG(1, m_jobId, "skiplockf option value set in the FileSystemAgent Registry : %s ", value.c_str());
    // Only the first letter counts. "yes" turns the skip on; "no" changes nothing, so a true from
    // m_job.skipLockTest() remains.
    if (!value.empty() && (value[0] == 'Y' || value[0] == 'y')) m_run.skipLockTest = true;
  } else {
    QX_LOG(1, m_jobId, "skiplockf option not set in FileSystemAgent Registry.");
  }
  QX_LOG(1, m_jobId, "Skip lockf option (skip/noskip - 1/0) : %d ", m_run.skipLockTest ? 1 : 0);
  // The index flush intervals are read only for catalog and VTL runs.
  if (!m_job.bkArgs.bCatalogBkp && !companion.ibmiVTLBackup && !companion.vtlDRBackup) return;
  unsigned long number = 0;
  if (registry.getNumber("FileSystemAgent", "nIndexFlushIntervelFileCount", &number) && number != 0)
    companion.SetIndexFlushIntervalFileCount(number);
  // Reset so that the file count read above cannot be taken for the time interval.
  number = 0;
  if (registry.getNumber("FileSystemAgent", "nIndexFlushIntervelTime", &number) && number != 0)
    companion.SetIndexFlushIntervalTime(number);
  // Read back from the companion, so the line shows the values in force even when the registry
  // gave none.
  QX_LOG(1, m_jobId, "IndexFlushIntervelFileCount: %lu, IndexFlushIntervalTime %lu",
         static_cast<unsigned long>(companion.GetIndexFlushIntervalFileCount()),
         static_cast<unsigned long>(companion.GetIndexFlushIntervalTime()));
}

// A VTL backup instead of the item loop.
int runVTLBackup(MerrowBase& job, bool disasterRecovery) {
  // Success closes the run through finishRun with code 0. On failure finishRun is not called: the
  // error text, cut to the size of the reason buffer, is kept in the item object and the result is
  // 1.
  CWuError error = disasterRecovery ? job.doVTLDRBackup() : job.doVTLBackup();
  if (!error.IsError()) return workers::finishRun(job, 0);
  job.backupState = 0;
  snprintf(job.merrowfile->getFailureReason(), sizeof job.merrowfile->mFailureReason, "%s", error.AsString().c_str());
  QX_LOG(-1, job.bkArgs.jobId, disasterRecovery ? "doVTLDRBackup reported failure: %s" : "DoVTLBackup report failure: %s",
         error.AsString().c_str());
  return 1;
}

}  // namespace

// Prepares the run and then takes exactly one route. The catalog pass comes before the VTL kinds
// if several flags are set, and a snapshot-to-tape run without the catalog or VTL flags uses the
// item loop. A null collectFile means the name already in subclientInfo is used. The settings live
// on this stack frame, and the routes that need them get them by reference.
int MerrowBase::DoBackup(const char* collectFile, bool scFiles) {
  workers::RunSettings run;
  run.scFilesPass = scFiles;
  RunPreparation preparation(*this, collectFile, run);
  const int prepared = preparation.prepare();
  // Any other value is already the final result, and its step has done its own reporting.
  if (prepared != kGoOn) return prepared;
  if (bkArgs.bCatalogBkp) return workers::runCatalogPass(*this, run);
  if (unixCompanion->vtlDRBackup) return runVTLBackup(*this, true);
  if (unixCompanion->ibmiVTLBackup) return runVTLBackup(*this, false);
  return workers::runItemLoop(*this, run);
}
