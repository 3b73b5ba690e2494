// The restart file: reading its "%d %d" lines into the restart list, and
// replacing it whole through its temporary.

#include "RestartList.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "qx/log.h"
#include "qx/platform.h"
#include "qx/read_stream.h"

namespace {

// Reads one decimal int32 at `*text` (blanks before it skipped, as "%d"
// does) and moves `*text` past it. False when there is none or it does not
// fit.
bool readInt32(const char** text, int32_t& value) {
  errno = 0;
  char* end = nullptr;
  long long parsed = strtoll(*text, &end, 10);
  if (end == *text || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  value = static_cast<int32_t>(parsed);
  *text = end;
  return true;
}

}  // namespace

RestartInfo_t* FindRestartEntry(std::vector<RestartInfo_t>& list, int32_t collectNum) {
  for (RestartInfo_t& entry : list)
    if (entry.collectNum == collectNum) return &entry;
  return nullptr;
}

bool ApplyRestartFile(const std::string& path, std::vector<RestartInfo_t>& list, int64_t jobId) {
  qx::ReadStream in(path);
  if (!in.is_open()) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 1023) line.resize(1023);
    const char* text = line.c_str();
    int32_t collectNum = 0, offset = 0;
    if (!readInt32(&text, collectNum) || !readInt32(&text, offset)) {
      if (!line.empty()) QX_LOG(1, jobId, "Restart file line '%s' ignored: not two numbers", line.c_str());
      continue;
    }
    // Only -1 (finished) and non-negative offsets are restart state; any
    // other negative value (-2 among them) would keep the collect file from
    // ever being handed out again, skipping its items.
    if (offset < -1) {
      QX_LOG(-1, jobId, "Restart file line '%s' ignored: invalid offset", line.c_str());
      continue;
    }
    if (RestartInfo_t* entry = FindRestartEntry(list, collectNum)) entry->offset = offset;
  }
  return true;
}

int WriteRestartFile(const std::string& path, const std::string& tmpPath, const std::vector<RestartInfo_t>& list) {
  std::string text;
  for (const RestartInfo_t& entry : list)
    text += std::to_string(entry.collectNum) + " " + std::to_string(entry.offset) + "\n";
  return qx::replaceFile(path, text, tmpPath);
}
