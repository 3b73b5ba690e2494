// Object-store migration jobs ("-emg") end to end: real workers read their
// collect files through the collect-file reader and list what they backed
// up; after the job exactly those items are deleted.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MerrowBase.h"
#include "MerrowUNIX.h"
#include "archive_reader.h"
#include "backup_job.h"
#include "qx/subclient.h"

namespace {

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
    const std::string root = dir.file("src");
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

std::vector<std::string> archivedNames(uint64_t jobId) {
  std::vector<std::string> names;
  for (const qx::ArchiveItem& item : qxtest::readJobItems(jobId)) names.push_back(item.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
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
