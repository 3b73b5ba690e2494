// Instance discovery: configuration files, the servers running on this
// host, and registration of new instances.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
