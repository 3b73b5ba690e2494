#pragma once
// The process log: one text file for every process of the platform,
// "<root>/log/merrow.log", one line per record, and the part of it before
// it last grew past 64 MiB in "merrow.log.1". Each process keeps the file
// open in append mode and adds whole lines only, one write at a time, so
// the records of a parent and its workers never interleave. A file removed
// or renamed away is followed by a new one within half a second.
//
// When records are written: errors and records of level 0 and 1 at once.
// Detail records (level 2 and above) may wait in a buffer of the process
// and go out, in the process's order, with the next record of level 1 or
// below, when 32 KiB wait, once the oldest waiting one is 100 ms old (also
// while the process blocks: a thread of the process writes them then), on
// flushLog(), before the process forks (a child starts with none), at
// exit() and when the root changes. A process that ends through _exit calls
// flushLog() first; one killed by a signal loses at most the detail records
// it made in the last 100 ms or so.
//
// The log's descriptor is close-on-exec and sits away from the low numbers
// a process moves its own descriptors to: on 512 or the first free number
// above, or, under a lower limit on open files, on a free number near the
// top of that limit.
//
// Line layout, tab separated:
//   pid, local time ("YYYY-MM-DD HH:MM:SS.mmm"), job id (0 when none),
//   process name, level, function, source line, message
// Tabs, line feeds and backslashes inside the function or the message are
// written as \t, \n and \\. Line feeds that end a message are not written:
// the record's own line feed ends it.
//
// The log level of every process comes from "<root>/platform.ini", section
// [Platform], value LogLevel, read once per process; 1 when absent. A record is
// written when its level is at most the log level. Levels: -1 error, 0, 1,
// 2, 3, 5, 7 (higher = more detail).

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

// A sink of log records.
class CLogWriterInterface {
 public:
  virtual ~CLogWriterInterface() {}

  // The current log level. Callers ask it first and call write only when it
  // is at least the level of their line.
  virtual int getLevel() = 0;
  // Changes the log level of this process.
  virtual void setLevel(int level) = 0;

  // The debug mask of this process: a bit set selecting extra debug
  // categories, 0 (none) until set. Every record goes to the one log file
  // whatever the mask; the mask is kept so callers can apply and ask it.
  virtual unsigned long getDebugMask() { return m_debugMask; }
  virtual void setDebugMask(unsigned long mask) { m_debugMask = mask; }

  // Writes one record: level, function signature, source line, job id (or
  // 0), a reserved 0, then a printf format and its arguments. A record above
  // the current level is dropped.
  void write(int level, const char* function, int line, int64_t jobId, int reserved,
             const char* format, ...) __attribute__((format(printf, 7, 8)));
  virtual void vwrite(int level, const char* function, int line, int64_t jobId, int reserved,
                      const char* format, va_list args) = 0;

 private:
  unsigned long m_debugMask = 0;
};

// The process-wide log writer; set up when the platform loads, writing to
// the shared log file.
extern boost::shared_ptr<CLogWriterInterface> g_ptrLogWriter;

namespace qx {
namespace detail {
// The level of g_ptrLogWriter once it is known (read or set), so a line it
// drops costs one load where it is logged; kLogLevelUnknown before.
constexpr int kLogLevelUnknown = -1000;
extern std::atomic<int> g_knownLogLevel;
// Whether the writer's level admits a line of `level` (asks the writer).
bool logLevelAdmits(int level);
}  // namespace detail
}  // namespace qx

// Logs one line through g_ptrLogWriter when its level admits it: asks the
// level first, so the arguments are not formatted for a dropped line.
//   QX_LOG(level, jobId, format, args...)
#define QX_LOG(level, jobId, ...)                                                                       \
  do {                                                                                                 \
    const int qxLogLevel_ = qx::detail::g_knownLogLevel.load(std::memory_order_relaxed);               \
    if (qxLogLevel_ != qx::detail::kLogLevelUnknown ? qxLogLevel_ >= (level)                           \
                                                    : qx::detail::logLevelAdmits(level)) {             \
      if (CLogWriterInterface* qxLogWriter_ = g_ptrLogWriter.get())                                    \
        qxLogWriter_->write((level), __PRETTY_FUNCTION__, __LINE__, (jobId), 0, __VA_ARGS__);          \
    }                                                                                                  \
  } while (0)

// Selects the debug file of a debug log. There is one log file here, so it
// carries nothing; it exists for the callers that build a log on one.
class EvDebugFileInstance {};

// The debug log of a job: writes to the same file as g_ptrLogWriter, tagged
// with the caller's text (usually its function name) and the process's job
// id. The debug level and the job id are the process's: setting them through
// one object sets them for all.
class EvDebug {
 public:
  EvDebug() {}
  explicit EvDebug(const EvDebugFileInstance&) {}
  explicit EvDebug(const EvDebugFileInstance*) {}
  virtual ~EvDebug() {}

  // A line at level 1.
  void Debug(const char* tag, const char* format, ...) const
      __attribute__((format(printf, 3, 4)));
  // A line at the given level.
  void DebugLvl(const char* tag, int level, const char* format, ...) const
      __attribute__((format(printf, 4, 5)));
  // An error line (level -1, always written).
  void Error(const char* tag, const char* format, ...) const
      __attribute__((format(printf, 3, 4)));

  // The process's log level (that of g_ptrLogWriter); 0 without a writer.
  static int getDebugLevel();
  static void setDebugLevel(int level);

  // The process's job id, 0 until set.
  static int64_t getJobId();
  static void setJobId(int64_t jobId);

  // Debug hold: while a marker counts at `path` (qx::markerPresent), waits
  // (polling once a second). Returns at once when none counts or `wait` is
  // false. The other arguments are accepted and ignored.
  static void debugBreak(const char* path, const char* unused, int, int, bool wait);
  static void debugBreak(const EvDebug* log, const char* path, int, int, bool wait);

 protected:
  void vlog(const char* tag, int level, const char* format, va_list args) const;
};

namespace qx {

// "<root>/log/merrow.log".
std::string logFilePath();
// "<root>/log/merrow.log.1": the log's older part, the records written
// before the log last grew past the size it keeps (see log.cpp). Readers
// of the last records read its end before the log's.
std::string olderLogFilePath();

// Name of this process in log lines: the name it checked in under, else the
// program's short name.
std::string processName();
void setProcessName(const std::string& name);

// One record of the log file.
struct LogRecord {
  int pid = 0;
  std::string time;
  int64_t jobId = 0;
  std::string process;
  int level = 0;
  std::string function;
  int line = 0;
  std::string message;
};

// Parses one log line (escapes undone); false when it is malformed.
bool parseLogLine(const std::string& text, LogRecord& record);

// The error a job logs, and goes on, when its subclient has no GUID.
constexpr char kNoSubclientGuidFormat[] = "Could not get GUID for AppTypeID : %u";
// Whether an error a job logged names no cause of a failure of the job,
// for the tools that tell a person why a job failed: the line above, and
// the closing lines of a parent or a worker whose reason was logged before
// them ("Backup Failed", "Backup Failed for the child", "Stream Failed",
// "exiting after <step>").
bool namesNoJobFailureCause(const std::string& message);
// The pid of the job's parent that a worker's error says it found gone
// ("Parent Process=<P> is not running...", "Parent Process=<P> is not
// Running.", "Failed to send the stream status to the Parent=<P>"): what a
// worker logs once its parent was killed or interrupted, which tells why the
// worker stopped, not why the job did. 0 for any other message.
int parentGoneIn(const std::string& message);
// Reads every record of the log's older part and then of the log file
// (this process's waiting records written first); false when the log file
// cannot be read.
bool readLog(std::vector<LogRecord>& records);

// Reads the log level from platform.ini again (tests that change it).
void reloadLogLevel();

// Writes the waiting records now, then closes this process's log
// descriptor: the next record opens the file again (a root replaced under
// the same path).
void reopenLogFile();

// Writes this process's waiting detail records now. Called before _exit and
// where a process may sit idle (waiting for a worker, a peer or its next
// piece of work), so its log is complete while it waits.
void flushLog();

// The first time this process could not open or write the log file.
struct LogFailure {
  int error = 0;         // errno; 0 while every open and write succeeded
  bool opening = false;  // true: opening the file failed; false: a write
  std::string path;      // the log file
};
// This process's first log failure (a forked child starts with its
// parent's). Records that met it are lost; later ones may have gone out.
LogFailure logFailure();

}  // namespace qx
