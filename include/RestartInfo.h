#pragma once
// One restart entry of a collect file in the parent, and the assignment
// message the parent writes to a worker: seven int32 fields, 28 raw bytes in
// host byte order.

#include <cstddef>
#include <cstdint>

struct RestartInfo_t {
  // The collect file's number; in an assignment 0 means no more work.
  int32_t collectNum;
  // 0 not started, > 0 resume at this byte offset, -1 finished, -2 failed with
  // its hard-link group.
  int32_t offset;
  // The worker the entry was handed or reserved to; 0 while free.
  int32_t childPid;
  // 0 ordinary, -1 head of a split group, > 0 member of the group with that head.
  int32_t origCollectNum;
  // 1 reserved for childPid and not yet handed out.
  int32_t state;
  // Archive id of the collect file (assignments only); the name is the one
  // the log texts print.
  int32_t arhciveID;
  // 0 data, 1 log.
  int32_t archiveType;
};

static_assert(sizeof(RestartInfo_t) == 28, "RestartInfo_t is a 28-byte wire record");
static_assert(offsetof(RestartInfo_t, collectNum) == 0, "layout");
static_assert(offsetof(RestartInfo_t, offset) == 4, "layout");
static_assert(offsetof(RestartInfo_t, childPid) == 8, "layout");
static_assert(offsetof(RestartInfo_t, origCollectNum) == 12, "layout");
static_assert(offsetof(RestartInfo_t, state) == 16, "layout");
static_assert(offsetof(RestartInfo_t, arhciveID) == 20, "layout");
static_assert(offsetof(RestartInfo_t, archiveType) == 24, "layout");
