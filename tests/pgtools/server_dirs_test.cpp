// The WAL archive directory check, the cluster's directory list and the
// hand-over of directories to the server's user.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kit.h"
#include "marker_files.h"
#include "pgaccess/execute_postgre.h"
#include "pgaccess/postgres_helper.h"
#include "pgaccess/postgres_info.h"
#include "pgserver.h"
#include "qx/event.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/postgres.h"

namespace {

std::string realPath(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  std::string out = r ? r : "";
  free(r);
  return out;
}

GetPostgresInfo serverInfo() {
  const qxtest::PgServer& s = *qxtest::pgServer();
  GetPostgresInfo info;
  info.saUser = s.user;
  info.decryptedPassword = s.password;
  info.configFile = s.database;
  info.binaryPath = s.binDir;
  info.HostAddr = s.host;
  info.Port = s.port;
  info.postgresVersion = s.version;
  return info;
}

bool logHas(const std::string& text) {
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  for (const auto& r : records)
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

TEST(ValidateWalDirectory, AcceptsTheArchiveDirectoryAndRefusesWhatIsNone) {
  QX_REQUIRE_PGSERVER();
  const qxtest::PgServer& s = *qxtest::pgServer();
  qxtest::TempRoot root;
  qxtest::TempDir tmp;
  qx::replaceFile(tmp.file("afile"), "x");
  struct Case {
    std::string dir;
    std::string port;
    int result;
    const char* lastError;  // null: nothing recorded
    bool warned;            // the archive command does not name the directory
  };
  const Case cases[] = {
      {s.archiveDir, s.port, 0, nullptr, false},
      {s.archiveDir + "/", s.port, 0, nullptr, false},
      {tmp.path(), s.port, 0, nullptr, true},
      {tmp.file("missing"), s.port, -1, "Invalid archive log directory.", false},
      {tmp.file("afile"), s.port, -1, "Wal directory is a file. Please give valid WAL directory name.", false},
      {s.archiveDir, qxtest::pgFreePort(), -1, "Failed to connect to PostgreSQL server", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " port " + c.port);
    ResetPGLastErrorForTests();
    GetPostgresInfo info = serverInfo();
    info.archlogFile = c.dir;
    info.Port = c.port;
    EXPECT_EQ(c.result, PostgresHelperClass::ValidateWalDirectory(&info));
    const char* recorded = PGLastError(nullptr);
    EXPECT_EQ(std::string(c.lastError ? c.lastError : ""), std::string(recorded ? recorded : ""));
    EXPECT_EQ(c.warned, logHas("Unable to find Archive WAL directory [" + c.dir + "]"));
  }
  ResetPGLastErrorForTests();
}

TEST(GetDbDirs, GivesPhysicalPathsDataDirectoryFirst) {
  QX_REQUIRE_PGSERVER();
  const qxtest::PgServer& s = *qxtest::pgServer();
  qxtest::TempRoot root;
  // A tablespace whose location is a link to the real directory.
  const std::string real = s.baseDir + "/ts_real";
  const std::string link = s.baseDir + "/ts_link";
  ASSERT_EQ(0, mkdir(real.c_str(), 0700));
  ASSERT_TRUE(qxtest::pgGiveTreeToServer(real));
  ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
  ASSERT_EQ("", qxtest::pgExec("CREATE TABLESPACE qx_ts LOCATION " + PGCommon::QuoteLiteral(link)));

  ExecutePostgre exepg;
  ASSERT_EQ(0, exepg.init("", s.binDir, s.user, s.password, s.database, s.host, s.port));
  EvEvent log;
  std::vector<std::string> dirs = {"kept"};
  std::string dataDir;
  EXPECT_EQ(0, PostgresHelperClass::GetDbDirs(&log, &exepg, dirs, dataDir));
  EXPECT_EQ(realPath(s.dataDir), dataDir);
  EXPECT_EQ((std::vector<std::string>{"kept", realPath(s.dataDir), realPath(real)}), dirs);

  EXPECT_EQ(-1, PostgresHelperClass::GetDbDirs(nullptr, &exepg, dirs, dataDir));
  ExecutePostgre unconnected;
  EXPECT_EQ(-1, PostgresHelperClass::GetDbDirs(&log, &unconnected, dirs, dataDir));

  // A location that leads nowhere: the directories before it stay listed,
  // and the log names the path, then on a line of its own why.
  const std::string moved = s.baseDir + "/ts_link.moved";
  ASSERT_EQ(0, rename(link.c_str(), moved.c_str()));
  ResetPGLastErrorForTests();
  dirs.clear();
  EXPECT_EQ(1, PostgresHelperClass::GetDbDirs(&log, &exepg, dirs, dataDir));
  ASSERT_EQ(0, rename(moved.c_str(), link.c_str()));
  EXPECT_EQ(std::vector<std::string>{realPath(s.dataDir)}, dirs);
  const char* recorded = PGLastError(nullptr);
  EXPECT_EQ("Couldn't obtain physical path for symbolic link", std::string(recorded ? recorded : ""));
  ResetPGLastErrorForTests();
  std::vector<qx::LogRecord> records;
  ASSERT_TRUE(qx::readLog(records));
  std::vector<std::string> told;
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].message == "Couldn't obtain physical path for path = [" + link + "]")
      told = {records[i].message, i + 1 < records.size() ? records[i + 1].message : ""};
  EXPECT_EQ((std::vector<std::string>{"Couldn't obtain physical path for path = [" + link + "]",
                                      "Error String:No such file or directory"}),
            told);
  EXPECT_EQ("", qxtest::pgExec("DROP TABLESPACE qx_ts"));
}

// Ownership changes need root and the server's account.
class ChangeDataWalOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    pw = getpwnam("postgres");
    if (geteuid() != 0 || !pw) GTEST_SKIP() << "needs root and a postgres user";
    uid = pw->pw_uid;
    data = tmp.file("data");
    wal = tmp.file("wal");
    conf = tmp.file("postgresql.conf");
    mkdir(data.c_str(), 0700);
    mkdir(wal.c_str(), 0700);
    qx::replaceFile(data + "/inner", "x");
    qx::replaceFile(wal + "/000000010000000000000001", "x");
    qx::replaceFile(conf, "port = 5432\n");
  }
  uid_t ownerOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  void give(const std::string& path) { ASSERT_EQ(0, lchown(path.c_str(), pw->pw_uid, pw->pw_gid)); }

  qxtest::TempRoot root;
  qxtest::TempDir tmp;
  struct passwd* pw = nullptr;
  uid_t uid = 0;
  std::string data, wal, conf;
};

TEST_F(ChangeDataWalOwnership, GivesEverythingToTheUserRecursively) {
  EXPECT_EQ(0, PostgresHelperClass::ChangeDataWalOwnership(data, wal, conf, "postgres"));
  for (const auto& p : {data, data + "/inner", wal, wal + "/000000010000000000000001", conf})
    EXPECT_EQ(uid, ownerOf(p)) << p;
}

TEST_F(ChangeDataWalOwnership, LeavesOutWhatAlreadyBelongsToTheUser) {
  // Both directories are the user's: nothing runs, the file stays.
  give(data);
  give(wal);
  EXPECT_EQ(0, PostgresHelperClass::ChangeDataWalOwnership(data, wal, conf, "postgres"));
  EXPECT_EQ(0u, ownerOf(conf));
  EXPECT_EQ(0u, ownerOf(data + "/inner"));

  // Only the WAL directory differs: the data directory is not walked.
  give(data);
  ASSERT_EQ(0, lchown(wal.c_str(), 0, 0));
  EXPECT_EQ(0, PostgresHelperClass::ChangeDataWalOwnership(data, wal, conf, "postgres"));
  EXPECT_EQ(uid, ownerOf(wal + "/000000010000000000000001"));
  EXPECT_EQ(uid, ownerOf(conf));
  EXPECT_EQ(0u, ownerOf(data + "/inner"));
}

// The directories' owner is another account, which may put links in them
// and on their paths: no link is followed, so root's files keep their owner.
TEST_F(ChangeDataWalOwnership, NeverFollowsALinkTheDirectoriesOwnerPutThere) {
  const uid_t other = qxtest::kOtherUser;
  const std::string secret = tmp.file("secret"), rootDir = tmp.file("rootdir"), theirs = tmp.file("theirs");
  qxtest::writeText(secret, "root's secret\n");
  ASSERT_EQ(0, chmod(secret.c_str(), 0600));
  ASSERT_EQ(0, mkdir(rootDir.c_str(), 0755));
  qxtest::writeText(rootDir + "/file", "root's file\n");
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  for (const std::string& path : {data, data + "/inner", theirs}) ASSERT_EQ(0, chown(path.c_str(), other, other));
  // In the data directory, links to root's file and folder; the
  // configuration file a link to root's file; and a data directory named
  // through their link to root's folder.
  const struct {
    std::string target, path;
  } links[] = {{secret, data + "/toSecret"}, {rootDir, data + "/toRootDir"}, {secret, theirs + "/postgresql.conf"},
               {rootDir, theirs + "/datalink"}};
  for (const auto& l : links) {
    ASSERT_EQ(0, symlink(l.target.c_str(), l.path.c_str())) << l.path;
    ASSERT_EQ(0, lchown(l.path.c_str(), other, other)) << l.path;
  }

  EXPECT_EQ(0, PostgresHelperClass::ChangeDataWalOwnership(data, wal, theirs + "/postgresql.conf", "postgres"));
  for (const auto& p :
       {data, data + "/inner", data + "/toSecret", data + "/toRootDir", wal, theirs + "/postgresql.conf"})
    EXPECT_EQ(uid, ownerOf(p)) << p;
  EXPECT_EQ(EPERM, PostgresHelperClass::ChangeDataWalOwnership(theirs + "/datalink", wal, "", "postgres"));
  for (const auto& p : {secret, rootDir, rootDir + "/file"}) EXPECT_EQ(0u, ownerOf(p)) << p;
  struct stat st;
  ASSERT_EQ(0, lstat(secret.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("root's secret\n", qxtest::readText(secret));
}

TEST_F(ChangeDataWalOwnership, FailuresAreNeverSuccess) {
  EXPECT_EQ(EPERM, PostgresHelperClass::ChangeDataWalOwnership("", wal, conf, "postgres"));
  EXPECT_EQ(EPERM, PostgresHelperClass::ChangeDataWalOwnership(data, wal, conf, ""));
  EXPECT_NE(0, PostgresHelperClass::ChangeDataWalOwnership(data, wal, conf, "qx-no-such-user"));
  EXPECT_EQ(EPERM, PostgresHelperClass::ChangeDataWalOwnership(tmp.file("missing"), wal, conf, "postgres"));
  // A target chown cannot reach: the failure is returned.
  const std::string dangling = tmp.file("dangling");
  ASSERT_EQ(0, symlink(tmp.file("nowhere").c_str(), dangling.c_str()));
  EXPECT_NE(0, PostgresHelperClass::ChangeDataWalOwnership(data, dangling, conf, "postgres"));
}

}  // namespace
