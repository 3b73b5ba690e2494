#pragma once
// The snapshot file-system mapper: maps volume source paths to the places
// where the job's snapshots are mounted here. This build does not carry its
// snapshot handling yet: set-up reports failure with an error in the log
// and the mapper stays disabled, so a snapshot job fails its set-up instead
// of reading unmapped paths.

#include <list>
#include <map>
#include <string>

#include "mappers/ContentMapper.h"

class SnapFSContentMapper : public ContentMapper {
 public:
  SnapFSContentMapper();
  ~SnapFSContentMapper() override;

  using ContentMapper::initialize;
  // Loads and maps the snapshot set of the job. Returns the new enabled
  // state; 0 in this build.
  int initialize(const char* jobIdText, int hivemarkId, int clientId, int engineType, bool mount);

  // Reads a mapping file into `out`. Returns 1 on success; 0 in this build
  // (nothing read).
  virtual int loadMappingFromFile(const std::string& path, std::map<std::string, std::string>& out);
  // Appends the mount paths of the raw-device volumes. True on success;
  // false in this build (nothing appended).
  virtual bool GetRawProxyList(std::list<std::string>* out);
  // The volume source path of a local snapshot path; empty when unknown
  // (always, in this build).
  virtual std::string getSourcePathByLocalPath(const char* path);
  // The archive id of the volume whose mount path is `path` (a raw device)
  // or holds it; -1 when none does or no snapshot set is loaded (always, in
  // this build).
  virtual int getArchiveIDByPath(const std::string& path);
  // The source path of the volume with that archive id; empty when no
  // volume has it (always, in this build).
  virtual std::string getSourcePathByArchiveID(int archiveId);
};
