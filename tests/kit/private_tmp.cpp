/*
 * Covers /tmp with an empty tmpfs and binds back the checkout and build folders that lie there.
 * Descriptors opened before the mount carry those folders across it, since their names lead
 * nowhere afterwards. The mount namespace has to come first, and a failure to get one ends the
 * attempt before anything is mounted.
 */
#include "private_tmp.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "mount_namespace.h"

namespace qxtest {

namespace {

// The folders right under /tmp that hold what the tests run: the checkout
// and the build (a clone made with mktemp -d lies there). The tmpfs would
// hide them, so they are bound back at their names.
std::set<std::string> foldersToKeep() {
  std::vector<std::string> paths = {MERROW_TEST_SOURCE_DIR, MERROW_TEST_BINARY_DIR};
  if (const char* bin = getenv("MERROW_BIN_DIR")) paths.push_back(bin);
  char exe[PATH_MAX];
  if (realpath("/proc/self/exe", exe) != nullptr) paths.push_back(exe);
  std::set<std::string> kept;
  for (const std::string& path : paths) {
    if (path.compare(0, 5, "/tmp/") != 0) continue;
    // For /tmp/work/build/bin the search from index 5 stops at the slash after work, giving
    // /tmp/work; without a further slash the whole path is taken. /tmp//x gives just /tmp/, whose
    // length of 5 drops it.
    const std::string::size_type end = path.find('/', 5);
    const std::string top = path.substr(0, end);
    if (top.size() > 5) kept.insert(top);
  }
  return kept;
}

}  // namespace

std::string mountPrivateTmp() {
  struct Kept {
    std::string path;
    int fd;
    mode_t mode;
  };
  std::vector<Kept> kept;
  for (const std::string& path : foldersToKeep()) {
    const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
      kept.push_back({path, fd, st.st_mode & 07777});
    } else if (fd >= 0) {
      close(fd);
    }
  }
  std::string problem;
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
    problem = std::string("cannot mount a tmpfs over /tmp: ") + std::strerror(errno);
  // Runs to the end even after a failure, so each descriptor is closed; the first problem is the
  // one reported.
  for (const Kept& k : kept) {
    if (problem.empty()) {
      const std::string from = "/proc/self/fd/" + std::to_string(k.fd);
      if (mkdir(k.path.c_str(), k.mode) != 0 || mount(from.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        problem = "cannot keep " + k.path + " in sight under the new /tmp: " + std::strerror(errno);
    }
    close(k.fd);
  }
  return problem;
}

const std::string& privateTmp() {
  static const std::string problem = [] {
    const std::string& noNamespace = ownMountNamespace();
    return noNamespace.empty() ? mountPrivateTmp() : noNamespace;
  }();
  return problem;
}

}  // namespace qxtest
