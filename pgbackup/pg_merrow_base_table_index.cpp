// PostGresMerrowBase: the table-level browse index built at the end of a
// job: database entries from the job's database collect file and the dump
// stream's object lists, schema and object entries from a walk of each
// database's catalogue.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "PgPerfMonitor.h"
#include "PostGresMerrowBase.h"
#include "QuellonDb.h"
#include "pgaccess/execute_postgre.h"
#include "pgaccess/postgres_helper.h"
#include "pgaccess/postgres_objects.h"
#include "pg_catalogue_index.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/postgres.h"
#include "qx/registry.h"

namespace {

// Builds the list of browse entries for a finished job and sends it to the index in one call. A
// file-system subclient gets entries for its databases and directories; otherwise the collect file
// names the databases, and each database entry carries its object list. The databases found online
// are then walked through their catalogues, and the walker object holds the records until they are
// turned into entries. The steps share the instance settings in m_pgInfo and the connection opened
// at the start, so both must be ready before any entry is built.
const char* const kTag = "PostGresMerrowBase::createMetadataIndex";
// The database collect file's line of the backup root, which is no database.
const char* const kBackupRootName = "/";
// Takes the place of the object list in a database entry when table metadata was skipped and no
// list file exists.
const char* const kNoObjectList = "NOOBJLIST";

using pgindex::databaseEntryPath;
using pgindex::entry;
using pgindex::kindOnly;
using pgindex::MetaFields;
using pgindex::serializeMeta;
using pgindex::startTimer;
using pgindex::stopTimer;

// The object lists lie in the store: looked at through its door.
bool fileExists(const std::string& path) {
  // Any failure of the stat call counts as absent, so the caller then treats the list as missing.
  struct stat st;
  return stat_utf(path.c_str(), &st) == 0;
}

// The whole text of a file, each line ended by a line feed (also the last
// one). False when it cannot be opened.
bool readLines(const std::string& path, std::string& text) {
  // The text is cleared only after the file opens, so a failed open leaves the caller's string as
  // it was.
  FILE* file = fopen_utf(path.c_str(), "r");
  if (file == nullptr) return false;
  text.clear();
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  // getline reuses and enlarges the same buffer on each pass, which is why it is freed once, after
  // the loop.
  while ((length = getline(&buffer, &capacity, file)) != -1) {
    text.append(buffer, static_cast<size_t>(length));
    // A file holding "a", a line feed and "b" comes back with a line feed after "b" too. An empty
    // file gives an empty text, since the loop body never runs. Calling back() is valid because
    // getline returns at least one character when it succeeds.
    if (text.back() != '\n') text += '\n';
  }
  free(buffer);
  fclose(file);
  return true;
}

// A value that cannot be read counts as 0. For the two settings read here, that means the
// catalogue walk runs and dependencies are not computed.
unsigned long registryNumber(const char* name) {
  unsigned long value = 0;
  QXPlatformInfo registry;
  if (!registry.getNumber("PostGres", name, &value)) return 0;
  return value;
}

}  // namespace

// Returns 0 when the index was sent, 1 when the instance cannot be obtained, and -1 when a later
// step such as the connection, the entry building or the sending fails. Nothing is sent until the
// whole list is complete, so a failure while building it leaves no partial index from this call.
int PostGresMerrowBase::createMetadataIndex() {
  ApplicationId app(bkArgs.hiveMarkId, bkArgs.appId);
  PostgreSQLInstance* instance = dynamic_cast<PostgreSQLInstance*>(app.getInstance(nullptr));
  if (instance == nullptr) {
    m_event.Error(kTag, "ApplicationId::getInstance failed");
    return 1;
  }
  if (setPostGresInfo(instance, app) != 0) {
    m_event.Error(kTag, "Unable to get postgres info");
    m_event.Error(kTag, "setPostGresInfo failed");
    return -1;
  }
  // The instance object belongs to this call's application object.
  m_pInstance = nullptr;
  Subclient* subclient = app.getSubclient(nullptr);
  if (subclient == nullptr) {
    m_event.Error(kTag, "getSubclient failed [%d - %s]", app.getLastError(), app.getErrorString());
    return 0;
  }
  // The subclient kind is looked up afresh from the application and stored in m_nFSSubclient,
  // which picks the branch below.
  uint64_t subclientId = 0;
  subclient->getSubclientId(subclientId, nullptr);
  bool fileSystem = false;
  PostgreSQLSubclient(static_cast<int64_t>(subclientId)).isFSSubclient(fileSystem, nullptr);
  m_nFSSubclient = fileSystem ? 1 : 0;
  m_event.Debug(kTag, "subclient flag = %d", m_nFSSubclient);

  ExecutePostgre exepg;
  if (connectToServer(exepg) != 0) {
    m_event.Error(kTag, "ExecutePostgre.init failed");
    return -1;
  }
  std::vector<browseablePath_t> entries;
  if (m_nFSSubclient == 1) {
    if (addFileSystemEntries(entries, exepg) != 0) return -1;
  } else {
    // Filled by addDumpDatabaseEntries with the databases that may be walked, so that call has to
    // come before walkDatabases.
    std::vector<std::string> online;
    if (addDumpDatabaseEntries(entries, online) != 0) return -1;
    // Each database is connected by itself for its walk.
    Postgres_objects walker;
    walker.init(m_pgInfo.datafilePath, m_pgInfo.binaryPath, m_pgInfo.saUser, m_pgInfo.decryptedPassword,
                m_pgInfo.configFile, m_pgInfo.HostAddr, m_pgInfo.Port, m_pgInfo.postgresVersion);
    // walkDatabases passes m_dbConnAllow on, so it must be loaded first. The load also runs when
    // the walk is skipped, and its failure ends the call either way.
    if (loadAllowedConnections(exepg) != 0) return -1;
    const unsigned long skip = registryNumber("nSkipPgTblMetadata");
    const unsigned long dependencies = registryNumber("nComputeDependencies");
    QX_LOG(0, bkArgs.jobId, "nComputeDependencies is set to %d", static_cast<int>(dependencies));
    // A non-zero skip setting leaves out only the schema and object entries; the database entries
    // gathered above are still sent.
    if (skip == 0) {
      if (walkDatabases(exepg, online, walker) != 0) return -1;
      addObjectEntries(entries, walker, dependencies != 0);
    }
  }

  std::string out;
  startTimer("sendMetadataIndex");
  if (sendMetadataIndex(entries, out) != 0) {
    m_event.Error(kTag, "sendMetadataIndex failed");
    return -1;
  }
  stopTimer("sendMetadataIndex");
  if (PGPERFMONITOR::monitorOn != 0) PGPERFMONITOR::PGTimer::logSummary();
  return 0;
}

// An empty data directory is treated as a failure because every database entry made here carries
// it as its detail.
int PostGresMerrowBase::addFileSystemEntries(std::vector<browseablePath_t>& entries, ExecutePostgre& exepg) {
  std::vector<std::string> directories;
  std::string dataDirectory;
  if (PostgresHelperClass::GetDbDirs(&m_event, &exepg, directories, dataDirectory) != 0 || dataDirectory.empty()) {
    m_event.Error(kTag, "PostgresHelperClass::GetDbDirs failed");
    return -1;
  }
  for (const std::string& name : m_dbList) {
    MetaFields f = kindOnly(pgobj::kindCode(pgobj::kDatabase));
    // The fields hold pointers, not copies, so the strings they point to must stay alive until
    // serializeMeta has run.
    f.text = &m_pgInfo.postgresVersion;
    f.detail = &dataDirectory;
    entries.push_back(entry(databaseEntryPath(name), serializeMeta(f)));
  }
  for (const std::string& directory : directories) {
    // The same string serves as path and as metadata: the directory /data/ts1 becomes
    // /+DBDIR+/data/ts1 in both.
    const std::string path = "/+DBDIR+" + directory;
    entries.push_back(entry(path, path));
  }
  return 0;
}

// Appends one entry for each database in the collect file that did not fail, and lists in the
// second vector those that are online. Returns -1 if the collect file or a required object list
// cannot be read; entries added before that stay in the vector, but the caller then gives up
// without sending them.
int PostGresMerrowBase::addDumpDatabaseEntries(std::vector<browseablePath_t>& entries,
                                               std::vector<std::string>& online) {
  const std::string collectPath = std::string(m_pgFiles.collect) + "PostgreSql";
  // The directory is looked up only when it is still unset, since the object list paths below are
  // built from it.
  if (collectFileDir[0] == '\0' && getCollectFileAttrib() != 0) {
    m_event.Error(kTag, "No collect-file directory to find the object lists in");
    return -1;
  }
  FILE* collect = fopen_utf(collectPath.c_str(), "r");
  if (collect == nullptr) {
    m_event.Error(kTag, "Unable to open the collectfile = %s", collectPath.c_str());
    return -1;
  }
  m_event.Debug(kTag, "NoTableLevelBackup = %s", m_bSkipTableMetadata ? "TRUE" : "FALSE");
  if (m_bSkipTableMetadata) m_event.Debug(kTag, "Table level restores will not be suppported for this backup");

  int result = 0;
  char buffer[pgindex::kCollectLineRead];
  while (result == 0 && fgets(buffer, pgindex::kCollectLineRead, collect) != nullptr) {
    const std::string line = buffer;
    m_event.DebugLvl(kTag, 3, "line [%s]", line.c_str());
    // After a successful fgets, feof is true only if the read ran into the end of the file, as
    // with a last line that has no line feed. The parser is told so because such a line ends
    // differently from the others.
    const std::string name = pgindex::collectLineDatabase(line, feof(collect) != 0);
    if (name == kBackupRootName) continue;
    m_event.Debug(kTag, "database = [%s]", name.c_str());
    // This test comes before the object list is looked for, so a failed database with no list is
    // passed over instead of failing the whole call.
    if (isFailedDatabaseItem(name)) {
      m_event.Debug(kTag, "Skipping Meta Data collection as database[%s] backup had failed", name.c_str());
      continue;
    }
    // An offline database is only kept out of the walk; it still gets its database entry below.
    if (isDatabaseOnline(name))
      online.push_back(name);
    else
      m_event.Debug(kTag, "Skipping Meta Data collection as database[%s] if offline", name.c_str());

    const std::string listFile = QuellonDb::objectListPath(collectFileDir, name);
    std::string objectList;
    // An existing list is used even when table metadata was skipped. A missing one is accepted
    // only with that flag set; without it the call fails. Errors leave by break, not return, so
    // that the collect file is closed after the loop.
    if (fileExists(listFile)) {
      if (!readLines(listFile, objectList)) {
        m_event.Error(kTag, "Unable to open the file %s", listFile.c_str());
        result = -1;
        break;
      }
      m_event.Debug(kTag, "Object List file exists %s", listFile.c_str());
      m_event.DebugLvl(kTag, 3, "Object list content = [%s]", objectList.c_str());
    } else if (m_bSkipTableMetadata) {
      m_event.Debug(kTag, "ObjectFile = [%s], does not exists and NoPGRestore is done", listFile.c_str());
      objectList = kNoObjectList;
    } else {
      m_event.Error(kTag, "ObjectFile = [%s], does not exists", listFile.c_str());
      result = -1;
      break;
    }
    MetaFields f = kindOnly(pgobj::kindCode(pgobj::kDatabase));
    f.text = &m_pgInfo.postgresVersion;
    f.detail = &objectList;
    entries.push_back(entry(databaseEntryPath(name), serializeMeta(f)));
  }
  // The error state has to be read before fclose ends the stream. It is asked for only when the
  // loop had no failure of its own, which has already been logged.
  const bool readError = result == 0 && ferror(collect) != 0;
  fclose(collect);
  if (readError) {
    // A read error must not pass for the end of the database list.
    m_event.Error(kTag, "Unable to read the collectfile = %s", collectPath.c_str());
    return -1;
  }
  return result;
}

// Emptied first so that nothing from an earlier load is left among the settings the walk uses.
int PostGresMerrowBase::loadAllowedConnections(ExecutePostgre& exepg) {
  m_dbConnAllow.clear();
  return loadConnectionAllowed(exepg);
}

// Returns the result of walkCatalogues, which the caller treats as a failure if it is not 0. What
// the walk gathers stays in the walker, so addObjectEntries must be given the same object
// afterwards.
int PostGresMerrowBase::walkDatabases(ExecutePostgre& exepg, const std::vector<std::string>& online,
                                      Postgres_objects& walker) {
  static const pgindex::WalkTimers timers = {nullptr, "pg_objects.displayObjects", "MapDatabaseConnAllowFalse"};
  return pgindex::walkCatalogues(exepg, online, m_dbConnAllow, walker, timers, m_event, kTag);
}

void PostGresMerrowBase::addObjectEntries(std::vector<browseablePath_t>& entries, Postgres_objects& walker,
                                          bool dependencies) {
  // Initialised by position, so the values must follow the member order of CatalogueForm.
  // Reordering members of the same type there would change the meaning here without a compile
  // error.
  static const pgindex::CatalogueForm form = {false,
                                              2,
                                              5,
                                              "ListItemVecObjProp",
                                              "ListItemDbSCPush",
                                              "ListItemIterate",
                                              "ListItem.count=%d|VecObjProp.size(=%d",
                                              false,
                                              2,
                                              false};
  // The records are copied out of the walker under their own timer, then appended after the
  // database entries already in the list.
  std::vector<object_prop> records;
  startTimer("pg_objects.getObjects(VecObjProp)");
  walker.getObjects(records);
  stopTimer("pg_objects.getObjects(VecObjProp)");
  pgindex::appendCatalogueEntries(records, m_pgInfo.saUser, dependencies, form, m_event, kTag, bkArgs.jobId, entries);
}
