/*
 * Checks HardLinksTable, an on-disk table of rows found by a pair of numbers, against a fresh
 * temporary directory in each test. One object writes rows through setDirectory with false and
 * insert, and a second one opens the same directory with true to search them. searchFirst and
 * searchNext return 1 for a row, 0 when none is left and -1 when the table is not open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kit.h"
#include "qx/hardlinks.h"

using qxtest::TempDir;

TEST(HardLinksTableTest, RowsOfOneKeyComeBackInInsertionOrderFromAnotherOpening) {
  TempDir dir;
  {
    HardLinksTable fill;
    ASSERT_EQ(0, fill.setDirectory(dir.path(), false, "hardLinks"));
    ASSERT_EQ(0, fill.insert(0xFD00, 7, 100, "/a/one", ""));
    // Sits between the two rows of key (0xFD00, 7), so searchNext has to skip it to reach /b/two.
    ASSERT_EQ(0, fill.insert(0xFD00, 8, 200, "/a/other", "guid-8"));
    ASSERT_EQ(0, fill.insert(0xFD00, 7, 100, "/b/two", ""));
    // Shares only the 7 with the searched key, which shows that both numbers must match.
    ASSERT_EQ(0, fill.insert(0xFD01, 7, 300, "/c/three", ""));
    fill.close();
  }
  HardLinksTable read;
  ASSERT_EQ(0, read.setDirectory(dir.path(), true, "hardLinks"));
  EXPECT_NE(0, read.insert(1, 1, 1, "/x", "")) << "the backup side only reads";

  std::string path, guid;
  uint64_t ctime = 0;
  ASSERT_EQ(1, read.searchFirst(0xFD00, 7, path, ctime, guid));
  EXPECT_EQ("/a/one", path);
  EXPECT_EQ(100u, ctime);
  ASSERT_EQ(1, read.searchNext(path, ctime));
  EXPECT_EQ("/b/two", path);
  EXPECT_EQ(0, read.searchNext(path, ctime)) << "rows of other keys are not returned";
  ASSERT_EQ(1, read.searchFirst(0xFD00, 8, path, ctime, guid));
  EXPECT_EQ("guid-8", guid);
  // A marker value: a search that finds nothing must leave the caller's path alone.
  path = "untouched";
  EXPECT_EQ(0, read.searchFirst(0xFD00, 9, path, ctime, guid));
  EXPECT_EQ("untouched", path);

  read.removeTable();
  HardLinksTable gone;
  EXPECT_NE(0, gone.setDirectory(dir.path(), true, "hardLinks")) << "a missing table cannot be read";
}

TEST(HardLinksTableTest, DamagedTableIsRefused) {
  TempDir dir;
  {
    HardLinksTable fill;
    ASSERT_EQ(0, fill.setDirectory(dir.path(), false, "hardLinks"));
    // There is no close() here, so the row must be in hardLinks.dat once fill leaves scope,
    // because the file is read next.
    ASSERT_EQ(0, fill.insert(1, 2, 3, "/a/path", "g"));
  }
  std::string data = qxtest::readText(dir.file("hardLinks.dat"));
  ASSERT_EQ(0, truncate(dir.file("hardLinks.dat").c_str(), static_cast<off_t>(data.size() - 2)));
  HardLinksTable read;
  EXPECT_NE(0, read.setDirectory(dir.path(), true, "hardLinks"));
}

TEST(HardLinksTableTest, TableThatCouldNotBeOpenedAnswersSearchesWithErrors) {
  qxtest::TempRoot root;
  TempDir dir;
  {
    HardLinksTable fill;
    ASSERT_EQ(0, fill.setDirectory(dir.path(), false, "hardLinks"));
    ASSERT_EQ(0, fill.insert(1, 2, 3, "/a", ""));
  }
  // Set only after the table is filled, so the refusal falls on the opening below.
  root.setKnobs("HardLinksTable::setDirectory.nth = 1\n");
  HardLinksTable table;
  EXPECT_NE(0, table.setDirectory(dir.path(), true, "hardLinks")) << "refused by the knob";
  std::string path, guid;
  uint64_t ctime = 0;
  EXPECT_EQ(-1, table.searchFirst(1, 2, path, ctime, guid)) << "an error, never 'not found'";
  EXPECT_EQ(-1, table.searchNext(path, ctime));
  EXPECT_NE(0, table.insert(1, 2, 3, "/b", ""));
  EXPECT_NE(0, table.open(0));

  ASSERT_EQ(0, table.setDirectory(dir.path(), true, "hardLinks")) << "only the first call was refused";
  EXPECT_EQ(1, table.searchFirst(1, 2, path, ctime, guid));
  table.close();
  EXPECT_EQ(-1, table.searchFirst(1, 2, path, ctime, guid)) << "a closed table is not open";
}

TEST(HardLinksTableTest, ShellListsTheRows) {
  TempDir dir;
  HardLinksTable table;
  ASSERT_EQ(0, table.setDirectory(dir.path(), false, "hardLinks"));
  ASSERT_EQ(0, table.insert(64768, 12, 77, "/a/one name", "g1"));
  ASSERT_EQ(0, table.insert(64768, 12, 77, "/b", ""));
  ASSERT_EQ(0, table.open(0));
  testing::internal::CaptureStdout();
  table.shellPrompt();
  // An empty guid prints as "-", and the path comes last, where its space splits no other column.
  EXPECT_EQ("64768 12 77 g1 /a/one name\n64768 12 77 - /b\n", testing::internal::GetCapturedStdout());
}
