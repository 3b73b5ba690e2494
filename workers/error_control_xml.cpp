// Loading job error-decision rules from an XML rules file (the platform's
// XML parser, qx/xml.h).

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qx/log.h"
#include "qx/platform.h"
#include "qx/strings.h"
#include "qx/xml.h"
#include "workers/QxErrorControl.h"

namespace {

using qx::XmlNode;

const char kRootName[] = "App_JobErrorDecisionRuleList";
const char kRuleName[] = "ruleList";
// Entity expansions allowed in one rules file: a small file must not grow
// into gigabytes of text.
const unsigned kEntityExpansionLimit = 1000;

bool isBlankText(const XmlNode& node) {
  if (node.kind == XmlNode::COMMENT) return true;
  if (node.kind != XmlNode::TEXT) return false;
  return node.value.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Whether two names are the same but for the case of ASCII letters.
bool sameNameAnyCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// Every element named `name` beneath `node`, in document order.
void elementsNamed(const XmlNode& node, const char* name, std::vector<const XmlNode*>& out) {
  for (const XmlNode& child : node.children) {
    if (child.kind != XmlNode::ELEMENT) continue;
    if (child.name == name) out.push_back(&child);
    elementsNamed(child, name, out);
  }
}

// One error-code child of a rule; false (logged) when an attribute is missing.
bool readRange(const XmlNode& child, Error_Range& range) {
  const std::string all = child.attributeOr("allErrorCodes");
  const std::string from = child.attributeOr("fromValue");
  const std::string to = child.attributeOr("toValue");
  if (all.empty()) {
    QX_LOG(-1, 0, "Associated allErrorCode flag not found with errors; Skipping");
    return false;
  }
  if (from.empty()) {
    QX_LOG(-1, 0, "Associated fromValue value not found with errors; Skipping");
    return false;
  }
  if (to.empty()) {
    QX_LOG(-1, 0, "Associated toValue value not found with errors; Skipping");
    return false;
  }
  range.allErrorCodes = all != "0";
  range.fromValue = strtoll(from.c_str(), nullptr, 10);
  range.toValue = strtoll(to.c_str(), nullptr, 10);
  return true;
}

// Appends the rule of one "ruleList" element when it is enabled and valid.
void readRule(const XmlNode& element, QxErrorControl::PathType pathType,
              std::vector<std::unique_ptr<Error_Tab>>& rules) {
  if (element.attributeOr("isEnabled") == "0") return;
  const std::string pattern = element.attributeOr("pattern");
  if (pattern.empty()) {
    QX_LOG(-1, 0, "Associated pattern not found with the ruleList; Skipping");
    return;
  }
  const std::string decision = element.attributeOr("jobDecision");
  if (decision.empty()) {
    QX_LOG(-1, 0, "Associated job decision not found with the ruleList; Skipping");
    return;
  }

  std::vector<Error_Range> ranges;
  bool anyChild = false;
  for (const XmlNode& node : element.children) {
    if (node.kind != XmlNode::ELEMENT) {
      if (!isBlankText(node))
        QX_LOG(-1, 0, "Conversion from DOMNode to DOMElement failed; Skipping this node");
      continue;
    }
    anyChild = true;
    Error_Range range;
    if (readRange(node, range)) ranges.push_back(range);
  }
  if (!anyChild) {
    QX_LOG(-1, 0, "Associated error codes not found with the ruleList; Skipping");
    return;
  }
  if (ranges.empty()) return;

  const std::string converted = mbeToUtf(pattern);
  std::unique_ptr<Error_Tab> rule(
      new Error_Tab(converted.c_str(),
                    static_cast<QxErrorControl::DecisionType>(atoi(decision.c_str())), ranges,
                    pathType));
  if (rule->is_valid()) rules.push_back(std::move(rule));
}

// Parses the rules file and appends its rules. False (logged) when the file
// cannot be read or parsed, or is not a rules file.
bool readRulesFile(const std::string& path, QxErrorControl::PathType pathType,
                   std::vector<std::unique_ptr<Error_Tab>>& rules) {
  std::string text;
  if (!qx::readFile(path, text)) {
    QX_LOG(-1, 0, "Failed to parse XML file %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  qx::XmlParseOptions options;
  // The file's own path names it, so a grammar it refers to by a relative
  // name is found beside it.
  options.validate = true;
  options.entityExpansionLimit = kEntityExpansionLimit;
  options.systemId = path;
  XmlNode root;
  std::string why;
  switch (qx::parseXml(text, options, root, why)) {
    case qx::XmlParse::TOO_DEEP:
    case qx::XmlParse::FAILED:
      QX_LOG(-1, 0, "Failed to parse XML file %s: %s", path.c_str(), why.empty() ? "unknown error" : why.c_str());
      return false;
    case qx::XmlParse::EMPTY:
      QX_LOG(-1, 0, "Empty XML file %s", path.c_str());
      return false;
    case qx::XmlParse::PARSED:
      break;
  }
  if (!sameNameAnyCase(root.name, kRootName)) {
    QX_LOG(-1, 0, "Invalid XML file %s: Document root \"App_JobErrorDecisionRuleList\" not found",
           path.c_str());
    return false;
  }
  std::vector<const XmlNode*> ruleNodes;
  elementsNamed(root, kRuleName, ruleNodes);
  if (ruleNodes.empty()) {
    QX_LOG(-1, 0, "Invalid XML file %s : no \"ruleList\" node found", path.c_str());
    return false;
  }
  for (const XmlNode* node : ruleNodes) readRule(*node, pathType, rules);
  return true;
}

}  // namespace

bool QxErrorControl::ParseXMLRulesFromInputFile(const std::string& path) {
  if (!readRulesFile(path, m_pathType, m_rules)) return false;

  if (m_rules.empty()) {
    QX_LOG(1, 0, "Nothing could be parsed into error decision tables from XML file %s",
           path.c_str());
    return false;
  }
  QX_LOG(1, 0, "XML file %s parsed and error decisions populated", path.c_str());
  dumpWhenAsked();
  return true;
}
