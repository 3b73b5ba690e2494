#pragma once
// PostgresStandbyBackup: a backup of a PostgreSQL instance taken on its
// standby server with the help of the primary. The instance has two
// configured instances, the primary (the job's application's) and the
// secondary (the primary's configured standby instance), each on its own
// client host and each with a stored role, master (1) or standby (2); the
// roles change places after a failover, the configured pair does not.
//
// On the standby's host the object finds out on which of the two hosts the
// job runs and which server is master, judges role changes and tells the
// job manager where the next phase runs, runs commands on the master's host
// as remote commands, waits for the standby to replay what the master
// reported, and guards the pruning of archived WAL. On the master's host
// (the host program's "-pgAction" entry) it answers those commands.
//
// Remote actions of RunCommandOnMaster (the host program on the master's
// client answers; `reply` receives the text):
//   1  start the backup mode; reply "<start location>,<start WAL file>"
//      (servers before 15: then ":" and the master's backup_label)
//   2  end the backup mode; reply "<start WAL file>" (servers 15 and
//      later: then ":" and the backup label the end handed back)
//   3  the end of a log backup: "<end location>,<end WAL file>"
//   4  the master's status: "master", or "standby" when it is in recovery
//
// Standby status codes (PrimarySecondaryRoleStatus, PostgresStandbyStatus):
//   0 no role change, the backup goes on from the standby
//   1 master up, standby down: restart on the master from the scan phase
//   2 master down, the standby is master now: roles exchanged, the job
//     restarts on the new master
//   3 the pair is not usable: the job fails
//   4 roles reversed, the standby is master now: the backup goes on
//   5 the servers exchanged roles: roles exchanged, the job restarts on the
//     new standby

#include <cstdint>
#include <string>

#include "pgaccess/postgres_info.h"
#include "qx/error.h"

class ApplicationId;
class CQxNetwork;
class EvDebug;
class PostgreSQLInstance;
class QXBkpJobClient;
class QXJobCtrlClient;

class PostgresStandbyBackup {
 public:
  // Stored database roles.
  static constexpr int kRoleMaster = 1;
  static constexpr int kRoleStandby = 2;
  // Phases of PostgresStandbyStatus.
  static constexpr int kPhaseScan = 1;
  static constexpr int kPhaseData = 2;
  static constexpr int kPhaseLog = 3;

  // Keeps the ids and the log; nothing is contacted.
  PostgresStandbyBackup(uint64_t hiveMarkId, uint64_t appId, uint32_t standbyInstanceId, EvDebug* log);
  virtual ~PostgresStandbyBackup();
  PostgresStandbyBackup(const PostgresStandbyBackup&) = delete;
  PostgresStandbyBackup& operator=(const PostgresStandbyBackup&) = delete;

  // ---- Roles and remote commands (standby side) ----
  // Learns the two instances, their hosts and roles, and loads pgInfo with
  // the properties of the instance on this host. 0, or 1 on any failure: no
  // instance or standby instance, this machine is neither instance's client,
  // a role cannot be read, both stored roles are equal (they are reset to
  // primary master and secondary standby), or the local stored role is
  // neither master nor standby.
  int Init();
  // Sets physicalRole and localInstanceId by this machine's name. 0 when
  // this host is the primary's or the secondary's client, 1 otherwise.
  int CheckIfPrimaryOrSecondary();
  // Runs remote action `action` (1 to 4) on the master's host and waits for
  // its reply. 0 with the reply text; -1 on any failure (no client, no host
  // name, the command cannot start, no reply or a reply of another type),
  // `reply` then unchanged.
  int RunCommandOnMaster(std::string& reply, int action);
  // The standby status code for `phase` (1 scan: both servers judged; 2
  // data and 3 log backup: only whether this host's server is still the
  // standby), with the job manager told where the next phase runs for any
  // code but 0 and 4. Codes 2 and 5 mark the next backup of the instance
  // full ("~" before the primary's last backup log number, once). Another
  // phase gives 3 with nothing told. The instance id is not used.
  int PostgresStandbyStatus(QXBkpJobClient* job, uint32_t standbyInstanceId, int phase);
  // Judges the master's status (remote action 4; no answer counts as down)
  // against this host's server (in recovery: standby; unreachable: down).
  // Codes 2 and 5 exchange the stored roles. 0, 1, 2, 3 or 5.
  int PrimarySecondaryRoleStatus();
  // Tells the job manager what `code` means for the job (see the codes
  // above); the next phase's client goes in the phase parameters as
  // "-f <client id>".
  void setStandbyBackupNextPhase(QXBkpJobClient* job, int& code);
  // The client of the server holding the master role (`which` 1) or the
  // standby role (any other), from the stored roles. 0, or 1 when a role
  // cannot be read or both are equal (then reset as in Init).
  int GetNextPhaseClientId(int which, unsigned long& clientId);
  // Whether this host's server is master (1) or standby (2; also when it
  // cannot be reached). Returns 0.
  int PhysicalRoleStatus(int& role);
  // Stores `role` for `instance`. 0, or 1 when it cannot be stored.
  int DbRoleChange(PostgreSQLInstance* instance, int role);
  // 0 when the standby instance's stored role is standby; -1 otherwise.
  int checkLogBackupLaunchedOnCorrectNode();

  // ---- Replication checks and the standby's backup label ----
  // Writes `label` (at most 1023 characters) as "backup_label" into this
  // host's data directory (replacing one left by an earlier job), owned as
  // the directory. 0, or 1 on failure.
  int WriteBackupLabelFileInStandby(std::string label);
  // Removes "backup_label" from this host's data directory, held (never
  // through a link another account could have put on the way). Success
  // also when there is none, or no data directory at its path; an error
  // when the server's data directory cannot be had or held, or the label
  // cannot be removed.
  CWuError DeleteBackupLabelFileInStandby();
  // Waits until this host's server has replayed WAL past `location` ("X/Y";
  // a replay position equal to it is not yet past), polling up to 20 times
  // with a pause between polls. 0 when it has; -1 on a quit request (job
  // control may be null: never asked), a failed query, an empty answer, a
  // location that is no WAL position, or when the polls run out.
  int WaitForLogTobeApplied(std::string location, QXJobCtrlClient* jobControl);
  // The wait of a backup copied from this host's standby: WaitForLogTobeApplied,
  // then a CHECKPOINT on this host's server, which on a standby makes a
  // restartpoint. A standby keeps replayed changes in its buffers until
  // then, so a copy of its files taken earlier can miss changes the
  // restore's recovery takes as already on disk. 0, or -1 when the wait
  // fails or the server cannot be reached or refuses the CHECKPOINT.
  int WaitForBackupStartOnDisk(const std::string& location, QXJobCtrlClient* jobControl);
  // On a master: whether every standby of pg_stat_replication has replayed
  // at least the WAL file `lastLogFile`. 0 all have; -2 one has not (the
  // walk stops there); -1 on a failure or when no standby is listed.
  static int CheckLogReplicationAppliedOnStandby(GetPostgresInfo* info, std::string lastLogFile);
  // Whether the WAL file of `location` is at or after `lastLogFile`. 0
  // applied; -1 not applied, a failure, or no answer for the location.
  static int CompareLastLogNumberAndLogLocation(GetPostgresInfo* info, std::string location,
                                                std::string lastLogFile);
  // Decides where log backups of the instance run and stores it as the
  // primary's replication type: 1 (on the master) when this host's server
  // streams from a primary or cleans its archive itself, 2 (on the standby)
  // otherwise; nothing is stored when the primary asks for log backups on
  // the master. 0, or 1 when a setting or the server's files cannot be read.
  int PostgresReplicationCheck();
  // Whether the server settings in `file` (and, for a "postgresql.conf", in
  // the "postgresql.auto.conf" beside it, which overrides it) set a
  // non-empty primary_conninfo. Commented lines do not count. 0, or 2
  // when `file` cannot be read (`on` false).
  int IsPostgresStreamingReplication(std::string file, bool& on);
  // The same for archive_cleanup_command.
  int IsArchiveLogCleanupEnabled(std::string file, bool& on);
  // The seconds since the last transaction this host's server replayed (0
  // when it replayed none). 0, or -1 when the server cannot be asked.
  int GetStandbyLag(unsigned& seconds);

  // ---- The master's side of the remote commands ----
  // Each attaches back to the caller (argc, argv of the process), does the
  // work on this host's server (pgInfo) and sends the reply text; 0 when
  // sent, 1 on a failure after the attach (nothing sent), -1 when the
  // attach failed.
  // Action 1 starts backup mode and replies with its start text (servers
  // before 15: then ":" and the master's backup_label, after which the
  // master switches to a new WAL file); a failure after the start ends the
  // backup mode again. Action 2 ends it (see the reply above).
  int PostgresMasterDataBackup(int argc, char** argv, int action);
  // Action 3: switches the master to a new WAL file and replies with the
  // end text once that file is archived.
  int PostgresMasterLogBackup(int argc, char** argv, int action, int backupType);
  // Action 4: replies "standby" when `inRecovery`, otherwise "master".
  int UpdateMasterStatus(int argc, char** argv, bool inRecovery);
  // Switches the server of `info` to a new WAL file. 0, or -1.
  static int ExecutePGSwitchXlog(GetPostgresInfo* info);
  // The whole backup_label of this host's data directory, up to its first
  // NUL. 0, or 1 when it is missing, unreadable or shorter than 2 bytes.
  int ReadAndCopyBackupLabelFile(std::string& content);

  // ---- Members, in declaration order ----
  EvDebug* debugLog;
  uint64_t hiveMarkId;
  uint64_t appId;
  uint64_t standbyInstanceId;
  uint64_t primaryClientId;
  uint64_t secondaryClientId;
  uint64_t nextPhaseClientId;
  int32_t primaryRole;
  int32_t secondaryRole;
  int32_t physicalRole;
  int32_t localRole;
  ApplicationId* application;
  PostgreSQLInstance* secondaryInstance;
  PostgreSQLInstance* masterInstance;
  PostgreSQLInstance* standbyInstance;
  bool isBackupFromStandby;
  PostgreSQLInstance* primaryInstance;
  PostgreSQLInstance* localInstance;
  GetPostgresInfo pgInfo;
  int64_t primaryInstanceId;
  int64_t localInstanceId;

 private:
  // Sends `text` as the POSTGRESQL_STANDBY_LOGFILE reply; see the master's
  // operations for the result.
  int sendReply(CQxNetwork& network, const std::string& text, const char* what);
  int startBackupModeForStandby(CQxNetwork& network);
  int endBackupModeForStandby(CQxNetwork& network);
  // Resets equal stored roles to primary master, secondary standby.
  void resetAmbiguousRoles();
};
