// PGCommon: client programs run without a shell, from an argument vector.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "qx/log.h"
#include "qx/platform.h"
#include "qx/postgres.h"
#include "qx/trusted_program.h"

extern char** environ;

namespace {

// This process's environment with `extra` ("NAME=value") replacing or
// adding entries.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra)
      if (x.compare(0, x.find('='), name) == 0 && x.find('=') == name.size()) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts argv with the given descriptors as its standard input, output and
// error; every other descriptor of this process is closed in the child and
// SIGPIPE is back at its default there. Returns 0 and the pid, or an errno
// value.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out, int err,
          pid_t& pid) {
  if (argv.empty() || argv[0].empty()) return ENOENT;
  std::vector<std::string> envStore = mergedEnvironment(env);
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(envStore);

  // The child's descriptors are put on 0, 1 and 2 in turn; one that itself
  // sits on 0, 1 or 2 (this process was started with some of them closed)
  // would be overwritten by an earlier move, so such ones are lifted
  // above 2 first.
  int sources[3] = {in, out, err};
  int lifted[3] = {-1, -1, -1};
  for (int k = 0; k < 3; ++k) {
    if (sources[k] > 2) continue;
    lifted[k] = fcntl(sources[k], F_DUPFD_CLOEXEC, 3);
    if (lifted[k] < 0) {
      int e = errno;
      for (int fd : lifted)
        if (fd >= 0) close(fd);
      return e;
    }
    sources[k] = lifted[k];
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int k = 0; k < 3; ++k) posix_spawn_file_actions_adddup2(&actions, sources[k], k);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // posix_spawnp searches PATH of this process for a name without '/'.
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int fd : lifted)
    if (fd >= 0) close(fd);
  return rc;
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

// Whether argv[0] names, by a path, a program that another account could
// have put there or changed (qx/trusted_program.h). Such a program is not
// run: the log says why, and so does `error`. A name without '/' is looked
// up in PATH, which is this process's own.
bool refusedProgram(const std::vector<std::string>& argv, std::string* error) {
  if (argv.empty() || argv[0].find('/') == std::string::npos) return false;
  std::string why;
  if (qx::checkProgramPath(argv[0], why) != -EPERM) return false;
  QX_LOG(-1, EvDebug::getJobId(), "%s is not run: %s", argv[0].c_str(), why.c_str());
  if (error) *error = "cannot run " + argv[0] + ": " + why;
  return true;
}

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
  if (refusedProgram(argv, error)) return -1;
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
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
  int rc = spawn(argv, env, devnull, outPipe[1], errPipe[1], pid);
  close(devnull);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    if (error) *error = "cannot run " + (argv.empty() ? std::string("(nothing)") : argv[0]) + ": " + strerror(rc);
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
  error.clear();
  if (refusedProgram(argv, &error)) return -1;
  std::string name = tool.empty() ? "command" : tool;
  for (char& c : name)
    if (c == '/') c = '_';
  const std::string errFile = (directory.empty() ? std::string(".") : directory) + "/" + name + "." +
                              std::to_string(getpid()) + "." + std::to_string(++g_errorFileCounter) + ".err";
  int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (errFd < 0) {
    error = "cannot create error file " + errFile + ": " + strerror(errno);
    return -1;
  }
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    error = std::string("cannot open /dev/null: ") + strerror(errno);
    close(errFd);
    unlink(errFile.c_str());
    return -1;
  }
  int input = devnull;
  if (!inputFile.empty()) {
    // A blocking open: a named pipe opens once its writer is there, as a
    // shell's "<" would.
    while ((input = open(inputFile.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (input < 0) {
      error = "cannot open " + inputFile + ": " + strerror(errno);
      close(devnull);
      close(errFd);
      unlink(errFile.c_str());
      return -1;
    }
  }
  pid_t pid = -1;
  int rc = spawn(argv, {}, input, devnull, errFd, pid);
  if (input != devnull) close(input);
  close(devnull);
  close(errFd);
  int status = -1;
  if (rc != 0) {
    error = "cannot run " + (argv.empty() ? std::string("(nothing)") : argv[0]) + ": " + strerror(rc);
  } else {
    status = waitExit(pid);
    if (status != 0) {
      qx::readFile(errFile, error);
      while (!error.empty() && error.back() == '\n') error.pop_back();
      if (error.empty()) error = status < 0 ? argv[0] + " did not exit normally" : argv[0] + " failed";
    }
  }
  unlink(errFile.c_str());
  return status;
}
