// A file-level backup of the test server taken through BaseBackupPostGres,
// restored into two copies that recover from a WAL archive: one promotes at
// the end of the archive, one stays a standby until its trigger file
// appears.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "kit.h"
#include "pgaccess/base_backup_postgres.h"
#include "pgaccess/postgres_helper.h"
#include "pgaccess/postgres_info.h"
#include "pgserver.h"
#include "qx/files.h"
#include "qx/platform.h"

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The user the server runs as.
std::string serverUser() {
  if (geteuid() == 0) return "postgres";
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

uid_t uidOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Waits up to `seconds` for `done` to hold.
template <class F>
bool waitFor(F done, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::string sqlValue(const std::string& port, const std::string& sql) {
  std::vector<std::string> rows;
  std::string err = qxtest::pgExecAt(port, sql, &rows);
  return err.empty() && !rows.empty() ? rows[0] : "error: " + err;
}

// One base backup for the suite, copied twice.
struct Backup {
  std::string dir;          // inside the server's base directory
  std::string collectFile;
  int collectResult = -99;
  int stopResult = -99;
  std::vector<std::string> collectLines;
  std::string walDir;       // copy of the WAL archive, a blank in its name
  std::string copies[2];
  std::string problem;
};
Backup g_backup;

// A restored copy started for recovery.
struct Restored {
  std::string data;
  std::string conf;
  std::string port;
  std::string original;  // the configuration file before recovery lines
  GetPostgresInfo info;
};

class RecoveryOnServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qxtest::pgServer()) return;
    Backup& b = g_backup;
    const qxtest::PgServer& s = *qxtest::pgServer();
    b.dir = s.baseDir + "/bb";
    b.collectFile = b.dir + "/collect/collect.txt";
    b.walDir = b.dir + "/wal archive";
    b.copies[0] = b.dir + "/copy1";
    b.copies[1] = b.dir + "/copy2";
    for (const std::string& d : {b.dir, b.dir + "/collect", b.walDir, b.copies[0], b.copies[1]}) mkdir(d.c_str(), 0700);
    chmod(b.dir.c_str(), 0755);
    std::string err = qxtest::pgExec("CHECKPOINT");
    if (err.empty()) err = qxtest::pgExec("CREATE TABLE rec(v int); INSERT INTO rec VALUES (1)");
    if (!err.empty()) {
      b.problem = err;
      return;
    }
    // A link in the data directory, which the collect file leaves out.
    symlink("PG_VERSION", (s.dataDir + "/qx_link").c_str());

    // The tools and the client library find the server's socket through
    // the environment; the backup names only the port.
    qxtest::EnvSetting host("PGHOST", s.socketDir);
    BaseBackupPostGres backup;
    backup.init(s.binDir, s.user, s.port, "", s.dataDir + "/", b.collectFile);
    b.collectResult = backup.CreatePostGresCollectFile();
    unlink((s.dataDir + "/qx_link").c_str());
    b.collectLines = qxtest::lines(qxtest::readText(b.collectFile));
    copyListedFiles(s.dataDir);
    // Written after the files were copied: only the archive has it.
    err = qxtest::pgExec("INSERT INTO rec VALUES (2)");
    b.stopResult = backup.stopBackup();
    for (const auto& copy : b.copies) FXFile::QXCopyFile(b.dir + "/collect/backup_label", copy + "/backup_label", 0);
    CWuDirectory archive;
    SWuDirEntry entry;
    if (!archive.Open(s.archiveDir).IsError())
      while (!archive.GetEntry(entry).IsError()) FXFile::QXCopyFile(s.archiveDir + "/" + entry.name, b.walDir + "/" + entry.name, 0);
    if (!err.empty()) b.problem = err;
  }

  // Copies what the collect file names below the data directory, except
  // the server's lock files and its WAL.
  static void copyListedFiles(const std::string& dataDir) {
    for (const auto& line : g_backup.collectLines) {
      if (line.compare(0, dataDir.size() + 1, dataDir + "/") != 0) continue;
      const std::string rel = line.substr(dataDir.size() + 1);
      struct stat st;
      if (lstat(line.c_str(), &st) != 0) continue;
      for (const auto& copy : g_backup.copies) {
        if (S_ISDIR(st.st_mode))
          mkdir((copy + "/" + rel).c_str(), 0700);
        else if (rel != "postmaster.pid" && rel != "postmaster.opts" && rel.compare(0, 7, "pg_wal/") != 0)
          FXFile::QXCopyFile(line, copy + "/" + rel, 0);
      }
    }
  }

  void SetUp() override {
    QX_REQUIRE_PGSERVER();
    ASSERT_EQ("", g_backup.problem);
  }

  // Prepares copy `n` to run on its own port and adds the recovery lines.
  void prepare(int n, bool standby, Restored& r) {
    const qxtest::PgServer& s = *qxtest::pgServer();
    r.data = g_backup.copies[n];
    r.conf = r.data + "/postgresql.conf";
    r.port = qxtest::pgFreePort();
    {
      std::string conf = qxtest::readText(r.conf) + "\n# restored copy\nport = " + r.port +
                         "\nunix_socket_directories = '" + s.socketDir + "'\narchive_mode = off\n" +
                         "wal_retrieve_retry_interval = '100ms'\n";
      ASSERT_EQ(0, qx::replaceFile(r.conf, conf));
    }
    r.original = qxtest::readText(r.conf);
    r.info.postgresVersion = s.version;
    r.info.Port = r.port;
    std::string recoveryFile, cleanCopy;
    CWuError rc = PostgresHelperClass::addRecoveryCommandsToServerConfig(r.conf, r.info, r.data, g_backup.walDir, "",
                                                                         standby, standby, recoveryFile, cleanCopy);
    ASSERT_FALSE(rc.IsError()) << rc.AsString();
    ASSERT_EQ(0, PostgresHelperClass::ChangeDataWalOwnership(r.data, g_backup.walDir, r.conf, serverUser()));
    EXPECT_EQ(uidOf(s.dataDir), uidOf(r.data + "/PG_VERSION"));
    EXPECT_EQ(uidOf(s.dataDir), uidOf(r.conf));
    std::string out;
    ASSERT_EQ(0, qxtest::pgRunAsServer({s.binDir + "/pg_ctl", "start", "-D", r.data, "-l", logFile(r), "-w", "-t",
                                        "60"},
                                       &out))
        << out << qxtest::readText(logFile(r));
  }

  // The server log, where the server's account may write.
  static std::string logFile(const Restored& r) {
    return qxtest::pgServer()->baseDir + "/" + CWuPath::GetBaseName(r.data) + ".log";
  }

  void stop(const Restored& r) {
    qxtest::pgRunAsServer({qxtest::pgServer()->binDir + "/pg_ctl", "stop", "-D", r.data, "-m", "fast", "-w"});
  }
};

TEST_F(RecoveryOnServer, CollectFileNamesTheDataDirectoryAndTheLabelLiesBesideIt) {
  const qxtest::PgServer& s = *qxtest::pgServer();
  EXPECT_EQ(0, g_backup.collectResult);
  EXPECT_EQ(0, g_backup.stopResult);
  const auto& lines = g_backup.collectLines;
  // The ancestors of the data directory, then the directory itself.
  std::vector<std::string> head;
  for (size_t slash = s.dataDir.find('/'); slash != std::string::npos; slash = s.dataDir.find('/', slash + 1))
    head.push_back(s.dataDir.substr(0, slash + 1));
  head.push_back(s.dataDir);
  ASSERT_GT(lines.size(), head.size());
  EXPECT_EQ(head, std::vector<std::string>(lines.begin(), lines.begin() + head.size()));
  auto listed = [&](const std::string& rel) {
    return std::find(lines.begin(), lines.end(), s.dataDir + "/" + rel) != lines.end();
  };
  EXPECT_TRUE(listed("PG_VERSION"));
  EXPECT_TRUE(listed("global"));
  EXPECT_TRUE(listed("global/pg_control"));
  EXPECT_FALSE(listed("qx_link"));
  // The label lies beside the collect file, never in the live directory.
  EXPECT_FALSE(exists(s.dataDir + "/backup_label"));
  const std::string label = qxtest::readText(g_backup.dir + "/collect/backup_label");
  EXPECT_NE(std::string::npos, label.find("START WAL LOCATION")) << label;
  EXPECT_NE(std::string::npos, label.find("LABEL: " + BaseBackupPostGres::backupLabel())) << label;
}

TEST_F(RecoveryOnServer, ReplaysTheArchivePromotesAndGetsItsConfigurationBack) {
  Restored r;
  prepare(0, false, r);
  if (HasFatalFailure()) return;
  const std::string done = PostgresHelperClass::getRecoveryDoneFileName(r.data, r.info.postgresVersion);
  EXPECT_TRUE(waitFor([&] { return exists(done); }, 60));
  EXPECT_EQ("2", sqlValue(r.port, "SELECT count(*) FROM rec"));
  EXPECT_EQ("f", sqlValue(r.port, "SELECT pg_is_in_recovery()"));

  std::string cleanCopy = r.conf + "_without_recovery_command";
  const std::string withRecovery = qxtest::readText(r.conf);
  CWuError rc = PostgresHelperClass::cleanupRecoveryConfigAfterServerStart(r.conf, r.data, cleanCopy);
  EXPECT_FALSE(rc.IsError()) << rc.AsString();
  EXPECT_EQ(r.original, qxtest::readText(r.conf));
  EXPECT_EQ(withRecovery, qxtest::readText(r.conf + ".with_recovery_command_qx"));
  EXPECT_NE(std::string::npos, withRecovery.find("restore_command"));
  EXPECT_TRUE(exists(r.conf + "_without_recovery_command"));
  stop(r);
}

TEST_F(RecoveryOnServer, StandbyStaysInRecoveryUntilItsTriggerFileAppears) {
  Restored r;
  prepare(1, true, r);
  if (HasFatalFailure()) return;
  const std::string done = PostgresHelperClass::getRecoveryDoneFileName(r.data, r.info.postgresVersion);
  EXPECT_TRUE(exists(r.data + "/standby.signal"));
  EXPECT_EQ("2", sqlValue(r.port, "SELECT count(*) FROM rec"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ("t", sqlValue(r.port, "SELECT pg_is_in_recovery()"));
  EXPECT_FALSE(exists(done));

  ASSERT_EQ(0, qx::replaceFile(r.data + "/postgresql-repl-" + r.port + ".trigger", ""));
  EXPECT_TRUE(waitFor([&] { return sqlValue(r.port, "SELECT pg_is_in_recovery()") == "f"; }, 30));
  EXPECT_TRUE(waitFor([&] { return exists(done); }, 30));
  stop(r);
}

}  // namespace
