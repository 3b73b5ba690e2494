// scripts/pg_dump_job: the programs come from MERROW_BIN_DIR as the user
// named it, from where the script was started, and a job that never began
// ends the script with its reason, with nothing after it that speaks of a
// job. The script starts its own throwaway server (in the test's own /tmp).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backup_job.h"
#include "kit.h"
#include "private_tmp.h"
#include "script_runs.h"

namespace {

const std::string kScript = std::string(MERROW_SOURCE_DIR) + "/scripts/pg_dump_job";
const char kServerPrograms[] = "/usr/lib/postgresql/15/bin";

}  // namespace

TEST(PgDumpJobScript, TakesTheProgramsFromWhereTheUserStandsAndEndsWhereTheJobDidNotRun) {
  QX_REQUIRE_PRIVATE_TMP();
  if (access((std::string(kServerPrograms) + "/initdb").c_str(), X_OK) != 0)
    GTEST_SKIP() << "no PostgreSQL 15 server programs in " << kServerPrograms;
  // The user's directory: "bin" leads to this build's programs, "stand-in"
  // holds a merrow that refuses every command line, as one that cannot
  // start a job does, and this build's qxdump and qxscan.
  qxtest::TempDir user;
  ASSERT_EQ(0, symlink(qxtest::binDir().c_str(), user.file("bin").c_str()));
  ASSERT_EQ(0, mkdir(user.file("stand-in").c_str(), 0755));
  qxtest::writeText(user.file("stand-in/merrow"), "#!/bin/sh\necho 'merrow: no job for a stand-in' >&2\nexit 1\n");
  ASSERT_EQ(0, chmod(user.file("stand-in/merrow").c_str(), 0755));
  for (const char* tool : {"qxdump", "qxscan"})
    ASSERT_EQ(0, symlink((qxtest::binDir() + "/" + tool).c_str(), user.file(std::string("stand-in/") + tool).c_str()));

  const std::string didNotRun =
      "== the job did not run: merrow ended with status 1 before it began the job (a line above says why, or else "
      "its log: /tmp/qx-pgjob.";
  const struct {
    std::string binDir;  // MERROW_BIN_DIR, from the user's directory
    int status;
    std::vector<std::string> shown;  // in this order
    std::vector<std::string> also;   // anywhere
    std::vector<std::string> absent;
    bool endsThere;  // the output ends with the last of `shown`
  } cases[] = {
      {"bin",
       0,
       {"== merrow ended with status 0: the job succeeded\n",
        "== the database \"archive\" refuses connections again, as before the job"},
       // Either stream may take either collect file: each archive file is
       // named by what it holds.
       {"item by item (the dump of \"shop\")\n", "item by item (the dumps of \"archive\" and \"it's\")\n"},
       {"No such file or directory"},
       false},
      {user.file("stand-in"),
       1,
       // What ran is a record, not a command to paste: its root is gone
       // once the script ends.
       {"== job 1: merrow runs it as the parent of 2 streams on the platform root /tmp/qx-pgjob.",
        "/root (its arguments: -a 2:9 -j 1 -t 1 -parent 1 -numstreams 2 ", "merrow: no job for a stand-in\n", didNotRun,
        "/root/log/merrow.log, kept with KEEP=1)\n"},
       {},
       {"journal", "refuses connections", "ACCEPTS connections", "QX_PLATFORM_ROOT=", "merrow -a"},
       true},
      // Missing programs are found missing before any server starts.
      {"nowhere",
       2,
       {"scripts/pg_dump_job: no program nowhere/merrow (MERROW_BIN_DIR=nowhere)\n",
        "scripts/pg_dump_job: name the folder of the programs built (build/bin), or leave MERROW_BIN_DIR out to build "
        "them\n"},
       {},
       {"server"},
       true},
  };
  // Wrappers first in PATH, as another account's folder could be: the
  // script starts none of them.
  qxtest::TempDir wrappers;
  const std::string record = user.file("started");
  qxtest::EnvSetting path("PATH", qxtest::plantWrappers(wrappers.path(), record));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binDir);
    qxtest::EnvSetting programs("MERROW_BIN_DIR", c.binDir);
    const qxtest::ProgramRun run =
        qxtest::runProgram("/bin/bash", {"-c", "cd \"$1\" && exec bash \"$2\"", "-", user.path(), kScript}, 300);
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(c.status, run.status) << run.output;
    size_t at = 0;
    for (const std::string& text : c.shown) {
      const size_t found = run.output.find(text, at);
      EXPECT_NE(std::string::npos, found) << text << " in\n" << run.output;
      if (found != std::string::npos) at = found + text.size();
    }
    if (c.endsThere) {
      EXPECT_EQ(run.output.size(), at) << run.output;
    }
    for (const std::string& text : c.also) EXPECT_NE(std::string::npos, run.output.find(text)) << text;
    for (const std::string& text : c.absent) EXPECT_EQ(std::string::npos, run.output.find(text)) << text;
    EXPECT_NE(0, access(record.c_str(), F_OK)) << qxtest::readText(record);
  }
}

// The server's port can be chosen (PG_PORT), as --help says; one that is no
// port is refused before anything is set up or started.
TEST(PgDumpJobScript, ThePortCanBeChosenAndOneThatIsNoPortIsRefused) {
  qxtest::TempDir wrappers;
  const std::string record = wrappers.file("started");
  qxtest::EnvSetting path("PATH", qxtest::plantWrappers(wrappers.path(), record));
  const qxtest::ProgramRun help = qxtest::runProgram("/bin/bash", {kScript, "--help"}, 60);
  EXPECT_EQ(0, help.status) << help.output;
  EXPECT_NE(std::string::npos, help.output.find("\n  PG_PORT=PORT ")) << help.output;
  for (const char* port : {"abc", "80", "70000", "5432x"}) {
    SCOPED_TRACE(port);
    qxtest::EnvSetting chosen("PG_PORT", port);
    const qxtest::ProgramRun run = qxtest::runProgram("/bin/bash", {kScript}, 60);
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_EQ("scripts/pg_dump_job: PG_PORT=" + std::string(port) +
                  " is not a port: give a whole number from 1024 to 65535\n",
              run.output);
  }
  EXPECT_NE(0, access(record.c_str(), F_OK)) << qxtest::readText(record);
}
