#pragma once
// Identity of one archive file: hivemark id, group number, file number. All
// 0 before an archive file is known; a file number of 0 means none.

#include <cstddef>
#include <cstdint>

struct ArchiveFileId_t {
  uint32_t hiveMarkId;
  uint32_t aGroupNumber;
  uint32_t aFileNumber;
};
static_assert(sizeof(ArchiveFileId_t) == 12, "archive file id is 12 bytes");
static_assert(offsetof(ArchiveFileId_t, hiveMarkId) == 0, "hiveMarkId at 0");
static_assert(offsetof(ArchiveFileId_t, aGroupNumber) == 4, "aGroupNumber at 4");
static_assert(offsetof(ArchiveFileId_t, aFileNumber) == 8, "aFileNumber at 8");
