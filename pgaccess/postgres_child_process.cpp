// PostgresChildProcess: a client tool as a child process over two pipes.

#include "pgaccess/postgres_child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "qx/event.h"
#include "qx/program_start.h"
#include "qx/trusted_program.h"


namespace {

const char* const kCreateTag = "PostgresChildProcess::PGCreateProcess";
const char* const kWriteTag = "PostgresChildProcess::WriteBuf";
const char* const kWaitTag = "PostgresChildProcess::Wait";

// Closes every descriptor from `from` up but `keep`, without allocating.
void closeFromExcept(int from, int keep) {
  const unsigned first = static_cast<unsigned>(from);
  if (keep < from) {
    if (close_range(first, ~0U, 0) == 0) return;
  } else {
    const unsigned kept = static_cast<unsigned>(keep);
    if ((kept == first || close_range(first, kept - 1, 0) == 0) && close_range(kept + 1, ~0U, 0) == 0) return;
  }
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = from; fd < max; ++fd)
    if (fd != keep) close(fd);
}

// The argument vector and environment of a child, built before fork.
struct ExecImage {
  std::string path;
  std::vector<std::string> argStore;
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool envFailed = false;  // an entry is not "NAME=value"
};

std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// The program's arguments (its path alone when `args` is empty) and this
// process's environment with the entries of `env` replacing or adding to
// it, PATH the system's folders (qx::programEnvironment): the PATH this
// process was started with may name a folder another account can write
// (the caller's own bin, ".", /tmp), and a program that looks a name up
// there (a shell's commands, a tool's helper) would run that account's
// program with this process's rights, root's.
void buildImage(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                EvEvent& log, ExecImage& image) {
  image.path = path;
  image.argStore = args.empty() ? std::vector<std::string>{path} : args;
  for (size_t i = 0; i < image.argStore.size(); ++i)
    log.DebugLvl(kCreateTag, 2, "arg[%d] = %s", static_cast<int>(i), image.argStore[i].c_str());
  log.DebugLvl(kCreateTag, 2, "size of args: %d", static_cast<int>(image.argStore.size()));

  for (const auto& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) {
      log.Error(kCreateTag, "putenv failed with error: %d", EINVAL);
      image.envFailed = true;
    }
  }
  image.envStore = qx::programEnvironment(env);
  image.argv = pointersTo(image.argStore);
  image.envp = pointersTo(image.envStore);
}

// The child's side: puts the pipe ends on descriptors 0, 1 and 2 and runs
// the program. Only system calls here (see PGCreateProcess); set-up
// failures end the child with the codes Wait reads back.
[[noreturn]] void runChild(const ExecImage& image, int childIn, int childOut, int execError) {
  // Lift both ends above 2 first, so that placing one on 0, 1 or 2 can
  // never overwrite the other; the copies made by dup2 are not
  // close-on-exec.
  // The end that carries a failed exec's errno stays close-on-exec, so a
  // program that runs closes it.
  int in = fcntl(childIn, F_DUPFD_CLOEXEC, 3);
  int out = fcntl(childOut, F_DUPFD_CLOEXEC, 3);
  int failed = fcntl(execError, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(PG_CHILD_DUP_FAILED);
  if (image.envFailed) _exit(PG_CHILD_ENV_FAILED);
  closeFromExcept(3, failed);
  execve(image.path.c_str(), image.argv.data(), image.envp.data());
  // The parent logs why at Wait: this process may not use the log.
  const int error = errno;
  if (failed >= 0 && write(failed, &error, sizeof error) < 0) _exit(PG_CHILD_EXEC_FAILED);
  _exit(PG_CHILD_EXEC_FAILED);
}

}  // namespace

PostgresChildProcess::PostgresChildProcess()
    : m_filedesPW{-1, -1},
      m_filedesCW{-1, -1},
      m_execError{-1, -1},
      m_pid(-1),
      m_log(nullptr),
      m_lastErrNo(0),
      m_status(0) {}

PostgresChildProcess::~PostgresChildProcess() {
  closeFd(m_filedesPW[1]);
  closeFd(m_filedesCW[0]);
  closeFd(m_execError[0]);
  if (m_pid > 0) reapChild();
  delete m_log;
}

void PostgresChildProcess::reapChild() {
  // With its pipes closed a tool normally ends at once (end of input, or a
  // broken pipe on output); one that does not is killed after the bound, so
  // no child is ever left behind as a zombie or running on.
  int status = 0;
  for (int waited = 0;; waited += kReapPollMs) {
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid || (r < 0 && errno != EINTR)) {
      m_pid = -1;
      return;
    }
    if (waited >= kReapBoundMs) break;
    usleep(kReapPollMs * 1000);
  }
  kill(m_pid, SIGKILL);
  while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

void PostgresChildProcess::closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int PostgresChildProcess::Initialize(std::string path, std::vector<std::string> args,
                                     std::vector<std::string> env) {
  m_path = std::move(path);
  m_args = std::move(args);
  m_env = std::move(env);
  m_status = 0;
  if (!m_log) m_log = new (std::nothrow) EvEvent();
  if (!m_log) {
    m_lastErrNo = 12;
    return -1;
  }
  for (size_t i = 0; i < m_args.size(); ++i)
    m_log->DebugLvl("PostgresChildProcess::Initialize", 2, "arg[%d] = %s", static_cast<int>(i), m_args[i].c_str());
  return 0;
}

int PostgresChildProcess::PGCreateProcess() {
  EvEvent fallback;
  EvEvent& log = m_log ? *m_log : fallback;
  // A write to a child that has gone must fail with EPIPE, not end us.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    m_lastErrNo = errno;
    log.Error(kCreateTag, "signal failed: errno=%d", m_lastErrNo);
    return -1;
  }
  // The program runs with this process's rights: one that another account
  // could have put at its path, or changed, is not run (it would run with
  // them), nor one whose judging fails. A program that is not there, in
  // folders no other account may write, cannot be put there by another
  // account: it is left to the child, whose exec fails (exit 79, read back
  // by Wait), as for any program that cannot be executed.
  std::string why;
  const int judged = qx::checkProgramPath(m_path, qx::programSearchPath(), why);
  if (judged != 0 && judged != -ENOENT && judged != -ENOTDIR) {
    m_lastErrNo = -judged;
    m_endText = "not run: " + why;
    log.Error(kCreateTag, "%s is not run: %s", m_path.c_str(), why.c_str());
    return -1;
  }
  if (openPipes(log) != 0) return -1;
  // Everything the child needs is built here: between fork and exec it may
  // only make system calls, since another thread may hold a lock (of the
  // allocator, of the log) that would never be released in the child.
  ExecImage image;
  buildImage(m_path, m_args, m_env, log, image);

  log.DebugLvl(kCreateTag, 2, "Before fork ");
  log.DebugLvl(kCreateTag, 2, "Child exec %s", m_path.c_str());
  pid_t pid = fork();
  if (pid < 0) {
    m_lastErrNo = errno;
    log.Error(kCreateTag, "fork failed: errno=%d", m_lastErrNo);
    closePipes();
    return -1;
  }
  if (pid == 0) runChild(image, m_filedesPW[0], m_filedesCW[1], m_execError[1]);
  m_pid = pid;
  log.DebugLvl(kCreateTag, 2, "Parent: child pid= %d", static_cast<int>(pid));
  closeFd(m_filedesPW[0]);
  closeFd(m_filedesCW[1]);
  closeFd(m_execError[1]);
  return 0;
}

// Creates both pipes close-on-exec, so children that other threads start
// never hold our ends (which would keep end-of-output from arriving). 0, or
// -1 with m_lastErrNo = errno and no pipe left open.
int PostgresChildProcess::openPipes(EvEvent& log) {
  if (pipe2(m_filedesCW, O_CLOEXEC) != 0) {
    m_lastErrNo = errno;
    log.Error(kCreateTag, "pipe(m_filedesCW) call failed when creating m_phpipecw : errno=%d", m_lastErrNo);
    return -1;
  }
  if (pipe2(m_filedesPW, O_CLOEXEC) != 0) {
    m_lastErrNo = errno;
    log.Error(kCreateTag, "pipe(m_filedesPW) call failed when creating m_phpipecw : errno=%d", m_lastErrNo);
    closePipes();
    return -1;
  }
  // Read only once the child has ended (Wait), so never waited on.
  if (pipe2(m_execError, O_CLOEXEC | O_NONBLOCK) != 0) {
    m_lastErrNo = errno;
    log.Error(kCreateTag, "pipe(m_execError) call failed: errno=%d", m_lastErrNo);
    closePipes();
    return -1;
  }
  return 0;
}

void PostgresChildProcess::closePipes() {
  for (int* fd : {&m_filedesPW[0], &m_filedesPW[1], &m_filedesCW[0], &m_filedesCW[1], &m_execError[0], &m_execError[1]})
    closeFd(*fd);
}

int PostgresChildProcess::WriteBuf(char* buf, long len) {
  EvEvent fallback;
  EvEvent& log = m_log ? *m_log : fallback;
  // One write: a write cut short (by a signal, say) fails the call, and
  // the caller, who cannot tell how much of the text the child got, gives
  // up on the child.
  if (len < 0 || (len > 0 && buf == nullptr)) {
    m_lastErrNo = EINVAL;
    log.Error(kWriteTag, "write failed: errno=%d", m_lastErrNo);
    return -1;
  }
  const ssize_t n = m_filedesPW[1] >= 0 ? write(m_filedesPW[1], buf, static_cast<size_t>(len)) : -1;
  if (n != len) {
    m_lastErrNo = m_filedesPW[1] >= 0 ? errno : EBADF;
    log.Error(kWriteTag, "write failed: errno=%d", m_lastErrNo);
    // A short write sets no errno: the log says what happened.
    if (n >= 0) log.Error(kWriteTag, "wrote %zd of %ld bytes", n, len);
    return -1;
  }
  log.DebugLvl(kWriteTag, 3, "wrote %ld bytes", len);
  return 0;
}

int PostgresChildProcess::CloseInput() {
  if (m_filedesPW[1] < 0) return -1;
  closeFd(m_filedesPW[1]);
  return 0;
}

int PostgresChildProcess::ReadBuf(char* buf, long* len) {
  if (!buf || !len || *len <= 0) {
    m_lastErrNo = EINVAL;
    return -1;
  }
  memset(buf, 0, static_cast<size_t>(*len));
  if (m_filedesCW[0] < 0) {
    m_lastErrNo = EBADF;
    return -1;
  }
  ssize_t n = read(m_filedesCW[0], buf, static_cast<size_t>(*len));
  if (n > 0) {
    *len = n;
    return 0;
  }
  // End of output: the child closed its end (it has ended, usually).
  m_lastErrNo = n == 0 ? EPIPE : errno;
  return -1;
}

int PostgresChildProcess::Wait(unsigned) {
  EvEvent fallback;
  EvEvent& log = m_log ? *m_log : fallback;
  m_lastErrNo = 0;
  closeFd(m_filedesPW[1]);
  closeFd(m_filedesCW[0]);
  if (m_pid <= 0) {
    m_lastErrNo = ECHILD;
    log.Error(kWaitTag, "waitpid failed: errno=%d", m_lastErrNo);
    return -1;
  }
  int status = 0;
  while (waitpid(m_pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    m_lastErrNo = errno;
    log.Error(kWaitTag, "waitpid failed: errno=%d", m_lastErrNo);
    return -1;
  }
  m_pid = -1;
  if (WIFSIGNALED(status)) {
    log.Error(kWaitTag, "Child died after receiving signal %d%s", WTERMSIG(status),
              WCOREDUMP(status) ? " (core file generated)" : "");
    m_endText = "killed by signal " + std::to_string(WTERMSIG(status));
    return -1;
  }
  if (WIFSTOPPED(status)) {
    log.Error(kWaitTag, "Child stopped with signal %d", WSTOPSIG(status));
    m_endText = "stopped by signal " + std::to_string(WSTOPSIG(status));
    return -1;
  }
  if (!WIFEXITED(status)) {
    log.Error(kWaitTag, "Child unknown error");
    m_endText = "ended in an unknown way";
    return -1;
  }
  const int code = WEXITSTATUS(status);
  if (code == 0) {
    log.DebugLvl(kWaitTag, 2, "Child OK");
    m_endText = "exited with 0";
    return 0;
  }
  log.Error(kWaitTag, "Exit status 0x%X (return %d 0x%X)", static_cast<unsigned>(status), code,
            static_cast<unsigned>(code));
  const char* setup = code == PG_CHILD_DUP_FAILED    ? "Dup failed"
                      : code == PG_CHILD_EXEC_FAILED ? "Exec failed"
                      : code == PG_CHILD_ENV_FAILED  ? "Env failed"
                                                     : nullptr;
  int execErrno = 0;
  if (code == PG_CHILD_EXEC_FAILED && m_execError[0] >= 0 &&
      read(m_execError[0], &execErrno, sizeof execErrno) == static_cast<ssize_t>(sizeof execErrno))
    log.Error(kCreateTag, "Child exec failed, errno: %d", execErrno);
  closeFd(m_execError[0]);
  if (setup) {
    log.Error(kWaitTag, "%s", setup);
    m_lastErrNo = -1;
    m_endText = std::string(setup) + " (exit code " + std::to_string(code) + ")";
    if (execErrno != 0) m_endText += ": " + std::string(strerror(execErrno));
  } else {
    m_lastErrNo = code;
    log.Error(kWaitTag, "Child exited with error: %d", code);
    m_endText = "exited with " + std::to_string(code);
  }
  return -1;
}

int PostgresChildProcess::GetLastErr() {
  m_lastErrNo = errno;
  return m_lastErrNo;
}
