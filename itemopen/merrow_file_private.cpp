// The private part of the per-file backup object: its defaults, its
// teardown and the small operations that sit on its options (device ids,
// sub-store changes, the dedupe extension filter, the debug switches).

#include "MerrowFilePrivate.h"

#include <sys/stat.h>

#include <cstdio>

#include "MerrowFile.h"
#include "item_opener.h"
#include "qx/log.h"
#include "qx/marker.h"
#include "qx/strings.h"

namespace {

// Process-wide debug switches: -1 until decided, then 1 (marker present) or 0.
int m_nDebugAppleDouble = -1;
int m_nDebugMountPath = -1;

// The marker is looked for while the flag is still -1. After that the answer stands for the life
// of the process, so creating or removing the marker file later changes nothing until the flag is
// put back to -1.
int decideOnce(int& flag, const char* marker) {
  if (flag == -1) flag = qx::markerPresent(marker) ? 1 : 0;
  return flag;
}

}  // namespace

// The GUID-required flags start true, so the getters report an error for a GUID that was never
// made instead of handing out an empty one. A device id of -1 and a sub-store id of 0 stand for
// none seen yet. The owner is kept as a plain pointer and is not deleted here.
MerrowFilePrivate::MerrowFilePrivate(MerrowFile* owner)
    : mObjectGUIDRequired(true),
      mParentGUIDRequired(true),
      mVersionGUIDRequired(true),
      mComponentGUIDRequired(true),
      mTroubleshootGUIDRequired(true),
      mDeletedItem(false),
      mSnapRestoreJob(false),
      mReaderType(0),
      mPipelayerEvent(nullptr),
      mLaptopBackup(false),
      mTolvSync(false),
      mClientID(0),
      mUseNativeSnap(false),
      mFBR(false),
      mACLTypeFlag(false),
      mIndexCheckPoint(false),
      mIndexLogBackup(false),
      mIndexV2Enabled(false),
      mBlockLevel(false),
      mTotalBackupSize(0),
      mPseudoItemStat(false),
      mMountPointItem(false),
      mAdHocItem(false),
      mMigrationAssistantItem(false),
      mBkpArgs(nullptr),
      mNFSIncrSnapDiff(false),
      mProgressBySize(true),
      mLaptop2Status(nullptr),
      mNewScanEnabled(false),
      mDistributedGPFS(false),
      mNewHLGroup(false),
      mDBBrowseMode(false),
      mItemKind(0),
      mRelationshipMetadata(nullptr),
      mSnapDeferredCatalog(false),
      mCacheDBBackup(false),
      mComponentGUIDMode(false),
      m_bSnapSourceMountPathProcessed(false),
      mSnapJobReferenceTime(0),
      mUseSnapRefTimeForVersionGUID(false),
      mCurrentCollectId(0),
      mDBLogBackupSweep(false),
      mAppType(0),
      mACLCollectionEnabled(false),
      mDDBSubclientBackupMode(false),
      mHadoopBackup(false),
      mHadoopRestUtilPort(0),
      mHBaseBackup(false),
      mHBaseSnapBackup(false),
      mHBaseSnapIncr(false),
      mHBaseRootLevel(0),
      mGreenPlum(false),
      mSolrBackupDBType(4),
      mDMCMode(false),
      mDistributedFSBackup(false),
      mResendFailedInfo(false),
      mObjectStoreMigration(false),
      mDeleteListFile(nullptr),
      mDisableHoleCalculation(0),
      mCloudLaptopBackup(false),
      mHLDeviceMapped(false),
      mSkippedSockets(0),
      mLastDeviceId(-1),
      mLastLocalDeviceId(-1),
      mBackupFile(owner),
      mAutoMountRequired(false),
      mShareMounted(false),
      mSkipLockTest(false),
      mPreviousSubStoreId(0),
      currentSubStoreId(0),
      mSendEndUserAccessInfo(false),
      mLustreBackup(false),
      mAutoMountSharesLoaded(false) {}

// The relationship metadata and the delete-list file belong to this object and are released here,
// while mPipelayerEvent is merely let go. The null test is needed for fclose, which does not
// accept null as delete does.
MerrowFilePrivate::~MerrowFilePrivate() {
  mPipelayerEvent = nullptr;
  delete mRelationshipMetadata;
  mRelationshipMetadata = nullptr;
  if (mDeleteListFile != nullptr) {
    std::fclose(mDeleteListFile);
    mDeleteListFile = nullptr;
  }
}

// Remembers the last device asked for, since neighbouring items tend to share one and the map
// search is then saved. With a map of 5 to 9, device 5 gives 9, a second 5 gives 9 without a
// search, and the unmapped 7 gives 7. A map entry changed for the remembered device shows only
// after another device has been asked for.
uint64_t MerrowFilePrivate::getDeviceIdForLocal(uint64_t device) {
  if (!mDistributedFSBackup) return device;
  if (static_cast<int64_t>(device) != mLastDeviceId) {
    mLastDeviceId = static_cast<int64_t>(device);
    std::map<uint64_t, uint64_t>::const_iterator found = mDeviceIdMap.find(device);
    mLastLocalDeviceId = static_cast<int64_t>(found != mDeviceIdMap.end() ? found->second : device);
  }
  return static_cast<uint64_t>(mLastLocalDeviceId);
}

// Reports a change between two known ids, 0 being unknown. For the ids 0, 3, 5, 0, 7 in turn, just
// the step from 3 to 5 returns true and sets previousId to 3; otherwise previousId is left alone.
// The current id is stored on each call, so a change across a 0 goes unreported.
bool MerrowFilePrivate::IsFileFromNewSubStore(unsigned long& previousId) {
  const bool changed =
      mPreviousSubStoreId != 0 && currentSubStoreId != 0 && mPreviousSubStoreId != currentSubStoreId;
  if (changed) previousId = static_cast<unsigned long>(mPreviousSubStoreId);
  mPreviousSubStoreId = currentSubStoreId;
  return changed;
}

bool MerrowFilePrivate::IsFilteredFromDedupe(const std::string& name) {
  // Leaving before the counter starts keeps its start and stop calls paired.
  if (mDedupeExcludeExtensions.empty()) return false;
  const int counter = MerrowFile::PC_DEDUPE_FILTER;
  PerfCounter& counters = mBackupFile->mCounters;
  counters.StartPerfCounter(MerrowFile::debug_strings[counter], counter);
  bool matched = false;
  for (const std::string& extension : mDedupeExcludeExtensions) {
    if (FXString::MatchRightNoCase(name, extension)) {
      QX_LOG(3, mBackupFile->mJobId, "File[%s] matching extension [%s] is not deduped", name.c_str(),
             extension.c_str());
      matched = true;
      // Leaves the loop, not the method, so that the counter is stopped below.
      break;
    }
  }
  counters.StopPerfCounter(MerrowFile::debug_strings[counter], counter, 0);
  return matched;
}

int MerrowFilePrivate::DebugAppleDoubleHook() {
  return decideOnce(m_nDebugAppleDouble, "/tmp/DebugAppleDouble.HOOK");
}

int MerrowFilePrivate::DebugMountPathHook() { return decideOnce(m_nDebugMountPath, "/tmp/DebugMountPath.HOOK"); }

bool MerrowFilePrivate::m_bComponentGUIDModeDecided = false;

// Puts the debug switches back to undecided, so the next hook call looks for its marker file
// again. State held in existing objects is not touched.
void MerrowFilePrivate::resetProcessStateForTests() {
  m_nDebugAppleDouble = -1;
  m_nDebugMountPath = -1;
  m_bComponentGUIDModeDecided = false;
  m_bIndexingGUIDDecisionLogged = false;
  resetItemOpeningStateForTests();
}
