// PostgresStandbyBackup on the master's host: the answers to a standby's
// remote commands (backup mode, the end of the WAL, the master's status).
// Each runs once in a process the remote command started.

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PostgresStandbyBackup.h"
#include "pgaccess/execute_postgre.h"
#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/log.h"
#include "qx/network.h"
#include "qx/pgbackup_master.h"
#include "qx/postgres.h"

namespace {

const char* const kTag = "PostgresStandbyBackup";
// Seconds a reply may take to send.
constexpr int kSendSeconds = 120;

// Servers from 15 on keep backup mode in a session and hand the label to
// its end; older ones write it into the data directory at the start.
bool labelComesAtEnd(const std::string& version) {
  // Only the major number decides: 14.9 gives false, 15.0 and 15.2 give true.
  return PGCommon::PGMajorCompareVersion(version, "15", ".") >= 0;
}

// Connects this process to the caller that started it, using the command line it was given. Must
// succeed before sendReply can use the same network object.
bool attachBack(EvDebug* log, CQxNetwork& network, int argc, char** argv) {
  log->Debug(kTag, "Attach back to caller");
  bool flag = false;
  CWuError error = network.AttachBackToCaller(argc, argv, flag);
  if (!error.IsError()) return true;
  log->Error(kTag, "Error attaching back to caller %s", error.AsString().c_str());
  return false;
}

}  // namespace

// Sends one text to the waiting standby and then closes the session, so it can be called once per
// connection and must be the last step. Returns 0, or 1 when the text is too long or the send
// fails.
int PostgresStandbyBackup::sendReply(CQxNetwork& network, const std::string& text, const char* what) {
  debugLog->Debug(kTag, "%s [%s]", what, text.c_str());
  if (text.size() > kStandbyReplyTextMax) {
    debugLog->Error(kTag, "Reply of %zu characters is more than %zu characters. It can not be passed to standby [%s]",
                    text.size(), kStandbyReplyTextMax, text.c_str());
    return 1;
  }
  // One byte more than the longest text allowed: a text of exactly kStandbyReplyTextMax characters
  // still has its terminating zero, which the copy below includes. The record only points to this
  // buffer, so it must live until the message is sent.
  std::unique_ptr<char[]> buffer(new char[kStandbyReplyTextMax + 1]());
  memcpy(buffer.get(), text.c_str(), text.size() + 1);
  postgresqlStandbyBackup_t record = {0, 0, buffer.get()};
  qxsDatabuf_v2 data;
  data.setExternalBuffer(&record, sizeof record);
  bool flag = false;
  if (network.SendXDRMessage(POSTGRESQL_STANDBY_LOGFILE, data, 0, kSendSeconds, flag).IsError()) {
    debugLog->Error(kTag, "Error in SendXDRMessage while sending POSTGRESQL_STANDBY_LOGFILE message.");
    return 1;
  }
  debugLog->Debug(kTag, "Disconnect session");
  network.Disconnect(-1, flag);
  return 0;
}

// Handles actions 1 and 2 of the standby's RunCommandOnMaster. Returns -1 if the caller can't be
// reached and 1 for another action, in which case no reply is sent.
int PostgresStandbyBackup::PostgresMasterDataBackup(int argc, char** argv, int action) {
  CQxNetwork network;
  if (!attachBack(debugLog, network, argc, argv)) return -1;
  switch (action) {
    case 1:
      return startBackupModeForStandby(network);
    case 2:
      return endBackupModeForStandby(network);
    default:
      debugLog->Error(kTag, "Wrong action type for data backup [%d]", action);
      return 1;
  }
}

// Starts backup mode, adds the label for servers before 15, switches the WAL file and replies
// last, so the standby hears of a start only when every step worked. Once backup mode is on, any
// failure must run through the shutdown at the end; an early return would leave the server in it.
int PostgresStandbyBackup::startBackupModeForStandby(CQxNetwork& network) {
  const uint64_t jobId = static_cast<uint64_t>(EvDebug::getJobId());
  std::string reply;
  // This interface reports success as 1, unlike the methods here, which return 0.
  if (PostGreFsBackupInterfaceStart(jobId, pgInfo.binaryPath, pgInfo.datafilePath, pgInfo.configFile,
                                    pgInfo.HostAddr, pgInfo.Port, pgInfo.saUser, pgInfo.decryptedPassword,
                                    pgInfo.archlogFile, reply, nullptr, nullptr, "", "", "",
                                    pgInfo.postgresVersion) != 1) {
    // Nothing started, so no start text (nor a stale label) goes back.
    debugLog->Error(kTag, "Error in PostGreFsBackupInterfaceStart");
    return 1;
  }
  debugLog->Debug(kTag, "Got curStartLogNumber [%s]", reply.c_str());
  int rc = 0;
  // The label of a server that hands it over only at the end goes back
  // then; the switch to a new WAL file happens here all the same.
  if (!labelComesAtEnd(pgInfo.postgresVersion)) {
    std::string label;
    if (ReadAndCopyBackupLabelFile(label) != 0) {
      debugLog->Error(kTag, "Error in getting backup label file as string");
      rc = 1;
    } else {
      // Start text "A" and label "B" go out as "A:B". A backup label has colons of its own, so
      // only the first one can serve as the border.
      reply += ":" + label;
      debugLog->Debug(kTag, "curStartLogNumber and backup label file[%s]", reply.c_str());
      // Checked before the switch, so a reply that can't be sent doesn't force a new WAL file.
      // sendReply tests the length again for replies without a label.
      if (reply.size() > kStandbyReplyTextMax) {
        debugLog->Error(kTag,
                        "Length of last log number + backup label file is more than 1023 characters. It can not be "
                        "passed to standby [%s]",
                        reply.c_str());
        rc = 1;
      }
    }
  }
  if (rc == 0 && ExecutePGSwitchXlog(&pgInfo) != 0) {
    debugLog->Error(kTag, "Error in switching xlog.");
    rc = 1;
  }
  if (rc == 0) rc = sendReply(network, reply, "Sending LastReplicatedLogFile");
  if (rc != 0) {
    // The standby goes on without this backup mode: it is ended here.
    std::string ignored;
    // Passes 1 where the regular end in endBackupModeForStandby passes 0. The result is not looked
    // at: rc already holds the failure that is returned.
    PostGreFsBackupInterfaceShutdown(jobId, pgInfo.binaryPath, pgInfo.datafilePath, pgInfo.configFile,
                                     pgInfo.HostAddr, pgInfo.Port, pgInfo.saUser, pgInfo.decryptedPassword,
                                     pgInfo.archlogFile, 1, ignored, nullptr, nullptr, "", "", "",
                                     pgInfo.postgresVersion);
  }
  return rc;
}

// Ends backup mode and sends the end text. Servers that hand over the label only now fill it in
// the shutdown call; with an empty label the reply is the bare text, without a colon.
int PostgresStandbyBackup::endBackupModeForStandby(CQxNetwork& network) {
  std::string startLogNumber, label;
  debugLog->Debug(kTag, "Calling PostGreFsBackupInterfaceShutdown");
  if (PostGreFsBackupInterfaceShutdown(static_cast<uint64_t>(EvDebug::getJobId()), pgInfo.binaryPath,
                                       pgInfo.datafilePath, pgInfo.configFile, pgInfo.HostAddr, pgInfo.Port,
                                       pgInfo.saUser, pgInfo.decryptedPassword, pgInfo.archlogFile, 0,
                                       startLogNumber, nullptr, nullptr, "", "", "", pgInfo.postgresVersion,
                                       &label) != 1) {
    debugLog->Error(kTag, "Error in PostGreFsBackupInterfaceShutdown");
    return 1;
  }
  debugLog->Debug(kTag, "Got curStartLogNumber [%s]", startLogNumber.c_str());
  const std::string reply = label.empty() ? startLogNumber : startLogNumber + ":" + label;
  return sendReply(network, reply, "Sending LastReplicatedLogFile");
}

// Answers action 3 with the end of the log. Any backupType other than 1 is passed on as 2, so 0
// and 5 are treated alike.
int PostgresStandbyBackup::PostgresMasterLogBackup(int argc, char** argv, int action, int backupType) {
  CQxNetwork network;
  if (!attachBack(debugLog, network, argc, argv)) return -1;
  if (action != 3) {
    debugLog->Error(kTag, "Wrong action type for log backup [%d]", action);
    return 1;
  }
  std::string endText;
  if (PostGreLogBackupInterfaceStart(static_cast<uint64_t>(EvDebug::getJobId()), false, pgInfo.binaryPath,
                                     pgInfo.datafilePath, pgInfo.configFile, pgInfo.HostAddr, pgInfo.Port,
                                     pgInfo.saUser, pgInfo.decryptedPassword, pgInfo.archlogFile,
                                     backupType == 1 ? 1 : 2, pgInfo.LastLogNumber, endText, nullptr, nullptr, "", "",
                                     pgInfo.postgresVersion) != 1) {
    debugLog->Error(kTag, "Error in PostGreLogBackupInterfaceStart");
    return 1;
  }
  debugLog->Debug(kTag, "Got endLogNumber [%s]", endText.c_str());
  return sendReply(network, endText, "Sending LastReplicatedLogFile");
}

// Replies with the bare word "standby" or "master". The caller has already determined inRecovery;
// no query is made here.
int PostgresStandbyBackup::UpdateMasterStatus(int argc, char** argv, bool inRecovery) {
  const std::string status = inRecovery ? "standby" : "master";
  debugLog->Debug(kTag, "Primary role [%s]", status.c_str());
  CQxNetwork network;
  if (!attachBack(debugLog, network, argc, argv)) return -1;
  return sendReply(network, status, "Sending primary status as");
}

// Opens a connection of its own from info, which must not be null. Returns -1 with PGLastError set
// when connecting or the query fails.
int PostgresStandbyBackup::ExecutePGSwitchXlog(GetPostgresInfo* info) {
  static const char* const tag = "PostgresStandbyBackup::ExecutePGSwitchXlog";
  ExecutePostgre exepg;
  if (exepg.init(info->datafilePath, info->binaryPath, info->saUser, info->decryptedPassword, info->configFile,
                 info->HostAddr, info->Port) != 0) {
    QX_LOG(-1, EvDebug::getJobId(), "%s: ExecutePostgre.init failed.", tag);
    PGLastError("Failed to connect to PostgreSQL server");
    return -1;
  }
  const std::string query = PGCommon::GetQueryForSwitchXLog(info->postgresVersion);
  if (exepg.postgre_Query(query) == -1) {
    QX_LOG(-1, EvDebug::getJobId(), "%s: Failed to run query [%s]", tag, query.c_str());
    PGLastError("Failed to run command \"select pg_xlogfile_name\"");
    return -1;
  }
  // Read for the log line only: fewer than two entries skip the message, and the switch still
  // counts as done.
  std::vector<std::string> column;
  exepg.getCol(0, column);
  if (column.size() >= 2)
    QX_LOG(1, EvDebug::getJobId(), "%s: Log file name from switching log [%s].", tag, column[1].c_str());
  return 0;
}

// Fills content only on success; on failure it returns 1 and leaves content as it was.
int PostgresStandbyBackup::ReadAndCopyBackupLabelFile(std::string& content) {
  static const char* const tag = "PostgresStandbyBackup::ReadAndCopyBackupLabelFile";
  std::string dataDir;
  if (pgInfo.GetDataDirectory(dataDir) != 0) {
    debugLog->Error(tag, "Failed to get DataDirectory");
    return 1;
  }
  const std::string path = dataDir + "/backup_label";
  // Read beneath the data directory held, and only as a regular file: a
  // link or a pipe the server's account put at the name is refused.
  qx::HeldFolder folder;
  struct stat st;
  // Asked ahead of the read so that a missing label gets its own message; st is not used
  // afterwards.
  if (folder.hold(dataDir) != 0 || folder.statusOf("backup_label", st) != 0) {
    debugLog->Error(tag, "Could not find file [%s]", path.c_str());
    return 1;
  }
  std::string data;
  // A label is a few lines: one larger is refused (EFBIG), never read whole.
  const int rc = folder.readFile("backup_label", data, 16384);
  if (rc != 0) {
    debugLog->Error(tag, "Error reading file [%s] Err :[%s]", path.c_str(), strerror(-rc));
    return 1;
  }
  // An empty file or a single newline can't be a label.
  if (data.size() < 2) {
    debugLog->Error(tag, "Error reading Backup label file [%s]", path.c_str());
    return 1;
  }
  debugLog->Debug(tag, "Backup label file [%s]", data.c_str());
  // Cuts at the first zero byte, so "ab", a zero and "cd" give "ab". The reply travels as a C
  // string, and anything after a zero would count towards its length but never arrive.
  content = data.substr(0, strnlen(data.c_str(), data.size()));
  return 0;
}
