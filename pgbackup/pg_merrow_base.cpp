// PostGresMerrowBase: construction, the dump stream it drives, the instance
// properties, the worker's results file and the version banner parser.

#include "PostGresMerrowBase.h"

#include <cerrno>
#include <cstring>

#include "PostgresStandbyBackup.h"
#include "QuellonDb.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/postgres.h"

namespace {

// The debug log of the results-file writer.
EvDebug dbg;

}  // namespace

PostGresMerrowBase::PostGresMerrowBase()
    : MerrowBase(),
      m_pBackupDb(nullptr),
      m_pInterface(nullptr),
      m_bSkipTableMetadata(false),
      m_bNewDbsFound(false),
      m_bDefaultSubclient(false),
      m_pBkpTask(nullptr),
      m_pResultsFile(nullptr),
      m_bBaseLineJobForSync(false),
      m_bUseIndexingV2(false),
      m_standbyInstanceId(0),
      m_bBackupFromStandby(false),
      m_bStandbyBackupEnabled(false),
      m_pStandbyBackup(nullptr),
      m_bLogBackup(false),
      m_bFSSubclient(false),
      m_bRestartNeeded(false),
      m_pInstance(nullptr),
      m_nFSSubclient(0) {
  m_pgInfo.LastLogNumber = "0";
  m_baseHomeDir[0] = '\0';
}

PostGresMerrowBase::~PostGresMerrowBase() {
  delete m_pBkpTask;
  m_pBkpTask = nullptr;
}

int PostGresMerrowBase::setBackupObject(QuellonDb* database) {
  m_pBackupDb = database;
  MerrowBase::setBackupObject(database);
  return 0;
}

int PostGresMerrowBase::setPostGresInfo(PostgreSQLInstance* instance, ApplicationId appId) {
  static const char* const tag = "PostGresMerrowBase::setPostGresInfo";
  m_pInstance = instance;
  // A file-system subclient backed up from a standby server works on the
  // instance of this host's side of the pair (the set-up made the standby
  // object); any other job on the application's instance.
  int rc = -1;
  if (m_bFSSubclient && m_bStandbyBackupEnabled) {
    if (m_pStandbyBackup != nullptr) rc = m_pgInfo.Init(static_cast<long>(m_pStandbyBackup->localInstanceId));
  } else {
    rc = m_pgInfo.Init(appId);
  }
  if (rc != 0) {
    m_event.Error(tag, "PostGresInfo.Init failed");
    return -1;
  }
  return 0;
}

void PostGresMerrowBase::openResultsFile() {
  static const char* const tag = "PostGresMerrowBase::DoBackupPostGres";
  if (buResults == nullptr) InitStoreResults();
  if (buResults == nullptr) {
    m_event.Error(tag, "Failed to initialize Store Results object");
    return;
  }
  // A results file for each collect file: the store gives every opening a
  // file of its own, so the names recorded for earlier collect files stay
  // where the job's end reads them.
  std::string path;
  if (buResults->openRaw(1, path) != 0) {
    m_event.Error(tag, "Failed buResults->openFile for job %lld", static_cast<long long>(bkArgs.jobId));
    return;
  }
  if (m_pResultsFile != nullptr) fclose(m_pResultsFile);
  m_pResultsFile = fopen_utf(path.c_str(), "w+");
  if (m_pResultsFile == nullptr) {
    m_event.Error(tag, "Could not open file for backup results");
    delete buResults;
    buResults = nullptr;
  }
}

void PostGresMerrowBase::write_to_results_file(std::string name, std::string reason) {
  static const char* const tag = "PostGresMerrowBase::write_to_results_file";
  if (buResults == nullptr || m_pResultsFile == nullptr) {
    dbg.Error(tag, "Error - results object not initialized");
    return;
  }
  dbg.Debug(tag, "[%s] %s", name.c_str(), reason.c_str());
  // Flushed at once: the job's end reads the file from another process.
  if (fprintf(m_pResultsFile, "%s\n", name.c_str()) < 0 || fflush(m_pResultsFile) != 0)
    dbg.Error(tag, "Could not write [%s] to the results file, errno %d", name.c_str(), errno);
}

int PostGresMerrowBase::parseVersion(std::string banner, std::string& version) {
  static const char* const tag = "PostGresMerrowBase::parseVersion";
  version.clear();
  const size_t ver = banner.find(" Ver ");
  const size_t distrib = ver == std::string::npos ? std::string::npos : banner.find(" Distrib ", ver);
  const size_t comma = distrib == std::string::npos ? std::string::npos : banner.find(", ", distrib);
  if (comma == std::string::npos) {
    m_event.Error(tag, "Failed to parse, check whether valid *mysql version* string or not (%s)", banner.c_str());
    return -1;
  }
  const size_t start = distrib + strlen(" Distrib ");
  version.append(banner, start, comma - start);
  m_event.Debug(tag, "startVer=%ld startDistrib=%ld startComma=%ld (%s)", static_cast<long>(ver),
                static_cast<long>(distrib), static_cast<long>(comma), banner.c_str());
  const std::string shown = banner.empty() ? banner : banner.substr(0, banner.size() - 1);
  m_event.Debug(tag, "version (%s) extracted version (%s)", shown.c_str(), version.c_str());
  return 0;
}
