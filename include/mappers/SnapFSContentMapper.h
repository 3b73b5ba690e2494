#pragma once
// The snapshot file-system mapper: maps volume source paths to the places
// where the job's snapshots are mounted here. This build does not carry its
// snapshot handling yet: set-up reports failure with an error in the log
// and the mapper stays disabled, so a snapshot job fails its set-up instead
// of reading unmapped paths.

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "mappers/ContentMapper.h"

// What is known of one NFS backup path of a snapshot-difference backup:
// the snapshots of the previous full and incremental backups, the current
// snapshot and its volume path. Every text empty and both flags false
// after construction.
struct sNFSBkpPathInfo {
  std::string prevFullSnap;    // snapshot name of the previous full backup
  std::string prevIncrSnap;    // snapshot name of the previous incremental backup
  std::string prevVolumePath;  // volume path recorded with the previous backup
  std::string fileServer;
  std::string fileSystem;
  std::string currSnap;        // the current snapshot name
  std::string volumePath;      // volume path of the current snapshot
  std::string backupPath;      // the backup path on the source side (the key)
  std::string hostPath;        // the backup path as the caller gave it
  std::string hostBase;
  bool metadataPushed = false;
  bool snapDiffDone = false;   // the snapshot difference of this path is done
  int32_t engineId = 0;
};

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
  // Archive file id of the volume whose snapshot is mounted at `path`, or
  // -1 when there is none (always, in this build).
  virtual int getArchiveIDByPath(const char* path);
  // The source path of the volume with that archive id; empty when no
  // volume has it (always, in this build).
  virtual std::string getSourcePathByArchiveID(int archiveId);

  // The NFS backup paths of the job, by source-side backup path.
  std::map<std::string, sNFSBkpPathInfo>& GetNFSBackupPathInfo() { return mNFSBkpPathInfo; }

 protected:
  std::map<std::string, sNFSBkpPathInfo> mNFSBkpPathInfo;
};
