#include "mount_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit.h"

namespace qxtest {
namespace {

std::string failed(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Makes every mount of the namespace private, from the top.
int makeAllPrivate() { return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : errno; }

// A directory right below the process's root, by name; "" when there is none.
std::string someTopDirectory() {
  DIR* top = opendir("/");
  if (top == nullptr) return "";
  std::string found;
  while (struct dirent* entry = readdir(top)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(top), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      found = "/" + name;
      break;
    }
  }
  closedir(top);
  return found;
}

// Where "/" is not a mount point (a chroot into a plain directory), the
// mount that holds it lies above the process's root and cannot be named,
// so it cannot be made private from here, and whatever is mounted below it
// would reach every namespace that shares it. The process leaves its root
// for the top of its own (just copied) namespace, makes every mount there
// private, and comes back to the same root and working directory: a root
// process can always walk out of a chroot, and it does so only inside its
// own namespace. A process that cannot come back ends at once rather than
// run its tests against the wrong root.
std::string makeAllPrivateAboveRoot() {
  const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0 || cwd < 0) {
    const int error = errno;
    if (root >= 0) close(root);
    if (cwd >= 0) close(cwd);
    return failed("cannot open the root directory", error);
  }
  const std::string inner = someTopDirectory();
  std::string problem;
  if (inner.empty()) {
    problem = "no directory below \"/\" to step out of the chroot through";
  } else if (fchdir(root) != 0 || chroot(inner.c_str()) != 0) {
    problem = failed("cannot step out of the chroot", errno);
  } else {
    // The working directory now lies outside the root: ".." climbs to the
    // top of the namespace, where it is the directory itself.
    struct stat here, up;
    for (int step = 0; step < 4096 && problem.empty(); ++step) {
      if (stat(".", &here) != 0 || stat("..", &up) != 0) problem = failed("cannot climb to the top", errno);
      else if (here.st_dev == up.st_dev && here.st_ino == up.st_ino) break;
      else if (chdir("..") != 0) problem = failed("cannot climb to the top", errno);
    }
    if (problem.empty() && chroot(".") != 0) problem = failed("cannot take the top as root", errno);
    if (problem.empty()) {
      if (const int error = makeAllPrivate()) problem = failed("cannot make the mounts private", error);
    }
  }
  if (fchdir(root) != 0 || chroot(".") != 0 || fchdir(cwd) != 0) {
    std::fprintf(stderr, "test kit: cannot return to the chroot: %s\n", std::strerror(errno));
    std::abort();
  }
  close(root);
  close(cwd);
  return problem;
}

}  // namespace

std::string enterOwnMountNamespace() {
  // The program's path is taken while the system still names it as the
  // process sees it (kit.h).
  ownProgram();
  if (unshare(CLONE_NEWNS) != 0) return failed("no mount namespace of its own for the test (unshare)", errno);
  const int error = makeAllPrivate();
  if (error == 0) return "";
  if (error != EINVAL) return failed("the mounts of the test's namespace cannot be made private", error);
  const std::string problem = makeAllPrivateAboveRoot();
  if (problem.empty()) return "";
  return "\"/\" is not a mount point (a chroot), and its mounts cannot be made private: " + problem;
}

const std::string& ownMountNamespace() {
  static const std::string problem = enterOwnMountNamespace();
  return problem;
}

}  // namespace qxtest
