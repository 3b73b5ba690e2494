// Block-level volume items: synthetic headers, extents in whole units, end
// records and the volume's alternative views, on a pipelayer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KXFileHeader.h"
#include "MerrowVolume.h"
#include "archive_reader.h"
#include "index_reader.h"
#include "kit.h"
#include "qx/archive.h"
#include "qx/index.h"

using qxtest::ArchiveRecord;
using qxtest::TempRoot;

namespace {

// Path under which the volume's views are published; the expected names below are built on it.
const std::string kRoot = std::string("/") + kViewRoot;

// A volume object on a pipelayer writing to its own file under the root.
struct Volume {
  explicit Volume(const TempRoot& root) : path(root.file("volume.qxa")), layer(path), volume(&layer, nullptr, false) {}
  // The buffers written so far (none while the file does not exist).
  std::vector<ArchiveRecord> buffers() const {
    if (access(path.c_str(), F_OK) != 0) return {};
    return qxtest::buffersOf(qxtest::readArchiveRecords(path));
  }

  // Members are built in this order, and it matters: layer opens on path, and volume takes the
  // address of layer.
  std::string path;
  CPipelayer layer;
  MerrowVolume volume;
};

// A header sent in network order (possibly cut after its name), back in
// host order.
KXFileHeader hostHeader(const std::string& bytes) {
  KXFileHeader h;
  // Copies no more than was sent, as a header cut after its name is shorter than the struct.
  std::memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
  ConvertKXFileHeaderByteOrder(&h, &h);
  return h;
}

// The bytes step by 7 (3, 10, 17 and so on) and pass through all 256 values before repeating, zero
// included, so a lost or added byte shows in the comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

}  // namespace

// Formats and sends one plain header and one for a mount point. The fourth argument makes the
// difference: it switches the mode from 0x8000 to 0x4000, lets the size through and sets the
// platform flag.
TEST(VolumeHeader, FormatFillsTheSyntheticHeaderAndSendsFixedPartAndName) {
  TempRoot root;
  Volume v(root);
  // 1023 characters is the longest name accepted; the next test shows 1024 refused.
  const std::string name(1023, 'n');
  KXFileHeader header;
  ASSERT_TRUE(v.volume.FormatFileHeader(name.c_str(), 7, 99, false, &header));
  EXPECT_EQ(3u, header.h_version);
  EXPECT_EQ(0x50C0u, header.h_magic);
  EXPECT_EQ(1023u, header.h_namelen);
  EXPECT_EQ(name, header.h_filename);
  EXPECT_EQ(0x8000u, header.h_mode);
  EXPECT_EQ(0u, header.h_filesize) << "the size counts only for a mount point";
  EXPECT_EQ(0u, header.h_platform_flags);
  EXPECT_EQ(7u, header.h_datasize);
  EXPECT_EQ(uint32_t('/'), header.h_separator);
  EXPECT_EQ(3u, header.h_flags);
  EXPECT_EQ(v.volume.mClientOSId, header.h_os_id);
  ASSERT_TRUE(v.volume.SendFileHeader(&header, nullptr));

  KXFileHeader mount;
  ASSERT_TRUE(v.volume.FormatFileHeader("/dev/sdb", 7, 1048576, true, &mount));
  EXPECT_EQ(0x4000u, mount.h_mode);
  EXPECT_EQ(1048576u, mount.h_filesize);
  EXPECT_EQ(0x100000000000u, mount.h_platform_flags);
  ASSERT_TRUE(v.volume.SendFileHeader(&mount, nullptr));

  std::vector<ArchiveRecord> sent = v.buffers();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(0x80u, sent[0].type);
  EXPECT_EQ(1156u, sent[0].payload.size()) << "133 fixed bytes, the name, its NUL";
  const KXFileHeader back = hostHeader(sent[0].payload);
  // header is compared after it was sent, so this also shows that sending leaves the caller's copy
  // in host order.
  EXPECT_EQ(0, std::memcmp(&header, &back, sizeof back));
  // The buffer ends with the name and not with the struct: 133 + 8 = 141 bytes here, 133 + 1023 =
  // 1156 above.
  EXPECT_EQ(133u + 8u, sent[1].payload.size());
  EXPECT_EQ("/dev/sdb", std::string(hostHeader(sent[1].payload).h_filename));
}

TEST(VolumeHeader, BadNamesAndHeadersAreRefused) {
  TempRoot root;
  Volume v(root);
  KXFileHeader header;
  header.h_uid = 5;  // untouched by a refused format
  const std::string tooLong(1024, 'n');
  EXPECT_FALSE(v.volume.FormatFileHeader(tooLong.c_str(), 0, 0, false, &header));
  EXPECT_FALSE(v.volume.FormatFileHeader(nullptr, 0, 0, false, &header));
  EXPECT_EQ(5u, header.h_uid);
  EXPECT_FALSE(v.volume.FormatFileHeader("a", 0, 0, false, nullptr));
  EXPECT_FALSE(v.volume.SendFileHeader(nullptr, nullptr));
  // A caller-built header whose name length passes the name field.
  ASSERT_TRUE(v.volume.FormatFileHeader("a", 0, 0, false, &header));
  // The name is still "a" and just the stated length is wrong, so the sender has to check
  // h_namelen itself and cannot rely on the format step.
  header.h_namelen = 1028;
  EXPECT_FALSE(v.volume.SendFileHeader(&header, nullptr));
  // Covers both refused sends above: neither may leave a buffer behind.
  EXPECT_TRUE(v.buffers().empty());
  qxtest::expectNoViolations(root);
}

// The unit is 4096 bytes. A buffer takes as many whole units as fit its grant, and the last one
// takes the rest: 10000 goes as 4096, 4096 and 1808. A grant of 6000 still holds one unit, so the
// sizes stay the same, while 8192 holds two and splits 8193 into 8192 and 1. A length of 0
// succeeds without a buffer.
TEST(VolumeData, ExtentsGoInWholeUnitsOfTheGrant) {
  struct Case {
    uint32_t length;
    const char* knobs;
    std::vector<size_t> sizes;
  } cases[] = {
      {0, "", {}},
      {4096, "", {4096}},
      {10000, "", {4096, 4096, 1808}},
      {10000, "archive.grantMin = 6000", {4096, 4096, 1808}},
      {8193, "archive.grantMin = 8192", {8192, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, " + c.knobs);
    TempRoot root;
    root.setKnobs(c.knobs);
    Volume v(root);
    const std::string data = pattern(c.length);
    EXPECT_TRUE(v.volume.SendExtent(data.data(), c.length, 1));
    std::vector<size_t> sizes;
    std::string joined;
    for (const ArchiveRecord& r : v.buffers()) {
      EXPECT_EQ(0x02u, r.type);
      sizes.push_back(r.payload.size());
      joined += r.payload;
    }
    EXPECT_EQ(c.sizes, sizes);
    // The sizes alone would not notice units sent twice or out of place, so the bytes are compared
    // too.
    EXPECT_EQ(data, joined);
    qxtest::expectNoViolations(root);
  }
}

// First the end records: 1 gives type 0x82, while 0 and 2 both give 0x86, each with an empty
// payload. Then failures of the extent and end senders, and last a volume without a pipelayer.
TEST(VolumeData, EndRecordsAndFailuresOfTheSenders) {
  TempRoot root;
  {
    Volume v(root);
    EXPECT_TRUE(v.volume.SendEOF(1));
    EXPECT_TRUE(v.volume.SendEOF(0));
    EXPECT_TRUE(v.volume.SendEOF(2));
    std::vector<ArchiveRecord> sent = v.buffers();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(0x82u, sent[0].type);
    EXPECT_EQ(0x86u, sent[1].type);
    EXPECT_EQ(0x86u, sent[2].type);
    for (const ArchiveRecord& r : sent) EXPECT_EQ("", r.payload);
  }
  // Each failure answers false; what went before stays sent.
  struct Case {
    const char* knobs;
    // The extent needs three buffers. Without a second allocation one is out, and with the third
    // write refused two are out.
    size_t extentBuffers;  // of a 10000-byte extent
    // An end record has no payload, so even the grant of 4000 that stops the extent is enough for
    // it.
    bool eofSent;
  } cases[] = {
      {"archive.grant = 4000", 0, true},  // less than one unit: refused, not looped on
      {"archive.alloc.nth = 2", 1, true},
      {"archive.write.nth = 3", 2, true},
      {"archive.write = refuse", 0, false},
  };
  const std::string data = pattern(10000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knobs);
    root.setKnobs(c.knobs);
    // All cases share one root and so one file; removing it before the volume is made lets each
    // count start at zero.
    std::remove(root.file("volume.qxa").c_str());
    Volume v(root);
    EXPECT_FALSE(v.volume.SendExtent(data.data(), 10000, 1));
    EXPECT_EQ(c.extentBuffers, v.buffers().size());
    // The same knobs are set again before the end record: the refusal of all writes fails it too,
    // while the other cases let it through.
    root.setKnobs(c.knobs);
    EXPECT_EQ(c.eofSent, v.volume.SendEOF(1));
    qxtest::expectNoViolations(root);
  }
  // Knobs are cleared so that the failures below come from the missing pipelayer alone. Formatting
  // still works without one, as it just fills the caller's struct.
  root.setKnobs("");
  MerrowVolume unattached;
  KXFileHeader header;
  ASSERT_TRUE(unattached.FormatFileHeader("/dev/sdb", 0, 0, false, &header));
  EXPECT_FALSE(unattached.SendFileHeader(&header, nullptr));
  EXPECT_FALSE(unattached.SendEOF(1));
  EXPECT_FALSE(unattached.SendExtent(data.data(), 10000, 1));
}

// The four directories go out first, parents before children, then the item once under each view,
// EXTENTVIEW before VOLUMEVIEW. The sizes 7 and 1048576 passed in appear in the item's two headers
// and are 0 in the directories.
TEST(VolumeViews, SixHeadersPublishTheViewsAndReadBackAsHeaderOnlyItems) {
  TempRoot root;
  Volume v(root);
  ASSERT_TRUE(v.volume.SendAlternativeView("/dev/sdb", 7, 1048576, nullptr));
  struct Expected {
    std::string name;
    uint64_t platformFlags;
    // The three directories below "/" carry 0x200 here together with their own platform flag; "/"
    // and the item's headers have 0.
    uint32_t portableFlags;
    uint64_t size, dataSize;
  } expected[] = {
      {"/", 0, 0, 0, 0},
      {kRoot, 0x8000000000, 0x200, 0, 0},
      {kRoot + "/VOLUMEVIEW", 0x8000000000, 0x200, 0, 0},
      {kRoot + "/EXTENTVIEW", 0x8000000000, 0x200, 0, 0},
      {kRoot + "/EXTENTVIEW/dev/sdb", 0x100000000000, 0, 1048576, 7},
      {kRoot + "/VOLUMEVIEW/dev/sdb", 0x100000000000, 0, 1048576, 7},
  };
  std::vector<ArchiveRecord> sent = v.buffers();
  ASSERT_EQ(6u, sent.size()) << "no end records between the view headers";
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(0x80u, sent[i].type);
    // As with other headers, the buffer is cut after the name: "/" gives 134 bytes.
    EXPECT_EQ(133 + expected[i].name.size(), sent[i].payload.size());
    const KXFileHeader h = hostHeader(sent[i].payload);
    EXPECT_EQ(expected[i].name, h.h_filename);
    EXPECT_EQ(0x4000u, h.h_mode);
    EXPECT_EQ(expected[i].platformFlags, h.h_platform_flags);
    EXPECT_EQ(expected[i].portableFlags, h.h_portable_flags);
    EXPECT_EQ(expected[i].size, h.h_filesize);
    EXPECT_EQ(expected[i].dataSize, h.h_datasize);
  }

  // The test kit and the dump tool read them as header-only items.
  std::vector<qx::ArchiveItem> items = qxtest::readItems(v.path);
  ASSERT_EQ(6u, items.size());
  for (const qx::ArchiveItem& item : items) EXPECT_TRUE(item.headerOnly) << item.name;
  const std::string dump = root.file("dump.txt");
  // Runs the dump tool through the shell; a status other than 0 ends the test before its output is
  // read.
  ASSERT_EQ(0, system((qxtest::binDir() + "/qxdump " + v.path + " > " + dump).c_str()));
  const std::string text = qxtest::readText(dump);
  size_t headerOnly = 0;
  // Each search resumes one character behind the last hit, so an occurrence is counted once and
  // the loop ends at npos.
  for (size_t at = text.find("end none (header only)"); at != std::string::npos;
       at = text.find("end none (header only)", at + 1))
    ++headerOnly;
  EXPECT_EQ(6u, headerOnly) << text;
  EXPECT_EQ(std::string::npos, text.find("PROBLEM")) << text;
}

// When a connection is passed the headers go there, even for v, which has a pipelayer. Two volumes
// publish into the same index, and their records are read back together.
TEST(VolumeViews, WithAConnectionTheHeadersGoToTheIndexInHostOrder) {
  TempRoot root;
  Volume v(root);
  MerrowVolume unattached;  // a connection needs no pipelayer
  IndexingConnection connection;
  ASSERT_EQ(0, connection.initialize(2, 7, 0, 1, "1:0:0:0", "host", "host", 0));
  ASSERT_TRUE(v.volume.SendAlternativeView("/dev/sdb", 7, 1048576, &connection));
  ASSERT_TRUE(unattached.SendAlternativeView("/dev/sdc", 0, 0, &connection));
  EXPECT_TRUE(v.buffers().empty()) << "no pipeline buffer is asked for";

  std::vector<qxtest::IndexRecord> records;
  std::string error;
  ASSERT_TRUE(qxtest::readIndexRecords(records, &error)) << error;
  std::vector<std::string> names;
  for (const qxtest::IndexRecord& r : records) {
    if (r.type != qx::QX_IDX_FILE_INFO) continue;
    // The index gets the whole struct, not the form cut after the name that the pipeline gets.
    ASSERT_EQ(sizeof(KXFileHeader), r.header.size());
    KXFileHeader h;
    std::memcpy(&h, r.header.data(), sizeof h);
    EXPECT_EQ(3u, h.h_version) << "host byte order";
    EXPECT_EQ(std::strlen(h.h_filename), h.h_namelen);
    names.push_back(h.h_filename);
  }
  // Twelve names, six per call in call order. The second call publishes the four directories
  // again, although the first has already done so.
  const std::vector<std::string> expected = {
      "/", kRoot, kRoot + "/VOLUMEVIEW", kRoot + "/EXTENTVIEW", kRoot + "/EXTENTVIEW/dev/sdb",
      kRoot + "/VOLUMEVIEW/dev/sdb", "/", kRoot, kRoot + "/VOLUMEVIEW", kRoot + "/EXTENTVIEW",
      kRoot + "/EXTENTVIEW/dev/sdc", kRoot + "/VOLUMEVIEW/dev/sdc"};
  EXPECT_EQ(expected, names);
}

// Refusing the third header leaves two, on the pipeline as well as on the connection, and the
// remaining ones are not tried.
TEST(VolumeViews, AFailedHeaderStopsThePublication) {
  struct Case {
    const char* knobs;
    bool connection;
    std::string name;
  } cases[] = {
      {"archive.write.nth = 3", false, "/dev/sdb"},
      {"IndexingConnection::sendFileInfo.nth = 3", true, "/dev/sdb"},
      // The item's own headers are refused: its name does not fit.
      {"", false, "/" + std::string(1000, 'd')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knobs);
    TempRoot root;
    Volume v(root);
    IndexingConnection connection;
    ASSERT_EQ(0, connection.initialize(2, 7, 0, 1, "1:0:0:0", "host", "host", 0));
    // Set after the connection is initialized, so the knobs act on the publication and not on the
    // setup.
    root.setKnobs(c.knobs);
    EXPECT_FALSE(v.volume.SendAlternativeView(c.name, 0, 0, c.connection ? &connection : nullptr));
    size_t sent = v.buffers().size();
    if (c.connection) {
      std::vector<qxtest::IndexRecord> records;
      ASSERT_TRUE(qxtest::readIndexRecords(records));
      // With a connection the pipeline count says nothing, so the file info records in the index
      // are counted instead, each true comparison adding 1.
      sent = 0;
      for (const qxtest::IndexRecord& r : records) sent += r.type == qx::QX_IDX_FILE_INFO;
    }
    // The long name has 1001 characters, which fits by itself but not behind a view's path. The
    // four directories do not contain it and go out; the item's first header is refused, so four
    // are left.
    EXPECT_EQ(c.name.size() > 1000 ? 4u : 2u, sent);
    qxtest::expectNoViolations(root);
  }
}
