#pragma once
// The per-file backup object: one per backup process (worker, single
// process, PostgreSQL worker). It is built on the archive client (or a
// pipelayer), initialised for the job's application, given the job's
// options, and then driven item by item through its virtual operations:
// open the next item its collect file names, fill and send the item's
// header, send its data and its end-of-file record.
//
// Ownership: the object owns its MerrowFilePrivate, its reader context and
// file reader, its name buffer and its dry-run scratch buffer. It does not
// own the transports, the job clients, the results store, the name mapper or
// the content mapper. It is never copied.
//
// Results of the per-item operations: OpenFilesForBackup answers 0 (an item
// is open), 1 (end of the collect file) or 2 (the phase fails); the senders
// answer 0 (sent), 1 (only this item failed) or 2 (the phase fails);
// PopulateHeader and PopulateHeaderEx answer -1 for a failed item. Before the
// phase fails the reason is written into mFailureReason (getFailureReason).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "CollectLine.h"
#include "KXFileHeader.h"
#include "qx/archive.h"
#include "qx/config.h"
#include "qx/error.h"
#include "qx/event.h"
#include "qx/fsread.h"
#include "qx/guidfactory.h"
#include "qx/message.h"
#include "qx/perf.h"
#include "qx/read_stream.h"

class CBag;
class DBLogBackupMetadata;
class DBPathTranslator;
class IndexMetaDataHelper;
class IndexingConnection;
class CFileReader;
class IndexingConnection;
class CFileReaderContext;
class ContentMapper;
class Laptop2JobStatus;
class MerrowFilePrivate;
class OZUNameMapper;
class QXJobClient;
class QXJobCtrlClient;
class QxEvent;
class QxLongPathHandler;
class StoreResults;
struct plfsBackupArgs;
struct browseablePath_t;
namespace IdxMetadata {
class IdxMetaData;
}

// Set for the rest of the process when the object serves a consistency-
// point host: failures-file lines are then not written.
extern bool bFLRNoFail;

class MerrowFile {
 public:
  // One entry of an item's index meta list: a 32-bit meta type id and its
  // value text. The id is held sign-extended in 64 bits (ids above
  // 0x7FFFFFFF read as large 64-bit values in the log); the encoder and the
  // index records take its low 32 bits.
  struct MetaData {
    MetaData() : metaType(0) {}
    MetaData(uint32_t type, const std::string& text)
        : metaType(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(type)))), value(text) {}
    uint32_t id() const { return static_cast<uint32_t>(metaType); }
    uint64_t metaType;
    std::string value;
  };

  // Number of performance counters, and the index of each as the senders,
  // the item openers and the dedupe filter use them.
  enum { kPerfCounterCount = 29 };
  enum PerfCounterIndex {
    PC_NETWORK_BUFFER_ALLOC = 0,
    PC_POSTGRESQL_DUMP = 1,
    PC_CHECK_FILE_HOLE = 2,
    PC_NETWORK_WRITE_BUFFER = 3,
    PC_POSTGRESQL_DUMP_READ = 4,
    PC_NETWORK_WRITE = 5,
    PC_CLOSE_FILE = 6,
    PC_STAT_FILE = 7,
    PC_POPULATE_HEADER = 8,
    PC_SEND_UPD_INDEX = 9,
    PC_SEND_IDX_METADATA = 10,
    PC_OPEN_NEXT_COLLECT = 11,
    PC_OPEN_FILE = 12,
    PC_LOCK_TEST = 13,
    PC_DEDUPE_FILTER = 23,
    PC_OPT_HDR = 28,
  };

  // ---- Construction ----
  // No transport: buffer allocation through this object yields no buffer.
  MerrowFile();
  // On a pipelayer: every buffer goes through it; the event is kept for the
  // data sender and the object is marked a snapshot-restore job. The flag is
  // not used.
  MerrowFile(CPipelayer* pipelayer, QxEvent* event, bool flag);
  // On the archive client; the other pointers are stored as given (any may
  // be null).
  MerrowFile(QXArchive* archive, EvBackupReturn* backupReturn, StoreResults* results,
             QXJobCtrlClient* jobControl);
  MerrowFile(QXArchive* archive, EvBackupReturn* backupReturn, StoreResults* results);
  MerrowFile(QXArchive* archive, EvBackupReturn* backupReturn);
  MerrowFile(const MerrowFile&) = delete;
  MerrowFile& operator=(const MerrowFile&) = delete;

  // ---- Virtual operations, in slot order ----
  virtual ~MerrowFile();
  // Prepares the object for the job's application: registry values, read
  // size, content mapper, client operating-system id, debug mask and the
  // product directories. Flag bit 0x2 skips hard links, the distributed-
  // cluster check and the product directories. `snapBackup` is true for
  // snapshot catalog and backup-copy jobs. Returns 0 in every case.
  virtual int initialize(int flags, bool snapBackup, const unsigned long& hivemarkId,
                         const unsigned long& appId);
  // Opens the next item of the collect stream: 0 item ready, 1 end of the
  // collect file, 2 the phase fails.
  virtual int OpenFilesForBackup(subclientFiles* files, qx::ReadStream& collect, FILE* failures,
                                 bool skipLockTest, std::string text);
  // Fills the current item's header: 0, or -1 for a failed item.
  virtual int PopulateHeader(subclientFiles* files, FILE* failures);
  virtual int PopulateHeaderEx(subclientFiles* files, FILE* failures, bool failedItem, bool report);
  // Returns 0 and writes nothing.
  virtual int AddtoFailurefile(FILE* failures);
  // Senders: 0 sent, 1 this item failed, 2 the phase fails.
  virtual int SendHeader(FILE* failures);
  virtual int ReadAndSendFileData(FILE* failures);
  virtual int SendEndOfFileMessage(int ok);
  virtual int SendDeletedItemHeader(const std::string& path, int kind);
  virtual int SendFilenamesToGUI();
  // The proxy paths of the content mapper's host paths, each with its
  // parent directories, then "/".
  virtual void GetProxyList(std::list<std::string>& out);
  // Database quota hooks of other agents: each answers 0 and changes nothing.
  virtual int CurrentDBUsingQuota();
  virtual double GetDBQuota();
  virtual double GetDBUsage();
  virtual int GetNoteSize();
  virtual int NewDataBase();
  virtual int ProcessingNote();
  // Leaves the buffer unchanged.
  virtual void GetDBShortName(char* name);
  // Fills the collect-path map from a snapshot mapping file through the
  // content mapper; the mapper's answer, or -1 without a mapper.
  virtual int loadProxyMappingFromFile(const std::string& path);
  // Sets the version-GUID seed suffix of the current item.
  virtual void SetAppDefVersionGUIDSeedSuffix();
  // The local path of a collect path through the collect-path map; the path
  // unchanged when no key covers it.
  virtual std::string convertCollectPathToLocalPath(const char* collectPath);

  // ---- Pipeline buffer layer ----
  // Every pipeline buffer goes through these five calls; they talk to the
  // pipelayer when the object was built on one, else to the archive. One
  // buffer is outstanding at a time: allocate, fill, then write or free.
  // In a dry run (isSendingData() false) no call reaches a transport: the
  // buffer handed out is the scratch buffer (grown to the size asked for)
  // and a write answers 0 without sending anything.
  // The data area of a buffer of at least args->size bytes (granted size in
  // ret), or null when the transport has none (also without a transport).
  char* AllocateQXArchiveBuffer(AllocateBufArgs_t* args, AllocateBufRet_t* ret);
  char* AllocateQXArchiveBuffer(unsigned size, unsigned* granted, bool flag);
  // Sends the buffer: 0 when sent; a pipelayer's refusal gives 0x10000001,
  // an archive's own code comes back unchanged; -1 without a transport. In a
  // worker whose parent is gone the archive drops it (qx/write_gate.h).
  int WriteQXArchiveBuffer(unsigned type, unsigned size, _PipelineDataHdr* header);
  int WriteQXArchiveBuffer(WriteBufArgs_t* args, WriteBufRet_t* ret, _PipelineDataHdr* header);
  // Where a stream has no stop check of its own between its buffers (the
  // PostgreSQL dump stream): in a worker whose parent is gone (ParentWatch.h;
  // asked at most once per poll interval, so at once after the process was
  // held) the job may have run again and completed, so the worker sends
  // nothing more: it ends its pipeline without reporting to the job, its
  // archive file marked invalid (QXArchive::abandonPipeline), and ends the
  // process with status 1.
  void endIfParentGone();
  // Gives the outstanding buffer back unsent.
  void FreeQXArchiveBuffer();
  // Why the transport's last failed call failed, for the log line that
  // reports it (a full disk, a read-only archive folder, a refusal);
  // "no transport" without one, "cause unknown" when it recorded none.
  std::string pipelineFailureCause() const;
  // Data is sent unless the marker kDoNotSendMarker counts (qx::markerPresent;
  // tested once, at construction); in a dry run buffers are filled in
  // mScratchBuffer.
  static constexpr const char* kDoNotSendMarker = "/tmp/QX.merrow.do.not.send";
  void initSendFlag();
  // Whether buffers go to the pipeline (false in a dry run).
  bool isSendingData() const { return mSendData; }
  // The dry-run scratch buffer (null unless dry run) and its size, which is
  // never below the read size: a sender never writes more than this.
  char* getScratchBuffer() const { return mScratchBuffer; }
  size_t getScratchBufferSize() const { return mScratchBufferSize; }
  // Logs the item and byte totals (and holes for file-system types).
  void dumpStats();
  void initPerfCounters(EvEvent* event);
  int ResetPerfCounters(const char* label);
  int StopPerfCounters(const char* label);
  // Reports the counters to the job manager through `manager`.
  void OnUpdatePerfCounter(void* manager);
  // Writes a type-3 message with the text to the parent. Returns the last
  // write's result; 0 without writing when the parent is gone.
  int sendMsg2Parent(char* text);

  // ---- Item streaming besides the virtual senders ----
  // Optional headers the host program places into the current item's
  // stream. allocOptHeader begins one: on entry *size is the payload size
  // wanted; it returns the payload area (behind the 16-byte prefix) with
  // the usable payload size in *size, or null when no buffer can be had.
  // sendOptHeader sends it as PL_FS_OPT_HDR with `length` payload bytes:
  // false, with the buffer given back, when none was begun, when `length`
  // exceeds the usable size, or when the write fails. sendOptHeader4 sends
  // one NUL-terminated text as PL_FS_OPT_HDR4; false when it cannot.
  char* allocOptHeader(unsigned type, unsigned* size);
  bool sendOptHeader(unsigned length);
  bool sendOptHeader4(char* text);
  // The end record of the current item (PL_FS_EOF when ok is 1, else
  // PL_FS_EOF_FAILED) and what follows it (failed-item resend, early-stub
  // lists, the archive-and-delete list), without the failed-item
  // information. 0 done, 1 no buffer (nothing sent), 2 the phase fails.
  int SendEndOfFileMessageInternal(int ok);
  // Writes one line and a line feed to the failures file. Does nothing (0)
  // while the job-results files are backed up and in file-level-restore
  // no-fail mode; otherwise marks that a failure was offered (getFailuresFlag)
  // and writes when a file is given. 0 written or nothing to do, 1 write
  // error (logged).
  int write_to_file(const char* line, FILE* failures);
  // Closes the item in the reader (a symbolic link is left as it is), after
  // putting its access time back from the header when the job asks for it:
  // through the descriptor that read it, and as the item's owner when the
  // process may not. The modification time is never put back.
  void CloseFileAndResetATime();

  // ---- Options ----
  void setErrorsTolerated(bool value) { mErrorsTolerated = value; }
  bool errorsTolerated() const { return mErrorsTolerated; }
  void setJobObject(QXJobClient* job) { mJobObject = job; }
  bool isJobObjectSet() const { return mJobObject != nullptr; }
  char* getFailureReason() { return mFailureReason; }
  KXFileHeader& getFileHeader() { return fileHeader; }
  void SetSILOJobFlag(bool value) { mSiloJob = value; }
  void SetTurboMode(bool value) { mTurboMode = value; }
  bool IsTurboMode() const { return mTurboMode; }
  void SetDoNotCreateStub(bool value) { mDoNotCreateStub = value; }
  void SetAppTypeID(unsigned int id) { mAppTypeId = id; }
  unsigned int GetAppTypeId() const { return mAppTypeId; }
  void SetCurrentAFileNumber(uint64_t number) { mCurrentAFileNumber = number; }
  void SetHivemarkGUID(const std::string& guid) { mHivemarkGUID = guid; }
  void SetjobID(int64_t jobId) { mJobId = jobId; }
  void SetHivemarkNumber(int number) { mHivemarkNumber = number; }
  int GetHivemarkNumber() const { return mHivemarkNumber; }
  void SetSubClientInfo(subclientFiles* files) { mSubClientInfo = files; }
  void SetIncrImageMode(bool value) { mIncrImageMode = value; }
  void settoCollect(bool value) { mToCollect = value; }
  void SetStubCandidateCollect(const std::string& path, FILE* file) {
    mStubCandidatePath = path;
    mStubCandidateFile = file;
  }
  void SetEarlyStubBackup(bool value) { mEarlyStubBackup = value; }
  void setCatalogBackup(bool value) { mCatalogBackup = value; }
  void setMove2TapeBackup(bool value) { mMove2TapeBackup = value; }
  void SetDBArchiveFlag(bool value) { mDBArchive = value; }
  bool GetDBArchiveFlag() const { return mDBArchive; }
  void disableHardLinks() { bHardLinkFeatureSupported = false; }
  void enableHardLinks() { bHardLinkFeatureSupported = true; }
  void setPerf(Pacegauge* perf) {
    mPerf = perf;
    mPerfEnabled = true;
  }
  void SetDocumentumSAName(const std::string& name) { m_CurrentSAName = name; }
  void SetAppType(unsigned long appType);
  void SetAppTypeGUID(const std::string& guid);
  const std::string& GetAppTypeGUID() const { return mAppTypeGUID; }
  void SetBackupSCFilesFlag(bool value);
  void SetBkpArgsPtr(plfsBackupArgs* args);
  void SetBackupSetGuid(const std::string& guid);
  void SetVMGUID(const std::string& guid);
  void SetVMDiskName(const std::string& name);
  void SetVMDirectory(const std::string& directory);
  void SetNFSIncrSnapDiff(bool value);
  void SetSnapDeferredCatalog(bool value);
  void SetCacheDBBackup(bool value);
  void SetSnapJobReferenceTime(uint64_t time);
  void SetUseSnapRefTimeForVersionGUID(bool value);
  bool IsFBR() const;
  void setFBR(bool value);
  void SetIndexV2Enabled(bool value);
  void SetNewScanEnabled(bool value);
  bool IsTolvSync() const;
  void SetTolvSync(bool value);
  bool IsLaptopBackup() const;
  void SetLaptopBackupOption(bool value);
  void setUseNativeSnap(bool value);
  bool getUseNativeSnap() const;
  void setBlockLevel(bool value);
  bool getBlockLevel() const;
  bool IsProgressBySize() const;
  void SetJobProgressType(bool bySize);
  // Keeps a pointer to the process's laptop job status (not owned).
  void SetLaptop2(Laptop2JobStatus& status);
  void SetClientName(const std::string& name);
  void setDBLogBackupSweep();
  void setIndexCheckPoint(bool value);
  bool isIndexCheckPoint() const;
  void setIndexLogBackup(bool value);
  bool isIndexLogBackup() const;
  void setCollectFileMap(const std::map<int, int>& map);
  void setBlockMountMap(const std::map<std::string, uint64_t>& map);
  void setTotalBackupSize(int64_t size);
  void SetDDBSubclientBackupMode(bool value);
  void SetCollectFileReader(const boost::shared_ptr<CCollectFileReader>& reader);
  void SetDMCMode(bool value);
  void SetDistributedFSBackup(bool value);
  void SetCurrentCollectId(int id);
  void SetExtensionsTobeFilteredFromDedupe(const std::list<std::string>& extensions);
  // Application settings of the worker. Greenplum (true): named pipes are
  // read as data and per-item open errors fail the backup (errors no longer
  // tolerated). The Solr database type is kept in 32 bits (1 to 3: a Solr
  // index database). The Lustre flag and the cluster type go to the reader
  // context; the cluster type's file-system type is kept for share mounting.
  void SetGreenPlumOZU(bool value);
  void SetSolrBackupDBType(unsigned long type);
  void SetLustreBackup(bool value);
  void SetDistributedAppsClusterType(int type);
  void SetClientID(uint64_t id);

  const char* getSymLinkContent() const;
  const std::string& GetMappedName() const { return _mapped_name; }
  std::string GetActualPath();
  const std::string& printName() const { return _print_name; }
  boost::shared_ptr<CFileReaderContext> GetFileReaderContext() const { return mReaderContext; }
  bool getFailuresFlag() const { return mFailuresFlag; }
  // Stores the current item's failure code and text (printf format; at most
  // 2047 characters kept), replacing any earlier ones.
  void setFailureReason(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Reads the job option bag: "ObjectStoreMigration", "GeoLocation",
  // "AutoMountRequired", "SendEndUserAccessInfo"; an absent key keeps the
  // default.
  void SetConfiguration(boost::shared_ptr<CBag> bag);
  // Opens (created or truncated) "DeleteTheseFiles_<job id>_<pid>.qxf" in
  // `directory` as this process's delete-after-backup list. Success, or the
  // errno error "open(<path>) failed".
  CWuError OpenFilesToDeleteAfterBackupFile(const std::string& directory);
  // Closes the list when open.
  void CloseFilesToDeleteAfterBackupFile();
  // Appends the item to the open delete list (encodeDeleteListLine): a
  // folder by its path, any other item with what it was when backed up (its
  // stat when opened; after the backup put its times back, the times it was
  // left with). 0 on success; -1 when no list is open or the write failed.
  int AddToFilesToDeleteAfterBackup(const std::string& path, bool folder);
  // Reads the cache-database resource file. Success or an error naming it.
  CWuError LoadCacheDBLogicalMapping(std::string& path);
  // True when the current item's sub-store differs from the previous one
  // (both not 0); the previous id goes to `previousId`.
  bool IsFileFromNewSubStore(unsigned long& previousId);
  bool IsACLCollectionEnabled() const;
  // Sends the current item's access list (of _mapped_name) as one index-
  // metadata buffer (type 0x9F). True with err 0 when sent; true with err 22
  // when access lists are not supported (nothing sent). False when the list
  // cannot be read (err = the helper's errno), or when no buffer can be had,
  // filled or written (err 22; for fill and write failures the item's
  // failure reason is set); a buffer that was not sent is given back.
  bool SendEndUserAccessInfo(int& err);
  bool IsNtfsAclSupported(const std::string&) { return false; }
  // Sends the current object-server document's identity, read from the name
  // mapper (an OBJServerOZUNameMapper): one index-metadata buffer (0x9F)
  // with its version text and document GUID when either is set, then its
  // optional metadata text with the terminating zero as consecutive 0x122
  // buffers, each as large as the pipeline grants. True when everything was
  // sent (also when there was nothing to send). False at the first failure,
  // with what was already sent left sent: no object-server mapper, no
  // buffer, a buffer granted smaller than needed, a failed encoding, or a
  // failed write (which also sets the failure reason "pipeline error during
  // send buffer %d"); a buffer not sent is given back.
  bool sendObjSrvMetaData();
  // The snapshot source mount path that is served as a pseudo item before
  // the collect file; an empty path reads the collect file at once.
  void setPrepareMountPoint(const std::string& mountPath);
  bool isShouldSendMountPoint(const std::string& sourcePath);
  void ResetAppDefVersionGUIDSeedSuffix();
  // Returns 0 and does nothing.
  int SendIndexHeader(boost::shared_ptr<CCollectFileReader> reader, FILE* failures);
  // No item is refused here: 0.
  int DontBackup() { return 0; }
  bool isBlockLevelPath(const std::string&) { return false; }
  // Returns 1 and changes nothing.
  int UpdateSubClientPropRefTimes(std::string&, std::string&, std::string&, std::string&) { return 1; }
  // Empties the SILO batch and resets the current and next records.
  void InitSILOvars();
  void GetCurrSiloPath(SiloPathStruct& out) const { out = mCurrSiloPath; }

  // ---- Name mapping and proxy paths ----
  void setFNameMapper(OZUNameMapper* mapper) { mNameMapper = mapper; }
  OZUNameMapper* getFNameMapper() const { return mNameMapper; }
  bool setupProxyHost(char* path, int value, bool flag, const char* text,
                      const unsigned long& hivemarkId, const unsigned long& appId);
  bool InitFLRHost(char* hostPath);
  int GetRawDeviceProxyList(std::list<std::string>* list);
  int loadNativeSnapProxyMappingFromFile(const std::string&) { return 0; }
  int generateProxyPathList(unsigned long, int) { return 0; }
  int PopulateMountDetails() { return 0; }

  // ---- Collect lines ----
  // The readers of CollectLine.h over this object's raw-device mark, SILO
  // batch and markers: the stream and collect-file-reader variants answer
  // 1 a line, 0 the end, a negative code for a read error (never taken for
  // the end); the FILE* variants 1 or 0 (a refused line is skipped).
  int GetLine(qx::ReadStream& collect, std::string& line);
  int GetLine(FILE* file, char* buffer, int size);
  int GetLine(FILE* file, char* buffer);
  int GetLine(boost::shared_ptr<CCollectFileReader> reader, std::string& line);
  int SiloGetLine(qx::ReadStream& collect, std::string& line);
  int RemoveStartCharactersFromCollectLine(qx::ReadStream& collect, std::string& line, bool* pipe);
  int ParseSILOPath(char* text, SiloPathStruct& record);
  int ProcessCollectEntry(std::string& entry);
  // The name, unchanged, in the object's reusable name buffer (valid until
  // the next call): what headers and index records carry. A line of the
  // job's lists escapes it with EscapeListName. Throws QxException when no
  // buffer can be had.
  char* escapeFileName(const char* name);
  bool IsLongPath();
  void ConvertToHosPath(std::string& path);
  // The volume-path line of a SILO job: a directory header, then its end of
  // file, for the current record's volume path. 1 when all was sent, else 0.
  int HandleSILOParentPath();
  int PopulateSILOParentHeader();

  // ---- Item opening, failed and deleted items ----
  // Opens the next item of the worker's collect stream (the virtual
  // OpenFilesForBackup passes no indexing connection). Reads collect lines
  // until one yields an item that is stat'ed and, for regular files, raw
  // devices and allowed FIFOs, opened through the file reader; instruction
  // lines, application lines and deleted entries are handled on the way.
  // Items that cannot be read are recorded (failures file, results file,
  // failed-item record through `index` in snapshot catalog jobs) and, when
  // the job tolerates errors, passed over. When mToCollect is false the
  // items are pseudo items (consistency-point item, snapshot source mount
  // path, mount points and their ancestors) instead of collect lines; `item`
  // is the consistency-point item's name.
  // Returns 0 with the item ready (header name and collect offset, stat
  // data, names, open reader), 1 at the end of the collect file or of the
  // pseudo items, 2 when the phase fails (mFailureReason, and for item
  // errors a pending cause, set). A deleted entry whose record cannot be
  // sent ends the call with the sender's answer.
  int OpenFilesForBackup(subclientFiles* files, qx::ReadStream& collect, FILE* failures, IndexingConnection* index,
                         bool skipLockTest, std::string item);
  // Opens the next item through the collect-file reader (reader mode:
  // object-store migration and Solr index database jobs). The reader says
  // what each line names: a deleted or recursively deleted entry goes out as
  // a header-only record (the root "/" is passed over) and the next line is
  // read; any other entry is stat'ed under its own name (no name mapping),
  // a regular file or raw device is opened (and lock-tested unless
  // `skipLockTest`), a directory is tested with opendir, anything else is
  // ready without a reader. With mToCollect false the one item is the
  // snapshot source mount path, served once; after it (or without one) the
  // answer is 1. Items that cannot be read follow the stream opener's
  // policy (recorded and passed over while errors are tolerated), except in
  // an object-store migration job, which answers 2 at once. A read error
  // answers 2 with a failure reason. Returns 0 item ready, 1 end of the
  // collect file, 2 the phase fails.
  int OpenFilesForBackup(subclientFiles* files, boost::shared_ptr<CCollectFileReader> reader, FILE* failures,
                         bool skipLockTest);
  // Sends the failed-item record of the current item (header when not yet
  // sent, index metadata with its failure code and text, failed end of
  // file), to `connection` in snapshot catalog jobs and into the pipeline
  // otherwise. `report` is the error filter's verdict for the failure: a
  // record sent after the item's header with `report` false is sent again,
  // whole, after the item's end of file. Success when nothing needs sending
  // (dry run, failed items not indexed for this job); otherwise an error
  // saying which step failed. Never stops the collect file.
  CWuError sendFailedFileInfo(bool report, IndexingConnection* connection);
  // Sends a header-only record (deleted item kinds 1, 2 and 5, browse item
  // kind 8) for `path`: to `connection` when given, else into the pipeline
  // followed by a successful end of file. `browse` (browse items) gives the
  // record's size and name. Returns 0 sent, 1 refused (the path "/"), 2 when
  // it could not be sent.
  int SendDeletedItemHeader(const std::string& path, int kind, IndexingConnection* connection);
  int SendDeletedItemHeader(const std::string& path, int kind, IndexingConnection* connection,
                            browseablePath_t* browse);
  // True when the object serves a snapshot restore (built on a pipelayer).
  bool isSnapRetoreJob() const;
  // Sync backups: the host's map from collect paths to local paths, for
  // convertCollectPathToLocalPath and the sync-drive folder test.
  void LoadTolvSyncPathMapping(const std::map<std::string, std::string>& mapping);

  // ---- Operations of the item senders, the index code and early-stub
  // lines that item opening calls ----
  // Checks one early-stub collect line (ten ','-separated fields, '"'
  // quotes and '\\' escapes: three scan values, the backed-up size, the
  // file name, an unused field, the metadata GUID, the scan's inode or
  // "-1", the scan time, the status) against the file on disk. `fileName`
  // gets field 5 whenever the line has ten fields. Returns 0 when the file
  // may be stubbed now (`stubData` then holds its 4096 bytes of stub data),
  // 1 to back it up as data (never backed up, or changed in time or size
  // since the scan), 2 to leave it out of this pass ("DO_NOT_STUB_FILE", the
  // file gone, its inode changed, or its stub data not built; the last
  // three also write "<file> Stubbing: stubbing skipped, reason='<why>'" to
  // the results file), -1 for a malformed line or a never-backed-up file
  // that is gone. Only result 0 fills `stubData`.
  int CheckEarlyStubCollectLine(const std::string& entry, std::string& fileName, std::vector<char>& stubData);

  // ---- Index metadata, file-level properties and failed items ----
  // Sends the current item's index metadata: its access list (when the job
  // asks for it), its file-set record, then its meta list
  // (FillMetaTypeValueVectors). With a connection every entry goes to the
  // index as one record, and for a mount path of a snapshot catalog job a
  // snapshot mount record follows; without one the whole list goes into
  // one pipeline buffer of type 0x9F, followed by the item's relationship
  // records over a connection of their own.
  // Returns 0 when everything was sent or there was nothing to send (a
  // hard-link reference file in turbo mode, an empty meta list); 1 when
  // only this item failed (access list not sent, list not encodable); 2
  // when the phase fails (a record not sent, no
  // pipeline buffer, a failed pipeline write, the snapshot mapper missing,
  // a relationship record not sent). It never sends an end-of-item record:
  // on 1 and 2 the item's header, when it went out, still needs its failed
  // end record (SendEndOfFileMessage(0)) before the caller moves on or
  // fails the phase. On 1 and 2 the failure text is in getFailureReason();
  // a buffer that was not sent has been given back. `failures` may be null.
  int PrepareAndSendMetaData(FILE* failures, int backupType, bool nfsIncrSnapDiff,
                             IndexingConnection* connection);
  // The same with backup type 0 and no NFS snapshot difference.
  int PrepareAndSendMetaData(FILE* failures, IndexingConnection* connection);
  // Appends the current item's (meta type, value) entries to `out` in the
  // order the index expects them (the caller passes an empty list).
  // `isStub` is the reader's stub answer for the item; `skipStubGuid`
  // suppresses the stub GUID (deleted items, alien stubs); `backupType` is
  // the job's backup type (1 full); `nfsIncrSnapDiff` is set by the catalog
  // pass of an NFS snapshot-difference backup. A GUID that the item
  // requires but does not have, or a backup type that cannot be encoded,
  // ends the process with exit status 5 once it is logged.
  void FillMetaTypeValueVectors(std::list<MetaData>& out, bool isStub, bool skipStubGuid, int backupType,
                                bool nfsIncrSnapDiff);
  // Bytes the encoder needs for every entry of the list.
  unsigned GetMetaBuffSize(IndexMetaDataHelper& helper, const std::list<MetaData>& list);
  // Encodes the list into `buffer` (`bufferSize` bytes), entry after entry,
  // each but the last marked as followed by more. 0, or the encoder's first
  // non-zero answer.
  int FillBufferFromVectors(IndexMetaDataHelper& helper, char* buffer, const std::list<MetaData>& list,
                            unsigned bufferSize);
  // Sends the item's file-level properties (owner, times, mode, extension,
  // containing mount directory, stub and hole flags, size on disk) as one
  // 0x9F buffer. True when written; false on any failure (logged; a write
  // failure also sets the item's failure reason). The mount directories and
  // their block sizes are read once per process.
  bool SendFLAProps();
  // Fills the file-level properties of the current item into `message`;
  // `isStub` and `holes` are the reader's answers for the item. False when
  // a record cannot be made in the message.
  bool FillFLAMessage(IdxMetadata::IdxMetaData& message, bool isStub, bool holes);
  // Sends one property: the zero-terminated text `value` (at most 4095
  // bytes) under meta type `kind` (low 32 bits), as its own 0x9F buffer.
  // `length` is not used. False, with nothing sent, for a kind of 0, a null
  // or longer value, or when no buffer can be had, filled or written.
  bool SendFLAIndexingMetaDataProp(long kind, void* value, int length);
  // Whether failed items are recorded in the index: decided from the
  // registry and the job on the first call in the process, then fixed.
  bool UseIndexForFailedFiles();
  // Fills the failed-item records of the current item into `message`: the
  // failure code and text, the object, parent, version and component GUIDs
  // (the component GUID of "/" when the item has none). Success, or an
  // error naming the record or GUID that could not be had; the message may
  // then hold part of the records and is to be discarded.
  CWuError FillIndexMetaData(IdxMetadata::IdxMetaData& message);
  // Forgets the process-wide mount directories, block sizes and owner
  // names of the file-level properties. Tests only.
  static void resetFLAStateForTests();
  // Forgets the process's decision of UseIndexForFailedFiles. Tests only.
  static void resetFailedFilesDecisionForTests();

  // ---- HBase and Hadoop items ----
  // Per-job settings. A Hadoop backup reads its items with the Hadoop
  // reader (reader type 1); the REST utility port is only kept. An HBase
  // backup publishes every item under its namespace and table (header
  // population); a snapshot backup takes them from the item's snapshot
  // collect line. The backup root is kept without a trailing "/", and its
  // root level is its number of components.
  void SetHadoopBackup(bool value);
  void SetHadoopRestUtilPort(uint32_t port);
  void SetHBaseBackup(bool value);
  void SetHBaseSnapBackup(bool value);
  void SetHBaseBkpRoot(const std::string& root);
  // Outside snapshot backups: the namespace and table of the item at `path`
  // from the first component below the backup root ("<namespace>~<table>");
  // both empty when that component has no "~" or the path has none.
  void GetHBaseItemAttrs(const std::string& path);
  // Classifies the current item (by its regular-file and directory flags):
  // its HBase file type (namespace, table, file, directory; none for any
  // other kind of item) and whether it is hidden in browse.
  void GetHBaseItemType(const std::string& path, IdxMetadata::HBaseFileType& type, bool& hidden);
  // The name under which the item is recorded: below "/<namespace>/<table>",
  // a snapshot's files under the snapshot's folder (or "~INCREMENTAL~").
  // Empty, with the error "HBase: Unhandled Item path[...]" logged, for an
  // item that cannot be classified or that lies outside its snapshot's base.
  std::string PrepareHBaseItemPath(const std::string& path);

  // ---- Application metadata sent on its own ----
  // Sends the current item's file-set record (the reader's file-set name) as
  // one 0x9F buffer. Failures are logged (a failed write also sets the
  // item's failure reason); the item goes on.
  void SendFileSetInfo();
  // Writes `message` as one 0x9F buffer. 0 written; -1 when it cannot be
  // encoded, encodes to nothing, or no buffer can be had, filled or written
  // (a buffer not sent is given back; a failed write sets the item's
  // failure reason).
  int sendIndexingMetadata(IdxMetadata::IdxMetaData& message);

  // ---- Database items ----
  // Records in the database-snapshot mapper's path translator that the
  // current archive file holds the item named in the header. The argument
  // is not used. The translator's answer (0 recorded); -1 when the object's
  // content mapper is not a database-snapshot mapper with a translator.
  int UpdateSybaseCatalog(DBPathTranslator* unused);
  // The metadata object of a database log backup read from the collect
  // file; null when there is none. Owned by this object.
  DBLogBackupMetadata* getDBLogBackupMetadataObjectPtr();

  // Process totals kept by the data sender and logged by dumpStats.
  static uint64_t globalTotalReadSize;
  static uint64_t globalTotalHoleSize;
  static uint64_t globalTotalExtentBackedUpFiles;
  // Names of the performance counters, by index (exact texts).
  static const char* const debug_strings[kPerfCounterCount];

  // ---- Members, in declaration order ----
  bool mProxyHostEnabled;
  bool mFLRHostEnabled;
  bool mBackupSCFiles;
  ContentMapper* mContentMapper;
  // Failed files, failed directories, items whose data sending began.
  uint64_t mItemCounters[3];
  std::map<int, mntfs_ent*> mMountDetails;
  bool mBackupMountPoints;
  int32_t mMountPointIndex;
  uint32_t mMountPointState;
  std::list<std::string> mPathList;
  uint64_t mFileCount;
  uint64_t mByteCount;
  int32_t mParentPid;
  int32_t mParentFd;
  bool mResetATime;
  bool mStarFlags[3];
  boost::shared_ptr<CFileReader> mFileReader;
  boost::shared_ptr<CFileReaderContext> mReaderContext;
  KXFileHeader fileHeader;
  std::string mSymLinkTarget;
  KXFileHeader mNetFileHeader;
  uint16_t fTypeMask;
  uint16_t fTypeRegular;
  uint16_t fTypeDirectory;
  uint16_t fTypeSymlink;
  uint16_t fTypeBlockDevice;
  uint16_t fTypeCharDevice;
  int32_t mRawDevice;
  struct stat _statResults;
  uint32_t mClientOSId;
  bool mFailuresFlag;
  QXArchive* mArchive;
  EvBackupReturn* mBackupReturn;
  StoreResults* mStoreResults;
  QXJobCtrlClient* mJobCtrlClient;
  QXJobClient* mJobObject;
  void* mOptHeader;
  subclientFiles* mSubClientInfo;
  bool mSendData;
  bool mErrorsTolerated;
  char* mScratchBuffer;
  EvEvent mEvent;
  Pacegauge* mPerf;
  bool mPerfEnabled;
  char mFailureReason[1024];
  char* mNameBuffer;
  int32_t mNameBufferSize;
  bool mUseMTime;
  bool mLogBackupFiles;
  OZUNameMapper* mNameMapper;
  std::string _mapped_name;
  std::string _print_name;
  bool mNameMapped;
  bool mDashLine;
  PerfCounter mCounters;
  MerrowFilePrivate* mPrivate;
  CPipelayer* mPipelayer;
  bool mSiloJob;
  std::list<SiloPathStruct> mSiloPaths;
  SiloPathStruct mCurrSiloPath;
  SiloPathStruct mNextSiloPath;
  bool bHardLinkFeatureSupported;
  std::string mActualPath;
  bool _hardLinkColEntry;
  bool bHardLinkFeatureEnablePerFile;
  bool _hardLinkColEntryForPhonyDir;
  std::string mHLGroupPath;
  bool mHLDataSent;
  std::string mHLHeadName;
  std::string mHLRealName;
  uint64_t m_ReadBufSizeFromSubclient;
  uint64_t m_appType;
  std::string m_CurrentSAName;
  bool mTurboMode;
  bool mDoNotCreateStub;
  uint32_t mAppTypeId;
  std::string mAppTypeGUID;
  uint64_t mCurrentAFileNumber;
  std::string mHivemarkGUID;
  int64_t mJobId;
  int32_t mHivemarkNumber;
  bool mIncrImageMode;
  bool mCatalogBackup;
  bool mMove2TapeBackup;
  std::map<std::string, std::string> mCollectPathMap;
  bool mToCollect;
  bool mEarlyStubBackup;
  std::string mStubCandidatePath;
  FILE* mStubCandidateFile;
  std::string mStubCandidateLine;
  bool m_headerSent;
  std::string mFailureText;
  uint32_t mFailureCode;
  QxLongPathHandler* mLongPathHandler;
  bool mSupportLongPath;
  bool mDBArchive;
  // Size of mScratchBuffer in bytes (0 when there is none).
  size_t mScratchBufferSize;
  // GUIDs standing in for long names, and fresh GUIDs for turbo-mode items.
  CGuidFactory mGuidFactory;
  // The item's name as the proxy host sees it (set by header population).
  std::string mProxyName;
  // The end-of-item text (mHLHeadName) is a phony name still to be sent.
  bool mPhonyNamePending;
  // Usable payload bytes of the optional header begun by allocOptHeader.
  uint32_t mOptHeaderSize;

 private:
  // Sets every member to its default, decides the dry run, registers the
  // counters, and creates the private part. Called by every constructor
  // before it stores its arguments.
  void initToDefault();
  // What the index senders ask of the current item's file reader: whether
  // it is a migrated stub, whether the reader context is in turbo mode for
  // it, whether holes were found in it, the GUID and application GUID
  // recorded in a stub, the owner names of a Hadoop item; and sending its
  // file-set record when the reader marked it as one.
  bool readerReportsStub() const;
  bool readerInTurboMode() const;
  bool readerFoundHoles() const;
  std::string readerStubGUID() const;
  std::string readerAppGUIDFromStub() const;
  std::string readerUserName() const;
  std::string readerGroupName() const;
  void sendReaderFileSet();
  // Steps of PrepareAndSendMetaData, each answering as it does: the meta
  // list as index records, the meta list as one 0x9F buffer (then the
  // relationship records), the snapshot mount record of a mount path, and
  // the relationship records over a connection of their own.
  int sendMetaListToIndex(FILE* failures, const std::list<MetaData>& list, IndexingConnection* connection);
  int sendMetaListInBand(FILE* failures, const std::list<MetaData>& list);
  int sendSnapMountRecord(FILE* failures, IndexingConnection* connection);
  int sendRelationshipRecords();
  // Encodes `message` into one 0x9F buffer and writes it. False, with the
  // buffer given back, when it cannot be encoded, had or written; a write
  // failure also sets the item's failure reason.
  bool sendIndexMessageBuffer(IndexMetaDataHelper& helper, const CNMessageBase& message);
  // Makes the dry-run scratch buffer fit the current read size.
  void sizeScratchBuffer();
  // Grows the scratch buffer to at least `wanted` bytes; false (buffer as
  // it was) when no memory can be had.
  bool growScratchBuffer(size_t wanted);
  // The scratch buffer as a dry run's pipeline buffer of at least `size`
  // bytes (its whole size in *granted), or null when it cannot be had.
  char* dryRunBuffer(unsigned size, unsigned* granted);
};

// File-level-restore no-fail mode: while set, items send no data and
// nothing is written to the failures file.
extern bool bFLRNoFail;

// Display name of a distributed-applications cluster type; sets `fsType` to
// the file-system type name for types that have one and clears it
// otherwise. "Unknown" for an unknown type.
std::string DistributedAppsClusterTypeName(int type, std::string& fsType);

// Product directories: the log directory (and its real path), the job-
// results directory, the installation directory, the index cache and the
// registry directory. initvorlandirs fills those the platform can name.
void initvorlandirs();
// 1 when the path lies in the log directory (or its real path), else 0.
// Directories match at path-component boundaries: "/opt/x" covers
// "/opt/x" and "/opt/x/y", never "/opt/xy". A directory that could not be
// named matches nothing.
int isvorlanLogFile(const char* path);
// 1 when the path lies in any product directory, else 0 (same matching).
int isvorlanFile(const char* path);
// The job-results directory named by initvorlandirs ("" when it could not
// be named).
const std::string& vorlanJobResultsDirectory();
// Forgets the product directories named so far. Tests only.
void resetVorlanDirsForTests();

// The system's text for an error number, or "unknown error".
const char* myStrError(int errnum);
// Value of the decimal digits at the start of the text (0 for none; no sign,
// no blanks, no overflow check).
uint64_t my_atoull(const char* text);
// True when the first string is longer than the second (sorting with it
// puts the longest first).
bool less_than_str(std::string a, std::string b);
// Stores in *out a new NUL-terminated copy of `length` bytes of `source`
// (malloc; the caller frees it), null when out of memory.
void AllocAndSet(char** out, char* source, size_t length);

// Releases the data sender's process-wide aligned read buffer (used for
// direct-I/O and raw-device reads); the next such read makes a new one.
void ReleaseAlignedReadBuffer();

// File-level-restore no-fail mode: set by item opening for a file-level-
// restore host without path information. While it is set items send no data
// and nothing is written to the failures file. Process-wide.
extern bool bFLRNoFail;
