// Configuration objects of PostgreSQL: the instance (properties in the
// [Instance] section of its instance file), the subclient, and the lookup
// of an instance's client.

#include "qx/installation.h"
#include "qx/platform.h"
#include "qx/postgres.h"

namespace {

// Reads and writes named properties of PostgreSQL instances and subclients, and finds the client
// an instance belongs to. Loading registers a factory, through which ApplicationId can build an
// instance object from its id. The instance's getters and setters only pick a property key and,
// for flags, a default, then go through text, flag, number or store. Those four ask a qx::knob
// counter first and return -1 when it refuses. The subclient getters read their properties
// directly, without that check.
const unsigned long kPostgreSQLAppType = 125;

// Nothing here keeps or frees the new object, so ownership goes out with the pointer.
Instance* makePostgreSQLInstance(uint64_t instanceId) {
  return new PostgreSQLInstance(static_cast<int64_t>(instanceId));
}

// ApplicationId hands out PostgreSQL instances for the PostgreSQL
// application type from the moment the platform is loaded.
const bool g_registered = [] {
  // Runs during static initialization, because the lambda's result initializes a namespace-scope
  // constant.
  ApplicationId::registerInstanceFactory(kPostgreSQLAppType, makePostgreSQLInstance);
  return true;
}();

}  // namespace

// The body mentions g_registered only to count as a use of it, since no other code here refers to
// the constant.
PostgreSQLInstance::PostgreSQLInstance(int64_t instanceId) : Instance(static_cast<uint64_t>(instanceId)) {
  (void)g_registered;
}

PostgreSQLInstance::~PostgreSQLInstance() {}

// A refusal leaves value as it was.
int PostgreSQLInstance::text(const char* name, std::string& value) {
  if (qx::knob::countedRefuses("PostgreSQLInstance.get")) return -1;
  return getText(name, value, std::string());
}

// The default is passed in because the flags differ: ArchiveDelete uses true, the other three
// false.
int PostgreSQLInstance::flag(const char* name, bool& value, bool def) {
  if (qx::knob::countedRefuses("PostgreSQLInstance.get")) return -1;
  return getBool(name, value, def);
}

int PostgreSQLInstance::number(const char* name, int& value) {
  if (qx::knob::countedRefuses("PostgreSQLInstance.get")) return -1;
  return getInt(name, value, 0);
}

// Writes have a counter name of their own, so they can be refused separately from reads.
int PostgreSQLInstance::store(const char* name, const std::string& value) {
  if (qx::knob::countedRefuses("PostgreSQLInstance.set")) return -1;
  return setProperty(name, value);
}

int PostgreSQLInstance::getUnixUser(std::string& v, void*) { return text("UnixUser", v); }
int PostgreSQLInstance::getSaUser(std::string& v, void*) { return text("SaUser", v); }
int PostgreSQLInstance::getSaPassword(std::string& v, void*) { return text("SaPassword", v); }
int PostgreSQLInstance::getSocketFile(std::string& v, void*) { return text("SocketFile", v); }
int PostgreSQLInstance::getNTUser(std::string& v, void*) { return text("NTUser", v); }
int PostgreSQLInstance::getNTPassword(std::string& v, void*) { return text("NTPassword", v); }
int PostgreSQLInstance::getUNCUser(std::string& v, void*) { return text("UNCUser", v); }
int PostgreSQLInstance::getUNCPassword(std::string& v, void*) { return text("UNCPassword", v); }
int PostgreSQLInstance::getPostgreSQLVersion(std::string& v, void*) { return text("PostgreSQLVersion", v); }
int PostgreSQLInstance::getBinaryDirectory(std::string& v, void*) { return text("BinaryDirectory", v); }
// The key is LibraryDirectory, unlike the method's name; PgDataDir is a separate property with its
// own getter and setter.
int PostgreSQLInstance::getDataDirectoryPath(std::string& v, void*) { return text("LibraryDirectory", v); }
int PostgreSQLInstance::getConfigFile(std::string& v, void*) { return text("ConfigFile", v); }
int PostgreSQLInstance::getPort(std::string& v, void*) { return text("Port", v); }
int PostgreSQLInstance::getWriteAheadArchiveLogDir(std::string& v, void*) { return text("WALArchiveDir", v); }
int PostgreSQLInstance::getLastBackupLogNumber(std::string& v, void*) { return text("LastBackupLogNumber", v); }
int PostgreSQLInstance::getPgDataDir(std::string& v, void*) { return text("PgDataDir", v); }
int PostgreSQLInstance::isArchiveDeleteSet(bool& v, void*) { return flag("ArchiveDelete", v, true); }
int PostgreSQLInstance::isStandbyBackupEnabled(bool& v, void*) { return flag("StandbyBackup", v, false); }
int PostgreSQLInstance::isUseMasterForDataBackup(bool& v, void*) { return flag("UseMasterForDataBackup", v, false); }
int PostgreSQLInstance::isUseMasterForLogBackup(bool& v, void*) { return flag("UseMasterForLogBackup", v, false); }
int PostgreSQLInstance::getDBRole(int& v, void*) { return number("DBRole", v); }
// The number is stored as decimal text, 2 as "2", under the key that getDBRole reads back as an
// integer.
int PostgreSQLInstance::setDBRole(int v, void*) { return store("DBRole", std::to_string(v)); }
int PostgreSQLInstance::getStandbyInstance(int& v, void*) { return number("StandbyInstance", v); }
int PostgreSQLInstance::setUnixUser(const std::string& v, void*) { return store("UnixUser", v); }
int PostgreSQLInstance::setPgDataDir(const std::string& v, void*) { return store("PgDataDir", v); }
int PostgreSQLInstance::setLastBackupLogNumber(std::string v, void*) { return store("LastBackupLogNumber", v); }
int PostgreSQLInstance::setReplicationType(int v, void*) { return store("ReplicationType", std::to_string(v)); }

PostgreSQLSubclient::PostgreSQLSubclient(int64_t subclientId) : Subclient(static_cast<unsigned long>(subclientId)) {}

PostgreSQLSubclient::~PostgreSQLSubclient() {}

int PostgreSQLSubclient::isFSSubclient(bool& value, void*) { return getBool("FSSubclient", value, false); }

int PostgreSQLSubclient::getPostGresCollectMetadataFlag(bool& value, void*) {
  return getBool("CollectMetadata", value, false);
}

// clientId is written only on success. The instance leads to a client name, and the name to the
// id; a nonzero code from that last lookup is returned unchanged.
int ClientFromInstanceId::getClientId(int64_t instanceId, int64_t& clientId, void*) {
  Instance instance(static_cast<uint64_t>(instanceId));
  std::string name;
  // The last error may be 0 even though the instance is not valid, and 0 would tell the caller
  // that clientId was set, so -1 takes its place.
  if (!instance.valid()) return instance.getLastError() ? instance.getLastError() : -1;
  // An instance without a client name belongs to the local client.
  if (instance.getProperty("ClientName", name) != 0 || name.empty()) name = QXPI_Focus::getFocusClientName(true);
  QXClient client(name.c_str());
  uint64_t id = 0;
  int rc = client.getClientId(id);
  if (rc != 0) return rc;
  clientId = static_cast<int64_t>(id);
  return 0;
}
