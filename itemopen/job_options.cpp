// Per-job options of the per-file backup object and the small operations
// that sit on them: the option setters kept in the private part, the job
// option bag, the cache-database mapping, the sub-store change test, the
// snapshot-source mount point, the version-GUID seed suffix and the SILO
// cursor reset.

#include <cstring>
#include <string>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "plfsBackupArgs.h"
#include "qx/log.h"
#include "qx/registry.h"

// ---- Setters of the private part (each does nothing without it) ----

void MerrowFile::SetAppType(unsigned long appType) {
  // The type is held on the object and also passed to the private part. isShouldSendMountPoint
  // reads m_appType, so the two have to change together.
  m_appType = appType;
  if (mPrivate != nullptr) mPrivate->SetAppType(appType);
}

void MerrowFile::SetAppTypeGUID(const std::string& guid) {
  // One GUID serves two fields: the object's own and the seed in the private part. Writing only
  // one of them would let them drift apart.
  mAppTypeGUID = guid;
  if (mPrivate != nullptr) mPrivate->mAppTypeGUIDSeed = guid;
}

void MerrowFile::SetBackupSCFilesFlag(bool value) {
  mBackupSCFiles = value;
  // Only switching the flag on touches the reader type. A later call with false clears
  // mBackupSCFiles but leaves the reader type at 0.
  if (value && mPrivate != nullptr) mPrivate->SetReaderType(0);
}

void MerrowFile::SetBkpArgsPtr(plfsBackupArgs* args) {
  // A null argument keeps the pointer stored earlier, so this call cannot be used to clear it.
  if (args == nullptr || mPrivate == nullptr) return;
  // Only the pointer is kept, so the caller's structure must stay alive for as long as this object
  // may use it.
  mPrivate->mBkpArgs = args;
  // clientHostName is a fixed array that may be filled to its last byte without a terminator.
  // strnlen stops at the array's size, and the string supplies the terminator that c_str() needs
  // below.
  const std::string mangled(args->clientHostName, strnlen(args->clientHostName, sizeof(args->clientHostName)));
  int unused1 = 0, unused2 = 0;
  // The last two arguments are outputs the call requires; their values are dropped.
  DemangleHostName(mangled.c_str(), mPrivate->mHostName, mPrivate->mHostNamePart2, unused1, unused2);
}

// Each use defines one setter that assigns its argument to one field of the private part, and
// without that part the value is lost silently. A type containing a comma, such as std::map<int,
// int>, would be split into two macro arguments, which is why the map setters below are written
// out in full.
#define MERROW_PRIVATE_SETTER(Name, Type, Member) \
  void MerrowFile::Name(Type value) {             \
    if (mPrivate != nullptr) mPrivate->Member = value; \
  }

MERROW_PRIVATE_SETTER(SetBackupSetGuid, const std::string&, mBackupSetGUID)
MERROW_PRIVATE_SETTER(SetVMGUID, const std::string&, mVMGUID)
MERROW_PRIVATE_SETTER(SetVMDiskName, const std::string&, mVMDiskName)
MERROW_PRIVATE_SETTER(SetVMDirectory, const std::string&, mVMDirectory)
MERROW_PRIVATE_SETTER(SetNFSIncrSnapDiff, bool, mNFSIncrSnapDiff)
MERROW_PRIVATE_SETTER(SetSnapDeferredCatalog, bool, mSnapDeferredCatalog)
MERROW_PRIVATE_SETTER(SetCacheDBBackup, bool, mCacheDBBackup)
MERROW_PRIVATE_SETTER(SetSnapJobReferenceTime, uint64_t, mSnapJobReferenceTime)
MERROW_PRIVATE_SETTER(SetUseSnapRefTimeForVersionGUID, bool, mUseSnapRefTimeForVersionGUID)
MERROW_PRIVATE_SETTER(setFBR, bool, mFBR)
MERROW_PRIVATE_SETTER(SetIndexV2Enabled, bool, mIndexV2Enabled)
MERROW_PRIVATE_SETTER(SetNewScanEnabled, bool, mNewScanEnabled)
MERROW_PRIVATE_SETTER(SetTolvSync, bool, mTolvSync)
MERROW_PRIVATE_SETTER(SetLaptopBackupOption, bool, mLaptopBackup)
MERROW_PRIVATE_SETTER(setUseNativeSnap, bool, mUseNativeSnap)
MERROW_PRIVATE_SETTER(setBlockLevel, bool, mBlockLevel)
MERROW_PRIVATE_SETTER(SetJobProgressType, bool, mProgressBySize)
MERROW_PRIVATE_SETTER(setIndexCheckPoint, bool, mIndexCheckPoint)
MERROW_PRIVATE_SETTER(setIndexLogBackup, bool, mIndexLogBackup)
MERROW_PRIVATE_SETTER(setTotalBackupSize, int64_t, mTotalBackupSize)
MERROW_PRIVATE_SETTER(SetDDBSubclientBackupMode, bool, mDDBSubclientBackupMode)
MERROW_PRIVATE_SETTER(SetCollectFileReader, const boost::shared_ptr<CCollectFileReader>&, mCollectFileReader)
MERROW_PRIVATE_SETTER(SetDMCMode, bool, mDMCMode)
MERROW_PRIVATE_SETTER(SetDistributedFSBackup, bool, mDistributedFSBackup)
MERROW_PRIVATE_SETTER(SetCurrentCollectId, int, mCurrentCollectId)
MERROW_PRIVATE_SETTER(SetClientID, uint64_t, mClientID)

#undef MERROW_PRIVATE_SETTER

void MerrowFile::setCollectFileMap(const std::map<int, int>& map) {
  if (mPrivate != nullptr) mPrivate->mCollectFileMap = map;
}

void MerrowFile::setBlockMountMap(const std::map<std::string, uint64_t>& map) {
  if (mPrivate != nullptr) mPrivate->mBlockMountMap = map;
}

void MerrowFile::SetLaptop2(Laptop2JobStatus& status) {
  // The address of the caller's object is stored, not a copy, so the status must outlive its use
  // here, and later changes to it are seen through the pointer.
  if (mPrivate != nullptr) mPrivate->mLaptop2Status = &status;
}

// Unlike the macro setters, this one leaves a log line when the private part is absent, since the
// name is then not kept.
void MerrowFile::SetClientName(const std::string& name) {
  if (mPrivate == nullptr) {
    QX_LOG(-1, mJobId, "merrowFilePrivate member is not set");
    return;
  }
  mPrivate->mClientName = name;
}

// This works in one direction only: it takes no value and cannot switch the sweep off again.
void MerrowFile::setDBLogBackupSweep() {
  if (mPrivate != nullptr) mPrivate->mDBLogBackupSweep = true;
}

void MerrowFile::SetExtensionsTobeFilteredFromDedupe(const std::list<std::string>& extensions) {
  // assign replaces the earlier extensions instead of adding to them, so the caller has to pass
  // the complete list each time; an empty list clears it.
  if (mPrivate != nullptr) mPrivate->mDedupeExcludeExtensions.assign(extensions.begin(), extensions.end());
}

// ---- Getters of the private part (false without it) ----

bool MerrowFile::IsFBR() const { return mPrivate != nullptr && mPrivate->mFBR; }
bool MerrowFile::IsTolvSync() const { return mPrivate != nullptr && mPrivate->mTolvSync; }
bool MerrowFile::IsLaptopBackup() const { return mPrivate != nullptr && mPrivate->mLaptopBackup; }
bool MerrowFile::getUseNativeSnap() const { return mPrivate != nullptr && mPrivate->mUseNativeSnap; }
bool MerrowFile::getBlockLevel() const { return mPrivate != nullptr && mPrivate->mBlockLevel; }
// This getter differs from its neighbours: without the private part it answers true, not false.
bool MerrowFile::IsProgressBySize() const { return mPrivate == nullptr || mPrivate->mProgressBySize; }
bool MerrowFile::isIndexCheckPoint() const { return mPrivate != nullptr && mPrivate->mIndexCheckPoint; }
bool MerrowFile::isIndexLogBackup() const { return mPrivate != nullptr && mPrivate->mIndexLogBackup; }
bool MerrowFile::IsACLCollectionEnabled() const { return mPrivate != nullptr && mPrivate->mACLCollectionEnabled; }

// ---- Names of the current item ----

const char* MerrowFile::getSymLinkContent() const { return fTypeSymlink != 0 ? mSymLinkTarget.c_str() : nullptr; }

std::string MerrowFile::GetActualPath() {
  // Both conditions are needed. With long-path support off, even a long item is reported by the
  // name in the header field, which is read up to the field's size because it may lack a
  // terminator.
  if (mSupportLongPath && IsLongPath()) return mActualPath;
  return std::string(fileHeader.h_filename, strnlen(fileHeader.h_filename, sizeof(fileHeader.h_filename)));
}

// ---- Cache database and sub-stores ----

CWuError MerrowFile::LoadCacheDBLogicalMapping(std::string& path) {
  // Here a missing private part is an error returned to the caller, not a silent no-op as in the
  // setters, because the caller would otherwise take the mapping as loaded.
  if (mPrivate == nullptr)
    return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, 1,
                                 "Could not read Cache DB Resource File [%s] as merrowFilePrivate member not set",
                                 path.c_str());
  CWuError error = mPrivate->mCacheDBMgr.ReadCacheDBResourceFile(path);
  if (error.IsError()) error.Push(QX_CODE_LOCATION, "Could not read Cache DB Resource File [%s]", path.c_str());
  return error;
}

bool MerrowFile::IsFileFromNewSubStore(unsigned long& previousId) {
  // False also stands for a missing private part; previousId is then left as the caller passed it.
  return mPrivate != nullptr && mPrivate->IsFileFromNewSubStore(previousId);
}

// ---- Snapshot-source mount point ----

void MerrowFile::setPrepareMountPoint(const std::string& mountPath) {
  // In component GUID mode the whole call is skipped, so mToCollect keeps its value too, not just
  // the mount path.
  if (mPrivate == nullptr || mPrivate->mComponentGUIDMode) return;
  mPrivate->m_sSnapSourceMountPath = mountPath;
  // A new mount path starts unprocessed. Without this reset, isShouldSendMountPoint would go on
  // answering false because of the previous path.
  mPrivate->m_bSnapSourceMountPathProcessed = false;
  // Collecting is on only when there is no snapshot mount point: "" gives true, "/snap/vol1" gives
  // false.
  mToCollect = mountPath.empty();
}

bool MerrowFile::isShouldSendMountPoint(const std::string& sourcePath) {
  if (mPrivate == nullptr) return false;
  // The flag is a static shared by all objects, so through this method the decision is made at
  // most once per process, from the application type and the mBackupSCFiles value of that first
  // call. SetAppType and SetBackupSCFilesFlag therefore have to come before it.
  if (!MerrowFilePrivate::m_bComponentGUIDModeDecided) {
    MerrowFilePrivate::m_bComponentGUIDModeDecided = true;
    mPrivate->mComponentGUIDMode =
        mPrivate->ShouldGenerateComponentGUID(static_cast<int>(m_appType), mBackupSCFiles);
  }
  if (mPrivate->mComponentGUIDMode) {
    QX_LOG(4, mJobId, "no - IndexV2");
    return false;
  }
  if (mPrivate->mBlockLevel) {
    QX_LOG(3, mJobId, "not sending mount point explicitly for BlockLevel backups");
    return false;
  }
  if (mPrivate->m_bSnapSourceMountPathProcessed) {
    QX_LOG(4, mJobId, "m_bSnapSourceMountPathProcessed : true");
    return false;
  }
  QX_LOG(4, mJobId, "m_sSnapSourceMountPath:%s sSnapSourcePath:%s", mPrivate->m_sSnapSourceMountPath.c_str(),
         sourcePath.c_str());
  // The comparison is exact text: "/mnt/snap" and "/mnt/snap/" count as different and give true.
  // The method does not mark the path as processed, so asking twice with nothing changed in
  // between gives the same answer.
  return mPrivate->m_sSnapSourceMountPath != sourcePath;
}

// ---- Version-GUID seed suffix ----

void MerrowFile::SetAppDefVersionGUIDSeedSuffix() {
  if (mPrivate == nullptr) return;
  // Other backups clear the suffix instead of leaving it alone, so one set earlier cannot leak
  // into a later version GUID.
  if (mPrivate->mHBaseBackup)
    mPrivate->mVersionGUIDSeedSuffix = mPrivate->mHBaseSeedSuffix;
  else
    mPrivate->mVersionGUIDSeedSuffix.clear();
}

void MerrowFile::ResetAppDefVersionGUIDSeedSuffix() {
  if (mPrivate != nullptr) mPrivate->mVersionGUIDSeedSuffix.clear();
}

// ---- Hooks that do nothing here ----

int MerrowFile::SendIndexHeader(boost::shared_ptr<CCollectFileReader>, FILE*) { return 0; }

void MerrowFile::InitSILOvars() {
  mSiloPaths.clear();
  // The whole structure is replaced first and the offset set afterwards; in the other order the
  // assignment would overwrite the -1.
  mCurrSiloPath = SiloPathStruct();
  mCurrSiloPath.offset = -1;
  mNextSiloPath = SiloPathStruct();
  mNextSiloPath.offset = -1;
}
