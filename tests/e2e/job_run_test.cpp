// One run of a job at a time: a second run of a job started while the first
// runs is refused before it writes anything for the job, whatever PID
// namespace it starts in, and the first completes as if alone.

#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "private_tmp.h"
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
    std::vector<std::string> args;
    if (c.single) {
      ASSERT_TRUE(qxtest::writeCollectFiles(source, {e2e::subclient().collect}));
      qxtest::JobSpec spec;
      spec.jobId = ++jobId;
      args = qxtest::singleCommandLine(spec);
    } else {
      args = e2e::parentArgs(++jobId, 2, e2e::scan(source, 2));
    }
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
    const qxtest::ProgramRun run = first.wait(120);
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
}
