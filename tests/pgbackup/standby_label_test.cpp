// The backup label in a server's data directory, the server's account's
// folder: the standby writes and removes the master's label there, the
// master reads its own, and the standby reads its replication settings.
// Whatever that account puts at these names (a link to a file of root's, a
// named pipe), before a call or racing it, is never written, read or given
// away through.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "PostgresStandbyBackup.h"
#include "kit.h"
#include "pgconfig.h"
#include "pgserver.h"
#include "qx/event.h"

namespace {

const char* const kLabel = "START WAL LOCATION: 0/3000028 (file 000000010000000000000003)\n";

// What a file is: content, owner and mode (or "missing").
std::string fingerprint(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  return qxtest::readText(path) + "|" + std::to_string(st.st_uid) + "|" + std::to_string(st.st_mode & 07777);
}

// A standby object of the test server, root's secret beside it, and the
// server's data directory with its owner.
class StandbyLabel : public ::testing::Test {
 protected:
  void SetUp() override {
    QX_REQUIRE_PGSERVER();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another account";
    const qxtest::PgServer& s = *qxtest::pgServer();
    standby.pgInfo.saUser = s.user;
    standby.pgInfo.decryptedPassword = s.password;
    standby.pgInfo.configFile = s.database;
    standby.pgInfo.binaryPath = s.binDir;
    standby.pgInfo.HostAddr = s.host;
    standby.pgInfo.Port = s.port;
    standby.pgInfo.postgresVersion = s.version;
    ASSERT_EQ(0, lstat(s.dataDir.c_str(), &owner));
    label = s.dataDir + "/backup_label";
    qxtest::writeText(secret, "root's secret\n");
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    before = fingerprint(secret);
  }
  void TearDown() override {
    if (!label.empty()) unlink(label.c_str());
  }
  // Puts a link to the secret at `path`, as the data directory's owner.
  void plantLink(const std::string& path) {
    ASSERT_EQ(0, symlink(secret.c_str(), path.c_str())) << path;
    ASSERT_EQ(0, lchown(path.c_str(), owner.st_uid, owner.st_gid)) << path;
  }

  qxtest::TempRoot root;
  qxtest::TempDir tmp;
  EvEvent log;
  PostgresStandbyBackup standby{qxtest::kPgHivemarkId, qxtest::kPgAppId, 0, &log};
  struct stat owner;
  std::string label;
  const std::string secret = tmp.file("secret");
  std::string before;
};

// The server's account puts a link at the label's name again and again,
// as fast as it can, while the standby writes and removes its label: the
// name taken between the removal and the making fails the write, and
// nothing is ever written through the link.
TEST_F(StandbyLabel, WritingAgainstALinkPutAtTheNameMeanwhileNeverWritesThroughIt) {
  const pid_t racer = fork();
  ASSERT_GE(racer, 0);
  if (racer == 0) {
    if (setgid(owner.st_gid) != 0 || setuid(owner.st_uid) != 0) _exit(10);
    for (;;) symlink(secret.c_str(), label.c_str());
  }
  int written = 0;
  for (int round = 0; round < 20; ++round) {
    if (standby.WriteBackupLabelFileInStandby(kLabel) == 0) ++written;
    standby.DeleteBackupLabelFileInStandby();
  }
  kill(racer, SIGKILL);
  int status = 0;
  waitpid(racer, &status, 0);
  EXPECT_EQ(before, fingerprint(secret)) << written << " of 20 labels written";

  // Without the race: a link there before is removed, and the label is the
  // directory owner's, mode 0700; then removed again.
  unlink(label.c_str());
  plantLink(label);
  ASSERT_EQ(0, standby.WriteBackupLabelFileInStandby(kLabel));
  EXPECT_EQ(std::string(kLabel) + "|" + std::to_string(owner.st_uid) + "|" + std::to_string(0700), fingerprint(label));
  EXPECT_FALSE(standby.DeleteBackupLabelFileInStandby().IsError());
  EXPECT_EQ("missing", fingerprint(label));
  EXPECT_FALSE(standby.DeleteBackupLabelFileInStandby().IsError()) << "no label is no failure";
  EXPECT_EQ(before, fingerprint(secret));
}

// The server's data directory moved aside while the server runs (it works
// from within it): no label is at its name, which is success. A link the
// server's account put at that name, to a folder of root's holding a label,
// is not followed: the removal fails and root's label stays.
TEST_F(StandbyLabel, ALabelIsRemovedOnlyBeneathTheDataDirectoryHeld) {
  const std::string dataDir = qxtest::pgServer()->dataDir;
  const std::string aside = dataDir + ".aside";
  struct PutBack {
    const std::string& dataDir;
    const std::string& aside;
    ~PutBack() {
      unlink(dataDir.c_str());
      rename(aside.c_str(), dataDir.c_str());
    }
  } putBack{dataDir, aside};
  ASSERT_EQ(0, rename(dataDir.c_str(), aside.c_str()));
  EXPECT_FALSE(standby.DeleteBackupLabelFileInStandby().IsError()) << "no data directory, no label";

  const std::string roots = tmp.file("roots");
  ASSERT_EQ(0, mkdir(roots.c_str(), 0700));
  qxtest::writeText(roots + "/backup_label", kLabel);
  ASSERT_EQ(0, symlink(roots.c_str(), dataDir.c_str()));
  ASSERT_EQ(0, lchown(dataDir.c_str(), owner.st_uid, owner.st_gid));
  EXPECT_TRUE(standby.DeleteBackupLabelFileInStandby().IsError());
  EXPECT_EQ(kLabel, qxtest::readText(roots + "/backup_label"));
}

// The master reads its label only as a regular file: a link is refused, and
// a named pipe neither read nor waited on.
TEST_F(StandbyLabel, TheMasterReadsItsLabelOnlyAsARegularFile) {
  std::string content = "unchanged";
  plantLink(label);
  EXPECT_EQ(1, standby.ReadAndCopyBackupLabelFile(content));
  EXPECT_EQ("unchanged", content);
  unlink(label.c_str());

  ASSERT_EQ(0, mkfifo(label.c_str(), 0600));
  const qxtest::ChildResult piped = qxtest::runInChild([&] {
    alarm(60);  // a read that waits on the pipe ends the child
    std::string text;
    return standby.ReadAndCopyBackupLabelFile(text);
  });
  EXPECT_TRUE(piped.exited && piped.status == 1) << piped.exited << " " << piped.status;
  unlink(label.c_str());

  qxtest::writeText(label, kLabel);
  ASSERT_EQ(0, standby.ReadAndCopyBackupLabelFile(content));
  EXPECT_EQ(kLabel, content);
  EXPECT_EQ(before, fingerprint(secret));
}

// The replication settings are read beneath the data directory, never
// through a link the server's account put at the settings file's name to a
// file of root's; through root's own link in root's folders, they are.
TEST_F(StandbyLabel, ReplicationSettingsAreNotReadThroughALink) {
  qxtest::writeText(secret, "primary_conninfo = 'host=elsewhere'\n");
  const std::string settings = tmp.file("theirs/postgresql.conf");
  ASSERT_EQ(0, mkdir(tmp.file("theirs").c_str(), 0700));
  ASSERT_EQ(0, chown(tmp.file("theirs").c_str(), owner.st_uid, owner.st_gid));
  plantLink(settings);
  bool on = true;
  EXPECT_EQ(2, standby.IsPostgresStreamingReplication(settings, on));
  EXPECT_FALSE(on);
  on = true;
  EXPECT_EQ(2, standby.IsArchiveLogCleanupEnabled(settings, on));
  EXPECT_FALSE(on);

  const std::string rootsLink = tmp.file("roots/postgresql.conf");
  ASSERT_EQ(0, mkdir(tmp.file("roots").c_str(), 0755));
  ASSERT_EQ(0, symlink(secret.c_str(), rootsLink.c_str()));
  EXPECT_EQ(0, standby.IsPostgresStreamingReplication(rootsLink, on));
  EXPECT_TRUE(on);
}

// The standby cleans its archive when a line of postgresql.conf begins
// with archive_cleanup_command, whatever its value, and also when the
// command is set where the server reads it but such a search would miss it
// (an indented line, postgresql.auto.conf): there the server runs it (postgres
// -C on the same files), and calling the cleanup off would let it remove
// WAL the log backups have not copied. A file that cannot be read is a
// failure.
TEST_F(StandbyLabel, ArchiveCleanupIsALineThatBeginsWithItsNameOrACommandTheServerRuns) {
  const std::string kCommand = "archive_cleanup_command = 'pg_archivecleanup /archive %r'\n";
  const struct {
    const char* name;
    std::string conf, autoConf;
    bool on;
    bool serverRuns;  // what postgres -C says
  } cases[] = {
      {"set", kCommand, "", true, true},
      {"commented out", "#" + kCommand, "", false, false},
      {"set by ALTER SYSTEM", "#archive_cleanup_command = ''\n", kCommand, true, true},
      {"indented", "  " + kCommand, "", true, true},
      {"tab-indented", "\t" + kCommand, "", true, true},
      // A line that begins with the name counts, even one giving no command.
      {"empty", "archive_cleanup_command = ''\n", "", true, false},
      {"emptied by ALTER SYSTEM", kCommand, "archive_cleanup_command = ''\n", true, false},
      {"emptied further down", kCommand + "port = 5432\narchive_cleanup_command = ''\n", "", true, false},
      {"named inside another line", "port = 5432 # not archive_cleanup_command\n", "", false, false},
  };
  for (const auto& c : cases) {
    qxtest::TempDir dir;
    qxtest::writeText(dir.file("postgresql.conf"), c.conf);
    qxtest::writeText(dir.file("postgresql.auto.conf"), c.autoConf);
    ASSERT_TRUE(qxtest::pgGiveTreeToServer(dir.path())) << c.name;
    std::string runs;
    ASSERT_EQ(0, qxtest::pgRunAsServer({qxtest::pgServer()->binDir + "/postgres", "-C", "archive_cleanup_command", "-D",
                                        dir.path()},
                                       &runs))
        << c.name << ": " << runs;
    EXPECT_EQ(c.serverRuns, runs != "\n" && !runs.empty()) << c.name << ": the server runs [" << runs << "]";
    bool on = !c.on;
    EXPECT_EQ(0, standby.IsArchiveLogCleanupEnabled(dir.file("postgresql.conf"), on)) << c.name;
    EXPECT_EQ(c.on, on) << c.name;
  }
  bool on = true;
  EXPECT_EQ(2, standby.IsArchiveLogCleanupEnabled(tmp.file("postgresql.conf"), on)) << "a missing file";
  EXPECT_FALSE(on);
}

}  // namespace
