// NFS snapshot differences: per backup path, the snapshot names of the
// previous backups and the current snapshot of the job's set.

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mappers/SnapFSContentMapper.h"
#include "qx/appconfig.h"
#include "qx/index.h"
#include "qx/message.h"
#include "qx/snapshot.h"

namespace {

// Works out, for each NFS backup path, which snapshots a difference run has to compare.
// CollectSnapInfoForNFSBackupPaths converts the host paths, obtains the previous snapshot names
// from the stored reference times, an index query or a FetchIndexInfo lookup, and lets
// collectPathInfo join them with the metadata of the current snapshot. The results live in
// mNFSBkpPathInfo, keyed by converted path, and are filled once. MarkSnapDiffDoneOnBkpPaths works
// on that map, so it has to come after a successful collection.
const char kTag[] = "SnapFSContentMapper::CollectSnapInfoForNFSBackupPaths";

// Snapshot engine whose metadata text is "{key:value,...}".
constexpr int kBracedMetadataEngine = 39;
// Metadata rows of a snapshot: ref type 2 (a snapshot), metadata type 6.
constexpr int kSnapshotRefType = 2;
constexpr int kSnapshotMetadataType = 6;

// Index lookup set-up: init flags and cache type.
constexpr unsigned long kIndexInitFlags = 0x2009C1;
constexpr int kIndexCacheType = 2;

// Reference-time fields (NAS::Backup_ReferenceTimesList, Backup_Reference_Times).
constexpr int kRefJobIdField = 1;
constexpr int kRefListField = 2;
// Field and tag pairs must agree with the literals QueryIndexV2 uses when it writes an entry: 1/1
// path, 2/5 volume, 3/9 full and 4/13 incremental.
constexpr int kRefPathField = 1, kRefPathTag = 1;
constexpr int kRefVolumeField = 2, kRefVolumeTag = 5;
constexpr int kRefFullField = 3, kRefFullTag = 9;
constexpr int kRefIncrField = 4, kRefIncrTag = 13;

bool isBackupLevelFull(int backupLevel) { return backupLevel == 1; }
bool isBackupLevelDifferential(int backupLevel) { return backupLevel == 4; }

}  // namespace

// Entries starting with '+' are left out, so `out` can be shorter than `paths` and its indexes
// then no longer correspond. A leading '>' is removed and the rest converted: ">/a" is handled as
// "/a".
void SnapFSContentMapper::ConvertHostToSourcePaths(const std::vector<std::string>& paths,
                                                   std::vector<std::string>& out) {
  out.clear();
  for (const std::string& given : paths) {
    std::string path = given;
    if (!path.empty() && path[0] == '+') {
      path.erase(0, 1);
      mLog.DebugLvl("SnapFSContentMapper::ConvertHostToSourcePaths", 0,
                    "The target path '%s' is a wild-card added and it is filtered out by user or another "
                    "sub-client content.",
                    path.c_str());
      continue;
    }
    if (!path.empty() && path[0] == '>') path.erase(0, 1);
    std::string source;
    MakeProxyPathFromHostPath(path, source);
    out.push_back(source);
  }
}

bool SnapFSContentMapper::CheckIfFirstSubClientBkp(unsigned long, int, bool&, int64_t&, bool) { return false; }

// Returns 0 when the map is filled, was filled before, or there is no volume snapshot to work
// with. -1 stands for paths that could not be converted, a failed index initialization or a volume
// without a snapshot row, and -2 for a failed index query or allocation. A later call with other
// arguments does not refresh a map that already has entries.
int SnapFSContentMapper::CollectSnapInfoForNFSBackupPaths(std::vector<std::string>& backupPaths, int appId,
                                                          int backupLevel, bool firstFull, bool useStored) {
  if (mSnapMgr == nullptr || mSnapMgr->getVolumeSnapshotInfo().numOfSnap() == 0) {
    mLog.DebugLvl(kTag, 0, "Volume snap info is not retrived, Skip fetching snapshot name from index metadata.");
    return 0;
  }
  if (!mNFSBkpPathInfo.empty()) {
    mLog.DebugLvl(kTag, 0, "Reference snapshot names are already fetched.");
    return 0;
  }

  NAS::RegisterSubsystem();
  NAS::Backup_ReferenceTimesList references;
  std::vector<std::string> scanPaths;
  ConvertHostToSourcePaths(backupPaths, scanPaths);
  // The loop below pairs scanPaths[i] with backupPaths[i], so one dropped entry would attach host
  // paths to the wrong scan paths. A single '+' entry therefore fails the call, as does an empty
  // list.
  if (scanPaths.empty() || scanPaths.size() < backupPaths.size()) {
    mLog.Error(kTag, "Couldn't convert all host paths into scan paths");
    return -1;
  }

  // Previous names are skipped only when the level is full and firstFull is set; a full backup
  // without firstFull still reads them.
  bool readPrevious = !(isBackupLevelFull(backupLevel) && firstFull);
  if (useStored) {
    bool query = false;
    readStoredReferenceTimes(appId, references, query);
    // With firstFull no query is sent even if the stored times are unusable; the list then has no
    // entries to match and the previous names stay empty.
    if (!firstFull && query) {
      if (!QueryIndexV2(appId, HivemarkId(), scanPaths, references)) {
        mLog.Error(kTag, "Failed to get index metadata");
        return -2;
      }
      const CNMessageList* list = references.getlistobject(kRefListField, kRefListField);
      mLog.DebugLvl(kTag, 2, "Total paths with metadata are:[%u]",
                    list != nullptr ? static_cast<unsigned>(list->size()) : 0u);
    }
  }

  // Stays null when useStored is set; collectPathInfo then reads the reference list and never
  // touches the index.
  std::unique_ptr<FetchIndexInfo> index;
  if (!useStored) {
    index.reset(new (std::nothrow) FetchIndexInfo());
    if (!index) {
      mLog.Error(kTag, "Failed to allocate memory");
      return -2;
    }
    index->setInitFlags(kIndexInitFlags);
    index->setCacheType(kIndexCacheType);
    // Without previous names to read, the object is left uninitialized, which is why the lookup
    // and the later end() depend on readPrevious as well.
    if (readPrevious) {
      int rc = index->initBCDIndexBySubclient(HivemarkId(), appId, 0, 0);
      if (rc != 0) {
        mLog.Error(kTag, "Error[%d] in FetchIndexInfo initialization by BCD subclient", rc);
        return -1;
      }
    }
  }

  // Gathered aside and stored only when every path is done, so that a failed
  // call leaves nothing behind and the next call does the whole work.
  std::map<std::string, sNFSBkpPathInfo> collected;
  for (size_t i = 0; i < scanPaths.size(); ++i) {
    sNFSBkpPathInfo info;
    int rc = collectPathInfo(scanPaths[i], backupPaths[i], backupLevel, readPrevious, useStored, references,
                             index.get(), info);
    if (rc != 0) return rc;
    // insert keeps the first entry if two given paths convert to the same scan path.
    collected.insert(std::make_pair(scanPaths[i], info));
  }
  if (index && readPrevious) index->end();
  mNFSBkpPathInfo = std::move(collected);
  return 0;
}

// Sets `query` when the stored times cannot be used: there is no text, it does not unserialize,
// its list is empty, or its job id differs from previousJobId. Failures are not returned, because
// the caller can turn to the index instead.
void SnapFSContentMapper::readStoredReferenceTimes(int appId, NAS::Backup_ReferenceTimesList& references,
                                                   bool& query) {
  query = false;
  int64_t previousJobId = 0;  // no previous job is known here
  std::string text;
  ApplicationId application(static_cast<unsigned long>(HivemarkId()), static_cast<unsigned long>(appId));
  // A nonzero getApplicationId() result leaves the subclient null; the text then stays empty and
  // the function falls through to the index query.
  Subclient* subclient = application.getApplicationId() == 0 ? application.getSubclient() : nullptr;
  if (subclient != nullptr && subclient->copyBkpRefTime(text, false, false, nullptr) != 0)
    mLog.Error(kTag, "Couldn't copy reference time to temp property");

  if (text.empty()) {
    mLog.DebugLvl(kTag, 2, "Try using index metadata query to fetch the snapshot metadata");
    query = true;
    return;
  }
  if (references.unserialize(text) != 0) {
    mLog.DebugLvl(kTag, 2, "Couldn't unserialize reference time string, try using index metadata query");
    query = true;
    return;
  }
  const CNMessageList* list = references.getlistobject(kRefListField, kRefListField);
  if (list == nullptr || list->empty() || references.getint64(kRefJobIdField, kRefJobIdField) != previousJobId) {
    if (subclient != nullptr) subclient->removeBkpRefTime(false, true, nullptr);
    mLog.DebugLvl(kTag, 0,
                  "Previous job-id from reference time doesn't match the actual previous job, try using "
                  "index metadata query");
    // QueryIndexV2 appends to this same list, so the rejected entries must go first or they would
    // be found ahead of the fresh ones.
    references.reset();
    query = true;
  }
}

// Fills `info` for one path. A path with no previous snapshot is not an error: its names stay
// empty and the result is 0. Only a failure of currentSnapMetadata makes the call return -1.
int SnapFSContentMapper::collectPathInfo(const std::string& backupPath, const std::string& hostPath,
                                         int backupLevel, bool readPrevious, bool useStored,
                                         const NAS::Backup_ReferenceTimesList& references, FetchIndexInfo* index,
                                         sNFSBkpPathInfo& info) {
  std::string prevFull, prevIncr, prevVol, hostBase, sourceBase;
  GetHostAndProxyFromProxyPath(backupPath, hostBase, sourceBase);
  mLog.DebugLvl(kTag, 2, "Backup path[%s], Host base[%s], Source Base[%s]", backupPath.c_str(), hostBase.c_str(),
                sourceBase.c_str());

  if (readPrevious && useStored) {
    const CNMessageList* list = references.getlistobject(kRefListField, kRefListField);
    for (size_t i = 0; list != nullptr && i < list->size(); ++i) {
      const CNMessageBase& entry = (*list)[i];
      if (entry.getstring(kRefPathField, kRefPathTag) != backupPath) continue;
      prevFull = entry.getstring(kRefFullField, kRefFullTag);
      prevIncr = entry.getstring(kRefIncrField, kRefIncrTag);
      prevVol = entry.getstring(kRefVolumeField, kRefVolumeTag);
      break;
    }
  } else if (readPrevious && index != nullptr) {
    FInfoRespItem item;
    // A failed lookup is expected for new paths, so it is logged and the previous names remain
    // empty.
    if (index->lookup(backupPath, item) != 0) {
      mLog.DebugLvl(kTag, 0,
                    "Couldn't find reference snapshot for path [%s]. This could happen for FULL backup or a "
                    "newly added backup path",
                    backupPath.c_str());
    } else {
      mLog.DebugLvl(kTag, 4, "FetchIndexInfo returned: Afile:[%lu], Agroup:[%lu], Mtime:[%lu], Offset:[%llu], Path:[%s]",
                    static_cast<unsigned long>(item.afile), static_cast<unsigned long>(item.agroup),
                    static_cast<unsigned long>(item.mtime), static_cast<unsigned long long>(item.offset),
                    item.path.c_str());
      for (const FInfoRespItem::MetaData& m : item.metadata) {
        if (m.id == kNFSMetaFullSnapName) prevFull = m.value;
        else if (m.id == kNFSMetaIncrSnapName) prevIncr = m.value;
        else if (m.id == kNFSMetaVolumePath) prevVol = m.value;
      }
    }
  }

  info.prevFullSnap = prevFull;
  info.prevIncrSnap = prevIncr;
  if (isBackupLevelDifferential(backupLevel)) {
    // A differential backup holds the changes since the last full one, so the full snapshot takes
    // the place of the incremental as the base.
    info.prevIncrSnap = prevFull;
    mLog.DebugLvl(kTag, 0, "This is a differential backup, use full snap name [%s]", prevFull.c_str());
  }
  info.prevVolumePath = prevVol;
  info.backupPath = backupPath;
  info.hostPath = hostPath;
  info.hostBase = hostBase;

  std::string metadata;
  if (currentSnapMetadata(hostPath, metadata) != 0) return -1;
  int engine = mSnapMgr->getVolumeSnapshotInfo().getSnapShotEngineId();
  if (!metadata.empty()) {
    SplitMetaData(metadata, info.fileServer, info.fileSystem, info.currSnap, info.volumePath, engine);
    // Appends what follows the source base: with base "/snap/v1", path "/snap/v1/home" and volume
    // path "/vol/v1" the result is "/vol/v1/home". The min keeps substr from throwing when the
    // base is longer than the path; nothing is appended then.
    info.volumePath += backupPath.substr(std::min(sourceBase.size(), backupPath.size()));
    mLog.DebugLvl(kTag, 2, "Volume backup path [%s]", info.volumePath.c_str());
  }
  // Snapshots of a different volume path cannot serve as a base, so their names are dropped. An
  // empty previous volume path skips the check and keeps the names. If no current metadata was
  // found, volumePath is empty and a recorded previous path counts as different.
  if (!info.prevVolumePath.empty() && info.prevVolumePath != info.volumePath) {
    mLog.DebugLvl(kTag, 1, "For backup path[%s], volume path is different in prev backup[%s] and current backup[%s]",
                  backupPath.c_str(), info.prevVolumePath.c_str(), info.volumePath.c_str());
    info.prevFullSnap.clear();
    info.prevIncrSnap.clear();
  }
  // Prints the previous names as they were found, so the log may show names that were just cleared
  // or replaced in `info`.
  mLog.DebugLvl(kTag, 1,
                "Adding Backup path details: [%s]. PrevFullSnap[%s], PrevIncrSnap[%s], FileServer[%s], "
                "CurrSnap[%s], VolumePath[%s]",
                backupPath.c_str(), prevFull.c_str(), prevIncr.c_str(), info.fileServer.c_str(),
                info.currSnap.c_str(), info.volumePath.c_str());
  info.engineId = engine;
  return 0;
}

// Goes from mount path to volume id, from there to the first snapshot row of that volume, and from
// its snapshot id to the metadata row. A host path that matches no volume returns 0 with
// `metadata` unchanged; a matching volume without a snapshot row returns -1.
int SnapFSContentMapper::currentSnapMetadata(const std::string& hostPath, std::string& metadata) {
  const SMVolSnapInfo& set = mSnapMgr->getVolumeSnapshotInfo();
  for (const SMVolumeInfo& volume : set.volumes()) {
    if (hostPath.find(volume.getMountPath()) == std::string::npos) continue;
    const SMVolSnapMapInfo* row = nullptr;
    for (const SMVolSnapMapInfo& candidate : set.volSnapMaps())
      if (candidate.getSMVolumeId() == volume.getVolumeId()) {
        row = &candidate;
        break;
      }
    if (row == nullptr) {
      mLog.Error(kTag, "Failed to determine snap id associated with volume id [%d].", volume.getVolumeId());
      return -1;
    }
    for (const SMMetaDataInfo& m : set.metaData()) {
      mLog.DebugLvl(kTag, 4, "Meta Data ID [%d].", m.getMetaDataId());
      mLog.DebugLvl(kTag, 4, "Meta Data string [%s].", m.getMetaData().c_str());
      // Ids alone are not enough: the reference type must say that the id is a snapshot's, and the
      // metadata type selects the wanted row.
      if (m.getRefType() == kSnapshotRefType && m.getMetaDataType() == kSnapshotMetadataType &&
          m.getRefId() == row->getSMSnapId()) {
        metadata = m.getMetaData();
        mLog.DebugLvl(kTag, 2, "Matched metadata RefId:[%d] metadata Type:[%d] MetaData:[%s].", m.getRefId(),
                      m.getMetaDataType(), metadata.c_str());
        break;
      }
    }
  }
  return 0;
}

// An empty list succeeds even before anything was collected. An unknown path stops the loop with
// false, and the paths marked before it stay marked.
bool SnapFSContentMapper::MarkSnapDiffDoneOnBkpPaths(const std::vector<sNFSBkpPathInfo>& infos) {
  if (infos.empty()) return true;
  if (mNFSBkpPathInfo.empty()) return false;
  for (const sNFSBkpPathInfo& info : infos) {
    // collectPathInfo sets backupPath to the same converted path that is the map's key, so entries
    // copied from the map are found again.
    auto it = mNFSBkpPathInfo.find(info.backupPath);
    if (it == mNFSBkpPathInfo.end()) return false;
    it->second.snapDiffDone = true;
  }
  return true;
}

// `text` must not be one of the output strings, since these are cleared before it is read. Parts
// that are missing stay empty.
void SnapFSContentMapper::SplitMetaData(const std::string& text, std::string& fileServer, std::string& fileSystem,
                                        std::string& snapshot, std::string& volumePath, int engineId) {
  fileServer.clear();
  fileSystem.clear();
  snapshot.clear();
  volumePath.clear();
  if (engineId == kBracedMetadataEngine) {
    getJsonVal(text, "ArrayName", fileServer);
    getJsonVal(text, "FileSystem", fileSystem);
    getJsonVal(text, "Snapshot", snapshot);
    getJsonVal(text, "Path", volumePath);
    return;
  }
  // Other engines use "server|filesystem|snapshot|path". Each of the first three parts counts only
  // if a bar follows it: "f1|v1|s7" sets the server and file system but leaves snapshot and path
  // empty. Bars after the third stay in the path.
  std::string* outs[] = {&fileServer, &fileSystem, &snapshot};
  size_t start = 0;
  for (std::string* out : outs) {
    size_t bar = text.find('|', start);
    if (bar == std::string::npos) return;
    *out = text.substr(start, bar - start);
    start = bar + 1;
  }
  volumePath = text.substr(start);
}

// Handles only the flat, unquoted form without spaces around keys. On failure `out` is left as it
// was, which SplitMetaData relies on after clearing its outputs.
bool SnapFSContentMapper::getJsonVal(const std::string& text, const std::string& key, std::string& out) {
  // The character before the key is part of the search, so "Path" does not match inside a longer
  // key such as "MountPath".
  std::string opening = "{" + key + ":";
  size_t at = text.find(opening);
  if (at == std::string::npos) {
    opening = "," + key + ":";
    at = text.find(opening);
  }
  if (at == std::string::npos) return false;
  size_t start = at + opening.size();
  // A value ends at the next comma, or at the closing brace if it is the last one: in
  // "{ArrayName:f1,Snapshot:s7}" Snapshot gives "s7". Colons may occur in a value, commas may not.
  size_t end = text.find(',', start);
  if (end == std::string::npos) end = text.find('}', start);
  if (end == std::string::npos) return false;
  out = text.substr(start, end - start);
  return true;
}
