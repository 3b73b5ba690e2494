// Backups of an instance taken on its streaming standby: two configured
// clients on this machine ("pghost" holds the primary instance 7 on the test
// server, "pgstandbyhost" the secondary instance 8 on a standby made here by
// pg_basebackup -R), the test process and the jobs it starts playing the
// standby's machine, and the master's answers coming from the host program
// started as "pghost" by each remote command.

#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "PostGresMerrowBase.h"
#include "PostgresStandbyBackup.h"
#include "archive_reader.h"
#include "kit.h"
#include "pg_fs_fixture.h"
#include "pg_standby_fixture.h"
#include "pgconfig.h"
#include "pgserver.h"
#include "qx/event.h"
#include "qx/jobmgr.h"
#include "qx/journal.h"
#include "qx/pgbackup.h"
#include "qx/platform.h"
#include "qx/postgres.h"
#include "qx/trusted_program.h"

namespace {

using pgbackuptest::journalCalls;

using pgstandbytest::kPrimaryClient;
using pgstandbytest::kStandbyClient;
using pgstandbytest::LocalStandby;
constexpr long kSecondaryInstanceId = 8;

// The standby the tests share: made on first use, stopped after the last
// test of the suite (while the primary still runs).
class PgBackupFromStandby : public ::testing::Test {
 public:
  static LocalStandby* streamingStandby() {
    if (!s_standby) s_standby.reset(new LocalStandby("qxstandby_streaming"));
    return s_standby.get();
  }
  static void TearDownTestSuite() { s_standby.reset(); }

 private:
  static std::unique_ptr<LocalStandby> s_standby;
};
std::unique_ptr<LocalStandby> PgBackupFromStandby::s_standby;

// The platform root of the pair: the primary instance 7 (role master,
// backup from standby on), the secondary instance 8 on the standby's port
// (role standby, client "pgstandbyhost"); the process plays the standby's
// machine.
struct StandbyRoot {
  explicit StandbyRoot(const std::string& standbyPort, const std::string& primaryExtra = "")
      : fs(pgstandbytest::primaryLines(kSecondaryInstanceId) + "ArchiveDelete = false\n" + primaryExtra),
        pair(fs.job.config.root, kSecondaryInstanceId, standbyPort) {}
  static void playMachine(const char* client) { pgstandbytest::StandbyPair::playMachine(client); }
  void knobs(const std::string& lines) { pair.knobs(lines); }

  pgbackuptest::PgFsRoot fs;
  pgstandbytest::StandbyPair pair;
};

int storedRole(long instanceId) {
  int role = 0;
  PostgreSQLInstance(instanceId).getDBRole(role, nullptr);
  return role;
}

std::string property(long instanceId, const char* name) {
  std::string value;
  PostgreSQLInstance(instanceId).getProperty(name, value);
  return value;
}

GetPostgresInfo primaryInfo() {
  GetPostgresInfo info;
  info.Init(ApplicationId(qxtest::kPgHivemarkId, qxtest::kPgAppId));
  return info;
}

std::string currentWalFile() {
  std::vector<std::string> rows;
  qxtest::pgExec("SELECT pg_walfile_name(pg_current_wal_lsn())", &rows);
  return rows.empty() ? std::string() : rows[0];
}

#define REQUIRE_STANDBY(standby)                          \
  QX_REQUIRE_PGSERVER();                                  \
  LocalStandby* standby = streamingStandby();             \
  ASSERT_EQ("", standby->problem);                        \
  ASSERT_TRUE(standby->caughtUp())

TEST_F(PgBackupFromStandby, DataJobOnTheStandbyRestoresToAConsistentServer) {
  REQUIRE_STANDBY(standby);
  qxtest::pgExec("CREATE TABLE IF NOT EXISTS qxstandby_rows (id int)");
  qxtest::pgExec("INSERT INTO qxstandby_rows SELECT generate_series(1, 300)");
  ASSERT_TRUE(standby->caughtUp());
  StandbyRoot root(standby->port);
  const uint64_t job = 2701;

  const qxtest::ProgramRun run = pgbackuptest::runFsJob(job, 1, false);
  ASSERT_TRUE(run.exited) << run.output;
  ASSERT_EQ(0, run.status) << run.output;

  // The label the master's end of backup mode handed back is in the archive
  // as the standby data directory's backup_label, never in the live one.
  std::string label;
  for (const qx::ArchiveItem& item : qxtest::readJobItems(job))
    if (item.name == "/data" + standby->dataDir + "/backup_label") label = item.contents();
  ASSERT_NE("", label);
  EXPECT_NE(0, access((standby->dataDir + "/backup_label").c_str(), F_OK));
  const std::string last = pgbackuptest::lastBackupLogNumber();
  EXPECT_EQ("~" + qx::pgBackupLabelStartFile(label), last);
  EXPECT_EQ(0, pgbackuptest::backupConnections(job)) << "no backup connection of the job stays on the primary";
  EXPECT_FALSE(qx::pgBackupHolderAlive(job));

  // The copy, with that label and the primary's archived WAL, recovers to a
  // consistent server holding the rows.
  qxtest::pgExec("SELECT pg_switch_wal()");
  const std::string dir = qxtest::pgServer()->baseDir + "/qxstandby_restore";
  qxtest::removeTree(dir);
  mkdir(dir.c_str(), 0700);
  const std::string prefix = "/data" + standby->dataDir;
  for (const qx::ArchiveItem& item : qxtest::readJobItems(job)) {
    if (item.name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string target = dir + "/data" + item.name.substr(prefix.size());
    // Items of two streams come in any order.
    for (size_t slash = target.find('/', dir.size() + 1); slash != std::string::npos; slash = target.find('/', slash + 1))
      mkdir(target.substr(0, slash).c_str(), 0700);
    if (S_ISDIR(item.mode)) {
      mkdir(target.c_str(), 0700);
    } else {
      qxtest::writeText(target, item.contents());
      chmod(target.c_str(), 0600);
    }
  }
  unlink((dir + "/data/standby.signal").c_str());
  std::string conf = qxtest::readText(dir + "/data/postgresql.conf");
  const std::string port = qxtest::pgFreePort();
  conf += "\nport = " + port + "\nunix_socket_directories = '" + dir + "'\nrestore_command = 'cp " +
          qxtest::pgServer()->archiveDir + "/%f %p'\n";
  qxtest::writeText(dir + "/data/postgresql.conf", conf);
  qxtest::writeText(dir + "/data/recovery.signal", "");
  ASSERT_TRUE(qxtest::pgGiveTreeToServer(dir));
  const std::string bin = qxtest::pgServer()->binDir;
  std::string output;
  ASSERT_EQ(0, qxtest::pgRunAsServer({bin + "/pg_ctl", "start", "-D", dir + "/data", "-l", dir + "/server.log", "-w",
                                      "-t", "60"},
                                     &output))
      << output << qxtest::readText(dir + "/server.log");
  std::vector<std::string> rows;
  for (int i = 0; i < 100; ++i) {
    rows.clear();
    if (qxtest::pgExecAt(port, "SELECT pg_is_in_recovery()", &rows).empty() && rows == std::vector<std::string>{"f"})
      break;
    usleep(100000);
  }
  EXPECT_EQ(std::vector<std::string>{"f"}, rows) << qxtest::readText(dir + "/server.log");
  rows.clear();
  EXPECT_EQ("", qxtest::pgExecAt(port, "SELECT count(*) >= 300 FROM qxstandby_rows", &rows));
  EXPECT_EQ(std::vector<std::string>{"t"}, rows) << qxtest::readText(dir + "/server.log");
  qxtest::pgRunAsServer({bin + "/pg_ctl", "stop", "-D", dir + "/data", "-m", "immediate", "-w"});
  qxtest::removeTree(dir);
}

// A restarted data job on the standby keeps the backup mode the master
// began for its first attempt, and hands over that backup's start.
TEST_F(PgBackupFromStandby, RestartEndsTheFirstAttemptsBackupModeWithItsStart) {
  REQUIRE_STANDBY(standby);
  StandbyRoot root(standby->port);
  const uint64_t job = 2709;
  const qxtest::ChildResult first = qxtest::runInChild([&]() {
    // The set-up of the parent's process, which ends here.
    EvDebug::setJobId(static_cast<int64_t>(job));
    PostGresMerrowBase driver;
    pgbackuptest::parseParent(driver, job, 1);
    int rc = pgbackuptest::initializeParent(driver);
    if (rc == 0) rc = driver.doCreateIndex();
    return rc == 0 ? 0 : 1;
  });
  ASSERT_TRUE(first.exited);
  ASSERT_EQ(0, first.status);
  ASSERT_TRUE(qx::pgBackupHolderAlive(job)) << "the first attempt left the master in backup mode";
  const std::string firstStart = qxtest::readText(root.fs.job.config.root.file("postgres/qxbackup_2709.start"));
  const std::string firstLocation = firstStart.substr(0, firstStart.find(','));
  ASSERT_FALSE(firstLocation.empty());
  ASSERT_EQ(0, qx::writeJobState(job, "restartString", "-o 1|-1 -o 2|-1 "));

  const qxtest::ProgramRun run = pgbackuptest::runFsJob(job, 1, false);
  ASSERT_TRUE(run.exited) << run.output;
  ASSERT_EQ(0, run.status) << run.output;
  std::string label;
  for (const qx::ArchiveItem& item : qxtest::readJobItems(job))
    if (item.name == "/data" + standby->dataDir + "/backup_label") label = item.contents();
  ASSERT_NE("", label);
  EXPECT_NE(std::string::npos, label.find("START WAL LOCATION: " + firstLocation + " ")) << label;
  EXPECT_EQ("~" + qx::pgBackupLabelStartFile(label), pgbackuptest::lastBackupLogNumber());
  EXPECT_EQ(0, pgbackuptest::backupConnections(job));
  EXPECT_FALSE(qx::pgBackupHolderAlive(job));
}

// The start log number a data job on the standby hands over is the one the
// master named when its backup mode began, as the set-up heard it (the
// master's end names the same WAL file in its label; here the set-up's is
// replaced to tell the two apart).
TEST_F(PgBackupFromStandby, DataJobHandsOverTheStartLogNumberItsSetUpHeard) {
  REQUIRE_STANDBY(standby);
  StandbyRoot root(standby->port);
  const uint64_t job = 2711;
  const std::string heard = "0000000100000000000000AB";
  const qxtest::ChildResult end = qxtest::runInChild([&]() {
    EvDebug::setJobId(static_cast<int64_t>(job));
    PostGresMerrowBase driver;
    pgbackuptest::parseParent(driver, job, 1);
    // The worker that archives the backup label is the host program.
    snprintf(driver.currProg, sizeof driver.currProg, "%s/merrow", qxtest::binDir().c_str());
    if (pgbackuptest::initializeParent(driver) != 0) return 90;
    if (driver.m_startLogNumber.size() != 24) return 91;
    driver.m_startLogNumber = heard;
    driver.exitHere(0);
    return 92;
  });
  ASSERT_TRUE(end.exited);
  const std::string log = qxtest::readText(root.fs.job.config.root.file("log/merrow.log"));
  ASSERT_EQ(0, end.status) << log;
  EXPECT_NE(std::string::npos, log.find("Got curStartLogNumber [" + heard + "] from Master")) << log;
  EXPECT_EQ("~" + heard, pgbackuptest::lastBackupLogNumber());
  EXPECT_EQ(0, pgbackuptest::backupConnections(job)) << "the master's backup mode ended";
  EXPECT_FALSE(qx::pgBackupHolderAlive(job));
}

TEST_F(PgBackupFromStandby, FailureAfterTheMasterStartedEndsItsBackupMode) {
  REQUIRE_STANDBY(standby);
  StandbyRoot root(standby->port);
  root.knobs("PostGreFsBackupInterfaceStart = refuse\n");
  const uint64_t job = 2702;
  const qxtest::ProgramRun run = pgbackuptest::runFsJob(job, 1, false);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_NE(0, run.status);
  EXPECT_EQ(0, pgbackuptest::backupConnections(job));
  EXPECT_FALSE(qx::pgBackupHolderAlive(job));
  EXPECT_NE(0, access((standby->dataDir + "/backup_label").c_str(), F_OK));
  EXPECT_EQ("000000010000000000000002", pgbackuptest::lastBackupLogNumber()) << "nothing is handed over";
}

// The archived WAL files among a job's items that are still in the archive.
std::vector<std::string> archivedWalOfJob(uint64_t jobId) {
  std::vector<std::string> kept;
  for (const qx::ArchiveItem& item : qxtest::readJobItems(jobId)) {
    const std::string name = item.name.substr(item.name.rfind('/') + 1);
    if (name.size() == 24 && access((qxtest::pgServer()->archiveDir + "/" + name).c_str(), F_OK) == 0)
      kept.push_back(name);
  }
  return kept;
}

TEST_F(PgBackupFromStandby, LogJobOnTheStandbyPrunesOnlyReplayedWal) {
  REQUIRE_STANDBY(standby);
  StandbyRoot root(standby->port, "ArchiveDelete = true\n");
  // The standby holds its replay: the WAL the master names as the end is
  // backed up but not pruned.
  ASSERT_EQ("", standby->sql("SELECT pg_wal_replay_pause()"));
  const qxtest::ProgramRun held = pgbackuptest::runFsJob(2707, 1, true);
  ASSERT_EQ("", standby->sql("SELECT pg_wal_replay_resume()"));
  ASSERT_TRUE(held.exited) << held.output;
  ASSERT_EQ(0, held.status) << held.output;
  EXPECT_FALSE(archivedWalOfJob(2707).empty());
  const std::string last = pgbackuptest::lastBackupLogNumber();
  EXPECT_EQ(24u, last.size()) << last;

  // Replayed, the next job's WAL is pruned once backed up.
  const qxtest::ProgramRun replayed = pgbackuptest::runFsJob(2708, 1, true);
  ASSERT_TRUE(replayed.exited) << replayed.output;
  ASSERT_EQ(0, replayed.status) << replayed.output << qxtest::readText(root.fs.job.config.root.file("log/merrow.log"));
  EXPECT_FALSE(qxtest::readJobItems(2708).empty());
  EXPECT_EQ(std::vector<std::string>{}, archivedWalOfJob(2708)) << qxtest::readText(root.fs.job.config.root.file("log/merrow.log"));
  EXPECT_GT(pgbackuptest::lastBackupLogNumber(), last);
}

TEST_F(PgBackupFromStandby, RemoteCommandsAnswerOrFailWithoutHanging) {
  REQUIRE_STANDBY(standby);
  StandbyRoot root(standby->port);
  EvEvent log;
  PostgresStandbyBackup pair(qxtest::kPgHivemarkId, qxtest::kPgAppId, 0, &log);
  ASSERT_EQ(0, pair.Init());
  EXPECT_TRUE(pair.isBackupFromStandby);
  EXPECT_EQ(kSecondaryInstanceId, pair.localInstanceId);

  std::string reply = "untouched";
  ASSERT_EQ(0, pair.RunCommandOnMaster(reply, 4));
  EXPECT_EQ("master", reply);
  EXPECT_EQ(0, pair.PrimarySecondaryRoleStatus()) << "master up, standby in recovery";

  // Backup mode begun for the standby: the master moves on to a new WAL
  // file at once, so the one the backup starts in reaches the archive.
  reply.clear();
  ASSERT_EQ(0, pair.RunCommandOnMaster(reply, 1));
  const std::string startFile = reply.substr(reply.find(',') + 1, 24);
  ASSERT_EQ(24u, startFile.size()) << reply;
  const std::string archived = qxtest::pgServer()->archiveDir + "/" + startFile;
  for (int i = 0; i < 600 && access(archived.c_str(), F_OK) != 0; ++i) usleep(100 * 1000);
  EXPECT_EQ(0, access(archived.c_str(), F_OK)) << "the master did not switch away from " << startFile;
  ASSERT_EQ(0, pair.RunCommandOnMaster(reply, 2));
  EXPECT_EQ(0, pgbackuptest::backupConnections(static_cast<uint64_t>(EvDebug::getJobId())));

  // A start the master's interface refuses sends nothing back: the caller
  // fails at once and keeps its reply.
  root.knobs("PostGreFsBackupInterfaceStart.master = refuse\n");
  reply = "untouched";
  EXPECT_EQ(-1, pair.RunCommandOnMaster(reply, 1));
  EXPECT_EQ("untouched", reply);
  EXPECT_EQ(0, pgbackuptest::backupConnections(static_cast<uint64_t>(EvDebug::getJobId())));
}

// The program serving remote commands runs as root: one in a folder of the
// server's account is not run. A data job on the standby then fails at
// once, the log and the job's cause naming why, and the program never ran.
TEST_F(PgBackupFromStandby, ARemoteCommandProgramOfTheServersAccountIsNotRun) {
  REQUIRE_STANDBY(standby);
  StandbyRoot root(standby->port);
  const struct passwd* server = getpwnam("postgres");
  ASSERT_NE(nullptr, server);
  qxtest::TempDir dir;
  const std::string theirs = dir.file("bin");
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  const std::string marker = dir.file("ran-as-root");
  const std::string program = theirs + "/merrow";
  qxtest::writeText(program, "#!/bin/sh\n[ \"$(id -u)\" = 0 ] && touch '" + marker + "'\nexec " +
                                 qxtest::binDir() + "/merrow \"$@\"\n");
  ASSERT_EQ(0, chmod(program.c_str(), 0755));
  ASSERT_EQ(0, chown(theirs.c_str(), server->pw_uid, server->pw_gid));
  std::string why;
  ASSERT_EQ(-EPERM, qx::checkProgramPath(program, why));
  const std::string ini = root.fs.job.config.root.file("platform.ini");
  std::string settings;
  for (const std::string& line : qxtest::lines(qxtest::readText(ini)))
    settings += (line.compare(0, 20, "RemoteCommandProgram") == 0 ? "RemoteCommandProgram = " + program : line) + "\n";
  qxtest::writeText(ini, settings);

  const uint64_t job = 2709;
  const auto began = std::chrono::steady_clock::now();
  const qxtest::ProgramRun run = pgbackuptest::runFsJob(job, 1, false);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(120));
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_NE(0, run.status) << run.output;
  EXPECT_NE(0, access(marker.c_str(), F_OK)) << "the program ran as root";
  EXPECT_TRUE(qxtest::logged(program + " is not run: " + why));
  std::string causes;
  for (const qx::JournalLine& line : qxtest::readJobJournal(job)) {
    causes += line.call;
    for (const auto& arg : line.args) causes += " " + arg.first + "=" + arg.second;
    causes += "\n";
  }
  EXPECT_NE(std::string::npos, causes.find(program + " is not run: " + why)) << causes;
}

// A file-system job of an instance backed up from its standby works on
// this host's side of the pair (its index too): here the standby's server,
// not the application's instance. Any other job works on the application's.
TEST_F(PgBackupFromStandby, InstancePropertiesAreThoseOfThisHostsSideOfThePair) {
  REQUIRE_STANDBY(standby);
  StandbyRoot root(standby->port);
  EvEvent log;
  std::unique_ptr<PostgresStandbyBackup> pair(
      new PostgresStandbyBackup(qxtest::kPgHivemarkId, qxtest::kPgAppId, 0, &log));
  ASSERT_EQ(0, pair->Init());
  ASSERT_EQ(kSecondaryInstanceId, pair->localInstanceId);
  const struct {
    bool fileSystem, standbyEnabled;
    std::string port;
  } cases[] = {
      {true, true, standby->port},
      {false, true, qxtest::pgServer()->port},
      {true, false, qxtest::pgServer()->port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fileSystem ? "file-system" : "dump") + (c.standbyEnabled ? ", standby on" : ""));
    PostGresMerrowBase driver;
    driver.m_bFSSubclient = c.fileSystem;
    driver.m_bStandbyBackupEnabled = c.standbyEnabled;
    driver.m_pStandbyBackup = pair.get();
    ASSERT_EQ(0, driver.setPostGresInfo(nullptr, ApplicationId(qxtest::kPgHivemarkId, qxtest::kPgAppId)));
    EXPECT_EQ(c.port, driver.m_pgInfo.Port);
    driver.m_pStandbyBackup = nullptr;
  }
}

TEST_F(PgBackupFromStandby, ReplayWaitComparesWalPositions) {
  REQUIRE_STANDBY(standby);
  // The table whose rows end the wait below, whichever case ran before.
  ASSERT_EQ("", qxtest::pgExec("CREATE TABLE IF NOT EXISTS qxstandby_rows (id int)"));
  StandbyRoot root(standby->port);
  EvEvent log;
  PostgresStandbyBackup pair(qxtest::kPgHivemarkId, qxtest::kPgAppId, 0, &log);
  ASSERT_EQ(0, pair.Init());
  EXPECT_EQ(0, pair.WaitForLogTobeApplied("0/0", nullptr));
  // While the standby holds its replay, its position stays where it is,
  // which is not past itself.
  ASSERT_EQ("", standby->sql("SELECT pg_wal_replay_pause()"));
  std::vector<std::string> replayed;
  for (int i = 0; i < 50; ++i) {
    std::vector<std::string> paused;
    standby->sql("SELECT pg_get_wal_replay_pause_state()", &paused);
    if (paused == std::vector<std::string>{"paused"}) break;
    usleep(100000);
  }
  ASSERT_EQ("", standby->sql("SELECT pg_last_wal_replay_lsn()", &replayed));
  ASSERT_EQ(1u, replayed.size());
  EXPECT_EQ(-1, pair.WaitForLogTobeApplied(replayed[0], nullptr));
  ASSERT_EQ("", standby->sql("SELECT pg_wal_replay_resume()"));
  EXPECT_EQ(-1, pair.WaitForLogTobeApplied("FFFF/0", nullptr));
  EXPECT_EQ(-1, pair.WaitForLogTobeApplied("not a position", nullptr));
  // WAL written after the location reaches the standby and ends the wait.
  std::vector<std::string> location;
  qxtest::pgExec("SELECT pg_current_wal_lsn()", &location);
  qxtest::pgExec("INSERT INTO qxstandby_rows VALUES (0)");
  EXPECT_EQ(0, pair.WaitForLogTobeApplied(location.at(0), nullptr));
}

TEST_F(PgBackupFromStandby, PruningGuardAndReplicationSettings) {
  REQUIRE_STANDBY(standby);
  StandbyRoot root(standby->port);
  GetPostgresInfo master = primaryInfo();
  qxtest::pgExec("SELECT pg_switch_wal()");
  ASSERT_TRUE(standby->caughtUp());
  EXPECT_EQ(0, PostgresStandbyBackup::CheckLogReplicationAppliedOnStandby(&master, "000000010000000000000001"));
  EXPECT_EQ(-2, PostgresStandbyBackup::CheckLogReplicationAppliedOnStandby(&master, "0000000100000000000000FF"));

  EvEvent log;
  PostgresStandbyBackup onStandby(qxtest::kPgHivemarkId, qxtest::kPgAppId, 0, &log);
  ASSERT_EQ(0, onStandby.Init());
  // The standby's postgresql.conf names primary_conninfo (commented out, as
  // every postgresql.conf initdb makes does).
  bool streaming = false;
  EXPECT_EQ(0, onStandby.IsPostgresStreamingReplication(standby->dataDir + "/postgresql.conf", streaming));
  EXPECT_TRUE(streaming);
  ASSERT_EQ(0, onStandby.PostgresReplicationCheck());
  EXPECT_EQ("1", property(qxtest::kPgInstanceId, "ReplicationType"));

  StandbyRoot::playMachine(kPrimaryClient);
  PostgresStandbyBackup onPrimary(qxtest::kPgHivemarkId, qxtest::kPgAppId, 0, &log);
  ASSERT_EQ(0, onPrimary.Init());
  EXPECT_FALSE(onPrimary.isBackupFromStandby);
  ASSERT_EQ(0, onPrimary.PostgresReplicationCheck());
  EXPECT_EQ("1", property(qxtest::kPgInstanceId, "ReplicationType")) << "its postgresql.conf names primary_conninfo";

  // Any line naming primary_conninfo counts, a commented-out one too; only
  // a file without one is not streaming.
  qxtest::TempDir dir;
  const struct {
    const char* conf;
    bool streaming;
  } cases[] = {
      {"primary_conninfo = 'host=x'\n", true},
      {"#primary_conninfo = 'host=x'\nport = 5\n", true},
      {"port = 5 # primary_conninfo elsewhere\n", true},
      {"port = 5\n", false},
  };
  for (const auto& c : cases) {
    qxtest::writeText(dir.file("postgresql.conf"), c.conf);
    streaming = !c.streaming;
    EXPECT_EQ(0, onPrimary.IsPostgresStreamingReplication(dir.file("postgresql.conf"), streaming)) << c.conf;
    EXPECT_EQ(c.streaming, streaming) << c.conf;
  }
}

TEST_F(PgBackupFromStandby, RolesInitAndFailoverToThePromotedStandby) {
  REQUIRE_STANDBY(standby);
  {
    // Equal stored roles are reset and fail the set-up.
    StandbyRoot root(standby->port);
    PostgreSQLInstance(qxtest::kPgInstanceId).setDBRole(2, nullptr);
    EvEvent log;
    PostgresStandbyBackup pair(qxtest::kPgHivemarkId, qxtest::kPgAppId, 0, &log);
    EXPECT_EQ(1, pair.Init());
    EXPECT_EQ(1, storedRole(qxtest::kPgInstanceId));
    EXPECT_EQ(2, storedRole(kSecondaryInstanceId));
    // A role that is neither fails too.
    PostgreSQLInstance(kSecondaryInstanceId).setDBRole(7, nullptr);
    EXPECT_EQ(1, pair.Init());
    // A machine that is neither client.
    StandbyRoot::playMachine("elsewhere");
    PostgresStandbyBackup other(qxtest::kPgHivemarkId, qxtest::kPgAppId, 0, &log);
    EXPECT_EQ(1, other.Init());
    EXPECT_EQ(3, other.physicalRole);
  }

  // The standby is promoted while the primary is away (its instance
  // reaches no server): the scan phase exchanges the roles and sends the
  // next phase to the new master.
  LocalStandby promoted("qxstandby_promoted");
  ASSERT_EQ("", promoted.problem);
  ASSERT_EQ(0, promoted.ctl("promote"));
  StandbyRoot root(promoted.port, "Port = localhost:" + qxtest::pgFreePort() + "\n");
  const uint64_t job = 2706;
  QXBkpJobClient client;
  client.init("mgmt.example", job, 0, 4, false, "");
  EvEvent log;
  PostgresStandbyBackup pair(qxtest::kPgHivemarkId, qxtest::kPgAppId, 0, &log);
  ASSERT_EQ(0, pair.Init());
  EXPECT_EQ(2, pair.PostgresStandbyStatus(&client, 0, PostgresStandbyBackup::kPhaseScan));
  EXPECT_EQ(2, storedRole(qxtest::kPgInstanceId));
  EXPECT_EQ(1, storedRole(kSecondaryInstanceId));
  EXPECT_EQ("~000000010000000000000002", pgbackuptest::lastBackupLogNumber());
  pair.PostgresStandbyStatus(&client, 0, PostgresStandbyBackup::kPhaseScan);
  EXPECT_EQ("~000000010000000000000002", pgbackuptest::lastBackupLogNumber()) << "the mark is added once";
  const auto params = journalCalls(job, "concatPhaseParams");
  ASSERT_FALSE(params.empty());
  EXPECT_EQ("-f 43", params.front().arg("text"));
  EXPECT_EQ(3, pair.PostgresStandbyStatus(&client, 0, 4)) << "no such phase";
}

// On the primary's machine, an instance whose server answers as a standby
// has failed over: the set-up turns the job into a full backup, tells why,
// and ends the process asking the job manager to run the whole job again
// from its scan phase.
TEST_F(PgBackupFromStandby, FailoverSeenOnThePrimaryRestartsTheJobAsFull) {
  REQUIRE_STANDBY(standby);
  // The primary instance (stored as master) reaches the streaming standby,
  // which is in recovery.
  StandbyRoot root(standby->port, "Port = localhost:" + standby->port + "\n");
  StandbyRoot::playMachine(kPrimaryClient);
  const uint64_t job = 2710;
  const qxtest::ChildResult run = qxtest::runInChild([&]() {
    PostGresMerrowBase driver;
    pgbackuptest::parseParent(driver, job, 2);
    pgbackuptest::initializeParent(driver);
    return 90;  // the set-up went on
  });
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(1, run.status);

  const std::string text = "PostgreSQL server failover detected, converting current job to FULL backup";
  std::vector<qx::JournalLine> lines;
  ASSERT_TRUE(qx::readJournal(job, lines));
  std::vector<std::string> told;
  for (const qx::JournalLine& line : lines) {
    if (line.call == "changeBkpLevelToFull")
      told.push_back(line.call);
    else if (line.call == "setPendingCause")
      told.push_back(line.call + " " + line.arg("code") + " " + line.arg("arg1"));
    else if (line.call == "complete")
      told.push_back(line.call + " " + line.arg("status") + "," + line.arg("statusFor") + " restart " +
                     line.arg("flag"));
  }
  EXPECT_EQ((std::vector<std::string>{"changeBkpLevelToFull", "setPendingCause 0x5E00000D " + text,
                                      "complete 2,1 restart 1"}),
            told);
}

// Last: it stops the streaming standby.
TEST_F(PgBackupFromStandby, PruningGuardFailsClosedWithoutAStandby) {
  REQUIRE_STANDBY(standby);
  StandbyRoot root(standby->port);
  standby->stop();
  GetPostgresInfo master = primaryInfo();
  int rc = 0;
  for (int i = 0; i < 600 && (rc = PostgresStandbyBackup::CheckLogReplicationAppliedOnStandby(&master, currentWalFile())) != -1; ++i)
    usleep(100000);
  EXPECT_EQ(-1, rc);
}

}  // namespace
