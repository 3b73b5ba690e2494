// The set-up of the PostgreSQL job driver against the test server: the
// subclient kind, the log-only mark, a standby set-up without its pair, the
// recorded error reaching the job manager, the server's wal_level, the
// library folder given to the programs it runs, and the closing backup-mode
// command of old servers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "InitArgs.h"
#include "PostGresMerrowBase.h"
#include "pgconfig.h"
#include "pgserver.h"
#include "qx/journal.h"
#include "qx/postgres.h"
#include "qx/trusted_program.h"

namespace {

const char* const kPlatformIni =
    "[Platform]\nClientName = pghost\nClientId = 42\nManagementHost = mgmt.example\nLogLevel = 3\n";
const char* const kFileSystem = "FSSubclient = true\n";
const char* const kInterruptedFull =
    "Previous FULL backup job was interrupted, LOG ONLY backup cannot be run. Please run a FULL backup";

void parse(PostGresMerrowBase& job, uint64_t jobId, int backupType) {
  std::vector<std::string> args = {"merrow", "-a", "2:9", "-j", std::to_string(jobId), "-t", std::to_string(backupType)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ASSERT_EQ(0, job.parse_plfs_bkargs(static_cast<int>(args.size()), argv.data()));
}

std::string text(const char* value) { return value != nullptr ? value : ""; }

TEST(PgSetUp, SubclientKindAndLogOnlyMarkDecideThePostgresSetUp) {
  QX_REQUIRE_PGSERVER();
  const struct {
    const char* name;
    const char* subclient;
    const char* instance;
    bool logOnly;
    int backupType;
    int result;
    bool fileSystem;
    const char* lastLog;    // the instance's last log number as the driver keeps it
    const char* lastError;  // "" when none is recorded
    int errorCode;
  } cases[] = {
      {"dump subclient", "", "", false, 1, 0, false, "000000010000000000000002", "", 0},
      {"file-system subclient", kFileSystem, "", false, 1, 0, true, "000000010000000000000002", "", 0},
      {"full log-only job drops the mark", kFileSystem, "LastBackupLogNumber = ~00000001000000000000000A", true, 1,
       0, true, "00000001000000000000000A", "", 0},
      {"incremental log-only job after an interrupted full", kFileSystem,
       "LastBackupLogNumber = ~00000001000000000000000A", true, 2, 1, true, "~00000001000000000000000A",
       kInterruptedFull, 3},
      {"mark of a data job stays", kFileSystem, "LastBackupLogNumber = ~00000001000000000000000A", false, 2, 0, true,
       "~00000001000000000000000A", "", 0},
      {"file-system subclient backed up from a standby without a configured pair", kFileSystem,
       "StandbyBackup = true", false, 1, 1, true, "0", "", 0},
      {"standby setting of a dump subclient", "", "StandbyBackup = true", false, 1, 0, false,
       "000000010000000000000002", "", 0},
  };
  for (const auto& c : cases) {
    ResetPGLastErrorForTests();
    qxtest::PgAppConfig config(c.instance, "", "[BackupSet]\nName = defaultBackupSet\n", c.subclient);
    PostGresMerrowBase job;
    parse(job, 2450, c.backupType);
    job.m_bLogBackup = c.logOnly;

    EXPECT_EQ(c.result, job.PostGresInitialize()) << c.name;
    EXPECT_EQ(c.fileSystem, job.m_bFSSubclient) << c.name;
    EXPECT_EQ(c.lastLog, job.m_pgInfo.LastLogNumber) << c.name;
    EXPECT_EQ(c.lastError, text(PGLastError(nullptr))) << c.name;
    EXPECT_EQ(c.errorCode, GetPGLastErrCode()) << c.name;
    if (c.result == 0) {
      EXPECT_NE("", std::string(job.m_pgFiles.subclientDir)) << c.name;
    }
  }
  ResetPGLastErrorForTests();
}

TEST(PgSetUp, ParentSetUpRaisesTheRecordedErrorAsPendingCause) {
  QX_REQUIRE_PGSERVER();
  const struct {
    const char* name;
    const char* subclient;
    const char* instance;
    int result;
    const char* cause;  // argument of pending cause 0x5E00000D; "" for none
  } cases[] = {
      {"dump subclient", "", "", 0, ""},
      {"file-system subclient without its WAL directory", kFileSystem, "WALArchiveDir = /nonexistent/qxfs_wal", -1,
       "WAL directory is not valid. Please add valid WAL directory in PostgreSQL instance properties"},
  };
  uint64_t jobId = 2460;
  for (const auto& c : cases) {
    ResetPGLastErrorForTests();
    qxtest::PgAppConfig config(c.instance, "", "[BackupSet]\nName = defaultBackupSet\n", c.subclient);
    config.root.write("platform.ini", kPlatformIni);
    PostGresMerrowBase job;
    parse(job, ++jobId, 1);
    initArgs_t args;
    args.dataType = 1;
    args.applicationType = 125;
    args.platformKind = 4;
    args.createOption = 1;
    initRet_t ret;

    EXPECT_EQ(c.result, job.Initialize(&args, &ret)) << c.name;
    std::vector<std::string> causes;
    for (const auto& line : qxtest::readJobJournal(jobId))
      if (line.call == "setPendingCause") causes.push_back(line.arg("code") + " " + line.arg("arg1"));
    if (*c.cause == '\0') {
      EXPECT_TRUE(causes.empty()) << c.name;
      EXPECT_NE(nullptr, job.m_pBkpTask) << c.name;
    } else {
      EXPECT_EQ(std::vector<std::string>{std::string("0x5E00000D ") + c.cause}, causes) << c.name;
    }
  }
  ResetPGLastErrorForTests();
}

// Restarts the test server with a wal_level for the life of the object.
class WalLevel {
 public:
  explicit WalLevel(const std::string& level) { m_ok = set("ALTER SYSTEM SET wal_level = " + level); }
  ~WalLevel() { set("ALTER SYSTEM RESET wal_level"); }
  bool ok() const { return m_ok; }

 private:
  static bool set(const std::string& sql) {
    const qxtest::PgServer& s = *qxtest::pgServer();
    return qxtest::pgExec(sql).empty() &&
           qxtest::pgRunAsServer({s.binDir + "/pg_ctl", "restart", "-D", s.dataDir, "-m", "fast", "-w", "-t", "60",
                                  "-l", s.baseDir + "/server.log"}) == 0;
  }
  bool m_ok;
};

TEST(PgSetUp, ReplicaAndLogicalWalLevelsServeAHotStandby) {
  QX_REQUIRE_PGSERVER();
  qxtest::PgAppConfig config;
  PostGresMerrowBase job;
  parse(job, 2470, 1);
  ASSERT_EQ(0, job.m_pgInfo.Init(ApplicationId(qxtest::kPgHivemarkId, qxtest::kPgAppId)));
  for (const char* level : {"replica", "logical"}) {
    std::unique_ptr<WalLevel> changed;
    if (std::string(level) != "replica") {
      changed.reset(new WalLevel(level));
      ASSERT_TRUE(changed->ok()) << level;
    }
    std::string shown;
    EXPECT_EQ(0, job.GetWalLevel(shown)) << level;
    EXPECT_EQ(level, shown);
    bool hotStandby = false;
    EXPECT_EQ(0, job.CheckWalLevelIsHotStandby(hotStandby)) << level;
    EXPECT_TRUE(hotStandby) << level;
  }

  const struct {
    const char* level;
    bool serves;
  } levels[] = {{"hot_standby", true}, {"REPLICA", true}, {"Logical", true}, {"minimal", false}, {"", false}};
  for (const auto& l : levels) EXPECT_EQ(l.serves, PostGresMerrowBase::walLevelServesHotStandby(l.level)) << l.level;

  // Without a server to ask, the answer is a failure and no hot standby.
  job.m_pgInfo.Port = qxtest::pgFreePort();
  bool hotStandby = true;
  EXPECT_EQ(-1, job.CheckWalLevelIsHotStandby(hotStandby));
  EXPECT_FALSE(hotStandby);
}

// The instance's library folder becomes LD_LIBRARY_PATH of the programs the
// job runs as root only where no other account could have put it or put a
// library in it; otherwise the job goes on with the system's libraries and
// the log says why.
TEST(PgSetUp, OnlyALibraryFolderNoOtherAccountControlsIsExported) {
  const uid_t other = 65534;
  qxtest::TempDir tmp;
  const std::string t = tmp.path();
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
    const char* why;  // "" when the folder is used; "T" stands for the test's folder
  } cases[] = {
      {"roots", 0755, 0, ""},
      {"others", 0755, other, "the folder T/others is owned by user nobody (uid 65534)"},
      {"open", 0777, 0, "the folder T/open may be written by any user"},
      {"grouped", 0775, 0, "the folder T/grouped may be written by group 0"},
      {"linked", 0, other, "the link T/linked is owned by user nobody (uid 65534)"},
  };
  auto under = [&](const std::string& text) {
    std::string out;
    for (char c : text) out += c == 'T' ? t : std::string(1, c);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = t + "/" + c.name;
    if (c.mode == 0) {
      ASSERT_EQ(0, symlink("roots", folder.c_str()));
      ASSERT_EQ(0, lchown(folder.c_str(), c.owner, 0));
    } else {
      ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
      ASSERT_EQ(0, chown(folder.c_str(), c.owner, 0));
      ASSERT_EQ(0, chmod(folder.c_str(), c.mode));
    }
    std::string why;
    EXPECT_EQ(*c.why == '\0', PostGresMerrowBase::libraryFolderIsTrusted(folder, why));
    if (*c.why != '\0') {
      EXPECT_EQ(under(c.why), why);
    }
  }
  std::string why;
  EXPECT_FALSE(PostGresMerrowBase::libraryFolderIsTrusted(t + "/missing", why));

  // The set-up of a job exports the one folder and not the other.
  QX_REQUIRE_PGSERVER();
  for (const auto& c : {cases[0], cases[1]}) {
    SCOPED_TRACE(c.name);
    const std::string folder = t + "/" + c.name;
    qxtest::PgAppConfig config("LibraryDirectory = " + folder + "\n");
    unsetenv("LD_LIBRARY_PATH");
    PostGresMerrowBase job;
    parse(job, 2480, 1);
    EXPECT_EQ(0, job.PostGresInitialize());
    EXPECT_EQ(*c.why == '\0' ? folder : "", text(getenv("LD_LIBRARY_PATH")));
    if (*c.why != '\0') {
      EXPECT_TRUE(qxtest::logged(folder + " is not used for libraries: " + under(c.why)));
    }
  }
}

// The loader takes any library a program asks for from the exported folder
// (and from folders in it), so the folder is exported only when everything
// in it is as trusted as a program: a root 0755 folder holding another
// account's libpq.so.5, a file others may write, another account's folder
// in it, or root's link to a library in another account's folder is not,
// and the log says why.
TEST(PgSetUp, ALibraryFolderIsExportedOnlyWhenEverythingInItIsTrusted) {
  const uid_t other = 65534;
  qxtest::TempDir tmp;
  const std::string t = tmp.path();
  const std::string theirs = t + "/theirs";
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  qxtest::writeText(theirs + "/libpq.so.5", "not a library");
  ASSERT_EQ(0, chown((theirs + "/libpq.so.5").c_str(), other, other));
  ASSERT_EQ(0, chown(theirs.c_str(), other, other));
  std::string throughTheirs;
  ASSERT_EQ(-EPERM, qx::checkProgramPath(theirs + "/libpq.so.5", throughTheirs));

  enum Entry { kRootFile, kOthersFile, kGroupFile, kOthersFolder, kLinkToTheirs, kLinkToOurs, kDeepOthersFile };
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::string why;  // "" when the folder is used
  } cases[] = {
      {"clean", {kRootFile, kLinkToOurs}, ""},
      {"planted", {kRootFile, kOthersFile}, "the file " + t + "/planted/libpq.so.5 is owned by " + qxtest::account(other)},
      {"grouped", {kGroupFile}, "the file " + t + "/grouped/libpq.so.5 may be written by group 0"},
      {"foldered", {kRootFile, kOthersFolder}, "the folder " + t + "/foldered/glibc-hwcaps is owned by " + qxtest::account(other)},
      {"linked", {kRootFile, kLinkToTheirs}, throughTheirs},
      {"deep", {kDeepOthersFile}, "the file " + t + "/deep/glibc-hwcaps/x86-64-v3/libpq.so.5 is owned by " + qxtest::account(other)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = t + "/" + c.name;
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    for (Entry e : c.entries) {
      switch (e) {
        case kRootFile:
          qxtest::writeText(folder + "/libpgcommon.so", "root's");
          break;
        case kOthersFile:
        case kGroupFile:
          qxtest::writeText(folder + "/libpq.so.5", "planted");
          ASSERT_EQ(0, chmod((folder + "/libpq.so.5").c_str(), e == kGroupFile ? 0664 : 0644));
          if (e == kOthersFile) {
            ASSERT_EQ(0, chown((folder + "/libpq.so.5").c_str(), other, other));
          }
          break;
        case kOthersFolder:
          ASSERT_EQ(0, mkdir((folder + "/glibc-hwcaps").c_str(), 0755));
          ASSERT_EQ(0, chown((folder + "/glibc-hwcaps").c_str(), other, other));
          break;
        case kLinkToTheirs:
          ASSERT_EQ(0, symlink((theirs + "/libpq.so.5").c_str(), (folder + "/libpq.so.5").c_str()));
          break;
        case kLinkToOurs:
          ASSERT_EQ(0, symlink("libpgcommon.so", (folder + "/libpq.so.5").c_str()));
          ASSERT_EQ(0, symlink("/nonexistent/libpq.so.5", (folder + "/gone.so").c_str()));
          break;
        case kDeepOthersFile:
          ASSERT_EQ(0, mkdir((folder + "/glibc-hwcaps").c_str(), 0755));
          ASSERT_EQ(0, mkdir((folder + "/glibc-hwcaps/x86-64-v3").c_str(), 0755));
          qxtest::writeText(folder + "/glibc-hwcaps/x86-64-v3/libpq.so.5", "planted");
          ASSERT_EQ(0, chown((folder + "/glibc-hwcaps/x86-64-v3/libpq.so.5").c_str(), other, other));
          break;
      }
    }
    std::string why;
    EXPECT_EQ(c.why.empty(), PostGresMerrowBase::libraryFolderIsTrusted(folder, why));
    EXPECT_EQ(c.why, why);
  }

  // The set-up of a job exports the clean folder and not the planted one.
  QX_REQUIRE_PGSERVER();
  for (const auto& c : {cases[0], cases[1]}) {
    SCOPED_TRACE(c.name);
    const std::string folder = t + "/" + c.name;
    qxtest::PgAppConfig config("LibraryDirectory = " + folder + "\n");
    unsetenv("LD_LIBRARY_PATH");
    PostGresMerrowBase job;
    parse(job, 2481, 1);
    EXPECT_EQ(0, job.PostGresInitialize());
    EXPECT_EQ(c.why.empty() ? folder : "", text(getenv("LD_LIBRARY_PATH")));
    if (!c.why.empty()) {
      EXPECT_TRUE(qxtest::logged(folder + " is not used for libraries: " + c.why));
    }
  }
  unsetenv("LD_LIBRARY_PATH");
}

// What the loader reads in a library folder is judged, and only that: the
// folder's entries, where its links lead, and the hardware-capability
// folders it looks in (glibc-hwcaps/<level>, tls/x86_64, ...). A loop of
// links deep in a subfolder the loader never reads (as llvm's
// build/Release -> .. in the system's library folder) or another account's
// file there is not looked at; a link whose judgment fails is refused,
// never kept. The parent of a job judges the folder once: a worker takes
// the environment its parent gave it, and judges nothing again.
TEST(PgSetUp, OnlyWhatTheLoaderReadsInALibraryFolderIsJudged) {
  const uid_t other = 65534;
  qxtest::TempDir tmp;
  const std::string t = tmp.path();
  const std::string theirs = t + "/theirs", levels = t + "/levels";
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  qxtest::writeText(theirs + "/libpq.so.5", "not a library");
  ASSERT_EQ(0, chown((theirs + "/libpq.so.5").c_str(), other, other));
  ASSERT_EQ(0, chown(theirs.c_str(), other, other));
  ASSERT_EQ(0, mkdir(levels.c_str(), 0755));
  ASSERT_EQ(0, mkdir((levels + "/x86-64-v3").c_str(), 0755));
  qxtest::writeText(levels + "/x86-64-v3/libpq.so.5", "planted");
  ASSERT_EQ(0, chown((levels + "/x86-64-v3/libpq.so.5").c_str(), other, other));

  const struct {
    const char* name;
    std::vector<std::string> folders;                          // made first, root's, 0755
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    std::string theirs;                                        // a file of the other account
    std::string why;  // "" when the folder is used, "?" when refused for any reason
  } cases[] = {
      {"llvm", {"llvm-14", "llvm-14/build"}, {{"llvm-14/build/Release", ".."}, {"llvm-14/build/Debug+Asserts", ".."}},
       "", ""},
      {"unread", {"postgresql", "postgresql/15", "postgresql/15/lib"}, {}, "postgresql/15/lib/libpq.so.5", ""},
      {"tls", {"tls", "tls/x86_64"}, {}, "tls/x86_64/libpq.so.5",
       "the file " + t + "/tls/tls/x86_64/libpq.so.5 is owned by " + qxtest::account(other)},
      {"linkedLevels", {}, {{"glibc-hwcaps", levels}}, "",
       "the file " + t + "/linkedLevels/glibc-hwcaps/x86-64-v3/libpq.so.5 is owned by " + qxtest::account(other)},
      {"unjudged", {}, {{"libpq.so.5", "/proc/self/root" + theirs + "/libpq.so.5"}}, "", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = t + "/" + c.name;
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    qxtest::writeText(folder + "/libpgcommon.so", "root's");
    for (const std::string& sub : c.folders) ASSERT_EQ(0, mkdir((folder + "/" + sub).c_str(), 0755));
    for (const auto& link : c.links)
      ASSERT_EQ(0, symlink(link.second.c_str(), (folder + "/" + link.first).c_str()));
    if (!c.theirs.empty()) {
      qxtest::writeText(folder + "/" + c.theirs, "planted");
      ASSERT_EQ(0, chown((folder + "/" + c.theirs).c_str(), other, other));
    }
    std::string why;
    EXPECT_EQ(c.why.empty(), PostGresMerrowBase::libraryFolderIsTrusted(folder, why));
    if (c.why == "?")
      EXPECT_NE("", why);
    else
      EXPECT_EQ(c.why, why);
  }

  // A worker of a job judges nothing: the folder stays as its parent left
  // LD_LIBRARY_PATH, and nothing is logged of it.
  QX_REQUIRE_PGSERVER();
  const std::string refused = t + "/tls";
  qxtest::PgAppConfig config("LibraryDirectory = " + refused + "\n");
  setenv("LD_LIBRARY_PATH", "as the parent left it", 1);
  PostGresMerrowBase worker;
  parse(worker, 2482, 1);
  worker.isChild = 4242;
  EXPECT_EQ(0, worker.PostGresInitialize());
  EXPECT_EQ("as the parent left it", text(getenv("LD_LIBRARY_PATH")));
  EXPECT_FALSE(qxtest::logged(refused + " is not used for libraries: " + cases[2].why));
  unsetenv("LD_LIBRARY_PATH");
}

TEST(PgSetUp, ClosingBackupModeCommandNamesTheHostBefore15AndIsAbsentFrom15) {
  const struct {
    const char* version;
    const char* host;
    const char* command;  // the words joined by '|'; "" for none
  } cases[] = {
      {"14.9", "db.example", "/opt/pg/bin/psql|-U|admin|-p|5433|-h|db.example|-A|postgres|-c|SELECT pg_stop_backup();"},
      {"9.6.24", "", "/opt/pg/bin/psql|-U|admin|-p|5433|-A|postgres|-c|SELECT pg_stop_backup();"},
      {"15.18 (Debian 15.18-0+deb12u1)", "db.example", ""},
      {"16.2", "", ""},
  };
  for (const auto& c : cases) {
    PostGresMerrowBase job;
    job.m_pgInfo.binaryPath = "/opt/pg/bin";
    job.m_pgInfo.saUser = "admin";
    job.m_pgInfo.Port = "5433";
    job.m_pgInfo.HostAddr = c.host;
    job.m_pgInfo.postgresVersion = c.version;
    std::string joined;
    for (const std::string& word : job.closingBackupModeCommand()) joined += (joined.empty() ? "" : "|") + word;
    EXPECT_EQ(c.command, joined) << c.version;
  }
}

}  // namespace
