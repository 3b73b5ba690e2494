// PostgresStandbyBackup on the standby's host: the two instances, their
// hosts and roles, and the remote commands to the master.

#include "PostgresStandbyBackup.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "qx/appconfig.h"
#include "qx/installation.h"
#include "qx/log.h"
#include "qx/marker.h"
#include "qx/network.h"
#include "qx/postgres.h"
#include "qx/registry.h"

namespace {

// While this file exists Init waits.
const char* const kSleepMarker = "/tmp/postgresStandby_sleep.txt";
const char* const kAmbiguousRoles =
    "Ambiguity in master and standby roles in instance properties. Restting it to Primary[Master], "
    "Secondary[Standby]";
// Seconds the remote command is given to start.
constexpr int kAttachSeconds = 120;

// One row per remote action. The format strings are all filled from the same argument list, in the
// order job id, hivemark id, application id, management host, management host, so a new row may
// take fewer of them but never reorder them.
struct RemoteAction {
  const char* program;
  const char* argumentFormat;  // job id, hivemark id, application id, ...
  const char* logText;
};

}  // namespace

// Stores the ids and the log, and does no lookup: roles, hosts and instances stay zero or null
// until Init runs. The null pointers matter, since Init and the destructor delete application and
// secondaryInstance without a check. The log must not be null, because the methods here use it
// unchecked.
PostgresStandbyBackup::PostgresStandbyBackup(uint64_t hiveMark, uint64_t app, uint32_t standbyId, EvDebug* log)
    : debugLog(log),
      hiveMarkId(hiveMark),
      appId(app),
      standbyInstanceId(standbyId),
      primaryClientId(0),
      secondaryClientId(0),
      nextPhaseClientId(0),
      primaryRole(0),
      secondaryRole(0),
      physicalRole(0),
      localRole(0),
      application(nullptr),
      secondaryInstance(nullptr),
      masterInstance(nullptr),
      standbyInstance(nullptr),
      isBackupFromStandby(false),
      primaryInstance(nullptr),
      localInstance(nullptr),
      primaryInstanceId(0),
      localInstanceId(0) {}

PostgresStandbyBackup::~PostgresStandbyBackup() {
  // The primary instance belongs to the application object.
  delete secondaryInstance;
  // masterInstance, standbyInstance and localInstance only alias the primary or secondary
  // instance, so deleting them as well would free the same object twice.
  delete application;
}

// Forces the configured layout, primary as master and secondary as standby, without asking either
// server which role it really has. Results of the two calls are ignored, as Init fails after this
// anyway.
void PostgresStandbyBackup::resetAmbiguousRoles() {
  debugLog->Error("PostgresStandbyBackup", "%s", kAmbiguousRoles);
  if (primaryInstance != nullptr) primaryInstance->setDBRole(kRoleMaster, nullptr);
  if (secondaryInstance != nullptr) secondaryInstance->setDBRole(kRoleStandby, nullptr);
}

// Returns 0 only when both instances, this host's place and two different roles are known.
// masterInstance and standbyInstance are assigned at the very end, so use them only after a 0. The
// steps build on each other: the instance ids feed the host lookup, and the host picks the local
// instance.
int PostgresStandbyBackup::Init() {
  static const char* const tag = "PostgresStandbyBackup::Init";
  physicalRole = 0;
  qx::holdWhileMarkerPresent(kSleepMarker, 2);

  // Init may run more than once, so the objects of an earlier run are released first.
  // primaryInstance came from the old application and must be fetched again from the new one.
  delete application;
  application = new ApplicationId(static_cast<unsigned long>(hiveMarkId), static_cast<unsigned long>(appId));
  primaryInstance = dynamic_cast<PostgreSQLInstance*>(application->getInstance(nullptr));
  if (primaryInstance == nullptr) {
    debugLog->Error(tag, "Failed to get PostgreSQLInstance for Primary instance.");
    return 1;
  }
  uint64_t primaryId = 0;
  primaryInstance->getInstanceId(primaryId, nullptr);
  primaryInstanceId = static_cast<int64_t>(primaryId);
  int configuredStandby = 0;
  // Zero or a negative number counts as no standby configured. The test has to come before the
  // cast to unsigned below, where -1 would turn into a huge id that looks valid.
  if (primaryInstance->getStandbyInstance(configuredStandby, nullptr) != 0 || configuredStandby <= 0) {
    debugLog->Error(tag, "Error getting Standby Instance Id");
    return 1;
  }
  // The configured id replaces the one given to the constructor.
  standbyInstanceId = static_cast<uint64_t>(configuredStandby);
  delete secondaryInstance;
  secondaryInstance = new PostgreSQLInstance(static_cast<int64_t>(standbyInstanceId));
  debugLog->Debug(tag, "Primary instance Id [%ld], Secondary instance Id [%ld]", static_cast<long>(primaryInstanceId),
                  static_cast<long>(standbyInstanceId));

  // Needs primaryInstanceId and standbyInstanceId set above. It also fails on a host that is
  // neither of the two, so from here on physicalRole is 1 or 2.
  if (CheckIfPrimaryOrSecondary() != 0) {
    debugLog->Error(tag, "Failed to get information about primary and secondary host name.");
    return 1;
  }
  if (primaryInstance->getDBRole(primaryRole, nullptr) != 0 || secondaryInstance->getDBRole(secondaryRole, nullptr) != 0) {
    debugLog->Error(tag, "Error getting DB role");
    return 1;
  }
  // Equal roles, for instance both master, leave no way to tell which server to back up from. The
  // roles are rewritten, but this run still fails: primaryRole and secondaryRole keep the values
  // already read, and only another Init reads them again.
  if (primaryRole == secondaryRole) {
    resetAmbiguousRoles();
    return 1;
  }

  // Primary and secondary name the configured places, master and standby the current roles, and
  // the two pairs can be crossed. Example: on the primary's host with the local role standby,
  // other is the secondary instance; it becomes masterInstance, and isBackupFromStandby is true.
  const bool onPrimary = physicalRole == 1;
  localInstance = onPrimary ? primaryInstance : secondaryInstance;
  localRole = onPrimary ? primaryRole : secondaryRole;
  PostgreSQLInstance* other = onPrimary ? secondaryInstance : primaryInstance;
  if (localRole != kRoleMaster && localRole != kRoleStandby) {
    // Without a known role neither server could be named master.
    debugLog->Error(tag, "Unknown DB role [%d] of the instance on this host", static_cast<int>(localRole));
    return 1;
  }
  // The primary's connection details are loaded through the application, the secondary's through
  // its instance id. Either way pgInfo describes the server on this host, not the master.
  const int loaded = onPrimary ? pgInfo.Init(ApplicationId(*application)) : pgInfo.Init(static_cast<long>(standbyInstanceId));
  if (loaded != 0) {
    debugLog->Error(tag, "Failed to get GetPostgresInfo for Primary instance.");
    return 1;
  }
  isBackupFromStandby = localRole == kRoleStandby;
  masterInstance = isBackupFromStandby ? other : localInstance;
  standbyInstance = isBackupFromStandby ? localInstance : other;
  debugLog->Debug(tag, "%s is in %s role.", onPrimary ? "Primary" : "Secondary",
                  isBackupFromStandby ? "Standby" : "Master");
  return 0;
}

// Finds the host names of both instances through their client ids and compares them with this
// machine's name. Sets physicalRole to 1 for the primary's host, 2 for the secondary's and 3 for
// another one; 3 is returned as a failure.
int PostgresStandbyBackup::CheckIfPrimaryOrSecondary() {
  static const char* const tag = "PostgresStandbyBackup::CheckIfPrimaryOrSecondary";
  ClientFromInstanceId clients;
  int64_t primaryClient = 0, secondaryClient = 0;
  if (clients.getClientId(primaryInstanceId, primaryClient, nullptr) != 0) {
    debugLog->Error(tag, "Failed to get client id for Primary instance. Instance Id [%lu]",
                    static_cast<unsigned long>(primaryInstanceId));
    return 1;
  }
  primaryClientId = static_cast<uint64_t>(primaryClient);
  std::string primaryHost, secondaryHost;
  if (QXClient(primaryClientId).getName(primaryHost) != 0) {
    debugLog->Error(tag, "Failed to get Network host name for Primary instance.");
    return 1;
  }
  if (clients.getClientId(static_cast<int64_t>(standbyInstanceId), secondaryClient, nullptr) != 0) {
    debugLog->Error(tag, "Failed to get client id for Secondary instance. Instance Id [%lu]",
                    static_cast<unsigned long>(standbyInstanceId));
    return 1;
  }
  secondaryClientId = static_cast<uint64_t>(secondaryClient);
  if (QXClient(secondaryClientId).getName(secondaryHost) != 0) {
    debugLog->Error(tag, "Failed to get Network host name for Secondary instance.");
    return 1;
  }
  const std::string machine = QXPlatformInfo::getPhysicalMachine();
  debugLog->Debug(tag, "primaryHostName [%s], secondary host name [%s], physicalClientName [%s].",
                  primaryHost.c_str(), secondaryHost.c_str(), machine.c_str());
  // The names must match exactly. The primary is tested first, so if both instances are on one
  // host it counts as the primary's.
  if (machine == primaryHost) {
    physicalRole = 1;
    localInstanceId = primaryInstanceId;
    debugLog->Debug(tag, "This is primary [%s]", machine.c_str());
    return 0;
  }
  if (machine == secondaryHost) {
    physicalRole = 2;
    localInstanceId = static_cast<int64_t>(standbyInstanceId);
    debugLog->Debug(tag, "This is secondary [%s]", machine.c_str());
    return 0;
  }
  physicalRole = 3;
  debugLog->Debug(tag, "Some other physical system [%s]. This is not backup from standby", machine.c_str());
  return 1;
}

// Starts the program for the action on the master's host and waits for its single answer. Returns
// 0 with the text in reply, or -1 with reply unchanged, since it is assigned only after the last
// check.
int PostgresStandbyBackup::RunCommandOnMaster(std::string& reply, int action) {
  static const char* const tag = "PostgresStandbyBackup::RunCommandOnMaster";
  static const RemoteAction kActions[] = {
      {"Quellon", " -j %ld -a %lu:%lu -pgAction 1 -parent 1", "Running pg_start_backup command on Master"},
      {"Quellon", " -j %ld -a %lu:%lu -pgAction 2 -parent 1", "Running pg_stop_backup command on Master"},
      {"Ostrevin", " -j %ld -a %lu:%lu -pgAction 3 ", "Getting End Log number from Master."},
      {"PostGresNuvik", " -j %ld -a %lu:%lu -pgAction 4 -t 1 -d %s -idxvq %s", "Get Primary PostgreSQL server status"},
  };
  // The action is used as a table index below (action 1 is row 0), so a value outside 1 to 4 must
  // stop here.
  if (action < 1 || action > 4) {
    debugLog->Error(tag, "Unknown remote action [%d]", action);
    return -1;
  }
  // On the primary's host the master is the secondary's server.
  std::unique_ptr<QXClient> secondaryClient;
  // Only borrowed: it points either into secondaryClient, which must live as long as it is used,
  // or to the client got from the application, which is not deleted here.
  QXClient* client = nullptr;
  if (physicalRole == 1) {
    secondaryClient.reset(new QXClient(secondaryClientId));
    client = secondaryClient.get();
  } else {
    debugLog->Debug(tag, "This is secondary. Need to connect to primary to run the command.");
    if (application != nullptr) client = application->getClient(nullptr);
  }
  if (client == nullptr || !client->valid()) {
    debugLog->Error(tag, "srcClient is NULL ");
    return -1;
  }
  std::string masterHost;
  if (client->getNetworkHostnameMangled(masterHost) != 0) {
    debugLog->Error(tag, "getNetworkHostnameMangled returned error");
    return -1;
  }
  QXPlatformInfo platform;
  platform.setFocus(QXPI_Focus::getFocus());
  char managementHost[256] = {0};
  QXPlatformInfo::findHelmsteaderHostNameMangled(managementHost, sizeof managementHost);
  debugLog->Debug(tag, "HK host name mangled [%s]", managementHost);

  const RemoteAction& chosen = kActions[action - 1];
  debugLog->Debug(tag, "%s", chosen.logText);
  char arguments[256] = {0};
  // The first three formats have no place for the host names; printf functions ignore surplus
  // arguments, so one call serves all four actions.
  snprintf(arguments, sizeof arguments, chosen.argumentFormat, static_cast<long>(EvDebug::getJobId()),
           static_cast<unsigned long>(hiveMarkId), static_cast<unsigned long>(appId), managementHost, managementHost);
  CNSession::qxsExecuteRemoteCommandType command;
  command.setstring(2, 2, chosen.program);
  command.setstring(3, 6, arguments);
  command.setint64(4, 10, 1);
  command.setint64(1, 1, 0);

  // The name this side gives for itself depends on the lowest bit of the platform type: set, it is
  // the client name; clear, the physical machine name.
  char localClient[256] = {0};
  if ((QXPlatformInfo::getQXPlatformType() & 1) != 0)
    QXPlatformInfo::getHelmsteaderClientName(localClient, sizeof localClient);
  else
    snprintf(localClient, sizeof localClient, "%s", QXPlatformInfo::getPhysicalMachine());
  debugLog->Debug(tag, "LocalClientName = [%s]", localClient);

  CQxNetwork network;
  bool flag = false;
  CWuError error = network.Attach_RemoteCommand(masterHost, command, nullptr, localClient, kAttachSeconds, flag);
  if (error.IsError()) {
    debugLog->Error(tag, "Attach_RemoteCommand failed with error %s", error.AsString().c_str());
    // A command that never ran (its program refused or missing) is the
    // job's cause, whatever the caller makes of the missing answer.
    PGLastError(error.AsString().c_str());
    return -1;
  }
  uint32_t type = 0;
  qxsDatabuf_v2 buffer;
  error = network.ReceiveXDRMessage(&type, buffer, nullptr, 0, -1, flag);
  if (error.IsError()) {
    debugLog->Error(tag, "Failed to ReceiveXDRMessage");
    return -1;
  }
  const postgresqlStandbyBackup_t* record = static_cast<const postgresqlStandbyBackup_t*>(buffer.getDataBuffer());
  // The type is tested before the record's fields are read, because the cast above holds only for
  // this message type.
  if (type != POSTGRESQL_STANDBY_LOGFILE || record == nullptr || record->text == nullptr) {
    debugLog->Error(tag, "Recieved message is not POSTGRESQL_STANDBY_LOGFILE");
    return -1;
  }
  // The record lies in buffer, which ends with this call, so the text is copied out.
  reply = record->text;
  debugLog->Debug(tag, "Output message received from Master %s", reply.c_str());
  return 0;
}
