#pragma once
// Test kit: what the scan phase of a PostgreSQL dump job writes before the
// job runs, for the application of pgconfig.h against the test server:
//   - the workers' collect files "<collect base><n>.<ext>" (n from 1), one
//     per stream, each "/" and then its databases, one per line;
//   - the database collect file "<collect file>PostgreSql": "/" and then
//     every database of the job;
//   - "PGDBSize.qxf" in the job's PostgreSQL job-results directory: one
//     "<name> <bytes>" line per database the server has (pg_database_size);
//   - "PGScanFailures.qxf" in the subclient's job-results directory, one
//     name per line, when the scan description lists scan failures.

#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

struct PgScanSpec {
  uint64_t jobId = 1;
  int backupType = 1;
  // The databases of each stream's collect file.
  std::vector<std::vector<std::string>> streams;
  // Databases the scan could not reach; no file when empty.
  std::vector<std::string> scanFailures;
};

// Writes the files. "" on success, else what could not be written.
std::string writePgScanFiles(const PgScanSpec& spec);

// The path of collect file `number` of the application (0: the
// subclient's collect file itself).
std::string pgCollectFile(int number, int backupType = 1);
// The subclient's job-results directory.
std::string pgJobResultsDir();
// The sum of the sizes "PGDBSize.qxf" of the job gives.
uint64_t pgScanSizeTotal(uint64_t jobId);

}  // namespace qxtest
