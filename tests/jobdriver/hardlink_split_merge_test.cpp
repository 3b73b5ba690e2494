// Splitting hard-link collect files into whole groups and merging them into
// renumbered regular collect files, and the file copy the merge uses.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "HardLinkManager.h"
#include "hardlink_fixture.h"
#include "kit.h"
#include "qx/platform.h"

namespace {



// The message of the hard-link exception `run` throws, "" when none.
template <typename Exception, typename Run>
std::string thrown(Run run) {
  // Only the requested type is caught. An exception of an unrelated type leaves this function and
  // fails the test, so callers check the type as well as the message.
  try {
    run();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

class HardLinkSplitMergeTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the directory exists and the feature is on
  // when the manager is initialised.
  HardLinkSplitMergeTest() {
    HardLinkManager::closeHLTableClass();
    manager.initHardLinkManager(dir.path(), "CollectTot");
  }
  ~HardLinkSplitMergeTest() override { HardLinkManager::closeHLTableClass(); }

  // Device 7 and change time 100 are fixed, so inode alone decides the group. A failed ASSERT here
  // leaves only this helper, and the calling test goes on.
  void record(unsigned collect, uint64_t inode, int64_t size, const std::string& path) {
    ASSERT_TRUE(manager.InsertEntryInHCollectFile(collect, path, "", qxtest::hardLinkStat(inode, 7, 100, size)));
  }
  void write(const std::string& name, const std::string& text) { qx::replaceFile(dir.file(name), text); }
  std::string read(const std::string& name) { return qxtest::readText(dir.file(name)); }

  // Member order matters: the manager is declared last and so destroyed first, while the switch is
  // still on and its directory still exists.
  qxtest::TempRoot root;
  qxtest::TempDir dir;
  qxtest::HardLinkFeatureOn on;
  HardLinkManager manager;
};

// Recorded out of inode order on purpose, since the split sorts by inode. The running sizes are
// then 60, 120 and 180 against a limit of 90: /b carries the first file past the limit and stays
// in it, and /c opens the next.
TEST_F(HardLinkSplitMergeTest, SplitBySizeCutsBeforeTheGroupThatPassesTheLimit) {
  record(1, 30, 60, "/c");
  record(1, 10, 60, "/a");
  record(1, 20, 60, "/b");
  ASSERT_TRUE(manager.SplitHCollectFile(1, true, 2));  // limit 180 / 2 = 90

  EXPECT_EQ("# /\n# 10 7 100 60 /a\n# 20 7 100 60 /b\n", read("HCollectTot1.qxf"));
  EXPECT_EQ("# /\n# 30 7 100 60 /c\n", read("HCollectTot2.qxf"));
  // The line holds the collect number, then the split files made from it: collect 1 became files 1
  // and 2.
  EXPECT_EQ("1 1 2 \n", read("HCollect_split_config"));
  EXPECT_FALSE(qxtest::fileExists(dir.file("HCollectTot1.tmp")));
  EXPECT_FALSE(qxtest::fileExists(dir.file("HCollectTot2.tmp")));
}

TEST_F(HardLinkSplitMergeTest, SplitInPlaceKeepsTheFirstNameOfEachInode) {
  write("HCollect_split_config", "9 \n");
  // Inode 99 must not turn up in the result: a temporary file left behind is discarded, not
  // continued.
  write("HCollectTot2.tmp", "# /\n# 99 7 100 1 /left/by/an/interrupted/split\n");
  record(2, 30, 5, "/x/first");
  record(2, 10, 5, "/y");
  record(2, 30, 5, "/x/second");
  record(2, 20, 5, "/z");
  ASSERT_TRUE(manager.SplitHCollectFile(3, true, 0));  // no pieces: not by size

  // Inode 30 was recorded twice and keeps only /x/first, the name recorded earlier. /x/second is
  // not lost, since recording also put it in the table.
  EXPECT_EQ("# /\n# 10 7 100 5 /y\n# 20 7 100 5 /z\n# 30 7 100 5 /x/first\n", read("HCollectTot2.qxf"));
  // Numbers 1 and 3 have no recordings and get a line with the number alone.
  EXPECT_EQ("9 \n1 \n2 2 \n3 \n", read("HCollect_split_config")) << "appended to, one line per number";
  EXPECT_FALSE(qxtest::fileExists(dir.file("HCollectTot2.tmp")));
}

TEST_F(HardLinkSplitMergeTest, FailedSplitIsCriticalAndRemovesTheTable) {
  record(4, 1, 5, "/a");
  // Shows that the table exists beforehand, so its absence later is the work of the failed split.
  ASSERT_TRUE(qxtest::fileExists(dir.file("hardLinks.dat")));
  // The manager still counts a recording for collect 4, but the file it has to split is gone.
  ASSERT_EQ(0, unlink(dir.file("HCollectTot4.qxf").c_str()));
  EXPECT_EQ("Could not create hard link split config file.",
            thrown<HardLinkManagerCriticalException>([&] { manager.SplitHCollectFile(4, false, 0); }));
  EXPECT_FALSE(qxtest::fileExists(dir.file("hardLinks.dat")));
  EXPECT_EQ("", read("hardLinks"));
  EXPECT_FALSE(qxtest::fileExists(dir.file("HCollect_split_config")));
}

// Keys in text order "0", "1", "10", "12", "2":
//   "0"  regular group starting at 0: dropped
//   "1"  split files 1 and 2, then regular 1 and the range 2 to 3
//   "10" split file 3, then regular 10 and 11 (range start = end)
//   "12" no regular line: collect file 12 copied
//   "2"  no regular line: collect file 2 was moved with group 1, counted missing
TEST_F(HardLinkSplitMergeTest, MergeRenumbersEveryCollectFileInKeyTextOrder) {
  write("HCollect_split_config", "1 1 2 \n2 \n10 3 \n12 \n");
  // A line is a group's first number, then the start and end of its range. In "10 11" a single
  // number stands for both ends.
  const std::string regular = "0 20 21\n1 2 3\n10 11\n";
  write("split_config", regular);
  for (int n : {1, 2, 3}) write("HCollectTot" + std::to_string(n) + ".qxf", "h" + std::to_string(n) + "\n");
  for (int n : {1, 2, 3, 10, 11, 12}) write("CollectTot" + std::to_string(n) + ".qxf", "c" + std::to_string(n) + "\n");

  unsigned collectNumber = 0;
  int missing = -1;
  ASSERT_TRUE(manager.MergeSplitFiles(collectNumber, missing));
  // The number ends one past the last one given out. Nine files take 1 to 9, and the missing
  // collect 2 still uses up 10, which leaves 11.
  EXPECT_EQ(11u, collectNumber);
  EXPECT_EQ(1, missing);

  // Several targets are also sources: CollectTot1 receives h1 while its old content c1 goes to
  // number 3. Renaming straight to the new numbers would overwrite files not yet moved.
  const char* expected[] = {"h1", "h2", "c1", "c2", "c3", "h3", "c10", "c11", "c12"};
  for (int n = 1; n <= 9; ++n)
    EXPECT_EQ(std::string(expected[n - 1]) + "\n", read("CollectTot" + std::to_string(n) + ".qxf")) << n;
  EXPECT_FALSE(qxtest::fileExists(dir.file("CollectTot10.qxf")));
  EXPECT_FALSE(qxtest::fileExists(dir.file("CollectTot11.qxf")));
  EXPECT_EQ("c12\n", read("CollectTot12.qxf")) << "a copied file stays";
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(qxtest::fileExists(dir.file("HCollectTot" + std::to_string(n) + ".qxf"))) << n;
  for (int n = 1; n <= 12; ++n) EXPECT_FALSE(qxtest::fileExists(dir.file("CollectTot" + std::to_string(n) + ".tmpl"))) << n;

  // An H marks a number that came from a hard-link split file; the others are regular collect
  // files.
  EXPECT_EQ("H1 H2 3 4 5 \nH6 7 8 \n9 \n10 \n", read("Merged_split_config"));
  // The same groups in the range form: "1 2 5" covers 1 and then 2 to 5, which are h1, h2, c1, c2
  // and c3.
  EXPECT_EQ("1 2 5\n6 7 8\n9\n10\n", read("split_config"));
  EXPECT_EQ(regular, read("split_config.orig"));
}

TEST_F(HardLinkSplitMergeTest, FailedMergeIsCriticalAndRemovesTheTable) {
  record(1, 1, 5, "/a");
  write("HCollect_split_config", "1 5 \n");  // split file 5 does not exist
  write("split_config.orig", "earlier\n");
  unsigned collectNumber = 9;
  int missing = 0;
  EXPECT_EQ("HardLinkManager CRITICAL EXCEPTION. Hard Link Feature should be disabled and should fail the phase or job",
            thrown<HardLinkManagerCriticalException>([&] { manager.MergeSplitFiles(collectNumber, missing); }));
  // The count is set to 1 even though the merge fails, so a caller must not rely on its earlier
  // value afterwards.
  EXPECT_EQ(1u, collectNumber);
  EXPECT_FALSE(qxtest::fileExists(dir.file("hardLinks.dat")));
  EXPECT_EQ("", read("hardLinks"));
  EXPECT_EQ("earlier\n", read("split_config.orig")) << "no split_config to copy: the earlier copy stays";

  ASSERT_EQ(0, unlink(dir.file("HCollect_split_config").c_str()));
  EXPECT_NE("", thrown<HardLinkManagerCriticalException>([&] { manager.MergeSplitFiles(collectNumber, missing); }))
      << "no hard-link split configuration";
}

TEST(HardLinkCopyFile, FailedCopyLeavesTheTargetAsItWas) {
  qxtest::TempDir dir;
  // The length is given because the text holds a zero byte, at which a plain literal would end; a
  // copy that handled text only would lose "more".
  qx::replaceFile(dir.file("from"), std::string("data\0more", 9));
  qx::replaceFile(dir.file("to"), "earlier");
  const struct {
    const char* from;
    const char* to;
    bool overwrite;
    const char* error;
  } cases[] = {
      {"missing", "to", true, "Unable to open input file"},
      {"from", "to", false, "Output file already exists"},
      {"from", "no/such/dir", true, "Unable to open output file"},
  };
  // Each case fails at a different step: opening the input, refusing an existing target, opening
  // the output in a folder that does not exist. The target is checked after each one.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error, thrown<HardLinkManagerBaseException>(
                           [&] { copy_file(dir.file(c.from), dir.file(c.to), c.overwrite); }))
        << c.from << " -> " << c.to;
    EXPECT_EQ("earlier", qxtest::readText(dir.file("to")));
  }
  copy_file(dir.file("from"), dir.file("to"), true);
  EXPECT_EQ(std::string("data\0more", 9), qxtest::readText(dir.file("to")));
  // Emptying the target before reading the source would destroy the data here, since both are the
  // same file.
  copy_file(dir.file("to"), dir.file("to"), true);
  EXPECT_EQ(std::string("data\0more", 9), qxtest::readText(dir.file("to"))) << "copied onto itself";
  // Without permission to overwrite, a copy still succeeds when the target does not exist yet.
  copy_file(dir.file("from"), dir.file("new"), false);
  EXPECT_EQ(std::string("data\0more", 9), qxtest::readText(dir.file("new")));
}

}  // namespace
