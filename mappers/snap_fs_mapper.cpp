// The snapshot file-system mapper: set-up from the job's snapshot set, the
// root-volume mount map, unmounting and mount-path updates.

#include <cstdlib>
#include <string>
#include <vector>

#include "mappers/SnapFSContentMapper.h"
#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/log.h"
#include "qx/registry.h"
#include "qx/snapshot.h"
#include "qx/strings.h"

namespace {

// Mode and spawn setting the snapshot utility is made with.
constexpr int kSnapUtilMode = 1;
// The manager is built with these two values and the engine type in initializeWith.
constexpr int kSnapUtilSpawnMode = 2;

std::string withoutTrailingSlashes(std::string path) {
  FXString::TrimRight(path, "/");
  return path;
}

// Either flag alone is enough to count as raw.
bool isRawDevice(uint32_t flags) { return (flags & (SM_VOLUME_RAW_DEVICE | SM_VOLUME_RAW_BLOCK)) != 0; }

}  // namespace

// An engine type of -1 means not set, and both initialize overloads refuse to go on while it
// holds. A source client id of 0 means no volume has supplied one yet.
SnapFSContentMapper::SnapFSContentMapper()
    : mSnapMgr(nullptr),
      mJobId(0),
      mEngineType(-1),
      mSourceClientId(0),
      mRootVolumeMapped(false) {}

// The mapper owns the snapshot manager and frees it here. This destructor does not call
// UnmountSnapshots itself.
SnapFSContentMapper::~SnapFSContentMapper() {
  mLog.DebugLvl("SnapFSContentMapper::~SnapFSContentMapper", 2, "mEnabled:%d mProxyToHostMap.size():%d",
                mEnabled ? 1 : 0, static_cast<int>(mProxyToHostMap.size()));
  delete mSnapMgr;
}

// Stores the engine type before the set-up runs, so the type stays known to the shorter overload
// even if loading then fails.
int SnapFSContentMapper::initialize(const char* jobIdText, int hivemarkId, int clientId, int engineType,
                                    bool mount) {
  if (engineType == -1) {
    mLog.Error("SnapFSContentMapper::initialize", "engine type is not set");
    return 0;
  }
  mEngineType = engineType;
  return initializeWith(jobIdText, hivemarkId, clientId, mount, true);
}

// Has no engine type of its own to offer and reuses the stored one, so on a newly made mapper it
// returns 0. It never asks for mounting.
int SnapFSContentMapper::initialize(const char* jobIdText, int hivemarkId, int clientId) {
  if (mEngineType == -1) {
    mLog.Error("SnapFSContentMapper::initialize", "engine type is not set");
    return 0;
  }
  return initializeWith(jobIdText, hivemarkId, clientId, false, false);
}

int SnapFSContentMapper::initializeWith(const char* jobIdText, int hivemarkId, int clientId, bool mount,
                                        bool announce) {
  static const char* const tag = "SnapFSContentMapper::initialize";
  // A mapper that is already enabled keeps its manager and pairs. The new ids and job text are
  // ignored, and the call counts as a success.
  if (mEnabled) return 1;
  setHivemarkId(hivemarkId);
  setClientId(clientId);

  if (!announce) mLog.Error(tag, "Create new instance of OzuSnapUtil");
  // A set-up that failed earlier leaves its manager behind, so it is freed before being replaced.
  // Deleting a null pointer does nothing.
  delete mSnapMgr;
  mSnapMgr = new OzuSnapUtil(mEngineType, kSnapUtilMode, EvDebug::getDebugLevel() > 0, nullptr, nullptr,
                             kSnapUtilSpawnMode);
  // The manager needs both ids before initConsistencyPtMapper asks it to load the job's volumes.
  mSnapMgr->setHivemarkId(HivemarkId());
  mSnapMgr->setClientId(ClientId());

  if (announce) mLog.DebugLvl(tag, 3, "Initializing ConsistencyPtMapper");
  mEnabled = initConsistencyPtMapper(jobIdText, mount, false) == 1;
  if (announce) mLog.DebugLvl(tag, 3, "initConsistencyPtMapper returned: %s", mEnabled ? "True" : "False");
  return mEnabled ? 1 : 0;
}

// Loads the job's snapshot volumes through the manager and turns each into a map pair or a
// raw-device record. Returns 1 on success and 0 on failure, which initializeWith turns into
// mEnabled.
int SnapFSContentMapper::initConsistencyPtMapper(const char* jobIdText, bool mount, bool reload) {
  static const char* const tag = "SnapFSContentMapper::initConsistencyPtMapper";
  mJobIdText = jobIdText != nullptr ? jobIdText : "";
  // strtoll stops at the first character that is not part of a number, so "123x" gives 123, and
  // empty or null text gives 0.
  mJobId = strtoll(mJobIdText.c_str(), nullptr, 10);
  mLog.DebugLvl(tag, 2, "job id str:%s: num:%lld: mount:%d", mJobIdText.c_str(), static_cast<long long>(mJobId),
                mount ? 1 : 0);
  // Without reload, pairs that are already present are kept and nothing is loaded again.
  if (!reload && !mProxyToHostMap.empty()) return 1;
  if (mSnapMgr == nullptr) {
    mLog.Error(tag, "snap manager object not set");
    return 0;
  }

  // Cleared before the volumes are walked, so that only a root volume met in this load sets it
  // again.
  mRootVolumeMapped = false;
  CWuError error = mSnapMgr->LoadAndMountVolumestForJobID(mJobId, mount, 0);
  if (error.IsError()) {
    mLog.Error(tag, "Failed to load and mount SNAP informatin for JID [%lld], ret [%s].",
               static_cast<long long>(mJobId), error.AsString().c_str());
    return 0;
  }
  mLog.Debug(tag, "LoadAndMountVolumestForJobID return success");
  // A load that succeeds but yields no mount points still fails the set-up, so the mapper is not
  // enabled for a job without snapshots.
  if (mSnapMgr->getMountPointMap().empty()) {
    mLog.Debug(tag, "No SnapShot info returned for snapshot JID [%lld].", static_cast<long long>(mJobId));
    return 0;
  }

  // The old pairs are dropped only once the load has succeeded, so the early returns above leave
  // them in place.
  mProxyToHostMap.clear();
  for (const SMVolumeInfo& volume : mSnapMgr->getVolumeSnapshotInfo().volumes()) mapVolume(volume);

  // The root mount map is read only when "/" is mapped, so it is built only then. Failing to build
  // it fails the whole set-up.
  if (mRootVolumeMapped && !buildRootMountMap()) return 0;
  mLog.DebugLvl(tag, 3, "Returning success");
  return 1;
}

// Files one volume under its kind: a raw device goes to mRawDevInfoList, a replica is mapped from
// its original source path, and other volumes are mapped from their source path to their mount
// path.
void SnapFSContentMapper::mapVolume(const SMVolumeInfo& volume) {
  static const char* const tag = "SnapFSContentMapper::initConsistencyPtMapper";
  const std::string& source = volume.getSourcePath();
  mLog.DebugLvl(tag, 3, "Processing sSrcMountPath: %s", source.c_str());
  std::string mount = withoutTrailingSlashes(volume.getMountPath());
  // The first volume with a nonzero client id decides the value, and later volumes do not change
  // it.
  if (mSourceClientId == 0) mSourceClientId = volume.getSourceClientId();

  uint32_t flags = volume.getVolumeFlags();
  // Being block-level does not end the handling: the device is noted, and the volume is still
  // filed as raw or mapped below.
  if (flags & SM_VOLUME_BLOCK_LEVEL) {
    mLog.DebugLvl(tag, 3, "BlockLevel backup volume flag is set");
    mSourceSnapDeviceMap[source] = volume.getMountDevice();
  }

  // For source "/dev/vg/lv1" mounted at "/snap/7", src is "/dev/vg/lv1", srcParent "/dev/vg",
  // mntParent "/snap/7" and mnt "/snap/7/lv1". The source is trimmed first because its parent and
  // base name are taken from it.
  if (isRawDevice(flags)) {
    RawDevInfo device;
    device.src = withoutTrailingSlashes(source);
    device.mntParent = mount;
    device.srcParent = CWuPath::GetParent(device.src);
    device.mnt = CWuPath::Append(device.mntParent, CWuPath::GetBaseName(device.src));
    device.archId = volume.getArchFileId();
    mLog.DebugLvl(tag, 2, "devInfo:src:%s:mnt:%s:srcparent:%s:mntparent:%s:archid:%ld", device.src.c_str(),
                  device.mnt.c_str(), device.srcParent.c_str(), device.mntParent.c_str(),
                  static_cast<long>(device.archId));
    mRawDevInfoList.push_back(device);
    return;
  }

  mLog.DebugLvl(tag, 2, "snapMgr:%ld sSrcMountPath:%s sSnapMountPath:%s archiveID:%ld",
                static_cast<long>(mJobId), source.c_str(), volume.getMountPath().c_str(),
                static_cast<long>(volume.getArchFileId()));
  // Both replica paths must be present, otherwise the volume is treated as an ordinary one.
  if (!volume.getRepBasePath().empty() && !volume.getRepRelativePath().empty()) {
    const std::string& relative = volume.getRepRelativePath();
    size_t sourceLength = withoutTrailingSlashes(source).size();
    // This check must come before substr, which throws when the start lies past the end. Equal
    // lengths are fine: the rest is empty and the mount path itself is used.
    if (relative.size() < sourceLength) {
      // The replica's relative path should begin with the source path; one
      // shorter than it names no place in the snapshot.
      mLog.Error(tag, "Replica relative path '%s' is shorter than the source path '%s'; volume left unmapped",
                 relative.c_str(), source.c_str());
      return;
    }
    // With source "/rep/data" (9 characters), relative path "/rep/data/vol1" and mount "/mnt/s1",
    // the rest is "/vol1" and the result "/mnt/s1/vol1".
    std::string local = withoutTrailingSlashes(mount + relative.substr(sourceLength));
    mLog.DebugLvl(tag, 0,
                  "REP PATH:\n   sourcePath    :%s:\n   repBase       :%s:\n   repRelPath    :%s:\n"
                  "   origSourcePath:%s:\n   mountPath     :%s:",
                  source.c_str(), volume.getRepBasePath().c_str(), relative.c_str(),
                  volume.getOriginalSourcePath().c_str(), local.c_str());
    mProxyToHostMap[volume.getOriginalSourcePath()] = local;
    return;
  }
  mProxyToHostMap[source] = mount;
  // Only an ordinary volume reaches this line, since raw devices and replicas have returned by
  // now.
  if (source == "/") mRootVolumeMapped = true;
}

// Prepares the map that GetHostAndProxyFromProxyPath searches when "/" is mapped. With the setting
// on, local mount points are added as pairs to themselves. If "/" maps to "/snap/root" and "/proc"
// is a local mount, "/proc/1" then finds "/proc" as its longest prefix instead of falling under
// the root snapshot.
bool SnapFSContentMapper::buildRootMountMap() {
  static const char* const tag = "SnapFSContentMapper::initConsistencyPtMapper";
  // Starts at zero so that the local mounts stay out unless the setting supplies another value.
  unsigned long addMounts = 0;
  QXPlatformInfo().getNumber("FileSystemAgent", "nEnableRootVolumeMapperMounts", &addMounts);
  if (addMounts == 0) {
    mLog.Debug(tag, "nEnableRootVolumeMapperMounts: Local mount table IS NOT added to the mapper");
    mRootMountMap = mProxyToHostMap;
    return true;
  }
  mLog.Debug(tag, "nEnableRootVolumeMapperMounts: Local mount table IS added to the mapper");
  QxMntTab::EntryList mounts;
  CWuError error = QxMntTab::getAll(mounts);
  if (error.IsError()) {
    mLog.Error(tag, "QxMntTab::getAll failed. %s", error.AsString().c_str());
    return false;
  }
  // The snapshot pairs are copied first, and the loop skips mount points they already hold, so a
  // snapshot pair is never replaced by a local one.
  mRootMountMap = mProxyToHostMap;
  for (const QxMntTab::Entry& entry : mounts)
    if (mProxyToHostMap.find(entry.mountPoint) == mProxyToHostMap.end())
      mRootMountMap[entry.mountPoint] = entry.mountPoint;
  return true;
}

void SnapFSContentMapper::UnmountSnapshots() {
  mLog.DebugLvl("SnapFSContentMapper::UnmountSnapshots", 2, "mEnabled:%d mProxyToHostMap.size():%d",
                mEnabled ? 1 : 0, static_cast<int>(mProxyToHostMap.size()));
  // Does nothing unless set-up succeeded and left pairs in the map. The pairs themselves stay in
  // place afterwards.
  if (mEnabled && !mProxyToHostMap.empty() && mSnapMgr != nullptr) mSnapMgr->UnmountSnapshots();
}

// Changes the manager's volume records, which getArchiveIDByPath and getSourcePathByLocalPath read
// on each call.
void SnapFSContentMapper::UpdateHostPathForProxyPath(const std::string& sourcePath, const std::string& mountPath) {
  if (mSnapMgr == nullptr || mSnapMgr->getVolumeSnapshotInfo().numOfSnap() < 1) return;
  for (SMVolumeInfo& volume : mSnapMgr->getVolumeSnapshotInfo().volumes()) {
    // The source path must match exactly, so "/data/" does not match "/data". The loop runs on
    // after a match, so each volume with this source is changed.
    if (volume.getSourcePath() != sourcePath) continue;
    QX_LOG(2, EvDebug::getJobId(), "For proxy path:%s change the host path to:%s", sourcePath.c_str(),
           mountPath.c_str());
    volume.setMountPath(mountPath);
  }
}

int SnapFSContentMapper::GetSourceClientId() { return mSourceClientId; }

// Hands out the member itself, so a caller's changes are kept and the reference lasts only as long
// as the mapper. Only block-level volumes add entries.
std::map<std::string, std::string>& SnapFSContentMapper::GetSourceSnapDeviceMap() { return mSourceSnapDeviceMap; }
