// Split configurations: the per-volume groups, the restart entries they
// give, done and failed marking, the hard-link wait and the SILO test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SplitConfig.h"
#include "job_fixture.h"
#include "plfsBackupArgs.h"
#include "qx/platform.h"

namespace {

// "1:1,5,6 2:2" for volumes 1 = {1, 5, 6} and 2 = {2}; done keys get a "*".
std::string describe(const HLSplitConfigMap& groups) {
  // The separators are written before an item, never after it, so volumes are split by one space
  // and keys by one comma with nothing trailing. An empty map gives an empty string.
  std::string text;
  for (const auto& volume : groups) {
    if (!text.empty()) text += " ";
    text += std::to_string(volume.first) + ":";
    bool first = true;
    for (const _HLColStatus& s : volume.second) {
      text += (first ? "" : ",") + s.key + (s.status != 0 ? "*" : "");
      first = false;
    }
  }
  return text;
}

// Writes the text to a file in a temporary directory and parses it with the plain or the merged
// reader. The directory object ends with this function, so callers work on the returned map alone.
// A reader that fails is recorded by EXPECT_TRUE but does not stop the test, and whatever the map
// holds by then is still returned.
HLSplitConfigMap groupsOf(const std::string& text, bool merged = false) {
  qxtest::TempDir dir;
  qx::replaceFile(dir.file("config"), text);
  HLSplitConfigMap groups;
  if (merged)
    EXPECT_TRUE(ReadMergedSplitConfigFileMap(nullptr, dir.file("config"), groups));
  else
    EXPECT_TRUE(ReadSplitConfigFileMap(nullptr, dir.file("config"), groups));
  return groups;
}

std::vector<int> numbersOf(const std::vector<RestartInfo_t>& list) {
  std::vector<int> numbers;
  for (const RestartInfo_t& e : list) numbers.push_back(e.collectNum);
  return numbers;
}

class SplitConfig : public ::testing::Test {
 protected:
  jobtest::JobRoot root;
};

TEST_F(SplitConfig, LinesBecomeVolumeGroups) {
  // With spaces, the second and third numbers are the ends of a range: "5 11 13" gives 5, 11, 12,
  // 13, the reversed "7 9 8" gives only 7, and "6 6" gives 6 once. With commas each field is a key
  // of its own, and the empty field in "H7,3,,4" is dropped. Blank lines use up no volume number,
  // so "\n3\n" is volume 1.
  const struct {
    const char* file;
    const char* groups;
  } cases[] = {
      {"1 5 6\n2\n", "1:1,5,6 2:2"},
      {"4,H9\n", "1:4,H9"},
      {"H7,3,,4\n", "1:H7,3,4"},
      {"7 9 8\n", "1:7"},
      {"\n3\n", "1:3"},
      {" \t5 11 13\t \n\n6 6", "1:5,11,12,13 2:6"},  // a collect file is kept once
      {"5  11\n", "1:5,11"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.groups, describe(groupsOf(c.file))) << c.file;
  EXPECT_EQ("1:H9,5,6 2:7", describe(groupsOf("H9 5 6\n\n 7\n", true)));

  // Both readers get the same map, so the emptiness check after them covers both: a missing file
  // returns false and adds no group.
  HLSplitConfigMap groups;
  EXPECT_FALSE(ReadSplitConfigFileMap(nullptr, root.file("missing"), groups));
  EXPECT_FALSE(ReadMergedSplitConfigFileMap(nullptr, root.file("missing"), groups));
  EXPECT_TRUE(groups.empty());
}

TEST_F(SplitConfig, RestartEntriesAlternateBetweenVolumes) {
  // Entries are taken in rounds, one key from each volume that still has one. For "1,2,3", "4",
  // "5,6" the rounds are 1 4 5, then 2 6, then 3. The H prefix is dropped, so H9 becomes collect
  // file 9.
  const struct {
    const char* file;
    std::vector<int> entries;
  } cases[] = {
      {"1 5 6\n2\n", {1, 2, 5, 6}},
      {"4,H9\n", {4, 9}},
      {"1,2,3\n4\n5,6\n", {1, 4, 5, 2, 6, 3}},
      {"x,3,0\n", {3}},  // keys naming no collect file give no entry
      {"H9,5\nH9,6\n99,7\n", {9, 5, 6, 7}},  // one entry per collect file
  };
  for (const auto& c : cases) {
    qxtest::TempDir dir;
    qx::replaceFile(dir.file("split_config"), c.file);
    // The list starts with an entry for 99, which must stay in front and not be replaced. It also
    // makes key 99 in the last row a duplicate, so that row adds only 9, 5, 6 and 7.
    std::vector<RestartInfo_t> list = {{99, 0, 0, 0, 0, 0, 0}};
    EXPECT_TRUE(PopulateRestartInfoListUsingSplitConfig(nullptr, dir.path(), list));
    std::vector<int> expected = c.entries;
    expected.insert(expected.begin(), 99);
    EXPECT_EQ(expected, numbersOf(list)) << c.file;
    // Starts at 1 to skip the entry put in beforehand. New entries carry a collect number and
    // zeros everywhere else.
    for (size_t i = 1; i < list.size(); ++i) {
      const RestartInfo_t& e = list[i];
      EXPECT_TRUE(e.offset == 0 && e.childPid == 0 && e.origCollectNum == 0 && e.state == 0 && e.arhciveID == 0 &&
                  e.archiveType == 0);
    }
  }
  // A directory without a split_config file must leave the list empty.
  qxtest::TempDir empty;
  std::vector<RestartInfo_t> list;
  PopulateRestartInfoListUsingSplitConfig(nullptr, empty.path(), list);
  EXPECT_TRUE(list.empty());
}

TEST_F(SplitConfig, RegularFileWaitsForItsGroupsHardLinkFile) {
  // File 5 waits because H9 in its volume is not done. File 9 is the hard-link file itself, 6 sits
  // in a volume without one, and 8 is in no volume, so none of these wait.
  HLSplitConfigMap groups = groupsOf("H9,5\n6\n");
  EXPECT_TRUE(ShouldWaitForHardLinkCollectFilesProcessing(5, groups));
  EXPECT_FALSE(ShouldWaitForHardLinkCollectFilesProcessing(9, groups));
  EXPECT_FALSE(ShouldWaitForHardLinkCollectFilesProcessing(6, groups));
  EXPECT_FALSE(ShouldWaitForHardLinkCollectFilesProcessing(8, groups));

  UpdateStatusToCompletedForHLFile(9, groups);
  EXPECT_EQ("1:H9*,5 2:6", describe(groups));
  EXPECT_FALSE(ShouldWaitForHardLinkCollectFilesProcessing(5, groups));
  EXPECT_FALSE(ShouldWaitForHardLinkCollectFilesProcessing(9, groups));

  // This variant looks the collect file up in the job's own splitConfigMap; a null job means no
  // wait.
  MerrowBase job;
  job.splitConfigMap = groupsOf("H2 3\n");
  EXPECT_TRUE(ProcessingHardLinkCollect(3, &job));
  EXPECT_FALSE(ProcessingHardLinkCollect(2, &job));
  EXPECT_FALSE(ProcessingHardLinkCollect(3, nullptr));
}

TEST_F(SplitConfig, RegularFilesCountedPerHardLinkGroup) {
  // The hard-link key is not counted, and a file without group 9 gives 0. When H9 heads two lines
  // with one and three regular files, the expected count is 3, that of the second line, not the
  // sum 4.
  const struct {
    const char* file;
    int count;
  } cases[] = {{"H9 5 6\n", 2}, {"H9\n", 0}, {"H8 5 6\n", 0}, {"H9 5\nH9 1 2 3\n", 3}};
  for (const auto& c : cases) {
    HLSplitConfigMap groups = groupsOf(c.file, true);
    EXPECT_EQ(c.count, GetTheCountOfRegularCollectFilesForSpecificHLGroup(9, nullptr, groups)) << c.file;
  }
}

TEST_F(SplitConfig, FailedHardLinkFileFailsOnlyItsOwnGroup) {
  HLSplitConfigMap groups = groupsOf("H9 5 6\nH7 8\n3\n", true);
  // The first two values of an entry are the collect number and the offset. File 6 starts at
  // offset -1, which stands for finished.
  std::vector<RestartInfo_t> list = {
      {9, 0, 0, 0, 0, 0, 0}, {7, 0, 0, 0, 0, 0, 0}, {5, 0, 0, 0, 0, 0, 0},
      {6, -1, 0, 0, 0, 0, 0}, {8, 0, 0, 0, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 0},
  };
  // A stream-failed message carries no collect number: nothing is marked.
  UpdateStatusToFailForHLFile(0, groups, list);
  for (const RestartInfo_t& e : list) EXPECT_EQ(e.collectNum == 6 ? -1 : 0, e.offset);

  // Failing H9 sets its status, shown as the star, and gives offset -2 to the unfinished regular
  // file 5 of its group. The entry for 9 itself, group H7 and volume 3 keep offset 0.
  UpdateStatusToFailForHLFile(9, groups, list);
  EXPECT_EQ("1:H9*,5,6 2:H7,8 3:3", describe(groups));
  const int expected[] = {0, 0, -2, -1, 0, 0};  // finished collect file 6 stays finished
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(expected[i], list[i].offset) << list[i].collectNum;
  // File 8 still waits for H7, while 5 no longer waits, because a failed hard-link file ends the
  // wait just as a completed one does.
  EXPECT_TRUE(ShouldWaitForHardLinkCollectFilesProcessing(8, groups));
  EXPECT_FALSE(ShouldWaitForHardLinkCollectFilesProcessing(5, groups));
}

TEST_F(SplitConfig, SiloTestAsksOnlyFileSystemBackupSets) {
  // For type 29, a missing SingleInstanceSilo key means no SILO job, but an unreadable value or a
  // missing [BackupSet] section is an error. Type 22 gives 0 even with the key set to true.
  const struct {
    const char* app;
    int result;
    int silo;
  } cases[] = {
      {"[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\nName = a\n[BackupSet]\nSingleInstanceSilo = true\n",
       0, 1},
      {"[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\nName = a\n[BackupSet]\nName = b\n", 0, 0},
      {"[Application]\nHivemarkId = 2\nAppType = 22\n[Subclient]\nName = a\n[BackupSet]\nSingleInstanceSilo = true\n",
       0, 0},
      {"[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\nName = a\n[BackupSet]\nSingleInstanceSilo = maybe\n",
       -1, 0},
      {"[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\nName = a\n", -1, 0},
  };
  for (const auto& c : cases) {
    root.write("config/app_33.ini", c.app);
    // Zeroed for each row, so a siloJob value of 1 cannot carry over from the row before.
    plfsBackupArgs args = {};
    args.hiveMarkId = 2;
    args.appId = 33;
    EXPECT_EQ(c.result, CheckForSiloJob(args, nullptr)) << c.app;
    EXPECT_EQ(c.silo, args.siloJob) << c.app;
  }
  plfsBackupArgs unknown = {};
  unknown.hiveMarkId = 2;
  unknown.appId = 99;
  EXPECT_EQ(-1, CheckForSiloJob(unknown, nullptr));
}

}  // namespace
