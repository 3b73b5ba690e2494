// The restore command scripts/run ends with, pasted as printed: it writes
// outside the tree backed up (so the next backup of the tree is not made
// larger by it) and on a file system with room for the job; with no such
// folder, the run says why each is none.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit.h"
#include "mount_namespace.h"
#include "script_runs.h"

namespace {

const std::string kRunScript = qxtest::sourceScript("run");

// scripts/run on `tree`, with `home` as the home folder of the one who runs it.
qxtest::ProgramRun runOn(const std::string& tree, const std::string& home) {
  qxtest::ScriptRun run({tree, "1"});
  run.environment = {"HOME=" + home};
  return qxtest::runScriptAs(kRunScript, run);
}

// What a printed line "== LEAD...: COMMAND" says after `lead`, up to the
// line's end; "" when no line says it.
std::string printed(const std::string& output, const std::string& lead) {
  const size_t at = output.find(lead);
  if (at == std::string::npos) return std::string();
  return output.substr(at + lead.size(), output.find('\n', at) - at - lead.size());
}

// `command` pasted into a shell in `folder`, with no root or programs of
// the test's own.
qxtest::ProgramRun pasted(const std::string& command, const std::string& folder) {
  return qxtest::runProgram("/usr/bin/env",
                            {"-u", "QX_PLATFORM_ROOT", "-u", "MERROW_BIN_DIR", "/bin/bash", "-c",
                             "cd \"$1\" && eval \"$2\"", "-", folder, command},
                            180);
}

}  // namespace

// A root kept in the tree it backs up: the folder beside it is in the tree
// too, so the restore goes to the home folder; the backup run again lists
// what it listed the first time.
TEST(RunRestoreFolder, ARootInsideTheTreeIsRestoredOutsideItAndTheNextBackupIsTheSame) {
  qxtest::TempDir work;
  const std::string tree = work.file("tree"), home = work.file("home");
  ASSERT_EQ(0, mkdir(tree.c_str(), 0700));
  ASSERT_EQ(0, mkdir(home.c_str(), 0700));
  for (int i = 0; i < 5; ++i) qxtest::writeText(tree + "/file" + std::to_string(i), "data\n");
  qxtest::EnvSetting root("QX_PLATFORM_ROOT", tree + "/qxroot");
  const qxtest::ProgramRun first = runOn(tree, home);
  ASSERT_EQ(0, first.status) << first.output;
  const std::string into = home + "/qxroot.job1-restored";
  const std::string restore = printed(first.output, "== to restore job 1 into " + into + ": ");
  ASSERT_NE("", restore) << first.output;
  const qxtest::ProgramRun restored = pasted(restore, work.path());
  EXPECT_EQ(0, restored.status) << restored.output;
  EXPECT_EQ("data\n", qxtest::readText(into + tree + "/file0"));

  const std::string again = printed(first.output, "== to back up the tree again as a new job: ");
  ASSERT_NE("", again) << first.output;
  const qxtest::ProgramRun second = pasted("HOME=" + home + " " + again, work.path());
  EXPECT_EQ(0, second.status) << second.output;
  const std::string scanned = printed(first.output, "== scanned ");
  EXPECT_EQ(scanned, printed(second.output, "== scanned ")) << first.output << second.output;
}

// The root's file system has no room for a restore of the job: the home
// folder, on another, is named; with both on it, the run says why neither
// will do, and names no folder.
TEST(RunRestoreFolder, AFileSystemWithoutRoomForTheJobIsNotNamed) {
  const std::string why = qxtest::ownMountNamespace();
  if (!why.empty()) GTEST_SKIP() << why;
  qxtest::TempDir work, tree;
  // About 3 MB of data: on a file system of 5 MiB the job's archive fits, a
  // second copy beside it not.
  std::string data(3 * 1000 * 1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
  qxtest::writeText(tree.file("big"), data);
  const struct {
    const char* name;
    bool homeThere;  // the home folder on the small file system too
  } cases[] = {{"a home folder elsewhere", false}, {"a home folder on that file system too", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string small = work.file(c.homeThere ? "small-both" : "small");
    ASSERT_EQ(0, mkdir(small.c_str(), 0700));
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=5m,mode=0700") != 0) GTEST_SKIP() << "no tmpfs to mount";
    const std::string home = c.homeThere ? small + "/home" : work.file("home");
    ASSERT_EQ(0, mkdir(home.c_str(), 0700));
    qxtest::EnvSetting root("QX_PLATFORM_ROOT", small + "/qxroot");
    const qxtest::ProgramRun run = runOn(tree.path(), home);
    EXPECT_EQ(0, run.status) << run.output;
    if (!c.homeThere) {
      EXPECT_NE("", printed(run.output, "== to restore job 1 into " + home + "/qxroot.job1-restored: ")) << run.output;
    } else {
      EXPECT_EQ("", printed(run.output, "== to restore job 1 into ")) << run.output;
      const std::string said = printed(run.output, "== to restore job 1: ");
      EXPECT_NE(std::string::npos, said.find("(none was found: the file system of " + small + " has ")) << said;
      EXPECT_NE(std::string::npos, said.find("; the file system of " + home + " has ")) << said;
      EXPECT_NE(std::string::npos, said.find(" free, and job 1 holds 3.0 MB)")) << said;
    }
    umount2(small.c_str(), MNT_DETACH);
  }
}
