// Header population, second half: the item's stat data, pseudo-item and
// hard-link marks, application names, the size of each kind of item
// (reading a symbolic link's target), and the flag words.

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CFileReader.h"
#include "CFileReaderContext.h"
#include "HardLinkManager.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "OZUNameMapper.h"
#include "itemstream/header_steps.h"
#include "itemstream/stream_support.h"
#include "mappers/ContentMapper.h"
#include "mappers/SnapFSContentMapper.h"
#include "qx/appconfig.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/registry.h"
#include "qx/subclient.h"

namespace {

const uint64_t kJobResultsItem = 0x10000000000ULL;
// Also used by setApplicationFlags for application type 124, so this bit alone does not prove that
// the item is a mount point.
const uint64_t kMountPathItem = 0x100000000000ULL;
const uint64_t kDatabaseMetaData = 0x200000000000ULL;  // Oracle and DB2
const uint64_t kSAPMetaData = 0x400000000000ULL;
const uint64_t kPseudoItem = 0x20000000000000ULL;
const uint64_t kAlwaysSet = 0x100000000000000ULL;
const uint64_t kStubItem = 0x200000000000000ULL;
const uint64_t kDirChangeFile = 0x1000000000000000ULL;
// Two bits, 0x4000000000000000 and 0x2000000000000000, that are set and cleared together.
const uint64_t kHardLinkMember = 0x6000000000000000ULL;
const uint64_t kFullyAllocated = 0x8000000000000000ULL;

const uint32_t kPortableStub = 0x4;
const uint32_t kPortableStubWithGuid = 0x8;
// The same bit that markJobResultsItem sets as 0x200 for job-results backups.
const uint32_t kPortableNotCountable = 0x200;
const uint32_t kPortablePhonyName = 0x400;
const uint32_t kPortableNewHardLinkGroup = 0x8000;

const char kRawDeviceLinkPrefix[] = "///device/";

// The per-file switch is a running result: findInHardLinkTable turns it off for items it rules
// out, and the later steps see that through this test.
bool hardLinksOn(const MerrowFile& f) { return f.bHardLinkFeatureSupported && f.bHardLinkFeatureEnablePerFile; }

}  // namespace

// Does nothing for job-results backups or for names that isvorlanFile accepts. Otherwise the
// failure line is written first, whatever the error; ShouldReportItemError then decides whether
// the item is also counted and listed in the job's results.
void ReportItemFailure(MerrowFile& f, PopulateState& state, int err) {
  if (f.mBackupSCFiles || isvorlanFile(f.GetMappedName().c_str())) return;
  WriteFailureLine(f, state.failures, err, false);
  if (!ShouldReportItemError(f, err)) return;
  ++f.mItemCounters[0];
  std::string name = f.printName();
  f.ConvertToHosPath(name);
  WriteResultsErrorLine(f, name, err);
}

namespace {

void copyStat(MerrowFile& f) {
  KXFileHeader& h = f.fileHeader;
  const struct stat& st = f._statResults;
  // The length includes the terminating zero, so "/a/b" gives 5. The bound on strnlen keeps the
  // result within the size of the name field.
  h.h_namelen = static_cast<uint32_t>(strnlen(h.h_filename, sizeof(h.h_filename) - 1) + 1);
  h.h_mtime = static_cast<uint64_t>(st.st_mtime);
  h.h_ctime = static_cast<uint64_t>(st.st_ctime);
  h.h_atime = static_cast<uint32_t>(st.st_atime);
  // From here on the header holds the stat mode; setItemType has already read the earlier value
  // for proxy clients.
  h.h_mode = st.st_mode;
  h.h_nlink = static_cast<uint32_t>(st.st_nlink);
  h.h_uid = st.st_uid;
  h.h_gid = st.st_gid;
  h.h_dev = static_cast<uint32_t>(st.st_dev);
  h.h_rdev = static_cast<uint32_t>(st.st_rdev);
  const uint64_t inode = st.st_ino;
  // The inode number is split into two 32-bit halves: 0x100000002 is stored as low 2 and high 1.
  h.h_ino_low = static_cast<uint32_t>(inode);
  h.h_ino_high = static_cast<uint32_t>(inode >> 32);
}

// Applies only to items whose stat data is marked as a pseudo item's. In a block-level backup of a
// Unix file system, names that are keys of mBlockMountMap are left unmarked. Outside the Unix file
// systems only application type 104 is exempt.
void markPseudoItem(MerrowFile& f) {
  if (!f.mPrivate->mPseudoItemStat) return;
  const std::string name = f.fileHeader.h_filename;
  bool pseudo;
  if (IsUnixFsBackupSetType(f.m_appType)) {
    if (f.mPrivate->mBlockLevel) {
      pseudo = f.mPrivate->mBlockMountMap.count(name) == 0;
      if (pseudo) QX_LOG(3, f.mJobId, "hdr = %s being set with pseudo item for blocklevel backup", name.c_str());
    } else {
      pseudo = true;
      QX_LOG(3, f.mJobId, "hdr = %s being set with pseudo item", name.c_str());
    }
  } else {
    pseudo = f.m_appType != 104;
  }
  if (pseudo) f.fileHeader.h_platform_flags |= kPseudoItem;
}

// First hard-link pass: finds a multiply-linked item in the job's hard-link
// table. 0 go on, 2 the table is unusable.
int findInHardLinkTable(MerrowFile& f, PopulateState& state) {
  if (!hardLinksOn(f)) return 0;
  struct stat& st = f._statResults;
  // A multiply-linked item with a long path is handled as an ordinary file. The test comes before
  // the null check on files, so it takes effect even without a job file list.
  if (st.st_nlink >= 2 && f.IsLongPath()) f.bHardLinkFeatureEnablePerFile = false;
  if (!f.bHardLinkFeatureEnablePerFile || state.files == nullptr) return 0;
  // Items with one link, and directories, whose link count does not stand for extra file names,
  // leave hard-link handling here for all later steps.
  if (st.st_nlink < 2 || S_ISDIR(st.st_mode)) {
    f.bHardLinkFeatureEnablePerFile = false;
    return 0;
  }
  HardLinksTablePtr table = HardLinkManager::getHLTableClass(state.files->subclientDir, true);
  const char* const kMissingTable =
      "++++++HLDEBUG Hard Links Table Does not exists or may be corrupt. Failing backup.";
  if (!table) {
    QX_LOG(-1, f.mJobId, "%s", kMissingTable);
    f.bHardLinkFeatureEnablePerFile = false;
    SetStreamFailure(f, -1, "%s", kMissingTable);
    return 2;
  }
  std::string path, guid;
  uint64_t ctime = 0;
  // The table is searched by the device number this call returns, which need not equal st_dev; the
  // not-found message logs both.
  const uint64_t device = f.mPrivate->getDeviceIdForLocal(st.st_dev);
  const int found = table->searchFirst(device, st.st_ino, path, ctime, guid);
  if (found == 1) {
    if (f.mTurboMode) {
      f.mFileReader->SetGUID(guid);
      QX_LOG(2, f.mJobId, "######### SETTING fileReader GUID (1) for %s guid from ctree:%s", f.fileHeader.h_filename,
             guid.c_str());
    }
    // Changes the stat structure itself, so GeneratePhonyFileNameUsingStat, which is given the
    // same structure in the second pass, sees the table's ctime.
    st.st_ctime = static_cast<time_t>(ctime);
    QX_LOG(2, f.mJobId, "++++++HLDEBUG BACKUP Setting Ctime for %s", f.fileHeader.h_filename);
    // A new group gets a fresh version GUID. It stays in mLinkVersionGUID, where
    // nameHardLinkMember picks it up as the head name of the members in the version-2 index.
    if (f.mPrivate->mNewHLGroup) {
      f.mPrivate->GetVersionGUID(f.mPrivate->mLinkVersionGUID);
      f.fileHeader.h_portable_flags |= kPortableNewHardLinkGroup;
      QX_LOG(2, f.mJobId, "++++++HLDEBUG BACKUP Version GUID '%s' set for new group with head %s portable_flags=[0x%lX]",
             f.mPrivate->mLinkVersionGUID.c_str(), f.fileHeader.h_filename,
             static_cast<unsigned long>(f.fileHeader.h_portable_flags));
    }
  } else if (found == -1) {
    // A table that cannot be searched is treated like a missing one: the stream is marked failed
    // and 2 is returned. An entry that is merely absent, found == 0, costs only this file its
    // hard-link handling and returns 0.
    QX_LOG(1, f.mJobId, "%s", kMissingTable);
    f.bHardLinkFeatureEnablePerFile = false;
    SetStreamFailure(f, -1, "%s", kMissingTable);
    return 2;
  } else if (found == 0) {
    QX_LOG(1, f.mJobId,
           "++++++HLDEBUG Hard Link Entry for [%s][%llu(%llu)][%llu] not found in hardlink table. Disabling hard "
           "link functionality For this file.Reverting back to old functionality.",
           f.fileHeader.h_filename, static_cast<unsigned long long>(device),
           static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
    f.bHardLinkFeatureEnablePerFile = false;
  }
  return 0;
}

// Second hard-link pass: a later member of a group is sent under the
// group's phony name (or, in the version-2 index, ends with the group's link
// version GUID). 0 go on, -1 the phony name does not fit.
int nameHardLinkMember(MerrowFile& f, PopulateState& state) {
  KXFileHeader& h = f.fileHeader;
  const bool v2 = f.mPrivate->mIndexV2Enabled;
  // Provisional mark for a later group member outside the version-2 index. It stays if the item
  // leaves at the next test, and is cleared again once the phony name is in the header.
  if (!v2 && f._hardLinkColEntry) h.h_portable_flags |= kPortableNotCountable;
  if (!hardLinksOn(f) || state.files == nullptr || !f._hardLinkColEntry || f._statResults.st_nlink <= 1 ||
      S_ISDIR(f._statResults.st_mode) || f._hardLinkColEntryForPhonyDir)
    return 0;
  QX_LOG(2, f.mJobId, "++++++HLDEBUG BACKUP real name %s", h.h_filename);
  // Has to be saved before SetHeaderName, which may replace the only copy in the header with the
  // phony name.
  f.mHLRealName = h.h_filename;
  std::string phony;
  if (v2) {
    f.mHLHeadName = f.mPrivate->mLinkVersionGUID;
  } else {
    phony = HardLinkManager::GeneratePhonyFileNameUsingStat(f._statResults);
    if (!SetHeaderName(h, phony)) return FailItemName(f, state, phony);
    // Reached only after the phony name has been accepted, so the two flags change together with
    // the name.
    h.h_portable_flags &= ~kPortableNotCountable;
    h.h_portable_flags |= kPortablePhonyName;
    f.mHLHeadName = phony;
  }
  f.mHLGroupPath = state.files->subclientDir;
  QX_LOG(2, f.mJobId, "++++++HLDEBUG BACKUP putting phony name in kxfileheader %s, phonyHLName %s, isFileNotCountable [%d] ",
         h.h_filename, phony.c_str(), (h.h_portable_flags & kPortableNotCountable) != 0 ? 1 : 0);
  return 0;
}

// Works on the name as the earlier steps left it, which for a hard-link member can be the phony
// name. The prefixes add no separator after themselves and rely on the one that starts the name:
// for type 125, "/data" and "/base/1" give "/data/base/1".
int nameApplicationItem(MerrowFile& f, PopulateState& state) {
  KXFileHeader& h = f.fileHeader;
  const std::string name = h.h_filename;
  if (f.m_appType == 128) {
    QX_LOG(2, f.mJobId, "2 ++++++DOCUMENTUM BACKUP: m_CurrentSAName:[%s] filename:[%s]", f.m_CurrentSAName.c_str(),
           name.c_str());
    const std::string combined = "/" + f.m_CurrentSAName + name;
    if (!SetHeaderName(h, combined)) return FailItemName(f, state, combined);
    QX_LOG(2, f.mJobId, "++++++DOCUMENTUM BACKUP: combined filename in kxfileheader:[%s]", h.h_filename);
  } else if (f.m_appType == 125 && !f.mPrivate->mBlockLevel && !f.mPrivate->mIndexV2Enabled) {
    QX_LOG(2, f.mJobId, "2 ++++++POSTGRES BACKUP: m_CurrentSAName:[%s] filename:[%s]", f.m_CurrentSAName.c_str(),
           name.c_str());
    const std::string combined = "/data" + name;
    if (!SetHeaderName(h, combined)) return FailItemName(f, state, combined);
    QX_LOG(2, f.mJobId, "++++++POSTGRES BACKUP: combined filename in kx-file-header:[%s][%s]", name.c_str(),
           h.h_filename);
  } else if (f.m_appType == 104 && f.mPrivate->mBlockLevel) {
    // Here the name stays as it is; the item is only hidden.
    h.h_platform_flags |= kHiddenInBrowse;
  }
  return 0;
}

// File-based restore jobs record the item without the mount path of the
// job-results directory it was restored under.
void nameRestoredItem(MerrowFile& f) {
  if (!f.IsFBR()) return;
  std::string directory;
  QXPlatformInfo registry;
  // A registry value takes precedence over the job-results directory reported by the client.
  if (registry.getString("Session", "dFBRDIR", &directory)) {
    QX_LOG(2, f.mJobId, "jobResultsDirectory override set to [%s]", directory.c_str());
  } else {
    QXPI_HiveClient client;
    directory = client.getJobResultsDirectory(QXPlatformInfo::getPhysicalMachine());
    QX_LOG(2, f.mJobId, "jobResultsDirectory set to [%s]", directory.c_str());
  }
  // The number of slashes stands for the depth of the directory; its text is not compared with the
  // item's name.
  const size_t slashes = static_cast<size_t>(std::count(directory.begin(), directory.end(), '/'));
  if (slashes == 0) {
    QX_LOG(0, f.mJobId, "Unable to parse jobResultsDirectory for FBR restore");
    return;
  }
  const std::string name = f.fileHeader.h_filename;
  if (name.empty() || name[0] != '/') {
    QX_LOG(0, f.mJobId, "Cannot strip FBR mount path from [%s]", name.c_str());
    return;
  }
  std::string::size_type at = std::string::npos;
  std::string::size_type from = 0;
  // Finds the slash after which the recorded name begins, skipping the directory's components and
  // two more. For "/opt/jr" there are 2 slashes and 5 rounds, so "/opt/jr/1/2/data/f" stops at the
  // slash before "data" and becomes "/data/f". A name with fewer slashes is left unchanged.
  for (size_t i = 0; i < slashes + 3; ++i) {
    at = name.find('/', from);
    if (at == std::string::npos) return;
    from = at + 1;
  }
  SetHeaderName(f.fileHeader, "/" + name.substr(at + 1));
  QX_LOG(2, f.mJobId, "Update FBR path to [%s]", f.fileHeader.h_filename);
}

// Reads a symbolic link's target into the object. 0, or -1 after the
// readlink failure has been reported.
int readLinkTarget(MerrowFile& f, PopulateState& state) {
  static const size_t kSizes[] = {4096, 8192, 32768, 262144};
  std::vector<char> buffer;
  // This value survives only when the target fills even the largest buffer, so an overlong target
  // is reported as ENAMETOOLONG.
  int err = ENAMETOOLONG;
  for (size_t size : kSizes) {
    try {
      buffer.resize(size + 1);
    } catch (const std::bad_alloc&) {
      QX_LOG(-1, f.mJobId, "Error readign symlink [%s], insufficient memory", f.printName().c_str());
      err = ENOMEM;
      break;
    }
    const int rc = f.mFileReader->readlink(f.GetMappedName().c_str(), buffer.data(), size);
    if (rc < 0) {
      // Taken at once, because the logging and reporting below may change errno.
      err = errno;
      break;
    }
    // readlink cuts a long target silently, so a completely filled buffer may hold only part of
    // it. A target of 4096 bytes returns 4096 in the first round, which is not below the size, and
    // is read again with 8192. The length is passed to assign because readlink writes no
    // terminating zero.
    if (static_cast<size_t>(rc) < size) {
      f.mSymLinkTarget.assign(buffer.data(), static_cast<size_t>(rc));
      return 0;
    }
    if (size == kSizes[3]) QX_LOG(-1, f.mJobId, "Error reading symlink [%s], target too long", f.printName().c_str());
  }
  QX_LOG(-1, f.mJobId, "readlink(%s) failed, errno %d", f.printName().c_str(), err);
  ReportItemFailure(f, state, err);
  return -1;
}

// True when the directory's name is a mount point of the job's mount table.
bool isMountPathDirectory(MerrowFile& f) {
  const std::string name = f.fileHeader.h_filename;
  const bool blockLevel = f.mPrivate->mBlockLevel;
  const bool debug = MerrowFilePrivate::DebugMountPathHook() != 0;
  std::string hostPath, realPath;
  // Block-level items may carry a proxy name, while the mount table can list the host path or its
  // resolved form, so up to three spellings are compared. Without a SnapFS mapper, or when the
  // mapping fails, the host path is the name itself.
  if (blockLevel) {
    hostPath = name;
    if (dynamic_cast<SnapFSContentMapper*>(f.mContentMapper) != nullptr) {
      std::string mapped;
      if (f.mContentMapper->MakeHostPathFromProxyPath(name, mapped) == 0 && !mapped.empty()) hostPath = mapped;
    }
    if (debug) QX_LOG(0, f.mJobId, "BlockLevel: hostPath=%s proxyPath=%s", hostPath.c_str(), name.c_str());
    CWuError error = FXPath::MakeRealPath(hostPath, realPath);
    // A path that does not exist is an expected outcome and is not logged. An empty realPath is
    // left out of the comparison below.
    if (error.IsError() && !FXErrorUtil::IsErrNo(error, ENOENT))
      QX_LOG(-1, f.mJobId, "Could not convert path[%s] to realpath, error=%s", hostPath.c_str(),
             error.AsString().c_str());
    if (debug) QX_LOG(0, f.mJobId, "BlockLevel: Path=%s realPath=%s", hostPath.c_str(), realPath.c_str());
  }
  if (debug) QX_LOG(0, f.mJobId, "will compare name against mDirDataMap (%ld items)", static_cast<long>(f.mMountDetails.size()));
  for (const auto& entry : f.mMountDetails) {
    if (entry.second == nullptr) continue;
    const std::string mountPath = entry.second->mnt_dir;
    if (debug) QX_LOG(0, f.mJobId, "Comparing '%s' to '%s'", mountPath.c_str(), name.c_str());
    // The root is not accepted by this comparison. In a block-level backup it can still match
    // through the host path or the real path below.
    if (mountPath == name && name != "/") {
      if (debug) QX_LOG(0, f.mJobId, "'%s' is mount path", name.c_str());
      return true;
    }
    if (blockLevel && (mountPath == hostPath || (!realPath.empty() && mountPath == realPath))) {
      if (debug) QX_LOG(0, f.mJobId, "BlockLevel: hostPath=%s proxyPath=%s is mount path", hostPath.c_str(), name.c_str());
      return true;
    }
  }
  return false;
}

int setSizeByType(MerrowFile& f, PopulateState& state) {
  KXFileHeader& h = f.fileHeader;
  // Starts at zero so that directories, devices and other types without a size of their own are
  // sent with size 0.
  h.h_filesize = 0;
  if (f.fTypeSymlink) {
    if (readLinkTarget(f, state) != 0) return -1;
    // The marker prefix becomes part of the target and so of the size: "/dev/sda" turns into
    // "///device//dev/sda", 10 + 8 = 18 characters. mRawDevice is then cleared so that the next
    // link is not marked as well.
    if (f.mRawDevice != 0) {
      const std::string target = f.mSymLinkTarget;
      f.mSymLinkTarget = kRawDeviceLinkPrefix + target;
      QX_LOG(0, f.mJobId, "Encountered a symbolic link to a Raw Device; LinkName=[%s]->[%s]\n", h.h_filename,
             f.mSymLinkTarget.c_str());
      f.mRawDevice = 0;
    }
    h.h_filesize = f.mSymLinkTarget.size();
  } else if (f.fTypeRegular) {
    h.h_filesize = f.mFileReader->getTotalSize();
    if (MerrowFilePrivate::DebugAppleDoubleHook())
      QX_LOG(0, f.mJobId, "fileHeader.h_filesize:%ld h_filename %s", static_cast<long>(h.h_filesize), h.h_filename);
  } else if (f.fTypeDirectory) {
    // With a mount-point index in use, the table entry alone decides here; the comparison by name
    // is tried only when the index is 0 or the state is 2.
    if (f.mMountPointIndex != 0 && f.mMountPointState != 2) {
      // A mount point of the job's mount-point list. The platform's mount
      // entries carry no size, so the directory is sent with size 0.
      auto entry = f.mMountDetails.find(f.mMountPointIndex);
      if (entry != f.mMountDetails.end()) {
        h.h_platform_flags |= kMountPathItem;
        QX_LOG(2, f.mJobId, "Mount Point Index %d of Total %ld Path %s size=%lld\n", f.mMountPointIndex,
               static_cast<long>(f.mMountDetails.size()), h.h_filename, 0LL);
      }
    } else if (f.mPrivate->mMountPointItem || isMountPathDirectory(f)) {
      h.h_platform_flags |= kMountPathItem;
    }
    // If the block-level map contains "/", each directory sent is marked as a mount path, whatever
    // the tests above found.
    if (f.mPrivate->mBlockLevel && f.mPrivate->mBlockMountMap.count("/") != 0) {
      h.h_platform_flags |= kMountPathItem;
      QX_LOG(2, f.mJobId, "-BlockLevel- Item '%s' is send as mount path", h.h_filename);
    }
  }
  return 0;
}

void setReaderFlags(MerrowFile& f, PopulateState& state) {
  KXFileHeader& h = f.fileHeader;
  CFileReader& reader = *f.mFileReader;
  h.h_hfs = static_cast<uint8_t>(reader.isHFS() & 0xFF);
  h.h_datasize = (h.h_hfs != 0 || f.mDashLine) ? reader.getDataSize() : 0;
  // Compares the mapped name, because the header name may have been replaced by a naming step.
  if (state.files != nullptr && f.GetMappedName() == state.files->dirchangeTmp) h.h_platform_flags |= kDirChangeFile;

  // Both stub bits are cleared first, so that afterwards they reflect only what the reader says
  // about this item.
  h.h_portable_flags &= ~kPortableStub;
  h.h_platform_flags &= ~kStubItem;
  if (f.fTypeRegular && reader.isStub()) {
    h.h_portable_flags |= kPortableStub;
    h.h_platform_flags |= kStubItem;
    if (f.mTurboMode && f.mReaderContext->IsTurboMode())
      h.h_portable_flags |= kPortableStubWithGuid;
    else
      QX_LOG(2, f.mJobId, "Not setting KXFileHeader flag KXFLAG_VORLAN_STUB_WITH_GUID");
  }
  QX_LOG(4, f.mJobId, "KXFileHeader flag 0x%lx", static_cast<unsigned long>(h.h_portable_flags));

  // st_blocks counts units of 512 bytes. A 10-byte file with 8 blocks has 4096 bytes allocated and
  // gets the flag, as does an empty file, since 0 >= 0. A sparse file of 1000000 bytes with 8
  // blocks does not.
  const uint64_t allocated = static_cast<uint64_t>(f._statResults.st_blocks) * 512;
  if (allocated >= static_cast<uint64_t>(f._statResults.st_size))
    h.h_platform_flags |= kFullyAllocated;
  else
    h.h_platform_flags &= ~kFullyAllocated;
  h.h_platform_flags |= kAlwaysSet;

  // In the version-2 index each item that gets here counts. Otherwise only an item whose per-file
  // hard-link switch is still on and that is not a later member of its group does, so a group adds
  // one.
  if (f.mPrivate->mIndexV2Enabled || (f.bHardLinkFeatureEnablePerFile && !f._hardLinkColEntry)) ++f.mFileCount;
  if (reader.getDumpFlag())
    h.h_portable_flags |= 0x1;
  else
    h.h_portable_flags &= ~0x1u;
}

int setApplicationFlags(MerrowFile& f) {
  KXFileHeader& h = f.fileHeader;
  switch (f.m_appType) {
    case 22:
    case 80:
      // Database archive jobs of these two types are sent without the metadata mark; the branch
      // only logs that.
      if (f.GetDBArchiveFlag()) {
        QX_LOG(2, f.mJobId,
               "DbArchive Backup..Not Initialzing  %s with fileHeader.h_platform_flags with "
               "KX_HDR_FLAG_ORACLE_META_DATA %llx",
               h.h_filename, static_cast<unsigned long long>(kDatabaseMetaData));
      } else {
        h.h_platform_flags |= kDatabaseMetaData;
        QX_LOG(2, f.mJobId, "Initialzing  %s with fileHeader.h_platform_flags with KX_HDR_FLAG_ORACLE_META_DATA %llx",
               h.h_filename, static_cast<unsigned long long>(kDatabaseMetaData));
      }
      break;
    case 61:
    case 135:
      h.h_platform_flags |= kSAPMetaData;
      break;
    case 62:
    case 103:
      h.h_platform_flags |= kDatabaseMetaData;
      break;
    // Ends population with -1 for this application type, before the item's bytes are added to the
    // total.
    case 126:
      QX_LOG(-1, f.mJobId, "appType=QX_APPTYPE_SYBASE_IQ is not supported.");
      return -1;
    case 124:
      // The cast gives null for a missing mapper or one of another class, and the item then goes
      // on without the flag.
      if (const OBJServerOZUNameMapper* mapper = dynamic_cast<const OBJServerOZUNameMapper*>(f.mNameMapper)) {
        if (mapper->isContentIndexNeeded()) {
          h.h_platform_flags |= kMountPathItem;
          QX_LOG(2, f.mJobId, "Initialzing fileHeader.h_platform_flags with KX_HDR_FLAG_OBJSRV_META_DATA %llx",
                 static_cast<unsigned long long>(kMountPathItem));
        }
      }
      break;
    default:
      break;
  }
  return 0;
}

// Depends on the per-file switch as findInHardLinkTable left it. In the version-2 index all
// members of a group are marked; otherwise later members are left out, since they already travel
// under the phony name.
void setHardLinkMemberFlags(MerrowFile& f) {
  KXFileHeader& h = f.fileHeader;
  h.h_platform_flags &= ~kHardLinkMember;
  if (hardLinksOn(f) && (!f._hardLinkColEntry || f.mPrivate->mIndexV2Enabled) && f._statResults.st_nlink > 1 &&
      !S_ISDIR(f._statResults.st_mode))
    h.h_platform_flags |= kHardLinkMember;
}

}  // namespace

// Common exit for a name the header cannot hold. It records the reason, reports the item and
// returns -1, so callers can pass its result straight on.
int FailItemName(MerrowFile& f, PopulateState& state, const std::string& name) {
  QX_LOG(-1, f.mJobId, "The name [%s] of %s does not fit the file header (%zu characters)", name.c_str(),
         f.printName().c_str(), name.size());
  f.setFailureReason(ENAMETOOLONG, "item name is too long for the file header: %s", name.c_str());
  ReportItemFailure(f, state, ENAMETOOLONG);
  return -1;
}

// copyStat comes first because later steps refine what it copies. The first hard-link pass must
// precede the second and setHardLinkMemberFlags, as it settles the per-file switch and the version
// GUID they use. Renaming ends before the sizes and flags are set.
int PopulateHeaderAttributes(MerrowFile& f, PopulateState& state) {
  if (MerrowFilePrivate::DebugAppleDoubleHook())
    QX_LOG(0, f.mJobId, "h_filename:%s: _mapped_name:%s: fTypeSymlink:%d", f.fileHeader.h_filename,
           f.GetMappedName().c_str(), f.fTypeSymlink);
  copyStat(f);
  markPseudoItem(f);
  int rc = findInHardLinkTable(f, state);
  if (rc != 0) return rc;
  if ((rc = nameHardLinkMember(f, state)) != 0) return rc;
  if ((rc = nameApplicationItem(f, state)) != 0) return rc;
  nameRestoredItem(f);
  if ((rc = setSizeByType(f, state)) != 0) return rc;
  setReaderFlags(f, state);
  if ((rc = setApplicationFlags(f)) != 0) return rc;
  setHardLinkMemberFlags(f);
  // Added last, so an item stopped by an earlier step contributes no bytes. For a symbolic link
  // this is the length of its target.
  f.mByteCount += f.fileHeader.h_filesize;
  return 0;
}
