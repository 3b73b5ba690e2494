// scripts/run: one run at a time on a platform root, and a job id never
// used before on it. The script runs with the programs of this build
// (MERROW_BIN_DIR), so it neither sets up nor builds anything.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "backup_job.h"
#include "kit.h"
#include "qx/platform.h"
#include "qx/scan.h"
#include "script_runs.h"

namespace {

const std::string kRunScript = std::string(MERROW_SOURCE_DIR) + "/scripts/run";

qxtest::ProgramRun runScript(const std::vector<std::string>& args) {
  setenv("MERROW_BIN_DIR", qxtest::binDir().c_str(), 1);
  std::vector<std::string> line = {kRunScript};
  line.insert(line.end(), args.begin(), args.end());
  return qxtest::runProgram("/bin/bash", line, 120);
}

// The job id of "== job N: ..." in a run's output; 0 when none.
uint64_t jobOf(const std::string& output) {
  const size_t at = output.find("== job ");
  return at == std::string::npos ? 0 : strtoull(output.c_str() + at + 7, nullptr, 10);
}


// The root's lock is the file run/lock, which only a run can have opened:
// a regular file of this user's, mode 0600 since a run made it. The test
// holds it as a run does.
int holdLock(const qxtest::TempRoot& root, const std::string& holderLine) {
  if (access(root.file("run").c_str(), F_OK) != 0) mkdir(root.file("run").c_str(), 0700);
  const int lock = open(root.file("run/lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0 &&
      write(lock, holderLine.data(), holderLine.size()) == static_cast<ssize_t>(holderLine.size()))
    return lock;
  ADD_FAILURE() << "cannot hold " << root.file("run/lock") << ": " << strerror(errno);
  if (lock >= 0) close(lock);
  return -1;
}

// Waits (bounded) for `path` to be there.
bool appears(const std::string& path) {
  for (int i = 0; i < 1200; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    usleep(50000);
  }
  return false;
}

}  // namespace

TEST(RunScript, SecondRunOnABusyRootIsRefused) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  const struct {
    std::string holder;  // what the first run wrote into the lock file
    std::string shown;   // how the refusal names it
  } cases[] = {
      // The holder named itself, but only this test's process holds it now.
      {"pid 4242, started today\n", "(pid 4242, started today): pid 4242 no longer holds it (it was killed), and "
                                    "processes of its run still do: pid " + std::to_string(getpid()) + " ("},
      // A run that has made the lock but not yet named itself.
      {"", "(it is starting)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const int lock = holdLock(root, c.holder);
    ASSERT_LE(0, lock);
    const qxtest::ProgramRun second = runScript({tree.path()});
    close(lock);
    EXPECT_EQ(c.holder, qxtest::readText(root.file("run/lock")));
    ASSERT_EQ(0, unlink(root.file("run/lock").c_str()));
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(2, second.status) << second.output;
    EXPECT_NE(std::string::npos, second.output.find("scripts/run: the platform root " + root.path() +
                                                    " is in use by another run " + c.shown))
        << second.output;
    // It touched nothing of the run in progress: no scan, no job.
    EXPECT_NE(0, access(root.file("JobResults").c_str(), F_OK)) << second.output;
    EXPECT_NE(0, access(root.file("jobs").c_str(), F_OK)) << second.output;
  }

  // Once the first run is over, the root is free again, and a run names
  // itself in the lock while it holds it.
  qxtest::writeText(root.file("run/lock"), "pid 4242, started today\n");
  ASSERT_EQ(0, chmod(root.file("run/lock").c_str(), 0600));
  const qxtest::ProgramRun next = runScript({tree.path(), "1"});
  EXPECT_EQ(0, next.status) << next.output;
  const std::string holder = qxtest::readText(root.file("run/lock"));
  EXPECT_EQ(0u, holder.find("pid ")) << holder;
  EXPECT_NE(std::string::npos, holder.find(", bash scripts/run " + tree.path() + " 1, started ")) << holder;
  EXPECT_EQ(std::string::npos, holder.find("4242")) << holder;
}

// A run holds the root, and names itself there, as soon as the root is
// judged: a second run whose programs are built is refused before it sets
// anything up or builds (here into a build folder of its own, where nothing
// is built), naming the run that holds the root now, not one that ended long
// ago; so too on a root still to be made, which the first run's judge made.
// The first run is held where it scans the tree, once it holds the root.
TEST(RunScript, ASecondRunIsRefusedBeforeSetUpAndBuildNamingTheRunThatHoldsTheRoot) {
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  for (const bool made : {true, false}) {
    SCOPED_TRACE(made ? "a root that is there" : "a root still to be made");
    qxtest::TempDir work;
    qxtest::TempRoot existing;
    const std::string root = made ? existing.path() : work.file("new/root");
    if (made) {
      ASSERT_EQ(0, mkdir(existing.file("run").c_str(), 0700));
      existing.write("run/lock", "pid 1, bash scripts/run, started long ago\n");
    }
    // The programs of this build, qxscan held while it scans the tree
    // for the first run.
    const std::string bin = work.file("bin"), hold = work.file("hold");
    ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
    for (const char* program : {"merrow", "qxscan", "qxdump"}) {
      const std::string real = qxtest::binDir() + "/" + program;
      std::string text = "#!/bin/sh\n";
      if (std::string(program) == "qxscan")
        text += "if [ \"$1\" = -a ] && mkdir '" + work.file("claimed") + "' 2>/dev/null; then\n  : > '" +
                work.file("waiting") + "'\n  while [ -e '" + hold + "' ]; do sleep 0.05; done\nfi\n";
      qxtest::writeText(bin + "/" + program, text + "exec '" + real + "' \"$@\"\n");
      ASSERT_EQ(0, chmod((bin + "/" + program).c_str(), 0700));
    }
    qxtest::writeText(hold, "");
    qxtest::RunningProgram first("/usr/bin/env", {"MERROW_BIN_DIR=" + bin, "QX_PLATFORM_ROOT=" + root, "/bin/bash",
                                                  kRunScript, tree.path(), "1"});
    ASSERT_TRUE(appears(work.file("waiting")));

    // A build folder that holds the programs built, and nothing else.
    ASSERT_EQ(0, mkdir(work.file("build").c_str(), 0700));
    ASSERT_EQ(0, mkdir(work.file("build/bin").c_str(), 0700));
    for (const char* program : {"merrow", "qxscan", "qxdump"})
      ASSERT_EQ(0, symlink((qxtest::binDir() + "/" + program).c_str(), work.file(std::string("build/bin/") + program).c_str()));
    qxtest::ScriptRun asked({tree.path(), "1"});
    asked.withPrograms = false;
    asked.environment = {"BUILD_DIR=" + work.file("build"), "QX_PLATFORM_ROOT=" + root};
    asked.timeLimitSeconds = 60;
    const qxtest::ProgramRun second = qxtest::runScriptAs(qxtest::sourceScript("run"), asked);
    EXPECT_EQ(2, second.status) << second.output;
    EXPECT_EQ(0u, second.output.find("scripts/run: the platform root " + root + " is in use by another run (pid " +
                                     std::to_string(first.pid()) + ", bash scripts/run " + tree.path() +
                                     " 1, started "))
        << second.output;
    EXPECT_NE(0, access(work.file("build/CMakeCache.txt").c_str(), F_OK)) << second.output;

    ASSERT_EQ(0, unlink(hold.c_str()));
    const qxtest::ProgramRun ran = first.wait(120);
    EXPECT_EQ(0, ran.status) << ran.output;
    EXPECT_EQ(1u, jobOf(ran.output)) << ran.output;
  }
}

// The pids and programs a refusal names as the processes of the run that
// hold the root ("pid 12 (merrow), pid 13 (merrow)").
std::vector<std::pair<int, std::string>> holdersNamed(const std::string& output) {
  std::vector<std::pair<int, std::string>> named;
  const size_t at = output.find("processes of its run still do: ");
  if (at == std::string::npos) return named;
  const std::string list = output.substr(at, output.find('\n', at) - at);
  static const std::regex holder("pid ([0-9]+) \\(([^)]*)\\)");
  for (std::sregex_iterator it(list.begin(), list.end(), holder), end; it != end; ++it)
    named.emplace_back(std::stoi((*it)[1]), (*it)[2]);
  return named;
}

// Whether process `pid` runs (a zombie no longer holds anything).
bool runs(int pid) {
  const std::string stat = qxtest::readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

// The run works in the root folder it took, whatever the root's path leads
// to later: its root moved aside and another made in its place once the run
// holds it (here as the scan starts), the scan's collect files, the id the
// run gave and the job land in the folder the run holds, the job's report
// and its comparison with the tree read that folder, and the new folder
// stays as it was made.
TEST(RunScript, ARootMovedAsideOnceTakenKeepsTheRunInTheFolderItHolds) {
  qxtest::TempDir work;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  const std::string root = work.file("root"), aside = work.file("root.aside"), bin = work.file("bin");
  ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
  for (const char* program : {"merrow", "qxscan", "qxdump"}) {
    const std::string real = qxtest::binDir() + "/" + program;
    std::string text = "#!/bin/sh\n";
    if (std::string(program) == "qxscan")
      text += "if [ \"$1\" = -a ]; then mv '" + root + "' '" + aside + "' && mkdir -m 700 '" + root + "'; fi\n";
    qxtest::writeText(bin + "/" + program, text + "exec '" + real + "' \"$@\"\n");
    ASSERT_EQ(0, chmod((bin + "/" + program).c_str(), 0700));
  }
  const qxtest::ProgramRun run = qxtest::runProgram(
      "/usr/bin/env", {"MERROW_BIN_DIR=" + bin, "QX_PLATFORM_ROOT=" + root, "/bin/bash", kRunScript, tree.path(), "1"},
      120);
  ASSERT_TRUE(run.exited) << run.output;
  ASSERT_NE(std::string::npos, run.output.find("== scanned 2 entries")) << run.output;
  EXPECT_EQ("1\n", qxtest::readText(aside + "/run/last-job-id")) << run.output;
  EXPECT_EQ(0, access((aside + "/JobResults/QX_JobResults/2/33/CollectTot1.qxf").c_str(), F_OK)) << run.output;
  EXPECT_EQ(0, access((aside + "/jobs/1/journal").c_str(), F_OK)) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("== status 0: job 1 succeeded and its archive matches the tree"))
      << run.output;
  EXPECT_EQ(std::vector<std::string>{root}, qx::treeEntries(root)) << run.output;
}

// A run's lock lasts as long as any process of the run: the shell killed,
// the next run is refused, saying so and naming the job's processes that
// still run; the job's parent killed too, its worker still holds the root,
// and a run starts only once it has ended.
TEST(RunScript, ARunsLockLastsAsLongAsAnyProcessOfTheRun) {
  qxtest::TempRoot root;
  qxtest::TempDir tree, work;
  qxtest::writeText(tree.file("first"), "data\n");
  qxtest::writeText(tree.file("held"), "data\n");
  // The worker waits at the open of "held" while the file "hold" exists.
  const std::string hold = work.file("hold"), held = tree.file("held");
  qxtest::writeText(hold, "");
  root.setKnobs("open_utf.hold = 1\nopen_utf.hold.path = " + held + "\nopen_utf.hold.while = " + hold + "\n");
  qxtest::RunningProgram first("/usr/bin/env", {"MERROW_BIN_DIR=" + qxtest::binDir(), "QX_PLATFORM_ROOT=" + root.path(),
                                                "/bin/bash", kRunScript, tree.path(), "1"});
  const std::string holding = "Holding the open of " + held + " while " + hold + " exists";
  for (int waited = 0; waited < 6000 && !qxtest::logged(holding); ++waited) usleep(10000);
  ASSERT_TRUE(qxtest::logged(holding));

  ASSERT_EQ(0, kill(first.pid(), SIGKILL));
  const qxtest::ProgramRun second = runScript({tree.path(), "1"});
  EXPECT_EQ(2, second.status) << second.output;
  EXPECT_NE(std::string::npos, second.output.find("is in use by another run (pid " + std::to_string(first.pid()) +
                                                  ", bash scripts/run " + tree.path() + " 1, started "))
      << second.output;
  EXPECT_NE(std::string::npos, second.output.find(": pid " + std::to_string(first.pid()) +
                                                  " no longer holds it (it was killed), and processes of its run "
                                                  "still do: pid "))
      << second.output;
  // The job's parent and its worker.
  const std::vector<std::pair<int, std::string>> holders = holdersNamed(second.output);
  ASSERT_EQ(2u, holders.size()) << second.output;
  int parent = 0, worker = 0;
  for (const auto& h : holders) {
    EXPECT_EQ("merrow", h.second);
    const std::string line = qxtest::readText("/proc/" + std::to_string(h.first) + "/cmdline");
    (line.find(std::string("-parent") + '\0') != std::string::npos ? parent : worker) = h.first;
  }
  ASSERT_NE(0, parent);
  ASSERT_NE(0, worker);

  ASSERT_EQ(0, kill(parent, SIGKILL));
  for (int waited = 0; waited < 6000 && runs(parent); ++waited) usleep(10000);
  const qxtest::ProgramRun third = runScript({tree.path(), "1"});
  EXPECT_EQ(2, third.status) << third.output;
  const std::vector<std::pair<int, std::string>> left = holdersNamed(third.output);
  ASSERT_EQ(1u, left.size()) << third.output;
  EXPECT_EQ(worker, left[0].first);
  EXPECT_NE(0, access(root.file("jobs/2").c_str(), F_OK)) << third.output;

  // Once the worker has ended, the root is free.
  ASSERT_EQ(0, unlink(hold.c_str()));
  for (int waited = 0; waited < 3000 && runs(worker); ++waited) usleep(10000);
  ASSERT_FALSE(runs(worker)) << "the worker did not end";
  const qxtest::ProgramRun next = runScript({tree.path(), "1"});
  EXPECT_EQ(std::string::npos, next.output.find("is in use by another run")) << next.output;
  EXPECT_EQ(2u, jobOf(next.output)) << next.output;
}

// Whatever another account holds open, and whatever lock it takes, no run
// is blocked: it can never have opened the lock. Here `nobody` opened the
// folder run/ and locked it while the root was open to it, then became
// root (as `exec su root` makes it, waiting at the password prompt): a
// process of root's that is no run.
TEST(RunScript, NoDescriptorOfAnotherAccountBlocksARun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
  ASSERT_EQ(0, mkdir(root.file("run").c_str(), 0755));
  ASSERT_EQ(0, chmod(root.file("run").c_str(), 0755));
  root.write("run/last-job-id", "6\n");
  root.write("run/lock", "pid 1, bash scripts/run, started long ago\n");
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t holder = fork();
  ASSERT_LE(0, holder);
  if (holder == 0) {
    close(ready[0]);
    char said = 'n';
    if (setegid(65534) == 0 && seteuid(65534) == 0) {
      const int folder = open(root.file("run").c_str(), O_RDONLY | O_DIRECTORY);
      const int lock = open(root.file("run/lock").c_str(), O_RDONLY | O_NONBLOCK);
      if (folder >= 0 && flock(folder, LOCK_EX | LOCK_NB) == 0 && lock < 0 && errno == EACCES) said = 'y';
      if (seteuid(0) != 0 || setegid(0) != 0) said = 'n';
    }
    if (write(ready[1], &said, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char said = 0;
  ASSERT_EQ(1, read(ready[0], &said, 1));
  close(ready[0]);
  // It held run/ locked, and could not open run/lock.
  EXPECT_EQ('y', said);
  // The root is private now, as it should be; the descriptor stays.
  ASSERT_EQ(0, chmod(root.path().c_str(), 0700));

  for (uint64_t job : {7u, 8u}) {
    SCOPED_TRACE(job);
    const qxtest::ProgramRun run =
        qxtest::runScriptAs(qxtest::sourceScript("run"), qxtest::ScriptRun({tree.path(), "1"}));
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_EQ(job, jobOf(run.output)) << run.output;
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

// What stands at the names of the lock and of the last job id, if it is not
// a file of this user's with one name (the programs' one judge says), refuses
// the run, naming it and what removes it: it is never followed, never waited
// on, never written through.
TEST(RunScript, WhatStandsAtTheLockOrTheIdFileIsUsedOnlyWhenARunMadeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const uid_t user = 65534;
  const std::string theirs = " owned by " + qxtest::account(user), ours = " owned by " + qxtest::account(0);
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  enum Kind { kFifo, kLink, kHardLink, kFolder };
  const struct {
    const char* name;
    Kind kind;
    std::string said;  // what the entry is said to be
  } cases[] = {
      {"run/lock", kFifo, "a named pipe" + theirs},
      {"run/lock", kLink, "a symbolic link" + theirs},
      {"run/lock", kHardLink, "a file with 2 names" + ours},
      {"run/lock", kFolder, "a folder its group or others may write (mode 0777)" + theirs},
      // The root's judge refuses a root that holds it, before any lock.
      {"run", kFolder, ", a folder of " + qxtest::account(user)},
      {"run/last-job-id", kFifo, "a named pipe" + theirs},
      {"run/last-job-id", kLink, "a symbolic link" + theirs},
      {"run/last-job-id", kHardLink, "a file with 2 names" + ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.said);
    qxtest::TempRoot root;
    qxtest::TempDir outside;
    const std::string precious = outside.file("precious"), path = root.file(c.name);
    qxtest::writeText(precious, "9\n");
    ASSERT_EQ(0, chmod(precious.c_str(), 0600));
    if (std::string(c.name) != "run") {
      ASSERT_EQ(0, mkdir(root.file("run").c_str(), 0700));
    }
    switch (c.kind) {
      case kFifo:
        ASSERT_EQ(0, mkfifo(path.c_str(), 0666));
        break;
      case kLink:
        ASSERT_EQ(0, symlink(precious.c_str(), path.c_str()));
        break;
      case kHardLink:
        ASSERT_EQ(0, link(precious.c_str(), path.c_str()));
        break;
      case kFolder:
        ASSERT_EQ(0, mkdir(path.c_str(), 0777));
        ASSERT_EQ(0, chmod(path.c_str(), 0777));
        break;
    }
    if (c.said.find(qxtest::account(user)) != std::string::npos) {
      ASSERT_EQ(0, lchown(path.c_str(), user, user));
    }
    qxtest::ScriptRun asked({tree.path(), "1"});
    asked.timeLimitSeconds = 60;
    const qxtest::ProgramRun run = qxtest::runScriptAs(qxtest::sourceScript("run"), asked);
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(2, run.status) << run.output;
    if (std::string(c.name) == "run") {
      EXPECT_NE(std::string::npos, run.output.find("scripts/run: the platform root " + root.path() + " holds " + path +
                                                   c.said + ": it is not used"))
          << run.output;
    } else {
      EXPECT_NE(std::string::npos, run.output.find("scripts/run: " + path + " is " + c.said + ": it is not used"))
          << run.output;
      EXPECT_NE(std::string::npos, run.output.find("scripts/run: remove it and run again: rm -- " + path + "\n"))
          << run.output;
    }
    // No job ran; what the entry leads to is as it was.
    EXPECT_NE(0, access(root.file("jobs").c_str(), F_OK)) << run.output;
    EXPECT_EQ("9\n", qxtest::readText(precious));
    struct stat st;
    ASSERT_EQ(0, stat(precious.c_str(), &st));
    EXPECT_EQ("0600", qxtest::octal(st.st_mode));
  }
}

// The programs the script starts come from the system's folders, whatever
// folder the caller's PATH names first (here one of another account's).
TEST(RunScript, ProgramsComeFromTheSystemsFoldersOnly) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::TempDir wrappers;
  qxtest::TempDir work;
  qxtest::writeText(tree.file("file"), "data\n");
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(wrappers.path().c_str(), 65534, 65534));
  }
  const std::string record = work.file("started");
  qxtest::ScriptRun asked({tree.path(), "1"});
  asked.environment = {"PATH=" + qxtest::plantWrappers(wrappers.path(), record)};
  const qxtest::ProgramRun run = qxtest::runScriptAs(qxtest::sourceScript("run"), asked);
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_NE(0, access(record.c_str(), F_OK)) << qxtest::readText(record);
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
  // Job folders made since by another hand at the ids next in turn are
  // passed over; one further on does not count.
  for (const char* made : {"jobs/44", "jobs/45", "jobs/90"}) ASSERT_EQ(0, qx::makeDirs(root.file(made)));
  const qxtest::ProgramRun third = runScript({tree.path(), "1"});
  ASSERT_EQ(0, third.status) << third.output;
  EXPECT_EQ(46u, jobOf(third.output)) << third.output;
  EXPECT_EQ("46\n", qxtest::readText(root.file("run/last-job-id")));
  // Each job is one run of its own: one parent checked in.
  for (uint64_t job : {42u, 43u, 46u}) {
    int parents = 0;
    for (const qx::JournalLine& line : qxtest::readJobJournal(job))
      if (line.call == "checkIn" && line.arg("name") == "merrowParent_" + std::to_string(job)) ++parents;
    EXPECT_EQ(1, parents) << "job " << job;
  }
  EXPECT_NE(std::string::npos, second.output.find("to back up the tree again as a new job: QX_PLATFORM_ROOT=" +
                                                  root.path() + " MERROW_BIN_DIR=" + qxtest::binDir() + " bash " +
                                                  kRunScript + " " + tree.path() + " 1\n"))
      << second.output;
}

// The run's exit status: 0 when the job succeeded and its archive matches
// the tree, 1 when it completed with errors, 2 when it failed. The
// comparison's summary is shown whole, its findings up to a bound.
TEST(RunScript, ExitStatusTellsTheJobsOutcome) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  for (int i = 0; i < 25; ++i) qxtest::writeText(tree.file("file" + std::to_string(i)), "data\n");
  const struct {
    const char* knobs;
    int status;
    std::vector<std::string> shown;
  } cases[] = {
      {"", 0, {"== status 0: job 1 succeeded and its archive matches the tree\n"}},
      // Every read refused, as to a user without rights: 25 failed files,
      // each named once, as not ended as backed up: 20 shown.
      {"DlpBackupReader::read = refuse\nDlpBackupReader::read.errno = 13\n",
       1,
       {"== status 1: job 2 completed with errors\n",
        "\n  ... and 5 more UNENDED findings (all of them: QX_PLATFORM_ROOT=" + root.path() + " " + qxtest::binDir() +
            "/qxdump --verify 2 " + tree.path() + ")\njob 2: 26 items, 26 of them under " + tree.path() +
            ": the archive does not match the tree in 25 items (25 UNENDED)\n"}},
      {"jobctrl.Init2 = refuse\n",
       2,
       {"== status 2: job 3 failed\n",
        "\n  cause        0x6000006: the job could not set up its control by the job manager; the log has the "
        "details: " +
            root.file("log/merrow.log") + " (pid "}},
      // The worker's pipeline cannot be closed: the run tells why the
      // worker failed, not only that its stream did.
      {"archive.closePipeline = refuse\n",
       2,
       {"\n  cause        the log's last error of the job: closing the pipeline failed [0x10000102]: "
        "closePipeline refused: code 268435714 (" +
            root.file("log/merrow.log") + ")\n",
        "== status 2: job 4 failed\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown[0]);
    root.setKnobs(c.knobs);
    const qxtest::ProgramRun run = runScript({tree.path(), "1"});
    EXPECT_EQ(c.status, run.status) << run.output;
    for (const std::string& text : c.shown) EXPECT_NE(std::string::npos, run.output.find(text)) << run.output;
    for (const std::string kind : {"\nSIZE ", "\nUNENDED "}) {
      size_t shown = 0;
      for (size_t at = run.output.find(kind); at != std::string::npos; at = run.output.find(kind, at + 1)) ++shown;
      EXPECT_LE(shown, 20u) << run.output;
    }
  }
}

// A tree that changed while the job ran: the job succeeded, the archive does
// not match the tree (status 1). While the job runs its progress shows every
// second; its last line gives the totals and the rates.
TEST(RunScript, ShowsProgressAndExitsOneWhenTheTreeChangedMeanwhile) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::TempDir work;
  for (int i = 0; i < 3; ++i) qxtest::writeText(tree.file("file" + std::to_string(i)), "data\n");
  // Every read of the job waits while the marker exists.
  const std::string marker = work.file("hold");
  qxtest::writeText(marker, "");
  root.setKnobs("DlpBackupReader::read.hold = 1\nDlpBackupReader::read.hold.while = " + marker + "\n");

  setenv("MERROW_BIN_DIR", qxtest::binDir().c_str(), 1);
  qxtest::RunningProgram running("/bin/bash", {kRunScript, tree.path(), "1"});
  // Once its worker runs, the scan is over: what is added now is not in the job.
  bool working = false;
  for (int i = 0; i < 1200 && !working; ++i) {
    for (const qx::JournalLine& line : qxtest::readJobJournal(1))
      working = working || (line.call == "checkIn" && line.arg("name").compare(0, 12, "merrowChild_") == 0);
    if (!working) usleep(50000);
  }
  ASSERT_TRUE(working);
  qxtest::writeText(tree.file("added"), "new\n");
  sleep(4);
  ASSERT_EQ(0, unlink(marker.c_str()));
  const qxtest::ProgramRun run = running.wait(120);

  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("== status 1: the archive of job 1 does not match the tree\n"))
      << run.output;
  int progress = 0;
  bool totals = false;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    progress += std::regex_match(line, std::regex("  [0-9]+ items?, [0-9.]+ MB sent(; finishing.*)?"));
    totals = totals || std::regex_match(line, std::regex("  4 items, 0\\.0 MB sent in [0-9.]+ s"));
  }
  EXPECT_LE(2, progress) << run.output;
  EXPECT_TRUE(totals) << run.output;
  // The outcome's rates are taken over the time the progress ended with:
  // one figure of time, and a rate below one an item shown as such, not 0.
  std::smatch took, over;
  ASSERT_TRUE(std::regex_search(run.output, took, std::regex("\n  4 items, 0\\.0 MB sent in ([0-9.]+) s\n")))
      << run.output;
  ASSERT_TRUE(std::regex_search(run.output, over,
                                std::regex("\n  throughput   0\\.0 MB/s, [0-9]\\.[0-9] items/s \\(what the streams of the "
                                           "job wrote, over the ([0-9.]+) s it was followed\\)\n")))
      << run.output;
  EXPECT_EQ(took[1].str(), over[1].str());
}

// The application scripts/run writes when it is absent keeps what the user
// changed in it: a later run sets only its stream count (added when the
// user took it out) and the job runs with the rest as the user left it.
TEST(RunScript, ApplicationSettingsTheUserChangedAreKept) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  const std::string app = root.file("config/app_33.ini");
  const qxtest::ProgramRun first = runScript({tree.path(), "1"});
  ASSERT_EQ(0, first.status) << first.output;
  const std::string written = qxtest::readText(app);
  ASSERT_NE(std::string::npos, written.find("\nDataBackupStreams = 1\nReadBufferSizeInKB = 1024\n")) << written;

  const std::string changed = "# read in smaller blocks\n" +
                              std::regex_replace(written, std::regex("DataBackupStreams = 1\nReadBufferSizeInKB = 1024"),
                                                 "ReadBufferSizeInKB = 64");
  qxtest::writeText(app, changed);
  const qxtest::ProgramRun second = runScript({tree.path(), "3"});
  EXPECT_EQ(0, second.status) << second.output;
  EXPECT_EQ(std::regex_replace(changed, std::regex("ReadBufferSizeInKB = 64\n"),
                               "ReadBufferSizeInKB = 64\nDataBackupStreams = 3\n"),
            qxtest::readText(app));
  const std::string log = qxtest::readText(root.file("log/merrow.log"));
  EXPECT_NE(std::string::npos, log.find("Application read size [64] from Subclient")) << "the job read the default";
  EXPECT_NE(std::string::npos, log.find("Multi Stream Factor=<3>"));

  // Run again with the count it holds: the file stays as it is.
  const qxtest::ProgramRun third = runScript({tree.path(), "3"});
  EXPECT_EQ(0, third.status) << third.output;
  EXPECT_EQ(std::regex_replace(changed, std::regex("ReadBufferSizeInKB = 64\n"),
                               "ReadBufferSizeInKB = 64\nDataBackupStreams = 3\n"),
            qxtest::readText(app));
}

// The README's least configuration (qxscan's example) written before or
// after a run leaves a root on which the next run works: the settings the
// job needs are added, the user's lines kept. A setting the run cannot
// supply is named, with its file.
TEST(RunScript, TheLeastConfigurationIsCompletedAndWhatCannotBeIsNamed) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  const std::string app = root.file("config/app_33.ini");
  const std::string least = "[Application]\nHivemarkId = 2\nAppType = 29\n";
  const struct {
    const char* name;
    bool runFirst;  // a run before the user writes the file
    std::string written;
    int status;
    std::string shown;
  } cases[] = {
      {"written before the first run", false, least, 0, "== status 0: job 1 succeeded"},
      {"written over what a run wrote", true, "# mine\n" + least, 0, " succeeded and its archive matches the tree"},
      {"an instance id that is none", false, least + "InstanceId = four\n", 2,
       "scripts/run: InstanceId = four in [Application] of " + app + " is not an instance id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::removeTree(root.file("config"));
    if (c.runFirst) {
      ASSERT_EQ(0, runScript({tree.path(), "1"}).status);
    }
    root.write("config/app_33.ini", c.written);
    const qxtest::ProgramRun run = runScript({tree.path(), "2"});
    EXPECT_EQ(c.status, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(c.shown)) << run.output;
    const std::string now = qxtest::readText(app);
    // The user's lines stay as they were, in their order, first.
    EXPECT_EQ(0u, now.find(c.written)) << now;
    if (c.status == 0) {
      // The read size the job falls back to without it is 2 KiB.
      EXPECT_EQ(c.written +
                    "InstanceId = 4\n[Subclient]\nName = default\nDataBackupStreams = 2\nReadBufferSizeInKB = 1024\n"
                    "[BackupSet]\nName = defaultBackupSet\n",
                now);
    }
  }
}
