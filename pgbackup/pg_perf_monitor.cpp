// The timing monitor of the PostgreSQL table-level index.

#include "PgPerfMonitor.h"

#include <unistd.h>

#include "qx/files.h"
#include "qx/log.h"

namespace PGPERFMONITOR {

namespace {
// Accumulates elapsed seconds and call counts in stopwatches kept by name in one shared map.
// StartMyTimer creates or reuses the entry of a name, StopMyTimer adds the elapsed time to it, and
// logSummary logs the totals in name order.
const char* const kOffMarker = "/tmp/turnPGPerfOff";
constexpr int kUndecided = 999;
}  // namespace

int monitorOn = kUndecided;

PGTimer::PGTimer() : m_watch(nullptr), m_totalSecs(0.0), m_calls(0) {}

PGTimer::~PGTimer() {}

void PGTimer::start() { m_watch.Start(); }

double PGTimer::stop() {
  m_watch.Stop();
  m_totalSecs += m_watch.GetTime();
  // Hands back the accumulated total of this timer, not the latest reading.
  return m_totalSecs;
}

std::map<std::string, PGTimer>& PGTimer::getTimerMap() {
  // Built on first use, so it is ready even for a caller that runs during static initialisation.
  static std::map<std::string, PGTimer> namedTimers;
  return namedTimers;
}

void PGTimer::StartMyTimer(std::string name) {
  // Whoever put the marker there, it only turns the timing off.
  if (monitorOn == kUndecided && access_utf(kOffMarker, F_OK) == 0) {
    monitorOn = 0;
    return;
  }
  PGTimer& timer = getTimerMap()[name];
  timer.m_name = name;
  timer.start();
  ++timer.m_calls;
}

double PGTimer::StopMyTimer(std::string name) {
  std::map<std::string, PGTimer>& timers = getTimerMap();
  const auto it = timers.find(name);
  // A name that was never started yields 0.0, and find adds no entry for it.
  return it == timers.end() ? 0.0 : it->second.stop();
}

void PGTimer::logSummary() {
  const int64_t jobId = EvDebug::getJobId();
  QX_LOG(0, jobId, "Function/query   #of calls  Elapsed Time(sec)");
  for (const auto& entry : getTimerMap())
    QX_LOG(0, jobId, "%s   %ld  %f", entry.first.c_str(), entry.second.m_calls, entry.second.m_totalSecs);
}

void PGTimer::resetForTests() {
  getTimerMap().clear();
  monitorOn = kUndecided;
}

}  // namespace PGPERFMONITOR
