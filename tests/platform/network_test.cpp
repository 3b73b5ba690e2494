// The remote-command channel: replies cross it whole and within their
// limit, a command runs as its target client, and a command that ends
// without replying fails the wait instead of hanging it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kit.h"
#include "qx/network.h"

namespace {

using qxtest::TempRoot;

// Attaches `network` to `fd` as a process started by a remote command does.
CWuError attach(CQxNetwork& network, int fd) {
  std::string descriptor = std::to_string(fd);
  char program[] = "merrow", option[] = "-qxRemoteChannel";
  char* argv[] = {program, option, &descriptor[0], nullptr};
  bool flag = true;
  return network.AttachBackToCaller(3, argv, flag);
}

CWuError sendText(CQxNetwork& network, const std::string& text) {
  std::string copy = text;
  postgresqlStandbyBackup_t record = {0, 0, &copy[0]};
  qxsDatabuf_v2 data;
  data.setExternalBuffer(&record, sizeof record);
  bool flag = true;
  return network.SendXDRMessage(POSTGRESQL_STANDBY_LOGFILE, data, 0, 5, flag);
}

CNSession::qxsExecuteRemoteCommandType command(const std::string& arguments) {
  CNSession::qxsExecuteRemoteCommandType message;
  message.setstring(2, 2, "Quellon");
  message.setstring(3, 6, arguments);
  return message;
}

TEST(RemoteCommandChannel, ReplyTextsArriveWholeUpTo1023Characters) {
  const struct {
    size_t length;
    bool sent;
  } cases[] = {{0, true}, {6, true}, {1023, true}, {1024, false}};
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
    CQxNetwork caller, started;
    ASSERT_FALSE(attach(caller, ends[0]).IsError());
    ASSERT_FALSE(attach(started, ends[1]).IsError());
    const std::string text(c.length, 'x');
    EXPECT_EQ(!c.sent, sendText(started, text).IsError()) << c.length;
    bool flag = true;
    started.Disconnect(-1, flag);
    uint32_t type = 0;
    qxsDatabuf_v2 reply;
    const CWuError received = caller.ReceiveXDRMessage(&type, reply, nullptr, 0, -1, flag);
    ASSERT_EQ(!c.sent, received.IsError()) << c.length;
    if (!c.sent) continue;
    EXPECT_EQ(POSTGRESQL_STANDBY_LOGFILE, type);
    const auto* record = static_cast<const postgresqlStandbyBackup_t*>(reply.getDataBuffer());
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(text, std::string(record->text)) << c.length;
  }
}

TEST(RemoteCommandChannel, CommandEndingWithoutReplyFailsTheWait) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nClientName = here\nRemoteCommandProgram = /bin/true\n");
  CQxNetwork network;
  bool flag = true;
  ASSERT_FALSE(network.Attach_RemoteCommand("here", command(" -j 1 -pgAction 4"), nullptr, "here", 120, flag).IsError());
  uint32_t type = 0;
  qxsDatabuf_v2 reply;
  const CWuError error = network.ReceiveXDRMessage(&type, reply, nullptr, 0, -1, flag);
  EXPECT_TRUE(error.IsError());
  EXPECT_TRUE(FXErrorUtil::IsErrNo(error, ECONNRESET)) << error.AsString();
}

TEST(RemoteCommandChannel, CommandRunsAsItsTargetClient) {
  TempRoot root;
  const std::string out = root.file("machine");
  root.write("platform.ini", "[Platform]\nClientName = here\nRemoteCommandProgram = /bin/sh\n");
  root.write("config/client_there.ini", "[Client]\nId = 5\nHostName = there.example\n");
  CQxNetwork network;
  bool flag = true;
  EXPECT_TRUE(network.Attach_RemoteCommand("nowhere.example", command(" -c true"), nullptr, "here", 120, flag)
                  .IsError());
  ASSERT_FALSE(network
                   .Attach_RemoteCommand("there.example",
                                         command(" -c 'echo \"$QX_PHYSICAL_MACHINE\" > " + out + "' sh"), nullptr,
                                         "here", 120, flag)
                   .IsError());
  uint32_t type = 0;
  qxsDatabuf_v2 reply;
  EXPECT_TRUE(network.ReceiveXDRMessage(&type, reply, nullptr, 0, -1, flag).IsError());
  EXPECT_EQ("there\n", qxtest::readText(out));
}

}  // namespace
