// Whether a worker's parent is gone (ParentWatch.h).

#include "ParentWatch.h"

#include <signal.h>
#include <unistd.h>

#include "StopPollGate.h"
#include "qx/journal.h"

namespace {

// The parent this process found gone; 0 while none was. A worker has one
// parent, so once set it answers every later ask about that pid.
int32_t m_nParentGonePid = 0;
// The parent the journal gate asks about.
int32_t m_nServedParentPid = 0;

bool servedParentRuns() { return !parentGone(m_nServedParentPid); }

}  // namespace

bool parentGone(int32_t parentPid, StopPollGate* poll) {
  if (parentPid == 0) return false;
  if (parentPid == m_nParentGonePid) return true;
  if (poll != nullptr && !poll->due()) return false;
  if (parentPid == static_cast<int32_t>(getpid())) return false;
  // Signal 0 first, as the worker always asked: a parent that ended but is
  // not reaped yet, or a pid taken again, still answers it, and only the
  // parent the system gives this process tells those apart.
  if (kill(parentPid, 0) == 0 && getppid() == static_cast<pid_t>(parentPid)) return false;
  m_nParentGonePid = parentPid;
  return true;
}

void serveParent(int32_t parentPid) {
  m_nServedParentPid = parentPid;
  qx::setJournalGate(parentPid != 0 ? &servedParentRuns : nullptr);
}
