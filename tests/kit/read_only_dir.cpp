#include "read_only_dir.h"

#include <sched.h>
#include <sys/mount.h>

namespace qxtest {
namespace {

// Moves the process into a mount namespace of its own, once; mounts made
// there do not propagate back.
bool ownMountNamespace() {
  static const bool own = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return own;
}

}  // namespace

ReadOnlyDirectory::ReadOnlyDirectory(const std::string& path) : m_path(path) {
  if (!ownMountNamespace()) return;
  if (mount(m_path.c_str(), m_path.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
  if (mount(nullptr, m_path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    umount2(m_path.c_str(), MNT_DETACH);
    return;
  }
  m_active = true;
}

ReadOnlyDirectory::~ReadOnlyDirectory() {
  if (m_active) umount2(m_path.c_str(), MNT_DETACH);
}

}  // namespace qxtest
