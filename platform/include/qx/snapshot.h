#pragma once
// Snapshots: the job's snapshot content list, the snapshot-set records and
// the snapshot utility `OzuSnapUtil`.
//
// This platform takes no snapshots yet: the utility is built and keeps its
// settings, and its operations that would reach a snapshot engine fail with
// EOPNOTSUPP ("snapshot engine not available").

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qx/appconfig.h"
#include "qx/error.h"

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

// One volume of a snapshot set.
class SMVolumeInfo {
 public:
  const std::string& getSourcePath() const { return m_sourcePath; }
  uint32_t getArchFileId() const { return m_archFileId; }
  uint32_t getPruneFlags() const { return m_pruneFlags; }
  void setSourcePath(const std::string& path) { m_sourcePath = path; }
  void setArchFileId(uint32_t id) { m_archFileId = id; }
  void setPruneFlags(uint32_t flags) { m_pruneFlags = flags; }

 private:
  std::string m_sourcePath;
  uint32_t m_archFileId = 0;
  uint32_t m_pruneFlags = 0;
};

// A snapshot set: its volumes in order.
class SMVolSnapInfo {
 public:
  std::vector<SMVolumeInfo>& volumes() { return m_volumes; }
  const std::vector<SMVolumeInfo>& volumes() const { return m_volumes; }

 private:
  std::vector<SMVolumeInfo> m_volumes;
};

// The part of the snapshot utility that holds the loaded snapshot set.
class OzuSnapUtilBase {
 public:
  OzuSnapUtilBase() {}
  virtual ~OzuSnapUtilBase() {}
  OzuSnapUtilBase(const OzuSnapUtilBase&) = delete;
  OzuSnapUtilBase& operator=(const OzuSnapUtilBase&) = delete;

  // Copies of the loaded set's volumes, in the set's order; empty when
  // nothing was loaded.
  std::vector<SMVolumeInfo> getVolumeInfo() const { return m_snapSet.volumes(); }
  // The loaded snapshot set.
  const SMVolSnapInfo& getVolumeSnapshotInfo() const { return m_snapSet; }
  // The client id and hivemark id the utility works for.
  void setClientId(int clientId) { m_clientId = clientId; }
  void setHivemarkId(int hivemarkId) { m_hivemarkId = hivemarkId; }
  int getClientId() const { return m_clientId; }
  int getHivemarkId() const { return m_hivemarkId; }
  // Paths mapped to the snapshot paths that stand for them; filled when a
  // set is loaded and mounted.
  std::map<std::string, std::set<std::string>>& getMountPointMap() { return m_mountPoints; }

 protected:
  SMVolSnapInfo m_snapSet;
  std::map<std::string, std::set<std::string>> m_mountPoints;
  int m_clientId = 0;
  int m_hivemarkId = 0;
};

class OzuSnapUtil : public OzuSnapUtilBase {
 public:
  // The snapshot engine, the backup type, the application, the utility's
  // mode, the debug flag, the job-control client (may be null), a text (may
  // be null) and the spawn setting. Only the engine is kept; nothing is
  // contacted.
  OzuSnapUtil(int snapEngine, int backupType, const ApplicationId& application, int mode, bool debug,
              QXJobCtrlClient* jobControl, const char* text, int spawnSetting);

  // Connects to the snapshot engine: the EOPNOTSUPP error here.
  CWuError initialize();
  // Loads the snapshot set of a job and mounts its snapshots: the
  // EOPNOTSUPP error here; the loaded set stays empty.
  CWuError LoadAndMountVolumestForJobID(int64_t jobId, bool flag, int options);
  // Unmounts the snapshots mounted for the loaded set. Nothing is ever
  // mounted here, so there is nothing to undo: success.
  CWuError UnmountSnapshots();

  int getSnapEngine() const { return m_snapEngine; }

 private:
  int m_snapEngine;
};
