#pragma once
// The snapshot file-system mapper: maps paths between the volumes of a
// snapshot backup and the places where the job's snapshots are mounted here.
//
// In this mapper the collect side (keys of mProxyToHostMap) is a volume's
// source path as the snapshot set records it, and the local side (values)
// is where that volume's snapshot is mounted now. MakeProxyPathFromHostPath
// therefore turns a local path into a source path, MakeHostPathFromProxyPath
// a source path into a local path. Raw-device volumes are not in the map:
// they are kept in a list of their own and translated first.
//
// For snapshot backups of NFS paths the same mapper also collects, per
// backup path, the snapshot names of the previous backups and the current
// snapshot of the set (CollectSnapInfoForNFSBackupPaths); the item metadata
// sends them under the ids below.
//
// One instance per process (ContentManagerHelper), used by one thread.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mappers/ContentMapper.h"
#include "qx/index.h"
#include "qx/message.h"

class OzuSnapUtilBase;
class SMVolumeInfo;

// Metadata ids of the NFS snapshot names sent with an item.
enum : uint32_t {
  kNFSMetaFullSnapName = 0x74330a2f,  // snapshot name of the previous full backup
  kNFSMetaIncrSnapName = 0x4a2ecc74,  // snapshot name of the previous incremental backup
  kNFSMetaVolumePath = 0x677e8d5b,    // volume path
};

// One raw-device volume of the snapshot set.
struct RawDevInfo {
  std::string src;        // source path of the device, without trailing '/'
  std::string mnt;        // mount path joined with the last component of src
  std::string srcParent;  // parent directory of src
  std::string mntParent;  // mount path without trailing '/'
  int64_t archId = 0;     // archive file id of the volume
};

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
  // Loads and maps the job's snapshot set (mounted when `mount`). Returns
  // the new enabled state (1 or 0); 0 and nothing stored for engine type -1.
  // Once enabled, a further call returns 1 and loads nothing, whatever job
  // it names.
  int initialize(const char* jobIdText, int hivemarkId, int clientId, int engineType, bool mount);
  // The same with the engine type stored by an earlier call, without
  // mounting.
  int initialize(const char* jobIdText, int hivemarkId, int clientId);

  // Loads the snapshot set of the job named by `jobIdText` and builds the
  // map: 1 on success, 0 when the set cannot be loaded, holds no volume or
  // the mount table cannot be read. Without `reload`, a map already built
  // is kept (1). A reload appends the raw devices again.
  int initConsistencyPtMapper(const char* jobIdText, bool mount, bool reload);

  // Raw devices first (a device's mount path or its parent gives its source
  // path or its parent), else the base translation. 0 for a raw device,
  // else the base's result. The buffer forms cut a raw device's result to
  // size - 1 bytes.
  int MakeProxyPathFromHostPath(const char* host, char* out, int size) override;
  int MakeHostPathFromProxyPath(const char* proxy, char* out, int size) override;
  int MakeProxyPathFromHostPath(const std::string& host, std::string& proxy) override;
  int MakeHostPathFromProxyPath(const std::string& proxy, std::string& host) override;

  // The longest mapped source path that begins `path` at a component
  // boundary (every absolute path for "/"): 0 with `proxy` = that source
  // path and `host` = its mount path; -1 (outputs unchanged) when none. With
  // a root volume mapped, the map searched also holds the local mount points
  // when "nEnableRootVolumeMapperMounts" is set.
  int GetHostAndProxyFromProxyPath(std::string path, std::string& host, std::string& proxy) override;

  // Client id of the source client (of the first volume); 0 until loaded.
  virtual int GetSourceClientId();
  // Writes the mapping file: "r:<src>:<srcParent>:<mnt>:<mntParent>:" per
  // raw device, then "m:<source>:<mount>:" per map entry in key order.
  // False (with an error in the log) when it cannot be written completely.
  virtual bool saveMappingToFile(const std::string& path);
  // Adds to `out`, for each volume of a mapping file whose mount path
  // differs now, the recorded mount path (with a trailing '/') mapped to the
  // current one. Without a file, every source path is mapped to its mount
  // path. Reading stops at the first malformed line. Always 1.
  virtual int loadMappingFromFile(const std::string& path, std::map<std::string, std::string>& out);
  // 1 when `path` is a raw device's mount path or its parent, or the mount
  // path of a mapped volume; else 0.
  virtual int isVolumePath(const char* path);
  // Source path -> snapshot device of the block-level volumes.
  virtual std::map<std::string, std::string>& GetSourceSnapDeviceMap();
  // Appends the mount path (mnt) of every raw device. True.
  virtual bool GetRawProxyList(std::list<std::string>* out);
  // The source path of the volume whose snapshot holds the local `path`
  // (its snapshot path or below); empty when none.
  virtual std::string getSourcePathByLocalPath(const char* path);

  // Archive file id of the volume whose snapshot path (or raw device mount
  // path or its parent) is `path`; -1 when none.
  virtual int getArchiveIDByPath(const char* path);
  // Source path of the volume (or raw device) archived in `archiveId`;
  // empty when none.
  std::string getSourcePathByArchiveID(int archiveId);
  // Unmounts the set's snapshots when the mapper is enabled with a map;
  // errors are ignored and the mapper stays as it is.
  void UnmountSnapshots();
  // Records `mountPath` as the mount path of every volume of the loaded set
  // whose source path is `sourcePath`; the map is not changed.
  void UpdateHostPathForProxyPath(const std::string& sourcePath, const std::string& mountPath);

  // ---- NFS snapshot differences ------------------------------------------

  // Collects, for each backup path, the previous full and incremental
  // snapshot names and volume path (from the subclient's stored reference
  // times with `useStored`, else from the index) and the current
  // snapshot's metadata. `backupLevel`: 1 full, 4 differential, else
  // incremental; with level 1 and `firstFull` no previous names are read.
  // Returns 0 (also when no snapshot set is loaded, or when the paths were
  // collected before), -1 when the conversion drops a path (a "+" path,
  // ConvertHostToSourcePaths), the index lookup cannot be set up or a
  // matching volume has no snapshot, -2 when the index browse fails.
  // Nothing is stored unless every path was collected.
  int CollectSnapInfoForNFSBackupPaths(std::vector<std::string>& backupPaths, int appId, int backupLevel,
                                       bool firstFull, bool useStored);
  // Marks the given paths' entries done. True; false when nothing was
  // collected or at the first unknown path (the entries before it stay
  // marked). An empty vector is true.
  bool MarkSnapDiffDoneOnBkpPaths(const std::vector<sNFSBkpPathInfo>& infos);
  // The source paths of local paths, in order: "+" paths (wildcard
  // additions) are dropped, a leading ">" is removed, and every other path
  // gives what MakeProxyPathFromHostPath makes of it ("" for a path on no
  // snapshot volume).
  void ConvertHostToSourcePaths(const std::vector<std::string>& paths, std::vector<std::string>& out);
  // Always false; changes nothing.
  bool CheckIfFirstSubClientBkp(unsigned long hivemarkId, int appId, bool& firstFull,
                                int64_t& previousJobId, bool flag);
  std::map<std::string, sNFSBkpPathInfo>& GetNFSBackupPathInfo() { return mNFSBkpPathInfo; }

  // Splits a snapshot's metadata text into file server, file system,
  // snapshot name and volume path: "a|b|c|d" (d the rest after the third
  // '|'), or for the engine whose metadata is braces around key:value pairs
  // the keys "ArrayName", "FileSystem", "Snapshot" and "Path".
  static void SplitMetaData(const std::string& text, std::string& fileServer, std::string& fileSystem,
                            std::string& snapshot, std::string& volumePath, int engineId);
  // The value of `key` in "{k:v,k:v}" text (no quoting: a value ends at the
  // next ',' or '}'). False when the key or the value's end is missing.
  static bool getJsonVal(const std::string& text, const std::string& key, std::string& out);

 protected:
  OzuSnapUtilBase* mSnapMgr;
  int64_t mJobId;
  std::string mJobIdText;
  int mEngineType;
  std::list<RawDevInfo> mRawDevInfoList;
  int mSourceClientId;
  std::map<std::string, std::string> mSourceSnapDeviceMap;
  std::map<std::string, sNFSBkpPathInfo> mNFSBkpPathInfo;
  bool mRootVolumeMapped;
  std::map<std::string, std::string> mRootMountMap;

 private:
  // Shared steps of the two initialize forms.
  int initializeWith(const char* jobIdText, int hivemarkId, int clientId, bool mount, bool announce);
  // Adds one volume of the loaded set to the map, the raw-device list or
  // the device map.
  void mapVolume(const SMVolumeInfo& volume);
  // Builds mRootMountMap; false when the mount table cannot be read.
  bool buildRootMountMap();
  // Raw-device translations; true with `out` set when a device matched.
  bool rawDeviceToSource(const std::string& path, std::string& out);
  bool rawDeviceToLocal(const std::string& path, std::string& out);
  // The raw device whose mnt or mntParent is `path`, or null.
  const RawDevInfo* rawDeviceAt(const std::string& path, const char* tag);

  // Steps of CollectSnapInfoForNFSBackupPaths. The subclient's stored
  // reference times into `list`; `query` is set when they cannot be used
  // (none, unreadable, or of another job: then removed from the subclient).
  void readStoredReferenceTimes(int appId, NAS::Backup_ReferenceTimesList& list, bool& query);
  int collectPathInfo(const std::string& backupPath, const std::string& hostPath, int backupLevel,
                      bool readPrevious, bool useStored, const NAS::Backup_ReferenceTimesList& list,
                      FetchIndexInfo* index, sNFSBkpPathInfo& info);
  // The metadata text of the snapshot of the last volume mounted inside
  // `hostPath`: 0 with `metadata` (empty when none); -1 when such a volume
  // has no snapshot.
  int currentSnapMetadata(const std::string& hostPath, std::string& metadata);
};

// Collects the items an index browse returns.
class IdxBrowseCallback : public IdxBrowseClientResp {
 public:
  IdxBrowseCallback() {}
  // A browse response goes to ProcessNonCallbackResponse; any other message
  // is logged. Returns 1.
  int processResp(CNMessageBase* message) override;
  ~IdxBrowseCallback() override {}

  // Adds every item of the response that carries NAS browse metadata, with
  // its three snapshot names, to the collected items. Returns 1.
  int ProcessNonCallbackResponse(CNMessageBase* response);
  std::list<FInfoRespItem>& GetBkpPathPathInfo() { return mItems; }

 private:
  std::list<FInfoRespItem> mItems;
};

// Browses the index of the application for the previous snapshot names of
// each path and appends one reference-time entry per path found to `out`.
// False when the browse cannot be set up, fails, or reports an incomplete,
// error or warning response; nothing is appended then.
bool QueryIndexV2(int appId, int hivemarkId, const std::vector<std::string>& paths,
                  NAS::Backup_ReferenceTimesList& out);
