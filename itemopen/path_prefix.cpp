// Prefix matching of paths at component boundaries.

#include "PathPrefix.h"

size_t pathPrefixLength(const std::string& path, const std::string& base) {
  if (base.empty()) return std::string::npos;
  size_t length = base.find_last_not_of('/');
  if (length == std::string::npos) {
    // The base is made of slashes only: the root covers every absolute path.
    return (!path.empty() && path[0] == '/') ? 0 : std::string::npos;
  }
  length += 1;
  if (path.size() < length || path.compare(0, length, base, 0, length) != 0)
    return std::string::npos;
  if (path.size() > length && path[length] != '/') return std::string::npos;
  return length;
}

std::string joinPathRest(const std::string& base, const std::string& rest) {
  std::string result = base;
  if (!rest.empty()) {
    while (!result.empty() && result.back() == '/') result.pop_back();
    size_t start = rest.find_first_not_of('/');
    if (start != std::string::npos) result += "/" + rest.substr(start);
    else if (result.empty()) result = "/";
  }
  if (result.empty()) result = "/";
  return result;
}
