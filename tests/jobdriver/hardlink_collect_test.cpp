// Hard-link collect files: entry lines written and read back grouped by
// inode, the line splitter, and the names of the hard-link world.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HCollectFile.h"
#include "HardLinkManager.h"
#include "hardlink_fixture.h"
#include "kit.h"
#include "qx/platform.h"

namespace {


// Write mode appends to an existing file and adds the header only when the file is new. Each
// object lives in its own block, so it is destroyed before the next open and before the final
// read.
TEST(HCollectFile, NewFileGetsOneHeaderAndEntriesAppendAcrossReopens) {
  qxtest::TempRoot root;
  qxtest::TempDir dir;
  {
    HCollectFile file(dir.path(), "Collect", 4, HCOLLECTFILEMODE_WRITE, ".qxf");
    // The header can be read while the object is still open, so it reaches the disk during
    // construction.
    EXPECT_EQ("# /\n", qxtest::readText(dir.file("HCollect4.qxf")));
    EXPECT_TRUE(file.InsertEntryInHCollectFile("/a/b c", qxtest::hardLinkStat(12, 5, 77, 40), false));
  }
  {
    HCollectFile again(dir.path(), "Collect", 4, HCOLLECTFILEMODE_WRITE, ".qxf");
    again.InsertEntryInHCollectFile("/x", qxtest::hardLinkStat(13, 5, -3, 0), true);
  }
  // The fields are inode, device, ctime, size and path. The path comes last and unquoted, so its
  // blanks need no escaping, and a ctime before 1970 is written as a negative number.
  EXPECT_EQ("# /\n# 12 5 77 40 /a/b c\n# 13 5 -3 0 /x\n", qxtest::readText(dir.file("HCollect4.qxf")));
}

TEST(HCollectFile, ReadsEntriesGroupedByInodeInFileOrder) {
  qxtest::TempDir dir;
  qxtest::TempRoot root;  // holds the log of the skipped lines
  const std::string text =
      "# /\n"
      "# 20 1 100 7 /d/first\n"
      "\n"
      "not an entry line\n"
      "# 10 1 100 9 /d/other name\n"
      "# 20 1 100 7 /d/second  \n";
  qx::replaceFile(dir.file("HCollect2.qxf"), text);

  HCollectFile file(dir.path(), "Collect", 2, HCOLLECTFILEMODE_READ, ".qxf");
  HLGroupsMap_t groups;
  ASSERT_TRUE(file.GetHLGroupsMap(groups));
  // Six lines give two groups: the header, the empty line and the line without a leading # are
  // passed over, and the two lines of inode 20 share a key.
  ASSERT_EQ(2u, groups.size());
  ASSERT_EQ(1u, groups[10].size());
  EXPECT_EQ("/d/other name", groups[10][0].path);
  EXPECT_EQ(9u, groups[10][0].size);
  ASSERT_EQ(2u, groups[20].size());
  EXPECT_EQ("/d/first", groups[20][0].path);
  EXPECT_EQ("/d/second  ", groups[20][1].path);
  // These two entries differ in path, so IsSameAs does not compare paths.
  EXPECT_TRUE(groups[20][0].IsSameAs(groups[20][1]));
  EXPECT_FALSE(groups[20][0].IsSameAs(groups[10][0]));
  EXPECT_EQ(100, groups[20][1].ctime);
  EXPECT_EQ(1, groups[20][1].device);
}

TEST(HCollectFile, MalformedEntryFailsTheReadAndKeepsEarlierEntries) {
  qxtest::TempRoot root;
  // In order: too few fields, an inode that is not a number, a negative size, and an empty device
  // field, which the splitter yields for two blanks in a row. Unlike the skipped lines of the test
  // above, these start as entries, so they fail the whole read.
  const char* bad[] = {"# 1 2 3", "# x 2 3 4 /p", "# 1 2 3 -4 /p", "# 1  3 4 /p"};
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    qxtest::TempDir dir;
    qx::replaceFile(dir.file("HC1.qxf"), std::string("# /\n# 5 1 1 1 /ok\n") + line + "\n# 6 1 1 1 /after\n");
    HCollectFile file(dir.path(), "C", 1, HCOLLECTFILEMODE_READ, ".qxf");
    HLGroupsMap_t groups;
    try {
      file.GetHLGroupsMap(groups);
      ADD_FAILURE() << "no exception";
    } catch (const HardLinkManagerBaseException& e) {
      EXPECT_STREQ("Could not create the HL groups map", e.what());
    }
    // Reading stops at the bad line: inode 5 from before it stays and inode 6 after it is never
    // reached. A caller that catches the exception therefore holds a partial map.
    EXPECT_EQ(1u, groups.size());
    EXPECT_EQ(1u, groups.count(5));
  }
}

TEST(HCollectFile, UnopenableFileThrows) {
  qxtest::TempRoot root;
  qxtest::TempDir dir;
  // Read mode needs an existing file, and the directory is empty. Write mode would create the file
  // but not its missing directory. Both fail in the constructor, so no half-open object is left to
  // use.
  const struct {
    std::string dir;
    HCOLLECTFILEMODE mode;
  } cases[] = {{dir.path(), HCOLLECTFILEMODE_READ}, {dir.file("missing/dir"), HCOLLECTFILEMODE_WRITE}};
  for (const auto& c : cases) {
    try {
      HCollectFile file(c.dir, "Collect", 1, c.mode, ".qxf");
      ADD_FAILURE() << "opened " << file.GetHCollectFileName(0);
    } catch (const HardLinkManagerBaseException& e) {
      EXPECT_STREQ("Could not create the HCollectFile object properly", e.what());
    }
  }
}

// Leading blanks are dropped, then each single blank ends a field until five are taken; the rest
// of the line, blanks included, is the sixth. So "a  b" has an empty middle field, and an empty
// line still gives one empty field.
TEST(HCollectFile, LineSplitterKeepsThePathWhole) {
  const struct {
    const char* line;
    std::vector<std::string> fields;
  } cases[] = {
      {"# /", {"#", "/"}},
      {"", {""}},
      {"  # 1", {"#", "1"}},
      {"a  b", {"a", "", "b"}},
      {"# 12 5 77 40 /a b", {"#", "12", "5", "77", "40", "/a b"}},
      {"# 12 5 77 40 /a  b ", {"#", "12", "5", "77", "40", "/a  b "}},
      {"# 1 2 3 4 ", {"#", "1", "2", "3", "4", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> fields;
    parseHCollectLine(c.line, fields);
    EXPECT_EQ(c.fields, fields) << "[" << c.line << "]";
  }
}

// Unlike parseHCollectLine, this one treats a run of delimiters as one, so "  a  b " gives two
// tokens and no empty ones. Once five are taken, the sixth keeps its delimiters, as in "rest of,
// it".
TEST(HCollectFile, TokenizerStopsAfterSixTokens) {
  const struct {
    const char* text;
    const char* delimiters;
    std::vector<std::string> tokens;
  } cases[] = {
      {"abc", " ", {"abc"}},
      {"  a  b ", " ", {"a", "b"}},
      {"1 2 3 4 5 rest of, it", " ,", {"1", "2", "3", "4", "5", "rest of, it"}},
      {"1 2 3 4 5,rest", " ,", {"1", "2", "3", "4", "5"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tokens;
    TokenizeIncludingTokens(c.text, tokens, c.delimiters);
    EXPECT_EQ(c.tokens, tokens) << "[" << c.text << "]";
  }
}

// The phony name joins inode, device and ctime, the inode printed unsigned up to 2^64 - 1 and the
// ctime signed. The size is not part of it.
TEST(HCollectFile, NamesOfTheHardLinkWorld) {
  const struct {
    std::string actual;
    std::string expected;
  } cases[] = {
      {HCollectFile::GetHCollectFilePath(4, "/d", "Collect", ".qxf"), "/d/HCollect4.qxf"},
      {HCollectFile::GetCollectFilePath(12, "/d", "Collect", ".tmpl"), "/d/Collect12.tmpl"},
      {HardLinkManager::GenerateHCollectSplitConfigFileName("/d"), "/d/HCollect_split_config"},
      {HardLinkManager::GenerateCollectSplitConfigFileName("/d"), "/d/split_config"},
      {HardLinkManager::GenerateMergedSplitConfigFileName("/d"), "/d/Merged_split_config"},
      {HardLinkManager::GeneratePhonyFileNameUsingStat(qxtest::hardLinkStat(18446744073709551615ull, 2049, -5, 1)),
       "/__QXHardLink@-@-Files__/18446744073709551615_2049_-5"},
      {HardLinkManager::GeneratePhonyFileName(qxtest::hardLinkStat(7, 8, 9, 1)), "/__QXHardLink@-@-Files__/7_8_9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.actual);
  EXPECT_FALSE(HardLinkManager::HardLinkFeatureSupported());
}

// Keys with a leading H, such as "H12", stand for hard-link collect files, bare numbers for
// regular ones. The empty key has no first character to test and counts as regular.
TEST(HCollectFile, RegularKeyPredicate) {
  IfNotHardLinkCollectFile regular;
  EXPECT_FALSE(regular("H12"));
  EXPECT_TRUE(regular("12"));
  EXPECT_TRUE(regular(""));
}

}  // namespace
