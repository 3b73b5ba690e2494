#pragma once
// Whole-file locks of open file descriptions (fcntl F_OFD_*), which tell
// whether a process is alive by what it holds rather than by its pid: such a
// lock belongs to the open file description it was taken through, not to a
// process, so it means the same in every PID namespace, stays with a
// description shared across fork, and goes when the last descriptor of that
// description is closed, which the kernel does for a process however it ends.
// A lock taken through one description conflicts with those of every other
// description, those of the same process included.

namespace qx {
namespace detail {

// Takes a lock of `type` (F_RDLCK, shared, on a descriptor open for reading;
// F_WRLCK, exclusive, on one open for writing) on the whole file of `fd`,
// waiting at most `waitMs` milliseconds while a lock of another description
// stands in its way. 0; -EAGAIN when one does and `waitMs` is 0, -ETIMEDOUT
// when one still does after the wait; or another -errno (-ENOLCK, -EINVAL
// where the file system keeps no such locks).
// Knob (qx/platform.h): "ofdLock = refuse", counted (also .nth, .from),
// makes the call fail as on such a file system, with the errno of
// "ofdLock.errno" (ENOLCK when absent), without asking the kernel.
int lockWholeFile(int fd, short type, int waitMs);

// Whether a lock of `type` could be taken on the whole file of `fd` now,
// without taking it: 0 when it could, -EAGAIN when a lock of another open
// file description stands in its way, another -errno when it cannot be told.
// Any descriptor of the file will do, open for reading or for writing.
int testWholeFile(int fd, short type);

}  // namespace detail
}  // namespace qx
