// PostgresStandbyBackup until backups from a standby are carried here:
// remote commands between hosts have no carrier on this platform, so the
// object never initialises and every job that asks for a standby fails its
// set-up with a clear message instead of taking an unusable backup.

#include "PostgresStandbyBackup.h"

#include <cerrno>

#include "qx/log.h"

namespace {
const char* const kTag = "PostgresStandbyBackup";
const char* const kNotAvailable = "Backup from a standby server is not available: remote commands are not carried";
}  // namespace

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

PostgresStandbyBackup::~PostgresStandbyBackup() {}

int PostgresStandbyBackup::Init() {
  if (debugLog != nullptr) debugLog->Error(kTag, "%s", kNotAvailable);
  return 1;
}

int PostgresStandbyBackup::RunCommandOnMaster(std::string&, int) {
  if (debugLog != nullptr) debugLog->Error(kTag, "%s", kNotAvailable);
  return -1;
}

int PostgresStandbyBackup::WaitForLogTobeApplied(std::string, QXJobCtrlClient*) {
  if (debugLog != nullptr) debugLog->Error(kTag, "%s", kNotAvailable);
  return -1;
}

CWuError PostgresStandbyBackup::DeleteBackupLabelFileInStandby() {
  return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOTSUP, "%s", kNotAvailable);
}
