#pragma once
// Test kit: read errors a disk cannot produce on demand, injected below
// every reader of a file. The test program's own read(2) stands in front of
// the C library's, so what fails is the system call itself: C++ file
// streams, the platform's readers and the engine all meet the error where a
// failing disk would put it.

#include <sys/types.h>

#include <cerrno>
#include <string>

namespace qxtest {

// While the object lives, read(2) of the file at `path` (the same file,
// whatever descriptor or name reaches it) fails from byte `offset` on: a read
// that starts before the offset is cut short at it, so the bytes before come
// back whole and the failure falls exactly at `offset`; a read at or past it
// fails with `error`. Reads of other files are untouched. One fault at a
// time; the file must exist when the object is made. Reads of stdio streams
// do not go through read(2) and are not affected.
class ReadFault {
 public:
  ReadFault(const std::string& path, off_t offset, int error = EIO);
  ~ReadFault();
  ReadFault(const ReadFault&) = delete;
  ReadFault& operator=(const ReadFault&) = delete;

  // Reads that failed so far.
  int failures() const;
};

}  // namespace qxtest
