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
#include "run_lock_holder.h"
#include "qx/job_run.h"
#include "qx/journal.h"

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
    qxtest::RunLockHolder holder(jobId);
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
