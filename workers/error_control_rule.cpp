// One job error-decision rule: its compiled pattern, ranges and decision;
// and the base line parser of failures files.

#include <string>

#include "qx/log.h"
#include "qx/pathmatch.h"
#include "workers/QxErrorControl.h"

namespace {

// Characters that make a pattern without a delimiter a wildcard for a name
// in any directory.
const char kNameWildcards[] = "*,?]";

}  // namespace

// Compiles the pattern for the path type. m_matcher, m_pattern and m_ranges are filled after a
// successful compile, so a failure leaves them empty; the loaders check is_valid() and discard
// such a rule.
Error_Tab::Error_Tab(const char* pattern, QxErrorControl::DecisionType decision,
                     const std::vector<Error_Range>& ranges, QxErrorControl::PathType pathType)
    : m_decision(decision) {
  const std::string given = pattern != nullptr ? pattern : "";
  const bool windows = pathType == QxErrorControl::PATH_WINDOWS;
  const char delimiter = windows ? '\\' : '/';

  std::unique_ptr<TPathMatch> matcher(new TPathMatch());
  matcher->setDelimiter(delimiter);
  // Each path type escapes with the other's delimiter, because a backslash cannot both separate
  // names and escape on Windows.
  matcher->setEscape(windows ? '/' : '\\');
  if (windows)
    matcher->caseInsensitive();
  else
    matcher->caseSensitive();

  std::string compiled = given;
  if (given.find(delimiter) == std::string::npos &&
      given.find_first_of(kNameWildcards) != std::string::npos) {
    compiled = (windows ? "*\\**\\" : "/**/") + given;
    QX_LOG(1, 0, "Converting Pattern %s to %s", given.c_str(), compiled.c_str());
  }
  if (matcher->compile(compiled, 1, 0) != 0) {
    QX_LOG(-1, 0, "Pattern init failed, will use default decision SKIP for %s", given.c_str());
    return;
  }
  m_matcher = std::move(matcher);
  // The pattern is kept as given, so callers and logs see the rule's own text and not the expanded
  // form.
  m_pattern = given;
  m_ranges = ranges;
}

Error_Tab::~Error_Tab() {}

QxErrorControl::DecisionType Error_Tab::match(const std::string& path, long errorCode,
                                              std::string& pattern) const {
  bool matched = false;
  return match(path, errorCode, pattern, matched);
}

// Needs both the path and one range to fit. Bounds are inclusive: with 5 to 13, code 13 matches
// and 14 does not. is_valid() is tested first so that the matcher is not used on a rule that
// failed to compile.
QxErrorControl::DecisionType Error_Tab::match(const std::string& path, long errorCode,
                                              std::string& pattern, bool& matched) const {
  matched = false;
  pattern.clear();
  if (!is_valid() || !m_matcher->match(path)) return QxErrorControl::DECISION_NONE;
  for (const Error_Range& range : m_ranges) {
    if (!range.allErrorCodes && (errorCode < range.fromValue || errorCode > range.toValue))
      continue;
    QX_LOG(2, 0,
           "File name %s and error code %ld match error tab entry, pattern=%s, allErrors=%d, "
           "fromValue=%ld, toValue=%ld",
           path.c_str(), errorCode, m_pattern.c_str(), range.allErrorCodes ? 1 : 0,
           static_cast<long>(range.fromValue), static_cast<long>(range.toValue));
    matched = true;
    pattern = m_pattern;
    return m_decision;
  }
  return QxErrorControl::DECISION_NONE;
}

void Error_Tab::PrintErrorTab() const {
  QX_LOG(1, 0, "pattern=%s, jobDecision=%d", m_pattern.c_str(), static_cast<int>(m_decision));
  for (const Error_Range& range : m_ranges)
    QX_LOG(1, 0, "\t\tallError=%d, fromError=%ld, toError=%ld", range.allErrorCodes ? 1 : 0,
           static_cast<long>(range.fromValue), static_cast<long>(range.toValue));
}

// Takes the whole line as the path, with code 0 and the delimiter ignored. Under this parser a
// rule can match only if a range covers 0 or accepts all codes.
CWuError QxErrorControlCallback::ParseFailedFileEntry(const std::string& line, char /*delim*/,
                                                      std::string& file, long& errorCode) {
  file = line;
  errorCode = 0;
  return CWuError::Success();
}
