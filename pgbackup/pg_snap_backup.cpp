// PostGresSnapBackup: construction and the job's set-up.

#include "PostGresSnapBackup.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "PostgresStandbyBackup.h"
#include "pgaccess/postgres_helper.h"
#include "qx/log.h"
#include "qx/postgres.h"
#include "qx/registry.h"

namespace {

// Prepares a snapshot job in a fixed order: event log, base class arguments, optional standby,
// instance data, server connection, subclient and WAL checks, then the options. Initialize wraps
// initializeSteps and turns a failed step into m_bFailed and -1. The standby decision comes before
// the instance data is loaded because it selects which instance is read. Later phases rely on the
// members set here, among them m_pgExec, m_pInstance, m_bBlockLevel and m_nDoNotMountSnap.
const char* const kTag = "PostGresSnapBackup::Initialize";
const char* const kWalDirectoryText =
    "WAL directory is not valid. Please add valid WAL directory in PostgreSQL instance properties";

}  // namespace

PostGresSnapBackup::PostGresSnapBackup()
    : m_nDoNotMountSnap(0),
      m_pInstance(nullptr),
      m_pStandbyBackup(nullptr),
      m_standbyInstanceId(0),
      m_standbyClientId(0),
      m_bBackupFromStandby(false) {}

// The standby object is owned here; deleting it is harmless when no standby was set up and the
// pointer is still null.
PostGresSnapBackup::~PostGresSnapBackup() { delete m_pStandbyBackup; }

std::string PostGresSnapBackup::backupLabel() const {
  // Two 64-bit numbers take at most 20 digits apiece, so with two underscores and the terminator
  // 43 bytes are needed. Port 5432, job 17 and time 1700000000 give
  // "pgozu_backup_5432_17_1700000000".
  char numbers[64];
  snprintf(numbers, sizeof numbers, "_%llu_%llu", static_cast<unsigned long long>(EvDebug::getJobId()),
           static_cast<unsigned long long>(time(nullptr)));
  return "pgozu_backup_" + m_pgInfo.Port + numbers;
}

void PostGresSnapBackup::raisePendingCause(const std::string& text) {
  // Without a job client there is nobody to tell, so the call does nothing. An empty text still
  // sets the pending cause, only without a message of its own.
  if (m_pJobClient == nullptr) return;
  if (!text.empty()) *m_pJobClient << text;
  m_pJobClient->setPendingCause(kPostgresFailureCause, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
}

int PostGresSnapBackup::Initialize(int argc, char** argv) {
  if (initializeSteps(argc, argv) == 0) return 0;
  m_bFailed = true;
  return -1;
}

int PostGresSnapBackup::initializeSteps(int argc, char** argv) {
  // Zero means failure for this call, while the later steps report failure with a nonzero result.
  if (m_event.initialize(2, 0x42872D9D, 0, nullptr, "") == 0) {
    m_event.Error(kTag, "Is exiting because event initialization failed.");
    return -1;
  }
  if (DBSnapBackup::Initialize(argc, const_cast<const char**>(argv), nullptr, nullptr) != 0) {
    m_event.Error(kTag, "DBSnapBackup::Initialize() failed");
    return -1;
  }
  // Only the first "-stdby" counts.
  for (int i = 1; i < m_argc; ++i) {
    if (strcmp(m_argv[i], "-stdby") != 0) continue;
    if (i + 1 >= m_argc) {
      m_event.Error(kTag, "-stdby should get a  valid standbyInstanceId");
      return -1;
    }
    // atoi gives 0 for text that does not begin with a number, and 0 means no standby:
    // setUpStandby is then skipped.
    m_standbyInstanceId = static_cast<uint32_t>(atoi(m_argv[i + 1]));
    break;
  }
  if (m_standbyInstanceId != 0 && setUpStandby() != 0) return -1;

  // setUpStandby may have cleared m_bBackupFromStandby, so the flag and not the argument decides
  // between the standby's instance and the job's own application.
  const int loaded = m_bBackupFromStandby ? m_pgInfo.Init(static_cast<long>(m_standbyInstanceId))
                                          : m_pgInfo.Init(ApplicationId(*m_pAppId));
  if (loaded != 0) {
    m_event.Error(kTag, "cannot initialize GetPostgresInfo object.");
    return -1;
  }
  m_event.Debug(kTag, "Standby Instance ID = %u", m_standbyInstanceId);
  if (connectToInstance() != 0) return -1;
  m_event.Debug(kTag, "ExecutePostgres");
  // The cast gives null when the instance is of another type; UnQuiesceDB tests the pointer before
  // it records the last log number.
  m_pInstance = dynamic_cast<PostgreSQLInstance*>(m_pAppId->getInstance(nullptr));

  Subclient* subclient = m_pAppId->getSubclient(nullptr);
  if (subclient == nullptr) {
    m_event.Error(kTag, "getSubclient failed [%d - %s]", m_pAppId->getLastError(), m_pAppId->getErrorString());
    return -1;
  }
  if (PostgresHelperClass::ValidateWalDirectory(&m_pgInfo) != 0) {
    QX_LOG(-1, m_pJobArgs->jobId, "%s", kWalDirectoryText);
    PGLastError(kWalDirectoryText);
    SetPGLastErrCode(2);
    raisePendingCause(kWalDirectoryText);
    return -1;
  }
  uint64_t subclientId = 0;
  subclient->getSubclientId(subclientId, nullptr);
  bool blockLevel = false;
  PostgreSQLSubclient(static_cast<int64_t>(subclientId)).getUseBlockLevelBackup(blockLevel, nullptr);
  m_bBlockLevel = blockLevel;

  QXPlatformInfo registry;
  // Zero leaves the file list to PrepareIndex, which mounts the snapshots for it; any other value
  // makes CreateSnapEntityList read the live directories instead.
  registry.getNumber("PostGres", "nDoNotMountSnap", &m_nDoNotMountSnap);
  m_event.Debug(kTag, "Registry key %s = [%d]", "nDoNotMountSnap", static_cast<int>(m_nDoNotMountSnap));
  return 0;
}

int PostGresSnapBackup::setUpStandby() {
  // A repeated set-up replaces the earlier object instead of leaking it.
  delete m_pStandbyBackup;
  m_pStandbyBackup =
      new PostgresStandbyBackup(m_pJobArgs->hiveMarkId, m_pJobArgs->appId, m_standbyInstanceId, &m_event);
  if (m_pStandbyBackup->Init() != 0) {
    m_event.Error(kTag, "failed to initialize PostgresStandbyBackup");
    return -1;
  }
  // A standby that is not to be used is no error. With the id back at 0 and the flag false, the
  // instance data and the backup mode calls take the primary's branch.
  if (!m_pStandbyBackup->isBackupFromStandby) {
    // The standby object stays; the backup runs on the primary.
    m_standbyInstanceId = 0;
    m_bBackupFromStandby = false;
    return 0;
  }
  m_bBackupFromStandby = true;
  int64_t clientId = 0;
  if (ClientFromInstanceId().getClientId(m_standbyInstanceId, clientId, nullptr) != 0) {
    m_event.Error(kTag, "Unable to fetch client ID for instance ID [%u].", m_standbyInstanceId);
    return -1;
  }
  m_standbyClientId = static_cast<uint64_t>(clientId);
  // The job arguments get the client id too, so that code holding only those sees the standby.
  m_pJobArgs->standbyClientId = m_standbyClientId;
  m_event.DebugLvl(kTag, 6, "client ID [%lu] for instance ID [%u].", static_cast<unsigned long>(m_standbyClientId),
                   m_standbyInstanceId);
  return 0;
}

int PostGresSnapBackup::connectToInstance() {
  if (m_pgExec.init(m_pgInfo.datafilePath, m_pgInfo.binaryPath, m_pgInfo.saUser, m_pgInfo.decryptedPassword,
                    m_pgInfo.configFile, m_pgInfo.HostAddr, m_pgInfo.Port) == 0)
    return 0;
  m_event.Error(kTag, "ExecutePostgre.init failed");
  raisePendingCause(" Failed to connect to the postgres server, is the server running? ");
  return -1;
}
