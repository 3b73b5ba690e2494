// Object-store migration jobs ("-emg") end to end: real workers read their
// collect files through the collect-file reader and list what they backed
// up; after the job exactly those items are deleted, and only while they are
// what was backed up.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CFileReader.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "MerrowUNIX.h"
#include "archive_reader.h"
#include "backup_job.h"
#include "marker_files.h"
#include "plfsBackupArgs.h"
#include "private_tmp.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/scan.h"
#include "qx/subclient.h"
#include "whole_second_fs.h"

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The collect directory of an object-store migration job: a directory of
// the job below the subclient's.
std::string collectDir(uint64_t jobId) {
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  const std::string dir = std::string(files.subclientDir) + "/" + std::to_string(jobId);
  mkdir(dir.c_str(), 0755);
  return dir;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A tree whose names a list reader could get wrong: the paths in the order
// a scan lists them, folders first.
struct Tree {
  qxtest::TempDir dir;
  std::vector<std::string> paths;
  Tree() {
    // Reached without a symbolic link, as the deletion wants it.
    char* real = realpath(dir.path().c_str(), nullptr);
    const std::string root = std::string(real) + "/src";
    free(real);
    mkdir(root.c_str(), 0755);
    mkdir((root + "/dir").c_str(), 0755);
    paths = {root, root + "/dir", root + "/dir/f1", root + "/f2", root + "/name with %41", root + "/trail ",
             root + "/line\nfeed"};
    for (size_t i = 2; i < paths.size(); ++i) qxtest::writeText(paths[i], "content of " + paths[i]);
  }
  // The reader's line of a path: a directory marker, then the entry.
  static std::string line(const std::string& path) {
    struct stat st;
    const bool directory = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return (directory ? "D??" : "???") + qxtest::collectEntry(path) + "\n";
  }
  // Writes the paths over `files` collect files of job `jobId`, in turn;
  // with `deleted`, the first also records that path as deleted.
  void writeCollectFiles(uint64_t jobId, int files, const std::string& deleted = "") const {
    std::vector<std::string> texts(static_cast<size_t>(files));
    if (!deleted.empty()) texts[0] += "??d" + qxtest::collectEntry(deleted) + "\n";
    for (size_t i = 0; i < paths.size(); ++i) texts[i % texts.size()] += line(paths[i]);
    for (int n = 1; n <= files; ++n)
      qxtest::writeText(collectDir(jobId) + "/CollectTot" + std::to_string(n) + ".qxf", texts[static_cast<size_t>(n - 1)]);
  }
};

// The job's results lines that report an item kept after its backup.
std::vector<std::string> keptItems(uint64_t jobId) {
  std::vector<std::string> lines, kept;
  qx::readRawResults(2, jobId, 1, lines);
  for (const std::string& line : lines)
    if (line.find(" Not deleted after backup: ") != std::string::npos) kept.push_back(line);
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Between the backup and the job's end: the tree's file f2 is written to, and
// its folder "dir" is swapped for a link to a folder outside the tree that
// holds a file f1 as well. Checks, once the job has ended, that neither lost
// anything and that both are reported; every other file is gone.
struct ChangesAfterTheBackup {
  const Tree& tree;
  qxtest::TempDir outside;
  explicit ChangesAfterTheBackup(const Tree& t) : tree(t) {}
  void make() const {
    qxtest::writeText(outside.file("f1"), "outside the tree");
    qxtest::writeText(tree.paths[3], "backed up, then written to");
    ASSERT_EQ(0, rename(tree.paths[1].c_str(), (tree.paths[1] + ".moved").c_str()));
    ASSERT_EQ(0, symlink(outside.path().c_str(), tree.paths[1].c_str()));
  }
  void check(uint64_t jobId) const {
    EXPECT_EQ("backed up, then written to", qxtest::readText(tree.paths[3]));
    EXPECT_EQ("outside the tree", qxtest::readText(outside.file("f1")));
    EXPECT_EQ("content of " + tree.paths[2], qxtest::readText(tree.paths[1] + ".moved/f1"));
    for (size_t i = 4; i < tree.paths.size(); ++i) EXPECT_FALSE(exists(tree.paths[i])) << tree.paths[i];
    EXPECT_EQ(sorted({tree.paths[2] + " Not deleted after backup: a folder on its path is a symbolic link or no folder",
                      tree.paths[3] + " Not deleted after backup: it changed after it was backed up"}),
              keptItems(jobId));
  }
};

std::vector<std::string> archivedNames(uint64_t jobId) {
  std::vector<std::string> names;
  for (const qx::ArchiveItem& item : qxtest::readJobItems(jobId)) names.push_back(item.name);
  std::sort(names.begin(), names.end());
  return names;
}

// The real path of `dir`, which is opened to all: a user's link into it may
// lead to a folder the user could reach.
std::string openToAll(const qxtest::TempDir& dir) {
  EXPECT_EQ(0, chmod(dir.path().c_str(), 0755));
  char* real = realpath(dir.path().c_str(), nullptr);
  const std::string path = real != nullptr ? real : dir.path();
  free(real);
  return path;
}

// The subclient puts back the access and modification times of what it read.
void preserveAccessTimes(const qxtest::BackupRoot& root) {
  root.write("config/app_33.ini",
             "[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\nName = default\nSetATime = true\n"
             "[BackupSet]\nName = defaultBackupSet\n");
}

// Writes the collect file of a one-stream job naming `paths` in order.
void writeCollectFile(uint64_t jobId, const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += Tree::line(path);
  qxtest::writeText(collectDir(jobId) + "/CollectTot1.qxf", text);
}

// The lines of every delete list of job `jobId` in its collect directory:
// the workers' lists and the merged one.
std::vector<std::string> deleteListLines(uint64_t jobId) {
  std::vector<std::string> names, found;
  qx::listDirectory(collectDir(jobId), names);
  const std::string prefix = "DeleteTheseFiles_" + std::to_string(jobId);
  for (const std::string& name : names)
    if (name.compare(0, prefix.size(), prefix) == 0)
      for (const std::string& line : qxtest::lines(qxtest::readText(collectDir(jobId) + "/" + name)))
        found.push_back(name + ": " + line);
  return found;
}

// The statuses the job reported at its completion.
std::vector<std::string> completions(uint64_t jobId) {
  std::vector<std::string> statuses;
  for (const qx::JournalLine& line : qxtest::readJobJournal(jobId))
    if (line.call == "complete") statuses.push_back(line.arg("status"));
  return statuses;
}

// Job `jobId` completed with errors, naming `path` alone among its failures
// (as one the next incremental backup takes again) and in its results with
// `reason`.
void expectNamedAlone(uint64_t jobId, const std::string& path, const std::string& reason) {
  EXPECT_EQ(std::vector<std::string>{"3"}, completions(jobId));
  EXPECT_EQ(std::vector<std::string>{path + ":11"},
            qxtest::lines(qxtest::readText(collectDir(jobId) + "/Failures.qxf")));
  std::vector<std::string> results;
  qx::readRawResults(2, jobId, 1, results);
  EXPECT_EQ(std::vector<std::string>{path + " " + reason}, results);
}

// Whether the log holds a record of level `level` whose message begins
// with `start`.
bool logged(int level, const std::string& start) {
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  for (const qx::LogRecord& r : records)
    if (r.level == level && r.message.compare(0, start.size(), start) == 0) return true;
  return false;
}

using qxtest::logged;

// Rewrites the file at `path` in place with as many bytes of `fill`.
void rewriteInPlace(const std::string& path, char fill) {
  struct stat st;
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  const std::string bytes(static_cast<size_t>(st.st_size), fill);
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(st.st_size, pwrite(fd, bytes.data(), bytes.size(), 0));
  close(fd);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The tick of the clock that stamps files, in nanoseconds.
long long clockTick() {
  struct timespec tick;
  clock_getres(CLOCK_REALTIME_COARSE, &tick);
  return static_cast<long long>(tick.tv_sec) * 1000000000 + tick.tv_nsec;
}

// `t` moved on by `ns` nanoseconds.
struct timespec after(struct timespec t, long long ns) {
  const long long total = t.tv_nsec + ns;
  t.tv_sec += static_cast<time_t>(total / 1000000000);
  t.tv_nsec = static_cast<long>(total % 1000000000);
  return t;
}

// The parent's deletion step of job `jobId`.
CWuError deleteBackedUpFiles(uint64_t jobId) {
  MerrowBase parent;
  std::vector<std::string> args = {"merrow", "-parent", "1", "-a", "2:33", "-j", std::to_string(jobId), "-emg"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  parent.parse_plfs_bkargs(static_cast<int>(argv.size()), argv.data());
  return parent.unixCompanion->DeleteBackedUpFiles(collectDir(jobId));
}

}  // namespace

TEST(MigrationJob, TwoWorkersBackUpEveryItemAndOnlyWhatTheyBackedUpIsDeleted) {
  qxtest::BackupRoot root(2);
  Tree tree;
  qxtest::JobSpec spec;
  spec.jobId = 3201;
  // Deleted when the scan ran, made again since: the job records it as
  // deleted and backs nothing of it up.
  const std::string remade = tree.paths[0] + "/remade";
  tree.writeCollectFiles(spec.jobId, 2, remade);
  qxtest::writeText(remade, "made after the scan");
  spec.streams = 2;
  spec.extra = {"-emg"};
  for (int collect : {1, 2}) {
    const qxtest::WorkerRun run = qxtest::runWorkerProgram(spec, {collect});
    EXPECT_EQ(0, run.program.status) << run.program.output;
    EXPECT_EQ("completed", run.outcome);
  }
  std::vector<std::string> archived = tree.paths;
  archived.push_back(remade);
  EXPECT_EQ(sorted(archived), archivedNames(spec.jobId));

  // Made in a listed folder after the scan: never backed up, so it stays,
  // and its folders with it; that is reported.
  const std::string later = tree.paths[1] + "/later";
  qxtest::writeText(later, "new");
  CWuError error = deleteBackedUpFiles(spec.jobId);
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1627)) << error.AsString();
  for (size_t i = 2; i < tree.paths.size(); ++i) EXPECT_FALSE(exists(tree.paths[i])) << tree.paths[i];
  EXPECT_TRUE(exists(later));
  EXPECT_TRUE(exists(tree.paths[1]));
  EXPECT_TRUE(exists(remade));

  // Once they are gone, deleting again removes the folders and fails
  // nothing.
  unlink(later.c_str());
  unlink(remade.c_str());
  error = deleteBackedUpFiles(spec.jobId);
  EXPECT_FALSE(error.IsError()) << error.AsString();
  EXPECT_FALSE(exists(tree.paths[0]));
}

TEST(MigrationJob, FileGoneBeforeTheBackupFailsTheStreamOnlyWhenENOENTIsReported) {
  for (bool report : {false, true}) {
    SCOPED_TRACE(report ? "ENOENT reported" : "ENOENT ignored");
    qxtest::BackupRoot root;
    if (report) root.write("registry.ini", "[FileSystemAgent]\nsReportFailureOnENOENT = Y\n");
    Tree tree;
    qxtest::JobSpec spec;
    spec.jobId = report ? 3211 : 3212;
    tree.writeCollectFiles(spec.jobId, 1);
    unlink(tree.paths[3].c_str());
    spec.extra = {"-emg"};
    const qxtest::WorkerRun run = qxtest::runWorkerProgram(spec, {1});
    EXPECT_EQ(report ? "failed" : "completed", run.outcome) << run.program.output;
    std::vector<std::string> backedUp = tree.paths;
    backedUp.erase(backedUp.begin() + 3);
    if (!report) {
      EXPECT_EQ(sorted(backedUp), archivedNames(spec.jobId));
    }
  }
}

TEST(MigrationJob, TwoStreamJobThroughTheParentDeletesWhatItBackedUp) {
  for (bool report : {false, true}) {
    SCOPED_TRACE(report ? "a file gone, ENOENT reported" : "every file there");
    qxtest::BackupRoot root(2);
    if (report) root.write("registry.ini", "[FileSystemAgent]\nsReportFailureOnENOENT = Y\n");
    Tree tree;
    qxtest::JobSpec spec;
    spec.jobId = report ? 3222 : 3221;
    tree.writeCollectFiles(spec.jobId, 2);
    if (report) unlink(tree.paths[3].c_str());
    spec.streams = 2;
    // The job manager names the job's collect files: without "-numcol" the
    // parent has none to hand out.
    spec.extra = {"-emg", "-numcol", "2", "-maxcolnum", "2"};
    const qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec), 120);
    if (report) {
      EXPECT_NE(0, run.status) << run.output;
      // A failed job deletes nothing.
      for (size_t i = 0; i < tree.paths.size(); ++i) {
        if (i != 3) {
          EXPECT_TRUE(exists(tree.paths[i])) << tree.paths[i];
        }
      }
      continue;
    }
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_EQ(sorted(tree.paths), archivedNames(spec.jobId));
    for (const std::string& path : tree.paths) EXPECT_FALSE(exists(path)) << path;
    EXPECT_FALSE(deleteBackedUpFiles(spec.jobId).IsError());
  }
}

// A file written to after its backup, and one whose folder was swapped for a
// symbolic link, survive the deletion step and are reported; so with the
// subclient's access-time preservation, where the backup itself touches
// every file it read.
TEST(MigrationJob, FilesChangedOrRelinkedAfterTheirBackupAreNotDeleted) {
  for (bool setATime : {false, true}) {
    SCOPED_TRACE(setATime ? "access times preserved" : "access times left");
    qxtest::BackupRoot root;
    if (setATime) preserveAccessTimes(root);
    Tree tree;
    qxtest::JobSpec spec;
    spec.jobId = setATime ? 3232 : 3231;
    tree.writeCollectFiles(spec.jobId, 1);
    spec.extra = {"-emg"};
    const qxtest::WorkerRun run = qxtest::runWorkerProgram(spec, {1});
    ASSERT_EQ("completed", run.outcome) << run.program.output;
    ASSERT_EQ(sorted(tree.paths), archivedNames(spec.jobId));

    ChangesAfterTheBackup changes(tree);
    changes.make();
    CWuError error = deleteBackedUpFiles(spec.jobId);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1627)) << error.AsString();
    changes.check(spec.jobId);
  }
}

// The same through a whole job: the parent is held at its end, after every
// worker has ended and before it merges the delete lists ("/tmp/
// hold_before_sorting"), while the tree changes.
TEST(MigrationJob, FilesChangedOrRelinkedBeforeTheJobEndAreNotDeleted) {
  QX_REQUIRE_PRIVATE_TMP();
  const char* const hold = "/tmp/hold_before_sorting";
  qxtest::BackupRoot root;
  Tree tree;
  qxtest::JobSpec spec;
  spec.jobId = 3241;
  tree.writeCollectFiles(spec.jobId, 1);
  spec.extra = {"-emg", "-numcol", "1", "-maxcolnum", "1"};
  qxtest::writeText(hold, "");
  struct Unhold {
    const char* path;
    ~Unhold() { unlink(path); }
  } unhold{hold};
  qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", qxtest::parentCommandLine(spec));
  auto held = [] {
    std::vector<qx::LogRecord> records;
    qx::readLog(records);
    for (const qx::LogRecord& r : records)
      if (r.message == "Halting before sorting, remove /tmp/hold_before_sorting to move ahead...") return true;
    return false;
  };
  for (int tries = 0; tries < 1200 && !held(); ++tries) usleep(50000);
  ASSERT_TRUE(held()) << "the job never reached its end";
  ASSERT_EQ(sorted(tree.paths), archivedNames(spec.jobId));

  ChangesAfterTheBackup changes(tree);
  changes.make();
  unlink(hold);
  const qxtest::ProgramRun run = parent.wait(120);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  changes.check(spec.jobId);
}

// A file rewritten in place while the job reads it, its times put back at
// once (the same second, the same modification time), may be archived
// half old and half new: it is named among the job's failures as changed
// while it was read, the job completes with errors, and the file stays
// while the rest goes, with the subclient's access-time preservation as
// without it. The job's worker is held at its second read of the file,
// after the first, while the first 2 KiB it has read are rewritten.
TEST(MigrationJob, FileRewrittenWhileItIsReadIsNamedAmongTheFailuresAndNotDeleted) {
  for (bool setATime : {false, true}) {
    SCOPED_TRACE(setATime ? "access times preserved" : "access times left");
    qxtest::BackupRoot root;
    if (setATime) preserveAccessTimes(root);
    Tree tree;
    const std::string big = tree.paths[0] + "/big";
    const off_t size = 256 * 1024;
    qxtest::writeText(big, std::string(static_cast<size_t>(size), 'a'));
    qxtest::JobSpec spec;
    spec.jobId = setATime ? 3252 : 3251;
    writeCollectFile(spec.jobId, {tree.paths[0], big, tree.paths[3]});
    qxtest::TempDir work;
    const std::string hold = work.file("hold");
    qxtest::writeText(hold, "");
    root.setKnobs("DlpBackupReader::read.hold.nth = 2\nDlpBackupReader::read.hold.while = " + hold + "\n");
    spec.extra = {"-emg", "-numcol", "1", "-maxcolnum", "1"};
    qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", qxtest::parentCommandLine(spec));

    long long position = -1;
    for (int tries = 0; tries < 1200 && position <= 0; ++tries) {
      position = qxtest::readPosition(parent.pid(), big);
      if (position <= 0) usleep(50000);
    }
    ASSERT_GT(position, 0) << "the job never read the file";
    ASSERT_LT(position, size) << "the file was read whole before it could be held";
    struct stat before;
    ASSERT_EQ(0, lstat(big.c_str(), &before));
    qxtest::waitUntilTheClockPasses(before.st_ctim);
    const int fd = open(big.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(2048, pwrite(fd, std::string(2048, 'b').data(), 2048, 0));
    close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, big.c_str(), times, 0));
    unlink(hold.c_str());
    const qxtest::ProgramRun run = parent.wait(120);
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(0, run.status) << run.output;

    ASSERT_TRUE(exists(big));
    const std::string kept = qxtest::readText(big);
    EXPECT_TRUE(kept == std::string(2048, 'b') + std::string(static_cast<size_t>(size) - 2048, 'a'))
        << "the file lost what was written into it";
    EXPECT_FALSE(exists(tree.paths[3]));
    expectNamedAlone(spec.jobId, big, "changed while it was read");
  }
}

// A tree named through a symbolic link that was there at the backup
// ("/data/..." with "/data -> /mnt/vol1") is deleted through it, folders
// and all; once the link leads elsewhere, nothing it leads to is touched.
TEST(MigrationJob, TreeNamedThroughALinkIsDeletedThroughTheSameLinkOnly) {
  for (bool retargeted : {false, true}) {
    SCOPED_TRACE(retargeted ? "the link leads elsewhere since the backup" : "the link as it was");
    qxtest::BackupRoot root;
    qxtest::TempDir dir;
    char* real = realpath(dir.path().c_str(), nullptr);
    const std::string base = real;
    free(real);
    const std::string link = base + "/data";
    for (const char* folder : {"/vol1", "/vol1/src", "/vol1/src/sub", "/vol2", "/vol2/src", "/vol2/src/sub"})
      ASSERT_EQ(0, mkdir((base + folder).c_str(), 0755));
    for (const char* file : {"/src/sub/f1", "/src/f2"}) {
      qxtest::writeText(base + "/vol1" + file, "backed up");
      qxtest::writeText(base + "/vol2" + file, "never backed up");
    }
    ASSERT_EQ(0, symlink("vol1", link.c_str()));
    const std::vector<std::string> paths = {link + "/src", link + "/src/sub", link + "/src/sub/f1", link + "/src/f2"};
    qxtest::JobSpec spec;
    spec.jobId = retargeted ? 3262 : 3261;
    writeCollectFile(spec.jobId, paths);
    spec.extra = {"-emg"};
    const qxtest::WorkerRun run = qxtest::runWorkerProgram(spec, {1});
    ASSERT_EQ("completed", run.outcome) << run.program.output;
    ASSERT_EQ(sorted(paths), archivedNames(spec.jobId));

    if (retargeted) {
      ASSERT_EQ(0, unlink(link.c_str()));
      ASSERT_EQ(0, symlink("vol2", link.c_str()));
    }
    const CWuError error = deleteBackedUpFiles(spec.jobId);
    if (!retargeted) {
      EXPECT_FALSE(error.IsError()) << error.AsString();
      EXPECT_FALSE(exists(base + "/vol1/src"));
      EXPECT_EQ(std::vector<std::string>{}, keptItems(spec.jobId));
    } else {
      EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1627)) << error.AsString();
      std::vector<std::string> kept;
      for (const std::string& path : paths)
        kept.push_back(path + " Not deleted after backup: a folder on its path is a symbolic link or no folder");
      EXPECT_EQ(sorted(kept), keptItems(spec.jobId));
      for (const char* volume : {"/vol1", "/vol2"}) {
        EXPECT_TRUE(exists(base + volume + "/src/sub/f1")) << volume;
        EXPECT_TRUE(exists(base + volume + "/src/f2")) << volume;
      }
    }
    EXPECT_EQ("never backed up", qxtest::readText(base + "/vol2/src/f2"));
  }
}

// A file the job cannot open fails it at that file, which is recorded
// nowhere: no failures-file or results line, no pending cause. Nothing is
// deleted.
TEST(MigrationJob, UnreadableFileFailsTheJobAndDeletesNothing) {
  qxtest::BackupRoot root;
  Tree tree;
  qxtest::JobSpec spec;
  spec.jobId = 3271;
  tree.writeCollectFiles(spec.jobId, 1);
  const std::string unreadable = tree.paths[3];
  root.setKnobs("open_utf.denied = " + unreadable + "\n");
  spec.extra = {"-emg", "-numcol", "1", "-maxcolnum", "1"};
  const qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec), 120);
  EXPECT_EQ(1, run.status) << run.output;

  EXPECT_EQ(std::vector<std::string>{}, qxtest::lines(qxtest::readText(collectDir(spec.jobId) + "/Failures.qxf")));
  std::vector<std::string> results;
  qx::readRawResults(2, spec.jobId, 1, results);
  EXPECT_EQ(std::vector<std::string>{}, results);
  std::vector<std::string> causes, completes;
  for (const qx::JournalLine& line : qxtest::readJobJournal(spec.jobId)) {
    if (line.call == "setPendingCause") causes.push_back(line.arg("code"));
    if (line.call == "complete") completes.push_back(line.arg("status"));
  }
  EXPECT_EQ(std::vector<std::string>{}, causes);
  EXPECT_EQ(std::vector<std::string>{"2"}, completes);
  for (const std::string& path : tree.paths) EXPECT_TRUE(exists(path)) << path;
}

// A user who owns a folder of the tree swaps it, after the scan, for a link
// to a folder of the user's own inside a folder only root may enter, which
// holds a file only root may read. The user could not reach that file, and
// neither does the migration: it stops at the item behind the link, having
// archived nothing behind it, and deletes nothing, that file least of all.
TEST(MigrationJob, FolderSwappedForALinkToWhereItsUserCouldNotGoLosesNothing) {
  const uid_t user = 65534;
  qxtest::BackupRoot root;
  qxtest::TempDir dir;
  // Only the folder "vault" keeps the user out.
  const std::string base = openToAll(dir);
  const std::string source = base + "/src", vault = base + "/vault";
  for (const std::string& folder : {source, source + "/user", vault, vault + "/user"})
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755)) << folder;
  qxtest::writeText(source + "/ok", "plain");
  qxtest::writeText(source + "/user/a", "the user's a");
  qxtest::writeText(vault + "/user/a", "root only a");
  for (const std::string& item : {source + "/user", source + "/user/a", vault + "/user"})
    ASSERT_EQ(0, chown(item.c_str(), user, user)) << item;
  ASSERT_EQ(0, chmod(vault.c_str(), 0700));
  ASSERT_EQ(0, chmod((vault + "/user/a").c_str(), 0600));

  qxtest::JobSpec spec;
  spec.jobId = 3311;
  writeCollectFile(spec.jobId, {source, source + "/ok", source + "/user", source + "/user/a"});
  ASSERT_EQ(0, rename((source + "/user").c_str(), (base + "/user-moved").c_str()));
  ASSERT_EQ(0, symlink((vault + "/user").c_str(), (source + "/user").c_str()));
  ASSERT_EQ(0, lchown((source + "/user").c_str(), user, user));
  spec.extra = {"-emg", "-numcol", "1", "-maxcolnum", "1"};
  const qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec), 120);
  EXPECT_EQ(1, run.status) << run.output;

  for (const qx::ArchiveItem& item : qxtest::readJobItems(spec.jobId))
    EXPECT_EQ(std::string::npos, item.contents().find("root only")) << item.name << " holds root's data";
  EXPECT_EQ(std::vector<std::string>{"2"}, completions(spec.jobId));
  EXPECT_EQ("root only a", qxtest::readText(vault + "/user/a"));
  EXPECT_EQ("plain", qxtest::readText(source + "/ok"));
  EXPECT_EQ("the user's a", qxtest::readText(base + "/user-moved/a"));
}

// A user swaps a folder of the tree, after the scan, for a link to "vol", a
// folder of the user's that the user could reach, holding a folder "sub"
// with a file "f". Beyond the link the job goes only where the user could
// go, and deletes only what the user could remove alone: behind a folder
// only root may enter nothing is archived and the migration fails, deleting
// nothing; a file of root's in root's folder open to all is archived but
// stays, and the results say why; the user's own are archived and deleted.
TEST(MigrationJob, BeyondAUsersLinkTheJobGoesAndDeletesOnlyWhereThatUserCould) {
  const uid_t user = 65534;
  const struct {
    const char* name;
    uid_t owner;  // of "sub" and "f"
    mode_t subMode;
    mode_t fileMode;
    bool archived;                  // and the job completes
    std::vector<std::string> left;  // under the work folder after the job
    std::vector<std::string> kept;  // results lines, without the work folder
  } cases[] = {
      {"a folder only root may enter",
       0,
       0700,
       0600,
       false,
       {"/src", "/src/ok", "/src/user", "/user-moved", "/user-moved/sub", "/user-moved/sub/f", "/vol", "/vol/sub",
        "/vol/sub/f"},
       {}},
      {"root's folder open to all",
       0,
       0755,
       0644,
       true,
       {"/user-moved", "/user-moved/sub", "/user-moved/sub/f", "/vol", "/vol/sub", "/vol/sub/f"},
       {"/src/user/sub/f Not deleted after backup: a folder on its path is a link of user 65534, who may not remove "
        "it"}},
      {"the user's folder",
       user,
       0755,
       0644,
       true,
       {"/user-moved", "/user-moved/sub", "/user-moved/sub/f", "/vol"},
       {}},
  };
  uint64_t jobId = 3312;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::BackupRoot root;
    qxtest::TempDir dir;
    // The user could reach "vol".
    const std::string base = openToAll(dir);
    const std::string source = base + "/src", vol = base + "/vol";
    for (const std::string& folder : {source, source + "/user", source + "/user/sub", vol, vol + "/sub"})
      ASSERT_EQ(0, mkdir(folder.c_str(), 0755)) << folder;
    qxtest::writeText(source + "/ok", "plain");
    qxtest::writeText(source + "/user/sub/f", "the user's f");
    qxtest::writeText(vol + "/sub/f", "vol's f");
    for (const std::string& item : {source + "/user", source + "/user/sub", source + "/user/sub/f", vol})
      ASSERT_EQ(0, chown(item.c_str(), user, user)) << item;
    for (const std::string& item : {vol + "/sub", vol + "/sub/f"})
      ASSERT_EQ(0, chown(item.c_str(), c.owner, c.owner)) << item;
    ASSERT_EQ(0, chmod((vol + "/sub").c_str(), c.subMode));
    ASSERT_EQ(0, chmod((vol + "/sub/f").c_str(), c.fileMode));

    qxtest::JobSpec spec;
    spec.jobId = jobId++;
    writeCollectFile(spec.jobId,
                     {source, source + "/ok", source + "/user", source + "/user/sub", source + "/user/sub/f"});
    ASSERT_EQ(0, rename((source + "/user").c_str(), (base + "/user-moved").c_str()));
    ASSERT_EQ(0, symlink(vol.c_str(), (source + "/user").c_str()));
    ASSERT_EQ(0, lchown((source + "/user").c_str(), user, user));
    spec.extra = {"-emg", "-numcol", "1", "-maxcolnum", "1"};
    const qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec), 120);
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(c.archived ? 0 : 1, run.status) << run.output;

    // The file is archived whole, or the migration stops at it, having
    // archived nothing of it and recording nothing of it.
    const std::vector<qx::ArchiveItem> items = qxtest::readJobItems(spec.jobId);
    const auto f = std::find_if(items.begin(), items.end(),
                                [&](const qx::ArchiveItem& item) { return item.name == source + "/user/sub/f"; });
    std::vector<std::string> results;
    qx::readRawResults(2, spec.jobId, 1, results);
    if (c.archived) {
      ASSERT_NE(items.end(), f);
      EXPECT_EQ(qx::kItemEnd, f->endType);
      EXPECT_EQ("vol's f", f->contents());
    } else {
      EXPECT_EQ(items.end(), f);
      EXPECT_EQ(std::vector<std::string>{"2"}, completions(spec.jobId));
      EXPECT_EQ(std::vector<std::string>{}, results);
    }

    // What is left of the work folder, and the results lines of what the
    // migration kept.
    std::vector<std::string> left;
    for (const std::string& path : qxtest::treePaths(base)) left.push_back(path.substr(base.size()));
    left.erase(left.begin());
    EXPECT_EQ(c.left, left);
    std::vector<std::string> kept;
    for (const std::string& line : c.kept) kept.push_back(base + line);
    EXPECT_EQ(kept, keptItems(spec.jobId));
  }
}

// A migration kept from sending by its own do-not-send marker backs nothing
// up: it completes with errors, no worker lists an item for deletion, and
// the parent deletes nothing and says why.
TEST(MigrationJob, JobKeptFromSendingDeletesNothing) {
  QX_REQUIRE_PRIVATE_TMP();
  qxtest::BackupRoot root(2);
  Tree tree;
  qxtest::JobSpec spec;
  spec.jobId = 3281;
  tree.writeCollectFiles(spec.jobId, 2);
  spec.streams = 2;
  spec.extra = {"-emg", "-numcol", "2", "-maxcolnum", "2"};
  qxtest::plantMarker(MerrowFile::kDoNotSendMarker, qxtest::Planted::kOwnFile, "");
  const qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec), 120);
  unlink(MerrowFile::kDoNotSendMarker);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_EQ(std::vector<std::string>{}, archivedNames(spec.jobId));
  EXPECT_EQ(std::vector<std::string>{"3"}, completions(spec.jobId));
  for (const std::string& path : tree.paths) EXPECT_TRUE(exists(path)) << path;
  EXPECT_EQ(std::vector<std::string>{}, deleteListLines(spec.jobId));
  EXPECT_TRUE(logged(0, "Backed-up files are not deleted: the do-not-send marker kept this job's data from the archive"))
      << run.output;
}

// A migration whose records the parent cannot flush at its completion is
// reported failed: it deletes nothing, keeps the directory-change list the
// next incremental backup works from, the host program ends with a
// non-zero status and qxdump tells the failed flush as the job's cause. The parent reads its knobs at
// its start, while they refuse every flush; its worker, held before it runs
// its program, reads them once they no longer do.
TEST(MigrationJob, JobWhoseRecordsCannotBeFlushedIsReportedFailedAndDeletesNothing) {
  QX_REQUIRE_PRIVATE_TMP();
  const char* const hold = "/tmp/hold_start_child";
  qxtest::BackupRoot root;
  Tree tree;
  qxtest::JobSpec spec;
  spec.jobId = 3291;
  tree.writeCollectFiles(spec.jobId, 1);
  const std::string dirChange = collectDir(spec.jobId) + "/DCTot.qxf";
  qxtest::writeText(dirChange, "previous\n");
  qxtest::writeText(collectDir(spec.jobId) + "/DCTmp.qxf", tree.paths[0] + "\n");
  spec.extra = {"-emg", "-numcol", "1", "-maxcolnum", "1"};
  qxtest::plantMarker(hold, qxtest::Planted::kOwnFile, "");
  struct Unhold {
    const char* path;
    ~Unhold() { unlink(path); }
  } unhold{hold};
  root.setKnobs("sync = refuse\n");
  qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", qxtest::parentCommandLine(spec));
  for (int tries = 0; tries < 1200 && qxtest::childProcesses(parent.pid()).empty(); ++tries) usleep(50000);
  ASSERT_FALSE(qxtest::childProcesses(parent.pid()).empty()) << "the parent started no worker";
  root.setKnobs("");
  unlink(hold);
  const qxtest::ProgramRun run = parent.wait(120);
  ASSERT_TRUE(run.exited) << run.output;

  EXPECT_EQ(sorted(tree.paths), archivedNames(spec.jobId));
  EXPECT_EQ(std::vector<std::string>{"2"}, completions(spec.jobId));
  for (const std::string& path : tree.paths) EXPECT_TRUE(exists(path)) << path;
  EXPECT_EQ("previous\n", qxtest::readText(dirChange));
  EXPECT_EQ(1, run.status) << run.output;
  // Why, where the person who ran it reads it.
  const qxtest::ProgramRun shown =
      qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--job", std::to_string(spec.jobId)}, 60);
  const size_t at = shown.output.find("\n  cause        ");
  ASSERT_NE(std::string::npos, at) << shown.output;
  const std::string line = shown.output.substr(at + 1, shown.output.find('\n', at + 1) - at - 1);
  EXPECT_NE(std::string::npos, line.find("could not be flushed to stable storage")) << line;
}

// On a file system that keeps whole seconds (as ext4 with small inodes and
// many NFS servers do), a file rewritten with as many bytes in the second
// it was written and read in has the size and times the backup saw: the
// job cannot tell it from what it backed up, so it stays, named among the
// job's failures as one that may have changed while it was read (the next
// incremental backup takes it again), and the job completes with errors.
// Such stamps are taken to be two seconds apart (file systems of the FAT
// family step modification times by two): a file changed more than two
// seconds before its read goes as ever. The job's worker is held at its
// read of the next file, once the first was read, while the first is
// rewritten; an attempt in which the clock passed into the next second
// first is made again.
TEST(MigrationJob, FileRewrittenInTheSecondItWasReadInOnWholeSecondTimesIsNotDeleted) {
  qxtest::WholeSecondFileSystem volume;
  if (!volume.active()) GTEST_SKIP() << "no whole-second file system: " << volume.problem();
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    qxtest::BackupRoot root;
    std::string dir = volume.path() + "/" + std::to_string(attempt);
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    char* real = realpath(dir.c_str(), nullptr);  // as the job's descriptors name it
    dir = real;
    free(real);
    const std::string rewritten = dir + "/rewritten", earlier = dir + "/earlier";
    qxtest::writeText(earlier, "changed long before its read");
    struct stat old;
    ASSERT_EQ(0, lstat(earlier.c_str(), &old));
    ASSERT_EQ(0, old.st_mtim.tv_nsec);
    // Three seconds on: `earlier` is then over two seconds old, and the job
    // has the rest of this second.
    qxtest::waitUntilTheClockPasses({old.st_mtim.tv_sec + 2, 999999999});
    // Small enough for a single read.
    qxtest::writeText(rewritten, std::string(100, 'a'));
    struct stat before;
    ASSERT_EQ(0, lstat(rewritten.c_str(), &before));
    qxtest::JobSpec spec;
    spec.jobId = 3281 + static_cast<uint64_t>(attempt);
    writeCollectFile(spec.jobId, {rewritten, earlier});
    qxtest::TempDir work;
    const std::string hold = work.file("hold");
    qxtest::writeText(hold, "");
    root.setKnobs("DlpBackupReader::read.hold.nth = 2\nDlpBackupReader::read.hold.while = " + hold + "\n");
    spec.extra = {"-emg", "-numcol", "1", "-maxcolnum", "1"};
    qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", qxtest::parentCommandLine(spec));
    long long position = -1;
    for (int tries = 0; tries < 3000 && position < 0; ++tries) {
      position = qxtest::readPosition(parent.pid(), earlier);
      if (position < 0) usleep(2000);
    }
    if (position != 0) {
      unlink(hold.c_str());
      const qxtest::ProgramRun failed = parent.wait(120);
      FAIL() << "the job never reached the second file: " << failed.output;
    }
    rewriteInPlace(rewritten, 'b');
    struct stat now;
    ASSERT_EQ(0, lstat(rewritten.c_str(), &now));
    unlink(hold.c_str());
    const qxtest::ProgramRun run = parent.wait(120);
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(0, run.status) << run.output;
    if (!sameTime(now.st_mtim, before.st_mtim) || !sameTime(now.st_ctim, before.st_ctim)) continue;

    EXPECT_EQ(std::string(100, 'b'), qxtest::readText(rewritten)) << "the file went with what it held";
    EXPECT_FALSE(exists(earlier));
    expectNamedAlone(spec.jobId, rewritten, "may have changed while it was read");
    return;
  }
  GTEST_SKIP() << "the job never read the file within the second it was written in";
}

// The clock that stamps files moves in ticks of a few milliseconds, and a
// small file is read in less: a file changed within the tick its read
// started in may be rewritten with as many bytes after the read, in that
// same tick, without a trace in its size or times. Such a file stays, and
// is reported, for the next job; one changed before that goes. The
// worker's own steps, in this process: the read, the close, the list line,
// and then the deletion; an attempt in which the clock moved on by a tick
// before the read ended is made again.
TEST(MigrationJob, FileChangedWithinTheClockTickOfItsReadIsNotDeleted) {
  qxtest::BackupRoot root;
  qxtest::TempDir dir;
  char* real = realpath(dir.path().c_str(), nullptr);
  const std::string base = real;
  free(real);
  const uint64_t jobId = 3291;
  plfsBackupArgs args;
  std::memset(&args, 0, sizeof(args));
  args.jobId = static_cast<int64_t>(jobId);
  MerrowFile file;
  file.SetBkpArgsPtr(&args);
  ASSERT_FALSE(file.OpenFilesToDeleteAfterBackupFile(collectDir(jobId)).IsError());
  // Backs the file up as the worker does; the coarse clock once it is read.
  auto backUp = [&file](const std::string& path) {
    EXPECT_EQ(0, lstat(path.c_str(), &file._statResults));
    EXPECT_EQ(0, file.mFileReader->initialize(path.c_str(), &file._statResults, false, false));
    char buffer[256];
    while (file.mFileReader->read(buffer, sizeof buffer) > 0) {
    }
    struct timespec read;
    clock_gettime(CLOCK_REALTIME_COARSE, &read);
    file.CloseFileAndResetATime();
    EXPECT_EQ(0, file.AddToFilesToDeleteAfterBackup(path, false));
    return read;
  };
  const long long tick = clockTick();

  const std::string older = base + "/older";
  qxtest::writeText(older, "changed two ticks before its read");
  struct stat st;
  ASSERT_EQ(0, lstat(older.c_str(), &st));
  qxtest::waitUntilTheClockPasses(after(st.st_ctim, 2 * tick));
  backUp(older);

  std::string recent;
  for (int attempt = 0; attempt < 20 && recent.empty(); ++attempt) {
    const std::string path = base + "/recent" + std::to_string(attempt);
    qxtest::writeText(path, "changed right before its read");
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    const struct timespec read = backUp(path);
    const long long age = (static_cast<long long>(read.tv_sec) - st.st_ctim.tv_sec) * 1000000000 +
                          (read.tv_nsec - st.st_ctim.tv_nsec);
    if (age <= tick)
      recent = path;
    else
      unlink(path.c_str());  // the clock moved on: this one proves nothing
  }
  file.CloseFilesToDeleteAfterBackupFile();
  if (recent.empty()) GTEST_SKIP() << "no file was read within the tick it was written in";

  const CWuError error = deleteBackedUpFiles(jobId);
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1627)) << error.AsString();
  EXPECT_FALSE(exists(older));
  EXPECT_TRUE(exists(recent));
  EXPECT_EQ(std::vector<std::string>{recent + " Not deleted after backup: it may have changed while it was read"},
            keptItems(jobId));
}

// A file stamped ahead of the clock (a time set into the future) that
// nothing touches: a write during its read would have stamped the present,
// which its times tell apart, so its stamps vouch for its copy. In an idle
// tree, on a file system of whole-second stamps as on one of nanoseconds, a
// full backup names nothing and succeeds, and a migration deletes it.
TEST(MigrationJob, FileStampedAheadOfTheClockIsNeitherNamedNorKept) {
  qxtest::TempDir nanosecondStamps;
  qxtest::WholeSecondFileSystem wholeSecondStamps;
  const struct {
    const char* what;
    std::string volume;  // "" when there is none
    uint64_t jobId;
  } cases[] = {
      {"nanosecond stamps", nanosecondStamps.path(), 3301},
      {"whole-second stamps", wholeSecondStamps.active() ? wholeSecondStamps.path() : "", 3303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.volume.empty()) GTEST_SKIP() << "no whole-second file system: " << wholeSecondStamps.problem();
    qxtest::BackupRoot root;
    char* real = realpath(c.volume.c_str(), nullptr);  // as the job's descriptors name it
    const std::string tree = std::string(real) + "/tree", ahead = tree + "/ahead";
    free(real);
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    qxtest::writeText(ahead, "stamped an hour ahead of the clock\n");
    struct timespec now;
    ASSERT_EQ(0, clock_gettime(CLOCK_REALTIME, &now));
    const struct timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec + 3600, now.tv_nsec}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, ahead.c_str(), times, 0));
    struct stat st;
    ASSERT_EQ(0, lstat(ahead.c_str(), &st));
    // Its change time, which no one can set, is over two seconds old when
    // the jobs read it.
    qxtest::waitUntilTheClockPasses({st.st_ctim.tv_sec + 2, 999999999});

    qx::ScanSummary scanned;
    ASSERT_EQ("", qx::scanTree(tree, 2, 33, 1, 1, scanned));
    qxtest::JobSpec full;
    full.jobId = c.jobId;
    full.collectCount = scanned.entries;
    full.extra = {"-numcol", "1", "-maxcolnum", "1"};
    qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(full));
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_EQ(std::vector<std::string>{"1"}, completions(full.jobId));
    EXPECT_EQ(sorted({tree, ahead}), archivedNames(full.jobId));
    std::vector<std::string> results;
    qx::readRawResults(2, full.jobId, 1, results);
    EXPECT_EQ(std::vector<std::string>{}, results);
    subclientFiles files;
    ASSERT_EQ(0, GetSubclientDirAndFiles(2, 33, &files, 1, nullptr));
    EXPECT_EQ("", qxtest::readText(files.failures));

    qxtest::JobSpec migration;
    migration.jobId = c.jobId + 1;
    writeCollectFile(migration.jobId, {tree, ahead});
    migration.extra = {"-emg", "-numcol", "1", "-maxcolnum", "1"};
    run = qxtest::runHost(qxtest::parentCommandLine(migration));
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_EQ(std::vector<std::string>{"1"}, completions(migration.jobId));
    EXPECT_EQ(sorted({tree, ahead}), archivedNames(migration.jobId));
    EXPECT_FALSE(exists(ahead));
    EXPECT_FALSE(exists(tree));
    results.clear();
    qx::readRawResults(2, migration.jobId, 1, results);
    EXPECT_EQ(std::vector<std::string>{}, results);
    EXPECT_EQ("", qxtest::readText(collectDir(migration.jobId) + "/Failures.qxf"));
  }
}

// With the subclient's access-time preservation the job puts the access time
// of what it read back, through the descriptor that read it, after its last
// look at the file. A write of as many bytes that lands in between keeps
// its modification time (the next incremental sees it), and the file stays
// at the deletion, reported. The worker is held at the put-back while the
// file is written.
TEST(MigrationJob, FileWrittenBeforeItsAccessTimeIsPutBackKeepsItsModificationTimeAndIsNotDeleted) {
  qxtest::BackupRoot root;
  preserveAccessTimes(root);
  Tree tree;
  const std::string written = tree.paths[3], other = tree.paths[4];
  qxtest::JobSpec spec;
  spec.jobId = 3301;
  writeCollectFile(spec.jobId, {written, other});
  qxtest::TempDir work;
  const std::string hold = work.file("hold");
  qxtest::writeText(hold, "");
  root.setKnobs("times.hold.nth = 1\ntimes.hold.while = " + hold + "\n");
  spec.extra = {"-emg"};
  struct stat before, write;
  ASSERT_EQ(0, lstat(written.c_str(), &before));
  bool held = false;
  std::thread writer([&] {
    const std::string holding = "Holding the times of " + written + " while " + hold + " exists";
    for (int tries = 0; tries < 1200 && !held; ++tries) {
      held = logged(holding);
      if (!held) usleep(50000);
    }
    qxtest::waitUntilTheClockPasses(before.st_mtim);
    if (held) rewriteInPlace(written, '#');
    lstat(written.c_str(), &write);
    unlink(hold.c_str());
  });
  const qxtest::WorkerRun run = qxtest::runWorkerProgram(spec, {1});
  writer.join();
  ASSERT_TRUE(held) << "the job never put a time back";
  ASSERT_EQ("completed", run.outcome) << run.program.output;
  struct stat now;
  ASSERT_EQ(0, lstat(written.c_str(), &now));
  EXPECT_TRUE(sameTime(write.st_mtim, now.st_mtim)) << "the write's modification time was put back";

  const CWuError error = deleteBackedUpFiles(spec.jobId);
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1627)) << error.AsString();
  ASSERT_TRUE(exists(written));
  EXPECT_EQ(std::string(static_cast<size_t>(before.st_size), '#'), qxtest::readText(written));
  EXPECT_FALSE(exists(other));
  EXPECT_EQ(std::vector<std::string>{written + " Not deleted after backup: it changed after it was backed up"},
            keptItems(spec.jobId));
}
