// Object and version GUIDs: name-based UUIDs of their inputs.

#include <charconv>
#include <cstdint>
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

void field(std::string& name, uint64_t value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  name.append(digits, static_cast<size_t>(end.ptr - digits));
  name += '\0';
}

void field(std::string& name, int value) {
  char digits[16];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  name.append(digits, static_cast<size_t>(end.ptr - digits));
  name += '\0';
}

void field(std::string& name, char delimiter) {
  name += delimiter;
  name += '\0';
}

// The object GUID of `name`, remembered for the last two names asked in this
// thread: the folder of a run of items is asked for again between them.
const std::string& objectGuidOf(const std::string& name) {
  struct Known {
    std::string name;
    std::string guid;
  };
  thread_local Known known[2];
  thread_local int newest = 0;
  if (known[newest].name == name && !known[newest].guid.empty()) return known[newest].guid;
  newest = 1 - newest;
  if (known[newest].name == name && !known[newest].guid.empty()) return known[newest].guid;
  Known& slot = known[newest];
  slot.name.clear();  // names nothing until its GUID is whole
  objectGuids()(name, slot.guid);
  slot.name = name;
  return slot.guid;
}

}  // namespace

int GetObjectGuid(const std::string& path, int pathStyle, char delimiter, std::string& guid) {
  if (path.empty() || qx::knob::countedRefuses("GetObjectGuid")) {
    guid.clear();
    return -1;
  }
  thread_local std::string name;
  name.clear();
  field(name, pathStyle);
  field(name, delimiter);
  name += path;
  guid = objectGuidOf(name);
  return 0;
}

int GetVersionGuid(const std::string& path, const std::string& seed, uint64_t value1, uint64_t value2,
                   uint64_t value3, uint64_t flags, int pathStyle, char delimiter, std::string& guid,
                   const char* suffix) {
  if (path.empty() || qx::knob::countedRefuses("GetVersionGuid")) {
    guid.clear();
    return -1;
  }
  thread_local std::string name;
  name.clear();
  field(name, path);
  // The path's folder is the name's: the fields after it hold a '/' of
  // their own (the delimiter), and differ from item to item.
  const size_t slash = path.rfind('/');
  const size_t folder = slash == std::string::npos ? 0 : slash + 1;
  field(name, seed);
  field(name, value1);
  field(name, value2);
  field(name, value3);
  field(name, flags);
  field(name, pathStyle);
  field(name, delimiter);
  if (suffix) name += suffix;
  versionGuids()(name, folder, guid);
  return 0;
}
