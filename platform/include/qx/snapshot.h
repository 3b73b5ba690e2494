#pragma once
// Snapshots: the job's snapshot content list, the snapshot-set records and
// the snapshot utility `OzuSnapUtil`.
//
// This platform takes no snapshots: a snapshot set is recorded by whoever
// plays the snapshot phase (writeSnapshotSet, or a test) in
// "<root>/snapshots/<jobId>", and the utility loads it from there. Mounting
// checks that every volume's mount path exists (a test prepares them, for
// example as copies of a tree); unmounting is a journal line.
//
// Snapshot-set file: one record per line, tab-separated, the first field the
// record's kind, then "key=value" fields (backslash, tab and line feed inside
// a value written as \\, \t and \n; keys in any order, absent keys 0 or
// empty). Records of one kind keep their order.
//   set         engine                            (at most one line)
//   volume      id source mount device origSource repBase repRel
//               archFileId sourceClientId flags pruneFlags
//   snapshot    id name
//   volsnap     volume snap
//   metadata    id refType type refId text
// Numbers are decimal, or hexadecimal with "0x". A line of another kind, a
// field without '=' or a number that does not read make the whole file
// unreadable (EINVAL); nothing of it is loaded.
//
// Knobs (knobs.ini, see qx/platform.h): "OzuSnapUtil::initialize",
// "OzuSnapUtil::LoadAndMountVolumestForJobID" and
// "OzuSnapUtil::UnmountSnapshots" (all counted) make the call fail.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qx/appconfig.h"
#include "qx/error.h"

class EvEvent;

class QXJobCtrlClient;

// One snapshot of a volume: where the live volume is mounted, the snapshot
// device, and where the snapshot is mounted.
struct qx_snapdevmntpath {
  std::string sOrigMntpath;
  std::string sSnapDevname;
  std::string sSnapMntpath;
  int32_t reserved = 0;  // copied with the record, never stored in a file
};

// One subclient content path and the snapshots that cover it; the writer of
// the list walks `snapcount` records.
struct qx_contenttosnapmnt {
  int32_t snapcount = 0;
  std::vector<qx_snapdevmntpath> vSnapdevmntpath;
  std::string content;
};

// The job's snapshot content list; the writer walks `count` entries.
struct qx_subclient_contentlist {
  std::vector<qx_contenttosnapmnt> filelist;
  int32_t count = 0;
};

// Volume flags of SMVolumeInfo::getVolumeFlags.
enum {
  SM_VOLUME_RAW_DEVICE = 0x1,      // a raw device (character device)
  SM_VOLUME_RAW_BLOCK = 0x2,       // a raw device (block device)
  SM_VOLUME_BLOCK_LEVEL = 0x4000,  // backed up at block level
};

// One volume of a snapshot set: where the live volume is (source path, as
// the source client sees it), where its snapshot is mounted here, the
// snapshot's device, the archive file that holds it, and, for a volume read
// from a replica, the replica's base and relative paths and the source path
// the replica stands for.
class SMVolumeInfo {
 public:
  int getVolumeId() const { return m_volumeId; }
  const std::string& getSourcePath() const { return m_sourcePath; }
  const std::string& getMountPath() const { return m_mountPath; }
  const std::string& getMountDevice() const { return m_mountDevice; }
  const std::string& getOriginalSourcePath() const { return m_originalSourcePath; }
  const std::string& getRepBasePath() const { return m_repBasePath; }
  const std::string& getRepRelativePath() const { return m_repRelativePath; }
  uint32_t getArchFileId() const { return m_archFileId; }
  int getSourceClientId() const { return m_sourceClientId; }
  uint32_t getVolumeFlags() const { return m_volumeFlags; }
  uint32_t getPruneFlags() const { return m_pruneFlags; }

  void setVolumeId(int id) { m_volumeId = id; }
  void setSourcePath(const std::string& path) { m_sourcePath = path; }
  void setMountPath(const std::string& path) { m_mountPath = path; }
  void setMountDevice(const std::string& device) { m_mountDevice = device; }
  void setOriginalSourcePath(const std::string& path) { m_originalSourcePath = path; }
  void setRepBasePath(const std::string& path) { m_repBasePath = path; }
  void setRepRelativePath(const std::string& path) { m_repRelativePath = path; }
  void setArchFileId(uint32_t id) { m_archFileId = id; }
  void setSourceClientId(int id) { m_sourceClientId = id; }
  void setVolumeFlags(uint32_t flags) { m_volumeFlags = flags; }
  void setPruneFlags(uint32_t flags) { m_pruneFlags = flags; }

 private:
  int m_volumeId = 0;
  std::string m_sourcePath;
  std::string m_mountPath;
  std::string m_mountDevice;
  std::string m_originalSourcePath;
  std::string m_repBasePath;
  std::string m_repRelativePath;
  uint32_t m_archFileId = 0;
  int m_sourceClientId = 0;
  uint32_t m_volumeFlags = 0;
  uint32_t m_pruneFlags = 0;
};

// One snapshot of a set.
class SMSnapInfo {
 public:
  int getSnapId() const { return m_snapId; }
  const std::string& getSnapName() const { return m_snapName; }
  void setSnapId(int id) { m_snapId = id; }
  void setSnapName(const std::string& name) { m_snapName = name; }

 private:
  int m_snapId = 0;
  std::string m_snapName;
};

// Which snapshot holds a volume.
class SMVolSnapMapInfo {
 public:
  SMVolSnapMapInfo() {}
  SMVolSnapMapInfo(int volumeId, int snapId) : m_volumeId(volumeId), m_snapId(snapId) {}
  int getSMVolumeId() const { return m_volumeId; }
  int getSMSnapId() const { return m_snapId; }

 private:
  int m_volumeId = 0;
  int m_snapId = 0;
};

// A metadata text attached to an object of the set: the object's kind (ref
// type; 2 = a snapshot) and id (ref id), and the text's kind (metadata type;
// 6 = the snapshot's file server, file system, name and volume path).
class SMMetaDataInfo {
 public:
  int getMetaDataId() const { return m_metaDataId; }
  const std::string& getMetaData() const { return m_metaData; }
  int getRefType() const { return m_refType; }
  int getMetaDataType() const { return m_metaDataType; }
  int getRefId() const { return m_refId; }
  void setMetaDataId(int id) { m_metaDataId = id; }
  void setMetaData(const std::string& text) { m_metaData = text; }
  void setRefType(int type) { m_refType = type; }
  void setMetaDataType(int type) { m_metaDataType = type; }
  void setRefId(int id) { m_refId = id; }

 private:
  int m_metaDataId = 0;
  std::string m_metaData;
  int m_refType = 0;
  int m_metaDataType = 0;
  int m_refId = 0;
};

// A snapshot set: its snapshot engine, its volumes, snapshots,
// volume-to-snapshot rows and metadata rows, each in order.
class SMVolSnapInfo {
 public:
  std::vector<SMVolumeInfo>& volumes() { return m_volumes; }
  const std::vector<SMVolumeInfo>& volumes() const { return m_volumes; }
  std::vector<SMSnapInfo>& snapshots() { return m_snapshots; }
  const std::vector<SMSnapInfo>& snapshots() const { return m_snapshots; }
  std::vector<SMVolSnapMapInfo>& volSnapMaps() { return m_volSnapMaps; }
  const std::vector<SMVolSnapMapInfo>& volSnapMaps() const { return m_volSnapMaps; }
  std::vector<SMMetaDataInfo>& metaData() { return m_metaData; }
  const std::vector<SMMetaDataInfo>& metaData() const { return m_metaData; }

  // Number of snapshots of the set.
  int numOfSnap() const { return static_cast<int>(m_snapshots.size()); }
  int getSnapShotEngineId() const { return m_engineId; }
  void setSnapShotEngineId(int id) { m_engineId = id; }

  // Empties the set.
  void clear() { *this = SMVolSnapInfo(); }

 private:
  int m_engineId = 0;
  std::vector<SMVolumeInfo> m_volumes;
  std::vector<SMSnapInfo> m_snapshots;
  std::vector<SMVolSnapMapInfo> m_volSnapMaps;
  std::vector<SMMetaDataInfo> m_metaData;
};

namespace qx {
// "<root>/snapshots/<jobId>".
std::string snapshotSetPath(int64_t jobId);
// Records the snapshot set of a job (replacing one recorded before).
// Returns 0, or -errno (nothing changed).
int writeSnapshotSet(int64_t jobId, const SMVolSnapInfo& set);
// Reads the snapshot set of a job into `set` (replaced). Returns 0,
// -ENOENT when none is recorded, -EINVAL when the file is not a snapshot
// set (see above; `set` is then empty), or another -errno.
int readSnapshotSet(int64_t jobId, SMVolSnapInfo& set);
// The place of `path` in the snapshot of a volume: `volumeMount` followed
// by the part of `path` below `volumeSource` (whole components; the root
// "/" holds every absolute path). "" when `path` is not on the volume or
// either text is empty.
std::string snapshotPathOf(const std::string& path, const std::string& volumeSource, const std::string& volumeMount);
// Takes the snapshot of a directory tree the way this platform does: copies
// `source` and everything below it to `mount` (created, with its parents,
// when missing): directories, regular files and symbolic links (as links,
// never followed), with their permission bits and, where the process may,
// their owners. Sockets, pipes and devices are left out, and so is an entry
// that vanishes while the copy runs (a live tree changes under it). The copy
// stays writable by its owner. A file's holes stay holes, and a file that
// would give more data than it takes on disk is refused (qx/data_copy.h).
// 0, or -errno of the first failure (-EFBIG for such a file, logged with
// its name): what the copy made is then removed again, `mount` too when the
// copy made it.
int copySnapshotTree(const std::string& source, const std::string& mount);
}  // namespace qx

// The part of the snapshot utility that loads, mounts and unmounts a job's
// snapshot set and holds it.
class OzuSnapUtilBase {
 public:
  OzuSnapUtilBase() {}
  virtual ~OzuSnapUtilBase() {}
  OzuSnapUtilBase(const OzuSnapUtilBase&) = delete;
  OzuSnapUtilBase& operator=(const OzuSnapUtilBase&) = delete;

  // Loads the snapshot set recorded for `jobId`, replacing what was loaded,
  // and, with `mount`, mounts it: every volume's mount path must exist.
  // Fills the mount-point map (source path -> {mount path}) for every
  // volume. On an error (no set recorded, an unreadable set, a mount path
  // missing, the knob) nothing is loaded and the map is empty. `options` is
  // accepted and has no effect.
  virtual CWuError LoadAndMountVolumestForJobID(int64_t jobId, bool mount, int options);
  // Unmounts what LoadAndMountVolumestForJobID mounted: one journal line
  // "UnmountSnapshots" (snapJobId, volumes) in the journal of the process's
  // job (EvDebug::getJobId), or of the snapshot job when the process has
  // none. Success without a line when nothing is mounted. The set stays
  // loaded.
  virtual CWuError UnmountSnapshots();

  // Copies of the loaded set's volumes, in the set's order; empty when
  // nothing was loaded.
  std::vector<SMVolumeInfo> getVolumeInfo() const { return m_snapSet.volumes(); }
  // The loaded snapshot set (empty when nothing was loaded).
  const SMVolSnapInfo& getVolumeSnapshotInfo() const { return m_snapSet; }
  SMVolSnapInfo& getVolumeSnapshotInfo() { return m_snapSet; }
  // The client id and hivemark id the utility works for.
  virtual void setClientId(int clientId) { m_clientId = clientId; }
  virtual void setHivemarkId(int hivemarkId) { m_hivemarkId = hivemarkId; }
  int getClientId() const { return m_clientId; }
  int getHivemarkId() const { return m_hivemarkId; }
  // Source paths mapped to the mount paths of their snapshots; filled when
  // a set is loaded, empty otherwise.
  std::map<std::string, std::set<std::string>>& getMountPointMap() { return m_mountPoints; }
  // True between a successful mounting load and UnmountSnapshots.
  bool isMounted() const { return m_mounted; }

 protected:
  SMVolSnapInfo m_snapSet;
  std::map<std::string, std::set<std::string>> m_mountPoints;
  int m_clientId = 0;
  int m_hivemarkId = 0;
  int64_t m_loadedJobId = 0;
  bool m_mounted = false;
};

class OzuSnapUtil : public OzuSnapUtilBase {
 public:
  // The snapshot engine, the backup type, the application, the utility's
  // mode, the debug flag, the job-control client (may be null), a text (may
  // be null) and the spawn setting. Only the engine is kept; nothing is
  // contacted.
  OzuSnapUtil(int snapEngine, int backupType, const ApplicationId& application, int mode, bool debug,
              QXJobCtrlClient* jobControl, const char* text, int spawnSetting);
  // The same without a backup type and an application.
  OzuSnapUtil(int snapEngine, int mode, bool debug, QXJobCtrlClient* jobControl, const char* text,
              int spawnSetting);

  // Prepares the utility. Success; the knob's error when it refuses.
  CWuError initialize();

  int getSnapEngine() const { return m_snapEngine; }

 private:
  int m_snapEngine;
};

// The snapshot utility of the database agents: the same snapshot sets, with
// the agents' path translations.
class OzuSnapUtilDb : public OzuSnapUtil {
 public:
  // The arguments of OzuSnapUtil; `hostName` (may be null) is the client
  // host the utility works for and is kept.
  OzuSnapUtilDb(int snapEngine, int backupLevel, const ApplicationId& application, int mode, bool debug,
                QXJobCtrlClient* jobControl, const char* hostName, int spawnSetting);

  // Mounts every snapshot of the set loaded last (LoadAndMountVolumestForJobID
  // of its job): every volume's mount path must exist. Fills `sourceToMount`
  // (replaced) with each volume's source path and mount path; `remounted` is
  // set false (nothing here is mounted twice). `clientId` names the client
  // whose snapshots are meant (0: the job's own client) and is kept
  // (getMountClientId). Errors (nothing loaded, a mount path missing, the
  // counted knob "OzuSnapUtilDb::mountAllSnapShotsForCurrentPhase") leave
  // the map empty and nothing mounted.
  CWuError mountAllSnapShotsForCurrentPhase(std::map<std::string, std::string>& sourceToMount, bool& remounted,
                                            uint64_t clientId);
  uint64_t getMountClientId() const { return m_mountClientId; }
  // Records that the snapshot entity `file` lies on the volume of source
  // path `source`: one journal line "addMountPoint" {file, source} in the
  // journal of the process's job (EvDebug::getJobId).
  void addMountPoint(const std::string& file, const std::string& source);

  // Whether the snapshot's data reaches tape through the database's own
  // backup tool (off after construction). Kept; nothing else changes.
  void setRmanBasedMovementToTape(bool on) { m_rmanToTape = on; }
  bool getRmanBasedMovementToTape() const { return m_rmanToTape; }
  int getBackupLevel() const { return m_backupLevel; }
  const std::string& getHostName() const { return m_hostName; }

  // Prunes the tape index of an application (cache type 0: the tape index)
  // before a new backup cycle's index is created. This platform keeps no
  // tape index: nothing is pruned, `path` (the file the pruning leaves for
  // the indexing service) is emptied, and the request is journaled for the
  // process's job as "deleteIndex" {hivemarkId, appId, appType, cacheType,
  // indexServer}. Returns 0; -1 (nothing journaled, `path` untouched) when
  // the knob "OzuSnapUtilDb::deleteIndex" refuses. The event object is not
  // used.
  static int deleteIndex(EvEvent* event, unsigned long& hivemarkId, int& appId, int& appType, int& cacheType,
                         std::string& indexServer, std::string& path);

  // Path translations (qx::snapshotPathOf) of the agents of application
  // types 61 and 135, and of types 62, 103 and 126.
  static std::string translatePath(const std::string& path, const std::string& volumeSource,
                                   const std::string& volumeMount);
  static std::string sybiqTranslatePath(const std::string& path, const std::string& volumeSource,
                                        const std::string& volumeMount);

 private:
  int m_backupLevel;
  std::string m_hostName;
  bool m_rmanToTape = false;
  uint64_t m_mountClientId = 0;
};
