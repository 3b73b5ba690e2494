#pragma once
// QuellonDb: one PostgreSQL database dumped into the archive as one item.
//
// pg_dump writes the database in its custom format into a named pipe; a
// reader thread reads the pipe and sends the bytes into the archive pipeline
// as the item "/<database>": a 1160-byte file header, with second-generation
// indexing one index-metadata buffer holding the item's file, parent and
// version GUIDs, data buffers of at most 61,440 bytes (all but the last one
// full when the pipeline grants what is asked), and an end-of-file record:
// PL_FS_EOF when pg_dump ended with status 0, PL_FS_EOF_FAILED when it did
// not (a dump cut short never passes for a whole one).
// When the subclient collects table-level metadata, the reader also copies
// every block into a second named pipe from which pg_restore writes the
// dump's object list into the job-results directory.
//
// Both pipes are the job's alone: made with mode 0600 in the job-results
// folder, which only the worker's user may enter, and used through the
// descriptor of that folder (qx/private_fifo.h). The reader reads the dump
// pipe through the descriptor opened on it when it was made, and writes the
// object-list pipe through one checked to be the pipe made.
//
// Per database (DoBackupDb): both pipes are made, the dump writer (pg_dump),
// the object-list writer (pg_restore, only with table-level metadata) and the
// reader run as three threads and are joined, both pipes are removed. Client
// tools run from argument vectors, never through a shell; the password
// reaches them only through PGPASSWORD in the environment.
//
// A client tool that cannot start, or ends without opening its pipe, never
// leaves the other side of that pipe waiting: the reader stops waiting when
// the tool's thread ends, and before it gives up it releases pg_restore if
// that still waits for its input.
//
// The object lives for the whole worker process and is never copied. It is
// a MerrowFile for the worker's generic machinery, but sends through the
// QXArchive directly and uses none of MerrowFile's per-item operations.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "MerrowFile.h"
#include "pgaccess/postgres_info.h"
#include "qx/appconfig.h"
#include "qx/error.h"
#include "qx/event.h"
#include "qx/perf.h"
#include "qx/private_fifo.h"
#include "qx/subclient.h"

class QXBkpJobClient;

// pg_dump compression level ("sPGCompressionLvl" of section "PostGres", set
// by the worker before every collect file); empty adds no -Z option.
extern std::string gPGCompLvl;
// pg_dump's --lock-wait-timeout in milliseconds; 60000 unless the host
// changes it; 0 or less adds no option.
extern int pg_dump_lock_wait_timeout;

class QuellonDb : public MerrowFile {
 public:
  // Size of a data buffer and of each read from the dump pipe.
  static constexpr unsigned kDataBufferSize = 61440;
  // Placeholder size written into every dump header.
  static constexpr uint64_t kHeaderSize = 0x100000;
  // Pending causes raised on the job client.
  static constexpr uint32_t kToolFailedCause = 0x5E00000F;
  static constexpr uint32_t kCollectMetadataCause = 0x48000023;
  // Index-metadata tags of the item's GUIDs.
  static constexpr unsigned kFileGuidTag = 0x2057F131;
  static constexpr unsigned kParentGuidTag = 0x26BC1A27;
  static constexpr unsigned kVersionGuidTag = 0x85ED33A1;

  // No pipeline; indexing off. Nothing in the library uses it.
  QuellonDb();
  // Sends through `archive`; pending causes go to `jobClient` (may be null:
  // then none are raised).
  QuellonDb(QXArchive* archive, EvBackupReturn* backupReturn, StoreResults* results,
            QXJobCtrlClient* jobControl, QXBkpJobClient* jobClient);
  ~QuellonDb() override;
  QuellonDb(const QuellonDb&) = delete;
  QuellonDb& operator=(const QuellonDb&) = delete;

  // Reads the instance properties and the hivemark id of the application and
  // whether its subclient collects table-level metadata (which makes every
  // dump also produce an object list). 0 ready; 1 when the subclient or its
  // metadata flag cannot be read (the latter raises pending cause
  // 0x48000023); -1 when the instance properties cannot be read.
  int Initialize(ApplicationId appId);
  // Stores the job-results directory that receives object lists and client
  // tools' error files. Returns 0.
  int setjobdirectory(const char* directory, const char* collectPath);

  // Dumps the database named by the collect line (its trailing line feed, if
  // any, is not part of the name) into the archive as one item; `offset` is
  // the line's collect-file offset. 0 when every part succeeded; -1 when any
  // failed (a failing client tool raises pending cause 0x5E00000F with the
  // database name and the tool's error output). A dump that pg_dump ends
  // with an error after opening its pipe still yields its item with the
  // bytes that came, ended by PL_FS_EOF_FAILED. Both pipes are gone and no
  // thread runs on return.
  int DoBackupDb(std::string line, int offset);

  // Makes both named pipes of the current database (mode 0600, replacing
  // any old file of the same name, in the job-results folder closed to
  // other accounts). 0, or 1 when a pipe cannot be made.
  int CreateAndOpenFifos();
  // Thread bodies: the dump writer, the object-list writer and the reader.
  // 0, or a failure value after clearing the shared result.
  int writeFifo();
  int writePgRestoreFifo();
  int readFifo();

  // Sends the dump read from `fifoPath` as one item named `headerName`
  // (null: `storedName`; null stored name: the pipe path). The archive file
  // number goes to `archiveFileNumber` when it is not null. 0 when the item
  // went out whole (PL_FS_EOF); -2 when a pipe could not be opened (or its
  // tool ended without opening it); -1 on any other failure, among them a
  // pg_dump that did not end with status 0 (the item then ends with
  // PL_FS_EOF_FAILED).
  int BackupOneFile(const char* fifoPath, const char* storedName, const char* headerName,
                    uint32_t* archiveFileNumber);
  // Fills and sends the item's file header, with the attributes of the pipe
  // open on `pipeFd` when it can be stat-ed (fstat; -1 for none), then (with
  // indexing on) its GUIDs. 0 or -1.
  int PopulateAndSendHeader(const char* headerName, int pipeFd);
  // The item's file, parent and version GUIDs, as (tag, GUID), in that
  // order. Stops at the first GUID that cannot be made (error 774); the
  // entries made before it stay in `guids`.
  CWuError GenerateGUIDsForDB(const std::string& name, std::vector<std::pair<int, std::string>>& guids);
  // Sends the GUIDs that could be made as one index-metadata buffer (type
  // 0x9F).
  CWuError SendGUIDsToIndex(const std::string& name);

  // Pipeline calls of this object (command-buffer flag set): the buffer, or
  // null; the granted size in `granted`.
  char* AllocateBuffer(unsigned size, unsigned* granted);
  // Sends the buffer allocated last: 0 or the pipeline's code. In a worker
  // whose parent is gone it does not return (MerrowFile::endIfParentGone).
  int WriteBuffer(unsigned type, unsigned length);
  // Gives the buffer allocated last back unsent (nothing without an archive).
  void FreeBuffer();

  void setCurCollectOffset(int offset);
  // The collect offset; 0 when it is negative.
  int getCurCollectOffset() const;
  void SetIndexingV2Enabled(bool enabled) { m_bIndexingV2Enabled = enabled; }
  void SetAppGUID(const std::string& guid) { m_appGUID = guid; }
  void PerfStatReset();
  void LogPerfStat();

  // Operations kept on the class that nothing in the library calls.
  // Fills m_files for the application: 1, or 0 when the lookup fails.
  int getJobDirectory(unsigned long hivemarkId, unsigned long appId, int backupType);
  // Closes m_fifoFd and removes m_fifoName: 0, or 1 when either fails.
  int closeFifo();
  // Creates an archive file named "Not named": 0 or -1.
  int createArchieve();
  // Closes the open archive file: 0, or 1 when that fails.
  int closeArchieve();
  // Sends `text` with its NUL as one optional-header buffer (type 0x81).
  bool sendOptHdr(const char* text);
  // Sends `length` bytes as data buffers of at most 60,000 bytes: 0; 1 when
  // the job was asked to stop; 2 when a buffer cannot be had or sent.
  int sendToServer(const char* data, int length);

  // What the last dump produced and where (for the worker and tests).
  int64_t totalBytes() const { return m_totBytes; }
  const std::string& dbName() const { return m_dbName; }
  const std::string& fifoFile() const { return m_fifoFile; }
  const std::string& fifoFilePgRestore() const { return m_fifoFilePgRestore; }
  bool noTableLevelBackup() const { return m_bNoTableLevelBackup; }
  // Path of the object-list file of `dbName` in the job-results directory.
  std::string objectListFile(const std::string& dbName) const;
  // The object-list file of `dbName` in `directory`:
  // "<directory>/PostGres.database.dump.objectList.<dbName, '/' as '.'>.objlist".
  static std::string objectListPath(const std::string& directory, const std::string& dbName);

  // ---- Members, in declaration order ----
  int32_t m_curCollectOffset;
  bool m_bIndexingV2Enabled;
  std::string m_appGUID;
  EvEvent m_event;
  uint64_t m_hivemarkId;
  int64_t m_totBytes;
  std::atomic<int32_t> m_result;
  GetPostgresInfo m_pgInfo;
  QXBkpJobClient* m_pJobClient;
  std::string m_dbName;
  int32_t m_fifoFd;
  std::string m_fifoFile;
  std::string m_fifoName;
  subclientFiles m_files;
  std::string m_jobDirectory;
  std::string m_fifoFilePgRestore;
  bool m_bNoTableLevelBackup;
  PerfCounter m_perf;

 private:
  // Whether each client tool's thread has ended (or never started); the
  // reader stops waiting for a pipe whose tool is done.
  std::atomic<bool> m_dumpToolDone;
  std::atomic<bool> m_restoreToolDone;
  // pg_dump did not end with status 0 (or could not start); set before
  // m_dumpToolDone.
  std::atomic<bool> m_dumpToolFailed;
  // Signalled, under m_dumpToolLock, when m_dumpToolDone comes true.
  std::mutex m_dumpToolLock;
  std::condition_variable m_dumpToolEnded;
  // Serialises the pending causes the two writer threads may raise at once.
  std::mutex m_causeLock;
  // The dump pipe (its reading end held from its making until the reader
  // takes it) and the object-list pipe of the current database.
  qx::PrivateFifo m_dumpPipe;
  qx::PrivateFifo m_listPipe;

  void initMembers();
  // Removes a pipe of the current database, named `path`; a failure is
  // logged only.
  void removePipe(qx::PrivateFifo& pipe, const std::string& path);
  // Runs the three threads of one database and joins them.
  void runDumpThreads();
  // Marks pg_dump's thread ended, failed unless `succeeded`, and wakes the
  // reader waiting for that (dumpToolSucceeded).
  void endDumpTool(bool succeeded);
  // Records a failed client tool: clears the shared result and raises
  // pending cause 0x5E00000F with the database name and `errorText`.
  void toolFailed(const std::string& errorText);
  // Descriptor of the dump pipe `path`, open for reading once pg_dump has
  // opened it for writing; -1 when pg_dump ended without doing so or the
  // open failed. The dump pipe made for the current database is read
  // through the descriptor opened when it was made.
  int openDumpPipe(const char* path);
  // Descriptor of the object-list pipe, open for writing once pg_restore's
  // side has opened it for reading; -1 when pg_restore's thread ended first
  // or the open failed.
  int openObjectListPipe();
  // Lets a pg_restore still waiting for its input see an empty input.
  void releaseObjectListReader();
  // A pipeline buffer of at least `size` bytes with the given flag (the
  // granted size in `granted`), or null.
  char* allocate(unsigned size, unsigned* granted, uint8_t flag);
  // Copies the dump from `dumpFd` into the pipeline (and `listFd` when it is
  // not -1). 0 when the item ended whole (PL_FS_EOF), else -1.
  int streamDump(int dumpFd, int& listFd);
  // Waits until pg_dump's thread has ended; true when pg_dump ended with
  // status 0.
  bool dumpToolSucceeded();
};

// Thread entries: run writeFifo, writePgRestoreFifo or readFifo on the
// QuellonDb passed and return 0.
int writeFifoThread(void* database);
int writeFifoPgRestoreThread(void* database);
int readFifoThread(void* database);
// Writes all `length` bytes to `fd`, retrying interrupted writes. 0, or -1
// after any other write error.
int writeForPostgresRestore(int fd, const char* data, long length);
