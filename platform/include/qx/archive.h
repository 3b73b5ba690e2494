#pragma once
// The archive pipeline of the local platform: the archive client
// `QXArchive`, the buffer transport `CPipelayer` and the archive-manager
// client `ArMgrClientAPI`, with their argument and result records.
//
// Files, all under <root>/archive:
//   <archiveId>.qxa   one framed file (qx/frame.h) per archive file. Buffers
//                     are QX_FRAME_BUFFER records whose type is the buffer
//                     type and whose payload is the bytes written, untouched.
//                     Control records (QX_FRAME_CONTROL, type QxControlCode,
//                     payload "key=value\n" lines) mark the pipeline set-up
//                     the file was written under, create, open, close,
//                     commit, restart context, signature, single-instance
//                     start, invalidation and pipeline close.
//   pipeline-<jobId>-<resourceId>.qxa
//                     records of a pipeline while no archive file is open on
//                     it: its set-up, restart contexts and signatures outside
//                     an archive file, its close, and violations. A pipeline
//                     never set up writes to pipeline-0-0.qxa.
//   pipelayer-<pid>.qxa
//                     records of a stand-alone CPipelayer built without a
//                     path.
//   manager.qxa       archive-manager requests that change state (volume done).
//   catalog           lines of archive files, tab separated: archive id,
//                     job id, hivemark id, archive group id, resource id,
//                     creation time, state ("open", "closed", "invalid"),
//                     data type, flags, name (tabs, line feeds and
//                     backslashes written as \t, \n and \\). Appended under
//                     the counters lock: a new archive file adds its line,
//                     a change of state the same line again with the new
//                     state; the last line of an archive id gives its state.
//                     A last line without its line feed is an append cut
//                     short: readers pass over it, the next writer cuts it.
//                     Each line checks itself: "#LEN,CRC" and a tab before
//                     its fields, LEN the bytes of the fields and CRC their
//                     CRC-32 (8 hex digits); a line that fails its check
//                     is damage, named (its byte offset) and passed over by
//                     readers; a line without the check (written by an
//                     earlier version) is read as it stands. A writer
//                     checks every line before it appends (the lines it has
//                     not seen yet) and logs the damage it meets. Once
//                     the lines are more than twice the archive files
//                     (and the catalog is whole), the writer folds it:
//                     one line per archive file with its latest state,
//                     replaced under the lock.
//   counters          "resource N" and "archive N" lines: the last stream
//                     resource id and archive id handed out. Read and updated
//                     under flock, so ids are distinct across processes.
//
// When records reach the file: an item's records (its signature, header,
// metadata, data, holes, deduplication start and end record, 0x82 or 0x86)
// may wait in the process, the items of many small files together, for at
// most 256 KiB; records outside an item, every other control record and
// every violation go at once, taking whatever waits with them. The items
// that have ended go before any message to another process (qx::writeAll)
// and before the next item's end once they are a second old. So a reader in
// another process sees, whole, each item its process told anyone of (a
// message to its parent), and everything at each set-up, create, open,
// commit, restart context, close and pipeline close; a reader in the same
// process sees everything (qx::FrameAppender).
// A record waits only while room for it is reserved in the file, so every
// call still answers kArchiveIo for a record the file cannot take.
//
// Writers: an archive client holds a writer's lock (qx/archive_writer_lock.h)
// on the archive file it has open, from its create or open, before the file
// gets a record of it, until its close or invalidation is recorded; a create
// or open whose lock cannot be taken fails (kArchiveIo). So whoever finds a
// file "open" that no process holds knows its writer ended without closing
// it, or, when the file ends with an invalid mark, that its writer ended it
// behind a closed write gate (qx/write_gate.h), which kept the catalog as
// it was.
//
// Stable storage (qx/durable.h): an archive file's records, its close record
// included, and its name in the archive folder are flushed before the
// catalog says "closed"; a flush that fails leaves the file open and the
// call answers kArchiveIo. A commit (CommitData) is answered only once the
// file's records up to its commit record, and its name, are flushed. The catalog and the other record files a process
// wrote are flushed when its pipeline closes.
//
// Progress: what a data mover would tell the job manager as a stream moves.
// An archive client journals (qx/journal.h) for the job of its pipeline one
// "streamProgress" line {resourceId, items, bytes}: the items (file headers)
// and data bytes it has written since it was built, at most once a second
// while buffers are written, and once more when its pipeline closes; a
// pipeline abandoned (abandonPipeline) reports nothing more.
//
// Misuse of the buffer protocol is written as a QX_FRAME_VIOLATION record
// (payload: what happened) to the file the buffer would have gone to, and
// the call fails as the service would reject it: a second buffer while one
// is outstanding (null), a write larger than granted, a write with no buffer
// allocated or no open archive file, a free with nothing allocated (non-zero).
// A buffer whose write failed stays allocated: the caller gives it back with
// the free call; the next allocation also drops it silently.
//
// Causes: the codes say which way a call failed; GetLastError of the object
// says why, as the platform's clients report it: what was refused or
// misused, or, for a record that could not be written, the system's error
// ("No space left on device", "Read-only file system") with the file.
//
// Knobs (<root>/knobs.ini; see qx/platform.h). Default: every call succeeds.
// Each call knob also takes "<knob>.nth = N" (only the Nth call of the
// process refuses) and "<knob>.from = N" (the Nth and later).
//   archive.setup          setupPipeline refuses
//   archive.create         create / createArchiveFile / CreateArchiveForBackup refuse
//   archive.open           OpenArchiveFile refuses
//   archive.close          closeAfile refuses (the file stays open)
//   archive.closePipeline  closePipeline and abandonPipeline refuse (the
//                          pipeline is still ended)
//   archive.alloc          buffer allocations refuse (allocateBuffer,
//                          AllocateDataBuffer of both classes; one count)
//   archive.write          buffer writes refuse (writeBuffer, WriteBuffer,
//                          CPipelayer::SendBuffer; one count)
//   archive.grant = N      grants at most N bytes, whatever was asked
//   archive.grantMin = N   grants at least N bytes, more than was asked
//                          (archive.grant still caps it)
//   archive.cmdAlloc       allocateCmdBuffer refuses
//   archive.syncWrite      writeSyncBuffer refuses (the service's answer is no)
//   archive.commit         CommitData refuses
//   archive.restartContext SetRestartContext refuses
//   archive.offset         GetCurrentArchiveFileOffset refuses
//   archive.fileNumber     GetArchiveFileNumber answers 0
//   archive.vqName = TEXT  GetMangledVQName's answer (default "qxlocal*qxlocal*8400*8402")
//   armgr.archFileList     getArchFileListForJob refuses
//   armgr.afileInfo        getAfileInfo refuses
//   armgr.siloVolumeDone   setSiloVolumeDone refuses
//   armgr.helmsteadTime    getHelmsteadTime refuses
//   armgr.helmsteadTime.value = N   getHelmsteadTime answers N (default: the local clock)

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qx/archive_file_id.h"
#include "qx/archive_writer_lock.h"
#include "qx/error.h"
#include "qx/frame.h"
#include "qx/update_perf_counter.h"

class QXJobCtrlClient;
struct _PipelineDataHdr;  // accepted by the write calls and not used
class CPipelayer;

// Offsets are asserted on records holding a std::string: they are laid out
// as the platform's clients expect them on this compiler and library.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// Arguments of QXArchive::setupPipeline. The constructor sets streamMode
// (the 64-bit field at byte 184) to 1 and everything else to 0 or empty.
struct SetupPipelineArgs_t {
  int32_t setupVersion;        // callers: 1
  uint64_t dataType;
  uint64_t appId;
  uint64_t archiveGroupId;
  int32_t hivemarkId;
  uint64_t jobId;
  uint64_t numStreams;         // callers: 1
  uint64_t streamIndex;        // callers: 0
  std::string serverHostName;  // management server host name
  uint64_t backupType;
  uint64_t appType;            // pipeline application type
  uint64_t platformKind;
  uint64_t useDataPath;        // callers: 1
  uint64_t useIndexing;        // set for the indexing application types
  uint64_t reserved[6];
  uint64_t streamMode;         // 1 after construction

  SetupPipelineArgs_t()
      : setupVersion(0), dataType(0), appId(0), archiveGroupId(0), hivemarkId(0), jobId(0),
        numStreams(0), streamIndex(0), backupType(0), appType(0), platformKind(0),
        useDataPath(0), useIndexing(0), reserved{0, 0, 0, 0, 0, 0}, streamMode(1) {}
};
static_assert(offsetof(SetupPipelineArgs_t, dataType) == 8, "dataType at 8");
static_assert(offsetof(SetupPipelineArgs_t, hivemarkId) == 32, "hivemarkId at 32");
static_assert(offsetof(SetupPipelineArgs_t, serverHostName) == 64, "host name at 64");
static_assert(offsetof(SetupPipelineArgs_t, useIndexing) == 128, "useIndexing at 128");
static_assert(offsetof(SetupPipelineArgs_t, streamMode) == 184, "streamMode at 184");
static_assert(sizeof(SetupPipelineArgs_t) == 192, "set-up arguments are 192 bytes");

// Arguments of QXArchive::create / createArchiveFile / CreateArchiveForBackup.
// The constructor leaves the name empty and every number 0. createOption and
// flags are the two create flags.
struct CreateArgs_t {
  std::string name;  // archive file name
  uint64_t reserved1;
  uint64_t backupType;
  uint64_t dataType;
  uint64_t reserved2;
  uint64_t createOption;
  uint64_t flags;
  uint64_t appId;
  uint64_t clientId;
  uint64_t appType;
  uint64_t instanceId;
  uint64_t reserved3;

  CreateArgs_t()
      : reserved1(0), backupType(0), dataType(0), reserved2(0), createOption(0), flags(0),
        appId(0), clientId(0), appType(0), instanceId(0), reserved3(0) {}
};
static_assert(offsetof(CreateArgs_t, reserved1) == 32, "first number at 32");
static_assert(offsetof(CreateArgs_t, reserved3) == 112, "last number at 112");

// Result of creating an archive file: its id (the third number,
// aFileNumber, is the archive id) and its creation time.
struct CreateRet_t {
  ArchiveFileId_t archiveFileId;
  int64_t createTime;

  CreateRet_t() : archiveFileId{0, 0, 0}, createTime(0) {}
};
static_assert(offsetof(CreateRet_t, createTime) == 16, "createTime at 16");
static_assert(sizeof(CreateRet_t) == 24, "create result is 24 bytes");

// Buffer calls. AllocateBufArgs_t: minimum size and a flag handed on
// unchanged (set for command buffers). AllocateBufRet_t: the size granted.
struct AllocateBufArgs_t {
  uint32_t size;
  uint8_t flag;
  AllocateBufArgs_t() : size(0), flag(0) {}
};
static_assert(sizeof(AllocateBufArgs_t) == 8, "allocate arguments are 8 bytes");
struct AllocateBufRet_t {
  uint32_t granted;
  AllocateBufRet_t() : granted(0) {}
};
static_assert(sizeof(AllocateBufRet_t) == 4, "allocate result is 4 bytes");

// Buffer type and length of a write; the rest is zero.
struct WriteBufArgs_t {
  uint32_t type;
  uint32_t size;
  uint64_t reserved;
  WriteBufArgs_t() : type(0), size(0), reserved(0) {}
};
static_assert(offsetof(WriteBufArgs_t, size) == 4, "size at 4");
static_assert(sizeof(WriteBufArgs_t) == 16, "write arguments are 16 bytes");
// Result of a write: the status it returned.
struct WriteBufRet_t {
  int32_t status;
  WriteBufRet_t() : status(0) {}
};

struct FreeBufArgs_t {
  uint32_t reserved;
  FreeBufArgs_t() : reserved(0) {}
};
struct FreeBufRet_t {
  int32_t status;
  FreeBufRet_t() : status(0) {}
};

struct CloseAfileArgs_t {
  uint32_t reserved;
  CloseAfileArgs_t() : reserved(0) {}
};
// Result of closeAfile: the id of the archive file closed (all 0 when none
// was open).
struct CloseAfileRet_t {
  ArchiveFileId_t archiveFileId;
  CloseAfileRet_t() : archiveFileId{0, 0, 0} {}
};

// Arguments of closePipeline: flags (kLastBuffer marks the last buffer) and
// the backup state (1 good, 0 failed).
struct ClosePipelineArgs_t {
  static constexpr uint32_t kLastBuffer = 4;
  uint32_t flags;
  uint64_t backupState;
  ClosePipelineArgs_t() : flags(0), backupState(0) {}
  ClosePipelineArgs_t(uint32_t f, uint64_t state) : flags(f), backupState(state) {}
};
static_assert(offsetof(ClosePipelineArgs_t, backupState) == 8, "backupState at 8");
struct ClosePipelineRet_t {
  int32_t status;
  ClosePipelineRet_t() : status(0) {}
};

// Archive-manager records.
struct SetSiloVolumeDoneArgs_t {
  uint64_t jobId;
  uint64_t hivemarkId;
  uint64_t volumeId;
  uint64_t reserved;
  SetSiloVolumeDoneArgs_t() : jobId(0), hivemarkId(0), volumeId(0), reserved(0) {}
};
static_assert(sizeof(SetSiloVolumeDoneArgs_t) == 32, "volume-done arguments are 32 bytes");

// Archive files of a job: hivemark id, job id, the archive-file kinds wanted
// (data types; empty: every kind) and a reserved 0.
struct GetArchFileListForJobArgsCC_t {
  uint64_t hivemarkId;
  uint64_t jobId;
  std::vector<int32_t> archiveKinds;
  uint64_t reserved;
  GetArchFileListForJobArgsCC_t() : hivemarkId(0), jobId(0), reserved(0) {}
};

// One archive file of a job. `selected` is 1 for a file holding usable data
// (open or closed), 0 for an invalid one. The archive id is the 32-bit value
// at byte 56.
struct GetArchFileListForJobRetCC_t {
  uint8_t selected;
  std::string name;
  uint64_t jobId;
  uint32_t hivemarkId;
  uint32_t archiveGroupId;
  uint32_t archiveId;
  uint32_t dataType;
  int64_t createTime;
  GetArchFileListForJobRetCC_t()
      : selected(0), jobId(0), hivemarkId(0), archiveGroupId(0), archiveId(0), dataType(0),
        createTime(0) {}
};
static_assert(offsetof(GetArchFileListForJobRetCC_t, name) == 8, "name at 8");
static_assert(offsetof(GetArchFileListForJobRetCC_t, archiveId) == 56, "archive id at 56");

struct GetAfileInfoArgs_t {
  uint32_t archiveId;
  uint32_t hivemarkId;
  GetAfileInfoArgs_t() : archiveId(0), hivemarkId(0) {}
};
// Identity (hivemark id, group number, file number), creation time and
// create flags of an archive file.
struct GetAfileInfoRet_t {
  ArchiveFileId_t archiveFileId;
  int64_t creationTime;
  uint64_t flags;
  GetAfileInfoRet_t() : archiveFileId{0, 0, 0}, creationTime(0), flags(0) {}
};

#pragma GCC diagnostic pop

// Buffer transport. Every buffer call of QXArchive goes through its internal
// layer; a stand-alone layer writes to its own file. Not for use by several
// threads at once.
class CPipelayer {
 public:
  // Writes to <root>/archive/pipelayer-<pid>.qxa.
  CPipelayer();
  // Writes to the framed file `path`.
  explicit CPipelayer(const std::string& path);
  ~CPipelayer();
  CPipelayer(const CPipelayer&) = delete;
  CPipelayer& operator=(const CPipelayer&) = delete;

  // Reserves the current buffer of at least `size` bytes (fewer with the
  // archive.grant knob, more with archive.grantMin) and stores the size
  // granted. Returns the data area, owned by the layer until the buffer is
  // sent or given back, or null (knob archive.alloc, or a buffer already
  // outstanding: a violation).
  char* AllocateDataBuffer(unsigned size, unsigned* granted, bool flag);
  // Sends the current buffer as `type` with `size` bytes. True when sent;
  // false when refused (knob archive.write) or on misuse (a violation).
  bool SendBuffer(unsigned type, unsigned size, _PipelineDataHdr* header);
  // Gives the current buffer back unsent. 0, or -1 with nothing allocated
  // (a violation).
  int FreeBuffer();
  // Start of the buffer allocated last, or null when none is outstanding.
  char* GetCurrentTagDataPtr();

  // Registers the receiver of counter reports, called when the pipeline
  // closes (QXArchive::closePipeline). Null unregisters.
  void SetUpdateCounterModule(CUpdatePerfCounter* module) { m_counterModule = module; }
  CUpdatePerfCounter* GetUpdateCounterModule() const { return m_counterModule; }

  // The framed file records go to.
  const std::string& path() const { return m_path; }

  // Why the most recent failed call (allocation, send or free) failed; a
  // success value while none has. A later success leaves it as it is.
  const CWuError& GetLastError() const { return m_lastError; }

 private:
  friend class QXArchive;
  enum class BufferState { None, Outstanding, Failed };

  char* allocate(unsigned size, unsigned* granted, bool command);
  int send(unsigned type, unsigned size, bool writable, const char* call, const char* knob);
  int release(const char* call);
  // Records a misuse of the protocol in the file and as the last error.
  void violation(uint32_t type, const std::string& text);
  void setPath(const std::string& path) { m_path = path; }
  // Writes one record to `path`: an item's records wait for its end record
  // (qx::FrameAppender::hold), the others go at once. 0 or -errno.
  int writeRecord(const std::string& path, uint32_t kind, uint32_t type, const void* payload, size_t length);

  std::string m_path;
  qx::FrameAppender m_out;  // keeps the file of m_path open between buffers
  std::vector<char> m_buffer;
  unsigned m_granted = 0;
  BufferState m_state = BufferState::None;
  bool m_itemOpen = false;  // an item's signature or header was written, its end not yet
  CUpdatePerfCounter* m_counterModule = nullptr;
  CWuError m_lastError;
};

// Archive client of one backup process: sets up pipelines, creates, opens
// and closes archive files and sends buffers into them. Return codes: 0 on
// success, otherwise one of the qx::kArchive* codes below. Every call that
// records something (a buffer, a control record, a catalog state) answers
// kArchiveIo when the record could not be written (the disk is full): no
// call reports success for a record it did not keep. Not for use by several
// threads at once.
class QXArchive {
 public:
  // `withPipelayer` builds the internal pipeline layer now (otherwise at the
  // first set-up). The job-control client is not owned; the last argument
  // is not used.
  QXArchive(QXJobCtrlClient* jobControl, bool withPipelayer, void* reserved);
  ~QXArchive();
  QXArchive(const QXArchive&) = delete;
  QXArchive& operator=(const QXArchive&) = delete;

  // Inline members.
  // Hands the module to the internal pipeline layer when there is one; the
  // layer calls its OnUpdatePerfCounter when the pipeline closes.
  void SetUpdateCounterModule(CUpdatePerfCounter* module) {
    if (m_pipelayer) m_pipelayer->SetUpdateCounterModule(module);
  }
  void setClientToken(int token) { m_clientToken = token; }
  void SetArchiveGroupId(uint64_t groupId) { m_archiveGroupId = groupId; }
  int create(CreateArgs_t* args, CreateRet_t* ret) { return createArchiveFile(args, ret); }

  // Pipeline. setupPipeline takes a stream resource id from the counters and
  // records the arguments; a pipeline still open is ended first (its open
  // archive file marked invalid). 0, or kArchiveRefused (knob archive.setup)
  // or kArchiveBadArgs (null arguments).
  int setupPipeline(SetupPipelineArgs_t* args, const std::string& text, void* reserved);
  // Ends the pipeline: an archive file still open is marked invalid, the
  // counter module is called, the record files this process wrote (the
  // catalog among them) are flushed to stable storage (qx::syncWritten),
  // the close is recorded. 0 also when no pipeline is set up;
  // kArchiveRefused with knob archive.closePipeline, kArchiveIo when a
  // record or a flush failed.
  int closePipeline(ClosePipelineArgs_t* args, ClosePipelineRet_t* ret = nullptr);
  // Ends the pipeline of a stream whose job is no longer its process's (a
  // worker whose parent is gone: the job may have run again and completed
  // since): as closePipeline with the last-buffer flag and backup state 0
  // (an archive file still open is marked invalid, the record files are
  // flushed, the close is recorded), but nothing is reported for the job:
  // no progress line, no call of the counter module. Codes as closePipeline.
  // Behind a closed write gate (qx/write_gate.h) the invalid mark of the
  // archive file still open is all it writes: the records held for that
  // file, its catalog state and the pipeline's close are dropped.
  int abandonPipeline();

  // Archive files. createArchiveFile needs a set-up pipeline (kArchiveNoPipeline)
  // and creates <archiveId>.qxa with a new archive id, its catalog line and
  // its create record; an archive file still open is closed first. The id
  // and creation time (the client-side one when set, else now) go to `ret`.
  int createArchiveFile(CreateArgs_t* args, CreateRet_t* ret);
  // As createArchiveFile, without needing a pipeline (a host driving its own
  // backup).
  int CreateArchiveForBackup(CreateArgs_t* args, CreateRet_t* ret);
  // Reopens an archive file of the catalog for appending. kArchiveNotFound
  // when the catalog has no such archive id, kArchiveNoPipeline without a
  // pipeline.
  int OpenArchiveFile(uint32_t hivemarkId, uint64_t archiveGroupId, uint32_t archiveId,
                      uint64_t reserved1, bool reserved2, uint64_t reserved3, uint64_t reserved4,
                      uint64_t reserved5);
  // Closes the open archive file (catalog state "closed", once the file is
  // on stable storage). 0 also when none is open; kArchiveRefused with knob
  // archive.close, or kArchiveIo when the close could not be recorded or
  // flushed (the file stays open either way).
  int closeAfile(CloseAfileArgs_t* args = nullptr, CloseAfileRet_t* ret = nullptr);
  // Commits the data written so far: a commit record, then the open archive
  // file's data up to it (and, at its first commit, its name) flushed to
  // stable storage before the call answers 0, so a restart that resumes
  // after the commit finds everything before it. kArchiveNotOpen without an
  // open archive file; kArchiveIo when the record could not be written or
  // the file flushed (the commit is not made).
  int CommitData();
  // Records the collect file being worked on; 0xFFFFFFFF clears it.
  // kArchiveNoPipeline without a pipeline.
  int SetRestartContext(uint32_t collectNumber);
  // Creation time the next created archive file takes (0: the service's clock).
  void SetArchiveFileCreationTime(int64_t createTime) { m_clientCreateTime = createTime; }
  // Id of the open archive file; 0 when none is open.
  uint32_t GetArchiveFileNumber();
  // Size in bytes of the open archive file's framed file. kArchiveNotOpen
  // without one.
  int GetCurrentArchiveFileOffset(uint64_t* offset);
  // Records the signature of the next item; (null, -1) clears it. 0, or
  // kArchiveIo.
  int SetFileSignatureData(const char* data, int length);
  // Records that deduplication starts for the data that follows. 0, or
  // kArchiveIo.
  int StartSingleInstanceData();

  // Stream resource and options.
  void SetResourceConsumerId(int consumerId) { m_consumerId = consumerId; }
  // Stream resource id of the current pipeline (0 before the first set-up).
  int GetResourceConsumerId() const { return m_resourceId; }
  void EnableDedupForIndex(bool enable) { m_dedupForIndex = enable; }
  void setOptions(int options) { m_options = options; }
  // Name of the storage server (knob archive.vqName).
  std::string GetMangledVQName() const;

  // Buffers (see CPipelayer; writes need an open archive file).
  char* allocateBuffer(AllocateBufArgs_t* args, AllocateBufRet_t* ret);
  char* AllocateDataBuffer(unsigned size, unsigned* granted, bool flag);
  // 0 when sent, kArchiveRefused (knob archive.write) or kArchiveProtocol.
  int writeBuffer(WriteBufArgs_t* args, WriteBufRet_t* ret = nullptr);
  int WriteBuffer(unsigned type, unsigned size, _PipelineDataHdr* header);
  // 0, or kArchiveProtocol with nothing allocated.
  int freeBuffer(FreeBufArgs_t* args = nullptr, FreeBufRet_t* ret = nullptr);
  // Command buffer (knob archive.cmdAlloc) and its synchronous write (knob
  // archive.syncWrite): 0 when the service accepted it.
  char* allocateCmdBuffer(AllocateBufArgs_t* args, AllocateBufRet_t* ret);
  int writeSyncBuffer(WriteBufArgs_t* args, WriteBufRet_t* ret = nullptr);

  // Why the most recent failed call failed, pipeline, archive-file and
  // buffer calls alike (see Causes above); a success value while none has.
  // A later success leaves it as it is.
  CWuError GetLastError() const { return m_lastError; }

  // What the object holds, for tests.
  int clientToken() const { return m_clientToken; }
  uint64_t archiveGroupId() const { return m_archiveGroupId; }
  CPipelayer* pipelayer() const { return m_pipelayer.get(); }
  bool pipelineOpen() const { return m_pipelineOpen; }

 private:
  int createFile(CreateArgs_t* args, CreateRet_t* ret, const char* call);
  // closePipeline, and abandonPipeline without `reportToJob`.
  int endPipeline(ClosePipelineArgs_t* args, ClosePipelineRet_t* ret, bool reportToJob);
  // Keeps `cause` as the last error and returns `code`.
  int fail(int code, const CWuError& cause);
  // The codes of `call` refused by a knob, called without arguments, without
  // a pipeline or without an open archive file, each kept as the last error.
  int refused(const char* call);
  int badArgs(const char* call);
  int noPipeline(const char* call);
  int notOpen(const char* call);
  // A catalog look-up or update of archive file `archiveId` that answered
  // `code` (kArchiveIo with errno set, kArchiveNotFound or, for an id
  // already listed, kArchiveBadArgs); returns `code`.
  int catalogFailed(int code, uint32_t archiveId);
  // The layer's last error after one of its calls failed; returns `code`.
  int layerFailed(int code);
  int writeChecked(unsigned type, unsigned size, const char* call, const char* knob);
  // Appends a control record to the current record file: 0, or kArchiveIo.
  int control(uint32_t code, const std::vector<std::pair<std::string, std::string>>& values);
  std::string recordPath() const;
  void ensurePipelayer();
  void syncPipelayerPath();
  // Records the end of the open archive file (its end record and catalog
  // state; a file closed is flushed in between); the file is forgotten only
  // when all were done. 0 or a code.
  int endOpenFile(const char* state);
  // Takes the writer's lock on archive file `archiveId`. 0, or kArchiveIo.
  int holdForWriting(uint32_t archiveId);
  // Flushes the open archive file's data to stable storage and, with
  // `withName`, the folder that holds its name. 0, or kArchiveIo.
  int syncOpenFile(bool withName);
  // Counts a buffer written and journals the progress when it is due
  // (`force`: whenever something was written since the last line).
  void countWritten(unsigned type, unsigned size);
  void reportProgress(bool force);

  QXJobCtrlClient* m_jobControl;
  std::unique_ptr<CPipelayer> m_pipelayer;
  SetupPipelineArgs_t m_setup;
  bool m_pipelineOpen = false;
  int m_resourceId = 0;
  int m_consumerId = 0;
  int m_clientToken = -1;
  uint64_t m_archiveGroupId = 0;
  bool m_dedupForIndex = false;
  int m_options = 0;
  int64_t m_clientCreateTime = 0;
  uint32_t m_openArchiveId = 0;
  // Held on the open archive file from its create or open until its end is
  // recorded: what tells others it is being written.
  qx::ArchiveWriterLock m_writerLock;
  // The archive file whose name a commit flushed (0: none).
  uint32_t m_nameFlushedId = 0;
  uint32_t m_openHivemarkId = 0;
  uint64_t m_openGroupId = 0;
  uint64_t m_itemsWritten = 0;
  uint64_t m_bytesWritten = 0;
  uint64_t m_itemsReported = 0;
  uint64_t m_bytesReported = 0;
  int64_t m_progressTime = 0;
  CWuError m_lastError;
};

// Archive-manager client. The calls are static and may also be made on an
// object.
class ArMgrClientAPI {
 public:
  ArMgrClientAPI() = default;
  // Records that a volume is done (manager.qxa). 0, or kArchiveRefused.
  static int setSiloVolumeDone(SetSiloVolumeDoneArgs_t* args);
  // The catalog entry of an archive id (a non-zero hivemark id must match).
  // 0 when found, kArchiveNotFound, or kArchiveRefused.
  static int getAfileInfo(GetAfileInfoArgs_t* args, GetAfileInfoRet_t* ret);
  // The archive files of a job whose data type is among the kinds, in
  // archive-id order; `rows` is replaced. 0, or kArchiveRefused.
  static int getArchFileListForJob(GetArchFileListForJobArgsCC_t* args,
                                   std::vector<GetArchFileListForJobRetCC_t>& rows);
  // The management server's clock in seconds. 0, or kArchiveRefused.
  static int getHelmsteadTime(uint64_t* seconds);
};

namespace qx {

// Result codes of the archive calls.
constexpr int kArchiveRefused = 0x10000102;     // a knob made the call refuse
constexpr int kArchiveProtocol = 0x10000103;    // misuse of the buffer protocol
constexpr int kArchiveNoPipeline = 0x10000104;  // no pipeline set up
constexpr int kArchiveNotOpen = 0x10000105;     // no archive file open
constexpr int kArchiveNotFound = 0x10000106;    // unknown archive id
constexpr int kArchiveIo = 0x10000107;          // the platform's files could not be written
constexpr int kArchiveBadArgs = 0x10000108;     // null arguments

// Types of control records.
enum QxControlCode : uint32_t {
  QX_CTL_SETUP_PIPELINE = 1,
  QX_CTL_CREATE = 2,
  QX_CTL_OPEN = 3,
  QX_CTL_CLOSE = 4,
  QX_CTL_COMMIT = 5,
  QX_CTL_RESTART_CONTEXT = 6,
  QX_CTL_SIGNATURE = 7,
  QX_CTL_CLOSE_PIPELINE = 8,
  QX_CTL_SINGLE_INSTANCE = 9,
  QX_CTL_INVALIDATE = 10,
  QX_CTL_SILO_VOLUME_DONE = 11,
};
// Name of a control code ("setup", "create", ...), or "" when unknown.
const char* controlCodeName(uint32_t code);

// A control record's payload as a map; values unescaped.
std::map<std::string, std::string> parseControlPayload(const std::string& payload);

// One line of the catalog.
struct ArchiveCatalogEntry {
  uint32_t archiveId = 0;
  uint64_t jobId = 0;
  uint32_t hivemarkId = 0;
  uint64_t archiveGroupId = 0;
  int resourceId = 0;
  int64_t createTime = 0;
  std::string state;  // "open", "closed" or "invalid"
  uint64_t dataType = 0;
  uint64_t flags = 0;
  std::string name;
};

// A line of the catalog its readers passed over: a line whose check (its
// length and checksum) fails, that is no catalog line, or that names an
// archive id again for another file.
struct CatalogDamage {
  uint64_t offset = 0;  // where the line begins, in bytes from the catalog's start
  std::string why;
  // The jobs the line touches: the job it names when its ids can be read,
  // and the job of the earlier line of its archive id when that is another
  // (empty: it touches no job).
  std::vector<uint64_t> jobs;
  bool touches(uint64_t jobId) const;
};
// "the catalog PATH has a damaged line at byte N (why): passed over".
std::string catalogDamageText(const std::string& catalogPath, const CatalogDamage& damage);

// <root>/archive
std::string archiveDirectory();
// <root>/archive/<archiveId>.qxa
std::string archiveFilePath(uint32_t archiveId);
// <root>/archive/catalog
std::string archiveCatalogPath();
// Reads the catalog (empty when it does not exist yet): its entries in the
// order they were added, each with its latest state. A damaged line is
// passed over, and told in `damage` when given. False when it cannot be
// read.
bool readArchiveCatalog(std::vector<ArchiveCatalogEntry>& entries, std::vector<CatalogDamage>* damage = nullptr);
// The same, of the entries of job `jobId` alone: the lines of other jobs
// are passed over unparsed, their checksums not compared.
bool readArchiveCatalogOfJob(uint64_t jobId, std::vector<ArchiveCatalogEntry>& entries,
                             std::vector<CatalogDamage>* damage = nullptr);
// Adds a catalog line. An archive id of 0 takes the next one from the
// counters; the id used is stored back. 0 or a kArchive* code; with
// kArchiveIo, errno says why.
int addArchiveCatalogEntry(ArchiveCatalogEntry& entry);
// Removes every catalog line of job `jobId` under the counters lock: the
// catalog is replaced (flushed, renamed over it) by one without them, every
// other line, a damaged one too, as it was, and its index is made anew. 0 or
// a kArchive* code; with kArchiveIo, errno says why. `problem` (when given)
// gets what went wrong on the way, naming the entry when another account's
// was left as it is: on failure, why the catalog was not replaced; on
// success, why its index was not made anew ("" when it was), which only
// makes the catalog's readers read it whole.
int removeJobFromCatalog(uint64_t jobId, std::string* problem = nullptr);
// Removes the damaged line that begins at byte `offset` of the catalog (as
// CatalogDamage names it) under the counters lock, every other line as it
// was. 0, kArchiveNotFound when no damaged line begins there, or another
// kArchive* code (kArchiveIo with errno set); `problem` as
// removeJobFromCatalog says.
int removeDamagedCatalogLine(uint64_t offset, std::string* problem = nullptr);
// Takes the next value of a counter ("resource" or "archive") under the
// counters lock. Returns it, or 0 with errno set when the counters cannot be
// updated.
uint64_t nextArchiveCounter(const std::string& name);

}  // namespace qx
