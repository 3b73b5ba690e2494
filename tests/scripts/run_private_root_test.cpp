// scripts/run keeps the platform root its user's alone: a root of another
// account, or one others may use, is refused before the run writes anything
// there, and left as it was; what a run makes is private, whatever umask the
// run was started with.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "backup_job.h"
#include "kit.h"
#include "qx/scan.h"

namespace {

// Each block below runs the real script under bash on a root of its own, while all of them back up
// one small tree. The first three spoil the root in one way, expect status 2 and compare the
// root's entries from before and after the run. The last expects success and judges the modes of
// what the run left. The script gets its root from the environment, not from its arguments, so a
// block's root setting must be alive when runScript is called.
const std::string kRunScript = std::string(MERROW_SOURCE_DIR) + "/scripts/run";
const uid_t kUser = 65534;

// MERROW_BIN_DIR stays set in the test process after the call, and the script inherits it from
// there.
qxtest::ProgramRun runScript(const std::vector<std::string>& args) {
  setenv("MERROW_BIN_DIR", qxtest::binDir().c_str(), 1);
  std::vector<std::string> line = {kRunScript};
  line.insert(line.end(), args.begin(), args.end());
  return qxtest::runProgram("/bin/bash", line, 120);
}

}  // namespace

TEST(RunScriptRoot, RootOfAnotherAccountIsRefusedAndWhatARunMakesIsPrivate) {
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  {
    SCOPED_TRACE("a root of another account");
    qxtest::TempRoot root;
    const std::vector<std::string> before = qx::treeEntries(root.path());
    // Giving a folder away needs privilege, so without it the test stops here.
    ASSERT_EQ(0, chown(root.path().c_str(), kUser, kUser));
    const qxtest::ProgramRun run = runScript({tree.path(), "1"});
    EXPECT_EQ(2, run.status) << run.output;
    // The whole output is compared, so one extra line from the script fails the test.
    EXPECT_EQ("scripts/run: the platform root " + root.path() + " is owned by " + qxtest::account(kUser) + ", not by " +
                  qxtest::account(geteuid()) +
                  "\nscripts/run: give this run a root of this user's own: QX_PLATFORM_ROOT=DIR bash " + kRunScript +
                  " ...\n",
              run.output);
    EXPECT_EQ(before, qx::treeEntries(root.path()));
  }
  {
    // What helps is a folder the run may fill: another owner would not.
    SCOPED_TRACE("a folder of this user's that holds other things");
    qxtest::TempDir folder;
    qxtest::writeText(folder.file("notes.txt"), "mine\n");
    ASSERT_EQ(0, mkdir(folder.file("photos").c_str(), 0700));
    const std::vector<std::string> before = qx::treeEntries(folder.path());
    qxtest::EnvSetting root("QX_PLATFORM_ROOT", folder.path());
    const qxtest::ProgramRun run = runScript({tree.path(), "1"});
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("scripts/run: the platform root " + folder.path() +
                                                 " holds notes.txt, photos and nothing the platform makes"))
        << run.output;
    EXPECT_NE(std::string::npos,
              run.output.find("\nscripts/run: give this run a new or empty folder as its root (one that does not "
                              "exist yet is made): QX_PLATFORM_ROOT=DIR bash " +
                              kRunScript + " ...\n"))
        << run.output;
    // These words belong to the advice for a root of another owner, as in the block above.
    EXPECT_EQ(std::string::npos, run.output.find("of this user's own")) << run.output;
    EXPECT_EQ(before, qx::treeEntries(folder.path()));
  }
  {
    SCOPED_TRACE("a root others may search");
    qxtest::TempRoot root;
    ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
    const std::vector<std::string> before = qx::treeEntries(root.path());
    const qxtest::ProgramRun run = runScript({tree.path(), "1"});
    EXPECT_EQ(2, run.status) << run.output;
    // Position 0 means the refusal comes first, with nothing printed ahead of it.
    EXPECT_EQ(0u, run.output.find("scripts/run: the platform root " + root.path() +
                                  " is open to other accounts (mode 0755): it is not used, and nothing in it was "
                                  "changed; close it with `chmod 0700 " + root.path() + "`"))
        << run.output;
    EXPECT_NE(std::string::npos, run.output.find("\nscripts/run: nothing was changed: do as said above, then run again"))
        << run.output;
    EXPECT_EQ(before, qx::treeEntries(root.path()));
    struct stat st;
    ASSERT_EQ(0, stat(root.path().c_str(), &st));
    // The entry lists hold paths only, so a mode the script had tightened itself would show up
    // only here.
    EXPECT_EQ("0755", qxtest::octal(st.st_mode));
  }
  {
    SCOPED_TRACE("a run under umask 0");
    qxtest::TempRoot root;
    // Entries that were there before the run are not its work and are left out below.
    std::set<std::string> before;
    for (const std::string& path : qx::treeEntries(root.path())) before.insert(path);
    // The script inherits this mask: under 0, a file created with mode 0666 keeps it and is caught
    // below.
    const mode_t started = umask(0);
    const qxtest::ProgramRun run = runScript({tree.path(), "1"});
    umask(started);
    EXPECT_EQ(0, run.status) << run.output;
    std::vector<std::string> loose;
    for (const std::string& path : qx::treeEntries(root.path())) {
      struct stat st;
      ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
      const mode_t expected = S_ISDIR(st.st_mode) ? 0700 : 0600;
      // The root itself is judged although it was there before. The mask 07777 takes in the set-id
      // and sticky bits, so a folder of mode 02700 counts as loose too.
      if ((path == root.path() || before.count(path) == 0) && (st.st_mode & 07777) != expected)
        loose.push_back(path + " " + qxtest::octal(st.st_mode));
    }
    EXPECT_EQ(std::vector<std::string>{}, loose);
  }
}
