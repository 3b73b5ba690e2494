#pragma once
// The consistency-point mapper: maps the replicated source paths of a job
// to their places in the snapshots of the replicas mounted on this host.
//
// For the job's consistency points (ReplicaDBClient) it takes, per
// replicated pair, the snapshot that holds the replica, finds where that
// snapshot's device is mounted (a fresh mount-table snapshot), and maps the
// pair's source path (trailing '/' removed) to the mount point followed by
// the replica's path below its own file system. The map's keys are source
// paths, its values local paths, and translation is the base class's.
//
// Each use makes its own mapper (it is not one per process). The smallest
// snapshot time of the last set-up is kept process-wide (getNuvikRefTime).

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "mappers/ContentMapper.h"

class FLRConsistencyPtMapper : public ContentMapper {
 public:
  FLRConsistencyPtMapper();
  ~FLRConsistencyPtMapper() override;

  // Builds the mapping of the job named by `jobIdText` (decimal) once:
  // returns 1 at once when already enabled, else the result of
  // initConsistencyPtMapper, which becomes the enabled state.
  int initialize(const char* jobIdText) override;
  // Queries the job's consistency points and maps every pair. Returns 1, or
  // 0 (with the reason in the log) when the query fails, a pair has no
  // snapshot, a snapshot has no device text or volume, a device is not in
  // the mount table, a snapshot name does not parse, a replica lies on no
  // mounted file system, or the mount table cannot be read. Pairs mapped
  // before a failure stay in the map.
  int initConsistencyPtMapper(const char* jobIdText);
};

// The smallest snapshot time found by the last consistency-point set-up of
// the process (0 before any, or when none was found).
int64_t getNuvikRefTime();

// `path` without its trailing '/' characters; "/" stays "/", "//" becomes
// "/".
std::string stripTrailingSlashes(const std::string& path);

// The mount point (without trailing '/') of the mounted file system that
// holds `path`, by the rule of KXHSMMntTab, from a fresh mount-table
// snapshot. Throws QxException when no mount point holds it or the table
// cannot be read.
std::string getMountPoint(const char* path);

namespace FlrSnapOS {

// A snapshot device descriptor, parsed from its text:
//   kind 0  a local device path ("/..."): its device number (st_rdev) and
//           the snapshot's short name (the text after the last '/');
//   kind 1  a filer path "<host>:/<path>"; for "/vol/<volume>/..." the
//           volume, and below ".snapshot/<short name>/" the short name and
//           the path in the volume;
//   kind 2  anything else, and an empty text.
struct RDEV {
  RDEV() {}
  explicit RDEV(const std::string& text) { init(text); }

  // Parses `text` afresh.
  void init(const std::string& text);
  const std::string& getSnapShortName() const { return snapShortName; }
  const std::string& getSpecial() const { return special; }

  bool empty = true;
  int32_t kind = 2;
  std::string special;
  dev_t rdev = 0;
  std::string host;
  std::string remotePath;
  std::string volume;
  std::string pathInVolume;
  std::string snapShortName;
  // A kind-0 text that names an existing block or character device; only
  // then does the device number identify it.
  bool isDevice = false;
};

// Same kind, and: for two real devices (kind 0, isDevice) the same device
// number; otherwise the same descriptor text. A device path that cannot be
// stat'ed, or names no device, thus equals only its own text.
bool operator==(const RDEV& a, const RDEV& b);

}  // namespace FlrSnapOS

class FlrSnapMgr {
 public:
  // Kinds of snapshot by the prefix of their short names.
  enum SNAP_TYPE {
    SNAP_TYPE_MANUAL = 0,       // "qxm_"
    SNAP_TYPE_REPLICATION = 1,  // "qxr_"
    SNAP_TYPE_CONSISTENT = 2,   // "qxc_"
  };
  // Parses a short snapshot name "<prefix><hex time>[_<hex number>]". True
  // with the kind, the time and the number (0 when absent) stored through
  // the non-null pointers; false for another prefix, a missing or bad time,
  // or any other text after the time.
  static bool parseShortSnapName(const std::string& name, SNAP_TYPE* type, uint64_t* time, uint64_t* second);
};
