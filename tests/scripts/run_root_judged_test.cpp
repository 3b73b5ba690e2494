// scripts/run writes nothing under a platform root before the programs have
// judged it (qxscan --check-root), and writes there afterwards only as the
// platform does: never through what another account put in a folder of the
// root, and nothing that leaves another account a way in. A checkout of
// another account is refused before anything is built there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/platform.h"
#include "qx/scan.h"
#include "script_runs.h"

namespace {

const uid_t kUser = 65534;
const char kPrecious[] = "precious: root's alone\n";

// Gives the folder at `path` a default access list that grants `namedUser`
// everything: what is made in it inherits that entry. False when the file
// system takes no access list.
bool grantByDefault(const std::string& path, uid_t namedUser) {
  // Version 2, then {tag, permissions, id} entries, little-endian.
  std::vector<unsigned char> list = {2, 0, 0, 0};
  auto entry = [&list](uint32_t tag, uint32_t permissions, uint32_t id) {
    for (uint32_t value : {tag, permissions}) {
      list.push_back(static_cast<unsigned char>(value & 0xffu));
      list.push_back(static_cast<unsigned char>(value >> 8));
    }
    for (int shift = 0; shift < 32; shift += 8) list.push_back(static_cast<unsigned char>((id >> shift) & 0xffu));
  };
  const uint32_t none = 0xffffffffu;
  entry(0x01, 7, none);       // the owner
  entry(0x02, 7, namedUser);  // the named user
  entry(0x04, 7, none);       // the group
  entry(0x10, 7, none);       // the mask
  entry(0x20, 5, none);       // others
  return setxattr(path.c_str(), "system.posix_acl_default", list.data(), list.size(), 0) == 0;
}

}  // namespace

TEST(RunScriptRoot, NothingIsWrittenThroughWhatAnotherAccountPutThere) {
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  const struct {
    const char* name;
    mode_t rootMode;
    bool runFolderOpen;  // run/ gives the other account write through an access list
  } cases[] = {
      // The other account could write the root: it made run/ and put its
      // links in it. The root is refused before anything is written there.
      {"a root others may write", 0777, false},
      // A private root whose run/ an access list opened to the other
      // account, which put its links in it meanwhile.
      {"a private root, run/ open through an access list", 0700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempRoot root;
    qxtest::TempDir secrets;
    const std::vector<std::string> targets = {secrets.file("lock-target"), secrets.file("id-target")};
    for (const std::string& target : targets) {
      qxtest::writeText(target, kPrecious);
      ASSERT_EQ(0, chmod(target.c_str(), 0600));
    }
    ASSERT_EQ(0, chmod(root.path().c_str(), c.rootMode));
    ASSERT_EQ(0, mkdir(root.file("run").c_str(), 0700));
    if (c.runFolderOpen) {
      if (!qxtest::setExtendedAccessList(root.file("run"), 0770, kUser)) GTEST_SKIP() << "no access lists here";
    } else {
      ASSERT_EQ(0, chown(root.file("run").c_str(), kUser, kUser));
    }
    for (const auto& planted :
         {std::make_pair("run/lock", targets[0]), std::make_pair("run/last-job-id", targets[1])}) {
      ASSERT_EQ(0, symlink(planted.second.c_str(), root.file(planted.first).c_str()));
      ASSERT_EQ(0, lchown(root.file(planted.first).c_str(), kUser, kUser));
    }

    const qxtest::ProgramRun run =
        qxtest::runScriptAs(qxtest::sourceScript("run"), qxtest::ScriptRun({tree.path(), "1"}));
    ASSERT_TRUE(run.exited) << run.output;
    for (const std::string& target : targets) EXPECT_EQ(kPrecious, qxtest::readText(target)) << target;
    if (c.rootMode == 0777) {
      EXPECT_EQ(2, run.status) << run.output;
      EXPECT_EQ(0u, run.output.find("scripts/run: the platform root " + root.path() + " is open to other accounts"))
          << run.output;
      EXPECT_NE(std::string::npos, run.output.find("close it with `chmod 0700 " + root.path() + "`")) << run.output;
      EXPECT_NE(std::string::npos, run.output.find("then run again: QX_PLATFORM_ROOT=" + root.path() +
                                                   " MERROW_BIN_DIR=" + qxtest::binDir() + " bash " +
                                                   qxtest::sourceScript("run") + " " + tree.path() + " 1\n"))
          << run.output;
      EXPECT_NE(0, access(root.file("config").c_str(), F_OK));
      EXPECT_NE(0, access(root.file("platform.ini").c_str(), F_OK));
      continue;
    }
    // Either refused for what is beneath, or run without following them.
    EXPECT_TRUE(run.status == 0 || run.status == 2) << run.output;
    if (run.status != 0) continue;
    for (const char* kept : {"run/lock", "run/last-job-id"}) {
      struct stat st;
      ASSERT_EQ(0, lstat(root.file(kept).c_str(), &st)) << kept;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << kept;
      EXPECT_EQ(geteuid(), st.st_uid) << kept;
    }
    EXPECT_EQ("1\n", qxtest::readText(root.file("run/last-job-id")));
    // Nothing is repaired: the access list is as it was given.
    struct stat folder;
    ASSERT_EQ(0, stat(root.file("run").c_str(), &folder));
    EXPECT_EQ("0770", qxtest::octal(folder.st_mode));
  }
}

// A root made in a folder whose default access list grants another account
// everything: nothing the run (or the programs it started) made beneath it
// gives that account, or any other, any access.
TEST(RunScriptRoot, WhatARunMakesInheritsNoAccessForAnotherAccount) {
  qxtest::TempDir work;
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  if (!grantByDefault(work.path(), kUser)) GTEST_SKIP() << "no access lists here";
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  qxtest::ScriptRun asked({tree.path(), "1"});
  asked.environment = {"QX_PLATFORM_ROOT=" + work.file("root")};
  const qxtest::ProgramRun run = qxtest::runScriptAs(qxtest::sourceScript("run"), asked);
  EXPECT_EQ(0, run.status) << run.output;
  std::vector<std::string> open;
  for (const std::string& path : qx::treeEntries(work.file("root"))) {
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
    // With an access list, the group's bits are its mask: the most any
    // entry but the owner's grants.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0) open.push_back(path + " " + qxtest::octal(st.st_mode));
  }
  EXPECT_EQ(std::vector<std::string>{}, open);
}

// Root running the script in a checkout of another account's is refused
// before set-up and build: no build/ is made there, and it says what to do.
TEST(RunScriptRoot, ACheckoutOfAnotherAccountIsRefusedBeforeTheBuild) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  qxtest::TempDir work;
  const std::string checkout = work.file("checkout");
  ASSERT_EQ(0, qx::makeDirs(checkout + "/scripts"));
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  for (const char* name : {"run", "stages", "build_programs", "setup"}) {
    qxtest::writeText(checkout + "/scripts/" + name, qxtest::readText(qxtest::sourceScript(name)));
    ASSERT_EQ(0, chmod((checkout + "/scripts/" + name).c_str(), 0755));
  }
  for (const std::string& path : qx::treeEntries(checkout)) ASSERT_EQ(0, lchown(path.c_str(), kUser, kUser)) << path;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");

  qxtest::ScriptRun asked({tree.path(), "1"});
  asked.withPrograms = false;
  asked.environment = {"QX_PLATFORM_ROOT="};
  const qxtest::ProgramRun run = qxtest::runScriptAs(checkout + "/scripts/run", asked);
  EXPECT_EQ(2, run.status) << run.output;
  EXPECT_EQ(0u, run.output.find("scripts/run: the build folder " + checkout + "/build would be made or changed in " +
                                checkout + ", which belongs to " + qxtest::account(kUser) + ", not to " +
                                qxtest::account(0) + "\n"))
      << run.output;
  EXPECT_NE(std::string::npos, run.output.find("BUILD_DIR=DIR QX_PLATFORM_ROOT=DIR bash " + checkout + "/scripts/run"))
      << run.output;
  EXPECT_NE(std::string::npos, run.output.find("MERROW_BIN_DIR=DIR")) << run.output;
  EXPECT_NE(0, access((checkout + "/build").c_str(), F_OK));
}

// The judge the script calls: qxscan --check-root takes the root as every
// program does at its start, its platform.ini judged as a job reads it,
// silent when it may be used, else the refusal on standard error and status
// 2, the root left as it was.
TEST(RunScriptRoot, CheckRootJudgesAsTheProgramsDo) {
  qxtest::TempDir work;
  qxtest::writeText(work.file("a-file"), "x\n");
  ASSERT_EQ(0, mkdir(work.file("loose").c_str(), 0777));
  ASSERT_EQ(0, chmod(work.file("loose").c_str(), 0777));
  ASSERT_EQ(0, mkdir(work.file("theirs").c_str(), 0700));
  ASSERT_EQ(0, chown(work.file("theirs").c_str(), kUser, kUser));
  for (const char* root : {"pipe-ini", "link-ini"}) ASSERT_EQ(0, mkdir(work.file(root).c_str(), 0700));
  ASSERT_EQ(0, mkfifo(work.file("pipe-ini/platform.ini").c_str(), 0600));
  ASSERT_EQ(0, symlink(work.file("a-file").c_str(), work.file("link-ini/platform.ini").c_str()));
  const std::string loose = work.file("loose");
  const struct {
    const char* root;
    int status;
    std::string said;  // all the output
    const char* mode;  // of the root afterwards; "" when there is none
  } cases[] = {
      {"new", 0, "", "0700"},
      {"loose", 2,
       "qxscan: the platform root " + loose + " is open to other accounts (mode 0777): it is not used, and nothing "
           "in it was changed; close it with `chmod 0700 " + loose + "`; if other accounts may have used it while "
           "it was open, move it aside instead (`mv " + loose + " " + loose + ".old`): the next run makes a new "
           "private root, and nothing of the old one is lost (qxdump reads it once it is private)\n",
       "0777"},
      {"pipe-ini", 2,
       "qxscan: " + work.file("pipe-ini/platform.ini") +
           " is a named pipe, not a regular file: it is not read as settings; remove it, and put there a "
           "regular file of this user's of at most 1 MiB\n",
       "0700"},
      {"link-ini", 2,
       "qxscan: " + work.file("link-ini/platform.ini") +
           " is a symbolic link, not a regular file: it is not read as settings; remove it, and put there a "
           "regular file of this user's of at most 1 MiB\n",
       "0700"},
      {"theirs", 2,
       "qxscan: the platform root " + work.file("theirs") + " is owned by " + qxtest::account(kUser) + ", not by " +
           qxtest::account(geteuid()) + "\n",
       "0700"},
      {"a-file", 2,
       "qxscan: the platform root " + work.file("a-file") +
           " is not a folder (a file): it is no platform root, and it is not used\n",
       ""},
      {"a-file/new", 2, "qxscan: the platform root " + work.file("a-file/new") + " cannot be made: Not a directory\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    const qxtest::ProgramRun run = qxtest::runProgram(
        "/usr/bin/env", {"QX_PLATFORM_ROOT=" + work.file(c.root), qxtest::binDir() + "/qxscan", "--check-root"}, 60);
    EXPECT_EQ(c.status, run.status) << run.output;
    EXPECT_EQ(c.said, run.output);
    struct stat st;
    if (*c.mode != '\0' && stat(work.file(c.root).c_str(), &st) == 0) {
      EXPECT_EQ(c.mode, qxtest::octal(st.st_mode));
    }
  }
}

// Nothing of a root is locked, read or removed before the programs have
// judged the path to it: another account's link at the root's name in a
// sticky folder, leading to a store of root's, is refused as such, and that
// store's lock is neither taken, cut, written nor named, whether a run of
// its own holds it or not.
TEST(RunScriptRoot, NothingIsLockedOrRemovedBeforeThePathToTheRootIsJudged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  qxtest::TempDir work, tree;
  qxtest::writeText(tree.file("file"), "data\n");
  const std::string store = work.file("store"), sticky = work.file("sticky"), root = sticky + "/root";
  const std::string line = "pid 1, bash scripts/run, started long ago\n";
  ASSERT_EQ(0, mkdir(store.c_str(), 0700));
  ASSERT_EQ(0, mkdir((store + "/run").c_str(), 0700));
  qxtest::writeText(store + "/run/lock", line);
  ASSERT_EQ(0, chmod((store + "/run/lock").c_str(), 0600));
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  ASSERT_EQ(0, mkdir(sticky.c_str(), 01777));
  ASSERT_EQ(0, chmod(sticky.c_str(), 01777));
  ASSERT_EQ(0, symlink(store.c_str(), root.c_str()));
  ASSERT_EQ(0, lchown(root.c_str(), kUser, kUser));
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "the store in use" : "the store idle");
    const int held = busy ? open((store + "/run/lock").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (busy) {
      ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
    }
    qxtest::ScriptRun asked({tree.path(), "1"});
    asked.environment = {"QX_PLATFORM_ROOT=" + root};
    asked.timeLimitSeconds = 60;
    const qxtest::ProgramRun run = qxtest::runScriptAs(qxtest::sourceScript("run"), asked);
    if (held >= 0) close(held);
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("in use by another run")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(qxtest::account(kUser))) << run.output;
    EXPECT_EQ(line, qxtest::readText(store + "/run/lock"));
    EXPECT_EQ(0, access((store + "/run/lock").c_str(), F_OK));
    EXPECT_NE(0, access((store + "/jobs").c_str(), F_OK));
  }
}

// A root opened by hand (chmod 755), with what an earlier run left in run/:
// the first refusal names the step that closes it, changing nothing itself,
// and that step, run as printed, is enough: the next run goes through (a
// file's own mode is not judged; the private folder that holds it is).
TEST(RunScriptRoot, TheFirstRefusalOfAnOpenRootNamesTheStepThatIsEnough) {
  const struct {
    const char* name;
    const char* lockMode;  // of run/lock; "" for none
  } cases[] = {{"a lock others may read", "0644"}, {"only the root", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir work;
    qxtest::TempDir tree;
    qxtest::writeText(tree.file("file"), "data\n");
    const std::string root = work.file("root");
    ASSERT_EQ(0, mkdir(root.c_str(), 0700));
    ASSERT_EQ(0, mkdir((root + "/run").c_str(), 0700));
    if (*c.lockMode != '\0') {
      qxtest::writeText(root + "/run/lock", "pid 1, bash scripts/run, started earlier\n");
      ASSERT_EQ(0, chmod((root + "/run/lock").c_str(), std::stoi(c.lockMode, nullptr, 8)));
    }
    ASSERT_EQ(0, chmod(root.c_str(), 0755));
    const std::vector<std::string> before = qx::treeEntries(root);
    qxtest::ScriptRun script({tree.path(), "1"});
    script.environment = {"QX_PLATFORM_ROOT=" + root};
    const qxtest::ProgramRun refused = qxtest::runScriptAs(qxtest::sourceScript("run"), script);
    EXPECT_EQ(2, refused.status) << refused.output;
    EXPECT_EQ(before, qx::treeEntries(root));
    const std::string close = "close it with `";
    const size_t at = refused.output.find(close);
    ASSERT_NE(std::string::npos, at) << refused.output;
    const std::string step =
        refused.output.substr(at + close.size(), refused.output.find('`', at + close.size()) - at - close.size());
    const qxtest::ProgramRun took = qxtest::runProgram("/bin/bash", {"-c", step}, 60);
    ASSERT_EQ(0, took.status) << step << "\n" << took.output;
    const qxtest::ProgramRun next = qxtest::runScriptAs(qxtest::sourceScript("run"), script);
    EXPECT_EQ(0, next.status) << next.output;
  }
}
