#pragma once
// The private part of the per-file backup object: per-job settings and
// per-item state that MerrowFile keeps out of its own declaration. Created
// by MerrowFile when it is built, deleted with it; nothing else creates one.
// One thread per object.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "AutoMountShare.h"
#include "HCollectFile.h"
#include "pgaccess/browseable_path.h"
#include "qx/error.h"
#include "MerrowFile.h"
#include "StopPollGate.h"
#include "qx/acl.h"
#include "qx/cachedb.h"
#include "qx/dbindex.h"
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

  // ---- GUIDs of the current item ----
  // GUIDs are texts made by the platform's GetObjectGuid and GetVersionGuid
  // from paths in the application's path style (backslash and style 1 for
  // application type 106, '/' and style 0 otherwise).

  // Whether GUID metadata is sent for the items of this job: index version 2
  // on, not a sync backup, no object-store migration, and an application
  // type that indexes by GUID. The first call of a process logs the answer.
  bool ShouldSendIndexingGUIDs(int appType);
  // Whether a component GUID is made for the current item now: only while
  // none is kept (it is made for the first item of a collect file), never for
  // a job-results item (which also drops a kept one).
  bool ShouldGenerateComponentGUID(int appType, bool jobResultsItem);
  // Makes mComponentGUID for `path`: from the share it lies on when shares
  // are mounted on demand (after mounting it unless `noShareMount`), from the
  // mount point that holds it when `searchMountList`, else from the path
  // itself. Items on NFS and CIFS mounts and on shares set mSkipLockTest.
  // Errors: errno 21 when the path is an ancestor of a share (passed on
  // unchanged), a mounting error, or code 1627 when no mount point holds the
  // path; mComponentGUID then keeps its former text.
  CWuError GenerateComponentGUID(const std::string& path, bool noShareMount, bool searchMountList);
  // Object, parent and version GUIDs of a backed-up item (no parent GUID for
  // "/"; nothing at all for a sync backup, whose collect lines carry them).
  CWuError GenerateBackupObjectGUIDs(const std::string& path, const struct stat* st, bool stub);
  // The same for an item of the job-results directory, with the
  // "Troubleshooting" label and without a component GUID.
  CWuError GenerateJobResultObjectGUIDs(const std::string& path, const struct stat* st, bool stub);
  // Object and parent GUIDs of a deleted item; marks the item deleted.
  CWuError GenerateDeletedObjectGUIDs(const std::string& path);
  // Makes the GUIDs whose required flags are set. The version GUID needs the
  // stat record: without one the answer is errno 22 (object and parent GUIDs
  // are made by then).
  CWuError GenerateGuids(const std::string& path, const struct stat* st, bool stub);
  // Copy the GUID into `out` when it is wanted for the item; a wanted GUID
  // that was not made gives errno 22 ("... GUID is not generated") and leaves
  // `out` alone; an unwanted one gives an empty text.
  CWuError GetParentObjectGUID(std::string& out) const;
  CWuError GetObjectGUID(std::string& out) const;
  CWuError GetVersionGUID(std::string& out) const;
  CWuError GetComponentGUID(std::string& out) const;
  // "Troubleshooting" for job-results items and the Salesforce table-view,
  // metadata and job-results files, else "".
  CWuError GetTroubleshootGUIDRequired(std::string& out) const;
  // "DDB" in DDB-subclient backup mode, else "".
  CWuError GetDDBSubclientBackupViewGUID(std::string& out) const;
  // The stored backup-set GUID for application type 106 (errno 22 when it is
  // not set), "" for every other type.
  CWuError GetBackupSetGUID(std::string& out) const;
  // Forgets the item's object, parent and version GUIDs and its deleted and
  // troubleshooting marks; wants the three GUIDs again (unless this is a
  // snapshot-restore job). The component GUID is kept.
  void ResetFileGUIDs();
  void ResetComponentGUID() { mComponentGUID.clear(); }
  void SetComponentGUIDRequired(bool value) { mComponentGUIDRequired = value; }
  bool isDeletedItem() const { return mDeletedItem; }
  void SetClientID(uint64_t id) { mClientID = id; }
  void SetPathMapping(const std::map<std::string, std::string>& mapping) { mPathMapping = mapping; }
  // Sync backups: a collect path ending in ":<parent GUID>:<object GUID>"
  // gives both GUIDs and loses its tail (true). With only one ':' part the
  // object GUID is taken and the path kept (false); without ':' nothing
  // changes (false).
  bool ExtractTolvGUID(std::string& path);
  // mTolvSyncRealPath: the path in backslash form without a trailing backslash.
  void SetTolvSyncRealPath(const std::string& path);
  // True when the path (trailing '/' ignored) is a sync drive folder, a key
  // of the sync backup's path map.
  bool IsTolvDrivePath(const std::string& path) const;

  // ---- Shares mounted on demand, and the mount list ----
  // Mounts the share that holds `path` when shares are mounted on demand
  // ("AutoMountRequired") and it is not mounted yet, and makes it the
  // current share (mSharePath): its items are then read through the mount
  // (the name mapper learns the share-to-mount-point pair and
  // mMountDetails a mount entry). A share mounted earlier in the job is
  // reused. Success when on-demand mounting is off. Errors: errno 21 when
  // `path` is an ancestor of a share; the configuration, lookup, folder,
  // mount or volume-watch error otherwise (the next item tries again).
  CWuError MountShareIfRequired(const std::string& path);
  // Reads the job's "AutoMountShareConfig.qxf" into the share set and the
  // path-to-mount map. Errno error "open(...) failed" when it cannot be read.
  CWuError LoadAutoMountShares();
  // The share whose path holds `path` (the longest). Errno 21 when `path`
  // lies above a share, errno 2 when no share is related to it.
  CWuError FindAutoMountShareForCollectLine(const std::string& path, boost::shared_ptr<CAutoMountShare>& share);
  // Whether `source` must be mounted (`mount`); in turbo mode a source that
  // is already mounted outside `mountFolder` is used where it is
  // (`mountPath`). Always succeeds.
  CWuError ShouldAutoMountShare(const std::string& source, const std::string& mountFolder, bool& mount,
                                std::string& mountPath);
  // Makes the archiving layer watch the volume at `path` (turbo mode).
  CWuError StartWatchingVolume(const std::string& path);
  // The local mount points, sorted by mount-point text, always with "/"
  // (a dummy root entry when the table has none). Built on first use; an
  // unreadable mount table gives an empty list and is read again next time.
  std::vector<mntfs_ent>& allMountList();
  // True when `path`, its trailing '/' cut, is one of the local mount
  // points. "/" is cut to nothing and is never a mount path.
  bool isMountPath(const std::string& path);

  // ---- Item opening ----
  // Stat retry of an item whose lstat failed: reads the parent directory
  // (which refreshes the file system's view of it) and lstats the path again
  // through the owner's file reader, storing the new result and errno.
  // Errno error when the parent directory cannot be opened.
  CWuError FixStatError(const std::string& path, struct stat* st, int* result, int* error);
  // Fills the file-set map from "FileSetTmp.qxf" in `directory` (the text
  // form of a file-set list), a later file set of a path replacing an
  // earlier one. A missing file leaves the map as it is without a word; an
  // unreadable one is logged.
  void LoadGpfsFileSetInfo(const std::string& directory);
  // Sends one header-only browse item (kind 8) per record, in order, each
  // with the component GUID of "/" and its own object GUIDs. The first
  // record's stat selector chooses the stat the GUIDs are made with: 1 the
  // stat of `path` (all zero when it cannot be had, logged), 0 a synthetic
  // directory, any other an all-zero stat. Stops at the first record whose
  // GUIDs or send fail and returns that error; records sent before it stay
  // sent. `records` must not be empty.
  CWuError PopulateDBBrowsePaths(std::vector<browseablePath_t>& records, MerrowFile* file, const std::string& path);
  // The XML description of a block-device volume: not supported, always
  // the error 95 "Not supported" with `xml` untouched.
  CWuError GetBackupDeviceXML(const std::string& volume, const std::string& configFile, std::string& xml);

  void SetDDBSubclientBackupMode(bool value) { mDDBSubclientBackupMode = value; }
  void SetBackupSetGuid(const std::string& guid) { mBackupSetGUID = guid; }
  void SetVMGUID(const std::string& guid) { mVMGUID = guid; }
  void SetVMDiskName(const std::string& name) { mVMDiskName = name; }
  void SetVMDirectory(const std::string& directory) { mVMDirectory = directory; }

  // Process-wide debug switches, each decided once by whether its marker
  // counts (qx::markerPresent): "/tmp/DebugAppleDouble.HOOK" and
  // "/tmp/DebugMountPath.HOOK". 1 when it counted at the first question,
  // else 0.
  static int DebugAppleDoubleHook();
  static int DebugMountPathHook();
  // Forgets both answers, the component-GUID mode decision, the logged
  // indexing-GUID decision and item opening's once-per-process decisions
  // (stat retry, lock fix, GPFS list, consistency-point switch). Tests only.
  static void resetProcessStateForTests();
  // Whether isShouldSendMountPoint has decided mComponentGUIDMode in this
  // process (it decides once, at its first call).
  static bool m_bComponentGUIDModeDecided;
  // Whether ShouldSendIndexingGUIDs has logged its answer in this process.
  static bool m_bIndexingGUIDDecisionLogged;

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
  StopPollGate mParentPoll;  // when a buffer sent asks whether the parent runs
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
  int32_t mHBaseRootLevel;
  std::string mHBaseSeedSuffix;
  bool mGreenPlum;
  uint32_t mSolrBackupDBType;
  boost::shared_ptr<CCollectFileReader> mCollectFileReader;
  bool mDMCMode;
  bool mDistributedFSBackup;
  bool mResendFailedInfo;
  bool mObjectStoreMigration;
  FILE* mDeleteListFile;
  // A header-only record (deleted or browse item) is being ended: its end
  // of file names no item on the disk, so nothing goes on the delete list.
  bool mHeaderOnlyRecord = false;
  // Why the file whose data was just sent may not be what its copy holds
  // (qx::kChangedWhileReadReason, qx::kMayHaveChangedWhileReadReason), null
  // when nothing says so: its copy stays, it is named among the failures,
  // and its end of file puts nothing on the delete list. Set by the data
  // sender, cleared by the end of file.
  const char* mChangeOverTheRead = nullptr;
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
  // Shares mounted on demand: the shares of the configuration file (largest
  // path first), their paths to mount, whether the file was read, and the
  // mount point of every share mounted so far in this job.
  std::set<boost::shared_ptr<CAutoMountShare>, AutoMountShareCmp> mAutoMountShares;
  std::unordered_map<std::string, std::string> mAutoMountPaths;
  bool mAutoMountSharesLoaded;
  std::map<std::string, std::string> mMountedShares;
  // The metadata object of a database log backup, from the collect file's
  // "%DBLOGBKPMETADATAFILE%" line.
  std::unique_ptr<DBLogBackupMetadata> mDBLogBackupMetadata;
  // Link version GUID of the current hard-link group (fetched for the head
  // of a new group, sent with the end record of its later members).
  std::string mLinkVersionGUID;

  // ---- Application metadata of Salesforce items ----
  // From the item's metadata text (an empty text adds nothing and
  // succeeds). The object builder takes "<backup type>||<object record>"
  // with an optional "||<column list>" and appends the backup type, the
  // record's counters and the column list; the file builder appends the
  // values of a file record; the customization record is sent on its own
  // as a 0x9F buffer (view "SFMETADATAFILE"). A text that does not decode
  // (or, for an object, does not have two or three parts) gives an error
  // of code 1627; entries appended before it stay in the list, and an
  // undecodable customization sends nothing.
  CWuError PopulateSalesforceFileMetadata(std::list<MerrowFile::MetaData>& list, const std::string& text);
  CWuError PopulateSalesforceObjectMetadata(MerrowFile* file, std::list<MerrowFile::MetaData>& list,
                                            const std::string& text);
  CWuError SendSalesforceCustomizationMD(MerrowFile* file, std::string text);
};
