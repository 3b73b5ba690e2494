// The catalogue part of the table-level browse indexes: entries, their
// metadata, the walk of the databases' catalogues and the schema and object
// entries built from it.

#include "pg_catalogue_index.h"

#include <algorithm>

#include "PgPerfMonitor.h"
#include "pgaccess/database_match.h"
#include "pgaccess/execute_postgre.h"
#include "qx/log.h"
#include "qx/message.h"

namespace pgindex {

// Builds entries for a browse index out of the catalogues of PostgreSQL databases. A caller first
// reads which databases accept connections, then hands that map to the walk, which opens closed
// databases for as long as it needs and leaves its findings in the walker. The resulting records
// go to appendCatalogueEntries, which writes schema entries and then object entries in one of two
// forms, with serializeMeta and entry shaping each one. Apart from the timing monitor's switch,
// state is passed in by the caller, so the flag map must be current when the walk starts.
void startTimer(const char* name) {
  if (name != nullptr && PGPERFMONITOR::monitorOn != 0) PGPERFMONITOR::PGTimer::StartMyTimer(name);
}

void stopTimer(const char* name) {
  if (name != nullptr && PGPERFMONITOR::monitorOn != 0) PGPERFMONITOR::PGTimer::StopMyTimer(name);
}

// The presence flag for the kind is separate from its value, so a kind of 0 can still be written,
// while a null pointer leaves its field out. The pointers are borrowed: what they point to must
// live until this call returns.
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

// Sets hasKind together with the value, since serializeMeta ignores kind without it.
MetaFields kindOnly(int64_t kind) {
  MetaFields f;
  f.hasKind = true;
  f.kind = kind;
  return f;
}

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

// For a database named sales this gives "/TblView/sales/#?#?#dbnm"; schema entries use the same
// marker with a different ending.
std::string databaseEntryPath(const std::string& name) { return "/TblView/" + name + "/#?#?#dbnm"; }

std::string collectLineDatabase(const std::string& line, bool atEnd) {
  // Only the line feed is taken off a last line: without its last character
  // a name written without a line feed would name another database, which
  // the worker would dump (or record as offline) in its place, and the
  // index would list, while the database named was left out of the backup.
  if (line.empty() || (atEnd && line.back() != '\n')) return line;
  // "sales\n" becomes "sales". When atEnd is false the last character goes without being looked
  // at, so "sales" would become "sale"; the caller has to pass atEnd correctly. Empty lines have
  // returned above, which keeps size() - 1 from wrapping.
  return line.substr(0, line.size() - 1);
}

int readConnectionAllowed(ExecutePostgre& exepg, std::map<std::string, int>& allowed, const EvDebug& log,
                          const char* tag) {
  if (exepg.postgre_Query("select datname, datallowconn from pg_database") == -1) {
    log.Error(tag, "postgre_exe failed (%s)", exepg.lastError().c_str());
    return -1;
  }
  std::vector<std::string> names, flags;
  exepg.getCol(0, names);
  exepg.getCol(1, flags);
  std::map<std::string, int> result;
  // Element 0 of both columns is passed over, so a result with one element yields an empty map.
  // Stopping at the shorter column keeps names and flags paired.
  for (size_t i = 1; i < names.size() && i < flags.size(); ++i) {
    log.DebugLvl(tag, 3, "ColDatname = %s ColCommAllow = %s i= %d", names[i].c_str(), flags[i].c_str(),
                 static_cast<int>(i));
    // PostgreSQL writes a true boolean as "t" in text form; whatever else arrives counts as
    // refusing connections.
    result[names[i]] = flags[i] == "t" ? 1 : 0;
    if (flags[i] == "t") log.DebugLvl(tag, 3, "database = :%s: ConnAllow = true", names[i].c_str());
  }
  // Swapping in a map built on the side replaces the old content whole, so a database dropped
  // since an earlier read does not linger.
  allowed.swap(result);
  return 0;
}

int setConnectionAllowed(ExecutePostgre& exepg, const std::string& name, bool allowed, const EvDebug& log,
                         const char* tag) {
  // The flag lives in the server's shared catalogue and outlasts this connection, which is why
  // walkCatalogues has to undo it explicitly.
  const std::string sql = std::string("update pg_database set datallowconn = ") + (allowed ? "true" : "false") +
                          "  where " + datnameEquals(name) + ";";
  if (exepg.postgre_Query(sql) != -1) return 0;
  log.Error(tag, "postgre_exe failed (%s)", exepg.lastError().c_str());
  return -1;
}

int walkCatalogues(ExecutePostgre& exepg, const std::vector<std::string>& databases,
                   const std::map<std::string, int>& allowed, Postgres_objects& walker, const WalkTimers& timers,
                   const EvDebug& log, const char* tag) {
  const int64_t jobId = EvDebug::getJobId();
  for (const std::string& name : databases) {
    const auto known = allowed.find(name);
    // A name missing from the map is handled like a closed database, so it is left refusing
    // connections after its walk. An incomplete map therefore changes the final state of an open
    // database.
    const bool switched = known == allowed.end() || known->second == 0;
    if (switched) {
      QX_LOG(3, jobId, "reset datallowconn: %s", name.c_str());
      // Returning directly is right here: the flag was not switched on, so there is nothing to
      // switch back.
      if (setConnectionAllowed(exepg, name, true, log, tag) != 0) return -1;
      QX_LOG(3, jobId, "reset datallowconn done");
    }
    // The database's own steps; whichever way they end, a database switched
    // on for its walk is switched back.
    int result = 0;
    QX_LOG(3, jobId, "Initialize Postgres_objects in db %s", name.c_str());
    // From here to the switch back, failures are recorded in result instead of returned; an early
    // return would leave the database accepting connections.
    if (walker.set(name) != 0) {
      log.Error(tag, "pg_objects.set failed");
      result = -1;
    } else {
      QX_LOG(3, jobId, "Call pg_objects.fillSchemas()");
      startTimer(timers.fillSchemas);
      const int filled = walker.fillSchemas();
      // Stopped before the result is examined, so a failed fill does not leave the timer running.
      stopTimer(timers.fillSchemas);
      if (filled != 0) {
        log.Error(tag, "pg_objects.fillSchemas failed");
        result = -1;
      } else {
        QX_LOG(3, jobId, "Done pg_objects.fillSchemas()");
        startTimer(timers.displayObjects);
        if (walker.displayObjects() != 0) {
          log.Error(tag, "pg_objects.displayObjects failed");
          result = -1;
        }
        stopTimer(timers.displayObjects);
      }
    }
    startTimer(timers.switchBack);
    // A failed switch back turns an otherwise good walk into a failure. A failure already recorded
    // stays, because result is never reset to 0 here.
    if (switched && setConnectionAllowed(exepg, name, false, log, tag) != 0) result = -1;
    stopTimer(timers.switchBack);
    // The remaining databases are not visited, and their flags are untouched.
    if (result != 0) return -1;
  }
  return 0;
}

namespace {

// Schema records by their browse prefix, and the prefixes of the main
// objects (dependency form only), as the records give them.
struct SortedRecords {
  // The map orders the schema entries by path and holds one record per path; a later record with
  // the same path replaces the earlier one.
  std::map<std::string, object_prop> schemas;
  std::vector<std::string> mainObjects;
};

SortedRecords sortRecords(const std::vector<object_prop>& records, bool dependencies, const CatalogueForm& form,
                          const EvDebug& log, const char* tag) {
  SortedRecords sorted;
  for (const object_prop& r : records) {
    log.DebugLvl(tag, form.recordLevel,
                 "VecObjProp [database = %s schemaname = %s type = %s name = %s table = %s metadata = %s]",
                 r.database.c_str(), r.schemaname.c_str(), r.type.c_str(), r.name.c_str(), r.table.c_str(),
                 r.metaname.c_str());
    if (r.type == pgobj::kDatabase) {
      log.DebugLvl(tag, form.recordLevel, "Database ");
    } else if (r.type == pgobj::kSchema) {
      log.DebugLvl(tag, form.recordLevel, "Schema %s %s %s", r.database.c_str(), r.name.c_str(),
                   r.schemaname.c_str());
      // A schema record carries its own name in name, whereas objects name their schema in
      // schemaname. Schema public of database sales gets the key "/TblView/sales/public/".
      sorted.schemas["/TblView/" + r.database + "/" + r.name + "/"] = r;
    } else if (dependencies && pgobj::isMainKind(r.type)) {
      // Table orders in that schema gives "/TblView/sales/public/orders/". The closing slash
      // matters to mainObjectEntry, which searches for this text.
      sorted.mainObjects.push_back("/TblView/" + r.database + "/" + r.schemaname + "/" + r.name + "/");
    }
  }
  // Equal neighbours only: the list keeps the walk's order.
  sorted.mainObjects.erase(std::unique(sorted.mainObjects.begin(), sorted.mainObjects.end()),
                           sorted.mainObjects.end());
  return sorted;
}

// One main object's entry: its kind (of the last main record below it) and
// every other record below it as a dependent object.
browseablePath_t mainObjectEntry(const std::string& item, const std::vector<object_prop>& records,
                                 const std::string& user, const CatalogueForm& form, const EvDebug& log,
                                 const char* tag) {
  MetaFields f;
  f.text = &user;
  IdxMetadata::ListPostGresDepObjInfo list;
  CNMessageList* dependents = list.getlistobject<IdxMetadata::PostGresDepObjInfo>(1, 1, true);
  for (const object_prop& r : records) {
    // The slash at the end of item keeps neighbours apart: ".../public/orders/" is not found in
    // ".../public/orders_old/...". The whole record list is scanned for each main object, so the
    // work grows with objects times records.
    if (r.metaname.find(item) == std::string::npos) continue;
    if (pgobj::isMainKind(r.type)) {
      f.hasKind = true;
      // Later matches overwrite earlier ones. If no main record matches, hasKind stays false and
      // the entry carries no kind.
      f.kind = pgobj::kindCode(r.type);
      log.DebugLvl(tag, 8, "entry = %s %s", r.type.c_str(), r.name.c_str());
    } else {
      IdxMetadata::PostGresDepObjInfo dependent;
      dependent.setint64(1, 1, pgobj::kindCode(r.type));
      dependent.setint64(2, 2, 0);
      dependent.setstring(3, 3, r.metaname);
      if (dependents != nullptr) dependents->append(dependent);
      log.DebugLvl(tag, 8, "\tVecObjProp[i].metaname = %s", r.metaname.c_str());
    }
  }
  // Attached even when no dependent was found. The list is local, so it must be serialized before
  // this function returns.
  f.dependents = &list;
  const std::string metadata = serializeMeta(f);
  log.DebugLvl(tag, form.objectMetaLevel, "Entry meta data for index = %s meta = %s", item.c_str(), metadata.c_str());
  // The slash served the search and is not part of the entry's path. sortRecords ends each item
  // with one, so the length is at least 1.
  return entry(item.substr(0, item.size() - 1), metadata);
}

}  // namespace

void appendCatalogueEntries(const std::vector<object_prop>& records, const std::string& user, bool dependencies,
                            const CatalogueForm& form, const EvDebug& log, const char* tag, int64_t jobId,
                            std::vector<browseablePath_t>& entries) {
  startTimer(form.prepareTimer);
  const SortedRecords sorted = sortRecords(records, dependencies, form, log, tag);
  stopTimer(form.prepareTimer);

  startTimer(form.schemaTimer);
  for (const auto& schema : sorted.schemas) {
    log.DebugLvl(tag, form.recordLevel, "ListItemDbSC = %s %s", schema.first.c_str(), schema.second.type.c_str());
    MetaFields f = kindOnly(pgobj::kindCode(schema.second.type));
    f.text = &user;
    // Gives, for example, "/TblView/sales/public/#?#?#schm".
    entries.push_back(entry(schema.first + "#?#?#schm", serializeMeta(f)));
    log.DebugLvl(tag, form.recordLevel, "Entry meta data for index = %s meta = %s", schema.first.c_str(),
                 entries.back().metadata.c_str());
  }
  stopTimer(form.schemaTimer);
  for (const std::string& item : sorted.mainObjects) log.DebugLvl(tag, form.listLevel, "ListItem = %s", item.c_str());
  // In the plain form the item count is 0, because sortRecords collects main objects only for
  // dependencies. countFormat has to take two int arguments, items first.
  if (dependencies || form.countInEitherForm)
    QX_LOG(0, jobId, form.countFormat, static_cast<int>(sorted.mainObjects.size()), static_cast<int>(records.size()));

  if (dependencies) {
    startTimer(form.dependencyTimer);
    QX_LOG(0, jobId, "Set BrowseablePaths with depencies.. ");
    for (const std::string& item : sorted.mainObjects) {
      log.DebugLvl(tag, form.recordLevel, "ListItem = %s", item.c_str());
      entries.push_back(mainObjectEntry(item, records, user, form, log, tag));
      log.DebugLvl(tag, form.recordLevel, "item.osPath = %s", entries.back().metadata.c_str());
    }
    stopTimer(form.dependencyTimer);
    // The two forms exclude each other; falling through would add the plain entries on top of the
    // dependency ones.
    return;
  }
  QX_LOG(0, jobId, "Construct browsePath vector to send to Indexing. count:%d", static_cast<int>(records.size()));
  startTimer("BrowsePathsWithoutDependancy");
  int index = 0;
  for (const object_prop& r : records) {
    // Counted before the empty-path check, so the logged number is the record's position in
    // records and skipped records leave gaps.
    const int i = index++;
    // Without a browse path there is nothing to list the record under.
    if (r.metaname.empty()) continue;
    if (form.numberedPaths)
      QX_LOG(form.pathLevel, jobId, "I=%d|browsePath To send: %s", i, r.metaname.c_str());
    else
      QX_LOG(form.pathLevel, jobId, "browsePath To send: %s", r.metaname.c_str());
    MetaFields f = kindOnly(pgobj::kindCode(r.type));
    if (form.objectsCarryUser) f.text = &user;
    entries.push_back(entry(r.metaname, serializeMeta(f)));
  }
  QX_LOG(0, jobId, "Done adding browsePaths to local vector");
  stopTimer("BrowsePathsWithoutDependancy");
}

}  // namespace pgindex
