// PostGresMerrowBase: the parent's set-up of a file-system subclient: the
// WAL archive check, the start of the data or log backup interface (or the
// resumption of a restarted job), and the counts handed to the job.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "PostGresMerrowBase.h"
#include "pgaccess/execute_postgre.h"
#include "pgaccess/postgres_helper.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/marker.h"
#include "qx/pgbackup.h"
#include "qx/postgres.h"
#include "qx/registry.h"

namespace {

const char* const kTag = "PostGresMerrowBase::Initialize";
// Job-task property: the job is the baseline job of a live-sync pair.
constexpr uint32_t kBaseLineJobProperty = 0x52D4A197;
// While this file exists the set-up waits after starting the log interface.
const char* const kLogSleepMarker = "/tmp/pgbackup.sleep";
const char* const kInterfaceFailed = "Error generating collect file";
// Reads of the job manager's restart string that may pass before it shows a
// new one.
constexpr int kRestartStringReads = 60;

void recordFailure(const char* text, int code) {
  PGLastError(text);
  SetPGLastErrCode(code);
}

bool yes(const std::string& value) { return value == "YES" || value == "Y" || value == "yes" || value == "y"; }

}  // namespace

int PostGresMerrowBase::fileSystemSetUp() {
  int rc = checkWalArchive();
  if (rc != 0) return rc;
  m_interfaceCollectFiles = 0;
  m_interfaceItems = 0;
  m_interfaceBytes = 0;
  m_event.Debug(kTag, "PostGres FileSystem Backup");
  m_event.Debug(kTag, "Jobresultsdir %s", m_pgFiles.subclientDir);
  rc = m_bLogBackup ? startLogInterface() : startDataInterface();
  return rc != 0 ? rc : publishCounts();
}

int PostGresMerrowBase::checkWalArchive() {
  if (PostgresHelperClass::ValidateWalDirectory(&m_pgInfo) != 0) {
    static const char* const text =
        "WAL directory is not valid. Please add valid WAL directory in PostgreSQL instance properties";
    m_event.Error(kTag, "%s", text);
    recordFailure(text, 2);
    return -1;
  }
  bool baseline = false;
  if (m_pBkpTask != nullptr) m_pBkpTask->getBoolProperty(kBaseLineJobProperty, baseline);
  SetIsBaseLineJobForSync(baseline);
  if (!IsBaseLineJobForSync()) return 0;
  bool hotStandby = false;
  const char* failure = nullptr;
  if (CheckWalLevelIsHotStandby(hotStandby) != 0)
    failure = "Failed to get wal_level for Postgres server";
  else if (!hotStandby)
    failure = "Master Postgres Server is not in Hot Standby mode. Needed for Live Sync.";
  if (failure == nullptr) return 0;
  m_event.Error(kTag, "%s", failure);
  recordFailure(failure, 2);
  return -1;
}

// ---- Log-only jobs ----

int PostGresMerrowBase::startLogInterface() {
  std::string restart;
  if (jobObject != nullptr) jobObject->getRestartString(&restart, 0);
  m_bNewDbsFound = false;
  m_event.Debug(kTag, "HivemarkId[%d], AppId[%d]i, Standby Instance Id[%d]", static_cast<int>(bkArgs.hiveMarkId),
                static_cast<int>(bkArgs.appId), static_cast<int>(m_standbyInstanceId));
  if (!restart.empty()) return resumeLogJob(restart);

  std::string start = m_pgInfo.LastLogNumber;
  bool prune = m_pgInfo.pruneLogs;
  if (m_bStandbyBackupEnabled && m_pStandbyBackup != nullptr) {
    // Backup from a standby: start, end and pruning come from the pair.
    const int rc = standbyLogStart(start, prune);
    if (rc != 0) return rc;
  }
  m_pInterface = PostGreLogBackupInterfaceStart(
      static_cast<uint64_t>(bkArgs.jobId), m_pgFiles.subclientDir, m_baseHomeDir, prune,
      m_pgInfo.binaryPath, m_pgInfo.datafilePath, m_pgInfo.configFile, m_pgInfo.HostAddr, m_pgInfo.Port,
      m_pgInfo.saUser, m_pgInfo.decryptedPassword, m_pgInfo.archlogFile, bkArgs.backupType == 1 ? 1 : 2,
      &m_interfaceCollectFiles, &m_interfaceItems, &m_interfaceBytes, start, nullptr, nullptr, m_subclientGUID,
      m_pgInfo.postgresVersion, m_endLogNumber, m_bBackupFromStandby ? 1u : 0u);
  if (m_pInterface == nullptr) {
    m_event.Error(kTag, "%s", kInterfaceFailed);
    return 1;
  }
  clearFailuresFile();
  qx::holdWhileMarkerPresent(kLogSleepMarker, 10);
  return 0;
}

// The job end prunes nothing while the failures file names an item, so a
// fresh log-only job starts it empty: a WAL file an earlier job could not
// back up is listed again and counts only if it fails again. Left as it
// was, one failed item would hold back the pruning and the log number of
// every later log-only job and end each with errors it did not have. A
// restarted job keeps the failures of its first attempt.
void PostGresMerrowBase::clearFailuresFile() {
  FILE* failures = ResultFile(subclientInfo.failures, true).openForWrite(true);
  if (failures == nullptr) {
    m_event.Error(kTag, "Could not empty the failures file [%s], errno %d", subclientInfo.failures, errno);
    return;
  }
  fclose(failures);
}

// A restarted log-only job reuses the collect file of its first attempt and
// the database list and last log number that attempt kept.
int PostGresMerrowBase::resumeLogJob(const std::string& restartString) {
  m_pInterface = nullptr;
  int rc = readDbListFile("Failed to read file: %s");
  if (rc != 0) return rc;
  const std::string path = std::string(m_pgFiles.subclientDir) + "/LastLogNumber.qxf";
  FILE* file = fopen_utf(path.c_str(), "r");
  char token[1024];
  if (file == nullptr || fscanf(file, "%1023s", token) != 1) {
    if (file != nullptr) fclose(file);
    m_event.Error(kTag, "Failed to read file %s", path.c_str());
    return 1;
  }
  fclose(file);
  m_event.Debug(kTag, "Obtaining last log number from file %s", path.c_str());
  m_lastLogNumber = token;
  m_event.Debug(kTag, "Last log number is %s", m_lastLogNumber.c_str());

  m_bRestartNeeded = true;
  std::vector<RestartInfo_p> entries;
  processRestartString(restartString, &entries);
  if (!m_bRestartNeeded) {
    if (bkArgs.backupType == 1) exitHere(0);
    int error = 0;
    if (!LookForNewDbs(m_dbList, std::string(subclientInfo.subclientDir) + "/.MetaDataFile", error, false))
      exitHere(0);
  }
  if (m_bRestartNeeded) m_interfaceCollectFiles = 1;
  return 0;
}

// ---- Data jobs ----

int PostGresMerrowBase::startDataInterface() {
  std::string restart;
  if (jobObject != nullptr) jobObject->getRestartString(&restart, 0);
  bool cleanArchiveDir = false;
  if (m_pgInfo.pruneLogs) {
    static const char* const name = "sCleanArchDir";
    QXPlatformInfo registry;
    std::string value;
    if (registry.getString("PostGres", name, &value)) {
      m_event.Debug(kTag, " Read reg key [%s] = [%s]", name, value.c_str());
      cleanArchiveDir = yes(value);
    } else {
      m_event.DebugLvl(kTag, 2, "Failed to read registry key %s", name);
    }
  }
  if (!restart.empty()) return resumeDataJob(restart, cleanArchiveDir);

  ExecutePostgre exepg;
  if (connectToServer(exepg) != 0) {
    m_event.Error(kTag, "Unable to establish connection to the database.");
    return 1;
  }
  std::vector<std::string> dirs;
  std::string dataDir;
  if (PostgresHelperClass::GetDbDirs(&m_event, &exepg, dirs, dataDir) != 0) {
    m_event.Error(kTag, "PostgresHelperClass::GetDbDirs failed");
    return 1;
  }
  m_event.DebugLvl(kTag, 3, "Data directory [%s]", dataDir.c_str());
  ApplicationId app(bkArgs.hiveMarkId, bkArgs.appId);
  PostgreSQLInstance* instance = dynamic_cast<PostgreSQLInstance*>(app.getInstance(nullptr));
  if (instance == nullptr || instance->setPgDataDir(dataDir, nullptr) != 0)
    m_event.Error(kTag, "Unable to save data directory [%s] in instance properties", dataDir.c_str());
  m_event.Debug(kTag, "restart string is empty Starting interface");
  // Backup from a standby: backup mode on the master, and the standby's
  // replay past its start.
  if (m_bBackupFromStandby && startMasterBackupMode(true) != 0) return 1;
  m_pInterface = callDataInterfaceStart({}, nullptr, cleanArchiveDir);
  if (m_pInterface == nullptr) {
    m_event.Error(kTag, "%s", kInterfaceFailed);
    abandonMasterBackupMode();
    return 1;
  }
  m_event.Debug(kTag, "Interface started");
  return 0;
}

// A restarted data job resumes its collect files when the backup mode of
// its first attempt still holds; when that mode is gone the interface lists
// and copies everything again under a new restart string. A restart with
// every collect file finished ends the job at once, through the job end that
// ends the backup mode and keeps its label. The interface is reached first
// in every case, so that whatever fails afterwards, the job end lets the
// backup mode of the first attempt go.
int PostGresMerrowBase::resumeDataJob(const std::string& restartString, bool cleanArchiveDir) {
  std::vector<RestartInfo_p> entries;
  processRestartString(restartString, &entries);
  const bool unfinished = m_bRestartNeeded;
  // Backup from a standby: the master's backup mode again (a holder of the
  // first attempt that still runs keeps it).
  if (m_bBackupFromStandby && startMasterBackupMode(false) != 0) return 1;
  m_newRestartString.clear();
  m_pInterface = callDataInterfaceStart(entries, &m_newRestartString, cleanArchiveDir);
  if (m_pInterface == nullptr) {
    m_event.Error(kTag, "%s", kInterfaceFailed);
    abandonMasterBackupMode();
    return 1;
  }
  if (!m_newRestartString.empty()) return confirmNewRestartString();
  if (unfinished) return 0;
  m_event.Debug(kTag, "Restart is not needed as restart string is %s", restartString.c_str());
  const int rc = readDbListFile("Failed to create file: %s");
  if (rc != 0) return rc;
  exitHere(0);
  return 0;
}

void* PostGresMerrowBase::callDataInterfaceStart(const std::vector<RestartInfo_p>& restart,
                                                 std::string* newRestartString, bool cleanArchiveDir) {
  return PostGreFsBackupInterfaceStart(
      static_cast<uint64_t>(bkArgs.jobId), m_pgFiles.subclientDir, m_baseHomeDir, m_pgInfo.binaryPath,
      m_pgInfo.datafilePath, m_pgInfo.configFile, m_pgInfo.HostAddr, m_pgInfo.Port, m_pgInfo.saUser,
      m_pgInfo.decryptedPassword, &m_interfaceCollectFiles, &m_interfaceItems, &m_interfaceBytes, nullptr, nullptr,
      m_pgInfo.archlogFile, m_subclientGUID, restart, newRestartString, m_pgInfo.postgresVersion, cleanArchiveDir,
      m_bBackupFromStandby ? 1u : 0u);
}

// The job manager must hand the new restart string to the parent's restart
// step: it is stored and read back until the job manager shows it.
int PostGresMerrowBase::confirmNewRestartString() {
  QXBkpJobClient* job = jobObject;
  if (job == nullptr) {
    m_event.Error(kTag, "WARNING: UNABLE TO UPDATE NEW RESTART STRING IN THE JOB MANAGER");
    return -1;
  }
  job->setRCID(0);
  job->updateInfo(false, nullptr);
  m_event.DebugLvl(kTag, 2, "setting new restartString : %s", m_newRestartString.c_str());
  job->setRestartString(m_newRestartString);
  job->updateInfo(false, nullptr);
  for (int read = 0; read < kRestartStringReads; ++read) {
    std::string shown;
    job->getRestartString(&shown, 0);
    m_event.Debug(kTag, "restartString from jobmanager : %s", shown.c_str());
    if (shown == m_newRestartString) return 0;
  }
  m_event.Error(kTag, "WARNING: UNABLE TO UPDATE NEW RESTART STRING IN THE JOB MANAGER");
  return -1;
}

// Appends the names of "DbList.qxf" to m_dbList, a line at a time: the read
// that reaches the end of the file is not kept, so neither is a last line
// without its line feed. A read error fails the call (logged with
// `openFailure`).
int PostGresMerrowBase::readDbListFile(const char* openFailure) {
  const std::string path = std::string(m_pgFiles.subclientDir) + "/DbList.qxf";
  FILE* file = fopen_utf(path.c_str(), "r");
  if (file == nullptr) {
    m_event.Error(kTag, openFailure, path.c_str());
    return 1;
  }
  m_event.Debug(kTag, "Obtaining the DbList from the Dumped dblist file %s", path.c_str());
  if (!m_dbList.empty()) m_event.Debug(kTag, "DbList is not empty");
  char line[2048];
  for (;;) {
    fgets_m(line, sizeof line, file);
    if (feof(file) || ferror(file)) break;
    m_dbList.push_back(line);
  }
  const bool failed = ferror(file) != 0;
  fclose(file);
  if (failed) {
    m_event.Error(kTag, openFailure, path.c_str());
    return 1;
  }
  return 0;
}

int PostGresMerrowBase::publishCounts() {
  if (quitRequested()) {
    m_event.Error(kTag, "jobControl QuitFlag is ON");
    return 1;
  }
  bkArgs.numCol = static_cast<int32_t>(m_interfaceCollectFiles);
  bkArgs.maxCol = static_cast<int32_t>(m_interfaceCollectFiles);
  bkArgs.collectCount = m_interfaceItems;
  m_event.Debug(kTag, "NoOfCollectFiles = %llu ,NonOfFilesToBackup=%llu ",
                static_cast<unsigned long long>(m_interfaceCollectFiles),
                static_cast<unsigned long long>(m_interfaceItems));
  m_event.Debug(kTag, "setting UnCompBytesToXfer [%lld]", static_cast<long long>(m_interfaceBytes));
  if (jobObject != nullptr) {
    jobObject->setUncompBytesToXfer(static_cast<uint64_t>(m_interfaceBytes));
    jobObject->updateInfo(false, nullptr);
  }
  return 0;
}
