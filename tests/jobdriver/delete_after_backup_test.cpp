// Deleting what an object-store migration job backed up: the workers' lists
// merged into the job's final list, and exactly the listed items removed, as
// what they were listed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DeleteListLine.h"
#include "MerrowUNIX.h"
#include "job_fixture.h"

using namespace jobtest;

namespace {

const long long kJob = 77;

// A job driver of job kJob.
struct DeletingJob {
  JobRoot root;
  MerrowBase job;
  qxtest::TempDir collect;  // the job's collect directory
  qxtest::TempDir tree;     // what was backed up
  DeletingJob() { parse(job, {"-a", "2:33", "-j", std::to_string(kJob)}); }

  MerrowUNIX& companion() { return *job.unixCompanion; }
  // Writes a worker's list naming `items` (a trailing '/' marks a folder),
  // as the worker's end-of-item sender writes it.
  void workerList(int pid, const std::vector<std::string>& items, long long jobId = kJob) const {
    std::string text;
    for (const std::string& item : items) {
      const bool folder = item.back() == '/';
      text += encodeDeleteListLine(tree.file(folder ? item.substr(0, item.size() - 1) : item), folder) + "\n";
    }
    qxtest::writeText(collect.file("DeleteTheseFiles_" + std::to_string(jobId) + "_" + std::to_string(pid) + ".qxf"),
                      text);
  }
  void file(const std::string& relative) const { qxtest::writeText(tree.file(relative), "x"); }
  void folder(const std::string& relative) const { mkdir(tree.file(relative).c_str(), 0755); }
  bool exists(const std::string& relative) const {
    struct stat st;
    return lstat(tree.file(relative).c_str(), &st) == 0;
  }
  std::string finalList() const { return collect.file("DeleteTheseFiles_" + std::to_string(kJob) + ".qxf"); }
};

}  // namespace

TEST(DeleteBackedUpFiles, RemovesExactlyTheListedItemsWhateverTheirNames) {
  DeletingJob t;
  t.folder("a");
  t.folder("a/b");
  t.file("a/file1");
  t.file("a/b/file2");
  // Names a reader would get wrong unless it decodes as the writer
  // encodes; each has a neighbour it must not be taken for.
  for (const char* name : {"pct%41", "pctA", "trail ", "trail", "line\nfeed", "line"}) t.file(name);
  t.file("keep");
  t.workerList(100, {"a/file1", "a/b/", "pct%41", "line\nfeed"});
  t.workerList(200, {"a/", "a/b/file2", "trail "});

  CWuError error = t.companion().DeleteBackedUpFiles(t.collect.path());
  EXPECT_FALSE(error.IsError()) << error.AsString();
  for (const char* gone : {"a", "pct%41", "trail ", "line\nfeed"}) EXPECT_FALSE(t.exists(gone)) << gone;
  for (const char* kept : {"pctA", "trail", "line", "keep"}) EXPECT_TRUE(t.exists(kept)) << kept;

  // The worker lists were consumed into the final list, which stays; a
  // second call deletes from it again and finds nothing left to fail on.
  EXPECT_FALSE(qxtest::readText(t.finalList()).empty());
  EXPECT_EQ("", qxtest::readText(t.collect.file("DeleteTheseFiles_77_100.qxf")));
  error = t.companion().DeleteBackedUpFiles(t.collect.path());
  EXPECT_FALSE(error.IsError()) << error.AsString();
}

// What was not backed up survives, and so does the folder holding it; an
// item that is no longer what was listed stays too; each is reported.
TEST(DeleteBackedUpFiles, UnlistedContentAndChangedItemsStayAndAreReported) {
  DeletingJob t;
  t.folder("dir");
  t.file("dir/listed");
  t.file("dir/new");  // made after the scan
  t.folder("became");
  t.file("became/inside");  // was a file when backed up
  t.file("wasfolder");      // was a folder when backed up
  t.workerList(100, {"dir/", "dir/listed", "became", "wasfolder/"});

  CWuError error = t.companion().DeleteBackedUpFiles(t.collect.path());
  ASSERT_TRUE(error.IsError());
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1627)) << error.AsString();
  EXPECT_NE(std::string::npos, error.AsString().find("Failed to delete some file(s)/folder(s)"));
  EXPECT_FALSE(t.exists("dir/listed"));
  for (const char* kept : {"dir", "dir/new", "became", "became/inside", "wasfolder"})
    EXPECT_TRUE(t.exists(kept)) << kept;
}

TEST(DeleteBackedUpFiles, MergesOnlyThisJobsListsOnceAndWithoutTheSorter) {
  DeletingJob t;
  t.file("mine");
  t.file("theirs");
  t.file("later");
  t.workerList(100, {"mine"});
  t.workerList(100, {"theirs"}, kJob + 1);  // another job of the same subclient
  t.root.setKnobs("BatchSort::sort = refuse\n");

  EXPECT_FALSE(t.companion().DeleteBackedUpFiles(t.collect.path()).IsError());
  EXPECT_FALSE(t.exists("mine"));
  EXPECT_TRUE(t.exists("theirs"));
  EXPECT_NE("", qxtest::readText(t.collect.file("DeleteTheseFiles_78_100.qxf")));

  // The final list is merged once: a list that turns up later is not read.
  t.workerList(101, {"later"});
  EXPECT_FALSE(t.companion().DeleteBackedUpFiles(t.collect.path()).IsError());
  EXPECT_TRUE(t.exists("later"));
  t.root.setKnobs("");
}

TEST(DeleteBackedUpFiles, NoListsGiveAnEmptyFinalListAndDeleteNothing) {
  DeletingJob t;
  t.file("keep");
  EXPECT_FALSE(t.companion().DeleteBackedUpFiles(t.collect.path()).IsError());
  struct stat st;
  ASSERT_EQ(0, stat(t.finalList().c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  EXPECT_TRUE(t.exists("keep"));
}

TEST(DeleteBackedUpFiles, AppendFileSkipsEmptyLinesAndAMissingSource) {
  DeletingJob t;
  const std::string from = t.collect.file("from"), to = t.collect.file("to");
  qxtest::writeText(from, "one\n\ntwo");
  EXPECT_FALSE(t.companion().AppendFile(from, to, "|s").IsError());
  EXPECT_FALSE(t.companion().AppendFile(t.collect.file("missing"), to, "").IsError());
  EXPECT_EQ("one|s\ntwo|s\n", qxtest::readText(to));
  EXPECT_TRUE(t.companion().AppendFile(from, t.collect.file("no/such/dir/to"), "").IsError());
}
