// The host program: parses the command line and enters the mode the flags
// ask for; every mode ends with the job's exit status.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "job_fixture.h"
#include "mount_namespace.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/subclient.h"
#include "read_only_dir.h"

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
// earlier process with the same pid would have left it; with `plantedCauseJob`
// (not -1), a pending cause "0x1234: planted cause" of the program's pid goes
// into that job's journal the same way.
ProgramRun runMerrow(const std::vector<std::string>& args, const char* plantedFailure = nullptr,
                     long long plantedCauseJob = -1) {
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
      const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
      if (fd < 0 || write(fd, line, static_cast<size_t>(length)) != length) _exit(126);
      close(fd);
    }
    if (plantedCauseJob >= 0 &&
        qx::journal(static_cast<uint64_t>(plantedCauseJob), "setPendingCause",
                    {{"code", "0x1234"}, {"messageType", "300"}, {"arg1", "planted cause"}}) != 0)
      _exit(126);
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

const char kUsage[] = "usage: merrow -a <hivemark id>:<application id> -j <job id> ";
const char kOptionsPointer[] =
    "\nEvery job option is listed in the source tree's README.md, under \"Job options\".\n";

// While the object lives, the directory at `path` is a small file system of
// its own, for this process and those it starts, that holds `files` (relative
// path, contents) and is full. Needs the privilege to mount: without it
// `problem()` says why.
class FullDirectory {
 public:
  FullDirectory(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files)
      : m_path(path), m_problem(qxtest::ownMountNamespace()) {
    if (!m_problem.empty()) return;
    // Private as the platform keeps its store: what is taken is not copied
    // anew, which a full file system would refuse.
    if (mount("tmpfs", m_path.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      m_problem = "cannot mount a file system on " + m_path + ": " + strerror(errno);
      return;
    }
    m_mounted = true;
    // This process holds the folder it took: it takes the one mounted over
    // it, as a new process would.
    if (m_path == qx::platformRoot()) qx::resetPlatformRootForTests(m_path);
    for (const auto& file : files) {
      const std::string path = m_path + "/" + file.first;
      qx::makeDirs(path.substr(0, path.rfind('/')));
      qxtest::writeText(path, file.second);
      chmod(path.c_str(), 0600);
    }
    const int fd = open((m_path + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) close(fd);
  }
  ~FullDirectory() {
    if (m_mounted) umount2(m_path.c_str(), MNT_DETACH);
  }
  FullDirectory(const FullDirectory&) = delete;
  FullDirectory& operator=(const FullDirectory&) = delete;
  const std::string& problem() const { return m_problem; }

 private:
  std::string m_path;
  std::string m_problem;
  bool m_mounted = false;
};

}  // namespace

// A job's command line the job driver refuses ends the process with status
// 1 and nothing printed, whatever it held.
TEST(HostProgram, BadCommandLineEndsWithStatusOneAndNothingPrinted) {
  JobRoot root;
  const std::vector<std::string> cases[] = {
      {},
      {"-a", "2"},
      {"-a", "2:33", "-et"},
      {"-a", "2:33", "-j", "abc", "-parent", "1"},
      {"-a", "2:33", "-j", "-5", "-parent", "1"},
      {"-a", "2:33x", "-j", "5"},
      {"-a", "2:33/../../etc/passwd", "-j", "5"},
      {"-bogus"},
      {"--version"},
      {"-j", "5", "-a", "2:33", "-Parent", "1", "-t"},
      {"-a", "2:33", "-j", "5\r\x1b[2K\n7"},
      {"-j", "5", "-a", "2:33", "-bo\ngus\x1b]0;x\x07", "-t"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? std::string("(no option)") : args.back());
    ProgramRun run = runMerrow(args);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.output);
    EXPECT_EQ("", run.errors);
  }
  // Nothing was written for a job the command line did not name.
  EXPECT_TRUE(calls(0, "checkIn").empty());
  EXPECT_NE(0, access(root.file("jobs/0").c_str(), F_OK));
  EXPECT_NE(0, access(root.file("jobs/-5").c_str(), F_OK));
}

// A remote action's command line this program refuses says why, then the
// usage.
TEST(HostProgram, BadRemoteActionCommandLinePrintsUsageAndFails) {
  JobRoot root;
  const struct {
    std::vector<std::string> args;
    std::string reason;  // on standard error
  } cases[] = {
      {{"-pgAction", "1", "-a", "2:9"}, "merrow: a remote action needs -pgAction, -j and -a"},
      {{"-pgAction", "1", "-j", "5", "-a", "2"}, "merrow: a remote action needs -pgAction, -j and -a"},
      {{"-pgAction", "1", "-j", "5", "-a", "2:9x"}, "merrow: a remote action needs -pgAction, -j and -a"},
      {{"-pgAction", "1", "-j", "-5", "-a", "2:9"}, "merrow: -j value '-5' is not a job id"},
      {{"-pgAction", "9", "-j", "5", "-a", "2:9"}, "merrow: -pgAction value '9' is not a remote action (1 to 4)\n"},
      // What the user typed is quoted with its control characters escaped.
      {{"-pgAction", "1", "-j", "5\n", "-a", "2:9"},
       "merrow: -j value '5\\n' is not a job id (a whole number from 0)\n"},
      {{"-pgAction", "4\n\x1b[31m", "-j", "5", "-a", "2:9"},
       "merrow: -pgAction value '4\\n\\x1b[31m' is not a remote action (1 to 4)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ProgramRun run = runMerrow(c.args);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(0u, run.errors.find(c.reason)) << run.errors;
    // The reason on one line, then one usage, naming the program as its
    // messages do, and saying where the options it leaves out are listed.
    const size_t usage = run.errors.find(kUsage);
    ASSERT_NE(std::string::npos, usage) << run.errors;
    EXPECT_EQ(1u, qxtest::lines(run.errors.substr(0, usage)).size()) << run.errors;
    EXPECT_EQ(std::string::npos, run.errors.find(kUsage, usage + 1)) << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find(kOptionsPointer)) << run.errors;
    EXPECT_EQ(std::string::npos, run.errors.find('\x1b')) << run.errors;
  }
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
    EXPECT_EQ(0u, run.output.find(kUsage)) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(kOptionsPointer)) << run.output;
    EXPECT_EQ("", run.errors);
  }
  EXPECT_NE(0, access(root.file("jobs/12").c_str(), F_OK));
}

// A command line that runs the job names what it skipped, on a line of its
// own before anything else; the program's own switches are no unknown ones.
TEST(HostProgram, SkippedArgumentsOfARunnableCommandLineAreNamed) {
  JobRoot root;
  const ProgramRun run = runMerrow({"-j", "13", "-a", "2:34", "-t", "1", "-bogus", "-logsonly", "-vm", "-x"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(0u, run.errors.find("merrow: skipped unknown option -bogus\nmerrow: job 13 failed")) << run.errors;
  EXPECT_EQ(1, jobtest::countLog("skipped unknown option -bogus"));
}

// The notice of a failed job leads with the cause the process set on the
// job, not with whatever it logged as an error before it (a note of the
// set-up, a line count that found no file).
TEST(HostProgram, FailedJobNoticeLeadsWithTheCauseSetOnTheJob) {
  const struct {
    std::vector<std::string> args;
    const char* knobs;
    const char* lead;   // the first reason, after the collect file's path when it starts with ","
    const char* other;  // a failure the process logged, shown after it
  } cases[] = {
      // The single process's collect file is missing.
      {{"-j", "15", "-a", "2:33", "-t", "1"}, "", ", 2, No such file or directory; ", "CollectTot.qxf) failed"},
      {{"-j", "16", "-a", "2:33", "-parent", "1"}, "jobctrl.Init2 = refuse\n", "pending cause 0x6000006; ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    JobRoot root;
    root.setKnobs(c.knobs);
    subclientFiles files;
    ASSERT_EQ(0, GetSubclientDirAndFiles(2, 33, &files, 1, nullptr));
    const std::string lead = c.lead[0] == ',' ? "pending cause 0x600000B: " + std::string(files.collect) + c.lead
                                              : std::string(c.lead);
    // A cause an earlier process of the same pid set is not this one's.
    const ProgramRun run = runMerrow(c.args, nullptr, std::stoll(c.args[1]));
    EXPECT_EQ(1, run.status);
    const std::string start = "merrow: job " + c.args[1] + " failed (exit status 1): " + lead;
    EXPECT_EQ(0u, run.errors.find(start)) << run.errors;
    if (c.other != nullptr) {
      EXPECT_NE(std::string::npos, run.errors.find(c.other, start.size())) << run.errors;
    }
    EXPECT_EQ(std::string::npos, run.errors.find("planted cause")) << run.errors;
    EXPECT_EQ(run.errors.size() - 1, run.errors.find('\n')) << "one line: " << run.errors;
  }
}

// A process that cannot write its log says why, and which file, rather than
// sending the reader to a log that is missing or empty.
TEST(HostProgram, JobOnAReadOnlyRootSaysItsLogCannotBeOpened) {
  JobRoot root;
  const std::string log = root.file("log/merrow.log");
  qxtest::ReadOnlyDirectory readOnly(root.path());
  if (!readOnly.active()) GTEST_SKIP() << readOnly.problem();
  const ProgramRun run = runMerrow({"-j", "18", "-a", "2:33", "-t", "1"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(0u, run.errors.find("merrow: job 18 failed (exit status 1)")) << run.errors;
  const std::string end = "; opening the log " + log + " failed: " + strerror(EROFS) + "\n";
  ASSERT_GE(run.errors.size(), end.size()) << run.errors;
  EXPECT_EQ(end, run.errors.substr(run.errors.size() - end.size())) << run.errors;
}

TEST(HostProgram, JobOnAFullRootSaysItsLogCannotBeWritten) {
  JobRoot root;
  const std::string log = root.file("log/merrow.log");
  FullDirectory full(root.path(), {{"platform.ini", jobtest::kPlatformIni},
                                   {"config/app_33.ini", jobtest::kApp33},
                                   {"config/instance_4.ini", "[Instance]\nName = inst4\nType = 3\n"}});
  if (!full.problem().empty()) GTEST_SKIP() << full.problem();
  const ProgramRun run = runMerrow({"-j", "19", "-a", "2:33", "-t", "1"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(0u, run.errors.find("merrow: job 19 failed (exit status 1)")) << run.errors;
  // Opening may meet the full file system already, or only the first write.
  const std::string end = "the log " + log + " failed: " + strerror(ENOSPC) + "\n";
  ASSERT_GE(run.errors.size(), end.size()) << run.errors;
  EXPECT_EQ(end, run.errors.substr(run.errors.size() - end.size())) << run.errors;
  EXPECT_EQ(std::string::npos, run.errors.find("; see ")) << run.errors;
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
