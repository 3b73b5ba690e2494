/*
 * Binds a directory onto itself and turns that mount read-only, keeping the first failure as the
 * text that marks the object inactive.
 */
#include "read_only_dir.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "mount_namespace.h"

namespace qxtest {

ReadOnlyDirectory::ReadOnlyDirectory(const std::string& path) : m_path(path), m_problem(ownMountNamespace()) {
  if (!m_problem.empty()) return;
  if (mount(m_path.c_str(), m_path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    m_problem = "cannot bind " + m_path + " onto itself: " + std::strerror(errno);
    return;
  }
  // A second call is needed because Linux ignores MS_RDONLY when a bind mount is created.
  if (mount(nullptr, m_path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    m_problem = "cannot make " + m_path + " read-only: " + std::strerror(errno);
    umount2(m_path.c_str(), MNT_DETACH);
  }
}

ReadOnlyDirectory::~ReadOnlyDirectory() {
  if (active()) umount2(m_path.c_str(), MNT_DETACH);
}

}  // namespace qxtest
