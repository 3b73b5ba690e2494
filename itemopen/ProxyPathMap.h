#pragma once
// Proxy path lists and the collect-path map of the per-file backup object:
// the work behind MerrowFile::GetProxyList and
// MerrowFile::convertCollectPathToLocalPath, which delegate here.

#include <list>
#include <map>
#include <string>

class ContentMapper;

// Appends to `out` the collect-side path of every local path the mapper
// knows (GetHostPathList, translated with MakeProxyPathFromHostPath), each
// followed by its parent directories down to the first component, and
// finally "/" once: a local path whose collect path is /p/a/b gives /p/a/b,
// /p/a and /p. Duplicates between paths are kept. A path that does not
// translate adds nothing. With a null mapper, or one that cannot list its
// paths, the list gets "/" alone.
void BuildProxyPathList(ContentMapper* mapper, std::list<std::string>& out);

// The local path of `collectPath` through a map from collect-path prefix to
// local prefix: the most specific key that covers the path (at component
// boundaries; with "/" and "/vol" both keys, "/vol/a" goes through "/vol")
// gives its value followed by the rest of the path. With `orSame` false a
// key equal to the path does not cover it. No key covers it: the path
// unchanged. `*mapped` (when not null) tells whether a key applied.
std::string MapCollectPathToLocalPath(const std::map<std::string, std::string>& collectPathMap,
                                      const std::string& collectPath, bool orSame,
                                      bool* mapped = nullptr);
