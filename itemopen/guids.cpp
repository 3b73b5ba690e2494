// Object, parent, version and component GUIDs of the current item: whether
// they are made, making them from the item's path and stat data, and handing
// them to the index-metadata senders.

#include <cstring>
#include <string>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "plfsBackupArgs.h"
#include "qx/fsread.h"
#include "qx/log.h"
#include "qx/strings.h"

namespace {

// Application types whose items are indexed by GUID.
bool indexesByGUID(int appType) {
  switch (appType) {
    case 3: case 5: case 17: case 18: case 19: case 20: case 21: case 22: case 29:
    case 36: case 37: case 40: case 48: case 61: case 62: case 63: case 64: case 74:
    case 80: case 103: case 104: case 106: case 125: case 128: case 134: case 135:
      return true;
    default:
      return false;
  }
}

const unsigned long kBackslashPathAppType = 106;

struct PathStyle {
  int style;
  char delimiter;
};

PathStyle pathStyleOf(unsigned long appType) {
  return appType == kBackslashPathAppType ? PathStyle{1, '\\'} : PathStyle{0, '/'};
}

// Flag-word bits of a version GUID.
const uint64_t kVersionFlagStub = 1;
const uint64_t kVersionFlagEndUserAccess = 2;
const uint64_t kVersionFlagHardLinkMember = 8;

CWuError notGenerated(const FXCodeLocation& location, const char* which) {
  return FXErrorUtil::ErrorErrNo(location, 22, "%s GUID is not generated", which);
}

// A wanted GUID goes to `out`; a wanted GUID that was not made is an error.
CWuError copyGUID(bool required, const std::string& guid, const char* which, std::string& out) {
  if (!required) {
    out.clear();
    return CWuError::Success();
  }
  if (guid.empty()) return notGenerated(QX_CODE_LOCATION, which);
  out = guid;
  return CWuError::Success();
}

// The parent directory under which an item is indexed, of the first
// `length` characters of `source`: "/" unless their last '/' lies beyond the
// first character. In a buffer of the thread, kept from item to item.
const std::string& parentPathOf(const std::string& source, size_t length) {
  thread_local std::string parent;
  const size_t slash = length == 0 ? std::string::npos : source.rfind('/', length - 1);
  if (slash == std::string::npos || slash == 0)
    parent = "/";
  else
    parent.assign(source, 0, slash);
  return parent;
}

}  // namespace

bool MerrowFilePrivate::ShouldSendIndexingGUIDs(int appType) {
  const bool supported = indexesByGUID(appType);
  const bool answer = mIndexV2Enabled && !mTolvSync && !mObjectStoreMigration && supported;
  if (!MerrowFilePrivate::m_bIndexingGUIDDecisionLogged) {
    MerrowFilePrivate::m_bIndexingGUIDDecisionLogged = true;
    const int64_t jobId = mBackupFile != nullptr ? mBackupFile->mJobId : 0;
    if (!mIndexV2Enabled) {
      QX_LOG(0, jobId, "Indexing object GUID meta-data not enabled");
    } else {
      QX_LOG(0, jobId, "Indexing object GUID meta-data %s for %s App Type=[%d]",
             answer ? "supported" : "not supported",
             mTolvSync ? "for tolv sync backup" : (mObjectStoreMigration ? "for object store migration" : ""),
             appType);
    }
  }
  return answer;
}

bool MerrowFilePrivate::ShouldGenerateComponentGUID(int appType, bool jobResultsItem) {
  if (!mComponentGUID.empty()) {
    if (jobResultsItem) mComponentGUID.clear();
    return false;
  }
  if (jobResultsItem) return false;
  return ShouldSendIndexingGUIDs(appType);
}

CWuError MerrowFilePrivate::GenerateComponentGUID(const std::string& path, bool noShareMount,
                                                  bool searchMountList) {
  const int64_t jobId = mBackupFile != nullptr ? mBackupFile->mJobId : 0;
  const PathStyle style = pathStyleOf(mAppType);
  if (!noShareMount) {
    CWuError error = MountShareIfRequired(path);
    if (error.IsError()) {
      if (FXErrorUtil::IsErrNo(error, 21)) return error;
      error.Push(QX_CODE_LOCATION, "MountShareIfRequired failed");
      QX_LOG(-1, jobId, "%s: %s", error.AsString(eErrorFormatLong).c_str(), error.AsString().c_str());
      return error;
    }
  }

  if (mAutoMountRequired) {
    mSkipLockTest = true;
    GetObjectGuid(mSharePath, style.style, style.delimiter, mComponentGUID);
    QX_LOG(0, jobId, "Source file [%s] belongs to mount path [%s] of type [%s] will use [%s] as component ID",
           path.c_str(), mSharePath.c_str(), mFSType.c_str(), mComponentGUID.c_str());
    return CWuError::Success();
  }

  if (!searchMountList) {
    GetObjectGuid(path, style.style, style.delimiter, mComponentGUID);
    return CWuError::Success();
  }

  mSkipLockTest = false;
  std::vector<mntfs_ent>& mounts = allMountList();
  if (mounts.empty()) return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 1627, "Failed to fetch mount point list");
  // From the largest mount point down: a mount point is met before any
  // mount point that is a prefix of it.
  const mntfs_ent* found = nullptr;
  for (auto it = mounts.rbegin(); it != mounts.rend() && found == nullptr; ++it) {
    const std::string mountPoint(it->mnt_dir);
    const int relation = ComparePath::Check(mountPoint, path);
    if ((path == "/" && mountPoint == "/") || relation == ComparePath::eSamePath ||
        relation == ComparePath::eSecondIsBelow)
      found = &*it;
  }
  if (found == nullptr) {
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 1627,
                                   "Collect line[%s] could not be matched to any mounted file systems", path.c_str());
  }
  GetObjectGuid(found->mnt_dir, style.style, style.delimiter, mComponentGUID);
  QX_LOG(0, jobId, "Source file [%s] belongs to mount path [%s] of type [%s] will use [%s] as component ID",
         path.c_str(), found->mnt_dir, found->mnt_type, mComponentGUID.c_str());
  mFSType = found->mnt_type;
  if (mFSType.compare(0, 3, "nfs") == 0 || mFSType == "cifs") {
    mSkipLockTest = true;
    QX_LOG(3, jobId, "will skip locktest for fs type [%s]", mFSType.c_str());
  }
  return CWuError::Success();
}

CWuError MerrowFilePrivate::GenerateBackupObjectGUIDs(const std::string& path, const struct stat* st, bool stub) {
  if (mTolvSync) return CWuError::Success();
  const bool may = canGenerateGUID();
  mComponentGUIDRequired = may;
  mObjectGUIDRequired = may;
  mParentGUIDRequired = may && path != "/";
  mVersionGUIDRequired = may;
  mTroubleshootGUIDRequired = false;
  QX_LOG(6, mBackupFile != nullptr ? mBackupFile->mJobId : 0, "object [%s] _stat:%s IsStub:[%s]", path.c_str(),
         st != nullptr ? "provided" : "NULL", stub ? "yes" : "no");
  return GenerateGuids(path, st, stub);
}

CWuError MerrowFilePrivate::GenerateJobResultObjectGUIDs(const std::string& path, const struct stat* st, bool stub) {
  const bool may = canGenerateGUID();
  mComponentGUIDRequired = false;
  mObjectGUIDRequired = may;
  mParentGUIDRequired = may;
  mVersionGUIDRequired = may;
  mTroubleshootGUIDRequired = may;
  QX_LOG(6, mBackupFile != nullptr ? mBackupFile->mJobId : 0, "object [%s] _stat:%s IsStub:[%s]", path.c_str(),
         st != nullptr ? "provided" : "NULL", stub ? "yes" : "no");
  return GenerateGuids(path, st, stub);
}

CWuError MerrowFilePrivate::GenerateDeletedObjectGUIDs(const std::string& path) {
  const bool may = canGenerateGUID();
  mComponentGUIDRequired = may;
  mObjectGUIDRequired = may;
  mParentGUIDRequired = may;
  mVersionGUIDRequired = false;
  mTroubleshootGUIDRequired = false;
  mDeletedItem = may;
  QX_LOG(6, mBackupFile != nullptr ? mBackupFile->mJobId : 0, "object [%s] _stat:NULL offset:0", path.c_str());
  return GenerateGuids(path, nullptr, false);
}

CWuError MerrowFilePrivate::GenerateGuids(const std::string& path, const struct stat* st, bool stub) {
  const int64_t jobId = mBackupFile != nullptr ? mBackupFile->mJobId : 0;
  // The parent is that of the cache database's logical path, or of the
  // path without one trailing '/'.
  const bool logical = mCacheDBBackup && !mCacheDBLogicalPath.empty();
  const std::string& parentSource = logical ? mCacheDBLogicalPath : path;
  const size_t parentSourceLength =
      !logical && !path.empty() && path.back() == '/' ? path.size() - 1 : parentSource.size();
  const PathStyle style = pathStyleOf(mAppType);

  if (mObjectGUIDRequired) GetObjectGuid(path, style.style, style.delimiter, mObjectGUID);
  if (mParentGUIDRequired)
    GetObjectGuid(parentPathOf(parentSource, parentSourceLength), style.style, style.delimiter, mParentGUID);
  if (!mVersionGUIDRequired) return CWuError::Success();
  if (st == nullptr) {
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, 22, "generate GUID require object stat information for [%s]",
                                   path.c_str());
  }

  uint64_t flags = 0;
  if (stub) flags += kVersionFlagStub;
  if (mSendEndUserAccessInfo) flags += kVersionFlagEndUserAccess;
  if (mBackupFile != nullptr && mBackupFile->_hardLinkColEntry) flags += kVersionFlagHardLinkMember;
  const char* suffix = mVersionGUIDSeedSuffix.empty() ? nullptr : mVersionGUIDSeedSuffix.c_str();

  if (mBlockLevel || mItemKind == 4) {
    const uint64_t jobValue = mBkpArgs != nullptr ? static_cast<uint64_t>(mBkpArgs->jobId) : 0;
    GetVersionGuid(path, mAppTypeGUIDSeed, jobValue, 0, 0, 0, style.style, style.delimiter, mVersionGUID, nullptr);
  } else if (mUseSnapRefTimeForVersionGUID && mSnapJobReferenceTime != 0 && isMountPath(path)) {
    QX_LOG(6, jobId, "Mount path version GUID generation for [%s] using Snap ref time [%llu], flags [%llu]",
           path.c_str(), static_cast<unsigned long long>(mSnapJobReferenceTime),
           static_cast<unsigned long long>(flags));
    GetVersionGuid(path, mAppTypeGUIDSeed, mSnapJobReferenceTime, mSnapJobReferenceTime, mSnapJobReferenceTime,
                   flags, style.style, style.delimiter, mVersionGUID, suffix);
  } else {
    GetVersionGuid(path, mAppTypeGUIDSeed, static_cast<uint64_t>(st->st_mtime), static_cast<uint64_t>(st->st_ctime),
                   static_cast<uint64_t>(st->st_size), flags, style.style, style.delimiter, mVersionGUID, suffix);
  }
  return CWuError::Success();
}

CWuError MerrowFilePrivate::GetParentObjectGUID(std::string& out) const {
  return copyGUID(mParentGUIDRequired, mParentGUID, "parent", out);
}

CWuError MerrowFilePrivate::GetObjectGUID(std::string& out) const {
  return copyGUID(mObjectGUIDRequired, mObjectGUID, "object", out);
}

CWuError MerrowFilePrivate::GetVersionGUID(std::string& out) const {
  return copyGUID(mVersionGUIDRequired, mVersionGUID, "version", out);
}

CWuError MerrowFilePrivate::GetComponentGUID(std::string& out) const {
  return copyGUID(mComponentGUIDRequired, mComponentGUID, "component", out);
}

CWuError MerrowFilePrivate::GetTroubleshootGUIDRequired(std::string& out) const {
  const bool labelled = mTroubleshootGUIDRequired || mItemKind == 1 || mItemKind == 16 || mItemKind == 64;
  out = labelled ? "Troubleshooting" : "";
  return CWuError::Success();
}

CWuError MerrowFilePrivate::GetDDBSubclientBackupViewGUID(std::string& out) const {
  out = mDDBSubclientBackupMode ? "DDB" : "";
  return CWuError::Success();
}

CWuError MerrowFilePrivate::GetBackupSetGUID(std::string& out) const {
  if (mAppType != kBackslashPathAppType) {
    out.clear();
    return CWuError::Success();
  }
  if (mBackupSetGUID.empty()) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, 22, "Backup Set Guid is not set");
  out = mBackupSetGUID;
  return CWuError::Success();
}

void MerrowFilePrivate::ResetFileGUIDs() {
  mParentGUID.clear();
  mObjectGUID.clear();
  mVersionGUID.clear();
  mDeletedItem = false;
  mTroubleshootGUIDRequired = false;
  const bool may = canGenerateGUID();
  mObjectGUIDRequired = may;
  mParentGUIDRequired = may;
  mVersionGUIDRequired = may;
}

bool MerrowFilePrivate::ExtractTolvGUID(std::string& path) {
  const size_t last = path.rfind(':');
  if (last == std::string::npos) return false;
  mObjectGUID = path.substr(last + 1);
  if (last == 0) return false;
  const size_t previous = path.rfind(':', last - 1);
  if (previous == std::string::npos) return false;
  mParentGUID = path.substr(previous + 1, last - previous - 1);
  path.erase(previous);
  return true;
}

void MerrowFilePrivate::SetTolvSyncRealPath(const std::string& path) {
  mTolvSyncRealPath = path;
  FXString::ReplaceAll(mTolvSyncRealPath, "/", "\\");
  FXString::RemoveRight(mTolvSyncRealPath, "\\");
}

bool MerrowFilePrivate::IsTolvDrivePath(const std::string& path) const {
  std::string trimmed = path;
  FXString::RemoveRight(trimmed, "/");
  return mPathMapping.count(trimmed) != 0;
}

bool MerrowFilePrivate::m_bIndexingGUIDDecisionLogged = false;
