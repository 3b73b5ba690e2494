#pragma once
// Test kit: the parent's side of a worker process: the parent's ends of the
// worker's two socket pairs, what a parent sends (argument block, mapping,
// assignments) and the worker's messages as the parent reads them.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ChildMsg.h"
#include "RestartInfo.h"
#include "plfsBackupArgs.h"
#include "qx/files.h"

namespace qxtest {

// The parent's ends of a worker's two socket pairs (command: parent writes,
// worker reads; status: worker writes, parent reads). The parent's ends are
// closed on exec, so a worker program started from the test holds only its
// own ends, as a worker started by a parent does.
class WorkerChannel {
 public:
  WorkerChannel() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, m_command);
    socketpair(AF_UNIX, SOCK_STREAM, 0, m_status);
    fcntl(m_command[1], F_SETFD, FD_CLOEXEC);
    fcntl(m_status[0], F_SETFD, FD_CLOEXEC);
  }
  ~WorkerChannel() {
    for (int fd : {m_command[0], m_command[1], m_status[0], m_status[1]})
      if (fd >= 0) close(fd);
  }
  WorkerChannel(const WorkerChannel&) = delete;
  WorkerChannel& operator=(const WorkerChannel&) = delete;

  int workerRead() const { return m_command[0]; }
  int workerWrite() const { return m_status[1]; }
  int parentRead() const { return m_status[0]; }
  int parentWrite() const { return m_command[1]; }

  void send(const void* data, size_t length) { writeAll(parentWrite(), data, length, QX_TRANSFER_WAIT); }
  void sendArgs(const plfsBackupArgs& args) { send(&args, sizeof args); }
  void sendNoMapping() {
    int32_t count = 0;
    send(&count, sizeof count);
  }
  void sendAssignment(int32_t collectNum, int32_t offset = 0, int32_t archiveId = 0) {
    RestartInfo_t assignment = {collectNum, offset, 0, 0, 0, archiveId, 0};
    send(&assignment, sizeof assignment);
  }
  // Closes the parent's command end: the worker reads the end of its input
  // once it has read what was sent.
  void closeCommand() {
    if (m_command[1] >= 0) close(m_command[1]);
    m_command[1] = -1;
  }
  // Everything the worker wrote, once it has ended (the parent's copy of
  // the worker's end is closed first).
  std::string received() {
    if (m_status[1] >= 0) {
      close(m_status[1]);
      m_status[1] = -1;
    }
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = read(parentRead(), buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
  }

  // Reads what the worker writes, as it writes it, until its final status
  // has come whole (or the worker ended without it); returns all of it.
  // Start the worker first: this closes the parent's copy of its end.
  std::string receiveUntilFinalStatus(bool fileSystemJob);
  // Closes the parent's reading end, as a parent does once it has taken a
  // worker's final status.
  void closeParentRead() {
    if (m_status[0] >= 0) close(m_status[0]);
    m_status[0] = -1;
  }

 private:
  int m_command[2] = {-1, -1};
  int m_status[2] = {-1, -1};
};

// One worker message as the parent reads it: header, and the payload of a
// stream status (24 bytes of totals, 16 more for a file-system job).
struct WorkerMessage {
  int32_t type = 0;
  int32_t value = 0;
  StreamTotals_t totals = {0, 0, 0};
  StreamHoleTotals_t holes = {0, 0};
  size_t bytes = 0;  // header and payload
};

// Splits what a worker wrote into messages. `fileSystemJob` tells the
// status payload's length. A status cut short ends the list (its bytes
// counted as they came).
inline std::vector<WorkerMessage> splitMessages(const std::string& bytes, bool fileSystemJob) {
  std::vector<WorkerMessage> messages;
  size_t at = 0;
  while (at + sizeof(ChildMsg_t) <= bytes.size()) {
    WorkerMessage m;
    ChildMsg_t header;
    memcpy(&header, bytes.data() + at, sizeof header);
    m.type = header.msgType;
    m.value = header.msgValue;
    m.bytes = sizeof header;
    at += sizeof header;
    if (m.type == MSG_STREAM_COMPLETED || m.type == MSG_STREAM_FAILED) {
      const size_t payload = sizeof(StreamTotals_t) + (fileSystemJob ? sizeof(StreamHoleTotals_t) : 0);
      if (at + payload > bytes.size()) {
        m.bytes += bytes.size() - at;
        messages.push_back(m);
        break;
      }
      memcpy(&m.totals, bytes.data() + at, sizeof m.totals);
      if (fileSystemJob) memcpy(&m.holes, bytes.data() + at + sizeof m.totals, sizeof m.holes);
      m.bytes += payload;
      at += payload;
    }
    messages.push_back(m);
  }
  return messages;
}

// How the parent sees a worker end: "completed", "failed", or "failed
// (no status)" when its channel closed without a whole status message.
inline std::string streamOutcome(const std::vector<WorkerMessage>& messages, bool fileSystemJob) {
  const size_t payload = sizeof(ChildMsg_t) + sizeof(StreamTotals_t) + (fileSystemJob ? sizeof(StreamHoleTotals_t) : 0);
  for (const WorkerMessage& m : messages) {
    if (m.type == MSG_STREAM_COMPLETED && m.bytes == payload) return "completed";
    if (m.type == MSG_STREAM_FAILED && m.bytes == payload) return "failed";
  }
  return "failed (no status)";
}

inline std::string WorkerChannel::receiveUntilFinalStatus(bool fileSystemJob) {
  // A worker that ends without its status closes the last copy of its end.
  if (m_status[1] >= 0) {
    close(m_status[1]);
    m_status[1] = -1;
  }
  std::string bytes;
  char buffer[4096];
  while (streamOutcome(splitMessages(bytes, fileSystemJob), fileSystemJob) == "failed (no status)") {
    const ssize_t n = read(parentRead(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace qxtest
