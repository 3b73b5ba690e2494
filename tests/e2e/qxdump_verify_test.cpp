// qxdump --verify after a real backup holds the tree to what the engine is
// meant to store: no item for a socket, a path too long for the header
// stored under a GUID name with its whole path in its metadata, and no item
// for the platform root inside the tree, which the scan leaves out. It
// names each difference once, never enters a link another account could
// have put on the tree's path, and costs memory and opens that grow with
// neither a file's size nor a folder chain's depth.

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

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
// different), each difference named once (a file of another size is not
// also said to hold other contents, a link once whichever of its targets
// differs), and the summary counts the items of each kind and in all.
TEST(QxDumpVerify, EachDifferenceIsNamedOnceUnderItsKindAndTheSummaryCountsItems) {
  qxtest::TempDir work;
  const std::string source = e2e::realPath(work.path()) + "/tree";
  ASSERT_EQ(0, qx::makeDirs(source + "/folder"));
  for (const char* name : {"same", "content", "size", "removed"})
    ASSERT_EQ(0, qx::replaceFile(source + "/folder/" + name, "four"));
  for (const char* name : {"link", "other-link"}) ASSERT_EQ(0, symlink("same", (source + "/folder/" + name).c_str()));
  qxtest::BackupRoot root(2);
  const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(1703, 2, e2e::scan(source, 2)), 120);
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;
  // Changed afterwards: contents with the same size and time, a size, a
  // file added, one removed, two links led elsewhere (their times kept);
  // the folder's time changes with them.
  struct stat st;
  ASSERT_EQ(0, stat((source + "/folder/content").c_str(), &st));
  const struct timespec kept[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(0, qx::replaceFile(source + "/folder/content", "FOUR"));
  ASSERT_EQ(0, utimensat(AT_FDCWD, (source + "/folder/content").c_str(), kept, 0));
  ASSERT_EQ(0, qx::replaceFile(source + "/folder/size", "four and more"));
  ASSERT_EQ(0, utimensat(AT_FDCWD, (source + "/folder/size").c_str(), kept, 0));
  ASSERT_EQ(0, qx::replaceFile(source + "/folder/added", "new"));
  ASSERT_EQ(0, unlink((source + "/folder/removed").c_str()));
  for (const char* name : {"link", "other-link"}) {
    const std::string link = source + "/folder/" + name;
    struct stat was;
    ASSERT_EQ(0, lstat(link.c_str(), &was));
    const struct timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(0, unlink(link.c_str()));
    ASSERT_EQ(0, symlink("content", link.c_str()));
    ASSERT_EQ(0, utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW));
  }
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
  EXPECT_EQ((std::vector<std::string>{"MISSING", "CONTENT", "SIZE", "LINK", "LINK", "EXTRA", "TIME"}), words)
      << verify.output;
  EXPECT_EQ(0u, verify.output.find("MISSING " + source + "/folder/added: no item\n")) << verify.output;
  EXPECT_NE(std::string::npos, verify.output.find("SIZE " + source + "/folder/size: contents of 4 bytes, file has 13\n"))
      << verify.output;
  EXPECT_NE(std::string::npos,
            verify.output.find("LINK " + source + "/folder/link: link target 'same', link has 'content'\n"))
      << verify.output;
  EXPECT_NE(std::string::npos, verify.output.find(": the archive does not match the tree in 7 items (1 MISSING, 1 "
                                                  "CONTENT, 1 SIZE, 2 LINK, 1 EXTRA, 1 TIME)\n"))
      << verify.output;
}

// The tree's folder is named by a path another account may have changed
// since the backup: a link at its name is named and never entered, and a
// link on the way is followed only where whoever could have put it there
// could go. What a link leads to (a folder only root may read) is neither
// listed nor walked; a link only root could have put on the way is
// followed, as the platform follows one on the way to its root.
TEST(QxDumpVerify, ALinkAnotherAccountCouldHavePutOnTheTreesPathIsNamedNotEntered) {
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  qxtest::TempDir work;
  const std::string top = e2e::realPath(work.path());
  // The account's folder and its tree; beside them a folder only root may
  // read.
  const std::string account = top + "/account", docs = account + "/docs", secret = top + "/secret";
  ASSERT_EQ(0, qx::makeDirs(docs));
  ASSERT_EQ(0, qx::replaceFile(docs + "/letter", "dear\n"));
  ASSERT_EQ(0, qx::makeDirs(secret + "/root-only-folder"));
  ASSERT_EQ(0, qx::replaceFile(secret + "/root-only-name", "x"));
  ASSERT_EQ(0, chmod(secret.c_str(), 0700));
  ASSERT_EQ(0, chown(account.c_str(), nobody->pw_uid, nobody->pw_gid));
  qxtest::BackupRoot root(2);
  const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(1704, 2, e2e::scan(docs, 2)), 120);
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;
  // The account's link, as it would make it: owned by it, in its folder.
  auto accountLink = [&nobody](const std::string& target, const std::string& at) {
    ASSERT_EQ(0, symlink(target.c_str(), at.c_str()));
    ASSERT_EQ(0, lchown(at.c_str(), nobody->pw_uid, nobody->pw_gid));
  };
  const struct {
    const char* what;
    std::function<void()> change;
    std::string named;  // what --verify is given
    int status;
    std::string said;
  } cases[] = {
      {"the account's link at the tree's name, to root's folder",
       [&] {
         ASSERT_EQ(0, rename(docs.c_str(), (docs + ".old").c_str()));
         accountLink(secret, docs);
       },
       docs, 1, "qxdump: cannot read " + docs + ": it is a symbolic link, which the comparison does not follow"},
      {"the account's link at the tree's name, to /",
       [&] {
         ASSERT_EQ(0, rename(docs.c_str(), (docs + ".old").c_str()));
         accountLink("/", docs);
       },
       docs, 1,
       "qxdump: cannot read " + docs + ": it is a symbolic link"},
      {"the account's link on the way, to root's folder", [&] { accountLink(top, account + "/way"); },
       account + "/way/secret", 1,
       "qxdump: cannot read " + account + "/way/secret: a symbolic link on its way could have been put there "
                                                   "by another account, and is not followed"},
      {"root's link on the way, in root's folder", [&] { ASSERT_EQ(0, symlink(account.c_str(), (top + "/rootway").c_str())); },
       top + "/rootway/docs", 0, "job 1704: 2 items, 2 of them under " + docs + ": every entry archived exactly, once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The tree as it was backed up, then the case's change.
    unlink(docs.c_str());
    rename((docs + ".old").c_str(), docs.c_str());
    c.change();
    const qxtest::ProgramRun verify = qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--verify", "1704", c.named}, 60);
    EXPECT_TRUE(verify.exited && verify.status == c.status) << verify.output;
    EXPECT_NE(std::string::npos, verify.output.find(c.said)) << verify.output;
    EXPECT_EQ(std::string::npos, verify.output.find("root-only")) << verify.output;
  }
}

// The verify holds one record of a file's contents at a time, whatever the
// file's size: 64 MiB of data cost it no more memory than the program
// itself takes. Its zeros not sent (a hole) are compared as zeros, without
// reading the file's own hole, and a byte written there since is found.
TEST(QxDumpVerify, ALargeFileIsComparedInBoundedMemory) {
  qxtest::TempDir work;
  const std::string source = e2e::realPath(work.path()) + "/tree", large = source + "/large";
  const off_t data = 64 << 20, hole = 256 << 20;
  ASSERT_EQ(0, qx::makeDirs(source));
  {
    std::string piece(1 << 20, 'x');
    for (size_t i = 0; i < piece.size(); i += 4096) piece[i] = static_cast<char>('a' + i / 4096 % 26);
    const int fd = open(large.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    for (off_t at = 0; at < data; at += static_cast<off_t>(piece.size()))
      ASSERT_EQ(static_cast<ssize_t>(piece.size()), write(fd, piece.data(), piece.size()));
    ASSERT_EQ(4, pwrite(fd, "tail", 4, data + hole));
    close(fd);
  }
  qxtest::BackupRoot root(2);
  const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(1705, 2, e2e::scan(source, 2)), 120);
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const std::string program = qxtest::binDir() + "/qxdump";
    execl(program.c_str(), program.c_str(), "--verify", "1705", source.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage used = {};
  ASSERT_EQ(child, wait4(child, &status, 0, &used));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(used.ru_maxrss, 32 * 1024) << "KiB at the most";

  // A byte in the hole, the file's size and time kept.
  struct stat st;
  ASSERT_EQ(0, stat(large.c_str(), &st));
  const int fd = open(large.c_str(), O_WRONLY);
  ASSERT_EQ(1, pwrite(fd, "!", 1, data + 1000));
  close(fd);
  const struct timespec kept[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, large.c_str(), kept, 0));
  const qxtest::ProgramRun verify = qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--verify", "1705", source}, 120);
  EXPECT_EQ(1, verify.status) << verify.output;
  EXPECT_NE(std::string::npos, verify.output.find("CONTENT " + large + ": data differs from the file's contents at " +
                                                  std::to_string(data + 1000) + "\n"))
      << verify.output;
}

// Items come in the order the scan walked the tree: each folder on the way
// to an item is reached from the one above it, so a chain of folders twice
// as deep costs the verify about twice the opens, not four times.
TEST(QxDumpVerify, AFolderChainTwiceAsDeepCostsAboutTwiceTheOpens) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  qxtest::TempDir work;
  const std::string top = e2e::realPath(work.path());
  qxtest::BackupRoot root(2);
  uint64_t opens[2] = {};
  for (int i = 0; i < 2; ++i) {
    const int depth = 200 * (i + 1);
    const std::string source = top + "/chain" + std::to_string(depth);
    std::string deepest = source;
    for (int level = 0; level < depth; ++level) deepest += "/d";
    ASSERT_EQ(0, qx::makeDirs(deepest));
    ASSERT_EQ(0, qx::replaceFile(deepest + "/file", "bottom\n"));
    const uint64_t job = 1706 + static_cast<uint64_t>(i);
    const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(job, 2, e2e::scan(source, 2)), 120);
    ASSERT_TRUE(run.exited && run.status == 0) << run.output;
    const std::string trace = work.file("trace" + std::to_string(depth));
    const qxtest::ProgramRun verify = qxtest::runProgram(
        "/usr/bin/strace", {"-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace, qxtest::binDir() + "/qxdump",
                            "--verify", std::to_string(job), source},
        120);
    ASSERT_EQ(0, verify.status) << verify.output;
    const std::string traced = qxtest::readText(trace);
    opens[i] = static_cast<uint64_t>(std::count(traced.begin(), traced.end(), '\n'));
  }
  EXPECT_LE(opens[1] * 10, opens[0] * 22) << opens[0] << " opens at depth 200, " << opens[1] << " at 400";
}

}  // namespace
