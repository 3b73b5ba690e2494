#pragma once
// Test kit: a directory on a read-only file system, which a process running
// as root cannot get from file modes (root writes through them).

#include <string>

namespace qxtest {

// While the object lives, the directory at `path` (which must exist) is a
// read-only bind mount of itself, for this process and the processes it
// starts. The first object moves the process into a mount namespace of its
// own (mount_namespace.h), so the mount is seen nowhere else and goes with
// the process at the latest. Needs the privilege to mount: without it
// `active()` is false, `problem()` says why, and the directory stays as it
// was.
class ReadOnlyDirectory {
 public:
  explicit ReadOnlyDirectory(const std::string& path);
  ~ReadOnlyDirectory();
  ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
  ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;

  bool active() const { return m_problem.empty(); }
  // Why the directory is not read-only ("" while it is).
  const std::string& problem() const { return m_problem; }

 private:
  std::string m_path;
  std::string m_problem;
};

}  // namespace qxtest
