// Postgres_objects: the per-schema and per-table fills. Each builds its
// catalogue statement around the schema's or table's oid, runs it and
// appends one record per row.

#include <cstdio>

#include "pgaccess/postgres_objects.h"
#include "qx/log.h"
#include "qx/postgres.h"

// What a fill reads from its result and the record it makes.
struct Postgres_objects::FillKind {
  const char* operation;  // for the log
  const char* type;       // kind text of its records
  const char* tag;        // four-letter browse-path tag
  // Column numbers count from 0 in the statement's SELECT list, so a change to that list must be
  // matched in the kind's entry.
  int oidColumn;
  int nameColumn;
  const char* rowLog;     // logged with each name
  int rowLevel;
  bool perTable;          // the path holds the table; constraints also set `table`
  bool setsTable;
};

namespace {

// One logger for all the fills here, built on first use.
EvDebug& fillLog() {
  static EvDebug debug;
  return debug;
}

using Kind = Postgres_objects;

// Filter of the function statements: aggregates are left out.
std::string functionFilter(const std::string& version) {
  // PostgreSQL 11 replaced pg_proc.proisagg with prokind, and naming the column a server lacks
  // fails the whole statement. Version "10.4" gets proisagg and "12.1" gets prokind.
  return PGCommon::PGMajorCompareVersion(version, "11.0", ".") >= 0 ? "prokind != 'a'" : "proisagg = FALSE";
}

// Servers from 9 mark their internal triggers with tgisinternal; a version
// text that does not begin with a number is taken as a current server.
bool triggersHaveInternalFlag(const std::string& version) {
  // %f reads only the leading number: "9.6.24" gives 9.6 and passes the test below, while "8.4.22"
  // gives 8.4 and does not.
  float number = 0;
  if (sscanf(version.c_str(), "%f", &number) != 1) return true;
  return number >= 9.0f;
}

// Picks the digits out of the joined options: "fillfactor=70,autovacuum_enabled=false" gives 70,
// and a relation without the option gives NULL. The leading comma lets it continue a SELECT list,
// and as the last column it leaves the oid and name positions unchanged.
const char* const kFillFactor = " , substring(array_to_string(reloptions, ',') from 'fillfactor=([0-9]*)') AS fillfactor";
// Same expression with the cls prefix, because the index statement joins pg_class twice and a bare
// reloptions would be ambiguous.
const char* const kIndexFillFactor =
    " , substring(array_to_string(cls.reloptions, ',') from 'fillfactor=([0-9]*)') AS fillfactor";

// Ends at WHERE, so the version's function filter must follow directly. With xmin second, proname
// is column 2, which is why the kinds using this text read their name from there.
const char* const kTriggerFunctionHead =
    "SELECT pr.oid, pr.xmin, pr.proname, format_type(TYP.oid, NULL) AS typname, typns.nspname AS typnsp, lanname, "
    "proargnames, pg_get_userbyid(proowner) as funcowner, description FROM pg_proc pr JOIN pg_type typ ON "
    "typ.oid=prorettype JOIN pg_namespace typns ON typns.oid=typ.typnamespace JOIN pg_language lng ON "
    "lng.oid=prolang LEFT OUTER JOIN pg_description des ON des.objoid=pr.oid WHERE ";
// The schema oid goes right before this text, which casts it. In WHERE, typname means the pg_type
// column and not the SELECT alias of the same name, so the test is on the function's return type.
const char* const kTriggerFunctionTail = "::oid AND typname = 'trigger' AND lanname != 'edbspl' ORDER BY proname";

const Kind::FillKind kDomains = {"fillDomainsObjects", pgobj::kDomain, "domn", 0, 1, "Domain = %s", 2, false, false};
const Kind::FillKind kTables = {"fillTableObjects", pgobj::kTable, "tabl", 0, 1, "Table = %s", 3, false, false};
const Kind::FillKind kTriggerFunctions = {
    "fillTriggerObjects", pgobj::kTriggFunction, "trfn", 0, 2, "TriggerFunction = %s", 2, false, false};
// The name is column 2 because xmin comes between oid and relname.
const Kind::FillKind kViews = {"fillViewsObjects", pgobj::kView, "view", 0, 2, "View = %s", 2, false, false};
// Here proname comes before xmin, so the name is column 1, unlike in the trigger function
// statement.
const Kind::FillKind kFunctions = {"fillFunctionObjects", pgobj::kFunction, "func", 0, 1, "Function = %s", 2, false,
                                   false};
const Kind::FillKind kSequences = {"fillsequenceObjects", pgobj::kSequence, "seqc", 0, 1, "Sequence = %s", 3, false,
                                   false};
const Kind::FillKind kTypes = {"fillTypeObjects", pgobj::kType, "type", 0, 1, "Types function = %s", 1, false, false};
const Kind::FillKind kTriggerFunctionsOld = {
    "fillTriggerfuntionsObjects", "TriggerFunction", "trfn", 0, 2, "TriggerFunctions = %s", 2, false, false};
// Used for both constraint statements, so each of them must keep oid and name as its first two
// columns. It is the one kind that also fills in the record's table field.
const Kind::FillKind kConstraints = {
    "fillConstraintsNames", pgobj::kConstraint, "cons", 0, 1, "Constraint = %s", 2, true, true};
const Kind::FillKind kIndexes = {"fillIndexesNames", pgobj::kIndex, "indx", 0, 1, "Index = %s", 2, true, false};
const Kind::FillKind kRules = {"fillRulesNames", pgobj::kRules, "rule", 0, 1, "Rule = %s", 2, true, false};
const Kind::FillKind kTriggers = {"fillTriggersNames", pgobj::kTrigger, "trig", 0, 1, "Trigger = %s", 2, true, false};

}  // namespace

// Runs the statement the caller has just put in query and turns each row into a record. schemaName
// must already be set, and tableName too for a perTable kind. The argument is the oid, used here
// only for the log. An empty result is a success that adds nothing.
int Postgres_objects::appendRows(const FillKind& kind, const char* argumentLog, const std::string& argument) {
  const std::string tag = std::string("Postgres_objects::") + kind.operation;
  fillLog().DebugLvl(tag.c_str(), 3, argumentLog, argument.c_str());
  if (!runQuery(tag.c_str(), 1)) return -1;
  std::vector<std::string> oids, names;
  exepg.getCol(kind.oidColumn, oids);
  exepg.getCol(kind.nameColumn, names);
  // For schema "public" of database "shop", the parent is "/TblView/shop/public/", and for a
  // perTable kind under table "orders" it is "/TblView/shop/public/orders/".
  const std::string parent = "/TblView/" + database + "/" + schemaName + "/" + (kind.perTable ? tableName + "/" : "");
  // Entry 0 is not a record. Testing both sizes keeps the index valid if one column comes back
  // shorter or empty.
  for (size_t row = 1; row < oids.size() && row < names.size(); ++row) {
    fillLog().DebugLvl(tag.c_str(), kind.rowLevel, kind.rowLog, names[row].c_str());
    object_prop o;
    o.schemaname = schemaName;
    o.database = database;
    if (kind.setsTable) o.table = tableName;
    o.oid = oids[row];
    o.name = names[row];
    o.type = kind.type;
    // Continuing that example, index "orders_idx" becomes
    // "/TblView/shop/public/orders/orders_idx/#?#?#indx".
    o.metaname = parent + names[row] + "/#?#?#" + kind.tag;
    objects.push_back(o);
  }
  return 0;
}

// Domains are the pg_type rows with typtype 'd'. Of the many columns selected, only oid and
// domname reach the record.
int Postgres_objects::fillDomainsObjects(std::string schemaOid) {
  query =
      "SELECT d.oid, d.typname as domname, d.typbasetype, format_type(b.oid,NULL) as basetype, "
      "pg_get_userbyid(d.typowner) as domainowner, d.typlen, d.typtypmod, d.typnotnull, d.typdefault, d.typndims, "
      "d.typdelim, bn.nspname as basensp, description, (SELECT COUNT(1) FROM pg_type t2 WHERE "
      "t2.typname=d.typname) > 1 AS domisdup, (SELECT COUNT(1) FROM pg_type t3 WHERE t3.typname=b.typname) > 1 AS "
      "baseisdup FROM pg_type d JOIN pg_type b ON b.oid = CASE WHEN d.typndims>0 then d.typelem ELSE "
      "d.typbasetype END JOIN pg_namespace bn ON bn.oid=b.typnamespace LEFT OUTER JOIN pg_description des ON "
      "des.objoid=d.oid WHERE d.typtype = 'd' AND d.typnamespace = " +
      schemaOid + "::oid ORDER BY d.typname;";
  return appendRows(kDomains, "SchemaObjId = %s", schemaOid);
}

// Has its own loop instead of calling appendRows, because each table's record must be followed by
// its constraints, indexes, rules and triggers before the next table is handled. A failure in any
// of these ends the fill with -1 and leaves the records made so far in objects.
int Postgres_objects::fillTableObjects(std::string schemaOid) {
  static const char* const tag = "Postgres_objects::fillTableObjects";
  // The joins are kept to one row per table: objsubid=0 takes the comment on the table and not
  // those on its columns, and contype='p' matches at most one constraint. Loosening either would
  // record a table several times.
  query =
      std::string(
          "SELECT rel.oid, relname, rel.reltablespace AS spcoid, spcname, pg_get_userbyid(relowner) AS relowner, "
          "relacl, relhassubclass, reltuples, description, conname, conkey, EXISTS(select 1 FROM pg_trigger JOIN "
          "pg_proc pt ON pt.oid=tgfoid AND pt.proname='logtrigger' JOIN pg_proc pc ON "
          "pc.pronamespace=pt.pronamespace AND pc.proname='slonyversion' WHERE tgrelid=rel.oid) AS isrepl") +
      (PGCommon::IsOldPGVersion(postgresVersion) ? "" : kFillFactor) +
      " FROM pg_class rel LEFT OUTER JOIN pg_tablespace ta on ta.oid=rel.reltablespace LEFT OUTER JOIN "
      "pg_description des ON (des.objoid=rel.oid AND des.objsubid=0) LEFT OUTER JOIN pg_constraint c ON "
      "c.conrelid=rel.oid AND c.contype='p' WHERE relkind IN ('r','s','t') AND relnamespace = " +
      schemaOid + "::oid ORDER BY relname;";
  fillLog().DebugLvl(tag, 3, "SchemaObjId = %s", schemaOid.c_str());
  if (exepg.postgre_Query(query) == -1) {
    fillLog().DebugLvl(tag, 2, "postgre_exe failed (%s)", query.c_str());
    return -1;
  }
  // Both columns are copied out before the loop, since the per-table fills below overwrite query
  // and run their own statements on the same exepg.
  std::vector<std::string> oids, names;
  exepg.getCol(kTables.oidColumn, oids);
  exepg.getCol(kTables.nameColumn, names);
  static const struct {
    const char* name;
    int (Postgres_objects::*fill)(std::string);
  } fills[] = {
      {"fillConstraintsNames", &Postgres_objects::fillConstraintsNames},
      {"fillIndexesNames", &Postgres_objects::fillIndexesNames},
      {"fillRulesNames", &Postgres_objects::fillRulesNames},
      {"fillTriggersNames", &Postgres_objects::fillTriggersNames},
  };
  for (size_t row = 1; row < oids.size() && row < names.size(); ++row) {
    fillLog().DebugLvl(tag, kTables.rowLevel, kTables.rowLog, names[row].c_str());
    object_prop o;
    o.schemaname = schemaName;
    o.database = database;
    o.oid = oids[row];
    o.name = names[row];
    o.type = kTables.type;
    o.metaname = "/TblView/" + database + "/" + schemaName + "/" + names[row] + "/#?#?#" + kTables.tag;
    objects.push_back(o);
    // Must be set before the per-table fills, which put it in their paths and, for constraints, in
    // the record.
    tableName = names[row];
    // The order here is the order of the records under each table.
    for (const auto& f : fills) {
      if ((this->*f.fill)(oids[row]) != 0) {
        fillLog().DebugLvl(tag, 1, "%s failed", f.name);
        return -1;
      }
    }
  }
  return 0;
}

// Lists the functions that return trigger, which fillFunctionObjects leaves out, so a function is
// recorded under one of the two kinds and not both.
int Postgres_objects::fillTriggerObjects(std::string schemaOid) {
  query = kTriggerFunctionHead + functionFilter(postgresVersion) + " AND pronamespace = " + schemaOid +
          kTriggerFunctionTail;
  return appendRows(kTriggerFunctions, "SchemaObjId = %s", schemaOid);
}

int Postgres_objects::fillTriggerfuntionsObjects(std::string schemaOid) {
  query = kTriggerFunctionHead + functionFilter(postgresVersion) + " AND pronamespace = " + schemaOid +
          kTriggerFunctionTail;
  return appendRows(kTriggerFunctionsOld, "SchemaObjId = %s", schemaOid);
}

// A relation counts as a view if its relkind is 'v' or if it has a rewrite rule for SELECT, which
// is ev_type '1'. The second test also takes in relations of another relkind that are defined by
// such a rule.
int Postgres_objects::fillViewsObjects(std::string schemaOid) {
  query =
      "SELECT c.oid, c.xmin, c.relname, pg_get_userbyid(c.relowner) AS viewowner, c.relacl FROM pg_class c LEFT "
      "OUTER JOIN pg_description des ON (des.objoid=c.oid and des.objsubid=0) WHERE ((c.relhasrules AND (EXISTS ( "
      "SELECT r.rulename FROM pg_rewrite r WHERE ((r.ev_class = c.oid) AND (bpchar(r.ev_type) = '1'::bpchar)) ))) "
      "OR (c.relkind = 'v'::char)) AND relnamespace = " +
      schemaOid + "::oid ORDER BY relname";
  return appendRows(kViews, "SchemaObjId = %s", schemaOid);
}

// The condition typname <> 'trigger' is the counterpart of the one in kTriggerFunctionTail; change
// them together, or functions will be recorded twice or not at all.
int Postgres_objects::fillFunctionObjects(std::string schemaOid) {
  query =
      "SELECT pr.oid, proname, pr.xmin, format_type(TYP.oid, NULL) AS typname, typns.nspname AS typnsp, lanname, "
      "proargnames, pg_get_userbyid(proowner) as funcowner, description FROM pg_proc pr JOIN pg_type typ ON "
      "typ.oid=prorettype JOIN pg_namespace typns ON typns.oid=typ.typnamespace JOIN pg_language lng ON "
      "lng.oid=prolang LEFT OUTER JOIN pg_description des ON des.objoid=pr.oid WHERE " +
      functionFilter(postgresVersion) + " AND pronamespace = " + schemaOid +
      "::oid AND typname <> 'trigger' ORDER BY proname;";
  return appendRows(kFunctions, "SchemaObjId = %s", schemaOid);
}

// Sequences are pg_class rows with relkind 'S', which the table and view statements do not ask for
// by relkind.
int Postgres_objects::fillsequenceObjects(std::string schemaOid) {
  query =
      "SELECT cl.oid, relname, pg_get_userbyid(relowner) AS seqowner FROM pg_class cl LEFT OUTER JOIN "
      "pg_description des ON des.objoid=cl.oid WHERE relkind = 'S' AND relnamespace = " +
      schemaOid + "::oid ORDER BY relname";
  return appendRows(kSequences, "SchemaObjId = %s", schemaOid);
}

// Leaves out domains, which have their own fill, and the row types that PostgreSQL makes for
// tables and similar relations. The join finds a type's relation unless it is a standalone
// composite type (relkind 'c'), and ct.oid IS NULL then keeps just the types where none was found.
// The recorded name is the format_type text, such as "character varying", and not the raw typname.
int Postgres_objects::fillTypeObjects(std::string schemaOid) {
  // The C++ escapes send \\_% to the server, and the E'' literal reduces it to the pattern \_%,
  // meaning names that begin with a real underscore, as array types usually do. Without the
  // backslash, _ would match any character and every type would be dropped.
  query = std::string(
              "SELECT t.oid, format_type(t.oid, null) FROM pg_type t LEFT OUTER JOIN pg_type e ON e.oid=t.typelem "
              "LEFT OUTER JOIN pg_class ct ON ct.oid=t.typrelid AND ct.relkind <> 'c' WHERE t.typtype != 'd' AND "
              "t.typname ") +
          (PGCommon::IsOldPGVersion(postgresVersion) ? "NOT LIKE '\\\\_%'" : "NOT LIKE E'\\\\_%'") +
          " AND t.typnamespace = " + schemaOid + "::oid AND ct.oid IS NULL ORDER BY t.typname";
  fillLog().Debug("Postgres_objects::fillTypeObjects", "Executing query %s", query.c_str());
  return appendRows(kTypes, "SchemaObjId = %s", schemaOid);
}

// Needs two statements, since key constraints are reached through pg_index and foreign keys have
// no index of their own. Both use kConstraints, so their records differ only in where the oid
// comes from: the first gives the oid of the backing index, the second that of the pg_constraint
// row.
int Postgres_objects::fillConstraintsNames(std::string tableOid) {
  // Primary-key and unique constraints, found by the index that backs them.
  query =
      "SELECT DISTINCT ON(cls.relname) cls.oid, cls.relname as idxname FROM pg_index idx JOIN pg_class cls ON "
      "cls.oid=indexrelid JOIN pg_class tab ON tab.oid=indrelid LEFT OUTER JOIN pg_tablespace ta on "
      "ta.oid=cls.reltablespace JOIN pg_namespace n ON n.oid=tab.relnamespace JOIN pg_am am ON am.oid=cls.relam LEFT "
      "JOIN pg_depend dep ON (dep.classid = cls.tableoid AND dep.objid = cls.oid AND dep.refobjsubid = '0') LEFT "
      "OUTER JOIN pg_constraint con ON (con.tableoid = dep.refclassid AND con.oid = dep.refobjid) LEFT OUTER JOIN "
      "pg_description des ON des.objoid=cls.oid LEFT OUTER JOIN pg_description desp ON (desp.objoid=con.oid AND "
      "desp.objsubid = 0) WHERE indrelid = " +
      tableOid + "::oid AND (contype='p' OR contype='u') ";
  // If this fails the foreign keys are not tried; if only the second statement fails, the key
  // constraints are already in objects.
  if (appendRows(kConstraints, "tableObjId = %s", tableOid) != 0) return -1;
  // Foreign keys.
  query =
      "SELECT ct.oid, conname FROM pg_constraint ct JOIN pg_class cl ON cl.oid=conrelid JOIN pg_namespace nl ON "
      "nl.oid=cl.relnamespace JOIN pg_class cr ON cr.oid=confrelid JOIN pg_namespace nr ON nr.oid=cr.relnamespace "
      "LEFT OUTER JOIN pg_description des ON des.objoid=ct.oid WHERE contype='f' AND conrelid = " +
      tableOid + "::oid ORDER BY conname";
  return appendRows(kConstraints, "tableObjId = %s", tableOid);
}

// Lists the indexes that back no constraint. The condition conname IS NULL holds where the outer
// join through pg_depend found no constraint, so a primary key's index shows up once, as a
// constraint, and not again here.
int Postgres_objects::fillIndexesNames(std::string tableOid) {
  // The fillfactor column is added only when the server is not an old version. It goes last, so
  // oid and idxname stay at columns 0 and 1.
  query =
      std::string(
          "SELECT DISTINCT ON(cls.relname) cls.oid, cls.relname as idxname, indrelid, indkey, indisclustered, "
          "indisunique, indisprimary, n.nspname, indnatts, cls.reltablespace AS spcoid, spcname, tab.relname as "
          "tabname, indclass, con.oid AS conoid, CASE contype WHEN 'p' THEN desp.description WHEN 'u' THEN "
          "desp.description ELSE des.description END AS description, pg_get_expr(indpred, indrelid, true) as "
          "indconstraint, contype, condeferrable, condeferred, amname") +
      (PGCommon::IsOldPGVersion(postgresVersion) ? "" : kIndexFillFactor) +
      " FROM pg_index idx JOIN pg_class cls ON cls.oid=indexrelid JOIN pg_class tab ON tab.oid=indrelid LEFT OUTER "
      "JOIN pg_tablespace ta on ta.oid=cls.reltablespace JOIN pg_namespace n ON n.oid=tab.relnamespace JOIN pg_am "
      "am ON am.oid=cls.relam LEFT JOIN pg_depend dep ON (dep.classid = cls.tableoid AND dep.objid = cls.oid AND "
      "dep.refobjsubid = '0') LEFT OUTER JOIN pg_constraint con ON (con.tableoid = dep.refclassid AND con.oid = "
      "dep.refobjid) LEFT OUTER JOIN pg_description des ON des.objoid=cls.oid LEFT OUTER JOIN pg_description desp "
      "ON (desp.objoid=con.oid AND desp.objsubid = 0) WHERE indrelid = " +
      tableOid + "::oid AND conname IS NULL ORDER BY cls.relname;";
  return appendRows(kIndexes, "tableObjId = %s", tableOid);
}

// Rules are found by ev_class, the relation they are defined on, and are recorded under that
// table.
int Postgres_objects::fillRulesNames(std::string tableOid) {
  query =
      "SELECT rw.oid, rulename, relname, nspname FROM pg_rewrite rw JOIN pg_class cl ON cl.oid=rw.ev_class JOIN "
      "pg_namespace nsp ON nsp.oid=cl.relnamespace LEFT OUTER JOIN pg_description des ON des.objoid=rw.oid WHERE "
      "ev_class = " +
      tableOid + " ORDER BY rw.rulename;";
  return appendRows(kRules, "tableObjId = %s", tableOid);
}

// Internal triggers, such as those PostgreSQL creates to enforce foreign keys, are left out. The
// column that marks them depends on the server: tgisinternal from 9, tgisconstraint before.
int Postgres_objects::fillTriggersNames(std::string tableOid) {
  query = std::string(
              "SELECT t.oid, tgname, t.xmin, relname, nspname, des.description, l.lanname FROM pg_trigger t JOIN "
              "pg_class cl ON cl.oid=tgrelid JOIN pg_namespace na ON na.oid=relnamespace LEFT OUTER JOIN "
              "pg_description des ON des.objoid=t.oid LEFT OUTER JOIN pg_proc p ON p.oid=t.tgfoid LEFT OUTER JOIN "
              "pg_language l ON l.oid=p.prolang WHERE ") +
          (triggersHaveInternalFlag(postgresVersion) ? "NOT tgisinternal" : "NOT tgisconstraint") +
          " AND tgrelid = " + tableOid + "::oid ORDER BY tgname";
  const int rc = appendRows(kTriggers, "tableObjId = %s", tableOid);
  // The version is logged on failure because it decided which column the statement names, so a
  // misread version would show up here.
  if (rc != 0) fillLog().DebugLvl("Postgres_objects::fillTriggersNames", 1, "postgresVersion is %s",
                                  postgresVersion.c_str());
  return rc;
}

int Postgres_objects::fillInheritanceNames(std::string) {
  static const char* const tag = "Postgres_objects::fillInheritanceNames";
  if (!runQuery(tag, 1)) return -1;
  std::vector<std::string> oids, names;
  exepg.getCol(0, oids);
  exepg.getCol(1, names);
  for (size_t row = 1; row < oids.size() && row < names.size(); ++row) {
    fillLog().DebugLvl(tag, 2, "Constraint = %s", names[row].c_str());
    object_prop o;
    o.oid = oids[row];
    o.name = names[row];
    o.type = pgobj::kConstraint;
    objects.push_back(o);
  }
  return 0;
}
