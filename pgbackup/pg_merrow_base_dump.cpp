// PostGresMerrowBase: one collect file of database names dumped through the
// worker's QuellonDb, with the connection flag of databases that refuse
// connections switched on for their dump and back off after it.

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "PostGresMerrowBase.h"
#include "QuellonDb.h"
#include "pgaccess/database_match.h"
#include "pgaccess/execute_postgre.h"
#include "pgaccess/tool_command.h"
#include "pg_catalogue_index.h"
#include "qx/files.h"
#include "qx/perf.h"
#include "qx/postgres.h"
#include "qx/registry.h"

namespace {

const char* const kTag = "PostGresMerrowBase::DoBackupPostGres";
// The collect-file line of the backup root, which is no database.
const char* const kBackupRootName = "/";

// Moves `collect` to the start of the line that holds byte `offset`, so a
// restart never begins inside a database name: the tail of a name would be
// taken as a database of its own, the one named not dumped. An offset at or
// past the end of the file is where reading starts, and the file ends at
// once. 0, or -1 when the file cannot be positioned or read there.
int seekToLineStart(FILE* collect, long offset) {
  long start = offset;
  while (start > 0) {
    if (fseek(collect, start - 1, SEEK_SET) != 0) return -1;
    const int c = fgetc(collect);
    if (c == EOF) {
      if (ferror(collect)) return -1;
      start = offset;
      break;
    }
    if (c == '\n') break;
    --start;
  }
  return fseek(collect, start, SEEK_SET) == 0 ? 0 : -1;
}

}  // namespace

void PostGresMerrowBase::readCompressionLevel() {
  static const char* const name = "sPGCompressionLvl";
  QXPlatformInfo registry;
  if (!registry.getString("PostGres", name, &gPGCompLvl)) {
    m_event.DebugLvl(kTag, 2, "Failed to read registry key %s", name);
  } else if (!gPGCompLvl.empty()) {
    m_event.Debug(kTag, "%s reg key value [%s]", name, gPGCompLvl.c_str());
  }
}

int PostGresMerrowBase::DoBackupPostGres(std::string collectFilePath, int restartOffset) {
  // Both counts are this collect file's, whichever way it ends: the worker
  // adds them to its stream totals after each collect file.
  if (m_pBackupDb != nullptr) {
    m_pBackupDb->mFileCount = 0;
    m_pBackupDb->mByteCount = 0;
  }
  if (restartOffset == -1) {
    m_event.Debug(kTag, "Nothing to backup as restartOffset is [%d]", restartOffset);
    return 0;
  }
  readCompressionLevel();
  m_event.Debug(kTag, "calling setJobDirectory");
  if (m_pBackupDb == nullptr) {
    m_event.Error(kTag, "DbBackup object is Null Fatal Error");
    return -1;
  }
  m_pBackupDb->setjobdirectory(m_pgFiles.subclientDir, collectFilePath.c_str());
  m_pBackupDb->SetIndexingV2Enabled(m_bUseIndexingV2);
  m_pBackupDb->SetAppGUID(m_subclientGUID);
  openResultsFile();

  ExecutePostgre exepg;
  if (connectToServer(exepg) != 0) {
    m_event.Error(kTag, "ExecutePostgre.init failed");
    return -1;
  }
  if (loadConnectionAllowed(exepg) != 0) return -1;

  FILE* collect = fopen_utf(collectFilePath.c_str(), "rb");
  if (collect == nullptr) {
    m_event.Error(kTag, "Unable to open collect file(%s)", collectFilePath.c_str());
    return 1;
  }
  m_event.Debug(kTag, "Restart offset %d", restartOffset);
  if (restartOffset > 0 && seekToLineStart(collect, restartOffset) != 0) {
    m_event.Error(kTag, "fseek failed on collect file");
    fclose(collect);
    return 1;
  }
  const int result = dumpDatabaseLines(collect, exepg);
  fclose(collect);
  if (result < 0) return result;
  return endBackupMode(result);
}

int PostGresMerrowBase::loadConnectionAllowed(ExecutePostgre& exepg) {
  std::map<std::string, int> allowed;
  if (pgindex::readConnectionAllowed(exepg, allowed, m_event, kTag) != 0) return -1;
  for (const auto& database : allowed) m_dbConnAllow[database.first] = database.second;
  return 0;
}

int PostGresMerrowBase::setConnectionAllowed(ExecutePostgre& exepg, const std::string& name, bool allowed) {
  return pgindex::setConnectionAllowed(exepg, name, allowed, m_event, kTag);
}

// Returns 0 at the end of the file, 1 when a database dump failed or the
// file could not be read, -1 when a statement failed.
int PostGresMerrowBase::dumpDatabaseLines(FILE* collect, ExecutePostgre& exepg) {
  long lineOffset = ftell(collect);
  char buffer[pgindex::kCollectLineRead];
  int result = 0;
  while (result == 0 && fgets(buffer, pgindex::kCollectLineRead, collect) != nullptr) {
    const std::string line = buffer;
    const long next = ftell(collect);
    m_event.Debug(kTag, "Database Name: %s [ftell %ld]", line.c_str(), next);
    const std::string name = pgindex::collectLineDatabase(line, feof(collect) != 0);
    m_event.Debug(kTag, "ConnAllow = %d", m_dbConnAllow[name]);

    if (name == kBackupRootName) {
      m_event.Debug(kTag, "Backuproot db=%s", line.c_str());
      m_pBackupDb->mByteCount = 0;
      m_pBackupDb->m_totBytes = 0;
    } else if (!isDatabaseOnline(name)) {
      m_event.Error(kTag, "Database [%s] is offline. Skipping backup of this database", name.c_str());
      write_to_results_file(name, "Database is offline");
      m_event << name.c_str() << "Postgres server";
      m_event.MajorEvent(kDatabaseOfflineEvent, 0, 0);
    } else {
      result = dumpOneDatabase(line, name, lineOffset, exepg);
    }
    lineOffset = next;
  }
  if (result == 0 && ferror(collect) != 0) {
    // A read error is not the end of the collect file: the databases after
    // it would be left out of a backup that reports success.
    m_event.Error(kTag, "Unable to read collect file after offset %ld, errno %d", lineOffset, errno);
    return 1;
  }
  if (result == 0) m_event.Debug(kTag, "DoBackup done");
  return result;
}

int PostGresMerrowBase::dumpOneDatabase(const std::string& line, const std::string& name, long lineOffset,
                                        ExecutePostgre& exepg) {
  CStopWatch stopwatch;
  stopwatch.Start();
  const bool switched = m_dbConnAllow[name] == 0;
  if (switched && setConnectionAllowed(exepg, name, true) != 0) return -1;
  const int dumped = m_pBackupDb->DoBackupDb(line, static_cast<int>(lineOffset));
  // Switched back whatever the dump gave.
  if (switched && setConnectionAllowed(exepg, name, false) != 0) return -1;
  if (dumped != 0) {
    m_event.Error(kTag, "PostGresMerrowBase::DoBackup* returned error");
    return 1;
  }
  ++m_pBackupDb->mFileCount;
  m_pBackupDb->mByteCount += static_cast<uint64_t>(m_pBackupDb->m_totBytes);

  stopwatch.Stop();
  const double seconds = stopwatch.Time();
  const double bytes = static_cast<double>(m_pBackupDb->m_totBytes);
  if (bytes != 0 && seconds > 0) {
    const double throughput = bytes * 3600 / (1073741824.0 * seconds);
    m_event.Debug(kTag, "Performance for Database %s is Bytes= %.0f, Time= %f Sec(s), Average Throughput= %f GB/h",
                  name.c_str(), bytes, seconds, throughput);
  }
  m_event.Debug(kTag, "Database = %s numFiles = %llu totSize = %llu totBytes = %lu", name.c_str(),
                static_cast<unsigned long long>(m_pBackupDb->mFileCount),
                static_cast<unsigned long long>(m_pBackupDb->mByteCount),
                static_cast<unsigned long>(m_pBackupDb->m_totBytes));
  return 0;
}

bool PostGresMerrowBase::isDatabaseOnline(const std::string& name) {
  static const char* const tag = "PostGresMerrowBase::isDatabaseOnline";
  ExecutePostgre exepg;
  if (connectToServer(exepg) != 0) {
    m_event.Error(tag, "ExecutePostgre.init failed");
    return false;
  }
  // The name is compared as a literal, never as a LIKE pattern: as a pattern
  // a quote in the name would end the literal and run the rest of the name
  // as SQL, and '_' or '%' would match other databases.
  const std::string sql = "select datname from pg_database where " + datnameEquals(name) + ";";
  m_event.Debug(tag, "Executing query %s", sql.c_str());
  if (exepg.postgre_Query(sql) == -1) {
    m_event.Error(tag, "postgre_exe failed (%s)", exepg.lastError().c_str());
    return false;
  }
  std::vector<std::string> column;
  exepg.getCol(0, column);
  if (column.size() >= 2 && column[1] == name) return true;
  m_event.Debug(tag, "Exit");
  return false;
}

std::vector<std::string> PostGresMerrowBase::closingBackupModeCommand() const {
  // Servers 15 and later have no pg_stop_backup() (backup mode there ends
  // with pg_backup_stop() in the session that began it): the command would
  // fail on every such server, and its failure would fail every such job.
  // None is run for them.
  if (PGCommon::PGMajorCompareVersion(m_pgInfo.postgresVersion, "15", ".") >= 0) return {};
  std::vector<std::string> argv = {m_pgInfo.binaryPath + "/psql", "-U", m_pgInfo.saUser, "-p", m_pgInfo.Port};
  if (!m_pgInfo.HostAddr.empty()) {
    argv.push_back("-h");
    argv.push_back(m_pgInfo.HostAddr);
  }
  for (const char* word : {"-A", "postgres", "-c", "SELECT pg_stop_backup();"}) argv.push_back(word);
  return argv;
}

// A file-system subclient's server leaves backup mode after each collect
// file. Servers 15 and later keep backup mode in the session that started it,
// which ends it at the job's end: nothing runs here for them.
int PostGresMerrowBase::endBackupMode(int result) {
  if (m_nFSSubclient != 1) return result;
  const std::vector<std::string> argv = closingBackupModeCommand();
  if (argv.empty()) {
    m_event.Debug(kTag, "Server %s: backup mode ends with its session", m_pgInfo.postgresVersion.c_str());
    return result;
  }
  std::string output, error;
  const int status =
      PGCommon::RunProgram(argv, pgtool::passwordEnvironment(m_pgInfo.decryptedPassword), &output, &error);
  if (status != 0) {
    m_event.Error(kTag, "system %s failed, %d", pgtool::commandText(argv).c_str(), status);
    return status;
  }
  return result;
}
