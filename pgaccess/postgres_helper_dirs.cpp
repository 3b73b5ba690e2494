// PostgresHelperClass: the WAL archive directory check and the list of the
// cluster's directories.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pgaccess/execute_postgre.h"
#include "pgaccess/postgres_helper.h"
#include "pgaccess/postgres_info.h"
#include "qx/event.h"
#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/log.h"
#include "qx/postgres.h"

namespace {

const char* const kValidateTag = "PostgresHelperClass::ValidateWalDirectory";
const char* const kDbDirsTag = "PostgresHelperClass::GetDbDirs";
const char* const kNoPhysicalPath = "Couldn't obtain physical path for symbolic link";

// Logs and records that `path` has no physical path; false.
bool noPhysicalPath(const EvEvent& log, const std::string& path, int rc) {
  log.Error(kDbDirsTag, "Couldn't obtain physical path for path = [%s]", path.c_str());
  log.Error(kDbDirsTag, "Error String:%s", strerror(-rc));
  PGLastError(kNoPhysicalPath);
  return false;
}

// The physical path of a directory the server named, normalised first.
// False (logged and recorded) when it cannot be resolved.
bool physicalPath(const EvEvent& log, std::string path, std::string& physical) {
  PGCommon::FixDirPath(path);
  // The server's account may put links on the way: followed only as far as
  // that account could go (qx/held_folder.h).
  const int rc = qx::heldPhysicalPath(path, physical);
  return rc == 0 || noPhysicalPath(log, path, rc);
}

// The physical path of the tablespace at `location`, of the cluster whose
// data directory is `dataDir` (physical). The location is what the link
// pg_tblspc/<oid> of the data directory says, a link the server's account
// may have put there: it is resolved through that link, judged where it
// stands, so it leads only where whoever could have put it there could go
// (never to a folder of root's the server's account named). A relative
// location names a directory within the data directory.
bool tablespacePath(const EvEvent& log, const std::string& dataDir, const std::string& location,
                    std::string& physical) {
  std::string path = location;
  PGCommon::FixDirPath(path);
  if (!path.empty() && path[0] != '/') {
    const int rc = qx::heldPhysicalPath(dataDir + "/" + path, physical);
    return rc == 0 || noPhysicalPath(log, path, rc);
  }
  const std::string links = dataDir + "/pg_tblspc";
  int rc = qx::heldPhysicalPathOfLinkIn(links, location, physical);
  if (rc == -ENOENT && path != location) rc = qx::heldPhysicalPathOfLinkIn(links, path, physical);
  return rc == 0 || noPhysicalPath(log, path, rc);
}

// Runs `sql` and gives column 0 of its result (index 0: "Dummy").
bool queryColumn(const EvEvent& log, ExecutePostgre& exepg, const std::string& sql, std::vector<std::string>& column) {
  if (exepg.postgre_Query(sql) == -1) {
    log.Error(kDbDirsTag, "postgre_exe failed (%s)", sql.c_str());
    return false;
  }
  exepg.getCol(0, column);
  return true;
}

}  // namespace

int PostgresHelperClass::ValidateWalDirectory(GetPostgresInfo* info) {
  EvDebug log;
  if (!info) return -1;
  ExecutePostgre exepg;
  if (exepg.init(info->datafilePath, info->binaryPath, info->saUser, info->decryptedPassword, info->configFile,
                 info->HostAddr, info->Port) != 0) {
    log.Error(kValidateTag, "ExecutePostgre.init failed.");
    PGLastError("Failed to connect to PostgreSQL server");
    return -1;
  }
  static const char* const kFailedShow = "Failed to run \"show archive_command\" command";
  if (exepg.postgre_Query("show archive_command") != 0) {
    log.Error(kValidateTag, "%s", kFailedShow);
    PGLastError(kFailedShow);
    return -1;
  }
  std::vector<std::string> column;
  exepg.getCol(0, column);
  if (column.size() < 2) return 0;
  const std::string archiveCommand = column[1];

  bool isFile = false;
  CWuError rc = FXPath::DoesPathExist(info->archlogFile, isFile);
  if (rc.IsError()) {
    log.Error(kValidateTag, "Invalid archive log directory [%s]. Got error [%s].", info->archlogFile.c_str(),
              rc.AsString().c_str());
    PGLastError("Invalid archive log directory.");
    return -1;
  }
  if (isFile) {
    log.Error(kValidateTag, "Wal directory [%s] is a file.", info->archlogFile.c_str());
    PGLastError("Wal directory is a file. Please give valid WAL directory name.");
    return -1;
  }
  std::string pattern = info->archlogFile;
  if (pattern.empty() || pattern.back() != '/') pattern += "/";
  pattern += "%f";
  if (archiveCommand.find(pattern) == std::string::npos)
    log.Debug(kValidateTag, "Warning: Unable to find Archive WAL directory [%s] in archive command [%s].",
              info->archlogFile.c_str(), archiveCommand.c_str());
  return 0;
}

int PostgresHelperClass::GetDbDirs(EvEvent* log, ExecutePostgre* exepg, std::vector<std::string>& dirs,
                                   std::string& dataDir) {
  if (!log || !exepg || !exepg->libpq) return -1;

  if (!exepg->libpq->GetServerParameter("data_directory", &dataDir) || dataDir.empty()) {
    log->Error(kDbDirsTag, "Couldn't obtain data_dir");
    return 1;
  }
  std::string physical;
  if (!physicalPath(*log, dataDir, physical)) return 1;
  dataDir = physical;
  dirs.push_back(physical);

  std::vector<std::string> column;
  if (!queryColumn(*log, *exepg, "show server_version", column)) return -1;
  std::string version;
  if (column.size() > 1) {
    version = column[1];
    log->Debug(kDbDirsTag, "Got PostgreSQL version [%s]", version.c_str());
  }
  const std::string tablespaces = PGCommon::PGMajorCompareVersion(version, "9.2", ".") < 0
                                      ? "select distinct spclocation from pg_tablespace;"
                                      : "select distinct pg_tablespace_location(oid) from pg_tablespace;";
  if (!queryColumn(*log, *exepg, tablespaces, column)) return -1;
  for (size_t i = 1; i < column.size(); ++i) {
    if (column[i].empty()) continue;
    std::string location;
    if (!tablespacePath(*log, dataDir, column[i], location)) return 1;
    dirs.push_back(location);
  }
  log->Debug(kDbDirsTag, "DB Dirs size %ld", static_cast<long>(dirs.size()));
  return 0;
}
