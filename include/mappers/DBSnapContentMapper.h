#pragma once
// The database snapshot mapper: maps database host paths to their places in
// the job's mounted snapshots. This build does not carry it yet: set-up
// reports failure with an error in the log and the mapper stays disabled.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "mappers/SnapFSContentMapper.h"

class DBPathTranslator;

// One on-demand snapshot entity.
struct NuvikSnapshotEntity {
  std::string proxyPath;
  std::string hostPath;
  uint64_t entityId = 0;
  bool isLogEntity = false;
};

class DBSnapContentMapper : public SnapFSContentMapper {
 public:
  DBSnapContentMapper();
  ~DBSnapContentMapper() override;

  using SnapFSContentMapper::initialize;
  // Loads the snapshot set and builds the host-to-proxy map of the
  // database's entities. Returns the new enabled state; 0 in this build.
  int initialize(char* jobIdText, int clientId, int engineType, bool mount,
                 const unsigned& hivemarkId, const char* text, const unsigned long& appId,
                 const unsigned long& appType, const std::string& jobToken);

  // Prepares the on-demand file list. True on success; false in this build.
  bool populateOnDemandFileList(std::list<std::string>& files,
                                std::map<uint64_t, std::vector<NuvikSnapshotEntity>>& entities);

  // The database path translator made by initialize, owned by the mapper;
  // null when there is none (in this build: always).
  DBPathTranslator* getDBPathTransObject();
};
