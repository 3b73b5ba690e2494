#pragma once
// The wildcard proxy mapper: proxy content pairs whose last component may be
// a pattern. This build does not carry it yet: initialize reports failure
// with an error in the log and the mapper stays disabled.

#include "mappers/ContentMapper.h"

class WildCardContentMapper : public ContentMapper {
 public:
  WildCardContentMapper();
  ~WildCardContentMapper() override;

  // Returns the new enabled state; 0 in this build.
  int initialize(const char* text) override;
};
