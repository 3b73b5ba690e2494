#pragma once
// The one-write append of whole records that the single-record appends
// (qx/platform.h) and the framed-file appender (qx/frame.h) share.

#include <sys/uio.h>

#include <cstddef>

#include "qx/write_gate.h"

namespace qx {
namespace detail {

// Appends records that lie back to back in `parts` to `fd` (opened by
// openForAppend) with one write, under an exclusive flock of the file.
// `ends[i]` is where record i ends, counted in bytes from the start of the
// parts (ascending; the last is the total). When the write fails part-way,
// the file is cut back to the end of the last record that reached it whole
// before the lock is released: no partial record stays, and no record of
// another appender comes to lie behind one. `failLast` makes the write stop
// half-way through the last record and fail with ENOSPC, as a disk filling up
// would. Returns 0 with `kept` = records, or -errno with `kept` = the leading
// records that stayed in the file.
// `verdict` is the write gate's word on this write (qx/write_gate.h), asked
// by the caller just before: kDrop writes nothing and answers 0 with every
// record kept. Records held back for a file never come with a kPass.
int appendRecords(int fd, WriteVerdict verdict, const struct iovec* parts, int count, const size_t* ends,
                  size_t records, bool failLast, size_t& kept);

}  // namespace detail
}  // namespace qx
