// Building QxErrorControl: its constructors, the rules text in the job
// manager's message form, and the rules fetched from the job manager.

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

#include "qx/config.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/strings.h"
#include "workers/QxErrorControl.h"

namespace {

// File the fetched rules are written to, in the caller's directory.
const char kRulesFileName[] = "ErrorControlRules.xml";

// Fields of the rule messages.
const int kListRulesField = 1;       // JobErrorDecisionRuleList: the rules
const int kRulePatternField = 1;     // JobErrorDecisionRule: pattern text
const int kRuleErrorCodeField = 2;   //   its JobErrorCode
const int kRuleRequiredField = 3;    //   must be present
const int kRuleDecisionField = 6;    //   decision number
const int kRuleEnabledField = 7;     //   0 disables the rule
const int kCodeFromField = 1;        // JobErrorCode: fromValue
const int kCodeToField = 2;          //   toValue
const int kCodeAllField = 3;         //   all error codes when not 0
const int kCodeSkipReportField = 4;  //   skip from reporting when not 0
// Fields of the entity naming the client.
const int kEntityTypeField = 0;
const int kEntityTypeTag = 0;
const int kEntityClientIdField = 17;
const int kEntityClientIdTag = 47;

// Writes `text` and a line feed to `path`, created or truncated. False when
// the file cannot be created or written whole.
bool writeRulesFile(const std::string& path, const std::string& text) {
  // O_TRUNC drops the rules of an earlier fetch, and O_CLOEXEC keeps the descriptor from being
  // inherited by programs the process starts.
  const int fd = open_utf(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Two parts let the text and its line feed go out without building a joined copy. iov_base is
  // not const, hence the casts, though writing does not modify the data.
  struct iovec parts[2];
  parts[0].iov_base = const_cast<char*>(text.data());
  parts[0].iov_len = text.size();
  parts[1].iov_base = const_cast<char*>("\n");
  parts[1].iov_len = 1;
  const int written = qx::writeParts(fd, parts, 2);
  // The descriptor is closed before the write result is examined, so a failed write does not leak
  // it. A failing close also counts as failure, since it can report a delayed write error.
  const int closed = ::close(fd);
  return written == 0 && closed == 0;
}

// Guards reads of numbered fields: the numbers have their meaning for one family and type, and an
// absent object arrives as null.
bool isMessage(const CNMessageBase* message, int family, int type) {
  return message != nullptr && message->getFamily() == family && message->getType() == type;
}

}  // namespace

// A failed load does not throw: m_rulesLoaded becomes false and the GetJobDecisionFor overloads
// answer DECISION_NONE.
QxErrorControl::QxErrorControl(const std::string& rulesFilePath, PathType pathType)
    : m_pathType(pathType) {
  m_rulesLoaded = ParseXMLRulesFromInputFile(rulesFilePath);
}

// The client is kept so that takeFailureLine can ask it for the quit flag while going through a
// list. The path type has to be set before parsing, because each pattern is compiled for it.
QxErrorControl::QxErrorControl(const std::string& rulesText, QXJobCtrlClient* client,
                               PathType pathType)
    : m_jobControl(client), m_pathType(pathType) {
  m_rulesLoaded = ParseXMLRulesFromXMLString(rulesText);
}

// Describes the client as a serialized entity, asks the job manager for the rules of that entity
// and application type, then stores and parses the answer. If the fetch fails, construction still
// completes, with no rules.
QxErrorControl::QxErrorControl(QXJobCtrlClient* client, const QxEntities::EntityType& entityType,
                               unsigned clientId, unsigned appType, const std::string& directory,
                               PathType pathType)
    : m_jobControl(client), m_pathType(pathType) {
  QxEntities::GenericEntity entity;
  entity.setint64(kEntityClientIdField, kEntityClientIdTag, clientId);
  entity.setint64(kEntityTypeField, kEntityTypeTag, entityType);
  std::string entityText;
  entity.serialize(entityText, false);
  QX_LOG(1, 0, "Going to fetch rules, ClientId=%lu, AppType=%lu, EntityString=%s",
         static_cast<unsigned long>(clientId), static_cast<unsigned long>(appType),
         entityText.c_str());

  std::string rulesText;
  App_JobErrorControlManager manager;
  if (manager.getJobErrorRules(entityText, appType, rulesText, 1) != 0) {
    QX_LOG(-1, 0, "No rules defined for client id %lu app type %lu",
           static_cast<unsigned long>(clientId), static_cast<unsigned long>(appType));
    return;
  }
  m_rulesLoaded = ParseXMLRulesFromXMLString(rulesText, directory);
}

QxErrorControl::~QxErrorControl() {}

// Turns each usable rule message into an Error_Tab, keeping the message order, which firstMatch
// relies on for precedence. Unusable rules are dropped one by one; the load fails when the text
// does not parse or m_rules ends up empty.
bool QxErrorControl::ParseXMLRulesFromXMLString(const std::string& text) {
  App::JobErrorDecisionRuleList list;
  std::string why;
  const int rc = list.unserialize(text, &why);
  if (rc != CNMessageBase::PARSE_OK) {
    QX_LOG(-1, 0, "Failed to parse XML input string \"%s\", error=%d", text.c_str(), rc);
    QX_LOG(1, 0, "%s", why.c_str());
    return false;
  }

  const CNMessageList* rules = list.getlistobject(kListRulesField, -1);
  if (rules != nullptr && rules->getFamily() == App::JobErrorDecisionRule::kFamily &&
      rules->getType() == App::JobErrorDecisionRule::kType) {
    for (size_t i = 0; i < rules->size(); ++i) {
      const CNMessageBase& rule = (*rules)[i];
      // Starting at 1 makes a rule without this field count as enabled; an explicit 0 drops it.
      int64_t enabled = 1;
      if (rule.getint64(kRuleEnabledField, -1, enabled) && enabled == 0) continue;
      const CNMessageBase* code = rule.getObjectAccessor(kRuleErrorCodeField, -1);
      // These checks come before the error code is read, since code may be null or another message
      // type. Such a rule is skipped without a log line.
      if (!rule.isSet(kRulePatternField) || !rule.isSet(kRuleRequiredField) ||
          !isMessage(code, App::JobErrorCode::kFamily, App::JobErrorCode::kType))
        continue;

      // A message rule carries a single error-code object, so its tab gets exactly one range,
      // whereas a rule in an XML file may have several.
      Error_Range range;
      range.fromValue = code->getint64(kCodeFromField);
      range.toValue = code->getint64(kCodeToField);
      range.allErrorCodes = code->getint64(kCodeAllField) != 0;
      bool skipFromReporting = code->getint64(kCodeSkipReportField) != 0;
      const std::string pattern = mbeToUtf(rule.getstring(kRulePatternField));
      const DecisionType decision =
          static_cast<DecisionType>(rule.getint32(kRuleDecisionField));

      std::unique_ptr<Error_Tab> tab(
          new Error_Tab(pattern.c_str(), decision, std::vector<Error_Range>(1, range), m_pathType));
      if (skipFromReporting) tab->SetSkipFromReporting(skipFromReporting);
      // An uncompilable pattern costs just its own rule; the loop goes on with the rest.
      if (!tab->is_valid()) {
        QX_LOG(-1, 0, "Invalid rules for pattern=%s", pattern.c_str());
        continue;
      }
      m_rules.push_back(std::move(tab));
    }
  }

  // A list that is missing, of another type, or without a usable rule ends here, so m_rulesLoaded
  // stays false and callers decide for themselves.
  if (m_rules.empty()) {
    QX_LOG(1, 0, "No error rules were parsed");
    return false;
  }
  QX_LOG(1, 0, "XML string %s parsed and error decisions populated", text.c_str());
  dumpWhenAsked();
  return true;
}

// The file is a copy on disk: parsing uses the text in memory and does not read it back. Even so,
// a failed write stops the load, and the rules are not parsed.
bool QxErrorControl::ParseXMLRulesFromXMLString(const std::string& text,
                                                const std::string& directory) {
  std::string path = directory;
  FXPath::Append(path, kRulesFileName);
  if (!writeRulesFile(path, text)) {
    QX_LOG(-1, 0, "Failed to create file %s to process XML data", path.c_str());
    return false;
  }
  return ParseXMLRulesFromXMLString(text);
}

void QxErrorControl::dumpWhenAsked() {
  QXPlatformInfo registry;
  unsigned long dump = 0;
  // The dump needs the setting to exist and equal exactly 1; other numbers leave it off.
  if (registry.getNumber("FileSystemAgent", "nDumpErrorControl", &dump) && dump == 1)
    DumpErrorTab();
}

void QxErrorControl::DumpErrorTab() {
  for (const std::unique_ptr<Error_Tab>& rule : m_rules)
    if (rule->is_valid()) rule->PrintErrorTab();
}
