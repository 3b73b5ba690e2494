// Installation facts from "<root>/platform.ini" (see qx/installation.h).

#include "qx/installation.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include "core/ini_file.h"
#include "known_settings.h"
#include "platform_ini.h"
#include "qx/platform.h"
#include "qx/registry.h"

namespace qx {

std::string platformIniPath() { return rootPath("platform.ini"); }

bool platformIniReadable() { return readSettingsFile(platformIniPath(), nullptr) == 0; }

// An empty value counts as missing, and out is written only on success, so a caller's preset
// survives a failure.
bool platformValue(const char* key, std::string& out) {
  IniDocument doc;
  std::string value;
  if (!loadIni(platformIniPath(), doc) || !doc.get("Platform", key, value) || value.empty()) return false;
  out = value;
  return true;
}

bool platformNumber(const char* key, unsigned long long& out) {
  IniDocument doc;
  return loadIni(platformIniPath(), doc) && iniNumberValue(doc, platformIniPath(), "Platform", key, out);
}

std::string platformValueOr(const char* key, const std::string& def) {
  std::string value;
  return platformValue(key, value) ? value : def;
}

// The configured ClientName wins; otherwise the host name up to its first dot is used, so
// "db1.lan" becomes "db1". With neither, the result is "localhost", so callers get a name even
// without a readable platform.ini.
std::string localClientName() {
  // Where a program that works for the client first reads platform.ini:
  // the settings there the platform does not know are named (by the
  // programs that use them, not by the readers, which change nothing).
  std::string text, name;
  if (readSettingsFile(platformIniPath(), &text) == 0) {
    nameUnknownSettings(platformIniPath(), text);
    if (IniDocument(text).get("Platform", "ClientName", name) && !name.empty()) return name;
  }
  // The zeroed buffer and the length one short of its size keep the name terminated even when
  // gethostname() cuts it off.
  char host[256] = {0};
  if (::gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') return "localhost";
  char* dot = std::strchr(host, '.');
  if (dot) *dot = '\0';
  return host;
}

// Turns a string into a pointer that stays valid until the process ends, which lets the getters
// here return const char*. Set elements do not move on later inserts, and equal texts share one
// entry, so memory grows only with the number of different texts.
const char* internText(const std::string& text) {
  static std::mutex lock;
  static std::set<std::string>* texts = new std::set<std::string>;  // never freed: pointers handed out
  std::lock_guard<std::mutex> guard(lock);
  return texts->insert(text).first->c_str();
}

}  // namespace qx

namespace {

std::string installDirectory() { return qx::platformValueOr("InstallDirectory", qx::rootPath("install")); }

unsigned int installationHivemarkId() {
  unsigned long long value = 2;
  // Set again on failure, so the default of 2 holds whatever the failed read left in value.
  if (!qx::platformNumber("HivemarkId", value)) value = 2;
  return static_cast<unsigned int>(value);
}

// Why platform.ini cannot be read, the file named.
std::string platformFileReason() {
  std::string why;
  const int rc = qx::readSettingsFile(qx::platformIniPath(), nullptr, &why);
  // The file is read anew when the text is asked for, so it may have become readable since the
  // error was recorded.
  if (rc == 0) return qx::platformIniPath() + " can be read now";
  return why.empty() ? qx::platformIniPath() + ": " + strerror(-rc) : why;
}

// Why platform.ini gives no ManagementHost, as the file stands now: what a
// person changes there, the file named.
std::string noManagementHostReason() {
  const std::string path = qx::platformIniPath();
  std::string text, why;
  const int rc = qx::readSettingsFile(path, &text, &why);
  if (rc != 0) return why.empty() ? path + " cannot be read: " + strerror(-rc) : why;
  const qx::IniDocument doc(text);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    return path + " is empty: it needs ManagementHost = HOST in its [Platform] section";
  std::string value;
  // platformValue() fails on a key that is present only when its value is empty, so a key found
  // here is reported as having no value. The tests run from the section's key to the section
  // itself, to name the nearest cause.
  if (doc.get("Platform", "ManagementHost", value)) return path + " gives ManagementHost no value in [Platform]";
  if (doc.hasSection("Platform")) return path + " has no ManagementHost = HOST in its [Platform] section";
  return path + " has no section [Platform] (names are compared exactly, case included); it needs "
                "ManagementHost = HOST there";
}

}  // namespace

std::string QXPI_ErrorText(unsigned long code) {
  switch (code) {
    case QXPI_ERROR_NONE: return "No error";
    case QXPI_ERROR_NO_PLATFORM_FILE:
      return "The platform information of this installation cannot be read: " + platformFileReason();
    case QXPI_ERROR_WRONG_ROLE: return "The installation does not have the requested role";
    case QXPI_ERROR_NO_MANAGEMENT_HOST:
      return "The installation names no management server: " + noManagementHostReason();
    case QXPI_ERROR_NO_CLIENT: return "No client name was given";
    case QXPI_ERROR_BUFFER_TOO_SMALL: return "The directory name does not fit the buffer";
  }
  // Codes without a case above end here and are shown in hex: 31 gives "unknown platform error
  // 0x1F".
  char text[64];
  std::snprintf(text, sizeof(text), "unknown platform error 0x%lX", code);
  return text;
}

const char* QXPI_Focus::getFocusClientName(bool) { return qx::internText(qx::localClientName()); }

QXPI_Focus QXPI_Focus::getFocus() {
  QXPI_Focus focus;
  focus.m_clientName = qx::localClientName();
  return focus;
}

const char* QXPI_Base::getVorlanDirectory() { return qx::internText(installDirectory()); }

// Returns true when the role is refused. The file is tested first so that an unreadable
// platform.ini is reported as such and not as a wrong role. One bit shared between roleBit and the
// platform type is enough to pass.
bool QXPI_Base::invalidRole(unsigned int roleBit) {
  if (!qx::platformIniReadable()) {
    m_lastError = QXPI_ERROR_NO_PLATFORM_FILE;
    return true;
  }
  if ((QXPlatformInfo::getQXPlatformType() & roleBit) == 0) {
    m_lastError = QXPI_ERROR_WRONG_ROLE;
    return true;
  }
  return false;
}

// Returns null with m_lastError set on failure. A success does not reset m_lastError, so it is
// meaningful only after a null result.
const char* QXPI_Base::helmsteaderHost() {
  std::string host;
  if (!qx::platformIniReadable()) {
    m_lastError = QXPI_ERROR_NO_PLATFORM_FILE;
    return nullptr;
  }
  if (!qx::platformValue("ManagementHost", host)) {
    m_lastError = QXPI_ERROR_NO_MANAGEMENT_HOST;
    return nullptr;
  }
  return qx::internText(host);
}

// The client name must be given but does not select the directory: all clients share the one root.
// The buffer is emptied first, so a failure leaves "" in it rather than old content.
bool QXPI_Base::jobResultsRoot(const char* clientName, char* buffer, size_t size) {
  if (buffer && size) buffer[0] = '\0';
  if (!clientName || !*clientName) {
    m_lastError = QXPI_ERROR_NO_CLIENT;
    return false;
  }
  std::string root = qx::platformValueOr("JobResultsDirectory", qx::rootPath("JobResults"));
  // The comparison is >= to leave room for the terminator: a root of 10 characters needs a buffer
  // of 11.
  if (!buffer || root.size() >= size) {
    m_lastError = QXPI_ERROR_BUFFER_TOO_SMALL;
    return false;
  }
  std::memcpy(buffer, root.c_str(), root.size() + 1);
  return true;
}

std::string QXPI_HiveClient::getJobResultsDirectory(const char* clientName) {
  // Roots of up to 4095 characters fit; a longer one gives "" with QXPI_ERROR_BUFFER_TOO_SMALL in
  // m_lastError.
  char buffer[4096];
  return jobResultsRoot(clientName, buffer, sizeof(buffer)) ? std::string(buffer) : std::string();
}

const char* QXPI_PlatformBase::getBaseHomeDirectory() {
  // The default follows InstallDirectory, so moving the installation there moves the base
  // directory too, unless BaseHomeDirectory is set.
  return qx::internText(qx::platformValueOr("BaseHomeDirectory", installDirectory() + "/Base"));
}

int GetHomeDirectories(char* baseDirectory, size_t size) {
  if (baseDirectory == nullptr || size == 0) return -1;
  const std::string base = QXPI_PlatformBase::getBaseHomeDirectory();
  if (base.size() >= size) {
    baseDirectory[0] = '\0';
    return -1;
  }
  memcpy(baseDirectory, base.c_str(), base.size() + 1);
  return 0;
}

const char* QXPI_EventManager::getLogFilesDirectory() {
  return qx::internText(qx::platformValueOr("LogFilesDirectory", qx::rootPath("log")));
}

// As in jobResultsRoot(), the client name is required but has no influence on the directory
// returned.
const char* QXPI_Spoolward::getIndexCacheDirectory(const char* clientName) {
  if (!clientName || !*clientName) {
    m_lastError = QXPI_ERROR_NO_CLIENT;
    return nullptr;
  }
  return qx::internText(qx::platformValueOr("IndexCacheDirectory", qx::rootPath("IndexCache")));
}

// Success is 1 and failure 0 here, the reverse of GetHomeDirectories() with its 0 and -1. On
// failure out is untouched.
int QXPI_Spoolward::getIndexLogsCacheDirectory(const char* clientName, std::string& out) {
  if (!clientName || !*clientName) {
    m_lastError = QXPI_ERROR_NO_CLIENT;
    return 0;
  }
  out = qx::platformValueOr("IndexLogsCacheDirectory", qx::rootPath("IndexLogsCache"));
  return 1;
}

// Returns 0 when the type is listed and 1 otherwise. A missing AgentTypes makes every type
// invalid, while an item that is no number is skipped and does not spoil the rest of the list.
int QXPI_ApplicationAgentBase::invalidApplicationAgentType(const char* clientName) const {
  if (!clientName || !*clientName) return 1;
  std::string list;
  if (!qx::platformValue("AgentTypes", list)) return 1;
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    unsigned long long type = 0;
    if (qx::parseIniNumber(item, type) && type == static_cast<unsigned long long>(m_agentType)) return 0;
  }
  return 1;
}

QXPI_Library::QXPI_Library(const char* nameValue, const char* pathValue, const char* entryName)
    : m_nameValue(nameValue ? nameValue : ""),
      m_pathValue(pathValue ? pathValue : ""),
      m_entryName(entryName ? entryName : "") {}

QXPI_Library::~QXPI_Library() {
  if (m_handle) ::dlclose(m_handle);
}

// Loads once and returns the same handle afterwards. A failed attempt leaves m_handle null, so the
// next call looks up the registry and tries again.
void* QXPI_Library::loadLibrary() {
  if (m_handle) return m_handle;
  QXPlatformInfo registry;
  std::string name, dir;
  if (!registry.getString("FileSystemAgent", m_nameValue.c_str(), &name) || name.empty()) return nullptr;
  if (!registry.getString("FileSystemAgent", m_pathValue.c_str(), &dir) || dir.empty())
    dir = QXPI_PlatformBase::getBaseHomeDirectory();
  // A name containing a slash is used as it stands; a plain one is joined to the directory, so
  // "libfs.so" with "/opt/fs" loads "/opt/fs/libfs.so".
  std::string path = name.find('/') == std::string::npos ? dir + "/" + name : name;
  m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  return m_handle;
}

// Does not load by itself: loadLibrary() must have succeeded first, otherwise the result is null.
// The pointer is usable only while this object lives, as the destructor closes its handle.
void* QXPI_Library::getEntryPoint() {
  if (!m_handle || m_entryName.empty()) return nullptr;
  return ::dlsym(m_handle, m_entryName.c_str());
}

CWuLibrary::~CWuLibrary() {
  if (m_handle != nullptr) ::dlclose(m_handle);
}

CWuError CWuLibrary::Load(const std::string& path, bool) {
  // The former library is closed before the new one is opened, so addresses obtained from it must
  // no longer be used, and a failed load leaves no library at all.
  if (m_handle != nullptr) ::dlclose(m_handle);
  m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_handle != nullptr) return CWuError::Success();
  const char* text = ::dlerror();
  return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, 1, "%s", text != nullptr ? text : "cannot load library");
}

CWuError CWuLibrary::GetAddress(const char* name, void*& address) {
  address = nullptr;
  if (m_handle == nullptr) return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, 1, "no library loaded");
  ::dlerror();
  // The dlerror() call just before discards any older message, so the text read on failure belongs
  // to this lookup.
  address = ::dlsym(m_handle, name);
  if (address != nullptr) return CWuError::Success();
  const char* text = ::dlerror();
  return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, 1, "%s", text != nullptr ? text : "entry not found");
}

// Only the id configured for this installation makes the object ready, and id 0 never does.
// getHivemarkGUID() refuses to work until this has succeeded.
int QXHivemark::init(void*) {
  m_ready = (m_id != 0 && m_id == installationHivemarkId());
  return m_ready ? 0 : 1;
}

int QXHivemark::getHivemarkGUID(std::string& out, void*) {
  if (!m_ready) return 1;
  std::string guid;
  if (!qx::platformValue("HivemarkGUID", guid)) {
    // Without a configured GUID one is derived from the id by name hashing, so the same id gives
    // the same GUID on each call and nothing has to be stored.
    boost::uuids::name_generator_sha1 gen(boost::uuids::ns::oid());
    guid = boost::uuids::to_string(gen("hivemark:" + std::to_string(m_id)));
  }
  out = guid;
  return 0;
}

int QXHivemark::getHivemarkId(unsigned int& out, void*) const {
  out = m_id;
  return 0;
}

// Only the installation's own id can be translated; any other id, or a missing HivemarkNumber,
// comes back unchanged.
unsigned int HivemarkMapper::idToNumber(unsigned int hivemarkId) {
  if (hivemarkId != installationHivemarkId()) return hivemarkId;
  unsigned long long number = hivemarkId;
  if (!qx::platformNumber("HivemarkNumber", number)) number = hivemarkId;
  return static_cast<unsigned int>(number);
}
