/*
 * Checks how GetPostgresInfo turns stored configuration into connection settings, and how it finds
 * the data directory and the system user that owns it. Init is driven by ApplicationId and by
 * instance id; both read configuration under a temporary root, fill public members and export
 * PGPASSWORD, and later queries connect with those members. The data directory comes from the
 * server by SQL or, when an ApplicationId is given, from a file named after the subclient's GUID.
 * The environment belongs to the whole process, so the tests that call Init unset PGPASSWORD at
 * their end. The last test checks that settings written through one instance object reach a later
 * one.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "kit.h"
#include "marker_files.h"
#include "pgaccess/postgres_info.h"
#include "pgconfig.h"
#include "pgserver.h"
#include "private_tmp.h"
#include "qx/config.h"
#include "qx/log.h"
#include "qx/postgres.h"

namespace {

const unsigned long kHivemark = qxtest::kPgHivemarkId;
const unsigned long kAppId = qxtest::kPgAppId;
const long kInstanceId = qxtest::kPgInstanceId;
const char* const kGuid = qxtest::kPgSubclientGuid;
using PgConfig = qxtest::PgAppConfig;

// Gives the uid in decimal when the owner has no user entry, and an empty string when the path
// cannot be examined.
std::string ownerName(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  struct passwd* pw = getpwuid(st.st_uid);
  return pw ? pw->pw_name : std::to_string(st.st_uid);
}

// A std::string cannot be built from the null that getenv returns for a missing variable. The
// marker text also keeps "unset" apart from "set to nothing", which one case of
// InitOutcomesByConfiguration expects.
std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "(unset)";
}

TEST(GetPostgresInfo, InitReadsTheInstanceExportsCredentialsAndAsksTheServer) {
  QX_REQUIRE_PGSERVER();
  const qxtest::PgServer& s = *qxtest::pgServer();
  PgConfig config;
  // Values planted here must be replaced by Init, so a variable left over from the caller's
  // environment cannot pass for an export.
  setenv("PGPASSWORD", "before", 1);
  setenv("PGUSER", "before", 1);

  GetPostgresInfo info;
  ASSERT_EQ(0, info.Init(ApplicationId(kHivemark, kAppId)));
  EXPECT_NE(nullptr, info.instance);
  EXPECT_EQ(s.password, info.decryptedPassword);
  EXPECT_EQ(s.password, env("PGPASSWORD"));
  EXPECT_EQ(s.user, env("PGUSER"));
  EXPECT_EQ("127.0.0.1", info.HostAddr);
  EXPECT_EQ(s.port, info.Port);
  // Despite its name, configFile holds the database name that the queries connect to.
  EXPECT_EQ(s.database, info.configFile);
  EXPECT_EQ(s.version, info.postgresVersion);
  EXPECT_EQ("000000010000000000000002", info.LastLogNumber);
  EXPECT_TRUE(info.pruneLogs);
  EXPECT_EQ(1, info.autoDiscoveryFlag);
  // The members are logged, the passwords never.
  std::vector<qx::LogRecord> records;
  ASSERT_TRUE(qx::readLog(records));
  bool displayed = false;
  for (const auto& r : records) {
    // Seeing this member in the log shows that the members were written out at all; without it,
    // the password checks below would also pass on an empty log.
    displayed = displayed || r.message.find("Prune Logs = true") != std::string::npos;
    EXPECT_EQ(std::string::npos, r.message.find(s.password)) << r.message;
    // An empty saPassword would be found at position 0 of any message, so this line also needs
    // Init to have filled it.
    EXPECT_EQ(std::string::npos, r.message.find(info.saPassword)) << r.message;
  }
  EXPECT_TRUE(displayed);

  // A blank UNIX user is the data directory's owner, stored for later jobs.
  EXPECT_EQ(ownerName(s.dataDir), info.unixUser);
  std::string stored;
  // A second object for the same id reads the user back, which shows it went to the stored
  // configuration and not just into info.
  PostgreSQLInstance reread(kInstanceId);
  ASSERT_EQ(0, reread.getUnixUser(stored, nullptr));
  EXPECT_EQ(info.unixUser, stored);

  std::string dataDir;
  ASSERT_EQ(0, info.GetDataDirectory(dataDir));
  EXPECT_EQ(s.dataDir, dataDir);
  // Starts as true so that the false expected below has to be written by the call.
  bool standby = true;
  ASSERT_EQ(0, info.GetStandByServerStatus(standby));
  EXPECT_FALSE(standby);
  std::string owner;
  ASSERT_EQ(0, info.GetPostgresOSUserName(owner));
  EXPECT_EQ(ownerName(s.dataDir), owner);

  // Against no server the queries fail and say so.
  info.Port = "1";
  // Port is the one member changed since the successful calls. A connection kept open from Init
  // would still answer here, so the members must be used afresh for the query.
  EXPECT_EQ(-1, info.GetDataDirectory(dataDir));
  EXPECT_EQ(-1, info.GetStandByServerStatus(standby));
  EXPECT_FALSE(standby);
  unsetenv("PGPASSWORD");
  unsetenv("PGUSER");
}

TEST(GetPostgresInfo, StandbyAndDataDirectoryAnswerTrulyOnAStandby) {
  QX_REQUIRE_PGSERVER();
  const qxtest::PgServer* standby = qxtest::pgStandbyServer();
  ASSERT_NE(nullptr, standby) << qxtest::pgStandbyProblem();
  GetPostgresInfo info;
  // These five members are all the two queries need: no Init has run and no configuration is read.
  info.saUser = standby->user;
  info.decryptedPassword = standby->password;
  info.configFile = standby->database;
  info.HostAddr = standby->host;
  info.Port = standby->port;
  bool inRecovery = false;
  ASSERT_EQ(0, info.GetStandByServerStatus(inRecovery));
  EXPECT_TRUE(inRecovery);
  std::string dataDir;
  ASSERT_EQ(0, info.GetDataDirectory(dataDir));
  EXPECT_EQ(standby->dataDir, dataDir);
}

TEST(GetPostgresInfo, InitOutcomesByConfiguration) {
  QX_REQUIRE_PGSERVER();
  const qxtest::PgServer& s = *qxtest::pgServer();
  const std::string set = "[BackupSet]\nName = b\n";
  // The two forms of Init differ in what they tolerate. Without a backup set, for instance, the
  // form by application returns -1 and leaves PGPASSWORD as "before", while the form by instance
  // id returns 0 and exports the password. With an unknown client it is the reverse: 0 by
  // application, QXCFG_NOT_FOUND by id, and by then the password has already been exported.
  struct Case {
    const char* name;
    std::string instanceExtra;
    std::string appExtra;
    std::string backupSet;
    std::string knobs;
    int byAppId;
    int byInstanceId;
    std::string exportedById;  // PGPASSWORD after Init(long); "before" = untouched
  } cases[] = {
      {"password not in stored form", "SaPassword = plain\n", "", set, "", -1, 0, ""},
      {"no backup set", "", "", "", "", -1, 0, s.password},
      {"fifth property refused", "", "", set, "PostgreSQLInstance.get.nth = 5\n", -1, -1, "before"},
      {"client not configured", "ClientName = elsewhere\n", "ClientName = elsewhere\n", set, "", 0,
       QXCFG_NOT_FOUND, s.password},
  };
  for (const auto& c : cases) {
    PgConfig config(c.instanceExtra, c.appExtra, c.backupSet);
    config.root.setKnobs(c.knobs);
    setenv("PGPASSWORD", "before", 1);
    GetPostgresInfo byApp;
    EXPECT_EQ(c.byAppId, byApp.Init(ApplicationId(kHivemark, kAppId))) << c.name;
    // A failed Init by application must leave the environment untouched; the form by id gives no
    // such promise, hence its own expected value in the table.
    if (c.byAppId != 0) {
      EXPECT_EQ("before", env("PGPASSWORD")) << c.name;
    } else {
      // Without a client id the owner lookup is skipped.
      EXPECT_EQ("", byApp.unixUser) << c.name;
    }
    config.root.setKnobs(c.knobs);
    // The first Init may have exported the password, so the marker is planted again before the
    // second.
    setenv("PGPASSWORD", "before", 1);
    GetPostgresInfo byId;
    EXPECT_EQ(c.byInstanceId, byId.Init(kInstanceId)) << c.name;
    // Only the form by application sets this pointer in these tests, so code that runs after Init
    // by id must not rely on it.
    EXPECT_EQ(nullptr, byId.instance) << c.name;
    EXPECT_EQ(c.exportedById, env("PGPASSWORD")) << c.name;
  }
  {
    qxtest::TempRoot empty;
    GetPostgresInfo info;
    EXPECT_EQ(-1, info.Init(ApplicationId(kHivemark, kAppId)));
    EXPECT_EQ(-1, info.Init(kInstanceId));
  }
  unsetenv("PGPASSWORD");
}

TEST(GetPostgresInfo, InitByIdWithABarePortUsesTheDefaultHost) {
  QX_REQUIRE_PGSERVER();
  const qxtest::PgServer& s = *qxtest::pgServer();
  PgConfig config("Port = " + s.port + "\nUnixUser = someone\nArchiveDelete = false\n");
  GetPostgresInfo info;
  ASSERT_EQ(0, info.Init(kInstanceId));
  // A Port setting without a host part leaves HostAddr empty, and Init still succeeds.
  EXPECT_EQ("", info.HostAddr);
  EXPECT_EQ(s.port, info.Port);
  // A configured user is kept as it stands; only a blank one is replaced by the data directory's
  // owner.
  EXPECT_EQ("someone", info.unixUser);
  EXPECT_FALSE(info.pruneLogs);
  EXPECT_EQ(s.password, env("PGPASSWORD"));
  unsetenv("PGPASSWORD");
}

TEST(GetPostgresInfo, CloudInstanceUsesTheProxyInstallDirectory) {
  QX_REQUIRE_PGSERVER();
  // The install directory ends in a slash in the first case, and the expected paths show it is not
  // doubled: "/opt/pgproxy/" gives "/opt/pgproxy/bin".
  struct Case {
    const char* client;
    const char* binaryPath;
    const char* datafilePath;
  } cases[] = {
      {"[Client]\nId = 77\nCloudDBInstance = 1\nProxyDBInstallDir = /opt/pgproxy/\n", "/opt/pgproxy/bin",
       "/opt/pgproxy/lib"},
      // No install directory: the instance's own directories stay.
      {"[Client]\nId = 77\nCloudDBInstance = 1\n", "/usr/lib/postgresql/15/bin", "/usr/lib"},
  };
  for (const auto& c : cases) {
    PgConfig config("ClientName = cloudhost\nBinaryDirectory = /usr/lib/postgresql/15/bin\n",
                    "ClientName = cloudhost\n");
    // The file name carries the ClientName given to the instance and the application above, which
    // is how Init gets from them to the client's settings.
    config.root.write("config/client_cloudhost.ini", c.client);
    for (int byId = 0; byId < 2; ++byId) {
      GetPostgresInfo info;
      EXPECT_EQ(0, byId ? info.Init(kInstanceId) : info.Init(ApplicationId(kHivemark, kAppId))) << c.client;
      EXPECT_EQ(c.binaryPath, info.binaryPath) << c.client;
      EXPECT_EQ(c.datafilePath, info.datafilePath) << c.client;
      // The configured user is blank, yet no owner is filled in for a cloud instance, whichever
      // form of Init ran.
      EXPECT_EQ("", info.unixUser) << c.client;
    }
  }
  unsetenv("PGPASSWORD");
  unsetenv("PGUSER");
}

// The restore side's file "/tmp/pg_restore_DATA_DIR_<guid>" counts only when
// it is of root or of the process's user.
TEST(GetPostgresInfo, DataDirectoryComesFromTheSubclientsGuidFile) {
  QX_REQUIRE_PRIVATE_TMP();
  QX_REQUIRE_PGSERVER();
  const qxtest::PgServer& s = *qxtest::pgServer();
  PgConfig config("Port = 1\n");  // no server answers there: the GUID file must
  GetPostgresInfo info;
  ASSERT_EQ(0, info.Init(kInstanceId));
  ApplicationId app(kHivemark, kAppId);

  std::string dir = "unchanged";
  // The answer 1 means that no usable file was found, as distinct from -1 for a failure. The user
  // lookup below has no such middle answer and turns the same situation into -1.
  EXPECT_EQ(1, info.GetDataDirectory(dir, app));
  EXPECT_EQ(-1, info.GetPostgresOSUserName(dir, app));

  const std::string restoreFile = std::string("/tmp/pg_restore_DATA_DIR_") + kGuid;
  // Removes the file even when an ASSERT leaves the test early; it lies directly in /tmp, outside
  // the temporary directories.
  struct Remove {
    std::string path;
    ~Remove() { unlink(path.c_str()); }
  } cleanup{restoreFile};
  FILE* f = fopen(restoreFile.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fprintf(f, "data_directory = '/restore/side'\n");
  fclose(f);
  ASSERT_EQ(0, chown(restoreFile.c_str(), qxtest::kOtherUser, qxtest::kOtherUser));
  dir = "unchanged";
  EXPECT_EQ(1, info.GetDataDirectory(dir, app)) << "a file another user made in /tmp was taken";
  EXPECT_EQ(1u, qxtest::ignoredMarkerLines(restoreFile, qxtest::kOtherUser));
  ASSERT_EQ(0, chown(restoreFile.c_str(), geteuid(), getegid()));
  ASSERT_EQ(0, info.GetDataDirectory(dir, app));
  EXPECT_EQ("/restore/side", dir);

  // The file in the WAL archive directory comes first.
  f = fopen(config.walDir.file(kGuid).c_str(), "w");
  ASSERT_NE(nullptr, f);
  // The setting stands on the second line and in quotes, so the reader has to pass over other
  // settings and strip the quotes.
  fprintf(f, "port = 5432\ndata_directory = '%s'\n", s.dataDir.c_str());
  fclose(f);
  ASSERT_EQ(0, info.GetDataDirectory(dir, app));
  EXPECT_EQ(s.dataDir, dir);
  std::string owner;
  ASSERT_EQ(0, info.GetPostgresOSUserName(owner, app));
  EXPECT_EQ(ownerName(s.dataDir), owner);

  // The archive directory is the server's to write: a link put at the
  // file's name is not read through.
  qxtest::TempDir elsewhere;
  qxtest::writeText(elsewhere.file("root"), "data_directory = '/root/elsewhere'\n");
  // symlink fails if the name already exists, so the regular file has to go first.
  ASSERT_EQ(0, unlink(config.walDir.file(kGuid).c_str()));
  ASSERT_EQ(0, symlink(elsewhere.file("root").c_str(), config.walDir.file(kGuid).c_str()));
  dir = "unchanged";
  // The restore file in /tmp is still there and would give "/restore/side". A link in the archive
  // directory therefore ends the search with -1 and does not fall back to the next place.
  EXPECT_EQ(-1, info.GetDataDirectory(dir, app));
  EXPECT_EQ("unchanged", dir);
  unsetenv("PGPASSWORD");
  unsetenv("PGUSER");
}

TEST(GetPostgresInfo, OwnerOfADataDirectory) {
  qxtest::TempDir dir;
  GetPostgresInfo info;
  std::string owner = "unchanged";
  EXPECT_NE(0, info.GetPostgresOSUserName(owner, dir.file("missing")));
  EXPECT_EQ("unchanged", owner);
  ASSERT_EQ(0, info.GetPostgresOSUserName(owner, dir.path()));
  EXPECT_EQ(ownerName(dir.path()), owner);
  // Giving a directory to another uid needs root, so the rest is left out for other users.
  if (geteuid() != 0) return;
  // An owner without a user entry is a failure when the directory is given.
  ASSERT_EQ(0, chown(dir.path().c_str(), 54321, 54321));
  // The check below means something only if this uid really has no user entry on the machine.
  ASSERT_EQ(nullptr, getpwuid(54321));
  owner = "unchanged";
  EXPECT_EQ(-1, info.GetPostgresOSUserName(owner, dir.path()));
  EXPECT_EQ("unchanged", owner);
}

TEST(GetPostgresInfo, OwnerWithoutAUserEntryIsItsUidOnlyWhenFoundBySql) {
  QX_REQUIRE_PGSERVER();
  if (geteuid() != 0) GTEST_SKIP() << "changing the data directory's owner needs root";
  const qxtest::PgServer& s = *qxtest::pgServer();
  const uid_t unknown = 54321;
  ASSERT_EQ(nullptr, getpwuid(unknown));
  struct stat st;
  ASSERT_EQ(0, stat(s.dataDir.c_str(), &st));
  // For a moment the data directory belongs to a uid without a user entry;
  // the server keeps its access through the group.
  struct Restore {
    // Both members are references, so the path and the stat result must outlive this object; st is
    // declared before it and is therefore destroyed after it.
    const std::string& dir;
    const struct stat& st;
    ~Restore() {
      // Owner first, then mode, because chown may clear the set-user-ID and set-group-ID bits. The
      // mask 07777 drops the file type bits from st_mode.
      EXPECT_EQ(0, chown(dir.c_str(), st.st_uid, st.st_gid));
      EXPECT_EQ(0, chmod(dir.c_str(), st.st_mode & 07777));
    }
  } restore{s.dataDir, st};
  ASSERT_EQ(0, chown(s.dataDir.c_str(), unknown, st.st_gid));
  ASSERT_EQ(0, chmod(s.dataDir.c_str(), 0770));

  GetPostgresInfo info;
  info.saUser = s.user;
  info.decryptedPassword = s.password;
  info.configFile = s.database;
  info.HostAddr = s.host;
  info.Port = s.port;
  std::string owner = "unchanged";
  // With the directory learned from the server, a uid without a user entry is returned as text,
  // "54321", and counts as success. The overload that is handed a directory returns -1 for the
  // same uid.
  EXPECT_EQ(0, info.GetPostgresOSUserName(owner));
  EXPECT_EQ(std::to_string(unknown), owner);
  owner = "unchanged";
  EXPECT_EQ(-1, info.GetPostgresOSUserName(owner, ApplicationId(kHivemark, kAppId)));
  EXPECT_EQ("unchanged", owner);
}

}  // namespace

namespace {

TEST(PostgreSQLConfiguration, SettersPersistForLaterJobsAndSubclientFlagsRead) {
  qxtest::TempRoot root;
  root.write("config/instance_5.ini", "[Instance]\nName = pg5\nDBRole = 2\n");
  root.write("config/app_11.ini", "[Application]\nAppType = 125\n[Subclient]\nFSSubclient = true\n");
  {
    // This object is gone before the values are read back, so they can only come from what was
    // stored.
    PostgreSQLInstance instance(5);
    EXPECT_EQ(0, instance.setLastBackupLogNumber("~000000010000000000000007", nullptr));
    // The file starts with DBRole = 2, so reading 1 later proves that the old value was replaced.
    EXPECT_EQ(0, instance.setDBRole(1, nullptr));
    EXPECT_EQ(0, instance.setPgDataDir("/srv/pg", nullptr));
    root.setKnobs("PostgreSQLInstance.set = refuse\n");
    EXPECT_EQ(-1, instance.setUnixUser("nobody", nullptr));
    root.setKnobs("");
  }
  PostgreSQLInstance later(5);
  std::string text;
  int role = 0;
  ASSERT_EQ(0, later.getLastBackupLogNumber(text, nullptr));
  EXPECT_EQ("~000000010000000000000007", text);
  ASSERT_EQ(0, later.getDBRole(role, nullptr));
  EXPECT_EQ(1, role);
  ASSERT_EQ(0, later.getPgDataDir(text, nullptr));
  EXPECT_EQ("/srv/pg", text);
  // The refused write left nothing behind. A property that is not set reads as success with an
  // empty text, whereas an instance that does not exist, as below, is an error and leaves the
  // caller's text alone.
  ASSERT_EQ(0, later.getUnixUser(text, nullptr));
  EXPECT_EQ("", text);

  PostgreSQLInstance missing(6);
  text = "unchanged";
  EXPECT_NE(0, missing.getSaUser(text, nullptr));
  EXPECT_EQ("unchanged", text);

  PostgreSQLSubclient subclient(11);
  // Each flag starts as the opposite of what is expected. The metadata flag is absent from the
  // file and must read as false.
  bool fs = false, metadata = true;
  ASSERT_EQ(0, subclient.isFSSubclient(fs, nullptr));
  ASSERT_EQ(0, subclient.getPostGresCollectMetadataFlag(metadata, nullptr));
  EXPECT_TRUE(fs);
  EXPECT_FALSE(metadata);
}

}  // namespace
