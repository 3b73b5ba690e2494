#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ErrorController.h"
#include "MerrowFile.h"
#include "item_opening_fixture.h"
#include "kit.h"
#include "qx/platform.h"

using qxtest::TempRoot;

TEST(ProductDirs, DirectoriesCoverPathsOnlyAtComponentBoundaries) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nClientName = host1\nLogFilesDirectory = /var/log/x\n");
  resetVorlanDirsForTests();
  initvorlandirs();

  struct Case {
    std::string path;
    int logFile;
    int productFile;
  } cases[] = {
      {"/var/log/x", 1, 1},
      {"/var/log/x/a", 1, 1},
      // A sibling whose name only begins like the directory is a user's
      // item: taken for a product file, its failure would go unrecorded.
      {"/var/log/xy", 0, 0},
      {"/var/log", 0, 0},
      {"/etc/TessalyRegistry/a", 0, 1},
      {"/etc/TessalyRegistryX", 0, 0},
      {root.file("IndexCache/f"), 0, 1},
      {root.file("install/bin/merrow"), 0, 1},
      {root.file("installed"), 0, 0},
      {"/home/user/file", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.logFile, isvorlanLogFile(c.path.c_str())) << c.path;
    EXPECT_EQ(c.productFile, isvorlanFile(c.path.c_str())) << c.path;
  }
  resetVorlanDirsForTests();
  EXPECT_EQ(0, isvorlanLogFile("/var/log/x/a"));
}

// While errors are tolerated the product's own files fail unrecorded; a
// user's item beside the log folder, whose name only begins like it, is
// recorded as every failed item is.
TEST(ProductDirs, FailedItemBesideTheLogFolderIsRecorded) {
  qxtest::ItemOpeningRoot t;
  ASSERT_EQ(0, mkdir(t.path("log").c_str(), 0700));
  t.root.write("platform.ini", "[Platform]\nClientName = host1\nLogFilesDirectory = " + t.path("log") + "\n");
  resetVorlanDirsForTests();
  initvorlandirs();
  t.file("after");
  auto file = t.makeFile(true);
  ErrorController::setIgnoreENOENT(false);
  FILE* failures = fopen(t.path("failures").c_str(), "w+");
  ASSERT_NE(nullptr, failures);
  const std::vector<qxtest::OpenedItem> items =
      t.openAll(*file, {t.path("log/gone"), t.path("logx/gone"), t.path("after")}, failures);
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(t.path("after"), items[0].name);
  EXPECT_EQ((std::vector<std::string>{t.path("logx/gone") + ":2"}), qxtest::failuresLines(failures));
  EXPECT_EQ(1u, file->mItemCounters[0]);
  fclose(failures);
  resetVorlanDirsForTests();
}

// The log folder of a root named through a link of this user's is known by
// both its names: the one the settings give and the one the system resolves
// the held root to, as an item path found in the tree may spell it.
TEST(ProductDirs, LogFolderOfARootNamedThroughALinkIsKnownByItsRealPathToo) {
  TempRoot root;
  root.write("log/keep", "x\n");
  qxtest::TempDir links;
  const std::string alias = links.file("alias");
  ASSERT_EQ(0, symlink(root.path().c_str(), alias.c_str()));
  char* resolved = realpath(root.path().c_str(), nullptr);
  ASSERT_NE(nullptr, resolved);
  const std::string real = resolved;
  free(resolved);
  qx::resetPlatformRootForTests(alias);
  resetVorlanDirsForTests();
  initvorlandirs();
  EXPECT_EQ(1, isvorlanLogFile((alias + "/log/a").c_str()));
  EXPECT_EQ(1, isvorlanLogFile((real + "/log/a").c_str()));
  EXPECT_EQ(0, isvorlanLogFile((real + "/logs/a").c_str()));
  qx::resetPlatformRootForTests(root.path());
  resetVorlanDirsForTests();
}
