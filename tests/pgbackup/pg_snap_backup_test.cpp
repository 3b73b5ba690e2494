// PostgreSQL snapshot jobs against the test server: the set-up and its
// "-stdby" option, the data paths with configuration files copied in, the
// master's replies, and whole jobs whose snapshot a server recovers from.

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "PostgresStandbyBackup.h"
#include "kit.h"
#include "marker_files.h"
#include "pg_fs_fixture.h"
#include "pg_snap_fixture.h"
#include "pg_standby_fixture.h"
#include "pgbackup/PostGresSnapBackup.h"
#include "pgserver.h"
#include "qx/postgres.h"
#include "qx/snapshot.h"

namespace {

using pgsnaptest::SnapRoot;

const char* const kConnectText = " Failed to connect to the postgres server, is the server running? ";
const char* const kWalText =
    "WAL directory is not valid. Please add valid WAL directory in PostgreSQL instance properties";

std::string physical(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

uid_t ownerOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

bool waitFor(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::string sqlValue(const std::string& port, const std::string& sql) {
  std::vector<std::string> rows;
  const std::string err = qxtest::pgExecAt(port, sql, &rows);
  return err.empty() && !rows.empty() ? rows[0] : "error: " + err;
}

// The WAL file a backup label names as its start: "START WAL LOCATION: L
// (file NAME)".
std::string labelStartFile(const std::string& label) {
  const std::string key = "START WAL LOCATION: ";
  const size_t at = label.find(key);
  const size_t file = at == std::string::npos ? at : label.find("(file ", at);
  const size_t end = file == std::string::npos ? file : label.find(')', file);
  return end == std::string::npos ? std::string() : label.substr(file + 6, end - file - 6);
}

// Instance 12, on client 43, is the standby of instance 7.
constexpr long kStandbyInstanceId = 12;

TEST(SnapSetUp, StandbyOptionTakesTheFirstValueAndZeroOrTextMeansNone) {
  QX_REQUIRE_PGSERVER();
  const struct {
    std::vector<std::string> extra;
    int result;
  } cases[] = {
      {{"-stdby"}, -1},                           // no value after it
      {{"-stdby", "0"}, 0},                       // 0: no standby
      {{"-stdby", "abc"}, 0},                     // not a number: 0
      {{"-stdby", "0", "-stdby", "12"}, 0},       // only the first counts
      {{}, 0},
  };
  uint64_t jobId = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra));
    SnapRoot root;
    PostGresSnapBackup job;
    EXPECT_EQ(c.result, pgsnaptest::initialize(job, pgsnaptest::snapArgs(++jobId, c.extra)));
    EXPECT_EQ(c.result != 0, job.m_bFailed);
    EXPECT_EQ(0u, job.m_standbyInstanceId);
    EXPECT_FALSE(job.m_bBackupFromStandby);
    EXPECT_EQ(nullptr, job.m_pStandbyBackup) << "no standby object without a standby id";
  }
}

TEST(SnapSetUp, StandbyIdOfARunningStandbySelectsItsInstanceAndClient) {
  QX_REQUIRE_PGSERVER();
  pgstandbytest::LocalStandby standby("qxsnap_standby_setup");
  ASSERT_EQ("", standby.problem);
  SnapRoot root(pgstandbytest::primaryLines(kStandbyInstanceId));
  pgstandbytest::StandbyPair pair(root.config.root, kStandbyInstanceId, standby.port);
  PostGresSnapBackup job;
  ASSERT_EQ(0, pgsnaptest::initialize(job, pgsnaptest::snapArgs(3010, {"-stdby", "12"})));
  EXPECT_EQ(12u, job.m_standbyInstanceId);
  EXPECT_TRUE(job.m_bBackupFromStandby);
  ASSERT_NE(nullptr, job.m_pStandbyBackup);
  EXPECT_EQ(43u, job.m_standbyClientId);
  EXPECT_EQ(43u, job.m_pJobArgs->standbyClientId);
  EXPECT_EQ(standby.port, job.m_pgInfo.Port) << "the standby's server is the one connected";
}

TEST(SnapSetUp, FailuresSetTheFailedFlagAndRaiseTheirPendingCause) {
  QX_REQUIRE_PGSERVER();
  const std::string freePort = qxtest::pgFreePort();
  const struct {
    const char* name;
    std::string instance;
    std::string cause;  // "" for none
  } cases[] = {
      {"server not reachable", "Port = localhost:" + freePort, std::string("0x5E00000D ") + kConnectText},
      {"WAL archive directory missing", "WALArchiveDir = /nonexistent/qx/wal", std::string("0x5E00000D ") + kWalText},
  };
  uint64_t jobId = 3020;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetPGLastErrorForTests();
    SnapRoot root(c.instance);
    PostGresSnapBackup job;
    ++jobId;
    EXPECT_EQ(-1, pgsnaptest::initialize(job, pgsnaptest::snapArgs(jobId)));
    EXPECT_TRUE(job.m_bFailed);
    EXPECT_EQ(std::vector<std::string>{c.cause}, pgsnaptest::pendingCauses(jobId));
    EXPECT_EQ(-1, job.Run()) << "a job whose set-up failed does not run";
  }
  ResetPGLastErrorForTests();
}

// The end of a snapshot job: a success that the job manager does not
// accept, or whose completion cannot be recorded, is a failed job; a
// failure stays one.
TEST(SnapSetUp, SuccessWhoseCompletionDoesNotCountEndsTheJobFailed) {
  QX_REQUIRE_PGSERVER();
  const struct {
    const char* name;
    const char* knobs;
    bool journalIsAFolder;
    int result;
  } cases[] = {
      {"accepted", "", false, 0},
      {"refused", "job.complete = refuse\n", false, -1},
      {"the journal replaced by a folder", "", true, -1},
  };
  uint64_t jobId = 3030;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapRoot root;
    PostGresSnapBackup job;
    ++jobId;
    ASSERT_EQ(0, pgsnaptest::initialize(job, pgsnaptest::snapArgs(jobId)));
    root.config.root.setKnobs(c.knobs);
    if (c.journalIsAFolder) {
      const std::string journal = root.config.root.file("jobs/" + std::to_string(jobId) + "/journal");
      ASSERT_EQ(0, rename(journal.c_str(), (journal + ".moved").c_str()));
      ASSERT_EQ(0, mkdir(journal.c_str(), 0755));
    }
    EXPECT_EQ(c.result, job.ExitHere(0));
    EXPECT_EQ(2, job.ExitHere(2));
  }
}

TEST(SnapSetUp, BlockLevelAndTheMountChoiceComeFromTheSubclientAndRegistry) {
  QX_REQUIRE_PGSERVER();
  SnapRoot root("", "", "UseBlockLevelBackup = true\n");
  root.registry("nDoNotMountSnap = 1\n");
  PostGresSnapBackup job;
  ASSERT_EQ(0, pgsnaptest::initialize(job, pgsnaptest::snapArgs(3030)));
  EXPECT_TRUE(job.m_bBlockLevel);
  EXPECT_EQ(1u, job.m_nDoNotMountSnap);
  EXPECT_NE(nullptr, job.m_pInstance);
}

TEST(SnapDataPaths, DataDirectoryComesFirstThenTablespacesAndIsStoredInTheInstance) {
  QX_REQUIRE_PGSERVER();
  const qxtest::PgServer& s = *qxtest::pgServer();
  const std::string space = s.baseDir + "/snap_space";
  ASSERT_TRUE(mkdir(space.c_str(), 0700) == 0 || errno == EEXIST);
  ASSERT_TRUE(qxtest::pgGiveTreeToServer(space));
  ASSERT_EQ("", qxtest::pgExec("CREATE TABLESPACE qxsnap_space LOCATION '" + space + "'"));
  SnapRoot root;
  PostGresSnapBackup job;
  ASSERT_EQ(0, pgsnaptest::initialize(job, pgsnaptest::snapArgs(3040)));

  const int rc = job.FindDataPaths();
  qxtest::pgExec("DROP TABLESPACE qxsnap_space");

  ASSERT_EQ(0, rc);
  const std::string dataDir = physical(s.dataDir);
  EXPECT_EQ((std::list<std::string>{dataDir, physical(space)}), job.m_dataPaths);
  EXPECT_EQ(dataDir, root.instanceProperty("PgDataDir"));
  // The server's configuration files lie in its data directory: no copies.
  for (const char* name : {"postgresql.conf", "pg_hba.conf", "pg_ident.conf"})
    EXPECT_FALSE(exists(dataDir + "/" + name + ".qxBackup")) << name;
}

TEST(SnapDataPaths, WithoutAnInstanceObjectTheDataPathsAreStillFound) {
  QX_REQUIRE_PGSERVER();
  SnapRoot root;
  PostGresSnapBackup job;
  ASSERT_EQ(0, pgsnaptest::initialize(job, pgsnaptest::snapArgs(3041)));
  job.m_pInstance = nullptr;
  ASSERT_EQ(0, job.FindDataPaths());
  EXPECT_EQ(physical(qxtest::pgServer()->dataDir), job.m_dataPaths.front());
  EXPECT_EQ("", root.instanceProperty("PgDataDir"));
}

TEST(SnapDataPaths, ConfigurationFileElsewhereIsCopiedInWithTheDataDirectorysOwner) {
  QX_REQUIRE_PGSERVER();
  qxtest::TempDir dir;
  // The server's account reaches the configuration file's folder, as it
  // reaches its own data directory.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string data = dir.file("data"), conf = dir.file("etc");
  ASSERT_EQ(0, mkdir(data.c_str(), 0700));
  ASSERT_EQ(0, mkdir(conf.c_str(), 0755));
  ASSERT_TRUE(qxtest::pgGiveTreeToServer(data));
  qxtest::writeText(conf + "/ident.conf", "# map\nqx qxuser qxadmin\n");
  qxtest::writeText(data + "/pg_hba.conf", "local all all trust\n");
  ASSERT_EQ(0, symlink(data.c_str(), dir.file("data_link").c_str()));
  SnapRoot root;
  PostGresSnapBackup job;

  // Elsewhere: copied under the standard name.
  CWuError rc = job.CheckNCopyConfigFiles(data, conf + "/ident.conf", "pg_ident.conf");
  ASSERT_FALSE(rc.IsError()) << rc.AsString();
  EXPECT_EQ("# map\nqx qxuser qxadmin\n", qxtest::readText(data + "/pg_ident.conf.qxBackup"));
  EXPECT_EQ(ownerOf(data), ownerOf(data + "/pg_ident.conf.qxBackup"));
  // In the data directory, named through a link: the same directory.
  rc = job.CheckNCopyConfigFiles(data, dir.file("data_link") + "/pg_hba.conf", "pg_hba.conf");
  ASSERT_FALSE(rc.IsError()) << rc.AsString();
  EXPECT_FALSE(exists(data + "/pg_hba.conf.qxBackup"));
  // A file that is not there cannot be copied.
  rc = job.CheckNCopyConfigFiles(data, conf + "/missing.conf", "postgresql.conf");
  EXPECT_TRUE(rc.IsError());
  EXPECT_NE(std::string::npos, rc.AsString().find("Couldn't copy config file to data directory.")) << rc.AsString();
  EXPECT_FALSE(exists(data + "/postgresql.conf.qxBackup"));
  // Nor copied when the data directory's owner cannot be learned: that is
  // the failure returned, not the copy's.
  root.config.root.setKnobs("heldFolder.status.failed = " + physical(data) + "\n");
  rc = job.CheckNCopyConfigFiles(data, conf + "/ident.conf", "postgresql.conf");
  root.config.root.setKnobs("");
  EXPECT_TRUE(rc.IsError());
  EXPECT_NE(std::string::npos, rc.AsString().find("Failed to stat file [" + physical(data) + "]")) << rc.AsString();
  EXPECT_EQ(std::string::npos, rc.AsString().find("Couldn't copy config file")) << rc.AsString();
  EXPECT_FALSE(exists(data + "/postgresql.conf.qxBackup"));
}

// The data directory is the server's account's, and so may be the
// configuration file's folder: what that account put at the copy's names,
// or at the configuration file's, is never written through or read for it.
// A file is copied in only when that account could read it itself: every
// folder on the way searchable by it, the file readable, access lists
// included.
TEST(SnapDataPaths, ConfigurationCopyGoesThroughNoLinkTheServersAccountPut) {
  QX_REQUIRE_PGSERVER();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another account";
  const uid_t other = qxtest::kOtherUser;
  qxtest::TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string data = dir.file("data"), conf = dir.file("etc"), secret = dir.file("secret");
  const std::string pid = std::to_string(getpid());
  SnapRoot root;
  PostGresSnapBackup job;
  const struct {
    const char* what;
    std::string planted;  // a link to root's secret, when not ""
    // The configuration file: 'c' conf's, 's' root's secret itself; root's
    // file "# map" in a folder of root's: 'h' a 0644 file in a 0700 folder,
    // 'f' a 0600 file whose access list lets the account read it, 'd' a
    // 0644 file in a 0700 folder whose list lets the account search it.
    char source;
    bool fails;
  } cases[] = {
      {"the copy's temporary", data + "/pg_ident.conf.qxBackup.qxcopy." + pid, 'c', true},
      {"the copy's name", data + "/pg_ident.conf.qxBackup", 'c', false},
      {"the configuration file", conf + "/ident.conf", 'c', true},
      {"none; the file is one its owner may not read", "", 's', true},
      {"none; a readable file in a folder its owner may not search", "", 'h', true},
      {"none; a file an access list lets its owner read", "", 'f', false},
      {"none; a folder an access list lets its owner search", "", 'd', false},
  };
  const std::string rootOnly = dir.file("rootonly");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qxtest::removeTree(data);
    qxtest::removeTree(conf);
    unlink(secret.c_str());
    qxtest::writeText(secret, "root's secret\n");
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    for (const std::string& folder : {data, conf}) {
      ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
      ASSERT_EQ(0, chown(folder.c_str(), other, other));
    }
    qxtest::writeText(conf + "/ident.conf", "# map\n");
    qxtest::removeTree(rootOnly);
    std::string source = c.source == 's' ? secret : conf + "/ident.conf";
    if (c.source == 'h' || c.source == 'f' || c.source == 'd') {
      source = rootOnly + "/ident.conf";
      ASSERT_EQ(0, mkdir(rootOnly.c_str(), c.source == 'f' ? 0755 : 0700));
      qxtest::writeText(source, "# map\n");
      ASSERT_EQ(0, chmod(source.c_str(), c.source == 'f' ? 0600 : 0644));
      if (c.source == 'f') {
        ASSERT_TRUE(qxtest::setExtendedAccessList(source, 0640, other));
      } else if (c.source == 'd') {
        ASSERT_TRUE(qxtest::setExtendedAccessList(rootOnly, 0750, other));
      }
    }
    if (!c.planted.empty()) {
      unlink(c.planted.c_str());
      ASSERT_EQ(0, symlink(secret.c_str(), c.planted.c_str()));
      ASSERT_EQ(0, lchown(c.planted.c_str(), other, other));
    }

    CWuError rc = job.CheckNCopyConfigFiles(data, source, "pg_ident.conf");
    EXPECT_EQ(c.fails, rc.IsError()) << rc.AsString();
    EXPECT_EQ("root's secret\n", qxtest::readText(secret));
    EXPECT_EQ(0u, ownerOf(secret));
    struct stat st;
    ASSERT_EQ(0, lstat(secret.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    const std::string copy = data + "/pg_ident.conf.qxBackup";
    if (c.fails) {
      EXPECT_NE("root's secret\n", qxtest::readText(copy)) << "root's secret handed to the data directory";
      if (c.source == 'h') {
        EXPECT_FALSE(exists(copy)) << "root's file handed to the data directory";
        EXPECT_NE(std::string::npos, rc.AsString().find("may not search the folder " + rootOnly)) << rc.AsString();
      }
    } else {
      EXPECT_EQ("# map\n", qxtest::readText(copy));
      EXPECT_EQ(other, ownerOf(copy));
    }
  }

  // The data directory named through a link of that account's to a folder
  // of root's: the link is not followed there, and nothing is copied in.
  const std::string rootFolder = dir.file("rootfolder"), dataLink = dir.file("datalink");
  ASSERT_EQ(0, mkdir(rootFolder.c_str(), 0755));
  ASSERT_EQ(0, symlink(rootFolder.c_str(), dataLink.c_str()));
  ASSERT_EQ(0, lchown(dataLink.c_str(), other, other));
  EXPECT_TRUE(job.CheckNCopyConfigFiles(dataLink, conf + "/ident.conf", "pg_ident.conf").IsError());
  EXPECT_FALSE(exists(rootFolder + "/pg_ident.conf.qxBackup"));
}

TEST(SnapLogFileName, MastersReplyGivesLocationAndFileName) {
  const struct {
    const char* reply;
    int result;
    const char* file;
    const char* location;  // "kept" when unchanged
  } cases[] = {
      {"0/2000028,000000010000000000000002:START WAL LOCATION", 0, "000000010000000000000002", "0/2000028"},
      {"0/2000028,000000010000000000000002", 0, "000000010000000000000002", "0/2000028"},
      {"000000010000000000000003:label", 0, "000000010000000000000003", "kept"},
      {",000000010000000000000004", 0, ",000000010000000000000004", "kept"},  // comma first: no split
      {"0/2000028,", 0, "0/2000028,", "kept"},                                  // comma last: no split
      {":abc", 0, ":abc", "kept"},                                              // colon first: no cut
      {"0/1,:x", 0, ":x", "0/1"},
      {"", -1, "", "kept"},
  };
  qxtest::TempRoot root;
  PostGresSnapBackup job;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string file = "before", location = "kept";
    EXPECT_EQ(c.result, job.GetLogFileName(c.reply, file, location));
    EXPECT_EQ(c.file, file);
    EXPECT_EQ(c.location, location);
  }
}

// Runs snapshot job `jobId` on a fresh root; the rows of "snaprows" were
// written before it and one more (-1) after it.
class SnapJob : public ::testing::Test {
 protected:
  void RunJob(uint64_t jobId, const std::vector<std::string>& extra = {}) {
    ASSERT_EQ("", qxtest::pgExec("DROP TABLE IF EXISTS snaprows; CREATE TABLE snaprows(v int); "
                                 "INSERT INTO snaprows SELECT generate_series(1, 1000)"));
    m_root.reset(new SnapRoot());
    ASSERT_EQ(0, pgsnaptest::initialize(m_job, pgsnaptest::snapArgs(jobId, extra)));
    ASSERT_EQ(0, m_job.Run());
    ASSERT_EQ("", qxtest::pgExec("INSERT INTO snaprows VALUES (-1)"));
    const std::vector<SMVolumeInfo> volumes = m_job.m_pSnapUtil->getVolumeInfo();
    ASSERT_EQ(1u, volumes.size());
    m_snapshot = volumes[0].getMountPath();
  }

  // Starts a server on a copy of the snapshot that recovers from the WAL
  // archive up to the end of the backup; its port, or "" (with a failure).
  std::string StartRecovered(const std::string& name) {
    const qxtest::PgServer& s = *qxtest::pgServer();
    m_copy = s.baseDir + "/" + name;
    qxtest::removeTree(m_copy);
    EXPECT_EQ(0, qx::copySnapshotTree(m_snapshot, m_copy));
    // The snapshot of a running server holds its lock files; that of a
    // standby also its standby signal.
    unlink((m_copy + "/postmaster.pid").c_str());
    unlink((m_copy + "/postmaster.opts").c_str());
    unlink((m_copy + "/standby.signal").c_str());
    const std::string port = qxtest::pgFreePort();
    qxtest::writeText(m_copy + "/postgresql.conf",
                      qxtest::readText(m_copy + "/postgresql.conf") + "\nport = " + port +
                          "\nunix_socket_directories = '" + s.socketDir + "'\narchive_mode = off\n" +
                          "restore_command = 'cp " + s.archiveDir + "/%f %p'\nrecovery_target = 'immediate'\n" +
                          "recovery_target_action = 'promote'\n");
    qxtest::writeText(m_copy + "/recovery.signal", "");
    chmod(m_copy.c_str(), 0700);
    EXPECT_TRUE(qxtest::pgGiveTreeToServer(m_copy));
    std::string out;
    const int rc = qxtest::pgRunAsServer(
        {s.binDir + "/pg_ctl", "start", "-D", m_copy, "-l", m_copy + ".log", "-w", "-t", "60"}, &out);
    EXPECT_EQ(0, rc) << out << qxtest::readText(m_copy + ".log");
    return rc == 0 ? port : std::string();
  }

  void TearDown() override {
    if (m_copy.empty()) return;
    qxtest::pgRunAsServer({qxtest::pgServer()->binDir + "/pg_ctl", "stop", "-D", m_copy, "-m", "immediate", "-w"});
    qxtest::removeTree(m_copy);
  }

  std::unique_ptr<SnapRoot> m_root;
  PostGresSnapBackup m_job;
  std::string m_snapshot;
  std::string m_copy;
};

TEST_F(SnapJob, SnapshotRecoversToTheRowsBeforeItAndTheInstanceKeepsTheStartLog) {
  QX_REQUIRE_PGSERVER();
  ASSERT_NO_FATAL_FAILURE(RunJob(3100));
  const std::string dataDir = physical(qxtest::pgServer()->dataDir);

  // The label of the backup mode lies in the snapshot's data directory and
  // names the WAL file the instance keeps, after a "~".
  const std::string label = qxtest::readText(m_snapshot + "/backup_label");
  const std::string startFile = labelStartFile(label);
  ASSERT_EQ(24u, startFile.size()) << label;
  EXPECT_NE(std::string::npos, label.find("LABEL: pgozu_backup_")) << label;
  EXPECT_EQ("~" + startFile, m_root->instanceProperty("LastBackupLogNumber"));
  EXPECT_EQ("~" + startFile, m_job.m_startLogFileName);
  EXPECT_LE(startFile, m_job.m_stopLogFileName);
  EXPECT_FALSE(exists(dataDir + "/backup_label")) << "the live server holds no label";

  // The databases, listed while the backup mode was on.
  for (const char* name : {"postgres", "template0", "template1"})
    EXPECT_NE(m_job.m_dbList.end(), std::find(m_job.m_dbList.begin(), m_job.m_dbList.end(), name)) << name;

  // A server on a copy of the snapshot reaches consistency from the
  // archive and holds exactly the rows written before the job.
  const std::string port = StartRecovered("snap_recovered");
  ASSERT_NE("", port);
  ASSERT_TRUE(waitFor([&] { return sqlValue(port, "SELECT pg_is_in_recovery()") == "f"; }, 30))
      << qxtest::readText(m_copy + ".log");
  EXPECT_EQ("1000", sqlValue(port, "SELECT count(*) FROM snaprows"));
  EXPECT_EQ("0", sqlValue(port, "SELECT count(*) FROM snaprows WHERE v = -1"));
}

TEST_F(SnapJob, EntityListHoldsEveryFileOfTheSnapshotAndTheIndexItsDataDirectory) {
  QX_REQUIRE_PGSERVER();
  ASSERT_NO_FATAL_FAILURE(RunJob(3101));
  const std::string dataDir = physical(qxtest::pgServer()->dataDir);

  // Every file of the snapshot, named as the live file, mapped to its index
  // path and recorded as lying on the volume of the data directory.
  std::list<std::string> files;
  ASSERT_EQ(0, m_job.ReadFilesFromDir(m_snapshot, files, dataDir));
  ASSERT_EQ(files.size(), m_job.m_entityMap.size());
  for (const std::string& file : files) {
    const auto it = m_job.m_entityMap.find(file);
    ASSERT_NE(m_job.m_entityMap.end(), it) << file;
    EXPECT_EQ("/+DBDIR+" + file, it->second);
  }
  EXPECT_NE(m_job.m_entityMap.end(), m_job.m_entityMap.find(dataDir + "/backup_label"));
  EXPECT_NE(m_job.m_entityMap.end(), m_job.m_entityMap.find(dataDir + "/global/pg_control"));
  const auto recorded = pgsnaptest::journalCalls(3101, "addMountPoint");
  ASSERT_EQ(files.size(), recorded.size());
  for (const auto& line : recorded) EXPECT_EQ(dataDir, line.arg("source"));
  EXPECT_FALSE(m_job.m_pSnapUtil->isMounted()) << "the snapshots are unmounted after the list";

  // The index: the databases, then the data directory.
  const pgsnaptest::SentPaths sent = pgsnaptest::sentPaths();
  ASSERT_TRUE(sent.found);
  ASSERT_EQ(m_job.m_dbList.size() + 1, sent.entries.size());
  EXPECT_EQ("/+DBDIR+" + dataDir, sent.entries.back().path);
  EXPECT_EQ("/+DBDIR+" + dataDir, sent.entries.back().metadata);
  EXPECT_EQ("ward_i", sent.record.value("spoolWard"));
}

// The master's backup mode brackets a snapshot of the standby: the label
// the master's end handed back lies in the snapshot, none stays on the
// standby, and the snapshot recovers to every row committed before the job.
TEST_F(SnapJob, FromAStandbyTheSnapshotHoldsTheMastersLabelAndRecoversEveryRowBeforeIt) {
  QX_REQUIRE_PGSERVER();
  pgstandbytest::LocalStandby standby("qxsnap_standby_job");
  ASSERT_EQ("", standby.problem);
  ASSERT_EQ("", qxtest::pgExec("DROP TABLE IF EXISTS snaprows; CREATE TABLE snaprows(v int); "
                               "INSERT INTO snaprows SELECT generate_series(1, 1000)"));
  ASSERT_TRUE(standby.caughtUp());
  m_root.reset(new SnapRoot(pgstandbytest::primaryLines(kStandbyInstanceId)));
  pgstandbytest::StandbyPair pair(m_root->config.root, kStandbyInstanceId, standby.port);
  ASSERT_EQ(0, pgsnaptest::initialize(m_job, pgsnaptest::snapArgs(3110, {"-stdby", "12"})));
  ASSERT_TRUE(m_job.m_bBackupFromStandby);
  ASSERT_EQ(0, m_job.Run()) << qxtest::readText(m_root->config.root.file("log/merrow.log"));
  ASSERT_EQ("", qxtest::pgExec("INSERT INTO snaprows VALUES (-1)"));

  EXPECT_EQ(std::list<std::string>{standby.dataDir}, m_job.m_dataPaths);
  m_snapshot = m_job.m_pSnapUtil->getVolumeInfo()[0].getMountPath();
  const std::string label = qxtest::readText(m_snapshot + "/backup_label");
  const std::string startFile = labelStartFile(label);
  ASSERT_EQ(24u, startFile.size()) << label;
  EXPECT_EQ("~" + startFile, m_root->instanceProperty("LastBackupLogNumber"));
  EXPECT_FALSE(exists(standby.dataDir + "/backup_label"));
  EXPECT_EQ(43u, m_job.m_pSnapUtil->getMountClientId()) << "the standby's snapshots are mounted";
  EXPECT_EQ(0, pgbackuptest::backupConnections(3110)) << "the master's backup mode ended";

  const std::string port = StartRecovered("snap_standby_recovered");
  ASSERT_NE("", port);
  ASSERT_TRUE(waitFor([&] { return sqlValue(port, "SELECT pg_is_in_recovery()") == "f"; }, 30))
      << qxtest::readText(m_copy + ".log");
  EXPECT_EQ("1000", sqlValue(port, "SELECT count(*) FROM snaprows"));
  EXPECT_EQ("0", sqlValue(port, "SELECT count(*) FROM snaprows WHERE v = -1"));
}

// A snapshot job that fails after the master began its backup mode (here a
// quit request during the replay wait, after the one the data paths poll)
// ends that mode again.
TEST_F(SnapJob, FromAStandbyAFailureAfterTheMasterStartedEndsItsBackupMode) {
  QX_REQUIRE_PGSERVER();
  pgstandbytest::LocalStandby standby("qxsnap_standby_failure");
  ASSERT_EQ("", standby.problem);
  m_root.reset(new SnapRoot(pgstandbytest::primaryLines(kStandbyInstanceId)));
  pgstandbytest::StandbyPair pair(m_root->config.root, kStandbyInstanceId, standby.port);
  pair.knobs("jobctrl.checkQuitFlag.after = 1\n");
  ASSERT_EQ(0, pgsnaptest::initialize(m_job, pgsnaptest::snapArgs(3111, {"-stdby", "12"})));
  EXPECT_EQ(-1, m_job.Run());

  const std::string log = qxtest::readText(m_root->config.root.file("log/merrow.log"));
  EXPECT_NE(std::string::npos, log.find("Error in running check to apply Log")) << log;
  EXPECT_EQ(0, pgbackuptest::backupConnections(3111)) << "the master's backup mode ended";
  EXPECT_FALSE(exists(standby.dataDir + "/backup_label"));
}

}  // namespace
