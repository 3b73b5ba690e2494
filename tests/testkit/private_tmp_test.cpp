// The test kit's own namespace and /tmp: what a test creates in its /tmp
// reaches neither the host's /tmp nor any other process's view, also where
// "/" is not a mount point.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "mount_namespace.h"
#include "private_tmp.h"

namespace {

// Runs fn in a forked child; its exit status and what it wrote on the pipe
// it was given (a reason, for a test to show).
struct Told {
  qxtest::ChildResult result;
  std::string text;
};

Told runTelling(const std::function<int(int)>& fn) {
  int pipeFds[2];
  Told told;
  if (pipe(pipeFds) != 0) return told;
  told.result = qxtest::runInChild([&] {
    close(pipeFds[0]);
    return fn(pipeFds[1]);
  });
  close(pipeFds[1]);
  char buffer[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) told.text.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  return told;
}

void tell(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) < 0) return;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A file made in the private /tmp is there for the process and for a
// program it starts, and not in the /tmp of the process that started it.
TEST(PrivateTmp, IsSeenByTheProcessAndWhatItStartsOnly) {
  const std::string name = "/tmp/qxtest-private-tmp-" + std::to_string(getpid());
  const Told told = runTelling([&](int out) {
    std::string problem = qxtest::enterOwnMountNamespace();
    if (problem.empty()) problem = qxtest::mountPrivateTmp();
    if (!problem.empty()) {
      tell(out, problem);
      return 2;
    }
    qxtest::writeText(name, "");
    const std::string command = "test -e " + name;
    return exists(name) && system(command.c_str()) == 0 ? 0 : 1;
  });
  const bool leaked = exists(name);
  if (leaked) unlink(name.c_str());
  if (told.result.exited && told.result.status == 2) GTEST_SKIP() << "no /tmp of its own: " << told.text;
  EXPECT_TRUE(told.result.exited);
  EXPECT_EQ(0, told.result.status) << "the file was not seen by the process or by a program it started";
  EXPECT_FALSE(leaked) << name << " reached the /tmp of the process that started the test";
}

// The mount points of the process's namespace (/proc/self/mountinfo).
std::vector<std::string> mountPoints() {
  std::vector<std::string> points;
  for (const std::string& line : qxtest::lines(qxtest::readText("/proc/self/mountinfo"))) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    points.push_back(point);
  }
  return points;
}

// In a chroot into a directory that is no mount point, on a mount shared
// with the namespace it was copied from, the namespace is still made
// private: the /tmp mounted in it shows neither there nor as a mount, and
// the process keeps its root.
TEST(MountNamespace, IsPrivateInAChrootWhoseRootIsNoMountPoint) {
  QX_REQUIRE_PRIVATE_TMP();
  qxtest::TempDir jail;
  for (const char* dir : {"/tmp", "/sub"}) ASSERT_EQ(0, mkdir((jail.path() + dir).c_str(), 0755));
  qxtest::writeText(jail.file("here"), "");
  // The private /tmp (which holds the jail) shares its mounts, as the host's
  // "/" of a plain chroot would.
  ASSERT_EQ(0, mount(nullptr, "/tmp", nullptr, MS_SHARED, nullptr));
  const std::vector<std::string> before = mountPoints();
  const Told told = runTelling([&](int out) {
    if (chroot(jail.path().c_str()) != 0 || chdir("/sub") != 0) {
      tell(out, "cannot enter the chroot");
      return 1;
    }
    std::string problem = qxtest::enterOwnMountNamespace();
    if (problem.empty()) problem = qxtest::mountPrivateTmp();
    if (!problem.empty()) {
      tell(out, problem);
      return 1;
    }
    char cwd[64] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr || std::string(cwd) != "/sub" || !exists("/here")) {
      tell(out, "the process lost its root or its working directory");
      return 1;
    }
    qxtest::writeText("/tmp/inside", "");
    return exists("/tmp/inside") ? 0 : 1;
  });
  const std::vector<std::string> after = mountPoints();
  ASSERT_EQ(0, mount(nullptr, "/tmp", nullptr, MS_PRIVATE, nullptr));
  EXPECT_TRUE(told.result.exited);
  EXPECT_EQ(0, told.result.status) << told.text;
  EXPECT_FALSE(exists(jail.file("tmp/inside"))) << "the chroot's /tmp reached the namespace it came from";
  EXPECT_EQ(before, after) << "a mount of the chroot's namespace reached the one it came from";
}

// The programs' directory without MERROW_BIN_DIR is the one the running
// test program lies in, as the process sees it from inside its namespace:
// in a chroot whose "/" is no mount point as well, where the system names
// the program by its path outside the chroot once the namespace is entered.
TEST(MountNamespace, ProgramsDirectoryIsTheRunningProgramsOnceTheNamespaceIsEntered) {
  QX_REQUIRE_PRIVATE_TMP();
  const char* set = getenv("MERROW_BIN_DIR");
  const std::string saved = set != nullptr ? set : "";
  unsetenv("MERROW_BIN_DIR");
  const std::string dir = qxtest::binDir();
  if (set != nullptr) setenv("MERROW_BIN_DIR", saved.c_str(), 1);
  struct stat running, named;
  ASSERT_EQ(0, stat("/proc/self/exe", &running));
  const std::string program = dir + "/" + program_invocation_short_name;
  ASSERT_EQ(0, stat(program.c_str(), &named)) << program;
  EXPECT_TRUE(running.st_dev == named.st_dev && running.st_ino == named.st_ino) << program;
  EXPECT_EQ(program, qxtest::ownProgram());
}

}  // namespace
