#pragma once
// Job error-decision rules: what the failure of an item means for the job.
//
// A rule names a path pattern, one or more error-code ranges and a decision.
// For one failed item (its path and error code), or for a list of failure
// lines ("<path><delim><error code>"), QxErrorControl answers the decision
// of the first rule, in load order, whose pattern matches the path and one
// of whose ranges holds the error code.
//
// Rules come from an XML rules file, from a rules text in the job manager's
// message form (the text form of an App::JobErrorDecisionRuleList), or from
// the job manager itself for a client and application type. Nothing here
// throws: an unreadable or malformed source leaves no rules loaded, and every
// query then answers DECISION_NONE, which leaves the decision to the caller.
// Malformed parts of a source are logged and passed over rule by rule or
// range by range.
//
// Rules file:
//   <App_JobErrorDecisionRuleList>            (name compared without case)
//     <ruleList pattern="*.tmp" jobDecision="0" isEnabled="1">
//       <errors allErrorCodes="0" fromValue="13" toValue="13"/>
//     </ruleList>
//   </App_JobErrorDecisionRuleList>
// Every "ruleList" element below the root is a rule; isEnabled="0" disables
// it. Every child element of a rule (any name) is a range and needs all of
// allErrorCodes ("0" false, anything else true), fromValue and toValue.
// pattern and jobDecision are required. A rule left without a valid range is
// dropped. The file needs no grammar (validity errors never reject it); it
// must be well-formed, and entity expansion is limited.
//
// Rules text (message form): field 1 of the list holds the rules; a rule
// has its pattern in field 1, its one range in field 2 (a JobErrorCode:
// fromValue 1, toValue 2, all error codes 3, skip from reporting 4; the
// flags true when not 0), field 3 present, its decision in field 6; field 7
// set to 0 disables it (a rule without field 7 is enabled). A rule lacking
// field 1, 2 or 3 is passed over.
//
// Patterns use the wildcard syntax of TPathMatch (qx/pathmatch.h). A pattern
// without a delimiter that holds '*', ',', '?' or ']' matches the name in any
// directory: "*.tmp" is matched as "/**/*.tmp" (Windows style: "*\**\*.tmp").

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "qx/error.h"
#include "qx/message.h"
#include "qx/process.h"

class QXJobCtrlClient;
class TPathMatch;
class Error_Tab;

// One error-code range of a rule.
struct Error_Range {
  Error_Range() : fromValue(0), toValue(0), allErrorCodes(false) {}
  int64_t fromValue;
  int64_t toValue;
  bool allErrorCodes;  // every error code is in the range
};

// Splits one line of a failures file into the item's path and error code.
class QxErrorControlCallback {
 public:
  virtual ~QxErrorControlCallback() {}
  // The base form puts the whole line into `file`, 0 into `errorCode` and
  // succeeds. An error result makes the caller pass the line over.
  virtual CWuError ParseFailedFileEntry(const std::string& line, char delim, std::string& file,
                                        long& errorCode);
};

class QxErrorControl {
 public:
  // A decision. Rules may carry any number; these are the ones acted on.
  enum DecisionType : int32_t {
    DECISION_NONE = -1,  // no rule loaded, nothing matched, or unreadable input
    DECISION_SKIP = 0,   // ignore the failure
    DECISION_CWE = 1,    // complete the job (or phase) with errors
    DECISION_FAIL = 2,   // fail the job
    DECISION_QUIT = 10,  // the job was told to stop while a list was examined
  };

  // Path style of patterns and paths: PATH_WINDOWS ('\\' delimiter, '/'
  // escape, letter case ignored); any other value is Unix style ('/'
  // delimiter, '\\' escape, case-sensitive).
  enum PathType : int32_t {
    PATH_UNIX = 1,
    PATH_WINDOWS = 2,
  };

  // Loads the rules file at `rulesFilePath`. No job-control client.
  QxErrorControl(const std::string& rulesFilePath, PathType pathType);
  // Loads a rules text in the message form. `client` (may be null, not
  // owned) is asked for the quit flag while a failure list is examined.
  QxErrorControl(const std::string& rulesText, QXJobCtrlClient* client, PathType pathType);
  // Fetches the rules the job manager keeps for `clientId` and `appType`,
  // writes them to "ErrorControlRules.xml" in `directory` and loads them.
  // Without rules for the pair (or when the file cannot be written) none
  // are loaded.
  QxErrorControl(QXJobCtrlClient* client, const QxEntities::EntityType& entityType,
                 unsigned clientId, unsigned appType, const std::string& directory,
                 PathType pathType);
  virtual ~QxErrorControl();
  QxErrorControl(const QxErrorControl&) = delete;
  QxErrorControl& operator=(const QxErrorControl&) = delete;

  // Loaders: append the valid rules read to the rule list; true when the
  // list is then not empty. The constructors call them once; the rules are
  // not meant to change afterwards (queries read them without a lock).
  bool ParseXMLRulesFromInputFile(const std::string& path);
  bool ParseXMLRulesFromXMLString(const std::string& text);
  // Writes `text` and a line feed to "ErrorControlRules.xml" in `directory`
  // (created or truncated), then loads `text`. False without loading when
  // the file cannot be written.
  bool ParseXMLRulesFromXMLString(const std::string& text, const std::string& directory);

  // One failed item: the decision of the first matching rule, `pattern` :=
  // its pattern; DECISION_NONE with `pattern` empty when no rule matches or
  // none is loaded. The stored decision is not touched.
  DecisionType GetJobDecisionFor(const std::string& path, long errorCode, std::string& pattern);
  // As above, and `report` := false when the matching rule is a
  // skip-from-reporting rule (true otherwise). A match also updates the
  // stored decision, which keeps the most severe decision seen (FAIL and
  // QUIT are never replaced, CWE is not replaced by SKIP) and, among equals,
  // the latest.
  DecisionType GetJobDecisionFor(const std::string& path, long errorCode, std::string& pattern,
                                 bool& report);
  // A failures file: one "<path><delim><error code>" line per failed item,
  // the path written with collect-line escapes ("%XX"); the line is split at
  // its last `delim` and the path decoded before the rules see it. (An
  // attached line parser splits the raw line instead, and its path is used
  // as it gives it.) Empty lines and lines without `delim` are passed over.
  // Returns FAIL at the first line decided FAIL; else CWE when a line was
  // decided CWE; else SKIP when a line was decided SKIP; else SKIP with an
  // empty `pattern` when no line matched. `file` and `pattern` name the line
  // that gave the answer. QUIT as soon as the job-control client says the
  // job must stop (checked at every line that has an error code).
  // DECISION_NONE when no rules are loaded or the file cannot be read.
  DecisionType GetJobDecisionFor(const std::string& failuresFilePath, std::string& pattern,
                                 std::string& file, char delim);
  // As the file form over lines in memory, taken as they are (not trimmed,
  // not decoded, no line parser). `fileAndError` := "<path>:<strerror of the
  // code>" of the deciding line. DECISION_NONE for an empty list.
  DecisionType GetJobDecisionFor(const std::vector<std::string>& lines, std::string& pattern,
                                 std::string& fileAndError, char delim);

  // The stored decision: true with its values; false when none is stored,
  // with DECISION_NONE, empty texts, 0 and `report` true.
  bool GetStoredJobDecision(DecisionType& decision, std::string& pattern, std::string& file,
                            long& errorCode, bool& report);

  // True when a skip-from-reporting rule matches (`pattern` := its pattern).
  bool IsSkipFromReporting(const std::string& path, long errorCode, std::string& pattern);

  // Logs every rule at level 1.
  void DumpErrorTab();

  // Attaches the parser the file form uses to split its lines (null
  // detaches it). Attach before the first query.
  void SetLineParser(const boost::shared_ptr<QxErrorControlCallback>& parser) {
    m_lineParser = parser;
  }

  bool RulesLoaded() const { return m_rulesLoaded; }
  // The rules in load order.
  const std::vector<std::unique_ptr<Error_Tab>>& Rules() const { return m_rules; }

 private:
  struct StoredDecision {
    bool present = false;
    DecisionType decision = DECISION_NONE;
    std::string pattern;
    bool report = true;
    int64_t errorCode = 0;
    std::string file;
  };

  // First rule in load order that matches; `matched` false when none.
  DecisionType firstMatch(const std::string& path, long errorCode, std::string& pattern,
                          bool& matched, const Error_Tab** rule) const;
  void recordStoredDecision(DecisionType decision, const std::string& pattern, long errorCode,
                            const std::string& path, bool report);
  // Logs every rule when the registry asks for it ("nDumpErrorControl").
  void dumpWhenAsked();
  // Applies the decision of one failure line to a list's running `result`.
  // True when the answer is final (FAIL, or QUIT when the job must stop).
  bool takeFailureLine(const std::string& path, long errorCode, const std::string& shownFile,
                       DecisionType& result, std::string& pattern, std::string& file);

  std::vector<std::unique_ptr<Error_Tab>> m_rules;
  bool m_rulesLoaded = false;
  QXJobCtrlClient* m_jobControl = nullptr;
  FXCriticalSection m_lock;
  StoredDecision m_stored;
  PathType m_pathType;
  boost::shared_ptr<QxErrorControlCallback> m_lineParser;
};

// One rule: a compiled pattern, its ranges and its decision.
class Error_Tab {
 public:
  // Compiles `pattern` for the path style (prefixed to match in any
  // directory when it names no directory, see above). A pattern that does
  // not compile leaves the rule not valid (logged); the loaders drop such
  // rules.
  Error_Tab(const char* pattern, QxErrorControl::DecisionType decision,
            const std::vector<Error_Range>& ranges, QxErrorControl::PathType pathType);
  ~Error_Tab();
  Error_Tab(const Error_Tab&) = delete;
  Error_Tab& operator=(const Error_Tab&) = delete;

  // True when the pattern compiled.
  bool is_valid() const { return m_matcher != nullptr; }

  // When the rule is valid, its pattern matches `path` and a range holds
  // `errorCode`: `pattern` := the rule's pattern as given, returns the
  // rule's decision. Otherwise `pattern` := "" and returns DECISION_NONE.
  QxErrorControl::DecisionType match(const std::string& path, long errorCode,
                                     std::string& pattern) const;
  // As match; `matched` tells a match apart from a rule whose decision is -1.
  QxErrorControl::DecisionType match(const std::string& path, long errorCode, std::string& pattern,
                                     bool& matched) const;

  void SetSkipFromReporting(bool& skip) { m_skipFromReporting = skip; }
  bool IsSkipFromReporting() const { return m_skipFromReporting; }

  // Logs the rule and its ranges at level 1.
  void PrintErrorTab() const;

  const std::string& pattern() const { return m_pattern; }
  QxErrorControl::DecisionType decision() const { return m_decision; }
  const std::vector<Error_Range>& ranges() const { return m_ranges; }

 private:
  std::string m_pattern;
  bool m_skipFromReporting = false;
  std::unique_ptr<TPathMatch> m_matcher;
  std::vector<Error_Range> m_ranges;
  QxErrorControl::DecisionType m_decision;
};
