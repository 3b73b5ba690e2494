// The process log: the file writer behind g_ptrLogWriter and the debug log
// EvDebug, both writing to "<root>/log/merrow.log".

#include "qx/log.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "qx/platform.h"

namespace {

constexpr int kDefaultLogLevel = 1;

// Reads the log level from platform.ini ([Platform] LogLevel); the default
// when the file or the value is missing or not a number.
int readConfiguredLevel() {
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::read_ini(qx::rootPath("platform.ini"), tree);
  } catch (const std::exception&) {
    return kDefaultLogLevel;
  }
  auto text = tree.get_optional<std::string>("Platform.LogLevel");
  if (!text) return kDefaultLogLevel;
  char* end = nullptr;
  long value = strtol(text->c_str(), &end, 10);
  return end == text->c_str() ? kDefaultLogLevel : static_cast<int>(value);
}

// Appends the local time "YYYY-MM-DD HH:MM:SS.mmm"; the date and time of
// the second are formatted once per second (per thread).
void appendTimeText(std::string& out) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  thread_local time_t formattedSecond = -1;
  thread_local char secondText[32];
  thread_local size_t secondLength = 0;
  if (now.tv_sec != formattedSecond) {
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    secondLength = strftime(secondText, sizeof secondText, "%Y-%m-%d %H:%M:%S", &local);
    formattedSecond = now.tv_sec;
  }
  out.append(secondText, secondLength);
  char millis[8];
  const int n = snprintf(millis, sizeof millis, ".%03d", static_cast<int>(now.tv_usec / 1000));
  out.append(millis, static_cast<size_t>(n));
}

// Appends `text` with tabs, line feeds and backslashes escaped.
void appendEscaped(std::string& out, const char* text, size_t length) {
  const char* end = text + length;
  while (text < end) {
    const char* special = text;
    while (special < end && *special != '\\' && *special != '\t' && *special != '\n') ++special;
    out.append(text, static_cast<size_t>(special - text));
    if (special == end) break;
    out += '\\';
    out += *special == '\t' ? 't' : *special == '\n' ? 'n' : '\\';
    text = special + 1;
  }
}

// The log file stays open in each process: every record is one write(2) on
// an O_APPEND descriptor, which the kernel appends whole, so the records of
// a parent and its workers never interleave and nobody waits on a lock. The
// file is opened again when the root changes, when the name no longer leads
// to the open file (it was removed or renamed away, looked at no more often
// than every kRecheckNs), and after a failed write.
constexpr int64_t kRecheckNs = 500LL * 1000 * 1000;
constexpr int kHighDescriptor = 512;

int64_t monotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

class LogFile {
 public:
  // Appends `record` (one whole line, line feed included).
  void append(const std::string& record) {
    std::lock_guard<std::mutex> guard(m_lock);
    const std::string path = qx::logFilePath();
    if (m_fd >= 0 && (path != m_path || replaced(path))) closeLocked();
    if (m_fd < 0 && !openLocked(path)) return;
    if (writeWhole(record)) return;
    // The file may have gone with its directory: one more try on a new one.
    closeLocked();
    if (openLocked(path)) writeWhole(record);
  }

  void lockForFork() { m_lock.lock(); }
  void unlockAfterFork() { m_lock.unlock(); }

  // The next record opens the file again.
  void reopen() {
    std::lock_guard<std::mutex> guard(m_lock);
    closeLocked();
  }

 private:
  bool openLocked(const std::string& path) {
    int fd = qx::openForAppend(path);
    if (fd < 0) return false;
    // Kept away from the low numbers that code about to run another program
    // moves its own descriptors to (dup2 onto 3, say): the log must never
    // write into one of them, nor they into the log.
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, kHighDescriptor);
    if (high >= 0) {
      ::close(fd);
      fd = high;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    m_fd = fd;
    m_path = path;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    m_checkedNs = monotonicNs();
    return true;
  }

  void closeLocked() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  // True when the name now leads elsewhere (or nowhere); asked at most every
  // kRecheckNs.
  bool replaced(const std::string& path) {
    const int64_t now = monotonicNs();
    if (now - m_checkedNs < kRecheckNs) return false;
    m_checkedNs = now;
    struct stat st;
    return stat(path.c_str(), &st) != 0 || st.st_dev != m_dev || st.st_ino != m_ino;
  }

  bool writeWhole(const std::string& record) {
    const char* p = record.data();
    size_t left = record.size();
    while (left > 0) {
      const ssize_t n = ::write(m_fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return p != record.data();  // a record begun is not written twice
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

  std::mutex m_lock;
  int m_fd = -1;
  std::string m_path;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  int64_t m_checkedNs = 0;
};

LogFile& logFile() {
  static LogFile* file = [] {
    LogFile* made = new LogFile();  // never freed: used until exit
    // No thread holds the file's lock while the process forks: a child
    // that logs before it runs another program never waits on it.
    pthread_atfork([] { logFile().lockForFork(); }, [] { logFile().unlockAfterFork(); },
                   [] { logFile().unlockAfterFork(); });
    return made;
  }();
  return *file;
}

// Formats one record and appends it to the log file with one write.
void writeRecord(int level, const char* function, int line, int64_t jobId,
                 const std::string& message) {
  std::string record;
  record.reserve(96 + message.size());
  record += std::to_string(qx::currentPid());
  record += '\t';
  appendTimeText(record);
  record += '\t';
  record += std::to_string(jobId);
  record += '\t';
  const std::string process = qx::processName();
  appendEscaped(record, process.data(), process.size());
  record += '\t';
  record += std::to_string(level);
  record += '\t';
  if (function != nullptr) appendEscaped(record, function, strlen(function));
  record += '\t';
  record += std::to_string(line);
  record += '\t';
  // A trailing line feed ends the record; only line feeds inside a message
  // are escaped.
  size_t length = message.size();
  while (length > 0 && message[length - 1] == '\n') --length;
  appendEscaped(record, message.data(), length);
  record += '\n';
  logFile().append(record);
}

// The writer of every process: a level read once from platform.ini (or set
// by the process) and the shared file.
class FileLogWriter : public CLogWriterInterface {
 public:
  int getLevel() override {
    std::call_once(m_once, [this] { m_level = readConfiguredLevel(); });
    return m_level.load();
  }
  void setLevel(int level) override {
    std::call_once(m_once, [] {});
    m_level = level;
  }
  void reload() {
    std::call_once(m_once, [] {});
    m_level = readConfiguredLevel();
  }
  void vwrite(int level, const char* function, int line, int64_t jobId, int /*reserved*/,
              const char* format, va_list args) override {
    if (level > getLevel()) return;
    writeRecord(level, function, line, jobId, qx::formatv(format, args));
  }

 private:
  std::once_flag m_once;
  std::atomic<int> m_level{kDefaultLogLevel};
};

FileLogWriter* fileWriter() {
  static FileLogWriter* writer = new FileLogWriter();  // never freed: used until exit
  return writer;
}

std::atomic<int64_t> m_processJobId{0};

std::mutex& processNameMutex() {
  static std::mutex m;
  return m;
}

std::string& processNameStore() {
  static std::string name = program_invocation_short_name;
  return name;
}

}  // namespace

// Shares the writer without owning it, so no process exit path destroys a
// writer that late code may still reach.
boost::shared_ptr<CLogWriterInterface> g_ptrLogWriter(fileWriter(), [](CLogWriterInterface*) {});

void CLogWriterInterface::write(int level, const char* function, int line, int64_t jobId,
                                int reserved, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(level, function, line, jobId, reserved, format, args);
  va_end(args);
}

void EvDebug::vlog(const char* tag, int level, const char* format, va_list args) const {
  // Errors are always written; other lines when the process's level admits them.
  if (level >= 0 && level > getDebugLevel()) return;
  writeRecord(level, tag, 0, getJobId(), qx::formatv(format, args));
}

void EvDebug::Debug(const char* tag, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  vlog(tag, 1, format, args);
  va_end(args);
}

void EvDebug::DebugLvl(const char* tag, int level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  vlog(tag, level, format, args);
  va_end(args);
}

void EvDebug::Error(const char* tag, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  vlog(tag, -1, format, args);
  va_end(args);
}

int EvDebug::getDebugLevel() {
  return g_ptrLogWriter ? g_ptrLogWriter->getLevel() : 0;
}

void EvDebug::setDebugLevel(int level) {
  if (g_ptrLogWriter) g_ptrLogWriter->setLevel(level);
}

int64_t EvDebug::getJobId() { return m_processJobId.load(); }

void EvDebug::setJobId(int64_t jobId) { m_processJobId = jobId; }

void EvDebug::debugBreak(const char* path, const char*, int, int, bool wait) {
  if (path == nullptr || !wait) return;
  struct stat st;
  while (stat(path, &st) == 0) sleep(1);
}

void EvDebug::debugBreak(const EvDebug*, const char* path, int, int, bool wait) {
  debugBreak(path, nullptr, 0, 0, wait);
}

namespace qx {

std::string logFilePath() { return rootPath("log/merrow.log"); }

std::string processName() {
  std::lock_guard<std::mutex> lock(processNameMutex());
  return processNameStore();
}

void setProcessName(const std::string& name) {
  std::lock_guard<std::mutex> lock(processNameMutex());
  processNameStore() = name;
}

bool parseLogLine(const std::string& text, LogRecord& record) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() < 7) {
    size_t tab = text.find('\t', start);
    if (tab == std::string::npos) return false;
    fields.push_back(text.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(text.substr(start));
  try {
    record.pid = std::stoi(fields[0]);
    record.time = fields[1];
    record.jobId = std::stoll(fields[2]);
    record.process = qx::unescapeField(fields[3]);
    record.level = std::stoi(fields[4]);
    record.function = qx::unescapeField(fields[5]);
    record.line = std::stoi(fields[6]);
  } catch (const std::exception&) {
    return false;
  }
  record.message = qx::unescapeField(fields[7]);
  return true;
}

bool readLog(std::vector<LogRecord>& records) {
  std::string contents;
  if (!readFile(logFilePath(), contents)) return false;
  std::istringstream in(contents);
  std::string line;
  while (std::getline(in, line)) {
    LogRecord record;
    if (parseLogLine(line, record)) records.push_back(record);
  }
  return true;
}

void reloadLogLevel() { fileWriter()->reload(); }

void reopenLogFile() { logFile().reopen(); }

}  // namespace qx
