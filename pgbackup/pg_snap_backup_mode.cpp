// PostGresSnapBackup: the server's backup mode around the snapshot (on the
// primary, or through it for a backup on its standby), the WAL files of its
// start and end, and the database list taken while it is on.

#include <vector>

#include "PostGresSnapBackup.h"
#include "PostgresStandbyBackup.h"
#include "qx/log.h"
#include "qx/postgres.h"
#include "qx/snapshot.h"

namespace {

const char* const kQuiesceTag = "PostGresSnapBackup::QuiesceDB";
const char* const kUnQuiesceTag = "PostGresSnapBackup::UnQuiesceDB";
const char* const kFetchTag = "PostGresSnapBackup::FetchDBList";
const char* const kMasterCommandFailed = "Error in running command to start server in Master server";

// "Failed to execute Query [<statement>] Error [<why>]", the server's text
// as why, else the fallback.
std::string queryFailure(const std::string& statement, const std::string& serverText, const char* fallback) {
  return "Failed to execute Query [" + statement + "] Error [" + (serverText.empty() ? fallback : serverText) + "]";
}

}  // namespace

int PostGresSnapBackup::QuiesceDB() {
  const int rc = m_bBackupFromStandby ? startBackupModeThroughMaster() : startBackupModeOnPrimary();
  if (rc != 0) return -1;
  m_event.Debug(kQuiesceTag, "startLogFileName [%s]", m_startLogFileName.c_str());
  m_event.Debug(kQuiesceTag, "QuiesceDB done.");
  return 0;
}

int PostGresSnapBackup::startBackupModeOnPrimary() {
  const std::string& version = m_pgInfo.postgresVersion;
  const std::string label = backupLabel();
  std::string startLocation;
  if (pgbackupmode::start(m_pgExec, label, version, startLocation) != 0) {
    const std::string text = queryFailure(pgbackupmode::startStatement(label, version), m_pgExec.lastError(),
                                          " Could not put the Cluster in backup mode.");
    m_event.Error(kQuiesceTag, "Backup Failed. %s", text.c_str());
    raisePendingCause(text);
    return -1;
  }
  m_event.Debug(kQuiesceTag, "startLogNumber [%s]", startLocation.c_str());
  if (pgbackupmode::walFileName(m_pgExec, startLocation, version, m_startLogFileName) != 0) {
    const std::string text =
        queryFailure(PGCommon::GetQueryForXLogFileName(startLocation, version), m_pgExec.lastError(),
                     " Failed to get transaction log file name associated with log number.");
    m_event.Error(kQuiesceTag, "Backup failed. %s", text.c_str());
    raisePendingCause(text);
    return -1;
  }
  return 0;
}

int PostGresSnapBackup::startBackupModeThroughMaster() {
  std::string reply;
  if (m_pStandbyBackup == nullptr || m_pStandbyBackup->RunCommandOnMaster(reply, 1) != 0) {
    m_event.Error(kQuiesceTag, "%s", kMasterCommandFailed);
    raisePendingCause(std::string());
    return -1;
  }
  std::string startLocation;
  if (GetLogFileName(reply, m_startLogFileName, startLocation) != 0) {
    m_event.Error(kQuiesceTag, "Error in Parsing LogFileName");
    abandonMasterBackupMode();
    return -1;
  }
  // The snapshot is a file copy of the standby: what it replayed up to the
  // backup's start has to be on disk first.
  if (m_pStandbyBackup->WaitForBackupStartOnDisk(startLocation, m_pJobCtrl) != 0) {
    m_event.Error(kQuiesceTag, "Error in running check to apply Log");
    abandonMasterBackupMode();
    return -1;
  }
  return 0;
}

void PostGresSnapBackup::abandonMasterBackupMode() {
  std::string reply;
  if (m_pStandbyBackup->RunCommandOnMaster(reply, 2) != 0)
    m_event.Error(kQuiesceTag, "Error in running command pg_stop_backup in Master server");
  CWuError deleted = m_pStandbyBackup->DeleteBackupLabelFileInStandby();
  if (deleted.IsError())
    m_event.Error(kQuiesceTag, "Unable to delete Backup Label file on standby %s", deleted.AsString().c_str());
}

int PostGresSnapBackup::UnQuiesceDB() {
  const int rc = m_bBackupFromStandby ? endBackupModeThroughMaster() : endBackupModeOnPrimary();
  if (rc != 0) return -1;
  m_event.Debug(kUnQuiesceTag, "stopLogFileName [%s]", m_stopLogFileName.c_str());
  // The next job of the instance reads the "~": a full backup came after the
  // last log backup, so a log-only job has to start over with a full one.
  m_startLogFileName = "~" + m_startLogFileName;
  if (m_pInstance == nullptr || m_pInstance->setLastBackupLogNumber(m_startLogFileName, nullptr) != 0) {
    m_event.Error(kUnQuiesceTag, "PostgreSQLInstance::setLastBackupLogNumber failed");
    return -1;
  }
  m_event.Debug(kUnQuiesceTag, "UnQuiesceDB done.");
  return 0;
}

int PostGresSnapBackup::endBackupModeOnPrimary() {
  const std::string& version = m_pgInfo.postgresVersion;
  PgBackupStop stop;
  if (pgbackupmode::stop(m_pgExec, version, stop) != 0) {
    m_event.Error(kUnQuiesceTag, "postgre_exe failed (%s)", pgbackupmode::stopStatement(version).c_str());
    return -1;
  }
  m_event.Debug(kUnQuiesceTag, "stopLogNumber [%s]", stop.location.c_str());
  // Without its label the snapshot of a server of 15 or later cannot be
  // recovered: a label that cannot be written fails the backup.
  if (writeLabelIntoSnapshot(stop) != 0) return -1;
  if (pgbackupmode::walFileName(m_pgExec, stop.location, version, m_stopLogFileName) != 0) {
    m_event.Error(kUnQuiesceTag, "postgre_exe failed (%s)",
                  PGCommon::GetQueryForXLogFileName(stop.location, version).c_str());
    return -1;
  }
  return 0;
}

int PostGresSnapBackup::endBackupModeThroughMaster() {
  std::string reply;
  if (m_pStandbyBackup == nullptr || m_pStandbyBackup->RunCommandOnMaster(reply, 2) != 0) {
    m_event.Error(kUnQuiesceTag, "%s", kMasterCommandFailed);
    return -1;
  }
  // From 15 the master's reply carries, after a colon, the label its end
  // of the backup mode handed back: the snapshot needs it.
  const size_t colon = reply.find(':');
  if (pgbackupmode::belongsToSession(m_pgInfo.postgresVersion) && colon != std::string::npos) {
    PgBackupStop stop;
    stop.labelFile = reply.substr(colon + 1);
    if (writeLabelIntoSnapshot(stop) != 0) return -1;
  }
  std::string stopLocation;
  if (GetLogFileName(reply.substr(0, colon), m_stopLogFileName, stopLocation) != 0) {
    m_event.Error(kUnQuiesceTag, "Error in Parsing LogFileName");
    return -1;
  }
  CWuError deleted = m_pStandbyBackup->DeleteBackupLabelFileInStandby();
  if (deleted.IsError()) {
    QX_LOG(-1, EvDebug::getJobId(), "Unable to delete Backup Label file on standby %s", deleted.AsString().c_str());
    return -1;
  }
  return 0;
}

int PostGresSnapBackup::writeLabelIntoSnapshot(const PgBackupStop& stop) {
  if (stop.labelFile.empty()) return 0;
  // The data directory is the first data path; its snapshot lies on the
  // volume whose source path holds it most closely.
  const std::string dataDir = m_dataPaths.empty() ? std::string() : m_dataPaths.front();
  std::string snapshotDir;
  size_t best = 0;
  if (m_pSnapUtil != nullptr) {
    for (const SMVolumeInfo& volume : m_pSnapUtil->getVolumeSnapshotInfo().volumes()) {
      const std::string place = qx::snapshotPathOf(dataDir, volume.getSourcePath(), volume.getMountPath());
      if (!place.empty() && (snapshotDir.empty() || volume.getSourcePath().size() > best)) {
        snapshotDir = place;
        best = volume.getSourcePath().size();
      }
    }
  }
  if (snapshotDir.empty()) {
    m_event.Error(kUnQuiesceTag, "No snapshot holds the data directory [%s] to write the backup label into",
                  dataDir.c_str());
    return -1;
  }
  CWuError rc = pgbackupmode::writeLabelFiles(snapshotDir, stop);
  if (rc.IsError()) {
    m_event.Error(kUnQuiesceTag, "Unable to write the backup label into the snapshot [%s]: %s", snapshotDir.c_str(),
                  rc.AsString().c_str());
    return -1;
  }
  m_event.Debug(kUnQuiesceTag, "Backup label written into the snapshot [%s]", snapshotDir.c_str());
  return 0;
}

int PostGresSnapBackup::FetchDBList() {
  static const char* const statement = "select datname from pg_database;";
  std::vector<std::string> names;
  if (m_pgExec.postgre_Query(statement) == -1) {
    m_event.Error(kFetchTag, "postgre_exe failed (%s)", statement);
    if (UnQuiesceDB() != 0)
      m_event.Error(kFetchTag, "UnQuiesceDB failed. Automatic UnQuiesce would happen when this program exits");
    return -1;
  }
  m_pgExec.getCol(0, names);
  for (size_t i = 1; i < names.size(); ++i) {
    if (names[i].empty()) continue;
    m_event.Debug(kFetchTag, "Database [%s]", names[i].c_str());
    m_dbList.push_back(names[i]);
  }
  return 0;
}

int PostGresSnapBackup::GetLogFileName(const std::string& reply, std::string& fileName, std::string& logNumber) {
  fileName = reply;
  const size_t comma = reply.find(',');
  if (comma != std::string::npos && comma > 0 && comma + 1 < reply.size()) {
    logNumber = reply.substr(0, comma);
    fileName = reply.substr(comma + 1);
  }
  const size_t colon = fileName.find(':');
  if (colon != std::string::npos && colon > 0) fileName.erase(colon);
  if (!fileName.empty()) return 0;
  m_event.Error("PostGresSnapBackup::GetLogFileName", "Unable to fetch log file name from command output [%s]",
                reply.c_str());
  return -1;
}
