// Performance counters, trace probe, stopwatch and counter reports.

#include "qx/perf.h"

#include <arpa/inet.h>
#include <endian.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "qx/event.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"

namespace {

// Times work on the monotonic clock, so changes to the wall clock do not disturb the measurements,
// and writes the results to the debug log or the job's journal. A counter gathers intervals
// between a start and a stop under an integer id, keeping one sum for the whole run and one for
// the current item; closing an item logs and clears only the latter. The gauge instead charges
// time to whichever point was entered last, and the stopwatch holds a single interval. Counter
// records take a separate path: they are put into network byte order first, then turned back into
// host numbers as journal text.
uint64_t nowNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

PerfCounter::PerfCounter() {
  m_enabled = qx::knob::number("perfCounters", 0) != 0;
  m_reportAllFiles = qx::knob::number("perfCounters.allFiles", 0) != 0;
}

void PerfCounter::initPerfCounters(EvEvent*) {
  m_enabled = qx::knob::number("perfCounters", 0) != 0;
  m_reportAllFiles = qx::knob::number("perfCounters.allFiles", 0) != 0;
}

void PerfCounter::AddPerfCounter(int index, const char* name, CTRBASETYPE type, bool flag) {
  Counter& counter = m_counters[index];
  counter.name = name ? name : "";
  counter.type = type;
  counter.flag = flag;
}

// Starting an id that was never added creates a counter with an empty name. Starting one already
// running moves its start, so the time since the earlier start is lost.
void PerfCounter::startCounter(const char*, int id) {
  Counter& counter = m_counters[id];
  counter.running = true;
  counter.startNanos = nowNanos();
}

void PerfCounter::stopCounter(const char*, int id, uint64_t bytes) {
  auto it = m_counters.find(id);
  if (it == m_counters.end() || !it->second.running) return;  // a stop without a start measures nothing
  Counter& counter = it->second;
  double seconds = static_cast<double>(nowNanos() - counter.startNanos) / 1e9;
  counter.running = false;
  // The interval goes into both sums, since the item's is cleared between items. A start at
  // 2000000000 ns and a stop at 3500000000 ns add 1.5 seconds and one sample to each.
  for (PerfCounterStat* stat : {&counter.total, &counter.item}) {
    stat->time += seconds;
    stat->samples += 1;
    stat->size += bytes;
  }
}

// Drops the interval under way and the item's sum; the total keeps what earlier stops added.
void PerfCounter::resetCounter(const char*, int id) {
  auto it = m_counters.find(id);
  if (it == m_counters.end()) return;
  it->second.running = false;
  it->second.item = PerfCounterStat();
}

void PerfCounter::cancelCounter(const char*, int id) {
  auto it = m_counters.find(id);
  if (it != m_counters.end()) it->second.running = false;
}

void PerfCounter::reportCounters(const char* name, const char* label, long long value) {
  logCounters(name, label, value, false);
}

void PerfCounter::logCounters(const char* name, const char* label, long long value,
                              bool item) const {
  EvDebug log;
  for (const auto& entry : m_counters) {
    const PerfCounterStat& stat = item ? entry.second.item : entry.second.total;
    if (stat.samples == 0) continue;
    log.DebugLvl(name ? name : "PerfCounter", 1,
                 "%s: counter [%d] [%s] time [%.6f] samples [%u] size [%llu] value [%lld]",
                 label ? label : "", entry.first, entry.second.name.c_str(), stat.time,
                 stat.samples, static_cast<unsigned long long>(stat.size), value);
  }
}

void PerfCounter::ResetPerfCounters(const char* label, const char* itemName, uint64_t itemSize) {
  if (!m_enabled) return;
  bool measured = false;
  for (const auto& entry : m_counters) measured = measured || entry.second.item.samples != 0;
  if (measured) {
    EvDebug().DebugLvl(label ? label : "PerfCounter", 1, "item [%s] size [%llu]",
                       itemName ? itemName : "", static_cast<unsigned long long>(itemSize));
    logCounters(label, itemName, -1, true);
  }
  // An interval still open here is dropped, not carried into the next item: its later stop finds
  // the counter not running and adds nothing.
  for (auto& entry : m_counters) {
    entry.second.item = PerfCounterStat();
    entry.second.running = false;
  }
}

void PerfCounter::StopPerfCounters(const char* label, const char* text, bool, bool,
                                   long long value) {
  if (!m_enabled) return;
  // Intervals not yet stopped are left out of the totals logged next.
  for (auto& entry : m_counters) entry.second.running = false;
  logCounters(label, text, value, false);
}

PerfCounterStat PerfCounter::totals(int index) const {
  auto it = m_counters.find(index);
  return it == m_counters.end() ? PerfCounterStat() : it->second.total;
}

Pacegauge::Pacegauge(const char* name) : m_name(name ? name : "") {}

void Pacegauge::enter(int point, const char* text) {
  uint64_t now = nowNanos();
  // The time since the last entry belongs to the point being left; a negative current point means
  // there is none. Entering 1 at 0 s, 2 at 3 s and 1 again at 5 s gives point 1 two passes and 3
  // s, point 2 one pass and 2 s.
  if (m_current >= 0) m_points[m_current].seconds += static_cast<double>(now - m_markNanos) / 1e9;
  Point& entered = m_points[point];
  if (text != nullptr) entered.text = text;
  entered.passes += 1;
  m_current = point;
  m_markNanos = now;
}

// Time spent in the current point since its last entry is not included, though that pass is
// counted.
void Pacegauge::dump() {
  EvDebug log;
  for (const auto& entry : m_points) {
    log.DebugLvl("Pacegauge", 0, "%s point [%d] [%s] passes [%u] time [%.6f]", m_name.c_str(),
                 entry.first, entry.second.text.c_str(), entry.second.passes,
                 entry.second.seconds);
  }
}

// One tick is one nanosecond, hence the rate.
CStopWatch::CStopWatch(EvDebug*) : m_tickRate(1000000000ULL) {}

void CStopWatch::Start() {
  m_running = true;
  m_startTicks = nowNanos();
  m_elapsedTicks = 0;
}

void CStopWatch::Stop() {
  if (!m_running) return;
  m_elapsedTicks = nowNanos() - m_startTicks;
  m_running = false;
}

uint64_t CStopWatch::elapsedTicks() const {
  return m_running ? nowNanos() - m_startTicks : m_elapsedTicks;
}

_JobPerfCounter::_JobPerfCounter() {
  // Clears padding and the name too, so the members must stay plain data; the category is set
  // afterwards or it would be wiped.
  memset(this, 0, sizeof *this);
  category = 10000;
}

// Converts in place, so call it once per record: on a little-endian machine a second call swaps
// the numbers back.
void QXJobPerfManager::ConvertToNBO(_JobPerfCounter* record) {
  if (record == nullptr) return;
  record->counterId = htonl(record->counterId);
  record->category = htonl(record->category);
  record->timeStamp = htonl(record->timeStamp);
  record->time = htonl(record->time);
  record->samples = htonl(record->samples);
  record->size = htobe64(record->size);
}

namespace {

// Expects a record already in network order. On a little-endian machine an unconverted id of 1
// would be journaled as 16777216.
qx::JournalEntry counterLine(const _JobPerfCounter& record) {
  // The extra byte ends a name that fills its whole array without a terminator.
  char name[sizeof record.name + 1];
  memcpy(name, record.name, sizeof record.name);
  name[sizeof record.name] = '\0';
  return {"perfCounter",
          {{"id", std::to_string(ntohl(record.counterId))},
           {"category", std::to_string(ntohl(record.category))},
           {"timeStamp", std::to_string(ntohl(record.timeStamp))},
           {"time", std::to_string(ntohl(record.time))},
           {"samples", std::to_string(ntohl(record.samples))},
           {"size", std::to_string(be64toh(record.size))},
           {"name", name}}};
}

// A non-null manager must point at a 64-bit job id, which is read directly; null selects the
// current job.
uint64_t counterJob(void* manager) {
  return manager != nullptr ? *static_cast<const uint64_t*>(manager) : static_cast<uint64_t>(EvDebug::getJobId());
}

}  // namespace

int QXJobPerfManager::UpdateCounter(void* manager, const _JobPerfCounter* record) {
  if (record == nullptr) return -EINVAL;
  return qx::journalAll(counterJob(manager), {counterLine(*record)});
}

// All records go to the journal in one call, under one job id.
int QXJobPerfManager::UpdateCounters(void* manager, const std::vector<_JobPerfCounter>& records) {
  std::vector<qx::JournalEntry> lines;
  lines.reserve(records.size());
  for (const _JobPerfCounter& record : records) lines.push_back(counterLine(record));
  return qx::journalAll(counterJob(manager), lines);
}
