#include "private_tmp.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "mount_namespace.h"

namespace qxtest {

std::string mountPrivateTmp() {
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
    return std::string("cannot mount a tmpfs over /tmp: ") + std::strerror(errno);
  return "";
}

const std::string& privateTmp() {
  static const std::string problem = [] {
    const std::string& noNamespace = ownMountNamespace();
    return noNamespace.empty() ? mountPrivateTmp() : noNamespace;
  }();
  return problem;
}

}  // namespace qxtest
