/*
 * Writes the files a dump job expects from its scan, and reads the size list back. Paths come from
 * the product's own lookup functions, so writer and reader agree on them. One pass over the
 * streams writes each worker's file and gathers the text for the database list and the size list,
 * which are written afterwards.
 */
#include "pgscan.h"

#include <cstdio>

#include "kit.h"
#include "pgconfig.h"
#include "pgserver.h"
#include "qx/postgres.h"
#include "qx/subclient.h"

namespace qxtest {

namespace {

// fclose runs even after a short write, and its result counts because buffered data may fail only
// when flushed there.
bool writeFile(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && written;
}

subclientFiles files(int backupType) {
  subclientFiles f;
  GetSubclientDirAndFiles(kPgHivemarkId, kPgAppId, &f, backupType, nullptr);
  return f;
}

std::string sizesPath(uint64_t jobId) {
  return PGCommon::GetPGJobResultsDir(static_cast<long>(kPgHivemarkId), static_cast<long long>(jobId)) +
         "/PGDBSize.qxf";
}

}  // namespace

// The number goes before the last dot: with 2, "c.x" becomes "c2.x". The base name must therefore
// have an extension.
std::string pgCollectFile(int number, int backupType) {
  const std::string collect = files(backupType).collect;
  if (number == 0) return collect;
  const size_t dot = collect.rfind('.');
  return collect.substr(0, dot) + std::to_string(number) + collect.substr(dot);
}

std::string pgJobResultsDir() { return files(1).subclientDir; }

std::string writePgScanFiles(const PgScanSpec& spec) {
  std::string all = "/\n", sizes;
  for (size_t i = 0; i < spec.streams.size(); ++i) {
    std::string text = "/\n";
    for (const std::string& name : spec.streams[i]) {
      text += name + "\n";
      all += name + "\n";
      std::vector<std::string> rows;
      pgExec("SELECT pg_database_size(datname) FROM pg_database WHERE datname = " + PGCommon::QuoteLiteral(name),
             &rows);
      // A name the server doesn't know gives no row, so it stays in the collect files but gets no
      // size line.
      if (rows.size() == 1) sizes += name + " " + rows[0] + "\n";
    }
    // Stream 0 gets file 1, since number 0 means the subclient's own collect file.
    const std::string path = pgCollectFile(static_cast<int>(i) + 1, spec.backupType);
    if (!writeFile(path, text)) return "cannot write " + path;
  }
  const std::string databases = pgCollectFile(0, spec.backupType) + "PostgreSql";
  if (!writeFile(databases, all)) return "cannot write " + databases;
  if (!writeFile(sizesPath(spec.jobId), sizes)) return "cannot write " + sizesPath(spec.jobId);
  if (!spec.scanFailures.empty()) {
    std::string text;
    for (const std::string& name : spec.scanFailures) text += name + "\n";
    const std::string path = pgJobResultsDir() + "/PGScanFailures.qxf";
    if (!writeFile(path, text)) return "cannot write " + path;
  }
  return "";
}

uint64_t pgScanSizeTotal(uint64_t jobId) {
  uint64_t total = 0;
  for (const std::string& line : lines(readText(sizesPath(jobId)))) {
    // Splitting at the last blank keeps names with blanks intact: "my db 8192" adds 8192. A
    // database listed in two streams counts twice.
    const size_t blank = line.rfind(' ');
    if (blank != std::string::npos) total += std::stoull(line.substr(blank + 1));
  }
  return total;
}

}  // namespace qxtest
