// Object and version GUIDs: name-based UUIDs of their inputs.

#include <string>

#include "name_guids.h"
#include "qx/fsread.h"
#include "qx/platform.h"

const char* const QX_OBJECT_GUID_NAMESPACE = "5b0f3a4c-9d62-4e8b-a1c7-2f6e8d90b314";
const char* const QX_VERSION_GUID_NAMESPACE = "c3e71d58-0a4f-4b96-8e25-7d1b6a0f92ce";

namespace {

// The generators of the two namespaces, one per thread: each keeps what it
// hashed of the folders of the last paths (an item, then its folder).
qx::NameGuids& objectGuids() {
  thread_local qx::NameGuids generator(QX_OBJECT_GUID_NAMESPACE);
  return generator;
}

qx::NameGuids& versionGuids() {
  thread_local qx::NameGuids generator(QX_VERSION_GUID_NAMESPACE);
  return generator;
}

void field(std::string& name, const std::string& text) {
  name += text;
  name += '\0';
}

}  // namespace

int GetObjectGuid(const std::string& path, int pathStyle, char delimiter, std::string& guid) {
  if (path.empty() || qx::knob::countedRefuses("GetObjectGuid")) {
    guid.clear();
    return -1;
  }
  std::string name;
  field(name, std::to_string(pathStyle));
  field(name, std::string(1, delimiter));
  name += path;
  guid = objectGuids()(name);
  return 0;
}

int GetVersionGuid(const std::string& path, const std::string& seed, uint64_t value1, uint64_t value2,
                   uint64_t value3, uint64_t flags, int pathStyle, char delimiter, std::string& guid,
                   const char* suffix) {
  if (path.empty() || qx::knob::countedRefuses("GetVersionGuid")) {
    guid.clear();
    return -1;
  }
  std::string name;
  field(name, path);
  field(name, seed);
  field(name, std::to_string(value1));
  field(name, std::to_string(value2));
  field(name, std::to_string(value3));
  field(name, std::to_string(flags));
  field(name, std::to_string(pathStyle));
  field(name, std::string(1, delimiter));
  if (suffix) name += suffix;
  guid = versionGuids()(name);
  return 0;
}
