#pragma once
// XML documents read into a plain tree: the platform's one parser, whose
// client library a process loads only when it first parses.

#include <string>
#include <utility>
#include <vector>

namespace qx {

// One node of a parsed document, its texts in UTF-8. Entity references are
// replaced by their text; default attributes of a grammar are filled in.
struct XmlNode {
  enum Kind { ELEMENT, TEXT, CDATA, COMMENT, OTHER };
  Kind kind = OTHER;
  std::string name;   // an element's tag name
  std::string value;  // the text of a text, CDATA section or comment
  std::vector<std::pair<std::string, std::string>> attributes;  // an element's, in document order
  std::vector<XmlNode> children;

  // The value of the attribute `key`; null when the element has none.
  const std::string* attribute(const char* key) const;
  // The attribute's value, "" when absent.
  std::string attributeOr(const char* key) const;
  // The text of every text and CDATA node beneath, in document order.
  std::string textContent() const;
};

struct XmlParseOptions {
  // Validate against the grammar the document names (loading it from the
  // file system, a relative name from beside `systemId`); otherwise no
  // grammar is loaded and no outside entity is read.
  bool validate = false;
  // A validity or recoverable error fails the parse, not only a fatal one.
  bool errorsFail = false;
  // Entity expansions allowed in the document.
  unsigned entityExpansionLimit = 100;
  // The document's name in error texts and for relative names in it.
  std::string systemId = "document";
};

// Elements nested deeper than this are not read: the tree, and whatever
// walks it, stays bounded.
constexpr int kXmlMaxDepth = 1024;

enum class XmlParse { PARSED, EMPTY, TOO_DEEP, FAILED };

// Parses `text`. PARSED with `root` the document element; EMPTY when the
// document has none; TOO_DEEP when its elements nest deeper than
// kXmlMaxDepth ("elements nested deeper than 1024" in `error`); FAILED
// with `error` the parser's first error ("line 3,
// column 7: ..."), or why the parser cannot be loaded or started ("cannot
// load the module ...", "XML library cannot start: ..."), or "" when the
// failure tells nothing more.
XmlParse parseXml(const std::string& text, const XmlParseOptions& options, XmlNode& root, std::string& error);

}  // namespace qx
