// scripts/run and qxdump tell one outcome in the same word: a job whose
// set-up failed has failed in each of them, with why, a run interrupted by
// a signal says so, what it left and how to start again, and the job it
// stopped is one that failed.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup_job.h"
#include "kit.h"
#include "qx/jobmgr.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "script_runs.h"

namespace {

const std::string kRunScript = qxtest::sourceScript("run");

qxtest::ProgramRun runScript(const std::vector<std::string>& args) {
  return qxtest::runScriptAs(kRunScript, qxtest::ScriptRun(args));
}

qxtest::ProgramRun qxdumpJob(uint64_t jobId) {
  return qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--job", std::to_string(jobId)}, 60);
}

// qxdump --job once none of the job's processes runs any more (they end on
// their own once their parent is gone), waited for at most a minute.
qxtest::ProgramRun qxdumpJobEnded(uint64_t jobId) {
  qxtest::ProgramRun shown = qxdumpJob(jobId);
  for (int i = 0; i < 240 && shown.output.find("has not reported its end yet") != std::string::npos; ++i) {
    usleep(250000);
    shown = qxdumpJob(jobId);
  }
  return shown;
}

TEST(RunOutcome, AJobWhoseSetUpFailedHasFailedInEveryTool) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  // The section's name mistyped: the job ends in its set-up, before it
  // can report its end.
  root.write("platform.ini", "[platform]\nClientName = client1\nClientId = 12\nManagementHost = localhost\n");
  const qxtest::ProgramRun run = runScript({tree.path(), "1"});
  EXPECT_EQ(2, run.status) << run.output;
  for (const std::string& said : {"\njob 1 FAILED: its processes ended without reporting its end\n  cause        the "
                                 "log's last error of the job: The installation names no management server: " +
                                     root.file("platform.ini") + " has no section [Platform]",
                                 std::string("== status 2: job 1 failed\n")})
    EXPECT_NE(std::string::npos, run.output.find(said)) << said << "\n" << run.output;
  const qxtest::ProgramRun shown = qxdumpJob(1);
  EXPECT_EQ(1, shown.status) << shown.output;
  EXPECT_EQ(0u, shown.output.find("job 1 FAILED: its processes ended without reporting its end\n")) << shown.output;
}

// The process group of process `pid`; 0 when it cannot be read.
int processGroup(const std::string& pid) {
  std::string stat;
  if (!qx::readFile("/proc/" + pid + "/stat", stat)) return 0;
  // "pid (name) state ppid pgrp ...": the fields after the last parenthesis.
  const size_t close = stat.rfind(')');
  int parent = 0, group = 0;
  char state = 0;
  if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &group) != 3) return 0;
  return group;
}

// Whether a process "qxdump --job JOB --follow ..." of process group
// `group` (the run's: a test beside this one may follow a job of the same
// id on a root of its own) sleeps between two looks at the job's progress
// (it looked at the root before it began following), waited for up to a
// minute.
bool followerSleeps(uint64_t jobId, int group) {
  const std::string wanted = qxtest::binDir() + "/qxdump" + std::string(1, '\0') + "--job" + std::string(1, '\0') +
                             std::to_string(jobId) + std::string(1, '\0') + "--follow";
  for (int i = 0; i < 1200; ++i, usleep(50000)) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return false;
    while (const struct dirent* entry = readdir(proc.get())) {
      const std::string pid = entry->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string line, wchan;
      if (!qx::readFile("/proc/" + pid + "/cmdline", line) || line.compare(0, wanted.size(), wanted) != 0 ||
          processGroup(pid) != group)
        continue;
      if (qx::readFile("/proc/" + pid + "/wchan", wchan) && wchan.find("nanosleep") != std::string::npos) return true;
    }
  }
  return false;
}

// A run of scripts/run on `tree` with one stream whose job reads nothing
// while `marker` exists; started once its worker is held at its first read
// (its archive file made, whatever a signal then does).
class HeldRun {
 public:
  HeldRun(const qxtest::TempRoot& root, const std::string& tree, const std::string& marker) {
    qxtest::writeText(marker, "");
    root.setKnobs("DlpBackupReader::read.hold = 1\nDlpBackupReader::read.hold.while = " + marker + "\n");
    setenv("MERROW_BIN_DIR", qxtest::binDir().c_str(), 1);
    m_running = std::make_unique<qxtest::RunningProgram>("/bin/bash", std::vector<std::string>{kRunScript, tree, "1"});
    const std::string opening = "Holding the read of " + tree + "/", ending = " while " + marker + " exists";
    for (int i = 0; i < 1200 && !m_working; ++i) {
      std::vector<qx::LogRecord> records;
      qx::readLog(records);
      for (const qx::LogRecord& r : records)
        m_working = m_working || (r.message.compare(0, opening.size(), opening) == 0 &&
                                  r.message.size() > ending.size() &&
                                  r.message.compare(r.message.size() - ending.size(), ending.size(), ending) == 0);
      if (!m_working) usleep(50000);
    }
  }
  bool working() const { return m_working; }
  qxtest::RunningProgram& running() { return *m_running; }

 private:
  std::unique_ptr<qxtest::RunningProgram> m_running;
  bool m_working = false;
};

// Ctrl-C on a terminal, a hang-up, a shutdown's SIGTERM: each reaches the
// script's whole process group while its job reads.
TEST(RunOutcome, AnInterruptedRunSaysWhatItLeftAndHowToStartAgain) {
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempRoot root;
    qxtest::TempDir tree;
    qxtest::TempDir work;
    for (int i = 0; i < 3; ++i) qxtest::writeText(tree.file("file" + std::to_string(i)), "data\n");
    HeldRun held(root, tree.path(), work.file("hold"));
    ASSERT_TRUE(held.working());
    ASSERT_EQ(0, kill(-held.running().pid(), c.signal));
    const qxtest::ProgramRun run = held.running().wait(120);
    // The workers read on, find their parent gone and end.
    ASSERT_EQ(0, unlink(work.file("hold").c_str()));

    EXPECT_TRUE(run.exited) << run.output;
    EXPECT_EQ(128 + c.signal, run.status) << run.output;
    const std::string said[] = {
        std::string("== interrupted by ") + c.name +
            ": job 1 FAILED: it was stopped before it reported its end (its parent got the signal too), and its "
            "archive files may be left open\n",
        "== what the job holds: QX_PLATFORM_ROOT=" + root.path() + " " + qxtest::binDir() + "/qxdump --job 1\n",
        "== to back up the tree again as a new job: QX_PLATFORM_ROOT=" + root.path() +
            " MERROW_BIN_DIR=" + qxtest::binDir() + " bash " + kRunScript + " " + tree.path() + " 1\n"};
    for (const std::string& text : said) EXPECT_NE(std::string::npos, run.output.find(text)) << text << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("== status ")) << run.output;

    const qxtest::ProgramRun shown = qxdumpJobEnded(1);
    EXPECT_EQ(0u, shown.output.find("job 1 FAILED: its processes ended without reporting its end\n"))
        << shown.output;
    // What the job left open is not shown as being written, for good.
    const qxtest::ProgramRun catalog = qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--catalog"}, 60);
    EXPECT_NE(std::string::npos, catalog.output.find(" closed, 0 open, ")) << catalog.output;
    EXPECT_EQ(std::string::npos, catalog.output.find(" open     ")) << catalog.output;
  }
}

// Ctrl-C while a worker still reads: the script ends only once every
// process of its run has ended, so no worker runs or speaks after the
// prompt came back.
TEST(RunOutcome, AnInterruptedRunEndsAfterEveryProcessOfItsRun) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::TempDir work;
  for (int i = 0; i < 3; ++i) qxtest::writeText(tree.file("file" + std::to_string(i)), "data\n");
  HeldRun held(root, tree.path(), work.file("hold"));
  ASSERT_TRUE(held.working());
  ASSERT_EQ(0, kill(-held.running().pid(), SIGINT));
  // The worker is held in its read, or ends at once as the signal reached
  // it too: whenever the script has ended, no other process of its run
  // (its process group) is left.
  sleep(2);
  siginfo_t ended = {};
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(held.running().pid()), &ended, WEXITED | WNOHANG | WNOWAIT));
  if (ended.si_pid != 0) {
    const int group = held.running().pid();
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    ASSERT_TRUE(proc);
    while (const struct dirent* entry = readdir(proc.get())) {
      const std::string pid = entry->d_name;
      if (pid.find_first_not_of("0123456789") == std::string::npos && pid != std::to_string(group)) {
        EXPECT_NE(group, processGroup(pid)) << "the script ended while process " << pid << " of its run still ran";
      }
    }
  }
  ASSERT_EQ(0, unlink(work.file("hold").c_str()));
  const qxtest::ProgramRun run = held.running().wait(120);
  EXPECT_EQ(128 + SIGINT, run.status) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("processes of the run still run")) << run.output;
  // Once the script has ended, none of the job's processes runs: the job is
  // told ended at once, not as one that has not reported its end yet.
  const qxtest::ProgramRun shown = qxdumpJob(1);
  EXPECT_EQ(0u, shown.output.find("job 1 FAILED: its processes ended without reporting its end\n")) << shown.output;
}

// The job's parent killed (kill -9) while its worker reads: the run waits
// for the worker to find it gone, tells the job as failed, not as one that
// has not reported its end yet, without the shell's "Killed", and compares
// nothing with the tree the job covered only in part.
TEST(RunOutcome, AJobWhoseParentWasKilledIsToldFailedAndNotComparedWithTheTree) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::TempDir work;
  for (int i = 0; i < 3; ++i) qxtest::writeText(tree.file("file" + std::to_string(i)), "data\n");
  HeldRun held(root, tree.path(), work.file("hold"));
  ASSERT_TRUE(held.working());
  const int group = held.running().pid();
  // The parent: the merrow of the run's group started with -parent.
  int parent = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  ASSERT_TRUE(proc);
  while (const struct dirent* entry = readdir(proc.get())) {
    const std::string pid = entry->d_name;
    std::string line;
    if (pid.find_first_not_of("0123456789") != std::string::npos || processGroup(pid) != group ||
        !qx::readFile("/proc/" + pid + "/cmdline", line))
      continue;
    if (line.compare(0, qxtest::binDir().size() + 7, qxtest::binDir() + "/merrow") == 0 &&
        line.find(std::string("\0-parent\0", 9)) != std::string::npos)
      parent = atoi(pid.c_str());
  }
  ASSERT_NE(0, parent);
  ASSERT_EQ(0, kill(parent, SIGKILL));
  ASSERT_EQ(0, unlink(work.file("hold").c_str()));
  const qxtest::ProgramRun run = held.running().wait(180);
  EXPECT_EQ(2, run.status) << run.output;
  for (const char* said : {"\njob 1 FAILED", "== what job 1 archived is not compared with ",
                           "== status 2: job 1 failed\n"})
    EXPECT_NE(std::string::npos, run.output.find(said)) << said << "\n" << run.output;
  for (const char* unsaid : {"has not reported its end yet", "Killed", "MISSING "})
    EXPECT_EQ(std::string::npos, run.output.find(unsaid)) << unsaid << "\n" << run.output;
}

// qxdump refuses the root for the comparison (a named pipe another process
// put among the job's results while it ran): the run says that no
// comparison ran, not that the archive differs from the tree.
TEST(RunOutcome, AComparisonThatDidNotRunIsNotADifference) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::TempDir work;
  qxtest::writeText(tree.file("file"), "data\n");
  HeldRun held(root, tree.path(), work.file("hold"));
  ASSERT_TRUE(held.working());
  // The pipe comes once qxdump follows the job, past its look at the root,
  // in the job's results folder, which the worker makes before it reads
  // (its results file): held at its read, it has made it or soon will.
  ASSERT_TRUE(followerSleeps(1, held.running().pid()));
  const std::string results = qx::jobResultsHivemarksDirectory() + "/2/0/1";
  struct stat made;
  for (int i = 0; i < 1200 && lstat(results.c_str(), &made) != 0; ++i) usleep(50000);
  ASSERT_EQ(0, lstat(results.c_str(), &made)) << results;
  const std::string planted = results + "/planted";
  ASSERT_EQ(0, mkfifo(planted.c_str(), 0600)) << planted;
  ASSERT_EQ(0, unlink(work.file("hold").c_str()));
  const qxtest::ProgramRun run = held.running().wait(120);
  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("\njob 1 succeeded\n")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("qxdump: " + planted + " is a named pipe")) << run.output;
  EXPECT_NE(std::string::npos,
            run.output.find("== status 1: job 1 succeeded, but its archive was not compared with the tree: qxdump "
                            "--verify ended with status 1 before any comparison (its reason is above)\n"))
      << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("does not match the tree")) << run.output;
}

// Ctrl-C stops a backup of a tree with another account's folder in it: a
// restore of that job gives back what it archived, and says before and
// after that the job FAILED and how much of what its scan listed that is,
// ending 1; the list of jobs shows it FAILED, and exits 0 as a listing.
TEST(RunOutcome, ARestoreOfAnInterruptedJobSaysItFailedFirstAndLast) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::TempDir work;
  for (int i = 0; i < 3; ++i) qxtest::writeText(tree.file("file" + std::to_string(i)), "data\n");
  ASSERT_EQ(0, mkdir(tree.file("theirs").c_str(), 0755));
  qxtest::writeText(tree.file("theirs/x"), "x\n");
  ASSERT_EQ(0, chown(tree.file("theirs/x").c_str(), 65534, 65534));
  ASSERT_EQ(0, chown(tree.file("theirs").c_str(), 65534, 65534));
  HeldRun held(root, tree.path(), work.file("hold"));
  ASSERT_TRUE(held.working());
  ASSERT_EQ(0, kill(-held.running().pid(), SIGINT));
  const qxtest::ProgramRun run = held.running().wait(120);
  ASSERT_EQ(0, unlink(work.file("hold").c_str()));
  EXPECT_EQ(128 + SIGINT, run.status) << run.output;
  ASSERT_EQ(0u, qxdumpJobEnded(1).output.find("job 1 FAILED")) << "the job's processes have ended";

  const qxtest::ProgramRun restored =
      qxtest::runProgram(qxtest::binDir() + "/qxrestore", {"--job", "1", work.file("restored")}, 60);
  EXPECT_EQ(1, restored.status) << restored.output;
  const std::vector<std::string> said = qxtest::lines(restored.output);
  ASSERT_GE(said.size(), 2u) << restored.output;
  const std::string why = qxtest::binDir() + "/qxdump --job 1)";
  EXPECT_EQ("qxrestore: job 1 FAILED (its processes ended without reporting its end): its scan listed 6 items, "
            "and only what it archived before it stopped is restored (QX_PLATFORM_ROOT=" + root.path() + " " + why,
            said.front());
  const std::string last = said.back();
  EXPECT_EQ(0u, last.find("qxrestore: job 1 FAILED: its archive holds ")) << last;
  EXPECT_NE(std::string::npos, last.find(" of the 6 items its scan listed; the rest were never backed up, and are "
                                         "not restored (")) << last;
  EXPECT_EQ(std::string::npos, last.find("holds 6 of")) << last;

  const qxtest::ProgramRun jobs = qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--jobs"}, 60);
  EXPECT_EQ(0, jobs.status) << jobs.output;
  EXPECT_NE(std::string::npos, jobs.output.find(" FAILED ")) << jobs.output;
}

// Another account's link put at the tree's name while the job ran, to a
// folder only root may read: the comparison names the link and does not
// enter it (nothing of that folder is listed), and the run says the archive
// was not compared.
TEST(RunOutcome, ALinkPutAtTheTreesNameBeforeTheComparisonIsNotEntered) {
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  qxtest::TempRoot root;
  qxtest::TempDir work;
  const std::string account = work.file("account"), tree = account + "/docs", secret = work.file("secret");
  ASSERT_EQ(0, mkdir(account.c_str(), 0755));
  ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
  qxtest::writeText(tree + "/letter", "dear\n");
  ASSERT_EQ(0, chown(account.c_str(), nobody->pw_uid, nobody->pw_gid));
  ASSERT_EQ(0, mkdir(secret.c_str(), 0700));
  qxtest::writeText(secret + "/root-only-name", "x");
  HeldRun held(root, tree, work.file("hold"));
  ASSERT_TRUE(held.working());
  ASSERT_EQ(0, rename(tree.c_str(), (tree + ".old").c_str()));
  ASSERT_EQ(0, symlink(secret.c_str(), tree.c_str()));
  ASSERT_EQ(0, lchown(tree.c_str(), nobody->pw_uid, nobody->pw_gid));
  ASSERT_EQ(0, unlink(work.file("hold").c_str()));
  const qxtest::ProgramRun run = held.running().wait(120);
  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("qxdump: cannot read " + tree + ": it is a symbolic link"))
      << run.output;
  EXPECT_NE(std::string::npos,
            run.output.find("== status 1: job 1 succeeded, but its archive was not compared with the tree"))
      << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("root-only")) << run.output;
}

// A file that grows while the run goes on (a log): the comparison names it
// once under each kind of difference it shows, and its summary counts one
// item.
TEST(RunOutcome, AFileGrowingThroughTheRunIsNamedOnceUnderEachKind) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("steady"), "data\n");
  const std::string log = tree.file("log");
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop(false);
  std::thread writer([&] {
    while (!stop) {
      if (write(fd, "a line of the log\n", 18) != 18) break;
      usleep(5000);
    }
  });
  const qxtest::ProgramRun run = runScript({tree.path(), "1"});
  stop = true;
  writer.join();
  close(fd);
  EXPECT_EQ(1, run.status) << run.output;
  std::map<std::string, int> named;  // kind word -> lines naming the log
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.compare(space + 1, log.size() + 1, log + ":") == 0) ++named[line.substr(0, space)];
  }
  EXPECT_EQ(1, named["SIZE"]) << run.output;
  for (const auto& kind : named) EXPECT_EQ(1, kind.second) << kind.first << "\n" << run.output;
  EXPECT_NE(std::string::npos, run.output.find(": the archive does not match the tree in 1 item (")) << run.output;
}

}  // namespace
