// The stub cache: where recalled stubs are kept, and the cache file of an item.

#include <string>

#include "platform_ini.h"
#include "qx/fsread.h"

int getStubCacheInfo(const char* clientName, bool& enabled, std::string& root) {
  if (clientName == nullptr || *clientName == '\0') return -1;
  std::string configured;
  enabled = qx::platformValue("StubCacheRoot", configured);
  root = enabled ? configured : std::string();
  return 0;
}

std::string getCacheFname(const char* path, const statBuffer_t& st, const std::string& root) {
  if (path == nullptr || *path == '\0' || root.empty()) return std::string();
  return root + "/" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + "_" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}
