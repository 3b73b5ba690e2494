#pragma once
// Remote commands between hosts: `CQxNetwork`, the channel between the
// process that sent a remote command and the process the command started on
// the other host.
//
// Every client of this platform is a configured name under the one platform
// root, and a remote command runs on this machine as the target client:
// Attach_RemoteCommand finds the client whose network host name is the
// target host, and starts the program that serves remote commands
// ([Platform] RemoteCommandProgram of platform.ini; default: the program of
// the calling process) with the command's argument text split into words
// (qx/postgres.h PGCommon::SplitCommandLine), followed by
// "-qxRemoteChannel <descriptor>", and with the environment variable
// QX_PHYSICAL_MACHINE set to the target client's name, so that the started
// process is on that client's machine (QXPlatformInfo::getPhysicalMachine).
// The two processes talk over a local stream socket pair; the started
// process finds its end with AttachBackToCaller.
//
// Frames on the channel: uint32 message type, uint32 payload length (host
// order; both ends run on this machine), then the payload. The payload of a
// POSTGRESQL_STANDBY_LOGFILE message is the text its postgresqlStandbyBackup_t
// record points at, without the NUL (at most 1023 bytes); no pointer
// crosses the channel. Any other type carries the buffer's bytes.
//
// A started program that ends without sending anything makes the receive
// fail; the caller never waits for a process that is gone.
//
// Knob: "CQxNetwork.Attach_RemoteCommand" (counted) refuses to start the
// command.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qx/error.h"
#include "qx/message.h"

// Message type of the reply to a standby's remote command.
constexpr uint32_t POSTGRESQL_STANDBY_LOGFILE = 0x5E00000D;

// The reply record of POSTGRESQL_STANDBY_LOGFILE: two zero words and the
// NUL-terminated reply text, held in a 1024-byte buffer.
struct postgresqlStandbyBackup_t {
  uint64_t reserved1;
  uint64_t reserved2;
  char* text;
};
static_assert(sizeof(postgresqlStandbyBackup_t) == 24, "postgresqlStandbyBackup_t is 24 bytes");
static_assert(offsetof(postgresqlStandbyBackup_t, reserved1) == 0, "postgresqlStandbyBackup_t layout");
static_assert(offsetof(postgresqlStandbyBackup_t, reserved2) == 8, "postgresqlStandbyBackup_t layout");
static_assert(offsetof(postgresqlStandbyBackup_t, text) == 16, "postgresqlStandbyBackup_t layout");

// Longest reply text a POSTGRESQL_STANDBY_LOGFILE record carries.
constexpr size_t kStandbyReplyTextMax = 1023;

namespace CNSession {
// The remote command: field 2 (tag 2) the program's name, field 3 (tag 6)
// its argument text, field 4 (tag 10) int64 1, field 1 (tag 1) int64 0.
QX_TAGGED_MESSAGE(qxsExecuteRemoteCommandType, 9, 45);
}  // namespace CNSession

// The data of one message: either bytes the caller owns
// (setExternalBuffer; not freed here) or bytes a receive filled (owned).
class qxsDatabuf_v2 {
 public:
  qxsDatabuf_v2() {}
  qxsDatabuf_v2(const qxsDatabuf_v2&) = delete;
  qxsDatabuf_v2& operator=(const qxsDatabuf_v2&) = delete;

  // Points the buffer at `data` (`length` bytes), which the caller keeps
  // alive while the buffer is used.
  void setExternalBuffer(void* data, size_t length);
  // The data: the external bytes, or what the last receive filled (for
  // POSTGRESQL_STANDBY_LOGFILE a postgresqlStandbyBackup_t whose text lives
  // as long as this buffer). Null when empty.
  void* getDataBuffer() { return m_data; }
  size_t getDataLength() const { return m_length; }

 private:
  friend class CQxNetwork;
  void* m_data = nullptr;
  size_t m_length = 0;
  std::vector<char> m_owned;
  postgresqlStandbyBackup_t m_record = {0, 0, nullptr};
  char m_text[kStandbyReplyTextMax + 1] = {0};
};

class CQxNetwork {
 public:
  CQxNetwork() {}
  // Closes the channel; a command started here is waited for up to a few
  // seconds (it ends once it has replied), then left.
  ~CQxNetwork();
  CQxNetwork(const CQxNetwork&) = delete;
  CQxNetwork& operator=(const CQxNetwork&) = delete;

  // Starts `command` on the client whose network host name is `host`.
  // Success once the program runs; an error when no configured client has
  // that host name, the command names no program or has no argument text
  // that splits, the knob refuses, or the program cannot be started. The
  // context, the local client name and the time value are accepted for the
  // callers that pass them; `flag` is set to false.
  CWuError Attach_RemoteCommand(const std::string& host, const CNSession::qxsExecuteRemoteCommandType& command,
                                void* context, const char* localClientName, int timeoutSeconds, bool& flag);
  // Waits for the next message of the channel: its type into *type and its
  // data into `buffer`. `timeoutSeconds` -1 waits as long as the other
  // process runs. An error when there is no channel, the other end closed
  // without a whole message (a started program that ended), the wait ran
  // out, or a reply text is longer than 1023 bytes.
  CWuError ReceiveXDRMessage(uint32_t* type, qxsDatabuf_v2& buffer, void* context, int reserved, int timeoutSeconds,
                             bool& flag);

  // Connects this process to the channel of the remote command that started
  // it ("-qxRemoteChannel <descriptor>" among the arguments). Success when
  // attached; otherwise an error made from ENOTCONN: with the text "not
  // started by a remote command: no caller to attach back to" when the
  // arguments name no channel. The descriptor is closed on exec from then
  // on, so programs this process runs do not hold the channel. `flag` is
  // set to false (no session was resumed).
  CWuError AttachBackToCaller(int argc, char** argv, bool& flag);
  // Sends one message of `type` with the buffer's data (for
  // POSTGRESQL_STANDBY_LOGFILE: the text of the record in the buffer). An
  // error when not attached, the text is longer than 1023 bytes, or the
  // write fails or takes longer than the time value (seconds, 0 = no limit).
  CWuError SendXDRMessage(uint32_t type, qxsDatabuf_v2& buffer, int reserved, int timeoutSeconds, bool& flag);
  // Closes the channel. Success.
  CWuError Disconnect(int reserved, bool& flag);

 private:
  int m_fd = -1;
  pid_t m_started = -1;
};
