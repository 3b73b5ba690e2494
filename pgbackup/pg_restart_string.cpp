// PostGresMerrowBase: the job manager's restart string of a PostgreSQL
// file-system job, and the line reader of the files the set-up reads back.

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "PostGresMerrowBase.h"
#include "qx/files.h"
#include "qx/postgres.h"

namespace {

const char* const kTag = "PostGresMerrowBase::processRestartString";

bool isDigit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }

// A run of digits from `i` (moved past it): its value, or -1 when it does
// not fit a 32-bit integer.
int64_t readNumber(const std::string& text, size_t& i) {
  int64_t value = 0;
  bool fits = true;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    if (!fits) continue;
    value = value * 10 + (text[i] - '0');
    if (value > INT32_MAX) fits = false;
  }
  return fits ? value : -1;
}

}  // namespace

char* fgets_m(char* buffer, int size, FILE* file) {
  if (buffer == nullptr || size < 1 || file == nullptr) return nullptr;
  int stored = 0;
  while (stored < size - 1) {
    const int c = fgetc(file);
    if (c == EOF || c == '\n') break;
    buffer[stored++] = static_cast<char>(c);
  }
  buffer[stored] = '\0';
  return stored > 0 ? buffer : nullptr;
}

// Entries are "-o <collect number>|<offset> " ("-1": finished). Blanks, tabs
// and "o" are skipped, "@" and "-o" drop a pending "|", a number without a
// "|" before it names the collect file of the next offset. An offset that is
// no valid position (a digit run that does not fit, a negative one other
// than -1) makes its collect file start again from its beginning: items are
// repeated rather than skipped. A collect number that does not fit names no
// collect file; its offset is dropped.
void PostGresMerrowBase::processRestartString(std::string restartString, std::vector<RestartInfo_p>* entries) {
  bool offsetExpected = false;
  int64_t collectNum = 0;
  auto push = [&](int64_t offset) {
    if (collectNum < 0) {
      m_event.Error(kTag, "Restart string names a collect number that is out of range; its offset is ignored");
    } else {
      m_event.Debug(kTag, "Restart CollectNum=<%d> Offet=<%d>", static_cast<int>(collectNum), static_cast<int>(offset));
      if (entries != nullptr) entries->push_back({static_cast<int32_t>(collectNum), offset});
    }
    offsetExpected = false;
    collectNum = 0;
  };
  const std::string& text = restartString;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    const char after = i + 2 < text.size() ? text[i + 2] : '\0';
    if (c == ' ' || c == '\t' || c == 'o') {
      ++i;
    } else if (c == '-' && next == 'o') {
      offsetExpected = false;
      ++i;
    } else if (c == '|') {
      offsetExpected = true;
      ++i;
    } else if (c == '@') {
      offsetExpected = false;
      ++i;
    } else if (c == '-' && next == '1' && !isDigit(after)) {
      push(-1);
      i += 2;
    } else if (c == '-' && isDigit(next) && offsetExpected) {
      // A negative offset other than -1 is no position.
      ++i;
      readNumber(text, i);
      m_event.Error(kTag, "Restart CollectNum=<%d> has an invalid offset; it restarts from its beginning",
                    static_cast<int>(collectNum));
      push(0);
    } else if (isDigit(c)) {
      const int64_t value = readNumber(text, i);
      if (offsetExpected) {
        if (value < 0)
          m_event.Error(kTag, "Restart CollectNum=<%d> has an offset out of range; it restarts from its beginning",
                        static_cast<int>(collectNum));
        push(value < 0 ? 0 : value);
      } else {
        collectNum = value;
      }
    } else {
      ++i;
    }
  }

  m_bRestartNeeded = false;
  std::string logFile;
  PGCommon::GenerateLogBackupFile(m_pgFiles.subclientDir, bkArgs.jobId, &logFile);
  m_event.Debug(kTag, "PG_LOG_FILE_NAME %s", logFile.c_str());
  if (m_bFSSubclient && bkArgs.backupType == 1 && access_utf(logFile.c_str(), F_OK) != 0)
    m_event.Debug(kTag, "%s is missing", logFile.c_str());
  if (entries == nullptr) return;
  for (const RestartInfo_p& entry : *entries)
    if (entry.offset != -1) m_bRestartNeeded = true;
}
