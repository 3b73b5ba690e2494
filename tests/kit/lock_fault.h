#pragma once
// Test kit: lock probes a file system cannot fail on demand. The test
// program's own lockf(3) and fcntl(2) stand in front of the C library's, so
// what fails is the call itself, wherever in the engine it is made.

#include <cerrno>
#include <string>

namespace qxtest {

// While the object lives, lockf(fd, F_TEST, ...) and fcntl(fd, F_GETLK, ...)
// on the file at `path` (the same file, whatever descriptor reaches it)
// fail with `error`; every other call, and these calls on other files, go
// to the C library. One fault at a time; the file must exist when the
// object is made.
class LockFault {
 public:
  LockFault(const std::string& path, int error);
  ~LockFault();
  LockFault(const LockFault&) = delete;
  LockFault& operator=(const LockFault&) = delete;

  // The probes of the file made so far, each failed.
  int lockTests() const;
  int lockQueries() const;
};

}  // namespace qxtest
