// The snapshot file-system mapper's path answers: translations (raw devices
// first), the longest mapped source prefix, volume paths, archive ids and
// source paths.

#include <cstring>
#include <string>

#include "mappers/SnapFSContentMapper.h"
#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/log.h"
#include "qx/snapshot.h"
#include "qx/strings.h"

namespace {

// Only equal paths count here; a path below the other one does not.
bool samePath(const std::string& a, const std::string& b) { return ComparePath::Check(a, b) == ComparePath::eSamePath; }

// Copies `text` into a buffer of `size` bytes, cut to size - 1 bytes.
void copyCut(const std::string& text, char* out, int size) {
  // Without room for even the terminator, the buffer is left untouched.
  if (out == nullptr || size <= 0) return;
  strncpy(out, text.c_str(), static_cast<size_t>(size));
  // strncpy writes no terminator when the text fills the buffer, so the last byte is set here.
  // With size 4, "/abc" becomes "/ab".
  out[size - 1] = '\0';
}

// Where a volume's snapshot shows its data here: for a replicated volume,
// its mount path followed by the part of the replica's relative path below
// the source path; else its mount path. False for a replica whose relative
// path is shorter than the source path.
bool snapshotPathOf(const SMVolumeInfo& volume, std::string& out) {
  // An ordinary volume's mount path is handed back untrimmed, so callers compare it through
  // ComparePath rather than as plain text.
  if (volume.getRepBasePath().empty() || volume.getRepRelativePath().empty()) {
    out = volume.getMountPath();
    return true;
  }
  std::string mount = volume.getMountPath();
  std::string source = volume.getSourcePath();
  FXString::TrimRight(mount, "/");
  FXString::TrimRight(source, "/");
  const std::string& relative = volume.getRepRelativePath();
  // Keeps substr below from starting past the end, which would throw. The caller must then skip
  // the volume, as `out` has not been set.
  if (relative.size() < source.size()) return false;
  // Source "/r/v", relative path "/r/v/d1" and mount "/m" give "/m/d1".
  out = mount + relative.substr(source.size());
  return true;
}

}  // namespace

// ---- translations ------------------------------------------------------------

bool SnapFSContentMapper::rawDeviceToSource(const std::string& path, std::string& out) {
  // Matches a device's own mount path or its parent directory, and nothing deeper. Devices are
  // tried in list order, so when several share a mount parent, the first one supplies the source
  // parent.
  static const char* const tag = "SnapFSContentMapper::MakeProxyPathFromHostPath";
  for (const RawDevInfo& device : mRawDevInfoList) {
    mLog.DebugLvl(tag, 2, "hostPath:%s: mountPath:%s: mountParentPath:%s:", path.c_str(), device.mnt.c_str(),
                  device.mntParent.c_str());
    if (samePath(device.mnt, path)) {
      out = device.src;
      mLog.DebugLvl(tag, 2, "equal mountPath, returning :%s:", out.c_str());
      return true;
    }
    if (samePath(device.mntParent, path)) {
      out = device.srcParent;
      mLog.DebugLvl(tag, 2, "equal mountParentPath, returning :%s:", out.c_str());
      return true;
    }
  }
  return false;
}

// The reverse of rawDeviceToSource, with the same order and the same exact matching: a source
// device gives its mount path, a source parent gives the mount parent.
bool SnapFSContentMapper::rawDeviceToLocal(const std::string& path, std::string& out) {
  static const char* const tag = "SnapFSContentMapper::MakeHostPathFromProxyPath";
  for (const RawDevInfo& device : mRawDevInfoList) {
    mLog.DebugLvl(tag, 2, "proxyPath:%s: sourcePath:%s: sourceParentPath:%s:", path.c_str(), device.src.c_str(),
                  device.srcParent.c_str());
    if (samePath(device.src, path)) {
      out = device.mnt;
      mLog.DebugLvl(tag, 2, "equal sourcePath, returning :%s:", out.c_str());
      return true;
    }
    if (samePath(device.srcParent, path)) {
      out = device.mntParent;
      mLog.DebugLvl(tag, 2, "equal sourceParentPath, returning :%s:", out.c_str());
      return true;
    }
  }
  return false;
}

// Raw devices are asked first because mapVolume keeps them out of mProxyToHostMap. Other paths
// take the base class's translation and its return code.
int SnapFSContentMapper::MakeProxyPathFromHostPath(const std::string& host, std::string& proxy) {
  if (rawDeviceToSource(host, proxy)) return 0;
  return ContentMapper::MakeProxyPathFromHostPath(host, proxy);
}

// Follows the same order as the opposite direction: raw devices first, then the base class.
int SnapFSContentMapper::MakeHostPathFromProxyPath(const std::string& proxy, std::string& host) {
  if (rawDeviceToLocal(proxy, host)) return 0;
  return ContentMapper::MakeHostPathFromProxyPath(proxy, host);
}

// Buffer form of the translation. A null path is looked up as an empty one, and `size` must leave
// room for the terminator, since copyCut shortens a longer raw-device answer.
int SnapFSContentMapper::MakeProxyPathFromHostPath(const char* host, char* out, int size) {
  std::string path = host != nullptr ? host : "";
  std::string result;
  if (rawDeviceToSource(path, result)) {
    copyCut(result, out, size);
    return 0;
  }
  // The base class is named outright so that the string overload above is not entered, which would
  // search the raw devices a second time.
  int rc = ContentMapper::MakeProxyPathFromHostPath(path, result);
  return handOut(rc, result, out, size);
}

// Works like the buffer form above in the other direction, with rawDeviceToLocal asked first.
int SnapFSContentMapper::MakeHostPathFromProxyPath(const char* proxy, char* out, int size) {
  std::string path = proxy != nullptr ? proxy : "";
  std::string result;
  if (rawDeviceToLocal(path, result)) {
    copyCut(result, out, size);
    return 0;
  }
  int rc = ContentMapper::MakeHostPathFromProxyPath(path, result);
  return handOut(rc, result, out, size);
}

// Finds the longest mapped source path that covers `path` and gives that pair, not a translated
// path. Returns -1 when no key covers it, leaving `host` and `proxy` as they were.
int SnapFSContentMapper::GetHostAndProxyFromProxyPath(std::string path, std::string& host, std::string& proxy) {
  // With "/" mapped, the root mount map is searched instead, since it may also hold local mounts
  // that must win over "/".
  const std::map<std::string, std::string>& map = mRootVolumeMapped ? mRootMountMap : mProxyToHostMap;
  size_t best = 0;
  for (auto it = map.rbegin(); it != map.rend(); ++it) {
    const std::string& key = it->first;
    // An empty key would be a prefix of every path, so it is passed over.
    if (key.empty() || path.compare(0, key.size(), key) != 0) continue;
    // A prefix must end at a path component: key "/data" covers "/data/x" but not "/database",
    // where the character at index 5 is 'b'. "/" is exempt because its own slash is already the
    // boundary. The size test keeps the index inside the path.
    if (path.size() > key.size() && key != "/" && path[key.size()] != '/') {
      mLog.DebugLvl("SnapFSContentMapper::GetHostAndProxyFromProxyPath", 4, "Nothing. Just Going to continue");
      continue;
    }
    // In reverse key order a longer prefix comes before a shorter one, so "/a/b" is met before
    // "/a", and this test keeps the shorter from replacing it.
    if (key.size() > best) {
      best = key.size();
      proxy = key;
      host = it->second;
    }
  }
  return best > 0 ? 0 : -1;
}

// ---- volumes -------------------------------------------------------------------

const RawDevInfo* SnapFSContentMapper::rawDeviceAt(const std::string& path, const char* tag) {
  // The pointer returned refers to an element of mRawDevInfoList, so it must not be kept across
  // changes to that list. `tag` lets the log lines carry the caller's name.
  for (const RawDevInfo& device : mRawDevInfoList) {
    mLog.DebugLvl(tag, 2, "mpath:%s: mountPath:%s: mountParentPath:%s:", path.c_str(), device.mnt.c_str(),
                  device.mntParent.c_str());
    if (samePath(device.mnt, path) || samePath(device.mntParent, path)) return &device;
  }
  return nullptr;
}

// Tells whether a local path is itself the top of a mounted volume, or a raw device's mount path
// or mount parent. Paths inside a volume give 0.
int SnapFSContentMapper::isVolumePath(const char* path) {
  static const char* const tag = "SnapFSContentMapper::isVolumePath";
  if (mSnapMgr == nullptr) return 0;
  std::string p = path != nullptr ? path : "";
  if (rawDeviceAt(p, tag) != nullptr) return 1;
  for (auto it = mProxyToHostMap.rbegin(); it != mProxyToHostMap.rend(); ++it) {
    // The mount side of the pair is compared, and for replicas it already includes the part below
    // the source path.
    if (samePath(it->second, p)) {
      mLog.DebugLvl(tag, 1, "for mpath:%s(%s): == volumePath:%s", p.c_str(), it->first.c_str(), it->second.c_str());
      return 1;
    }
  }
  mLog.DebugLvl(tag, 1, "mpath:%s(%s): is not volumePath", p.c_str(), mJobIdText.c_str());
  return 0;
}

// Looks for an exact match only, raw devices before volumes, and returns -1 when there is none or
// no manager exists.
int SnapFSContentMapper::getArchiveIDByPath(const char* path) {
  static const char* const tag = "SnapFSContentMapper::getArchiveIDByPath";
  if (mSnapMgr == nullptr) return -1;
  std::string p = path != nullptr ? path : "";
  if (const RawDevInfo* device = rawDeviceAt(p, tag)) return static_cast<int>(device->archId);
  for (const SMVolumeInfo& volume : mSnapMgr->getVolumeSnapshotInfo().volumes()) {
    std::string snapPath;
    bool known = snapshotPathOf(volume, snapPath);
    mLog.DebugLvl(tag, 2, "snapMgr:%ld mpath:%s sSnapMountPath:%s(%s)", static_cast<long>(mJobId), p.c_str(),
                  volume.getMountPath().c_str(), snapPath.c_str());
    // `known` is tested first because a replica with a short relative path leaves snapPath empty,
    // which must not be compared.
    if (known && samePath(snapPath, p)) {
      mLog.DebugLvl(tag, 1, "for mpath:%s(%s): archive file is %d", p.c_str(), snapPath.c_str(),
                    static_cast<int>(volume.getArchFileId()));
      return static_cast<int>(volume.getArchFileId());
    }
  }
  mLog.DebugLvl(tag, 1, "for mpath:%s(%s): archive file is -1", p.c_str(), mJobIdText.c_str());
  return -1;
}

// Gives the source path of the volume holding a local path, or an empty string when none does.
// Unlike getArchiveIDByPath, it also accepts paths inside a volume.
std::string SnapFSContentMapper::getSourcePathByLocalPath(const char* path) {
  if (mSnapMgr == nullptr) return std::string();
  std::string p = path != nullptr ? path : "";
  // Even when only the mount parent matches, the answer is the device's source, whereas
  // rawDeviceToSource gives the source parent.
  for (const RawDevInfo& device : mRawDevInfoList)
    if (samePath(device.mnt, p) || samePath(device.mntParent, p)) return device.src;
  for (const SMVolumeInfo& volume : mSnapMgr->getVolumeSnapshotInfo().volumes()) {
    std::string snapPath;
    if (!snapshotPathOf(volume, snapPath)) continue;
    // The argument order matters: the snapshot path goes first, so that eSecondIsBelow means `p`
    // lies inside the snapshot.
    int relation = ComparePath::Check(snapPath, p);
    if (relation == ComparePath::eSamePath || relation == ComparePath::eSecondIsBelow) {
      QX_LOG(1, EvDebug::getJobId(), "for mpath:%s(%s): archive file is %d", p.c_str(), snapPath.c_str(),
             static_cast<int>(volume.getArchFileId()));
      // Returns the volume's source path without the part below it: for a volume "/data" mounted
      // at "/mnt/s1", "/mnt/s1/etc/hosts" gives "/data". The first matching volume in set order
      // wins.
      return volume.getSourcePath();
    }
  }
  QX_LOG(1, EvDebug::getJobId(), "can't find volume for mpath:%s", p.c_str());
  return std::string();
}

// Searches raw devices first, then the volumes, and returns the first source path with this id. An
// empty string means not found or no manager.
std::string SnapFSContentMapper::getSourcePathByArchiveID(int archiveId) {
  if (mSnapMgr == nullptr) {
    QX_LOG(0, EvDebug::getJobId(), "snap manager object not set");
    return std::string();
  }
  for (const RawDevInfo& device : mRawDevInfoList) {
    QX_LOG(2, EvDebug::getJobId(), "archiveID:%ld spourcePath:%s: proxyPath:%s:", static_cast<long>(archiveId),
           device.src.c_str(), device.mnt.c_str());
    if (device.archId == archiveId) return device.src;
  }
  for (const SMVolumeInfo& volume : mSnapMgr->getVolumeSnapshotInfo().volumes()) {
    QX_LOG(2, EvDebug::getJobId(), "archiveID:%d spourcePath:%s: proxyPath:%s:", archiveId,
           volume.getSourcePath().c_str(), volume.getMountPath().c_str());
    // Compared in 64 bits instead of cutting the stored id to int, so a stored 4294967301 does not
    // match 5.
    if (static_cast<int64_t>(volume.getArchFileId()) == archiveId) return volume.getSourcePath();
  }
  QX_LOG(-1, EvDebug::getJobId(), "no information found for archiveID:%d", archiveId);
  return std::string();
}

// Appends to the caller's list without clearing it. A null list only logs the devices, and the
// result is true even when there are none.
bool SnapFSContentMapper::GetRawProxyList(std::list<std::string>* out) {
  for (const RawDevInfo& device : mRawDevInfoList) {
    mLog.DebugLvl("SnapFSContentMapper::GetRawProxyList", 3, "Added [%s] to raw device list", device.mnt.c_str());
    if (out != nullptr) out->push_back(device.mnt);
  }
  return true;
}
