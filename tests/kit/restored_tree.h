#pragma once
// Test kit: a restored tree compared with the tree it was backed up from.

#include <string>
#include <vector>

namespace qxtest {

// Every difference between the tree at `source` and the tree restored at
// `restored`, one text each: each entry's type, mode, owner (the
// restorer's own when not root), size, contents, allocated blocks (never
// more than the source's: holes stay holes), link target, hard-link group
// and modification time. Empty when they match.
std::vector<std::string> restoredTreeDifferences(const std::string& source, const std::string& restored);

}  // namespace qxtest
