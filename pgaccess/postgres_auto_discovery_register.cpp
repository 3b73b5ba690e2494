// PostgresAutoDiscoveryBase: registration of a discovered server as a
// PostgreSQL instance of the client.

#include <cstdlib>

#include "pgaccess/postgres_auto_discovery.h"
#include "qx/appconfig.h"
#include "qx/appmanager.h"
#include "qx/log.h"
#include "qx/postgres.h"
#include "qx/strings.h"

namespace {

// Turns one discovered server into a create-instance request and judges the answer. createInstance
// first has setDefaultSP look up the client id and storage policy, then has
// checkDuplicateInstances compare ports and pick a free name, and only then builds, sends and
// checks the message. The order matters because the steps share the members clientId and
// instanceSP: the instance query, the plan lookup and the request all use the id found first. A
// server whose port is already registered ends early as a success.
const unsigned long kPostgreSQLAppType = 125;
const int kInstanceFailed = 774;
const int kInstanceListFailed = 0x5e000007;
const char* const kRequestKey = "App.CreateInstanceRequest";

// A 64-bit id as the request carries it: cut to 32 bits, sign-extended.
int64_t wireId(int64_t id) { return static_cast<int64_t>(static_cast<int32_t>(id)); }

}  // namespace

// Failed lookups do not reach the caller: they show only in the log and in the fallback values
// left in the members.
CWuError PostgresAutoDiscoveryBase::setDefaultSP() {
  static const char* const tag = "PostgresAutoDiscoveryBase::setDefaultSP";
  // Cleared first so that the id of an earlier client cannot linger when the lookup sets nothing.
  clientId = 0;
  QXClient(clientName.c_str(), false, 0).getClientId(clientId, nullptr);
  event.DebugLvl(tag, 3, "Client id [%lu] retrieved for client name [%s]", static_cast<unsigned long>(clientId),
                 clientName.c_str());
  int64_t storagePolicy = 1;
  if (GetFileSystemDefaultSCArchGrpId().getFileSystemDefaultSCArchGrpId(clientId, storagePolicy, nullptr) == 0) {
    event.DebugLvl(tag, 3, "Found storage policy of FS default subclient: [%ld]", static_cast<long>(storagePolicy));
  } else {
    // Puts the fallback back, whatever the failed lookup may have left in the variable.
    storagePolicy = 1;
    event.Debug(tag,
                "Failed to get storage policy for filesystem default subclient\nStorage policy for this instance "
                "will not be set");
  }
  defaultSP = storagePolicy;
  instanceSP = storagePolicy;
  return CWuError::Success();
}

// For example, with name "web_5432" and existing "web_5432" and "web_5432_3", the highest number
// is 3 and the suffix becomes 4; with "web_5432" alone it becomes 1. The match is by containment,
// so "web_54321" also counts as taking the name. When nothing matches, suffix is left untouched.
bool PostgresAutoDiscoveryBase::checkDuplicateName(std::vector<std::string> existing, std::string name,
                                                   int& suffix) {
  // Starts below zero so that a two-part name can raise it to 0 without ever lowering a number
  // already found.
  int highest = -1;
  bool taken = false;
  for (const auto& other : existing) {
    if (other.find(name) == std::string::npos) continue;
    taken = true;
    std::vector<std::string> parts;
    const size_t count = FXString::Split(other, "_", parts, true);
    if (count == 3) {
      // atoi gives 0 for text that is not a number, so "web_5432_old" counts like an unnumbered
      // name.
      const int number = atoi(parts[2].c_str());
      if (number > highest) highest = number;
    } else if (count == 2 && highest < 0) {
      highest = 0;
    }
  }
  if (!taken) return false;
  suffix = highest + 1;
  return true;
}

// Needs clientId to be set already, so setDefaultSP has to run before it. On error neither
// duplicate nor name is assigned, and the caller must not use them.
CWuError PostgresAutoDiscoveryBase::checkDuplicateInstances(const PostgresInstanceInfo& info, bool& duplicate,
                                                            std::string& name) {
  static const char* const tag = "PostgresAutoDiscoveryBase::checkDuplicateInstances";
  std::vector<uint64_t> ids;
  std::vector<std::string> names;
  if (ClientApplicationList().getInstanceList(clientId, kPostgreSQLAppType, ids, names, nullptr, 1) != 0) {
    event.Debug(tag, "Can't get PostgreSQL instances of the client [%s], clientid [%lu], errorcode [%d]",
                clientName.c_str(), static_cast<unsigned long>(clientId), 1);
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, kInstanceListFailed,
                                   "Failed to get PostgreSQL instance list for client [%s], clientid [%lu], "
                                   "errorcode [%d]",
                                   clientName.c_str(), static_cast<unsigned long>(clientId), 1);
  }
  duplicate = false;
  for (uint64_t id : ids) {
    // Declared inside the loop so that the port of one instance cannot carry over to the next.
    // Ports are compared as text, not as numbers.
    std::string port;
    PostgreSQLInstance(static_cast<int64_t>(id)).getPort(port, nullptr);
    if (port == info.port) {
      duplicate = true;
      break;
    }
  }
  name = info.instanceName;
  int suffix = 0;
  // A duplicate port makes the name irrelevant, since createInstance then sends nothing; the
  // suffix is worked out only for a server that will be registered.
  if (!duplicate && checkDuplicateName(names, info.instanceName, suffix))
    name = FXString::Format("%s_%d", info.instanceName.c_str(), suffix);
  return CWuError::Success();
}

// Can be called again for a server registered earlier: the port check finds it and returns success
// without a second request. Each later failure is reported as 774, with the details in the log.
CWuError PostgresAutoDiscoveryBase::createInstance(const PostgresInstanceInfo& info) {
  static const char* const tag = "PostgresAutoDiscoveryBase::createInstance";
  event.Debug(tag, "Data directory: %s", info.dataDir.c_str());
  event.Debug(tag, "Archive directory: %s", info.archiveDir.c_str());
  event.Debug(tag, "Lib directory: %s", info.libDir.c_str());
  event.Debug(tag, "Binary Directory: %s", info.binDir.c_str());
  event.Debug(tag, "Config File: %s", info.configFile.c_str());
  event.Debug(tag, "Port: %s ", info.port.c_str());
  event.Debug(tag, "Instance Name: %s", info.instanceName.c_str());
  event.Debug(tag, "Unix username: %s", info.unixUser.c_str());

  // Has to come before the duplicate check and the plan lookup, which both read the clientId it
  // sets. Its result is not tested because it reports success in every case.
  setDefaultSP();
  bool duplicate = false;
  std::string name;
  if (checkDuplicateInstances(info, duplicate, name).IsError()) {
    event.Error(tag, "Failed to check for duplicate instances for instance [%s]", info.instanceName.c_str());
    // The list error 0x5e000007 is replaced here, so callers see one code for a failed
    // registration.
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, kInstanceFailed,
                                   "PostgresAutoDiscoveryBase::checkDuplicateInstances failed.");
  }
  if (duplicate) {
    event.DebugLvl(tag, 3, "An instance with port/socket [%s] already exists. Skip instance creation.",
                   info.port.c_str());
    return CWuError::Success();
  }

  App::CreateInstanceRequest request;
  // Each record is fetched from its parent, and a null parent passes null on to its children, so
  // the single test further down covers the whole chain.
  CNMessageBase* instance = request.getObjectAccessor(1, 1, 30, 231, true);
  CNMessageBase* entity = instance ? instance->getObjectAccessor(1, 1, 18, 8, true) : nullptr;
  CNMessageBase* properties = instance ? instance->getObjectAccessor(16, 25, 30, 230, true) : nullptr;
  CNMessageBase* user = properties ? properties->getObjectAccessor(6, 21, 20, 0, true) : nullptr;
  // Starts at 0, so a lookup that sets nothing counts as having no plan.
  int64_t planId = 0;
  ClientProperties(clientId).getPlanID(planId, nullptr);
  CNMessageBase* policy = nullptr;
  if (properties) {
    // The two cases use different parents: the storage policy sits under the properties, the plan
    // directly under the instance. A planId of 0 takes the first, a planId of 12 the second.
    policy = planId < 1 ? properties->getObjectAccessor(8, 23, 18, 19, true)
                        : instance->getObjectAccessor(26, 35, 18, 125, true);
  }
  // A non-null entity implies a non-null instance, and a non-null user implies non-null
  // properties, so these three tests cover all five pointers used below.
  if (!entity || !user || !policy) {
    event.Error(tag, "Failed to build the create-instance request for [%s]", name.c_str());
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, kInstanceFailed, "Failed to create instance.");
  }
  entity->setstring(8, 20, clientName);
  // Ids that fit in 32 signed bits pass unchanged, while 4294967295 would go out as -1.
  entity->setint64(7, 19, wireId(static_cast<int64_t>(clientId)));
  entity->setstring(5, 11, "PostgreSQL");
  entity->setint64(4, 10, kPostgreSQLAppType);
  // This is the name chosen by the duplicate check, which may carry a suffix that
  // info.instanceName lacks.
  entity->setstring(1, 1, name);
  properties->setstring(2, 5, info.binDir);
  properties->setstring(4, 13, info.archiveDir);
  properties->setstring(3, 9, info.libDir);
  properties->setstring(1, 1, "postgres");
  user->setstring(1, 1, "postgres");
  properties->setstring(5, 17, info.port);
  instance->setint64(25, 34, 1);
  // The same field position serves both kinds of record. The test must match the one that chose
  // the record, or a plan id would be written as a storage policy. Only the storage policy is cut
  // to 32 bits.
  policy->setint64(0, 0, planId < 1 ? wireId(instanceSP) : planId);

  std::string text;
  if (request.serialize(text, false) != 0) event.Debug(tag, "Failed to serialize XML request");
  event.DebugLvl(tag, 3, "Create postgresql instance XML request [%s]", text.c_str());
  std::string error;
  // The text goes in as the request and comes back as the response, so from here on it no longer
  // holds what was sent.
  const int exchanged = XMLHandler().handleXMLReq(1, kRequestKey, text, error, "", 0);
  QX_LOG(9, EvDebug::getJobId(), "Xml response [%s], errorString [%s]", text.c_str(), error.c_str());
  if (exchanged != 0) {
    event.Error(tag, "Failed to create instance. Xml response [%s], errorString [%s]", text.c_str(), error.c_str());
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, kInstanceFailed,
                                   "Failed to create instance. handleXmlRequest failed.");
  }
  // An answer that cannot be read, or has no error record, is no
  // confirmation that the instance exists.
  App::CreateInstanceResponse response;
  const CNMessageBase* answer = response.unserialize(text) == 0 ? response.getObjectAccessor(1, 1) : nullptr;
  // The -1 for a missing record falls into the same non-zero branch as a reported error code; only
  // an explicit 0 counts as success.
  const int64_t code = answer ? answer->getint64(6) : -1;
  if (code != 0) {
    // Without an error record there is no message to quote, so the raw response is logged in its
    // place.
    event.Error(tag, "Create instance request failed. Error code [%ld], error Msg [%s]", static_cast<long>(code),
                answer ? answer->getstring(2).c_str() : text.c_str());
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, kInstanceFailed, "Create instance request failed");
  }
  event.Debug(tag, "Instance created for [%s:%s] successfully.", name.c_str(), info.port.c_str());
  return CWuError::Success();
}
