// Per-job options kept in the job's state file.

#include <errno.h>

#include <cstdlib>
#include <string>

#include "jobmgr_journal.h"
#include "qx/jobmgr.h"
#include "qx/platform.h"

namespace {

// Keeps numbered job options as entries of the job's state file, each holding a number and a text
// in one string. Option 7 with sub 2 lives under the key "option.7.2". Reading and writing share
// getMiscOption, where set chooses the direction, and setMiscOption is a thin wrapper for the
// writing side.
std::string optionKey(int optionId, int subId) {
  return "option." + std::to_string(optionId) + "." + std::to_string(subId);
}

// Splits "<number> <text>"; false when the number is missing.
bool parseOption(const std::string& stored, uint64_t& value, std::string& text) {
  const char* begin = stored.c_str();
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so a stale
  // value would reject a good number.
  errno = 0;
  unsigned long long number = strtoull(begin, &end, 10);
  // "42 a b" gives 42 and "a b", "42" gives 42 and an empty text, and "42x" is rejected.
  if (end == begin || errno != 0 || (*end != ' ' && *end != '\0')) return false;
  value = number;
  text = *end == ' ' ? std::string(end + 1) : std::string();
  return true;
}

}  // namespace

int App_MiscOptions::getMiscOption(int64_t jobId, int optionId, int subId, int set, std::string& text,
                                   uint64_t& value, void*) {
  using namespace qx::jm;
  const uint64_t job = static_cast<uint64_t>(jobId);
  if (qx::knob::refuses("App_MiscOptions.getMiscOption")) {
    record(job, "miscOption", {{"option", num(optionId)}, {"sub", num(subId)}}, true);
    return -1;
  }
  const std::string key = optionKey(optionId, subId);
  if (set == 0) {
    std::string stored;
    uint64_t storedValue = 0;
    std::string storedText;
    // An absent or unparsable entry answers 1 and leaves the caller's text and value as they were.
    if (!qx::readJobState(job, key, stored) || !parseOption(stored, storedValue, storedText)) return 1;
    value = storedValue;
    text = storedText;
    return 0;
  }
  int rc = qx::writeJobState(job, key, std::to_string(value) + " " + text);
  if (rc != 0) return rc;
  // The state file is already changed here, so -1 from this point means stored but not journaled.
  if (!record(job, "miscOption", {{"option", num(optionId)}, {"sub", num(subId)}, {"value", num(value)}, {"text", text}}))
    return -1;
  return 0;
}

int App_MiscOptions::setMiscOption(int64_t jobId, int optionId, int subId, const std::string& text,
                                   uint64_t value, void* context) {
  // getMiscOption takes its text by non-const reference; with set at 1 it only reads it.
  std::string copy = text;
  return getMiscOption(jobId, optionId, subId, 1, copy, value, context);
}
