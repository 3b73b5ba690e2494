// Proxy path lists and the collect-path map.

#include "ProxyPathMap.h"

#include "PathPrefix.h"
#include "mappers/ContentMapper.h"
#include "qx/log.h"

void BuildProxyPathList(ContentMapper* mapper, std::list<std::string>& out) {
  std::list<std::string> hostPaths;
  if (mapper != nullptr && mapper->GetHostPathList(&hostPaths) == 0) {
    for (const std::string& hostPath : hostPaths) {
      std::string proxyPath;
      mapper->MakeProxyPathFromHostPath(hostPath, proxyPath);
      QX_LOG(0, 0, "Generating dummy parent names for folder %s", hostPath.c_str());
      if (proxyPath.empty()) {
        QX_LOG(-1, 0, "No proxy path for folder %s", hostPath.c_str());
        continue;
      }
      out.push_back(proxyPath);
      QX_LOG(0, 0, "   [%s]", proxyPath.c_str());
      for (size_t cut = proxyPath.rfind('/'); cut != std::string::npos && cut >= 1;
           cut = proxyPath.rfind('/')) {
        proxyPath.erase(cut);
        out.push_back(proxyPath);
        QX_LOG(0, 0, "   [%s]", proxyPath.c_str());
      }
    }
  }
  out.push_back("/");
  QX_LOG(0, 0, "   [/]");
}

std::string MapCollectPathToLocalPath(const std::map<std::string, std::string>& collectPathMap,
                                      const std::string& collectPath, bool orSame, bool* mapped) {
  // The key that covers the path with the longest prefix wins. The first
  // key in byte order would let "/" (or any folder) shadow the keys of the
  // folders beneath it, each mapped to a place of its own: their items
  // would be looked for under the outer folder's local path, where they are
  // missing or another file stands at their name (wrong data backed up).
  size_t length = 0;
  auto best = findLongestPathPrefix(collectPathMap, collectPath, &length, kBaseIsKey, !orSame);
  if (mapped != nullptr) *mapped = best != collectPathMap.end();
  if (best == collectPathMap.end()) return collectPath;
  QX_LOG(4, 0, "for collectPath '%s' it->first '%s':%ld", collectPath.c_str(), best->first.c_str(),
         static_cast<long>(best->first.size()));
  return joinPathRest(best->second, collectPath.substr(length));
}
