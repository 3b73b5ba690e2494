// Answering QxErrorControl's queries: one failed item, a failures file, or
// failure lines in memory; the stored decision.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "CollectLine.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/read_stream.h"
#include "qx/strings.h"
#include "workers/QxErrorControl.h"

namespace {

// Splits a failure line at its last `delim`: the path before it, the
// decimal error code after it. False when the line has no `delim`.
bool splitAtLastDelimiter(const std::string& line, char delim, std::string& path, long& code) {
  // Searching from the end lets the path itself contain the delimiter: with ':' the line
  // "/a:b/c:13" gives path "/a:b/c" and code 13. strtol yields 0 when no digits follow, so "/a/b:"
  // is accepted with code 0.
  const size_t at = line.rfind(delim);
  if (at == std::string::npos) return false;
  path.assign(line, 0, at);
  code = strtol(line.c_str() + at + 1, nullptr, 10);
  return true;
}

// The returned pointer is used rather than buffer, because the GNU strerror_r may return a
// constant string and leave buffer unfilled.
std::string errorText(long code) {
  char buffer[256];
  return strerror_r(static_cast<int>(code), buffer, sizeof buffer);
}

}  // namespace

// Tries the rules in m_rules order and stops at the first match, so an earlier rule hides later
// ones. matched tells a real match from none, which the decision alone cannot do. *rule is written
// on a match and otherwise left as it was; it points into m_rules and must not outlive it.
QxErrorControl::DecisionType QxErrorControl::firstMatch(const std::string& path, long errorCode,
                                                        std::string& pattern, bool& matched,
                                                        const Error_Tab** rule) const {
  matched = false;
  pattern.clear();
  for (const std::unique_ptr<Error_Tab>& tab : m_rules) {
    const DecisionType decision = tab->match(path, errorCode, pattern, matched);
    if (!matched) continue;
    if (rule != nullptr) *rule = tab.get();
    return decision;
  }
  return DECISION_NONE;
}

// Pure lookup for one item: unlike the overload with report, it leaves the stored decision alone.
// DECISION_NONE comes back both when no rules are loaded and when none match; the second case is
// logged.
QxErrorControl::DecisionType QxErrorControl::GetJobDecisionFor(const std::string& path,
                                                               long errorCode,
                                                               std::string& pattern) {
  pattern.clear();
  if (!m_rulesLoaded) return DECISION_NONE;
  bool matched = false;
  const DecisionType decision = firstMatch(path, errorCode, pattern, matched, nullptr);
  if (!matched) {
    QX_LOG(1, 0, "No associated error decision found for %s and error code %ld, default is to skip",
           path.c_str(), errorCode);
    return DECISION_NONE;
  }
  return decision;
}

// Looks up one item and also remembers the outcome for GetStoredJobDecision. An item without a
// matching rule returns before the recording step, so it cannot disturb what is stored.
QxErrorControl::DecisionType QxErrorControl::GetJobDecisionFor(const std::string& path,
                                                               long errorCode,
                                                               std::string& pattern,
                                                               bool& report) {
  report = true;
  pattern.clear();
  if (!m_rulesLoaded) return DECISION_NONE;
  bool matched = false;
  const Error_Tab* rule = nullptr;
  const DecisionType decision = firstMatch(path, errorCode, pattern, matched, &rule);
  if (!matched) {
    QX_LOG(2, 0, "No associated error decision found for %s and error code %ld, default is to skip",
           path.c_str(), errorCode);
    return DECISION_NONE;
  }
  // rule is non-null here, since firstMatch sets it whenever matched is true.
  if (rule->IsSkipFromReporting()) report = false;
  recordStoredDecision(decision, pattern, errorCode, path, report);
  return decision;
}

// Keeps one decision for the whole job by severity. For example, SKIP, CWE, SKIP leaves the CWE
// entry, and a following FAIL replaces it. Between equals such as two CWE results the later item
// wins.
void QxErrorControl::recordStoredDecision(DecisionType decision, const std::string& pattern,
                                          long errorCode, const std::string& path, bool report) {
  auto_lock lock(m_lock);
  if (m_stored.present) {
    const DecisionType stored = m_stored.decision;
    // FAIL and QUIT are final: the first one recorded keeps its own file, pattern and error code.
    if (stored == DECISION_FAIL || stored == DECISION_QUIT) return;
    if (stored == DECISION_CWE && decision == DECISION_SKIP) return;
  }
  m_stored.present = true;
  m_stored.decision = decision;
  m_stored.pattern = pattern;
  m_stored.errorCode = errorCode;
  m_stored.file = path;
  m_stored.report = report;
}

// Copies all fields under the same lock that recordStoredDecision takes, so the file, pattern and
// code belong to one item. With nothing stored, the outputs get neutral values and the result is
// false.
bool QxErrorControl::GetStoredJobDecision(DecisionType& decision, std::string& pattern,
                                          std::string& file, long& errorCode, bool& report) {
  auto_lock lock(m_lock);
  if (!m_stored.present) {
    decision = DECISION_NONE;
    pattern.clear();
    file.clear();
    errorCode = 0;
    report = true;
    return false;
  }
  decision = m_stored.decision;
  pattern = m_stored.pattern;
  file = m_stored.file;
  errorCode = static_cast<long>(m_stored.errorCode);
  report = m_stored.report;
  return true;
}

bool QxErrorControl::IsSkipFromReporting(const std::string& path, long errorCode,
                                         std::string& pattern) {
  pattern.clear();
  for (const std::unique_ptr<Error_Tab>& tab : m_rules) {
    // Rules without the flag are passed over even if they would match, so this search can reach a
    // rule that firstMatch would not.
    if (!tab->IsSkipFromReporting()) continue;
    bool matched = false;
    tab->match(path, errorCode, pattern, matched);
    if (matched) return true;
  }
  return false;
}

// Folds one failure line into the running result shared by both list overloads. True tells the
// caller to stop reading: the quit flag is set or a rule says FAIL. On quit, pattern and file keep
// whatever an earlier line put there.
bool QxErrorControl::takeFailureLine(const std::string& path, long errorCode,
                                     const std::string& shownFile, DecisionType& result,
                                     std::string& pattern, std::string& file) {
  QX_LOG(2, 0, "Going to check file %s and error code %ld", path.c_str(), errorCode);
  if (m_jobControl != nullptr && m_jobControl->checkQuitFlag()) {
    QX_LOG(2, 0, "Quit flag set");
    result = DECISION_QUIT;
    return true;
  }
  // The lookup clears the pattern it is given, so a local one protects the pattern of an earlier
  // line that still determines the result.
  std::string linePattern;
  const DecisionType decision = GetJobDecisionFor(path, errorCode, linePattern);
  QX_LOG(2, 0, "Got job decision %d for file %s and error code %ld", static_cast<int>(decision),
         path.c_str(), errorCode);
  switch (decision) {
    case DECISION_FAIL:
      file = shownFile;
      pattern = linePattern;
      result = DECISION_FAIL;
      return true;
    case DECISION_CWE:
      file = shownFile;
      pattern = linePattern;
      result = DECISION_CWE;
      break;
    case DECISION_SKIP:
      // CWE outranks SKIP: after a CWE line, later SKIP lines change neither the result nor the
      // file and pattern reported with it.
      if (result != DECISION_CWE) {
        file = shownFile;
        pattern = linePattern;
        result = DECISION_SKIP;
      }
      break;
    // Any other decision, including DECISION_NONE for an unmatched line, leaves the running result
    // as it stood.
    default:
      break;
  }
  return false;
}

// DECISION_NONE here means the caller must decide: no rules, or a file that could not be opened or
// read. A file read to its end without a decision gives SKIP instead.
QxErrorControl::DecisionType QxErrorControl::GetJobDecisionFor(const std::string& failuresFilePath,
                                                               std::string& pattern,
                                                               std::string& file, char delim) {
  if (!m_rulesLoaded) return DECISION_NONE;
  qx::ReadStream failures(failuresFilePath.c_str(), std::ios::in | std::ios::binary);
  if (!failures) {
    QX_LOG(-1, 0, "Input file %s not found; Error decision left to caller",
           failuresFilePath.c_str());
    return DECISION_NONE;
  }
  QX_LOG(2, 0, "Going to process error file %s; Using delim [%c]", failuresFilePath.c_str(), delim);

  DecisionType result = DECISION_NONE;
  std::string line;
  while (std::getline(failures, line)) {
    // getline has already removed the line feed; this takes off a carriage return or tabs left at
    // the end, so a line of just those counts as empty.
    FXString::TrimRight(line, "\r\n\t");
    if (line.empty()) continue;

    std::string path;
    long errorCode = 0;
    // An installed parser replaces the whole default reading, including the unescaping of the
    // path, so it must deliver the path in the form the patterns expect.
    if (m_lineParser) {
      const CWuError parsed = m_lineParser->ParseFailedFileEntry(line, delim, path, errorCode);
      if (parsed.IsError()) {
        QX_LOG(-1, 0, "ParseFailedFileEntry failed for Line [%s] with error [%s], Skipping",
               line.c_str(), parsed.AsString().c_str());
        continue;
      }
    } else {
      if (!splitAtLastDelimiter(line, delim, path, errorCode)) {
        QX_LOG(-1, 0, "Line %s read from input file %s does not have error code; Skipping",
               line.c_str(), failuresFilePath.c_str());
        continue;
      }
      // The writer escapes the path as in collect lines; a path whose escape
      // would give a NUL byte names no real item and is taken as written.
      if (!decodeEscapeChars(path))
        QX_LOG(1, 0, "Path %s holds an escape of a NUL byte; taken as written", path.c_str());
    }
    if (takeFailureLine(path, errorCode, path, result, pattern, file)) return result;
  }
  // getline stops the same way at end of file and on a read error. Without this test, a partly
  // read list could pass for a complete one and yield SKIP.
  if (failures.bad()) {
    QX_LOG(-1, 0, "Failed to read input file %s; Error decision left to caller",
           failuresFilePath.c_str());
    return DECISION_NONE;
  }

  if (result == DECISION_NONE) {
    QX_LOG(1, 0, "No error decision found for files present in %s; Default is to skip",
           failuresFilePath.c_str());
    result = DECISION_SKIP;
    pattern.clear();
    file.clear();
  }
  return result;
}

// Unlike the file overload, this one neither trims lines nor decodes escapes, and it does not
// consult m_lineParser.
QxErrorControl::DecisionType QxErrorControl::GetJobDecisionFor(
    const std::vector<std::string>& lines, std::string& pattern, std::string& fileAndError,
    char delim) {
  if (!m_rulesLoaded) return DECISION_NONE;
  if (lines.empty()) {
    QX_LOG(-1, 0, "There are no failed files; Error decision left to caller");
    return DECISION_NONE;
  }
  QX_LOG(2, 0, "Using delim [%c]", delim);

  DecisionType result = DECISION_NONE;
  for (const std::string& line : lines) {
    // A list holding nothing but empty strings passes the check above and ends as SKIP, not
    // DECISION_NONE.
    if (line.empty()) continue;
    std::string path;
    long errorCode = 0;
    if (!splitAtLastDelimiter(line, delim, path, errorCode)) {
      QX_LOG(-1, 0, "Failed file %s does not have error code; Skipping", line.c_str());
      continue;
    }
    // The rules are matched against the bare path; this text is for display. Path "/data/a" with
    // code 13 shows as "/data/a:Permission denied" on Linux.
    const std::string shown = path + ":" + errorText(errorCode);
    if (takeFailureLine(path, errorCode, shown, result, pattern, fileAndError)) return result;
  }

  if (result == DECISION_NONE) {
    QX_LOG(1, 0, "No error decision found for failed files; Default is to skip");
    result = DECISION_SKIP;
    pattern.clear();
    fileAndError.clear();
  }
  return result;
}
