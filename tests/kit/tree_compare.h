#pragma once
// Test kit: checks the items a backup sent against the source tree they came
// from, with the platform's tree comparison (qx/tree_compare.h).

#include <string>
#include <vector>

#include "qx/archive_items.h"
#include "qx/tree_compare.h"

namespace qxtest {

// See qx::compareItemWithFile: "" when the item's contents are the file's.
inline std::string compareItemWithFile(const qx::ArchiveItem& item, const std::string& path) {
  return qx::compareItemWithFile(item, path);
}

// See qx::compareTree: the differences between `items` (read with their
// data kept, as readItems/readJobItems do) and the tree at `source`; empty
// when everything matches.
inline std::vector<std::string> compareTree(const std::string& source, const std::vector<qx::ArchiveItem>& items) {
  return qx::compareTree(source, items);
}

}  // namespace qxtest
