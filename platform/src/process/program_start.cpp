// Starting a program by a path judged first (qx/program_start.h).

#include "qx/program_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qx/files.h"
#include "qx/log.h"
#include "qx/trusted_program.h"

extern char** environ;

namespace qx {

namespace {

// The search path of a process without PATH, as the system's own search
// takes it.
const char kDefaultSearchPath[] = "/bin:/usr/bin";
// The search path every program started here gets, whatever this process's
// PATH: the system's folders, which only root may write. A program that
// looks a name up itself (nice, nohup, setsid, xargs, env) finds only what
// root put there.
const char kProgramPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
// How long the caller waits to hear that the program could not be run.
// A child of another thread may hold the report pipe open (until its own
// exec), so the wait is bounded; the program started when nothing came.
constexpr int kReportWaitMs = 10000;

// The path PATH leads `name` to; "" when no folder of it holds an
// executable regular file of that name.
std::string searchPath(const std::string& name) {
  const char* value = getenv("PATH");
  const std::string list = value != nullptr ? value : kDefaultSearchPath;
  size_t start = 0;
  for (;;) {
    const size_t colon = list.find(':', start);
    const std::string folder = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry is the current folder.
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    struct stat st;
    if (stat_utf(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access_utf(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string::npos) return std::string();
    start = colon + 1;
  }
}

// The program `name` names found and judged for a run with `programPath` as
// its PATH (nullptr: none), which decides what an env its script names
// runs (findTrustedProgram).
int findFor(const std::string& name, const char* programPath, std::string& path, std::string& why) {
  why.clear();
  if (name.empty()) {
    why = "no program is named";
    return -ENOENT;
  }
  path = name;
  if (name.find('/') == std::string::npos) {
    path = searchPath(name);
    if (path.empty()) {
      why = name + " is not found in PATH";
      return -ENOENT;
    }
  }
  return checkProgramPath(path, programPath, why);
}

int judged(const std::string& name, std::string& path, std::string& why) {
  const int rc = findFor(name, programSearchPath(), path, why);
  if (rc == -EPERM) QX_LOG(-1, EvDebug::getJobId(), "%s is not run: %s", name.c_str(), why.c_str());
  return rc;
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

const char* programSearchPath() { return kProgramPath + 5; }

std::vector<std::string> programEnvironment(const std::vector<std::string>& given) {
  std::vector<std::string> extra;
  for (const std::string& x : given)
    if (x.compare(0, 5, "PATH=") != 0) extra.push_back(x);
  extra.push_back(kProgramPath);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t nameLength = entry.find('=');
    bool replaced = false;
    for (const std::string& x : extra)
      if (x.find('=') == nameLength && x.compare(0, nameLength, entry, 0, nameLength) == 0) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

namespace {

// Gives the new process its standard descriptors and closes every other
// one but `keep` at its exec. System calls only. False with errno set.
bool placeDescriptors(const int (&standard)[3], const std::vector<int>& keep, int highest) {
  int sources[3] = {standard[0], standard[1], standard[2]};
  // One that sits on 0, 1 or 2 is lifted first, so that placing another
  // cannot overwrite it.
  for (int& fd : sources)
    if (fd >= 0 && fd <= 2 && (fd = fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) return false;
  for (int k = 0; k < 3; ++k)
    if (sources[k] >= 0 && dup2(sources[k], k) < 0) return false;
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd <= highest; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  for (int fd : keep)
    if (fd > 2 && fcntl(fd, F_SETFD, 0) != 0) return false;
  return true;
}

// The new process's side, between fork and exec: system calls only (another
// thread may hold a lock that would never be released here). Never returns;
// the error number of a failure goes to `report`.
[[noreturn]] void becomeProgram(const char* path, char* const* argv, char* const* envp, const int (&standard)[3],
                                const std::vector<int>& keep, int highest, int report) {
  if (placeDescriptors(standard, keep, highest)) {
    signal(SIGPIPE, SIG_DFL);
    execve(path, argv, envp);
  }
  const int error = errno;
  ssize_t ignored = write(report, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

int findTrustedProgram(const std::string& name, std::string& path, std::string& why) {
  return findFor(name, programSearchPath(), path, why);
}

int startProgram(const ProgramStart& start, pid_t& pid, std::string& why) {
  pid = -1;
  if (start.argv.empty()) {
    why = "no program is named";
    return -ENOENT;
  }
  std::string path;
  const int rc = judged(start.argv[0], path, why);
  if (rc != 0) return rc;

  // Everything the new process needs is made here, before the fork.
  const std::vector<std::string> envStore = programEnvironment(start.environment);
  std::vector<char*> argv = pointers(start.argv);
  std::vector<char*> envp = pointers(envStore);
  char* const* env = envp.data();
  const int standard[3] = {start.input, start.output, start.error};
  long highest = sysconf(_SC_OPEN_MAX);
  if (highest < 0 || highest > 65536) highest = 65536;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    why = std::string("cannot start ") + path + ": " + strerror(error);
    return -error;
  }
  pid = fork();
  if (pid == 0) becomeProgram(path.c_str(), argv.data(), env, standard, start.keep, static_cast<int>(highest), report[1]);
  const int forkError = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    why = std::string("cannot start ") + path + ": " + strerror(forkError);
    return -forkError;
  }
  // The report pipe closes at the exec; an error number comes first when
  // the program could not be run.
  int error = 0;
  pollfd waiting = {report[0], POLLIN, 0};
  int ready;
  while ((ready = poll(&waiting, 1, kReportWaitMs)) < 0 && errno == EINTR) {
  }
  ssize_t got = 0;
  if (ready > 0)
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    why = path + ": " + strerror(error);
    return -error;
  }
  return 0;
}

int execProgram(const std::vector<std::string>& argv, std::string& why) {
  if (argv.empty()) {
    why = "no program is named";
    return -ENOENT;
  }
  TrustedProgram program;
  const int rc = judgeProgram(argv[0], program, why);
  if (rc != 0) return rc;
  return execProgram(program, argv, why);
}

int judgeProgram(const std::string& name, TrustedProgram& program, std::string& why) {
  program.m_path.clear();
  std::string path;
  const int rc = judged(name, path, why);
  if (rc == 0) program.m_path = path;
  return rc;
}

int execProgram(const TrustedProgram& program, const std::vector<std::string>& argv, std::string& why) {
  if (program.path().empty() || argv.empty()) {
    why = "no program is named";
    return -ENOENT;
  }
  std::vector<char*> args = pointers(argv);
  const std::vector<std::string> envStore = programEnvironment({});
  std::vector<char*> envp = pointers(envStore);
  execve(program.path().c_str(), args.data(), envp.data());
  const int error = errno;
  why = program.path() + ": " + strerror(error);
  return -error;
}

}  // namespace qx
