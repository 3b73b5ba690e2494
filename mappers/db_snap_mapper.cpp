// The database snapshot mapper: set-up through the database path translator,
// the on-demand entity list, and exact path translation.

#include <cstdio>
#include <cstring>
#include <string>

#include "mappers/DBSnapContentMapper.h"
#include "qx/appconfig.h"
#include "qx/log.h"
#include "qx/registry.h"
#include "qx/snapshot.h"

namespace {

const char kInitTag[] =
    "bool DBSnapContentMapper::initialize(char*, int, int, bool, const unsigned int&, const char*, const long "
    "unsigned int&, const long unsigned int&, const string&)";
const char kProxyTag[] = "DBSnapContentMapper::MakeProxyPathFromHostPath";
const char kHostTag[] = "DBSnapContentMapper::MakeHostPathFromProxyPath";

// Mode and spawn setting the database snapshot utility is made with.
constexpr int kSnapUtilMode = 1;
constexpr int kSnapUtilSpawnMode = 2;

// The root stands for itself in both directions of the translation and needs no entry in the map.
bool isRoot(const std::string& path) { return path.size() == 1 && path[0] == '/'; }

// Copies `text` into a caller's buffer of `size` bytes: at most size - 1
// characters, always terminated.
void copyOut(const std::string& text, char* out, int size) {
  // The size must be at least 1, since size - 1 would wrap round to a huge value for 0; both
  // callers check this first. A 10-character path with size 8 is stored as its first 7 characters.
  size_t n = text.size() < static_cast<size_t>(size) - 1 ? text.size() : static_cast<size_t>(size) - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

// The translator is made only by the long initialize. Until then the methods that depend on it
// report failure.
DBSnapContentMapper::DBSnapContentMapper() : mDBPathTranslator(nullptr), mAppId(0), mAppType(0) {}

// The mapper owns its translator, and deleting a null one is harmless.
DBSnapContentMapper::~DBSnapContentMapper() { delete mDBPathTranslator; }

// Runs in a fixed order: find the engine if needed, set up the base, make the translator, load the
// archive file ids, translate the paths. The first step that fails ends the set-up with false.
bool DBSnapContentMapper::initialize(char* jobIdText, int clientId, int engineType, bool mount,
                                     const unsigned& hivemarkId, const char* vqName, const unsigned long& appId,
                                     const unsigned long& appType, const std::string& jobToken) {
  mJobToken = jobToken;
  // Only types 61 and 135 with engine 0 are looked up. The lookup writes to engineType by
  // reference, so the base set-up below receives the engine that was found.
  if (engineType == 0 && (appType == 61 || appType == 135) &&
      !findEngineFromApplication(hivemarkId, appId, engineType))
    return false;

  // The base comes first because the steps below read mJobId and mSnapMgr, which this method does
  // not set itself. Note that the base takes the hivemark id before the client id, the reverse of
  // this method's own parameters.
  if (SnapFSContentMapper::initialize(jobIdText, static_cast<int>(hivemarkId), clientId, engineType, mount) == 0) {
    mLog.Error(kInitTag, "SnapFSContentMapper::initialize failed ");
    return false;
  }

  std::string host, second;
  int number1 = 0, number2 = 0;
  DemangleHostName(vqName, host, second, number1, number2);
  mAppId = appId;
  mAppType = appType;
  // A repeated set-up releases the previous translator before making a new one, so at most one is
  // held.
  delete mDBPathTranslator;
  mDBPathTranslator = new DBPathTranslator(true, hivemarkId, static_cast<unsigned>(mAppType),
                                           static_cast<unsigned long long>(mJobId), vqName != nullptr ? vqName : "",
                                           second, static_cast<unsigned>(mAppId));
  // The archive file ids have to be read from the index before any path is translated; any nonzero
  // code stops the set-up.
  int rc = mDBPathTranslator->getArchiveFileIdsFromIndexForAJob();
  if (rc != 0) {
    mLog.Error(kInitTag, "Unable to retrieve archive file from index %d", rc);
    return false;
  }
  return translateByAppType();
}

// Returns false only when the application cannot be resolved. Finding no engine is not a failure:
// engineType then keeps its value, 0 from the caller here, and the result is still true.
bool DBSnapContentMapper::findEngineFromApplication(unsigned hivemarkId, unsigned long appId, int& engineType) {
  char text[64];
  // The id text has the form "hivemark:application", for instance "2:15".
  snprintf(text, sizeof text, "%d:%d", static_cast<int>(hivemarkId), static_cast<int>(appId));
  ApplicationId app(text);
  app.getAppIdInfo();
  if (app.getApplicationId(nullptr) != 0) {
    mLog.Error(kInitTag, "Function failed to obtain the engine type from the application information <%s> \n", text);
    return false;
  }
  Instance* instance = app.getInstance(nullptr);
  Subclient* subclient = app.getSubclient(nullptr);
  bool commandLine = false;
  // The engine is taken from the instance only for a command-line subclient; a missing subclient
  // or a failed query skips the step.
  if (subclient != nullptr && subclient->isCommandLineSubclient(commandLine, nullptr) == 0 && commandLine) {
    mLog.Debug(kInitTag, "Function <%s> SAP/Oracle CmdLine Backup.", kInitTag);
    unsigned long engine = 0;
    if (instance != nullptr && instance->getSnapEngine(engine, nullptr) == 0) {
      engineType = static_cast<int>(engine);
      mLog.Debug(kInitTag, "Function <%s> Engine %lu", kInitTag, engine);
    }
  }
  return true;
}

// Gives the volume snapshots to the translator in the form each application type needs: an element
// list for 5, 104 and 125, a translation function for the others. A new type needs its own case
// here, or its set-up fails in the default branch.
bool DBSnapContentMapper::translateByAppType() {
  if (mSnapMgr == nullptr) return false;
  const SMVolSnapInfo& set = mSnapMgr->getVolumeSnapshotInfo();
  // The message is a format with one %s for the error text, so any replacement set in a case must
  // keep exactly that placeholder.
  const char* failed = "Function failed while translating SrcPathIntoMountPath, error=%s";
  CWuError error;
  switch (mAppType) {
    case 5: {
      // The list is a local that ends with the case; this method reads nothing back from it and
      // looks only at the returned error.
      SybaseDBElementList elements;
      error = mDBPathTranslator->translateSrcPathIntoMountPath(set, elements);
      break;
    }
    case 22:
    case 80:
      error = mDBPathTranslator->translateSrcPathIntoMountPath(set, &OraElement::translatePath);
      break;
    case 61:
    case 135:
      failed = "Function failed while translating SrcPathIntoMountPat, error=%s";
      error = mDBPathTranslator->translateSrcPathIntoMountPath(set, &OzuSnapUtilDb::translatePath);
      break;
    case 62:
    case 103:
    case 126:
      error = mDBPathTranslator->translateSrcPathIntoMountPath(set, &OzuSnapUtilDb::sybiqTranslatePath);
      break;
    case 104: {
      MySqlDBElementList elements;
      error = mDBPathTranslator->translateSrcPathIntoMountPath(set, elements);
      break;
    }
    case 125: {
      PostGreSqlDBElementList elements;
      error = mDBPathTranslator->translateSrcPathIntoMountPath(set, elements);
      break;
    }
    default:
      mLog.Error(kInitTag, "Translator not implemented for AppType %lu", mAppType);
      return false;
  }
  if (error.IsError()) {
    mLog.Error(kInitTag, failed, error.AsString().c_str());
    return false;
  }
  return true;
}

// Passes straight on to the base and makes no translator, so on a new object the on-demand list
// and the index calls stay unavailable after it.
int DBSnapContentMapper::initialize(char* jobIdText, int hivemarkId, int clientId) {
  return SnapFSContentMapper::initialize(jobIdText, hivemarkId, clientId);
}

// Only types 22 and 80 get a database snapshot utility of their own. All others go to the base,
// which receives neither the application id nor the backup level.
int DBSnapContentMapper::initialize(const char* jobIdText, int hivemarkId, int clientId, int engineType, bool mount,
                                    int appId, unsigned long appType, int backupLevel) {
  if (appType != 22 && appType != 80)
    return SnapFSContentMapper::initialize(jobIdText, hivemarkId, clientId, engineType, mount);

  std::string hostName;
  QXPlatformInfo::getClientHostNameMangled(QXPlatformInfo::getPhysicalMachine(), hostName);
  std::string hostNameCopy = hostName;
  ApplicationId app(static_cast<unsigned long>(hivemarkId), static_cast<unsigned long>(appId));
  OzuSnapUtilDb* utility = new OzuSnapUtilDb(mEngineType, backupLevel, app, kSnapUtilMode, false, nullptr,
                                             hostNameCopy.c_str(), kSnapUtilSpawnMode);
  delete mSnapMgr;
  // The mapper takes over the new utility, so it must not be deleted elsewhere. The old manager is
  // released just before, once the replacement has been built.
  mSnapMgr = utility;
  // This is called through the utility pointer because it is a setting of the database utility,
  // while the ids below go through the general manager pointer.
  utility->setRmanBasedMovementToTape(true);
  mSnapMgr->setHivemarkId(hivemarkId);
  mSnapMgr->setClientId(clientId);

  // The manager must be in place with its ids before this step. Only a result of 1 enables the
  // mapper; any other value leaves it disabled and makes the method return 0.
  mEnabled = initConsistencyPtMapper(jobIdText, mount, false) == 1;
  mLog.DebugLvl("DBSnapContentMapper::initialize", 3, "initConsistencyPtMapper returned: %s",
                mEnabled ? "True" : "False");
  return mEnabled ? 1 : 0;
}

// Turns the translator's entities into the file list, the entities grouped by id, and the map that
// the path translations use. Without a translator or entities it returns false before anything is
// cleared, so the caller's containers and the old map survive.
bool DBSnapContentMapper::populateOnDemandFileList(std::list<std::string>& files,
                                                   std::map<uint64_t, std::vector<NuvikSnapshotEntity>>& entities) {
  if (mDBPathTranslator == nullptr || mDBPathTranslator->getEntityList().empty()) return false;
  files.clear();
  entities.clear();
  mHostToProxyMap.clear();
  for (const DBFileSnapshotEntity& e : mDBPathTranslator->getEntityList()) {
    files.push_back(e.hostPath);
    NuvikSnapshotEntity entity;
    entity.proxyPath = e.proxyPath;
    entity.hostPath = e.hostPath;
    entity.entityId = e.entityId;
    entity.isLogEntity = mDBPathTranslator->checkIfLogEntity(e.entityId);
    // Several files can share one entity id, so each id holds a vector in the translator's order.
    entities[e.entityId].push_back(entity);
    // If a host path occurs twice, the last proxy path wins here, although the file list keeps
    // both entries.
    mHostToProxyMap[e.hostPath] = e.proxyPath;
    mLog.Debug("::populateOnDemandFileList", "add mapping '%s->%s' %lld", e.hostPath.c_str(), e.proxyPath.c_str(),
               static_cast<long long>(e.entityId));
  }
  return true;
}

// Needs an exact match, unlike a prefix lookup: an entry for "/db/f1" does not translate
// "/db/f1/x". The map is filled by populateOnDemandFileList, which has to run first. On false the
// output is left unchanged.
bool DBSnapContentMapper::proxyOfHost(const std::string& host, std::string& proxy) {
  if (host.empty()) return false;
  if (isRoot(host)) {
    proxy = host;
  } else {
    auto it = mHostToProxyMap.find(host);
    if (it == mHostToProxyMap.end()) return false;
    proxy = it->second;
  }
  mLog.Debug(kProxyTag, "hostPath [%s] proxyPath[%s]", host.c_str(), proxy.c_str());
  return true;
}

bool DBSnapContentMapper::hostOfProxy(const std::string& proxy, std::string& host) {
  if (proxy.empty()) return false;
  bool found = false;
  if (isRoot(proxy)) {
    host = proxy;
    found = true;
  } else {
    // The map is keyed by host path, so this direction walks the entries until a value matches. If
    // two host paths share a proxy path, the first one in map order is returned.
    for (const auto& entry : mHostToProxyMap) {
      if (entry.second != proxy) continue;
      host = entry.first;
      found = true;
      break;
    }
  }
  mLog.DebugLvl(kHostTag, 2, "actualPath [%s] hostPath[%s]", proxy.c_str(), found ? host.c_str() : "");
  return found;
}

int DBSnapContentMapper::MakeProxyPathFromHostPath(const std::string& host, std::string& proxy) {
  // A failure in this direction is 2, while the opposite direction returns -2. Callers should test
  // for nonzero, not for a negative value.
  return proxyOfHost(host, proxy) ? 0 : 2;
}

int DBSnapContentMapper::MakeHostPathFromProxyPath(const std::string& proxy, std::string& host) {
  return hostOfProxy(proxy, host) ? 0 : -2;
}

int DBSnapContentMapper::MakeProxyPathFromHostPath(const char* host, char* out, int size) {
  std::string proxy;
  // The null test must stand before proxyOfHost, where the pointer is turned into a string, and
  // the size test protects the subtraction in copyOut. On failure the buffer is not written.
  if (host == nullptr || out == nullptr || size <= 0 || !proxyOfHost(host, proxy)) return 2;
  copyOut(proxy, out, size);
  return 0;
}

int DBSnapContentMapper::MakeHostPathFromProxyPath(const char* proxy, char* out, int size) {
  std::string host;
  if (proxy == nullptr || out == nullptr || size <= 0 || !hostOfProxy(proxy, host)) return -2;
  // A result longer than the buffer is cut and still reported as 0, so the caller has to supply
  // enough room for a whole path.
  copyOut(host, out, size);
  return 0;
}

int DBSnapContentMapper::updateBrowsableIndex(QXJobCtrlClient* jobControl, QXBkpLevel& level) {
  if (mDBPathTranslator == nullptr) {
    mLog.Error("DBSnapContentMapper::updateBrowsableIndex", "The database path translator is not set up");
    return -1;
  }
  // The job token was stored by the long initialize, the same call that makes the translator, so
  // both belong to one set-up.
  return mDBPathTranslator->updateBrowsableIndex(jobControl, level, mJobToken);
}

// Hands the open file to the translator and returns its code, or -1 when no translator exists. The
// file is not closed here.
int DBSnapContentMapper::appendBrowsablePathToDirChange(FILE* file) {
  if (mDBPathTranslator == nullptr) {
    mLog.Error("DBSnapContentMapper::appendBrowsablePathToDirChange", "The database path translator is not set up");
    return -1;
  }
  return mDBPathTranslator->appendBrowsablePathToDirChange(file);
}
