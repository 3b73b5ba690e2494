// PostgresStandbyBackup: judging the roles of the two servers and telling
// the job manager where the next phase of the job runs.

#include <cstdio>
#include <string>

#include "PostgresStandbyBackup.h"
#include "qx/event.h"
#include "qx/jobmgr.h"
#include "qx/postgres.h"

namespace {

const char* const kTag = "PostgresStandbyBackup";
// Job-manager codes of a backup from a standby.
constexpr uint32_t kStandbyStateCause = 0x5E000040;
constexpr uint32_t kRolesReversedEvent = 0x5E000041;

// Any value other than kRoleMaster prints as "Standby", so a log line with that word does not
// prove that the role was read as kRoleStandby.
const char* roleName(int role) { return role == PostgresStandbyBackup::kRoleMaster ? "Master" : "Standby"; }

// One pair of server states and the verdict on it. The two state words are compared as whole
// strings with those PrimarySecondaryRoleStatus builds, so a changed spelling on either side stops
// the row from matching.
struct StatusRow {
  const char* master;
  const char* standby;
  // 0 goes on, 1 offers the master in place of a standby that is down, 2 moves the job to the new
  // master, 3 fails it and 5 moves it to the new standby.
  int code;
  const char* text;
};

// Codes by the master's and the standby's status, tested in this order.
const StatusRow kStatusRows[] = {
    {"master", "standby", 0, "No role change. Continuing backup from Standby"},
    {"master", "master", 3, "Master and Standby both are in master state. Failing the job."},
    {"master", "down", 1, "Master is up and standby down. Restart in Master from scan phase."},
    {"standby", "master", 5,
     "The roles of Master and standby is changed. Failover scenario. Do role reversal and start job in new "
     "standby."},
    {"down", "master", 2,
     "Current Master is down and standby in Master role. Failover scenario. Do role reversal and set "
     "standbyInstanceId to 0 and start job in new Master."},
    {"down", "standby", 3,
     "Master is down and Standby in Standby role. Without Master, backup can not run. Failing the job."},
};

}  // namespace

// Reduces each server to a state word, looks the pair up in kStatusRows and, when the servers have
// swapped, records the new roles. Returns the row's code, or 3 when no row matches or a role
// cannot be recorded.
int PostgresStandbyBackup::PrimarySecondaryRoleStatus() {
  static const char* const tag = "PostgresStandbyBackup::PrimarySecondaryRoleStatus";
  debugLog->Debug(tag, "Checking Master status ...");
  std::string master;
  // The command's output is used as the state word unchanged, so anything but exactly "master" or
  // "standby" matches no row and ends as code 3.
  if (RunCommandOnMaster(master, 4) != 0) {
    debugLog->Debug(tag, "Could not get master status. Master is down");
    master = "down";
  }
  debugLog->Debug(tag, "Checking Standby status ...");
  std::string standby;
  bool inRecovery = false;
  if (pgInfo.GetStandByServerStatus(inRecovery) != 0) {
    debugLog->Debug(tag, "Could not get standby status. Standby is down.");
    standby = "down";
  } else {
    // A server in recovery is replaying WAL and counts as a standby; one that answers but is not
    // in recovery counts as a master.
    standby = inRecovery ? "standby" : "master";
  }

  // Holds for pairs without a row: "standby" with "standby", "standby" with "down", and "down"
  // with "down" all fail the job.
  int code = 3;
  const char* text = "Primary and Seconadary none in Master mode. Fail the job.";
  for (const StatusRow& row : kStatusRows) {
    if (master == row.master && standby == row.standby) {
      code = row.code;
      text = row.text;
      break;
    }
  }
  debugLog->Debug(tag, "%s", text);
  // The roles are recorded before the code is returned, because GetNextPhaseClientId later picks
  // the client by recorded role. If either change fails, the code becomes 3, so the job is not
  // sent on by roles that were not stored.
  if (code == 2 || code == 5) {
    debugLog->Debug(tag, "Exchange roles Master [%s], Standby [%s]", master.c_str(), standby.c_str());
    if (DbRoleChange(masterInstance, kRoleStandby) != 0) {
      debugLog->Error(tag, "Error in DbRoleChange. Fail the job.");
      code = 3;
    } else if (DbRoleChange(standbyInstance, kRoleMaster) != 0) {
      debugLog->Error(tag, "Error in setDBRole. Fail the job.");
      code = 3;
    }
  }
  return code;
}

// Returns 0 when the phase may go on. The scan phase judges both servers; the data and log phases
// look only at the standby, since a role change there is enough to stop them. An unsupported phase
// returns 3 without touching the job.
int PostgresStandbyBackup::PostgresStandbyStatus(QXBkpJobClient* job, uint32_t, int phase) {
  static const char* const tag = "PostgresStandbyBackup::PostgresStandbyStatus";
  int code = 0;
  if (phase == kPhaseScan) {
    debugLog->Debug(tag, "Scan phase: Get DB role status for Master and Standby.");
    code = PrimarySecondaryRoleStatus();
    // The code is passed by reference: a 1 can come back as 2, and then the block below that marks
    // the next backup as full runs too.
    if (code != 0) setStandbyBackupNextPhase(job, code);
  } else if (phase == kPhaseData || phase == kPhaseLog) {
    debugLog->Debug(tag, "Data Backup: Get DB role status for Standby.");
    int role = 0;
    PhysicalRoleStatus(role);
    if (role != kRoleStandby) {
      debugLog->Error(tag, "Standby role changed. Fail the job.");
      code = 3;
      setStandbyBackupNextPhase(job, code);
    }
  } else {
    debugLog->Error(tag, "Phase not supported");
    return 3;
  }
  if ((code == 2 || code == 5) && primaryInstance != nullptr) {
    // The servers changed places: the next backup of the instance is full.
    std::string last;
    // The "~" prefix is the mark, added only once: "00000001000000000000000A" becomes
    // "~00000001000000000000000A", and a later pass finds the "~" and leaves the value alone.
    if (primaryInstance->getLastBackupLogNumber(last, nullptr) == 0 && last.find('~') == std::string::npos) {
      last = "~" + last;
      primaryInstance->setLastBackupLogNumber(last, nullptr);
      debugLog->Debug(tag, "Current start log number [%s]. Next backup will be FULL backup.", last.c_str());
    }
  }
  return code;
}

// Turns a non-zero code into what happens to the job: another client for the next phase, a pending
// cause or a failure. Code 0 must not be passed, as it would fall to the default branch and be
// treated as an unknown status.
void PostgresStandbyBackup::setStandbyBackupNextPhase(QXBkpJobClient* job, int& code) {
  static const char* const tag = "PostgresStandbyBackup::setStandbyBackupNextPhase";
  // Adds the chosen client to the phase parameters, for example "-f 12" for client 12. Here
  // concatPhaseParams reports success as 1, not 0. The callers do this before they complete the
  // job.
  auto nextPhaseOn = [&](int which) {
    unsigned long client = 0;
    if (GetNextPhaseClientId(which, client) != 0)
      debugLog->Error(tag, "Failed to get next phase client.");
    else
      nextPhaseClientId = client;
    char text[1024];
    snprintf(text, sizeof text, "-f %lu", static_cast<unsigned long>(nextPhaseClientId));
    if (job == nullptr || job->concatPhaseParams(text, 2) != 1) debugLog->Error(tag, "Failed to concat PhaseParams");
  };
  // Needs no job, so the event goes out even when the job pointer is null.
  auto raise = [&](uint32_t event, const char* text) {
    EvEvent events;
    events << text;
    events.MajorEvent(event, 0, 0);
  };

  // Code 1 is settled before the switch, which has no case for it: it either becomes 2 or leaves
  // the job pending and returns. If the option cannot be read, the error is only logged and the
  // choice rests on useMaster, which starts as true.
  if (code == 1) {
    bool useMaster = true;
    if (primaryInstance == nullptr || primaryInstance->isUseMasterForDataBackup(useMaster, nullptr) != 0)
      debugLog->Error(tag, "Failed to get option for using Master is standby not avaialble.");
    if (!useMaster) {
      debugLog->Debug(tag, "Option \"Use Master if standby is unavailable\" is not selected. Not swiching over to "
                           "Master.");
      if (job != nullptr) {
        *job << "Standby database is down.";
        job->setPendingCause(kStandbyStateCause, nullptr, false, 300);
        job->complete(2, 1, 0, 0);
      }
      // The code stays 1 here, so the caller returns 1 and does not mark the next backup as full.
      return;
    }
    code = 2;
  }
  switch (code) {
    case 2: {
      static const char* const text = "Standby role is changed. Start job in Master.";
      debugLog->Debug(tag, "%s", text);
      nextPhaseOn(1);
      if (job != nullptr) {
        *job << text;
        job->updateInfo(false, nullptr);
        job->complete(2, 1, 3, 5);
      }
      break;
    }
    case 3: {
      static const char* const text = "Primary and Secondary Postgres Server state are not correct for Backup from Standby.";
      debugLog->Error(tag, "%s", text);
      if (job != nullptr) *job << text;
      raise(kStandbyStateCause, text);
      if (job != nullptr) job->complete(2, 2, 0, 0);
      break;
    }
    case 4:
      debugLog->Debug(tag, "Roles are reversed. Standby is Master now.");
      raise(kRolesReversedEvent, "Roles are reversed. Standby is Master now. Continue with backup.");
      break;
    case 5:
      debugLog->Debug(tag, "Failover scenario. Roles of Master nad standby is changed. Failover to new standby.");
      // Looks the client up by the standby role, which PrimarySecondaryRoleStatus has by now
      // recorded for the former master.
      nextPhaseOn(2);
      if (job != nullptr) {
        *job << "Failover scenario. Roles of Msater and standby is changed. Failover to new standby.";
        job->complete(2, 1, 3, 5);
      }
      break;
    default: {
      static const char* const text = "Primary and Secondary status unknown. Failing the job.";
      debugLog->Error(tag, "%s", text);
      if (job != nullptr) {
        *job << text;
        job->setPendingCause(kStandbyStateCause, nullptr, false, 300);
      }
      break;
    }
  }
}

// Reads both roles afresh into primaryRole and secondaryRole, then gives the client whose role is
// wanted: 1 asks for the master, any other value for the standby. On failure clientId is left as
// it was.
int PostgresStandbyBackup::GetNextPhaseClientId(int which, unsigned long& clientId) {
  static const char* const tag = "PostgresStandbyBackup::GetNextPhaseClientId";
  if (primaryInstance == nullptr || secondaryInstance == nullptr ||
      primaryInstance->getDBRole(primaryRole, nullptr) != 0 || secondaryInstance->getDBRole(secondaryRole, nullptr) != 0) {
    debugLog->Error(tag, "Error getting DB role");
    return 1;
  }
  debugLog->Debug(tag, "Primary role [%s], Secondary role[%s]", roleName(primaryRole), roleName(secondaryRole));
  // With equal roles nothing tells the two clients apart, so no client is chosen.
  if (primaryRole == secondaryRole) {
    resetAmbiguousRoles();
    return 1;
  }
  const int wantedRole = which == 1 ? kRoleMaster : kRoleStandby;
  // Testing the primary alone is enough because the roles differ: with the primary as standby and
  // 1 asked for, the secondary's client is taken.
  clientId = static_cast<unsigned long>(primaryRole == wantedRole ? primaryClientId : secondaryClientId);
  debugLog->Debug(tag, "Next phase [%s], Next phase client id [%lu].", which == 1 ? "Master" : "Standby", clientId);
  return 0;
}

// Asks the server itself, not the recorded role. It returns 0 even when the server gives no
// answer, and then reports a standby, so the data and log phases stop only for a server that
// answers as master.
int PostgresStandbyBackup::PhysicalRoleStatus(int& role) {
  static const char* const tag = "PostgresStandbyBackup::PhysicalRoleStatus";
  bool inRecovery = false;
  if (pgInfo.GetStandByServerStatus(inRecovery) != 0) {
    debugLog->Error(tag, "Could not get Postgres server status. Postgres server is down.");
    debugLog->Debug(tag, "Setting Postgres role to PG_ROLE_STANDBY");
    inRecovery = true;
  }
  role = inRecovery ? kRoleStandby : kRoleMaster;
  debugLog->Debug(tag, "Postgres role [%s]", inRecovery ? "standby" : "master");
  return 0;
}

// Changes the recorded role only; no command goes to the server. A null instance counts as a
// failure, which PrimarySecondaryRoleStatus turns into code 3.
int PostgresStandbyBackup::DbRoleChange(PostgreSQLInstance* instance, int role) {
  static const char* const tag = "PostgresStandbyBackup::DbRoleChange";
  debugLog->Debug(tag, "Setting Postgres instance role to [%s]", role == kRoleMaster ? "master" : "standby");
  if (instance == nullptr || instance->setDBRole(role, nullptr) != 0) {
    debugLog->Error(tag, "Error in setDBRole");
    return 1;
  }
  return 0;
}

// Goes by the recorded role, unlike PhysicalRoleStatus, and so does not need the server to be up.
// A role that cannot be read is refused like a wrong one.
int PostgresStandbyBackup::checkLogBackupLaunchedOnCorrectNode() {
  static const char* const tag = "PostgresStandbyBackup::checkLogBackupLaunchedOnCorrectNode";
  int role = 0;
  if (standbyInstance == nullptr || standbyInstance->getDBRole(role, nullptr) != 0) {
    debugLog->Error(tag, "Error getting DB role");
    return -1;
  }
  if (role == kRoleStandby) return 0;
  debugLog->Error(tag, "Log Backup from Standby. However, its not in standby role.");
  return -1;
}
