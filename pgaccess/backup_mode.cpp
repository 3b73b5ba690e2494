// The backup mode of a PostgreSQL server and the files its end hands back.

#include "pgaccess/backup_mode.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "pgaccess/execute_postgre.h"
#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/postgres.h"

namespace {

// The first row's value of column `column` of the statement `sql`. False
// when the statement fails or gives no row.
bool firstValue(ExecutePostgre& exepg, const std::string& sql, int column, std::string& value) {
  // The Query must come first because getCol reads the result that postgre_Query leaves in
  // `exepg`.
  if (exepg.postgre_Query(sql) != 0) return false;
  std::vector<std::string> values;
  exepg.getCol(column, values);
  // Index 0 holds a placeholder, so one row with "0/3000028" gives two entries and the value sits
  // at index 1. No rows gives size 1 and a column out of range gives size 0; both fail here and
  // leave `value` untouched.
  if (values.size() < 2) return false;
  value = values[1];
  return true;
}

// The file takes the owner in `owner` and mode 0600, so a server running as that user can read it
// even when this process runs as another. The helper reports a negative errno, hence the sign
// changes.
CWuError writeOwnedFile(qx::HeldFolder& dataDir, const char* name, const std::string& text, const struct stat& owner) {
  const int rc = dataDir.replaceFile(name, text, qx::NewFile::ownedLike(owner, 0600));
  if (rc != 0)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "Cannot write [%s]: %s", dataDir.pathOf(name).c_str(),
                                   strerror(-rc));
  return CWuError::Success();
}

}  // namespace

namespace pgbackupmode {

// "14" takes the older pair of functions, "15" and "16" the newer pair. From 15 on, start and stop
// must run on the same connection.
bool belongsToSession(const std::string& version) { return PGCommon::PGMajorCompareVersion(version, "15", ".") >= 0; }

std::string startStatement(const std::string& label, const std::string& version) {
  // The `true` asks for an immediate checkpoint, so the call does not wait for a spread one.
  if (belongsToSession(version)) return "select pg_backup_start(" + PGCommon::QuoteLiteral(label) + ", true);";
  return "select pg_start_backup(" + PGCommon::QuoteLiteral(label) + ");";
}

std::string stopStatement(const std::string& version) {
  if (belongsToSession(version)) return "select lsn, labelfile, spcmapfile from pg_backup_stop();";
  return "select pg_stop_backup();";
}

int start(ExecutePostgre& exepg, const std::string& label, const std::string& version, std::string& location) {
  return firstValue(exepg, startStatement(label, version), 0, location) ? 0 : -1;
}

int stop(ExecutePostgre& exepg, const std::string& version, PgBackupStop& out) {
  if (exepg.postgre_Query(stopStatement(version)) != 0) return -1;
  std::vector<std::string> row;
  exepg.getRow(0, row);
  // Index 0 is the placeholder, so the location is at 1, the label at 2 and the tablespace map at
  // 3. `out` is assigned only after success.
  if (row.size() < 2) return -1;
  PgBackupStop result;
  result.location = row[1];
  if (belongsToSession(version) && row.size() >= 4) {
    result.labelFile = row[2];
    result.tablespaceMap = row[3];
  }
  out = result;
  return 0;
}

int walFileName(ExecutePostgre& exepg, const std::string& location, const std::string& version, std::string& name) {
  return firstValue(exepg, PGCommon::GetQueryForXLogFileName(location, version), 0, name) ? 0 : -1;
}

CWuError writeLabelFiles(const std::string& dataDir, const PgBackupStop& stop) {
  // An older server leaves this text empty, because stop fills it only for session backups.
  if (stop.labelFile.empty()) return CWuError::Success();
  qx::HeldFolder folder;
  struct stat owner;
  int held = folder.hold(dataDir);
  if (held == 0) held = folder.status(owner);
  if (held != 0)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -held, "Cannot stat the data directory [%s]: %s",
                                   dataDir.c_str(), strerror(-held));
  CWuError rc = writeOwnedFile(folder, "backup_label", stop.labelFile, owner);
  if (rc.IsError() || stop.tablespaceMap.empty()) return rc;
  return writeOwnedFile(folder, "tablespace_map", stop.tablespaceMap, owner);
}

}  // namespace pgbackupmode
