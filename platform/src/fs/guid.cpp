// Object and version GUIDs: name-based UUIDs of their inputs.

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <string>

#include "qx/fsread.h"
#include "qx/platform.h"

const char* const QX_OBJECT_GUID_NAMESPACE = "5b0f3a4c-9d62-4e8b-a1c7-2f6e8d90b314";
const char* const QX_VERSION_GUID_NAMESPACE = "c3e71d58-0a4f-4b96-8e25-7d1b6a0f92ce";

namespace {

using Generator = boost::uuids::name_generator_sha1;

// The generators of the two namespaces, each text parsed once.
const Generator& objectGuids() {
  static const Generator generator(boost::uuids::string_generator()(QX_OBJECT_GUID_NAMESPACE));
  return generator;
}

const Generator& versionGuids() {
  static const Generator generator(boost::uuids::string_generator()(QX_VERSION_GUID_NAMESPACE));
  return generator;
}

std::string nameGuid(const Generator& generate, const std::string& name) {
  return boost::uuids::to_string(generate(name.data(), name.size()));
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
  // Items of one directory ask for its GUID one after another.
  thread_local std::string lastName, lastGuid;
  if (name != lastName) {
    lastGuid = nameGuid(objectGuids(), name);
    lastName = name;
  }
  guid = lastGuid;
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
  guid = nameGuid(versionGuids(), name);
  return 0;
}
