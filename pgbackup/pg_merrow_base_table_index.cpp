// PostGresMerrowBase: the table-level browse index built at the end of a
// job: database entries from the job's database collect file and the dump
// stream's object lists, schema and object entries from a walk of each
// database's catalogue.

#include <sys/stat.h>

#include <algorithm>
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
#include "qx/log.h"
#include "qx/message.h"
#include "qx/postgres.h"
#include "qx/registry.h"

namespace {

const char* const kTag = "PostGresMerrowBase::createMetadataIndex";
// The database collect file's line of the backup root, which is no database.
const char* const kBackupRootName = "/";
const char* const kNoObjectList = "NOOBJLIST";

using PGPERFMONITOR::PGTimer;

void startTimer(const char* name) {
  if (PGPERFMONITOR::monitorOn != 0) PGTimer::StartMyTimer(name);
}

void stopTimer(const char* name) {
  if (PGPERFMONITOR::monitorOn != 0) PGTimer::StopMyTimer(name);
}

// The fields of one entry's index metadata; absent fields are not set.
struct MetaFields {
  bool hasKind = false;
  int64_t kind = 0;
  const std::string* text = nullptr;    // field 2
  const std::string* detail = nullptr;  // field 3
  const IdxMetadata::ListPostGresDepObjInfo* dependents = nullptr;
};

std::string serializeMeta(const MetaFields& f) {
  IdxMetadata::PostGresMetaInfo meta;
  if (f.hasKind) meta.setint64(1, 1, f.kind);
  if (f.text != nullptr) meta.setstring(2, 2, *f.text);
  if (f.detail != nullptr) meta.setstring(3, 6, *f.detail);
  if (f.dependents != nullptr) meta.setObjectAccessor(4, 10, *f.dependents);
  std::string text;
  meta.serialize(text, false);
  return text;
}

MetaFields kindOnly(int64_t kind) {
  MetaFields f;
  f.hasKind = true;
  f.kind = kind;
  return f;
}

// Every entry carries the same index attributes; only the path and the
// metadata differ.
browseablePath_t entry(const std::string& path, const std::string& metadata) {
  browseablePath_t e;
  e.path = path;
  e.attr1 = 0;
  e.metadata = metadata;
  e.statPath = 0;
  e.itemSize = 0;
  e.attr2 = 2;
  e.attr3 = 0;
  e.attr4 = 1;
  return e;
}

std::string databaseEntryPath(const std::string& name) { return "/TblView/" + name + "/#?#?#dbnm"; }

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The whole text of a file, each line ended by a line feed (also the last
// one). False when it cannot be opened.
bool readLines(const std::string& path, std::string& text) {
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  text.clear();
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&buffer, &capacity, file)) != -1) {
    text.append(buffer, static_cast<size_t>(length));
    if (text.back() != '\n') text += '\n';
  }
  free(buffer);
  fclose(file);
  return true;
}

unsigned long registryNumber(const char* name) {
  unsigned long value = 0;
  QXPlatformInfo registry;
  if (!registry.getNumber("PostGres", name, &value)) return 0;
  return value;
}

}  // namespace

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
    std::vector<std::string> online;
    if (addDumpDatabaseEntries(entries, online) != 0) return -1;
    // Each database is connected by itself for its walk.
    Postgres_objects walker;
    walker.init(m_pgInfo.datafilePath, m_pgInfo.binaryPath, m_pgInfo.saUser, m_pgInfo.decryptedPassword,
                m_pgInfo.configFile, m_pgInfo.HostAddr, m_pgInfo.Port, m_pgInfo.postgresVersion);
    if (loadAllowedConnections(exepg) != 0) return -1;
    const unsigned long skip = registryNumber("nSkipPgTblMetadata");
    const unsigned long dependencies = registryNumber("nComputeDependencies");
    QX_LOG(0, bkArgs.jobId, "nComputeDependencies is set to %d", static_cast<int>(dependencies));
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
  if (PGPERFMONITOR::monitorOn != 0) PGTimer::logSummary();
  return 0;
}

int PostGresMerrowBase::addFileSystemEntries(std::vector<browseablePath_t>& entries, ExecutePostgre& exepg) {
  std::vector<std::string> directories;
  std::string dataDirectory;
  if (PostgresHelperClass::GetDbDirs(&m_event, &exepg, directories, dataDirectory) != 0 || dataDirectory.empty()) {
    m_event.Error(kTag, "PostgresHelperClass::GetDbDirs failed");
    return -1;
  }
  for (const std::string& name : m_dbList) {
    MetaFields f = kindOnly(pgobj::kindCode(pgobj::kDatabase));
    f.text = &m_pgInfo.postgresVersion;
    f.detail = &dataDirectory;
    entries.push_back(entry(databaseEntryPath(name), serializeMeta(f)));
  }
  for (const std::string& directory : directories) {
    const std::string path = "/+DBDIR+" + directory;
    entries.push_back(entry(path, path));
  }
  return 0;
}

int PostGresMerrowBase::addDumpDatabaseEntries(std::vector<browseablePath_t>& entries,
                                               std::vector<std::string>& online) {
  const std::string collectPath = std::string(m_pgFiles.collect) + "PostgreSql";
  if (collectFileDir[0] == '\0' && getCollectFileAttrib() != 0) {
    m_event.Error(kTag, "No collect-file directory to find the object lists in");
    return -1;
  }
  FILE* collect = fopen(collectPath.c_str(), "r");
  if (collect == nullptr) {
    m_event.Error(kTag, "Unable to open the collectfile = %s", collectPath.c_str());
    return -1;
  }
  m_event.Debug(kTag, "NoTableLevelBackup = %s", m_bSkipTableMetadata ? "TRUE" : "FALSE");
  if (m_bSkipTableMetadata) m_event.Debug(kTag, "Table level restores will not be suppported for this backup");

  int result = 0;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while (result == 0 && (length = getline(&buffer, &capacity, collect)) != -1) {
    std::string name(buffer, static_cast<size_t>(length));
    m_event.DebugLvl(kTag, 3, "line [%s]", name.c_str());
    // Only the line feed goes: a last line without one keeps its whole name.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name == kBackupRootName || name.empty()) continue;
    m_event.Debug(kTag, "database = [%s]", name.c_str());
    if (isFailedDatabaseItem(name)) {
      m_event.Debug(kTag, "Skipping Meta Data collection as database[%s] backup had failed", name.c_str());
      continue;
    }
    if (isDatabaseOnline(name))
      online.push_back(name);
    else
      m_event.Debug(kTag, "Skipping Meta Data collection as database[%s] if offline", name.c_str());

    const std::string listFile = QuellonDb::objectListPath(collectFileDir, name);
    std::string objectList;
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
  const bool readError = result == 0 && ferror(collect) != 0;
  free(buffer);
  fclose(collect);
  if (readError) {
    // A read error must not pass for the end of the database list.
    m_event.Error(kTag, "Unable to read the collectfile = %s", collectPath.c_str());
    return -1;
  }
  return result;
}

int PostGresMerrowBase::loadAllowedConnections(ExecutePostgre& exepg) {
  m_dbConnAllow.clear();
  return loadConnectionAllowed(exepg);
}

int PostGresMerrowBase::walkDatabases(ExecutePostgre& exepg, const std::vector<std::string>& online,
                                      Postgres_objects& walker) {
  for (const std::string& name : online) {
    // A database that refuses connections accepts them for its walk only:
    // it is switched back whichever way the walk ends.
    const bool switched = m_dbConnAllow[name] == 0;
    if (switched && setConnectionAllowed(exepg, name, true) != 0) return -1;
    int result = 0;
    if (walker.set(name) != 0) {
      m_event.Error(kTag, "pg_objects.set failed");
      result = -1;
    } else if (walker.fillSchemas() != 0) {
      m_event.Error(kTag, "pg_objects.fillSchemas failed");
      result = -1;
    } else {
      startTimer("pg_objects.displayObjects");
      walker.displayObjects();
      stopTimer("pg_objects.displayObjects");
    }
    startTimer("MapDatabaseConnAllowFalse");
    if (switched && setConnectionAllowed(exepg, name, false) != 0) result = -1;
    stopTimer("MapDatabaseConnAllowFalse");
    if (result != 0) return -1;
  }
  return 0;
}

void PostGresMerrowBase::addObjectEntries(std::vector<browseablePath_t>& entries, Postgres_objects& walker,
                                          bool dependencies) {
  const int64_t jobId = bkArgs.jobId;
  std::vector<object_prop> records;
  startTimer("pg_objects.getObjects(VecObjProp)");
  walker.getObjects(records);
  stopTimer("pg_objects.getObjects(VecObjProp)");

  startTimer("ListItemVecObjProp");
  std::map<std::string, object_prop> schemas;
  std::vector<std::string> mainObjects;
  for (const object_prop& r : records) {
    m_event.DebugLvl(kTag, 2, "VecObjProp [database = %s schemaname = %s type = %s name = %s table = %s metadata = %s]",
                     r.database.c_str(), r.schemaname.c_str(), r.type.c_str(), r.name.c_str(), r.table.c_str(),
                     r.metaname.c_str());
    if (r.type == pgobj::kDatabase) {
      m_event.DebugLvl(kTag, 2, "Database ");
    } else if (r.type == pgobj::kSchema) {
      m_event.DebugLvl(kTag, 2, "Schema %s %s %s", r.database.c_str(), r.name.c_str(), r.schemaname.c_str());
      schemas["/TblView/" + r.database + "/" + r.name + "/"] = r;
    } else if (dependencies && pgobj::isMainKind(r.type)) {
      mainObjects.push_back("/TblView/" + r.database + "/" + r.schemaname + "/" + r.name + "/");
    }
  }
  mainObjects.erase(std::unique(mainObjects.begin(), mainObjects.end()), mainObjects.end());
  stopTimer("ListItemVecObjProp");

  startTimer("ListItemDbSCPush");
  for (const auto& schema : schemas) {
    m_event.Debug(kTag, "ListItemDbSC = %s %s", schema.first.c_str(), schema.second.type.c_str());
    MetaFields f = kindOnly(pgobj::kindCode(schema.second.type));
    f.text = &m_pgInfo.saUser;
    entries.push_back(entry(schema.first + "#?#?#schm", serializeMeta(f)));
    m_event.Debug(kTag, "Entry meta data for index = %s meta = %s", schema.first.c_str(),
                  entries.back().metadata.c_str());
  }
  stopTimer("ListItemDbSCPush");
  for (const std::string& item : mainObjects) m_event.DebugLvl(kTag, 2, "ListItem = %s", item.c_str());

  if (dependencies) {
    QX_LOG(0, jobId, "ListItem.count=%d|VecObjProp.size(=%d", static_cast<int>(mainObjects.size()),
           static_cast<int>(records.size()));
    startTimer("ListItemIterate");
    for (const std::string& item : mainObjects) {
      m_event.Debug(kTag, "ListItem = %s", item.c_str());
      MetaFields f;
      f.text = &m_pgInfo.saUser;
      IdxMetadata::ListPostGresDepObjInfo list;
      CNMessageList* dependents = list.getlistobject<IdxMetadata::PostGresDepObjInfo>(1, 1, true);
      for (const object_prop& r : records) {
        if (r.metaname.find(item) == std::string::npos) continue;
        if (pgobj::isMainKind(r.type)) {
          f.hasKind = true;
          f.kind = pgobj::kindCode(r.type);
          m_event.Debug(kTag, "entry = %s %s", r.type.c_str(), r.name.c_str());
        } else {
          IdxMetadata::PostGresDepObjInfo dependent;
          dependent.setint64(1, 1, pgobj::kindCode(r.type));
          dependent.setint64(2, 2, 0);
          dependent.setstring(3, 3, r.metaname);
          if (dependents != nullptr) dependents->append(dependent);
          m_event.Debug(kTag, "\tVecObjProp[i].metaname = %s", r.metaname.c_str());
        }
      }
      f.dependents = &list;
      const std::string metadata = serializeMeta(f);
      m_event.Debug(kTag, "Entry meta data for index = %s meta = %s", item.c_str(), metadata.c_str());
      entries.push_back(entry(item.substr(0, item.size() - 1), metadata));
      m_event.DebugLvl(kTag, 3, "item.osPath = %s", metadata.c_str());
    }
    stopTimer("ListItemIterate");
  } else {
    QX_LOG(0, jobId, "Construct browsePath vector to send to Indexing. count:%d", static_cast<int>(records.size()));
    startTimer("BrowsePathsWithoutDependancy");
    for (const object_prop& r : records) {
      if (r.metaname.empty()) continue;
      QX_LOG(5, jobId, "browsePath To send: %s", r.metaname.c_str());
      entries.push_back(entry(r.metaname, serializeMeta(kindOnly(pgobj::kindCode(r.type)))));
    }
    QX_LOG(0, jobId, "Done adding browsePaths to local vector");
    stopTimer("BrowsePathsWithoutDependancy");
  }
}
