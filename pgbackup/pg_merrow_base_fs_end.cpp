// PostGresMerrowBase: the end of a file-system subclient's parent: the
// shutdown of its backup interface and the log number the next job of the
// instance starts from.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ChildInfo.h"
#include "HardLinkManager.h"
#include "PostGresMerrowBase.h"
#include "qx/appconfig.h"
#include "qx/jobmgr.h"
#include "qx/message.h"
#include "qx/pgbackup.h"
#include "qx/postgres.h"
#include "qx/read_stream.h"

namespace {

const char* const kTag = "PostGresMerrowBase::exitHere";

// Last-error codes: logs were missing at the source; a log-only job was
// refused after an interrupted full backup.
constexpr int kLogsMissing = 1;
constexpr int kInterruptedFull = 3;

PostgreSQLInstance* instanceOf(const ApplicationId& app) {
  return dynamic_cast<PostgreSQLInstance*>(ApplicationId(app).getInstance(nullptr));
}

uint64_t countLines(const std::string& path) {
  qx::ReadStream in(path);
  uint64_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// Why the WAL files a log-only job listed did not all reach the archive
// whole; "" when they did. Every item a worker could not back up whole is a
// line of the job's failures file. A job that listed its files in this run
// (`listed` > 0) also needs as many items backed up as it listed: a file
// passed over without a failure (an error the site chose not to report)
// leaves its stream short. The workers count every item they send, unless
// hard links are tracked (then only linked files count), so the count is
// compared only when they are not.
std::string logsNotBackedUp(const std::string& failures, const std::vector<ChildInfo_t>& workers, uint64_t listed) {
  const uint64_t failed = countLines(failures);
  if (failed > 0) return std::to_string(failed) + " listed WAL file(s) failed to back up";
  if (listed == 0 || HardLinkManager::HardLinkFeatureSupported()) return "";
  uint64_t backedUp = 0;
  for (const ChildInfo_t& worker : workers) backedUp += worker.numFiles;
  if (backedUp >= listed) return "";
  return "only " + std::to_string(backedUp) + " of " + std::to_string(listed) + " listed WAL files were backed up";
}

}  // namespace

void PostGresMerrowBase::endInterruptedLogJob(int& exitCode) {
  const int code = GetPGLastErrCode();
  if (m_bLogBackup && (code & kLogsMissing) != 0) {
    m_event.Debug(kTag, "Change lastSyncTime for source to 1");
    ApplicationId app(bkArgs.hiveMarkId, bkArgs.appId);
    Instance* instance = app.getInstance(nullptr);
    if (instance == nullptr) {
      // Without the instance the missing logs cannot be marked: the job
      // fails, before the index is finalized.
      m_event.Error(kTag, "ApplicationId::getInstance failed");
      exitCode = -1;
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
    // Items the first attempt failed are still in the failures file.
    if (!logsBackedUpWhole(0)) return;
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

// Archived WAL is pruned only after a log job that succeeded, backed up every
// WAL file it listed whole and was not asked to stop.
void PostGresMerrowBase::endLogInterface(int& exitCode, PostgreSQLInstance* instance) {
  // A failed job prunes nothing anyway; one that succeeded needs every
  // listed file whole.
  const bool whole = exitCode != 0 || logsBackedUpWhole(m_interfaceItems);
  // With backup from a standby, only WAL the standbys replayed is pruned.
  int pruneStatus = -1;
  if (whole) pruneStatus = m_bBackupFromStandby ? standbyPruneStatus() : primaryPruneStatus(instance);
  if (exitCode != 0) pruneStatus = exitCode;
  m_event.Debug(kTag, "Status for pruning logs [%s]", pruneStatus == 0 ? "Prune logs" : "Do not prune");
  if (pruneStatus == 0 && quitRequested()) {
    exitCode = -1;
    pruneStatus = -1;
  }
  if (PostGreLogBackupInterfaceShutdown(m_pInterface, pruneStatus) != 1)
    m_event.Error(kTag, "Error in PostGreLogBackupInterfaceShutdown");
  if (exitCode != 0 || !whole || quitRequested()) return;
  PGCommon::CleanUpLogFileForPG8(m_pgFiles.subclientDir, bkArgs.jobId);
  if (instance != nullptr && instance->setLastBackupLogNumber(m_lastLogNumber, nullptr) != 0)
    m_event.Error(kTag, "Could not store the last backup log number [%s]", m_lastLogNumber.c_str());
  sendLastLogNumberRecord();
}

// A WAL file the job listed but did not back up whole must stay in the
// archive directory, and the next job must list it again: the job prunes
// nothing, keeps the last log number and ends with errors.
bool PostGresMerrowBase::logsBackedUpWhole(uint64_t listed) {
  const std::string reason = logsNotBackedUp(subclientInfo.failures, childList, listed);
  if (reason.empty()) return true;
  m_event.Error(kTag, "Not every listed WAL file was backed up whole (%s): no archived WAL is pruned and no later log "
                "number is stored", reason.c_str());
  setCompleteWithError();
  return false;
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
  if (m_bBackupFromStandby) {
    // From a standby, the master ends the backup mode and hands back the
    // label; this host's server was never put in backup mode.
    endStandbyDataBackup(exitCode, startLogNumber);
  } else if (PostGreFsBackupInterfaceShutdown(m_pInterface, exitCode, startLogNumber) != 1) {
    m_event.Error(kTag, "Error in PostGreFsBackupInterfaceShutdown");
    exitCode = -1;
  }
  if (exitCode == 0 && backUpBackupLabel() != 0) exitCode = -1;
  if (exitCode != 0 || quitRequested()) return;
  const std::string marked = "~" + startLogNumber;
  m_event.Debug(kTag, "Current start log number [%s]", marked.c_str());
  if (instance != nullptr && instance->setLastBackupLogNumber(marked, nullptr) != 0)
    m_event.Error(kTag, "Could not store the last backup log number [%s]", marked.c_str());
}
