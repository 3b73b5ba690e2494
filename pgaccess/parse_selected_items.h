#pragma once
// Parse_selectedItems: the browse paths a user selected for an object-level
// restore, turned into the wanted objects of each database; the target
// database is checked for the objects' schemas, and existing tables, views,
// domains and sequences that are about to be restored are dropped.
//
// A browse path is "/TblView/<database>/..." ending in a tag component
// "#?#?#" + kind: "/TblView/db/schema/object/#?#?#tabl" (also view, func,
// trfn, seqc, domn, type), "/TblView/db/schema/table/sub/#?#?#cons" (also
// trig, rule, indx), "/TblView/db/schema/#?#?#schm", "/TblView/db/#?#?#dbnm".

#include <list>
#include <string>
#include <vector>

#include "pgaccess/execute_postgre.h"

// One selected browse path.
struct Item_prop {
  std::string databasename;  // second path component
  std::string schema;        // third component
  std::string table;         // fourth: the table of a constraint, trigger, rule or index, else the object
  std::string reserved1;     // not set
  std::string reserved2;     // not set
  std::string name;          // the object's name
  std::string type;          // TABLE, VIEW, FUNCTION, SEQUENCE, DOMAIN, CONSTRAINT, TRIGGER, RULE,
                             // INDEX, SCHEMA, DATABASE or TYPE
  std::string path;          // the whole selected path
};

// One wanted object of a restore; type "SCHEMA" asks for the schema itself.
struct object_type {
  std::string name;
  std::string type;
  std::string schema;
};

// 1 when the last Parse_selectedItems::setDb could not connect to the
// target database, else 0; read by postgresRestoreObjects::setObjectsList.
// One value for the whole process.
extern int LangInstallFlag;

class Parse_selectedItems {
 public:
  Parse_selectedItems();
  Parse_selectedItems(const Parse_selectedItems&) = delete;
  Parse_selectedItems& operator=(const Parse_selectedItems&) = delete;

  // Adds one selected browse path. Returns 0.
  int addGUIitems(std::string path);
  // Connects to the target database and keeps the values. A connection
  // that fails sets `missing` and LangInstallFlag to 1 (the database may
  // not exist yet); otherwise both become 0. Returns 0.
  int setDb(std::string libPath, std::string binPath, std::string user, std::string password, std::string database,
            std::string host, std::string port, std::string serverVersion);
  // Turns the added paths into ObjectsVec (in order) and dblist (the
  // database of each, consecutive repeats removed). Paths that do not
  // begin with "/", end in no known tag or lack a component their tag needs
  // add nothing. Returns 0.
  int parse();
  // Appends to `out` the wanted objects of database `db` (database items
  // excluded), each followed by {schema, "SCHEMA", schema} when its schema
  // is absent from the target. Unless `leaveExisting` (or the server is
  // very old), drops an existing table, view, domain or sequence of the
  // same schema and name. 0; -1 when the schema query or a drop fails (the
  // drop failure recorded with PGLastError; later items not processed).
  // Once a schema was found absent (or setDb could not connect), every
  // later item counts its schema as absent until the next setDb.
  int getobjects(std::string db, std::vector<object_type>& out, bool leaveExisting);

  int missing;
  std::vector<Item_prop> ObjectsVec;
  std::vector<std::string> GUI_seleted_list;
  std::vector<Item_prop> dbObjects;
  std::list<std::string> dblist;
  ExecutePostgre exepg;
  std::string libPath;
  std::string binPath;
  std::string user;
  std::string password;
  std::string host;
  std::string port;
  std::string database;
  std::string serverVersion;
};
