// Collect files as the job driver sees them: their names, reading and
// positioning in stream and reader mode (a read error is never taken for the
// end of the file), line counts, the collect-to-archive mapping and the sort
// keys of the external sort.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "MerrowFile.h"
#include "collect_fixture.h"
#include "jobdriver/CollectSortKeys.h"
#include "qx/platform.h"
#include "qx/read_stream.h"
#include "read_fault.h"

using collecttest::CollectJob;
using collecttest::events;
using jobtest::JobRoot;

TEST(CollectFileNames, PathIsDirBaseNumberAndExtension) {
  struct Case {
    int number;
    const char* extension;
    const char* expected;
  } cases[] = {
      {0, "qxf", "/d/C.qxf"}, {12, "qxf", "/d/C12.qxf"}, {12, nullptr, "/d/C12"}, {12, "", "/d/C12."}, {-1, nullptr, "/d/C"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, MerrowBase::getCollectFileName("/d", "C", c.number, c.extension)) << c.expected;
}

TEST(CollectFileNames, PartsAndRestartNamesComeFromTheCollectPath) {
  JobRoot root;
  struct Case {
    const char* collectPath;
    bool onDemand;
    int result;
    const char* dir;
    const char* name;
    const char* extension;
    const char* restartFile;
    const char* log;
  } cases[] = {
      {"/jobs/77/Collect.qxf", false, 0, "/jobs/77", "Collect", "qxf", "/jobs/77/restartFile", nullptr},
      {"/d/a.b.qxf", true, 0, "/d", "a.b", "qxf", "/d/restartFileOD", nullptr},
      {"/d/Collect", false, -1, nullptr, nullptr, nullptr, nullptr, "Illegal Collect File Name 'Collect'"},
      {"Collect.qxf", false, -1, nullptr, nullptr, nullptr, nullptr, "Illegal Collect File Directory 'Collect.qxf'"},
  };
  for (const Case& c : cases) {
    MerrowBase job;
    ASSERT_EQ(0, jobtest::parse(job, {"-a", "2:33", "-j", "7"}));
    job.unixCompanion->adHocBackup = c.onDemand;
    snprintf(job.subclientInfo.collect, sizeof job.subclientInfo.collect, "%s", c.collectPath);
    ASSERT_EQ(c.result, job.getCollectFileAttrib()) << c.collectPath;
    if (c.result != 0) {
      EXPECT_EQ(1, jobtest::countLog(c.log)) << c.collectPath;
      continue;
    }
    EXPECT_STREQ(c.dir, job.collectFileDir);
    EXPECT_STREQ(c.name, job.collectFileName);
    EXPECT_STREQ(c.extension, job.collectFileExtn);
    EXPECT_EQ(std::string(c.restartFile), job.restartFilePath);
    EXPECT_EQ(std::string(c.restartFile) + ".tmp", job.restartTmpFilePath);
  }
}

TEST(CollectFileNames, SiloJobUsesNumColTotButKeepsTheRestartDirectory) {
  JobRoot root(
      "[Application]\nHivemarkId = 2\nAppType = 29\nInstanceId = 4\n"
      "[Subclient]\nName = default\nGUID = 0F00-SC\n"
      "[BackupSet]\nName = silo\nSingleInstanceSilo = true\n");
  CollectJob c(root, 8);
  ASSERT_EQ(0, c.attrib);
  EXPECT_TRUE(c.job.IsSILOJob());
  EXPECT_STREQ("NumColTot", c.job.collectFileName);
  EXPECT_STREQ("tmp", c.job.collectFileExtn);
  EXPECT_EQ(c.dir + "/restartFile", c.job.restartFilePath);
}

// Reading runs in both modes: through collectStream and through the
// collect-file reader.
class CollectFileReading : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { c.job.unixCompanion->useCollectFileReader = GetParam(); }
  JobRoot root;
  CollectJob c{root, 9};
};

TEST_P(CollectFileReading, ReadsNonEmptyLinesAndRepositions) {
  // Positions: "/a" 0, "" 3, "/bb" 4, the raw device 8, "/ccc" 27 (no
  // final line feed), the end 31. Lines go through the per-file object,
  // which keeps the raw-device mark of the line just read.
  root.write("collect/Collect1.qxf", "/a\n\n/bb\n///device//dev/sda\n/ccc");
  MerrowFile file;
  c.job.merrowfile = &file;
  ASSERT_TRUE(c.job.OpenCollectFile(c.collectFile(1)));
  std::string line;
  std::vector<std::string> seen;
  std::vector<int64_t> positions;
  std::vector<int> rawDevice;
  for (;;) {
    positions.push_back(c.job.GetCurrentCollectPosition());
    if (!GetParam()) file.mRawDevice = 0;  // the reader leaves the mark for its user to clear
    if (c.job.GetLine(line) != 1) break;
    seen.push_back(line);
    rawDevice.push_back(file.mRawDevice);
    if (GetParam()) file.mRawDevice = 0;
  }
  EXPECT_EQ((std::vector<std::string>{"/a", "/bb", "/dev/sda", "/ccc"}), seen);
  EXPECT_EQ((std::vector<int>{0, 0, 1, 0}), rawDevice);
  // The empty line is skipped with the next read; after the last line, one
  // without a line feed, the position is the end of the file, not -1
  // ("finished" to a restart entry).
  EXPECT_EQ((std::vector<int64_t>{0, 3, 8, 27, 31}), positions);

  // After the end, a seek makes the line at that position the next one.
  ASSERT_FALSE(c.job.SeekInCollectFile(4).IsError());
  ASSERT_EQ(1, c.job.GetLine(line));
  EXPECT_EQ("/bb", line);
  EXPECT_EQ(8, c.job.GetCurrentCollectPosition());
  c.job.CloseCollectFile(true);
  c.job.merrowfile = nullptr;
  EXPECT_FALSE(c.job.OpenCollectFile(c.collectFile(2)));
}

TEST_P(CollectFileReading, ReadErrorIsNeverTheEndOfTheFile) {
  root.write("collect/Collect1.qxf", "/a\n/b\n");
  MerrowFile file;
  c.job.merrowfile = &file;
  std::string line;
  {
    // The disk fails to read the second line, right at its start.
    qxtest::ReadFault fault(c.collectFile(1), 3);
    ASSERT_TRUE(c.job.OpenCollectFile(c.collectFile(1)));
    ASSERT_EQ(1, c.job.GetLine(line));
    EXPECT_EQ("/a", line);
    EXPECT_LT(c.job.GetLine(line), 0);
    EXPECT_GT(fault.failures(), 0);
  }
  if (!GetParam()) {
    // A directory at the name is refused at its open (the store's door
    // opens only a file there), never read as an empty file; the per-file
    // object's own stream reader fails every read of one.
    ASSERT_EQ(0, mkdir(c.collectFile(2).c_str(), 0755));
    EXPECT_FALSE(c.job.OpenCollectFile(c.collectFile(2)));
    EXPECT_LT(c.job.GetLine(line), 0);
    qx::ReadStream directory(c.collectFile(2));
    EXPECT_LT(file.GetLine(directory, line), 0);
  }
  // A seek that fails leaves no readable position either.
  ASSERT_TRUE(c.job.OpenCollectFile(c.collectFile(1)));
  EXPECT_TRUE(c.job.SeekInCollectFile(-5).IsError());
  if (!GetParam()) {
    EXPECT_LT(c.job.GetLine(line), 0);
  }
  c.job.CloseCollectFile(true);
  c.job.merrowfile = nullptr;
}

INSTANTIATE_TEST_SUITE_P(StreamAndReader, CollectFileReading, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Reader" : "Stream"; });

TEST(CollectFileCounts, LineCountsAndEmptyFiles) {
  JobRoot root;
  CollectJob c(root, 10);
  root.write("collect/empty", "");
  root.write("collect/three", "/a\n\n/c");
  root.write("collect/blank", "\n\n");
  root.write("collect/one", "x\n");
  EXPECT_EQ(1u, c.job.countLines(root.file("collect/empty")));
  EXPECT_EQ(3u, c.job.countLines(root.file("collect/three")));
  EXPECT_TRUE(c.job.IsFileEmpty(root.file("collect/blank")));
  EXPECT_FALSE(c.job.IsFileEmpty(root.file("collect/one")));
  EXPECT_TRUE(c.job.IsFileEmpty(root.file("collect/missing")));

  EXPECT_EQ(1u, c.job.countLines(root.file("collect/missing")));
  ASSERT_EQ(1u, events(c.jobId, 0x600000B).size());
  EXPECT_EQ(c.job.subclientInfo.collect, events(c.jobId, 0x600000B)[0].arg("arg1"));

  CollectJob counted(root, 11, {"-c", "5000"});
  EXPECT_EQ(5000u, counted.job.countLines(root.file("collect/missing")));
  EXPECT_TRUE(events(11, 0x600000B).empty());
}

TEST(CollectArchiveMapping, ReadsCollectToArchiveLinesAndSplitMembersTakeTheirHead) {
  JobRoot root;
  CollectJob c(root, 12, {"-snaptape"});
  snprintf(c.job.subclientInfo.subclientDir, sizeof c.job.subclientInfo.subclientDir, "%s", c.dir.c_str());
  c.job.collectToArchiveId[99] = 1;

  // Missing file: maps untouched, success.
  EXPECT_FALSE(c.job.getCollectFileMapping().IsError());
  EXPECT_EQ(1u, c.job.collectToArchiveId.count(99));

  root.write("collect/reusecollect.qxf",
             "COLLECT2ARCHID 4 -1\n"
             "collect2archid 2 7 1\n"
             "Sizeofbackup 100 1 1\n"
             "collect2archid 5\n"
             "collect2archid 3 8\n"
             "collect2archid 6 x 0\n");
  // Split group: head 2, member 6 (absent from the file) and member 4 (listed).
  c.job.restartList = {{2, 0, 0, -1, 0, 0, 0}, {6, 0, 0, 2, 0, 0, 0}, {4, 0, 0, 2, 0, 0, 0}};
  EXPECT_FALSE(c.job.getCollectFileMapping().IsError());
  EXPECT_EQ((std::map<int, int>{{2, 7}, {3, 8}, {4, 0}, {6, 7}}), c.job.collectToArchiveId);
  EXPECT_EQ((std::map<int, int>{{0, 0}, {7, 0}, {8, 0}}), c.job.resourceToPid);
  EXPECT_EQ((std::map<int, int>{{2, 1}, {3, 0}, {4, 0}}), c.job.collectToArchiveType);
  EXPECT_EQ(1, jobtest::countLog("Snap or Snap2Tape Backup but less than 3 fields (2) in reusecollect.qxf"));
}

TEST(CollectSortKeys, KeysOfStubAndIndexingLines) {
  JobRoot root;
  struct Case {
    const char* line;
    const char* stubKey;
    const char* dumpKey;
  } cases[] = {
      {"|/a/b:7|x|y", "/a/b", "(none)"},
      {"no separators", "no separators", "(none)"},
      {"12 \"/x/y z\" 3", "12 \"/x/y z\" 3", "/x/y z"},
      {"", "(none)", "(none)"},
  };
  BatchSortStubCollect stub;
  BatchSortIndexingDump dump;
  for (const Case& c : cases) {
    std::string stubKey = "(none)", dumpKey = "(none)";
    stub.GetFileName(c.line, stubKey);
    dump.GetFileName(c.line, dumpKey);
    EXPECT_EQ(c.stubKey, stubKey) << c.line;
    EXPECT_EQ(c.dumpKey, dumpKey) << c.line;
  }
  EXPECT_EQ(1, jobtest::countLog("Skipping unrecognized entry 'no separators'"));
  EXPECT_GT(stub.cmpFunc("|/b:1|x|y", "|/a:9|x|y"), 0);
  EXPECT_LT(dump.cmpFunc("1 \"/a\"", "0 \"/b\""), 0);
}
