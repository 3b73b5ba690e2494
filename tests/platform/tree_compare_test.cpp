// The comparison of items with the tree they came from opens the tree as
// another account may have left it: nothing through a link, nothing it
// would wait on, and only the file it looked at.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/archive_items.h"
#include "qx/platform.h"
#include "qx/scan.h"
#include "qx/tree_compare.h"

using qxtest::TempDir;

namespace {

// What `compare` answers, run in a child that a blocked open cannot keep
// for more than `seconds`; "BLOCKED" when it was stopped there.
std::string boundedAnswer(const std::function<std::string()>& compare, unsigned seconds = 20) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const qxtest::ChildResult child = qxtest::runInChild([&] {
    close(out[0]);
    alarm(seconds);
    const std::string said = compare();
    return write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1;
  });
  close(out[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(got));
  close(out[0]);
  if (!child.exited && child.status == SIGALRM) return "BLOCKED";
  return child.exited && child.status == 0 ? said : "child failed";
}

// An item of a regular file whose contents are `contents`.
qx::ArchiveItem fileItem(const std::string& path, const std::string& contents) {
  qx::ArchiveItem item;
  item.name = path;
  item.mode = S_IFREG | 0644;
  item.data = contents;
  item.dataBytes = contents.size();
  item.contentSize = contents.size();
  item.size = contents.size();
  item.endType = qx::kItemEnd;
  return item;
}

// An item of the entry at `path` as it stands (its kind, mode, owner, group
// and time), with `contents`.
qx::ArchiveItem entryItem(const std::string& path, const std::string& contents) {
  qx::ArchiveItem item = fileItem(path, contents);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return item;
  item.mode = st.st_mode;
  item.uid = st.st_uid;
  item.gid = st.st_gid;
  item.mtime = static_cast<uint64_t>(st.st_mtime);
  return item;
}

// What may stand where the item's file was: each is named, none is
// followed, read or waited on (a pipe nobody writes would hold a reader
// for ever; a link to a file of the same contents would pass for it).
struct Stand {
  const char* what;
  std::function<void(const TempDir&, const std::string& at)> put;
  const char* named;  // in the finding
};

const std::vector<Stand>& stands() {
  static const std::vector<Stand> all = {
      {"a named pipe", [](const TempDir&, const std::string& at) { ASSERT_EQ(0, mkfifo(at.c_str(), 0600)); },
       ": replaced while compared: a named pipe stands there now"},
      {"a link to a file with the same contents",
       [](const TempDir& dir, const std::string& at) {
         qxtest::writeText(dir.file("elsewhere"), "");
         ASSERT_EQ(0, symlink(dir.file("elsewhere").c_str(), at.c_str()));
       },
       ": replaced while compared: a symbolic link stands there now"},
      {"a link to a named pipe",
       [](const TempDir& dir, const std::string& at) {
         ASSERT_EQ(0, mkfifo(dir.file("pipe").c_str(), 0600));
         ASSERT_EQ(0, symlink(dir.file("pipe").c_str(), at.c_str()));
       },
       ": replaced while compared: a symbolic link stands there now"},
  };
  return all;
}

}  // namespace

// An empty file was backed up; a name that now holds something else is
// compared as it stands, in bounded time.
TEST(TreeCompare, WhatStandsInPlaceOfAFileIsNamedNotFollowedNorWaitedOn) {
  for (const Stand& stand : stands()) {
    SCOPED_TRACE(stand.what);
    TempDir dir;
    const std::string path = dir.file("file");
    stand.put(dir, path);
    const std::string said = boundedAnswer([&] { return qx::compareItemWithFile(fileItem(path, ""), path); });
    EXPECT_EQ(path + stand.named, said.substr(0, path.size() + strlen(stand.named)));
  }
}

// The file is looked at, then replaced before it is opened: the comparison
// opens only what it looked at (the same file, never through a link, never
// waiting), and names what took its place.
TEST(TreeCompare, AFileReplacedBetweenItsLookAndItsOpenIsNamed) {
  std::vector<Stand> cases = stands();
  cases.push_back({"another file with the same contents",
                   [](const TempDir&, const std::string& at) { qxtest::writeText(at, "same\n"); },
                   ": replaced while compared: another file stands there now"});
  for (const Stand& stand : cases) {
    SCOPED_TRACE(stand.what);
    TempDir dir;
    const std::string tree = dir.file("tree");
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    const std::string path = tree + "/file";
    qxtest::writeText(path, "same\n");
    const qx::ArchiveItem item = entryItem(path, "same\n");
    qx::setTreeCompareHookForTests([&](const std::string& at) {
      if (at != path) return;
      ASSERT_EQ(0, unlink(path.c_str()));
      stand.put(dir, path);
    });
    const std::string said = boundedAnswer([&] {
      qx::TreeComparison comparison(tree);
      comparison.take(item);
      std::string all;
      for (const std::string& finding : comparison.finish()) all += finding + "\n";
      return all;
    });
    qx::setTreeCompareHookForTests(nullptr);
    EXPECT_NE(std::string::npos, said.find(path + stand.named)) << said;
  }
}

// A folder on the way to an item swapped for a link to a folder holding
// the same file: the item is not compared through it.
TEST(TreeCompare, AnItemBeyondALinkIsNotComparedThroughIt) {
  TempDir dir;
  const std::string tree = dir.file("tree");
  ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.file("other").c_str(), 0755));
  qxtest::writeText(dir.file("other/file"), "same\n");
  ASSERT_EQ(0, symlink(dir.file("other").c_str(), (tree + "/folder").c_str()));
  const std::string path = tree + "/folder/file";
  EXPECT_EQ(path + ": cannot be read (Not a directory)", qx::compareItemWithFile(fileItem(path, "same\n"), path));
  qx::TreeComparison comparison(tree);
  comparison.take(fileItem(path, "same\n"));
  const std::vector<std::string> found = comparison.finish();
  EXPECT_NE(found.end(), std::find(found.begin(), found.end(), path + ": item for no entry of the tree"));
}

// Another kind of entry at an item's name is the mode line's finding alone:
// a file's data is not read as the link's target, nor a link's target
// compared with a file's contents.
TEST(TreeCompare, AnEntryOfAnotherKindIsNamedByItsModeAlone) {
  struct Case {
    const char* what;
    mode_t archived;  // the item's kind
    bool linkStands;  // what stands at the name now: a link, else a file
  } cases[] = {{"a link where a file was", S_IFREG, true}, {"a file where a link was", S_IFLNK, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string tree = dir.file("tree");
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    const std::string path = tree + "/entry";
    if (c.linkStands)
      ASSERT_EQ(0, symlink("elsewhere", path.c_str()));
    else
      qxtest::writeText(path, "contents\n");
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    qx::ArchiveItem item = fileItem(path, c.archived == S_IFLNK ? std::string("target", 7) : "data\n");
    item.mode = c.archived | 0644;
    item.uid = st.st_uid;
    item.gid = st.st_gid;
    item.mtime = static_cast<uint64_t>(st.st_mtime);
    const std::string said = boundedAnswer([&] {
      qx::TreeComparison comparison(tree);
      comparison.take(item);
      std::string all;
      for (const std::string& finding : comparison.finish())
        if (finding.compare(0, path.size() + 1, path + ":") == 0) all += finding + "\n";
      return all;
    });
    EXPECT_EQ(0u, said.find(path + ": mode ")) << said;
    EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
  }
}

// The tree is held by its folder from the start: what takes its name
// afterwards (the tree moved aside, another folder put in its place) is
// neither compared nor walked.
TEST(TreeCompare, TheTreeIsComparedAsHeldWhateverTakesItsNameAfterwards) {
  TempDir dir;
  const std::string tree = dir.file("tree");
  ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
  qxtest::writeText(tree + "/file", "same\n");
  const std::vector<qx::ArchiveItem> items = {entryItem(tree, ""), entryItem(tree + "/file", "same\n")};
  qx::TreeComparison comparison(tree);
  ASSERT_EQ(0, rename(tree.c_str(), dir.file("moved").c_str()));
  ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
  qxtest::writeText(tree + "/file", "other contents\n");
  qxtest::writeText(tree + "/planted", "");
  for (const qx::ArchiveItem& item : items) comparison.take(item);
  EXPECT_EQ(std::vector<std::string>{}, comparison.finish());
}

// A deep tree compared under a low open-file limit: the folders kept on
// the way to the items give way to the files compared and to the walk, so
// nothing fails for want of a descriptor.
TEST(TreeCompare, ADeepTreeComparesUnderALowOpenFileLimit) {
  TempDir dir;
  const std::string tree = dir.file("tree");
  std::string folder = tree;
  for (int level = 0; level < 60; ++level) {
    folder += "/d";
    ASSERT_EQ(0, qx::makeDirs(folder));
    qxtest::writeText(folder + "/file", "contents\n");
  }
  std::vector<qx::ArchiveItem> items;
  for (const std::string& path : qx::treeEntries(tree))
    items.push_back(entryItem(path, path.compare(path.size() - 5, 5, "/file") == 0 ? "contents\n" : ""));
  ASSERT_EQ(121u, items.size());
  // The child says what it found on its standard error.
  const qxtest::ChildResult child = qxtest::runInChild([&] {
    alarm(60);
    if (!qxtest::closeInheritedAndLimitOpenFiles(12, 12)) return 2;
    qx::TreeComparison comparison(tree);
    for (const qx::ArchiveItem& item : items) comparison.take(item);
    const std::vector<std::string> found = comparison.finish();
    for (const std::string& finding : found) fprintf(stderr, "%s\n", finding.c_str());
    return found.empty() ? 0 : 1;
  });
  EXPECT_TRUE(child.exited && child.status == 0) << child.status;
}
