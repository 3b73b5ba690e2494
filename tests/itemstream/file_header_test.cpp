// The file header's wire form, checked byte by byte.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KXFileHeader.h"

namespace {

// Takes the whole record, including the unused tail of the name, so a stray byte anywhere fails
// the comparison.
std::string bytesOf(const KXFileHeader& h) { return std::string(reinterpret_cast<const char*>(&h), sizeof h); }

// A header whose every integer field holds a distinct value, so a field left
// unswapped or swapped at the wrong width shows at its own offset.
KXFileHeader distinctHeader() {
  KXFileHeader h;
  h.h_version = 3;
  h.h_magic = 0x50C0;
  h.h_nlink = 0x01020304;
  // Five characters of "/a/bc" and the terminating NUL.
  h.h_namelen = 6;
  h.h_mode = 0x1112131415161718ULL;
  h.h_uid = 0x2122232425262728ULL;
  h.h_gid = 0x3132333435363738ULL;
  h.h_reserved = 0x41424344;
  h.h_dev = 0x51525354;
  h.h_platform_flags = 0x8000000000000000ULL;
  // Both halves are non-zero and differ: swapping each 32-bit half without exchanging them would
  // put the 2 ahead of the 1.
  h.h_filesize = (1ULL << 32) + 2;
  h.h_mtime = 0x6162636465666768ULL;
  h.h_ctime = 0x7172737475767778ULL;
  h.h_datasize = 0x8182838485868788ULL;
  h.h_offset = 0x9192939495969798ULL;
  h.h_separator = 47;
  h.h_flags = 3;
  h.h_ino_high = 1;
  h.h_portable_flags = 0xA1A2A3A4;
  h.h_rdev = 0xB1B2B3B4;
  h.h_ino_low = 2;
  h.h_hfs = 0xC1;
  h.h_spare[0] = 0xC2;
  h.h_spare[1] = 0xC3;
  h.h_spare[2] = 0xC4;
  h.h_atime = 0xD1D2D3D4;
  h.h_os_id = 25;
  std::strcpy(h.h_filename, "/a/bc");
  return h;
}

// Shifts take the highest byte first whatever the host's order, so 0x01020304 gives the bytes 01
// 02 03 04 without using the code under test.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

TEST(FileHeader, NetworkOrderSwapsEveryIntegerFieldAndCopiesBytesAndName) {
  const KXFileHeader h = distinctHeader();
  std::string expected = be32(3) + be32(0x50C0) + be32(0x01020304) + be32(6) + be64(0x1112131415161718ULL) +
                         be64(0x2122232425262728ULL) + be64(0x3132333435363738ULL) + be32(0x41424344) +
                         be32(0x51525354) + be64(0x8000000000000000ULL) + be64((1ULL << 32) + 2) +
                         be64(0x6162636465666768ULL) + be64(0x7172737475767778ULL) + be64(0x8182838485868788ULL) +
                         be64(0x9192939495969798ULL) + be32(47) + be32(3) + be32(1) + be32(0xA1A2A3A4) +
                         be32(0xB1B2B3B4) + be32(2) + std::string("\xC1\xC2\xC3\xC4", 4) + be32(0xD1D2D3D4) + be32(25);
  // Checks the expectation itself: 14 fields of 4 bytes, 9 of 8 and 4 single bytes make 132, or
  // 0x84, so the name starts there.
  ASSERT_EQ(0x84u, expected.size());
  expected += std::string("/a/bc", 5);
  // The rest of the 1160-byte record, 1028 bytes from the start of the name, must be zero after
  // the text.
  expected.resize(1160, '\0');

  KXFileHeader net;
  EXPECT_EQ(0, ConvertKXFileHeaderToNetOrder(&h, &net));
  EXPECT_EQ(expected, bytesOf(net));

  // Source and destination are the same record here, so no field may be read after it has been
  // overwritten.
  KXFileHeader inPlace = h;
  EXPECT_EQ(0, ConvertKXFileHeaderByteOrder(&inPlace, &inPlace));
  EXPECT_EQ(expected, bytesOf(inPlace));

  // Converting twice gives the host record back.
  KXFileHeader back;
  ConvertKXFileHeaderByteOrder(&net, &back);
  EXPECT_EQ(bytesOf(h), bytesOf(back));
}

TEST(FileHeader, FreshHeaderIsAllZeroOnTheWire) {
  KXFileHeader h, net;
  // Filled with ones beforehand, so that a byte the conversion fails to write shows up as 0xFF
  // instead of passing for zero.
  std::memset(static_cast<void*>(&net), 0xFF, sizeof net);
  ConvertKXFileHeaderToNetOrder(&h, &net);
  EXPECT_EQ(std::string(1160, '\0'), bytesOf(net));
}

}  // namespace
