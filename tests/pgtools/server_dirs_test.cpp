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

// A tablespace's location is what its link pg_tblspc/<oid> says, a link
// the server's account owns: it leads only into what that account owns.
// Pointed at a folder of root's, that folder is not listed and the list
// fails naming the location.
TEST(GetDbDirs, ATablespaceLinkLeadsOnlyIntoWhatTheServersAccountOwns) {
  QX_REQUIRE_PGSERVER();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for the server's account";
  const qxtest::PgServer& s = *qxtest::pgServer();
  qxtest::TempRoot root;
  qxtest::TempDir tmp;
  const std::string own = s.baseDir + "/ts_own";
  ASSERT_EQ(0, mkdir(own.c_str(), 0700));
  ASSERT_TRUE(qxtest::pgGiveTreeToServer(own));
  ASSERT_EQ("", qxtest::pgExec("CREATE TABLESPACE qx_ts_own LOCATION " + PGCommon::QuoteLiteral(own)));
  std::vector<std::string> oid;
  ASSERT_EQ("", qxtest::pgExec("SELECT oid FROM pg_tablespace WHERE spcname = 'qx_ts_own'", &oid));
  ASSERT_EQ(1u, oid.size());
  const std::string link = realPath(s.dataDir) + "/pg_tblspc/" + oid[0];
  struct stat server;
  ASSERT_EQ(0, stat(s.dataDir.c_str(), &server));
  const std::string rootOnly = tmp.file("rootonly");
  ASSERT_EQ(0, mkdir(rootOnly.c_str(), 0700));
  qxtest::writeText(rootOnly + "/key", "root's key\n");

  ExecutePostgre exepg;
  ASSERT_EQ(0, exepg.init("", s.binDir, s.user, s.password, s.database, s.host, s.port));
  EvEvent log;
  const struct {
    std::string target;
    int result;
    std::vector<std::string> dirs;
  } cases[] = {
      {rootOnly, 1, {realPath(s.dataDir)}},
      {own, 0, {realPath(s.dataDir), realPath(own)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The server's account points its link anew.
    ASSERT_EQ(0, unlink(link.c_str()));
    ASSERT_EQ(0, symlink(c.target.c_str(), link.c_str()));
    ASSERT_EQ(0, lchown(link.c_str(), server.st_uid, server.st_gid));
    std::vector<std::string> dirs;
    std::string dataDir;
    EXPECT_EQ(c.result, PostgresHelperClass::GetDbDirs(&log, &exepg, dirs, dataDir));
    EXPECT_EQ(c.dirs, dirs);
  }
  EXPECT_TRUE(qxtest::logged("Couldn't obtain physical path for path = [" + rootOnly + "]"));
  EXPECT_EQ("", qxtest::pgExec("DROP TABLESPACE qx_ts_own"));
  ResetPGLastErrorForTests();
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

  // Their links are not followed: the change fails, naming one of them.
  EXPECT_EQ(ELOOP, PostgresHelperClass::ChangeDataWalOwnership(data, wal, theirs + "/postgresql.conf", "postgres"));
  EXPECT_TRUE(qxtest::logged("Failed to change ownership for [" + data + "]"));
  EXPECT_TRUE(qxtest::logged("the link " + data + "/toRootDir: user 65534 could have put it there") ||
              qxtest::logged("the link " + data + "/toSecret: user 65534 could have put it there"));
  for (const auto& p : {data, data + "/inner", wal, theirs + "/postgresql.conf"}) EXPECT_EQ(uid, ownerOf(p)) << p;
  // Links in the tree keep their owner.
  for (const auto& p : {data + "/toSecret", data + "/toRootDir"}) EXPECT_EQ(other, ownerOf(p)) << p;
  EXPECT_EQ(EPERM, PostgresHelperClass::ChangeDataWalOwnership(theirs + "/datalink", wal, "", "postgres"));
  for (const auto& p : {secret, rootDir, rootDir + "/file"}) EXPECT_EQ(0u, ownerOf(p)) << p;
  struct stat st;
  ASSERT_EQ(0, lstat(secret.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("root's secret\n", qxtest::readText(secret));
}

// A link in the trees or at the configuration file's name is followed as
// far as the one rule lets root go: where only root could have put it,
// wherever it leads (a tablespace, a WAL directory placed elsewhere, a
// configuration file kept elsewhere); where the server's user could have,
// only into what that user owns; otherwise nowhere, and the change fails
// naming the link. Root's files behind a refused link keep their owner.
TEST_F(ChangeDataWalOwnership, FollowsEachLinkAsFarAsWhoeverCouldHavePutItThere) {
  // A layout beneath the case's folder C: 'd' folder, 'f' file, 'l' link
  // to `target` ("C/" starts a path in the case's folder); owned by root
  // ('r') or the server's user ('p').
  struct Item {
    const char* path;
    char kind;
    char owner;
    mode_t mode;
    const char* target;
  };
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::string conf;                 // the configuration file, in C
    int result;
    std::vector<std::string> given;   // then the server user's
    std::vector<std::string> kept;    // still root's
    const char* refused;              // the link named, "" for none
  };
  const std::vector<Item> cluster = {{"data", 'd', 'r', 0700, ""},         {"data/PG_VERSION", 'f', 'r', 0600, ""},
                                     {"data/pg_tblspc", 'd', 'r', 0700, ""}, {"wal", 'd', 'r', 0700, ""},
                                     {"postgresql.conf", 'f', 'r', 0600, ""}};
  auto with = [&cluster](std::vector<Item> more) {
    std::vector<Item> all = cluster;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {"tablespace root made",
       with({{"ts", 'd', 'r', 0700, ""},
             {"ts/PG_16", 'd', 'r', 0700, ""},
             {"ts/PG_16/16385", 'f', 'r', 0600, ""},
             {"data/pg_tblspc/16384", 'l', 'r', 0, "C/ts"}}),
       "postgresql.conf", 0, {"ts", "ts/PG_16", "ts/PG_16/16385", "data/PG_VERSION"}, {"data/pg_tblspc/16384"}, ""},
      {"relative links to a WAL directory and a configuration file root placed",
       with({{"walreal", 'd', 'r', 0700, ""},
             {"walreal/000000010000000000000001", 'f', 'r', 0600, ""},
             {"data/pg_wal", 'l', 'r', 0, "../walreal"},
             {"etc", 'd', 'r', 0755, ""},
             {"etc/main.conf", 'f', 'r', 0644, ""},
             {"conflink", 'l', 'r', 0, "etc/main.conf"}}),
       "conflink", 0, {"walreal", "walreal/000000010000000000000001", "etc/main.conf", "conflink"},
       {"etc", "data/pg_wal"}, ""},
      {"the server user's link into its own folder",
       with({{"ts", 'd', 'p', 0700, ""}, {"ts/PG_16", 'd', 'p', 0700, ""}, {"ts/PG_16/16385", 'f', 'r', 0600, ""},
             {"data/pg_tblspc/16384", 'l', 'p', 0, "C/ts"}}),
       "postgresql.conf", 0, {"ts/PG_16/16385", "data/PG_VERSION"}, {}, ""},
      {"the server user's link to root's folder",
       with({{"secret", 'd', 'r', 0700, ""}, {"secret/key", 'f', 'r', 0600, ""},
             {"data/pg_tblspc/16384", 'l', 'p', 0, "C/secret"}}),
       "postgresql.conf", EACCES, {"data/PG_VERSION", "data/pg_tblspc/16384"}, {"secret", "secret/key"},
       "data/pg_tblspc/16384: it leads to what user P does not own"},
      {"the server user's link to a folder of its own holding root's folder",
       with({{"ts", 'd', 'p', 0700, ""}, {"ts/root", 'd', 'r', 0700, ""}, {"ts/root/key", 'f', 'r', 0600, ""},
             {"data/pg_tblspc/16384", 'l', 'p', 0, "C/ts"}}),
       "postgresql.conf", EACCES, {"data/PG_VERSION"}, {"ts/root", "ts/root/key"}, ""},
      {"a link in a folder any user may write",
       with({{"open", 'd', 'r', 0777, ""}, {"secret", 'd', 'r', 0700, ""}, {"secret/key", 'f', 'r', 0600, ""},
             {"open/ts", 'l', 'r', 0, "C/secret"}, {"data/pg_tblspc/16384", 'l', 'r', 0, "C/open/ts"}}),
       "postgresql.conf", ELOOP, {"data/PG_VERSION"}, {"secret", "secret/key"},
       "data/pg_tblspc/16384: any user could have put it there"},
      {"the server user's link at the configuration file's name to root's file",
       with({{"etc", 'd', 'p', 0755, ""}, {"key", 'f', 'r', 0600, ""}, {"etc/main.conf", 'l', 'p', 0, "C/key"}}),
       "etc/main.conf", EACCES, {"data/PG_VERSION", "etc/main.conf"}, {"key"}, "etc/main.conf: it leads to what user P does not own"},
  };
  const std::string uidText = std::to_string(uid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = tmp.file(std::to_string(&c - cases));
    ASSERT_EQ(0, mkdir(base.c_str(), 0755));
    auto at = [&base](const std::string& path) { return base + "/" + path; };
    for (const Item& i : c.items) {
      const std::string path = at(i.path);
      std::string target = i.target;
      if (target.compare(0, 2, "C/") == 0) target = at(target.substr(2));
      int rc = 0;
      if (i.kind == 'd') rc = mkdir(path.c_str(), i.mode);
      if (i.kind == 'f') qxtest::writeText(path, "content\n");
      if (i.kind == 'l') rc = symlink(target.c_str(), path.c_str());
      if (rc == 0 && i.kind != 'l') rc = chmod(path.c_str(), i.mode);
      if (rc == 0 && i.owner == 'p') rc = lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
      ASSERT_EQ(0, rc) << path;
    }
    EXPECT_EQ(c.result, PostgresHelperClass::ChangeDataWalOwnership(at("data"), at("wal"), at(c.conf), "postgres"));
    for (const std::string& p : c.given) EXPECT_EQ(uid, ownerOf(at(p))) << p;
    for (const std::string& p : c.kept) EXPECT_EQ(0u, ownerOf(at(p))) << p;
    if (*c.refused) {
      std::string named = at(c.refused);
      const std::string::size_type user = named.find("user P");
      if (user != std::string::npos) named.replace(user, 6, "user " + uidText);
      // The line of the failure as it always reads; the link and why
      // beside it.
      EXPECT_TRUE(qxtest::logged("Failed to change ownership for [" + at("data") + "]"));
      EXPECT_TRUE(qxtest::logged("the link " + named) || qxtest::logged(named)) << named;
    }
  }
}

// A data or WAL directory named through root's link: the link itself is
// handed over with what it leads to. A link inside the tree (a tablespace)
// keeps its owner, and what it leads to is handed over.
TEST_F(ChangeDataWalOwnership, NamedLinksAreHandedOverAndLinksInTheTreeKeepTheirOwner) {
  const std::string base = tmp.file("links");
  ASSERT_EQ(0, mkdir(base.c_str(), 0755));
  for (const char* dir : {"realdata", "realdata/pg_tblspc", "realwal", "ts", "ts/PG_16"})
    ASSERT_EQ(0, mkdir((base + "/" + dir).c_str(), 0700)) << dir;
  for (const char* file : {"realdata/PG_VERSION", "realwal/000000010000000000000001", "ts/PG_16/16385"})
    qxtest::writeText(base + "/" + file, "x\n");
  ASSERT_EQ(0, symlink((base + "/ts").c_str(), (base + "/realdata/pg_tblspc/16384").c_str()));
  ASSERT_EQ(0, symlink("realdata", (base + "/datalink").c_str()));
  ASSERT_EQ(0, symlink((base + "/realwal").c_str(), (base + "/wallink").c_str()));

  EXPECT_EQ(0, PostgresHelperClass::ChangeDataWalOwnership(base + "/datalink", base + "/wallink", conf, "postgres"));
  for (const char* p : {"datalink", "wallink", "realdata", "realdata/PG_VERSION", "realdata/pg_tblspc", "ts",
                        "ts/PG_16", "ts/PG_16/16385", "realwal", "realwal/000000010000000000000001"})
    EXPECT_EQ(uid, ownerOf(base + "/" + p)) << p;
  EXPECT_EQ(0u, ownerOf(base + "/realdata/pg_tblspc/16384"));
  EXPECT_EQ(uid, ownerOf(conf));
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
