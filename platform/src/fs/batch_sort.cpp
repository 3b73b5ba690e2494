// In-memory line sort of a text file.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/files.h"
#include "qx/platform.h"

int Sortable::cmpFunc(const char* a, const char* b) {
  // A null text counts as an empty one. strcmp compares bytes, whatever the locale, and its result
  // is reduced to -1, 0 or 1.
  int c = strcmp(a ? a : "", b ? b : "");
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

BatchSort::BatchSort()
    : m_ready(false), m_descending(false), m_skipEmpty(false), m_stable(false), m_unique(false) {}

BatchSort::~BatchSort() {}

int BatchSort::cmpFunc(const void* a, const void* b) {
  return Sortable::cmpFunc(static_cast<const char*>(a), static_cast<const char*>(b));
}

int BatchSort::init(const std::string& input, const std::string& output, const std::string& workDir,
                    int descending, int skipEmptyLines, int stable, int unique) {
  // Cleared first, so that after a failed init sort() refuses with EINVAL instead of running on
  // the settings of an earlier one.
  m_ready = false;
  struct stat st;
  if (stat_utf(input.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (stat_utf(workDir.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  if (output.empty()) {
    errno = EINVAL;
    return -1;
  }
  m_input = input;
  m_output = output;
  m_workDir = workDir;
  m_descending = descending != 0;
  m_skipEmpty = skipEmptyLines != 0;
  m_stable = stable != 0;
  m_unique = unique != 0;
  m_ready = true;
  return 0;
}

int BatchSort::sort() {
  if (!m_ready) {
    errno = EINVAL;
    return -1;
  }
  if (qx::knob::countedRefuses("BatchSort::sort")) {
    errno = EIO;
    return -1;
  }
  std::string text;
  if (!qx::readFile(m_input, text)) return -1;

  std::vector<std::string> lines;
  std::string::size_type start = 0;
  // A newline ends a line rather than starting another: "b\n\na\n" gives "b", "" and "a", with no
  // empty line after the last. With m_skipEmpty the middle one is dropped too.
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (!(m_skipEmpty && end == start)) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  // Lines are compared as C texts, as the comparison receives them.
  auto less = [this](const std::string& a, const std::string& b) {
    int c = cmpFunc(a.c_str(), b.c_str());
    // Descending order turns the comparison round instead of reversing the result, so a stable
    // sort keeps equal lines in input order in both directions.
    return m_descending ? c > 0 : c < 0;
  };
  if (m_stable) {
    std::stable_sort(lines.begin(), lines.end(), less);
  } else {
    std::sort(lines.begin(), lines.end(), less);
  }
  // std::unique drops only neighbouring duplicates, so this must follow the sort. The first line
  // of each equal run stays.
  if (m_unique) {
    auto same = [this](const std::string& a, const std::string& b) { return cmpFunc(a.c_str(), b.c_str()) == 0; };
    lines.erase(std::unique(lines.begin(), lines.end(), same), lines.end());
  }

  std::string sorted;
  // The extra byte is for a last input line without a newline, since each line is written with
  // one.
  sorted.reserve(text.size() + 1);
  for (const std::string& line : lines) {
    sorted += line;
    sorted += '\n';
  }
  // Written in the work directory and renamed, so the output appears whole
  // or not at all. A rename across file systems falls back to a copy.
  std::string temp = m_workDir + "/batchsort." + std::to_string(::getpid()) + ".tmp";
  // The process id in the name keeps processes that share a work directory from writing to the
  // same temporary file.
  if (qx::replaceFile(temp, sorted) != 0) return -1;
  if (rename_utf(temp.c_str(), m_output.c_str()) != 0) {
    CWuError error = FXFile::QXMoveFileEx(temp, m_output, 0);
    if (error.IsError()) {
      unlink_utf(temp.c_str());
      return -1;
    }
  }
  return 0;
}
