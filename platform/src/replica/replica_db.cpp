// The replica database: consistency points recorded under the platform root.

#include "qx/replica.h"

#include <errno.h>

#include "core/record_line.h"
#include "qx/platform.h"

namespace {

using qx::detail::RecordArgs;
using qx::detail::RecordFields;

// The kind comes first and the newline ends the record, so one call makes one line. The kinds
// passed in must be the ones readRecord tests for.
std::string recordLine(const char* kind, const RecordArgs& args) {
  return kind + qx::detail::formatRecordArgs(args) + "\n";
}

std::string num(long long value) { return std::to_string(value); }

// Adds one record to the reply. False for a record that is not one of the
// file.
bool readRecord(const std::string& kind, const RecordFields& r, QueryFLRCPByJobIdRet_t& ret) {
  // Ids must read as numbers before anything is added, so a refused record leaves the lists as
  // they were. The text fields are taken without a check.
  if (kind == "pair") {
    FLRPairPathRecord_t pair;
    if (!r.number("id", pair.pairId)) return false;
    pair.sourcePath = r.text("source");
    pair.destPath = r.text("dest");
    ret.pairPaths.push_back(pair);
    return true;
  }
  if (kind == "snappair") {
    FLRSnapPairRecord_t snapPair;
    // The ids are not looked up: the writer puts snapshots after these records, so the snapshot
    // named here may not have been read yet.
    if (!r.number("id", snapPair.id) || !r.number("snap", snapPair.snapId) || !r.number("pair", snapPair.pairId))
      return false;
    ret.snapPairs.push_back(snapPair);
    return true;
  }
  if (kind == "snapshot") {
    FLRSnapshotRecord_t snapshot;
    if (!r.number("id", snapshot.snapId)) return false;
    snapshot.device = r.text("device");
    snapshot.destVolume = r.text("volume");
    ret.snapshots.push_back(snapshot);
    return true;
  }
  // An unknown kind is refused, not skipped: a kind added to writeConsistencyPoints needs its
  // branch here too.
  return false;
}

// Clears mountPoints and networkShares as well, which readRecord does not fill, so nothing from an
// earlier query is left in them.
void clearLists(QueryFLRCPByJobIdRet_t& ret) {
  ret.snapshots.clear();
  ret.snapPairs.clear();
  ret.pairPaths.clear();
  ret.mountPoints.clear();
  ret.networkShares.clear();
}

}  // namespace

namespace qx {

std::string consistencyPointsPath(int64_t jobId) {
  // Job 7 gives replica/cp_7 beneath the platform root. Writer and query both take the path from
  // here.
  return rootPath("replica/cp_" + std::to_string(static_cast<long long>(jobId)));
}

// The whole text is built before the disk is touched. The mount points and network shares in
// `points` are not written.
int writeConsistencyPoints(int64_t jobId, const QueryFLRCPByJobIdRet_t& points) {
  std::string text;
  for (const FLRPairPathRecord_t& p : points.pairPaths)
    text += recordLine("pair", {{"id", num(p.pairId)}, {"source", p.sourcePath}, {"dest", p.destPath}});
  for (const FLRSnapPairRecord_t& p : points.snapPairs)
    text += recordLine("snappair", {{"id", num(p.id)}, {"snap", num(p.snapId)}, {"pair", num(p.pairId)}});
  for (const FLRSnapshotRecord_t& s : points.snapshots)
    text += recordLine("snapshot", {{"id", num(s.snapId)}, {"device", s.device}, {"volume", s.destVolume}});
  int rc = makeDirs(rootPath("replica"));
  if (rc != 0) return rc;
  return replaceFile(consistencyPointsPath(jobId), text);
}

}  // namespace qx

bool ReplicaDBClient::QueryFLRCPByJobId(const QueryFLRCPByJobIdV1Args_t& args, QueryFLRCPByJobIdRet_t& ret) {
  clearLists(ret);
  ret.errorText.clear();
  if (qx::knob::countedRefuses("ReplicaDBClient::QueryFLRCPByJobId")) {
    ret.errorText = "consistency-point query refused";
    return false;
  }
  const std::string path = qx::consistencyPointsPath(args.jobId);
  // Records go straight into `ret` as they are read, so a failure partway leaves some there; the
  // second clearLists drops them.
  int rc = qx::detail::readRecordFile(path, [&ret](const std::string& kind, const RecordFields& r) {
    return readRecord(kind, r, ret);
  });
  if (rc == 0) return true;
  clearLists(ret);
  if (rc == -ENOENT)
    ret.errorText = "no consistency points are recorded for job " + std::to_string(static_cast<long long>(args.jobId));
  else
    ret.errorText = "the consistency points in " + path + " cannot be read";
  return false;
}
