// QuellonDb: construction, set-up for the application, and the per-database
// driver that makes the pipes, runs the three threads and cleans up.

#include "QuellonDb.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "qx/installation.h"
#include "qx/jobmgr.h"
#include "qx/postgres.h"
#include "qx/process.h"

std::string gPGCompLvl;
int pg_dump_lock_wait_timeout = 60000;

namespace {

const char* const kDumpCounterName = "Postgres Dump I/O";
const char* const kPipelineCounterName = "VQ I/O";
// How long after the tools' threads the reader's thread starts.
constexpr uint64_t kReaderStartDelayMs = 1000;

}  // namespace

QuellonDb::QuellonDb() : MerrowFile() {
  initMembers();
  m_bIndexingV2Enabled = false;
}

QuellonDb::QuellonDb(QXArchive* archive, EvBackupReturn* backupReturn, StoreResults* results,
                     QXJobCtrlClient* jobControl, QXBkpJobClient* jobClient)
    : MerrowFile(archive, backupReturn, results, jobControl) {
  initMembers();
  m_pJobClient = jobClient;
}

QuellonDb::~QuellonDb() {}

void QuellonDb::initMembers() {
  m_curCollectOffset = 0;
  m_bIndexingV2Enabled = false;
  m_hivemarkId = 0;
  m_totBytes = 0;
  m_result = 1;
  m_pJobClient = nullptr;
  m_fifoFd = -1;
  m_bNoTableLevelBackup = true;
  m_dumpToolDone = true;
  m_dumpToolFailed = false;
  m_restoreToolDone = true;
  m_perf.initPerfCounters(&m_event);
}

int QuellonDb::Initialize(ApplicationId appId) {
  static const char* const tag = "QuellonDb::Initialize";
  if (m_pgInfo.Init(appId) != 0) {
    m_event.Error(tag, "PostGresInfo.Init failed");
    return -1;
  }
  m_bNoTableLevelBackup = true;

  Subclient* subclient = appId.getSubclient(nullptr);
  if (!subclient) {
    m_event.Error(tag, "getSubclient failed [%d - %s]", appId.getLastError(), appId.getErrorString());
    return 1;
  }
  if (QXHivemark* hivemark = appId.getHivemark(nullptr)) {
    unsigned int id = 0;
    if (hivemark->getHivemarkId(id, nullptr) == 0) m_hivemarkId = id;
  }

  uint64_t subclientId = 0;
  subclient->getSubclientId(subclientId, nullptr);
  std::unique_ptr<PostgreSQLSubclient> pgSubclient(new PostgreSQLSubclient(static_cast<int64_t>(subclientId)));
  bool collectMetadata = false;
  // Any failure counts, not only a negative code: a flag that cannot be
  // read must not quietly turn the object lists off.
  const int rc = pgSubclient->getPostGresCollectMetadataFlag(collectMetadata, nullptr);
  if (rc != 0) {
    m_event.Error(tag, "getPostGresCollectMetadataFlag failed with rc=[%d]", rc);
    if (m_pJobClient) m_pJobClient->setPendingCause(kCollectMetadataCause, nullptr, false, 300);
    return 1;
  }
  if (collectMetadata) m_bNoTableLevelBackup = false;
  m_event.Debug(tag, "NoTableLevelBackup = %s", m_bNoTableLevelBackup ? "TRUE" : "FALSE");
  if (m_bNoTableLevelBackup) m_event.Debug(tag, "Table level restores will not be suppported for this backup");
  return 0;
}

int QuellonDb::setjobdirectory(const char* directory, const char* /*collectPath*/) {
  static const char* const tag = "QuellonDb::setjobdirectory";
  m_event.Debug(tag, "inside setjobdirectory");
  m_jobDirectory = directory ? directory : "";
  m_event.Debug(tag, "jobdirectory[%s] presentjobdirectory[%s/%lld/]", m_jobDirectory.c_str(),
                m_jobDirectory.c_str(), static_cast<long long>(EvDebug::getJobId()));
  return 0;
}

int QuellonDb::DoBackupDb(std::string line, int offset) {
  static const char* const tag = "QuellonDb::DoBackupDb";
  if (!line.empty() && line.back() == '\n') line.pop_back();
  m_dbName = line;
  m_result = 1;
  int result = -1;
  setCurCollectOffset(offset);

  if (m_dbName.empty()) {
    // An empty name would make pg_dump dump its default database under
    // the item name "/".
    m_event.Error(tag, "Database name is empty; nothing dumped");
    return -1;
  }

  // pg_restore stops reading its input once it has the table of contents;
  // a write to its pipe must then fail rather than end this process.
  signal(SIGPIPE, SIG_IGN);

  if (CreateAndOpenFifos() != 0) {
    m_event.Error(tag, "CreateAndOpenFifo failed");
  } else {
    runDumpThreads();
    if (m_result != 0) {
      m_event.Debug(tag, "DoBackupDb done result = %d, database [%s]", static_cast<int>(m_result),
                    line.c_str());
      result = 0;
    } else {
      m_event.Error(tag, "result = failed");
    }
  }

  removePipe(m_dumpPipe, m_fifoFile);
  m_event.DebugLvl(tag, 2, "DeleteFile fifo [%s]", m_fifoFile.c_str());
  removePipe(m_listPipe, m_fifoFilePgRestore);
  m_event.DebugLvl(tag, 2, "DeleteFile fifoRestore [%s]", m_fifoFilePgRestore.c_str());
  m_dumpPipe.closeReadEnd();
  return result;
}

void QuellonDb::removePipe(qx::PrivateFifo& pipe, const std::string& path) {
  if (path.empty()) return;
  const int rc = pipe.remove();
  if (rc != 0)
    m_event.Error("QuellonDb::DoBackupDb", "DeleteFile [%s] failed, error = %s", path.c_str(), strerror(-rc));
}

void QuellonDb::runDumpThreads() {
  static const char* const tag = "QuellonDb::runDumpThreads";
  const bool withObjectList = !m_bNoTableLevelBackup;
  m_dumpToolDone = false;
  m_dumpToolFailed = false;
  m_restoreToolDone = !withObjectList;

  QxThread dumpWriter, listWriter, reader;
  if (dumpWriter.createThread(writeFifoThread, this) != 0) {
    m_event.Error(tag, "Cannot start the pg_dump thread");
    m_result = 0;
    endDumpTool(false);
  }
  bool listStarted = false;
  if (withObjectList) {
    listStarted = listWriter.createThread(writeFifoPgRestoreThread, this) == 0;
    if (!listStarted) {
      m_event.Error(tag, "Cannot start the pg_restore thread");
      m_result = 0;
      m_restoreToolDone = true;
    }
  }
  // The reader starts a second after the writers.
  QxProcess::sleepMilliseconds(kReaderStartDelayMs);
  if (reader.createThread(readFifoThread, this) != 0) {
    // The writers wait for a reader of their pipes: read here instead.
    m_event.Error(tag, "Cannot start the reader thread; reading in this thread");
    readFifo();
  } else {
    reader.joinThread(nullptr);
  }
  dumpWriter.joinThread(nullptr);
  if (listStarted) listWriter.joinThread(nullptr);
}

int QuellonDb::CreateAndOpenFifos() {
  static const char* const tag = "QuellonDb::CreateAndOpenFifos";
  const long long jobId = static_cast<long long>(EvDebug::getJobId());
  char suffix[64];
  snprintf(suffix, sizeof suffix, "%lld_%ld", jobId, static_cast<long>(getpid()));
  const std::string dir = PGCommon::GetPGJobResultsDir(static_cast<long>(m_hivemarkId), jobId);
  m_fifoFile = dir + "/pipe" + suffix;
  m_fifoFilePgRestore = dir + "/resPipe" + suffix;
  m_event.Debug(tag, "Database Name [%s]", m_dbName.c_str());
  m_event.Debug(tag, "fifoname [%s]", m_fifoFile.c_str());
  m_event.Debug(tag, "fifofilePgRestore [%s]", m_fifoFilePgRestore.c_str());

  // Only the worker opens either pipe: each is made with mode 0600 in the
  // job-results folder, closed to other accounts, and replaces whatever had
  // its name there. A pipe another account could open would hand it the
  // dump, or let it write into the dump or the object list.
  struct Made {
    qx::PrivateFifo* pipe;
    const char* name;
  };
  const Made pipes[] = {{&m_dumpPipe, "pipe"}, {&m_listPipe, "resPipe"}};
  for (const Made& made : pipes) {
    std::string why;
    const int rc = made.pipe->make(dir, std::string(made.name) + suffix, why);
    if (rc != 0) {
      m_event.Error(tag, "mkfifo failed, errno = %d", -rc);
      m_event.Error(tag, "%s", why.c_str());
      return 1;
    }
    m_event.Debug(tag, "mkfifo successful");
  }
  // The reader meets pg_restore on the object-list pipe once pg_restore
  // opens it for reading: the end opened here would stand in for it.
  m_listPipe.closeReadEnd();
  return 0;
}

std::string QuellonDb::objectListFile(const std::string& dbName) const {
  return objectListPath(m_jobDirectory, dbName);
}

std::string QuellonDb::objectListPath(const std::string& directory, const std::string& dbName) {
  std::string name = dbName;
  for (char& c : name)
    if (c == '/') c = '.';
  return directory + "/PostGres.database.dump.objectList." + name + ".objlist";
}

void QuellonDb::setCurCollectOffset(int offset) {
  m_event.Debug("QuellonDb::setCurCollectOffset", "setCurCollectOffset [%d]", offset);
  m_curCollectOffset = offset;
}

int QuellonDb::getCurCollectOffset() const { return m_curCollectOffset < 0 ? 0 : m_curCollectOffset; }

void QuellonDb::PerfStatReset() {
  m_perf.ResetPerfCounter(kDumpCounterName, 0);
  m_perf.ResetPerfCounter(kPipelineCounterName, 1);
}

void QuellonDb::LogPerfStat() { m_perf.LogPerfCounters("::LogPerfStat", nullptr, -1); }
