#pragma once
// Messages between a worker and its parent over their socket pairs: the
// worker's 8-byte header {type, value}, optionally followed by a payload, the
// totals that end a stream, and the parent's snapshot mount-mapping records.
// Raw memory images in host byte order; parent and worker are the same
// program on the same host.

#include <cstddef>
#include <cstdint>
#include <string>

struct ChildMsg_t {
  int32_t msgType;
  int32_t msgValue;
};

static_assert(sizeof(ChildMsg_t) == 8, "ChildMsg_t is an 8-byte wire record");
static_assert(offsetof(ChildMsg_t, msgType) == 0, "layout");
static_assert(offsetof(ChildMsg_t, msgValue) == 4, "layout");

enum ChildMsgType : int32_t {
  MSG_COLLECT_DONE = 1,       // value: collect number just finished; no payload
  MSG_RESOURCE_ID = 2,        // value: stream resource id of the worker's pipeline
  MSG_TEXT = 3,               // value: length of the text that follows, NUL included
  MSG_STREAM_FAILED = -2,     // value 0; status payload follows
  MSG_STREAM_COMPLETED = -3,  // value 0; status payload follows
  MSG_CATALOG_OFFSET = -4,    // value: current offset in the worker's collect file
  MSG_FILE_COUNT = -5,
  MSG_SUBSTORE_INFO = -6,
};

// The text of the MSG_TEXT message a worker sends before its final status
// when the do-not-send marker kept its data from the archive: the parent
// then reports the job completed with errors, never as a plain success.
// It is also the line the dry run logs when it is decided.
constexpr char kNoDataSentText[] = "merrow will NOT SEND any data to Spoolward";

// The longest text a MSG_TEXT message carries, its NUL included. A longer
// (or negative) length is a garbled message: the parent stops reading that
// worker.
constexpr int32_t kMaxChildTextLength = 64 * 1024;

// A worker's stream totals: the first 24 bytes of every status payload.
struct StreamTotals_t {
  uint64_t numFiles;
  uint64_t totSize;
  uint64_t totThird;  // kept by the parent, not interpreted
};

static_assert(sizeof(StreamTotals_t) == 24, "status payload totals are 24 bytes");
static_assert(offsetof(StreamTotals_t, numFiles) == 0, "layout");
static_assert(offsetof(StreamTotals_t, totSize) == 8, "layout");
static_assert(offsetof(StreamTotals_t, totThird) == 16, "layout");

// What follows the totals of a file-system stream's status.
struct StreamHoleTotals_t {
  uint64_t holeSize;     // bytes of holes detected in the stream
  uint64_t extentFiles;  // files backed up as extents
};

static_assert(sizeof(StreamHoleTotals_t) == 16, "hole totals are 16 bytes");
static_assert(offsetof(StreamHoleTotals_t, holeSize) == 0, "layout");
static_assert(offsetof(StreamHoleTotals_t, extentFiles) == 8, "layout");

// One snapshot mount mapping the parent sends a worker after the argument
// block (an int32 count first): where a volume is mounted live, and where
// its snapshot is mounted. Each path NUL-terminated, the rest of its field
// zero.
struct SnapMntMapRecord_t {
  char origMountPath[1024];
  char snapMountPath[1024];
};

static_assert(sizeof(SnapMntMapRecord_t) == 2048, "SnapMntMapRecord_t is a 2048-byte wire record");
static_assert(offsetof(SnapMntMapRecord_t, origMountPath) == 0, "layout");
static_assert(offsetof(SnapMntMapRecord_t, snapMountPath) == 1024, "layout");

// The most mapping records a worker takes (32 MiB of records); a larger
// count fails the worker before anything is allocated for it.
constexpr int32_t kMaxSnapMntMapRecords = 16 * 1024;

// The file-system application types, whose status payload carries 16 more
// bytes after the totals: the stream's hole size and its count of files
// backed up as extents.
bool isStatusWithHoleTotals(uint64_t appType);

// Writes one stream status message (MSG_STREAM_FAILED or MSG_STREAM_COMPLETED)
// with its whole payload for the application type to `fd`, as one record, so
// the parent always finds the totals after the header. Returns the number of
// bytes written, or a value below 1 when the write failed.
long sendStreamStatus(int fd, int32_t type, uint64_t appType, const StreamTotals_t& totals,
                      uint64_t holeSize, uint64_t extentFiles);

// Reads the `length` bytes of a payload that travels with its header on
// `fd`, so it must arrive whole within `waitMs` milliseconds. Returns 0, or
// -1 when it did not arrive whole in time or the peer closed first (what
// arrived is consumed).
int readChildBytes(int fd, void* buffer, size_t length, int waitMs);
// Reads the text of a MSG_TEXT message, `length` bytes with its NUL, that
// follows the header on `fd`. The text travels with its header, so it must
// arrive whole within `waitMs` milliseconds. Returns 0 with `text` holding
// the text (up to its first NUL); -1 when the length is negative or above
// kMaxChildTextLength (nothing is read), or the text did not arrive whole
// in time or the peer closed first (what arrived is consumed).
int readChildText(int fd, int32_t length, std::string& text, int waitMs);
