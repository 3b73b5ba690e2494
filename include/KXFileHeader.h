#pragma once
// The 1160-byte file header that announces every item in the archive
// pipeline. It is held in host byte order while it is filled and sent as a
// network-order copy; the storage service and the index read it, so its
// layout is fixed field by field (checked below).

#include <cstddef>
#include <cstdint>
#include <cstring>

struct KXFileHeader {
  // Every field 0, empty name.
  KXFileHeader() { std::memset(this, 0, sizeof(*this)); }

  uint32_t h_version;         // 0x00
  uint32_t h_magic;           // 0x04
  uint32_t h_nlink;           // 0x08 link count
  uint32_t h_namelen;         // 0x0C length of the name in h_filename: the per-file
                              //      writer counts its NUL (strlen + 1), the volume and
                              //      browse-view writers do not (strlen)
  uint64_t h_mode;            // 0x10 st_mode
  uint64_t h_uid;             // 0x18
  uint64_t h_gid;             // 0x20
  uint32_t h_reserved;        // 0x28
  uint32_t h_dev;             // 0x2C device id, low 32 bits
  uint64_t h_platform_flags;  // 0x30 flag word
  uint64_t h_filesize;        // 0x38 size in bytes
  uint64_t h_mtime;           // 0x40 modification time, seconds
  uint64_t h_ctime;           // 0x48 status-change time, seconds
  uint64_t h_datasize;        // 0x50 data-fork size
  uint64_t h_offset;          // 0x58 offset of the item's collect line
  uint32_t h_separator;       // 0x60 path separator of h_filename
  uint32_t h_flags;           // 0x64
  uint32_t h_ino_high;        // 0x68 inode number, high 32 bits
  uint32_t h_portable_flags;  // 0x6C flag word
  uint32_t h_rdev;            // 0x70 device number of a special file, low 32 bits
  uint32_t h_ino_low;         // 0x74 inode number, low 32 bits
  uint8_t h_hfs;              // 0x78 resource-fork flags of the reader
  uint8_t h_spare[3];         // 0x79
  uint32_t h_atime;           // 0x7C access time, seconds, low 32 bits
  uint32_t h_os_id;           // 0x80 operating-system id of the client
  char h_filename[1028];      // 0x84 recorded item name, NUL-terminated
};

static_assert(sizeof(KXFileHeader) == 1160, "file header is 1160 bytes");
static_assert(offsetof(KXFileHeader, h_version) == 0x00, "h_version at 0x00");
static_assert(offsetof(KXFileHeader, h_magic) == 0x04, "h_magic at 0x04");
static_assert(offsetof(KXFileHeader, h_nlink) == 0x08, "h_nlink at 0x08");
static_assert(offsetof(KXFileHeader, h_namelen) == 0x0C, "h_namelen at 0x0C");
static_assert(offsetof(KXFileHeader, h_mode) == 0x10, "h_mode at 0x10");
static_assert(offsetof(KXFileHeader, h_uid) == 0x18, "h_uid at 0x18");
static_assert(offsetof(KXFileHeader, h_gid) == 0x20, "h_gid at 0x20");
static_assert(offsetof(KXFileHeader, h_reserved) == 0x28, "h_reserved at 0x28");
static_assert(offsetof(KXFileHeader, h_dev) == 0x2C, "h_dev at 0x2C");
static_assert(offsetof(KXFileHeader, h_platform_flags) == 0x30, "h_platform_flags at 0x30");
static_assert(offsetof(KXFileHeader, h_filesize) == 0x38, "h_filesize at 0x38");
static_assert(offsetof(KXFileHeader, h_mtime) == 0x40, "h_mtime at 0x40");
static_assert(offsetof(KXFileHeader, h_ctime) == 0x48, "h_ctime at 0x48");
static_assert(offsetof(KXFileHeader, h_datasize) == 0x50, "h_datasize at 0x50");
static_assert(offsetof(KXFileHeader, h_offset) == 0x58, "h_offset at 0x58");
static_assert(offsetof(KXFileHeader, h_separator) == 0x60, "h_separator at 0x60");
static_assert(offsetof(KXFileHeader, h_flags) == 0x64, "h_flags at 0x64");
static_assert(offsetof(KXFileHeader, h_ino_high) == 0x68, "h_ino_high at 0x68");
static_assert(offsetof(KXFileHeader, h_portable_flags) == 0x6C, "h_portable_flags at 0x6C");
static_assert(offsetof(KXFileHeader, h_rdev) == 0x70, "h_rdev at 0x70");
static_assert(offsetof(KXFileHeader, h_ino_low) == 0x74, "h_ino_low at 0x74");
static_assert(offsetof(KXFileHeader, h_hfs) == 0x78, "h_hfs at 0x78");
static_assert(offsetof(KXFileHeader, h_spare) == 0x79, "h_spare at 0x79");
static_assert(offsetof(KXFileHeader, h_atime) == 0x7C, "h_atime at 0x7C");
static_assert(offsetof(KXFileHeader, h_os_id) == 0x80, "h_os_id at 0x80");
static_assert(offsetof(KXFileHeader, h_filename) == 0x84, "h_filename at 0x84");

// Pipeline buffer types of an item's records, in the order they are sent:
// the hard-link dedupe command once per process, the header, metadata and
// optional headers, data and holes, then one end record.
enum PipelineBufferType : uint32_t {
  PL_DATA = 0x02,
  PL_FS_HDR = 0x80,
  PL_FS_OPT_HDR = 0x81,
  PL_FS_EOF = 0x82,
  PL_FS_EOF_FAILED = 0x86,
  PL_FS_INDEX_METADATA = 0x9F,
  PL_FS_OBJSRV_METADATA = 0x122,
  PL_FS_HOLE = 0x125,
  PL_FS_OPT_HDR4 = 0x13A,
  PL_FS_HARDLINK_DEDUPLICATION = 0x149,
};

// Header fields a reader needs besides the name: the header's version and
// magic, and the length of a header sent through a pipelayer: its first
// kKXFileHeaderFixedPart + h_namelen bytes, never more than 1160 (the 132
// bytes before the name, the name, and one more byte, which is the name's
// NUL for the writers whose h_namelen does not count it).
constexpr uint32_t kKXFileHeaderVersion = 3;
constexpr uint32_t kKXFileHeaderMagic = 0x50C0;
constexpr size_t kKXFileHeaderFixedPart = 133;

// Copies all 1160 bytes of `source` into `destination` and turns every
// multi-byte integer field into big-endian (network) order; the four single
// bytes at 0x78 and the name are copied unchanged. Source and destination are
// different records. Returns 0.
int ConvertKXFileHeaderToNetOrder(const KXFileHeader* source, KXFileHeader* destination);
// The same conversion; `destination` may be `source` itself (in place).
int ConvertKXFileHeaderByteOrder(const KXFileHeader* source, KXFileHeader* destination);
