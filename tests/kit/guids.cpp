// Test kit: GUIDs recomputed from their inputs.

#include "guids.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "qx/fsread.h"

namespace qxtest {
namespace {

// Makes a version 5 UUID from the namespace and the name. The size is passed along because the
// name holds zero bytes, at which a plain C string would end.
std::string nameBased(const char* nameSpace, const std::string& name) {
  boost::uuids::name_generator_sha1 generate(boost::uuids::string_generator()(nameSpace));
  return boost::uuids::to_string(generate(name.data(), name.size()));
}

// The name is the inputs in order, each ended by one zero byte, except the
// last.
std::string joined(std::initializer_list<std::string> parts) {
  std::string name;
  size_t left = parts.size();
  for (const std::string& part : parts) {
    name += part;
    // The zero byte keeps neighbouring inputs apart: "ab", "c" and "a", "bc" would otherwise give
    // the same name.
    if (--left != 0) name += '\0';
  }
  return name;
}

}  // namespace

std::string objectGuid(const std::string& path, int pathStyle, char delimiter) {
  return nameBased(QX_OBJECT_GUID_NAMESPACE, joined({std::to_string(pathStyle), std::string(1, delimiter), path}));
}

// The order of the inputs is part of the GUID, and here the path comes first. An empty suffix
// still counts, as the name then ends in the zero byte after the delimiter.
std::string versionGuid(const std::string& path, const std::string& seed, uint64_t value1, uint64_t value2,
                        uint64_t value3, uint64_t flags, int pathStyle, char delimiter, const std::string& suffix) {
  return nameBased(QX_VERSION_GUID_NAMESPACE,
                   joined({path, seed, std::to_string(value1), std::to_string(value2), std::to_string(value3),
                           std::to_string(flags), std::to_string(pathStyle), std::string(1, delimiter), suffix}));
}

}  // namespace qxtest
