#pragma once
// The job driver's companion: the Unix-specific and extended options of a
// backup job (most filled by the command-line parser), job-wide totals, the
// index-flush policy, the stub-cache settings, the collect-file reader, and
// the small operations the job driver's modes call. One per job driver,
// created by its constructor and destroyed by its destructor; it frees
// nothing it points to.

#include <cstdint>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "qx/error.h"

class MerrowBase;
class MerrowFile;
class QXArchive;
class QXJobCtrlClient;
class IndexingConnection;
class CCollectFileReader;
class IBackupItemCallbackInterface;
class DBLogBackupContext;
class EvEvent;
struct subclientFiles;

// Per collect file: files indexed and files reported to the job manager.
struct RegularFileCounterInfo_t {
  uint64_t filesIndexed = 0;
  uint64_t jmFilesReported = 0;
};

class MerrowUNIX {
 public:
  explicit MerrowUNIX(MerrowBase* owner);
  ~MerrowUNIX() = default;
  MerrowUNIX(const MerrowUNIX&) = delete;
  MerrowUNIX& operator=(const MerrowUNIX&) = delete;

  // --- Accessors ---
  bool GetBlockLevelBackup() const { return blockLevelBackup; }
  bool GetBlockLevelMetadata() const { return blockLevelMetadata; }
  bool GetNFSIncrSnapDiff() const { return nfsIncrSnapDiff; }
  bool GetEndUserErase() const { return endUserErase; }
  void SetCopyPrevIdxOnFull(bool value) { copyPrevIdxOnFull = value; }
  bool GetCopyPrevIdxOnFull() const { return copyPrevIdxOnFull; }
  bool IsIndexV2Enabled() const { return indexV2Enabled; }
  bool IsImpersonatedJob() const { return impersonatedJob; }
  int32_t GetImpersonatedUid() const { return impersonatedUid; }
  void UpdateTotalHoleSize(uint64_t size) { totalHoleSize += size; }
  uint64_t GetTotalHoleSize() const { return totalHoleSize; }
  void UpdateTotalExtentBackedUpFiles(uint64_t count) { totalExtentBackedUpFiles += count; }
  uint64_t GetTotalExtentBackedUpFiles() const { return totalExtentBackedUpFiles; }
  bool IsTolvSync() const { return tolvSync; }
  void SetTolvSync(bool value) { tolvSync = value; }
  bool IsBackupOnlyArchiveCandidate() const { return backupOnlyArchiveCandidate; }
  void setUseNativeSnap(bool value) { useNativeSnap = value; }
  bool getUseNativeSnap() const { return useNativeSnap; }
  void SetBlockSendVolView(bool value) { blockSendVolView = value; }
  void SetMyClientId(uint64_t id) { myClientId = id; }
  void SetClientIdForJob(uint64_t id) { clientIdForJob = id; }
  int64_t GetForcedFullRefTime() const { return forcedFullRefTime; }
  void SetForcedFullRefTime(int64_t time) { forcedFullRefTime = time; }
  bool IsForcedFullJob() const { return forcedFullJob; }
  void SetForcedFullJob(bool value) { forcedFullJob = value; }
  int64_t GetSnapJobReferenceTime() const { return snapJobReferenceTime; }
  bool GetUseSnapRefTimeForVersionGUID() const { return useSnapRefTimeForVersionGUID; }
  bool IsSnapDeferredCatalog() const { return snapDeferredCatalog; }
  // Does nothing: the snapshot reference time is not used for version GUIDs.
  void SetUseSnapRefTimeForVersionGUID() {}
  bool IsCacheDBBackup() const { return cacheDBBackup; }
  void SetCacheDBBackup(bool value) { cacheDBBackup = value; }
  void SetIndexFlushIntervalFileCount(uint64_t count) { indexFlushIntervalFileCount = count; }
  uint64_t GetIndexFlushIntervalFileCount() const { return indexFlushIntervalFileCount; }
  void SetIndexFlushIntervalTime(uint64_t seconds) { indexFlushIntervalTime = seconds; }
  uint64_t GetIndexFlushIntervalTime() const { return indexFlushIntervalTime; }
  // The record of a collect number; created with both counters 0 when absent.
  RegularFileCounterInfo_t& GetRegularFileCounterInfo(int collectNum) { return regularFileCounters[collectNum]; }
  uint64_t GetSnapCatalogFileIndexCounter(const RegularFileCounterInfo_t& r) const { return r.filesIndexed; }
  uint64_t GetSnapCatalogJmFileCounter(const RegularFileCounterInfo_t& r) const { return r.jmFilesReported; }
  void SetSnapCatalogJmFileCounter(RegularFileCounterInfo_t& r, uint64_t count) { r.jmFilesReported = count; }
  void setExternalArchiveObject(QXArchive* archive) {
    externalArchive = archive;
    useExternalArchive = archive != nullptr;
  }
  bool isUseExternalArchive() const { return useExternalArchive; }
  QXArchive* getExternalArchive() const { return externalArchive; }
  bool IsSolrIndexDBBackup() const { return solrKind == 1 || solrKind == 2 || solrKind == 3; }

  // --- Operations kept for the host's interface; they have no effect ---
  void ProcessTolvSyncPathMapping(uint64_t) {}
  CWuError FetchIndexInfoForTwinfold(const std::string&, const std::string&, int, int, int64_t, EvEvent&) {
    return CWuError::Success();
  }
  CWuError FetchIndexInfoForTwinfoldV1(const std::string&, const std::string&, int, int, int64_t, EvEvent&) {
    return CWuError::Success();
  }
  CWuError FetchIndexInfoForTwinfoldV2(const std::string&, const std::string&, int, int, int64_t, EvEvent&) {
    return CWuError::Success();
  }
  // Block-level mount maps are not supported here: an errno 95 error.
  CWuError ReadBlockLevelMountMap(const std::string& path);
  void UnmountResource(int) {}
  int ReserveResource() { return 0; }

  // --- Operations with behaviour ---
  // With a subclient and a "-stub" job, reads the subclient's
  // backup-only-archiving property into backupOnlyArchiveCandidate.
  void GetSCProperty();
  // Reads the local client's stub-cache settings (stubCacheEnabled, stubCacheRoot).
  void InitStubCache();
  // In a stub-cache job, deletes the stub-cache file of `path`; failures only log.
  void PurgeFromStubCache(const char* path);
  // In distributed-agent mode only: tells the parent on `fd` that this stream
  // failed, with the same payload as the worker's final stream-failed status
  // (header {-2, 0}, then the owner's totals and, for the file-system
  // application types, the hole size and extent count). A failed write only logs.
  void SendStreamFailure(int fd);
  // Whether the job's backup set has archiving enabled; every failure
  // answers false (a regular backup set).
  bool IsArchiveSet();
  // In a distributed multi-node job whose registry asks for it, records on
  // the job that failed files are stored in the index. The registry is read
  // once per process.
  void SetJobOptionForFailedFiles(int64_t jobId, uint64_t count);
  // Flushes the index connection when the file-count (or, without one, the
  // time) interval has passed. 0 on success or nothing to do (always with
  // Indexing v2); -1 for a null connection or a failed restart update.
  int FlushIndex(IndexingConnection* connection);
  // For a forced full job, writes its reference time as
  // "nForcedFullRefTime_<appId>" in "FileSystemAgent". Success, or error
  // 1627 when the registry write fails.
  CWuError SetForcedFullRefTimeInRegistry();
  // Hands the "sDedupeExcludeExtensions" list (";"-separated) to `file`.
  void LoadDedupeFilters(MerrowFile& file);
  // False for distributed cluster types and multi-node file-system jobs,
  // which do not back up mount points; true otherwise.
  bool NeedMountPoints();
  // The PostgreSQL agent's job error-decision rules over the job's failures
  // file, at the end of a successful job: the decision (10 quit, 2 fail, 1
  // complete with errors, 0 skip; -1 when no rules could be had) and its
  // reason are logged. `completeWithErrors` is set when the decision (or a
  // failed subclient content) means completed with errors.
  int PostgresExitHere(QXJobCtrlClient* jobControl, subclientFiles& files, bool& completeWithErrors);

  // ---- Deleting what an object-store migration job backed up ----
  // Each worker lists the items it backed up in "DeleteTheseFiles_<job
  // id>_<pid>.qxf" of the job's collect directory (DeleteListLine.h); after
  // a successful job the parent merges the lists and removes the items.
  //
  // Appends every non-empty line of `source`, followed by `suffix` and a
  // line feed, to `destination` (created when absent). A missing source is
  // success; otherwise an errno error naming the file that could not be
  // opened, read or written.
  CWuError AppendFile(const std::string& source, const std::string& destination, const std::string& suffix);
  // Merges the workers' lists of `directory` into the final list
  // "DeleteTheseFiles_<job id>.qxf", sorted, unlinking each worker list once
  // it is appended. A final list that exists and is not empty is kept as it
  // is (nothing merged). An error when the directory cannot be listed, a
  // list cannot be appended (what was merged so far stays in the merge
  // file), the sorter's work directory cannot be made or the final list
  // cannot be put in place; a failed sort leaves the list unsorted.
  CWuError MergeAllDeleteTheseFiles(const std::string& directory);
  // Merges the lists (MergeAllDeleteTheseFiles) and removes exactly what
  // the final list names, as what it was listed: files first (never a
  // folder), then folders, deepest first, each only when it is empty. Every
  // item is reached from "/" without following a symbolic link on its path
  // (unlinkat in its opened parent), and an item other than a folder is
  // removed only while its kind, inode, size and modification and change
  // times are still those listed when it was backed up. Items already gone
  // are no failures. A listed folder that still holds something is left in
  // place and counted; a file that changed (or whose line lists no state)
  // and an item behind a symbolic link are left in place, counted, logged
  // and written to the job's results ("<name> Not deleted after backup:
  // <why>"). Success, also without a final list; error 1627 when the list
  // cannot be read or anything listed was left in place. The final list
  // stays, so a second call removes the same items again.
  CWuError DeleteBackedUpFiles(const std::string& directory);

  // Resets the process-wide "registry already read" state of
  // SetJobOptionForFailedFiles. Tests only.
  static void resetForTests();

  // --- Members, in declaration order ---
  std::string archiveFileName = "Not Named";
  bool indexCheckPoint = false;
  bool indexV2Enabled = false;
  std::string idxVQOption;
  bool noSyncLib = false;
  uint64_t totalFiles = 0;
  bool impersonatedJob = false;
  int32_t impersonatedUid = 0;
  bool stubCacheJob = false;
  bool contentFailed = false;
  bool adHocBackup = false;
  bool catalogWithoutPipeline = false;
  int64_t folderCount = 0;
  uint64_t clientIdForJob = 0;
  std::string hadoopURI;
  std::string hadoopUser;
  bool hadoopBackup = false;
  bool hbaseBackup = false;
  bool hbaseSnapBackup = false;
  std::string hbaseBkpRoot;
  bool distributedAgent = false;
  int32_t resourceConsumerId = -1;
  bool greenplum = false;
  int32_t solrKind = 4;  // 1 "-Solr", 2 "-SolrC", 3 "-QxSolr", 4 none
  std::string greenplumTimestamp;
  std::string appIdText;
  int64_t instanceId = 0;
  int64_t creationTime = 0;
  bool multiNodeFS = false;
  bool emgBackup = false;
  bool useCollectFileReader = false;
  boost::shared_ptr<CCollectFileReader> collectFileReader;
  bool glBackup = false;
  bool ibmiVTLBackup = false;
  bool vtlDRBackup = false;
  bool lustreBackup = false;
  int64_t phaseElapsedTime = 0;
  int32_t distributedClusterType = 0;
  bool autoMountRequired = false;
  MerrowBase* owner;
  bool nfsIncrSnapDiff = false;
  bool copyPrevIdxOnFull = false;
  uint64_t totalHoleSize = 0;
  bool tolvSync = false;
  bool backupOnlyArchiveCandidate = false;
  bool blockLevelBackup = false;
  bool useNativeSnap = false;
  bool blockLevelMetadata = false;
  bool endUserErase = false;
  bool stubCacheEnabled = false;
  std::string stubCacheRoot;
  int64_t snapJobReferenceTime = 0;
  bool useSnapRefTimeForVersionGUID = false;
  bool snapDeferredCatalog = false;
  bool cacheDBBackup = false;
  uint64_t indexFlushIntervalFileCount = 50000;
  uint64_t indexFlushIntervalTime = 0;
  uint64_t filesIndexed = 0;
  uint64_t filesIndexedAtLastFlush = 0;
  int64_t lastFlushTime = 0;
  uint64_t totalExtentBackedUpFiles = 0;
  std::map<int, RegularFileCounterInfo_t> regularFileCounters;
  int64_t forcedFullRefTime = 0;
  bool forcedFullJob = false;
  QXArchive* externalArchive = nullptr;
  bool useExternalArchive = false;
  bool externalJobObject = false;
  bool externalJobControl = false;
  IBackupItemCallbackInterface* itemCallback = nullptr;
  DBLogBackupContext* dbLogBackupContext = nullptr;
  int64_t ctimeForArchiveFile = 0;
  bool useCTimeForArchiveFile = false;
  bool errorsTolerated = true;
  // The scan phase put the troubleshooting files into the regular collect
  // files: no worker backs up the job-result files apart.
  bool troubleshootFilesInCollect = false;
  // Stored for the host's interface; nothing in the engine reads them.
  bool skipGetSubClientDir = false;
  bool blockSendVolView = false;
  uint64_t myClientId = 0;
  uint64_t proxyClientId = 0;
};
