// One run of a job at a time: a second run of a job started while the first
// runs is refused before it writes anything for the job, whatever PID
// namespace it starts in, and the first completes as if alone. A run that
// cannot hold its run lock is refused too, and an archive file that cannot
// be locked fails the job saying why.

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "e2e_fixture.h"
#include "immutable_file.h"
#include "private_tmp.h"
#include "qx/archive.h"
#include "qx/platform.h"
#include "qx/subclient.h"

namespace {

constexpr const char kPauseMarker[] = "/tmp/merrow.DoBackup.sleep";

void makeTree(const std::string& source) {
  ASSERT_EQ(0, mkdir(source.c_str(), 0755));
  ASSERT_EQ(0, mkdir((source + "/dir").c_str(), 0755));
  qxtest::writeText(source + "/dir/one.txt", "first file\n");
  qxtest::writeText(source + "/dir/two.txt", std::string(70000, 'x'));
  qxtest::writeText(source + "/three.txt", "third\n");
}

// Every entry under the root but the log, with what a write changes of it.
std::map<std::string, std::string> rootContents(const std::string& root) {
  static std::map<std::string, std::string>* seen;
  static size_t skip;
  std::map<std::string, std::string> contents;
  seen = &contents;
  skip = root.size();
  nftw(root.c_str(),
       [](const char* path, const struct stat* st, int, struct FTW*) {
         const std::string name = std::string(path).substr(skip);
         if (name == "/log" || name.compare(0, 5, "/log/") == 0) return 0;
         (*seen)[name] = std::to_string(st->st_mode) + " " + std::to_string(st->st_size) + " " +
                         std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec);
         return 0;
       },
       32, FTW_PHYS);
  return contents;
}

// What changed between two rootContents: each entry made, changed or gone.
std::vector<std::string> changes(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> found;
  for (const auto& entry : after) {
    const auto was = before.find(entry.first);
    if (was == before.end()) found.push_back("made " + entry.first);
    else if (was->second != entry.second) found.push_back("changed " + entry.first);
  }
  for (const auto& entry : before)
    if (after.count(entry.first) == 0) found.push_back("gone " + entry.first);
  return found;
}

// Waits until `done` answers true; false when it does not within a minute.
template <typename Fn>
bool waitFor(Fn done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    usleep(20000);
  }
  return false;
}

// The command line of job `jobId` over the tree at `source`: a single
// process's, its collect file written, or a parent's with two streams
// reserved, the tree scanned into two collect files.
std::vector<std::string> jobArgs(const std::string& source, uint64_t jobId, bool single) {
  if (!single) return e2e::parentArgs(jobId, 2, e2e::scan(source, 2));
  EXPECT_TRUE(qxtest::writeCollectFiles(source, {e2e::subclient().collect}));
  qxtest::JobSpec spec;
  spec.jobId = jobId;
  return qxtest::singleCommandLine(spec);
}

// That `run` of job `jobId`, the one run that held the job's lock, ended
// with status 0 and the job's one completion, a success, and archived the
// tree at `source` exactly, each entry once.
void expectCompletedAlone(const qxtest::ProgramRun& run, uint64_t jobId, const std::string& source) {
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  const std::vector<qx::JournalLine> completes = e2e::calls(jobId, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("1", completes[0].arg("status"));
  const qxtest::ProgramRun verify =
      qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--verify", std::to_string(jobId), source}, 120);
  EXPECT_TRUE(verify.exited && verify.status == 0) << verify.output;
  EXPECT_NE(std::string::npos, verify.output.find("every entry archived exactly, once")) << verify.output;
}

// Whether this process may start a program in a PID namespace of its own.
bool pidNamespacesWork() {
  if (access("/usr/bin/unshare", X_OK) != 0) return false;
  const qxtest::ProgramRun run =
      qxtest::runProgram("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "/bin/true"}, 30);
  return run.exited && run.status == 0;
}

}  // namespace

// While a job runs (held here at the pause of its backup, then frozen so
// that nothing of it moves), the same command line started again, as the
// parent with its workers or as a single process, also from another PID
// namespace, ends at once with status 1 and one line naming the job and the
// process that runs it; it wrote nothing under the root (the log aside): no
// journal line, archive file, restart or result file. So it does whatever
// became of the lock file's name meanwhile (the file removed, or replaced by
// another file, a symbolic link or a FIFO): the lock is held on the job's
// folder, which no name inside it carries, and the lock itself names its
// holder; the link's target is left as it was. The pid named is the
// holder's as the refused run's system shows it: a first run in a PID
// namespace of its own is named by its pid outside it, not by the one it has
// inside (which it wrote in the lock file). Only a refused run in a PID
// namespace of its own, which cannot see the holder, reads the pid from the
// lock file, and names none once the file no longer holds it. Let go, the
// first run completes alone: its archive matches the tree, each item once.
TEST(JobRun, ASecondRunOfAJobThatRunsIsRefusedAndWritesNothing) {
  QX_REQUIRE_PRIVATE_TMP();
  enum Change { kNone, kRemoved, kOtherFile, kLink, kFifo };  // what becomes of the lock file
  enum Apart { kNoneApart, kSecondApart, kFirstApart };        // the run started in a PID namespace of its own
  const struct {
    const char* name;
    bool single;
    Apart apart;
    Change change;
  } cases[] = {
      {"parent with workers", false, kNoneApart, kNone},
      {"single process", true, kNoneApart, kNone},
      {"parent started again in another PID namespace", false, kSecondApart, kNone},
      {"the first run in another PID namespace", true, kFirstApart, kNone},
      {"the lock file removed", true, kNoneApart, kRemoved},
      {"the lock file replaced by another file", true, kNoneApart, kOtherFile},
      {"the lock file replaced by a symbolic link", true, kNoneApart, kLink},
      {"the lock file replaced by a FIFO", true, kNoneApart, kFifo},
      {"the lock file removed, started again in another PID namespace", true, kSecondApart, kRemoved},
  };
  uint64_t jobId = 1810;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.apart != kNoneApart && !pidNamespacesWork()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": no PID namespace of its own here" << std::endl;
      continue;
    }
    qxtest::TempDir work;
    const std::string source = work.file("tree");
    makeTree(source);
    qxtest::BackupRoot root(2);
    const std::vector<std::string> args = jobArgs(source, ++jobId, c.single);
    qxtest::writeText(kPauseMarker, "");
    const std::string merrow = qxtest::binDir() + "/merrow";
    // The program and arguments of a run in a PID namespace of its own.
    const std::string unshare = "/usr/bin/unshare";
    std::vector<std::string> apart = args;
    apart.insert(apart.begin(), {"--pid", "--fork", "--mount-proc", merrow});

    qxtest::RunningProgram first(c.apart == kFirstApart ? unshare : merrow, c.apart == kFirstApart ? apart : args);
    const size_t workers = c.single ? 0 : 2;
    const std::string checkIn = (c.single ? "merrow_" : "merrowParent_") + std::to_string(jobId);
    ASSERT_TRUE(waitFor([&] {
      const int pid = e2e::checkedIn(jobId, checkIn);
      return (c.apart == kFirstApart ? pid != 0 : pid == first.pid()) && e2e::workersCheckedIn(jobId) == workers;
    })) << "the first run started";
    // Frozen: whatever of it would still move stays as it is.
    ASSERT_EQ(0, kill(-first.pid(), SIGSTOP));
    // The first run's pid here: in a namespace of its own, that of the
    // process unshare started.
    int holder = first.pid();
    if (c.apart == kFirstApart) {
      const std::vector<int> started = qxtest::childProcesses(first.pid());
      ASSERT_EQ(1u, started.size());
      holder = started[0];
    }
    const std::string lockPath = root.path() + "/jobs/" + std::to_string(jobId) + "/run.lock";
    const std::string target = work.file("target");
    qxtest::writeText(target, "the link's target\n");
    if (c.change != kNone) {
      ASSERT_EQ(0, unlink(lockPath.c_str()));
    }
    // Private as what the platform keeps there, which taking the root leaves as it is.
    if (c.change == kOtherFile) {
      qxtest::writeText(lockPath, "");
      ASSERT_EQ(0, chmod(lockPath.c_str(), 0600));
    }
    if (c.change == kLink) {
      ASSERT_EQ(0, symlink(target.c_str(), lockPath.c_str()));
    }
    if (c.change == kFifo) {
      ASSERT_EQ(0, mkfifo(lockPath.c_str(), 0644));
    }
    const std::map<std::string, std::string> before = rootContents(root.path());

    const qxtest::ProgramRun second =
        qxtest::runProgram(c.apart == kSecondApart ? unshare : merrow, c.apart == kSecondApart ? apart : args, 60);
    EXPECT_TRUE(second.exited && second.status == 1) << second.output;
    const bool named = c.apart != kSecondApart || c.change == kNone;
    const std::string said = named ? " (pid " + std::to_string(holder) + ")" : "";
    EXPECT_EQ("merrow: job " + std::to_string(jobId) + " is being run by another process" + said + "\n",
              second.output);
    EXPECT_EQ(std::vector<std::string>{}, changes(before, rootContents(root.path())))
        << "the refused run wrote nothing for the job";
    EXPECT_EQ("the link's target\n", qxtest::readText(target));

    ASSERT_EQ(0, kill(-first.pid(), SIGCONT));
    ASSERT_EQ(0, unlink(kPauseMarker));
    expectCompletedAlone(first.wait(120), jobId, source);
  }
}

// The job's lock lasts as long as any process of it: its parent killed, a
// worker still holds it, and the job started again is refused, saying that
// the process that took the lock is gone and naming the workers that hold
// it still; the refused run writes nothing for the job.
TEST(JobRun, ARunIsRefusedWhileAWorkerOfTheKilledParentLives) {
  QX_REQUIRE_PRIVATE_TMP();
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  makeTree(source);
  qxtest::BackupRoot root(2);
  const uint64_t jobId = 1830;
  const std::vector<std::string> args = jobArgs(source, jobId, false);
  qxtest::writeText(kPauseMarker, "");
  qxtest::RunningProgram first(qxtest::binDir() + "/merrow", args);
  ASSERT_TRUE(waitFor([&] {
    return e2e::checkedIn(jobId, "merrowParent_" + std::to_string(jobId)) == first.pid() &&
           e2e::workersCheckedIn(jobId) == 2;
  })) << "the first run started";
  const std::vector<int> workers = qxtest::childProcesses(first.pid());
  ASSERT_EQ(2u, workers.size());
  // The workers are stopped before their parent is killed: one that had not
  // yet reached the pause of its backup would otherwise find its parent gone
  // and write its end into the root while the second run is looked at.
  e2e::TakesOrphans takesOrphans;
  for (const int worker : workers) ASSERT_EQ(0, kill(worker, SIGSTOP));
  for (const int worker : workers)
    ASSERT_TRUE(waitFor([&] { return e2e::processState(worker) == 'T'; })) << "worker " << worker << " stops";
  ASSERT_EQ(0, kill(first.pid(), SIGKILL));
  const std::map<std::string, std::string> before = rootContents(root.path());

  const qxtest::ProgramRun second = qxtest::runProgram(qxtest::binDir() + "/merrow", args, 60);
  EXPECT_TRUE(second.exited && second.status == 1) << second.output;
  const std::string said = "merrow: job " + std::to_string(jobId) + " is being run by another process (pid " +
                           std::to_string(first.pid()) + "): pid " + std::to_string(first.pid()) +
                           " no longer holds it (it was killed), and processes of its job still do: pid ";
  EXPECT_EQ(0u, second.output.find(said)) << second.output;
  for (const int worker : workers)
    EXPECT_NE(std::string::npos, second.output.find("pid " + std::to_string(worker) + " (merrow)")) << second.output;
  EXPECT_EQ(std::vector<std::string>{}, changes(before, rootContents(root.path())))
      << "the refused run wrote nothing for the job";
  for (const int worker : workers) {
    kill(worker, SIGKILL);
    waitpid(worker, nullptr, 0);
  }
  unlink(kPauseMarker);
  first.wait(30);
}

// On a file system that keeps no open-file-description locks, a run of a
// job, as the parent with its workers or as a single process, cannot hold
// its run lock and so could not keep a second run out: it is refused at
// once, with status 1 and one line naming the lock file and why, and writes
// nothing for the job but the lock file it could not lock.
TEST(JobRun, ARunWhoseLockCannotBeTakenIsRefusedAndWritesNothing) {
  const struct {
    const char* name;
    bool single;
    int error;
    bool folder;  // the lock of the job's folder fails, else that of its lock file
  } cases[] = {
      {"single process, no locks (ENOLCK)", true, ENOLCK, false},
      {"parent, locks refused as invalid (EINVAL)", false, EINVAL, false},
      {"single process, the job's folder cannot be locked (ENOLCK)", true, ENOLCK, true},
  };
  uint64_t jobId = 1820;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir work;
    const std::string source = work.file("tree");
    makeTree(source);
    qxtest::BackupRoot root(2);
    const std::vector<std::string> args = jobArgs(source, ++jobId, c.single);
    const std::string knob = c.folder ? "jobRun.folderLock" : "ofdLock";
    root.setKnobs(knob + " = refuse\n" + knob + ".errno = " + std::to_string(c.error) + "\n");
    const std::map<std::string, std::string> before = rootContents(root.path());

    const qxtest::ProgramRun run = qxtest::runProgram(qxtest::binDir() + "/merrow", args, 60);
    const std::string jobDir = "/jobs/" + std::to_string(jobId);
    const std::string locked = root.path() + jobDir + (c.folder ? "" : "/run.lock");
    const std::string reason = "job " + std::to_string(jobId) + " cannot be run: its run lock " + locked +
                               " cannot be taken: " + strerror(c.error);
    EXPECT_TRUE(run.exited && run.status == 1) << run.output;
    EXPECT_EQ("merrow: " + reason + "\n", run.output);
    EXPECT_TRUE(qxtest::logged(reason));
    // The root changed by its new folder only.
    std::vector<std::string> made = {"changed ", "made /jobs", "made " + jobDir};
    if (!c.folder) made.push_back("made " + jobDir + "/run.lock");
    EXPECT_EQ(made, changes(before, rootContents(root.path())));
    EXPECT_TRUE(e2e::calls(jobId, "complete").empty());
  }
}

// A run's lock file removed, or the job's folder moved away, while a run was
// taking its lock (held here between the folder's opening and its lock)
// does not let that run start beside the run that took the lock meanwhile
// on the folder the name then held: the first looks at the name again,
// finds the job held, and is refused as any second run is. The run that
// holds the lock completes alone: each item archived once.
TEST(JobRun, ARunWhoseLockIsReplacedWhileItIsTakenIsRefused) {
  QX_REQUIRE_PRIVATE_TMP();
  const struct {
    const char* name;
    bool folderMoved;  // else the lock file, there from an earlier run, is removed
  } cases[] = {
      {"its lock file removed", false},
      {"its folder moved away", true},
  };
  uint64_t jobId = 1830;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir work;
    const std::string source = work.file("tree");
    makeTree(source);
    qxtest::BackupRoot root(2);
    const std::vector<std::string> args = jobArgs(source, ++jobId, true);
    const std::string jobDir = root.path() + "/jobs/" + std::to_string(jobId);
    if (!c.folderMoved) {
      ASSERT_EQ(0, qx::makeDirs(jobDir));
      qxtest::writeText(jobDir + "/run.lock", "1\n");
    }
    const std::string hold = work.file("hold");
    qxtest::writeText(hold, "");
    root.setKnobs("jobRun.hold.nth = 1\njobRun.hold.while = " + hold + "\n");
    const std::string merrow = qxtest::binDir() + "/merrow";

    qxtest::RunningProgram first(merrow, args);
    ASSERT_TRUE(waitFor([&] {
      return qxtest::logged("Holding the run lock of job " + std::to_string(jobId) + " while " + hold + " exists");
    })) << "the first run opened the job's folder";
    if (c.folderMoved) {
      ASSERT_EQ(0, rename(jobDir.c_str(), (jobDir + ".moved").c_str()));
    } else {
      ASSERT_EQ(0, unlink((jobDir + "/run.lock").c_str()));
    }
    // The second run is not held: it takes the lock and stays at the pause
    // of its backup.
    root.setKnobs("");
    qxtest::writeText(kPauseMarker, "");
    qxtest::RunningProgram second(merrow, args);
    const int holder = second.pid();
    ASSERT_TRUE(waitFor([&] { return e2e::checkedIn(jobId, "merrow_" + std::to_string(jobId)) == holder; }))
        << "the second run started";

    ASSERT_EQ(0, unlink(hold.c_str()));
    const qxtest::ProgramRun refused = first.wait(60);
    ASSERT_EQ(0, unlink(kPauseMarker));
    const qxtest::ProgramRun run = second.wait(120);
    EXPECT_TRUE(refused.exited && refused.status == 1) << refused.output;
    EXPECT_EQ("merrow: job " + std::to_string(jobId) + " is being run by another process (pid " +
                  std::to_string(holder) + ")\n",
              refused.output);
    expectCompletedAlone(run, jobId, source);
  }
}

// Anything but a regular file at the lock file's name when a run starts (a
// symbolic link, to a file or to none, a FIFO, a folder), and a lock file
// that cannot be opened for writing in a folder that takes new files (an
// immutable one), refuse the run at once, naming the lock file and what is
// wrong: status 1, nothing written under the root, no link followed (its
// target is neither written nor made).
TEST(JobRun, ARunWhoseLockFileIsNoWritableRegularFileIsRefused) {
  enum Kind { kLinkToFile, kDanglingLink, kFifo, kFolder, kImmutable };
  const struct {
    const char* name;
    Kind kind;
    std::string cause;
  } cases[] = {
      {"a symbolic link to a file", kLinkToFile, "it is a symbolic link, not a regular file"},
      {"a symbolic link to nothing", kDanglingLink, "it is a symbolic link, not a regular file"},
      {"a FIFO", kFifo, "it is a FIFO, not a regular file"},
      {"a folder", kFolder, "it is a folder, not a regular file"},
      {"an immutable file", kImmutable, strerror(EPERM)},
  };
  uint64_t jobId = 1860;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir work;
    const std::string source = work.file("tree");
    makeTree(source);
    qxtest::BackupRoot root(2);
    const std::vector<std::string> args = jobArgs(source, ++jobId, true);
    const std::string lockPath = root.path() + "/jobs/" + std::to_string(jobId) + "/run.lock";
    ASSERT_EQ(0, qx::makeDirs(root.path() + "/jobs/" + std::to_string(jobId)));
    const std::string target = work.file("target");
    if (c.kind == kLinkToFile) qxtest::writeText(target, "the link's target\n");
    if (c.kind == kLinkToFile || c.kind == kDanglingLink) {
      ASSERT_EQ(0, symlink(target.c_str(), lockPath.c_str()));
    }
    if (c.kind == kFifo) {
      ASSERT_EQ(0, mkfifo(lockPath.c_str(), 0644));
    }
    // Private as what the platform keeps there, which taking the root leaves as it is.
    if (c.kind == kFolder) {
      ASSERT_EQ(0, mkdir(lockPath.c_str(), 0700));
    }
    qxtest::ImmutableFile immutable;
    if (c.kind == kImmutable) {
      qxtest::writeText(lockPath, "1\n");
      ASSERT_EQ(0, chmod(lockPath.c_str(), 0600));
      const std::string why = immutable.set(lockPath);
      if (!why.empty()) {
        std::cout << "[ SKIPPED  ] " << c.name << ": " << why << std::endl;
        continue;
      }
    }
    const std::map<std::string, std::string> before = rootContents(root.path());

    const qxtest::ProgramRun run = qxtest::runProgram(qxtest::binDir() + "/merrow", args, 60);
    const std::string reason = "job " + std::to_string(jobId) + " cannot be run: its run lock " + lockPath +
                               " cannot be taken: " + c.cause;
    EXPECT_TRUE(run.exited && run.status == 1) << run.output;
    EXPECT_EQ("merrow: " + reason + "\n", run.output);
    EXPECT_TRUE(qxtest::logged(reason));
    // The root changed by its log only.
    EXPECT_EQ(std::vector<std::string>{"changed "}, changes(before, rootContents(root.path())));
    if (c.kind == kLinkToFile) {
      EXPECT_EQ("the link's target\n", qxtest::readText(target));
    }
    if (c.kind == kDanglingLink) {
      EXPECT_NE(0, access(target.c_str(), F_OK)) << "the link's target was made";
    }
    EXPECT_TRUE(e2e::calls(jobId, "complete").empty());
  }
}

// An archive file that cannot be locked (its file system keeps no such
// locks; the run lock was had) fails the job's archive file create: the job
// ends with status 1, and the log and the cause qxdump tells of the job say
// that the file could not be locked, and why.
TEST(JobRun, AnArchiveFileThatCannotBeLockedFailsTheJobSayingWhy) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  makeTree(source);
  qxtest::BackupRoot root;
  const uint64_t jobId = 1840;
  const std::vector<std::string> args = jobArgs(source, jobId, true);
  // The single process's first lock is its run lock; the second, its
  // archive file's.
  root.setKnobs("ofdLock.from = 2\n");
  const qxtest::ProgramRun run = qxtest::runProgram(qxtest::binDir() + "/merrow", args, 60);
  EXPECT_TRUE(run.exited && run.status == 1) << run.output;
  const std::vector<qx::ArchiveCatalogEntry> files = qxtest::jobArchiveFiles(jobId);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ("invalid", files[0].state);
  const std::string cause = "failed carchive create: archive file " + std::to_string(files[0].archiveId) +
                            " could not be locked for writing (" + qx::archiveFilePath(files[0].archiveId) +
                            "): No locks available (errno 37)";
  EXPECT_TRUE(qxtest::logged(cause));
  const qxtest::ProgramRun shown =
      qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--job", std::to_string(jobId)}, 60);
  EXPECT_NE(std::string::npos, shown.output.find("\n  cause        the log's last error of the job: " + cause))
      << shown.output;
}
