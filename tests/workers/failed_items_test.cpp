// Failed items at the end of a job: the scan phase's failures merged into
// the job's failures file, the index's failed items, and whether the job
// completes with errors.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/jobmgr.h"
#include "worker_fixture.h"

using namespace wtest;

namespace {

struct FailedItemsJob {
  MerrowBase job;
  explicit FailedItemsJob(long long jobId) {
    parse(job, jobArgs(jobId));
    initialise(job);
  }
  std::string failures() const { return job.subclientInfo.failures; }
  std::string directory() const { return job.subclientInfo.subclientDir; }
};

}  // namespace

TEST(FailedItems, ScanFailuresJoinTheFailuresFileAndAreCounted) {
  WorkerRoot root;
  FailedItemsJob f(901);
  writeFile(f.failures(), "/kept:2\n");
  writeFile(f.directory() + "/scan_Failures.qxf",
            "folder /a/b\n"
            "link /a/c\n"
            "nospace\n"
            "file /a/d:13\n");
  unsigned long files = 9, folders = 9;
  f.job.LoadNuvikFailuresFileIfExists(files, folders);
  EXPECT_EQ(1u, files);
  EXPECT_EQ(1u, folders);
  EXPECT_EQ("/kept:2\n/a/b\n/a/c\n/a/d:13\n", qxtest::readText(f.failures()));
  EXPECT_TRUE(f.job.isCompleteWithError());
}

TEST(FailedItems, WithoutScanFailuresNothingChanges) {
  WorkerRoot root;
  FailedItemsJob f(902);
  unsigned long files = 9, folders = 9;
  f.job.LoadNuvikFailuresFileIfExists(files, folders);
  EXPECT_EQ(0u, files);
  EXPECT_EQ(0u, folders);
  EXPECT_EQ("", qxtest::readText(f.failures()));
  EXPECT_FALSE(f.job.isCompleteWithError());
}

TEST(FailedItems, ScanFailuresAreReportedInTheResultsFileWhenAsked) {
  WorkerRoot root;
  FailedItemsJob f(903);
  f.job.unixCompanion->stubCacheJob = true;
  writeFile(f.directory() + "/scan_Failures.qxf", "file /a/x:13\nfile /a/y\n");
  unsigned long files = 0, folders = 0;
  f.job.LoadNuvikFailuresFileIfExists(files, folders);
  ASSERT_NE(nullptr, fResults);
  fclose(fResults);
  fResults = nullptr;
  std::vector<std::string> lines;
  ASSERT_TRUE(qx::readRawResults(2, 903, 1, lines));
  EXPECT_EQ((std::vector<std::string>{"Failed to Scan file /a/x due to error [" + std::string(strerror(13)) + "]",
                                      "Failed to Scan file /a/y due to error"}),
            lines);
}

TEST(FailedItems, FailedItemsFromTheIndexReplaceTheFailuresFile) {
  WorkerRoot root;
  root.write("registry.ini", "[FileSystemAgent]\nsUseIndexForFailedItems = yes\n");
  FailedItemsJob f(904);
  writeFile(f.failures(), "/stale:1\n");
  root.write("index/lookup.out",
             "\\UNC_NT_server\\f:5:1\r\n"
             "/a/b:7\n"
             "\n"
             "/a:b/c:13:0\n");
  unsigned int files = 0, folders = 0;
  EXPECT_TRUE(f.job.GetFailedFilesFromIndex(files, folders));
  EXPECT_EQ(1u, files);
  EXPECT_EQ(1u, folders);
  EXPECT_EQ("\\\\server\\f:5\n/a:b/c:13\n", qxtest::readText(f.failures()));
  EXPECT_NE(0, access((f.directory() + "/IdxInputFile.qxf").c_str(), F_OK));
  EXPECT_NE(0, access((f.directory() + "/IdxOutputFile.qxf").c_str(), F_OK));
  const auto updates = calls(904, "updateInfo");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ("1", updates.back().arg("fileFailures"));
  EXPECT_EQ("1", updates.back().arg("folderFailures"));

  // With no failed item in the index the failures file stays as it was.
  writeFile(f.failures(), "/stale:1\n");
  root.write("index/lookup.out", "");
  EXPECT_TRUE(f.job.GetFailedFilesFromIndex(files, folders));
  EXPECT_EQ(0u, files + folders);
  EXPECT_EQ("/stale:1\n", qxtest::readText(f.failures()));

  root.setKnobs("FetchIndexInfo::lookup = refuse\n");
  EXPECT_FALSE(f.job.GetFailedFilesFromIndex(files, folders));
}

TEST(FailedItems, WithoutTheIndexTheFailuresFileIsCounted) {
  WorkerRoot root;
  FailedItemsJob f(905);
  writeFile(f.failures(), "/a:2\n/b:13\n");
  unsigned int files = 0, folders = 4;
  EXPECT_TRUE(f.job.GetFailedFilesFromIndex(files, folders));
  EXPECT_EQ(2u, files);
  EXPECT_EQ(4u, folders);
}

TEST(FailedItems, CompleteWithErrorTurnsTrueOnceALineAppears) {
  WorkerRoot root;
  FailedItemsJob f(906);
  writeFile(f.failures(), "");
  EXPECT_FALSE(f.job.isCompleteWithError());
  writeFile(f.failures(), "/a:2\n");
  EXPECT_TRUE(f.job.isCompleteWithError());
  writeFile(f.failures(), "");
  EXPECT_TRUE(f.job.isCompleteWithError());
}
