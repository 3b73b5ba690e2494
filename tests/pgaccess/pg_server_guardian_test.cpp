// The throwaway server of a test process outlives no test process, however
// it dies.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "pgserver.h"
#include "qx/read_stream.h"

namespace {

// The parent process id of `pid` and its state letter; false when it is gone.
bool processStat(pid_t pid, pid_t& parent, char& state) {
  qx::ReadStream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return false;
  state = text[close + 2];
  parent = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
  return true;
}

bool running(pid_t pid) {
  pid_t parent = 0;
  char state = 0;
  return processStat(pid, parent, state) && state != 'Z' && state != 'X';
}

// `root` and every process descended from it.
std::set<pid_t> processTree(pid_t root) {
  std::set<pid_t> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    DIR* d = opendir("/proc");
    if (d == nullptr) break;
    while (struct dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      pid_t parent = 0;
      char state = 0;
      if (pid <= 0 || tree.count(pid) != 0 || !processStat(pid, parent, state)) continue;
      if (tree.count(parent) != 0) grew = tree.insert(pid).second || grew;
    }
    closedir(d);
  }
  return tree;
}

// Killed as CTest's time-out kills a test: SIGKILL to the test process and
// to every process descended from it. The guardian stops the server and
// removes its directory.
TEST(PgServerGuardian, NoServerOutlivesATestProcessKilledWithItsDescendants) {
  QX_REQUIRE_PGSERVER();
  int report[2];
  ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    close(report[0]);
    std::string problem;
    std::unique_ptr<qxtest::PgServer> server = qxtest::pgStartOwnServer(problem);
    const std::string text = server ? server->baseDir : "no server: " + problem;
    if (write(report[1], text.data(), text.size()) < 0) _exit(1);
    close(report[1]);
    for (;;) pause();
  }
  close(report[1]);
  std::string baseDir;
  char buf[4096];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    baseDir.append(buf, static_cast<size_t>(n));
  }
  close(report[0]);
  qx::ReadStream pidFile(baseDir + "/data/postmaster.pid");
  pid_t postmaster = 0;
  pidFile >> postmaster;
  const bool serverRan = postmaster > 0 && running(postmaster);

  for (int round = 0; round < 3; ++round)
    for (const pid_t pid : processTree(test)) kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(test, waitpid(test, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(serverRan) << baseDir;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st;
  while ((running(postmaster) || stat(baseDir.c_str(), &st) == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool left = running(postmaster);
  EXPECT_FALSE(left) << "the server of the killed test process still runs, pid " << postmaster;
  EXPECT_NE(0, stat(baseDir.c_str(), &st)) << baseDir << " is left";
  if (left) {
    kill(postmaster, SIGKILL);
    qxtest::removeTree(baseDir);
  }
}

}  // namespace
