#pragma once
// Postgres_objects: the catalogue walk behind the table-level browse index.
// It describes one database at a time over its own connection and collects
// one object_prop per object (the database itself, its user schemas and, in
// each schema, domains, tables with their constraints, indexes, rules and
// triggers, trigger functions, views, functions, sequences and types), each
// with its browse path.
//
// Browse paths lie below "/TblView/" and end in "#?#?#" and a four-letter
// tag naming the kind:
//   "/TblView/<db>/#?#?#dbnm"                        (database; not stored
//                                                     as a metaname)
//   "/TblView/<db>/<schema>/#?#?#schm"
//   "/TblView/<db>/<schema>/<name>/#?#?#<tag>"       tabl view func trfn
//                                                     seqc domn type
//   "/TblView/<db>/<schema>/<table>/<name>/#?#?#<tag>"  cons indx rule trig
// Names go in as the server returns them (a "/" in a name makes one more
// component).
//
// Typical use: init once, then for each database set(name) and
// fillSchemas(), and at the end getObjects. Records of every database walked
// accumulate in `objects`, in walk order. Not copyable; one thread at a time.

#include <string>
#include <vector>

#include "pgaccess/execute_postgre.h"

// One catalogue object. `type` is one of the kind texts below; `table` is
// set for constraints only; the database record has only `name` and `type`.
struct object_prop {
  std::string schemaname;
  std::string database;
  std::string table;
  std::string oid;
  std::string extraInfo;
  std::string name;
  std::string type;
  std::string metaname;
};

// Kind texts of object_prop::type, as the index builders compare them.
namespace pgobj {
extern const char* const kDatabase;       // "Database"
extern const char* const kSchema;         // "Schema"
extern const char* const kDomain;         // "Domain"
extern const char* const kTable;          // "Table"
extern const char* const kFunction;       // "Function"
extern const char* const kSequence;       // "Seqeunce"
extern const char* const kTriggFunction;  // "TriggFunction"
extern const char* const kView;           // "View"
extern const char* const kConstraint;     // "Constraint"
extern const char* const kIndex;          // "Index"
extern const char* const kRules;          // "Rules"
extern const char* const kTrigger;        // "Trigger"
extern const char* const kType;           // "Type"
// The kind code the index metadata carries for a kind text: 0 to 12 in the
// order above; 0 for any other text.
int kindCode(const std::string& type);
// True for the kinds that own a browse entry of their own in the
// dependency form of the index (tables, functions, sequences, trigger
// functions, views, domains, types).
bool isMainKind(const std::string& type);
}  // namespace pgobj

class Postgres_objects {
 public:
  // Unconnected, no records.
  Postgres_objects();
  ~Postgres_objects();
  Postgres_objects(const Postgres_objects&) = delete;
  Postgres_objects& operator=(const Postgres_objects&) = delete;

  // Connects to `database` and, on success, keeps all eight values. 0, or
  // -1 when the connection fails (nothing is kept).
  int init(std::string libraryDir, std::string binaryDir, std::string user, std::string password,
           std::string database, std::string host, std::string port, std::string serverVersion);
  // Reconnects to another database with the kept values. 0 with `database`
  // set; -1 when it cannot connect (`database` keeps its earlier value and
  // the object has no connection until a later init or set succeeds).
  int set(std::string database);

  // Walks the connected database: appends the database record, then per
  // user schema (in schema-class and name order) the schema record and the
  // records of its objects. 0; -1 at the first failing statement (the
  // records appended so far stay; the rest of the database is not walked).
  int fillSchemas();

  // Per-schema fills (the schema's oid as the server gave it); they read
  // `database` and `schemaName`. 0, or -1 when the statement fails.
  int fillDomainsObjects(std::string schemaOid);
  // Tables, each followed by its constraints, indexes, rules and triggers;
  // sets `tableName` for those. -1 at the first failure.
  int fillTableObjects(std::string schemaOid);
  int fillTriggerObjects(std::string schemaOid);
  int fillViewsObjects(std::string schemaOid);
  int fillFunctionObjects(std::string schemaOid);
  int fillsequenceObjects(std::string schemaOid);
  int fillTypeObjects(std::string schemaOid);
  // Trigger functions as fillTriggerObjects lists them, with the kind text
  // "TriggerFunction" (which has no kind code).
  int fillTriggerfuntionsObjects(std::string schemaOid);

  // Per-table fills (the table's oid); they read `tableName` too.
  // Primary-key and unique constraints (named after their index), then
  // foreign keys.
  int fillConstraintsNames(std::string tableOid);
  // Indexes that back no constraint.
  int fillIndexesNames(std::string tableOid);
  int fillRulesNames(std::string tableOid);
  // Triggers other than the server's internal ones.
  int fillTriggersNames(std::string tableOid);
  // Runs the last statement (`query`) again and appends its rows (oid
  // column 0, name column 1) as "Constraint" records without path, database
  // or schema. The argument is not used. 0 or -1.
  int fillInheritanceNames(std::string unused);

  // Append a copy of every record (or of every record's metaname) to `out`,
  // in order. Return 0.
  int getObjects(std::vector<object_prop>& out);
  int getObjects(std::vector<std::string>& out);
  // Logs every record. Returns 0.
  int displayObjects();

  // ---- Members, in declaration order ----
  std::string libpath;
  std::string binpath;
  std::string pguser;
  std::string password;
  std::string hostaddr;
  std::string port;
  // The statement last built by a fill.
  std::string query;
  std::string database;
  std::string schemaName;
  std::string tableName;
  std::string postgresVersion;
  ExecutePostgre exepg;
  std::vector<object_prop> objects;

  // What one fill reads from its statement's result and the record it
  // makes (defined with the fills).
  struct FillKind;

 private:
  // Runs `query` and appends one record per row of the kind. 0 or -1.
  int appendRows(const FillKind& kind, const char* argumentLog, const std::string& argument);
  // Runs `query`; false (logged at `logLevel`) when it failed.
  bool runQuery(const char* tag, int logLevel);
};
