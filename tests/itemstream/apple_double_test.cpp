// Mac items: the resource fork and Finder information from the AppleDouble
// companion, served after the data fork with the sizes announced for them.

#include <gtest/gtest.h>
#include <endian.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CFileReader.h"
#include "CFileReaderContext.h"
#include "kit.h"
#include "stream_fixture.h"

using namespace streamtest;

namespace {

struct Entry {
  uint32_t id;
  std::string bytes;
};

std::string be32(uint32_t v) {
  const uint32_t w = htobe32(v);
  return std::string(reinterpret_cast<const char*>(&w), 4);
}

// An AppleDouble file holding `entries`; `claimedCount` (when not 0) is the
// entry count written into the header, `cutAt` (when not 0) the length the
// file is cut to.
std::string companion(const std::vector<Entry>& entries, unsigned claimedCount = 0, size_t cutAt = 0) {
  const unsigned count = claimedCount != 0 ? claimedCount : static_cast<unsigned>(entries.size());
  std::string out = be32(0x00051607) + be32(0x00020000) + std::string(16, '\0');
  out += static_cast<char>(count >> 8);
  out += static_cast<char>(count & 0xFF);
  uint32_t offset = static_cast<uint32_t>(26 + 12 * entries.size());
  std::string body;
  for (const Entry& e : entries) {
    out += be32(e.id) + be32(offset) + be32(static_cast<uint32_t>(e.bytes.size()));
    offset += static_cast<uint32_t>(e.bytes.size());
    body += e.bytes;
  }
  out += body;
  if (cutAt != 0) out.resize(cutAt);
  return out;
}

const std::string kFork(300, 'r');
const std::string kProps = std::string(59, 'e') + "E";
const std::string kFinder = std::string(31, 'f') + "F";

class AppleDouble : public StreamTest {
 protected:
  // The item "<dir>/mac" with `data` and, unless `companionBytes` is null,
  // its companion "<dir>/._mac".
  std::string macItem(const std::string& data, const std::string* companionBytes) {
    const std::string path = dir.file("mac");
    std::ofstream(path, std::ios::binary) << data;
    ::unlink(dir.file("._mac").c_str());
    if (companionBytes != nullptr) std::ofstream(dir.file("._mac"), std::ios::binary) << *companionBytes;
    return path;
  }
  // Everything the reader serves, in reads of `piece` bytes; "" and the
  // errno when a read fails.
  std::string readAll(size_t piece, int* error = nullptr) {
    std::string bytes;
    std::vector<char> buffer(piece);
    for (;;) {
      const int n = file->mFileReader->read(buffer.data(), piece);
      if (n < 0) {
        if (error != nullptr) *error = errno;
        return std::string();
      }
      if (n == 0) return bytes;
      bytes.append(buffer.data(), static_cast<size_t>(n));
    }
  }
};

}  // namespace

TEST_F(AppleDouble, CompanionPartsFollowTheDataForkWithTheAnnouncedSizes) {
  const std::string data(1000, 'd');
  const std::string full = companion({{2, kFork}, {0x80000001, kProps}, {9, kFinder}});
  const std::string noProps = companion({{2, kFork}, {9, kFinder}});
  const std::string noFork = companion({{0x80000001, kProps}, {9, kFinder}});
  struct Case {
    const char* what;
    const std::string* companionBytes;
    uint32_t hfs;
    std::string stream;
  } cases[] = {
      {"no companion", nullptr, 0, data},
      {"full companion", &full, 1, data + kFork + kProps + kFinder},
      {"no extended properties", &noProps, 0x11, data + kFork + std::string(60, '\0') + kFinder},
      {"no resource fork", &noFork, 1, data + kProps + kFinder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = macItem(data, c.companionBytes);
    ASSERT_EQ(0, openItem(path, true));
    CFileReader& reader = *file->mFileReader;
    EXPECT_EQ(c.hfs, reader.isHFS());
    EXPECT_EQ(data.size(), reader.getDataSize());
    EXPECT_EQ(c.stream.size(), reader.getTotalSize());
    EXPECT_EQ(c.stream, readAll(32));
  }
}

// A damaged companion fails the item instead of dropping its resource fork
// or serving fewer bytes than announced.
TEST_F(AppleDouble, DamagedCompanionFailsTheItem) {
  const std::string data(100, 'd');
  const std::string tooMany = companion({{2, kFork}}, 2000);
  const std::string cutTable = companion({{2, kFork}, {9, kFinder}}, 0, 30);
  ASSERT_EQ(-1, openItem(macItem(data, &tooMany), true));
  ASSERT_EQ(-1, openItem(macItem(data, &cutTable), true));

  // A resource fork that ends before the length its descriptor gives.
  const std::string cutFork = companion({{2, kFork}, {9, kFinder}}, 0, 26 + 24 + 100);
  ASSERT_EQ(0, openItem(macItem(data, &cutFork), true));
  int error = 0;
  EXPECT_EQ("", readAll(64, &error));
  EXPECT_EQ(ENODATA, error);
}

TEST_F(AppleDouble, PropertiesAreServedInBlocksOfTheirOwnSize) {
  // An extended-properties entry longer than its 60 bytes gives 60.
  const std::string longProps = kProps + std::string(40, 'X');
  const std::string bytes = companion({{0x80000001, longProps}, {9, kFinder}});
  ASSERT_EQ(0, openItem(macItem("dd", &bytes), true));
  CFileReader& reader = *file->mFileReader;
  std::vector<char> buffer(32);
  ASSERT_EQ(2, reader.read(buffer.data(), 32));
  EXPECT_EQ(32, reader.read(buffer.data(), 32));
  EXPECT_EQ(28, reader.read(buffer.data(), 32));
  EXPECT_EQ(std::string(kProps, 32), std::string(buffer.data(), 28));
  EXPECT_EQ(32, reader.read(buffer.data(), 32));
  EXPECT_EQ(kFinder, std::string(buffer.data(), 32));
  EXPECT_EQ(0, reader.read(buffer.data(), 32));
}

// Through the data sender: a hole in the data fork, then the rest of the
// data fork and the Mac part, exactly once each.
TEST_F(AppleDouble, MacItemWithAHoleIsSentWholeThroughTheDataSender) {
  const uint64_t MiB = 1024 * 1024;
  const std::string path = dir.file("mac");
  writeSparse(path, 2 * MiB + 1000, {{2 * MiB, std::string(1000, 'd')}});
  std::ofstream(dir.file("._mac"), std::ios::binary) << companion({{2, kFork}, {0x80000001, kProps}, {9, kFinder}});
  ASSERT_EQ(0, openItem(path, true));
  ASSERT_EQ(0, sendItem());
  const auto sent = buffers();
  const KXFileHeader header = headerOf(sent.front());
  EXPECT_EQ(1, header.h_hfs);
  EXPECT_EQ(2 * MiB + 1000, header.h_datasize);
  EXPECT_EQ(2 * MiB + 1000 + 300 + 92, header.h_filesize);
  EXPECT_EQ(std::string(2 * MiB, '\0') + std::string(1000, 'd') + kFork + kProps + kFinder, expand(sent));
  EXPECT_EQ(PL_FS_EOF, sent.back().type);
  expectNoViolations();
}
