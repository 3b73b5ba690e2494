// Failed items at the end of a job: the scan phase's failures merged into
// the job's failures file, the index's failed items, and whether the job
// completes with errors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "backup_job.h"
#include "index_reader.h"
#include "qx/jobmgr.h"
#include "qx/subclient.h"
#include "worker_fixture.h"
#include "workers/job_state.h"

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
  writeFile(f.failures(), "/a:b/c:13\n\\\\server\\f:5\n");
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
  EXPECT_TRUE(workers::failuresFileInIndex());
  EXPECT_NE(0, access((f.directory() + "/IdxInputFile.qxf").c_str(), F_OK));
  EXPECT_NE(0, access((f.directory() + "/IdxOutputFile.qxf").c_str(), F_OK));
  const auto updates = calls(904, "updateInfo");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ("1", updates.back().arg("fileFailures"));
  EXPECT_EQ("1", updates.back().arg("folderFailures"));

  // With no failed item in the index the failures file stays as it was and
  // may not go; only the index's failed items count.
  writeFile(f.failures(), "/stale:1\n");
  root.write("index/lookup.out", "");
  EXPECT_TRUE(f.job.GetFailedFilesFromIndex(files, folders));
  EXPECT_EQ(0u, files);
  EXPECT_EQ(0u, folders);
  EXPECT_EQ("/stale:1\n", qxtest::readText(f.failures()));
  EXPECT_FALSE(workers::failuresFileInIndex());

  root.setKnobs("FetchIndexInfo::lookup = refuse\n");
  EXPECT_FALSE(f.job.GetFailedFilesFromIndex(files, folders));
}

// The failures file may go only once every item it names is among the
// index's failed items; otherwise it is kept as it was. The counts are the
// index's failed items alone.
TEST(FailedItems, FailuresFileGoesOnlyWhenTheIndexHoldsEveryItemItNames) {
  struct Case {
    const char* what;
    const char* failures;  // null: no failures file
    const char* index;     // the index's answer
    const char* knobs;
    bool answered;   // GetFailedFilesFromIndex's result
    bool mayGo;      // failuresFileInIndex()
    unsigned files, folders;
    const char* after;  // the failures file afterwards; null: as it was
  } cases[] = {
      // The index holds the item "/b%7Cc" under its own name; the failures
      // file names it escaped.
      {"every item in the index", "/a:2\n/b%257Cc:13\n", "/b%7Cc:13:0\n/a:2:1\n", "", true, true, 1, 1,
       "/b%257Cc:13\n/a:2\n"},
      {"one item not in the index", "/a:2\n/b:13\n/c:5\n", "/a:2:0\n/x:4:0\n", "", true, false, 2, 0, nullptr},
      {"a scan line without error number", "/s\n/t:x\n", "/s:0:1\n/t:x:3:0\n", "", true, true, 1, 1,
       "/s:0\n/t:x:3\n"},
      {"an empty failures file", "", "", "", true, true, 0, 0, ""},
      {"no failures file", nullptr, "/a:2:0\n", "", true, true, 1, 0, "/a:2\n"},
      {"the index cannot be asked", "/a:2\n", "/a:2:0\n", "FetchIndexInfo::lookup = refuse\n", false, false, 0, 0,
       nullptr},
  };
  long long jobId = 910;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerRoot root;
    root.write("registry.ini", "[FileSystemAgent]\nsUseIndexForFailedItems = yes\n");
    FailedItemsJob f(++jobId);
    if (c.failures != nullptr) writeFile(f.failures(), c.failures);
    root.write("index/lookup.out", c.index);
    root.setKnobs(c.knobs);
    unsigned int files = 0, folders = 0;
    EXPECT_EQ(c.answered, f.job.GetFailedFilesFromIndex(files, folders));
    EXPECT_EQ(c.mayGo, workers::failuresFileInIndex());
    if (c.answered) {
      EXPECT_EQ(c.files, files);
      EXPECT_EQ(c.folders, folders);
    }
    const char* expected = c.after != nullptr ? c.after : c.failures;
    EXPECT_EQ(expected, qxtest::readText(f.failures()));
  }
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

// Every item a job fails on gets its failed-item record, with the error its
// failures-file line gives: items lstat fails on, a file that cannot be
// opened, a folder that cannot be listed and a locked file. The failures
// file naming them goes at the end of the job only when the index holds
// every one of them.
TEST(FailedItems, EveryFailedItemGetsItsRecordAndTheFailuresFileWaitsForTheIndex) {
  for (const bool indexHoldsThem : {false, true}) {
    SCOPED_TRACE(indexHoldsThem ? "the index holds them" : "the index holds none");
    qxtest::BackupRoot root;
    qxtest::TempDir tree;
    const std::string top = tree.path();
    for (const char* name : {"ok", "notdir1", "notdir2", "notdir3", "unreadable", "locked"})
      writeFile(top + "/" + name, "data\n");
    ASSERT_EQ(0, mkdir((top + "/unlisted").c_str(), 0755));
    // A mandatory lock held by another process (this one) while the job runs.
    ASSERT_EQ(0, chmod((top + "/locked").c_str(), 02644));
    const int lockHolder = open((top + "/locked").c_str(), O_RDWR);
    ASSERT_LE(0, lockHolder);
    ASSERT_EQ(0, lockf(lockHolder, F_LOCK, 0));
    const std::map<std::string, bool> failed = {  // path, is a folder
        {top + "/notdir1/x", false}, {top + "/notdir2/x", false}, {top + "/notdir3/x", false},
        {top + "/unreadable", false}, {top + "/unlisted", true},   {top + "/locked", false}};
    std::string collect = top + "\n" + top + "/ok\n";
    std::string index;
    for (const auto& item : failed) {
      collect += item.first + "\n";
      index += item.first + ":13:" + (item.second ? "1" : "0") + "\n";
    }
    subclientFiles files;
    GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
    const std::string collectFile = files.collect;
    const size_t dot = collectFile.rfind('.');
    writeFile(collectFile.substr(0, dot) + "1" + collectFile.substr(dot), collect);
    writeFile(files.dirchangeTmp, top + "\n");
    root.write("registry.ini", "[FileSystemAgent]\nsUseIndexForFailedItems = yes\n");
    root.write("index/lookup.out", indexHoldsThem ? index : "");
    root.setKnobs("open_utf.denied = " + top + "/unreadable\nopendir_utf.denied = " + top + "/unlisted\n");
    qxtest::JobSpec spec;
    spec.jobId = indexHoldsThem ? 921 : 920;
    spec.extra = {"-numcol", "1", "-maxcolnum", "1"};
    const qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec), 120);
    close(lockHolder);
    EXPECT_TRUE(run.exited) << run.output;
    EXPECT_EQ(0, run.status) << run.output;

    // The records: header, the metadata with the failure, the failed end.
    std::map<std::string, long long> recorded;
    for (const qx::ArchiveItem& item : qxtest::readJobItems(spec.jobId)) {
      if (item.endType != qx::kItemEndFailed || item.extras.size() != 1) continue;
      std::vector<qxtest::MetaEntry> entries;
      qxtest::KitMessage message;
      ASSERT_TRUE(qxtest::decodeMetadata(item.extras[0].second, entries));
      ASSERT_EQ(1u, entries.size());
      ASSERT_TRUE(qxtest::parseMessageXml(entries[0].value, message));
      ASSERT_NE(nullptr, message.sub(23)) << item.name;
      recorded[item.name] = message.sub(23)->number(1);
    }
    EXPECT_EQ(failed.size(), recorded.size());

    const std::vector<std::string> failures = qxtest::lines(qxtest::readText(files.failures));
    if (indexHoldsThem) {
      EXPECT_NE(0, access(files.failures, F_OK)) << "every item reached the index: the failures file goes";
      const auto updates = calls(spec.jobId, "updateInfo");
      ASSERT_FALSE(updates.empty());
      EXPECT_EQ("5", updates.back().arg("fileFailures"));
      EXPECT_EQ("1", updates.back().arg("folderFailures"));
      continue;
    }
    // The file stays, naming each item with the error its record carries.
    ASSERT_EQ(failed.size(), failures.size());
    for (const std::string& line : failures) {
      const size_t colon = line.rfind(':');
      const std::string name = line.substr(0, colon);
      EXPECT_EQ(1u, failed.count(name)) << line;
      ASSERT_EQ(1u, recorded.count(name)) << name << " has no failed-item record";
      EXPECT_EQ(atoll(line.c_str() + colon + 1), recorded[name]) << name;
    }
  }
}

// A failed item whose name holds a '%', an escape-like "%41" or a line feed
// is recorded under its own name: its failed-item record carries the name
// the index then holds, and its failures-file line is that name escaped
// once. The index's failed items are found under those names in the
// failures file; the one it lacks keeps the file, and the index's alone
// count.
TEST(FailedItems, FailedItemsAreRecordedUnderTheirOwnNames) {
  qxtest::BackupRoot root;
  qxtest::TempDir tree;
  const std::string top = tree.path();
  writeFile(top + "/notdir", "data\n");
  // Each fails lstat with ENOTDIR.
  const std::string percent = top + "/notdir/50%";
  const std::string escapeLike = top + "/notdir/a%41b";
  const std::string lineFeed = top + "/notdir/bad\nname";
  const std::string collect =
      top + "\n" + top + "/notdir/50%25\n" + top + "/notdir/a%2541b\n" + top + "/notdir/bad%0Aname\n";
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  const std::string collectFile = files.collect;
  const size_t dot = collectFile.rfind('.');
  writeFile(collectFile.substr(0, dot) + "1" + collectFile.substr(dot), collect);
  writeFile(files.dirchangeTmp, top + "\n");
  root.write("registry.ini", "[FileSystemAgent]\nsUseIndexForFailedItems = yes\n");
  // The index answers with the names it holds; a name with a line feed
  // cannot be one line of its answer.
  root.write("index/lookup.out", percent + ":20:0\n" + escapeLike + ":20:0\n");
  qxtest::JobSpec spec;
  spec.jobId = 922;
  spec.extra = {"-numcol", "1", "-maxcolnum", "1"};
  const qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec), 120);
  EXPECT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;

  std::vector<std::string> recorded;
  for (const qx::ArchiveItem& item : qxtest::readJobItems(spec.jobId))
    if (item.endType == qx::kItemEndFailed) recorded.push_back(item.name);
  EXPECT_EQ((std::vector<std::string>{percent, escapeLike, lineFeed}), recorded);

  EXPECT_EQ(top + "/notdir/50%25:20\n" + top + "/notdir/a%2541b:20\n" + top + "/notdir/bad%0Aname:20\n",
            qxtest::readText(files.failures));
  const auto updates = calls(spec.jobId, "updateInfo");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ("2", updates.back().arg("fileFailures")) << "the index's failed items";
  EXPECT_EQ("0", updates.back().arg("folderFailures"));
}
