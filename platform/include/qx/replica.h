#pragma once
// The replica database: the consistency points of replication jobs, as the
// replication phase recorded them.
//
// This platform keeps the consistency points of a job in
// "<root>/replica/cp_<jobId>", one record per line in the form of the
// snapshot-set file (qx/snapshot.h): the kind, then "key=value" fields.
//   pair      id source dest       a replicated source path and where its
//                                  replica lies on this host
//   snappair  id snap pair         the snapshot that holds a pair's replica
//   snapshot  id device volume     a snapshot: its device text (a device
//                                  path, "<host>:/vol/<volume>/..." for a
//                                  filer, or any other text) and the
//                                  destination volume
// Records of one kind keep their order. A line of another kind, a field
// without '=' or a number that does not read make the whole file
// unreadable.
//
// Knob (counted): "ReplicaDBClient::QueryFLRCPByJobId" makes the query fail.

#include <cstdint>
#include <string>
#include <vector>

struct QueryFLRCPByJobIdV1Args_t {
  int64_t jobId = 0;
};

// The consistency point itself. Nothing of the engine reads it.
struct FLRConsistencyPointRecord_t {
  // The second argument goes to `snapTime`, the third to `createTime`.
  FLRConsistencyPointRecord_t(int32_t id, uint64_t snapTimeArg, uint64_t createTimeArg, uint64_t replicaTimeArg,
                              bool valid, bool onTape, int32_t replicationId, int32_t clientId, bool last,
                              int32_t appId, int32_t flags, int32_t status, int32_t reserved)
      : cpId(id),
        createTime(createTimeArg),
        snapTime(snapTimeArg),
        replicaTime(replicaTimeArg),
        isValid(valid),
        isOnTape(onTape),
        replicationId(replicationId),
        clientId(clientId),
        isLast(last),
        appId(appId),
        flags(flags),
        status(status),
        reserved(reserved) {}

  int32_t cpId;
  uint64_t createTime;
  uint64_t snapTime;
  uint64_t replicaTime;
  bool isValid;
  bool isOnTape;
  int32_t replicationId;
  int32_t clientId;
  bool isLast;
  int32_t appId;
  int32_t flags;
  int32_t status;
  int32_t reserved;
};

// A replicated path: the content on the source host and its replica here.
struct FLRPairPathRecord_t {
  int32_t pairId = 0;
  std::string sourcePath;
  std::string destPath;
};

// The snapshot that holds the replica of a pair.
struct FLRSnapPairRecord_t {
  int32_t id = 0;
  int32_t snapId = 0;
  int32_t pairId = 0;
};

// A snapshot of a replica's volume.
struct FLRSnapshotRecord_t {
  int32_t snapId = 0;
  std::string device;      // the snapshot's device text
  std::string destVolume;  // the destination volume
  std::string snapName;
  int64_t snapTime = 0;
  std::string engineName;
  int64_t flags = 0;
};

struct FLRSnapMountPointRecord_t {
  int64_t snapId = 0;
  std::string mountPoint;
};

struct FLRSnapNetworkShareRecord_t {
  int64_t snapId = 0;
  std::string share;
};

// The answer to a consistency-point query.
struct QueryFLRCPByJobIdRet_t {
  QueryFLRCPByJobIdRet_t() : record(-1, 0, 0, 0, false, false, -1, -1, false, -1, 0, 0, 0) {}

  FLRConsistencyPointRecord_t record;
  std::vector<FLRSnapshotRecord_t> snapshots;
  std::vector<FLRSnapPairRecord_t> snapPairs;
  std::vector<FLRPairPathRecord_t> pairPaths;
  std::vector<FLRSnapMountPointRecord_t> mountPoints;
  std::vector<FLRSnapNetworkShareRecord_t> networkShares;
  std::string errorText;  // why the query failed
};

class ReplicaDBClient {
 public:
  // `version` is the interface version the caller speaks (4); it is kept.
  explicit ReplicaDBClient(int version) : m_version(version) {}

  // The consistency points recorded for `args.jobId`: true with the pairs,
  // snapshot pairs and snapshots of `ret` replaced; false with
  // `ret.errorText` when none are recorded, the record file cannot be read,
  // or the knob refuses (the lists are then empty).
  bool QueryFLRCPByJobId(const QueryFLRCPByJobIdV1Args_t& args, QueryFLRCPByJobIdRet_t& ret);

  int version() const { return m_version; }

 private:
  int m_version;
};

namespace qx {
// "<root>/replica/cp_<jobId>".
std::string consistencyPointsPath(int64_t jobId);
// Records the pairs, snapshot pairs and snapshots of `points` as the
// consistency points of `jobId` (replacing earlier ones). 0 or -errno.
int writeConsistencyPoints(int64_t jobId, const QueryFLRCPByJobIdRet_t& points);
}  // namespace qx
