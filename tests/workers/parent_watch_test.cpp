// Whether a worker's parent is gone: a parent that no longer runs, and a
// pid that runs but is no longer this process's parent, as a parent's pid
// taken again by another process would be.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "ParentWatch.h"
#include "StopPollGate.h"
#include "kit.h"
#include "qx/write_gate.h"

namespace {

// A process id that no longer exists.
pid_t endedProcess() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A process of this test that runs until the object goes: not the parent of
// the test's children.
class RunningProcess {
 public:
  RunningProcess() : m_pid(fork()) {
    if (m_pid == 0) {
      pause();
      _exit(0);
    }
  }
  ~RunningProcess() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid;
};

// The answer of parentGone about the pid `parentPidOf` names, asked in a
// child of this process (each child starts with no parent found gone).
bool goneInChild(const std::function<pid_t()>& parentPidOf) {
  const qxtest::ChildResult run = qxtest::runInChild([&] { return parentGone(parentPidOf()) ? 1 : 0; });
  EXPECT_TRUE(run.exited);
  return run.exited && run.status == 1;
}

int64_t g_now = 0;

}  // namespace

TEST(ParentWatch, ParentIsGoneOnceItEndsOrIsNoLongerThisProcesssParent) {
  const pid_t ended = endedProcess();
  RunningProcess other;
  const struct {
    const char* name;
    std::function<pid_t()> parentPid;
    bool gone;
  } cases[] = {
      {"no parent", [] { return 0; }, false},
      {"its own pid: job code run in the process that stands for its parent", [] { return getpid(); }, false},
      {"its parent, running", [] { return getppid(); }, false},
      {"a pid that no longer runs", [ended] { return ended; }, true},
      {"a running process that is not its parent", [&other] { return other.pid(); }, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.gone, goneInChild(c.parentPid)) << c.name;
}

// A caller on a hot path asks only when its poll is due; a parent once found
// gone stays gone, due or not.
TEST(ParentWatch, PolledAskWaitsForItsIntervalButAParentFoundGoneStaysGone) {
  const pid_t ended = endedProcess();
  const qxtest::ChildResult run = qxtest::runInChild([ended] {
    StopPollGate::setClockForTests([] { return g_now; });
    StopPollGate poll;
    if (!poll.due()) return 1;
    if (parentGone(ended, &poll)) return 2;  // within the interval: not asked
    g_now += StopPollGate::kIntervalNs;
    if (!parentGone(ended, &poll)) return 3;  // due: asked, gone
    return parentGone(ended, &poll) ? 0 : 4;  // within the interval, but gone already
  });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(0, run.status);
}

// The parent a worker serves the job for keeps the process's write gate
// open while it is the worker's parent, and closes it for good once it is
// not; no parent, or the process's own pid, sets no gate.
TEST(ParentWatch, ServedParentKeepsTheWriteGateOpenOnlyWhileItIsTheParent) {
  const pid_t ended = endedProcess();
  const struct {
    const char* name;
    std::function<pid_t()> served;
    bool open;
  } cases[] = {
      {"no parent", [] { return 0; }, true},
      {"its own pid", [] { return getpid(); }, true},
      {"its parent, running", [] { return getppid(); }, true},
      {"a pid that no longer runs", [ended] { return ended; }, false},
  };
  for (const auto& c : cases) {
    const qxtest::ChildResult run = qxtest::runInChild([&] {
      serveParent(c.served());
      const bool open = qx::writeAllowed();
      return open == qx::writeAllowed() && open == !parentGone(c.served()) ? (open ? 1 : 0) : 2;
    });
    EXPECT_TRUE(run.exited) << c.name;
    EXPECT_EQ(c.open ? 1 : 0, run.status) << c.name;
  }
}
