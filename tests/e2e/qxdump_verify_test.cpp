// qxdump --verify after a real backup holds the tree to what the engine is
// meant to store: no item for a socket, a path too long for the header
// stored under a GUID name with its whole path in its metadata, and no item
// for the platform root inside the tree, which the scan leaves out.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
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
  EXPECT_EQ(std::string::npos, verify.output.find("the archive does not match")) << verify.output;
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

// A tree that changed after its backup: each finding under the word of its
// kind, the weightiest kinds first (what is lost before what only looks
// different), and the count of each kind in the summary.
TEST(QxDumpVerify, FindingsComeUnderTheirKindsWeightiestFirstWithTheirCounts) {
  qxtest::TempDir work;
  const std::string source = e2e::realPath(work.path()) + "/tree";
  ASSERT_EQ(0, qx::makeDirs(source + "/folder"));
  for (const char* name : {"same", "content", "size", "removed"})
    ASSERT_EQ(0, qx::replaceFile(source + "/folder/" + name, "four"));
  qxtest::BackupRoot root(2);
  const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(1703, 2, e2e::scan(source, 2)), 120);
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;
  // Changed afterwards: contents with the same size and time, a size, a
  // file added, one removed; the folder's time changes with them.
  struct stat st;
  ASSERT_EQ(0, stat((source + "/folder/content").c_str(), &st));
  ASSERT_EQ(0, qx::replaceFile(source + "/folder/content", "FOUR"));
  const struct timespec kept[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (source + "/folder/content").c_str(), kept, 0));
  ASSERT_EQ(0, qx::replaceFile(source + "/folder/size", "four and more"));
  ASSERT_EQ(0, utimensat(AT_FDCWD, (source + "/folder/size").c_str(), kept, 0));
  ASSERT_EQ(0, qx::replaceFile(source + "/folder/added", "new"));
  ASSERT_EQ(0, unlink((source + "/folder/removed").c_str()));
  const struct timespec later[2] = {{st.st_mtim.tv_sec + 10, 0}, {st.st_mtim.tv_sec + 10, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (source + "/folder").c_str(), later, 0));

  const qxtest::ProgramRun verify =
      qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--verify", "1703", source}, 120);
  EXPECT_EQ(1, verify.status) << verify.output;
  std::vector<std::string> words;
  for (size_t at = 0; at < verify.output.size();) {
    const size_t end = verify.output.find('\n', at);
    const std::string line = verify.output.substr(at, end - at);
    if (!line.empty() && isupper(static_cast<unsigned char>(line[0]))) words.push_back(line.substr(0, line.find(' ')));
    at = end == std::string::npos ? end : end + 1;
  }
  EXPECT_EQ((std::vector<std::string>{"MISSING", "CONTENT", "SIZE", "SIZE", "EXTRA", "TIME"}), words) << verify.output;
  EXPECT_EQ(0u, verify.output.find("MISSING " + source + "/folder/added: no item\n")) << verify.output;
  EXPECT_NE(std::string::npos,
            verify.output.find(": the archive does not match the tree (1 MISSING, 1 CONTENT, 2 SIZE, 1 EXTRA, 1 TIME)\n"))
      << verify.output;
}

}  // namespace
