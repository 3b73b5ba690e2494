// PostGresMerrowBase: a file-system subclient backed up from the standby
// server of its instance. The set-up learns the roles and judges them; a
// data job brackets its copy of the standby's data directory with backup
// mode on the master (remote actions 1 and 2) after the standby replayed
// the WAL past the backup's start; a log-only job asks the master where the
// WAL ends (action 3) and prunes only what the standby has replayed.

#include <cstring>
#include <string>

#include "PostGresMerrowBase.h"
#include "PostgresStandbyBackup.h"
#include "pgaccess/execute_postgre.h"
#include "qx/jobmgr.h"
#include "qx/platform.h"
#include "qx/postgres.h"
#include "qx/process.h"

namespace {

const char* const kInitTag = "PostGresMerrowBase::PostGresInitialize";
const char* const kSetUpTag = "PostGresMerrowBase::Initialize";
const char* const kEndTag = "PostGresMerrowBase::exitHere";
const char* const kInterruptedFullText =
    "Previous FULL backup job was interrupted, LOG ONLY backup cannot be run. Please run a FULL backup";
const char* const kMasterStartFailed = "Error in running command to start server in Master server";
// The pause before the master checks a second time that its standbys
// replayed the WAL a log job backed up.
constexpr uint64_t kSecondReplayCheckPauseMs = 2 * 60 * 1000;

void recordFailure(const char* text, int code) {
  PGLastError(text);
  SetPGLastErrCode(code);
}

// Splits `text` at the first `separator`: the part before into `head`, the
// part after into `tail` ("" when there is no separator).
void splitAt(const std::string& text, char separator, std::string& head, std::string& tail) {
  const size_t at = text.find(separator);
  head = text.substr(0, at);
  tail = at == std::string::npos ? std::string() : text.substr(at + 1);
}

}  // namespace

int PostGresMerrowBase::standbySetUp(ApplicationId&) {
  m_event.Debug(kInitTag, "Backup from Standby is enabled.");
  QXBkpJobClient* job = jobObject;
  delete m_pStandbyBackup;
  m_pStandbyBackup = new PostgresStandbyBackup(bkArgs.hiveMarkId, bkArgs.appId, m_standbyInstanceId, &m_event);
  if (m_pStandbyBackup->Init() != 0) {
    m_event.Error(kInitTag, "failed to initilize PostgresStandbyBackup");
    return 1;
  }
  m_bBackupFromStandby = m_pStandbyBackup->isBackupFromStandby;
  m_event.Debug(kInitTag, "This is backup from %s.", m_bBackupFromStandby ? "Standby" : "Master");
  if (m_bBackupFromStandby) {
    const int phase = m_bLogBackup ? PostgresStandbyBackup::kPhaseLog : PostgresStandbyBackup::kPhaseData;
    const int status = m_pStandbyBackup->PostgresStandbyStatus(job, m_standbyInstanceId, phase);
    if (status == 4) {
      m_event.Debug(kInitTag, "Fail over case, Continuing backup");
    } else if (status != 0) {
      m_event.Error(kInitTag,
                    "Postgres server status is changed. Select \"Use Master\" in instance properties and run backup.");
      return status;
    }
  } else {
    if (job == nullptr || job->concatPhaseParams("", 2) != 1) m_event.Error(kInitTag, "Failed to concat PhaseParams");
    m_event.Error(kInitTag, "Getting Master status.");
    int role = 0;
    if (m_pStandbyBackup->PhysicalRoleStatus(role) != 0) {
      m_event.Error(kInitTag, "Failed to get Postgres master status");
      recordFailure("Failed to get Postgres master status", 2);
      return 1;
    }
    if (role != PostgresStandbyBackup::kRoleMaster) {
      // The primary's server became a standby: the whole job starts over,
      // as a full backup, from the scan phase.
      static const char* const text = "PostgreSQL server failover detected, converting current job to FULL backup";
      m_event.Error(kInitTag, "%s", text);
      if (job != nullptr) {
        job->changeBkpLevelToFull();
        *job << text;
        job->setPendingCause(kPostgresFailureCause, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
        job->updateInfo(false, nullptr);
      }
      // The phase failure asks the job manager to run the job again from
      // its scan phase.
      backupState = 0;
      jobFailure = 2;
      MerrowBase::exitHere(1);
    }
  }
  if (m_pgInfo.Init(static_cast<long>(m_pStandbyBackup->localInstanceId)) == -1) {
    m_event.Error(kInitTag, "Unable to get postgres info");
    m_event.Error(kInitTag, "getPostGresInfo failed");
    return 1;
  }
  return 0;
}

// The start log number and the prune flag of a log-only job of an instance
// backed up from its standby; from the standby, the end of the WAL comes
// from the master. 0, or the result of Initialize.
int PostGresMerrowBase::standbyLogStart(std::string& startLogNumber, bool& prune) {
  if (m_bBackupFromStandby) {
    if (quitRequested()) {
      m_event.Error(kSetUpTag, "jobControl QuitFlag is ON");
      return 1;
    }
    std::string reply;
    if (m_pStandbyBackup->RunCommandOnMaster(reply, 3) != 0) {
      m_event.Error(kSetUpTag, "Error in running command pg_switch_xlog in Master server");
      return 1;
    }
    splitAt(reply, ',', m_endLogLocation, m_endLogNumber);
    m_event.Debug(kSetUpTag, "Got end log location [%s] and end log number [%s] from Master",
                  m_endLogLocation.c_str(), m_endLogNumber.c_str());
  }
  // The job end stores the hand-over in the application's instance.
  PostgreSQLInstance* primary = m_pStandbyBackup->primaryInstance;
  if (primary == nullptr || primary->getLastBackupLogNumber(startLogNumber, nullptr) != 0) {
    m_event.Error(kSetUpTag, "Cannot read the last backup log number of the primary instance");
    return 1;
  }
  if (startLogNumber.compare(0, 1, "~") == 0) {
    if (bkArgs.backupType != 1) {
      m_event.Error(kSetUpTag, "%s", kInterruptedFullText);
      recordFailure(kInterruptedFullText, 3);
      return 1;
    }
    startLogNumber.erase(0, 1);
  }
  m_event.Debug(kSetUpTag, "Start log number [%s], End log number [%s] from Master", startLogNumber.c_str(),
                m_endLogNumber.c_str());
  prune = m_pStandbyBackup->pgInfo.pruneLogs;
  return 0;
}

// Starts backup mode on the master for a data job copied from the standby
// and waits until the standby replayed the WAL past its start and put it
// on disk. A label the master's reply carries (servers before 15) goes into
// the standby's data directory. 0, or 1 (backup mode on the master ended again).
int PostGresMerrowBase::startMasterBackupMode(bool freshStart) {
  if (quitRequested()) {
    m_event.Error(kSetUpTag, "jobControl QuitFlag is ON");
    return 1;
  }
  std::string reply;
  if (m_pStandbyBackup->RunCommandOnMaster(reply, 1) != 0) {
    m_event.Error(kSetUpTag, "%s", kMasterStartFailed);
    return 1;
  }
  m_bMasterInBackupMode = true;
  // "<location>,<start WAL file>", then ":" and the label when the master
  // wrote one; a restart splits it the same way, so the start log number
  // never carries label text.
  std::string start, label;
  splitAt(reply, ':', start, label);
  if (!label.empty()) {
    m_event.Debug(kSetUpTag, "Got log location [%s] and backup label file [%s] from Master", start.c_str(),
                  label.c_str());
    if (freshStart && m_pStandbyBackup->WriteBackupLabelFileInStandby(label) != 0) {
      m_event.Error(kSetUpTag, "Error in writing backup label file in standby");
      abandonMasterBackupMode();
      return 1;
    }
  }
  std::string location;
  splitAt(start, ',', location, m_startLogNumber);
  m_event.Debug(kSetUpTag, "Got log location [%s] and start log number [%s] from Master", location.c_str(),
                m_startLogNumber.c_str());
  if (m_pStandbyBackup->WaitForBackupStartOnDisk(location, jobControl) != 0) {
    m_event.Error(kSetUpTag, "%s", kMasterStartFailed);
    abandonMasterBackupMode();
    return 1;
  }
  return 0;
}

// A set-up that fails after the master began its backup mode ends that
// mode and removes the label from the standby.
void PostGresMerrowBase::abandonMasterBackupMode() {
  if (!m_bMasterInBackupMode || m_pStandbyBackup == nullptr) return;
  std::string reply;
  if (m_pStandbyBackup->RunCommandOnMaster(reply, 2) != 0)
    m_event.Error(kSetUpTag, "Error in running command pg_stop_backup in Master server");
  m_bMasterInBackupMode = false;
  CWuError deleted = m_pStandbyBackup->DeleteBackupLabelFileInStandby();
  if (deleted.IsError())
    m_event.Error(kSetUpTag, "Unable to delete Backup Label file on standby %s", deleted.AsString().c_str());
}

// The end of a data job copied from the standby: the master ends its
// backup mode and hands back the label (servers 15 and later), which the
// archive gets as the data directory's backup_label; the standby's own
// label (older servers) is removed.
void PostGresMerrowBase::endStandbyDataBackup(int& exitCode, std::string& startLogNumber) {
  if (quitRequested()) {
    m_event.Error(kEndTag, "jobControl QuitFlag is ON");
    exitCode = -1;
  }
  std::string reply;
  if (m_pStandbyBackup->RunCommandOnMaster(reply, 2) != 0) {
    m_event.Error(kEndTag, "Error in running command pg_stop_backup in Master server");
    exitCode = -1;
  }
  m_bMasterInBackupMode = false;
  // The start log number is the one the master named when its backup mode
  // began, as the set-up heard it (the label the master hands back now
  // names the same WAL file); of the reply only the label is used.
  std::string stopped, label;
  splitAt(reply, ':', stopped, label);
  startLogNumber = m_startLogNumber;
  m_event.Debug(kEndTag, "Got curStartLogNumber [%s] from Master", startLogNumber.c_str());
  CWuError deleted = m_pStandbyBackup->DeleteBackupLabelFileInStandby();
  if (deleted.IsError()) {
    m_event.Error(kEndTag, "Unable to delete Backup Label file on standby %s", deleted.AsString().c_str());
    exitCode = -1;
  }
  if (exitCode != 0 || label.empty()) return;
  // The label goes where the end of a backup mode on this host would have
  // left it, never into the live standby's data directory.
  const std::string path = std::string(m_pgFiles.subclientDir) + "/backup_label";
  const int written = qx::replaceFile(path, label);
  if (written != 0) {
    m_event.Error(kEndTag, "Cannot keep the backup label in %s: %s", path.c_str(), strerror(-written));
    exitCode = -1;
  }
}

// Archived WAL of a log job taken from the standby is pruned only once the
// standby replayed it. 0 prune, -1 keep.
int PostGresMerrowBase::standbyPruneStatus() {
  m_event.Debug(kEndTag, "Log backup from Standby. Checking if last log number is applied on standby.");
  if (!m_pStandbyBackup->pgInfo.pruneLogs ||
      m_pStandbyBackup->WaitForLogTobeApplied(m_endLogLocation, jobControl) == 0) {
    m_event.Debug(kEndTag, "Logs applied on standby or Prune logs not selected");
    return 0;
  }
  m_event.Error(kEndTag, "Error while waiting for endlog number to be applied on Standby. Setting status to -1");
  return -1;
}

// On the master of an instance backed up from its standby, archived WAL is
// pruned only once every standby replayed the last file backed up. 0
// prune, -1 keep.
int PostGresMerrowBase::primaryPruneStatus(PostgreSQLInstance* instance) {
  bool standbyEnabled = false;
  if (!m_pgInfo.pruneLogs || instance == nullptr || instance->isStandbyBackupEnabled(standbyEnabled, nullptr) != 0 ||
      !standbyEnabled) {
    m_event.Debug(kEndTag, m_pgInfo.pruneLogs ? "Not backup from standby." : "Archive delete is not selected");
    return 0;
  }
  m_event.Debug(kEndTag, "Check log replication status on Master for log location [%s] applied?",
                m_lastLogNumber.c_str());
  int rc = PostgresStandbyBackup::CheckLogReplicationAppliedOnStandby(&m_pgInfo, m_lastLogNumber);
  if (rc == -2) {
    m_event.Debug(kEndTag, "Log NOT yet applied. Sleeping for 2 minute.");
    QxProcess::sleepMilliseconds(kSecondReplayCheckPauseMs);
    rc = PostgresStandbyBackup::CheckLogReplicationAppliedOnStandby(&m_pgInfo, m_lastLogNumber);
  }
  if (rc == 0) return 0;
  m_event.Error(kEndTag, "Error in checking if logs are applied on Standby. Logs will NOT be deleted after backup.");
  return -1;
}
