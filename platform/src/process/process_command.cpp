// Running a shell command with its standard output and error captured, and
// the platform sleep.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/process.h"
#include "qx/program_start.h"

namespace {

// Runs a shell command once its programs have been judged, and sleeps for a given time. The judged
// text goes to the shell with both output streams on pipes, which are read to their end before the
// child is reaped. Failures of this code give -1; otherwise the caller gets the command's exit
// status.
const char kShell[] = "/bin/sh";

}  // namespace

int QxProcess::system(const std::string& command, std::string* output, std::string* error, int,
                      bool) {
  std::string judgedCommand, why;
  if (qx::judgeShellCommand(command, judgedCommand, why) != 0) {
    QX_LOG(-1, EvDebug::getJobId(), "The command [%s] is not run: %s", command.c_str(), why.c_str());
    if (error) *error = "cannot run " + command + ": " + why;
    return -1;
  }
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return -1;
  }
  qx::ProgramStart start;
  // The shell gets the judged text, where bare program names are replaced by the paths found: with
  // ls found at /usr/bin/ls, "ls -l" becomes "'/usr/bin/ls' -l".
  start.argv = {kShell, "-c", judgedCommand};
  start.output = outPipe[1];
  start.error = errPipe[1];
  pid_t pid = -1;
  if (qx::startProgram(start, pid, why) != 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    if (error) *error = "cannot run " + std::string(kShell) + ": " + why;
    return -1;
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Both pipes are drained together, so a command filling one of them never
  // blocks while the other is read.
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {output, error};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips an entry with a negative descriptor, so the finished pipe drops out while the
        // other is still read.
        fds[i].fd = -1;
        --open;
      } else if (sinks[i]) {
        // Output for a null sink is still read and dropped, or the command could block on a full
        // pipe.
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A command killed by signal 9 gives 137, as shells report it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void QxProcess::sleepMilliseconds(uint64_t milliseconds) {
  const long long cap = qx::knob::number("QxProcess.sleepMilliseconds.max", -1);
  if (cap >= 0) {
    // A process that names no job (its job id is still 0) writes no journal.
    const int64_t jobId = EvDebug::getJobId();
    // The journal gets the time asked for, before the cap shortens it.
    if (jobId != 0) qx::journal(static_cast<uint64_t>(jobId), "sleep", {{"ms", std::to_string(milliseconds)}});
    if (milliseconds > static_cast<uint64_t>(cap)) milliseconds = static_cast<uint64_t>(cap);
  }
  struct timespec left;
  // 1500 ms becomes 1 second and 500000000 ns, which keeps tv_nsec below one second.
  left.tv_sec = static_cast<time_t>(milliseconds / 1000);
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // An interrupted nanosleep stores the time left in its second argument, so the loop sleeps only
  // the remainder.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
