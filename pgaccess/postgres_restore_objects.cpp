// postgresRestoreObjects: the table of contents of a dump, the commands
// that recreate the target database and restore the filtered list.

#include "pgaccess/postgres_restore_objects.h"

#include <unistd.h>

#include "pgaccess/tool_command.h"
#include "qx/event.h"
#include "qx/files.h"
#include "qx/postgres.h"

// Restores a chosen part of a custom-format dump by running the PostgreSQL client tools. init
// comes first: it stores the connection values and derives both list paths from listDir, which the
// other methods rely on. getObjectsList writes the dump's table of contents to ObjectListFile.
// RestoreObjects drops and creates the database, then restores the entries named in
// NeededObjectListfile, the path that getEditObjectListfile gives out, so that file must exist by
// then. The tools are started through execute, which takes an argument list and passes the
// password in the environment, not on the command line.
int postgresRestoreObjects::init(std::string libPath_, std::string password_, std::string binPath_, std::string user_,
                                 std::string host_, std::string port_, std::string database_, std::string dumpFile_,
                                 std::string listDir_, std::string serverVersion_) {
  libPath = std::move(libPath_);
  password = std::move(password_);
  binPath = std::move(binPath_);
  user = std::move(user_);
  host = std::move(host_);
  port = std::move(port_);
  database = std::move(database_);
  dumpFile = std::move(dumpFile_);
  listDir = std::move(listDir_);
  serverVersion = std::move(serverVersion_);
  ObjectListFile = listDir + "/" + "ObjectsList";
  NeededObjectListfile = listDir + "/" + "ObjectsListEdit";
  EvEvent().Debug("postgresRestoreObjects::init", "dump [%s] into database [%s], lists in [%s]", dumpFile.c_str(),
                  database.c_str(), listDir.c_str());
  return 0;
}

// Replaces the path set by init, which is also where getObjectsList writes. The new path is kept
// even when the file is absent and -1 is returned.
int postgresRestoreObjects::setObjectsListfile(std::string path) {
  ObjectListFile = std::move(path);
  if (access_utf(ObjectListFile.c_str(), F_OK) != 0) {
    EvEvent().Debug("postgresRestoreObjects::setObjectsListfile", "Object List file = %s does not exists",
                    ObjectListFile.c_str());
    return -1;
  }
  return 0;
}

// Gives the path only; success does not mean that the file exists.
int postgresRestoreObjects::getEditObjectListfile(std::string& path) {
  path = NeededObjectListfile;
  EvEvent().Debug("postgresRestoreObjects::getEditObjectListfile", "NeededObjectListfile = %s",
                  NeededObjectListfile.c_str());
  return 0;
}

int postgresRestoreObjects::addObjects(object_type object) {
  // Logged before the move, after which the name can no longer be relied on.
  EvEvent().Debug("postgresRestoreObjects::addObjects", "str = %s", object.name.c_str());
  ObjectsToRestore.push_back(std::move(object));
  return 0;
}

// Common start of each tool's command, for example {"/opt/pg/bin/dropdb", "-U", "postgres", "-p",
// "5432"}. Separate elements keep a value with spaces in one piece.
std::vector<std::string> postgresRestoreObjects::toolArgs(const char* tool) const {
  return {binPath + "/" + tool, "-U", user, "-p", port};
}

int postgresRestoreObjects::getObjectsList() {
  static const char* const tag = "postgresRestoreObjects::getObjectsList";
  EvEvent log;
  log.Debug(tag, " getObjectsList");
  std::vector<std::string> argv = toolArgs("pg_restore");
  // With --list, pg_restore writes the table of contents to --file and restores nothing. The "--"
  // ends the options, so a dump path starting with a dash is still read as a file name.
  argv.insert(argv.end(), {"-Fc", "--list", "--file=" + ObjectListFile, "--", dumpFile});
  if (execute(argv) != 0) {
    log.Debug(tag, " command = %s failed", pgtool::commandText(argv).c_str());
    return -1;
  }
  return 0;
}

// Turns any nonzero result into -1. What the program printed is captured and logged only on
// failure.
int postgresRestoreObjects::execute(const std::vector<std::string>& argv) {
  static const char* const tag = "postgresRestoreObjects::execute";
  EvEvent log;
  log.Debug(tag, " execute %s", pgtool::commandText(argv).c_str());
  std::string output, error;
  if (PGCommon::RunProgram(argv, pgtool::passwordEnvironment(password), &output, &error) != 0) {
    log.Debug(tag, "[%s] failed command %s", output.c_str(), error.c_str());
    return -1;
  }
  return 0;
}

// Splits the text into arguments and runs them like the other overload. Text that cannot be split,
// or that holds no words, gives -1 and nothing is run.
int postgresRestoreObjects::execute(std::string command) {
  std::vector<std::string> argv;
  if (!PGCommon::SplitCommandLine(command, argv) || argv.empty()) {
    EvEvent().Debug("postgresRestoreObjects::execute", "cannot split command [%s]", command.c_str());
    return -1;
  }
  return execute(argv);
}

int postgresRestoreObjects::RestoreObjects() {
  static const char* const tag = "postgresRestoreObjects::RestoreObjects";
  EvEvent log;
  log.Debug(tag, "RestoreObjects");
  for (const char* tool : {"dropdb", "createdb"}) {
    std::vector<std::string> argv = toolArgs(tool);
    argv.insert(argv.end(), {"--", database});
    // Failure is tolerated: dropdb fails, for instance, when the database does not exist yet. If
    // createdb fails because the database is still there, the restore goes into the existing one.
    if (execute(argv) != 0) {
      const std::string text = pgtool::commandText(argv);
      log.Debug(tag, " command = %s failed", text.c_str());
      log.Debug(tag, " %s is not fatal error", text.c_str());
    }
  }

  std::string listing, error;
  // Logs the list and stops here if it cannot be read, before pg_restore starts.
  if (PGCommon::RunProgram({"cat", "--", NeededObjectListfile}, {}, &listing, &error) != 0) {
    log.Debug(tag, "[%s] failed command %s", listing.c_str(), error.c_str());
    return -1;
  }
  log.Debug(tag, "NeededObjectListfile out = %s", listing.c_str());

  // The database name goes in as a connection-string value: pg_restore
  // reads a --dbname holding "=" as a connection string.
  std::vector<std::string> argv = toolArgs("pg_restore");
  // With --use-list, pg_restore restores just the entries in the list, in the order they appear
  // there.
  argv.insert(argv.end(), {"-Fc", "--use-list=" + NeededObjectListfile,
                           "--dbname=dbname=" + pgtool::connectionValue(database), "--", dumpFile});
  if (execute(argv) != 0) {
    log.Debug(tag, " command = %s failed", pgtool::commandText(argv).c_str());
    return -1;
  }
  return 0;
}
