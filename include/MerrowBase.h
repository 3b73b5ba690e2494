#pragma once
// The job driver: one object per backup process. The host builds it, calls
// ParseArgs with the process's command line and then one of the three modes
// (parent, child or self). Everything the process knows about its job lives
// here: the parsed backup arguments, the process role, the job-manager and
// archive clients, a parent's worker bookkeeping, the collect-file and
// restart-file names, and the owned companion MerrowUNIX.
//
// Ownership: the job driver owns unixCompanion, snapMapBuffer and
// dbPathTranslator, and jobObject and jobControl unless they were handed in
// (setJobObject, setJobControl). It never frees archive, arbitrator,
// network, merrowfile or buResults: every mode ends in process exit.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "ChildInfo.h"
#include "ChildMsg.h"
#include "CollectStream.h"
#include "HLColStatus.h"
#include "InitArgs.h"
#include "MerrowUNIX.h"
#include "RestartInfo.h"
#include "plfsBackupArgs.h"
#include "qx/archive.h"
#include "qx/config.h"
#include "qx/error.h"
#include "qx/event.h"
#include "qx/jobmgr.h"
#include "qx/message.h"
#include "qx/perf.h"
#include "qx/read_stream.h"
#include "qx/snapshot.h"

class MerrowFile;
class CCollectFileArbitrator;
class CQxNetwork;
class OzuSnapUtil;
class DBPathTranslator;
class EvJobReturnData;
class IBackupItemCallbackInterface;
class DBLogBackupContext;
class Laptop2JobStatus;
class OZUNameMapper;
class IndexingConnection;

// Process-wide results file of the job (null until opened).
extern FILE* fResults;
// The job's client has laptop (personal workstation) support.
extern bool isLaptopEnabled;
// "-hloff" and "-hlon" of the command line.
extern bool hardLinkOff;
extern bool hardLinkEnable;
// The process's laptop job-status reporter.
extern Laptop2JobStatus laptop2;

// Entry of the volume-snapshot library: operation 0 takes the snapshots of
// every entry of the list and fills its records (non-zero means success);
// operation 1 releases the snapshots the list names.
typedef int (*SnapLibEntry_t)(int operation, qx_subclient_contentlist* list);

class MerrowBase : public CUpdatePerfCounter {
 public:
  MerrowBase();
  // Not virtual: the host destroys the job driver through its own type.
  ~MerrowBase();
  MerrowBase(const MerrowBase&) = delete;
  MerrowBase& operator=(const MerrowBase&) = delete;

  // ---- Virtual operations, in slot order ----
  // Hands the archive layer's counters to the per-file object.
  void OnUpdatePerfCounter(void* counters) override;
  // Prepares the process for its job (job manager, archive, subclient files).
  // Returns 0 on success, 1 on failure. The one-argument-pair form attaches to
  // the job manager; with initJobManager false (or job id 0) it does not.
  virtual int Initialize(initArgs_t* args, initRet_t* ret);
  virtual int Initialize(initArgs_t* args, initRet_t* ret, bool initJobManager);
  // Closes the process's files (collect file, failures file, results file,
  // progress reporting) and its archive file and pipeline; the parent or
  // single process also merges and sorts the failures file, a worker or
  // single process reports its failed-item counts. `status` is only the
  // success flag of the laptop report (0 success). Returns the result of
  // ClosePipeLine: 0 when all went well.
  virtual int Close(int status);
  // The backup work of a worker (its assigned collect files, or with
  // scFiles the job-result files) or of the single process (its own collect
  // file when collectFile is null): prepares the run and runs the per-item
  // loop or, for a catalog job, the catalog pass. 0 success, 1 failure, -1 a
  // set-up step failed, 2 an item's archive-file offset could not be had or
  // recorded.
  virtual int DoBackup(const char* collectFile, bool scFiles);
  // The one end of every process: closes its files and pipeline, reports
  // the job's outcome (parent, single process) or sends the stream's final
  // status to the parent (worker), waits (reserved streams + 1) seconds so a
  // parent can drain its messages, and ends the process with the exit code
  // (non-zero when closing failed). A job that is reported failed there
  // after all (an object-store migration with failed items, or a completion
  // whose records could not be flushed) ends through exitHere(1) once more,
  // which then only ends the process. Never returns.
  [[noreturn]] virtual void exitHere(int exitCode);
  // The status a process ending with `exitCode` ends with: its low eight
  // bits, as the system keeps them, but 1 for a non-zero code whose low
  // bits are all 0, so that no failed end reads as a success.
  static int exitStatusOf(int exitCode);
  // Whether this process's exitHere has closed its files and reported its
  // end: an exitHere entered again only ends the process. An override that
  // does end steps of its own before it calls this one does them only while
  // this is false.
  static bool endReported();
  // Called when the command line does not parse: prints nothing and ends
  // the process through exitHere(1).
  virtual void print_plfs_bkusage();
  // Parses the backup command line into bkArgs, this object and the
  // companion. 0 for a usable command line, -1 for a usage error.
  virtual int parse_plfs_bkargs(int argc, char** argv);
  // Fills subclientInfo. 0 on success, 1 on failure.
  virtual int subclientDir();
  // Whether item errors are tolerated (false for SILO and Solr jobs).
  virtual bool errorsTolerated();
  // Whether the lock test of items is skipped: always false.
  virtual bool skipLockTest();
  // The subclient's set-access-time policy for this job.
  virtual bool SetATimeCheck();
  // Prepares the job's index before any worker starts. 0 on success.
  virtual int doCreateIndex();

  // ---- Entry from the host ----
  // Parses the command line; a command line that does not parse ends the
  // process with status 1. Returns 0.
  int ParseArgs(int argc, char** argv);
  // Reads the value of "-a": true when `text` is two whole numbers from 1 to
  // 2147483647 (each may start with white space and a sign) joined by one
  // colon, followed by nothing or by a colon and any text, which is not read;
  // the numbers go to `hiveMarkId` and `appId`. False (both left alone)
  // otherwise.
  static bool appIdsOf(const char* text, uint32_t& hiveMarkId, uint32_t& appId);
  // The arguments the last parse of this process skipped because no option
  // names them (nor are they an option's value), in their order.
  static const std::vector<std::string>& skippedArguments();

  // ---- Process modes and the worker protocol ----
  // The parent mode of a multi-stream job: sets the job up (check-in,
  // initialisation, the create-index step, restart information, the number
  // of streams, snapshots), starts one worker per stream, hands out collect
  // files and follows the workers until every one has ended, then reports
  // the job's outcome through exitHere. It first takes the job's run lock
  // (qx/job_run.h), held until the process ends: one run of a job at a
  // time. Returns 1 when another process runs the job, having written
  // nothing for the job and said so on standard error; -1 when the event
  // connection fails; every other path ends the process.
  int parent();
  // The worker mode: receives the argument block, the name mappings and its
  // collect files from the parent over its two descriptors, backs them up
  // and ends through exitHere with its final status. Returns -1 when the
  // event connection fails and 1 when the object-server plug-in cannot be
  // loaded; every other path ends the process.
  int child();
  // The single-process mode: initialises the job, backs up the subclient's
  // collect file and ends through exitHere, which reports the job's outcome.
  // It first takes the job's run lock as the parent does, and returns 1
  // when another process runs the job; -1 when the event connection fails;
  // otherwise it never returns.
  int self();
  // Starts one worker process over two new socket pairs and sends it the
  // argument block, the name mappings and its first assignment (a worker the
  // dispatcher makes wait goes on the waiting list instead). The worker is
  // entered in the worker table. 0 when the worker runs; -1 when it could
  // not be started (socket pairs, fork, or a worker found gone at once).
  int startChild();
  // Copies collectNum, status, archiveID and archiveType of childInfo into
  // its worker-table entry (same pid), or appends childInfo when there is
  // none. Returns 0.
  int updateChildList();
  // Asks the job manager for `n` more streams (once; later calls only fetch
  // the answer while one is outstanding). The number granted (possibly
  // below 1); 0 while the answer is not in or when the request could not be
  // sent; -1 when no answer could be fetched.
  int startAdditionalStreams(int n);
  // Gives back every stream resource of streamResources above 0 except the
  // last entry (a list of one entry is kept whole). Returns 0.
  int freeAllStreams();
  // 1 when a worker of the table that is still running reported
  // `resourceId`, else 0.
  int isResourceInUse(int resourceId);
  // Decides the multi-stream factor (multiStream) from the subclient's
  // settings for the job's application type; at least 1 except for an
  // on-demand subclient, which takes the number of collect files. For a
  // catalog job the streams reserved become the factor. Returns 0.
  int getMultiStreamFactor();
  // Logs the job's statistics from the worker table and stores the file
  // total in the companion.
  void dumpStats();
  // Worker: reads the parent's snapshot mount mapping (an int32 count, then
  // that many SnapMntMapRecord_t) from its command descriptor and adds each
  // pair to the mapper. Returns 0 when the mapping was read (a count below
  // 1, or a count that cannot be read, is no mapping); -1, with nothing
  // added, when the count passes kMaxSnapMntMapRecords or the records do not
  // arrive whole: the worker cannot go on.
  int receiveMappingInfo(OZUNameMapper* mapper);
  // SILO end-of-volume commit after an item: when the current SILO record
  // ends its volume, settles a commit left pending on the same mount path,
  // commits the archive data and tells the archive manager the volume is
  // done. `directory` holds the commit-ongoing files. 1 when there was
  // nothing to do or all succeeded, 0 on failure.
  int CommitIfEOV(const char* directory);
  // True when a commit-ongoing file of `mediaPathId` in `directory` names a
  // volume other than `volumeId`: that volume and the file's path are given
  // back. A file naming `volumeId` itself is deleted (false).
  bool CheckForPendingVolCommitFiles(const char* directory, uint64_t mediaPathId, uint64_t volumeId,
                                     uint64_t& pendingVolumeId, std::string& pendingPath);
  // Whether the job completes with errors: the flag set before, or found
  // failure lines in the job's failures file (the file is counted until a
  // line is found). Never turns from true to false.
  bool isCompleteWithError();
  void setCompleteWithError(bool value) { bkArgs.completeWithError = value ? 1 : 0; }

  // ---- The create-index step and the index of the job ----
  // The completion marker of the create-index step: "CIdxDone.qxf" beside
  // the subclient's collect file, or "/tmp/<hivemark>-<app>-CIdxDone.qxf"
  // for a collect path without "/". Computed on first use and kept.
  const std::string& getCreateIndexFileName();
  // True when no marker counts at that name (qx::markerPresent: a link, or
  // an entry of another user, is no marker).
  bool isCreateIndexRequired();
  // Creates (or truncates) the marker; a failure is only logged.
  void CreateIndexComplete();
  // Removes the marker when present and resets the job's indexing-failure
  // flag at the job manager.
  void CreateIndexClear();
  // True when the job's application type sends its index through the
  // "-idxvq" server and one was given.
  bool ShouldUseIdxVQOptionForV1Index();
  // Success; nothing is downloaded.
  CWuError downloadDirChangeFile();
  // Loads the job's snapshot set into `info` and, with `build`, lists in
  // `params` (NAS parameters) the source path and archive file of every
  // volume with prune flags, so the indexing service can copy the previous
  // index. False on failure; a failure to find the engine type or to load
  // the set also marks the job failed (backupState 0, jobFailure 1).
  bool GenerateNFSExtendedparams(Indexing::CreateIndexExtendedParameters& params, SMVolSnapInfo& info, bool build);
  // Makes the items of a database snapshot job browsable in the job's
  // index. 0 when done or not needed for the job; otherwise the non-zero
  // result of the translator call that failed.
  int addBrowseablePathToIndex();
  // The image mode of the job's index control file, downloaded into the
  // subclient directory and removed again. True with `mode` set; false
  // when it cannot be downloaded, read or has no mode.
  bool FetchPrevIdxImageModeForBackupCopy(int& mode);
  // Copying the previous index on a full backup needs nothing here: 0.
  int CheckV2IndexCopyOnFull() { return 0; }

  // ---- Accessors ----
  const char* getVirtualMachineName() const { return bkArgs.vmName; }
  int getJobId(int64_t* jobId) const {
    *jobId = bkArgs.jobId;
    return 0;
  }
  int getBackupLevel() const { return bkArgs.backupType; }
  int getInitiator(int* initiator) const {
    *initiator = bkArgs.initiator;
    return 0;
  }
  bool IsSILOJob() const { return bkArgs.siloJob != 0; }
  bool isSilent() const { return silent; }
  void setSilent(bool value) { silent = value; }
  uint32_t getAppId() const { return bkArgs.appId; }
  uint32_t getHivemarkId() const { return bkArgs.hiveMarkId; }
  bool IsUseIncrImageMode() const { return incrImageMode; }
  void SetIncrImageMode(bool value) { incrImageMode = value; }
  // appType for 128, 125, 134 and 38; the platform's process-wide
  // application type otherwise.
  uint64_t getAppType() const;
  plfsBackupArgs* GetBackupArgs() { return &bkArgs; }
  QXBkpJobClient* getJobObject() const { return jobObject; }
  MerrowUNIX* getUnixCompanion() const { return unixCompanion; }
  // Turns performance analysis on or off from the marker
  // "/tmp/QX.merrow.perf" (when it counts, qx::markerPresent) or the
  // registry.
  void initPerfFlag();
  // Logs the parsed arguments.
  void logBackupArgs();
  // The job's results store, created on first use.
  StoreResults* InitStoreResults();

  // ---- Host settings ----
  int setBackupObject(MerrowFile* file);
  void setJobObject(QXBkpJobClient* job);
  void setJobControl(QXJobCtrlClient* control);
  void setExternalArchiveObject(QXArchive* archive);
  void setArchiveFileName(const char* name);
  void setIndexCheckPoint(bool value);
  void setSkipGetSubClientDir(bool value);
  void setFSItemCallbackObj(IBackupItemCallbackInterface* callback);
  void SetUseCTimeForArchiveFile(bool value);
  void UseCTimeForArchiveFile(long long time);
  void setDBLogBackupContext(DBLogBackupContext* context);
  void setAppTypeId(unsigned long type) { appType = type; }

  // ---- Queries and notices ----
  bool saveMetaData() { return true; }
  // A hook for one application type's caller; does nothing. Returns true.
  bool SendDocumentumMessage(const std::string&) { return true; }
  bool IsGreenPlumOZU() const;
  bool IsSalesforceOZU();
  bool InitTurboMode();
  bool IsArchiveAndDelete();
  bool isProxyBackup(std::string& clientName, std::string& hostName);
  void getFLABackupOptions(bool& collectFLA);

  // ---- VTL backups (run only on a proxy client) ----
  // Both refuse the work: error 1630 "VTL Backup works with Proxy Client
  // only.", on every call.
  CWuError doVTLBackup();
  CWuError doVTLDRBackup();
  // Creates one archive file "IBMVTL" for a VTL backup the host drives (no
  // pipeline needed). On success its id goes to `id`, its creation time to
  // `createTime` and its archive id to childInfo; a refused creation is
  // error 774 "calling createArchiveFile failed (<result>)" and changes
  // none of them.
  CWuError createArchiveForVTLBackup(ArchiveFileId_t* id, unsigned long* createTime);
  // Nothing to close here: success for any archive file.
  CWuError CloseVTLArchive(const ArchiveFileId_t& id, long long value, const std::string& text);

  // ---- Job-result files ----
  // Closes the job's files and publishes the failures file; opens the
  // results file when none is open.
  void RefreshBackupHelperFiles(bool closePipeline);
  // Publishes the failures file (ResultFile::finalize): flushes it and the
  // folder holding its name to stable storage. Returns 1 when it is there,
  // 0 when there is no failures file, -1 when it could not be flushed: the
  // job cannot rely on it, and the log names the file or folder that
  // failed.
  int PublishFailuresFile();
  // Closes the archive file and the pipeline. Returns 0, or non-zero on failure.
  int ClosePipeLine(int status);
  // Closes the current collect file: releases the collect-file reader in
  // reader mode, else closes collectStream and, with clearState, clears its
  // state flags.
  void CloseCollectFile(bool clearState);
  // Reads up to four numbers from a SILO volume path: after the markers
  // "HIVEMARK_", "SILO_", "MPATHID_" and "V_", in that order, each number
  // into the next free slot. A marker that is absent fills no slot; a number
  // not followed by "/" ends the scan. The caller zeroes the slots.
  static void getIds(const char* path, uint64_t ids[4]);
  // Stores in *out a new NUL-terminated copy of the first `length` bytes of
  // `source`, allocated with malloc (the caller frees it); null when the
  // allocation fails.
  static void AuxAllocAndSet(char** out, const char* source, size_t length);

  // Resets the process-wide state of this unit (results file, laptop flag,
  // hard-link switches, proxy-client flag, the process's application type,
  // kept query answers). Tests only.
  static void resetProcessStateForTests();

  static bool proxyClient;

  // ---- Members, in declaration order ----
  bool useClassicArbitration;
  HLSplitConfigMap splitConfigMap;
  int32_t isParent;
  int32_t isChild;
  int32_t isStandalone;
  StreamTotals_t info;
  int32_t resourceId;
  ChildInfo_t childInfo;
  RestartInfo_t currRestartInfo;
  int32_t parentPid;
  int32_t myPid;
  int32_t streamsRunning;
  int32_t streamsFailed;
  int32_t addingStreams;
  int32_t multiStream;
  int32_t numCollectFilesRemaining;
  int32_t jobFailure;
  std::string currCollectFile;
  char collectFileDir[1024];
  char collectFileName[1024];
  char restartFilePath[1024];
  char restartTmpFilePath[1024];
  char collectFileExtn[1024];
  char baseDir[1024];
  char currProg[1024];
  char appIdString[1024];
  std::vector<int32_t> streamResources;
  std::vector<RestartInfo_t> restartList;
  std::vector<ChildInfo_t> childList;
  CCollectFileArbitrator* arbitrator;
  std::string jmRestartString;
  std::string createIndexDoneFile;
  QXArchive* archive;
  QXBkpJobClient* jobObject;
  QXJobCtrlClient* jobControl;
  EvJobReturnData* returnData;
  CollectStream collectStream;
  FILE* failuresFile;
  qx::ReadStream helperStream;
  SetupPipelineArgs_t pipelineArgs;
  CreateArgs_t createArgs;
  subclientFiles subclientInfo;
  plfsBackupArgs bkArgs;
  StoreResults* buResults;
  MerrowFile* merrowfile;
  int64_t backupState;
  EvEvent jobEvent;
  Pacegauge perfProbe;
  bool perfEnabled;
  qx_subclient_contentlist snapContentList;
  int32_t snapMapCount;
  bool snapLibLoaded;
  char* snapMapBuffer;
  int32_t snapMapBufferCount;
  SnapLibEntry_t snapLibEntry;
  uint64_t snapEngineType;
  OzuSnapUtil* snapUtil;
  std::map<int, int> collectToArchiveId;
  std::map<int, int> collectToArchiveType;
  std::map<int, int> resourceToPid;
  bool silent;
  uint64_t appType;
  std::list<ChildInfo_t> waitingChildList;
  bool newArchiveFilePending;
  bool mergedSplitConfigLoaded;
  HLSplitConfigMap mergedSplitConfig;
  CQxNetwork* network;
  std::string documentumSAName;
  int32_t platformType;
  std::string m_ClientNamePassedToParent;
  bool ddbBackup;
  bool dbArchive;
  std::string subclientGUID;
  bool incrImageMode;
  bool dedupeArchiveIndex;
  DBPathTranslator* dbPathTranslator;
  MerrowUNIX* unixCompanion;

  // Collect files, restart information and dispatch.
  // -- Collect-file names and reading --
  // "<dir>/<name>", then the number when it is above 0, then "." and the
  // extension when the extension is not null (an empty one still adds ".").
  static std::string getCollectFileName(const char* dir, const char* name, int number, const char* extension);
  // Takes collectFileDir, collectFileName and collectFileExtn from the
  // subclient's collect path, names the restart files and runs the SILO test
  // (a SILO job's collect files are "NumColTot<n>.tmp"). 0, or -1 for a
  // collect path without "/" or a base name without ".", or a failed SILO test.
  int getCollectFileAttrib();
  // Makes `path` the current collect file: through a new collect-file reader
  // held by the companion in reader mode (handed to the per-file object too),
  // through collectStream otherwise. True when it is open.
  bool OpenCollectFile(const std::string& path);
  // Reads the next non-empty line of the current collect file, without its
  // line feed, through the per-file object when one is attached (so its
  // raw-device mark goes with the line). 1 a line, 0 the end of the file,
  // negative on a read error (also for no open file, or a file left failed
  // by an earlier seek or read): a read error is never reported as the end
  // of the file.
  int GetLine(std::string& line);
  // Makes the next line read the one at byte `offset`. Success, or an errno
  // error ("seek(%s, %lld) failed" in stream mode).
  CWuError SeekInCollectFile(int64_t offset);
  // Byte position of the next unread line (the file size after the last
  // line, whether or not it ends in a line feed); -1 when it cannot be told.
  int64_t GetCurrentCollectPosition();
  // Lines of a collect file (at least 1); the "-c" count when one was given.
  // A file that cannot be opened raises major event 0x600000b and counts 1.
  uint64_t countLines(const std::string& path);
  // True when every line of the file is empty, or it cannot be opened.
  bool IsFileEmpty(const std::string& path);
  // Reads "reusecollect.qxf" of the job-results directory into
  // collectToArchiveId, collectToArchiveType and resourceToPid (rebuilt from
  // scratch; left alone when the file is missing), then gives split members
  // absent from it their head's archive id. Always success.
  CWuError getCollectFileMapping();
  // -- Restart information --
  // Builds restartList and numCollectFilesRemaining from "-maxcolnum",
  // "-numcol", the split configuration, and for a restarted job the restart
  // file and the job manager's restart string; rewrites the restart file of a
  // restarted job and deletes that of a fresh one. 1 fresh job, 0 restart;
  // -1 when the collect files cannot be listed (a refused split
  // configuration, or more than kMaxCollectFiles of them): the list is then
  // empty, nothing remains to hand out, backupState is 0 and jobFailure 1,
  // so the job ends failed.
  int getRestartInfo();
  // Sends the finished and resumable offsets of restartList to the job
  // manager as the restart string ("-o %d|%d " per entry), at most once per
  // "nMinTimeToSendCatalogRestartUpdate" seconds; an update due sooner is
  // dropped.
  void UpdateCatalogRestartInfo();
  // Items between two catalog offsets: `explicitInterval` unless it is -1,
  // else 500, 5000, 50000 or 500000 by the size of `totalItems`.
  static uint64_t CalculateCatalogJMUpdateValue(uint64_t explicitInterval, uint64_t totalItems);
  // Starts a collect file from its beginning; with `reopen` reopens the
  // failures file (a failure raises minor event 0x6000012). Returns 0.
  int prepareForNewBackup(bool reopen);
  // Positions the open collect file at the restart offset of bkArgs (moved
  // back to the start of its line, and for a hard-link entry to the start of
  // its inode group, so items are repeated rather than skipped), so the item
  // loop reads that line next (at the end of the data, the end); an offset
  // past the end of the file is logged and replaced by 0 (the whole file
  // again); with
  // `reopen` reopens the failures file. 0 ready; 1 when the offset cannot
  // be reached or read (an event is raised and backupState set to 0, so the
  // collect file never looks finished); -1 for a Documentum job whose
  // collect file lacks the storage-area line.
  int prepareForRestart(bool reopen);
  // Moves the restart offset of bkArgs back to the start of the first entry
  // of the hard-link group of `line` (the entry line read at that offset).
  // 0, or 1 when the line is not an entry or no entry of its group is found.
  int prepareForHLRestart(const std::string& line);
  // Forgets the catalog-update interval read from the registry and sets the
  // time of the last catalog update sent. Tests only.
  static void resetCatalogRestartStateForTests(int64_t lastSent);
  // Places the restart list in the arbitrator's disk groups, in list order:
  // an unfinished split head with its unfinished members (named after the
  // device of the last member's collect file, or the head's own without
  // one), every other unfinished entry alone (also a split member whose
  // head is finished or failed). 0 when every such entry was placed; 1 when
  // there is no arbitrator or a collect file could not be mapped to a
  // device (groups placed before stay): the parent must use classic
  // dispatch.
  int PopulateDiskGroupInfo();
  // Parent, disk-group arbitration: places a restart-list entry added after
  // the list was placed (the synthetic-full collect file) in a disk group of
  // its own, so that it is handed out. A collect file that cannot be mapped
  // to a device is placed without one: classic dispatch cannot take over
  // once disk groups have handed collect files out. Nothing happens under
  // classic dispatch.
  void placeAddedCollect(const RestartInfo_t& entry);
  // Parent, disk-group arbitration: the next collect file for the worker
  // whose process id is msg.childPid; fills msg as its assignment (collect
  // number, offset, archive id and type). Returns the collect number handed
  // out (> 0, one fewer collect file remaining), 0 when there is no more
  // work (msg's collect number and offset 0; also for a worker that would
  // wait once the job is told to quit), or -1 when the worker must wait.
  // Without an arbitrator it answers by classic dispatch.
  int sendNextCollectFromDiskGroup(RestartInfo_t& msg);
  // -- Handing collect files to streams --
  // Parent: picks the next restart-list entry for the worker whose process
  // id the caller put in currRestartInfo.childPid (after clearing it) and
  // fills currRestartInfo as its assignment. Returns the collect number
  // handed out (> 0), 0 when there is no more work for the worker (the
  // assignment then says collect number 0), or -1 when the worker must wait
  // (nothing is to be sent).
  int sendNextCollectFile();
  // Worker: reads the next 28-byte assignment from the parent into
  // currRestartInfo and prepares the archive for it (switching the pipeline
  // and creating an archive file when it belongs to another archive).
  // Returns 0 when received; -1 on failure (parent gone or its socket
  // closed, collect file unusable, archive failure); 1 when the pipeline
  // could not be set up again (backupState is then 0).
  int receiveNextCollectFile();
  // Worker: reports the current collect file done, receives the next one
  // and opens it at its restart offset. Returns 0 when the next collect file
  // is open, 1 when there is no more work, -1 when the stream fails.
  int openNextCollectFile();

  // Worker processes, the backup loop and the job's end.
  // -- Parent-worker protocol --
  // Parent: writes the snapshot mount mapping to the worker's command
  // descriptor (child.fdWrite): the int32 count, then the records. The
  // records come from snapContentList (built once per process, kept in
  // snapMapBuffer) for a deduplication-database job, a job with snapshots
  // and a catalog or snapshot-to-tape job; otherwise the count is 0. A
  // mount path that does not fit its 1024-byte field is left out (logged).
  void sendMappingInfo(ChildInfo_t& child);
  // The argument vector a parent starts a worker with (argument 0 the
  // program path currProg), without the terminating null entry: "-child"
  // and the parent's process id `parent` (built in the new process, between
  // fork and exec, this is not the caller's own id), the job, the worker's
  // two descriptors, the application, the job token, the reserved streams
  // not yet started (`streamsLeft`), the client name, then the flags of this
  // job driver and its companion that are set, then workerSwitches. At most
  // 63 entries.
  std::vector<std::string> workerArguments(pid_t parent, int fdRead, int fdWrite, int streamsLeft);
  // Switches a job driver hands on to its workers, after the common ones
  // (a PostgreSQL log-only job's "-logsonly"). Empty unless a driver adds.
  std::vector<std::string> workerSwitches;
  // -- Snapshot information file --
  // "<baseDir>/../Fernwork/FileSystemAgent/snapInfo.dat.<pid>", written
  // whole from snapContentList. False when it cannot be written.
  bool saveSnapInfo();
  // Reads one snapshot information file into `list`. True when the file was
  // opened and every line naming an entry was well formed and agreed with
  // the counts it gave (a file cut short is refused); malformed lines are
  // logged and skipped, the others applied.
  bool loadSnapInfo(const char* path, qx_subclient_contentlist& list);
  // Removes this process's snapshot information file, and releases (through
  // snapLibEntry, operation 1) and removes the files of processes that no
  // longer exist, when they load cleanly. False only when the directory
  // cannot be listed.
  bool deleteSnapInfo();
  // -- Job end --
  // Maps every exit code to 0 (the success flag handed to Close).
  static int convertExitCode(int exitCode);
  // When the job manager asked the job to stop: sets pending cause
  // 0x1300013C (job quit), marks the backup failed and returns error 774
  // "Received job quit message". Success otherwise.
  CWuError checkForQuitFlag();
  // Parent: merges the scan phase's failures file into the job's failures
  // file and counts the failed files and folders it named (both 0 without
  // one).
  void LoadNuvikFailuresFileIfExists(unsigned long& files, unsigned long& folders);
  // Parent or single process at a successful end: counts the failed items
  // (from the index when "sUseIndexForFailedItems" says so, rewriting the
  // failures file from it unless the file names items the index lacks,
  // which keep it as it is; else the failures file's lines, `folders`
  // unchanged). False when the index route fails.
  bool GetFailedFilesFromIndex(unsigned int& files, unsigned int& folders);
  // Block-level alternative views are not sent by the catalog pass: 0.
  int SendBlockLevelAlternativeView(IndexingConnection*) { return 0; }
  // The index needs no closing at a job commit: 1 (closed).
  int notifyAndCloseIndex() { return 1; }
  // Forgets the process-wide state of the backup loop and the job end
  // (progress counters, failure-line count, scan failure counts). Tests
  // only.
  static void resetWorkerStateForTests();

 private:
  // Steps of receiveNextCollectFile: moving the pipeline to the archive of
  // the assignment in currRestartInfo (0; -1 on failure; 1 when the pipeline
  // could not be set up again), and creating an archive file with createArgs
  // as they stand (0, or -1 with backupState 0).
  int switchArchive(int32_t previousArchiveId);
  int createAssignedArchiveFile();

 private:
  // Reattaches a parent of application type 128 to the process that started
  // it. 0 on success.
  int attachBackToCaller(int argc, char** argv);
  // Hands the "-dbArchive" switches to an attached per-file object.
  void applyDBArchiveToBackupObject();
  // Forgets the kept answers of IsSalesforceOZU, getFLABackupOptions and
  // isProxyBackup.
  static void resetKeptAnswersForTests();
  // "-a <hivemark id>:<application id>": false, with nothing set, when the
  // value is not two ids (appIdsOf).
  bool parseAppIds(const char* value);
  // Steps of Initialize, each returning 0 to go on or 1 to fail.
  int attachJobManager(initArgs_t* args, bool initJobManager);
  int recordClientIds();
  int initWorkerArchive(initArgs_t* args, initRet_t* ret);
  int setupPipeline(initArgs_t* args);
  int createOrOpenArchiveFile(initArgs_t* args, int64_t* createTime);
  int createArchiveFile(int64_t* createTime);
  void applyClientCreationTime();
  void chooseDispatch();
  int initCommonEnd(initArgs_t* args);
  // The management server's host name; empty when the installation has none.
  std::string m_helmsteaderHost;
};
