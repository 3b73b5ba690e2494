// Items regrouped from archive buffers, and their comparison with the source
// tree they came from.

#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "KXFileHeader.h"
#include "archive_reader.h"
#include "kit.h"
#include "qx/archive_items.h"
#include "qx/frame.h"
#include "tree_compare.h"

using qxtest::TempDir;

namespace {

// The network-order header of a file, as the engine sends it.
std::string headerOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  KXFileHeader h;
  h.h_nlink = htobe32(static_cast<uint32_t>(st.st_nlink));
  h.h_namelen = htobe32(static_cast<uint32_t>(path.size() + 1));
  h.h_mode = htobe64(st.st_mode);
  h.h_uid = htobe64(st.st_uid);
  h.h_gid = htobe64(st.st_gid);
  h.h_filesize = htobe64(static_cast<uint64_t>(st.st_size));
  h.h_mtime = htobe64(static_cast<uint64_t>(st.st_mtime));
  h.h_ctime = htobe64(static_cast<uint64_t>(st.st_ctime));
  strncpy(h.h_filename, path.c_str(), sizeof h.h_filename - 1);
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

class ItemWriter {
 public:
  explicit ItemWriter(std::string path) : m_path(std::move(path)) {}
  void buffer(uint32_t type, const std::string& payload) {
    ASSERT_EQ(0, qx::appendFrame(m_path, qx::QX_FRAME_BUFFER, type, payload.data(), payload.size()));
  }
  void hole(uint32_t length) {
    uint32_t wire = htobe32(length);
    buffer(qx::kItemHole, std::string(reinterpret_cast<const char*>(&wire), 4));
  }
  // A whole item: header, optional data, end record.
  void item(const std::string& path, const std::string& data = "", const std::string& endText = "") {
    buffer(qx::kItemHeader, headerOf(path));
    if (!data.empty()) buffer(qx::kItemData, data);
    buffer(qx::kItemEnd, endText.empty() ? std::string() : endText + std::string(1, '\0'));
  }

 private:
  std::string m_path;
};

// Appends a buffer record of process `pid` to `frames`.
void addBuffer(std::vector<qx::QxFrame>& frames, uint32_t pid, uint32_t type, const std::string& payload) {
  qx::QxFrame f;
  f.header = {qx::QX_FRAME_MAGIC, qx::QX_FRAME_BUFFER, type, pid, payload.size()};
  f.payload = payload;
  frames.push_back(f);
}

void writeFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f) << path;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

}  // namespace

TEST(ArchiveItems, ItemsOfATreeMatchItAndDifferencesAreNamed) {
  TempDir source, out;
  const std::string top = source.path();
  ASSERT_EQ(0, mkdir((top + "/dir").c_str(), 0750));
  writeFile(top + "/dir/a", "contents of a\n");
  const std::string sparse = top + "/sparse";
  writeFile(sparse, "head");
  {
    int fd = open(sparse.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, pwrite(fd, "tail", 4, 70000));
    close(fd);
  }
  ASSERT_EQ(0, symlink("dir/a", (top + "/link").c_str()));

  const std::string archive = out.file("1.qxa");
  ItemWriter w(archive);
  w.buffer(qx::kItemHardLinkDedupe, std::string("\0\0\0\1", 4));
  w.item(top);
  w.item(top + "/dir");
  w.buffer(qx::kItemHeader, headerOf(top + "/dir/a"));
  w.buffer(qx::kItemMetadata, "meta");
  w.buffer(qx::kItemData, "contents ");
  w.buffer(qx::kItemData, "of a\n");
  w.buffer(qx::kItemEnd, "");
  w.buffer(qx::kItemHeader, headerOf(sparse));
  w.buffer(qx::kItemData, "head");
  w.hole(70000 - 4);
  w.buffer(qx::kItemData, "tail");
  w.buffer(qx::kItemEnd, "");
  w.item(top + "/link", "", "dir/a");

  std::vector<qx::ArchiveItem> items = qxtest::readItems(archive);
  ASSERT_EQ(5u, items.size());
  EXPECT_EQ(top + "/dir/a", items[2].name);
  ASSERT_EQ(1u, items[2].extras.size());
  EXPECT_EQ("meta", items[2].extras[0].second);
  ASSERT_EQ(1u, items[3].holes.size());
  EXPECT_EQ(4u, items[3].holes[0].first);
  EXPECT_EQ(70004u, items[3].data.size());
  EXPECT_EQ(70004u, items[3].size);
  EXPECT_EQ("dir/a", items[4].endText);
  EXPECT_EQ(std::vector<std::string>{}, qxtest::compareTree(top, items));

  // Each kind of difference is named.
  writeFile(top + "/dir/a", "changed\n");
  ASSERT_EQ(0, chmod(sparse.c_str(), 0600));
  writeFile(top + "/new", "");
  std::vector<std::string> differences = qxtest::compareTree(top, items);
  auto mentions = [&differences](const std::string& text) {
    for (const std::string& d : differences)
      if (d.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(mentions(top + "/dir/a: data differs")) << differences.size();
  EXPECT_TRUE(mentions(sparse + ": mode"));
  EXPECT_TRUE(mentions(top + "/new: no item"));
}

TEST(ArchiveItems, RecordsOutOfPlaceAreReportedAndProcessesKeptApart) {
  TempDir source, out;
  const std::string path = source.file("f");
  writeFile(path, "xy");
  std::vector<qx::QxFrame> frames;
  auto add = [&frames](uint32_t pid, uint32_t type, const std::string& payload) {
    addBuffer(frames, pid, type, payload);
  };
  add(10, qx::kItemData, "stray");
  add(10, qx::kItemHeader, headerOf(path));
  add(11, qx::kItemHeader, headerOf(path));
  add(10, qx::kItemData, "x");
  add(11, qx::kItemData, "xy");
  add(10, qx::kItemData, "y");
  add(11, qx::kItemEndFailed, "");
  add(10, qx::kItemHole, "abc");
  add(10, qx::kItemHeader, "short");
  std::vector<std::string> problems;
  std::vector<qx::ArchiveItem> items = qx::readArchiveItems(frames, &problems);
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ("xy", items[0].data);
  EXPECT_EQ(0u, items[0].endType) << "pid 10's item never ended";
  EXPECT_EQ("xy", items[1].data);
  EXPECT_EQ(qx::kItemEndFailed, items[1].endType);
  const std::vector<std::string> expected = {
      "pid 10: buffer of type 0x2 outside an item", "pid 10: hole record of 3 bytes",
      "pid 10: item " + path + " has no end record", "pid 10: malformed file header of 5 bytes"};
  EXPECT_EQ(expected, problems);
}

TEST(ArchiveItems, ViewHeadersWithoutEndAreHeaderOnlyOtherItemsStayDamage) {
  const std::string root = qx::kItemViewRoot;
  // A header as the view publisher sends it: h_namelen without the NUL and
  // only the first 133 + h_namelen bytes.
  auto header = [](const std::string& name, uint64_t mode) {
    KXFileHeader h;
    h.h_namelen = htobe32(static_cast<uint32_t>(name.size()));
    h.h_mode = htobe64(mode);
    strncpy(h.h_filename, name.c_str(), sizeof h.h_filename - 1);
    return std::string(reinterpret_cast<const char*>(&h), kKXFileHeaderFixedPart + name.size());
  };
  std::vector<qx::QxFrame> frames;
  auto add = [&frames](uint32_t pid, uint32_t type, const std::string& payload) {
    addBuffer(frames, pid, type, payload);
  };
  // pid 20: the six view headers, the last one at the end of the stream.
  for (const std::string& name : {std::string("/"), root, root + "/VOLUMEVIEW", root + "/EXTENTVIEW",
                                  root + "/EXTENTVIEW/dev/sdb", root + "/VOLUMEVIEW/dev/sdb"})
    add(20, qx::kItemHeader, header(name, S_IFDIR));
  // pid 21: "/" not followed by the view root, then an ordinary item.
  add(21, qx::kItemHeader, header("/", S_IFDIR));
  add(21, qx::kItemHeader, header("/etc", S_IFDIR));
  add(21, qx::kItemEnd, "");
  // pid 22: a table item under the view root that lost its end record.
  add(22, qx::kItemHeader, header(root + "/ARCHTABLE_VIEW/T", S_IFREG));
  add(22, qx::kItemMetadata, "meta");
  // pid 23: a view directory with data after it, then "/" alone at the end.
  add(23, qx::kItemHeader, header(root + "/VOLUMEVIEW", S_IFDIR));
  add(23, qx::kItemData, "x");
  add(23, qx::kItemHeader, header("/", S_IFDIR));

  std::vector<std::string> problems;
  std::vector<qx::ArchiveItem> items = qx::readArchiveItems(frames, &problems);
  ASSERT_EQ(11u, items.size());
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(items[i].headerOnly) << items[i].name;
    EXPECT_EQ(0u, items[i].endType);
  }
  EXPECT_EQ(root + "/VOLUMEVIEW/dev/sdb", items[5].name);
  for (size_t i = 6; i < items.size(); ++i) EXPECT_FALSE(items[i].headerOnly) << items[i].name;
  const std::vector<std::string> expected = {
      "pid 21: item / has no end record",
      "pid 23: item " + root + "/VOLUMEVIEW has no end record",
      // Items still open when the streams end, by pid.
      "pid 22: item " + root + "/ARCHTABLE_VIEW/T has no end record",
      "pid 23: item / has no end record"};
  EXPECT_EQ(expected, problems);
}
