// One run of a job at a time: a second run of a job started while the first
// runs is refused before it writes anything for the job, whatever PID
// namespace it starts in, and the first completes as if alone. A run that
// cannot hold its run lock is refused too, and an archive file that cannot
// be locked fails the job saying why.

#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "e2e_fixture.h"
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
// journal line, archive file, restart or result file. Let go, the first run
// completes alone: its archive matches the tree, each item once.
TEST(JobRun, ASecondRunOfAJobThatRunsIsRefusedAndWritesNothing) {
  QX_REQUIRE_PRIVATE_TMP();
  const struct {
    const char* name;
    bool single;
    bool anotherNamespace;
  } cases[] = {
      {"parent with workers", false, false},
      {"single process", true, false},
      {"parent started again in another PID namespace", false, true},
  };
  uint64_t jobId = 1810;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.anotherNamespace && !pidNamespacesWork()) {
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
    qxtest::RunningProgram first(merrow, args);
    const size_t workers = c.single ? 0 : 2;
    ASSERT_TRUE(waitFor([&] {
      return e2e::checkedIn(jobId, c.single ? "merrow_" + std::to_string(jobId)
                                            : "merrowParent_" + std::to_string(jobId)) == first.pid() &&
             e2e::workersCheckedIn(jobId) == workers;
    })) << "the first run started";
    // Frozen: whatever of it would still move stays as it is.
    ASSERT_EQ(0, kill(-first.pid(), SIGSTOP));
    const std::map<std::string, std::string> before = rootContents(root.path());

    std::vector<std::string> again = args;
    std::string program = merrow;
    if (c.anotherNamespace) {
      again.insert(again.begin(), {"--pid", "--fork", "--mount-proc", merrow});
      program = "/usr/bin/unshare";
    }
    const qxtest::ProgramRun second = qxtest::runProgram(program, again, 60);
    EXPECT_TRUE(second.exited && second.status == 1) << second.output;
    EXPECT_EQ("merrow: job " + std::to_string(jobId) + " is being run by another process (pid " +
                  std::to_string(first.pid()) + ")\n",
              second.output);
    EXPECT_EQ(std::vector<std::string>{}, changes(before, rootContents(root.path())))
        << "the refused run wrote nothing for the job";

    ASSERT_EQ(0, kill(-first.pid(), SIGCONT));
    ASSERT_EQ(0, unlink(kPauseMarker));
    expectCompletedAlone(first.wait(120), jobId, source);
  }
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
  } cases[] = {
      {"single process, no locks (ENOLCK)", true, ENOLCK},
      {"parent, locks refused as invalid (EINVAL)", false, EINVAL},
  };
  uint64_t jobId = 1820;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir work;
    const std::string source = work.file("tree");
    makeTree(source);
    qxtest::BackupRoot root(2);
    const std::vector<std::string> args = jobArgs(source, ++jobId, c.single);
    root.setKnobs("ofdLock = refuse\nofdLock.errno = " + std::to_string(c.error) + "\n");
    const std::map<std::string, std::string> before = rootContents(root.path());

    const qxtest::ProgramRun run = qxtest::runProgram(qxtest::binDir() + "/merrow", args, 60);
    const std::string lockPath = root.path() + "/jobs/" + std::to_string(jobId) + "/run.lock";
    const std::string reason = "job " + std::to_string(jobId) + " cannot be run: its run lock " + lockPath +
                               " cannot be taken: " + strerror(c.error);
    EXPECT_TRUE(run.exited && run.status == 1) << run.output;
    EXPECT_EQ("merrow: " + reason + "\n", run.output);
    EXPECT_TRUE(qxtest::logged(reason));
    const std::string jobDir = "/jobs/" + std::to_string(jobId);
    // The root changed by its new folder only.
    EXPECT_EQ((std::vector<std::string>{"changed ", "made /jobs", "made " + jobDir, "made " + jobDir + "/run.lock"}),
              changes(before, rootContents(root.path())));
    EXPECT_TRUE(e2e::calls(jobId, "complete").empty());
  }
}

// A run lock file removed while a run was taking its lock (held here between
// the file's opening and its lock) does not let that run start beside the
// run that made the file anew and locked it meanwhile: the first looks at
// the name again, finds the new file held, and is refused as any second run
// is. The run that holds the lock completes alone: each item archived once.
TEST(JobRun, ARunWhoseLockFileIsReplacedWhileItIsTakenIsRefused) {
  QX_REQUIRE_PRIVATE_TMP();
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  makeTree(source);
  qxtest::BackupRoot root(2);
  const uint64_t jobId = 1830;
  const std::vector<std::string> args = jobArgs(source, jobId, true);
  const std::string lockPath = root.path() + "/jobs/" + std::to_string(jobId) + "/run.lock";
  const std::string hold = work.file("hold");
  qxtest::writeText(hold, "");
  root.setKnobs("jobRun.hold.nth = 1\njobRun.hold.while = " + hold + "\n");
  const std::string merrow = qxtest::binDir() + "/merrow";

  qxtest::RunningProgram first(merrow, args);
  ASSERT_TRUE(waitFor([&] {
    return qxtest::logged("Holding the run lock of job " + std::to_string(jobId) + " while " + hold + " exists");
  })) << "the first run opened its lock file";
  ASSERT_EQ(0, unlink(lockPath.c_str()));
  // The second run is not held: it makes the lock file anew, locks it and
  // stays at the pause of its backup.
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

// An archive file that cannot be locked (its file system keeps no such
// locks; the run lock was had) fails the job's archive file create: the job
// ends with status 1, and the log and the notice on standard error say that
// the file could not be locked, and why.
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
  EXPECT_EQ(0u, run.output.find("merrow: job " + std::to_string(jobId) + " failed (exit status 1): "))
      << run.output;
  EXPECT_NE(std::string::npos, run.output.find(cause)) << run.output;
}
