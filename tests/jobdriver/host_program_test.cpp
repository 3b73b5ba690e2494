// The host program: parses the command line and enters the mode the flags
// ask for; every mode ends with the job's exit status.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive_reader.h"
#include "job_fixture.h"

using jobtest::calls;
using jobtest::JobRoot;

namespace {

struct ProgramRun {
  int status = -1;  // exit status, -1 when it did not exit
  std::string errors;
};

// Runs the built merrow program with `args` and the test's platform root.
ProgramRun runMerrow(const std::vector<std::string>& args) {
  qxtest::TempDir dir;
  const std::string errFile = dir.file("stderr");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    int nothing = open("/dev/null", O_RDWR);
    dup2(nothing, 0);
    dup2(nothing, 1);
    std::string program = qxtest::binDir() + "/merrow";
    std::vector<char*> argv = {&program[0]};
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProgramRun run;
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.errors = qxtest::readText(errFile);
  return run;
}

}  // namespace

TEST(HostProgram, BadCommandLinePrintsUsageAndFails) {
  JobRoot root;
  const struct {
    std::vector<std::string> args;
    const char* reason;  // on standard error
    bool usage = true;   // followed by the usage
  } cases[] = {
      {{}, "merrow: no job options given"},
      {{"-a", "2"}, "merrow: -a value '2' does not name <hivemark id>:<application id>"},
      {{"-a", "2:33", "-et"}, "merrow: -et needs a value"},
      {{"-a", "2:33", "-j", "abc", "-parent", "1"}, "merrow: -j value 'abc' is not a whole number"},
      {{"-a", "2:33", "-j", "-5", "-parent", "1"}, "merrow: -j value '-5' is not a whole number from 0"},
      // A remote action's command line.
      {{"-pgAction", "1", "-a", "2:9"}, "merrow: a remote action needs -pgAction, -j and -a", false},
      {{"-pgAction", "1", "-j", "5", "-a", "2"}, "merrow: a remote action needs -pgAction, -j and -a", false},
      {{"-pgAction", "1", "-j", "-5", "-a", "2:9"}, "merrow: -j value '-5' is not a job id", false},
      {{"-pgAction", "9", "-j", "5", "-a", "2:9"}, "merrow: unknown remote action 9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ProgramRun run = runMerrow(c.args);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(0u, run.errors.find(c.reason)) << run.errors;
    EXPECT_EQ(c.usage, run.errors.find("usage: ") != std::string::npos) << run.errors;
  }
  // Nothing was written for a job the command line did not name.
  EXPECT_TRUE(calls(0, "checkIn").empty());
  EXPECT_NE(0, access(root.file("jobs/0").c_str(), F_OK));
  EXPECT_NE(0, access(root.file("jobs/-5").c_str(), F_OK));
}

TEST(HostProgram, ParentWithoutTheScanOutputReportsTheJobFailed) {
  JobRoot root;
  // No directory-change list and no collect files: the create-index step
  // fails, no worker starts and the job is failed, not restarted.
  ProgramRun run = runMerrow({"-a", "2:33", "-j", "601", "-t", "1", "-parent", "1", "-numcol", "1", "-maxcolnum", "1"});
  EXPECT_EQ(1, run.status) << run.errors;
  auto checkIn = calls(601, "checkIn");
  ASSERT_EQ(1u, checkIn.size());
  EXPECT_EQ("merrowParent_601", checkIn[0].arg("name"));
  EXPECT_EQ(1u, calls(601, "Init2").size());
  auto completes = calls(601, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("2", completes[0].arg("status"));
  EXPECT_EQ("0", completes[0].arg("flag"));
  EXPECT_EQ(0u, qxtest::jobArchiveFiles(601).size());
}

TEST(HostProgram, FailedInitialisationEndsWithStatusOne) {
  JobRoot root;
  root.setKnobs("jobctrl.Init2 = refuse\n");
  ProgramRun run = runMerrow({"-a", "2:33", "-j", "602", "-parent", "1"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("0x6000006", calls(602, "setPendingCause").at(0).arg("code"));
}

TEST(HostProgram, WorkerWithoutItsParentEndsFailedBeforeTouchingTheJob) {
  JobRoot root;
  // Its "parent" channel is /dev/null: no argument block arrives.
  ProgramRun run = runMerrow({"-child", "4242", "-fdRead", "0", "-fdWrite", "1", "-a", "2:33", "-j", "603"});
  EXPECT_EQ(1, run.status);
  EXPECT_TRUE(calls(603, "Init2").empty());
  EXPECT_TRUE(calls(603, "complete").empty());
}
