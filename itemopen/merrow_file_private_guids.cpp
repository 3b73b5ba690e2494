// The GUIDs and labels of the current item as the index senders read them:
// whether the job sends GUID metadata at all, the getters of the object,
// parent, version and component GUIDs and of the view labels, the making of
// a component GUID, and the mount-point test of the mount list.

#include <cerrno>
#include <string>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "qx/fsread.h"
#include "qx/log.h"

namespace {

// Application types whose items carry GUID metadata.
bool appTypeSendsGUIDs(int appType) {
  switch (appType) {
    case 3: case 5: case 17: case 18: case 19: case 20: case 21: case 22: case 29:
    case 36: case 37: case 40: case 48: case 61: case 62: case 63: case 64: case 74:
    case 80: case 103: case 104: case 106: case 125: case 128: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Whether the decision of ShouldSendIndexingGUIDs was logged in this process.
bool m_bIndexingGUIDDecisionLogged = false;

const int kErrorNotFound = 1627;

CWuError copyIfRequired(bool required, const std::string& guid, const char* missing, std::string& out) {
  if (!required) {
    out.clear();
    return CWuError::Success();
  }
  if (guid.empty()) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EINVAL, "%s", missing);
  out = guid;
  return CWuError::Success();
}

}  // namespace

bool MerrowFilePrivate::ShouldSendIndexingGUIDs(int appType) {
  const bool supported = appTypeSendsGUIDs(appType);
  const bool send = mIndexV2Enabled && !mTolvSync && !mObjectStoreMigration && supported;
  if (!m_bIndexingGUIDDecisionLogged) {
    m_bIndexingGUIDDecisionLogged = true;
    const int64_t jobId = mBackupFile != nullptr ? mBackupFile->mJobId : 0;
    if (!mIndexV2Enabled) {
      QX_LOG(0, jobId, "Indexing object GUID meta-data not enabled");
    } else {
      const char* why = mTolvSync ? "for tolv sync backup" : mObjectStoreMigration ? "for object store migration" : "";
      QX_LOG(0, jobId, "Indexing object GUID meta-data %s for %s App Type=[%d]",
             send ? "supported" : "not supported", why, appType);
    }
  }
  return send;
}

CWuError MerrowFilePrivate::GetObjectGUID(std::string& out) {
  return copyIfRequired(mObjectGUIDRequired, mObjectGUID, "object GUID is not generated", out);
}

CWuError MerrowFilePrivate::GetParentObjectGUID(std::string& out) {
  return copyIfRequired(mParentGUIDRequired, mParentGUID, "parent GUID is not generated", out);
}

CWuError MerrowFilePrivate::GetVersionGUID(std::string& out) {
  return copyIfRequired(mVersionGUIDRequired, mVersionGUID, "version GUID is not generated", out);
}

CWuError MerrowFilePrivate::GetComponentGUID(std::string& out) {
  return copyIfRequired(mComponentGUIDRequired, mComponentGUID, "component GUID is not generated", out);
}

CWuError MerrowFilePrivate::GetTroubleshootGUIDRequired(std::string& out) {
  const bool troubleshooting = mTroubleshootGUIDRequired || mItemKind == 1 || mItemKind == 16 || mItemKind == 64;
  out = troubleshooting ? "Troubleshooting" : "";
  return CWuError::Success();
}

CWuError MerrowFilePrivate::GetDDBSubclientBackupViewGUID(std::string& out) {
  out = mDDBSubclientBackupMode ? "DDB" : "";
  return CWuError::Success();
}

CWuError MerrowFilePrivate::GetBackupSetGUID(std::string& out) {
  if (mAppType != 106) {
    out.clear();
    return CWuError::Success();
  }
  if (mBackupSetGUID.empty()) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EINVAL, "Backup Set Guid is not set");
  out = mBackupSetGUID;
  return CWuError::Success();
}

// Shares are not mounted here: an item on a share that item opening
// mounted is named by the share path it recorded.
CWuError MerrowFilePrivate::GenerateComponentGUID(const std::string& path, bool, bool searchForVolume) {
  // Application type 106 names its items with '\'.
  const int pathStyle = mAppType == 106 ? 1 : 0;
  const char delimiter = mAppType == 106 ? '\\' : '/';
  const int64_t jobId = mBackupFile != nullptr ? mBackupFile->mJobId : 0;

  if (mAutoMountRequired) {
    mSkipLockTest = true;
    GetObjectGuid(mSharePath, pathStyle, delimiter, mComponentGUID);
    QX_LOG(0, jobId, "Source file [%s] belongs to mount path [%s] of type [%s] will use [%s] as component ID",
           path.c_str(), mSharePath.c_str(), mFSType.c_str(), mComponentGUID.c_str());
    return CWuError::Success();
  }

  if (searchForVolume) {
    mSkipLockTest = false;
    if (mMountList.empty())
      return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kErrorNotFound, "Failed to fetch mount point list");
    // From the last entry back, so a mount point is met before any mount
    // point that holds it.
    for (std::vector<mntfs_ent>::reverse_iterator entry = mMountList.rbegin(); entry != mMountList.rend(); ++entry) {
      const std::string mountPoint = entry->mnt_dir;
      bool match;
      if (path == "/") {
        match = mountPoint == "/";
      } else {
        const int relation = ComparePath::Check(mountPoint, path);
        match = relation == ComparePath::eSamePath || relation == ComparePath::eSecondIsBelow;
      }
      if (!match) continue;
      GetObjectGuid(mountPoint, pathStyle, delimiter, mComponentGUID);
      mFSType = entry->mnt_type;
      QX_LOG(0, jobId, "Source file [%s] belongs to mount path [%s] of type [%s] will use [%s] as component ID",
             path.c_str(), mountPoint.c_str(), mFSType.c_str(), mComponentGUID.c_str());
      if (mFSType.compare(0, 3, "nfs") == 0 || mFSType == "cifs") {
        mSkipLockTest = true;
        QX_LOG(3, jobId, "will skip locktest for fs type [%s]", mFSType.c_str());
      }
      return CWuError::Success();
    }
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kErrorNotFound,
                                   "Collect line[%s] could not be matched to any mounted file systems", path.c_str());
  }

  GetObjectGuid(path, pathStyle, delimiter, mComponentGUID);
  return CWuError::Success();
}

bool MerrowFilePrivate::isMountPath(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed[trimmed.size() - 1] == '/') trimmed.erase(trimmed.size() - 1);
  for (const mntfs_ent& entry : mMountList)
    if (trimmed == entry.mnt_dir) return true;
  return false;
}
