// scripts/run and the create-index step: every job it starts is a new job
// whose step runs and sends its directory change; the same job run again
// (a restart) skips the step it already did.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "backup_job.h"
#include "kit.h"
#include "qx/journal.h"

namespace {

qxtest::ProgramRun runScript(const std::vector<std::string>& args) {
  setenv("MERROW_BIN_DIR", qxtest::binDir().c_str(), 1);
  std::vector<std::string> line = {std::string(MERROW_SOURCE_DIR) + "/scripts/run"};
  line.insert(line.end(), args.begin(), args.end());
  return qxtest::runProgram("/bin/bash", line, 120);
}

// The job's arguments recorded in "== job N: ... (its arguments: ...)" of
// a run's output; empty when there are none.
std::vector<std::string> merrowLine(const std::string& output) {
  const std::string lead = "(its arguments: ";
  const size_t at = output.find(lead, output.find("== job "));
  if (at == std::string::npos) return {};
  const size_t from = at + lead.size();
  std::istringstream words(output.substr(from, output.find(")\n", from) - from));
  std::vector<std::string> args;
  for (std::string word; words >> word;) args.push_back(word);
  return args;
}

// The job id after "-j" in a command line; 0 when none.
uint64_t jobOf(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-j") return strtoull(args[i + 1].c_str(), nullptr, 10);
  return 0;
}

size_t directoryChangesSent(uint64_t job) {
  size_t sent = 0;
  for (const qx::JournalLine& line : qxtest::readJobJournal(job)) sent += line.call == "sendDirChange";
  return sent;
}

}  // namespace

TEST(RunScriptCreateIndex, EveryNewJobSendsItsDirectoryChangeAndARestartDoesNot) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");

  const qxtest::ProgramRun first = runScript({tree.path(), "1"});
  ASSERT_EQ(0, first.status) << first.output;
  const qxtest::ProgramRun second = runScript({tree.path(), "1"});
  ASSERT_EQ(0, second.status) << second.output;
  const std::vector<std::string> secondJob = merrowLine(second.output);
  const uint64_t jobs[] = {jobOf(merrowLine(first.output)), jobOf(secondJob)};
  ASSERT_NE(0u, jobs[0]) << first.output;
  ASSERT_NE(jobs[0], jobs[1]) << second.output;
  for (uint64_t job : jobs) EXPECT_EQ(1u, directoryChangesSent(job)) << "job " << job;

  // The second job run again with the arguments recorded: it already indexed.
  const qxtest::ProgramRun again = qxtest::runHost(secondJob, 120);
  ASSERT_TRUE(again.exited) << again.output;
  EXPECT_EQ(0, again.status) << again.output;
  EXPECT_EQ(1u, directoryChangesSent(jobs[1]));
  EXPECT_NE(std::string::npos, qxtest::readText(root.file("log/merrow.log")).find("CreateIndex skipped.")) << "log";
}
