// libqxxml.so: the platform's XML parser over the Xerces-C DOM, loaded by
// the platform when a process first parses (qx/xml.h).

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>

#include <mutex>

#include "message/xml_module.h"

// Parses a text with the Xerces DOM parser and copies the result into plain nodes, so that no
// Xerces object leaves the call. The loading process gets a table with a version and the parse
// function from the one exported symbol. A parse first makes sure the library is initialised, then
// runs a parser and error handler of its own, checks what the handler kept and only then copies
// the tree. The outcome of the initialisation is the only state calls share.
XERCES_CPP_NAMESPACE_USE

namespace {

using qx::XmlNode;
using qx::XmlParse;

// The transcoder owns the bytes it hands out, so they are copied, by length, before it goes out of
// scope. Null and empty text both give "".
std::string utf8(const XMLCh* text) {
  if (!text || !*text) return std::string();
  TranscodeToStr t(text, "UTF-8");
  return std::string(reinterpret_cast<const char*>(t.str()), t.length());
}

// Xerces is initialised once per process and left initialised.
bool xercesReady(std::string& error) {
  static std::once_flag once;
  static bool ready = false;
  static std::string initError;
  // The lambda lets no Xerces failure out, so a failed start counts as done: it is not tried
  // again, and later parses answer with the same kept text.
  std::call_once(once, [] {
    try {
      XMLPlatformUtils::Initialize();
      ready = true;
    } catch (const XMLException& e) {
      initError = "XML library cannot start: " + utf8(e.getMessage());
    } catch (...) {
      initError = "XML library cannot start";
    }
  });
  if (!ready) error = initError;
  return ready;
}

// Keeps the first error; a fatal one also ends the parse.
class RecordingErrorHandler : public ErrorHandler {
 public:
  explicit RecordingErrorHandler(bool errorsCount) : m_errorsCount(errorsCount) {}
  void warning(const SAXParseException&) override {}
  void error(const SAXParseException& e) override {
    if (m_errorsCount) record(e);
  }
  void fatalError(const SAXParseException& e) override {
    // Recorded before the throw, so an error kept earlier stays the one reported. The throw
    // unwinds out of parser.parse() into the inner catch of parse().
    record(e);
    throw e;
  }
  void resetErrors() override { m_message.clear(); }
  const std::string& message() const { return m_message; }

 private:
  void record(const SAXParseException& e) {
    // An empty message doubles as "no error so far"; the "line ..." prefix keeps it non-empty even
    // when the parser's own text is empty.
    if (m_message.empty())
      m_message = "line " + std::to_string(e.getLineNumber()) + ", column " +
                  std::to_string(e.getColumnNumber()) + ": " + utf8(e.getMessage());
  }
  bool m_errorsCount;
  std::string m_message;
};

// The DOM beneath `from` into `to`; false past the deepest nesting taken.
bool copyTree(const DOMElement* from, XmlNode& to, int depth) {
  // The document element comes in at depth 1, so 1024 nested elements are taken and the 1025th
  // ends the copy. This also bounds the recursion.
  if (depth > qx::kXmlMaxDepth) return false;
  to.kind = XmlNode::ELEMENT;
  to.name = utf8(from->getTagName());
  const DOMNamedNodeMap* attributes = from->getAttributes();
  for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
    const DOMNode* a = attributes->item(i);
    to.attributes.emplace_back(utf8(a->getNodeName()), utf8(a->getNodeValue()));
  }
  for (const DOMNode* n = from->getFirstChild(); n; n = n->getNextSibling()) {
    to.children.emplace_back();
    // The reference stays good through the recursion, which adds only to the child's own list;
    // this list grows again on the next pass.
    XmlNode& child = to.children.back();
    switch (n->getNodeType()) {
      case DOMNode::ELEMENT_NODE:
        if (!copyTree(static_cast<const DOMElement*>(n), child, depth + 1)) return false;
        break;
      case DOMNode::TEXT_NODE:
        child.kind = XmlNode::TEXT;
        child.value = utf8(n->getNodeValue());
        break;
      case DOMNode::CDATA_SECTION_NODE:
        child.kind = XmlNode::CDATA;
        child.value = utf8(n->getNodeValue());
        break;
      case DOMNode::COMMENT_NODE:
        child.kind = XmlNode::COMMENT;
        child.value = utf8(n->getNodeValue());
        break;
      default:
        // Other nodes, such as processing instructions, keep only their name; their content is not
        // copied.
        child.kind = XmlNode::OTHER;
        child.name = utf8(n->getNodeName());
        break;
    }
  }
  return true;
}

XmlParse parse(const std::string& text, const qx::XmlParseOptions& options, XmlNode& root, std::string& error) {
  error.clear();
  root = XmlNode();
  if (!xercesReady(error)) return XmlParse::FAILED;
  try {
    // The handler and the security manager are declared before the parser, which keeps pointers to
    // them, so they outlive it.
    RecordingErrorHandler handler(options.errorsFail);
    SecurityManager security;
    security.setEntityExpansionLimit(options.entityExpansionLimit);
    XercesDOMParser parser;
    parser.setDoNamespaces(false);
    // Otherwise an entity's text would sit beneath a reference node, which copyTree takes as OTHER
    // without looking at its children.
    parser.setCreateEntityReferenceNodes(false);
    if (options.validate) {
      parser.setValidationScheme(XercesDOMParser::Val_Always);
    } else {
      parser.setValidationScheme(XercesDOMParser::Val_Never);
      parser.setDoSchema(false);
      parser.setLoadExternalDTD(false);
      parser.setDisableDefaultEntityResolution(true);
    }
    parser.setSecurityManager(&security);
    parser.setErrorHandler(&handler);
    try {
      TranscodeFromStr systemId(reinterpret_cast<const XMLByte*>(options.systemId.c_str()),
                                options.systemId.size(), "UTF-8");
      MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), systemId.str());
      parser.parse(source);
    } catch (const SAXParseException& e) {
      error = handler.message().empty() ? utf8(e.getMessage()) : handler.message();
      return XmlParse::FAILED;
    }
    // The parse can end normally and still fail here: a recoverable error does not throw, and is
    // kept only under errorsFail.
    if (!handler.message().empty()) {
      error = handler.message();
      return XmlParse::FAILED;
    }
    const DOMDocument* document = parser.getDocument();
    const DOMElement* element = document ? document->getDocumentElement() : nullptr;
    if (!element) return XmlParse::EMPTY;
    if (!copyTree(element, root, 1)) {
      // The copy stopped halfway; the caller gets an empty node, not part of a tree.
      root = XmlNode();
      error = "elements nested deeper than " + std::to_string(qx::kXmlMaxDepth);
      return XmlParse::TOO_DEEP;
    }
    return XmlParse::PARSED;
  } catch (const XMLException& e) {
    error = utf8(e.getMessage());
  } catch (const DOMException& e) {
    error = utf8(e.getMessage());
  } catch (...) {
    error.clear();
  }
  root = XmlNode();
  return XmlParse::FAILED;
}

const qx::XmlModule kModule = {qx::kXmlModuleVersion, parse};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* qx_xml_module() { return &kModule; }
