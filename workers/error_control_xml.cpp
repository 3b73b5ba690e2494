// Loading job error-decision rules from an XML rules file (Xerces-C DOM).

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qx/log.h"
#include "qx/platform.h"
#include "qx/strings.h"
#include "workers/QxErrorControl.h"

XERCES_CPP_NAMESPACE_USE

namespace {

const char kRootName[] = "App_JobErrorDecisionRuleList";
const char kRuleName[] = "ruleList";
// Entity expansions allowed in one rules file: a small file must not grow
// into gigabytes of text.
const XMLSize_t kEntityExpansionLimit = 1000;

// An element or attribute name as Xerces text.
class XmlName {
 public:
  explicit XmlName(const char* name) : m_text(XMLString::transcode(name)) {}
  ~XmlName() { XMLString::release(&m_text); }
  XmlName(const XmlName&) = delete;
  XmlName& operator=(const XmlName&) = delete;
  const XMLCh* get() const { return m_text; }

 private:
  XMLCh* m_text;
};

std::string utf8(const XMLCh* text) {
  if (text == nullptr || *text == 0) return std::string();
  TranscodeToStr converted(text, "UTF-8");
  return std::string(reinterpret_cast<const char*>(converted.str()), converted.length());
}

std::string attribute(const DOMElement* element, const char* name) {
  return utf8(element->getAttribute(XmlName(name).get()));
}

// Stops the parse at the first fatal error (the file is not well-formed)
// and keeps its text. Validity errors are not failures: a rules file needs
// no grammar, and one without a grammar fails every validity check.
class FatalErrorHandler : public ErrorHandler {
 public:
  void warning(const SAXParseException&) override {}
  void error(const SAXParseException&) override {}
  void fatalError(const SAXParseException& e) override {
    if (m_message.empty())
      m_message = "line " + std::to_string(e.getLineNumber()) + ", column " +
                  std::to_string(e.getColumnNumber()) + ": " + utf8(e.getMessage());
    throw e;
  }
  void resetErrors() override { m_message.clear(); }
  const std::string& message() const { return m_message; }

 private:
  std::string m_message;
};

bool isBlankText(const DOMNode* node) {
  const DOMNode::NodeType type = node->getNodeType();
  if (type == DOMNode::COMMENT_NODE) return true;
  if (type != DOMNode::TEXT_NODE) return false;
  return utf8(node->getNodeValue()).find_first_not_of(" \t\r\n") == std::string::npos;
}

// One error-code child of a rule; false (logged) when an attribute is missing.
bool readRange(const DOMElement* child, Error_Range& range) {
  const std::string all = attribute(child, "allErrorCodes");
  const std::string from = attribute(child, "fromValue");
  const std::string to = attribute(child, "toValue");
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
void readRule(const DOMElement* element, QxErrorControl::PathType pathType,
              std::vector<std::unique_ptr<Error_Tab>>& rules) {
  if (attribute(element, "isEnabled") == "0") return;
  const std::string pattern = attribute(element, "pattern");
  if (pattern.empty()) {
    QX_LOG(-1, 0, "Associated pattern not found with the ruleList; Skipping");
    return;
  }
  const std::string decision = attribute(element, "jobDecision");
  if (decision.empty()) {
    QX_LOG(-1, 0, "Associated job decision not found with the ruleList; Skipping");
    return;
  }

  std::vector<Error_Range> ranges;
  bool anyChild = false;
  for (const DOMNode* node = element->getFirstChild(); node; node = node->getNextSibling()) {
    if (node->getNodeType() != DOMNode::ELEMENT_NODE) {
      if (!isBlankText(node))
        QX_LOG(-1, 0, "Conversion from DOMNode to DOMElement failed; Skipping this node");
      continue;
    }
    anyChild = true;
    Error_Range range;
    if (readRange(static_cast<const DOMElement*>(node), range)) ranges.push_back(range);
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
  FatalErrorHandler handler;
  SecurityManager security;
  security.setEntityExpansionLimit(kEntityExpansionLimit);
  XercesDOMParser parser;
  parser.setValidationScheme(XercesDOMParser::Val_Always);
  parser.setDoNamespaces(false);
  parser.setCreateEntityReferenceNodes(false);
  parser.setSecurityManager(&security);
  parser.setErrorHandler(&handler);
  try {
    // The file's own path names it, so a grammar it refers to by a relative
    // name is found beside it.
    TranscodeFromStr systemId(reinterpret_cast<const XMLByte*>(path.c_str()), path.size(),
                              "UTF-8");
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(),
                             systemId.str());
    parser.parse(source);
  } catch (const SAXParseException& e) {
    std::string why = handler.message().empty() ? utf8(e.getMessage()) : handler.message();
    QX_LOG(-1, 0, "Failed to parse XML file %s: %s", path.c_str(), why.c_str());
    return false;
  } catch (const XMLException& e) {
    QX_LOG(-1, 0, "Failed to parse XML file %s: %s", path.c_str(), utf8(e.getMessage()).c_str());
    return false;
  } catch (const DOMException& e) {
    QX_LOG(-1, 0, "Failed to parse XML file %s: %s", path.c_str(), utf8(e.getMessage()).c_str());
    return false;
  } catch (...) {
    QX_LOG(-1, 0, "Failed to parse XML file %s: %s", path.c_str(), "unknown error");
    return false;
  }

  const DOMDocument* document = parser.getDocument();
  const DOMElement* root = document != nullptr ? document->getDocumentElement() : nullptr;
  if (root == nullptr) {
    QX_LOG(-1, 0, "Empty XML file %s", path.c_str());
    return false;
  }
  if (XMLString::compareIString(root->getTagName(), XmlName(kRootName).get()) != 0) {
    QX_LOG(-1, 0, "Invalid XML file %s: Document root \"App_JobErrorDecisionRuleList\" not found",
           path.c_str());
    return false;
  }
  const DOMNodeList* ruleNodes = root->getElementsByTagName(XmlName(kRuleName).get());
  if (ruleNodes == nullptr || ruleNodes->getLength() == 0) {
    QX_LOG(-1, 0, "Invalid XML file %s : no \"ruleList\" node found", path.c_str());
    return false;
  }
  for (XMLSize_t i = 0; i < ruleNodes->getLength(); ++i) {
    const DOMNode* node = ruleNodes->item(i);
    if (node == nullptr || node->getNodeType() != DOMNode::ELEMENT_NODE) {
      QX_LOG(-1, 0, "Conversion from DOMNode to DOMElement failed; Skipping this node");
      continue;
    }
    readRule(static_cast<const DOMElement*>(node), pathType, rules);
  }
  return true;
}

}  // namespace

bool QxErrorControl::ParseXMLRulesFromInputFile(const std::string& path) {
  try {
    XMLPlatformUtils::Initialize();
  } catch (...) {
    QX_LOG(-1, 0, "Failed to parse XML file %s: %s", path.c_str(), "XML library cannot start");
    return false;
  }
  const bool read = readRulesFile(path, m_pathType, m_rules);
  XMLPlatformUtils::Terminate();
  if (!read) return false;

  if (m_rules.empty()) {
    QX_LOG(1, 0, "Nothing could be parsed into error decision tables from XML file %s",
           path.c_str());
    return false;
  }
  QX_LOG(1, 0, "XML file %s parsed and error decisions populated", path.c_str());
  dumpWhenAsked();
  return true;
}
