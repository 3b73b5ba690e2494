// The host program: parses the command line and enters the mode the flags
// ask for; every mode ends with the job's exit status.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "job_fixture.h"
#include "qx/log.h"

using jobtest::calls;
using jobtest::JobRoot;

namespace {

struct ProgramRun {
  int status = -1;  // exit status, -1 when it did not exit
  pid_t pid = -1;
  std::string output;  // standard output
  std::string errors;
};

// Runs the built merrow program with `args` and the test's platform root.
// With `plantedFailure`, an error record of the program's pid with that
// message is written to the log just before the program starts, as an
// earlier process with the same pid would have left it.
ProgramRun runMerrow(const std::vector<std::string>& args, const char* plantedFailure = nullptr) {
  qxtest::TempDir dir;
  const std::string outFile = dir.file("stdout");
  const std::string errFile = dir.file("stderr");
  const std::string log = qx::logFilePath();
  pid_t pid = fork();
  if (pid == 0) {
    if (plantedFailure != nullptr) {
      char line[512];
      const int length = snprintf(line, sizeof line, "%d\t2024-01-01 00:00:00.000\t0\tmerrow\t-1\tf\t1\t%s\n",
                                  static_cast<int>(getpid()), plantedFailure);
      const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      if (fd < 0 || write(fd, line, static_cast<size_t>(length)) != length) _exit(126);
      close(fd);
    }
    dup2(open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    dup2(open("/dev/null", O_RDWR), 0);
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
  run.pid = pid;
  run.output = qxtest::readText(outFile);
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

// A command line that parses but whose job cannot run ends with one line on
// standard error: what the process logged last as failed, and where the log
// is. Asked for help, the program prints the usage and ends well.
TEST(HostProgram, JobThatCannotRunSaysWhyInOneLine) {
  JobRoot root;  // application 2:33 with its instance; no scan was played
  const std::string log = root.file("log/merrow.log");
  ASSERT_EQ(0, qx::makeDirs(root.file("log")));
  const std::string longText(300, 'x');
  const struct {
    std::vector<std::string> args;
    int status;
    const char* start;  // of the line; "worker" for a worker's line
    const char* reason;
  } cases[] = {
      {{"-j", "5", "-a", "2:34", "-t", "1"}, 1, "merrow: job 5 failed (exit status 1): ",
       "failed to get instance (2, 34), using instance ID as 1; Failed to derive client from HivemarkID=[2], "
       "AppId=[34]; exiting after base.initialize"},
      {{"-j", "6", "-a", "2:33", "-t", "99"}, 1, "merrow: job 6 failed (exit status 1): ",
       "QX_JobResults/2/33/CollectInc.qxf) failed"},
      {{"-j", "7", "-a", "2:999", "-t", "1"}, 1, "merrow: job 7 failed (exit status 1): ",
       "Failed to derive client from HivemarkID=[2], AppId=[999]"},
      {{"-j", "8", "-a", "2:33", "-t", "1", "-child", "1"}, 1, "worker",
       "Failed to receive bkArgs from the Parent=<1>"},
      {{"-j", "9", "-a", "2:34", "-t", "1", "-cn", longText}, 1, "merrow: job 9 failed (exit status 1): ",
       "failed to get instance (2, 34)"},
      {{"-j", "10", "-a", "2:34", "-t", "1", "-jt", longText}, 1, "merrow: job 10 failed (exit status 1): ",
       "failed to get instance (2, 34)"},
      {{"-j", "11", "-a", "2:33", "-t", "1", "-parent", "1"}, 1, "merrow: job 11 failed (exit status 1): ",
       "Unable create index; Backup failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.reason);
    // An error an earlier process of the same pid logged is not this one's.
    const ProgramRun run = runMerrow(c.args, "planted failure");
    EXPECT_EQ(c.status, run.status);
    const std::string start = strcmp(c.start, "worker") == 0
                                  ? "merrow: worker " + std::to_string(run.pid) + " of job 8 failed (exit status 1): "
                                  : std::string(c.start);
    EXPECT_EQ(0u, run.errors.find(start)) << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find(c.reason)) << run.errors;
    const std::string end = "; see " + log + "\n";
    ASSERT_GE(run.errors.size(), end.size()) << run.errors;
    EXPECT_EQ(end, run.errors.substr(run.errors.size() - end.size())) << run.errors;
    EXPECT_EQ(run.errors.size() - 1, run.errors.find('\n')) << "one line: " << run.errors;
    EXPECT_EQ(std::string::npos, run.errors.find("planted failure")) << run.errors;
  }

  for (const std::vector<std::string>& help :
       {std::vector<std::string>{"--help"}, {"-h"}, {"-a", "2:33", "-j", "12", "--help"}}) {
    SCOPED_TRACE(help.back());
    const ProgramRun run = runMerrow(help);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(0u, run.output.find("usage: ")) << run.output;
    EXPECT_EQ("", run.errors);
  }
  EXPECT_NE(0, access(root.file("jobs/12").c_str(), F_OK));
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
