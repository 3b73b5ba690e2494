// The remote-command channel: replies cross it whole and within their
// limit, a command runs as its target client, and a command that ends
// without replying fails the wait instead of hanging it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "kit.h"
#include "qx/network.h"
#include "qx/trusted_program.h"

namespace {

using qxtest::TempRoot;

// Attaches `network` to `fd` as a process started by a remote command does.
CWuError attach(CQxNetwork& network, int fd) {
  // The descriptor travels as text: descriptor 7 gives the argument list merrow, -qxRemoteChannel,
  // 7. The count passed on is 3, leaving out the closing null. The string is a local variable
  // because argv needs writable characters that last through the call.
  std::string descriptor = std::to_string(fd);
  char program[] = "merrow", option[] = "-qxRemoteChannel";
  char* argv[] = {program, option, &descriptor[0], nullptr};
  bool flag = true;
  return network.AttachBackToCaller(3, argv, flag);
}

// Sends one reply holding `text` and returns the send's own error, so a caller can test for
// refusal. The record holds only a pointer to the characters, and the size given is that of the
// record, not of the text. Both the copy and the record therefore have to outlive the send.
CWuError sendText(CQxNetwork& network, const std::string& text) {
  std::string copy = text;
  postgresqlStandbyBackup_t record = {0, 0, &copy[0]};
  qxsDatabuf_v2 data;
  data.setExternalBuffer(&record, sizeof record);
  bool flag = true;
  return network.SendXDRMessage(POSTGRESQL_STANDBY_LOGFILE, data, 0, 5, flag);
}

// Only the arguments differ between tests. Each caller starts them with a space, and they end up
// as the command line of whatever program platform.ini names, /bin/sh included.
CNSession::qxsExecuteRemoteCommandType command(const std::string& arguments) {
  CNSession::qxsExecuteRemoteCommandType message;
  message.setstring(2, 2, "Quellon");
  message.setstring(3, 6, arguments);
  return message;
}

TEST(RemoteCommandChannel, ReplyTextsArriveWholeUpTo1023Characters) {
  const struct {
    size_t length;
    // 1023 and 1024 sit on either side of the limit. Length 0 checks that an empty text arrives as
    // an empty string and not as a null pointer.
    bool sent;
  } cases[] = {{0, true}, {6, true}, {1023, true}, {1024, false}};
  for (const auto& c : cases) {
    int ends[2];
    // Both ends stay in this process, so no command is started. The reply is sent before anything
    // reads, and waits in the socket until the receive below.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
    CQxNetwork caller, started;
    ASSERT_FALSE(attach(caller, ends[0]).IsError());
    ASSERT_FALSE(attach(started, ends[1]).IsError());
    const std::string text(c.length, 'x');
    EXPECT_EQ(!c.sent, sendText(started, text).IsError()) << c.length;
    bool flag = true;
    // Closing the sending end comes before the receive. A reply already sent can still be read
    // afterwards, while in the 1024 case nothing was sent and the close is what ends the caller's
    // wait.
    started.Disconnect(-1, flag);
    uint32_t type = 0;
    qxsDatabuf_v2 reply;
    const CWuError received = caller.ReceiveXDRMessage(&type, reply, nullptr, 0, -1, flag);
    // A refused text must not arrive cut short either: the receive has to fail whenever the send
    // did.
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
  // /bin/true ignores its arguments and exits with success without touching the channel. Starting
  // it therefore works, and only the receive can show that no reply came.
  root.write("platform.ini", "[Platform]\nClientName = here\nRemoteCommandProgram = /bin/true\n");
  CQxNetwork network;
  bool flag = true;
  ASSERT_FALSE(network.Attach_RemoteCommand("here", command(" -j 1 -pgAction 4"), nullptr, "here", 120, flag).IsError());
  uint32_t type = 0;
  qxsDatabuf_v2 reply;
  const CWuError error = network.ReceiveXDRMessage(&type, reply, nullptr, 0, -1, flag);
  EXPECT_TRUE(error.IsError());
  // The errno tells a channel closed by the other side from any other failure of the receive.
  EXPECT_TRUE(FXErrorUtil::IsErrNo(error, ECONNRESET)) << error.AsString();
}

TEST(RemoteCommandChannel, CommandRunsAsItsTargetClient) {
  TempRoot root;
  const std::string out = root.file("machine");
  root.write("platform.ini", "[Platform]\nClientName = here\nRemoteCommandProgram = /bin/sh\n");
  // The client's name and its host name differ on purpose: the command is addressed to
  // there.example, but must see "there" as its machine.
  root.write("config/client_there.ini", "[Client]\nId = 5\nHostName = there.example\n");
  CQxNetwork network;
  bool flag = true;
  // No client has this host name, so the command is refused although /bin/sh could have run it.
  EXPECT_TRUE(network.Attach_RemoteCommand("nowhere.example", command(" -c true"), nullptr, "here", 120, flag)
                  .IsError());
  // The shell takes the quoted part as its script and the trailing sh as $0, so any further
  // argument would only become a positional parameter.
  ASSERT_FALSE(network
                   .Attach_RemoteCommand("there.example",
                                         command(" -c 'echo \"$QX_PHYSICAL_MACHINE\" > " + out + "' sh"), nullptr,
                                         "here", 120, flag)
                   .IsError());
  uint32_t type = 0;
  qxsDatabuf_v2 reply;
  // The shell never replies, so this fails, but it also serves as the wait for the shell to end.
  // Reading the file before it could find nothing written yet.
  EXPECT_TRUE(network.ReceiveXDRMessage(&type, reply, nullptr, 0, -1, flag).IsError());
  EXPECT_EQ("there\n", qxtest::readText(out));
}

// The program serving remote commands runs with this process's rights: one
// in a folder of another account (as the server's account could own) is not
// run, and the command fails at once naming why, as a missing one does.
TEST(RemoteCommandChannel, AProgramAnotherAccountCouldHavePutIsNotRun) {
  TempRoot root;
  qxtest::TempDir dir;
  const std::string theirs = dir.file("theirs");
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  const std::string marker = dir.file("ran");
  const std::string program = theirs + "/serve";
  // Running this would leave the marker behind and then keep the channel busy for 600 seconds, so
  // a wrong start shows in more than one check.
  qxtest::writeText(program, "#!/bin/sh\ntouch '" + marker + "'\nsleep 600\n");
  ASSERT_EQ(0, chmod(program.c_str(), 0755));
  // Only the folder changes hands; the script in it keeps its owner and mode. The refusal must
  // come from looking at the folder as well as the file.
  ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  std::string why;
  // The reason is taken from the check itself and reused in the expected messages, so the test
  // does not fix its wording.
  ASSERT_EQ(-EPERM, qx::checkProgramPath(program, why));
  const struct {
    std::string program;
    int error;
    std::string said;
  } cases[] = {
      {program, EPERM, "the program serving remote commands " + program + " is not run: " + why},
      {dir.file("missing"), ENOENT, "the program serving remote commands " + dir.file("missing") + " is not run: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    root.write("platform.ini", "[Platform]\nClientName = here\nRemoteCommandProgram = " + c.program + "\n");
    CQxNetwork network;
    bool flag = true;
    const auto began = std::chrono::steady_clock::now();
    const CWuError error =
        network.Attach_RemoteCommand("here", command(" -j 1 -pgAction 4"), nullptr, "here", 120, flag);
    // Five seconds is far below both the 120 passed to the call and the script's sleep, so waiting
    // for either would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    ASSERT_TRUE(error.IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(error, c.error)) << error.AsString();
    EXPECT_NE(std::string::npos, error.AsString().find(c.said)) << error.AsString();
    uint32_t type = 0;
    qxsDatabuf_v2 reply;
    // After a failed attach there is no channel, and a receive must report that too.
    EXPECT_TRUE(network.ReceiveXDRMessage(&type, reply, nullptr, 0, 5, flag).IsError());
  }
  EXPECT_TRUE(qxtest::logged(program + " is not run: " + why));
  // A program started by mistake may need a moment to create the marker; checking at once could
  // miss it.
  usleep(200000);
  EXPECT_NE(0, access(marker.c_str(), F_OK)) << "the program ran";
}

}  // namespace
