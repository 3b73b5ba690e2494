#pragma once
// Test kit: a folder on a file system that stamps items with whole seconds
// (an ext4 image made with 128-byte inodes, which have no room for
// nanoseconds), as many NFS servers and older file systems do.

#include <ctime>
#include <string>

#include "kit.h"

namespace qxtest {

// While the object lives, a fresh file system of a few MiB whose time stamps
// are whole seconds is mounted (from an image file, through a loop device)
// at `path()`, for this process and the processes it starts. The first
// object moves the process into a mount namespace of its own
// (mount_namespace.h), so the mount is seen nowhere else and goes with the
// process at the latest. Needs the privilege to mount, loop devices and
// mkfs.ext4: without them `active()` is false and `problem()` says why.
class WholeSecondFileSystem {
 public:
  WholeSecondFileSystem();
  ~WholeSecondFileSystem();
  WholeSecondFileSystem(const WholeSecondFileSystem&) = delete;
  WholeSecondFileSystem& operator=(const WholeSecondFileSystem&) = delete;

  bool active() const { return m_problem.empty(); }
  const std::string& problem() const { return m_problem; }
  // The mounted folder (its root is writable by the test).
  std::string path() const { return m_work.file("mnt"); }

 private:
  TempDir m_work;  // the image and the mount point
  std::string m_problem;
  bool m_mounted = false;
};

// Waits until the clock that stamps files has just entered a new second and
// returns that second: what is written in the moments after it gets that
// second as its whole-second time stamps.
time_t startOfANewSecond();

}  // namespace qxtest
