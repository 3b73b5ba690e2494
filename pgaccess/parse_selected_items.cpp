// Parse_selectedItems: selected browse paths to wanted objects, with the
// target database's schemas checked and existing objects dropped.

#include "pgaccess/parse_selected_items.h"

#include "pgaccess/postgres_schema_query.h"
#include "qx/event.h"
#include "qx/postgres.h"
#include "qx/strings.h"

// Turns the browse paths a user selected into the list of objects to restore and prepares the
// target database for them. addGUIitems queues the paths, parse splits each one by the rule of its
// closing tag into ObjectsVec, and getobjects picks the items of one database, looks for their
// schemas and drops the objects in the way. setDb has to run before getobjects, as it opens the
// connection and sets the server version used there. The member `missing` carries the outcome of
// the connection and of the schema lookup between these steps.
int LangInstallFlag = 0;

namespace {

// What a browse-path tag gives: the restore type and which path components
// (0-based, after the leading "/"; -1 for none) hold the schema, the table
// and the name. The database is always component 1.
struct TagRule {
  // Compared as a whole with the last component of the path.
  const char* tag;
  const char* type;
  int schema;
  int table;
  int name;
  // Used in log lines only.
  const char* logWord;
};

// Objects that stand directly in a schema have table and name both at 3; those that belong to a
// table have their own name at 4. The path "/x/sales/public/orders/pk/" followed by the constraint
// tag gives schema "public", table "orders" and name "pk".
const TagRule kTagRules[] = {
    {"#?#?#tabl", "TABLE", 2, 3, 3, "table"},
    {"#?#?#view", "VIEW", 2, 3, 3, "View"},
    {"#?#?#trfn", "FUNCTION", 2, 3, 3, "trigger funtion"},
    {"#?#?#seqc", "SEQUENCE", 2, 3, 3, "sequence"},
    {"#?#?#func", "FUNCTION", 2, 3, 3, "function"},
    {"#?#?#domn", "DOMAIN", 2, 3, 3, "domain"},
    {"#?#?#cons", "CONSTRAINT", 2, 3, 4, "constraint"},
    {"#?#?#trig", "TRIGGER", 2, 3, 4, "trigger"},
    {"#?#?#rule", "RULE", 2, 3, 4, "rule"},
    {"#?#?#indx", "INDEX", 2, 3, 4, "index"},
    {"#?#?#schm", "SCHEMA", 2, -1, 2, "Schema"},
    {"#?#?#dbnm", "DATABASE", -1, -1, 1, "database"},
    {"#?#?#type", "TYPE", 2, 3, 3, "user defined type"},
};

// The result points into the static table and must not be freed; it is null for an unknown tag.
const TagRule* ruleFor(const std::string& tag) {
  for (const auto& rule : kTagRules)
    if (tag == rule.tag) return &rule;
  return nullptr;
}

// Component i, or "" for -1.
std::string component(const std::vector<std::string>& parts, int i) { return i < 0 ? std::string() : parts[i]; }

// Whether the drop that makes room for a restored object applies to it.
bool droppedBeforeRestore(const std::string& type) {
  // Dropping a table also removes its indexes, triggers, rules and constraints, so those need no
  // drop of their own.
  return type == "TABLE" || type == "VIEW" || type == "DOMAIN" || type == "SEQUENCE";
}

}  // namespace

Parse_selectedItems::Parse_selectedItems() : missing(0) {}

// The path is only stored here; a malformed one is noticed and passed over in parse.
int Parse_selectedItems::addGUIitems(std::string path) {
  EvEvent().Debug("Parse_selectedItems::addGUIitems", " %s ", path.c_str());
  GUI_seleted_list.push_back(std::move(path));
  return 0;
}

// Returns 0 even when the connection fails. That case is kept in `missing`, and getobjects then
// sends no statements and asks for the schemas to be created as well.
int Parse_selectedItems::setDb(std::string libPath_, std::string binPath_, std::string user_, std::string password_,
                               std::string database_, std::string host_, std::string port_,
                               std::string serverVersion_) {
  static const char* const tag = "Parse_selectedItems::setDb";
  EvEvent log;
  log.Debug(tag, "exepg.init database1 = %s", database_.c_str());
  missing = 0;
  LangInstallFlag = 0;
  // The texts are passed as copies because they are moved into the members below; moving them
  // first would connect with empty settings.
  if (exepg.init(libPath_, binPath_, user_, password_, database_, host_, port_) != 0) {
    log.Debug(tag, "exepg.init failed this database may not be existing");
    missing = 1;
    LangInstallFlag = 1;
  }
  libPath = std::move(libPath_);
  binPath = std::move(binPath_);
  user = std::move(user_);
  password = std::move(password_);
  database = std::move(database_);
  host = std::move(host_);
  port = std::move(port_);
  serverVersion = std::move(serverVersion_);
  return 0;
}

// Adds to ObjectsVec without clearing it, so a second call over the same list would enter every
// item twice. Paths that cannot be used are skipped, and the result is still 0.
int Parse_selectedItems::parse() {
  static const char* const tag = "Parse_selectedItems::parse";
  EvEvent log;
  for (const auto& path : GUI_seleted_list) {
    log.Debug(tag, "GUI_seleted_list[%s][%ld]", path.c_str(), static_cast<long>(GUI_seleted_list.size()));
    // A lone "/" has nothing behind it to split, and the rules count components from the one after
    // the leading "/".
    if (path.size() <= 1 || path[0] != '/') continue;
    std::vector<std::string> parts;
    FXString::Split(path.substr(1), "/", parts, true);
    const TagRule* rule = ruleFor(parts.back());
    if (!rule) {
      log.Debug(tag, "unknown type");
      continue;
    }
    // Every component the tag needs must come before the tag itself.
    const int last = static_cast<int>(parts.size()) - 1;
    // "/x/sales/public/" with the table tag has the tag at 3, where the table's name should be,
    // and is skipped. An index of -1 passes, as that part is not needed.
    if (last <= 1 || rule->schema >= last || rule->table >= last || rule->name >= last) {
      log.Debug(tag, "incomplete %s path [%s]", rule->logWord, path.c_str());
      continue;
    }
    log.Debug(tag, "%s", rule->logWord);
    Item_prop item;
    item.databasename = parts[1];
    // A database item gets an empty schema and table here; a schema item has its own name in both
    // schema and name.
    item.schema = component(parts, rule->schema);
    item.table = component(parts, rule->table);
    item.name = component(parts, rule->name);
    item.type = rule->type;
    item.path = path;
    ObjectsVec.push_back(item);
    dblist.push_back(item.databasename);
  }
  dblist.unique();
  log.Debug(tag, " dblist");
  for (const auto& db : dblist) log.Debug(tag, " dn = %s", db.c_str());
  for (const auto& item : ObjectsVec)
    log.Debug(tag, "ObjectsVec %s %s %s %s %s %s", item.databasename.c_str(), item.schema.c_str(), item.table.c_str(),
              item.name.c_str(), item.type.c_str(), item.path.c_str());
  return 0;
}

// Appends to `out` and to dbObjects without clearing either. After -1, `out` still holds the
// entries added so far, including the one that failed.
int Parse_selectedItems::getobjects(std::string db, std::vector<object_type>& out, bool leaveExisting) {
  static const char* const tag = "Parse_selectedItems::getobjects";
  EvEvent log;
  log.Debug(tag, "databasename = %s", db.c_str());
  const bool oldServer = PGCommon::IsOldPGVersion(serverVersion);
  for (const auto& item : ObjectsVec) {
    log.Debug(tag, "The exist entries %s %s %s %s %s [%s]", item.databasename.c_str(), item.schema.c_str(),
              item.table.c_str(), item.name.c_str(), item.type.c_str(), item.path.c_str());
    log.Debug(tag, "ObjectsVec[i].databasename = [%s] databasename = [%s]", item.databasename.c_str(), db.c_str());
    // A database item names no object inside the database, so it adds nothing to the list.
    if (item.type == "DATABASE" || item.databasename != db) continue;
    dbObjects.push_back(item);
    out.push_back({item.name, item.type, item.schema});

    // With `missing` at 1 from a failed connection there is nothing to query.
    if (missing != 1) {
      const std::string sql = PostgresSchemaQuery(serverVersion);
      if (exepg.postgre_Query(sql) != 0) {
        log.Debug(tag, "postgre_exe failed (%s)", sql.c_str());
        return -1;
      }
      std::vector<std::string> row, names, oids;
      // The values are copied out at once, because the drop below replaces the result they come
      // from.
      exepg.getRow(0, row);
      exepg.getCol(1, names);
      exepg.getCol(2, oids);
      log.Debug(tag, "size Col = %ld size Row = %ld", static_cast<long>(oids.size()), static_cast<long>(row.size()));
      // Index 0 is the placeholder. With schemas "public" and "app" and an item in "app", the
      // first round sets `missing` to 1 and the second finds the match, sets it back to 0 and
      // stops.
      for (size_t i = 1; i < oids.size() && i < names.size(); ++i) {
        missing = 1;
        log.Debug(tag, "Schema = %s %s", names[i].c_str(), item.schema.c_str());
        if (names[i] == item.schema) {
          missing = 0;
          break;
        }
      }
    }
    if (missing != 0) {
      // The schema has to be created too, and nothing in it can need dropping. Two items of the
      // same absent schema give two such entries.
      out.push_back({item.schema, "SCHEMA", item.schema});
      continue;
    }
    // An existing object stays when the caller asks for it, when the server counts as old, or when
    // its type is not among the dropped ones.
    if (leaveExisting || oldServer || !droppedBeforeRestore(item.type)) continue;
    log.Debug(tag, "drop %s IF EXISTS %s.%s;", item.type.c_str(), item.schema.c_str(), item.name.c_str());
    // Both identifiers are quoted, so "MixedCase" drops that object and no
    // other.
    const std::string drop = "drop " + item.type + " IF EXISTS " + PGCommon::QuoteIdentifier(item.schema) + "." +
                             PGCommon::QuoteIdentifier(item.name) + ";";
    // IF EXISTS makes an absent object a success. There is no CASCADE, so the server refuses while
    // other objects depend on this one, which is what the message tells the user.
    if (exepg.postgre_Query(drop) != 0) {
      const std::string reason = "Failed to drop " + item.type + " - " + item.schema + "." + item.name +
                                 ". Please make sure all dependent objects associated with this " + item.type +
                                 " is selected for restore.";
      PGLastError(reason.c_str());
      log.Debug(tag,
                "postgre_exe failed (%s), we are trying to delete existing objects this is not a fatal error, but "
                "user has to work on this error",
                drop.c_str());
      return -1;
    }
  }
  for (const auto& item : dbObjects)
    log.Debug(tag, "DBs %s \t%s %s %s %s %s", item.databasename.c_str(), item.schema.c_str(), item.table.c_str(),
              item.name.c_str(), item.type.c_str(), item.path.c_str());
  return 0;
}
