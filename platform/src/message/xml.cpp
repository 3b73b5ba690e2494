// The platform's XML parser (qx/xml.h): the tree's helpers, and the parse
// itself handed to the XML module, loaded at the first one.

#include "qx/xml.h"

#include "core/module_loader.h"
#include "message/xml_module.h"

namespace qx {

// The first attribute of that name wins. The pointer leads into the node and is good only while
// its attributes are unchanged.
const std::string* XmlNode::attribute(const char* key) const {
  for (const auto& a : attributes)
    if (a.first == key) return &a.second;
  return nullptr;
}

// A missing attribute and an empty one look alike here; attribute() tells them apart.
std::string XmlNode::attributeOr(const char* key) const {
  const std::string* value = attribute(key);
  return value ? *value : std::string();
}

namespace {
// Walks the subtree in document order and skips comments: a<b>c</b>d gives "acd".
void appendText(const XmlNode& node, std::string& out) {
  for (const XmlNode& child : node.children) {
    if (child.kind == XmlNode::TEXT || child.kind == XmlNode::CDATA)
      out += child.value;
    else if (child.kind == XmlNode::ELEMENT)
      appendText(child, out);
  }
}
}  // namespace

std::string XmlNode::textContent() const {
  std::string out;
  appendText(*this, out);
  return out;
}

// A module that cannot be loaded counts as a failed parse, with the reason in error and root
// untouched. The version is compared before parse is called, since the layout of the table and its
// types is only known when the versions agree.
XmlParse parseXml(const std::string& text, const XmlParseOptions& options, XmlNode& root, std::string& error) {
  std::string why;
  const auto* module = static_cast<const XmlModule*>(loadModule(QX_XML_MODULE_FILE, QX_XML_MODULE_ENTRY, why));
  if (module == nullptr) {
    error = why;
    return XmlParse::FAILED;
  }
  if (module->version != kXmlModuleVersion) {
    error = "cannot load the module " QX_XML_MODULE_FILE ": it is of another build (version " +
            std::to_string(module->version) + ", not " + std::to_string(kXmlModuleVersion) + ")";
    return XmlParse::FAILED;
  }
  return module->parse(text, options, root, error);
}

}  // namespace qx
