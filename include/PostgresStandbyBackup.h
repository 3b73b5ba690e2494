#pragma once
// PostgresStandbyBackup: a backup of a PostgreSQL instance taken on its
// standby server with the help of the primary: it finds out on which of
// the instance's two hosts the job runs and which server is master, runs
// commands on the master's host as remote commands and waits for the
// standby to replay what the master reported.
//
// Remote actions of RunCommandOnMaster (run by the host program on the
// master's client; `reply` receives the text it answers):
//   1  start the backup mode; reply: the start location, ",", the start
//      log number (servers 15 and later: nothing more)
//   2  end the backup mode; reply: the start log number (servers 15 and
//      later: then ":" and the backup label the end handed back)
//   3  the end log number of a log backup
//   4  the master's status, "master" or "standby"

#include <cstdint>
#include <string>

#include "pgaccess/postgres_info.h"
#include "qx/error.h"

class ApplicationId;
class EvDebug;
class PostgreSQLInstance;
class QXJobCtrlClient;

class PostgresStandbyBackup {
 public:
  // Keeps the ids and the log; nothing is contacted.
  PostgresStandbyBackup(uint64_t hiveMarkId, uint64_t appId, uint32_t standbyInstanceId, EvDebug* log);
  virtual ~PostgresStandbyBackup();
  PostgresStandbyBackup(const PostgresStandbyBackup&) = delete;
  PostgresStandbyBackup& operator=(const PostgresStandbyBackup&) = delete;

  // Learns the two instances, their hosts and roles. 0, or 1 on any
  // failure.
  int Init();
  // Runs remote action `action` (1 to 4) on the master's host. 0 with the
  // reply text; -1 on any failure.
  int RunCommandOnMaster(std::string& reply, int action);
  // Waits until the local standby has replayed the master's WAL past
  // `location`. 0 when it has; -1 on a quit request, a failure or a
  // time-out. The job-control client may be null.
  int WaitForLogTobeApplied(std::string location, QXJobCtrlClient* jobControl);
  // Removes "backup_label" from the local server's data directory. Success
  // also when there is none.
  CWuError DeleteBackupLabelFileInStandby();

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
};
