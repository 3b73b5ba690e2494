// scripts/run: one run at a time on a platform root, and a job id never
// used before on it. The script runs with the programs of this build
// (MERROW_BIN_DIR), so it neither sets up nor builds anything.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backup_job.h"
#include "kit.h"
#include "qx/platform.h"

namespace {

const std::string kRunScript = std::string(MERROW_SOURCE_DIR) + "/scripts/run";

qxtest::ProgramRun runScript(const std::vector<std::string>& args) {
  setenv("MERROW_BIN_DIR", qxtest::binDir().c_str(), 1);
  std::vector<std::string> line = {kRunScript};
  line.insert(line.end(), args.begin(), args.end());
  return qxtest::runProgram("/bin/bash", line, 120);
}

// The job id of "== job N: merrow ..." in a run's output; 0 when none.
uint64_t jobOf(const std::string& output) {
  const size_t at = output.find("== job ");
  return at == std::string::npos ? 0 : strtoull(output.c_str() + at + 7, nullptr, 10);
}

}  // namespace

TEST(RunScript, SecondRunOnABusyRootIsRefused) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  // The first run holds the root's lock while its job runs.
  ASSERT_EQ(0, mkdir(root.file("run").c_str(), 0755));
  const int lock = open(root.file("run/lock").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_LE(0, lock);
  ASSERT_EQ(0, flock(lock, LOCK_EX | LOCK_NB));
  const std::string holder = "pid 4242, started today\n";
  ASSERT_EQ(static_cast<ssize_t>(holder.size()), write(lock, holder.data(), holder.size()));

  const qxtest::ProgramRun second = runScript({tree.path()});
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(1, second.status) << second.output;
  EXPECT_NE(std::string::npos,
            second.output.find("scripts/run: the platform root " + root.path() +
                               " is in use by another run (pid 4242, started today)."))
      << second.output;
  // It touched nothing of the run in progress: no scan, no job.
  EXPECT_NE(0, access(root.file("JobResults").c_str(), F_OK)) << second.output;
  EXPECT_NE(0, access(root.file("jobs").c_str(), F_OK)) << second.output;
  EXPECT_EQ(holder, qxtest::readText(root.file("run/lock")));

  // Once the first run is over, the root is free again.
  close(lock);
  const qxtest::ProgramRun next = runScript({tree.path(), "1"});
  EXPECT_EQ(0, next.status) << next.output;
}

TEST(RunScript, JobIdsNeverRepeatOnARoot) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  // A job an earlier run, or anything else, left on the root.
  ASSERT_EQ(0, qx::makeDirs(root.file("jobs/41")));

  const qxtest::ProgramRun first = runScript({tree.path(), "1"});
  ASSERT_EQ(0, first.status) << first.output;
  const qxtest::ProgramRun second = runScript({tree.path(), "1"});
  ASSERT_EQ(0, second.status) << second.output;
  EXPECT_EQ(42u, jobOf(first.output)) << first.output;
  EXPECT_EQ(43u, jobOf(second.output)) << second.output;
  // Each job is one run of its own: one parent checked in.
  for (uint64_t job : {42u, 43u}) {
    int parents = 0;
    for (const qx::JournalLine& line : qxtest::readJobJournal(job))
      if (line.call == "checkIn" && line.arg("name") == "merrowParent_" + std::to_string(job)) ++parents;
    EXPECT_EQ(1, parents) << "job " << job;
  }
  EXPECT_NE(std::string::npos, second.output.find("to back up the tree again as a new job: bash scripts/run "));
}
