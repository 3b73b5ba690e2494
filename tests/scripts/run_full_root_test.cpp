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

TEST(RunScriptFullRoot, AFullFileSystemIsNamedWithTheRootAndNothingIsLeftHalfWritten) {
  const std::string& problem = qxtest::ownMountNamespace();
  if (!problem.empty()) GTEST_SKIP() << "no mount namespace of its own: " << problem;
  qxtest::TempRoot root;
  if (mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a file system on " << root.path() << ": " << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{root.path()};
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  // The README's least configuration, which the run completes, the client
  // and the lock an earlier run named itself in.
  const std::string least = "[Application]\nHivemarkId = 2\nAppType = 29\n";
  root.write("platform.ini", "[Platform]\nClientName = full\nClientId = 12\n");
  root.write("config/app_33.ini", least);
  root.write("run/lock", "pid 1, bash scripts/run, started earlier\n");
  const int fd = open(root.file("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_LE(0, fd);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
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
