// A folder held by its descriptor: which links on the way to it are
// followed, and what each call beneath it does with what another account
// put at a name: never written, read or changed through a link, a name
// taken first refused, and root's own files left exactly as they were.

#include "qx/held_folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "marker_files.h"
#include "qx/files.h"
#include "qx/platform.h"
#include "sparse_file.h"

namespace {

constexpr uid_t kOther = qxtest::kOtherUser;

// What a file is: content, owner, group and mode (or the lstat error).
std::string fingerprint(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  return qxtest::readText(path) + "|" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + "|" +
         std::to_string(st.st_mode & 07777);
}

struct stat statusOf(const std::string& path) {
  struct stat st = {};
  lstat(path.c_str(), &st);
  return st;
}

// A work folder of root's (0700) holding root's secret (0600), root's
// folder "rootdir" and the folder "theirs" of the other account, where that
// account plants names.
class HeldFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another account";
    qxtest::writeText(secret, "root's secret\n");
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    ASSERT_EQ(0, mkdir(rootDir.c_str(), 0755));
    qxtest::writeText(rootDir + "/file", "root's file\n");
    folder(theirs, kOther, 0755);
    before = fingerprint(secret);
  }
  void folder(const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    ASSERT_EQ(0, chown(path.c_str(), owner, owner));
    ASSERT_EQ(0, chmod(path.c_str(), mode));
  }
  void link(const std::string& target, const std::string& path, uid_t owner) {
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
    ASSERT_EQ(0, lchown(path.c_str(), owner, owner)) << path;
  }

  qxtest::TempDir dir;
  const std::string secret = dir.file("secret");
  const std::string rootDir = dir.file("rootdir");
  const std::string theirs = dir.file("theirs");
  std::string before;
};

TEST_F(HeldFolderTest, LinksOnTheWayAreFollowedOnlyWhereWhoCouldPutThemThereCouldGo) {
  folder(theirs + "/data", kOther, 0700);
  folder(theirs + "/data/sub", kOther, 0700);
  ASSERT_EQ(0, mkdir((theirs + "/data/rootsub").c_str(), 0755));
  folder(dir.file("open"), 0, 0777);
  folder(dir.file("sticky"), 0, 01777);
  folder(dir.file("group"), 0, 0775);
  folder(dir.file("noSearch"), 0, 0725);
  link(rootDir, dir.file("rootlink"), 0);
  link(theirs + "/data", theirs + "/own", kOther);
  link("data", theirs + "/relative", kOther);
  link(rootDir, theirs + "/toroot", kOther);
  link(rootDir, theirs + "/rootsLinkInTheirs", 0);
  link(rootDir, dir.file("open/rootlink"), 0);
  link(rootDir, dir.file("sticky/rootlink"), 0);
  link(rootDir, dir.file("group/rootlink"), 0);
  link(rootDir, dir.file("noSearch/rootlink"), 0);
  link(rootDir, theirs + "/data/back", kOther);
  link(dir.file("nowhere"), dir.file("dangling"), 0);
  link(dir.file("loop2"), dir.file("loop1"), 0);
  link(dir.file("loop1"), dir.file("loop2"), 0);

  const struct {
    const char* what;
    std::string path;
    int rc;
    std::string reached;  // the folder held when rc is 0
  } cases[] = {
      {"a plain path", theirs + "/data/sub", 0, theirs + "/data/sub"},
      {"root's link in root's folder", dir.file("rootlink"), 0, rootDir},
      {"root's link in a sticky folder anyone may write", dir.file("sticky/rootlink"), -ELOOP, ""},
      {"root's link in a folder only its group may write", dir.file("group/rootlink"), -ELOOP, ""},
      {"root's link in a folder its group may write but not search", dir.file("noSearch/rootlink"), 0, rootDir},
      {"their link to their folder", theirs + "/own", 0, theirs + "/data"},
      {"their relative link to their folder", theirs + "/relative/sub", 0, theirs + "/data/sub"},
      {"their folder above their link's target", theirs + "/own/..", 0, theirs},
      {"their link to root's folder", theirs + "/toroot", -ELOOP, ""},
      {"root's link moved into their folder", theirs + "/rootsLinkInTheirs", -ELOOP, ""},
      {"root's link in a folder anyone may write", dir.file("open/rootlink"), -ELOOP, ""},
      {"root's folder beyond their link", theirs + "/own/rootsub", -EACCES, ""},
      {"root's folder above their link's target", theirs + "/own/../..", -EACCES, ""},
      {"a further link of theirs to root's folder", theirs + "/own/back", -ELOOP, ""},
      {"a dangling link", dir.file("dangling"), -ENOENT, ""},
      {"a loop of links", dir.file("loop1"), -ELOOP, ""},
      {"a file", secret, -ENOTDIR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qx::HeldFolder held;
    EXPECT_EQ(c.rc, held.hold(c.path));
    EXPECT_EQ(c.rc == 0, held.isHeld());
    struct stat st;
    if (c.rc == 0 && held.status(st) == 0) {
      EXPECT_EQ(statusOf(c.reached).st_ino, st.st_ino);
    }
  }

  // The parent of an entry: its name, and the folder as hold() reaches it.
  qx::HeldFolder parent;
  std::string name;
  ASSERT_EQ(0, parent.holdParentOf(theirs + "/own/sub/", name));
  EXPECT_EQ("sub", name);
  EXPECT_EQ(-ELOOP, parent.holdParentOf(theirs + "/toroot/file", name));
  EXPECT_EQ(-EINVAL, parent.holdParentOf("/", name));
}

// What each call does beneath their folder with what they put at the name.
TEST_F(HeldFolderTest, NothingAtANameIsFollowedAndATakenNameIsRefused) {
  enum Planted { kNothing, kLinkToSecret, kPipe, kFolder, kTheirFile, kPlantedCount };
  const char* const planted[] = {"nothing", "a link to root's secret", "a named pipe", "a folder", "their file"};
  struct Call {
    const char* what;
    std::function<int(qx::HeldFolder&)> run;
    int rc[kPlantedCount];
    // What the name then holds, for each kind planted ("" for nothing).
    const char* after[kPlantedCount];
  };
  std::string read;
  const Call calls[] = {
      {"createFile",
       [](qx::HeldFolder& f) { return f.createFile("name", "new\n"); },
       {0, -EEXIST, -EEXIST, -EEXIST, -EEXIST},
       {"new\n", "link", "pipe", "folder", "theirs\n"}},
      {"replaceFile",
       [](qx::HeldFolder& f) { return f.replaceFile("name", "new\n"); },
       {0, 0, 0, -EISDIR, 0},
       {"new\n", "new\n", "new\n", "folder", "new\n"}},
      {"appendToFile",
       [](qx::HeldFolder& f) { return f.appendToFile("name", "more\n", qx::NewFile(), true); },
       {0, -ELOOP, -EINVAL, -EISDIR, 0},
       {"more\n", "link", "pipe", "folder", "theirs\nmore\n"}},
      {"readFile",
       [&read](qx::HeldFolder& f) { return f.readFile("name", read); },
       {-ENOENT, -ELOOP, -EINVAL, -EISDIR, 0},
       {"", "link", "pipe", "folder", "theirs\n"}},
      {"copyInto",
       [this](qx::HeldFolder& f) {
         qx::HeldFolder work;
         const int source = work.hold(dir.path()) == 0 ? work.openForReading("rootdir/file") : -1;
         const int rc = f.copyInto(source, "name", qx::NewFile());
         close(source);
         return rc;
       },
       {0, 0, 0, -EISDIR, 0},
       {"root's file\n", "root's file\n", "root's file\n", "folder", "root's file\n"}},
      {"remove",
       [](qx::HeldFolder& f) { return f.removeEntry("name"); },
       {-ENOENT, 0, 0, -EISDIR, 0},
       {"", "", "", "folder", ""}},
      {"changeOwner",
       [](qx::HeldFolder& f) { return f.changeOwner("name", kOther, kOther); },
       {-ENOENT, 0, 0, 0, 0},
       {"", "link", "pipe", "folder", "theirs\n"}},
  };
  for (const Call& call : calls) {
    for (int kind = 0; kind < kPlantedCount; ++kind) {
      SCOPED_TRACE(std::string(call.what) + " over " + planted[kind]);
      const std::string name = theirs + "/name";
      switch (kind) {
        case kLinkToSecret:
          link(secret, name, kOther);
          break;
        case kPipe:
          ASSERT_EQ(0, mkfifo(name.c_str(), 0600));
          break;
        case kFolder:
          folder(name, kOther, 0700);
          break;
        case kTheirFile:
          qxtest::writeText(name, "theirs\n");
          ASSERT_EQ(0, chown(name.c_str(), kOther, kOther));
          break;
      }
      qx::HeldFolder held;
      ASSERT_EQ(0, held.hold(theirs));
      EXPECT_EQ(call.rc[kind], call.run(held));

      const struct stat st = statusOf(name);
      std::string now = S_ISLNK(st.st_mode)    ? "link"
                        : S_ISFIFO(st.st_mode) ? "pipe"
                        : S_ISDIR(st.st_mode)  ? "folder"
                        : S_ISREG(st.st_mode)  ? qxtest::readText(name)
                                               : "";
      EXPECT_EQ(call.after[kind], now);
      EXPECT_EQ(before, fingerprint(secret));
      qxtest::removeTree(name);
      unlink(name.c_str());
    }
  }
}

TEST_F(HeldFolderTest, NewFilesGetTheirOwnerAndModeOnTheDescriptor) {
  qx::HeldFolder held;
  ASSERT_EQ(0, held.hold(theirs));
  qx::NewFile file;
  file.mode = 0640;
  file.uid = kOther;
  file.gid = kOther;
  ASSERT_EQ(0, held.createFile("made", "a", file));
  ASSERT_EQ(0, held.replaceFile("replaced", "b", file));
  ASSERT_EQ(0, held.appendToFile("appended", "c", file, false));
  ASSERT_EQ(0, held.replaceFile("plain", "d"));
  for (const char* name : {"made", "replaced", "appended"}) {
    const struct stat st = statusOf(theirs + "/" + name);
    EXPECT_EQ(kOther, st.st_uid) << name;
    EXPECT_EQ(kOther, st.st_gid) << name;
    EXPECT_EQ(0640u, st.st_mode & 07777) << name;
  }
  const struct stat plain = statusOf(theirs + "/plain");
  EXPECT_EQ(0u, plain.st_uid);
  EXPECT_EQ(0600u, plain.st_mode & 07777);
  // An existing file appended to is given the owner; its mode stays.
  qxtest::writeText(theirs + "/root", "x");
  ASSERT_EQ(0, held.appendToFile("root", "y", file, false));
  EXPECT_EQ(kOther, statusOf(theirs + "/root").st_uid);
  EXPECT_EQ("xy", qxtest::readText(theirs + "/root"));
  std::vector<std::string> names;
  ASSERT_EQ(0, qx::listDirectory(theirs, names));
  EXPECT_EQ((std::vector<std::string>{"appended", "made", "plain", "replaced", "root"}), names) << "no temporary left";

  // A copy never carries set-id bits, whoever owns it: root's copy of
  // another account's set-user-id program would run as root.
  const std::string program = theirs + "/program";
  qxtest::writeText(program, "#!/bin/sh\n");
  ASSERT_EQ(0, chown(program.c_str(), kOther, kOther));
  ASSERT_EQ(0, chmod(program.c_str(), 06755));
  ASSERT_EQ(0, qx::copyHeld(program, theirs + "/copied"));
  ASSERT_FALSE(FXFile::QXCopyFile(program, rootDir + "/copied", 0).IsError());
  ASSERT_EQ(0, held.createFile("made with set-id", "", qx::NewFile{04755}));
  for (const std::string& copy : {theirs + "/copied", rootDir + "/copied", theirs + "/made with set-id"})
    EXPECT_EQ(0755u, statusOf(copy).st_mode & 07777) << copy;
}

// A temporary's name another account took first fails the replacement,
// whichever call makes it; one left by a process of ours in a folder only
// ours may write is taken back.
TEST_F(HeldFolderTest, TemporariesAreNeverWrittenThrough) {
  const std::string pid = std::to_string(getpid());
  qxtest::writeText(theirs + "/conf", "kept\n");
  link(secret, theirs + "/conf.tmp." + pid, kOther);
  link(secret, theirs + "/copy.qxcopy." + pid, kOther);
  EXPECT_EQ(-EEXIST, qx::replaceFile(theirs + "/conf", "new\n"));
  CWuError copied = FXFile::QXCopyFile(rootDir + "/file", theirs + "/copy", 0);
  EXPECT_TRUE(FXErrorUtil::IsErrNo(copied, EEXIST)) << copied.AsString();
  qx::HeldFolder held;
  ASSERT_EQ(0, held.hold(theirs));
  EXPECT_EQ(-EEXIST, held.replaceFile("conf", "new\n", qx::NewFile(), "conf.tmp." + pid));
  EXPECT_EQ("kept\n", qxtest::readText(theirs + "/conf"));
  EXPECT_EQ(before, fingerprint(secret));

  // Root's folder: a left-over temporary, even a link, is removed and the
  // file replaced; the link's target stays as it was.
  link(secret, rootDir + "/state.tmp." + pid, 0);
  qxtest::writeText(rootDir + "/restart.tmp", "left over\n");
  EXPECT_EQ(0, qx::replaceFile(rootDir + "/state", "state\n"));
  EXPECT_EQ(0, qx::replaceFile(rootDir + "/restart", "restart\n", rootDir + "/restart.tmp"));
  EXPECT_EQ("state\n", qxtest::readText(rootDir + "/state"));
  EXPECT_EQ("restart\n", qxtest::readText(rootDir + "/restart"));
  EXPECT_EQ(0600u, statusOf(rootDir + "/state").st_mode & 07777);
  EXPECT_EQ(0644u, statusOf(rootDir + "/file").st_mode & 07777);
  EXPECT_EQ(-EXDEV, qx::replaceFile(rootDir + "/state", "x", theirs + "/state.tmp"));
  EXPECT_EQ(before, fingerprint(secret));
}

// Ownership over a tree: every entry beneath the folder, links themselves
// included, never what a link leads to.
TEST_F(HeldFolderTest, OwnershipOverATreeNeverFollowsALink) {
  const std::string tree = theirs + "/tree";
  ASSERT_EQ(0, mkdir(tree.c_str(), 0700));
  ASSERT_EQ(0, mkdir((tree + "/sub").c_str(), 0700));
  qxtest::writeText(tree + "/sub/file", "x");
  ASSERT_EQ(0, mkfifo((tree + "/pipe").c_str(), 0600));
  link(secret, tree + "/sub/toSecret", kOther);
  link(rootDir, tree + "/toRootDir", kOther);
  // A second name of root's file (a hard link), which the tree's owner
  // may make where the system lets it link files it may write.
  ASSERT_EQ(0, ::link(secret.c_str(), (tree + "/sub/hardToSecret").c_str()));

  qx::HeldFolder held;
  ASSERT_EQ(0, held.hold(tree));
  EXPECT_EQ(-EMLINK, held.changeOwnerOfTree(kOther, kOther)) << "the hard link is refused, the rest is done";
  for (const char* entry : {"", "/sub", "/sub/file", "/pipe", "/sub/toSecret", "/toRootDir"})
    EXPECT_EQ(kOther, statusOf(tree + entry).st_uid) << entry;
  qx::HeldFolder sub;
  ASSERT_EQ(0, sub.hold(tree + "/sub"));
  EXPECT_EQ(-EMLINK, sub.changeOwner("hardToSecret", kOther, kOther));
  EXPECT_EQ(-EMLINK, sub.appendToFile("hardToSecret", "more", qx::NewFile::ownedLike(statusOf(tree)), false));
  EXPECT_EQ(before, fingerprint(secret));
  EXPECT_EQ(0u, statusOf(rootDir).st_uid);
  EXPECT_EQ(0u, statusOf(rootDir + "/file").st_uid);
}

// The hand-over decides on a descriptor of the entry and acts through it:
// a name swapped, once judged, for a hard link of another user's file (the
// tree's owner may link files it may not change into its folder) leaves
// that file alone; the file judged is the file given away.
TEST_F(HeldFolderTest, OwnershipIsDecidedAndChangedOnOneDescriptorOfTheEntry) {
  qxtest::TempRoot root;
  const std::string tree = theirs + "/swap", victim = dir.file("victim"), hard = theirs + "/hard";
  ASSERT_EQ(0, mkdir(tree.c_str(), 0700));
  qxtest::writeText(tree + "/f", "root's file in their tree\n");
  qxtest::writeText(victim, "another user's file\n");
  ASSERT_EQ(0, chown(victim.c_str(), kOther + 1, kOther + 1));
  ASSERT_EQ(0, ::link(victim.c_str(), hard.c_str()));
  const int judged = open((tree + "/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(judged, 0);

  const std::string hold = dir.file("hold");
  qxtest::writeText(hold, "");
  root.setKnobs("heldFolder.owner.nth = 1\nheldFolder.owner.while = " + hold + "\n");
  qx::HeldFolder held;
  ASSERT_EQ(0, held.hold(tree));
  int rc = 1;
  std::thread handOver([&] { rc = held.changeOwnerOfTree(kOther, kOther); });
  bool reached = false;
  for (int tries = 0; tries < 2400 && !(reached = qxtest::logged("Holding the owner change of f while " + hold + " exists"));
       ++tries)
    usleep(25000);
  if (reached) {
    EXPECT_EQ(0, rename(hard.c_str(), (tree + "/f").c_str()));
  }
  unlink(hold.c_str());
  handOver.join();
  ASSERT_TRUE(reached) << "the hand-over never reached its hold";
  EXPECT_EQ(0, rc);
  struct stat st;
  ASSERT_EQ(0, fstat(judged, &st));
  EXPECT_EQ(kOther, st.st_uid) << "the file judged is the file given away";
  close(judged);
  EXPECT_EQ(kOther + 1, statusOf(victim).st_uid) << "the other user's file is not";
  EXPECT_EQ("another user's file\n", qxtest::readText(victim));
}

}  // namespace

namespace {

// The names a folder holds.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  EXPECT_EQ(0, qx::listDirectory(folder, names)) << folder;
  return names;
}

// Every copy keeps the holes of what it copies, and none holds more than
// the source does: a file that shows no holes (as on a file system that
// shows none) is refused beyond the space it takes on disk, and so is a
// copy beyond the bound its caller gives; the name then holds what it
// held, and nothing of the copy is left.
TEST_F(HeldFolderTest, CopiesKeepHolesAndHoldNoMoreThanTheSourceDoes) {
  qxtest::TempRoot root;
  const std::string sparse = rootDir + "/sparse";
  if (!qxtest::makeSparseFile(sparse)) GTEST_SKIP() << "the test's file system keeps no holes";
  ASSERT_EQ(0, qx::copyHeld(sparse, theirs + "/held", kOther, kOther));
  ASSERT_FALSE(FXFile::QXCopyFile(sparse, rootDir + "/copied", 0).IsError());
  for (const std::string& copy : {theirs + "/held", rootDir + "/copied"}) EXPECT_EQ("", qxtest::sparseCopyDiffers(copy));
  EXPECT_EQ(kOther, statusOf(theirs + "/held").st_uid);

  const std::string onDisk = std::to_string(statusOf(sparse).st_blocks * 512);
  const struct {
    const char* what;
    const char* knobs;
    std::string source;
    off_t most;
    int rc;
    std::string why;
  } cases[] = {
      {"a file that shows no holes", "dataCopy.holes = refuse\n", sparse, -1, -EFBIG,
       "holds more data than the " + onDisk + " bytes it takes on disk"},
      {"a copy beyond its caller's bound", "", rootDir + "/file", 11, -EFBIG,
       "holds more than the 11 bytes a copy of it may hold"},
      {"a copy within it", "", rootDir + "/file", 12, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root.setKnobs(c.knobs);
    qxtest::writeText(theirs + "/bounded", "before\n");
    qx::HeldFolder held, from;
    std::string name;
    ASSERT_EQ(0, held.hold(theirs));
    ASSERT_EQ(0, from.holdParentOf(c.source, name));
    const int source = from.openForReading(name);
    ASSERT_GE(source, 0);
    std::string why;
    EXPECT_EQ(c.rc, held.copyInto(source, "bounded", qx::NewFile(), c.most, &why));
    close(source);
    EXPECT_EQ(c.why, why);
    EXPECT_EQ(c.rc == 0 ? "root's file\n" : "before\n", qxtest::readText(theirs + "/bounded"));
    EXPECT_EQ((std::vector<std::string>{"bounded", "held"}), namesIn(theirs)) << "no temporary left";
  }
}

// A copy is whole or not there: one killed while it copies leaves no name
// where the file system makes files without one; where it makes none, the
// temporary it leaves (as one killed between naming its copy and renaming
// it would) is removed by the next copy into a folder only root may write,
// unless a copy at work still holds it.
TEST_F(HeldFolderTest, ACopyKilledMidwayLeavesNothingForGood) {
  qxtest::TempRoot root;
  const std::string hold = dir.file("hold");
  const struct {
    const char* what;
    const char* knobs;
    bool leavesTemporary;
  } cases[] = {
      {"into a file with no name", "", false},
      {"on a file system without files with no name", "heldFolder.unnamed = refuse\n", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string store = dir.file("store" + std::to_string(++n));
    ASSERT_EQ(0, mkdir(store.c_str(), 0700));
    qxtest::writeText(store + "/log", "old\n");
    qxtest::writeText(hold, "");
    root.setKnobs(std::string(c.knobs) + "heldFolder.copy.nth = 1\nheldFolder.copy.while = " + hold + "\n");
    const pid_t copier = fork();
    if (copier == 0) _exit(qx::copyHeld(rootDir + "/file", store + "/log") == 0 ? 0 : 1);
    ASSERT_GT(copier, 0);
    bool reached = false;
    for (int tries = 0; tries < 2400 && !(reached = qxtest::logged("Holding the copy of " + store + "/log while " +
                                                                   hold + " exists"));
         ++tries)
      usleep(25000);
    kill(copier, SIGKILL);
    int status = 0;
    waitpid(copier, &status, 0);
    unlink(hold.c_str());
    ASSERT_TRUE(reached) << "the copy never reached its hold";
    const std::string left = "log.qxcopy." + std::to_string(copier);
    std::vector<std::string> expected = {"log"};
    if (c.leavesTemporary) expected.push_back(left);
    EXPECT_EQ(expected, namesIn(store));
    EXPECT_EQ("old\n", qxtest::readText(store + "/log"));

    // Another copy's temporary left at its naming, and one a copy at work
    // holds.
    qxtest::writeText(store + "/other.qxcopy.1", "left\n");
    qxtest::writeText(store + "/busy.qxcopy.2", "at work\n");
    const int busy = open((store + "/busy.qxcopy.2").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(0, flock(busy, LOCK_EX));
    root.setKnobs(c.knobs);
    const qxtest::ChildResult next =
        qxtest::runInChild([&] { return qx::copyHeld(rootDir + "/file", store + "/log") == 0 ? 0 : 1; });
    close(busy);
    EXPECT_TRUE(next.exited && next.status == 0);
    EXPECT_EQ((std::vector<std::string>{"busy.qxcopy.2", "log"}), namesIn(store));
    EXPECT_EQ("root's file\n", qxtest::readText(store + "/log"));
  }
}

}  // namespace
