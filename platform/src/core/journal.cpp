#include "qx/journal.h"

#include <unistd.h>

#include <ctime>
#include <fstream>

#include "qx/durable.h"
#include "qx/platform.h"
#include "record_line.h"

namespace qx {

std::string jobDirectory(uint64_t jobId) { return rootPath("jobs/" + std::to_string(jobId)); }

int journal(uint64_t jobId, const std::string& call, const JournalArgs& args) {
  std::string line = std::to_string(static_cast<long long>(::time(nullptr))) + "\t" +
                     std::to_string(::getpid()) + "\t" + escapeField(call) +
                     detail::formatRecordArgs(args);
  const int rc = appendLine(jobDirectory(jobId) + "/journal", line);
  if (rc == 0) traceSync("journal", call);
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
  std::ifstream in(jobDirectory(jobId) + "/journal");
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
