#pragma once
// Cache-database resources: which source paths of a cache database the index
// shows under which logical paths.
//
// Resource file: one mapping per line, "<source directory> = <logical
// directory>" (blanks around both dropped); blank lines and lines whose first
// non-blank character is '#' are skipped.

#include <string>
#include <utility>
#include <vector>

#include "qx/error.h"

class CacheDBMgr {
 public:
  // Reads a resource file, replacing the mappings held. Success; otherwise an
  // error made from errno when the file cannot be read, or from EINVAL with
  // "line %d of %s is not a mapping" for a malformed line; the mappings held
  // are then unchanged.
  CWuError ReadCacheDBResourceFile(const std::string& path);
  // The logical path of `source`: the source directory of the longest
  // mapping that `source` lies in (by whole components) replaced by its
  // logical directory. Success with `logical` set; the EINVAL error "no
  // cache-database mapping for %s" (logical untouched) when none matches.
  CWuError MakeLogicalPathFromSourcePath(const std::string& source, std::string& logical) const;

 private:
  std::vector<std::pair<std::string, std::string>> m_mappings;  // source, logical
};
