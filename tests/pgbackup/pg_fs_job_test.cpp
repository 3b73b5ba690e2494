// PostgreSQL file-system subclients end to end: a data job (two streams, a
// tablespace outside the data directory) and log-only jobs through the host
// program, the log number each hands the next, restarts, set-up failures,
// and a server restored from what the jobs archived.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "PostGresMerrowBase.h"
#include "archive_reader.h"
#include "index_reader.h"
#include "kit.h"
#include "pg_fs_fixture.h"
#include "pgconfig.h"
#include "pgscan.h"
#include "pgserver.h"
#include "qx/archive.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/pgbackup.h"
#include "qx/postgres.h"
#include "qx/subclient.h"

namespace {

using pgbackuptest::causes;
using pgbackuptest::completionStatus;
using pgbackuptest::journalCalls;
using pgbackuptest::lastBackupLogNumber;
using pgbackuptest::runFsJob;

const char* const kTable = "qxfs_rows";

// A tablespace in a directory of its own beside the data directory, holding
// the rows table, for the life of the object: other tests of the server
// expect no tablespace of ours.
class Tablespace {
 public:
  Tablespace() : m_dir(qxtest::pgServer()->baseDir + "/qxfs_tablespace") {
    qxtest::removeTree(m_dir);
    mkdir(m_dir.c_str(), 0700);
    qxtest::pgGiveTreeToServer(m_dir);
    EXPECT_EQ("", qxtest::pgExec("CREATE TABLESPACE qxfs_ts LOCATION '" + m_dir + "'"));
    EXPECT_EQ("", qxtest::pgExec(std::string("CREATE TABLE ") + kTable +
                                 " (id int PRIMARY KEY, note text) TABLESPACE qxfs_ts"));
  }
  ~Tablespace() {
    qxtest::pgExec(std::string("DROP TABLE IF EXISTS ") + kTable);
    qxtest::pgExec("DROP TABLESPACE IF EXISTS qxfs_ts");
    qxtest::removeTree(m_dir);
  }
  Tablespace(const Tablespace&) = delete;
  Tablespace& operator=(const Tablespace&) = delete;
  const std::string& dir() const { return m_dir; }

 private:
  std::string m_dir;
};

void insertRows(int from, int to) {
  ASSERT_EQ("", qxtest::pgExec(std::string("INSERT INTO ") + kTable + " SELECT g, 'row ' || g FROM generate_series(" +
                               std::to_string(from) + ", " + std::to_string(to) + ") g"));
}

bool isWalFileName(const std::string& name) {
  return name.size() == 24 && name.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The lines of the data job's collect files.
std::vector<std::string> listedItems(int collectFiles) {
  std::vector<std::string> listed;
  for (int n = 1; n <= collectFiles; ++n)
    for (const std::string& line : qxtest::lines(qxtest::readText(qxtest::pgCollectFile(n))))
      listed.push_back(line);  // the test server's paths need no escapes
  return listed;
}

TEST(PgFsJob, DataJobThenLogJobRestoreEveryCommittedRow) {
  QX_REQUIRE_PGSERVER();
  const Tablespace space;
  const std::string& tablespace = space.dir();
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
  // Every worker, the one that backs up the label too, waits at its end
  // once its final status is sent, so that its parent reads it.
  std::vector<qx::LogRecord> records;
  ASSERT_TRUE(qx::readLog(records));
  std::map<int, bool> waited;  // by the pid of each worker that completed its stream
  for (const qx::LogRecord& record : records) {
    if (record.message == "Stream Completed") waited[record.pid] = false;
    if (record.message.compare(0, 44, "Let backupParent drain messages from queue (") == 0 && waited.count(record.pid))
      waited[record.pid] = true;
  }
  EXPECT_LE(2u, waited.size()) << "a data worker and the label's";
  for (const auto& worker : waited) EXPECT_TRUE(worker.second) << "worker " << worker.first;
  // A copy of the label stays for people, and the database list for a
  // restart.
  EXPECT_EQ(0, access((qxtest::pgJobResultsDir() + "/backup_label").c_str(), F_OK));
  const std::vector<std::string> databases = qxtest::lines(qxtest::readText(qxtest::pgJobResultsDir() + "/DbList.qxf"));
  EXPECT_NE(databases.end(), std::find(databases.begin(), databases.end(), "postgres"));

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
  EXPECT_EQ(lastLog, qxtest::readText(qxtest::pgJobResultsDir() + "/LastLogNumber.qxf"));
  // Every archive file of the log job, its workers' too, holds log data (4);
  // those of the data job file data (1).
  std::vector<qx::ArchiveCatalogEntry> catalog;
  ASSERT_TRUE(qx::readArchiveCatalog(catalog));
  std::map<uint64_t, std::set<uint64_t>> dataTypes;
  for (const auto& entry : catalog) dataTypes[entry.jobId].insert(entry.dataType);
  EXPECT_EQ(std::set<uint64_t>{1}, dataTypes[dataJob]);
  EXPECT_EQ(std::set<uint64_t>{4}, dataTypes[logJob]);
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

// The parent's set-up and create-index step of a data job in a child
// process that then ends without the job end, as a parent killed before its
// workers started would: the holder of its backup mode stays. 0, or the
// result of the step that failed.
int initializeInChild(uint64_t jobId) {
  const qxtest::ChildResult result = qxtest::runInChild([&]() {
    PostGresMerrowBase job;
    pgbackuptest::parseParent(job, jobId, 1);
    int rc = pgbackuptest::initializeParent(job);
    if (rc == 0) rc = job.doCreateIndex();
    return rc < 0 ? 200 : rc;
  });
  EXPECT_TRUE(result.exited);
  return result.status == 200 ? -1 : result.status;
}

// The abstract name the holder of `jobId` listens on (without its leading
// NUL), found through the holder's own socket: a holder of another root
// (another test run) may serve the same job id. "" when there is none.
std::string holderSocketName(const qxtest::TempRoot& root, uint64_t jobId) {
  unsigned long long pid = 0;
  const std::string holderFile = qxtest::readText(root.file("postgres/qxbackup_" + std::to_string(jobId) + ".holder"));
  if (sscanf(holderFile.c_str(), "pid %llu", &pid) != 1) return "";
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fds.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      char target[64] = {};
      if (readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
          strncmp(target, "socket:[", 8) == 0)
        inodes.insert(std::string(target + 8, strcspn(target + 8, "]")));
    }
    closedir(dir);
  }
  // Lines of /proc/net/unix: Num RefCount Protocol Flags Type St Inode Path.
  for (const std::string& line : qxtest::lines(qxtest::readText("/proc/net/unix"))) {
    char inode[32] = {}, path[128] = {};
    if (sscanf(line.c_str(), "%*s %*s %*s %*s %*s %*s %31s %127s", inode, path) == 2 && inodes.count(inode) != 0 &&
        strncmp(path, "@qxbackup:", 10) == 0)
      return path + 1;
  }
  return "";
}

// Names of the job's archived items without their "/data" prefix.
std::vector<std::string> archivedPaths(uint64_t jobId) {
  std::vector<std::string> names;
  for (const auto& item : qxtest::readJobItems(jobId)) names.push_back(item.name.substr(5));
  std::sort(names.begin(), names.end());
  return names;
}

std::string realDataDir() {
  char real[PATH_MAX];
  return std::string(realpath(qxtest::pgServer()->dataDir.c_str(), real));
}

std::string logText(const pgbackuptest::PgFsRoot& root) {
  return qxtest::readText(root.job.config.root.file("log/merrow.log"));
}

// The data job deals its files to its streams by size. Two large files
// listed with a small one between them would share a stream if the files
// were dealt in turn; dealt by size, the collect files differ in bytes by at
// most the largest file.
TEST(PgFsJob, CollectFilesOfADataJobDifferInBytesByAtMostTheLargestFile) {
  QX_REQUIRE_PGSERVER();
  const Tablespace space;
  const std::vector<std::pair<std::string, off_t>> made = {
      {space.dir() + "/qxdeal_a", 32 << 20}, {space.dir() + "/qxdeal_b", 1}, {space.dir() + "/qxdeal_c", 32 << 20}};
  for (const auto& file : made) {
    qxtest::writeText(file.first, "");
    ASSERT_EQ(0, truncate(file.first.c_str(), file.second)) << file.first;
  }
  pgbackuptest::PgFsRoot root;
  const qxtest::ProgramRun run = runFsJob(2605, 1, false);
  ASSERT_TRUE(run.exited) << run.output;
  ASSERT_EQ(0, run.status) << run.output;

  uint64_t bytes[2] = {0, 0}, largest = 0;
  std::set<std::string> listed;
  for (int n = 1; n <= 2; ++n)
    for (const std::string& path : qxtest::lines(qxtest::readText(qxtest::pgCollectFile(n)))) {
      EXPECT_TRUE(listed.insert(path).second) << path << " is listed twice";
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      bytes[n - 1] += static_cast<uint64_t>(st.st_size);
      largest = std::max(largest, static_cast<uint64_t>(st.st_size));
    }
  for (const auto& file : made) EXPECT_EQ(1u, listed.count(file.first)) << file.first;
  EXPECT_EQ(uint64_t(32) << 20, largest);
  EXPECT_LE(std::max(bytes[0], bytes[1]) - std::min(bytes[0], bytes[1]), largest)
      << bytes[0] << " and " << bytes[1] << " bytes";
  for (const auto& file : made) unlink(file.first.c_str());  // the rest goes with the tablespace
}

// A restarted data job whose backup mode still holds resumes its collect
// files where the restart string says, and ends the backup with its label.
TEST(PgFsJob, RestartResumesCollectFilesInTheBackupModeOfTheFirstAttempt) {
  QX_REQUIRE_PGSERVER();
  const Tablespace space;
  const std::string label = realDataDir() + "/backup_label";
  const std::string map = realDataDir() + "/tablespace_map";
  for (const bool unfinished : {true, false}) {
    SCOPED_TRACE(unfinished ? "collect file 2 resumes at its offset" : "every collect file done");
    pgbackuptest::PgFsRoot root;
    const uint64_t jobId = unfinished ? 2611 : 2612;
    ASSERT_EQ(0, initializeInChild(jobId));
    ASSERT_TRUE(qx::pgBackupHolderAlive(jobId));

    // Collect file 2 resumes at the first line that begins at or after 4096.
    std::vector<std::string> expected = {label, map};
    std::string restart = "-o 1|-1 -o 2|-1 ";
    if (unfinished) {
      size_t offset = 0;
      std::vector<std::string> rest;
      for (const std::string& line : qxtest::lines(qxtest::readText(qxtest::pgCollectFile(2)))) {
        if (offset >= 4096 && rest.empty()) restart = "-o 1|-1 -o 2|" + std::to_string(offset) + " ";
        if (offset >= 4096) rest.push_back(line);
        offset += line.size() + 1;
      }
      ASSERT_FALSE(rest.empty()) << "collect file 2 is shorter than 4096 bytes";
      expected.insert(expected.end(), rest.begin(), rest.end());
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(0, qx::writeJobState(jobId, "restartString", restart));
    // A restart with nothing left reads the database list of the first
    // attempt for the index: a last line without its line feed is not read.
    const std::string list = qxtest::pgJobResultsDir() + "/DbList.qxf";
    if (!unfinished) qxtest::writeText(list, qxtest::readText(list) + "qxcut");

    const qxtest::ProgramRun run = runFsJob(jobId, 1, false);
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_EQ(expected, archivedPaths(jobId));
    EXPECT_EQ('~', lastBackupLogNumber()[0]) << lastBackupLogNumber();
    EXPECT_EQ(0, pgbackuptest::backupConnections(jobId));
    if (!unfinished) {
      std::vector<qxtest::IndexRecord> records;
      qxtest::readIndexRecords(records);
      std::set<std::string> indexed;
      for (const auto& record : records)
        if (record.type == qx::QX_IDX_BROWSE_PATHS)
          for (const auto& entry : qxtest::browseEntries(record)) indexed.insert(entry.path);
      EXPECT_EQ(1u, indexed.count("/TblView/postgres/#?#?#dbnm"));
      EXPECT_EQ(0u, indexed.count("/TblView/qxcut/#?#?#dbnm"));
    }
  }
}

// A restarted data job whose backup mode is gone copies everything again
// under a new restart string, which the job manager must show within 60
// reads.
TEST(PgFsJob, RestartAfterTheBackupModeEndedConfirmsANewRestartString) {
  QX_REQUIRE_PGSERVER();
  const Tablespace space;
  for (const int staleReads : {59, 60}) {
    SCOPED_TRACE("stale reads " + std::to_string(staleReads));
    pgbackuptest::PgFsRoot root;
    const uint64_t jobId = staleReads == 59 ? 2621 : 2622;
    ASSERT_EQ(0, initializeInChild(jobId));
    // The holder goes with its holder file.
    unlink(root.job.config.root.file("postgres/qxbackup_" + std::to_string(jobId) + ".holder").c_str());
    for (int i = 0; i < 600 && qx::pgBackupHolderAlive(jobId); ++i) usleep(100000);
    ASSERT_FALSE(qx::pgBackupHolderAlive(jobId));
    ASSERT_EQ(0, qx::writeJobState(jobId, "restartString", "-o 1|-1 -o 2|4096 "));
    root.job.config.root.setKnobs("job.restartString.staleReads = " + std::to_string(staleReads) + "\n");

    const qxtest::ProgramRun run = runFsJob(jobId, 1, false);
    ASSERT_TRUE(run.exited) << run.output;
    if (staleReads == 59) {
      EXPECT_EQ(0, run.status) << run.output;
      EXPECT_EQ("-o 1|0 -o 2|0 ", journalCalls(jobId, "setRestartString").at(0).arg("restartString"));
      const std::vector<std::string> archived = archivedPaths(jobId);
      for (const std::string& path : listedItems(2))
        EXPECT_TRUE(std::binary_search(archived.begin(), archived.end(), path)) << path;
      EXPECT_EQ('~', lastBackupLogNumber()[0]) << lastBackupLogNumber();
    } else {
      EXPECT_NE(0, run.status);
      EXPECT_NE(std::string::npos,
                logText(root).find("WARNING: UNABLE TO UPDATE NEW RESTART STRING IN THE JOB MANAGER"));
      EXPECT_EQ("000000010000000000000002", lastBackupLogNumber()) << "a failed job stores nothing";
      EXPECT_EQ(std::vector<std::string>{}, archivedPaths(jobId));
    }
    EXPECT_EQ(0, pgbackuptest::backupConnections(jobId));
  }
}

// Leaves log job `jobId` as its first attempt would for a rerun: its
// collect file names one archived segment of 8 KiB (made in `wal`), with its
// database list and last log number; `unfinished`, the collect file is
// still to be backed up, else it is done. The segment's path.
std::string restartLogJobOfOneSegment(uint64_t jobId, const qxtest::TempDir& wal, bool unfinished) {
  const std::string segment = wal.file("000000010000000000000007");
  qxtest::writeText(segment, std::string(8192, 'w'));
  const std::string dir = qxtest::pgJobResultsDir();
  qxtest::writeText(dir + "/DbList.qxf", "postgres\nqxfs\n");
  qxtest::writeText(dir + "/LastLogNumber.qxf", "000000010000000000000007");
  qxtest::writeText(qxtest::pgCollectFile(1), segment + "\n");
  EXPECT_EQ(0, qx::writeJobState(jobId, "restartString", unfinished ? "-o 1|0 " : "-o 1|-1 "));
  return segment;
}

// A restarted log-only job reuses the collect file, database list and last
// log number of its first attempt. An incremental one with its collect file
// done whose databases are new since the last full backup (none recorded)
// goes on with no collect file to hand out.
TEST(PgFsJob, LogOnlyRestartStoresTheLastLogNumberOfItsFirstAttempt) {
  QX_REQUIRE_PGSERVER();
  const struct {
    const char* name;
    bool unfinished;
    int backupType;
    uint64_t jobId;
  } cases[] = {
      {"collect file done", false, 1, 2631},
      {"collect file unfinished", true, 1, 2632},
      {"incremental, collect file done, new databases", false, 2, 2633},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool unfinished = c.unfinished;
    pgbackuptest::PgFsRoot root;
    qxtest::TempDir wal;
    const uint64_t jobId = c.jobId;
    const std::string segment = restartLogJobOfOneSegment(jobId, wal, unfinished);

    const qxtest::ProgramRun run = runFsJob(jobId, c.backupType, true, 1);
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_EQ("000000010000000000000007", lastBackupLogNumber());
    EXPECT_EQ(unfinished ? std::vector<std::string>{segment} : std::vector<std::string>{}, archivedPaths(jobId));
    if (c.backupType == 2) {
      EXPECT_NE(std::string::npos, logText(root).find("NoOfCollectFiles = 0 ")) << logText(root);
    }
  }
}

TEST(PgFsJob, SetUpFailuresEndTheJobWithoutABackupConnection) {
  QX_REQUIRE_PGSERVER();
  const char* const badWal = "WAL directory is not valid. Please add valid WAL directory in PostgreSQL instance properties";
  const char* const interrupted =
      "Previous FULL backup job was interrupted, LOG ONLY backup cannot be run. Please run a FULL backup";
  const struct {
    const char* name;
    const char* instanceExtra;
    const char* knobs;
    bool quit;
    bool logOnly;
    int backupType;
    int status;
    const char* logged;
    const char* cause;  // text of pending cause 0x5E00000D; "" for none
    const char* completion;  // "status,statusFor" of the last completion
  } cases[] = {
      {"invalid WAL directory", "WALArchiveDir = /nonexistent/qxfs_wal\n", "", false, false, 1, 1, badWal, badWal,
       "2,1"},
      {"data interface refused", "", "PostGreFsBackupInterfaceStart = refuse\n", false, false, 1, 1,
       "Error generating collect file", "The file-system backup interface refused to start", "2,1"},
      {"log interface refused", "", "PostGreLogBackupInterfaceStart = refuse\n", false, true, 1, 1,
       "Error generating collect file", "The log backup interface refused to start", "2,1"},
      // A job asked to quit is not completed.
      {"quit requested", "", "", true, false, 1, 1, "jobControl QuitFlag is ON", "", ""},
      {"incremental log job after an unfinished data job", "LastBackupLogNumber = ~000000010000000000000003\n", "",
       false, true, 2, 1, interrupted, interrupted, "2,2"},
      // The holder began the backup mode, but its start report is unreadable:
      // the start fails and the holder must not hold on.
      {"holder's start report unreadable", "", "pgbackup.holder.report = refuse\n", false, false, 1, 1,
       "Error generating collect file",
       "Could not start the backup mode of the PostgreSQL server: the holder of the backup mode did not start",
       "2,1"},
      // The holder began the backup mode but does not report it within the
      // starter's bound: it is ended the same way.
      {"holder's start report late", "",
       "pgbackup.holder.reportDelaySeconds = 60\npgbackup.holder.startSeconds = 2\n", false, false, 1, 1,
       "did not report its start within 2 s",
       "Could not start the backup mode of the PostgreSQL server: the holder of the backup mode did not report its "
       "start within 2 s",
       "2,1"},
  };
  uint64_t jobId = 2640;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++jobId;
    pgbackuptest::PgFsRoot root(c.instanceExtra);
    root.job.config.root.setKnobs(c.knobs);
    if (c.quit) {
      ASSERT_EQ(0, qx::writeJobState(jobId, "quit", "1"));
    }
    const std::string before = lastBackupLogNumber();

    const qxtest::ProgramRun run = runFsJob(jobId, c.backupType, c.logOnly, 1);
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(c.status, run.status) << run.output;
    EXPECT_NE(std::string::npos, logText(root).find(c.logged));
    const std::vector<std::string> raised = causes(jobId);
    if (*c.cause) {
      EXPECT_NE(raised.end(), std::find(raised.begin(), raised.end(), std::string("0x5E00000D ") + c.cause));
    }
    EXPECT_EQ(c.completion, completionStatus(jobId));
    EXPECT_EQ(before, lastBackupLogNumber());
    EXPECT_EQ(0, pgbackuptest::backupConnections(jobId));
    EXPECT_FALSE(qx::pgBackupHolderAlive(jobId));
    const std::string holderFile = "postgres/qxbackup_" + std::to_string(jobId) + ".holder";
    EXPECT_NE(0, access(root.job.config.root.file(holderFile).c_str(), F_OK)) << "a holder file stays";
  }
}

// A tablespace's location is what the server's account's link says: that
// account points its link at a folder of root's, and the data job takes
// nothing of it: its set-up fails, naming the location.
TEST(PgFsJob, ATablespaceLinkTheServersAccountPointsAtRootsFolderIsNotFollowed) {
  QX_REQUIRE_PGSERVER();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for the server's account";
  const Tablespace space;
  std::vector<std::string> oid;
  ASSERT_EQ("", qxtest::pgExec("SELECT oid FROM pg_tablespace WHERE spcname = 'qxfs_ts'", &oid));
  ASSERT_EQ(1u, oid.size());
  char real[PATH_MAX];
  ASSERT_NE(nullptr, realpath(qxtest::pgServer()->dataDir.c_str(), real));
  const std::string link = std::string(real) + "/pg_tblspc/" + oid[0];
  struct stat server;
  ASSERT_EQ(0, stat(real, &server));
  qxtest::TempDir tmp;
  const std::string rootOnly = tmp.file("rootonly");
  ASSERT_EQ(0, mkdir(rootOnly.c_str(), 0700));
  qxtest::writeText(rootOnly + "/key", "root's key\n");
  ASSERT_EQ(0, chmod((rootOnly + "/key").c_str(), 0600));
  auto pointAt = [&](const std::string& target) {
    return unlink(link.c_str()) == 0 && symlink(target.c_str(), link.c_str()) == 0 &&
           lchown(link.c_str(), server.st_uid, server.st_gid) == 0;
  };
  ASSERT_TRUE(pointAt(rootOnly));
  pgbackuptest::PgFsRoot root("");
  const uint64_t jobId = 2691;
  const qxtest::ProgramRun run = runFsJob(jobId, 1, false, 1);
  ASSERT_TRUE(pointAt(space.dir()));
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(1, run.status) << run.output;
  for (const auto& item : qxtest::readJobItems(jobId)) EXPECT_EQ(std::string::npos, item.name.find(rootOnly));
  EXPECT_NE(std::string::npos, logText(root).find("Couldn't obtain physical path for path = [" + rootOnly + "]"));
  EXPECT_EQ(0, pgbackuptest::backupConnections(jobId));
  EXPECT_FALSE(qx::pgBackupHolderAlive(jobId));
}

// Under a low limit on open files (below the number the log would rather
// take) the job's processes still keep their log away from the descriptors
// they move: the holder's start report reaches the job whole, the job
// succeeds and no backup mode stays held.
TEST(PgFsJob, DataJobUnderALowOpenFileLimitSucceedsAndLeavesNoBackupModeHeld) {
  QX_REQUIRE_PGSERVER();
  pgbackuptest::PgFsRoot root;
  const uint64_t jobId = 2671;
  const qxtest::ChildResult child = qxtest::runInChild([&] {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 101;
    if (!qxtest::closeInheritedAndLimitOpenFiles(std::min<rlim_t>(limit.rlim_cur, 256), limit.rlim_max)) return 102;
    const qxtest::ProgramRun run = runFsJob(jobId, 1, false);
    if (!run.exited || run.status != 0) fprintf(stderr, "%s\n", run.output.c_str());
    return run.exited ? run.status : 103;
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(0, child.status) << "the job failed (its output is above)";
  EXPECT_EQ('~', lastBackupLogNumber()[0]) << lastBackupLogNumber();
  EXPECT_EQ(0, pgbackuptest::backupConnections(jobId));
  EXPECT_FALSE(qx::pgBackupHolderAlive(jobId));
}

// The pgbench tables in the server's default database for the life of the
// object.
class PgbenchTables {
 public:
  PgbenchTables() { problem = pgbench({"-i", "-s", "1", "-q"}); }
  ~PgbenchTables() {
    qxtest::pgExec("DROP TABLE IF EXISTS pgbench_accounts, pgbench_branches, pgbench_history, pgbench_tellers");
  }
  PgbenchTables(const PgbenchTables&) = delete;
  PgbenchTables& operator=(const PgbenchTables&) = delete;

  // Runs pgbench with `args` against the server: "" or its output.
  static std::string pgbench(std::vector<std::string> args) {
    const qxtest::PgServer& s = *qxtest::pgServer();
    std::vector<std::string> argv = {s.binDir + "/pgbench", "-h", s.host, "-p", s.port, "-U", s.user};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(s.database);
    std::string output;
    return qxtest::pgRunAsServer(argv, &output, {"PGPASSWORD=" + s.password}) == 0 ? "" : output + " (pgbench failed)";
  }

  std::string problem;
};

// A data job under a pgbench load: the server writes into the files of its
// data directory while the job reads them. The copy is made whole by the
// WAL the job keeps, so no file of it counts as changed while it was read,
// and the job succeeds. The worker is held inside the accounts table's file,
// after its first read, while pgbench runs and a checkpoint writes what it
// did into that file.
TEST(PgFsJob, DataJobUnderAPgbenchLoadSucceedsThoughItsFilesChangeWhileTheyAreRead) {
  QX_REQUIRE_PGSERVER();
  const PgbenchTables tables;
  ASSERT_EQ("", tables.problem);
  std::vector<std::string> rows;
  ASSERT_EQ("", qxtest::pgExec("CHECKPOINT"));
  ASSERT_EQ("", qxtest::pgExec("SELECT pg_relation_filepath('pgbench_accounts')", &rows));
  ASSERT_EQ(1u, rows.size());
  const std::string accounts = realDataDir() + "/" + rows[0];
  pgbackuptest::PgFsRoot root;
  qxtest::TempDir work;
  const std::string hold = work.file("hold");
  qxtest::writeText(hold, "");
  root.job.config.root.setKnobs("DlpBackupReader::read.hold.path = " + accounts +
                                "\nDlpBackupReader::read.hold.nth = 2\nDlpBackupReader::read.hold.while = " + hold +
                                "\n");
  const uint64_t jobId = 2681;
  qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", pgbackuptest::fsJobArgs(jobId, 1, false));
  long long position = -1;
  for (int tries = 0; tries < 1200 && position <= 0; ++tries) {
    position = qxtest::readPosition(parent.pid(), accounts);
    if (position <= 0) usleep(50000);
  }
  struct stat before, after;
  const bool held = position > 0 && lstat(accounts.c_str(), &before) == 0;
  if (held) {
    qxtest::waitUntilTheClockPasses(before.st_mtim);
    EXPECT_EQ("", PgbenchTables::pgbench({"-n", "-c", "2", "-t", "200"}));
    EXPECT_EQ("", qxtest::pgExec("CHECKPOINT"));
  }
  unlink(hold.c_str());
  const qxtest::ProgramRun run = parent.wait(300);
  ASSERT_TRUE(held) << "the job was never held inside " << accounts << ": " << run.output;
  ASSERT_EQ(0, lstat(accounts.c_str(), &after));
  ASSERT_FALSE(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
      << "the load left the file as it was: the job read nothing that changed";

  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_EQ("1,1", completionStatus(jobId));
  std::vector<std::string> results;
  qx::readRawResults(2, jobId, 1, results);
  for (const std::string& line : results) EXPECT_EQ(std::string::npos, line.find("changed while it was read")) << line;
  subclientFiles files;
  GetSubclientDirAndFiles(2, 9, &files, 1, nullptr);
  EXPECT_EQ(std::vector<std::string>{}, qxtest::lines(qxtest::readText(files.failures)));
  EXPECT_EQ(0, pgbackuptest::backupConnections(jobId));
}

// Archived WAL is no data directory in backup mode: nothing the job keeps
// makes a segment whole that changed while it was read. A log job judges
// its files as any job does: the segment is named among the failures and
// the job completes with errors. The job (a restart of a log job whose
// collect file names one segment) is held inside the segment after its
// first read while the segment is written to.
TEST(PgFsJob, LogJobNamesASegmentThatChangedWhileItWasRead) {
  QX_REQUIRE_PGSERVER();
  pgbackuptest::PgFsRoot root;
  qxtest::TempDir wal;
  const uint64_t jobId = 2682;
  const std::string segment = restartLogJobOfOneSegment(jobId, wal, true);
  const std::string hold = wal.file("hold");
  qxtest::writeText(hold, "");
  root.job.config.root.setKnobs("DlpBackupReader::read.hold.path = " + segment +
                                "\nDlpBackupReader::read.hold.nth = 2\nDlpBackupReader::read.hold.while = " + hold +
                                "\n");
  qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", pgbackuptest::fsJobArgs(jobId, 1, true, 1));
  long long position = -1;
  for (int tries = 0; tries < 1200 && position <= 0; ++tries) {
    position = qxtest::readPosition(parent.pid(), segment);
    if (position <= 0) usleep(50000);
  }
  struct stat before;
  const bool held = position > 0 && lstat(segment.c_str(), &before) == 0;
  if (held) {
    qxtest::waitUntilTheClockPasses(before.st_mtim);
    const int fd = open(segment.c_str(), O_WRONLY);
    EXPECT_EQ(1, pwrite(fd, "x", 1, 8191));
    close(fd);
  }
  unlink(hold.c_str());
  const qxtest::ProgramRun run = parent.wait(300);
  ASSERT_TRUE(held) << "the job was never held inside " << segment << ": " << run.output;
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ("3,1", completionStatus(jobId));
  std::vector<std::string> results;
  qx::readRawResults(2, jobId, 1, results);
  EXPECT_EQ(std::vector<std::string>{segment + " changed while it was read"}, results);
  subclientFiles files;
  GetSubclientDirAndFiles(2, 9, &files, 1, nullptr);
  // The failures file names the segment as the host sees it (the test's own
  // /tmp may be a folder of the host's).
  const std::vector<std::string> failures = qxtest::lines(qxtest::readText(files.failures));
  ASSERT_EQ(1u, failures.size());
  const std::string named = segment + ":11";
  EXPECT_TRUE(failures[0].size() >= named.size() &&
              failures[0].compare(failures[0].size() - named.size(), named.size(), named) == 0)
      << failures[0];
}

// A log-only job that fails after its interface started keeps the archived
// WAL it listed, and the log number the next job starts from.
TEST(PgFsJob, FailedLogJobPrunesNothing) {
  QX_REQUIRE_PGSERVER();
  pgbackuptest::PgFsRoot root("ArchiveDelete = true\nLastBackupLogNumber = 0\n");
  // The create-index request of an incremental log job that finds new
  // databases fails.
  root.job.config.root.setKnobs("SendDirChange.result = -2\n");
  const uint64_t jobId = 2661;
  const std::string before = lastBackupLogNumber();

  const qxtest::ProgramRun run = runFsJob(jobId, 2, true, 1);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_NE(0, run.status);
  const std::vector<std::string> listed = qxtest::lines(qxtest::readText(qxtest::pgCollectFile(1, 2)));
  ASSERT_FALSE(listed.empty());
  for (const std::string& path : listed) EXPECT_EQ(0, access(path.c_str(), F_OK)) << path << " was pruned";
  EXPECT_EQ(before, lastBackupLogNumber());
}

// A log-only job whose logs were missing at the source marks its instance
// first of all; without an instance to mark, the job ends failed before
// its index step (here an incremental job that found new databases, whose
// index finalize would follow).
TEST(PgFsJob, LogJobEndWithoutTheInstanceToMarkFailsBeforeTheIndexStep) {
  QX_REQUIRE_PGSERVER();
  for (const bool instance : {true, false}) {
    SCOPED_TRACE(instance ? "instance there" : "instance gone");
    pgbackuptest::PgFsRoot root("LastBackupLogNumber = 0\n", 1);
    const uint64_t jobId = instance ? 2675 : 2676;
    const qxtest::ChildResult end = qxtest::runInChild([&]() {
      PostGresMerrowBase job;
      std::vector<std::string> args = pgbackuptest::fsJobArgs(jobId, 2, true, 1);
      args.insert(args.begin(), "merrow");
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      job.parse_plfs_bkargs(static_cast<int>(args.size()), argv.data());
      job.m_bLogBackup = true;  // as the host program sets it for "-logsonly"
      if (pgbackuptest::initializeParent(job) != 0) return 90;
      job.m_bNewDbsFound = true;
      SetPGLastErrCode(1);  // logs missing at the source
      if (!instance) unlink(root.job.config.root.file("config/instance_7.ini").c_str());
      job.exitHere(0);
      return 91;
    });
    ASSERT_TRUE(end.exited);
    const std::string log = logText(root);
    std::vector<qxtest::DirChangeSend> sends;
    qxtest::readDirChangeSends(sends);
    size_t finalizes = 0;
    for (const qxtest::DirChangeSend& send : sends) finalizes += send.arg("delimiter") == "\\";
    if (instance) {
      EXPECT_EQ(0, end.status) << log;
      std::string syncTime;
      PostgreSQLInstance(qxtest::kPgInstanceId).getProperty("LastSyncTime", syncTime);
      EXPECT_EQ("1", syncTime) << "missing logs marked";
      EXPECT_EQ(1u, finalizes);
    } else {
      EXPECT_NE(0, end.status);
      EXPECT_EQ("2,1", completionStatus(jobId));
      EXPECT_NE(std::string::npos, log.find("ApplicationId::getInstance failed"));
      EXPECT_EQ(0u, finalizes) << "no index step after the failed mark";
    }
  }
}

// The holder of a backup mode is reached by a name any local user may bind
// or connect to: it answers no client of another user, and no client takes
// a process of another user bound to that name for the holder (it would
// hand over a backup label of its own making).
TEST(PgFsJob, HolderAndItsClientsTrustNoOtherUser) {
  QX_REQUIRE_PGSERVER();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  const uid_t other = 65534;
  pgbackuptest::PgFsRoot root;
  const auto asOtherUser = [other](const std::function<int()>& fn) {
    return qxtest::runInChild([&] { return setgid(other) == 0 && setuid(other) == 0 ? fn() : 90; });
  };
  // The holder, alive after another user's client asked it, was alive when
  // it was asked. One whose bound (whole seconds from within the start)
  // may have passed by then tells nothing: the test goes again, as another
  // job, with a bound past what the start and the question took.
  uint64_t jobId = 2652;
  long long holderBound = 3;
  double took = 0;
  std::string name;
  for (int attempt = 1;; ++attempt) {
    root.job.config.root.setKnobs("pgbackup.holder.seconds = " + std::to_string(holderBound) + "\n");
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(0, initializeInChild(jobId));
    name = holderSocketName(root.job.config.root, jobId);
    const qxtest::ChildResult asked =
        name.empty() ? qxtest::ChildResult() : asOtherUser([jobId] { return qx::pgBackupHolderAlive(jobId) ? 1 : 0; });
    const bool alive = !name.empty() && qx::pgBackupHolderAlive(jobId);
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (alive || took < static_cast<double>(holderBound - 1)) {
      ASSERT_FALSE(name.empty()) << "the holder's socket is not listed";
      EXPECT_TRUE(asked.exited);
      EXPECT_EQ(0, asked.status) << "the holder answered a client of another user";
      EXPECT_TRUE(alive);
      break;
    }
    ASSERT_LT(attempt, 4) << "the start took " << took << " s, past the holder's bound of " << holderBound << " s";
    holderBound = 2 * static_cast<long long>(took) + 2;
    jobId += 2;
  }

  // Once the holder is gone (its bound), another user binds its name.
  const auto gone = std::chrono::steady_clock::now() +
                    std::chrono::duration<double>(static_cast<double>(holderBound) + 60 + 10 * took);
  while (qx::pgBackupHolderAlive(jobId) && std::chrono::steady_clock::now() < gone) usleep(100000);
  ASSERT_FALSE(qx::pgBackupHolderAlive(jobId));
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t squatter = fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    // It holds nothing of the test's (its output, the server's watchdog)
    // and goes with the test.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != ready[1]) close(fd);
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    if (setgid(other) != 0 || setuid(other) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(90);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
        listen(fd, 4) != 0)
      _exit(91);
    if (write(ready[1], "x", 1) != 1) _exit(92);
    for (;;) {
      const int client = accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      const char reply[] = "alive\n";
      if (write(client, reply, sizeof reply - 1) < 0) _exit(93);
      close(client);
    }
  }
  close(ready[1]);
  char c;
  const bool bound = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  const bool answered = bound && qx::pgBackupHolderAlive(jobId);
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  ASSERT_TRUE(bound) << "the squatter could not bind the holder's name";
  EXPECT_FALSE(answered) << "a process of another user was taken for the holder";
  EXPECT_EQ(0, pgbackuptest::backupConnections(jobId));
}

// The holder of a job that never reaches its end lets the backup mode go
// once its bound passes. The bound counts whole seconds from a moment within
// the start, so the holder holds at least the bound less a second after the
// start began: a start and a look at the server that took longer than that
// tell nothing of the hold, and the test goes again, as another job, with a
// bound past what they took.
TEST(PgFsJob, BackupModeOfAKilledJobEndsOnceItsBoundPasses) {
  QX_REQUIRE_PGSERVER();
  pgbackuptest::PgFsRoot root;
  uint64_t jobId = 2651;
  long long bound = 2;
  double took = 0;
  for (int attempt = 1;; ++attempt) {
    root.job.config.root.setKnobs("pgbackup.holder.seconds = " + std::to_string(bound) + "\n");
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(0, initializeInChild(jobId));
    std::vector<std::string> rows;
    qxtest::pgExec("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'qxbackup_" +
                       std::to_string(jobId) + "'",
                   &rows);
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (took < static_cast<double>(bound - 1)) {
      EXPECT_EQ((std::vector<std::string>{"1"}), rows) << "the holder keeps the backup connection";
      break;
    }
    ASSERT_LT(attempt, 4) << "the start took " << took << " s, past the holder's bound of " << bound << " s";
    bound = 2 * static_cast<long long>(took) + 2;
    jobId += 2;
  }
  // The wait for the end covers the bound and, for the holder's steps past
  // it, many times what the start took.
  EXPECT_EQ(0, pgbackuptest::backupConnections(jobId, static_cast<int>(static_cast<double>(bound) + 60 + 10 * took)));
  EXPECT_FALSE(qx::pgBackupHolderAlive(jobId));
}

TEST(PgRestartString, ParsesEntriesAndNeverSkipsPastAnInvalidOffset) {
  const struct {
    const char* text;
    std::vector<std::pair<int32_t, int64_t>> entries;
    bool restartNeeded;
  } cases[] = {
      {"-o 1|-1 -o 2|4096 ", {{1, -1}, {2, 4096}}, true},
      {"-o 1|-1 -o 2|-1 ", {{1, -1}, {2, -1}}, false},
      {"", {}, false},
      {"1|-1 2|4096", {{1, -1}, {2, 4096}}, true},
      {"-o 4 5|12 ", {{5, 12}}, true},
      {"-o 1|@7 ", {}, false},
      {"x-o 2|3y4 ", {{2, 3}}, true},
      {"-o 3|\t17 ", {{3, 17}}, true},
      // An offset that is no position: the collect file starts again.
      {"-o 2|99999999999 ", {{2, 0}}, true},
      {"-o 2|-5 ", {{2, 0}}, true},
      // A collect number that names none: its offset is dropped.
      {"-o 99999999999|5 -o 1|-1 ", {{1, -1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    PostGresMerrowBase job;
    std::vector<RestartInfo_p> entries;
    job.processRestartString(c.text, &entries);
    std::vector<std::pair<int32_t, int64_t>> parsed;
    for (const RestartInfo_p& e : entries) parsed.emplace_back(e.collectNum, e.offset);
    EXPECT_EQ(c.entries, parsed);
    EXPECT_EQ(c.restartNeeded, job.m_bRestartNeeded);
  }
}

TEST(PgRestartString, LineReaderStopsAtLineFeedsAndSize) {
  const struct {
    const char* contents;
    int size;
    std::vector<std::string> reads;  // "<null>" for a null answer
  } cases[] = {
      {"ab\ncd", 10, {"ab", "cd", "<null>"}},
      {"abcdef\n", 4, {"abc", "def", "<null>"}},
      {"\nx\n", 10, {"<null>", "x", "<null>"}},
      {"abc\n", 1, {"<null>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    FILE* file = fmemopen(const_cast<char*>(c.contents), strlen(c.contents), "r");
    ASSERT_NE(nullptr, file);
    char buffer[16];
    std::vector<std::string> reads;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      const char* got = fgets_m(buffer, c.size, file);
      reads.push_back(got != nullptr ? got : "<null>");
    }
    fclose(file);
    EXPECT_EQ(c.reads, reads);
  }
  char buffer[4];
  EXPECT_EQ(nullptr, fgets_m(nullptr, 4, stdin));
  EXPECT_EQ(nullptr, fgets_m(buffer, 0, stdin));
  EXPECT_EQ(nullptr, fgets_m(buffer, 4, nullptr));
}

TEST(PgBackupStatements, ExclusiveBeforeServer15AndTheLabelsStartFile) {
  EXPECT_EQ("SELECT pg_start_backup('job ''7''', true)", qx::pgBackupStartStatement(140011, "job '7'"));
  EXPECT_EQ("SELECT pg_stop_backup()", qx::pgBackupStopStatement(140011));
  EXPECT_EQ("SELECT pg_backup_start('l', true)", qx::pgBackupStartStatement(150000, "l"));
  EXPECT_EQ("SELECT lsn, labelfile, spcmapfile FROM pg_backup_stop(true)", qx::pgBackupStopStatement(150018));
  EXPECT_EQ("000000010000000000000004",
            qx::pgBackupLabelStartFile("START WAL LOCATION: 0/4000028 (file 000000010000000000000004)\n"
                                       "CHECKPOINT LOCATION: 0/4000060\n"));
  EXPECT_EQ("", qx::pgBackupLabelStartFile("CHECKPOINT LOCATION: 0/4000060\n"));
}

}  // namespace
