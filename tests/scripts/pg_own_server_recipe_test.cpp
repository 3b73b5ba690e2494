// The README's steps for a PostgreSQL server of one's own, run as a person
// pastes them: every line of the section's blocks, in order, in one bash.
// Only the first line, where the reader names the server and the folders,
// is given this test's values (a free port, folders of its own, this
// build's programs); the steps start the throwaway server, write the root's
// settings and the scan phase's files, run the job, show its outcome and
// stop the server.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backup_job.h"
#include "kit.h"
#include "pgserver.h"
#include "private_tmp.h"

namespace {

const char kServerPrograms[] = "/usr/lib/postgresql/15/bin";

// The lines of the README's code blocks in the section headed `heading`
// (up to the next heading), without their indent.
std::vector<std::string> sectionCode(const std::string& heading) {
  std::istringstream readme(qxtest::readText(std::string(MERROW_SOURCE_DIR) + "/README.md"));
  std::vector<std::string> code;
  bool inSection = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.compare(0, 1, "#") == 0) {
      if (inSection) break;
      inSection = line == heading;
      continue;
    }
    if (inSection && line.compare(0, 4, "    ") == 0) code.push_back(line.substr(4));
  }
  return code;
}

// The names a line of assignments sets ("A=1 B=$(c d)" sets A and B).
std::set<std::string> namesSet(const std::string& line) {
  std::set<std::string> names;
  const std::regex assignment(R"((?:^|\s)([A-Za-z_]\w*)=)");
  for (std::sregex_iterator m(line.begin(), line.end(), assignment), end; m != end; ++m) names.insert((*m)[1]);
  return names;
}

}  // namespace

TEST(PgOwnServerRecipe, TheReadmeStepsBackUpAServerAsPasted) {
  QX_REQUIRE_PRIVATE_TMP();
  if (access((std::string(kServerPrograms) + "/initdb").c_str(), X_OK) != 0)
    GTEST_SKIP() << "no PostgreSQL 15 server programs in " << kServerPrograms;
  if (geteuid() != 0) GTEST_SKIP() << "the steps start the server as postgres, which takes root";

  const std::vector<std::string> code = sectionCode("### A server of your own");
  ASSERT_GT(code.size(), 10u) << "the README has no steps for a server of one's own";
  const std::set<std::string> settings = {"PGBIN", "PORT", "DBUSER", "DB", "PGDIR", "QXROOT", "BIN"};
  ASSERT_EQ(settings, namesSet(code[0])) << code[0];

  // The server's account must reach its folder.
  qxtest::TempDir base;
  ASSERT_EQ(0, chmod(base.path().c_str(), 0755));
  const std::string port = qxtest::pgFreePort();
  ASSERT_NE("", port);
  // The server's folder is new, as the README's mktemp makes it.
  const std::string pgdir = base.file("pg"), qxroot = base.file("root");
  ASSERT_EQ(0, mkdir(pgdir.c_str(), 0700));
  std::string script = "set -e\nPGBIN=" + std::string(kServerPrograms) + " PORT=" + port +
                       " DBUSER=qxadmin DB=postgres PGDIR=" + pgdir + " QXROOT=" + qxroot +
                       " BIN=" + qxtest::binDir() + "\n";
  for (size_t i = 1; i < code.size(); ++i) script += code[i] + "\n";
  qxtest::writeText(base.file("steps"), script);

  qxtest::EnvSetting noRoot("QX_PLATFORM_ROOT", "");
  unsetenv("QX_PLATFORM_ROOT");
  const qxtest::ProgramRun run =
      qxtest::runProgram("/bin/bash", {"-c", "cd \"$1\" && exec bash steps", "-", base.path()}, 300);
  // A step that failed leaves the server running: stopped here.
  if (access((pgdir + "/data/postmaster.pid").c_str(), F_OK) == 0)
    qxtest::runProgram("/sbin/runuser",
                       {"-u", "postgres", "--", std::string(kServerPrograms) + "/pg_ctl", "-D", pgdir + "/data", "-m",
                        "immediate", "stop"},
                       60);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << script << "\n" << run.output;
  // qxdump --job: the job succeeded, with the database's dump as its item.
  EXPECT_NE(std::string::npos, run.output.find("succeeded")) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("Could not locate")) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("FAILED")) << run.output;
  // The last step removed the server and the root.
  EXPECT_NE(0, access(pgdir.c_str(), F_OK));
  EXPECT_NE(0, access(qxroot.c_str(), F_OK));
}
