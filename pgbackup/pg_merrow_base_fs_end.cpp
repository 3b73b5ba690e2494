// PostGresMerrowBase: the end of a file-system subclient's parent: the
// shutdown of its backup interface and the log number the next job of the
// instance starts from.

#include <cstdlib>
#include <string>

#include "PostGresMerrowBase.h"
#include "qx/appconfig.h"
#include "qx/jobmgr.h"
#include "qx/message.h"
#include "qx/pgbackup.h"
#include "qx/postgres.h"

namespace {

const char* const kTag = "PostGresMerrowBase::exitHere";

// Last-error codes: logs were missing at the source; a log-only job was
// refused after an interrupted full backup.
constexpr int kLogsMissing = 1;
constexpr int kInterruptedFull = 3;

PostgreSQLInstance* instanceOf(const ApplicationId& app) {
  return dynamic_cast<PostgreSQLInstance*>(ApplicationId(app).getInstance(nullptr));
}

}  // namespace

void PostGresMerrowBase::endInterruptedLogJob() {
  const int code = GetPGLastErrCode();
  if (m_bLogBackup && (code & kLogsMissing) != 0) {
    m_event.Debug(kTag, "Change lastSyncTime for source to 1");
    ApplicationId app(bkArgs.hiveMarkId, bkArgs.appId);
    Instance* instance = app.getInstance(nullptr);
    if (instance == nullptr) {
      m_event.Error(kTag, "ApplicationId::getInstance failed");
    } else if (instance->setLastSyncTime(1, nullptr) != 0) {
      m_event.Error(kTag, "Could not set lastSyncTime to indicate missing logs at source");
    } else {
      m_event.Debug(kTag, "Setting lastSyncTime to 1 to indicate missing logs at source");
    }
  }
  if ((code & kInterruptedFull) != kInterruptedFull) return;
  // The job cannot run until a full backup ran: it ends here, failed.
  if (jobObject != nullptr) jobObject->complete(2, 2, 0, 0);
  exit(1);
}

void PostGresMerrowBase::endFileSystemJob(int& exitCode) {
  ApplicationId app(bkArgs.hiveMarkId, bkArgs.appId);
  if (m_pInterface == nullptr) {
    // A log-only job restarted without an interface stores the last log
    // number its first attempt found.
    if (!m_bLogBackup || exitCode != 0 || quitRequested()) return;
    m_event.Debug(kTag, "Setting the last log number %s", m_lastLogNumber.c_str());
    PostgreSQLInstance* instance = instanceOf(app);
    if (instance == nullptr) {
      m_event.Error(kTag, "ApplicationId::getInstance failed");
      exitCode = -1;
    }
    PGCommon::CleanUpLogFileForPG8(m_pgFiles.subclientDir, bkArgs.jobId);
    if (instance != nullptr && instance->setLastBackupLogNumber(m_lastLogNumber, nullptr) != 0)
      m_event.Error(kTag, "Could not store the last backup log number [%s]", m_lastLogNumber.c_str());
    m_event.Debug(kTag, "Setting curStartLogNumber [%s]", m_lastLogNumber.c_str());
    return;
  }
  PostgreSQLInstance* instance = instanceOf(app);
  if (instance == nullptr) {
    m_event.Error(kTag, "ApplicationId::getInstance failed");
    exitCode = -1;
  }
  if (m_bLogBackup)
    endLogInterface(exitCode, instance);
  else
    endDataInterface(exitCode, instance);
  m_pInterface = nullptr;
}

// Archived WAL is pruned only after a log job that succeeded and was not
// asked to stop.
void PostGresMerrowBase::endLogInterface(int& exitCode, PostgreSQLInstance* instance) {
  // With backup from a standby, only WAL the standbys replayed is pruned.
  int pruneStatus = m_bBackupFromStandby ? standbyPruneStatus() : primaryPruneStatus(instance);
  if (exitCode != 0) pruneStatus = exitCode;
  m_event.Debug(kTag, "Status for pruning logs [%s]", pruneStatus == 0 ? "Prune logs" : "Do not prune");
  if (pruneStatus == 0 && quitRequested()) {
    exitCode = -1;
    pruneStatus = -1;
  }
  if (PostGreLogBackupInterfaceShutdown(m_pInterface, pruneStatus) != 1)
    m_event.Error(kTag, "Error in PostGreLogBackupInterfaceShutdown");
  if (exitCode != 0 || quitRequested()) return;
  PGCommon::CleanUpLogFileForPG8(m_pgFiles.subclientDir, bkArgs.jobId);
  if (instance != nullptr && instance->setLastBackupLogNumber(m_lastLogNumber, nullptr) != 0)
    m_event.Error(kTag, "Could not store the last backup log number [%s]", m_lastLogNumber.c_str());
  sendLastLogNumberRecord();
}

// The last log number goes to the job manager as the job's PGSQLBkp record.
void PostGresMerrowBase::sendLastLogNumberRecord() {
  QXBkpJobClient* job = getJobObject();
  if (job == nullptr) return;
  JobManager::BkpJobDetailsXml details;
  JobManager::PGSQLBkp* record = details.getObjectAccessor<JobManager::PGSQLBkp>(18, 18, true);
  if (record == nullptr) return;
  record->setstring(1, 1, m_lastLogNumber);
  std::string text;
  if (details.serialize(text) != 0) return;
  if (job->setXmlBlob(text, 0) != 1) m_event.Error(kTag, "Error in setting XmlBlob for lastLogNumber");
  if (job->updateInfo(false, nullptr) != 1) m_event.Error(kTag, "Error in updating job object for lastLogNumber");
}

// A data job that succeeded keeps its backup label in the archive and hands
// the next log-only job the WAL file of its start, marked with "~".
void PostGresMerrowBase::endDataInterface(int& exitCode, PostgreSQLInstance* instance) {
  std::string startLogNumber;
  if (m_fsMetaList.empty()) PostGreFsBackupInterfaceGetMetaData(m_pInterface, nullptr, &m_fsMetaList);
  if (PostGreFsBackupInterfaceShutdown(m_pInterface, exitCode, startLogNumber) != 1) {
    m_event.Error(kTag, "Error in PostGreFsBackupInterfaceShutdown");
    exitCode = -1;
  }
  // From a standby, the master ends the backup mode and hands back the label.
  if (m_bBackupFromStandby) endStandbyDataBackup(exitCode, startLogNumber);
  if (exitCode == 0 && backUpBackupLabel() != 0) exitCode = -1;
  if (exitCode != 0 || quitRequested()) return;
  const std::string marked = "~" + startLogNumber;
  m_event.Debug(kTag, "Current start log number [%s]", marked.c_str());
  if (instance != nullptr && instance->setLastBackupLogNumber(marked, nullptr) != 0)
    m_event.Error(kTag, "Could not store the last backup log number [%s]", marked.c_str());
}
