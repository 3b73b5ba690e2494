#pragma once
// What the snapshot-job tests share: a platform root whose application 2:9
// reaches the test server and whose job manager has a management host, the
// job's command line, and readers of what a job handed to the index.

#include <cstdint>
#include <string>
#include <vector>

#include "index_reader.h"
#include "pgbackup/PostGresSnapBackup.h"
#include "pgconfig.h"
#include "qx/journal.h"

namespace pgsnaptest {

// A fresh platform root for snapshot jobs. `instanceExtra`, `appExtra` and
// `subclientExtra` as for qxtest::PgAppConfig.
struct SnapRoot {
  explicit SnapRoot(const std::string& instanceExtra = "", const std::string& appExtra = "",
                    const std::string& subclientExtra = "");
  // Replaces the registry with these "name = value" lines of "PostGres".
  void registry(const std::string& values) const;
  // A property of the instance as stored ("" when absent).
  std::string instanceProperty(const std::string& name) const;

  qxtest::PgAppConfig config;
};

// The command line of snapshot job `jobId` of application 2:9 with the
// given spool wards ("" leaves the option out) and `extra` arguments.
std::vector<std::string> snapArgs(uint64_t jobId, const std::vector<std::string>& extra = {},
                                  const std::string& indexWard = "ward_i", const std::string& dataWard = "ward_d");
// Initialize with that command line.
int initialize(PostGresSnapBackup& job, const std::vector<std::string>& args);

// The last browse-path record the job handed to the index; `found` false
// when there is none.
struct SentPaths {
  bool found = false;
  qxtest::IndexRecord record;
  std::vector<qxtest::BrowseEntry> entries;
  std::vector<std::string> paths() const;
};
SentPaths sentPaths();
// An entry's index metadata, parsed.
qxtest::KitMessage meta(const qxtest::BrowseEntry& entry);

// The job's journal lines of one call.
std::vector<qx::JournalLine> journalCalls(uint64_t jobId, const std::string& call);
// The pending causes raised on the job, each "<code> <first text>".
std::vector<std::string> pendingCauses(uint64_t jobId);

}  // namespace pgsnaptest
