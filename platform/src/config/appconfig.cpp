// Configuration objects backed by one INI file each under "<root>/config/"
// (see qx/appconfig.h).

#include "qx/appconfig.h"

#include <dirent.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/ini_file.h"
#include "known_settings.h"
#include "platform_ini.h"
#include "qx/files.h"
#include "qx/installation.h"
#include "qx/platform.h"

namespace qx {

// One section of one configuration file, as read when the object was built.
struct ConfigSection {
  std::string path;
  std::string section;
  // Holds the whole file, not just the named section: Subclient reads its [Content] paths through
  // the object it opened for [Subclient].
  IniDocument doc;
};

}  // namespace qx

namespace {

std::string configPath(const std::string& file) { return qx::rootPath("config/" + file); }
// Subclient, BackupSet, ApplicationType and ApplicationId all read this one file, each through its
// own section; application 7 gives "config/app_7.ini" under the root.
std::string appPath(unsigned long appId) { return configPath("app_" + std::to_string(appId) + ".ini"); }
std::string instancePath(uint64_t id) { return configPath("instance_" + std::to_string(id) + ".ini"); }

// The name becomes part of a file name, so a slash, which would lead into another directory, is
// refused along with the empty name and the two dot names.
bool clientNameIsUsable(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

std::string clientPath(const std::string& name) { return configPath("client_" + name + ".ini"); }

uint64_t localClientId() {
  unsigned long long id = 0;
  // A failed lookup is forced to 0, which the code here treats as "no id".
  if (!qx::platformNumber("ClientId", id)) id = 0;
  return id;
}

// Name of the client whose file or installation has this id; "" when none.
std::string clientNameForId(uint64_t id) {
  // localClientId() is also 0 when the installation has no id, so without this test a search for 0
  // would return the local client.
  if (id == 0) return std::string();
  // The local client is answered first because it may have no file for the scan below to find.
  if (localClientId() == id) return qx::localClientName();
  std::string name;
  // The scan opens client files one after another until an id matches. If two files carry the same
  // id, the one readdir happens to return first wins.
  DIR* dir = opendir_utf(qx::rootPath("config").c_str());
  if (!dir) return name;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string file = entry->d_name;
    const std::string prefix = "client_", suffix = ".ini";
    // The length test demands at least one character between prefix and suffix and keeps the
    // subtraction below from wrapping. "client_.ini" has 11 characters, exactly 7 + 4, and is
    // skipped; "client_a.ini" has 12 and passes.
    if (file.size() <= prefix.size() + suffix.size() || file.compare(0, prefix.size(), prefix) != 0 ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    qx::IniDocument doc;
    std::string text;
    unsigned long long value = 0;
    // A file that does not load, has no Id or has one that is no number is passed over, so one bad
    // file does not end the search.
    if (qx::loadIni(configPath(file), doc) && doc.get("Client", "Id", text) && qx::parseIniNumber(text, value) &&
        value == id) {
      // The name comes from the file name, not from a setting inside it: "client_web01.ini" has 16
      // characters, and 16 - 7 - 4 leaves the 5 of "web01".
      name = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
      break;
    }
  }
  ::closedir(dir);
  return name;
}

// The map is a function-local static, built on first use, so a registration made during static
// initialization finds it ready. It is returned unguarded: hold factoryLock() while using it.
std::map<unsigned long, ApplicationId::InstanceFactory>& instanceFactories() {
  static std::map<unsigned long, ApplicationId::InstanceFactory> factories;
  return factories;
}

std::mutex& factoryLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// ---------------------------------------------------------------- QxConfigObject

QxConfigObject::QxConfigObject(const std::string& path, const char* section, const std::string& what)
    : m_section(std::make_shared<qx::ConfigSection>()) {
  m_section->path = path;
  m_section->section = section;
  std::string refused;
  // Failure leaves the object built but invalid: the constructor records an error instead of
  // throwing, and the getters then refuse to answer.
  if (!qx::loadIni(path, m_section->doc, &refused)) {
    m_lastError = QXCFG_NOT_FOUND;
    // A file there that is no file of settings is named as such.
    m_errorText = refused.empty() ? "no configuration for " + what + " (" + path + ")" : refused;
  } else if (!m_section->doc.hasSection(section)) {
    m_lastError = QXCFG_NOT_FOUND;
    m_errorText = "the configuration of " + what + " has no [" + section + "] (" + path + ")";
  }
  if (m_lastError == QXCFG_OK) qx::nameUnknownSettings(path, m_section->doc.text());
}

QxConfigObject::~QxConfigObject() {}

// Derived constructors may change this verdict after the base has loaded the file;
// QXClient::load() can turn it either way.
bool QxConfigObject::valid() const { return m_lastError == QXCFG_OK; }

// Reads the copy in memory, so a change made to the file by others stays unseen until this object
// next writes. out is written only on QXCFG_OK.
int QxConfigObject::getProperty(const char* name, std::string& out, void*) const {
  if (!valid()) return QXCFG_NOT_FOUND;
  std::string value;
  // A null name counts as an absent property, so the typed getters answer it with their default.
  if (!name || !m_section->doc.get(m_section->section, name, value)) return QXCFG_NO_VALUE;
  out = value;
  return QXCFG_OK;
}

int QxConfigObject::setProperty(const char* name, const std::string& value, void*) {
  if (!valid()) return QXCFG_NOT_FOUND;
  // Refused names and values are turned away before updateIni is entered, leaving both the file
  // and the copy in memory as they were.
  if (!name || !qx::iniNameIsValid(name) || !qx::iniValueIsValid(value)) return QXCFG_BAD_VALUE;
  const std::string& section = m_section->section;
  // The edit goes into the document updateIni passes in, not into m_section->doc, which may be
  // older than the file and would write stale values back over newer ones.
  int rc = qx::updateIni(m_section->path, [&](qx::IniDocument& doc) {
    doc.set(section, name, value);
    m_section->doc = doc;  // the object sees the file as written, others' changes included
  });
  if (rc != 0) {
    // The callback may already have copied the new value into m_section->doc when the write
    // failed; reading the file again drops a value that was not saved.
    qx::loadIni(m_section->path, m_section->doc);
    return QXCFG_WRITE_FAILED;
  }
  return QXCFG_OK;
}

int QxConfigObject::removeProperty(const char* name, void*) {
  if (!valid()) return QXCFG_NOT_FOUND;
  if (!name) return QXCFG_BAD_VALUE;
  const std::string& section = m_section->section;
  // Follows the same pattern as setProperty. Only this object's section is touched, so a property
  // of the same name in another section of the file stays.
  int rc = qx::updateIni(m_section->path, [&](qx::IniDocument& doc) {
    doc.remove(section, name);
    m_section->doc = doc;
  });
  if (rc != 0) {
    // As in setProperty, the copy may already lack the property although the file still has it.
    qx::loadIni(m_section->path, m_section->doc);
    return QXCFG_WRITE_FAILED;
  }
  return QXCFG_OK;
}

namespace {

// A property read through `parse`: its default when absent; QXCFG_BAD_VALUE
// (out unchanged) when `parse` refuses its text, which is then named with
// its file and section: a caller that goes on without it is not silent.
template <class T, class Parse>
int getParsed(const QxConfigObject& object, const qx::ConfigSection& section, const char* name, T& out,
              const T& def, Parse parse, const char* wanted) {
  std::string text;
  int rc = object.getProperty(name, text);
  // Only an absent property yields the default. An invalid object returns its error with out
  // untouched, so callers must check the result before using out.
  if (rc == QXCFG_NO_VALUE) {
    out = def;
    return QXCFG_OK;
  }
  if (rc != QXCFG_OK) return rc;
  // Parsing goes into a local so that a refused text cannot leave a half-made value in out.
  T value{};
  if (!parse(text, value)) {
    qx::nameUnusableIniValue(section.path, section.section, name, text, wanted);
    return QXCFG_BAD_VALUE;
  }
  out = value;
  return QXCFG_OK;
}

}  // namespace

int QxConfigObject::getBool(const char* name, bool& out, bool def) const {
  return getParsed(*this, *m_section, name, out, def,
                   [](const std::string& text, bool& value) { return qx::parseIniBool(text, value); },
                   qx::kIniBoolWanted);
}

int QxConfigObject::getU64(const char* name, uint64_t& out, uint64_t def) const {
  return getParsed(*this, *m_section, name, out, def,
                   [](const std::string& text, uint64_t& value) {
                     // uint64_t need not be the same type as unsigned long long, and a reference
                     // to one cannot bind to the other, so the number passes through a local.
                     unsigned long long number = 0;
                     if (!qx::parseIniNumber(text, number)) return false;
                     value = number;
                     return true;
                   },
                   qx::kIniNumberWanted);
}

int QxConfigObject::getInt(const char* name, int& out, int def) const {
  return getParsed(*this, *m_section, name, out, def,
                   [](const std::string& text, int& value) {
                     unsigned long long number = 0;
                     if (!qx::parseIniNumber(text, number)) return false;
                     // The number arrives unsigned, so a negative one can only appear in wrapped
                     // form: 18446744073709551615 becomes -1 and is in range, while 2147483648
                     // stays positive, exceeds INT32_MAX and is refused.
                     const int64_t signedValue = static_cast<int64_t>(number);
                     if (signedValue < INT32_MIN || signedValue > INT32_MAX) return false;
                     value = static_cast<int>(signedValue);
                     return true;
                   },
                   "a number from -2147483648 to 2147483647");
}

int QxConfigObject::getText(const char* name, std::string& out, const std::string& def) const {
  std::string text;
  const int rc = getProperty(name, text);
  // The default replaces only an absent property; one that is present but empty comes back as
  // empty text.
  if (rc == QXCFG_NO_VALUE) text = def;
  else if (rc != QXCFG_OK) return rc;
  out = text;
  return QXCFG_OK;
}

// ---------------------------------------------------------------- content

void ApplBackupContent::addToContentCache(unsigned long, const std::string& line) { m_lines.push_back(line); }

// ---------------------------------------------------------------- clients

QXClient::QXClient(const char* clientName, bool, int)
    : QxConfigObject(clientPath(clientName ? clientName : ""), "Client",
                     std::string("client ") + (clientName ? clientName : "")) {
  // The base has already tried the file; load() has the last word on whether the client is valid.
  load(clientName ? clientName : "");
}

// The name is looked up twice because the base needs the path before the body can hold a local.
// Each lookup may scan the config directory.
QXClient::QXClient(uint64_t clientId)
    : QxConfigObject(clientPath(clientNameForId(clientId)), "Client",
                     "client with id " + std::to_string(clientId)) {
  std::string name = clientNameForId(clientId);
  // With no name the base has looked for a file without a client in its name, so its message is
  // replaced by one that gives the id.
  if (name.empty()) {
    m_lastError = QXCFG_NOT_FOUND;
    m_errorText = "no client has the id " + std::to_string(clientId);
    return;
  }
  load(name);
}

void QXClient::load(const std::string& name) {
  m_name = name;
  // This test comes before the comparison with the local name, so an unusable name stays invalid
  // even if the installation reports the same one.
  if (!clientNameIsUsable(name)) {
    m_lastError = QXCFG_NOT_FOUND;
    m_errorText = "no configuration for client \"" + name + "\"";
    return;
  }
  // Any error the base recorded for a missing file or section is cleared here. Getters then work
  // and fall back to their defaults for whatever the file does not supply.
  if (name == qx::localClientName()) {
    // The local client exists through the installation, with or without a file.
    m_local = true;
    m_localId = localClientId();
    m_lastError = QXCFG_OK;
    m_errorText.clear();
  }
}

int QXClient::getClientId(uint64_t& id, void*) const {
  if (!valid()) return QXCFG_NOT_FOUND;
  uint64_t value = 0;
  // For the local client an Id in its file takes precedence over the installation's id, which is
  // only the default. A result of 0 is reported as QXCFG_NO_VALUE and id keeps its old value.
  int rc = getU64("Id", value, m_localId);
  if (rc != QXCFG_OK) return rc;
  if (value == 0) return QXCFG_NO_VALUE;
  id = value;
  return QXCFG_OK;
}

int QXClient::getName(std::string& out, void*) const {
  if (!valid()) return QXCFG_NOT_FOUND;
  out = m_name;
  return QXCFG_OK;
}

int QXClient::getNetworkHostname(std::string& out, void*) const {
  if (!valid()) return QXCFG_NOT_FOUND;
  std::string def = m_name;
  // The host name is taken from the client's own file first, then, for the local client, from the
  // platform's HostName, and last from the client name.
  if (m_local) def = qx::platformValueOr("HostName", m_name);
  return getText("HostName", out, def);
}

int QXClient::getNetworkHostnameMangled(std::string& out, void* context) const {
  return getNetworkHostname(out, context);
}

int QXClient::getOSId(unsigned int& out, void*) const {
  if (!valid()) return QXCFG_NOT_FOUND;
  uint64_t value = 0;
  int rc = getU64("OSId", value, 0);
  if (rc != QXCFG_OK) return rc;
  // The default 0 marks an absent OSId, so a file that states 0 is treated the same way.
  if (value == 0) return QXCFG_NO_VALUE;
  out = static_cast<unsigned int>(value);
  return QXCFG_OK;
}

int QXClient::isPersonalWorkstationEnabled(bool& out, void*) const { return getBool("PersonalWorkstation", out, false); }

ClientProperties* QXClient::getClientProperties(void*) {
  if (!valid()) return nullptr;
  // Built on first use and kept only if valid, so a failed attempt is repeated on the next call.
  // The client owns the object; callers must not delete the pointer.
  if (!m_properties) {
    std::shared_ptr<ClientProperties> properties(new ClientProperties(m_section->path, "client " + m_name));
    // A local client that is valid without a file still gets nullptr here, because
    // ClientProperties needs the file and its [ClientProperties] section.
    if (!properties->valid()) return nullptr;
    m_properties = properties;
  }
  return m_properties.get();
}

ClientProperties::ClientProperties(uint64_t clientId)
    : QxConfigObject(clientPath(clientNameForId(clientId)), "ClientProperties",
                     "client with id " + std::to_string(clientId)) {
  // Replaces the base's message, which would name a path with no client name in it, with one that
  // names the id.
  if (clientNameForId(clientId).empty()) {
    m_lastError = QXCFG_NOT_FOUND;
    m_errorText = "no client has the id " + std::to_string(clientId);
  }
}

ClientProperties::ClientProperties(const std::string& path, const std::string& what)
    : QxConfigObject(path, "ClientProperties", what) {}

int ClientProperties::getOpenVMSProxyClientId(uint64_t& out, void*) const {
  return getU64("OpenVMSProxyClientId", out, 0);
}

int ClientProperties::getPlanID(int64_t& out, void*) const {
  uint64_t value = 0;
  int rc = getU64("PlanId", value, 0);
  // out is written only on success. The cast keeps the bits, so a stored 18446744073709551615
  // comes out as -1.
  if (rc == QXCFG_OK) out = static_cast<int64_t>(value);
  return rc;
}

// ---------------------------------------------------------------- instances

Instance::Instance(uint64_t instanceId)
    : QxConfigObject(instancePath(instanceId), "Instance", "instance " + std::to_string(instanceId)),
      m_instanceId(instanceId) {}

Instance::~Instance() {}

// The id is the one given to the constructor, not a setting read from the file, but it is handed
// out only if that file and its [Instance] section were found.
int Instance::getInstanceId(uint64_t& out, void*) const {
  if (!valid()) return QXCFG_NOT_FOUND;
  out = m_instanceId;
  return QXCFG_OK;
}

int Instance::getSnapEngine(unsigned long& out, void*) const {
  uint64_t value = 0;
  int rc = getU64("SnapEngine", value, 0);
  if (rc == QXCFG_OK) out = value;
  return rc;
}

int Instance::setLastSyncTime(time_t value, void*) {
  // Goes through setProperty, so each call rewrites the file, and an invalid instance returns
  // QXCFG_NOT_FOUND. The cast gives std::to_string one fixed type whatever time_t is on the
  // platform.
  return setProperty("LastSyncTime", std::to_string(static_cast<long long>(value)));
}

int CloudAppsInstance::getInstanceType(int& out, void*) const { return getInt("Type", out, 0); }

// ---------------------------------------------------------------- subclients

Subclient::Subclient(unsigned long appId)
    : QxConfigObject(appPath(appId), "Subclient", "the subclient of application " + std::to_string(appId)),
      m_appId(appId) {
  if (!valid()) return;
  // Content sits in a different section of the same file, with one Path entry per line. It is
  // copied once here, so later changes to the file do not reach m_content.
  for (const auto& line : m_section->doc.getAll("Content", "Path")) m_content.addToContentCache(0, line);
}

Subclient::~Subclient() {}

// A subclient without an Id of its own takes the application id: app_7.ini with no Id answers 7.
int Subclient::getSubclientId(uint64_t& out, void*) const { return getU64("Id", out, m_appId); }
int Subclient::getName(std::string& out, void*) const { return getText("Name", out, std::string()); }

// Returns 0 or -1 rather than a QXCFG code; an invalid object, an absent GUID and an empty one all
// give -1, with out unchanged.
int Subclient::getGUIDStr(std::string& out, void*) const {
  std::string guid;
  if (getProperty("GUID", guid) != QXCFG_OK || guid.empty()) return -1;
  out = guid;
  return 0;
}

int Subclient::getSetATime(bool& out, void*) const { return getBool("SetATime", out, false); }
int Subclient::getBackupOnlyArchivingFiles(bool& out, void*) const {
  return getBool("BackupOnlyArchivingFiles", out, false);
}
int Subclient::getReadBufferSizeInKiloBytes(uint64_t& out, void*) const { return getU64("ReadBufferSizeInKB", out, 0); }
int Subclient::getUseBlockLevelBackup(bool& out, void*) const { return getBool("UseBlockLevelBackup", out, false); }

int Subclient::getDMRuleFlag(unsigned long& out, void*) const {
  uint64_t value = 0;
  int rc = getU64("DMRuleFlag", value, 0);
  if (rc == QXCFG_OK) out = value;
  return rc;
}

int Subclient::getSRMDataCollectionOptions(unsigned long& out, void*) const {
  uint64_t value = 0;
  int rc = getU64("SRMDataCollectionOptions", value, 0);
  if (rc == QXCFG_OK) out = value;
  return rc;
}

int Subclient::isOnDemandSubclient(bool& out, void*) const { return getBool("OnDemand", out, false); }
int Subclient::getDataBackupStreams(int& out, void*) const { return getInt("DataBackupStreams", out, 1); }
int Subclient::isHonorArchiverAgentRetention(bool& out, void*) const {
  return getBool("HonorArchiverAgentRetention", out, false);
}

int Subclient::getSnapEngine(unsigned long& out, void*) const {
  uint64_t value = 0;
  int rc = getU64("SnapEngine", value, 0);
  if (rc == QXCFG_OK) out = value;
  return rc;
}

int Subclient::getEnableSnapBackups(bool& out, void*) const { return getBool("EnableSnapBackups", out, false); }
int Subclient::isDefaultSubclient(bool& out, void*) const { return getBool("DefaultSubclient", out, false); }
int Subclient::isCommandLineSubclient(bool& out, void*) const { return getBool("CommandLineSubclient", out, false); }
int Subclient::getVolumeSnapshotEnabled(bool& out, void*) const { return getBool("VolumeSnapshot", out, false); }

// An absent time is not an error: the result is QXCFG_OK with empty text, so callers must test the
// text. The two flags have no effect.
int Subclient::copyBkpRefTime(std::string& out, bool, bool, void*) const {
  return getText("BkpRefTime", out, std::string());
}

// Once this succeeds, copyBkpRefTime returns empty text.
int Subclient::removeBkpRefTime(bool, bool, void*) { return removeProperty("BkpRefTime"); }

int DistributedSubclient::getClusterType(uint64_t, int& out, void*) const { return getInt("ClusterType", out, 0); }

int AutoStreamHandler::GetMaxNumberOfStreams(Subclient* subclient, int& count, bool, int, int, void*) {
  if (!subclient || !subclient->valid()) return QXCFG_NOT_FOUND;
  int streams = 1;
  int rc = subclient->getDataBackupStreams(streams);
  if (rc != QXCFG_OK) return rc;
  // At least one stream is always reported on success, so a configured 0 or -3 becomes 1 and 8
  // stays 8. An unreadable setting returns its error and leaves count alone.
  count = streams < 1 ? 1 : streams;
  return QXCFG_OK;
}

// ---------------------------------------------------------------- backup sets, types

BackupSet::BackupSet(unsigned long appId)
    : QxConfigObject(appPath(appId), "BackupSet", "the backup set of application " + std::to_string(appId)) {}

int BackupSet::getName(std::string& out, void*) const { return getText("Name", out, std::string()); }
int BackupSet::hasSingleInstanceSilo(bool& out, void*) const { return getBool("SingleInstanceSilo", out, false); }
// Reads OnDemand from [BackupSet]; the subclient's setting of the same name lives in [Subclient]
// and is independent of this one.
int BackupSet::isOnDemandBackupset(bool& out, void*) const { return getBool("OnDemand", out, false); }
int BackupSet::isArchvingEnabledBackupset(bool& out, void*) const { return getBool("ArchivingEnabled", out, false); }

ApplicationType::ApplicationType(unsigned long appId)
    : QxConfigObject(appPath(appId), "Application", "application " + std::to_string(appId)) {}

int ApplicationType::isEnableArchiveProperties(bool& out, void*) const {
  return getBool("EnableArchiveProperties", out, false);
}

// ---------------------------------------------------------------- ApplicationId

struct ApplicationId::State {
  bool resolved = false;
  // Outcome of the last resolution. It must not start as QXCFG_BAD_ID, because getAppIdInfo()
  // treats that code as final and would return without reading anything.
  int resolveError = QXCFG_NOT_FOUND;
  std::string resolveText;
  qx::IniDocument doc;
  // Kept apart from resolveError: this pair records the latest failure of any getter, which may
  // happen on an application that resolved well.
  int lastError = QXCFG_OK;
  std::string errorText;
  // These objects are built on demand and owned here; the getters hand out plain pointers into
  // them.
  std::shared_ptr<Subclient> subclient;
  std::shared_ptr<BackupSet> backupSet;
  std::shared_ptr<Instance> instance;
  std::shared_ptr<QXClient> client;
  std::shared_ptr<QXHivemark> hivemark;
  std::shared_ptr<ApplicationType> appType;
};

namespace {

bool parseIdText(const char* text, unsigned long& hivemark, unsigned long& app) {
  if (!text) return false;
  std::string t(text);
  // Splits at the first colon, so "2:7" gives hivemark 2 and application 7. Both halves must parse
  // before either output is written.
  auto colon = t.find(':');
  if (colon == std::string::npos) return false;
  unsigned long long h = 0, a = 0;
  if (!qx::parseIniNumber(t.substr(0, colon), h) || !qx::parseIniNumber(t.substr(colon + 1), a)) return false;
  hivemark = static_cast<unsigned long>(h);
  app = static_cast<unsigned long>(a);
  return true;
}

}  // namespace

ApplicationId::ApplicationId(const char* text) : m_state(std::make_shared<State>()) {
  if (!parseIdText(text, m_hivemarkId, m_appId)) {
    m_state->resolveError = QXCFG_BAD_ID;
    m_state->resolveText = std::string("no application ids in \"") + (text ? text : "") + "\"";
    // The error is copied by hand because this path returns before getAppIdInfo(), which would
    // otherwise publish it.
    m_state->lastError = m_state->resolveError;
    m_state->errorText = m_state->resolveText;
    return;
  }
  getAppIdInfo();
}

ApplicationId::ApplicationId(unsigned long hivemarkId, unsigned long appId)
    : m_hivemarkId(hivemarkId), m_appId(appId), m_state(std::make_shared<State>()) {
  getAppIdInfo();
}

// Can be called again to reread the application's file; it starts over from an unresolved state.
int ApplicationId::getAppIdInfo() {
  State& s = *m_state;
  // Ids found bad stay bad: after a failed parse the id members hold nothing worth looking up.
  if (s.resolveError == QXCFG_BAD_ID) return s.resolveError;
  s.resolved = false;
  // Dropping the cached objects makes the getters rebuild them from the current files. Pointers
  // returned earlier by those getters must not be used after this call.
  s.subclient.reset();
  s.backupSet.reset();
  s.instance.reset();
  s.client.reset();
  s.hivemark.reset();
  s.appType.reset();
  const std::string name = std::to_string(m_hivemarkId) + ":" + std::to_string(m_appId);
  const std::string path = appPath(m_appId);
  std::string text;
  unsigned long long hivemark = 0;
  if (m_appId == 0 || m_hivemarkId == 0) {
    s.resolveError = QXCFG_BAD_ID;
    s.resolveText = "application " + name + " names no application";
  } else if (!qx::loadIni(path, s.doc, &text)) {
    s.resolveError = QXCFG_NOT_FOUND;
    s.resolveText = text.empty() ? "no configuration for application " + name + " (" + path + ")" : text;
  } else if (!s.doc.hasSection("Application")) {
    s.resolveError = QXCFG_NOT_FOUND;
    s.resolveText = "the configuration of application " + name + " has no [Application] (" + path + ")";
  } else if (s.doc.get("Application", "HivemarkId", text) &&
             (!qx::parseIniNumber(text, hivemark) || hivemark != m_hivemarkId)) {
    // Reached only when HivemarkId is present and either is no number or differs: 2:7 fails if
    // app_7.ini says 3. A file without HivemarkId is accepted for any hivemark.
    s.resolveError = QXCFG_NOT_FOUND;
    s.resolveText = "application " + std::to_string(m_appId) + " belongs to hivemark " + text + ", not " +
                    std::to_string(m_hivemarkId) + " (" + path + ")";
  } else {
    s.resolved = true;
    s.resolveError = QXCFG_OK;
    s.resolveText.clear();
  }
  // Called for its side effect: it copies a resolve error to where getLastError() finds it. After
  // success it changes nothing.
  resolvedOrFail();
  return s.resolveError;
}

// Writes through the m_state pointer, which is what lets const getters record an error.
void ApplicationId::fail(int code, const std::string& text) const {
  m_state->lastError = code;
  m_state->errorText = text;
}

// A later success does not clear this value, so it is meaningful only right after a call that
// failed.
int ApplicationId::getLastError() const { return m_state->lastError; }
const char* ApplicationId::getErrorString() const { return m_state->errorText.c_str(); }

// Returns the outcome of resolving the ids, not an id; QXCFG_OK means the application's file was
// found and matched.
int ApplicationId::getApplicationId(void*) const { return m_state->resolveError; }

// 0 stands for failure, with the reason left in getLastError().
unsigned long ApplicationId::getAppType(void*) const {
  if (!resolvedOrFail()) return 0;
  unsigned long long type = 0;
  if (!qx::iniNumberValue(m_state->doc, appPath(m_appId), "Application", "AppType", type)) {
    fail(QXCFG_NO_VALUE, "application " + std::to_string(m_hivemarkId) + ":" + std::to_string(m_appId) +
                             " has no AppType");
    return 0;
  }
  return static_cast<unsigned long>(type);
}

// The getters call this before using the document, so that a failure to resolve is reported again
// even if another error was recorded in between.
bool ApplicationId::resolvedOrFail() const {
  if (!m_state->resolved) fail(m_state->resolveError, m_state->resolveText);
  return m_state->resolved;
}

// Shared last step of the getters: only a valid object enters the slot, so a failed one is
// discarded and built anew on the next call. The slot keeps ownership of the returned pointer.
template <class T>
T* ApplicationId::keepValid(std::shared_ptr<T>& slot, const std::shared_ptr<T>& made, const std::string& nullText) {
  if (!made) {
    fail(QXCFG_NOT_FOUND, nullText);
    return nullptr;
  }
  if (!made->valid()) {
    // The text is copied into the state here, before the rejected object and its message are
    // destroyed.
    fail(made->getLastError(), made->getErrorString());
    return nullptr;
  }
  slot = made;
  return slot.get();
}

Subclient* ApplicationId::getSubclient(void*) {
  State& s = *m_state;
  if (!resolvedOrFail()) return nullptr;
  if (s.subclient) return s.subclient.get();
  std::shared_ptr<Subclient> subclient;
  std::string cluster;
  // The application type picks the class. An application without AppType yields 0 and takes the
  // default branch.
  switch (getAppType()) {
    case 22: case 61: case 135: subclient = std::make_shared<OracleBackpack>(m_appId); break;
    case 104: subclient = std::make_shared<MySqlSubclient>(m_appId); break;
    case 5: subclient = std::make_shared<SybaseSubclient>(m_appId); break;
    default:
      // Only the presence of ClusterType matters here; its value is read later by
      // DistributedSubclient::getClusterType().
      if (s.doc.get("Subclient", "ClusterType", cluster))
        subclient = std::make_shared<DistributedSubclient>(m_appId);
      else
        subclient = std::make_shared<Subclient>(m_appId);
  }
  return keepValid(s.subclient, subclient, "");
}

BackupSet* ApplicationId::getBackupSet(void*) {
  State& s = *m_state;
  if (!resolvedOrFail()) return nullptr;
  if (s.backupSet) return s.backupSet.get();
  return keepValid(s.backupSet, std::make_shared<BackupSet>(m_appId), "");
}

Instance* ApplicationId::getInstance(void*) {
  State& s = *m_state;
  if (!resolvedOrFail()) return nullptr;
  if (s.instance) return s.instance.get();
  unsigned long long id = 0;
  // An InstanceId of 0 counts as having no instance.
  if (!qx::iniNumberValue(s.doc, appPath(m_appId), "Application", "InstanceId", id) || id == 0) {
    fail(QXCFG_NOT_FOUND, "application " + std::to_string(m_hivemarkId) + ":" + std::to_string(m_appId) +
                              " has no instance");
    return nullptr;
  }
  InstanceFactory factory = nullptr;
  {
    // The lock covers only the lookup. The factory runs after it is released, so a factory that
    // itself registers one does not deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> guard(factoryLock());
    auto it = instanceFactories().find(getAppType());
    if (it != instanceFactories().end()) factory = it->second;
  }
  // The shared_ptr takes ownership of what the factory returns, so that must be a fresh object
  // made with new. A null result is reported by keepValid with the text below.
  std::shared_ptr<Instance> instance(factory ? factory(id) : new Instance(id));
  return keepValid(s.instance, instance, "instance " + std::to_string(id) + " could not be built");
}

QXClient* ApplicationId::getClient(void*) {
  State& s = *m_state;
  if (!resolvedOrFail()) return nullptr;
  if (s.client) return s.client.get();
  std::string name;
  // An absent or empty ClientName means the application belongs to the local client.
  if (!s.doc.get("Application", "ClientName", name) || name.empty()) name = qx::localClientName();
  return keepValid(s.client, std::make_shared<QXClient>(name.c_str()), "");
}

QXHivemark* ApplicationId::getHivemark(void*) {
  State& s = *m_state;
  if (!resolvedOrFail()) return nullptr;
  // Kept without the validity test that keepValid makes, so a resolved application gets a pointer
  // whatever init() found.
  if (!s.hivemark) {
    s.hivemark = std::make_shared<QXHivemark>(static_cast<unsigned int>(m_hivemarkId));
    s.hivemark->init();
  }
  return s.hivemark.get();
}

ApplicationType* ApplicationId::getApplicationType(void*) {
  State& s = *m_state;
  if (!resolvedOrFail()) return nullptr;
  // The object reads the file again on its own and is not checked here; if the file has gone since
  // resolution, its getters return QXCFG_NOT_FOUND.
  if (!s.appType) s.appType = std::make_shared<ApplicationType>(m_appId);
  return s.appType.get();
}

// A second registration for a type replaces the first, and a null factory removes it, so that
// plain Instance objects are built again. Instances already cached are not affected.
void ApplicationId::registerInstanceFactory(unsigned long appType, InstanceFactory factory) {
  std::lock_guard<std::mutex> guard(factoryLock());
  if (factory)
    instanceFactories()[appType] = factory;
  else
    instanceFactories().erase(appType);
}

// ---------------------------------------------------------------- app types

bool isFileSystemAppType(unsigned long appType) {
  switch (appType) {
    case 17: case 18: case 19: case 20: case 21: case 29: case 36:
    case 40: case 48: case 63: case 64: case 74: case 134:
      return true;
  }
  return false;
}

bool isUnixFileSystemAppType(unsigned long appType) { return isFileSystemAppType(appType); }
bool IsUnixFsBackupSetType(unsigned long appType) { return isFileSystemAppType(appType); }

int shouldUseIndexingV2(unsigned long hivemarkId, unsigned long appId, bool& out) {
  ApplicationId app(hivemarkId, appId);
  ApplicationType* type = app.getApplicationId() == 0 ? app.getApplicationType() : nullptr;
  // The fallback code ensures that a missing type is not returned as 0, which callers would read
  // as success.
  if (!type) return app.getLastError() ? app.getLastError() : QXCFG_NOT_FOUND;
  std::string text;
  // An absent setting means false and is a success; text that is no boolean gives QXCFG_BAD_VALUE
  // and leaves out unchanged.
  if (type->getProperty("IndexingV2", text) == QXCFG_NO_VALUE) {
    out = false;
    return QXCFG_OK;
  }
  bool value = false;
  if (!qx::parseIniBool(text, value)) return QXCFG_BAD_VALUE;
  out = value;
  return QXCFG_OK;
}

namespace {
// Atomic so that one thread can set it while others read it; it stays 0 until setProcessAppType is
// called.
std::atomic<unsigned long> g_processAppType{0};
}

// Process-wide value, unrelated to ApplicationId::getAppType(), which reads the type from one
// application's file.
unsigned long GetAppType() { return g_processAppType.load(); }

void qx::setProcessAppType(unsigned long appType) { g_processAppType = appType; }
