// How scripts/run takes the platform root it runs on (qxscan_take_run.h).

#include "qxscan_take_run.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/name_trust.h"
#include "qx/option_values.h"
#include "qx/platform.h"
#include "qx/program_start.h"
#include "qx/strings.h"
#include "qxscan_prepare_run.h"
#include "qxscan_run_lock.h"

namespace {

constexpr int kHeldRootNumber = 8;
constexpr int kRunLockNumber = 9;

// `fd` moved to the number `number`, left open across the program's start;
// the number it had is closed unless it is `keep`. False when it cannot be.
bool placedAt(int fd, int number, int keep) {
  if (fd == number) return ::fcntl(fd, F_SETFD, 0) == 0;
  if (::dup2(fd, number) != number) return false;
  if (fd != keep) ::close(fd);
  return true;
}

// The path that leads to the folder open on `fd` now, without a link or
// "." or ".." in it, as the system tells it; `named` when it cannot tell.
std::string pathNow(int fd, const std::string& named) {
  const int here = open_utf(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return named;
  char path[PATH_MAX];
  const bool found = ::fchdir(fd) == 0 && ::getcwd(path, sizeof path) != nullptr;
  const bool back = ::fchdir(here) == 0;
  ::close(here);
  if (!back) {
    perror("qxscan: cannot go back to the folder it was started in");
    exit(2);
  }
  return found ? std::string(path) : named;
}

// Whether no account but root and this process's user may make or move a
// name in the folder open on `fd` (O_PATH will do), nor move or replace it
// or a folder above it up to "/" (a folder above that others may write
// keeps a folder of a trusted account's that no other may write when it is
// sticky and a trusted account's): "" when so, else why not, as refusals
// say it. Each folder above is reached as "..": the folders it lies in,
// whatever path led to it.
std::string othersMayWrite(int fd, const std::string& named) {
  int at = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (at < 0) return named + " cannot be looked at";
  std::string why;
  struct stat st;
  qx::NameWriters writers;
  if (::fstat(at, &st) != 0 || qx::writersOf(at, st, writers) != 0) {
    why = named + " cannot be looked at";
  } else if (!qx::trustedAccount(st.st_uid) || !writers.empty()) {
    why = qx::whoCouldChange("the folder", named, st, writers);
    if (why.empty()) why = "the folder " + named + " is another account's";
  }
  for (int hops = 0; why.empty() && hops < 4096; ++hops) {
    struct stat above;
    qx::NameWriters aboveWriters;
    const int parent = openat_utf(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC, nullptr);
    if (parent < 0 || ::fstat(parent, &above) != 0 || qx::writersOf(parent, above, aboveWriters) != 0) {
      why = "a folder above " + named + " cannot be looked at";
      if (parent >= 0) ::close(parent);
      break;
    }
    ::close(at);
    at = parent;
    if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) break;  // "/"
    if (!aboveWriters.empty() && !qx::keptInStickyFolder(above, st, writers)) {
      why = qx::whoCouldChange("a folder above", named, above, aboveWriters);
      if (why.empty()) why = "a folder above " + named + " is another account's";
      break;
    }
    st = above;
    writers = aboveWriters;
  }
  ::close(at);
  return why;
}

// Where a restore of the run's jobs may make its folder: the root's own
// folder when no other account may make a name there (a name next to the
// root), else this user's home folder when so; the answer's line
//   restore  FOLDER          (a folder to make the restore's folder in)
//   restore  ""  WHY         (none: why the root's folder is not one)
std::string restoreFolder(int rootFd, const std::string& rootPath) {
  const size_t slash = rootPath.rfind('/');
  const std::string folder = slash == std::string::npos || slash == 0 ? "/" : rootPath.substr(0, slash);
  const int parent = openat_utf(rootFd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC, nullptr);
  std::string why = parent < 0 ? folder + " cannot be looked at" : othersMayWrite(parent, folder);
  if (parent >= 0) ::close(parent);
  if (why.empty()) return "restore\t" + folder + "\n";
  const struct passwd* user = ::getpwuid(::geteuid());
  if (user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/') {
    const std::string home = user->pw_dir;
    // Reached as the platform reaches a folder: a link on the way only as
    // far as whoever could have put it there could go.
    std::string physical;
    if (qx::heldPhysicalPath(home, physical) == 0) {
      const int homeFd = openat_utf(AT_FDCWD, physical.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, nullptr);
      const bool mine = homeFd >= 0 && othersMayWrite(homeFd, home).empty();
      if (homeFd >= 0) ::close(homeFd);
      if (mine) return "restore\t" + home + "\n";
    }
  }
  return "restore\t\t" + escapeForTerminal(why) + "\n";
}

}  // namespace

int takeRunForm(int argc, char** argv, const std::string& rootRefusal) {
  int64_t streams = 0;
  if (argc < 7 || strcmp(argv[5], "--") != 0 || !qx::wholeNumber(argv[3], 1, 128, streams)) {
    fprintf(stderr, "qxscan: --take-run takes the holder's line, the streams (1 to 128), the host's name, --, and "
                    "the program to become\n");
    return 2;
  }
  std::string answer;
  int lockFd = -1, rootFd = -1;
  unsigned long long device = 0, inode = 0;
  if (!rootRefusal.empty()) {
    answer = "root\t" + escapeForTerminal(rootRefusal) + "\n";
  } else {
    // The root this process took: the descriptor and the folder it is, as
    // the platform names a held root to a program.
    qx::passHeldRootToProgram();
    const char* held = getenv("QX_PLATFORM_ROOT_HELD");
    if (held == nullptr || sscanf(held, "%d:%llu:%llu", &rootFd, &device, &inode) != 3 ||
        ::fcntl(rootFd, F_SETFD, FD_CLOEXEC) != 0) {
      fprintf(stderr, "qxscan: the platform root taken cannot be handed on\n");
      return 2;
    }
    const std::string rootPath = pathNow(rootFd, qx::platformRoot());
    answer = "path\t" + rootPath + "\n";
    std::string lastId;
    if (takeRunLock(argv[2], lockFd, lastId, answer) &&
        !prepareRun(static_cast<int>(streams), lastId, argv[4], answer)) {
      ::close(lockFd);
      lockFd = -1;
    }
    if (lockFd >= 0) answer += restoreFolder(rootFd, rootPath);
  }
  unsetenv("QX_PLATFORM_ROOT_HELD");
  if (lockFd >= 0) {
    // Out of the way of the numbers they go to first.
    const int root = ::fcntl(rootFd, F_DUPFD_CLOEXEC, kRunLockNumber + 1);
    const int lock = ::fcntl(lockFd, F_DUPFD_CLOEXEC, kRunLockNumber + 1);
    if (root < 0 || lock < 0 || !placedAt(root, kHeldRootNumber, -1) || !placedAt(lock, kRunLockNumber, -1)) {
      perror("qxscan: the platform root taken cannot be handed on");
      return 2;
    }
    if (lockFd != kHeldRootNumber && lockFd != kRunLockNumber) ::close(lockFd);
    setenv("QX_PLATFORM_ROOT_HELD",
           (std::to_string(kHeldRootNumber) + ":" + std::to_string(device) + ":" + std::to_string(inode)).c_str(), 1);
  }
  setenv("QX_RUN_TAKEN", answer.c_str(), 1);
  std::vector<std::string> program(argv + 6, argv + argc);
  std::string why;
  qx::execProgram(program, why);
  fprintf(stderr, "qxscan: %s\n", escapeForTerminal(why).c_str());
  return 2;
}
