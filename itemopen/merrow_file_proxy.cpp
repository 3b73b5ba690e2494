// Name mapping and proxy paths of the per-file backup object: the proxy-
// host and consistency-point set-up of the content mapper, the proxy path
// list, and the collect-path map. The work is done by the shared routines
// of ProxyHostSetup.h and ProxyPathMap.h.

#include <list>
#include <string>

#include "MerrowFile.h"
#include "ProxyHostSetup.h"
#include "ProxyPathMap.h"
#include "mappers/SnapFSContentMapper.h"
#include "qx/log.h"

bool MerrowFile::setupProxyHost(char* path, int value, bool flag, const char* text,
                                const unsigned long& hivemarkId, const unsigned long& appId) {
  mProxyHostEnabled =
      SetupProxyContentMapper(mContentMapper, path, value, flag, text, hivemarkId, appId, mJobCtrlClient);
  return mProxyHostEnabled;
}

bool MerrowFile::InitFLRHost(char* hostPath) {
  mFLRHostEnabled = InitConsistencyPointMapper(hostPath, mContentMapper);
  return mFLRHostEnabled;
}

void MerrowFile::GetProxyList(std::list<std::string>& out) { BuildProxyPathList(mContentMapper, out); }

int MerrowFile::loadProxyMappingFromFile(const std::string& path) {
  SnapFSContentMapper* snapMapper = dynamic_cast<SnapFSContentMapper*>(mContentMapper);
  if (snapMapper == nullptr) {
    QX_LOG(-1, mJobId, "No snapshot mapper to read the mapping file %s", path.c_str());
    return -1;
  }
  return snapMapper->loadMappingFromFile(path, mCollectPathMap);
}

int MerrowFile::GetRawDeviceProxyList(std::list<std::string>* list) {
  SnapFSContentMapper* snapMapper = dynamic_cast<SnapFSContentMapper*>(mContentMapper);
  if (snapMapper == nullptr) return 0;
  return snapMapper->GetRawProxyList(list) ? 1 : 0;
}

std::string MerrowFile::convertCollectPathToLocalPath(const char* collectPath) {
  if (collectPath == nullptr) return std::string();
  return MapCollectPathToLocalPath(mCollectPathMap, collectPath, false);
}
