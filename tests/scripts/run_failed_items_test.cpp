// scripts/run names, at the job's end, the items the job could not back
// up, with the reason: here a file its user may not read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "kit.h"
#include "script_runs.h"

TEST(RunScriptFailedItems, AnUnreadableFileIsNamedInTheJobsOutcome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
  const uid_t user = 65534;
  qxtest::TempDir work;
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  const std::string root = work.file("root");
  ASSERT_EQ(0, mkdir(root.c_str(), 0700));
  ASSERT_EQ(0, chown(root.c_str(), user, user));
  ASSERT_EQ(0, mkdir(work.file("tree").c_str(), 0755));
  qxtest::writeText(work.file("tree/readable"), "data\n");
  qxtest::writeText(work.file("tree/secret"), "root's\n");
  ASSERT_EQ(0, chmod(work.file("tree/readable").c_str(), 0644));
  ASSERT_EQ(0, chmod(work.file("tree/secret").c_str(), 0600));

  qxtest::ScriptRun asked({work.file("tree"), "1"}, user);
  asked.environment = {"QX_PLATFORM_ROOT=" + root};
  const qxtest::ProgramRun run = qxtest::runScriptAs(qxtest::sourceScript("run"), asked);
  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("== status 1: job 1 completed with errors\n")) << run.output;
  // Named in the job's outcome, before the comparison with the tree.
  const std::string outcome = qxtest::before(run.output, "== what job 1 archived");
  EXPECT_NE(std::string::npos, outcome.find(work.file("tree/secret"))) << run.output;
  std::string words = outcome;
  for (char& c : words) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(std::string::npos, words.find("permission denied")) << run.output;
}
