/*
 * Builds an ext4 image in a temporary folder, mounts it, and reports the first step that fails
 * through m_problem. The constructor returns at that step, so later steps can count on the earlier
 * ones. The mount namespace comes before anything is mounted.
 */
#include "whole_second_fs.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mount_namespace.h"

namespace qxtest {
namespace {

// The first of `candidates` that can be run, or "".
std::string findProgram(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates)
    if (access(path.c_str(), X_OK) == 0) return path;
  return "";
}

}  // namespace

WholeSecondFileSystem::WholeSecondFileSystem() : m_problem(ownMountNamespace()) {
  if (!m_problem.empty()) return;
  const std::string mkfs = findProgram({"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"});
  const std::string mount = findProgram({"/usr/bin/mount", "/bin/mount", "/usr/sbin/mount", "/sbin/mount"});
  if (mkfs.empty() || mount.empty()) {
    m_problem = "no mkfs.ext4 or mount program";
    return;
  }
  if (access("/dev/loop-control", F_OK) != 0) {
    m_problem = "no loop devices";
    return;
  }
  const std::string image = m_work.file("image");
  writeText(image, "");
  // 16 << 20 bytes are 16 MiB; truncate extends the empty image to that size without writing the
  // data.
  if (mkdir(path().c_str(), 0755) != 0 || truncate(image.c_str(), 16 << 20) != 0) {
    m_problem = "no room for the image: " + std::string(std::strerror(errno));
    return;
  }
  std::string command = "'" + mkfs + "' -q -F -I 128 '" + image + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    m_problem = "mkfs.ext4 -I 128 failed";
    return;
  }
  command = "'" + mount + "' -o loop,nosuid,nodev '" + image + "' '" + path() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    m_problem = "the image could not be mounted through a loop device";
    return;
  }
  // Set before the time stamp check, so the destructor unmounts even when that check fails.
  m_mounted = true;
  struct stat st;
  if (stat(path().c_str(), &st) != 0 || st.st_mtim.tv_nsec != 0) m_problem = "the file system keeps nanoseconds";
}

// The unmount runs before m_work is destroyed, since members go after the destructor's body;
// MNT_DETACH lets it succeed with files still open below.
WholeSecondFileSystem::~WholeSecondFileSystem() {
  // The loop device goes with the mount (mount sets it to clear itself).
  if (m_mounted) umount2(path().c_str(), MNT_DETACH);
}

time_t startOfANewSecond() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // If the clock reads 100.4, this waits past 100.999999999 and the result is 101.
  waitUntilTheClockPasses({now.tv_sec, 999999999});
  return now.tv_sec + 1;
}

}  // namespace qxtest
