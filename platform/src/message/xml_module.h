#pragma once
// What the XML module (libqxxml.so, platform/modules/xml_module.cpp) hands
// the platform: the one table its entry returns.

#include <string>

#include "qx/xml.h"

namespace qx {

// Changes whenever the table or the types it passes change, so that a
// module of another build is refused rather than called.
constexpr unsigned kXmlModuleVersion = 1;

struct XmlModule {
  unsigned version;
  // qx::parseXml (qx/xml.h), every exception of the parser caught.
  XmlParse (*parse)(const std::string& text, const XmlParseOptions& options, XmlNode& root, std::string& error);
};

}  // namespace qx

#define QX_XML_MODULE_FILE "libqxxml.so"
#define QX_XML_MODULE_ENTRY "qx_xml_module"
