#pragma once
// Performance measurement: the counter set `PerfCounter` (numbered timing
// counters, off by default), the trace probe `Pacegauge`, the stopwatch
// `CStopWatch`, and the counter report record sent to the job manager.
//
// Knobs (numbers, 0 when absent): "perfCounters = 1" enables the counters of
// every counter set built or bound (initPerfCounters) afterwards;
// "perfCounters.allFiles = 1" also turns on their report flag, so every
// stop, reset and cancel reports the counters "For All The Files".

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class EvEvent;
class EvDebug;

// Base type of a counter: what it measures besides time.
enum CTRBASETYPE {
  CTR_BASE_TIME = 0,  // time and samples
  CTR_BASE_SIZE = 1,  // time, samples and bytes
};

// Totals of one counter.
struct PerfCounterStat {
  double time = 0.0;      // seconds measured
  uint32_t samples = 0;   // completed measurements
  uint64_t size = 0;      // bytes given to the stops
};

// A set of numbered counters. Counting is enabled or not for the whole set;
// while it is not, every operation below does nothing. Statistics
// accumulate for the life of the set.
class PerfCounter {
 public:
  PerfCounter();
  virtual ~PerfCounter() {}
  PerfCounter(const PerfCounter&) = delete;
  PerfCounter& operator=(const PerfCounter&) = delete;

  // Binds the set to the event object whose log its reports go to, and
  // takes the enabled and report flags from the knobs.
  void initPerfCounters(EvEvent* event);
  // Registers counter `index` under `name`.
  void AddPerfCounter(int index, const char* name, CTRBASETYPE type, bool flag);

  bool IsEnabled() const { return m_enabled; }
  void SetEnabled(bool enabled) { m_enabled = enabled; }
  // The report flag: stops, resets and cancels also report the counters.
  bool IsReportForAllFiles() const { return m_reportAllFiles; }
  void SetReportForAllFiles(bool on) { m_reportAllFiles = on; }

  void StartPerfCounter(const char* name, int id) {
    if (m_enabled) startCounter(name, id);
  }
  void StopPerfCounter(const char* name, int id, uint64_t bytes) {
    if (!m_enabled) return;
    stopCounter(name, id, bytes);
    if (m_reportAllFiles) reportCounters(name, kAllFilesLabel, -1);
  }
  void ResetPerfCounter(const char* name, int id) {
    if (!m_enabled) return;
    resetCounter(name, id);
    if (m_reportAllFiles) reportCounters(name, kAllFilesLabel, -1);
  }
  void CancelPerfCounter(const char* name, int id) {
    if (!m_enabled) return;
    cancelCounter(name, id);
    if (m_reportAllFiles) reportCounters(name, kAllFilesLabel, -1);
  }
  // Reports the counters under `label` ("For All The Files" when null).
  void LogPerfCounters(const char* name, const char* label, long long value) {
    if (m_enabled) reportCounters(name, label != nullptr ? label : kAllFilesLabel, value);
  }

  // Per item: logs the counters measured since the last reset (label, item
  // name and size) and starts a new item; totals are kept.
  void ResetPerfCounters(const char* label, const char* itemName, uint64_t itemSize);
  // End of a run: reports the totals under `label` and `text`.
  void StopPerfCounters(const char* label, const char* text, bool, bool, long long value);

  // Totals of counter `index` (zeros for an unknown index).
  PerfCounterStat GetStatTime(int index) const { return totals(index); }
  PerfCounterStat GetStatSize(int index) const { return totals(index); }

  static constexpr const char* kAllFilesLabel = "For All The Files";

 protected:
  // The set's own operations, called by the wrappers above.
  virtual void startCounter(const char* name, int id);
  virtual void stopCounter(const char* name, int id, uint64_t bytes);
  virtual void resetCounter(const char* name, int id);
  virtual void cancelCounter(const char* name, int id);
  virtual void reportCounters(const char* name, const char* label, long long value);

 private:
  struct Counter {
    std::string name;
    CTRBASETYPE type = CTR_BASE_TIME;
    bool flag = false;
    bool running = false;
    uint64_t startNanos = 0;
    PerfCounterStat total;
    PerfCounterStat item;
  };
  PerfCounterStat totals(int index) const;
  void logCounters(const char* name, const char* label, long long value, bool item) const;

  bool m_enabled = false;
  bool m_reportAllFiles = false;
  std::map<int, Counter> m_counters;
};

// A trace probe: records when the code passes numbered points and writes
// the time spent after each point to the log on dump. The caller decides
// when it is on.
class Pacegauge {
 public:
  explicit Pacegauge(const char* name = nullptr);
  // Marks point `point`; the time since the previous mark is counted to the
  // previous point.
  void enter(int point, const char* text);
  // Writes one log line per point (text, passes, seconds), in point order.
  void dump();

 private:
  struct Point {
    std::string text;
    uint32_t passes = 0;
    double seconds = 0.0;
  };
  std::string m_name;
  std::map<int, Point> m_points;
  int m_current = -1;
  uint64_t m_markNanos = 0;
};

// A stopwatch. Each Start begins a new measurement; Time() is the length of
// the last one (up to now while running).
class CStopWatch {
 public:
  explicit CStopWatch(EvDebug* log = nullptr);
  void Start();
  void Stop();
  // Measured seconds: ticks / tick rate; 0 when the rate is 0.
  double Time() const {
    return m_tickRate == 0 ? 0.0 : static_cast<double>(elapsedTicks()) / static_cast<double>(m_tickRate);
  }
  double GetTime() const { return Time(); }

 protected:
  uint64_t elapsedTicks() const;

  bool m_running = false;
  uint64_t m_startTicks = 0;
  uint64_t m_elapsedTicks = 0;
  uint64_t m_tickRate;  // ticks per second
};

// One counter report for the job manager (112 bytes, sent in network byte
// order). Built with every field 0 except the category.
struct _JobPerfCounter {
  _JobPerfCounter();
  uint32_t counterId;
  uint32_t category;
  uint32_t timeStamp;
  uint32_t time;
  uint32_t reserved1;
  uint32_t samples;
  uint32_t reserved2[2];
  char name[64];
  uint64_t size;
  uint32_t reserved3[2];
};
static_assert(sizeof(_JobPerfCounter) == 112, "counter report is 112 bytes");
static_assert(offsetof(_JobPerfCounter, counterId) == 0, "counterId at 0");
static_assert(offsetof(_JobPerfCounter, category) == 4, "category at 4");
static_assert(offsetof(_JobPerfCounter, timeStamp) == 8, "timeStamp at 8");
static_assert(offsetof(_JobPerfCounter, time) == 12, "time at 12");
static_assert(offsetof(_JobPerfCounter, samples) == 20, "samples at 20");
static_assert(offsetof(_JobPerfCounter, name) == 32, "name at 32");
static_assert(offsetof(_JobPerfCounter, size) == 96, "size at 96");

// Delivers counter reports to the job manager.
class QXJobPerfManager {
 public:
  // Converts the numeric fields of a report to network byte order in place.
  static void ConvertToNBO(_JobPerfCounter* record);
  // Hands a report (in network byte order) to the job manager: a "perfCounter"
  // line (id, category, timeStamp, time, samples, size, name) in the journal
  // of the job that `manager` points at (a uint64_t job id, as the archive
  // layer hands it to CUpdatePerfCounter), or of the process's job when it
  // is null. Returns 0, or -errno.
  static int UpdateCounter(void* manager, const _JobPerfCounter* record);
  // UpdateCounter for each of `records`, their lines appended to the
  // journal at once.
  static int UpdateCounters(void* manager, const std::vector<_JobPerfCounter>& records);
};
