#pragma once
// Prefix matching of '/'-separated paths at component boundaries, shared by
// the name mapper, the content mappers and the collect-path map: a base
// covers itself and everything below it, so "/opt/x" covers "/opt/x" and
// "/opt/x/y" but not "/opt/xy"; "/" covers every absolute path.

#include <cstddef>
#include <string>

// Length of the part of `path` that `base` covers, or std::string::npos when
// `base` does not cover `path`. Trailing '/' of `base` play no part: for the
// base "/home/" the answer is 5 on "/home/a". The root "/" covers every path
// that begins with '/', with the answer 0. An empty base covers nothing.
size_t pathPrefixLength(const std::string& path, const std::string& base);

// `base` followed by `rest` (the part of a path after a covered prefix, empty
// or beginning with '/') with exactly one '/' between them: "/mnt/" and "/a"
// give "/mnt/a", "/mnt" and "" give "/mnt", "/" and "/a" give "/a". A result
// that would be empty is "/".
std::string joinPathRest(const std::string& base, const std::string& rest);

// Which part of a map's entries a path is matched against.
enum PathBaseSide { kBaseIsKey, kBaseIsValue };

// Among the entries of a string-to-string map, the one whose base (its key,
// or its value with kBaseIsValue) covers `path` with the longest prefix (the
// most specific base); map.end() when none covers it. With
// `descendantsOnly`, a base equal to the path (trailing '/' aside) does not
// cover it. `*prefixLength` (when not null) gets the covered length, 0 when
// none covers the path.
template <class Map>
typename Map::const_iterator findLongestPathPrefix(const Map& map, const std::string& path,
                                                   size_t* prefixLength = nullptr,
                                                   PathBaseSide side = kBaseIsKey,
                                                   bool descendantsOnly = false) {
  typename Map::const_iterator best = map.end();
  size_t bestLength = 0;
  for (typename Map::const_iterator it = map.begin(); it != map.end(); ++it) {
    const std::string& base = side == kBaseIsKey ? it->first : it->second;
    size_t length = pathPrefixLength(path, base);
    if (length == std::string::npos) continue;
    if (descendantsOnly && path.find_first_not_of('/', length) == std::string::npos) continue;
    if (best == map.end() || length > bestLength) {
      best = it;
      bestLength = length;
    }
  }
  if (prefixLength != nullptr) *prefixLength = bestLength;
  return best;
}
