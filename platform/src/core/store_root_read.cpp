// What a process that only reads the store asks of the root it holds:
// through the held descriptor, never by the root's path.

#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "core/private_store.h"
#include "qx/held_folder.h"
#include "qx/platform.h"
#include "qx/store_door.h"

namespace qx {
namespace {

// The path by which the system names the folder open on `fd` now; "" when
// it cannot be read (no /proc in a chroot).
std::string systemName(int fd) {
  std::string physical;
  if (systemNameOf(fd, physical) != 0 || physical.empty() || physical[0] != '/') return std::string();
  return physical;
}

}  // namespace

int heldRootStatus(struct stat& st) {
  const int root = heldRootFolder();
  if (root < 0) return -ENOENT;
  return ::fstat(root, &st) == 0 ? 0 : -errno;
}

int heldRootFileSystem(struct statvfs& fs) {
  const int root = heldRootFolder();
  if (root < 0) return -ENOENT;
  return ::fstatvfs(root, &fs) == 0 ? 0 : -errno;
}

std::string heldRootPhysicalPath() {
  const int root = heldRootFolder();
  return root < 0 ? std::string() : systemName(root);
}

std::string storePathOfFolder(int fd) {
  const int root = heldRootFolder();
  struct stat held, folder;
  if (root < 0 || ::fstat(root, &held) != 0 || ::fstat(fd, &folder) != 0) return std::string();
  if (held.st_dev == folder.st_dev && held.st_ino == folder.st_ino) return platformRoot();
  const std::string top = systemName(root);
  const std::string within = systemName(fd);
  if (top.empty() || within.size() <= top.size() || within.compare(0, top.size(), top) != 0 ||
      (within[top.size()] != '/' && top != "/"))
    return std::string();
  return platformRoot() + "/" + within.substr(top.size() + (top == "/" ? 0 : 1));
}

}  // namespace qx
