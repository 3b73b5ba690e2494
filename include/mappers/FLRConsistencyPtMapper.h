#pragma once
// The consistency-point mapper: maps replicated source paths to the mounted
// snapshots of their replicas. Each use makes its own object. This build
// does not carry it yet: initialize reports failure with an error in the
// log and the mapper stays disabled.

#include "mappers/ContentMapper.h"

class FLRConsistencyPtMapper : public ContentMapper {
 public:
  FLRConsistencyPtMapper();
  ~FLRConsistencyPtMapper() override;

  // Builds the mapping of the job's consistency points. Returns the new
  // enabled state (1 when the mapping was built); 0 in this build.
  int initialize(const char* jobIdText) override;
};
