#include <gtest/gtest.h>

#include <string>

#include "MerrowFile.h"
#include "kit.h"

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
      {"/var/log/xy", 0, 0},  // a sibling whose name only begins like the directory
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
