// Items regrouped from archive buffers, what the item reader takes for
// damage, and the comparison of items with the source tree they came from.

#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "KXFileHeader.h"
#include "archive_reader.h"
#include "kit.h"
#include "qx/archive_items.h"
#include "qx/frame.h"
#include "qx/index.h"
#include "qx/platform.h"
#include "tree_compare.h"

using qxtest::TempDir;

namespace {

// The network-order header of a file, as the per-file writer sends it
// (h_namelen counts the NUL).
std::string headerOf(const std::string& path) {
  struct stat st;
  // lstat, so a symbolic link is described by its own mode and size, not its target's. The check
  // is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  KXFileHeader h;
  h.h_version = htobe32(kKXFileHeaderVersion);
  h.h_magic = htobe32(kKXFileHeaderMagic);
  h.h_nlink = htobe32(static_cast<uint32_t>(st.st_nlink));
  h.h_namelen = htobe32(static_cast<uint32_t>(path.size() + 1));
  h.h_mode = htobe64(st.st_mode);
  h.h_uid = htobe64(st.st_uid);
  h.h_gid = htobe64(st.st_gid);
  h.h_filesize = htobe64(static_cast<uint64_t>(st.st_size));
  h.h_mtime = htobe64(static_cast<uint64_t>(st.st_mtime));
  h.h_ctime = htobe64(static_cast<uint64_t>(st.st_ctime));
  // A path too long for the field is cut here; the test of long paths puts a shorter name in its
  // place afterwards.
  strncpy(h.h_filename, path.c_str(), sizeof h.h_filename - 1);
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// A header for a name alone, with the given h_namelen, cut to `length`
// bytes (0: all 1160).
std::string headerNamed(const std::string& name, uint32_t nameLength, size_t length = 0) {
  // Sets just the fields that the malformed-header cases turn on, and a regular file's mode; no
  // file needs to exist under the name.
  KXFileHeader h;
  h.h_version = htobe32(kKXFileHeaderVersion);
  h.h_magic = htobe32(kKXFileHeaderMagic);
  h.h_namelen = htobe32(nameLength);
  h.h_mode = htobe64(S_IFREG | 0644);
  strncpy(h.h_filename, name.c_str(), sizeof h.h_filename - 1);
  return std::string(reinterpret_cast<const char*>(&h), length == 0 ? sizeof h : length);
}

// Four bytes in network order, the payload of hole records and of the hard-link command.
std::string be32(uint32_t value) {
  const uint32_t wire = htobe32(value);
  return std::string(reinterpret_cast<const char*>(&wire), 4);
}

// Appends records to one archive file in the order of the calls, so the calls must follow the
// order a sender keeps: a header, then data and holes, then the end record. Nothing here checks
// that order, which lets a test write what it needs.
class ItemWriter {
 public:
  explicit ItemWriter(std::string path) : m_path(std::move(path)) {}
  // A failed ASSERT leaves just this method, which must return void for it; the calling test runs
  // on, marked as failed.
  void buffer(uint32_t type, const std::string& payload) {
    ASSERT_EQ(0, qx::appendFrame(m_path, qx::QX_FRAME_BUFFER, type, payload.data(), payload.size()));
  }
  void hole(uint32_t length) { buffer(qx::kItemHole, be32(length)); }
  // A whole item: header, optional data, end record.
  void item(const std::string& path, const std::string& data = "", const std::string& endText = "") {
    buffer(qx::kItemHeader, headerOf(path));
    if (!data.empty()) buffer(qx::kItemData, data);
    // The end text travels with a NUL that the reader drops again: "dir/a" is sent as 6 bytes and
    // comes back as 5. An empty text sends no payload at all, not a lone NUL.
    buffer(qx::kItemEnd, endText.empty() ? std::string() : endText + std::string(1, '\0'));
  }

 private:
  std::string m_path;
};

// Opening with "w" empties an existing file, so writing a shorter text over a longer one leaves
// none of the old bytes.
void writeFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f) << path;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// Builds a record in memory with a chosen pid, so that one test can play several sending processes
// without writing a file.
qx::QxFrame frameOf(uint32_t pid, uint32_t type, const std::string& payload) {
  qx::QxFrame f;
  f.header = {qx::QX_FRAME_MAGIC, qx::QX_FRAME_BUFFER, type, pid, payload.size()};
  f.payload = payload;
  return f;
}

}  // namespace

// Sends a small tree by hand in several forms (data in pieces, a split hole, metadata, a link),
// expects no difference, then changes the tree and compares the same items again.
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
    // Four bytes at offset 70000 after a head of four leave a hole from 4 to 69999, 69996 bytes
    // long, in a file of 70004.
    ASSERT_EQ(4, pwrite(fd, "tail", 4, 70000));
    close(fd);
  }
  ASSERT_EQ(0, chmod(sparse.c_str(), 0640));
  ASSERT_EQ(0, symlink("dir/a", (top + "/link").c_str()));

  const std::string archive = out.file("1.qxa");
  ItemWriter w(archive);
  // This command must come before the process's first header; later it would be reported as a
  // problem.
  w.buffer(qx::kItemHardLinkDedupe, be32(1));
  w.item(top);
  w.item(top + "/dir");
  w.buffer(qx::kItemHeader, headerOf(top + "/dir/a"));
  w.buffer(qx::kItemMetadata, "meta");
  // Two data records of 9 and 5 bytes, which the reader joins to the 14 bytes of the file.
  w.buffer(qx::kItemData, "contents ");
  w.buffer(qx::kItemData, "of a\n");
  w.buffer(qx::kItemEnd, "");
  w.buffer(qx::kItemHeader, headerOf(sparse));
  w.buffer(qx::kItemData, "head");
  // The pieces are 30000 and 39996 bytes, together the 69996 of the gap. They adjoin with no data
  // between them, which is why one hole is expected.
  w.hole(30000);
  w.hole(70000 - 4 - 30000);  // sent in two pieces, listed as one hole
  w.buffer(qx::kItemData, "tail");
  w.buffer(qx::kItemEnd, "");
  w.item(top + "/link", "", "dir/a");

  std::vector<qx::ArchiveItem> items = qxtest::readItems(archive);
  // The command record belongs to no item: the five are the top directory, dir, dir/a, sparse and
  // the link.
  ASSERT_EQ(5u, items.size());
  EXPECT_EQ(top + "/dir/a", items[2].name);
  ASSERT_EQ(1u, items[2].extras.size());
  EXPECT_EQ("meta", items[2].extras[0].second);
  const qx::ArchiveItem& holey = items[3];
  // Each pair is the offset in the file's contents and the length, so the hole starts at 4, right
  // after "head".
  EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{4, 69996}}), holey.holes);
  EXPECT_EQ("headtail", holey.data);  // holes are listed, never expanded
  EXPECT_EQ(8u, holey.dataBytes);
  // 8 bytes of data and 69996 of hole; this has to agree with the size that the header took from
  // the file.
  EXPECT_EQ(70004u, holey.contentSize);
  EXPECT_EQ("head" + std::string(69996, '\0') + "tail", holey.contents());
  EXPECT_EQ(70004u, holey.size);
  EXPECT_EQ("dir/a", items[4].endText);
  EXPECT_EQ(std::vector<std::string>{}, qxtest::compareTree(top, items));

  // Each kind of difference is named.
  writeFile(top + "/dir/a", "changed\n");
  ASSERT_EQ(0, chmod(sparse.c_str(), 0600));
  {
    int fd = open(sparse.c_str(), O_WRONLY);
    // The item claims zeros from 4 to 69999, so a byte written at 50000 must be found even though
    // no data record covers that place. Head and tail still match, which makes 50000 the first
    // difference.
    ASSERT_EQ(1, pwrite(fd, "x", 1, 50000));  // inside the hole the item sent
    close(fd);
  }
  writeFile(top + "/new", "");
  std::vector<std::string> differences = qxtest::compareTree(top, items);
  // Looks for part of a line in the whole list, so the order of the differences and further ones,
  // such as changed times, do not matter.
  auto mentions = [&differences](const std::string& text) {
    for (const std::string& d : differences)
      if (d.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(mentions(top + "/dir/a: contents of 14 bytes, file has 8")) << differences.size();
  EXPECT_TRUE(mentions(sparse + ": data differs from the file's contents at 50000"));
  EXPECT_TRUE(mentions(sparse + ": mode 0100640, file has 0100600"));  // in octal
  EXPECT_TRUE(mentions(top + "/new: no item"));
}

TEST(ArchiveItems, LargeSparseFileComparesWithoutReadingItsHole) {
  TempDir source;
  const std::string path = source.file("sparse");
  const uint64_t gap = 1ull << 30;  // 1 GiB of hole between two pieces of data
  writeFile(path, "head");
  {
    int fd = open(path.c_str(), O_WRONLY);
    // The file is 8 bytes longer than the gap but holds just two short pieces of data, so it takes
    // next to no disk space.
    ASSERT_EQ(4, pwrite(fd, "tail", 4, static_cast<off_t>(4 + gap)));
    close(fd);
  }
  // Built without a header: only the data, the holes and the sizes are set, and the path of the
  // file is handed to the comparison separately.
  qx::ArchiveItem item;
  item.data = "headtail";
  item.dataBytes = 8;
  item.holes = {{4, gap}};
  item.contentSize = 8 + gap;
  EXPECT_EQ("", qxtest::compareItemWithFile(item, path));
  // The item now reads "hea", the gap, then "tdail". Its length is unchanged, so the sizes still
  // agree and the difference lies in where the bytes stand: the file has "d" at offset 3, where
  // the item claims a hole.
  item.holes = {{3, gap}};  // the hole one byte early
  item.data = "heatdail";
  EXPECT_NE("", qxtest::compareItemWithFile(item, path));
}

// What the item reader takes for damage: one problem each, and the items
// around it still read.
TEST(ArchiveItems, DamageIsReportedOnce) {
  const std::string name = "/d/f";
  // The name has 4 bytes and its length is given as 5, counting the NUL. The cases also use 4,
  // without it. Both lengths are accepted, with the header whole at 1160 bytes or cut to 133 plus
  // the name length: 138 or 137 bytes.
  const std::string good = headerNamed(name, 5);
  // A copy of the good header with one 32-bit field replaced, by byte offset: 0 is the version, 4
  // the magic and 0x0C the name length.
  auto withField = [&good](size_t at, uint32_t value) {
    std::string h = good;
    const uint32_t wire = htobe32(value);
    memcpy(&h[at], &wire, 4);
    return h;
  };
  // An item counts as read once its header is accepted, so one without an end record gives both an
  // item and a problem. After a refused header there is no item, and the data and end records that
  // follow it add no problem of their own.
  const struct {
    const char* name;
    std::vector<qx::QxFrame> frames;
    std::vector<std::string> problems;
    size_t items;  // read whole
  } cases[] = {
      {"per-file header, whole", {frameOf(7, 0x80, good), frameOf(7, 0x82, "")}, {}, 1},
      {"per-file header, short form",
       {frameOf(7, 0x80, headerNamed(name, 5, 133 + 5)), frameOf(7, 0x82, "")}, {}, 1},
      {"volume header, short form",
       {frameOf(7, 0x80, headerNamed(name, 4, 133 + 4)), frameOf(7, 0x82, "")}, {}, 1},
      {"volume header, whole", {frameOf(7, 0x80, headerNamed(name, 4)), frameOf(7, 0x82, "")}, {}, 1},
      {"hard-link command first", {frameOf(7, 0x149, be32(1)), frameOf(7, 0x80, good), frameOf(7, 0x82, "")}, {}, 1},
      {"wrong version",
       {frameOf(7, 0x80, withField(0, 2)), frameOf(7, 0x02, "x"), frameOf(7, 0x82, "")},
       {"pid 7: malformed file header of 1160 bytes: version 2"}, 0},
      {"wrong magic", {frameOf(7, 0x80, withField(4, 0x50C1)), frameOf(7, 0x82, "")},
       {"pid 7: malformed file header of 1160 bytes: magic 0x50C1"}, 0},
      {"wrong length", {frameOf(7, 0x80, good.substr(0, 1159)), frameOf(7, 0x82, "")},
       {"pid 7: malformed file header of 1159 bytes: length for a name length of 5"}, 0},
      {"name longer than its length", {frameOf(7, 0x80, withField(0x0C, 2)), frameOf(7, 0x82, "")},
       {"pid 7: malformed file header of 1160 bytes: name of 4 bytes for a name length of 2"}, 0},
      {"hard-link command twice",
       {frameOf(7, 0x149, be32(1)), frameOf(7, 0x149, be32(1)), frameOf(7, 0x80, good), frameOf(7, 0x82, "")},
       {"pid 7: hard-link command sent again"}, 1},
      {"hard-link command after a header",
       {frameOf(7, 0x80, good), frameOf(7, 0x82, ""), frameOf(7, 0x149, be32(1))},
       {"pid 7: hard-link command after the process's first header"}, 1},
      {"hard-link command of another process", {frameOf(7, 0x80, good), frameOf(7, 0x82, ""), frameOf(8, 0x149, be32(1))},
       {}, 1},
      {"item without its end", {frameOf(7, 0x80, good), frameOf(7, 0x02, "x")},
       {"pid 7: item /d/f has no end record"}, 1},
      {"next header before the end", {frameOf(7, 0x80, good), frameOf(7, 0x80, good), frameOf(7, 0x82, "")},
       {"pid 7: item /d/f has no end record"}, 2},
      {"data outside an item", {frameOf(7, 0x02, "x")}, {"pid 7: buffer of type 0x2 outside an item"}, 0},
      {"hole of three bytes", {frameOf(7, 0x80, good), frameOf(7, 0x125, "abc"), frameOf(7, 0x82, "")},
       {"pid 7: hole record of 3 bytes"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> problems;
    // The problems are compared as a whole list, so a second report of the same damage fails the
    // case just as a missing one does.
    std::vector<qx::ArchiveItem> items = qx::readArchiveItems(c.frames, &problems);
    EXPECT_EQ(c.problems, problems) << c.name;
    ASSERT_EQ(c.items, items.size()) << c.name;
    for (const qx::ArchiveItem& item : items) EXPECT_EQ(name, item.name) << c.name;
  }
}

// Two processes send the same file with their records mixed. Process 11 ends first, yet process 10
// is listed first because its header came first; its "x" and "y" are joined across the records of
// process 11.
TEST(ArchiveItems, ProcessesAreKeptApartAndItemsComeInHeaderOrder) {
  TempDir source;
  const std::string path = source.file("f");
  writeFile(path, "xy");
  std::vector<qx::QxFrame> frames = {
      frameOf(10, qx::kItemHeader, headerOf(path)), frameOf(11, qx::kItemHeader, headerOf(path)),
      frameOf(10, qx::kItemData, "x"),              frameOf(11, qx::kItemData, "xy"),
      frameOf(11, qx::kItemEndFailed, ""),          frameOf(10, qx::kItemData, "y"),
      frameOf(10, qx::kItemEnd, ""),
  };
  std::vector<std::string> problems;
  std::vector<qx::ArchiveItem> items = qx::readArchiveItems(frames, &problems);
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(10u, items[0].pid);
  EXPECT_EQ("xy", items[0].data);
  EXPECT_EQ(qx::kItemEnd, items[0].endType);
  EXPECT_EQ(11u, items[1].pid);
  // A failed end record still closes its item: the item keeps that type, and no problem is
  // reported.
  EXPECT_EQ(qx::kItemEndFailed, items[1].endType);
}

// Each case puts a damaged record after a good one: the good one must still be read, and the
// damage must then be named with its place.
TEST(FrameReader, DamageStopsTheReadingWithoutAllocatingWhatARecordClaims) {
  TempDir dir;
  const std::string good = "payload";
  struct Case {
    const char* name;
    // Checked against what is left of the file before the payload is read: 2 to the power of 62
    // with 0 bytes left, or 4 with 3 left, must end in an error and not in an allocation of that
    // size.
    uint64_t length;  // of a record written after a good one
    std::string tail;
    const char* error;
  } cases[] = {
      {"absurd length", 1ull << 62, "", "record length 4611686018427387904 runs past the end of the file, 0 bytes"},
      {"one byte short", 4, "abc", "record length 4 runs past the end of the file, 3 bytes"},
      {"header cut short", 0, "", "truncated record header"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    ASSERT_EQ(0, qx::appendFrame(path, qx::QX_FRAME_BUFFER, 2, good.data(), good.size()));
    // The header is made by hand and written as raw bytes, because appendFrame is given the
    // payload itself and so has no way to claim a length that is not there.
    qx::QxFrameHeader_t h = {qx::QX_FRAME_MAGIC, qx::QX_FRAME_BUFFER, 2, 1, c.length};
    std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
    // Ten bytes are less than a header, so the length field is not reached and the error is about
    // the header itself.
    if (std::string(c.name) == "header cut short") bytes.resize(10);
    bytes += c.tail;
    ASSERT_EQ(0, qx::appendRecord(path, bytes.data(), bytes.size()));

    qx::FrameReader reader(path);
    qx::QxFrame frame;
    ASSERT_EQ(1, reader.next(frame)) << c.name;
    EXPECT_EQ(good, frame.payload);
    EXPECT_EQ(-1, reader.next(frame)) << c.name;
    EXPECT_NE(std::string::npos, reader.error().find(c.error)) << reader.error();
    // Records are counted from 0, so the damaged one is record 1. It starts after the first
    // record's 24-byte header and 7-byte payload, at byte 31.
    EXPECT_NE(std::string::npos, reader.error().find("at record 1 (byte 31)")) << reader.error();
    // The error is lasting: a further call fails again and does not resume in the middle of the
    // damage.
    EXPECT_EQ(-1, reader.next(frame));
  }
  // The constructor gives no sign that the file is missing; the first call of next reports it.
  qx::FrameReader missing(dir.file("missing"));
  qx::QxFrame frame;
  EXPECT_EQ(-1, missing.next(frame));
  EXPECT_NE(std::string::npos, missing.error().find("cannot open"));
}

// A large payload stands between small ones, so a skip of the wrong length would make the next
// header unreadable.
TEST(FrameReader, PayloadsPassedOverAreLeftUnreadAndStillChecked) {
  TempDir dir;
  const std::string path = dir.file("records");
  const std::string small(100, 's'), large(100000, 'l');
  for (const std::string* payload : {&small, &large, &small})
    ASSERT_EQ(0, qx::appendFrame(path, qx::QX_FRAME_BUFFER, qx::kItemData, payload->data(), payload->size()));
  ASSERT_EQ(0, qx::appendFrame(path, qx::QX_FRAME_BUFFER, qx::kItemEnd, "end", 3));
  // Asked with the header before the payload is read; true means that the payload is wanted.
  auto notData = [](const qx::QxFrameHeader_t& h) { return h.type != qx::kItemData; };
  qx::FrameReader reader(path);
  qx::QxFrame frame;
  for (size_t length : {small.size(), large.size(), small.size()}) {
    ASSERT_EQ(1, reader.next(frame, notData));
    // A record passed over still gives its true length in the header, while its payload comes back
    // empty and not left over from an earlier record.
    EXPECT_EQ(length, frame.header.length);
    EXPECT_EQ("", frame.payload);
  }
  ASSERT_EQ(1, reader.next(frame, notData));
  EXPECT_EQ("end", frame.payload);
  // 0 is the plain end of the records, as against 1 for a record read and -1 for damage.
  EXPECT_EQ(0, reader.next(frame, notData));

  // A payload claimed past the end is damage, read or not.
  qx::QxFrameHeader_t h = {qx::QX_FRAME_MAGIC, qx::QX_FRAME_BUFFER, qx::kItemData, 1, 1 << 20};
  // A header alone that claims 1 MiB with nothing after it. Skipping must not simply seek past the
  // end and take that for the end of the file.
  ASSERT_EQ(0, qx::appendRecord(path, &h, sizeof h));
  qx::FrameReader again(path);
  // Runs until next returns something other than 1; the error text below then shows that it
  // stopped at damage and not at the plain end.
  while (again.next(frame, notData) == 1) {
  }
  EXPECT_NE(std::string::npos, again.error().find("runs past the end of the file")) << again.error();
}

// A header without an end record is accepted for the view's directories, and for "/" when the same
// process sends the view root next. The frames of each pid try one side of that rule, and the
// expected problems show where it stops.
TEST(ArchiveItems, ViewHeadersWithoutEndAreHeaderOnlyOtherItemsStayDamage) {
  const std::string root = qx::kItemViewRoot;
  // A header as the view publisher sends it: h_namelen without the NUL and
  // only the first 133 + h_namelen bytes.
  auto header = [](const std::string& name, uint64_t mode) {
    // headerNamed gives a regular file's mode, so the wanted mode is written over it in the
    // finished bytes; the name length here leaves out the NUL.
    std::string h = headerNamed(name, static_cast<uint32_t>(name.size()), kKXFileHeaderFixedPart + name.size());
    const uint64_t wire = htobe64(mode);
    memcpy(&h[qx::kItemHeaderMode], &wire, sizeof wire);
    return h;
  };
  std::vector<qx::QxFrame> frames;
  // pid 20: the six view headers, the last one at the end of the records.
  for (const std::string& name : {std::string("/"), root, root + "/VOLUMEVIEW", root + "/EXTENTVIEW",
                                  root + "/EXTENTVIEW/dev/sdb", root + "/VOLUMEVIEW/dev/sdb"})
    frames.push_back(frameOf(20, qx::kItemHeader, header(name, S_IFDIR)));
  // pid 21: "/" not followed by the view root, then an ordinary item.
  frames.push_back(frameOf(21, qx::kItemHeader, header("/", S_IFDIR)));
  // An ordinary directory follows instead of the view root, so "/" counts as an item that lost its
  // end; /etc has its own end and is whole.
  frames.push_back(frameOf(21, qx::kItemHeader, header("/etc", S_IFDIR)));
  frames.push_back(frameOf(21, qx::kItemEnd, ""));
  // pid 22: a table item under the view root that lost its end record.
  frames.push_back(frameOf(22, qx::kItemHeader, header(root + "/ARCHTABLE_VIEW/T", S_IFREG)));
  // Lying below the view root is not enough: this is a regular file with metadata, so its missing
  // end is damage.
  frames.push_back(frameOf(22, qx::kItemMetadata, "meta"));
  // pid 23: a view directory with data after it, an empty data record after
  // another, then "/" alone at the end.
  frames.push_back(frameOf(23, qx::kItemHeader, header(root + "/VOLUMEVIEW", S_IFDIR)));
  frames.push_back(frameOf(23, qx::kItemData, "x"));
  frames.push_back(frameOf(23, qx::kItemHeader, header(root + "/EXTENTVIEW", S_IFDIR)));
  // Even an empty data record makes the item more than a header, so this directory is damage like
  // the one before it.
  frames.push_back(frameOf(23, qx::kItemData, ""));
  frames.push_back(frameOf(23, qx::kItemHeader, header("/", S_IFDIR)));
  // pid 24: "/" before a malformed header is not a view item.
  frames.push_back(frameOf(24, qx::kItemHeader, header("/", S_IFDIR)));
  // The root's name has 39 bytes, so the header should have 172 bytes or the whole 1160. Cut at
  // 140 it is refused, and the "/" before it then has no view root after it.
  frames.push_back(frameOf(24, qx::kItemHeader, header(root, S_IFDIR).substr(0, 140)));

  std::vector<std::string> problems;
  std::vector<qx::ArchiveItem> items = qx::readArchiveItems(frames, &problems);
  // Six from pid 20, two from 21, one from 22, three from 23 and one from 24, whose malformed
  // header gives no item.
  ASSERT_EQ(13u, items.size());
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(items[i].headerOnly) << items[i].name;
    // With no end record there is no end type to keep, so it stays 0; headerOnly is what tells
    // these items from damaged ones.
    EXPECT_EQ(0u, items[i].endType);
  }
  EXPECT_EQ(root + "/VOLUMEVIEW/dev/sdb", items[5].name);
  for (size_t i = 6; i < items.size(); ++i) EXPECT_FALSE(items[i].headerOnly) << items[i].name;
  // A missing end is noticed when the same process sends its next header, so those problems come
  // in record order. Items still open at the end follow, which puts pid 22 after 23 and 24
  // although its records came earlier.
  const std::vector<std::string> expected = {
      "pid 21: item / has no end record",
      "pid 23: item " + root + "/VOLUMEVIEW has no end record",
      "pid 23: item " + root + "/EXTENTVIEW has no end record",
      "pid 24: item / has no end record",
      "pid 24: malformed file header of 140 bytes: length for a name length of 39",
      // Items still open when the records end, by pid.
      "pid 22: item " + root + "/ARCHTABLE_VIEW/T has no end record",
      "pid 23: item / has no end record"};
  EXPECT_EQ(expected, problems);
}

// The comparison holds the tree to what the engine stores: a socket is
// skipped by design, and an item whose path is too long for its header is
// sent under a GUID name with its whole path in its metadata.
TEST(ArchiveItems, SocketsNeedNoItemAndLongPathsCompareUnderTheirWholePath) {
  TempDir source, out;
  const std::string top = source.path();
  const int socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socketFd, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string socketPath = top + "/socket";
  // sun_path is a short fixed array, so the length is checked before strcpy; less than its size
  // leaves room for the NUL.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(0, bind(socketFd, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
  // Closing the descriptor does not remove the socket's entry from the directory, so the
  // comparison meets it there.
  close(socketFd);
  // Five levels of 200-byte names: the last directory and the file below
  // it have paths of more than 1024 bytes.
  std::vector<std::string> directories;
  std::string deep = top;
  for (char level = '1'; level <= '5'; ++level) {
    // Each name has 200 bytes, within the usual limit of 255 for one name. Five levels with their
    // slashes add 1005 bytes to the top's path, and the file's name 101 more.
    deep += "/" + std::string(199, 'd') + level;
    ASSERT_EQ(0, mkdir(deep.c_str(), 0755)) << deep.size();
    directories.push_back(deep);
  }
  const std::string file = deep + "/" + std::string(100, 'f');
  writeFile(file, "deep contents");
  ASSERT_GE(file.size(), 1024u);

  // A GUID-named header for `path`, with the long-path flag, and the
  // metadata record that carries the whole path.
  auto longHeader = [](const std::string& path, const std::string& guid) {
    // Two components are dropped, not one: "/a/b/c" gives "/a/" and the GUID. For the file that
    // removes its name and a 200-byte directory, so the new name fits the header's field.
    const std::string parent = path.substr(0, path.rfind('/'));
    const std::string name = parent.substr(0, parent.rfind('/')) + "/" + guid;
    // The mode, size and times come from the real file; just the name, its length and the flags
    // are replaced.
    std::string h = headerOf(path);
    KXFileHeader header;
    memcpy(&header, h.data(), sizeof header);
    // Cleared first, as the field holds the beginning of the longer real path, which must not
    // remain behind the new name.
    memset(header.h_filename, 0, sizeof header.h_filename);
    strncpy(header.h_filename, name.c_str(), sizeof header.h_filename - 1);
    header.h_namelen = htobe32(static_cast<uint32_t>(name.size() + 1));
    header.h_portable_flags = htobe32(qx::kItemLongPathFlag);
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
  };
  auto realPath = [](const std::string& path) {
    // An entry header with the path's length, then the path without a NUL. The length is stored in
    // host order, unlike the fields of the file header.
    const qx::QxMetaEntryHeader_t entry = {qx::QX_META_TEXT_MAGIC, qx::kItemMetaRealPath, 0,
                                           static_cast<uint32_t>(path.size())};
    return std::string(reinterpret_cast<const char*>(&entry), sizeof entry) + path;
  };
  const std::string archive = out.file("1.qxa");
  ItemWriter w(archive);
  w.item(top);
  // Stops before the last directory, whose path goes in its metadata below.
  for (size_t i = 0; i + 1 < directories.size(); ++i) w.item(directories[i]);
  w.buffer(qx::kItemHeader, longHeader(deep, "5f2acfb4-5376-5892-bf0c-e3f362545ecc"));
  w.buffer(qx::kItemMetadata, realPath(deep));
  w.buffer(qx::kItemEnd, "");
  w.buffer(qx::kItemHeader, longHeader(file, "f4f8c585-e202-5087-81cc-d0043583a3ed"));
  w.buffer(qx::kItemMetadata, realPath(file));
  w.buffer(qx::kItemData, "deep contents");
  w.buffer(qx::kItemEnd, "");

  std::vector<qx::ArchiveItem> items = qxtest::readItems(archive);
  ASSERT_EQ(7u, items.size());
  // path() gives the whole path from the metadata, while name keeps what the header carried, so
  // for these two items they differ.
  EXPECT_EQ(deep, items[5].path());
  EXPECT_EQ(file, items[6].path());
  EXPECT_NE(file, items[6].name);
  // Items are taken one by one, and finish comes last, since an entry without an item can be known
  // only after all have been seen.
  qx::TreeComparison comparison(top);
  for (const qx::ArchiveItem& item : items) comparison.take(item);
  EXPECT_EQ(std::vector<std::string>{}, comparison.finish());
  // The socket is counted, so that leaving it out shows in the result, but it is no difference;
  // the seven items are all found in the tree.
  EXPECT_EQ(1u, comparison.socketsSkipped());
  EXPECT_EQ(7u, comparison.itemsInTree());

  // The whole path is what is compared: a file that changed still differs.
  writeFile(file, "changed");
  EXPECT_NE(std::vector<std::string>{}, qxtest::compareTree(top, items));
}
