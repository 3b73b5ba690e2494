// What the PostgreSQL backup interfaces share: the server connection and
// queries, the collect files they write, and the backup-mode statements.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "postgres/pg_backup_internal.h"
#include "qx/log.h"
#include "qx/pgbackup.h"
#include "qx/platform.h"
#include "qx/postgres.h"
#include "qx/strings.h"

namespace qx {
namespace pgbackup {

// Runs the small steps that both backup start and backup stop depend on. A connection is opened
// first, and the queries then run over it. Entry lists become numbered collect files, and the
// version number selects the start and stop statements. Helpers report failure through an error
// text and their return value, while failed() logs a text, records it as the last error and gives
// callers a null handle to return.
void* failed(const std::string& text) {
  QX_LOG(-1, 0, "%s", text.c_str());
  PGLastError(text.c_str());
  return nullptr;
}

std::unique_ptr<libpqInterface> connect(const ServerAccess& access, std::string& error) {
  try {
    return std::unique_ptr<libpqInterface>(new libpqInterface(access.binaryPath, access.libraryPath, access.database,
                                                              access.user, access.password, access.port, "", "",
                                                              access.hostAddr, "", false));
  } catch (const std::exception& e) {
    error = std::string("cannot connect to the PostgreSQL server: ") + e.what();
  }
  return nullptr;
}

// Keeps only the first column of each row. A query without rows still succeeds, so callers must
// check that values is not empty before they index it.
bool queryColumn(libpqInterface& server, const std::string& sql, std::vector<std::string>& values,
                 std::string& error) {
  values.clear();
  if (!server.ExecQuery(sql)) {
    error = "\"" + sql + "\" failed: " + server.GetLastErrorMessage();
    return false;
  }
  for (int row = 0; row < server.GetNumberOfTuples(); ++row) values.push_back(server.GetValue(row, 0));
  return true;
}

// The -1 for an unreadable version compares below 150000, so it selects the older statements.
int serverVersionNum(libpqInterface& server) {
  std::string value;
  if (!server.GetServerParameter("server_version_num", &value) || value.empty()) return -1;
  return atoi(value.c_str());
}

bool listDatabases(libpqInterface& server, std::vector<std::string>& names, std::string& error) {
  return queryColumn(server, "SELECT datname FROM pg_database WHERE NOT datistemplate ORDER BY datname", names,
                     error);
}

std::string collectFilePath(const std::string& dir, const char* base, int number) {
  return dir + "/" + base + std::to_string(number) + ".qxf";
}

bool writeCollectFiles(const std::string& dir, const char* base, int files, const std::vector<std::string>& paths,
                       std::string& error) {
  std::vector<std::vector<std::string>> dealt(static_cast<size_t>(files));
  // Deals in turn: five paths over two files give the first file paths 0, 2 and 4 and the second 1
  // and 3. files must be at least 1, or the modulo divides by zero.
  for (size_t i = 0; i < paths.size(); ++i) dealt[i % dealt.size()].push_back(paths[i]);
  return writeCollectFiles(dir, base, dealt, error);
}

bool writeCollectFiles(const std::string& dir, const char* base, const std::vector<std::vector<std::string>>& files,
                       std::string& error) {
  // File numbers start at 1, and an empty list still gets its file. A failure leaves the files
  // already written in place.
  for (size_t n = 1; n <= files.size(); ++n) {
    std::string contents;
    for (const std::string& entry : files[n - 1]) contents += encodeEscapeChars(entry) + "\n";
    const std::string path = collectFilePath(dir, base, static_cast<int>(n));
    const int rc = replaceFile(path, contents);
    if (rc != 0) {
      error = "cannot write collect file " + path + ": " + strerror(-rc);
      return false;
    }
  }
  return true;
}

}  // namespace pgbackup

std::string pgBackupStartStatement(int serverVersionNum, const std::string& label) {
  // PostgreSQL 15 renamed these functions. The true asks for a fast checkpoint instead of a spread
  // one.
  const char* function = serverVersionNum >= 150000 ? "pg_backup_start" : "pg_start_backup";
  return std::string("SELECT ") + function + "(" + PGCommon::QuoteLiteral(label) + ", true)";
}

std::string pgBackupStopStatement(int serverVersionNum) {
  return serverVersionNum >= 150000 ? "SELECT lsn, labelfile, spcmapfile FROM pg_backup_stop(true)"
                                    : "SELECT pg_stop_backup()";
}

std::string pgBackupLabelStartFile(const std::string& label) {
  static const char kLine[] = "START WAL LOCATION: ";
  const size_t line = label.find(kLine);
  if (line == std::string::npos) return std::string();
  const size_t end = label.find('\n', line);
  // Cutting at the line's end keeps the searches below from matching text in later label lines.
  const std::string text = label.substr(line, end == std::string::npos ? std::string::npos : end - line);
  const size_t file = text.find("(file ");
  const size_t close = file == std::string::npos ? std::string::npos : text.find(')', file);
  if (close == std::string::npos) return std::string();
  // The 6 skips "(file ". With "START WAL LOCATION: 0/2000028 (file 000000010000000000000002)",
  // file is 30 and close is 60, which leaves the 24-character WAL name.
  return text.substr(file + 6, close - file - 6);
}

}  // namespace qx
