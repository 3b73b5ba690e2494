#pragma once
// Test kit: an object-server name mapper whose document version, document
// GUID and optional metadata text a test sets, standing in for the plug-in
// an object-server job loads. Paths map to themselves.

#include <string>

#include "OZUNameMapper.h"

namespace qxtest {

class TestObjServerNameMapper : public OBJServerOZUNameMapper {
 public:
  void set(const std::string& version, const std::string& guid, const std::string& metaData) {
    m_indexMetaData = version;
    m_documentGUID = guid;
    m_metaData = metaData;
  }

  std::string mapName(const char* path, bool* found) override {
    if (found != nullptr) *found = false;
    return path != nullptr ? path : "";
  }
  bool mapName(const char* path, std::string& out, bool* found) override {
    out = mapName(path, found);
    return false;
  }
};

}  // namespace qxtest
