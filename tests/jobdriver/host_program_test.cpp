// The host program: parses the command line and enters the mode the flags
// ask for; every mode ends with the job's exit status.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "backup_job.h"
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
ProgramRun runMerrow(const std::vector<std::string>& args) {
  qxtest::TempDir dir;
  const std::string outFile = dir.file("stdout");
  const std::string errFile = dir.file("stderr");
  pid_t pid = fork();
  if (pid == 0) {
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

// The messages of the log's records of process `pid`, in order.
std::vector<std::string> loggedBy(pid_t pid) {
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  std::vector<std::string> messages;
  for (const qx::LogRecord& record : records)
    if (record.pid == pid) messages.push_back(record.message);
  return messages;
}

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

// A remote action's command line this program refuses says why, in one
// line and nothing more.
TEST(HostProgram, BadRemoteActionCommandLineSaysWhyInOneLineAndFails) {
  JobRoot root;
  const struct {
    std::vector<std::string> args;
    std::string reason;  // on standard error, after "merrow: "
  } cases[] = {
      {{"-pgAction", "1", "-a", "2:9"}, "a remote action needs -pgAction, -j and -a <hivemark id>:<application id>"},
      {{"-pgAction", "1", "-j", "5", "-a", "2"},
       "a remote action needs -pgAction, -j and -a <hivemark id>:<application id>"},
      {{"-pgAction", "1", "-j", "5", "-a", "2:9x"},
       "a remote action needs -pgAction, -j and -a <hivemark id>:<application id>"},
      {{"-pgAction", "1", "-j", "-5", "-a", "2:9"}, "-j value '-5' is not a job id (a whole number from 0)"},
      {{"-pgAction", "9", "-j", "5", "-a", "2:9"}, "-pgAction value '9' is not a remote action (1 to 4)"},
      // What the user typed is quoted with its control characters escaped.
      {{"-pgAction", "1", "-j", "5\n", "-a", "2:9"}, "-j value '5\\n' is not a job id (a whole number from 0)"},
      {{"-pgAction", "4\n\x1b[31m", "-j", "5", "-a", "2:9"},
       "-pgAction value '4\\n\\x1b[31m' is not a remote action (1 to 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ProgramRun run = runMerrow(c.args);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("merrow: " + c.reason + "\n", run.errors);
    EXPECT_EQ("", run.output);
  }
}

// The job process prints nothing of its job, whatever it is asked and
// however it ends: asked for help, given options it does not know, its job
// failed in its set-up, as a parent or as a worker; it ends with status 1.
// Its reasons are in the log, as records of its own pid.
TEST(HostProgram, PrintsNothingOfItsJobAndLogsWhyItFailed) {
  JobRoot root;  // application 2:33 with its instance; no scan was played
  const std::string longText(300, 'x');
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> logged;  // texts of its records, in order
  } cases[] = {
      {{"--help"}, {}},
      {{"-h"}, {}},
      // Help asked among an otherwise runnable command line: skipped, and
      // the job runs (and fails: it has no collect files).
      {{"-a", "2:33", "-j", "12", "--help"}, {"skipped unknown option --help"}},
      {{"-j", "13", "-a", "2:34", "-t", "1", "-bogus", "-logsonly", "-vm", "-x"}, {"skipped unknown option -bogus"}},
      {{"-j", "5", "-a", "2:34", "-t", "1"},
       {"failed to get instance (2, 34), using instance ID as 1", "Failed to derive client from HivemarkID=[2], AppId=[34]",
        "exiting after base.initialize"}},
      {{"-j", "6", "-a", "2:33", "-t", "99"}, {"QX_JobResults/2/33/CollectInc.qxf) failed"}},
      {{"-j", "7", "-a", "2:999", "-t", "1"}, {"Failed to derive client from HivemarkID=[2], AppId=[999]"}},
      {{"-j", "8", "-a", "2:33", "-t", "1", "-child", "1"}, {"Failed to receive bkArgs from the Parent=<1>"}},
      {{"-j", "9", "-a", "2:34", "-t", "1", "-cn", longText}, {"failed to get instance (2, 34)"}},
      {{"-j", "10", "-a", "2:34", "-t", "1", "-jt", longText}, {"failed to get instance (2, 34)"}},
      {{"-j", "11", "-a", "2:33", "-t", "1", "-parent", "1"}, {"Unable create index", "Backup failed."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    const ProgramRun run = runMerrow(c.args);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.output);
    EXPECT_EQ("", run.errors);
    const std::vector<std::string> logged = loggedBy(run.pid);
    auto at = logged.begin();
    for (const std::string& text : c.logged) {
      at = std::find_if(at, logged.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; });
      EXPECT_NE(logged.end(), at) << text;
      if (at == logged.end()) break;
    }
  }
  // Only an option the job driver does not take is named as skipped.
  EXPECT_EQ(1, jobtest::countLog("skipped unknown option -bogus"));
}

// The cause a failed job's process set on the job is where the person who
// runs jobs reads why: in what qxdump tells of the job.
TEST(HostProgram, TheCauseAFailedJobSetIsToldByQxdump) {
  const struct {
    std::vector<std::string> args;
    const char* knobs;
    const char* cause;  // after the collect file's path when it starts with ","
  } cases[] = {
      // The single process's collect file is missing.
      {{"-j", "15", "-a", "2:33", "-t", "1"}, "", ", 2, No such file or directory (pid "},
      {{"-j", "16", "-a", "2:33", "-parent", "1"}, "jobctrl.Init2 = refuse\n", "0x6000006: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    JobRoot root;
    root.setKnobs(c.knobs);
    subclientFiles files;
    ASSERT_EQ(0, GetSubclientDirAndFiles(2, 33, &files, 1, nullptr));
    const std::string cause = c.cause[0] == ','
                                  ? "0x600000B: a collect file could not be opened or read: " +
                                        std::string(files.collect) + c.cause
                                  : std::string(c.cause);
    const ProgramRun run = runMerrow(c.args);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.errors);
    const qxtest::ProgramRun shown = qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--job", c.args[1]}, 60);
    EXPECT_EQ(0u, shown.output.find("job " + c.args[1] + " FAILED")) << shown.output;
    EXPECT_NE(std::string::npos, shown.output.find("\n  cause        " + cause)) << shown.output;
    EXPECT_NE(std::string::npos, shown.output.find("(pid " + std::to_string(run.pid) + ")")) << shown.output;
  }
}

// A process that cannot write its log fails, and prints nothing.
TEST(HostProgram, JobOnAReadOnlyRootFails) {
  JobRoot root;
  qxtest::ReadOnlyDirectory readOnly(root.path());
  if (!readOnly.active()) GTEST_SKIP() << readOnly.problem();
  const ProgramRun run = runMerrow({"-j", "18", "-a", "2:33", "-t", "1"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.errors);
}

TEST(HostProgram, JobOnAFullRootFails) {
  JobRoot root;
  FullDirectory full(root.path(), {{"platform.ini", jobtest::kPlatformIni},
                                   {"config/app_33.ini", jobtest::kApp33},
                                   {"config/instance_4.ini", "[Instance]\nName = inst4\nType = 3\n"}});
  if (!full.problem().empty()) GTEST_SKIP() << full.problem();
  const ProgramRun run = runMerrow({"-j", "19", "-a", "2:33", "-t", "1"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.errors);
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
