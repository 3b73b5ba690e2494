// qxrestore after a real backup: the tree comes back entry for entry (type,
// mode, owner, size, holes, link target, hard-link groups, modification
// time, contents), a link planted in the target never leads it outside, and
// an item the archive holds cut short or damaged is named while the rest
// comes back.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "restored_tree.h"
#include "run_lock_holder.h"
#include "qx/frame.h"
#include "qx/job_run.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/scan.h"
#include "qx/strings.h"

namespace {

// Backs `source` up as job `jobId` with two streams (a failed job fails the
// test).
void backUp(const std::string& source, uint64_t jobId) {
  const qx::ScanSummary scanned = e2e::scan(source, 2);
  const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(jobId, 2, scanned), 300);
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;
}

qxtest::ProgramRun restore(uint64_t jobId, const std::string& into, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"--job", std::to_string(jobId)};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(into);
  return qxtest::runProgram(qxtest::binDir() + "/qxrestore", args, 300);
}

// Every difference between the tree at `source` and the tree restored at
// `restored` (qxtest::restoredTreeDifferences).
std::vector<std::string> differences(const std::string& source, const std::string& restored) {
  return qxtest::restoredTreeDifferences(source, restored);
}

std::string contentsOf(const std::string& path) {
  std::string text;
  qx::readFile(path, text);
  return text;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += escapeForTerminal(line) + "\n";
  return text;
}

// Makes `names` levels of folders beneath `top`, walking by descriptor (the
// path soon outgrows what one call takes), and a file at the bottom.
void makeDeep(const std::string& top, int levels, const std::string& name) {
  int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (int level = 0; level < levels; ++level) {
    const std::string part = name + std::to_string(level);
    ASSERT_EQ(0, mkdirat(dir, part.c_str(), 0755));
    const int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY);
    close(dir);
    ASSERT_GE(next, 0);
    dir = next;
  }
  const int fd = openat(dir, "bottom", O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(6, write(fd, "bottom", 6));
  close(fd);
  close(dir);
}

void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(contents.size()), write(fd, contents.data(), contents.size()));
  ASSERT_EQ(0, fchmod(fd, mode));
  close(fd);
}

struct Tree {
  const char* what;
  std::function<void(const std::string&)> make;
};

TEST(QxRestore, RoundTripGivesEveryTreeBackEntryForEntry) {
  const std::vector<Tree> trees = {
      {"the sample tree (every kind of entry)", [](const std::string& dir) { ASSERT_EQ("", qx::makeSampleTree(dir)); }},
      {"odd names: line feeds, bytes that are not UTF-8, 255-byte names, 200 levels, paths over 4,096 bytes",
       [](const std::string& dir) {
         ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
         writeFile(dir + "/line\nfeed", "a line feed in the name\n");
         writeFile(dir + "/latin-\xe9\xff", "not UTF-8\n", 0600);
         ASSERT_EQ(0, mkdir((dir + "/" + std::string(255, 'd')).c_str(), 0700));
         writeFile(dir + "/" + std::string(255, 'd') + "/" + std::string(255, 'f'), "a 255-byte name\n");
         makeDeep(dir, 200, std::string(20, 'l'));
       }},
      {"a 1 TiB sparse file", [](const std::string& dir) {
         ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
         const int fd = open((dir + "/sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(5, pwrite(fd, "start", 5, 0));
         ASSERT_EQ(6, pwrite(fd, "middle", 6, 1LL << 39));
         ASSERT_EQ(3, pwrite(fd, "end", 3, (1LL << 40) - 3));
         close(fd);
       }},
      {"hard links across folders", [](const std::string& dir) {
         ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
         ASSERT_EQ(0, mkdir((dir + "/one").c_str(), 0755));
         ASSERT_EQ(0, mkdir((dir + "/two").c_str(), 0711));
         writeFile(dir + "/one/file", "one file, three names\n", 0640);
         ASSERT_EQ(0, link((dir + "/one/file").c_str(), (dir + "/two/same").c_str()));
         ASSERT_EQ(0, link((dir + "/one/file").c_str(), (dir + "/two/again").c_str()));
         writeFile(dir + "/one/other", "a file of its own\n");
       }},
  };
  uint64_t jobId = 8100;
  for (const Tree& tree : trees) {
    SCOPED_TRACE(tree.what);
    qxtest::TempDir work;
    const std::string source = work.file("tree");
    tree.make(source);
    if (HasFatalFailure()) return;
    qxtest::BackupRoot root(2);
    backUp(source, ++jobId);
    if (HasFatalFailure()) return;
    const std::string into = work.file("restored");  // made by the restore
    const qxtest::ProgramRun run = restore(jobId, into);
    EXPECT_TRUE(run.exited && run.status == 0) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("; 0 not restored")) << run.output;
    EXPECT_EQ("", joined(differences(source, into + source)));
  }
}

// A link planted in the target where a folder of the tree goes, at every
// depth, or where a file goes: nothing outside the target changes; the
// items beneath a planted folder link are named and the rest restored.
TEST(QxRestore, LinksPlantedInTheTargetNeverLeadOutside) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  ASSERT_EQ(0, qx::makeDirs(source + "/a/b/c"));
  writeFile(source + "/a/b/c/file", "deep\n");
  writeFile(source + "/top", "top\n");
  qxtest::BackupRoot root(2);
  backUp(source, 8201);
  if (HasFatalFailure()) return;
  const std::string outside = work.file("outside");
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  writeFile(outside + "/top", "outside, untouched\n");
  writeFile(outside + "/file", "outside, untouched\n");
  const std::vector<std::string> before = e2e::stateOf(outside);

  // Every folder on the way: those the job holds no item of (the tree's
  // own folders) and its folders; and each file.
  std::vector<std::string> planted;
  for (size_t slash = source.find('/', 1); slash != std::string::npos; slash = source.find('/', slash + 1))
    planted.push_back(source.substr(0, slash));
  for (const char* part : {"", "/a", "/a/b", "/a/b/c", "/top", "/a/b/c/file"}) planted.push_back(source + part);
  size_t n = 0;
  for (const std::string& where : planted) {
    SCOPED_TRACE(where);
    const std::string into = work.file("into" + std::to_string(++n));
    const std::string link = into + where;
    ASSERT_EQ(0, qx::makeDirs(link.substr(0, link.rfind('/'))));
    const bool file = where == source + "/top" || where == source + "/a/b/c/file";
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, symlink(file ? (outside + where.substr(where.rfind('/'))).c_str() : outside.c_str(), link.c_str()));
    const qxtest::ProgramRun run = restore(8201, into);
    EXPECT_EQ(before, e2e::stateOf(outside));
    EXPECT_EQ("outside, untouched\n", contentsOf(outside + "/top"));
    EXPECT_EQ("outside, untouched\n", contentsOf(outside + "/file"));
    // A link at a file's name is replaced by the file, never written
    // through; one where a folder goes is replaced by the folder before
    // anything is made beneath it, never passed through.
    EXPECT_TRUE(run.exited && run.status == 0) << run.output;
    EXPECT_EQ("", joined(differences(source, into + source)));
  }
  // Only what is at or beneath a path asked for.
  const std::string part = work.file("part");
  const qxtest::ProgramRun some = restore(8201, part, {"--path", source + "/a/b/"});
  EXPECT_TRUE(some.exited && some.status == 0) << some.output;
  EXPECT_EQ("deep\n", contentsOf(part + source + "/a/b/c/file"));
  struct stat st;
  EXPECT_NE(0, lstat((part + source + "/top").c_str(), &st));
  EXPECT_NE(std::string::npos, some.output.find("restored 3 of the 3 items")) << some.output;
  // A path beside it that holds nothing (mistyped) is named, exit 1.
  const std::string mistyped = work.file("mistyped");
  const qxtest::ProgramRun typo = restore(8201, mistyped, {"--path", source + "/a/b", "--path", source + "/a/bb"});
  EXPECT_TRUE(typo.exited && typo.status == 1) << typo.output;
  EXPECT_EQ("deep\n", contentsOf(mistyped + source + "/a/b/c/file"));
  EXPECT_NE(std::string::npos,
            typo.output.find("job 8201 holds no item at " + source + "/a/bb: nothing restored from it"))
      << typo.output;
  // A path the job holds nothing at restores nothing, and leaves no folder.
  const std::string none = work.file("none");
  const qxtest::ProgramRun nothing = restore(8201, none, {"--path", "/nonexistent"});
  EXPECT_TRUE(nothing.exited && nothing.status == 2) << nothing.output;
  EXPECT_NE(0, lstat(none.c_str(), &st)) << "the folder the restore made is left";
  // Nor is anything made inside the platform root.
  const std::vector<std::string> rootBefore = e2e::stateOf(root.path());
  const qxtest::ProgramRun inside = restore(8201, root.path() + "/inside");
  EXPECT_TRUE(inside.exited && inside.status == 2) << inside.output;
  EXPECT_NE(std::string::npos, inside.output.find("is inside the platform root")) << inside.output;
  EXPECT_EQ(rootBefore, e2e::stateOf(root.path()));
}

// The frames of the archive file at `path`, as (offset, header).
std::vector<std::pair<size_t, qx::QxFrameHeader_t>> framesOf(const std::string& bytes) {
  std::vector<std::pair<size_t, qx::QxFrameHeader_t>> frames;
  for (size_t at = 0; at + sizeof(qx::QxFrameHeader_t) <= bytes.size();) {
    qx::QxFrameHeader_t h;
    memcpy(&h, bytes.data() + at, sizeof h);
    frames.emplace_back(at, h);
    at += sizeof h + h.length;
  }
  return frames;
}

// An item the archive holds cut short (its file cut in its data) or
// damaged (its data record retyped, so it carries less than its size) is
// named; every other item comes back, and the exit status is 1.
TEST(QxRestore, ItemCutOrDamagedInTheArchiveIsNamedAndTheRestRestored) {
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "damaged");
    qxtest::TempDir work;
    const std::string source = work.file("tree");
    ASSERT_EQ(0, mkdir(source.c_str(), 0755));
    for (const char* name : {"a", "b", "c", "d"}) writeFile(source + "/" + name, std::string(300000, name[0]));
    qxtest::BackupRoot root(1);
    const qx::ScanSummary scanned = e2e::scan(source, 1);
    const qxtest::ProgramRun job = qxtest::runHost(e2e::parentArgs(8300 + cut, 1, scanned), 120);
    ASSERT_TRUE(job.exited && job.status == 0) << job.output;
    const std::string archive = qx::archiveFilePath(1);
    std::string bytes = contentsOf(archive);
    const auto frames = framesOf(bytes);
    // The last file sent: its data record.
    size_t header = 0, data = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].second.kind != qx::QX_FRAME_BUFFER) continue;
      if (frames[i].second.type == qx::kItemHeader) header = i;
      if (frames[i].second.type == qx::kItemData) data = i;
    }
    ASSERT_GT(data, header);
    const std::vector<qx::ArchiveItem> items = qxtest::readItems(archive);
    std::string victim;
    for (const qx::ArchiveItem& item : items)
      if (item.record == header) victim = item.name;
    ASSERT_FALSE(victim.empty());
    if (cut) {
      bytes.resize(frames[data].first + sizeof(qx::QxFrameHeader_t) + 100);
    } else {
      qx::QxFrameHeader_t h = frames[data].second;
      h.type = qx::kItemMetadata;
      memcpy(&bytes[frames[data].first], &h, sizeof h);
    }
    ASSERT_EQ(0, qx::replaceFile(archive, bytes));
    const std::string into = work.file("restored");
    const qxtest::ProgramRun run = restore(8300 + cut, into);
    EXPECT_TRUE(run.exited && run.status == 1) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(victim + ": not restored: " +
                                                 (cut ? "the archive holds it cut short" : "damaged in the archive")))
        << run.output;
    struct stat st;
    EXPECT_NE(0, lstat((into + victim).c_str(), &st)) << "nothing of it is left";
    for (const char* name : {"a", "b", "c", "d"}) {
      const std::string path = source + "/" + name;
      if (path != victim) {
        EXPECT_EQ(std::string(300000, name[0]), contentsOf(into + path)) << path;
      }
    }
    // The summary counts the data of the three files restored, none of the
    // one given up.
    EXPECT_NE(std::string::npos, run.output.find("3 files (0.9 MB of data")) << run.output;
  }
}

// A restore of a job that still runs restores what the job archived so far
// and says so, first and last, with the command that tells when the job has
// ended, which runs as printed; it ends 1: the job may hold more later.
TEST(QxRestore, AJobStillRunningIsSaidToBeWithTheCommandThatTellsWhenItEnds) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  ASSERT_EQ(0, mkdir(source.c_str(), 0755));
  writeFile(source + "/a", "a");
  qxtest::BackupRoot root(1);
  const uint64_t job = 8310;
  backUp(source, job);
  qxtest::ProgramRun run;
  {
    // A process that runs the job again: it holds its run lock and checked in.
    qxtest::RunLockHolder holder(
        job, [&] { return qx::journal(job, "checkIn", {{"name", "merrowParent_8310"}}) == 0; });
    ASSERT_TRUE(holder.holds());
    run = restore(job, work.file("restored"));
  }
  EXPECT_TRUE(run.exited && run.status == 1) << run.output;
  EXPECT_EQ("a", contentsOf(work.file("restored") + source + "/a"));
  EXPECT_EQ(0u, run.output.find("qxrestore: job 8310 has not reported its end yet (process ")) << run.output;
  const std::string told = "job 8310 was still running: ";
  EXPECT_NE(std::string::npos, run.output.find(told)) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("\nqxrestore: job 8310 had not ended when it was read: its archive "
                                               "holds 2 items; "))
      << run.output;
  const std::string lead = "(it tells when: ";
  const size_t at = run.output.find(lead);
  ASSERT_NE(std::string::npos, at) << run.output;
  const size_t from = at + lead.size();
  const std::string command = run.output.substr(from, run.output.find(")\n", from) - from);
  const qxtest::ProgramRun outcome = qxtest::runProgram("/bin/sh", {"-c", "cd / && " + command}, 60);
  EXPECT_TRUE(outcome.exited && outcome.status == 1) << command << "\n" << outcome.output;
  EXPECT_EQ(0u, outcome.output.find("job 8310 FAILED: its processes ended without reporting its end"))
      << command << "\n" << outcome.output;
}

// What a person gets wrong is said before anything is made or read.
TEST(QxRestore, BadCommandLinesAndRootsAreRefusedBeforeAnythingIsMade) {
  qxtest::TempDir work;
  qxtest::BackupRoot root(1);
  const std::string into = work.file("never");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--job", "x", into}, 2, "a job is a whole number"},
      {{"--job", "1"}, 2, "no folder named"},
      {{into}, 2, "--job JOB is needed"},
      {{"--job", "1", "--path", "relative", into}, 2, "--path takes an absolute path"},
      {{"--job", "1", "--bogus", into}, 2, "unknown option --bogus"},
      {{"--job", "1", into, "second"}, 2, "one folder to restore into only"},
      {{"--job", "77", into}, 2, "job 77 has no archive file"},
      {{"--job", "77", into}, 2, "qxdump --jobs)"},
  };
  for (const Case& c : cases) {
    const qxtest::ProgramRun run = qxtest::runProgram(qxtest::binDir() + "/qxrestore", c.args, 60);
    EXPECT_TRUE(run.exited && run.status == c.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(c.says)) << run.output;
    struct stat st;
    EXPECT_NE(0, lstat(into.c_str(), &st));
  }
  const qxtest::ProgramRun help = qxtest::runProgram(qxtest::binDir() + "/qxrestore", {"--help"}, 60);
  EXPECT_TRUE(help.exited && help.status == 0 && help.output.find("usage: qxrestore") != std::string::npos)
      << help.output;
  // A root others may use is refused as every program refuses it.
  ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
  const qxtest::ProgramRun loose = restore(1, into);
  EXPECT_TRUE(loose.exited && loose.status == 2) << loose.output;
  EXPECT_NE(std::string::npos, loose.output.find("chmod")) << loose.output;
  struct stat st;
  EXPECT_NE(0, lstat(into.c_str(), &st));
}

const uid_t kNobody = 65534;

// A restore as root into a folder another account owns or may write would
// make root's files where that account can move, swap or link them: the
// target is refused untouched, with a command that restores into a new
// folder of the restorer's own, and that command works as printed. A folder
// of another account's met beneath the target is not entered: what lies
// beneath it is named, the rest restored.
TEST(QxRestore, FolderAnotherAccountMayWriteIsRefusedWithACommandThatWorks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder to another account";
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  ASSERT_EQ(0, qx::makeDirs(source + "/sub"));
  writeFile(source + "/sub/file", "beneath\n");
  writeFile(source + "/top", "top\n");
  qxtest::BackupRoot root(1);
  backUp(source, 8401);
  if (HasFatalFailure()) return;
  // The restorer's home, where the command printed restores.
  const std::string home = work.file("home");
  ASSERT_EQ(0, mkdir(home.c_str(), 0700));
  const qxtest::EnvSetting homeSetting("HOME", home);
  struct Target {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* says;
  };
  const std::vector<Target> targets = {
      {"nobody's own", kNobody, kNobody, 0755, "is owned by"},
      {"root's, any user may write", 0, 0, 0777, "may be written by any user"},
      {"root's, sticky, any user may write", 0, 0, 01777, "may be written by any user"},
      {"root's, nobody's group may write", 0, kNobody, 0775, "may be written by group"},
  };
  std::string command;
  for (const Target& t : targets) {
    SCOPED_TRACE(t.what);
    const std::string into = work.file(std::string("into-") + std::to_string(&t - targets.data()));
    ASSERT_EQ(0, mkdir(into.c_str(), 0700));
    ASSERT_EQ(0, chown(into.c_str(), t.owner, t.group));
    ASSERT_EQ(0, chmod(into.c_str(), t.mode));
    const std::vector<std::string> before = e2e::stateOf(into);
    const qxtest::ProgramRun run = restore(8401, into);
    EXPECT_TRUE(run.exited && run.status == 2) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("cannot restore into " + into + ": the folder " + into + " " + t.says))
        << run.output;
    EXPECT_EQ(before, e2e::stateOf(into)) << "nothing is made in it";
    const std::string::size_type at = run.output.find("restore into a new folder of your own: ");
    ASSERT_NE(std::string::npos, at) << run.output;
    command = run.output.substr(at + 39, run.output.find('\n', at) - at - 39);
  }
  // The command printed, pasted: a new folder in the restorer's home.
  const qxtest::ProgramRun again = qxtest::runProgram("/bin/sh", {"-c", command}, 300);
  EXPECT_TRUE(again.exited && again.status == 0) << command << "\n" << again.output;
  EXPECT_EQ("", joined(differences(source, home + "/job8401-restored" + source)));

  // A folder of nobody's on the way, beneath a target of root's.
  const std::string into = work.file("inner");
  const std::string foreign = into + source + "/sub";
  ASSERT_EQ(0, qx::makeDirs(foreign));
  ASSERT_EQ(0, chown(foreign.c_str(), kNobody, kNobody));
  const std::vector<std::string> before = e2e::stateOf(foreign);
  const qxtest::ProgramRun run = restore(8401, into);
  EXPECT_TRUE(run.exited && run.status == 1) << run.output;
  EXPECT_NE(std::string::npos, run.output.find(source + "/sub/file: not restored: cannot be made: the folder " +
                                               into + "/" + source.substr(1) + "/sub is owned by"))
      << run.output;
  EXPECT_NE(std::string::npos, run.output.find("restore into a new folder of your own: ")) << run.output;
  EXPECT_EQ(before, e2e::stateOf(foreign)) << "nothing is made in nobody's folder";
  EXPECT_EQ("top\n", contentsOf(into + source + "/top"));

  // A new target in a folder of nobody's, who could move it away and put
  // a folder of its own at its name: refused, the target not made.
  const std::string theirs = work.file("theirs");
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  ASSERT_EQ(0, chown(theirs.c_str(), kNobody, kNobody));
  const qxtest::ProgramRun inTheirs = restore(8401, theirs + "/new");
  EXPECT_TRUE(inTheirs.exited && inTheirs.status == 2) << inTheirs.output;
  EXPECT_NE(std::string::npos, inTheirs.output.find("the folder " + theirs + " is owned by")) << inTheirs.output;
  EXPECT_NE(0, access((theirs + "/new").c_str(), F_OK)) << "the target is not made";

  // A link of nobody's at the target's name, in a sticky folder of root's
  // any user may write (as /tmp): refused as a link, with the command.
  const std::string sticky = work.file("sticky");
  ASSERT_EQ(0, mkdir(sticky.c_str(), 01777));
  ASSERT_EQ(0, chmod(sticky.c_str(), 01777));
  ASSERT_EQ(0, symlink(theirs.c_str(), (sticky + "/new").c_str()));
  ASSERT_EQ(0, lchown((sticky + "/new").c_str(), kNobody, kNobody));
  const qxtest::ProgramRun atLink = restore(8401, sticky + "/new");
  EXPECT_TRUE(atLink.exited && atLink.status == 2) << atLink.output;
  EXPECT_NE(std::string::npos, atLink.output.find("cannot hold the folder " + sticky + "/new: it is a symbolic link"))
      << atLink.output;
  EXPECT_NE(std::string::npos, atLink.output.find("restore into a new folder of your own: ")) << atLink.output;
  EXPECT_NE(0, access((theirs + "/tmp").c_str(), F_OK)) << "nothing is made through the link";
}

// Replaces every `from` in `bytes` by `to`, of the same length; the count.
size_t replaceAll(std::string& bytes, const std::string& from, const std::string& to) {
  size_t n = 0;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()), ++n)
    bytes.replace(at, from.size(), to);
  return n;
}

// An archive whose names were edited to hold a NUL byte, a ".." or an empty
// component (a path of 1,024 bytes or more is read by its length, so a NUL
// can stand inside it): each such item is refused and named, the others
// come back, and nothing is made outside the target, however many levels
// the names would climb.
TEST(QxRestore, NamesWithANulDotDotOrEmptyComponentAreRefusedAndNamed) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  const std::string into = work.file("restored");
  // Deep enough that the edited names are read from the item's metadata,
  // and that climbing them from the restored tree would reach `work`.
  std::string deep = source;
  for (const char c : {'a', 'b', 'c', 'd', 'e'}) deep += "/" + std::string(250, c);
  const size_t climb = static_cast<size_t>(std::count(deep.begin(), deep.end(), '/')) + 1;
  struct Edit {
    std::string marker, replacement, says;
  };
  const std::vector<Edit> edits = {
      {std::string("\x01\x02\x03", 3), std::string("..\0", 3), "its name holds a NUL byte"},
      {"\x01\x04", "..", "its name holds a '.' or '..' component"},
      {"\x01\x05", "//", "its name holds an empty component"},
  };
  ASSERT_EQ(0, qx::makeDirs(deep));
  std::vector<std::string> victims;
  for (const Edit& e : edits) {
    std::string path = deep;
    for (size_t i = 0; i < climb; ++i) path += "/" + e.marker;
    ASSERT_EQ(0, qx::makeDirs(path));
    writeFile(path + "/escaped-" + std::to_string(&e - edits.data()), "must stay inside\n");
    victims.push_back(path);
  }
  writeFile(deep + "/kept", "kept\n");
  qxtest::BackupRoot root(1);
  const qx::ScanSummary scanned = e2e::scan(source, 1);
  const qxtest::ProgramRun job = qxtest::runHost(e2e::parentArgs(8501, 1, scanned), 120);
  ASSERT_TRUE(job.exited && job.status == 0) << job.output;
  const std::string archive = qx::archiveFilePath(1);
  std::string bytes = contentsOf(archive);
  for (const Edit& e : edits) ASSERT_LT(0u, replaceAll(bytes, e.marker, e.replacement));
  ASSERT_EQ(0, qx::replaceFile(archive, bytes));
  const std::vector<std::string> before = e2e::stateOf(work.path());

  const qxtest::ProgramRun run = restore(8501, into);
  EXPECT_TRUE(run.exited && run.status == 1) << run.output;
  for (const Edit& e : edits) EXPECT_NE(std::string::npos, run.output.find(": not restored: " + e.says)) << run.output;
  EXPECT_EQ("kept\n", contentsOf(into + deep + "/kept"));
  // Beside the target, nothing new: the work folder's own line (its size
  // grew by the target's name) and the target's are left out.
  const auto outsideTarget = [&work, &into](std::vector<std::string> state) {
    state.erase(std::remove_if(state.begin(), state.end(),
                               [&](const std::string& line) {
                                 return line.compare(0, into.size(), into) == 0 ||
                                        line.compare(0, work.path().size() + 1, work.path() + " ") == 0;
                               }),
                state.end());
    return state;
  };
  EXPECT_EQ(outsideTarget(before), outsideTarget(e2e::stateOf(work.path()))) << "made outside the target";
}

}  // namespace
