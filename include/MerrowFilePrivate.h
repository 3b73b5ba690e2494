#pragma once
// The private part of the per-file backup object: per-job settings and
// per-item state that MerrowFile keeps out of its own declaration. Created
// by MerrowFile when it is built, deleted with it; nothing else creates one.
// One thread per object.

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "HCollectFile.h"
#include "MerrowFile.h"
#include "qx/acl.h"
#include "qx/cachedb.h"
#include "qx/fsread.h"
#include "qx/message.h"

class Laptop2JobStatus;
class QxEvent;
struct plfsBackupArgs;

class MerrowFilePrivate {
 public:
  // Every member at its default; `owner` is the object this part belongs to.
  explicit MerrowFilePrivate(MerrowFile* owner);
  // Deletes the relationship-metadata list and closes the delete-after-
  // backup list when it is open.
  ~MerrowFilePrivate();
  MerrowFilePrivate(const MerrowFilePrivate&) = delete;
  MerrowFilePrivate& operator=(const MerrowFilePrivate&) = delete;

  void SetAppType(unsigned long appType) { mAppType = appType; }
  void SetReaderType(int type) { mReaderType = type; }
  int GetReaderType() const { return mReaderType; }
  // Reader kind 0, or 1 for Hadoop jobs.
  void SetDefaultReaderType() { mReaderType = mHadoopBackup ? 1 : 0; }
  void SetSnapRestoreJob(bool value) { mSnapRestoreJob = value; }
  bool IsCloudLaptopBackup() const { return mCloudLaptopBackup; }
  // Application type 1000.
  bool IsHKDRBackupJob() const { return mAppType == 1000; }
  // The access-list helper of the job's list type: 11 when mACLTypeFlag is
  // set, else 19. Owned by the platform.
  QxACL::Helper* GetACLInstance() const { return QxACL::Helper::getInstance(mACLTypeFlag ? 11 : 19); }
  // GUIDs are made unless this is a snapshot-restore job.
  bool canGenerateGUID() const { return !mSnapRestoreJob; }
  // Solr database types 1 to 3 are Solr index database backups.
  bool IsSolrIndexDBBackup() const { return mSolrBackupDBType >= 1 && mSolrBackupDBType <= 3; }

  // The device id under which an item is recorded: unchanged unless this is
  // a distributed file-system backup, then its entry in mDeviceIdMap (the
  // device itself when it has none). The last answer is kept for the next
  // item on the same device.
  uint64_t getDeviceIdForLocal(uint64_t device);
  // True (and the previous id in `previousId`) when the current item's
  // sub-store differs from the previous item's and neither id is 0; the
  // current id then becomes the previous one in every case.
  bool IsFileFromNewSubStore(unsigned long& previousId);
  // True when `name` ends with one of the extensions not to deduplicate
  // (letter case ignored; a plain suffix test). Counts its time under the
  // owner's counter 23 when the list is not empty.
  bool IsFilteredFromDedupe(const std::string& name);

  // Whether a component GUID is made for the current item now.
  bool ShouldGenerateComponentGUID(int appType, bool jobResultsItem);

  void SetDDBSubclientBackupMode(bool value) { mDDBSubclientBackupMode = value; }
  void SetBackupSetGuid(const std::string& guid) { mBackupSetGUID = guid; }
  void SetVMGUID(const std::string& guid) { mVMGUID = guid; }
  void SetVMDiskName(const std::string& name) { mVMDiskName = name; }
  void SetVMDirectory(const std::string& directory) { mVMDirectory = directory; }

  // Process-wide debug switches, each decided once by whether its marker
  // file exists: "/tmp/DebugAppleDouble.HOOK" and "/tmp/DebugMountPath.HOOK".
  // 1 when the file existed at the first question, else 0.
  static int DebugAppleDoubleHook();
  static int DebugMountPathHook();
  // Forgets both answers and the component-GUID mode decision. Tests only.
  static void resetProcessStateForTests();
  // Whether isShouldSendMountPoint has decided mComponentGUIDMode in this
  // process (it decides once, at its first call).
  static bool m_bComponentGUIDModeDecided;

  // ---- Members, in declaration order ----
  bool mObjectGUIDRequired;
  bool mParentGUIDRequired;
  bool mVersionGUIDRequired;
  bool mComponentGUIDRequired;
  bool mTroubleshootGUIDRequired;
  bool mDeletedItem;
  bool mSnapRestoreJob;
  int mReaderType;  // file reader kind of the current item
  QxEvent* mPipelayerEvent;
  bool mLaptopBackup;
  bool mTolvSync;
  std::string mParentGUID;
  std::string mObjectGUID;
  std::string mVersionGUID;
  uint64_t mClientID;
  std::string mTolvSyncRealPath;
  std::map<std::string, std::string> mPathMapping;
  bool mUseNativeSnap;
  bool mFBR;
  bool mACLTypeFlag;
  bool mIndexCheckPoint;
  bool mIndexLogBackup;
  bool mIndexV2Enabled;
  bool mBlockLevel;
  std::string mComponentGUID;
  std::vector<mntfs_ent> mMountList;
  std::map<int, int> mCollectFileMap;
  int64_t mTotalBackupSize;
  bool mPseudoItemStat;
  bool mMountPointItem;
  bool mAdHocItem;
  bool mMigrationAssistantItem;
  std::string mAppTypeGUIDSeed;
  plfsBackupArgs* mBkpArgs;
  bool mNFSIncrSnapDiff;
  bool mProgressBySize;
  // The process's laptop job status (not owned; null until SetLaptop2).
  Laptop2JobStatus* mLaptop2Status;
  bool mNewScanEnabled;
  bool mDistributedGPFS;
  std::map<std::string, App::GpfsFileSetConfig> mGpfsFileSets;
  std::map<std::string, uint64_t> mBlockMountMap;
  bool mNewHLGroup;
  std::string mHLGroupRealName;
  HLinkGroupElement mHLGroupElement;
  bool mDBBrowseMode;
  std::string mClientName;
  std::string mFSType;
  std::string mHostName;
  std::string mHostNamePart2;
  uint32_t mItemKind;
  std::string mItemMetadataText;
  std::vector<boost::shared_ptr<IdxMetadata::SalesforceRelationshipMetadata>>* mRelationshipMetadata;
  bool mSnapDeferredCatalog;
  bool mCacheDBBackup;
  CacheDBMgr mCacheDBMgr;
  std::string mCacheDBLogicalPath;
  std::string m_sSnapSourceMountPath;
  bool mComponentGUIDMode;
  bool m_bSnapSourceMountPathProcessed;
  uint64_t mSnapJobReferenceTime;
  bool mUseSnapRefTimeForVersionGUID;
  int32_t mCurrentCollectId;
  bool mDBLogBackupSweep;
  std::string mBackupSetGUID;
  std::string mVMGUID;
  std::string mVMDiskName;
  std::string mVMDirectory;
  unsigned long mAppType;
  bool mACLCollectionEnabled;
  bool mDDBSubclientBackupMode;
  bool mHadoopBackup;
  uint32_t mHadoopRestUtilPort;
  bool mHBaseBackup;
  bool mHBaseSnapBackup;
  bool mHBaseSnapIncr;
  std::string mHBaseBackupRoot;
  std::string mHBaseItemText1;
  std::string mHBaseItemText2;
  uint32_t mHBaseRootLevel;
  std::string mHBaseSeedSuffix;
  bool mGreenPlum;
  uint32_t mSolrBackupDBType;
  boost::shared_ptr<CCollectFileReader> mCollectFileReader;
  bool mDMCMode;
  bool mDistributedFSBackup;
  bool mResendFailedInfo;
  bool mObjectStoreMigration;
  FILE* mDeleteListFile;
  uint32_t mDisableHoleCalculation;
  std::string mGeoLocation;
  std::string mVersionGUIDSeedSuffix;
  bool mCloudLaptopBackup;
  bool mHLDeviceMapped;
  uint64_t mSkippedSockets;
  std::map<uint64_t, uint64_t> mDeviceIdMap;
  int64_t mLastDeviceId;
  int64_t mLastLocalDeviceId;
  MerrowFile* mBackupFile;
  bool mAutoMountRequired;
  bool mShareMounted;
  bool mSkipLockTest;
  std::string mSharePath;
  std::vector<std::string> mDedupeExcludeExtensions;
  int32_t mPreviousSubStoreId;
  int32_t currentSubStoreId;
  bool mSendEndUserAccessInfo;
  // Lustre file-system backup (SetLustreBackup).
  bool mLustreBackup;

  // ---- GUIDs and labels of the current item, as the index senders ask ----
  // Whether GUID metadata is sent for this job's items: the version-2 index
  // is on, the job is neither a sync backup nor an object-store migration,
  // and the application type is one that carries GUIDs. The first call in
  // the process logs the decision.
  bool ShouldSendIndexingGUIDs(int appType);
  // Each copies its GUID into `out` when the item requires it; a required
  // GUID that was not made answers errno 22 ("<kind> GUID is not
  // generated") with `out` unchanged; a GUID not required gives "".
  CWuError GetObjectGUID(std::string& out);
  CWuError GetParentObjectGUID(std::string& out);
  CWuError GetVersionGUID(std::string& out);
  CWuError GetComponentGUID(std::string& out);
  // "Troubleshooting" when the item carries that label (also for item
  // kinds 1, 16 and 64), else "". Never fails.
  CWuError GetTroubleshootGUIDRequired(std::string& out);
  // "DDB" in DDB-subclient backup mode, else "". Never fails.
  CWuError GetDDBSubclientBackupViewGUID(std::string& out);
  // For application type 106 the stored backup-set GUID (errno 22 "Backup
  // Set Guid is not set" when there is none); "" for every other type.
  CWuError GetBackupSetGUID(std::string& out);
  // Makes the component GUID of `path` and keeps it as the item's: the
  // share path's GUID when shares are mounted on demand, with
  // `searchForVolume` the GUID of the mount point of the mount list that
  // holds the path (code 1627 when the list is empty or none holds it),
  // else the GUID of the path itself.
  CWuError GenerateComponentGUID(const std::string& path, bool noShareMount, bool searchForVolume);
  // True when the path, without a trailing "/", is a mount point of the
  // mount list.
  bool isMountPath(const std::string& path);

  // ---- Application metadata of Salesforce items ----
  // Each adds the item's entries to the meta list (the customization
  // record is sent on its own) from the item's kind text.
  CWuError PopulateSalesforceFileMetadata(std::list<MerrowFile::MetaData>& list, const std::string& text);
  CWuError PopulateSalesforceObjectMetadata(MerrowFile* file, std::list<MerrowFile::MetaData>& list,
                                            const std::string& text);
  CWuError SendSalesforceCustomizationMD(MerrowFile* file, std::string text);
};
