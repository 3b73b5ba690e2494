// PostgresStandbyBackup: replication between a master and its standbys (the
// replay wait, the pruning guard, the host's checks) and the master's backup
// label on the standby.

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PostgresStandbyBackup.h"
#include "pgaccess/execute_postgre.h"
#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/postgres.h"
#include "qx/process.h"

namespace {

const char* const kLabelName = "backup_label";
// Polls of the replay wait, and the pause between two of them.
constexpr int kReplayPolls = 20;
constexpr uint64_t kReplayPauseMs = 60 * 1000;

int connect(ExecutePostgre& exepg, const GetPostgresInfo& info) {
  return exepg.init(info.datafilePath, info.binaryPath, info.saUser, info.decryptedPassword, info.configFile,
                    info.HostAddr, info.Port);
}

// A WAL position "X/Y" (two hexadecimal halves) as one 64-bit number.
bool parseWalPosition(const std::string& text, uint64_t& position) {
  unsigned int high = 0, low = 0;
  int used = 0;
  if (sscanf(text.c_str(), "%" SCNx32 "/%" SCNx32 "%n", &high, &low, &used) != 2 ||
      static_cast<size_t>(used) != text.size())
    return false;
  position = (static_cast<uint64_t>(high) << 32) | low;
  return true;
}

// Whether a line of `path` passes `matches` (`found`): false when the file
// cannot be read. The file is read beneath its folder held and only as a
// regular file; a link at its name (a configuration kept elsewhere) is
// followed only as far as whoever could have put it there could go
// (qx/held_folder.h).
bool anyLine(const std::string& path, bool (*matches)(const std::string& line), bool& found) {
  qx::HeldFolder folder;
  std::string leaf, text;
  if (folder.holdParentFollowing(path, leaf) != 0 || folder.readFile(leaf, text) != 0) return false;
  for (size_t start = 0; start < text.size() && !found;) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    found = matches(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// The answer for a settings file that cannot be read: the status a search
// of it gives (as grep's 2), a failure the caller reports.
constexpr int kUnreadable = 2;

// A line that names primary_conninfo anywhere, a commented-out one too.
bool namesPrimaryConninfo(const std::string& line) { return line.find("primary_conninfo") != std::string::npos; }

// A line that begins with archive_cleanup_command, after any blanks.
bool beginsWithArchiveCleanup(const std::string& line) {
  static const std::string name = "archive_cleanup_command";
  const size_t start = line.find_first_not_of(" \t");
  return start != std::string::npos && line.compare(start, name.size(), name) == 0;
}

}  // namespace

int PostgresStandbyBackup::WriteBackupLabelFileInStandby(std::string label) {
  static const char* const tag = "PostgresStandbyBackup::WriteBackupLabelFileInStandby";
  std::string dataDir;
  if (pgInfo.GetDataDirectory(dataDir) != 0) {
    debugLog->Error(tag, "Failed to get DataDirectory");
    return 1;
  }
  const std::string path = dataDir + "/" + kLabelName;
  // The data directory is the server's account's: the label is made
  // beneath it held, as a new file that nothing at its name is followed to
  // or written through, owned like the directory from the start.
  qx::HeldFolder data;
  struct stat st;
  int rc = data.hold(dataDir);
  if (rc != 0) {
    debugLog->Error(tag, "Failed to open backup label file for write");
    debugLog->Error(tag, "Cannot hold the data directory [%s]: %s", dataDir.c_str(), strerror(-rc));
    return 1;
  }
  if (data.statusOf(kLabelName, st) == 0) {
    debugLog->Debug(tag, "Backup label file [%s] exist. It could be from previous backup. Deleting it.", path.c_str());
    rc = data.removeEntry(kLabelName);
    if (rc != 0) debugLog->Error(tag, "Unable to delete [%s]: %s", path.c_str(), strerror(-rc));
  }
  if (data.status(st) != 0) {
    debugLog->Error(tag, "Failed to get Data directory ownership.");
    return 1;
  }
  char text[1024] = {0};
  snprintf(text, sizeof text, "%s", label.c_str());
  rc = data.createFile(kLabelName, std::string(text, strlen(text)), qx::NewFile::ownedLike(st, 0700));
  if (rc != 0) {
    debugLog->Error(tag, "Failed to open backup label file for write");
    debugLog->Error(tag, "Cannot make [%s]: %s", path.c_str(), strerror(-rc));
    return 1;
  }
  return 0;
}

CWuError PostgresStandbyBackup::DeleteBackupLabelFileInStandby() {
  std::string dataDir;
  if (pgInfo.GetDataDirectory(dataDir) != 0) {
    QX_LOG(-1, EvDebug::getJobId(), "Failed to get DataDirectory");
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 774, "Failed to get DataDirectory");
  }
  const std::string path = dataDir + "/" + kLabelName;
  // The label is removed beneath the data directory held: the directory is
  // the server's account's, and a link that account put at its name (or
  // on the way to it) would have root remove a file of its choosing. A
  // directory that is not there holds no label: success, as when the label
  // is not there. One that cannot be held otherwise is refused.
  qx::HeldFolder data;
  struct stat st;
  int rc = data.hold(dataDir);
  if (rc == -ENOENT || rc == -ENOTDIR) return CWuError::Success();
  if (rc != 0)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "the data directory %s is not used: %s", dataDir.c_str(),
                                   strerror(-rc));
  if (data.statusOf(kLabelName, st) != 0) return CWuError::Success();
  debugLog->Debug("PostgresStandbyBackup::DeleteBackupLabelFileInStandby", "Backup label file [%s] exists. Deleting it.",
                  path.c_str());
  rc = data.removeEntry(kLabelName);
  if (rc != 0)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "unlink(%s): %s", path.c_str(), strerror(-rc));
  return CWuError::Success();
}

int PostgresStandbyBackup::WaitForLogTobeApplied(std::string location, QXJobCtrlClient* jobControl) {
  static const char* const tag = "PostgresStandbyBackup::WaitForLogTobeApplied";
  debugLog->Debug(tag, "Check the current log location in standby.");
  uint64_t wanted = 0;
  if (!parseWalPosition(location, wanted)) {
    debugLog->Error(tag, "Log location [%s] to be applied is no WAL position", location.c_str());
    return -1;
  }
  ExecutePostgre exepg;
  if (connect(exepg, pgInfo) != 0) {
    debugLog->Error(tag, "exepg.postgre_exe failed");
    return -1;
  }
  const std::string query = PGCommon::GetQueryForLastXlogReplayLocation(pgInfo.postgresVersion);
  for (int poll = 0; poll < kReplayPolls; ++poll) {
    if (jobControl != nullptr && jobControl->checkQuitFlag()) {
      debugLog->Error(tag, "Quit flag is set. quitting now");
      return -1;
    }
    if (exepg.postgre_Query(query) == -1) {
      debugLog->Error(tag, "exepg.postgre_exe  failed");
      return -1;
    }
    std::vector<std::string> column;
    exepg.getCol(0, column);
    if (column.size() < 2) {
      debugLog->Error(tag, "Failed to get query [%s] output", query.c_str());
      return -1;
    }
    const std::string& replayed = column[1];
    debugLog->Debug(tag, "Replay location [%s] log Location to be applied [%s]", replayed.c_str(), location.c_str());
    // Positions are compared as numbers, not as text: as text "0/10" sorts
    // before "0/9", so a standby that had replayed past the location would be
    // waited on until the job fails, and one still short of it (at "0/9"
    // when the location is "0/10") would be taken as past it: the copy would
    // start from a standby that has not reached the backup's start. A
    // standby that has replayed nothing yet answers no position.
    uint64_t position = 0;
    if (parseWalPosition(replayed, position) && position > wanted) {
      debugLog->Debug(tag, "Applied replay location [%s] log Location [%s]", replayed.c_str(), location.c_str());
      return 0;
    }
    debugLog->Debug(tag, "Log location [%s] not yet applied. Sleeping for 1 minute.", location.c_str());
    QxProcess::sleepMilliseconds(kReplayPauseMs);
  }
  debugLog->Error(tag, "Log not applied yet. Failing the job");
  return -1;
}

int PostgresStandbyBackup::CheckLogReplicationAppliedOnStandby(GetPostgresInfo* info, std::string lastLogFile) {
  static const char* const tag = "PostgresStandbyBackup::CheckLogReplicationAppliedOnStandby";
  const char* column = PGCommon::PGMajorCompareVersion(info->postgresVersion, "10.0", ".") < 0 ? "replay_location"
                                                                                               : "replay_lsn";
  const std::string query = std::string("select client_addr,") + column + " from pg_stat_replication;";
  QX_LOG(1, EvDebug::getJobId(), "%s: Log location to check [%s]", tag, lastLogFile.c_str());
  QX_LOG(1, EvDebug::getJobId(), "%s: Query to get log location: %s", tag, query.c_str());
  ExecutePostgre exepg;
  if (connect(exepg, *info) != 0) {
    QX_LOG(-1, EvDebug::getJobId(), "%s: ExecutePostgre.init failed.", tag);
    PGLastError("Failed to connect to PostgreSQL server");
    return -1;
  }
  if (exepg.postgre_Query(query) == -1) {
    QX_LOG(-1, EvDebug::getJobId(), "%s: Failed to run \"[%s]\" command.", tag, query.c_str());
    PGLastError("Failed to query \"pg_stat_replication view\". ");
    return -1;
  }
  std::vector<std::string> addresses, positions;
  exepg.getCol(0, addresses);
  exepg.getCol(1, positions);
  if (addresses.size() < 2 || positions.size() < addresses.size()) {
    QX_LOG(-1, EvDebug::getJobId(), "%s: Could not get replication status of standby. Not pruning logs.", tag);
    return -1;
  }
  for (size_t row = 1; row < addresses.size(); ++row) {
    QX_LOG(1, EvDebug::getJobId(), "%s: client_addr [%s], %s [%s]", tag, addresses[row].c_str(), column,
           positions[row].c_str());
    if (CompareLastLogNumberAndLogLocation(info, positions[row], lastLogFile) != 0) {
      QX_LOG(-1, EvDebug::getJobId(), "%s: Log NOT yet applied [%s].", tag, positions[row].c_str());
      QX_LOG(-1, EvDebug::getJobId(), "%s: Logs are not applied on all standby, Not pruning logs.", tag);
      return -2;
    }
    QX_LOG(1, EvDebug::getJobId(), "%s: Client address [%s] Applied replay location [%s] log Location [%s]", tag,
           addresses[row].c_str(), positions[row].c_str(), lastLogFile.c_str());
  }
  return 0;
}

int PostgresStandbyBackup::CompareLastLogNumberAndLogLocation(GetPostgresInfo* info, std::string location,
                                                              std::string lastLogFile) {
  static const char* const tag = "PostgresStandbyBackup::CompareLastLogNumberAndLogLocation";
  ExecutePostgre exepg;
  if (connect(exepg, *info) != 0) {
    QX_LOG(-1, EvDebug::getJobId(), "%s: ExecutePostgre.init failed.", tag);
    PGLastError("Failed to connect to PostgreSQL server");
    return -1;
  }
  const std::string query = PGCommon::GetQueryForXLogFileName(location, info->postgresVersion);
  if (exepg.postgre_Query(query) == -1) {
    QX_LOG(-1, EvDebug::getJobId(), "%s: Failed to run query [%s]", tag, query.c_str());
    PGLastError("Failed to run command \"select pg_xlogfile_name\"");
    return -1;
  }
  std::vector<std::string> column;
  exepg.getCol(0, column);
  // No file for the position: nothing shows the file was replayed, so the
  // logs are kept.
  if (column.size() < 2 || column[1].empty()) {
    QX_LOG(-1, EvDebug::getJobId(), "%s: No WAL file for location [%s]; taken as not applied", tag, location.c_str());
    return -1;
  }
  if (column[1] < lastLogFile) {
    QX_LOG(-1, EvDebug::getJobId(), "%s: Log NOT yet applied [%s].", tag, column[1].c_str());
    return -1;
  }
  QX_LOG(1, EvDebug::getJobId(), "%s: Log applied log file from location [%s->%s] Last log file name [%s]", tag,
         location.c_str(), column[1].c_str(), lastLogFile.c_str());
  return 0;
}

int PostgresStandbyBackup::PostgresReplicationCheck() {
  static const char* const tag = "PostgresStandbyBackup::PostgresReplicationCheck";
  bool useMaster = false;
  if (primaryInstance == nullptr || primaryInstance->isUseMasterForLogBackup(useMaster, nullptr) != 0) {
    debugLog->Error(tag, "Failed to read the option to use the Master for log backups");
    return 1;
  }
  if (!useMaster) {
    std::string dataDir;
    if (pgInfo.GetDataDirectory(dataDir) != 0) {
      debugLog->Error(tag, "Failed to get DataDirectory");
      return 1;
    }
    const bool before12 = PGCommon::PGMajorCompareVersion(pgInfo.postgresVersion, "12.0", ".") < 0;
    const std::string file = dataDir + "/" + (before12 ? "recovery.conf" : "postgresql.conf");
    debugLog->Debug(tag, "RecoveryConf file [%s]", file.c_str());
    qx::HeldFolder data;
    struct stat st;
    if (data.hold(dataDir) != 0 || data.statusOf(before12 ? "recovery.conf" : "postgresql.conf", st) != 0) {
      debugLog->Error(tag, "Could not find file [%s]", file.c_str());
      return 1;
    }
    bool streaming = false, cleanup = false;
    if (IsPostgresStreamingReplication(file, streaming) != 0) {
      debugLog->Error(tag, "Could not get replication status");
      return 1;
    }
    debugLog->Debug(tag, "Streaming replication is [%s].", streaming ? "ON" : "OFF");
    if (IsArchiveLogCleanupEnabled(file, cleanup) != 0) {
      debugLog->Error(tag, "Could not get if archive_cleanup_command is used");
      return 1;
    }
    if (streaming || cleanup) {
      primaryInstance->setReplicationType(1, nullptr);
      debugLog->Debug(tag, "Archive log clean is [%s], Streaming replication is [%s]. Log backup will run on Master.",
                      cleanup ? "ENABLE" : "DISABLE", streaming ? "ON" : "OFF");
    } else {
      primaryInstance->setReplicationType(2, nullptr);
      debugLog->Debug(tag, "Streaming replication is [%s]. Log backup will run on Standby.", streaming ? "ON" : "OFF");
    }
  }
  debugLog->Debug(tag, "Postgres server is in recovery. Continuing with backup from standby");
  return 0;
}

int PostgresStandbyBackup::IsPostgresStreamingReplication(std::string file, bool& on) {
  on = false;
  if (!anyLine(file, namesPrimaryConninfo, on)) {
    debugLog->Error("PostgresStandbyBackup::IsPostgresStreamingReplication", "Cannot read [%s]", file.c_str());
    return kUnreadable;
  }
  debugLog->Debug("PostgresStandbyBackup::IsPostgresStreamingReplication", "Postgres streaming replication is %s",
                  on ? "ON" : "OFF");
  return 0;
}

// A line of the file that begins with the name counts, whatever its value.
// Two more places count, where the server reads the command too: an
// indented line, and postgresql.auto.conf beside postgresql.conf (where
// ALTER SYSTEM puts it, read by the server last). Searching postgresql.conf
// for lines that begin with the name alone would miss the command set
// there, and call the cleanup off while the standby removes archived WAL
// itself: the log backups would then run on the standby and miss the WAL
// its cleanup removed before they copied it.
int PostgresStandbyBackup::IsArchiveLogCleanupEnabled(std::string file, bool& on) {
  on = false;
  if (!anyLine(file, beginsWithArchiveCleanup, on)) {
    debugLog->Error("PostgresStandbyBackup::IsArchiveLogCleanupEnabled", "Cannot read [%s]", file.c_str());
    return kUnreadable;
  }
  static const std::string conf = "postgresql.conf";
  if (!on && file.size() >= conf.size() && file.compare(file.size() - conf.size(), conf.size(), conf) == 0) {
    const std::string autoConf = file.substr(0, file.size() - conf.size()) + "postgresql.auto.conf";
    anyLine(autoConf, beginsWithArchiveCleanup, on);  // the server reads it only when it is there
  }
  debugLog->Debug("PostgresStandbyBackup::IsArchiveLogCleanupEnabled", "Postgres archive log cleanup is %s",
                  on ? "ON" : "OFF");
  return 0;
}

int PostgresStandbyBackup::GetStandbyLag(unsigned& seconds) {
  static const char* const tag = "PostgresStandbyBackup::GetStandbyLag";
  static const char* const query = "SELECT EXTRACT(EPOCH FROM (now() - pg_last_xact_replay_timestamp()))::INT;";
  ExecutePostgre exepg;
  if (connect(exepg, pgInfo) != 0 || exepg.postgre_Query(query) == -1) {
    debugLog->Error(tag, "exepg.postgre_exe  failed");
    return -1;
  }
  std::vector<std::string> column;
  exepg.getCol(0, column);
  if (column.size() < 2) {
    debugLog->Error(tag, "Failed to get query [%s] output", query);
    return -1;
  }
  seconds = static_cast<unsigned>(atoi(column[1].c_str()));
  debugLog->Debug(tag, "Command =%s Lag between master standby = %d", query, static_cast<int>(seconds));
  return 0;
}

int PostgresStandbyBackup::WaitForBackupStartOnDisk(const std::string& location, QXJobCtrlClient* jobControl) {
  static const char* const tag = "PostgresStandbyBackup::WaitForBackupStartOnDisk";
  if (WaitForLogTobeApplied(location, jobControl) != 0) return -1;
  ExecutePostgre exepg;
  if (connect(exepg, pgInfo) != 0 || exepg.postgre_Query("CHECKPOINT") == -1) {
    debugLog->Error(tag, "Could not make a restartpoint on the standby: %s", exepg.lastError().c_str());
    return -1;
  }
  return 0;
}
