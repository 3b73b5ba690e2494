// The process log: the file writer behind g_ptrLogWriter and the debug log
// EvDebug, both writing to "<root>/log/merrow.log".

#include "qx/log.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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




std::string timeText() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char text[40];
  size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(now.tv_usec / 1000));
  return text;
}

// Formats one record and appends it to the log file with one write.
void writeRecord(int level, const char* function, int line, int64_t jobId,
                 const std::string& message) {
  std::string record = std::to_string(getpid());
  record += '\t';
  record += timeText();
  record += '\t';
  record += std::to_string(jobId);
  record += '\t';
  record += qx::escapeField(qx::processName());
  record += '\t';
  record += std::to_string(level);
  record += '\t';
  record += qx::escapeField(function ? function : "");
  record += '\t';
  record += std::to_string(line);
  record += '\t';
  // A trailing line feed ends the record; only line feeds inside a message
  // are escaped.
  size_t length = message.size();
  while (length > 0 && message[length - 1] == '\n') --length;
  record += qx::escapeField(message.substr(0, length));
  qx::appendLine(qx::logFilePath(), record);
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

}  // namespace qx
