// PGCommon: client programs run without a shell, from an argument vector.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "qx/log.h"
#include "qx/files.h"
#include "qx/platform.h"
#include "qx/postgres.h"
#include "qx/program_start.h"

namespace {

// Starts argv with the given descriptors as its standard input, output and
// error, through the platform's door (qx/program_start.h): a program that
// another account could have put where argv[0] leads is not run (the log
// says why). Every other descriptor of this process is closed in the child
// and SIGPIPE is back at its default there. Returns 0 and the pid, or -1
// with `why` ("cannot run <argv[0]>: ...").
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out, int err,
          pid_t& pid, std::string& why) {
  qx::ProgramStart start;
  start.argv = argv;
  start.environment = env;
  start.input = in;
  start.output = out;
  start.error = err;
  std::string reason;
  if (qx::startProgram(start, pid, reason) == 0) return 0;
  why = "cannot run " + (argv.empty() ? std::string("(nothing)") : argv[0]) + ": " + reason;
  return -1;
}

// Waits for pid; its exit status, or -1 when it did not exit normally.
int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::atomic<unsigned> g_errorFileCounter{0};

}  // namespace

bool PGCommon::SplitCommandLine(const std::string& text, std::vector<std::string>& args) {
  args.clear();
  std::string word;
  bool inWord = false;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) args.push_back(word);
      word.clear();
      inWord = false;
      ++i;
    } else if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) {
        args.clear();
        return false;
      }
      word.append(text, i + 1, close - i - 1);
      inWord = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n && strchr("\"\\$`", text[i + 1])) {
          word += text[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
      if (!closed) {
        args.clear();
        return false;
      }
      inWord = true;
    } else if (c == '\\') {
      if (i + 1 >= n) {
        args.clear();
        return false;
      }
      word += text[i + 1];
      inWord = true;
      i += 2;
    } else {
      word += c;
      inWord = true;
      ++i;
    }
  }
  if (inWord) args.push_back(word);
  return true;
}

int PGCommon::RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::string* output, std::string* error) {
  if (output) output->clear();
  if (error) error->clear();
  int devnull = open_utf("/dev/null", O_RDONLY | O_CLOEXEC, 0);
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (devnull < 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {devnull, outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) close(fd);
    if (error) *error = std::string("cannot create pipes: ") + strerror(e);
    return -1;
  }
  pid_t pid = -1;
  std::string why;
  int rc = spawn(argv, env, devnull, outPipe[1], errPipe[1], pid, why);
  close(devnull);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    if (error) *error = why;
    return -1;
  }
  // Both streams are drained together, so a child that fills one pipe
  // while we wait on the other cannot stall.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {output, error};
  std::string discard;
  int openCount = 2;
  char buf[8192];
  while (openCount > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        (sinks[k] ? sinks[k] : &discard)->append(buf, static_cast<size_t>(got));
        discard.clear();
      } else if (got == 0 || errno != EINTR) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --openCount;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = waitExit(pid);
  if (status < 0 && error && error->empty()) *error = argv[0] + " did not exit normally";
  return status;
}

int PGCommon::RunUnixCommandErrorOutputInFile(const std::string& command, const std::string& directory,
                                              const std::string& tool, std::string& error) {
  std::vector<std::string> argv;
  if (!SplitCommandLine(command, argv) || argv.empty()) {
    error = "cannot split command [" + command + "]";
    return -1;
  }
  return RunUnixCommandErrorOutputInFile(argv, directory, tool, error);
}

int PGCommon::RunUnixCommandErrorOutputInFile(const std::vector<std::string>& argv, const std::string& directory,
                                              const std::string& tool, std::string& error,
                                              const std::string& inputFile) {
  if (inputFile.empty()) return RunUnixCommandErrorOutputInFile(argv, directory, tool, error, -1);
  // A blocking open: a named pipe opens once its writer is there, as a
  // shell's "<" would.
  int input;
  while ((input = open_utf(inputFile.c_str(), O_RDONLY | O_CLOEXEC, 0)) < 0 && errno == EINTR) {
  }
  if (input < 0) {
    error = "cannot open " + inputFile + ": " + strerror(errno);
    return -1;
  }
  const int status = RunUnixCommandErrorOutputInFile(argv, directory, tool, error, input);
  close(input);
  return status;
}

int PGCommon::RunUnixCommandErrorOutputInFile(const std::vector<std::string>& argv, const std::string& directory,
                                              const std::string& tool, std::string& error, int inputFd,
                                              int outputFd) {
  error.clear();
  // A program that would not run is refused before its error file is made.
  std::string path;
  if (argv.empty() || qx::findTrustedProgram(argv[0], path, error) == -EPERM) {
    if (!argv.empty()) QX_LOG(-1, EvDebug::getJobId(), "%s is not run: %s", argv[0].c_str(), error.c_str());
    error = "cannot run " + (argv.empty() ? std::string("(nothing)") : argv[0]) + ": " + error;
    return -1;
  }
  error.clear();
  std::string name = tool.empty() ? "command" : tool;
  for (char& c : name)
    if (c == '/') c = '_';
  const std::string errFile = (directory.empty() ? std::string(".") : directory) + "/" + name + "." +
                              std::to_string(getpid()) + "." + std::to_string(++g_errorFileCounter) + ".err";
  // Made anew: nothing another account put at the name is written through.
  int errFd = open_utf(errFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (errFd < 0) {
    error = "cannot create error file " + errFile + ": " + strerror(errno);
    return -1;
  }
  int devnull = open_utf("/dev/null", O_RDWR | O_CLOEXEC, 0);
  if (devnull < 0) {
    error = std::string("cannot open /dev/null: ") + strerror(errno);
    close(errFd);
    unlink_utf(errFile.c_str());
    return -1;
  }
  const int input = inputFd >= 0 ? inputFd : devnull;
  pid_t pid = -1;
  std::string why;
  int rc = spawn(argv, {}, input, outputFd >= 0 ? outputFd : devnull, errFd, pid, why);
  close(devnull);
  close(errFd);
  int status = -1;
  if (rc != 0) {
    error = why;
  } else {
    status = waitExit(pid);
    if (status != 0) {
      qx::readFile(errFile, error);
      while (!error.empty() && error.back() == '\n') error.pop_back();
      if (error.empty()) error = status < 0 ? argv[0] + " did not exit normally" : argv[0] + " failed";
    }
  }
  unlink_utf(errFile.c_str());
  return status;
}
