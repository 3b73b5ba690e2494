// The collect-file splitter: one collect file per mount point of the items
// (fake mount points of the root's mount table), each then cut into pieces
// of about equal size, and the map of the numbers made from each.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jobdriver/CCollectFileSplitter.h"
#include "kit.h"
#include "qx/files.h"

namespace {

class Splitter : public ::testing::Test {
 protected:
  // Mount points m1 and m2 under the root, and "/".
  Splitter() {
    root.write("mounts", "rootdev / ext4 rw 0 0\ndevM1 " + root.file("m1") + " xfs rw 0 0\ndevM2 " + root.file("m2") +
                             " xfs rw 0 0\n");
    root.write("out/.keep", "");
  }

  // An item of `size` bytes under the root; its path.
  std::string item(const std::string& relative, size_t size) {
    root.write(relative, std::string(size, 'x'));
    return root.file(relative);
  }

  CWuError firstPass(CCollectFileSplitter& splitter, const std::string& input, std::string extension = "qxf") {
    std::string dir = root.file("out"), prefix = "col", path = input;
    return splitter.splitBasedOnMountPoints(&path[0], &dir[0], &prefix[0], &extension[0]);
  }

  std::string read(const std::string& name) { return qxtest::readText(root.file("out/" + name)); }

  qxtest::TempRoot root;
  EvEvent event;
};

TEST_F(Splitter, ItemsAreSplitPerMountPointThenIntoPieces) {
  const std::string a = item("m1/a", 3), blank = item("m1/with blank", 7), b = item("m2/b", 5), c = item("m2/c", 0);
  // The last line has no line feed: it is split as every other line, never
  // left out of every per-mount file while the split succeeds.
  root.write("input", a + "\n" + b + "\n" + blank + "\n/dev/null\n" + c);
  CCollectFileSplitter splitter(event);
  ASSERT_FALSE(firstPass(splitter, root.file("input")).IsError());

  EXPECT_EQ(a + " 3\n" + blank + " 7\n", read("col_1.qxf"));
  EXPECT_EQ(b + " 5\n" + c + " 0\n", read("col_2.qxf"));
  EXPECT_EQ("/dev/null 0\n", read("col_3.qxf")) << "a character device counts 0";
  std::vector<std::string> details;
  for (const MntDetail_t& d : splitter.mountDetails())
    details.push_back(d.device + " " + d.mountPoint + " " + std::to_string(d.totalSize) + " " +
                      std::to_string(d.collectNum));
  EXPECT_EQ((std::vector<std::string>{"devM1 " + root.file("m1") + " 10 1", "devM2 " + root.file("m2") + " 5 2",
                                      "rootdev / 0 3"}),
            details);

  // Two pieces each: the further pieces are numbered after every per-mount
  // file, and the per-mount files keep their first pass as ".b4split".
  ASSERT_FALSE(splitter.splitEachMountCollectFile(2).IsError());
  EXPECT_EQ(a + "\n", read("col_1.qxf"));
  EXPECT_EQ(blank + "\n", read("col_4.qxf"));
  EXPECT_EQ(b + "\n", read("col_2.qxf"));
  EXPECT_EQ(c + "\n", read("col_5.qxf"));
  EXPECT_EQ("/dev/null\n", read("col_3.qxf"));
  EXPECT_EQ(a + " 3\n" + blank + " 7\n", read("col_1.qxf.b4split"));
  EXPECT_EQ("/dev/null 0\n", read("col_3.qxf.b4split"));
  const std::string out = root.file("out/");
  EXPECT_EQ(out + "col_1.qxf 1,4\n" + out + "col_2.qxf 2,5\n" + out + "col_3.qxf 3\n", read("diskColMap.txt"));
}

TEST_F(Splitter, PiecesStayBelowTheirShare) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    int pieces;
    std::vector<std::vector<int>> expected;  // the items of each piece
  } cases[] = {
      {"second line would reach the share", {10, 10, 10, 10}, 2, {{0}, {1, 2, 3}}},
      {"one piece", {10, 10, 10, 10}, 1, {{0, 1, 2, 3}}},
      {"large item opens the next piece", {5, 30, 5}, 2, {{0}, {1, 2}}},
      {"large item stays in an empty piece", {30, 5, 5}, 2, {{0}, {1, 2}}},
      {"piece of empty items is never closed", {0, 0, 10, 10}, 2, {{0, 1, 2}, {3}}},
      {"last piece takes the rest", {10, 10, 10, 10, 10, 10}, 3, {{0}, {1}, {2, 3, 4, 5}}},
  };
  for (const Case& c : cases) {
    for (int n = 1; n <= 6; ++n) {
      unlink(root.file("out/col_" + std::to_string(n)).c_str());
      unlink(root.file("out/col_" + std::to_string(n) + ".b4split").c_str());
    }
    std::vector<std::string> items;
    std::string input;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      items.push_back(item("m1/" + std::to_string(i), c.sizes[i]));
      input += items.back() + "\n";
    }
    root.write("input", input);
    CCollectFileSplitter splitter(event);
    ASSERT_FALSE(firstPass(splitter, root.file("input"), "").IsError()) << c.name;
    ASSERT_FALSE(splitter.splitEachMountCollectFile(c.pieces).IsError()) << c.name;
    std::string numbers;
    for (size_t p = 0; p < c.expected.size(); ++p) {
      std::string expected;
      for (int i : c.expected[p]) expected += items[i] + "\n";
      EXPECT_EQ(expected, read("col_" + std::to_string(p + 1))) << c.name << " piece " << p + 1;
      numbers += (p == 0 ? "" : ",") + std::to_string(p + 1);
    }
    EXPECT_NE(0, access(root.file("out/col_" + std::to_string(c.expected.size() + 1)).c_str(), F_OK)) << c.name;
    EXPECT_EQ(root.file("out/col_1") + " " + numbers + "\n", read("diskColMap.txt")) << c.name;
  }
}

TEST_F(Splitter, PathLongerThanAFixedBufferSurvivesBothPasses) {
  std::string relative = "m1";
  while (relative.size() < 1300) relative += "/" + std::string(200, 'd');
  const std::string path = item(relative + "/item", 4);
  root.write("input", path + "\n");
  CCollectFileSplitter splitter(event);
  ASSERT_FALSE(firstPass(splitter, root.file("input")).IsError());
  ASSERT_FALSE(splitter.splitEachMountCollectFile(2).IsError());
  EXPECT_EQ(path + "\n", read("col_1.qxf"));
}

TEST_F(Splitter, BadInputEndsThePassWithAnError) {
  const std::string a = item("m1/a", 1);
  ASSERT_EQ(0, symlink(root.file("m1/gone").c_str(), root.file("m1/dangling").c_str()));
  struct Case {
    const char* name;
    const char* input;  // null: no input file
    std::string text;
    int pieces;      // 0: the first pass fails
    int errnoValue;  // 0: code 774
  } cases[] = {
      {"missing input", nullptr, "", 0, ENOENT},
      {"empty input", "input", "", 0, 0},
      {"empty line", "input", a + "\n\n" + a + "\n", 0, 0},
      {"not an existing path", "input", a + "\n" + root.file("m1/none") + "\n", 0, 0},
      {"item that cannot be stat'ed", "input", root.file("m1/dangling") + "\n", 0, 0},
      {"no mount point holds it", "input", root.file("elsewhere") + "\n", 0, 0},
      {"piece count below 1", "input", a + "\n", -1, 0},
  };
  // Without "/" in the table, the root's own files lie on no mount point.
  root.write("mounts", "devM1 " + root.file("m1") + " xfs rw 0 0\n");
  root.write("elsewhere", "x");
  for (const Case& c : cases) {
    unlink(root.file("input").c_str());
    if (c.input != nullptr) root.write(c.input, c.text);
    CCollectFileSplitter splitter(event);
    CWuError error = firstPass(splitter, root.file("input"));
    if (c.pieces != 0) {
      ASSERT_FALSE(error.IsError()) << c.name;
      error = splitter.splitEachMountCollectFile(c.pieces);
    }
    ASSERT_TRUE(error.IsError()) << c.name;
    if (c.errnoValue != 0)
      EXPECT_TRUE(FXErrorUtil::IsErrNo(error, c.errnoValue)) << c.name << ": " << error.AsString();
    else
      EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << c.name << ": " << error.AsString();
  }
}

}  // namespace
