// GetPostgresInfo: reading an instance's properties, decoding its password
// and exporting the client credentials.

#include "pgaccess/postgres_info.h"

#include <cstring>

#include "qx/config.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/postgres.h"

namespace {

const char* const kAppTag = "GetPostgresInfo::Init(ApplicationId appId)";
const char* const kIdTag = "GetPostgresInfo::GetPostgresInfo";
const int kPostgreSQLAppType = 125;
const int kPasswordBufferSize = 1025;

}  // namespace

GetPostgresInfo::GetPostgresInfo() : instance(nullptr), pruneLogs(true), autoDiscoveryFlag(1) {}

// Reads the seventeen properties in their fixed order, stopping at the
// first that fails.
int GetPostgresInfo::readProperties(const char* tag) {
  EvDebug log;
  PostgreSQLInstance* in = instance;
  const bool ok = in->getUnixUser(unixUser, nullptr) == 0 && in->getSaUser(saUser, nullptr) == 0 &&
                  in->getSaPassword(saPassword, nullptr) == 0 && in->getSocketFile(socketName, nullptr) == 0 &&
                  in->getNTUser(ntUser, nullptr) == 0 && in->getNTPassword(ntPassword, nullptr) == 0 &&
                  in->getUNCUser(uncUser, nullptr) == 0 && in->getUNCPassword(uncPassword, nullptr) == 0 &&
                  in->getSocketFile(socketName, nullptr) == 0 &&
                  in->getPostgreSQLVersion(postgresVersion, nullptr) == 0 &&
                  in->getBinaryDirectory(binaryPath, nullptr) == 0 &&
                  in->getDataDirectoryPath(datafilePath, nullptr) == 0 &&
                  in->getConfigFile(configFile, nullptr) == 0 && in->getPort(Port, nullptr) == 0 &&
                  in->getWriteAheadArchiveLogDir(archlogFile, nullptr) == 0 &&
                  in->getLastBackupLogNumber(LastLogNumber, nullptr) == 0 &&
                  in->isArchiveDeleteSet(pruneLogs, nullptr) == 0;
  if (!ok) {
    log.Error(tag, "PostgreSQLInstance::getPostgresinformation failed");
    return -1;
  }
  log.DebugLvl(tag, 1, "Got all the information from appmanager");
  return 0;
}

namespace {

// Splits the port property into host and port; a host becomes HostAddr as
// an address.
void splitPort(GetPostgresInfo& info, const char* tag) {
  EvDebug log;
  std::string host, port;
  PGCommon::ParseHostAndPort(info.Port, host, port);
  if (!host.empty()) {
    info.HostAddr = PGCommon::ConvertHostToIP(host);
    log.DebugLvl(tag, 1, "Host IP [%s]", info.HostAddr.c_str());
  }
  if (!port.empty()) {
    info.Port = port;
    log.DebugLvl(tag, 1, "Port [%s]", info.Port.c_str());
  }
}

// Cloud database instance: the client tools and libraries are those
// installed on the proxy. False when the install directory is unknown.
bool applyCloudRule(GetPostgresInfo& info, int64_t clientId, const char* tag) {
  EvDebug log;
  std::string dir;
  if (PGCommon::GetProxyDBInstallDir(clientId, kPostgreSQLAppType, info.postgresVersion, dir) != 0 || dir.empty()) {
    log.Error(tag, "Error: Unable to fetch DB Install Directory on proxy machine");
    return false;
  }
  info.binaryPath = dir;
  FXPath::Append(info.binaryPath, "bin");
  info.datafilePath = dir;
  FXPath::Append(info.datafilePath, "lib");
  return true;
}

// A cloud instance keeps a blank UNIX user: there is no local server.
void logBlankCloudUser(const GetPostgresInfo& info, const char* tag) {
  EvDebug log;
  std::string name;
  info.instance->getProperty("Name", name);
  log.DebugLvl(tag, 1, "PostgreSQL\\%s property [unixUser] value [<blank>] not set for a cloud DB instance",
               name.c_str());
}

// Stores a found owner name as the instance's UNIX user.
void storeUnixUser(GetPostgresInfo& info, const std::string& name, const char* tag) {
  EvDebug log;
  info.unixUser = name;
  if (info.instance->setUnixUser(info.unixUser, nullptr) != 0)
    log.Error(tag, "Could not set unixUser in Postgres instance property");
  else
    log.DebugLvl(tag, 1, "Set unixUser in Postgres instance property = [%s]", info.unixUser.c_str());
}

}  // namespace

// Turns the stored password into plain text in `plain`. False when the
// password service refuses it; `plain` then holds what the service left in
// its zeroed buffer (nothing, unless it wrote part of a password).
bool GetPostgresInfo::decodePassword(const char* tag, std::string& plain) {
  EvDebug log;
  char buffer[kPasswordBufferSize];
  memset(buffer, 0, sizeof buffer);
  QXPassword pw(0);
  const bool ok = pw.decrypt(saPassword.c_str(), buffer, kPasswordBufferSize) != 0;
  if (!ok) log.Error(tag, "PW.decrypt error");
  plain = buffer;
  return ok;
}

// The steps both Init overloads end with once the client id is known: the
// cloud rule, the owner of the data directory for a blank UNIX user, the
// log of the members. Without an application id the owner is looked up by
// SQL only. Returns 0.
int GetPostgresInfo::completeInit(int64_t clientId, ApplicationId* appId, const char* tag) {
  EvDebug log;
  const bool cloud = PGCommon::IsCloudDBInstance(clientId) != 0;
  if (cloud && !applyCloudRule(*this, clientId, tag)) return 0;

  if (unixUser.empty()) {
    if (cloud) {
      logBlankCloudUser(*this, tag);
    } else {
      std::string dataDir, name;
      instance->getPgDataDir(dataDir, nullptr);
      int found = !dataDir.empty() ? GetPostgresOSUserName(name, dataDir)
                  : appId         ? GetPostgresOSUserName(name, *appId)
                                  : GetPostgresOSUserName(name);
      if (found != 0)
        log.Error(tag, "Could not get unixUser for Postgres");
      else
        storeUnixUser(*this, name, tag);
    }
  }
  display();
  return 0;
}

int GetPostgresInfo::Init(ApplicationId appId) {
  EvDebug log;
  instance = dynamic_cast<PostgreSQLInstance*>(appId.getInstance(nullptr));
  if (!instance || !appId.getBackupSet(nullptr)) {
    instance = nullptr;
    log.Error(kAppTag, "ApplicationId::getInstance failed");
    return -1;
  }
  autoDiscoveryFlag = 1;
  log.DebugLvl(kAppTag, 1, "autoDiscoveryFlag = %d", autoDiscoveryFlag);
  std::string plain;
  if (readProperties(kAppTag) != 0 || !decodePassword(kAppTag, plain)) return -1;
  decryptedPassword = plain;
  PGCommon::SetEnv("PGPASSWORD", decryptedPassword.c_str());
  PGCommon::SetEnv("PGUSER", saUser.c_str());

  splitPort(*this, kAppTag);

  uint64_t clientId = 0;
  int rc = 0;
  QXClient* client = appId.getClient(nullptr);
  if (client) rc = client->getClientId(clientId, nullptr);
  if (!client || rc != 0) {
    log.Error(kAppTag, "Error: Unable to fetch client Id for app Id, RetCode [%d]", rc);
    return rc;
  }
  return completeInit(static_cast<int64_t>(clientId), &appId, kAppTag);
}

int GetPostgresInfo::Init(long instanceId) {
  EvDebug log;
  PostgreSQLInstance local(instanceId);
  instance = &local;
  // The object dies with this call; so does the pointer to it.
  struct Forget {
    PostgreSQLInstance*& p;
    ~Forget() { p = nullptr; }
  } forget{instance};

  if (readProperties(kIdTag) != 0) return -1;
  // A password that cannot be decoded is only logged: connections that
  // need it fail later with the server's own message.
  decodePassword(kIdTag, decryptedPassword);
  PGCommon::SetEnv("PGPASSWORD", decryptedPassword.c_str());

  splitPort(*this, kIdTag);

  int64_t clientId = 0;
  ClientFromInstanceId lookup;
  int rc = lookup.getClientId(instanceId, clientId, nullptr);
  if (rc != 0) {
    log.Error(kIdTag, "Error: Unable to fetch client Id for instance Id, RetCode [%d]", rc);
    return rc;
  }
  return completeInit(clientId, nullptr, kIdTag);
}

int GetPostgresInfo::display() {
  static const char* const tag = "GetPostgresInfo::display";
  EvDebug log;
  log.DebugLvl(tag, 1, "archlogFile     = %s", archlogFile.c_str());
  log.DebugLvl(tag, 1, "socketName      = %s", socketName.c_str());
  log.DebugLvl(tag, 1, "unixUser        = %s", unixUser.c_str());
  log.DebugLvl(tag, 1, "saUser          = %s", saUser.c_str());
  log.DebugLvl(tag, 1, "postgresVersion    = %s", postgresVersion.c_str());
  log.DebugLvl(tag, 1, "binaryPath      = %s", binaryPath.c_str());
  log.DebugLvl(tag, 1, "datafilePath    = %s", datafilePath.c_str());
  log.DebugLvl(tag, 1, "configFile      = %s", configFile.c_str());
  log.DebugLvl(tag, 1, "ntUser          = %s", ntUser.c_str());
  log.DebugLvl(tag, 1, "uncUser         = %s", uncUser.c_str());
  log.DebugLvl(tag, 1, "HostAddr\t\t   = %s", HostAddr.c_str());
  log.DebugLvl(tag, 1, "Port\t     = %s", Port.c_str());
  log.DebugLvl(tag, 1, "autoDiscoveryFlag = %d", autoDiscoveryFlag);
  log.DebugLvl(tag, 1, "LastLogNumber = %s", LastLogNumber.c_str());
  log.DebugLvl(tag, 1, "Prune Logs = %s", pruneLogs ? "true" : "false");
  return 0;
}
