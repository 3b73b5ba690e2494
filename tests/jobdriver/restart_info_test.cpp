// Restart information: the parent's restart list built from the restart file
// and the job manager's restart string (and the restart file rewritten from
// it), split heads, the catalog restart updates, and how a worker resumes a
// collect file at its restart offset without skipping an item.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "MerrowFile.h"
#include "collect_fixture.h"
#include "read_fault.h"
#include "qx/jobmgr.h"
#include "qx/log.h"

using collecttest::CollectJob;
using collecttest::events;
using jobtest::JobRoot;

namespace {

// A parent job with a backup-job client whose restart string is `restart`
// (a fresh job when empty).
struct ParentJob : CollectJob {
  ParentJob(const JobRoot& root, int64_t id, const std::string& restart, std::vector<std::string> extra)
      : CollectJob(root, id, withParent(extra)) {
    if (!restart.empty()) qx::writeJobState(id, "restartString", restart);
    client.init("mgmt.example", id, 0, 4, false, "");
    job.setJobObject(&client);
  }
  static std::vector<std::string> withParent(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"-parent", "1"});
    return extra;
  }
  std::vector<int> offsets() const {
    std::vector<int> found;
    for (const RestartInfo_t& e : job.restartList) found.push_back(e.offset);
    return found;
  }
  std::string restartFile() const { return qxtest::readText(dir + "/restartFile"); }

  QXBkpJobClient client;
};

const std::vector<std::string> kFourCollectFiles = {"-numcol", "4", "-maxcolnum", "4", "-t", "1"};

}  // namespace

TEST(RestartList, FreshJobListsEveryCollectFileAndDeletesTheRestartFile) {
  JobRoot root;
  root.write("collect/restartFile", "1 -1\n");
  ParentJob p(root, 30, "", {"-numcol", "3", "-maxcolnum", "3"});
  p.job.useClassicArbitration = false;  // disk groups cannot be placed: classic dispatch again
  ASSERT_EQ(1, p.job.getRestartInfo());
  EXPECT_TRUE(p.job.useClassicArbitration);
  ASSERT_EQ(3u, p.job.restartList.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(i + 1, p.job.restartList[i].collectNum);
    EXPECT_EQ(0, p.job.restartList[i].offset);
  }
  EXPECT_EQ(3, p.job.numCollectFilesRemaining);
  EXPECT_NE(0, access((p.dir + "/restartFile").c_str(), F_OK));
}

TEST(RestartList, RestartTakesTheFileThenTheStringAndRewritesTheFile) {
  JobRoot root;
  root.write("collect/restartFile", "1 -1\n2 4096\n");
  ParentJob p(root, 31, "-o 2|8192 -o 3|-1 ", {"-numcol", "3", "-maxcolnum", "3", "-t", "1"});
  ASSERT_EQ(0, p.job.getRestartInfo());
  EXPECT_EQ((std::vector<int>{-1, 8192, -1}), p.offsets());
  EXPECT_EQ(1, p.job.numCollectFilesRemaining);
  EXPECT_EQ("1 -1\n2 8192\n3 -1\n", p.restartFile());
  EXPECT_EQ(p.restartFile(), qxtest::readText(p.dir + "/restartMapTot"));
  EXPECT_NE(0, access((p.dir + "/restartFile.tmp").c_str(), F_OK));
}

TEST(RestartList, RestartStringGrammar) {
  struct Case {
    std::string restart;
    std::string restartFile;
    std::vector<int> offsets;  // collect files 1 to 4
    size_t invalidOffsetEvents;
  } cases[] = {
      {"   ", "2 50\n", {0, 50, 0, 0}, 0},
      // A failed mark in the restart file never keeps a collect file from
      // being handed out again.
      {"   ", "2 -2\n3 -1\n", {0, 0, -1, 0}, 0},
      {"1|100 2|200", "", {100, 200, 0, 0}, 0},
      {"-o 1|100 -o 2|200 ", "", {100, 200, 0, 0}, 0},
      {"@2|-1 @3|2147483647", "", {0, -1, 2147483647, 0}, 0},
      {"7|12 0|5", "", {0, 0, 0, 0}, 0},
      {"-o 4|-12", "4 500\n", {0, 0, 0, 0}, 1},
      // Numbers that do not fit 32 bits: an offset is invalid, a collect
      // number matches nothing (and so does the offset after it).
      {"-o 3|2147483648", "3 700\n", {0, 0, 0, 0}, 1},
      {"-o 99999999999|5 -o 1|7", "", {7, 0, 0, 0}, 0},
      {"-o 1|" + std::string(1100, '0') + "5", "1 40\n", {0, 0, 0, 0}, 1},
  };
  int64_t jobId = 40;
  for (const Case& c : cases) {
    JobRoot root;
    if (!c.restartFile.empty()) root.write("collect/restartFile", c.restartFile);
    ParentJob p(root, jobId, c.restart, kFourCollectFiles);
    EXPECT_EQ(0, p.job.getRestartInfo()) << c.restart.substr(0, 40);
    EXPECT_EQ(c.offsets, p.offsets()) << c.restart.substr(0, 40);
    EXPECT_EQ(c.invalidOffsetEvents, events(jobId, 0x70000DA).size()) << c.restart.substr(0, 40);
    ++jobId;
  }
}

TEST(RestartList, CorruptRestartStringIsRejectedWithAnErrorAndLosesNothing) {
  JobRoot root;
  root.write("collect/restartFile", "1 300\n2 50\n3 60\nbad line\n4 -9\n");
  ParentJob p(root, 32, "-o 1|-1 -o 2|4294967296 -o 3|-7 -o 4|100 -o 12345678901234|-1", kFourCollectFiles);
  ASSERT_EQ(0, p.job.getRestartInfo());
  // Collect files 2 and 3 start again; no collect file is taken as finished
  // beyond what the string says.
  EXPECT_EQ((std::vector<int>{-1, 0, 0, 100}), p.offsets());
  auto invalid = events(32, 0x70000DA);
  ASSERT_EQ(2u, invalid.size());
  EXPECT_EQ("2", invalid[0].arg("arg1"));
  EXPECT_EQ("3", invalid[1].arg("arg1"));
  EXPECT_EQ(1, jobtest::countLog(
                   "Restart CollectNum=<2> has invalid offset value. Forcing to restart this collect file from begining."));
  EXPECT_EQ("1 -1\n2 0\n3 0\n4 100\n", p.restartFile());
  EXPECT_EQ(3, p.job.numCollectFilesRemaining);
}

// A restart file that cannot be rewritten is deleted: nothing replaces it,
// and the next attempt starts from the restart string alone, repeating
// collect files the file had finished rather than skipping any. The restart
// map of an earlier attempt is deleted before the copy that fails, so none
// is left.
TEST(RestartList, RestartFileIsDeletedWhenItsTemporaryCannotBeWritten) {
  JobRoot root;
  root.write("collect/restartFile", "1 -1\n2 4096\n3 100\n");
  root.write("collect/restartMapInc", "1 -1\n2 -1\n3 -1\n");
  const std::vector<std::string> threeCollectFiles = {"-numcol", "3", "-maxcolnum", "3"};
  std::string dir;
  {
    ParentJob p(root, 33, "-o 2|8192", threeCollectFiles);
    dir = p.dir;
    ASSERT_EQ(0, mkdir((dir + "/restartFile.tmp").c_str(), 0755));
    ASSERT_EQ(0, p.job.getRestartInfo());
    EXPECT_EQ((std::vector<int>{-1, 8192, 100}), p.offsets());
  }
  EXPECT_NE(0, access((dir + "/restartFile").c_str(), F_OK));
  EXPECT_EQ(1, jobtest::countLog("Could not rewrite restart file [" + dir +
                                  "/restartFile]: Is a directory; it is deleted"));
  EXPECT_NE(0, access((dir + "/restartMapInc").c_str(), F_OK)) << "the map of an earlier attempt stays";

  ParentJob next(root, 33, "-o 2|8192", threeCollectFiles);
  ASSERT_EQ(0, next.job.getRestartInfo());
  EXPECT_EQ((std::vector<int>{0, 8192, 0}), next.offsets());
}

// Split configurations and collect counts: every collect file gets exactly
// one entry, finished ones never head a group, and a configuration or count
// that names more collect files than a job may have fails the job (it never
// exhausts memory), as does a range whose bounds are not numbers.
TEST(RestartList, SplitConfigurationsListEachCollectFileOnceOrFailTheJob) {
  const std::vector<std::string> huge = {"-numcol", "4", "-maxcolnum", "2147483647"};
  struct Case {
    const char* name;
    const char* splitConfig;  // null: none
    std::string restart;
    std::vector<std::string> options;
    int result;
    std::vector<int> collectNums;
    std::vector<int> origCollectNums;
    int remaining;
  } cases[] = {
      {"ranges and volumes", "1 5 6\n2\n", "", kFourCollectFiles, 1, {1, 2, 5, 6}, {-1, -1, 1, 1}, 4},
      {"finished file is no head", "1\n2 5\n", "-o 2|-1", kFourCollectFiles, 0, {1, 2, 5}, {-1, 0, -1}, 3},
      {"file named by two volumes", "1 5 6\n5\n", "-o 5|-1", kFourCollectFiles, 0, {1, 5, 6}, {-1, 0, 1}, 3},
      {"file named twice in a line", "3,3,4\n", "", kFourCollectFiles, 1, {3, 4}, {-1, 3}, 4},
      {"overlapping ranges", "1 1 3\n2 2 4\n", "", kFourCollectFiles, 1, {1, 4, 2, 3}, {-1, -1, 1, 1}, 4},
      {"range past the ceiling", "1 1 2147483647\n", "", kFourCollectFiles, -1, {}, {}, 0},
      {"lines past the ceiling", "1 1 600000\n2 600001 1200000\n", "", kFourCollectFiles, -1, {}, {}, 0},
      // A bound that is not a whole 32-bit number would read as an empty
      // range, and collect files 2 and 3 would never be handed out.
      {"bound past 32 bits", "1 1 4294967296\n", "", kFourCollectFiles, -1, {}, {}, 0},
      {"bound not a number", "1 1 x\n", "", kFourCollectFiles, -1, {}, {}, 0},
      {"bound with a tail", "1 1 3x\n", "", kFourCollectFiles, -1, {}, {}, 0},
      {"single bound not a number", "1 x\n", "", kFourCollectFiles, -1, {}, {}, 0},
      {"start above end", "1 3 2\n2\n", "", kFourCollectFiles, 1, {1, 2}, {-1, -1}, 4},
      {"-maxcolnum past the ceiling", nullptr, "", huge, -1, {}, {}, 0},
  };
  int64_t jobId = 60;
  for (const Case& c : cases) {
    JobRoot root;
    if (c.splitConfig != nullptr) root.write("collect/split_config", c.splitConfig);
    ParentJob p(root, jobId++, c.restart, c.options);
    g_ptrLogWriter->setLevel(1);  // not a log line for each of a million keys
    EXPECT_EQ(c.result, p.job.getRestartInfo()) << c.name;
    qx::reloadLogLevel();
    std::vector<int> nums, origs;
    for (const RestartInfo_t& e : p.job.restartList) {
      nums.push_back(e.collectNum);
      origs.push_back(e.origCollectNum);
    }
    EXPECT_EQ(c.collectNums, nums) << c.name;
    EXPECT_EQ(c.origCollectNums, origs) << c.name;
    EXPECT_EQ(c.remaining, p.job.numCollectFilesRemaining) << c.name;
    EXPECT_EQ(c.result < 0 ? 0 : 1, p.job.backupState) << c.name;
    if (c.result >= 0) {
      EXPECT_EQ(0, access((p.dir + "/restartMapTot").c_str(), F_OK)) << c.name;
    } else {
      EXPECT_EQ(1, p.job.jobFailure) << c.name;
    }
  }
}

TEST(CatalogRestart, RestartStringIsSentAtMostOncePerInterval) {
  JobRoot root;
  ParentJob p(root, 34, "", {});
  p.job.restartList = {{1, -1, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0}, {3, 4096, 0, 0, 0, 0, 0}, {4, -2, 0, 0, 0, 0, 0}};
  const int64_t now = time(nullptr);
  auto sent = [&] { return jobtest::calls(34, "setRestartString").size(); };

  MerrowBase::resetCatalogRestartStateForTests(now - 100);  // default interval: 300 seconds
  p.job.UpdateCatalogRestartInfo();
  EXPECT_EQ(0u, sent());
  MerrowBase::resetCatalogRestartStateForTests(now - 300);
  p.job.UpdateCatalogRestartInfo();
  ASSERT_EQ(1u, sent());
  EXPECT_EQ("-o 1|-1 -o 3|4096 ", jobtest::calls(34, "setRestartString")[0].arg("restartString"));
  EXPECT_EQ(1u, jobtest::calls(34, "setRCID").size());
  EXPECT_EQ(1u, jobtest::calls(34, "updateInfo").size());
  p.job.UpdateCatalogRestartInfo();  // due too soon: dropped
  EXPECT_EQ(1u, sent());

  // The registry sets the interval; nothing to report sends nothing.
  root.write("registry.ini", "[FileSystemAgent]\nnMinTimeToSendCatalogRestartUpdate = 10\n");
  MerrowBase::resetCatalogRestartStateForTests(now - 20);
  p.job.UpdateCatalogRestartInfo();
  EXPECT_EQ(2u, sent());
  for (RestartInfo_t& e : p.job.restartList) e.offset = 0;
  MerrowBase::resetCatalogRestartStateForTests(now - 20);
  p.job.UpdateCatalogRestartInfo();
  EXPECT_EQ(2u, sent());
  EXPECT_EQ(1, jobtest::countLog("There is no catalog backup progress to send to JM"));
  MerrowBase::resetCatalogRestartStateForTests(0);
}

TEST(CatalogRestart, UpdateIntervalFollowsTheItemCount) {
  struct Case {
    uint64_t explicitInterval, total, expected;
  } cases[] = {{200, 5, 200},         {uint64_t(-1), 9999, 500},     {uint64_t(-1), 10000, 5000},
               {uint64_t(-1), 999999, 50000}, {uint64_t(-1), 1000000, 500000}};
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, MerrowBase::CalculateCatalogJMUpdateValue(c.explicitInterval, c.total)) << c.total;
}

// A worker resuming its collect file, in stream and reader mode.
class CollectFileResume : public ::testing::TestWithParam<bool> {
 protected:
  // A worker job with collect file 1 open in the mode under test and a
  // per-file object attached (lines are read through it).
  void open(CollectJob& c, const std::string& content) {
    root.write("collect/Collect1.qxf", content);
    c.job.unixCompanion->useCollectFileReader = GetParam();
    c.job.merrowfile = &m_file;
    ASSERT_TRUE(c.job.OpenCollectFile(c.collectFile(1)));
  }
  JobRoot root;
  MerrowFile m_file;
};

TEST_P(CollectFileResume, ResumesAtTheLineThatHoldsTheOffset) {
  // Lines at 0, 3 and 7; the file ends at 12.
  struct Case {
    int64_t offset;
    int64_t readFailsAt;  // -1: the disk reads everything
    int result;
    int64_t resumedAt;
    const char* next;  // null: the end of the file comes next
    uint32_t event;
  } cases[] = {
      {3, -1, 0, 3, "/bb", 0},
      {5, -1, 0, 3, "/bb", 0},  // inside a line: the whole line again
      {8, -1, 0, 7, "/ccc", 0},
      {12, -1, 0, 12, nullptr, 0},          // the end: no item is left to skip
      // Past the end (only damage gives such an offset): the whole file
      // again, its items repeated rather than skipped.
      {13, -1, 0, 0, "/a", 0},
      {100, -1, 0, 0, "/a", 0},
      // The disk fails to read at the line start the restart seeks to: the
      // rest of the collect file is not done, the stream fails.
      {3, 3, 1, 3, nullptr, 0x6000010},
      {7, 7, 1, 7, nullptr, 0x6000010},
  };
  int64_t jobId = 70;
  for (const Case& k : cases) {
    CollectJob c(root, jobId);
    open(c, "/a\n/bb\n/ccc\n");
    c.job.bkArgs.restartOffset = k.offset;
    std::unique_ptr<qxtest::ReadFault> fault;
    if (k.readFailsAt >= 0) fault.reset(new qxtest::ReadFault(c.collectFile(1), k.readFailsAt));
    EXPECT_EQ(k.result, c.job.prepareForRestart(true)) << k.offset;
    if (fault) {
      EXPECT_GT(fault->failures(), 0) << k.offset;
    }
    fault.reset();
    EXPECT_EQ(k.resumedAt, c.job.bkArgs.restartOffset) << k.offset;
    EXPECT_EQ(k.offset > 12 ? 1 : 0,
              jobtest::countLog("Restart offset " + std::to_string(k.offset) + " is past the end of collect file [" +
                                c.job.currCollectFile + "] (12 bytes). Forcing to restart this collect file from "
                                "begining."))
        << k.offset;
    if (k.result == 0) {
      std::string line;
      ASSERT_EQ(k.next != nullptr ? 1 : 0, c.job.GetLine(line)) << k.offset;
      if (k.next != nullptr) {
        EXPECT_EQ(k.next, line);
      }
      EXPECT_NE(nullptr, c.job.failuresFile) << k.offset;
      EXPECT_EQ(1, c.job.backupState);
    } else {
      EXPECT_EQ(1u, events(jobId, k.event).size()) << k.offset;
      EXPECT_EQ(0, c.job.backupState) << k.offset;
    }
    if (c.job.failuresFile) fclose(c.job.failuresFile);
    ++jobId;
  }
}

TEST_P(CollectFileResume, HardLinkEntryResumesAtTheFirstEntryOfItsGroup) {
  // Header at 0, A1 at 4, B1 at 20, A2 at 36, A3 at 52 (A1, A2, A3 one inode).
  const std::string content =
      "# /\n# 10 1 5 40 /A1\n# 20 1 5 40 /B1\n# 10 1 5 40 /A2\n# 10 1 5 40 /A3\n";
  struct Case {
    int64_t offset;
    int64_t resumedAt;
  } cases[] = {{52, 4}, {36, 4}, {20, 20}, {4, 4}};
  int64_t jobId = 80;
  for (const Case& k : cases) {
    CollectJob c(root, jobId++, {"-idx2"});
    open(c, content);
    c.job.bkArgs.restartOffset = k.offset;
    ASSERT_EQ(0, c.job.prepareForRestart(false)) << k.offset;
    EXPECT_EQ(k.resumedAt, c.job.bkArgs.restartOffset) << k.offset;
    std::string line;
    ASSERT_EQ(1, c.job.GetLine(line));
    EXPECT_EQ(content.substr(k.resumedAt, 15), line) << k.offset;
  }

  // An entry of no group in the file, and a line that is not an entry.
  CollectJob c(root, jobId, {"-idx2"});
  open(c, content);
  EXPECT_EQ(1, c.job.prepareForHLRestart("# 99 1 5 40 /Z"));
  EXPECT_EQ(1u, events(jobId, 0x6000010).size());
  EXPECT_EQ(1, c.job.prepareForHLRestart("# 1 2"));
}

INSTANTIATE_TEST_SUITE_P(StreamAndReader, CollectFileResume, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Reader" : "Stream"; });

TEST(CollectFileStart, FailuresFileAndBackupObjectAreChecked) {
  JobRoot root;
  CollectJob c(root, 90);
  root.write("collect/Collect1.qxf", "/a\n");
  ASSERT_TRUE(c.job.OpenCollectFile(c.collectFile(1)));

  // No per-file object attached.
  c.job.bkArgs.restartOffset = 0;
  EXPECT_EQ(1, c.job.prepareForRestart(false));
  EXPECT_EQ(1u, events(90, 0x6000015).size());

  // A failures file that cannot be opened is reported; the start goes on.
  root.setKnobs("results.openForWrite = refuse\n");
  EXPECT_EQ(0, c.job.prepareForNewBackup(true));
  auto minor = events(90, 0x6000012);
  ASSERT_EQ(1u, minor.size());
  EXPECT_EQ(c.job.subclientInfo.failures, minor[0].arg("arg1"));
  EXPECT_EQ(1, jobtest::countLog("failed to open subclient failures file"));
}

TEST(CollectFileStart, DocumentumRestartNeedsTheStorageAreaLine) {
  JobRoot root;
  long standIn = 0;
  struct Case {
    const char* content;
    int result;
    const char* storageArea;
  } cases[] = {{"?SA1\n/a\n/b\n", 0, "SA1"}, {"/a\n/b\n", -1, ""}};
  int64_t jobId = 91;
  for (const Case& k : cases) {
    CollectJob c(root, jobId++);
    c.job.setAppTypeId(128);
    root.write("collect/Collect1.qxf", k.content);
    ASSERT_TRUE(c.job.OpenCollectFile(c.collectFile(1)));
    c.job.merrowfile = reinterpret_cast<MerrowFile*>(&standIn);
    c.job.bkArgs.restartOffset = 8;
    EXPECT_EQ(k.result, c.job.prepareForRestart(false)) << k.content;
    EXPECT_EQ(k.storageArea, c.job.documentumSAName);
    EXPECT_EQ(k.result == 0 ? 1 : 0, c.job.backupState);
    if (k.result != 0) continue;
    std::string line;
    ASSERT_EQ(1, c.job.GetLine(line));
    EXPECT_EQ("/b", line);
  }
}
