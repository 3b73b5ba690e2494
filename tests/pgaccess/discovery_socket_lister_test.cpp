// Discovery lists the host's sockets with netstat, found through PATH once,
// judged and run by the path found, and takes the servers' sockets from its
// lines itself: a netstat another account could have put first in PATH is
// not run, and discovery fails naming why; one that fails lists what it
// wrote, and discovery goes on.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kit.h"
#include "pgaccess/postgres_auto_discovery.h"
#include "qx/trusted_program.h"

namespace {

TEST(DiscoverySocketLister, ANetstatAnotherAccountCouldHavePutIsNotRun) {
  qxtest::TempRoot root;
  qxtest::TempDir dir;
  const std::string ours = dir.file("ours"), theirs = dir.file("theirs"), marker = dir.file("ran");
  for (const std::string& folder : {ours, theirs}) {
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    qxtest::writeText(folder + "/netstat",
                      "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\n"
                      "echo 'Active UNIX domain sockets (servers and established)'\n"
                      "echo 'unix  2      [ ACC ]     STREAM     LISTENING     4711     " + dir.path() +
                          "/.s.PGSQL.5999'\n");
    ASSERT_EQ(0, chmod((folder + "/netstat").c_str(), 0755));
  }
  ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  std::string why;
  ASSERT_EQ(-EPERM, qx::checkProgramPath(theirs + "/netstat", why));

  {
    qxtest::EnvSetting path("PATH", theirs + ":" + ours + ":/usr/bin:/bin");
    PostgresAutoDiscoveryLinux discovery;
    const CWuError error = discovery.identifyPostgresInstanceInfo();
    EXPECT_TRUE(error.IsError());
    EXPECT_NE(std::string::npos, error.AsString().find(why)) << error.AsString();
    EXPECT_TRUE(qxtest::logged("netstat is not run: " + why));
    EXPECT_EQ("", qxtest::readText(marker)) << "the lister ran";
  }
  // Found in a folder of root's, it runs by the path found; the socket it
  // lists has no lock file, so no server is listed.
  qxtest::EnvSetting path("PATH", ours + ":" + theirs + ":/usr/bin:/bin");
  PostgresAutoDiscoveryLinux discovery;
  EXPECT_FALSE(discovery.identifyPostgresInstanceInfo().IsError());
  EXPECT_TRUE(discovery.instanceInfoList.empty());
  EXPECT_EQ(ours + "/netstat -an\n", qxtest::readText(marker));
}

// A server's socket is a line holding ".s.PGSQL." with any character for
// each '.'; its last word is the path. A netstat that fails, or that PATH
// does not hold, is no failure of discovery: the sockets are those it wrote.
TEST(DiscoverySocketLister, ANetstatThatFailsListsWhatItWroteAndDiscoveryGoesOn) {
  qxtest::TempRoot root;
  qxtest::TempDir dir;
  const struct {
    const char* name;
    const char* socket;  // the path netstat lists ("" for no netstat at all)
    int status;          // netstat's exit status
    bool taken;          // whether discovery takes it as a server's socket
  } cases[] = {
      {"a netstat that fails", "/.s.PGSQL.5999", 1, true},
      {"each '.' any character", "/-sXPGSQL_5998", 0, true},
      {"no mark", "/.s.pgsql.5997", 0, false},
      {"no netstat in PATH", "", 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.file("bin" + std::to_string(++n));
    const std::string socket = dir.path() + c.socket;
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    if (*c.socket != '\0') {
      qxtest::writeText(folder + "/netstat", "#!/bin/sh\necho 'unix  2      [ ACC ]     STREAM     LISTENING     4711     " +
                                                 socket + "'\nexit " + std::to_string(c.status) + "\n");
      ASSERT_EQ(0, chmod((folder + "/netstat").c_str(), 0755));
      // A lock file that names no process: discovery says it skips the socket.
      qxtest::writeText(socket + ".lock", "no pid\n");
    }
    qxtest::EnvSetting path("PATH", folder);
    PostgresAutoDiscoveryLinux discovery;
    const CWuError error = discovery.identifyPostgresInstanceInfo();
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_TRUE(discovery.instanceInfoList.empty());
    EXPECT_EQ(c.taken, qxtest::logged("Lock file of [" + socket + "] does not begin with a process id; skipped"));
  }
}

}  // namespace
