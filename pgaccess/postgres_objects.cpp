// Postgres_objects: connection, the walk of one database's schemas, and the
// records handed out. The per-kind fills are in postgres_objects_fills.cpp.

#include "pgaccess/postgres_objects.h"

#include "pgaccess/postgres_schema_query.h"
#include "qx/log.h"

namespace pgobj {

// Walks the schemas of one PostgreSQL database and keeps a flat list of records for what it finds.
// init connects and remembers the connection values, which set reuses to move to another database.
// fillSchemas then pushes a database record and, for each schema, a schema record followed by the
// results of that schema's fills, which read schemaName and append to the same objects list. Each
// statement replaces the shared query text and runs on the one exepg, so results are copied out
// before the next one runs. getObjects and displayObjects only read the list.
const char* const kDatabase = "Database";
const char* const kSchema = "Schema";
const char* const kDomain = "Domain";
const char* const kTable = "Table";
const char* const kFunction = "Function";
const char* const kSequence = "Seqeunce";
const char* const kTriggFunction = "TriggFunction";
const char* const kView = "View";
const char* const kConstraint = "Constraint";
const char* const kIndex = "Index";
const char* const kRules = "Rules";
const char* const kTrigger = "Trigger";
const char* const kType = "Type";

namespace {
// In code order: the position is the kind code.
const char* const kKindsByCode[] = {kDatabase, kSchema,     kDomain, kTable, kFunction, kSequence, kTriggFunction,
                                    kView,     kConstraint, kIndex,  kRules, kTrigger,  kType};
}  // namespace

// The code is the position in kKindsByCode, so "Table" gives 3 and "Type" gives 12. The match is
// exact, and a text that is not in the table gives 0, the same code as "Database".
int kindCode(const std::string& type) {
  for (int code = 0; code < static_cast<int>(sizeof kKindsByCode / sizeof kKindsByCode[0]); ++code)
    if (type == kKindsByCode[code]) return code;
  return 0;
}

// Database, Schema and the kinds recorded under a table (constraints, indexes, rules, triggers)
// give false.
bool isMainKind(const std::string& type) {
  for (const char* kind : {kTable, kFunction, kSequence, kTriggFunction, kView, kDomain, kType})
    if (type == kind) return true;
  return false;
}

}  // namespace pgobj

namespace {

EvDebug& objLog() {
  static EvDebug debug;
  return debug;
}

// displayOrder moves extraInfo from the last place to the second; the other fields keep their
// order.
void logRecord(const char* tag, const object_prop& o, bool displayOrder) {
  if (displayOrder)
    objLog().DebugLvl(tag, 2, "Object [%s] [%s] [%s] [%s] [%s] [%s]", o.oid.c_str(), o.extraInfo.c_str(),
                   o.schemaname.c_str(), o.type.c_str(), o.name.c_str(), o.metaname.c_str());
  else
    objLog().DebugLvl(tag, 2, "Object [%s] [%s] [%s] [%s] [%s] [%s]", o.oid.c_str(), o.schemaname.c_str(),
                   o.type.c_str(), o.name.c_str(), o.metaname.c_str(), o.extraInfo.c_str());
}

}  // namespace

Postgres_objects::Postgres_objects() {}

Postgres_objects::~Postgres_objects() {}

int Postgres_objects::init(std::string libraryDir, std::string binaryDir, std::string user, std::string password_,
                           std::string database_, std::string host, std::string port_, std::string serverVersion) {
  // Connecting comes before storing, so a failed init leaves the remembered values as they were.
  // The moves below must stay after this call, which still needs the strings.
  if (exepg.init(libraryDir, binaryDir, user, password_, database_, host, port_) != 0) {
    objLog().DebugLvl("Postgres_objects::init", 1, "exepg.init failed");
    return -1;
  }
  libpath = std::move(libraryDir);
  binpath = std::move(binaryDir);
  pguser = std::move(user);
  password = std::move(password_);
  database = std::move(database_);
  hostaddr = std::move(host);
  port = std::move(port_);
  postgresVersion = std::move(serverVersion);
  return 0;
}

// Records already collected stay in objects, so a walk after set adds to those of the earlier
// database. The database name changes only once the connection succeeds.
int Postgres_objects::set(std::string database_) {
  if (exepg.init(libpath, binpath, pguser, password, database_, hostaddr, port) != 0) {
    objLog().DebugLvl("Postgres_objects::set", 1, "exepg.init failed");
    return -1;
  }
  database = std::move(database_);
  return 0;
}

bool Postgres_objects::runQuery(const char* tag, int logLevel) {
  // Only -1 counts as failure here.
  if (exepg.postgre_Query(query) != -1) return true;
  objLog().DebugLvl(tag, logLevel, "postgre_exe failed (%s)", query.c_str());
  return false;
}

int Postgres_objects::fillSchemas() {
  static const char* const tag = "Postgres_objects::fillSchemas";
  query = PostgresSchemaQuery(postgresVersion);
  if (!runQuery(tag, 1)) return -1;
  std::vector<std::string> names, oids;
  exepg.getCol(1, names);
  exepg.getCol(2, oids);

  // This record carries just a name and a type; its oid and metaname are not set.
  object_prop db;
  db.name = database;
  db.type = pgobj::kDatabase;
  objects.push_back(db);

  // The schema fills, in walk order.
  static const struct {
    const char* name;
    int (Postgres_objects::*fill)(std::string);
  } fills[] = {
      {"fillDomainsObjects", &Postgres_objects::fillDomainsObjects},
      {"fillTableObjects", &Postgres_objects::fillTableObjects},
      {"fillTriggerObjects", &Postgres_objects::fillTriggerObjects},
      {"fillViewsObjects", &Postgres_objects::fillViewsObjects},
      {"fillFunctionObjects", &Postgres_objects::fillFunctionObjects},
      {"fillsequenceObjects", &Postgres_objects::fillsequenceObjects},
      {"fillTypeObjects", &Postgres_objects::fillTypeObjects},
  };
  // Data starts at entry 1 of a column. A result without schemas leaves only the database record
  // and still succeeds.
  for (size_t row = 1; row < names.size() && row < oids.size(); ++row) {
    objLog().DebugLvl(tag, 3, "Schema = %s", oids[row].c_str());
    object_prop schema;
    schema.schemaname = names[row];
    schema.name = names[row];
    schema.database = database;
    schema.oid = oids[row];
    schema.type = pgobj::kSchema;
    schema.metaname = "/TblView/" + database + "/" + names[row] + "/#?#?#schm";
    objects.push_back(schema);
    // The fills take just the oid and build their paths from this member, so it must be set before
    // they run.
    schemaName = names[row];
    for (const auto& f : fills) {
      if ((this->*f.fill)(oids[row]) != 0) {
        objLog().DebugLvl(tag, 1, "%s failed", f.name);
        // One failed fill ends the whole walk, but records appended up to then remain in objects.
        return -1;
      }
    }
  }
  return 0;
}

// Appends to out without clearing it, so a caller can gather several lists in one vector.
int Postgres_objects::getObjects(std::vector<object_prop>& out) {
  for (const object_prop& o : objects) {
    logRecord("Postgres_objects::getObjects", o, false);
    out.push_back(o);
  }
  return 0;
}

int Postgres_objects::getObjects(std::vector<std::string>& out) {
  for (const object_prop& o : objects) {
    logRecord("Postgres_objects::getObjects", o, false);
    out.push_back(o.metaname);
  }
  return 0;
}

int Postgres_objects::displayObjects() {
  for (const object_prop& o : objects) logRecord("Postgres_objects::displayObjects", o, true);
  return 0;
}
