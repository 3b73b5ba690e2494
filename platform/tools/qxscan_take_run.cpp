// How scripts/run takes the platform root it runs on (qxscan_take_run.h).

#include "qxscan_take_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qx/files.h"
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
