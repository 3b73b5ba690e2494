// qxdump --verify after a real backup holds the tree to what the engine is
// meant to store: no item for a socket, a path too long for the header
// stored under a GUID name with its whole path in its metadata, and no item
// for the platform root inside the tree, which the scan leaves out.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "e2e_fixture.h"
#include "qx/platform.h"

namespace {

// Scans `source` into two collect files, backs it up as job `jobId` with two
// streams (a failed job fails the test) and answers what qxdump --verify
// says of it.
qxtest::ProgramRun backUpAndVerify(const std::string& source, uint64_t jobId) {
  const qx::ScanSummary scanned = e2e::scan(source, 2);
  const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(jobId, 2, scanned), 120);
  EXPECT_TRUE(run.exited && run.status == 0) << run.output;
  return qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--verify", std::to_string(jobId), source}, 120);
}

TEST(QxDumpVerify, SocketsAndLongPathsVerifyCleanAfterARealBackup) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  ASSERT_EQ(0, qx::makeDirs(source));
  ASSERT_EQ(0, qx::replaceFile(source + "/plain", "plain contents\n"));
  const int socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socketFd, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string socketPath = source + "/socket";
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(0, bind(socketFd, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
  close(socketFd);
  // Directories of 200-byte names down to paths of more than 1024 bytes.
  std::string deep = source;
  for (char level = '1'; level <= '5'; ++level) deep += "/" + std::string(199, 'd') + level;
  ASSERT_EQ(0, qx::makeDirs(deep));
  const std::string file = deep + "/" + std::string(100, 'f');
  ASSERT_EQ(0, qx::replaceFile(file, "deep contents\n"));
  ASSERT_GE(file.size(), 1024u);

  qxtest::BackupRoot root(2);
  const qxtest::ProgramRun verify = backUpAndVerify(source, 1701);
  EXPECT_TRUE(verify.exited && verify.status == 0) << verify.output;
  EXPECT_NE(std::string::npos, verify.output.find("every entry archived exactly, once")) << verify.output;
  EXPECT_EQ(std::string::npos, verify.output.find("DIFFERS")) << verify.output;
}

// A tree that holds the platform root, as a checkout holds build/var: the
// job writes into the root while it runs, the scan leaves the root out, and
// --verify leaves it out alike.
TEST(QxDumpVerify, TreeHoldingItsPlatformRootVerifiesClean) {
  qxtest::TempDir work;
  const std::string source = work.file("checkout");
  ASSERT_EQ(0, qx::makeDirs(source + "/src"));
  ASSERT_EQ(0, qx::replaceFile(source + "/src/main.cpp", "int main() {}\n"));
  ASSERT_EQ(0, qx::replaceFile(source + "/build/readme", "beside the root\n"));
  // The configured root moved into the tree (the directory goes with `work`).
  qxtest::BackupRoot root(2);
  const std::string inside = source + "/build/var";
  ASSERT_EQ(0, rename(root.path().c_str(), inside.c_str()));
  qx::resetPlatformRootForTests(inside);

  const qxtest::ProgramRun verify = backUpAndVerify(source, 1702);
  EXPECT_TRUE(verify.exited && verify.status == 0) << verify.output;
  // The tree, src, src/main.cpp, build and build/readme.
  EXPECT_NE(std::string::npos, verify.output.find("5 items, 5 of them under " + source + ": every entry archived"))
      << verify.output;
  EXPECT_EQ(std::string::npos, verify.output.find("build/var")) << verify.output;
}

}  // namespace
