// The run lock of a job as a process it refuses sees it: who holds the job.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "kit.h"
#include "qx/job_run.h"
#include "qx/journal.h"

namespace {

// A process that holds the run lock of a job until the object goes.
class Holder {
 public:
  explicit Holder(uint64_t jobId) {
    int taken[2], release[2];
    if (pipe(taken) != 0 || pipe(release) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(taken[0]);
      close(release[1]);
      const char rc = qx::takeJobRunLock(jobId) == 0 ? 0 : 1;
      if (write(taken[1], &rc, 1) != 1) _exit(2);
      char byte;
      while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(taken[1]);
    close(release[0]);
    m_release = release[1];
    char rc = 1;
    m_holds = m_pid > 0 && read(taken[0], &rc, 1) == 1 && rc == 0;
    close(taken[0]);
  }
  ~Holder() {
    if (m_release >= 0) close(m_release);
    if (m_pid > 0) {
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool holds() const { return m_holds; }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_release = -1;
  bool m_holds = false;
};

}  // namespace

// Whatever became of the lock file's name while the job is held (the file
// left as its holder wrote it, removed, replaced by a file naming another
// process, a symbolic link to one or a FIFO), the process refused names the
// holder, which the folder's lock itself tells: at once, with no wait for a
// pid to appear in a file.
TEST(JobRunLock, ARefusalNamesTheHolderFromItsLockAtOnce) {
  enum Change { kNone, kRemoved, kOtherFile, kLink, kFifo };
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"as its holder wrote it", kNone},
      {"removed", kRemoved},
      {"replaced by a file naming another process", kOtherFile},
      {"replaced by a symbolic link to such a file", kLink},
      {"replaced by a FIFO", kFifo},
  };
  uint64_t jobId = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempRoot root;
    ++jobId;
    Holder holder(jobId);
    ASSERT_TRUE(holder.holds());
    const std::string lockPath = qx::jobDirectory(jobId) + "/run.lock";
    const std::string planted = root.file("planted");
    qxtest::writeText(planted, "1\n");
    if (c.change != kNone) {
      ASSERT_EQ(0, unlink(lockPath.c_str()));
    }
    if (c.change == kOtherFile) qxtest::writeText(lockPath, "1\n");
    if (c.change == kLink) {
      ASSERT_EQ(0, symlink(planted.c_str(), lockPath.c_str()));
    }
    if (c.change == kFifo) {
      ASSERT_EQ(0, mkfifo(lockPath.c_str(), 0644));
    }

    qx::JobRunRefusal why;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-EBUSY, qx::takeJobRunLock(jobId, &why));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(holder.pid(), why.holder);
    // A few calls; a wait for the file would take a second by itself.
    EXPECT_LT(took.count(), 1.0);
  }
}
