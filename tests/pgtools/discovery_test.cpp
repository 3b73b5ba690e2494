// Instance discovery: configuration files, the servers running on this
// host, and registration of new instances.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "kit.h"
#include "pgaccess/postgres_auto_discovery.h"
#include "pgserver.h"
#include "qx/appmanager.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/postgres.h"

namespace {

using Texts = std::vector<std::string>;

TEST(InstanceDiscovery, ConfigurationLinesGiveArchiveDirectoryAndPort) {
  qxtest::TempRoot root;
  PostgresAutoDiscoveryLinux d;
  struct Pair {
    const char* line;
    const char* name;
    const char* value;
  };
  for (const Pair& c : {Pair{"port = 5433   # moved", "port", "5433"},
                        Pair{"\tarchive_command= 'cp %p /a/%f' ", "archive_command", "'cp %p /a/%f'"},
                        Pair{"no equals sign", "kept", "kept"}, Pair{"a = b = c", "kept", "kept"}}) {
    SCOPED_TRACE(c.line);
    std::string name = "kept", value = "kept";
    d.getNameValuePair(c.line, name, value);
    EXPECT_EQ(c.name, name);
    EXPECT_EQ(c.value, value);
  }
  for (const auto& c : std::vector<std::pair<std::string, std::string>>{
           {"'cp %p /mnt/arch/%f'", "/mnt/arch/"},
           {"'test ! -f /arch/%f && cp %p /arch/%f'", "/arch/"},
           {"'cp %p \"/with blank\\\\\\\\dir/%f\"'", "/with blank\\\\dir/"},
           {"", ""}}) {
    SCOPED_TRACE(c.first);
    std::string text = c.first;
    d.processArchiveCommand(text);
    EXPECT_EQ(c.second, text);
  }

  qxtest::TempDir tmp;
  qx::replaceFile(tmp.file("pg.conf"),
                  "# archive_command = 'cp %p /commented/%f'\n"
                  "  port = 5433  # moved\n"
                  "archive_command = 'test ! -f /arch//%f && cp %p /arch//%f'\n"
                  "restore_command = 'a=b cp %f %p'\n");
  std::string archive, port;
  EXPECT_EQ(0, d.identifyInfoFromConfigFile(tmp.file("pg.conf"), archive, port));
  EXPECT_EQ("/arch", archive);
  EXPECT_EQ("5433", port);
  port = "5432";
  d.identifyInfoFromConfigFile(tmp.file("pg.conf"), archive, port);
  EXPECT_EQ("5432", port);
  EXPECT_EQ(0, d.identifyInfoFromConfigFile(tmp.file("missing.conf"), archive, port));
  EXPECT_EQ("", archive);
}

TEST(InstanceDiscovery, TakenNamesGetTheNextSuffix) {
  PostgresAutoDiscoveryLinux d;
  struct Case {
    Texts existing;
    const char* name;
    bool taken;
    int suffix;
  };
  const Case cases[] = {
      {{}, "db01_5432", false, 0},
      {{"other_5432"}, "db01_5432", false, 0},
      {{"db01_5432"}, "db01_5432", true, 1},
      {{"db01_5432", "db01_5432_1"}, "db01_5432", true, 2},
      {{"db01_5432_x"}, "db01_5432", true, 1},
      {{"db_01_5432"}, "db_01_5432", true, 5433},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int suffix = -7;
    EXPECT_EQ(c.taken, d.checkDuplicateName(c.existing, c.name, suffix));
    if (c.taken) {
      EXPECT_EQ(c.suffix, suffix);
    }
  }
}

// A listening Unix-domain socket at `path`, closed at destruction.
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::string& path) : m_path(path) {
    m_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(m_fd, 1) == 0;
  }
  ~ListeningSocket() {
    if (m_fd >= 0) close(m_fd);
    unlink(m_path.c_str());
  }
  bool ok() const { return m_ok; }

 private:
  std::string m_path;
  int m_fd = -1;
  bool m_ok = false;
};

TEST(InstanceDiscovery, FindsTheRunningTestServerAndTrustsNoLockFileText) {
  QX_REQUIRE_PGSERVER();
  const qxtest::PgServer& s = *qxtest::pgServer();
  qxtest::TempRoot root;
  qxtest::TempDir tmp;
  // A second socket of the test server, and a socket whose lock file
  // carries a shell command instead of a process id.
  const std::string serverPid =
      qxtest::lines(qxtest::readText(s.socketDir + "/.s.PGSQL." + s.port + ".lock")).at(0);
  const std::string second = tmp.file(".s.PGSQL." + qxtest::pgFreePort());
  const std::string hostile = tmp.file(".s.PGSQL." + qxtest::pgFreePort());
  const std::string marker = tmp.file("ran");
  ListeningSocket secondSocket(second), hostileSocket(hostile);
  ASSERT_TRUE(secondSocket.ok() && hostileSocket.ok());
  qx::replaceFile(second + ".lock", serverPid + "\n" + s.dataDir + "\n");
  qx::replaceFile(hostile + ".lock", serverPid + "; touch " + marker + "\n");

  PostgresAutoDiscoveryLinux d;
  d.setClientName("db01");
  CWuError rc = d.identifyPostgresInstanceInfo();
  ASSERT_FALSE(rc.IsError()) << rc.AsString();
  EXPECT_NE(0, access(marker.c_str(), F_OK));
  std::vector<qx::LogRecord> records;
  ASSERT_TRUE(qx::readLog(records));
  for (const auto& record : records)
    EXPECT_EQ(std::string::npos, record.message.find("touch")) << record.message;

  std::string libDir;
  ASSERT_EQ(0, PGCommon::RunProgram({s.binDir + "/pg_config", "--pkglibdir"}, {}, &libDir, nullptr));
  libDir.erase(libDir.find_last_not_of("\n") + 1);
  std::string user = "postgres";
  if (geteuid() != 0) user = getpwuid(geteuid())->pw_name;
  int found = 0;
  for (const auto& info : d.getPostgresInstanceInfo()) {
    if (info.dataDir != s.dataDir) continue;
    ++found;
    EXPECT_EQ(s.port, info.port);
    EXPECT_EQ(s.binDir, info.binDir);
    EXPECT_EQ(libDir, info.libDir);
    EXPECT_EQ(s.archiveDir, info.archiveDir);
    EXPECT_EQ(s.dataDir + "/postgresql.conf", info.configFile);
    EXPECT_EQ(user, info.unixUser);
    EXPECT_EQ("db01_" + s.port, info.instanceName);
  }
  EXPECT_EQ(1, found);
}

// pg_config runs as root: identifyLibDir runs it only from a path no
// account but root could have put it at or changed, and the reason it did
// not names the folder, link or file and the account. Every case is built
// in a folder of root's inside the sticky /tmp.
const uid_t kOtherUser = 65534;

// Writes a pg_config that leaves `marker` when it runs and prints a library
// directory.
void writePgConfig(const std::string& path, const std::string& marker) {
  qxtest::writeText(path, "#!/bin/sh\necho ran > '" + marker + "'\necho /opt/pg/lib/postgresql\n");
  ASSERT_EQ(0, chmod(path.c_str(), 0755));
}

void makeFolder(const std::string& path, mode_t mode, uid_t owner = 0) {
  ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << path;
  ASSERT_EQ(0, chown(path.c_str(), owner, 0)) << path;
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

// One entry of a case's tree under the test's folder: a folder ('d'), a
// link ('l') to `target`, a pg_config ('p'), or a configuration file ('c')
// holding `target`.
struct TreeEntry {
  const char* path;
  char kind;
  mode_t mode;
  uid_t owner;
  const char* target;
};

void makeEntry(const std::string& top, const TreeEntry& e, const std::string& marker) {
  const std::string path = top + "/" + e.path;
  if (e.kind == 'd') return makeFolder(path, e.mode, e.owner);
  if (e.kind == 'l') {
    ASSERT_EQ(0, symlink(e.target, path.c_str())) << path;
    ASSERT_EQ(0, lchown(path.c_str(), e.owner, 0)) << path;
    return;
  }
  if (e.kind == 'c')
    qxtest::writeText(path, e.target);
  else
    writePgConfig(path, marker);
  ASSERT_EQ(0, chown(path.c_str(), e.owner, 0)) << path;
  ASSERT_EQ(0, chmod(path.c_str(), e.mode)) << path;
}

// `text` with every "T" replaced by `top`.
std::string under(const std::string& top, const std::string& text) {
  std::string out;
  for (char c : text) out += c == 'T' ? top : std::string(1, c);
  return out;
}

TEST(InstanceDiscovery, PgConfigRunsOnlyFromWhereNoOtherAccountCouldHavePutIt) {
  qxtest::TempRoot root;
  qxtest::TempDir tmp;
  const std::string t = tmp.path();
  const std::string marker = t + "/ran";
  const uid_t other = kOtherUser;
  struct Case {
    const char* name;
    std::vector<TreeEntry> tree;  // made in order, after the cases before
    const char* binDir;
    const char* why;  // in the error and the log, "T" for the test's folder; "" when pg_config runs
  };
  const Case cases[] = {
      {"root's folders all the way",
       {{"a", 'd', 0755, 0, ""}, {"a/bin", 'd', 0755, 0, ""}, {"a/bin/pg_config", 'p', 0755, 0, ""}}, "a/bin", ""},
      {"a folder above that its group may write",
       {{"g", 'd', 0775, 0, ""}, {"g/bin", 'd', 0755, 0, ""}, {"g/bin/pg_config", 'p', 0755, 0, ""}}, "g/bin",
       "the folder T/g may be written by group 0"},
      {"a folder above that anyone may write",
       {{"o", 'd', 0777, 0, ""}, {"o/bin", 'd', 0755, 0, ""}, {"o/bin/pg_config", 'p', 0755, 0, ""}}, "o/bin",
       "the folder T/o may be written by any user"},
      {"the folder of another account",
       {{"u", 'd', 0755, 0, ""}, {"u/bin", 'd', 0755, other, ""}, {"u/bin/pg_config", 'p', 0755, 0, ""}}, "u/bin",
       "the folder T/u/bin is owned by user nobody (uid 65534)"},
      {"pg_config of another account",
       {{"f", 'd', 0755, 0, ""}, {"f/bin", 'd', 0755, 0, ""}, {"f/bin/pg_config", 'p', 0755, other, ""}}, "f/bin",
       "the program T/f/bin/pg_config is owned by user nobody (uid 65534)"},
      {"pg_config that its group may write",
       {{"w", 'd', 0755, 0, ""}, {"w/bin", 'd', 0755, 0, ""}, {"w/bin/pg_config", 'p', 0775, 0, ""}}, "w/bin",
       "the program T/w/bin/pg_config may be written by group 0"},
      {"root's link to root's folder", {{"l", 'd', 0755, 0, ""}, {"l/bin", 'l', 0, 0, "../a/bin"}}, "l/bin", ""},
      {"a link of another account to root's folder", {{"n", 'd', 0755, 0, ""}, {"n/bin", 'l', 0, other, "../a/bin"}},
       "n/bin", "the link T/n/bin is owned by user nobody (uid 65534)"},
      {"root's link to another account's folder", {{"m", 'd', 0755, 0, ""}, {"m/bin", 'l', 0, 0, "../u/bin"}},
       "m/bin", "the folder T/u/bin is owned by user nobody (uid 65534)"},
      {"root's folder in a sticky folder anyone may write",
       {{"s", 'd', 01777, 0, ""}, {"s/bin", 'd', 0755, 0, ""}, {"s/bin/pg_config", 'p', 0755, 0, ""}}, "s/bin", ""},
      {"pg_config right in a sticky folder anyone may write", {{"k", 'd', 01777, 0, ""}, {"k/pg_config", 'p', 0755, 0, ""}},
       "k", "the folder T/k may be written by any user"},
      {"another account's folder in a sticky folder",
       {{"v", 'd', 01777, 0, ""}, {"v/bin", 'd', 0755, other, ""}, {"v/bin/pg_config", 'p', 0755, 0, ""}}, "v/bin",
       "the folder T/v/bin is owned by user nobody (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const TreeEntry& e : c.tree) ASSERT_NO_FATAL_FAILURE(makeEntry(t, e, marker));
    unlink(marker.c_str());
    const std::string binDir = t + "/" + c.binDir;
    const std::string why = under(t, c.why);
    PostgresAutoDiscoveryLinux d;
    std::string libDir = "untouched";
    const CWuError rc = d.identifyLibDir(binDir, libDir);
    if (why.empty()) {
      EXPECT_FALSE(rc.IsError()) << rc.AsString();
      EXPECT_EQ("/opt/pg/lib", libDir);
      EXPECT_EQ(0, access(marker.c_str(), F_OK)) << "pg_config did not run";
    } else {
      EXPECT_TRUE(FXErrorUtil::IsErrNo(rc, 1168)) << rc.AsString();
      EXPECT_NE(std::string::npos, rc.AsString().find(why)) << rc.AsString();
      EXPECT_TRUE(qxtest::logged(binDir + "/./pg_config is not run: " + why));
      EXPECT_NE(0, access(marker.c_str(), F_OK)) << "pg_config ran";
    }
  }
}

// A stand-in server process: a shell whose command line reads
// "<binDir>/postgres -c read x sh -D <dataDir>" and then `more`, waiting on
// its input until the object goes.
class StandInServer {
 public:
  StandInServer(const std::string& binDir, const std::string& dataDir, const Texts& more = {}) {
    if (pipe2(m_input, O_CLOEXEC) != 0) return;
    Texts args = {binDir + "/postgres", "-c", "read x", "sh", "-D", dataDir};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(m_input[0], 0);
      execv("/bin/sh", argv.data());
      _exit(127);
    }
    close(m_input[0]);
  }
  ~StandInServer() {
    close(m_input[1]);
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  pid_t pid() const { return m_pid; }

 private:
  int m_input[2] = {-1, -1};
  pid_t m_pid = -1;
};

// Waits until the process shows `text` at the start of its command line.
bool commandLineShows(pid_t pid, const std::string& text) {
  for (int i = 0; i < 6000; ++i) {
    if (qxtest::readText("/proc/" + std::to_string(pid) + "/cmdline").compare(0, text.size(), text) == 0) return true;
    usleep(10000);
  }
  return false;
}

// A pg_config that is not run gives no library directory, as one that
// fails: its server is skipped, with the reason in the log.
TEST(InstanceDiscovery, AServerWhosePgConfigAnotherAccountCouldHavePutIsSkippedWithoutRunningIt) {
  qxtest::TempRoot root;
  qxtest::TempDir tmp;
  const std::string t = tmp.path();
  const std::string marker = t + "/ran";
  // Two servers: one whose folder is another account's, one whose folder
  // is root's.
  struct Server {
    const char* name;
    uid_t owner;
    bool runs;
  };
  const Server servers[] = {{"others", kOtherUser, false}, {"roots", 0, true}};
  std::vector<std::unique_ptr<ListeningSocket>> sockets;
  std::vector<std::unique_ptr<StandInServer>> processes;
  std::vector<std::string> ports;
  for (const Server& s : servers) {
    const std::string home = t + "/" + s.name;
    makeFolder(home, 0755);
    makeFolder(home + "/bin", 0755, s.owner);
    writePgConfig(home + "/bin/pg_config", marker + s.name);
    makeFolder(home + "/data", 0700);
    const std::string port = qxtest::pgFreePort();
    ports.push_back(port);
    qxtest::writeText(home + "/data/postgresql.conf", "port = " + port + "\n");
    processes.emplace_back(new StandInServer(home + "/bin", home + "/data"));
    ASSERT_TRUE(commandLineShows(processes.back()->pid(), home + "/bin/postgres"));
    const std::string socket = t + "/.s.PGSQL." + port;
    sockets.emplace_back(new ListeningSocket(socket));
    ASSERT_TRUE(sockets.back()->ok());
    qxtest::writeText(socket + ".lock", std::to_string(processes.back()->pid()) + "\n" + home + "/data\n");
  }

  PostgresAutoDiscoveryLinux d;
  d.setClientName("db01");
  const CWuError rc = d.identifyPostgresInstanceInfo();
  ASSERT_FALSE(rc.IsError()) << rc.AsString();
  for (size_t i = 0; i < sizeof servers / sizeof servers[0]; ++i) {
    const Server& s = servers[i];
    SCOPED_TRACE(s.name);
    const std::string home = t + "/" + s.name;
    int found = 0;
    for (const auto& info : d.getPostgresInstanceInfo()) {
      if (info.dataDir != home + "/data") continue;
      ++found;
      EXPECT_EQ(home + "/bin", info.binDir);
      EXPECT_EQ(ports[i], info.port);
      EXPECT_EQ(home + "/data/postgresql.conf", info.configFile);
      EXPECT_EQ("db01_" + ports[i], info.instanceName);
      EXPECT_EQ("/opt/pg/lib", info.libDir);
    }
    EXPECT_EQ(s.runs ? 1 : 0, found);
    EXPECT_EQ(s.runs, access((marker + s.name).c_str(), F_OK) == 0) << "pg_config ran";
  }
  // Why pg_config was not run, then that the server has no library
  // directory, each on its own line (the log ends a record at its line
  // feed).
  std::vector<qx::LogRecord> records;
  ASSERT_TRUE(qx::readLog(records));
  const std::string notRun =
      t + "/others/bin/./pg_config is not run: the folder " + t + "/others/bin is owned by user nobody (uid 65534)";
  std::vector<std::string> told;
  for (const auto& record : records) {
    if (record.message == notRun || record.message == "Failed to get libdir's location. ")
      told.push_back(record.message);
  }
  EXPECT_EQ((std::vector<std::string>{notRun, "Failed to get libdir's location. "}), told);
}

// A lock file or configuration file that is a named pipe is not read, nor
// waited on: a socket whose lock file is one is skipped, and a server whose
// command line names one as its configuration file is listed with what else
// is known.
TEST(InstanceDiscovery, NamedPipesAtTheLockFileOrConfigurationFileAreNotWaitedOn) {
  qxtest::TempRoot root;
  qxtest::TempDir tmp;
  const std::string t = tmp.path();
  const std::string home = t + "/server";
  makeFolder(home, 0755);
  makeFolder(home + "/bin", 0755);
  writePgConfig(home + "/bin/pg_config", t + "/ran");
  makeFolder(home + "/data", 0700);
  const std::string configPipe = t + "/config.fifo";
  ASSERT_EQ(0, mkfifo(configPipe.c_str(), 0666));
  StandInServer process(home + "/bin", home + "/data", {"-c", "config_file=" + configPipe});
  ASSERT_TRUE(commandLineShows(process.pid(), home + "/bin/postgres"));

  const std::string piped = qxtest::pgFreePort();
  ListeningSocket pipedSocket(t + "/.s.PGSQL." + piped);
  ASSERT_TRUE(pipedSocket.ok());
  ASSERT_EQ(0, mkfifo((t + "/.s.PGSQL." + piped + ".lock").c_str(), 0666));
  const std::string port = qxtest::pgFreePort();
  ListeningSocket socket(t + "/.s.PGSQL." + port);
  ASSERT_TRUE(socket.ok());
  qxtest::writeText(t + "/.s.PGSQL." + port + ".lock", std::to_string(process.pid()) + "\n" + home + "/data\n");

  // The child's status: 100 for an error, else 10 for each server listed
  // on the piped socket's port plus 1 for each listing of the stand-in.
  const qxtest::ChildResult result = qxtest::runInChild([&] {
    alarm(60);  // a read that waits on a pipe ends the child
    PostgresAutoDiscoveryLinux d;
    d.setClientName("db01");
    if (d.identifyPostgresInstanceInfo().IsError()) return 100;
    int status = 0;
    for (const auto& info : d.getPostgresInstanceInfo()) {
      if (info.port == piped) status += 10;
      if (info.dataDir == home + "/data" && info.port == port && info.configFile == configPipe &&
          info.archiveDir.empty() && info.binDir == home + "/bin" && info.instanceName == "db01_" + port)
        ++status;
    }
    return status;
  });
  EXPECT_TRUE(result.exited) << "ended by signal " << result.status;
  EXPECT_EQ(1, result.status);
}

// A configuration file reached through a link (kept with the host's other
// configuration, say) is read when the link is followed by the one rule: a
// link only root could have put there leads anywhere; one another account
// could have put there leads only to that account's own file; any other
// link is not followed and the file is read as none. A running server
// whose command line names the file through root's link is listed with
// the archive directory and port the file gives.
TEST(InstanceDiscovery, AConfigurationFileThroughALinkIsReadAsFarAsTheRuleFollowsIt) {
  qxtest::TempRoot root;
  qxtest::TempDir tmp;
  const std::string t = tmp.path();
  ASSERT_EQ(0, chmod(t.c_str(), 0755));
  const uid_t other = kOtherUser;
  const char* const lines = "port = 5433\narchive_command = 'cp %p /arch/%f'\n";
  const struct {
    const char* what;
    std::vector<TreeEntry> tree;
    const char* config;
    bool read;
  } cases[] = {
      {"root's link in root's folders",
       {{"r", 'd', 0755, 0, ""}, {"r/etc", 'd', 0755, 0, ""}, {"r/etc/main.conf", 'c', 0644, 0, lines},
        {"r/data", 'd', 0700, 0, ""}, {"r/data/postgresql.conf", 'l', 0, 0, "../etc/main.conf"}},
       "r/data/postgresql.conf", true},
      {"root's links one after another",
       {{"c", 'd', 0755, 0, ""}, {"c/main.conf", 'c', 0644, 0, lines}, {"c/second", 'l', 0, 0, "T/c/main.conf"},
        {"c/first", 'l', 0, 0, "second"}},
       "c/first", true},
      {"another account's link to its own file",
       {{"o", 'd', 0755, other, ""}, {"o/main.conf", 'c', 0644, other, lines},
        {"o/postgresql.conf", 'l', 0, other, "main.conf"}},
       "o/postgresql.conf", true},
      {"another account's link to root's file",
       {{"s", 'd', 0755, 0, ""}, {"s/main.conf", 'c', 0644, 0, lines}, {"s/theirs", 'd', 0755, other, ""},
        {"s/theirs/postgresql.conf", 'l', 0, other, "T/s/main.conf"}},
       "s/theirs/postgresql.conf", false},
      {"root's link in a folder any user may write",
       {{"w", 'd', 01777, 0, ""}, {"w/main.conf", 'c', 0644, 0, lines}, {"w/postgresql.conf", 'l', 0, 0, "main.conf"}},
       "w/postgresql.conf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const TreeEntry& e : c.tree) {
      TreeEntry entry = e;
      const std::string target = under(t, e.target);
      entry.target = target.c_str();
      makeEntry(t, entry, t + "/ran");
    }
    PostgresAutoDiscoveryLinux d;
    std::string archive = "kept", port;
    EXPECT_EQ(0, d.identifyInfoFromConfigFile(t + "/" + c.config, archive, port));
    EXPECT_EQ(c.read ? "/arch" : "", archive);
    EXPECT_EQ(c.read ? "5433" : "", port);
  }

  // A stand-in server whose command line names the file through root's link.
  const std::string home = t + "/server";
  makeFolder(home, 0755);
  makeFolder(home + "/bin", 0755);
  writePgConfig(home + "/bin/pg_config", t + "/ran");
  makeFolder(home + "/data", 0700);
  const std::string port = qxtest::pgFreePort();
  qxtest::writeText(t + "/r/etc/server.conf", "port = " + port + "\narchive_command = 'cp %p /srv/arch/%f'\n");
  ASSERT_EQ(0, symlink((t + "/r/etc/server.conf").c_str(), (home + "/server.conf").c_str()));
  StandInServer process(home + "/bin", home + "/data", {"-c", "config_file=" + home + "/server.conf"});
  ASSERT_TRUE(commandLineShows(process.pid(), home + "/bin/postgres"));
  ListeningSocket socket(t + "/.s.PGSQL." + port);
  ASSERT_TRUE(socket.ok());
  qxtest::writeText(t + "/.s.PGSQL." + port + ".lock", std::to_string(process.pid()) + "\n" + home + "/data\n");
  PostgresAutoDiscoveryLinux d;
  d.setClientName("db01");
  ASSERT_FALSE(d.identifyPostgresInstanceInfo().IsError());
  std::vector<std::string> listed;
  for (const auto& info : d.getPostgresInstanceInfo())
    if (info.dataDir == home + "/data") listed.push_back(info.port + " " + info.archiveDir + " " + info.configFile);
  EXPECT_EQ(std::vector<std::string>{port + " /srv/arch " + home + "/server.conf"}, listed);
}

// A platform root with the local client db01 (id 42) and four instances:
// two PostgreSQL instances of db01, an instance of another application
// type and a PostgreSQL instance of another client.
struct RegistrationRoot {
  qxtest::TempRoot root;
  explicit RegistrationRoot(const std::string& clientFile = "") {
    root.write("platform.ini", "[Platform]\nClientName = db01\nClientId = 42\n");
    root.write("config/client_other.ini", "[Client]\nId = 43\n");
    if (!clientFile.empty()) root.write("config/client_db01.ini", clientFile);
    root.write("config/instance_1.ini", "[Instance]\nName = db01_5432\nAppType = 125\nPort = 5432\n");
    root.write("config/instance_2.ini", "[Instance]\nName = db01_5432_1\nAppType = 125\nPort = 6000\n");
    root.write("config/instance_3.ini", "[Instance]\nName = db01_5434\nAppType = 22\nPort = 5434\n");
    root.write("config/instance_4.ini",
               "[Instance]\nName = db01_5435\nAppType = 125\nClientName = other\nPort = 5435\n");
  }
  bool has(int id) const { return access(root.file("config/instance_" + std::to_string(id) + ".ini").c_str(), F_OK) == 0; }
};

PostgresInstanceInfo server(const std::string& port, const std::string& name) {
  PostgresInstanceInfo info;
  info.unixUser = "postgres";
  info.dataDir = "/srv/pg/" + port;
  info.libDir = "/usr/lib/postgresql/15/lib";
  info.archiveDir = "/arch/" + port;
  info.binDir = "/usr/lib/postgresql/15/bin";
  info.port = port;
  info.configFile = info.dataDir + "/postgresql.conf";
  info.instanceName = name;
  return info;
}

TEST(InstanceRegistration, NewServersBecomeInstancesOfTheClient) {
  struct Case {
    const char* clientFile;
    std::string port;
    std::string discoveredName;
    std::string name;          // registered name; "" when nothing is registered
    std::string policyValue;  // "StoragePolicy = n" or "PlanId = n"
  };
  const Case cases[] = {
      // The client already has an instance on the port.
      {"", "5432", "db01_5432", "", ""},
      // Only PostgreSQL instances of this client count for names and ports.
      {"", "5434", "db01_5434", "db01_5434", "StoragePolicy = 1"},
      {"", "5435", "db01_5435", "db01_5435", "StoragePolicy = 1"},
      {"", "5433", "db01_5432", "db01_5432_2", "StoragePolicy = 1"},
      {"[Client]\nId = 42\nFSDefaultStoragePolicy = 7\n", "5433", "db01_5433", "db01_5433", "StoragePolicy = 7"},
      {"[Client]\nId = 42\nFSDefaultStoragePolicy = 7\n[ClientProperties]\nPlanId = 9\n", "5433", "db01_5433",
       "db01_5433", "PlanId = 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port + " " + c.name);
    RegistrationRoot r(c.clientFile);
    PostgresAutoDiscoveryLinux d;
    d.setClientName("db01");
    CWuError rc = d.createInstance(server(c.port, c.discoveredName));
    ASSERT_FALSE(rc.IsError()) << rc.AsString();
    EXPECT_EQ(42u, d.clientId);
    ASSERT_EQ(!c.name.empty(), r.has(5));
    if (c.name.empty()) continue;
    const std::string stored = qxtest::readText(r.root.file("config/instance_5.ini"));
    for (const std::string& line :
         {"Name = " + c.name, std::string("AppType = 125"), std::string("ClientName = db01"),
          "Port = " + c.port, "WALArchiveDir = /arch/" + c.port,
          std::string("BinaryDirectory = /usr/lib/postgresql/15/bin"),
          std::string("LibraryDirectory = /usr/lib/postgresql/15/lib"), c.policyValue})
      EXPECT_NE(std::string::npos, stored.find(line + "\n")) << line << " in\n" << stored;
    EXPECT_EQ(c.policyValue[0] == 'P', stored.find("StoragePolicy") == std::string::npos) << stored;

    // The new instance now holds its port and its name.
    EXPECT_FALSE(d.createInstance(server(c.port, c.discoveredName)).IsError());
    EXPECT_FALSE(r.has(6));
  }
}

TEST(InstanceRegistration, FailuresGiveError774AndRegisterNothing) {
  for (const char* knobs : {"XMLHandler::handleXMLReq = refuse\n", "XMLHandler.CreateInstance.errorCode = 5\n",
                            "ClientApplicationList::getInstanceList = refuse\n"}) {
    SCOPED_TRACE(knobs);
    RegistrationRoot r;
    r.root.setKnobs(knobs);
    PostgresAutoDiscoveryLinux d;
    d.setClientName("db01");
    CWuError rc = d.createInstance(server("5433", "db01_5433"));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(rc, 774)) << rc.AsString();
    EXPECT_FALSE(r.has(5));
    r.root.setKnobs("");
  }
}

}  // namespace
