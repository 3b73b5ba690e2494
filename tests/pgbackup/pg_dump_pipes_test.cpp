// The named pipes of a dump job belong to the job alone: another account
// that looks for them under the platform root all through a job, to read
// the dump from them or to write into them, opens none, and the dump the
// job archived restores whole.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "archive_reader.h"
#include "backup_job.h"
#include "dump_fixture.h"
#include "pg_job_fixture.h"
#include "pgscan.h"
#include "pgserver.h"

namespace {

const uid_t kOtherUser = 65534;

bool isPipeName(const std::string& name) {
  return name.compare(0, 4, "pipe") == 0 || name.compare(0, 7, "resPipe") == 0;
}

struct Findings {
  long opens = 0;  // opens of a job's pipe that succeeded
  long bytes = 0;  // bytes read from them
};

// One look through the folders under `dir` that the account may enter: each
// pipe of a job it finds is opened without blocking, read to what it holds
// and written into.
void lookThrough(const std::string& dir, int depth, Findings& found) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth < 8) lookThrough(path, depth + 1, found);
      continue;
    }
    if (!S_ISFIFO(st.st_mode) || !isPipeName(name)) continue;
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader >= 0) {
      ++found.opens;
      char buffer[65536];
      ssize_t n;
      while ((n = read(reader, buffer, sizeof buffer)) > 0) found.bytes += n;
      close(reader);
    }
    const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
      ++found.opens;
      static const char kJunk[] = "written by another account";
      if (write(writer, kJunk, sizeof kJunk - 1) < 0) {
      }
      close(writer);
    }
  }
  closedir(d);
}

// Another account looking for the job's pipes under `root` in a process of
// its own, from its start until finish().
class PipeSnooper {
 public:
  explicit PipeSnooper(const std::string& root) {
    if (pipe2(m_stop, O_CLOEXEC) != 0 || pipe2(m_report, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid != 0) {
      close(m_stop[0]);
      close(m_report[1]);
      return;
    }
    close(m_stop[1]);
    close(m_report[0]);
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(10);
    Findings found;
    for (;;) {
      lookThrough(root, 0, found);
      pollfd stop = {m_stop[0], POLLIN, 0};
      if (poll(&stop, 1, 1) != 0) break;
    }
    const std::string text = std::to_string(found.opens) + " " + std::to_string(found.bytes);
    _exit(write(m_report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 11);
  }
  ~PipeSnooper() {
    if (m_pid > 0) finish();
  }

  // Stops the look-out; what it found, as "<opens> <bytes>", or why it
  // could not look.
  std::string finish() {
    if (m_pid <= 0) return "no look-out process";
    close(m_stop[1]);
    std::string text;
    char buffer[64];
    ssize_t n;
    while ((n = read(m_report[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(m_report[0]);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "look-out ended with status " + std::to_string(status);
    return text;
  }

 private:
  pid_t m_pid = -1;
  int m_stop[2] = {-1, -1};
  int m_report[2] = {-1, -1};
};

TEST(PgDumpPipes, AnotherAccountOpensNoPipeOfTheJobAndTheDumpRestoresWhole) {
  QX_REQUIRE_PGSERVER();
  pgbackuptest::ensureSeedDatabase();
  pgbackuptest::PgJobRoot root("", "CollectMetadata = true\nDataBackupStreams = 1\n");
  // A root others may walk through is refused untouched, so the look-out
  // finds the root as every job has it: private.
  const uint64_t jobId = 2801;
  qxtest::PgScanSpec scan;
  scan.jobId = jobId;
  scan.streams = {{"qxseed"}};
  ASSERT_EQ("", qxtest::writePgScanFiles(scan));
  qxtest::JobSpec spec;
  spec.jobId = jobId;
  spec.application = "2:9";
  spec.jobToken = std::to_string(jobId) + ":0:0:0";
  spec.extra = {"-d", "ward_1", "-numcol", "1", "-maxcolnum", "1"};

  PipeSnooper snooper(root.config.root.path());
  const qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec), 300);
  const std::string found = snooper.finish();

  EXPECT_EQ("0 0", found) << "opens of the job's pipes by another account, and bytes it read";
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_EQ("1,1", pgbackuptest::completionStatus(jobId));
  const auto items = qxtest::readJobItems(jobId);
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ("/qxseed", items[0].name);
  EXPECT_EQ(qx::kItemEnd, items[0].endType);
  ASSERT_EQ("", pgbackuptest::restoreInto(items[0].data, "qxseed_piped"));
  EXPECT_EQ(pgbackuptest::tableDigests("qxseed"), pgbackuptest::tableDigests("qxseed_piped"));
}

}  // namespace
