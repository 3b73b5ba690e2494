#pragma once
// What the table-level browse indexes of PostgreSQL jobs share (the dump
// job's, built at its end, and the snapshot job's): the entry record every
// builder writes, an entry's index metadata, the walk of each database's
// catalogue with the database's connection flag switched on for the walk
// only, and the schema and object entries built from the walk's records.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pgaccess/browseable_path.h"
#include "pgaccess/postgres_objects.h"

class EvDebug;
class ExecutePostgre;

namespace IdxMetadata {
class ListPostGresDepObjInfo;
}

namespace pgindex {

// Starts and stops a named timer of the timing monitor while it is on.
void startTimer(const char* name);
void stopTimer(const char* name);

// The fields of one entry's index metadata (IdxMetadata::PostGresMetaInfo);
// absent fields are not set.
struct MetaFields {
  bool hasKind = false;
  int64_t kind = 0;                     // field 1
  const std::string* text = nullptr;    // field 2
  const std::string* detail = nullptr;  // field 3
  const IdxMetadata::ListPostGresDepObjInfo* dependents = nullptr;  // field 4
};
// The metadata's serialized text.
std::string serializeMeta(const MetaFields& fields);
// Fields holding only a kind code.
MetaFields kindOnly(int64_t kind);

// An entry with the attributes every entry carries; only the path and the
// metadata differ from entry to entry.
browseablePath_t entry(const std::string& path, const std::string& metadata);
// "/TblView/<name>/#?#?#dbnm".
std::string databaseEntryPath(const std::string& name);

// A dump job's collect files are read a line at a time with fgets and this
// count: at most 1022 characters a read, a longer line coming in pieces,
// each taken as a line (no database name is that long).
constexpr int kCollectLineRead = 1023;
// The database a collect line read so names: the line without its last
// character, the line feed; a last line of the file (`atEnd`) without one
// keeps its whole name.
std::string collectLineDatabase(const std::string& line, bool atEnd);

// Fills `allowed` (replaced) from "select datname, datallowconn from
// pg_database": 1 for a database that accepts connections, else 0. 0, or
// -1 when the statement fails (logged under `tag`, `allowed` unchanged).
int readConnectionAllowed(ExecutePostgre& exepg, std::map<std::string, int>& allowed, const EvDebug& log,
                          const char* tag);
// Lets exactly the database `name` accept connections or refuse them. 0, or
// -1 when the statement fails (logged under `tag`).
int setConnectionAllowed(ExecutePostgre& exepg, const std::string& name, bool allowed, const EvDebug& log,
                         const char* tag);

// Timer names of one builder's walk (null: not timed).
struct WalkTimers {
  const char* fillSchemas;
  const char* displayObjects;
  const char* switchBack;
};
// Walks the catalogue of each database of `databases`, in order, with
// `walker` (set, fillSchemas, displayObjects). A database that `allowed`
// gives as 0 (or does not name) is switched to accept connections for its
// walk and back on every way out of it. 0, or -1 at the first failure (the
// records of the databases walked so far stay in `walker`).
int walkCatalogues(ExecutePostgre& exepg, const std::vector<std::string>& databases,
                   const std::map<std::string, int>& allowed, Postgres_objects& walker, const WalkTimers& timers,
                   const EvDebug& log, const char* tag);

// How one builder writes its schema and object entries.
struct CatalogueForm {
  // Plain-form object entries carry the user in field 2 as well.
  bool objectsCarryUser;
  // Log levels of the per-record lines and of the per-path lines.
  int recordLevel;
  int pathLevel;
  // Timer names: sorting the records, the schema entries, the dependency
  // form's entries.
  const char* prepareTimer;
  const char* schemaTimer;
  const char* dependencyTimer;
  // The count line (item count, record count): in the dependency form
  // only, or in either form.
  const char* countFormat;
  bool countInEitherForm = false;
  // Log level of the list of main objects written after the schema entries.
  int listLevel = 9;
  // The per-path lines of the plain form begin with the record's index
  // ("I=%d|").
  bool numberedPaths = true;
  // Log level of the metadata line of each main object's entry in the
  // dependency form ("Entry meta data for index = ...").
  int objectMetaLevel = 1;
};
// Appends, from the walk's records, the schema entries in schema-path order
// (each with the user in field 2 and the schema's kind code) and then the
// object entries: with `dependencies`, one entry per main object (path
// without the trailing "/") carrying its kind code, the user and its
// dependent objects; without, one entry per record with a browse path
// (schemas included) carrying its kind code.
void appendCatalogueEntries(const std::vector<object_prop>& records, const std::string& user, bool dependencies,
                            const CatalogueForm& form, const EvDebug& log, const char* tag, int64_t jobId,
                            std::vector<browseablePath_t>& entries);

}  // namespace pgindex
