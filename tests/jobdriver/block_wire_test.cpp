// The argument block crosses from a parent to a worker as raw bytes: a
// process started with exec reads exactly the bytes written, including text
// fields that were cut to fit.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "job_fixture.h"
#include "qx/files.h"

namespace {

constexpr const char* kEchoFdVariable = "MERROW_TEST_BLOCK_ECHO_FD";

// In a process started by the test below (and only there): reads one
// argument block into a job driver, as a worker does, writes it back and
// ends the process (status 0 when both transfers were whole) before any test
// runs. Elsewhere it does nothing.
const bool g_echoPeerRan = [] {
  const char* fdText = getenv(kEchoFdVariable);
  if (fdText == nullptr) return false;
  int fd = atoi(fdText);
  MerrowBase job;
  const int size = static_cast<int>(sizeof job.bkArgs);
  bool whole = readAll(fd, &job.bkArgs, sizeof job.bkArgs, QX_TRANSFER_WAIT) == size &&
               writeAll(fd, &job.bkArgs, sizeof job.bkArgs, QX_TRANSFER_WAIT) == size;
  _exit(whole ? 0 : 1);
}();

}  // namespace

TEST(ArgumentBlock, ExecedProcessReadsTheBlockByteForByte) {
  jobtest::JobRoot root;
  MerrowBase job;
  const std::string longText(400, 'v');
  ASSERT_EQ(0, jobtest::parse(job, {"-parent", "1", "-a", "2:33", "-j", "4400000001", "-t", "2", "-numstreams", "3",
                                    "-o", "77", "-c", "12", "-vm", longText, "-d", longText, "-snapJID", longText,
                                    "-rpJId", longText, "-jt", longText, "-snaptape", "-MntDetails", "-readDisk"}));
  snprintf(job.bkArgs.hiveMarkGUID, sizeof job.bkArgs.hiveMarkGUID, "%s", "2F1C-GUID");
  job.bkArgs.scFiles = 1;

  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pair[0]);
    setenv(kEchoFdVariable, std::to_string(pair[1]).c_str(), 1);
    const char* argv[] = {"/proc/self/exe", nullptr};
    execv("/proc/self/exe", const_cast<char* const*>(argv));
    _exit(127);
  }
  close(pair[1]);
  ASSERT_EQ(static_cast<int>(sizeof job.bkArgs), writeAll(pair[0], &job.bkArgs, sizeof job.bkArgs, QX_TRANSFER_WAIT));
  plfsBackupArgs echoed;
  memset(&echoed, 0xA5, sizeof echoed);
  ASSERT_EQ(static_cast<int>(sizeof echoed), readAll(pair[0], &echoed, sizeof echoed, QX_TRANSFER_WAIT));
  close(pair[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));

  EXPECT_EQ(0, memcmp(&job.bkArgs, &echoed, sizeof echoed));
  // The cut texts arrive terminated inside their fields.
  EXPECT_EQ(258u, strnlen(echoed.vmName, sizeof echoed.vmName));
  EXPECT_EQ(256u, strnlen(echoed.clientHostName, sizeof echoed.clientHostName));
  EXPECT_EQ(31u, strnlen(echoed.snapJID, sizeof echoed.snapJID));
  EXPECT_EQ(31u, strnlen(echoed.rpJobId, sizeof echoed.rpJobId));
  EXPECT_EQ(63u, strnlen(echoed.jobToken, sizeof echoed.jobToken));
  EXPECT_EQ(4400000001LL, echoed.jobId);
  EXPECT_EQ(77, echoed.restartOffset);
  EXPECT_STREQ("2F1C-GUID", echoed.hiveMarkGUID);
}
