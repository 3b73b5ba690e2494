// The registry: "<root>/registry.ini" read at each question (a change any
// process made is seen at the next one; what was read is answered again
// while the file stands unchanged, core/ini_file.h) and rewritten whole
// under a lock (see qx/registry.h).

#include "qx/registry.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/algorithm/string.hpp>

#include "core/ini_file.h"
#include "platform_ini.h"
#include "qx/appconfig.h"
#include "qx/installation.h"
#include "qx/platform.h"

namespace {

std::string registryPath() { return qx::rootPath("registry.ini"); }

// A null argument, a file that cannot be loaded and a missing value all give the same false;
// callers cannot tell them apart.
bool lookup(const char* section, const char* name, std::string& value) {
  if (!section || !name) return false;
  qx::IniDocument doc;
  if (!qx::loadIni(registryPath(), doc)) return false;
  return doc.get(section, name, value);
}

// Copies text into buffer, always NUL-terminated; false when it does not fit.
bool copyOut(const std::string& text, char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  // The terminator needs a place too: 8 characters fit a buffer of 9, not one of 8. A text too
  // long leaves an empty string rather than a cut one.
  if (text.size() >= size) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

// Until setFocus is called, the focus is the local client.
QXPlatformInfo::QXPlatformInfo() : m_focusClient(qx::localClientName()) {}

QXPlatformInfo::~QXPlatformInfo() {}

void QXPlatformInfo::setFocus(const QXPI_Focus& focus) { m_focusClient = focus.clientName(); }

// With a null out this only asks whether the value exists. On false, *out is left as it was.
bool QXPlatformInfo::getString(const char* section, const char* name, std::string* out) {
  std::string value;
  if (!lookup(section, name, value)) return false;
  if (out) *out = value;
  return true;
}

// Loads the document itself rather than through lookup, because iniNumberValue takes the document
// and its path. *out is written only on success.
bool QXPlatformInfo::getNumber(const char* section, const char* name, unsigned long* out) {
  unsigned long long value = 0;
  qx::IniDocument doc;
  if (!section || !name || !qx::loadIni(registryPath(), doc) ||
      !qx::iniNumberValue(doc, registryPath(), section, name, value))
    return false;
  if (out) *out = static_cast<unsigned long>(value);
  return true;
}

bool QXPlatformInfo::getBoolean(const char* section, const char* name, bool* out) {
  bool value = false;
  qx::IniDocument doc;
  if (!section || !name || !qx::loadIni(registryPath(), doc) ||
      !qx::iniBoolValue(doc, registryPath(), section, name, value))
    return false;
  if (out) *out = value;
  return true;
}

bool QXPlatformInfo::setNumber(const char* section, const char* name, unsigned long value) {
  // The null tests come first, so that the name checks get real strings.
  if (!section || !name || !qx::iniNameIsValid(section) || !qx::iniNameIsValid(name)) return false;
  // A section is written between brackets, where a ']' of its own could be taken for the end of
  // the header.
  if (std::strchr(section, ']')) return false;
  if (qx::knob::refuses("registry.setNumber")) return false;
  const std::string text = std::to_string(value);
  return qx::updateIni(registryPath(), [&](qx::IniDocument& doc) { doc.set(section, name, text); }) == 0;
}

// The environment is asked first, then PhysicalMachine, then the local client name. The answer is
// interned because the strings it comes from end with this call or may change with the
// environment.
const char* QXPlatformInfo::getPhysicalMachine() {
  // A process a remote command started runs on its target client's machine.
  const char* claimed = getenv("QX_PHYSICAL_MACHINE");
  if (claimed != nullptr && *claimed != '\0') return qx::internText(claimed);
  return qx::internText(qx::platformValueOr("PhysicalMachine", qx::localClientName()));
}

bool QXPlatformInfo::getClientHostNameMangled(const char* clientName, std::string& out) {
  if (!clientName || !*clientName) return false;
  QXClient client(clientName);
  return client.getNetworkHostnameMangled(out) == 0;
}

unsigned int QXPlatformInfo::getQXPlatformType() {
  unsigned long long value = 4;
  // Set to the default again, so that the answer does not depend on what a failed read left in
  // value.
  if (!qx::platformNumber("PlatformType", value)) value = 4;
  return static_cast<unsigned int>(value);
}

bool QXPlatformInfo::findHelmsteaderHostNameMangled(char* buffer, size_t size) {
  std::string host;
  // On failure the caller's buffer, if there is one, holds an empty string and not its old
  // content.
  if (!qx::platformValue("ManagementHost", host)) {
    if (buffer && size) buffer[0] = '\0';
    return false;
  }
  return copyOut(host, buffer, size);
}

bool QXPlatformInfo::getHelmsteaderClientName(char* buffer, size_t size) {
  std::string name;
  // The host is read only when there is no client name, and then stands in for it.
  if (!qx::platformValue("ManagementClientName", name) && !qx::platformValue("ManagementHost", name)) {
    if (buffer && size) buffer[0] = '\0';
    return false;
  }
  return copyOut(name, buffer, size);
}

int DemangleHostName(const char* text, std::string& host, std::string& second, int& number1,
                     int& number2) {
  // On -1 none of the four outputs has been touched.
  if (text == nullptr || *text == '\0') return -1;
  std::vector<std::string> parts;
  // Empty parts are kept, so each field stays at its place: "a**5" splits into "a", "" and "5",
  // giving host "a", second "a", number1 5 and number2 0.
  boost::split(parts, text, boost::is_any_of("*"));
  // A part that is absent or does not start with a number counts as 0.
  auto numberAt = [&parts](size_t i) { return i < parts.size() ? atoi(parts[i].c_str()) : 0; };
  host = parts[0];
  second = parts.size() > 1 && !parts[1].empty() ? parts[1] : parts[0];
  number1 = numberAt(2);
  number2 = numberAt(3);
  return 0;
}
