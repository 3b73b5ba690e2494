// Whether a worker's parent is gone (ParentWatch.h).

#include "ParentWatch.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "StopPollGate.h"
#include "qx/write_gate.h"

namespace {

// The parent this process found gone; 0 while none was. A worker has one
// parent, so once set it answers every later ask about that pid.
std::atomic<int32_t> m_nParentGonePid{0};
// The parent this process serves its job for (serveParent); 0 for none.
std::atomic<int32_t> m_nServedParentPid{0};
// When the write gate last found the served parent to be this process's
// parent (monotonic nanoseconds; 0: not since it was served).
std::atomic<int64_t> m_nParentSeenNs{0};

// How long the write gate takes a look at the parent for good. A look is a
// system call, which may cost as much as a record's write; a look this old
// leaves no wider gap than the one between any look and the write it
// answers. The monotonic clock goes on while the process is stopped, so
// the first write after a stop always looks again.
constexpr int64_t kParentSeenForNs = 1000 * 1000;

int64_t monotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The write gate of a worker: open while the parent it serves is its parent.
// A parent that ends hands its workers to another process at once, before
// it is reaped, so the parent the system names tells.
bool servedParentRuns() {
  const int32_t served = m_nServedParentPid.load(std::memory_order_relaxed);
  if (served == 0) return true;
  if (served == m_nParentGonePid.load(std::memory_order_relaxed)) return false;
  const int64_t now = monotonicNs();
  const int64_t seen = m_nParentSeenNs.load(std::memory_order_relaxed);
  if (seen != 0 && now - seen < kParentSeenForNs) return true;
  if (getppid() == static_cast<pid_t>(served)) {
    m_nParentSeenNs.store(now, std::memory_order_relaxed);
    return true;
  }
  m_nParentGonePid.store(served, std::memory_order_relaxed);
  return false;
}

}  // namespace

bool parentGone(int32_t parentPid, StopPollGate* poll) {
  if (parentPid == 0) return false;
  if (parentPid == m_nParentGonePid.load(std::memory_order_relaxed)) return true;
  if (poll != nullptr && !poll->due()) return false;
  if (parentPid == static_cast<int32_t>(getpid())) return false;
  // Signal 0 first, as the worker always asked: a parent that ended but is
  // not reaped yet, or a pid taken again, still answers it, and only the
  // parent the system gives this process tells those apart.
  if (kill(parentPid, 0) == 0 && getppid() == static_cast<pid_t>(parentPid)) return false;
  m_nParentGonePid.store(parentPid, std::memory_order_relaxed);
  return true;
}

void serveParent(int32_t parentPid) {
  // Job code run in the process that stands for its parent serves nobody.
  if (parentPid == static_cast<int32_t>(getpid())) parentPid = 0;
  m_nServedParentPid.store(parentPid, std::memory_order_relaxed);
  m_nParentSeenNs.store(0, std::memory_order_relaxed);
  qx::setWriteGate(parentPid != 0 ? &servedParentRuns : nullptr);
}
