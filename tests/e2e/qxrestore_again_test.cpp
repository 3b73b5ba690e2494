// qxrestore run again into the folder it restored into, as a person runs it:
// after it ended, and after Ctrl-C stopped it half-way, it completes and
// leaves the tree as one restore leaves it, other accounts' folders in it
// included; what the archive does not give an account is still refused.
// The folder restored into is judged from "/", and one moved above it
// while the restore runs is named. A chain of folders costs opens in
// proportion to its depth.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "restored_tree.h"
#include "qx/platform.h"
#include "qx/strings.h"

namespace {

constexpr uid_t kAlice = 1234, kBob = 1235;

// Backs `source` up as job `jobId` with one stream: its items come in the
// order of the walk.
void backUp(const std::string& source, uint64_t jobId) {
  const qx::ScanSummary scanned = e2e::scan(source, 1);
  const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(jobId, 1, scanned), 300);
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;
}

std::vector<std::string> restoreArgs(uint64_t jobId, const std::string& into) {
  return {"--job", std::to_string(jobId), into};
}

qxtest::ProgramRun restore(uint64_t jobId, const std::string& into) {
  return qxtest::runProgram(qxtest::binDir() + "/qxrestore", restoreArgs(jobId, into), 300);
}

void put(const std::string& path, const std::string& text, mode_t mode, uid_t owner) {
  ASSERT_EQ(0, qx::replaceFile(path, text)) << path;
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
  ASSERT_EQ(0, lchown(path.c_str(), owner, owner)) << path;
}

void folder(const std::string& path, mode_t mode, uid_t owner) {
  ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << path;
  ASSERT_EQ(0, chown(path.c_str(), owner, owner)) << path;
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

// Entries of the folder at `path`, "." and ".." left out; -1 when it
// cannot be read.
int entriesIn(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const struct dirent* entry = readdir(dir)) n += entry->d_name[0] == '.' ? 0 : 1;
  closedir(dir);
  return n;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += escapeForTerminal(line) + "\n";
  return text;
}

TEST(QxRestoreAgain, RunsAgainIntoTheFolderItRestoredIntoAfterItEndedOrWasInterrupted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to other accounts";
  qxtest::TempDir work;
  // A /home: alice's private folder, bob's, a set-group-id folder of root's
  // its group shares, a file of root's.
  const std::string source = work.file("home");
  constexpr int kFiles = 300;
  folder(source, 0755, 0);
  folder(source + "/alice", 0700, kAlice);
  for (int i = 0; i < kFiles; ++i) put(source + "/alice/f" + std::to_string(i), "alice's " + std::to_string(i), 0600, kAlice);
  folder(source + "/alice/docs", 0750, kAlice);
  put(source + "/alice/docs/letter", "dear bob\n", 0640, kAlice);
  folder(source + "/bob", 0711, kBob);
  put(source + "/bob/note", "bob's\n", 0600, kBob);
  folder(source + "/shared", 02775, 0);
  put(source + "/shared/plan", "ours\n", 0664, 0);
  put(source + "/readme", "root's\n", 0644, 0);
  if (HasFatalFailure()) return;
  qxtest::BackupRoot root(1);
  const uint64_t jobId = 9301;
  backUp(source, jobId);
  if (HasFatalFailure()) return;

  // Restored, and restored again into the same folder.
  const std::string into = work.file("restored");
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("restore " + std::to_string(pass));
    const qxtest::ProgramRun run = restore(jobId, into);
    EXPECT_TRUE(run.exited && run.status == 0) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("; 0 not restored")) << run.output;
    EXPECT_EQ("", joined(qxtest::restoredTreeDifferences(source, into + source)));
  }

  // Ctrl-C half-way, once alice's folder is hers and holds some of her
  // files; then run again.
  const std::string again = work.file("again");
  root.setKnobs("qxrestore.copy.delayMs = 10\n");
  {
    qxtest::RunningProgram stopped(qxtest::binDir() + "/qxrestore", restoreArgs(jobId, again));
    int files = 0;
    for (int tries = 0; tries < 6000 && (files = entriesIn(again + source + "/alice")) < kFiles / 4; ++tries)
      usleep(10000);
    ASSERT_GE(files, kFiles / 4);
    ASSERT_EQ(0, kill(stopped.pid(), SIGINT));
    const qxtest::ProgramRun run = stopped.wait(120);
    EXPECT_TRUE(run.exited && run.status == 130) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("the folders made were given their owners, modes and times"))
        << run.output;
    struct stat st;
    ASSERT_EQ(0, lstat((again + source + "/alice").c_str(), &st));
    EXPECT_EQ(kAlice, st.st_uid) << "given to her at the interrupt";
    EXPECT_LT(entriesIn(again + source + "/alice"), kFiles) << "stopped half-way";
  }
  root.setKnobs("");
  qxtest::ProgramRun run = restore(jobId, again);
  EXPECT_TRUE(run.exited && run.status == 0) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("; 0 not restored")) << run.output;
  EXPECT_EQ("", joined(qxtest::restoredTreeDifferences(source, again + source)));

  // What the archive does not give: bob's folder now alice's, alice's open
  // to any user. Neither is written in; the rest is restored.
  const std::string bob = into + source + "/bob", alice = into + source + "/alice";
  ASSERT_EQ(0, chown(bob.c_str(), kAlice, kAlice));
  ASSERT_EQ(0, chmod(alice.c_str(), 0777));
  ASSERT_EQ(0, unlink((bob + "/note").c_str()));
  ASSERT_EQ(0, unlink((alice + "/f0").c_str()));
  run = restore(jobId, into);
  EXPECT_TRUE(run.exited && run.status == 1) << run.output;
  for (const std::string& refused :
       {"the folder " + bob + " is owned by " + qxtest::account(kAlice), "the folder " + alice + " may be written by any user"})
    EXPECT_NE(std::string::npos, run.output.find(refused)) << refused << "\n" << run.output;
  struct stat st;
  EXPECT_NE(0, lstat((bob + "/note").c_str(), &st));
  EXPECT_NE(0, lstat((alice + "/f0").c_str(), &st));
  ASSERT_EQ(0, lstat(alice.c_str(), &st));
  EXPECT_EQ(0777u, st.st_mode & 07777u) << "a folder refused is not changed";
}

// A folder restored into beneath another account's folder is refused
// untouched; one whose folder above is moved while the restore runs ends
// saying so, not 0.
TEST(QxRestoreAgain, TheFolderRestoredIntoIsJudgedFromTheRootAndAMoveAboveItIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder to another account";
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  ASSERT_EQ(0, qx::makeDirs(source));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, qx::replaceFile(source + "/f" + std::to_string(i), "file\n"));
  qxtest::BackupRoot root(1);
  const uint64_t jobId = 9302;
  backUp(source, jobId);
  if (HasFatalFailure()) return;
  const std::string above = work.file("A");
  folder(above, 0755, kAlice);
  folder(above + "/sub", 0755, 0);
  const std::string into = above + "/sub/out";
  qxtest::ProgramRun run = restore(jobId, into);
  EXPECT_TRUE(run.exited && run.status == 2) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("cannot restore into " + into + ": the folder ")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("/A is owned by " + qxtest::account(kAlice))) << run.output;
  EXPECT_EQ(0, entriesIn(above + "/sub"));

  ASSERT_EQ(0, chown(above.c_str(), 0, 0));
  root.setKnobs("qxrestore.copy.delayMs = 20\n");
  qxtest::RunningProgram moved(qxtest::binDir() + "/qxrestore", restoreArgs(jobId, into));
  for (int tries = 0; tries < 6000 && entriesIn(into + source) < 10; ++tries) usleep(10000);
  ASSERT_EQ(0, rename((above + "/sub").c_str(), (above + "/sub.moved").c_str()));
  run = moved.wait(120);
  EXPECT_TRUE(run.exited && run.status == 1) << run.output;
  EXPECT_NE(std::string::npos, run.output.find(into + " no longer names the folder restored into: it, or a folder above "
                                                       "it, was moved"))
      << run.output;
  EXPECT_EQ(100, entriesIn(above + "/sub.moved/out" + source)) << "restored where it was moved";
}

// Makes a chain of `depth` folders beneath `top`, each with a file.
void makeChain(const std::string& top, int depth) {
  ASSERT_EQ(0, mkdir(top.c_str(), 0755));
  int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(0, mkdirat(dir, "d", 0755));
    const int next = openat(dir, "d", O_RDONLY | O_DIRECTORY);
    const int fd = openat(next, "f", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    close(dir);
    dir = next;
  }
  close(dir);
}

// The files a restore of a chain of folders opens grow with its depth,
// not with its square: each folder is reached from one held.
TEST(QxRestoreAgain, AChainOfFoldersCostsOpensInProportionToItsDepth) {
  qxtest::TempDir work;
  qxtest::BackupRoot root(1);
  long long opens[2] = {0, 0};
  const int depths[2] = {200, 400};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(depths[i]);
    const std::string source = work.file("chain" + std::to_string(depths[i]));
    makeChain(source, depths[i]);
    if (HasFatalFailure()) return;
    const uint64_t jobId = 9310 + static_cast<uint64_t>(i);
    backUp(source, jobId);
    if (HasFatalFailure()) return;
    const std::string trace = work.file("trace" + std::to_string(i));
    const std::string into = work.file("restored" + std::to_string(i));
    std::vector<std::string> args = {"-f", "-e", "trace=open,openat,openat2", "-o", trace, qxtest::binDir() + "/qxrestore"};
    const std::vector<std::string> rest = restoreArgs(jobId, into);
    args.insert(args.end(), rest.begin(), rest.end());
    const qxtest::ProgramRun run = qxtest::runProgram("/usr/bin/strace", args, 300);
    ASSERT_TRUE(run.exited && run.status == 0) << run.output;
    std::string text;
    ASSERT_TRUE(qx::readFile(trace, text));
    for (size_t at = 0; (at = text.find("open", at)) != std::string::npos; at = text.find('\n', at)) ++opens[i];
  }
  EXPECT_LE(opens[1] * 10, opens[0] * 22) << opens[0] << " opens at depth 200, " << opens[1] << " at 400";
}

}  // namespace
