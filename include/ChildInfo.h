#pragma once
// The parent's record of one worker (and a worker's record of itself): 64
// bytes. The three totals are filled straight from the first 24 bytes of the
// worker's final status payload, in the same order.

#include <cstddef>
#include <cstdint>

struct ChildInfo_t {
  int32_t pid;
  int32_t fdRead;       // the parent's reading end (in a worker: its own reading end)
  int32_t fdWrite;      // the parent's writing end (in a worker: its own writing end)
  int32_t collectNum;   // current collect file
  int32_t status;       // offset of the current assignment; -2 stream failed, -3 completed
  int32_t resourceId;   // from MSG_RESOURCE_ID; 0 once released
  int32_t archiveID;
  uint8_t pad28[4];
  uint64_t numFiles;
  uint64_t totSize;
  uint64_t totThird;
  int32_t archiveType;  // 0 data, 1 log
  uint8_t pad60[4];
};

static_assert(sizeof(ChildInfo_t) == 64, "ChildInfo_t is 64 bytes");
static_assert(offsetof(ChildInfo_t, pid) == 0, "layout");
static_assert(offsetof(ChildInfo_t, fdRead) == 4, "layout");
static_assert(offsetof(ChildInfo_t, fdWrite) == 8, "layout");
static_assert(offsetof(ChildInfo_t, collectNum) == 12, "layout");
static_assert(offsetof(ChildInfo_t, status) == 16, "layout");
static_assert(offsetof(ChildInfo_t, resourceId) == 20, "layout");
static_assert(offsetof(ChildInfo_t, archiveID) == 24, "layout");
static_assert(offsetof(ChildInfo_t, numFiles) == 32, "layout");
static_assert(offsetof(ChildInfo_t, totSize) == 40, "layout");
static_assert(offsetof(ChildInfo_t, totThird) == 48, "layout");
static_assert(offsetof(ChildInfo_t, archiveType) == 56, "layout");
