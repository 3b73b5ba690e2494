#pragma once
// Test kit: object and version GUIDs recomputed from their documented
// inputs (name-based SHA-1 UUIDs, qx/fsread.h), so a test can tell the GUIDs
// the engine made from the ones it should have made.

#include <cstdint>
#include <string>

namespace qxtest {

// The object GUID of `path`.
std::string objectGuid(const std::string& path, int pathStyle = 0, char delimiter = '/');

// The version GUID of an item.
std::string versionGuid(const std::string& path, const std::string& seed, uint64_t value1, uint64_t value2,
                        uint64_t value3, uint64_t flags, int pathStyle = 0, char delimiter = '/',
                        const std::string& suffix = std::string());

}  // namespace qxtest
