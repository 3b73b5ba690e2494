#include "qx/journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <mutex>
#include <vector>

#include "qx/durable.h"
#include "qx/platform.h"
#include "qx/read_stream.h"
#include "qx/store_door.h"
#include "qx/write_gate.h"
#include "record_append.h"
#include "record_line.h"

namespace qx {
namespace {

// The file's lock is the descriptor's: the threads of this process, which
// share the kept descriptor, take turns here. Held across a fork by no one.
std::mutex& journalTurns() {
  static std::mutex* turns = [] {
    auto* made = new std::mutex;  // never freed: used until process exit
    pthread_atfork([] { journalTurns().lock(); }, [] { journalTurns().unlock(); }, [] { journalTurns().unlock(); });
    return made;
  }();
  return *turns;
}

// Appends `line` to the journal at `path` through the descriptor the store's
// door keeps for it: the file is opened once a process, from the folder it
// lies in, not walked to and judged again for each line. -EXDEV when the
// path is not reached through the door.
int appendToKeptJournal(const std::string& path, const std::vector<std::string>& lines) {
  // Asked before the file is opened: a dropped record makes no file either.
  const WriteVerdict verdict = writeVerdict(path);
  if (verdict == WriteVerdict::kDrop) return 0;
  constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  bool kept = false;
  int fd = keptStoreFile(path, kAppend, kept);
  if (fd == -ENOENT) {
    // The folder's own failure is the cause, not the name it left missing.
    if (const int made = makeDirs(path.substr(0, path.rfind('/')))) return made;
    fd = keptStoreFile(path, kAppend, kept);
  }
  if (fd < 0) return fd;
  std::vector<struct iovec> parts;
  std::vector<size_t> ends;
  size_t end = 0;
  for (const std::string& line : lines) {
    parts.push_back({const_cast<char*>(line.data()), line.size()});
    parts.push_back({const_cast<char*>("\n"), 1});
    end += line.size() + 1;
    ends.push_back(end);
  }
  size_t whole = 0;
  int rc;
  {
    std::lock_guard<std::mutex> guard(journalTurns());
    rc = detail::appendRecords(fd, verdict, parts.data(), static_cast<int>(parts.size()), ends.data(), ends.size(),
                               knob::countedRefuses("append.shortWrite"), whole);
  }
  if (!kept) ::close(fd);
  return rc;
}

}  // namespace

std::string jobDirectory(uint64_t jobId) { return rootPath("jobs/" + std::to_string(jobId)); }

int journal(uint64_t jobId, const std::string& call, const JournalArgs& args) {
  return journalAll(jobId, {{call, args}});
}

int journalAll(uint64_t jobId, const std::vector<JournalEntry>& entries) {
  if (entries.empty()) return 0;
  if (entries.size() > kMostJournalEntries) return -EINVAL;
  const std::string start = std::to_string(static_cast<long long>(::time(nullptr))) + "\t" +
                            std::to_string(currentPid()) + "\t";
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const JournalEntry& entry : entries)
    lines.push_back(start + escapeField(entry.call) + detail::formatRecordArgs(entry.args));
  const std::string path = jobDirectory(jobId) + "/journal";
  int rc = appendToKeptJournal(path, lines);
  if (rc == -EXDEV) {
    rc = 0;
    for (size_t i = 0; rc == 0 && i < lines.size(); ++i) rc = appendLine(path, lines[i]);
  }
  if (rc == 0)
    for (const JournalEntry& entry : entries) traceSync("journal", entry.call);
  return rc;
}

std::string JournalLine::arg(const std::string& key) const {
  for (const auto& a : args)
    if (a.first == key) return a.second;
  return std::string();
}

bool JournalLine::has(const std::string& key) const {
  for (const auto& a : args)
    if (a.first == key) return true;
  return false;
}

bool parseJournalLine(const std::string& text, JournalLine& line) {
  std::vector<std::string> fields = detail::splitTabs(text);
  if (fields.size() < 3) return false;
  try {
    line.time = std::stoll(fields[0]);
    line.pid = std::stoi(fields[1]);
  } catch (...) {
    return false;
  }
  line.call = unescapeField(fields[2]);
  if (!detail::parseRecordArgs(fields, 3, line.args)) return false;
  return true;
}

bool readJournal(uint64_t jobId, std::vector<JournalLine>& lines, std::vector<std::string>* damaged) {
  qx::ReadStream in(jobDirectory(jobId) + "/journal");
  if (!in) return false;
  bool whole = true;
  std::string text;
  for (size_t number = 1; std::getline(in, text); ++number) {
    JournalLine l;
    if (parseJournalLine(text, l)) {
      lines.push_back(std::move(l));
      continue;
    }
    whole = false;
    if (damaged != nullptr) damaged->push_back("line " + std::to_string(number) + ": " + text);
  }
  if (in.bad()) {
    whole = false;
    if (damaged != nullptr) damaged->push_back("read error after " + std::to_string(lines.size()) + " lines");
  }
  return whole;
}

}  // namespace qx
