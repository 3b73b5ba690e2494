// The holder of a non-exclusive backup mode: a process of its own that keeps
// the connection in which pg_backup_start ran until it is asked for
// pg_backup_stop, so that the start and the end of a backup may come from
// different processes of the job.
//
// The holder listens on an abstract local socket named after the platform
// root and the job id. A client sends one command line and reads the reply
// until the holder closes the connection:
//   "ping"   -> "alive\n"
//   "abort"  -> "ok\n"; the holder ends, abandoning the backup mode
//   "stop"   -> "ok <label bytes> <map bytes>\n" followed by the label and
//               the tablespace map pg_backup_stop returned, or
//               "error <text>\n"; the holder ends either way
// Holder and client each take the other only when it runs as root or as
// their own user: any local user may bind or connect to such a name.
// The holder's start is reported through a pipe: "ok <start location>\n" or
// "error <text>\n". The holder keeps its end of the pipe until it ends, so
// the starter sees the pipe end when the holder is gone.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/private_store.h"
#include "postgres/pg_backup_internal.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/pgbackup.h"
#include "qx/platform.h"
#include "qx/postgres.h"

namespace qx {
namespace pgbackup {

namespace {

// A holder ends at the latest this long after it started (seconds).
constexpr long long kDefaultBoundSeconds = 7LL * 24 * 3600;
// How often the holder checks its job, its bound and its connection.
constexpr int kCheckMs = 1000;
constexpr int kServerProbeSeconds = 5;
// How long a client waits for a holder that is not asked to stop.
constexpr int kReplyTimeoutSeconds = 10;
// How long a starter waits for a holder whose start failed to end.
constexpr int kEndWaitMs = 10 * 1000;
// How long a starter waits for its holder to report the start: connecting
// and the fast checkpoint of pg_backup_start (seconds).
constexpr long long kDefaultStartWaitSeconds = 30 * 60;

uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// The holder's abstract socket address.
socklen_t holderAddress(uint64_t jobId, sockaddr_un& address) {
  char name[96];
  snprintf(name, sizeof name, "qxbackup:%016llx:%llu", static_cast<unsigned long long>(fnv1a(platformRoot())),
           static_cast<unsigned long long>(jobId));
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const size_t length = strlen(name);
  memcpy(address.sun_path + 1, name, length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

std::string holderFile(uint64_t jobId) {
  return rootPath("postgres/qxbackup_" + std::to_string(jobId) + ".holder");
}

std::string jobDirectory(uint64_t jobId) { return rootPath("jobs/" + std::to_string(jobId)); }

bool exists(const std::string& path) { return access_utf(path.c_str(), F_OK) == 0; }

void setTimeout(int fd, int seconds) {
  timeval tv = {seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Writes all of `bytes` to a socket or pipe. A socket peer that closed (a
// holder or client that refused the other) fails the write; it never raises
// SIGPIPE.
bool writeAllBytes(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Everything the peer writes until it closes (or the time-out passes).
std::string readToEnd(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// The holder's name is in the abstract namespace, where any local user may
// bind or connect: a peer counts only when it runs as root or as this
// process's user. False (logged, with the peer's user) for any other, and
// for a peer whose user cannot be read.
bool trustedPeer(int fd, uint64_t jobId, const char* who) {
  struct ucred peer = {};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    QX_LOG(-1, static_cast<int64_t>(jobId), "The user of the %s of the backup mode of job %llu cannot be read: %s",
           who, static_cast<unsigned long long>(jobId), strerror(errno));
    return false;
  }
  if (peer.uid == 0 || peer.uid == geteuid()) return true;
  QX_LOG(-1, static_cast<int64_t>(jobId), "The %s of the backup mode of job %llu runs as user %d: not trusted", who,
         static_cast<unsigned long long>(jobId), static_cast<int>(peer.uid));
  return false;
}

// Sends one command to the job's holder and reads its whole reply. False
// when no trusted holder answers.
bool request(uint64_t jobId, const char* command, int timeoutSeconds, std::string& reply) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address;
  const socklen_t length = holderAddress(jobId, address);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || !trustedPeer(fd, jobId, "holder")) {
    close(fd);
    return false;
  }
  setTimeout(fd, timeoutSeconds);
  const bool sent = writeAllBytes(fd, std::string(command) + "\n");
  reply = sent ? readToEnd(fd) : std::string();
  close(fd);
  return sent && !reply.empty();
}

// ---- The holder process ----

class Holder {
 public:
  Holder(uint64_t jobId, const ServerAccess& access) : m_jobId(jobId), m_access(access) {}

  // Never returns.
  [[noreturn]] void run(int reportFd, const std::string& label) {
    std::string error;
    std::string location;
    if (!listen(error) || !beginBackup(label, location, error)) {
      writeAllBytes(reportFd, "error " + error + "\n");
      end(1);
    }
    writeHolderFile();
    QX_LOG(1, static_cast<int64_t>(m_jobId), "Backup mode of job %llu started at %s; holder %d serves it",
           static_cast<unsigned long long>(m_jobId), location.c_str(), static_cast<int>(getpid()));
    // The knob makes the report unreadable, as a stray write into the pipe
    // would: the starter must then end this holder.
    const std::string report = "ok " + location + "\n";
    const long long delay = knob::number("pgbackup.holder.reportDelaySeconds", 0);
    if (delay > 0) sleep(static_cast<unsigned>(delay));
    writeAllBytes(reportFd, knob::refuses("pgbackup.holder.report") ? "?" + report : report);
    serve();
  }

 private:
  bool listen(std::string& error) {
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    const socklen_t length = holderAddress(m_jobId, address);
    if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listenFd, 4) != 0) {
      error = errno == EADDRINUSE ? "the backup mode of this job is already held"
                                  : std::string("cannot listen for the job's backup: ") + strerror(errno);
      return false;
    }
    return true;
  }

  bool beginBackup(const std::string& label, std::string& location, std::string& error) {
    m_server = connect(m_access, error);
    if (!m_server) return false;
    std::vector<std::string> values;
    const std::string name = "qxbackup_" + std::to_string(m_jobId);
    if (!queryColumn(*m_server, "SET application_name = " + PGCommon::QuoteLiteral(name), values, error) ||
        !queryColumn(*m_server, pgBackupStartStatement(serverVersionNum(*m_server), label), values, error))
      return false;
    location = values.empty() ? std::string() : values[0];
    m_jobDirExisted = exists(jobDirectory(m_jobId));
    m_started = time(nullptr);
    m_bound = knob::number("pgbackup.holder.seconds", kDefaultBoundSeconds);
    return true;
  }

  void writeHolderFile() {
    const std::string path = holderFile(m_jobId);
    makeDirs(path.substr(0, path.rfind('/')));
    replaceFile(path, "pid " + std::to_string(getpid()) + "\n");
  }

  [[noreturn]] void serve() {
    time_t lastProbe = time(nullptr);
    for (;;) {
      pollfd waiting = {m_listenFd, POLLIN, 0};
      if (poll(&waiting, 1, kCheckMs) > 0 && (waiting.revents & POLLIN) != 0) {
        const int client = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) answer(client);
      }
      const char* reason = nullptr;
      const time_t now = time(nullptr);
      if (!exists(holderFile(m_jobId)))
        reason = "its holder file is gone";
      else if (m_jobDirExisted && !exists(jobDirectory(m_jobId)))
        reason = "its job is gone";
      else if (now - m_started >= m_bound)
        reason = "it ran past its bound";
      else if (now - lastProbe >= kServerProbeSeconds) {
        std::vector<std::string> values;
        std::string error;
        if (!queryColumn(*m_server, "SELECT 1", values, error)) reason = "its connection is lost";
        lastProbe = now;
      }
      if (reason != nullptr) {
        QX_LOG(-1, static_cast<int64_t>(m_jobId), "Backup mode of job %llu abandoned: %s",
               static_cast<unsigned long long>(m_jobId), reason);
        end(0);
      }
    }
  }

  void answer(int client) {
    if (!trustedPeer(client, m_jobId, "client")) {
      close(client);
      return;
    }
    setTimeout(client, 5);
    std::string command;
    char c;
    while (command.size() < 64 && read(client, &c, 1) == 1 && c != '\n') command += c;
    if (command == "ping") {
      writeAllBytes(client, "alive\n");
      close(client);
      return;
    }
    if (command == "abort") {
      // Nobody reaches this holder any more once it answered.
      close(m_listenFd);
      m_listenFd = -1;
      writeAllBytes(client, "ok\n");
      close(client);
      QX_LOG(1, static_cast<int64_t>(m_jobId), "Backup mode of job %llu abandoned on request",
             static_cast<unsigned long long>(m_jobId));
      end(0);
    }
    if (command == "stop") {
      close(m_listenFd);
      m_listenFd = -1;
      setTimeout(client, 0);
      writeAllBytes(client, stopBackup());
      close(client);
      end(0);
    }
    close(client);
  }

  std::string stopBackup() {
    std::string error;
    if (!m_server->ExecQuery(pgBackupStopStatement(serverVersionNum(*m_server))) ||
        m_server->GetNumberOfTuples() < 1 || m_server->GetNumberOfFields() < 3) {
      error = m_server->GetLastErrorMessage();
      if (error.empty()) error = "pg_backup_stop gave no label";
      QX_LOG(-1, static_cast<int64_t>(m_jobId), "pg_backup_stop of job %llu failed: %s",
             static_cast<unsigned long long>(m_jobId), error.c_str());
      return "error " + error + "\n";
    }
    const std::string label = m_server->GetValue(0, 1);
    const std::string map = m_server->GetValue(0, 2);
    QX_LOG(1, static_cast<int64_t>(m_jobId), "Backup mode of job %llu ended at %s",
           static_cast<unsigned long long>(m_jobId), m_server->GetValue(0, 0).c_str());
    return "ok " + std::to_string(label.size()) + " " + std::to_string(map.size()) + "\n" + label + map;
  }

  [[noreturn]] void end(int status) {
    m_server.reset();
    if (m_listenFd >= 0) close(m_listenFd);
    const std::string path = holderFile(m_jobId);
    std::string contents;
    if (readFile(path, contents) && contents == "pid " + std::to_string(getpid()) + "\n") unlink_utf(path.c_str());
    flushLog();
    _exit(status);
  }

  uint64_t m_jobId;
  ServerAccess m_access;
  std::unique_ptr<libpqInterface> m_server;
  int m_listenFd = -1;
  bool m_jobDirExisted = false;
  time_t m_started = 0;
  long long m_bound = kDefaultBoundSeconds;
};

// In the holder process: nothing of the caller's descriptors stays open but
// the report pipe (moved to 3); standard input and outputs are /dev/null,
// so no reader of the caller's output waits for the holder. The log's
// descriptor is closed first, wherever it sits: the pipe may be moved onto
// its number, and the next record opens the log again.
int detachDescriptors(int reportFd) {
  reopenLogFile();
  if (reportFd != 3) {
    dup2(reportFd, 3);
    reportFd = 3;
  }
  closefrom(4);
  // A process of its own from here on: it takes the store again when it
  // next uses it, as a new process does.
  forgetClosedStore();
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  if (null > 2) close(null);
  return reportFd;
}

// Reads the holder's report from `fd` into `bytes`: up to its first line
// feed, or with `toEnd` up to the end of the pipe; at most `timeoutMs`
// (-1: no bound). True when the pipe ended: the holder is gone.
bool readReport(int fd, std::string& bytes, bool toEnd, int timeoutMs) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  char buffer[4096];
  for (;;) {
    if (!toEnd && bytes.find('\n') != std::string::npos) return false;
    int waitMs = -1;
    if (timeoutMs >= 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (spent >= timeoutMs) return false;
      waitMs = static_cast<int>(timeoutMs - spent);
    }
    pollfd waiting = {fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return false;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// Kills the process group led by `leader`, a child of this process that is
// not reaped yet: until it is reaped its number names no other process and
// no other group, so the signal reaches only the processes it started.
// False, with nothing signalled, when `leader` is no such child.
bool killGroupOfUnreapedChild(pid_t leader) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return kill(-leader, SIGKILL) == 0;
}

// Waits for a child to end and reaps it.
void reap(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// A holder whose start is judged failed must not go on holding the backup
// mode. One that reported an error ends by itself; any other is killed with
// its process group: the session begun by its starter, the child `group`
// of this process, which the caller reaps only afterwards. Both are waited
// for until their end of the report pipe is gone, and with it their
// connection. `reply` gets the rest of an error report.
void endFailedHolder(uint64_t jobId, pid_t group, int reportFd, bool ended, std::string& reply) {
  if (!ended && reply.compare(0, 6, "error ") == 0) ended = readReport(reportFd, reply, true, kEndWaitMs);
  if (ended) return;
  // The holder file it may have written, removed once it is gone.
  const std::string path = holderFile(jobId);
  std::string contents;
  unsigned long long pid = 0;
  const bool ownFile = readFile(path, contents) && sscanf(contents.c_str(), "pid %llu", &pid) == 1 &&
                       getpgid(static_cast<pid_t>(pid)) == group;
  if (!killGroupOfUnreapedChild(group)) {
    QX_LOG(-1, static_cast<int64_t>(jobId),
           "The holder of the backup mode of job %llu cannot be ended: its starter is no child of this process",
           static_cast<unsigned long long>(jobId));
    return;
  }
  std::string rest;
  if (!readReport(reportFd, rest, true, kEndWaitMs)) {
    QX_LOG(-1, static_cast<int64_t>(jobId), "The holder of the backup mode of job %llu did not end within %d s",
           static_cast<unsigned long long>(jobId), kEndWaitMs / 1000);
    return;
  }
  std::string now;
  if (ownFile && readFile(path, now) && now == contents) unlink_utf(path.c_str());
  QX_LOG(-1, static_cast<int64_t>(jobId), "The holder of the backup mode of job %llu was ended: its start failed",
         static_cast<unsigned long long>(jobId));
}

}  // namespace

int startHolder(uint64_t jobId, const ServerAccess& access, const std::string& label, std::string& error,
                std::string* startLocation) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("cannot create a pipe: ") + strerror(errno);
    return -1;
  }
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    error = std::string("cannot start the holder of the backup mode: ") + strerror(errno);
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (child == 0) {
    // A session of its own, and no parent of the job's to wait for it.
    setsid();
    const pid_t holder = fork();
    if (holder != 0) _exit(holder < 0 ? 1 : 0);
    close(report[0]);
    const int fd = detachDescriptors(report[1]);
    Holder(jobId, access).run(fd, label);
  }
  close(report[1]);
  std::string reply;
  const long long startWait = knob::number("pgbackup.holder.startSeconds", kDefaultStartWaitSeconds);
  const int startWaitMs = static_cast<int>(std::min<long long>(std::max<long long>(startWait, 1) * 1000, INT_MAX));
  const bool ended = readReport(report[0], reply, false, startWaitMs);
  const bool late = !ended && reply.find('\n') == std::string::npos;
  if (late)
    QX_LOG(-1, static_cast<int64_t>(jobId), "The holder of the backup mode of job %llu did not report its start within %lld s",
           static_cast<unsigned long long>(jobId), startWait);
  // The starter (`child`) leads the holder's process group. It is reaped only
  // once a failed holder was ended, so the group's number cannot have passed
  // to another group when it is signalled.
  const bool started = reply.compare(0, 3, "ok ") == 0 && reply.find('\n') != std::string::npos;
  if (!started) endFailedHolder(jobId, child, report[0], ended, reply);
  reap(child);
  close(report[0]);
  if (started) {
    if (startLocation != nullptr) *startLocation = reply.substr(3, reply.find('\n') - 3);
    return 0;
  }
  error = reply.compare(0, 6, "error ") == 0 ? reply.substr(6)
          : late ? "the holder of the backup mode did not report its start within " + std::to_string(startWait) + " s"
                 : "the holder of the backup mode did not start";
  while (!error.empty() && error.back() == '\n') error.pop_back();
  return -1;
}

bool holderAlive(uint64_t jobId) {
  std::string reply;
  return request(jobId, "ping", kReplyTimeoutSeconds, reply) && reply == "alive\n";
}

void releaseHolder(uint64_t jobId) {
  std::string reply;
  if (!request(jobId, "abort", kReplyTimeoutSeconds, reply)) return;
  // It closed its socket before it answered; give it a moment to go.
  for (int i = 0; i < 50 && holderAlive(jobId); ++i) usleep(100000);
}

int stopHolder(uint64_t jobId, std::string& label, std::string& tablespaceMap, std::string& error) {
  std::string reply;
  if (!request(jobId, "stop", 0, reply)) {
    error = "no process holds the backup mode of this job";
    return -1;
  }
  const size_t lineEnd = reply.find('\n');
  const std::string line = reply.substr(0, lineEnd);
  unsigned long long labelBytes = 0, mapBytes = 0;
  if (lineEnd != std::string::npos && sscanf(line.c_str(), "ok %llu %llu", &labelBytes, &mapBytes) == 2 &&
      reply.size() - lineEnd - 1 == labelBytes + mapBytes) {
    label = reply.substr(lineEnd + 1, labelBytes);
    tablespaceMap = reply.substr(lineEnd + 1 + labelBytes);
    return 0;
  }
  error = line.compare(0, 6, "error ") == 0 ? line.substr(6) : "the holder of the backup mode gave no label";
  return -1;
}

}  // namespace pgbackup

bool pgBackupHolderAlive(uint64_t jobId) { return pgbackup::holderAlive(jobId); }

}  // namespace qx
