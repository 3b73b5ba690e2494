// The remote-command channel: a command "sent" to another client runs here
// as that client, and the two processes talk over a socket pair.

#include "qx/network.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/platform_ini.h"
#include "qx/appconfig.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/postgres.h"
#include "qx/program_start.h"

namespace {

// Runs a command meant for another client as a local program and exchanges framed messages with it
// over a socket pair. Attach_RemoteCommand finds the client by host name, starts the program with
// the channel's descriptor number among its arguments, and keeps the other end. The started
// program calls AttachBackToCaller to find that descriptor, then SendXDRMessage, whose message the
// caller reads with ReceiveXDRMessage. A negative m_fd means no channel; the destructor closes an
// open one and waits a limited time for the program.
const char kChannelOption[] = "-qxRemoteChannel";
const char kMachineVariable[] = "QX_PHYSICAL_MACHINE";
// How long the destructor waits for a started command to end.
constexpr int kReapWaitMs = 5000;

// Sent as it lies in memory, with no byte-order conversion, because both ends run on one machine.
struct FrameHeader {
  uint32_t type;
  uint32_t length;
};
static_assert(sizeof(FrameHeader) == 8, "frame header is 8 bytes");

// The configured client whose network host name is `host`; "" when none.
std::string clientOfHost(const std::string& host) {
  // The local client is tried first, so it wins when another client has the same host name.
  std::vector<std::string> names = {qx::localClientName()};
  if (DIR* dir = opendir_utf(qx::rootPath("config").c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string file = entry->d_name;
      static const std::string prefix = "client_", suffix = ".ini";
      // The size must exceed both parts together, so client_db1.ini gives db1 and client_.ini
      // gives nothing.
      if (file.size() > prefix.size() + suffix.size() && file.compare(0, prefix.size(), prefix) == 0 &&
          file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.push_back(file.substr(prefix.size(), file.size() - prefix.size() - suffix.size()));
    }
    closedir(dir);
  }
  for (const std::string& name : names) {
    std::string hostName;
    if (QXClient(name.c_str()).getNetworkHostname(hostName) == QXCFG_OK && hostName == host) return name;
  }
  return std::string();
}

std::string ownProgram() {
  char path[PATH_MAX];
  const ssize_t length = readlink_utf("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  path[length] = '\0';
  return path;
}

// Waits until `fd` is readable (or writable); false on time-out. A limit
// of 0 or less waits without one.
bool waitFor(int fd, short events, int timeoutSeconds) {
  // A fixed end time, so a poll interrupted by a signal resumes with the time left instead of the
  // full limit.
  const time_t until = time(nullptr) + timeoutSeconds;
  for (;;) {
    int ms = -1;
    if (timeoutSeconds > 0) {
      const time_t left = until - time(nullptr);
      if (left <= 0) return false;
      ms = static_cast<int>(left) * 1000;
    }
    pollfd waiting = {fd, events, 0};
    const int rc = poll(&waiting, 1, ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // the read or write reports the error
  }
}

// Reads exactly `length` bytes. 1 read; 0 the other end closed first; -1
// error (errno) or time-out (ETIMEDOUT).
int readExactly(int fd, void* data, size_t length, int timeoutSeconds) {
  char* at = static_cast<char*>(data);
  size_t done = 0;
  while (done < length) {
    // The limit applies to each wait, so a message arriving in pieces may take longer in all.
    if (!waitFor(fd, POLLIN, timeoutSeconds)) {
      errno = ETIMEDOUT;
      return -1;
    }
    const ssize_t n = read(fd, at + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // Also reached after part of the data, so a cut-off message is reported like a closed channel.
    if (n == 0) return 0;
    done += static_cast<size_t>(n);
  }
  return 1;
}

bool writeExactly(int fd, const void* data, size_t length, int timeoutSeconds) {
  const char* at = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    if (!waitFor(fd, POLLOUT, timeoutSeconds)) {
      errno = ETIMEDOUT;
      return false;
    }
    // MSG_NOSIGNAL makes a closed peer an EPIPE error; otherwise SIGPIPE could end this process.
    const ssize_t n = send(fd, at + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

CQxNetwork::~CQxNetwork() {
  // Closed before the wait, so a program blocked on the channel sees it end and can finish.
  if (m_fd >= 0) close(m_fd);
  if (m_started <= 0) return;
  // Polls every 10 ms, up to 500 times; a program still running after that is not killed.
  for (int waited = 0; waited < kReapWaitMs; waited += 10) {
    const pid_t rc = waitpid(m_started, nullptr, WNOHANG);
    if (rc == m_started || (rc < 0 && errno != EINTR)) return;
    usleep(10000);
  }
}

CWuError CQxNetwork::Attach_RemoteCommand(const std::string& host,
                                          const CNSession::qxsExecuteRemoteCommandType& command, void*, const char*,
                                          int, bool& flag) {
  flag = false;
  if (qx::knob::countedRefuses("CQxNetwork.Attach_RemoteCommand"))
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ECONNREFUSED, "the remote command to %s was refused",
                                   host.c_str());
  const std::string client = clientOfHost(host);
  if (client.empty())
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EHOSTUNREACH, "no configured client has the host name %s",
                                   host.c_str());
  // This name must be present but is otherwise only logged. What runs is the RemoteCommandProgram
  // setting, with this executable as the fallback, and the words from getstring(3, 6) are its
  // arguments.
  const std::string programName = command.getstring(2, 2);
  std::vector<std::string> words;
  if (programName.empty() || !PGCommon::SplitCommandLine(command.getstring(3, 6), words))
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EINVAL, "the remote command names no program or arguments");
  // The program runs with this process's rights: one that another account
  // could have put where the setting leads is not run, and the command
  // fails with why.
  const std::string program = qx::platformValueOr("RemoteCommandProgram", ownProgram());
  if (program.empty())
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOENT, "no program serves remote commands");

  int ends[2];
  // Both ends are close-on-exec, so the started program has a channel only because start.keep
  // names its end.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, errno);
  qx::ProgramStart start;
  start.argv = {program};
  start.argv.insert(start.argv.end(), words.begin(), words.end());
  start.argv.push_back(kChannelOption);
  start.argv.push_back(std::to_string(ends[1]));
  start.environment = {std::string(kMachineVariable) + "=" + client};
  // The started end stays open across the exec.
  start.keep = {ends[1]};
  pid_t pid = -1;
  std::string why;
  const int started = qx::startProgram(start, pid, why);
  // The program has its own copy. If this one stayed open, the program's exit would not show as
  // the end of the stream in ReceiveXDRMessage.
  close(ends[1]);
  if (started != 0) {
    close(ends[0]);
    // startProgram's code is taken as a negated errno value, so the sign is turned back.
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -started, "the program serving remote commands %s is not run: %s",
                                   program.c_str(), why.c_str());
  }
  // An earlier channel is given up only now, so a failed start leaves it in use.
  if (m_fd >= 0) close(m_fd);
  m_fd = ends[0];
  m_started = pid;
  QX_LOG(1, 0, "Remote command %s [%s] runs as client %s (pid %d)", programName.c_str(),
         command.getstring(3, 6).c_str(), client.c_str(), static_cast<int>(pid));
  return CWuError::Success();
}

CWuError CQxNetwork::ReceiveXDRMessage(uint32_t* type, qxsDatabuf_v2& buffer, void*, int, int timeoutSeconds,
                                       bool& flag) {
  flag = false;
  if (m_fd < 0) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOTCONN, "no remote-command channel");
  FrameHeader header;
  int rc = readExactly(m_fd, &header, sizeof header, timeoutSeconds);
  std::vector<char> payload;
  if (rc == 1) {
    payload.resize(header.length);
    rc = header.length == 0 ? 1 : readExactly(m_fd, payload.data(), payload.size(), timeoutSeconds);
  }
  if (rc == 0)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ECONNRESET, "the remote command ended without replying");
  if (rc < 0) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, errno, "cannot read the remote command's reply");
  if (type != nullptr) *type = header.type;
  if (header.type == POSTGRESQL_STANDBY_LOGFILE) {
    if (payload.size() > kStandbyReplyTextMax)
      return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EMSGSIZE, "the reply text is longer than %zu bytes",
                                     kStandbyReplyTextMax);
    memset(buffer.m_text, 0, sizeof buffer.m_text);
    if (!payload.empty()) memcpy(buffer.m_text, payload.data(), payload.size());
    // The record points into buffer's own m_text, so its text lives no longer than buffer and
    // changes with the next such reply read into it.
    buffer.m_record = {0, 0, buffer.m_text};
    buffer.m_data = &buffer.m_record;
    buffer.m_length = sizeof buffer.m_record;
  } else {
    // Hands the bytes to buffer without copying them; an empty payload gives a null data pointer.
    buffer.m_owned.swap(payload);
    buffer.m_data = buffer.m_owned.empty() ? nullptr : buffer.m_owned.data();
    buffer.m_length = buffer.m_owned.size();
  }
  return CWuError::Success();
}

CWuError CQxNetwork::AttachBackToCaller(int argc, char** argv, bool& flag) {
  flag = false;
  int fd = -1;
  // The last match wins, which is the pair that Attach_RemoteCommand appends after the command's
  // own words.
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] != nullptr && strcmp(argv[i], kChannelOption) == 0 && argv[i + 1] != nullptr)
      fd = atoi(argv[i + 1]);
  if (fd < 0)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOTCONN,
                                   "not started by a remote command: no caller to attach back to");
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOTCONN, "the caller's channel %d is not open", fd);
  // The descriptor had to survive one exec to get here; from now on, programs started by this
  // process must not inherit it and hold the channel open.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Attaching to the same descriptor again must not close it.
  if (m_fd >= 0 && m_fd != fd) close(m_fd);
  m_fd = fd;
  return CWuError::Success();
}

CWuError CQxNetwork::SendXDRMessage(uint32_t type, qxsDatabuf_v2& buffer, int, int timeoutSeconds, bool& flag) {
  flag = false;
  if (m_fd < 0) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOTCONN, "not attached to a caller");
  std::string payload;
  if (type == POSTGRESQL_STANDBY_LOGFILE) {
    // The record holds a pointer, which means nothing in another process, so the text itself is
    // sent.
    const postgresqlStandbyBackup_t* record = static_cast<const postgresqlStandbyBackup_t*>(buffer.getDataBuffer());
    if (record == nullptr || buffer.getDataLength() != sizeof *record)
      return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EINVAL, "the reply holds no reply record");
    // Looks at most one byte past the limit, enough to tell that a text is too long.
    if (record->text != nullptr) payload.assign(record->text, strnlen(record->text, kStandbyReplyTextMax + 1));
    if (payload.size() > kStandbyReplyTextMax)
      return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EMSGSIZE, "the reply text is longer than %zu bytes",
                                     kStandbyReplyTextMax);
  } else if (buffer.getDataBuffer() != nullptr) {
    payload.assign(static_cast<const char*>(buffer.getDataBuffer()), buffer.getDataLength());
  }
  // An empty payload sends the header alone, since writeExactly returns at once for length 0.
  const FrameHeader header = {type, static_cast<uint32_t>(payload.size())};
  if (!writeExactly(m_fd, &header, sizeof header, timeoutSeconds) ||
      !writeExactly(m_fd, payload.data(), payload.size(), timeoutSeconds))
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, errno, "cannot send the reply to the caller");
  return CWuError::Success();
}

CWuError CQxNetwork::Disconnect(int, bool& flag) {
  flag = false;
  if (m_fd >= 0) close(m_fd);
  // Keeps the destructor from closing the same number again, which may by then belong to another
  // file. Waiting for a started program is still left to the destructor.
  m_fd = -1;
  return CWuError::Success();
}

// The caller keeps ownership of data and must keep it valid while the buffer is in use; bytes
// owned from an earlier reply are dropped.
void qxsDatabuf_v2::setExternalBuffer(void* data, size_t length) {
  m_owned.clear();
  m_data = data;
  m_length = length;
}
