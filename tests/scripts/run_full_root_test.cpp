// scripts/run on a platform root whose file system is full: it names the
// root and says so, and leaves nothing half-written behind.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit.h"
#include "mount_namespace.h"
#include "qx/platform.h"
#include "qx/scan.h"
#include "script_runs.h"

namespace {

// A small file system of its own at `root`, unmounted at the end.
struct SmallFileSystem {
  std::string path;
  std::string problem;  // why there is none; "" when mounted
  explicit SmallFileSystem(const std::string& at, const std::string& size = "256k") : path(at) {
    problem = qxtest::ownMountNamespace();
    if (problem.empty() && mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) != 0)
      problem = "cannot mount a file system on " + at + ": " + strerror(errno);
    // This process holds the folder it took: it takes the one mounted over
    // it, as a new process would.
    if (problem.empty() && at == qx::platformRoot()) qx::resetPlatformRootForTests(at);
  }
  ~SmallFileSystem() {
    if (problem.empty()) umount2(path.c_str(), MNT_DETACH);
  }
};

// Fills the file system of `path` with a file there.
void fill(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_LE(0, fd);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
}

}  // namespace

TEST(RunScriptFullRoot, AFullFileSystemIsNamedWithTheRootAndNothingIsLeftHalfWritten) {
  qxtest::TempRoot root;
  const SmallFileSystem small(root.path());
  if (!small.problem.empty()) GTEST_SKIP() << small.problem;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  // The README's least configuration, which the run completes, the client
  // and the lock an earlier run named itself in.
  const std::string least = "[Application]\nHivemarkId = 2\nAppType = 29\n";
  root.write("platform.ini", "[Platform]\nClientName = full\nClientId = 12\n");
  root.write("config/app_33.ini", least);
  root.write("run/lock", "pid 1, bash scripts/run, started earlier\n");
  fill(root.file("filler"));
  const std::vector<std::string> before = qx::treeEntries(root.path());

  const qxtest::ProgramRun run =
      qxtest::runScriptAs(qxtest::sourceScript("run"), qxtest::ScriptRun({tree.path(), "1"}));
  EXPECT_EQ(2, run.status) << run.output;
  // The first file it writes (the lock's holder line, then the
  // configuration) is named.
  const std::string said = "scripts/run: the file system of the platform root " + root.path() + " is full: cannot write ";
  const size_t at = run.output.find(said);
  ASSERT_NE(std::string::npos, at) << run.output;
  const std::string named = run.output.substr(at + said.size(), run.output.find('\n', at) - at - said.size());
  EXPECT_TRUE(named == root.file("run/lock") + " (No space left on device)" ||
              named == root.file("config/app_33.ini") + " (No space left on device)")
      << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("awk:")) << run.output;
  EXPECT_EQ(before, qx::treeEntries(root.path())) << run.output;
  EXPECT_EQ(least, qxtest::readText(root.file("config/app_33.ini")));
}

// A full root that others may use is refused for that by the programs'
// judge, which changes nothing there and so needs no room: the advice is
// the command that closes it, not to free space.
TEST(RunScriptFullRoot, AFullRootOthersMayUseIsRefusedAsOpenNotAsFull) {
  qxtest::TempRoot root;
  const SmallFileSystem small(root.path());
  if (!small.problem.empty()) GTEST_SKIP() << small.problem;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
  // A root of the platform's, filled by its log.
  ASSERT_EQ(0, mkdir(root.file("log").c_str(), 0700));
  fill(root.file("log/merrow.log"));
  ASSERT_EQ(0, chmod(root.file("log/merrow.log").c_str(), 0644));
  const std::vector<std::string> before = qx::treeEntries(root.path());
  const qxtest::ProgramRun run =
      qxtest::runScriptAs(qxtest::sourceScript("run"), qxtest::ScriptRun({tree.path(), "1"}));
  EXPECT_EQ(2, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("close it with `chmod 0700 " + root.path() + "`")) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("free space there")) << run.output;
  EXPECT_EQ(before, qx::treeEntries(root.path()));
}

// A job that runs out of room under the root: the cause of its failure
// shown is the system's reason, as the job's worker said it, not the
// failure it passed on.
TEST(RunScriptFullRoot, AJobThatFillsTheRootGivesNoSpaceAsItsCause) {
  qxtest::TempRoot root;
  const SmallFileSystem small(root.path(), "2m");
  if (!small.problem.empty()) GTEST_SKIP() << small.problem;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("big"), std::string(3 << 20, 'b'));
  const qxtest::ProgramRun run =
      qxtest::runScriptAs(qxtest::sourceScript("run"), qxtest::ScriptRun({tree.path(), "1"}));
  EXPECT_EQ(2, run.status) << run.output;
  const size_t cause = run.output.find("\n  cause        ");
  ASSERT_NE(std::string::npos, cause) << run.output;
  const std::string line = run.output.substr(cause + 1, run.output.find('\n', cause + 1) - cause - 1);
  EXPECT_NE(std::string::npos, line.find("No space left on device")) << line;
  // The run's last lines name the full file system too, with the advice
  // every tool gives for it.
  EXPECT_NE(std::string::npos, run.output.find("\n== the file system of the platform root " + root.path() +
                                                " is full: free space there (let a job no longer needed go: "))
      << run.output;
  const std::string last = "== status 2: job 1 failed: the file system of its platform root is full\n";
  EXPECT_EQ(run.output.size() - last.size(), run.output.rfind(last)) << run.output;
}

// The disk fills while the tree is scanned (knob scan.write, as a full file
// system fails the collect file's write): the run names it with the advice
// and ends with its status line; no job starts, and no job id is used up,
// however often it is tried.
TEST(RunScriptFullRoot, AScanThatFillsTheDiskIsNamedAndUsesUpNoJobId) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  root.setKnobs("scan.write = refuse\n");
  const std::string advice = "scripts/run: the file system of the platform root " + root.path() +
                             " is full: free space there (let a job no longer needed go: QX_PLATFORM_ROOT=" +
                             root.path() + " " + qxtest::binDir() + "/qxdrop --job N; the jobs it keeps: " +
                             "QX_PLATFORM_ROOT=" + root.path() + " " + qxtest::binDir() +
                             "/qxdump --jobs), or give this run a root elsewhere: QX_PLATFORM_ROOT=DIR bash ";
  const std::string last = "== status 2: the scan of " + tree.path() + " failed (its reason is above); no job was started\n";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const qxtest::ProgramRun run =
        qxtest::runScriptAs(qxtest::sourceScript("run"), qxtest::ScriptRun({tree.path(), "1"}));
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("qxscan: cannot write the collect file ")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(advice)) << run.output;
    EXPECT_EQ(run.output.size() - last.size(), run.output.rfind(last)) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("== job ")) << run.output;
  }
  root.setKnobs("");
  const qxtest::ProgramRun run =
      qxtest::runScriptAs(qxtest::sourceScript("run"), qxtest::ScriptRun({tree.path(), "1"}));
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("\n== job 1: merrow runs it")) << run.output;
}
