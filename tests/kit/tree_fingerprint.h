#pragma once
// What a write leaves behind under a folder: every entry's kind and mode,
// size, modification time and content (a hash of it; a link's target), so
// that a test can show that nothing under a platform root changed while a
// process ran.

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qxtest {

// Entry (its path below `top`, beginning with "/") -> its fingerprint.
typedef std::map<std::string, std::string> TreeFingerprint;

// Fingerprints every entry under `top`, not following links; an entry named
// in `left` (a path below `top`, as in the result) is left out, and so is
// everything beneath it.
TreeFingerprint fingerprintTree(const std::string& top, const std::set<std::string>& left = {});

// What differs between two fingerprints of one tree: "made <path>",
// "changed <path>" or "gone <path>" per entry, in path order.
std::vector<std::string> treeChanges(const TreeFingerprint& before, const TreeFingerprint& after);

}  // namespace qxtest
