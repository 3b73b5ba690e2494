// Byte order of the file header: everything the storage service and the
// index read is big-endian on the wire.

#include <endian.h>

#include <cstring>

#include "KXFileHeader.h"

namespace {

void swap32(KXFileHeader* h, size_t offset) {
  uint32_t v;
  char* p = reinterpret_cast<char*>(h) + offset;
  std::memcpy(&v, p, sizeof v);
  v = htobe32(v);
  std::memcpy(p, &v, sizeof v);
}

void swap64(KXFileHeader* h, size_t offset) {
  uint64_t v;
  char* p = reinterpret_cast<char*>(h) + offset;
  std::memcpy(&v, p, sizeof v);
  v = htobe64(v);
  std::memcpy(p, &v, sizeof v);
}

// The fourteen 32-bit and nine 64-bit fields; the single bytes at 0x78 and
// the name have no byte order.
constexpr size_t k32BitFields[] = {
    offsetof(KXFileHeader, h_version),  offsetof(KXFileHeader, h_magic),
    offsetof(KXFileHeader, h_nlink),    offsetof(KXFileHeader, h_namelen),
    offsetof(KXFileHeader, h_reserved), offsetof(KXFileHeader, h_dev),
    offsetof(KXFileHeader, h_separator), offsetof(KXFileHeader, h_flags),
    offsetof(KXFileHeader, h_ino_high), offsetof(KXFileHeader, h_portable_flags),
    offsetof(KXFileHeader, h_rdev),     offsetof(KXFileHeader, h_ino_low),
    offsetof(KXFileHeader, h_atime),    offsetof(KXFileHeader, h_os_id),
};
constexpr size_t k64BitFields[] = {
    offsetof(KXFileHeader, h_mode),     offsetof(KXFileHeader, h_uid),
    offsetof(KXFileHeader, h_gid),      offsetof(KXFileHeader, h_platform_flags),
    offsetof(KXFileHeader, h_filesize), offsetof(KXFileHeader, h_mtime),
    offsetof(KXFileHeader, h_ctime),    offsetof(KXFileHeader, h_datasize),
    offsetof(KXFileHeader, h_offset),
};

}  // namespace

int ConvertKXFileHeaderByteOrder(const KXFileHeader* source, KXFileHeader* destination) {
  if (source != destination) std::memcpy(destination, source, sizeof(KXFileHeader));
  for (size_t offset : k32BitFields) swap32(destination, offset);
  for (size_t offset : k64BitFields) swap64(destination, offset);
  return 0;
}

int ConvertKXFileHeaderToNetOrder(const KXFileHeader* source, KXFileHeader* destination) {
  return ConvertKXFileHeaderByteOrder(source, destination);
}
