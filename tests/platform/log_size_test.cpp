// The log keeps within a size: past it, the file becomes the log's older
// part and a new one begins, whoever writes; what may not be renamed is not,
// and the log goes on; readers of the last records read across the rename.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backup_job.h"
#include "kit.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/write_gate.h"

using qxtest::TempRoot;

namespace {

constexpr long long kKept = 65536;

// Runs `work` in `count` child processes at once and waits for them.
void inChildren(int count, const std::function<void(int)>& work) {
  std::vector<pid_t> children;
  for (int n = 0; n < count; ++n) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      work(n);
      qx::flushLog();
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

off_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool closedGate() { return false; }

}  // namespace

TEST(PlatformLog, TheLogKeepsWithinItsSizeAndKeepsTheNewestRecordsOfEveryWriter) {
  TempRoot root;
  root.setKnobs("log.keepBytes = " + std::to_string(kKept) + "\n");
  constexpr int kWriters = 4, kRecords = 300;
  const std::string body(600, 'b');
  // Each writes a record a millisecond or so, as a job's processes do.
  inChildren(kWriters, [&](int w) {
    for (int i = 0; i < kRecords; ++i) {
      QX_LOG(1, 0, "%d %d %s", w, i, body.c_str());
      usleep(1000);
    }
  });
  const std::string log = root.file("log/merrow.log"), older = root.file("log/merrow.log.1");
  // About 840 KB written in all: what is kept stays near the size (past it
  // by what the writers wrote while the one that found it renamed it).
  EXPECT_LE(sizeOf(log), 4 * kKept);
  EXPECT_GT(sizeOf(older), 0);
  EXPECT_LE(sizeOf(older), 4 * kKept);
  // Each writer's records kept are its newest, one after another up to its
  // last: only the oldest part was let go (all of a writer's may have gone,
  // written before the others' last ones).
  std::map<int, std::vector<int>> kept;
  size_t longest = 0;  // the longest writer's record, with its line feed
  for (const std::string& line : qxtest::lines(qxtest::readText(older) + qxtest::readText(log))) {
    qx::LogRecord r;
    ASSERT_TRUE(qx::parseLogLine(line, r)) << line.substr(0, 80);
    int w = -1, n = -1;
    if (sscanf(r.message.c_str(), "%d %d", &w, &n) != 2) continue;  // another process's record
    EXPECT_EQ(std::to_string(w) + " " + std::to_string(n) + " " + body, r.message);
    kept[w].push_back(n);
    longest = std::max(longest, line.size() + 1);
  }
  size_t all = 0;
  for (const auto& writer : kept) {
    SCOPED_TRACE(writer.first);
    std::vector<int> sorted = writer.second;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(kRecords - 1, sorted.back());
    for (size_t i = 1; i < sorted.size(); ++i) EXPECT_EQ(sorted[i - 1] + 1, sorted[i]) << "nothing missing";
    all += sorted.size();
  }
  // The older part was at least the size kept when it was renamed.
  ASSERT_GT(longest, 0u);
  EXPECT_GE(all, static_cast<size_t>(kKept) / longest) << "at least the size kept, of records of " << longest
                                                        << " bytes at most";

  // A job's last error, now in the older part, is still its cause for
  // qxdump --job once the log was renamed.
  ASSERT_EQ(0, qx::journal(36, "checkIn", {{"name", "merrowParent_36"}}));
  ASSERT_EQ(0, qx::journal(36, "complete", {{"status", "2"}}));
  QX_LOG(-1, 36, "writing 7.qxa failed: No space left on device");
  struct stat before;
  ASSERT_EQ(0, stat(older.c_str(), &before));
  struct stat now = before;
  for (int i = 0; i < 10000 && now.st_ino == before.st_ino; ++i) {
    QX_LOG(1, 0, "filler %d %s", i, body.c_str());
    ASSERT_EQ(0, stat(older.c_str(), &now));
  }
  ASSERT_NE(before.st_ino, now.st_ino) << "the log was renamed";
  const qxtest::ProgramRun shown = qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--job", "36"}, 60);
  EXPECT_NE(std::string::npos,
            shown.output.find("  cause        the log's last error of the job: writing 7.qxa failed: No space left "
                              "on device ("))
      << shown.output;
}

// Another account's entry at the older part's name is left as it is, and so
// is the log of a process whose write gate is closed: the log goes on
// growing, every record in it.
TEST(PlatformLog, ALogThatMayNotBeRenamedGoesOnWholeAndNothingIsReplaced) {
  const struct {
    const char* name;
    bool theirs;  // another account's file at merrow.log.1, else a closed gate
  } cases[] = {{"another account's older part", true}, {"a closed write gate", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.setKnobs("log.keepBytes = 4096\n");
    const std::string older = root.file("log/merrow.log.1");
    if (c.theirs) {
      root.write("log/merrow.log.1", "theirs\n");
      ASSERT_EQ(0, chown(older.c_str(), 65534, 65534));
    }
    constexpr int kRecords = 200;
    QX_LOG(0, 0, "before the writer");  // its log folder made
    inChildren(1, [&](int) {
      if (!c.theirs) qx::setWriteGate(&closedGate);
      for (int i = 0; i < kRecords; ++i) {
        QX_LOG(1, 0, "record %d %s", i, std::string(200, 'r').c_str());
        usleep(1000);
      }
    });
    int found = 0, refusals = 0;
    for (const std::string& line : qxtest::lines(qxtest::readText(root.file("log/merrow.log")))) {
      qx::LogRecord r;
      ASSERT_TRUE(qx::parseLogLine(line, r)) << line.substr(0, 80);
      found += r.message.compare(0, 7, "record ") == 0;
      refusals += r.message.find("merrow.log.1") != std::string::npos;
    }
    EXPECT_EQ(kRecords, found);
    if (c.theirs) {
      EXPECT_EQ("theirs\n", qxtest::readText(older));
      struct stat st;
      ASSERT_EQ(0, stat(older.c_str(), &st));
      EXPECT_EQ(65534u, st.st_uid);
      // Said, and tried again only once the log has grown as much again.
      EXPECT_GE(refusals, 1);
      EXPECT_LE(refusals, sizeOf(root.file("log/merrow.log")) / 4096 + 1);
    } else {
      EXPECT_EQ(-1, access(older.c_str(), F_OK));
    }
  }
}
