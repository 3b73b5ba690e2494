// The consistency-point mapper: replicated source paths mapped into the
// mounted snapshots of their replicas.

#include <cstdlib>
#include <string>

#include "mappers/FLRConsistencyPtMapper.h"
#include "mappers/KXHSMMntTab.h"
#include "qx/error.h"
#include "qx/replica.h"

namespace {

const char kTag[] = "FLRConsistencyPtMapper::initConsistencyPtMapper";

// Smallest snapshot time of the last set-up; process-wide.
int64_t NuvikRefTime = 0;

// The snapshot id of pair `pairId`; false when no snapshot pair names it.
bool snapIdOfPair(const QueryFLRCPByJobIdRet_t& points, int32_t pairId, int32_t& snapId) {
  for (const FLRSnapPairRecord_t& snapPair : points.snapPairs) {
    if (snapPair.pairId != pairId) continue;
    snapId = snapPair.snapId;
    return true;
  }
  return false;
}

// The mount point of the file system on `device`, from a fresh mount-table
// snapshot; false when the device is not mounted.
bool mountPointOfDevice(const FlrSnapOS::RDEV& device, std::string& mountPoint) {
  for (const KXHSMMntTab::Entry& entry : KXHSMMntTab().getAll()) {
    if (!(FlrSnapOS::RDEV(entry.device) == device)) continue;
    mountPoint = entry.mountPoint;
    return true;
  }
  return false;
}

}  // namespace

int64_t getNuvikRefTime() { return NuvikRefTime; }

std::string stripTrailingSlashes(const std::string& path) {
  std::string out = path;
  while (out.size() >= 2 && out.back() == '/') out.pop_back();
  return out;
}

std::string getMountPoint(const char* path) {
  const std::string target = path != nullptr ? path : "";
  std::list<KXHSMMntTab::Entry> entries = KXHSMMntTab().getAll();
  const KXHSMMntTab::Entry* holder = KXHSMMntTab::holderOf(entries, target);
  if (holder == nullptr)
    throw QxException("FlrNuvik::getMountPoint",
                      ("Unable to find mount point of FS that " + target + " belongs to.").c_str(),
                      "FLRConsistencyPtMapper", __LINE__, -1);
  std::string mountPoint = stripTrailingSlashes(holder->mountPoint);
  EvDebug().Debug("FlrNuvik::getMountPoint", "%s belongs to FS with mount point: %s", target.c_str(),
                  mountPoint.c_str());
  return mountPoint;
}

FLRConsistencyPtMapper::FLRConsistencyPtMapper() {}

FLRConsistencyPtMapper::~FLRConsistencyPtMapper() {}

int FLRConsistencyPtMapper::initialize(const char* jobIdText) {
  if (mEnabled) return 1;
  mEnabled = initConsistencyPtMapper(jobIdText) == 1;
  return mEnabled ? 1 : 0;
}

int FLRConsistencyPtMapper::initConsistencyPtMapper(const char* jobIdText) {
  NuvikRefTime = 0;
  QueryFLRCPByJobIdV1Args_t args;
  args.jobId = strtoll(jobIdText != nullptr ? jobIdText : "", nullptr, 10);
  QueryFLRCPByJobIdRet_t points;
  if (!ReplicaDBClient(4).QueryFLRCPByJobId(args, points)) {
    mLog.Error(kTag, "Query CPs by job id failed.");
    return 0;
  }

  // The mount-table lookups throw when a replica lies on no mounted file
  // system or the table cannot be read. Caught here, that fails the set-up
  // like any other gap in the consistency points; let through, it would
  // reach initialize's caller, where nothing catches it, and the process
  // would end on an uncaught exception (std::terminate, an abort) without
  // its failure reported to the parent or the job.
  try {
    for (const FLRPairPathRecord_t& pair : points.pairPaths) {
      const std::string source = stripTrailingSlashes(pair.sourcePath);
      const std::string destination = stripTrailingSlashes(pair.destPath);
      const std::string destinationMount = getMountPoint(destination.c_str());
      const std::string relative =
          destinationMount.size() < destination.size() ? destination.substr(destinationMount.size()) : "";

      int32_t snapId = 0;
      if (!snapIdOfPair(points, pair.pairId, snapId)) {
        mLog.Error(kTag, "Did not find the snapid for the pairid. Error in the CP information.");
        return 0;
      }
      std::string deviceText, volume;
      for (const FLRSnapshotRecord_t& snapshot : points.snapshots) {
        if (snapshot.snapId != snapId) continue;
        deviceText = snapshot.device;
        volume = snapshot.destVolume;
      }
      mLog.Debug(kTag, "SnapPath for the SnapID is snapGuid %s sdestVol %s", deviceText.c_str(), volume.c_str());
      if (deviceText.empty() || volume.empty()) {
        mLog.Error(kTag, "Did not find the snapPath for the snapId. Error in the CP information.");
        return 0;
      }

      FlrSnapOS::RDEV device(deviceText);
      std::string snapMount;
      if (!mountPointOfDevice(device, snapMount)) {
        mLog.Error(kTag, "Could not find mount point for %s", deviceText.c_str());
        return 0;
      }
      mLog.Debug(kTag, "Device %s is mounted under %s", deviceText.c_str(), snapMount.c_str());

      uint64_t snapTime = 0;
      if (!FlrSnapMgr::parseShortSnapName(device.getSnapShortName(), nullptr, &snapTime, nullptr)) {
        mLog.Error(kTag, "Failed to parse short snapshot name %s (device %s)", device.getSnapShortName().c_str(),
                   deviceText.c_str());
        return 0;
      }
      if (NuvikRefTime == 0 || static_cast<int64_t>(snapTime) < NuvikRefTime)
        NuvikRefTime = static_cast<int64_t>(snapTime);

      const std::string local = snapMount + relative;
      mLog.Debug(kTag, "mnt_dir %s reftime %ld ", local.c_str(), static_cast<long>(NuvikRefTime));
      mLog.Debug(kTag, "hostContent %s", source.c_str());
      mProxyToHostMap[source] = local;
    }
  } catch (const QxException& e) {
    mLog.Error(kTag, "%s", e.getMessage());
    return 0;
  }
  return 1;
}
