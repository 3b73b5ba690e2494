// The host program's end notice: the pending causes a job process set,
// read back from the job's journal, and its last logged failures, read back
// from the end of the shared log.

#include "end_notice.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>

#include "qx/files.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/strings.h"

namespace host {

namespace {

// The log and the journal are read no further back than kMaxScan bytes: a
// long job's workers may have written gigabytes after the process's last
// failure, and the notice must not hold the end that long.
constexpr off_t kMaxScan = 16 << 20;
// A record's message is shown up to this many bytes.
constexpr size_t kMaxShown = 240;

// Whether a message says that something failed: "failed to ...", or
// "failed" ending the message or a clause ("Stream Failed; ...") rather
// than naming a kind of thing ("the failed file count").
bool saysFailed(const char* message) {
  for (const char* at = strcasestr(message, "failed"); at != nullptr; at = strcasestr(at + 1, "failed")) {
    const char* next = at + 6;
    if (strncmp(next, " to ", 4) == 0 || *next == '\0') return true;
    if (!isalpha(static_cast<unsigned char>(*next)) && *next != ' ') return true;
  }
  return false;
}

// Errors, and the records of level 0 that say something failed (the job
// set-up and a parent whose worker failed log their reasons at that level).
// A registry value that is not set is no reason: its default applies; nor
// is a subclient without a GUID, an error the job goes on after.
bool isFailure(const qx::LogRecord& record) {
  if (record.message.compare(0, 28, "Failed to read registry key ") == 0) return false;
  static const std::string noGuid(qx::kNoSubclientGuidFormat, strcspn(qx::kNoSubclientGuidFormat, "%"));
  if (record.message.compare(0, noGuid.size(), noGuid) == 0) return false;
  return record.level < 0 || (record.level == 0 && saysFailed(record.message.c_str()));
}

// A message as one line that cannot act on a terminal, cut at kMaxShown
// bytes: escaped as messages quote text (qx/strings.h).
std::string shown(const std::string& message) {
  std::string text = escapeForTerminal(message.substr(0, kMaxShown));
  if (message.size() > kMaxShown) text += "...";
  return text;
}

bool readAt(int fd, std::string& into, off_t offset, size_t length) {
  into.resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, &into[done], length - done, offset + static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The whole lines of the file at `path` written after `mark`, at most the
// last kMaxScan bytes of them, added to `lines`; `cut` tells whether lines after the mark were
// left out. False when the file cannot be read.
bool linesAfter(const std::string& path, const FileMark& mark, std::vector<std::string>& lines, bool& cut) {
  const int fd = open_utf(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // The file this process started with holds earlier processes' lines
  // before the mark; a file made since then is this process's time only.
  off_t start = mark.valid && mark.device == st.st_dev && mark.inode == st.st_ino ? mark.size : 0;
  if (start > st.st_size) start = 0;
  const off_t floor = std::max(start, st.st_size - kMaxScan);

  // The window is read whole and its lines taken in order; a line cut at
  // the window's start (it began before the window) is left out.
  std::string window;
  const bool read = readAt(fd, window, floor, static_cast<size_t>(st.st_size - floor));
  close(fd);
  if (!read) return false;
  cut = floor > start;
  size_t begin = 0;
  if (cut) {
    const size_t feed = window.find('\n');
    begin = feed == std::string::npos ? window.size() : feed + 1;
  }
  while (begin < window.size()) {
    size_t end = window.find('\n', begin);
    if (end == std::string::npos) end = window.size();
    lines.push_back(window.substr(begin, end - begin));
    begin = end + 1;
  }
  return true;
}

}  // namespace

FileMark markFile(const std::string& path) {
  FileMark mark;
  struct stat st;
  // A file of the store is looked at from the folder that holds it.
  if (lstat_utf(path.c_str(), &st) != 0) return mark;
  mark.valid = true;
  mark.device = st.st_dev;
  mark.inode = st.st_ino;
  mark.size = st.st_size;
  return mark;
}

FileMark markLog() { return markFile(qx::logFilePath()); }

std::vector<std::string> lastFailures(const FileMark& mark, pid_t pid, size_t count) {
  qx::flushLog();
  std::vector<std::string> lines;
  bool cut = false;
  // The log this process began with may have been moved to the log's older
  // part since (the log keeps within a size): its lines after the mark are
  // read there first, then the new log whole.
  const FileMark older = markFile(qx::olderLogFilePath());
  const bool moved = mark.valid && older.valid && older.device == mark.device && older.inode == mark.inode;
  if (moved && !linesAfter(qx::olderLogFilePath(), mark, lines, cut)) return {};
  bool cutLater = false;
  if (!linesAfter(qx::logFilePath(), moved ? FileMark() : mark, lines, cutLater) && !moved) return {};
  cut = cut || cutLater;
  std::deque<std::string> last;
  for (const std::string& line : lines) {
    qx::LogRecord record;
    if (qx::parseLogLine(line, record) && record.pid == pid && isFailure(record)) {
      last.push_back(shown(record.message));
      if (last.size() > count) last.pop_front();
    }
  }
  if (cut && last.size() < count)
    QX_LOG(0, EvDebug::getJobId(), "looked for this process's failures in the last %lld MiB of the log only",
           static_cast<long long>(kMaxScan >> 20));
  return std::vector<std::string>(last.begin(), last.end());
}

std::vector<std::string> pendingCauses(const FileMark& mark, const std::string& journalPath, pid_t pid,
                                       size_t count) {
  std::vector<std::string> lines;
  bool cut = false;
  if (!linesAfter(journalPath, mark, lines, cut)) return {};
  std::vector<std::string> causes;
  for (const std::string& line : lines) {
    // Most lines are progress and counters: only a cause's line is parsed.
    if (line.find("\tsetPendingCause") == std::string::npos) continue;
    qx::JournalLine call;
    if (!qx::parseJournalLine(line, call) || call.pid != pid ||
        (call.call != "setPendingCause" && call.call != "setPendingCauseAndEvent"))
      continue;
    std::string text = "pending cause " + call.arg("code");
    for (int n = 1; call.has("arg" + std::to_string(n)); ++n)
      text += (n == 1 ? ": " : ", ") + call.arg("arg" + std::to_string(n));
    causes.push_back(shown(text));
    if (causes.size() == count) break;
  }
  return causes;
}

std::string endNotice(long long jobId, pid_t worker, int status, const std::vector<std::string>& reasons,
                      const std::string& logPath, const qx::LogFailure& logFailure) {
  std::string text = "merrow: ";
  if (worker != 0) text += "worker " + std::to_string(worker) + " of ";
  text += "job " + std::to_string(jobId) + " failed (exit status " + std::to_string(status) + ")";
  for (size_t i = 0; i < reasons.size(); ++i) text += (i == 0 ? ": " : "; ") + reasons[i];
  // A log that could not be written holds none of this process's records,
  // or not all of them: the notice says why instead of sending the reader
  // there.
  if (logFailure.error != 0)
    return text + (logFailure.opening ? "; opening the log " : "; writing the log ") +
           escapeForTerminal(logFailure.path) + " failed: " + strerror(logFailure.error);
  return text + "; see " + escapeForTerminal(logPath);
}

}  // namespace host
