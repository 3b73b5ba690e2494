#pragma once
// postgresRestoreObjects: an object-level restore of one database from a
// custom-format dump. The dump's table of contents is listed, filtered down
// to the entries of the wanted objects, the target database is recreated
// and pg_restore restores the filtered list.
//
// Use: init, addObjects for every wanted object, getObjectsList (or
// setObjectsListfile), setObjectsList, RestoreObjects.
//
// Client tools run from argument vectors, without a shell, and reach the
// server by port (host and socket directory from the environment); the
// password, when one was given, goes to them as PGPASSWORD.

#include <list>
#include <string>
#include <vector>

#include "pgaccess/parse_selected_items.h"

// One entry line of a table of contents.
struct DBObject {
  std::string type;    // the entry keyword, with its trailing blank ("TABLE ")
  std::string name;    // second word after the keyword
  std::string schema;  // first word after the keyword
  std::string owner;   // third word after the keyword, when followed by a blank
  std::string line;    // the whole line
};

class postgresRestoreObjects {
 public:
  postgresRestoreObjects() {}
  postgresRestoreObjects(const postgresRestoreObjects&) = delete;
  postgresRestoreObjects& operator=(const postgresRestoreObjects&) = delete;

  // Stores the values; the table of contents goes to listDir/ObjectsList
  // and the filtered list to listDir/ObjectsListEdit. Returns 0.
  int init(std::string libPath, std::string password, std::string binPath, std::string user, std::string host,
           std::string port, std::string database, std::string dumpFile, std::string listDir,
           std::string serverVersion);
  // Names another table of contents (stored in any case). 0; -1 when the
  // file does not exist.
  int setObjectsListfile(std::string path);
  // The filtered list's path. Returns 0.
  int getEditObjectListfile(std::string& path);
  // Adds a wanted object. Returns 0.
  int addObjects(object_type object);
  // Writes the dump's table of contents into ObjectListFile. 0, or -1 when
  // pg_restore fails.
  int getObjectsList();
  // Writes NeededObjectListfile: the comment lines of the table of
  // contents, and each entry line once for every rule and wanted object it
  // matches: a function of the wanted name and schema; a wanted schema
  // (not "public") that the target database lacks; an entry of the wanted
  // schema and name (so a table keeps its data, constraints and defaults).
  // Entry lines without a known keyword are dropped. Empties the wanted
  // objects and the parsed entries when done. 0; -1 when a file cannot be
  // opened or written, or a schema query fails (wanted objects kept).
  int setObjectsList();
  // Recreates the target database (failures of dropdb and createdb are not
  // fatal: the target keeps its other objects) and restores the filtered
  // list into it. 0; -1 when the filtered list cannot be read or pg_restore
  // fails.
  int RestoreObjects();
  // Runs one command: its words as a shell would split a simple command,
  // nothing expanded, no shell run. 0, or -1 when it cannot be split or
  // run, or fails.
  int execute(std::string command);
  // Runs an argument vector. 0, or -1 when it cannot be run or fails.
  int execute(const std::vector<std::string>& argv);

  std::string libPath;
  std::string password;
  std::string binPath;
  std::string user;
  std::string host;
  std::string port;
  std::string database;
  std::string dumpFile;
  std::string listDir;
  std::string ObjectListFile;
  std::string NeededObjectListfile;
  std::string serverVersion;
  std::list<object_type> ObjectsToRestore;
  std::vector<DBObject> tocEntries;

 private:
  // Whether the target database has schema `name`: 1 present, 0 absent (or
  // the database cannot be connected to), -1 when the query fails.
  int schemaPresent(const std::string& name);
  // The tool in binPath with the user and port options.
  std::vector<std::string> toolArgs(const char* tool) const;
};
