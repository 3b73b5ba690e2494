// PostgreSQL file-system subclients end to end: a data job (two streams, a
// tablespace outside the data directory) and log-only jobs through the host
// program, the log number each hands the next, restarts, set-up failures,
// and a server restored from what the jobs archived.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "PostGresMerrowBase.h"
#include "archive_reader.h"
#include "kit.h"
#include "pg_fs_fixture.h"
#include "pgconfig.h"
#include "pgscan.h"
#include "pgserver.h"
#include "qx/pgbackup.h"
#include "qx/postgres.h"
#include "qx/strings.h"

namespace {

using pgbackuptest::journalCalls;
using pgbackuptest::lastBackupLogNumber;
using pgbackuptest::runFsJob;

const char* const kTable = "qxfs_rows";

// A tablespace in a directory of its own beside the data directory, holding
// the rows table; made once per test binary.
const std::string& tablespaceDir() {
  static std::string dir;
  if (dir.empty()) {
    dir = qxtest::pgServer()->baseDir + "/qxfs_tablespace";
    mkdir(dir.c_str(), 0700);
    qxtest::pgGiveTreeToServer(dir);
    qxtest::pgExec("CREATE TABLESPACE qxfs_ts LOCATION '" + dir + "'");
    qxtest::pgExec(std::string("CREATE TABLE ") + kTable + " (id int PRIMARY KEY, note text) TABLESPACE qxfs_ts");
  }
  return dir;
}

void insertRows(int from, int to) {
  ASSERT_EQ("", qxtest::pgExec(std::string("INSERT INTO ") + kTable + " SELECT g, 'row ' || g FROM generate_series(" +
                               std::to_string(from) + ", " + std::to_string(to) + ") g"));
}

bool isWalFileName(const std::string& name) {
  return name.size() == 24 && name.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The decoded lines of the data job's collect files.
std::vector<std::string> listedItems(int collectFiles) {
  std::vector<std::string> listed;
  for (int n = 1; n <= collectFiles; ++n)
    for (const std::string& line : qxtest::lines(qxtest::readText(qxtest::pgCollectFile(n))))
      listed.push_back(line);  // the test server's paths need no escapes
  return listed;
}

std::string completionStatus(uint64_t jobId) {
  std::string status;
  for (const auto& c : journalCalls(jobId, "complete")) status = c.arg("status") + "," + c.arg("statusFor");
  return status;
}

std::vector<std::string> causes(uint64_t jobId) {
  std::vector<std::string> found;
  for (const auto& c : journalCalls(jobId, "setPendingCause")) found.push_back(c.arg("code") + " " + c.arg("arg1"));
  return found;
}

TEST(PgFsJob, DataJobThenLogJobRestoreEveryCommittedRow) {
  QX_REQUIRE_PGSERVER();
  const std::string tablespace = tablespaceDir();
  insertRows(1, 500);
  pgbackuptest::PgFsRoot root("ArchiveDelete = true\n");
  const uint64_t dataJob = 2601, logJob = 2602;

  const qxtest::ProgramRun data = runFsJob(dataJob, 1, false);
  ASSERT_TRUE(data.exited) << data.output;
  ASSERT_EQ(0, data.status) << data.output;

  // Every entry the interface listed is in the archive, with the label the
  // end of backup mode gave where a restore looks for it.
  const std::string dataDir = [] {
    char real[PATH_MAX];
    return std::string(realpath(qxtest::pgServer()->dataDir.c_str(), real));
  }();
  const auto items = qxtest::readJobItems(dataJob);
  // PostgreSQL items are recorded under "/data".
  std::set<std::string> archived;
  for (const auto& item : items) archived.insert(item.name.substr(0, 5) == "/data" ? item.name.substr(5) : item.name);
  const std::vector<std::string> listed = listedItems(2);
  ASSERT_FALSE(listed.empty());
  for (const std::string& path : listed) EXPECT_EQ(1u, archived.count(path)) << path;
  EXPECT_EQ(1u, archived.count(tablespace)) << "the tablespace directory is copied";
  EXPECT_EQ(1u, archived.count(dataDir + "/backup_label"));
  EXPECT_EQ(1u, archived.count(dataDir + "/tablespace_map"));
  EXPECT_NE(0, access((dataDir + "/backup_label").c_str(), F_OK)) << "the live data directory gets no label";

  const std::string last = lastBackupLogNumber();
  ASSERT_EQ('~', last.empty() ? '\0' : last[0]) << last;
  EXPECT_TRUE(isWalFileName(last.substr(1))) << last;
  for (const auto& item : items) {
    if (item.name == "/data" + dataDir + "/backup_label") {
      EXPECT_EQ(last.substr(1), qx::pgBackupLabelStartFile(item.contents())) << item.contents();
    }
  }
  EXPECT_EQ(0, pgbackuptest::backupConnections(dataJob));
  EXPECT_FALSE(qx::pgBackupHolderAlive(dataJob));

  // Rows committed after the data job reach the restore through the WAL.
  insertRows(501, 900);
  const qxtest::ProgramRun log = runFsJob(logJob, 1, true);
  ASSERT_TRUE(log.exited) << log.output;
  ASSERT_EQ(0, log.status) << log.output;
  const std::string lastLog = lastBackupLogNumber();
  EXPECT_TRUE(isWalFileName(lastLog)) << lastLog;
  EXPECT_GT(lastLog, last.substr(1));
  bool recorded = false;
  for (const auto& blob : journalCalls(logJob, "setXmlBlob"))
    recorded = recorded || blob.arg("blob").find(lastLog) != std::string::npos;
  EXPECT_TRUE(recorded) << "the job's PGSQLBkp record names the last log number";
  // The WAL the job backed up is pruned from the archive directory.
  std::vector<std::string> walItems;
  for (const auto& item : qxtest::readJobItems(logJob)) walItems.push_back(item.name.substr(5));
  ASSERT_FALSE(walItems.empty());
  for (const std::string& path : walItems) {
    if (isWalFileName(path.substr(path.rfind('/') + 1))) {
      EXPECT_NE(0, access(path.c_str(), F_OK)) << path;
    }
  }

  pgbackuptest::RestoredServer restored("qxfs_restore", {tablespace});
  ASSERT_EQ("", restored.extractData(dataJob));
  ASSERT_EQ("", restored.extractWal(logJob));
  ASSERT_EQ("", restored.start());
  std::vector<std::string> rows;
  ASSERT_EQ("", qxtest::pgExecAt(restored.port(), std::string("SELECT count(*), sum(id) FROM ") + kTable, &rows));
  EXPECT_EQ((std::vector<std::string>{"900|405450"}), rows);
}

}  // namespace
