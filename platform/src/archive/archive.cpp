// QXArchive: pipelines and archive files of one backup process, kept as
// framed files and catalog lines under <root>/archive (layout in
// qx/archive.h).
#include "qx/archive.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "archive_internal.h"
#include "qx/archive_items.h"
#include "qx/durable.h"
#include "qx/files.h"
#include "qx/frame.h"
#include "qx/journal.h"
#include "qx/platform.h"
#include "qx/write_gate.h"

using qx::archive_detail::ControlValues;

namespace {

// One overload per integer type the records use, so that no value is narrowed on its way to text.
// A bool is promoted to int: true gives "1".
std::string num(uint64_t v) { return std::to_string(v); }
std::string num(int64_t v) { return std::to_string(v); }
std::string num(int v) { return std::to_string(v); }
std::string num(uint32_t v) { return std::to_string(v); }

// The values shared by the pipeline's own set-up record and the one repeated in each archive file
// created or opened under it, so a file can be read without the pipeline's. What setupPipeline
// adds goes into the first only.
ControlValues setupValues(const SetupPipelineArgs_t& a) {
  return {{"setupVersion", num(a.setupVersion)},
          {"dataType", num(a.dataType)},
          {"appId", num(a.appId)},
          {"archiveGroupId", num(a.archiveGroupId)},
          {"hivemarkId", num(a.hivemarkId)},
          {"jobId", num(a.jobId)},
          {"numStreams", num(a.numStreams)},
          {"streamIndex", num(a.streamIndex)},
          {"serverHostName", a.serverHostName},
          {"backupType", num(a.backupType)},
          {"appType", num(a.appType)},
          {"platformKind", num(a.platformKind)},
          {"useDataPath", num(a.useDataPath)},
          {"useIndexing", num(a.useIndexing)},
          {"streamMode", num(a.streamMode)}};
}

}  // namespace

QXArchive::QXArchive(QXJobCtrlClient* jobControl, bool withPipelayer, void*)
    : m_jobControl(jobControl) {
  if (withPipelayer) ensurePipelayer();
}

// Writes no end record and sets no catalog state of its own: a host that wants its file and
// pipeline ended calls closePipeline or abandonPipeline before it lets the object go.
QXArchive::~QXArchive() = default;

// Buffer calls only need the layer to exist: every change of the record path
// (set-up, create, open, close) points the layer at the new path itself.
void QXArchive::ensurePipelayer() {
  if (!m_pipelayer) m_pipelayer.reset(new CPipelayer(recordPath()));
}

// To be called after the open archive id, the set-up or the resource id changed, not before, since
// recordPath() is made from them. It also creates the layer when there is none, so from a
// successful create or open on, records go through a layer.
void QXArchive::syncPipelayerPath() {
  if (m_pipelayer) m_pipelayer->setPath(recordPath());
  else ensurePipelayer();
}

// Where the next record goes. An open archive file comes first; without one, records go to the
// pipeline's own file: job 42 with resource 7 writes pipeline-42-7.qxa in the archive directory.
std::string QXArchive::recordPath() const {
  if (m_openArchiveId != 0) return qx::archiveFilePath(m_openArchiveId);
  return qx::archiveDirectory() + "/pipeline-" + std::to_string(m_setup.jobId) + "-" +
         std::to_string(m_resourceId) + ".qxa";
}

// Hands the code back so that a caller can keep the cause and return in one statement. Success
// does not clear m_lastError here, so it means something only after a call that failed.
int QXArchive::fail(int code, const CWuError& cause) {
  m_lastError = cause;
  return code;
}

int QXArchive::badArgs(const char* call) {
  return fail(qx::kArchiveBadArgs,
              FXErrorUtil::ErrorInt(QX_CODE_LOCATION, qx::kArchiveBadArgs, "%s without its arguments", call));
}

int QXArchive::noPipeline(const char* call) {
  return fail(qx::kArchiveNoPipeline,
              FXErrorUtil::ErrorInt(QX_CODE_LOCATION, qx::kArchiveNoPipeline, "%s without a pipeline", call));
}

int QXArchive::notOpen(const char* call) {
  return fail(qx::kArchiveNotOpen,
              FXErrorUtil::ErrorInt(QX_CODE_LOCATION, qx::kArchiveNotOpen, "%s without an open archive file", call));
}

int QXArchive::refused(const char* call) {
  return fail(qx::kArchiveRefused, FXErrorUtil::ErrorInt(QX_CODE_LOCATION, qx::kArchiveRefused, "%s refused", call));
}

// Copies the layer's error into this object, where callers look for it. The buffer calls pass 0
// and ignore the result, since they tell failure by a null pointer. The layer must exist.
int QXArchive::layerFailed(int code) { return fail(code, m_pipelayer->GetLastError()); }

// Writes one control record to the current record path and returns 0 or kArchiveIo, with the cause
// kept. Both ways of writing answer with a negative errno, which is why the sign is turned for the
// error text.
int QXArchive::control(uint32_t code, const ControlValues& values) {
  int rc;
  if (!m_pipelayer) {
    rc = qx::archive_detail::appendControl(recordPath(), code, values);
  } else {
    // Through the layer's appender: its file stays open between records,
    // so a record per item costs no open of its own. The records that come
    // with each item (its signature, the start of its deduplication) may
    // wait for the item's end; the others mark points a reader relies on
    // and go to the file now, with whatever waits. The layer's path is the
    // record path: every change of it points the layer at it.
    const std::string payload = qx::archive_detail::formatControl(values);
    rc = m_pipelayer->writeRecord(m_pipelayer->path(), qx::QX_FRAME_CONTROL, code, payload.data(), payload.size());
  }
  if (rc == 0) return 0;
  return fail(qx::kArchiveIo, FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "the %s record could not be written to %s",
                                                      qx::controlCodeName(code), recordPath().c_str()));
}

int QXArchive::catalogFailed(int code, uint32_t archiveId) {
  // Taken before anything else, because building the catalog path may change errno. Only the
  // kArchiveIo case uses it; the other two are answers of the catalog, not system errors.
  const int cause = errno;
  const std::string catalog = qx::archiveCatalogPath();
  switch (code) {
    case qx::kArchiveIo:
      return fail(code, FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, cause,
                                                "the catalog %s could not be updated for archive file %u",
                                                catalog.c_str(), archiveId));
    case qx::kArchiveNotFound:
      return fail(code, FXErrorUtil::ErrorInt(QX_CODE_LOCATION, code, "archive file %u is not in the catalog %s",
                                              archiveId, catalog.c_str()));
    default:
      return fail(code, FXErrorUtil::ErrorInt(QX_CODE_LOCATION, code, "archive file %u is already in the catalog %s",
                                              archiveId, catalog.c_str()));
  }
}

// Flushes the open file, through the layer when there is one, since its appender may still hold
// records that the file lacks. With `withName` the directory is flushed too: a new file's name
// lives there, and without it the file could be missing after a crash although its data was
// flushed.
int QXArchive::syncOpenFile(bool withName) {
  const std::string path = qx::archiveFilePath(m_openArchiveId);
  int rc = m_pipelayer ? m_pipelayer->m_out.sync(path) : qx::syncPath(path, true);
  std::string flushed = path;
  // The assignment inside the call makes `flushed` name the directory from here on, so the error
  // text tells which of the two flushes failed.
  if (rc == 0 && withName) rc = qx::syncPath(flushed = qx::archiveDirectory());
  if (rc == 0) return 0;
  return fail(qx::kArchiveIo, FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc,
                                                      "archive file %u could not be flushed to stable storage (%s)",
                                                      m_openArchiveId, flushed.c_str()));
}

// Ends the open file as "closed" or "invalid": end record, flush for a closed one, catalog state,
// and only then the lock and the ids. A failing step returns at once with the file still open and
// held, so the caller may try again.
int QXArchive::endOpenFile(const char* state) {
  uint32_t id = m_openArchiveId;
  const bool closing = std::string(state) == "closed";
  // The file stays open unless its end record and its catalog state were
  // written. A closed file is one a restore trusts: everything in it, and
  // its name, is on stable storage before the catalog says so. The mark of
  // a file ended invalid is the one record a closed write gate lets through
  // (qx/write_gate.h): a process that no longer speaks for its job still
  // marks its own file, and writes nothing else, its catalog state neither.
  int rc;
  if (closing) {
    rc = control(qx::QX_CTL_CLOSE, {{"archiveId", num(id)}, {"state", state}});
  } else {
    qx::WritePass pass(qx::archiveFilePath(id));
    rc = control(qx::QX_CTL_INVALIDATE, {{"archiveId", num(id)}, {"state", state}});
  }
  if (rc == 0 && closing) rc = syncOpenFile(true);
  // catalogFailed is called for the error it keeps; its result is the same code that rc already
  // holds.
  if (rc == 0 && (rc = qx::archive_detail::setCatalogState(id, state)) != 0) catalogFailed(rc, id);
  if (rc != 0) return rc;
  // Let go only once the catalog no longer says "open", so no other process finds the file open
  // and unheld.
  m_writerLock.release();
  m_openArchiveId = 0;
  m_openHivemarkId = 0;
  m_openGroupId = 0;
  // Needs the id cleared above: recordPath() now names the pipeline's file again, and records
  // after this one go there.
  if (m_pipelayer) m_pipelayer->setPath(recordPath());
  return 0;
}

// Takes the writer lock on the archive file's path, and returns 0 or kArchiveIo. createFile and
// OpenArchiveFile end the file they had before calling this. The lock is let go by endOpenFile, or
// by those two when a later step of theirs fails.
int QXArchive::holdForWriting(uint32_t archiveId) {
  const std::string path = qx::archiveFilePath(archiveId);
  const int rc = m_writerLock.take(path);
  if (rc == 0) return 0;
  if (rc == -ETIMEDOUT)
    return fail(qx::kArchiveIo, FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, ETIMEDOUT,
                                                        "archive file %u could not be locked for writing: it was "
                                                        "being marked for a killed writer and was not let go within "
                                                        "two minutes (%s)",
                                                        archiveId, path.c_str()));
  return fail(qx::kArchiveIo, FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc,
                                                      "archive file %u could not be locked for writing (%s)",
                                                      archiveId, path.c_str()));
}

int QXArchive::setupPipeline(SetupPipelineArgs_t* args, const std::string& text, void*) {
  if (!args) return badArgs("setupPipeline");
  if (qx::knob::countedRefuses("archive.setup")) return refused("setupPipeline");
  // A new set-up while a pipeline runs ends that pipeline's file as invalid, since nobody closed
  // it. A file made by CreateArchiveForBackup without a pipeline is left open instead, and the
  // set-up record below goes into it.
  if (m_pipelineOpen && m_openArchiveId != 0) {
    const int rc = endOpenFile("invalid");
    if (rc != 0) return rc;
  }
  uint64_t resource = qx::nextArchiveCounter("resource");
  // The counter answers 0 for failure, so 0 is no stream's number. errno is read before the
  // directory is asked for, which may change it.
  if (resource == 0) {
    const int cause = errno;
    return fail(qx::kArchiveIo, FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, cause,
                                                        "no stream resource id could be taken in %s",
                                                        qx::archiveDirectory().c_str()));
  }
  // The job id and the resource id make up the pipeline's file name, so both are stored before the
  // layer is pointed at it. The pipeline counts as open even if the set-up record then fails, so a
  // later closePipeline still has something to end.
  m_setup = *args;
  m_resourceId = static_cast<int>(resource);
  m_pipelineOpen = true;
  syncPipelayerPath();
  ControlValues values = setupValues(m_setup);
  values.push_back({"text", text});
  values.push_back({"resourceId", num(m_resourceId)});
  values.push_back({"consumerId", num(m_consumerId)});
  values.push_back({"clientToken", num(m_clientToken)});
  values.push_back({"dedupForIndex", m_dedupForIndex ? "1" : "0"});
  values.push_back({"options", num(m_options)});
  return control(qx::QX_CTL_SETUP_PIPELINE, values);
}

int QXArchive::closePipeline(ClosePipelineArgs_t* args, ClosePipelineRet_t* ret) {
  return endPipeline(args, ret, true);
}

// Ends the pipeline as closePipeline does, flushes and close record included, but tells the job
// nothing: no progress line is forced out and the counter module is not called.
int QXArchive::abandonPipeline() {
  ClosePipelineArgs_t args(ClosePipelineArgs_t::kLastBuffer, 0);
  return endPipeline(&args, nullptr, false);
}

// Runs through all its steps even when refused or when one fails, so the pipeline is closed
// afterwards in either case. rc keeps the code of the first failure; later ones set it only while
// it is 0. Without an open pipeline only the refusal or 0 is answered, so a second close does no
// harm.
int QXArchive::endPipeline(ClosePipelineArgs_t* args, ClosePipelineRet_t* ret, bool reportToJob) {
  int rc = qx::knob::countedRefuses("archive.closePipeline") ? refused("closePipeline") : 0;
  if (m_pipelineOpen) {
    if (reportToJob) reportProgress(true);
    // A file still open here was never ended by closeAfile, so its writer did not say it is
    // complete: it becomes invalid, not closed.
    if (m_openArchiveId != 0 && endOpenFile("invalid") != 0 && rc == 0) rc = qx::kArchiveIo;
    if (reportToJob && m_pipelayer && m_pipelayer->GetUpdateCounterModule()) {
      uint64_t jobId = m_setup.jobId;
      m_pipelayer->GetUpdateCounterModule()->OnUpdatePerfCounter(&jobId);
    }
    // The stream's work is done: what this process wrote for it (the catalog,
    // index records, job results) reaches stable storage before the process
    // reports it.
    std::string unsynced;
    const int synced = qx::syncWritten(&unsynced);
    if (synced != 0) {
      fail(qx::kArchiveIo, FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -synced,
                                                   "%s could not be flushed to stable storage", unsynced.c_str()));
      if (rc == 0) rc = qx::kArchiveIo;
    }
    // Read before the state is reset below. The close record comes last because it carries the
    // result of the steps before it, a failed flush included.
    bool outstanding = m_pipelayer && m_pipelayer->m_state == CPipelayer::BufferState::Outstanding;
    if (control(qx::QX_CTL_CLOSE_PIPELINE,
                {{"flags", num(args ? args->flags : 0u)},
                 {"backupState", num(args ? args->backupState : uint64_t(0))},
                 {"resourceId", num(m_resourceId)},
                 {"bufferOutstanding", outstanding ? "1" : "0"},
                 {"result", num(rc)}}) != 0 &&
        rc == 0)
      rc = qx::kArchiveIo;
    if (m_pipelayer) m_pipelayer->m_state = CPipelayer::BufferState::None;
    m_pipelineOpen = false;
  }
  if (ret) ret->status = rc;
  return rc;
}

int QXArchive::createArchiveFile(CreateArgs_t* args, CreateRet_t* ret) {
  return createFile(args, ret, "create");
}

int QXArchive::CreateArchiveForBackup(CreateArgs_t* args, CreateRet_t* ret) {
  return createFile(args, ret, "CreateArchiveForBackup");
}

// `call` is more than a name for error texts: "create" demands an open pipeline, the other
// caller's name does not. It is also written into the create record, so changing either string
// changes behaviour.
int QXArchive::createFile(CreateArgs_t* args, CreateRet_t* ret, const char* call) {
  if (!args || !ret) return badArgs(call);
  bool needsPipeline = std::string(call) == "create";
  if (needsPipeline && !m_pipelineOpen) return noPipeline(call);
  if (qx::knob::countedRefuses("archive.create")) return refused(call);
  if (m_openArchiveId != 0) {
    // Starting the next file says that the last one is complete, so it ends as closed. If that
    // fails, no new file is begun and the old one stays open.
    const int ended = endOpenFile("closed");
    if (ended != 0) return ended;
  }

  qx::ArchiveCatalogEntry entry;
  entry.jobId = m_setup.jobId;
  entry.hivemarkId = static_cast<uint32_t>(m_setup.hivemarkId);
  // A group number or create time set on this object wins over the pipeline's group or the clock;
  // 0 means not set.
  entry.archiveGroupId = m_archiveGroupId ? m_archiveGroupId : m_setup.archiveGroupId;
  entry.resourceId = m_resourceId;
  entry.createTime = m_clientCreateTime ? m_clientCreateTime : static_cast<int64_t>(::time(nullptr));
  entry.state = "open";
  entry.dataType = args->dataType;
  entry.flags = args->flags;
  entry.name = args->name;
  // The entry goes in without an id and comes back with one, which names the file, its lock and
  // its records below. The catalog therefore knows the file before it exists.
  int rc = qx::addArchiveCatalogEntry(entry);
  if (rc != 0) return catalogFailed(rc, entry.archiveId);
  // Held before the file gets its first record: a file whose records name
  // a writer is never seen unheld while that writer runs.
  if ((rc = holdForWriting(entry.archiveId)) != 0) {
    // The result is not looked at: the lock's failure is what the caller is told.
    qx::archive_detail::setCatalogState(entry.archiveId, "invalid");
    return rc;
  }

  // Set before the records are written, because control() finds the new file through them.
  m_openArchiveId = entry.archiveId;
  m_openHivemarkId = entry.hivemarkId;
  m_openGroupId = entry.archiveGroupId;
  syncPipelayerPath();
  // A file whose set-up or create record is missing would be read as
  // damaged: the create fails, and the file is marked invalid.
  rc = m_pipelineOpen ? control(qx::QX_CTL_SETUP_PIPELINE, setupValues(m_setup)) : 0;
  if (rc == 0)
    rc = control(qx::QX_CTL_CREATE, {{"call", call},
                              {"archiveId", num(entry.archiveId)},
                              {"name", args->name},
                              {"backupType", num(args->backupType)},
                              {"dataType", num(args->dataType)},
                              {"createOption", num(args->createOption)},
                              {"flags", num(args->flags)},
                              {"appId", num(args->appId)},
                              {"clientId", num(args->clientId)},
                              {"appType", num(args->appType)},
                              {"instanceId", num(args->instanceId)},
                              {"jobId", num(entry.jobId)},
                              {"hivemarkId", num(entry.hivemarkId)},
                              {"archiveGroupId", num(entry.archiveGroupId)},
                              {"resourceId", num(entry.resourceId)},
                              {"createTime", num(entry.createTime)}});
  if (rc != 0) {
    // Undone by hand, not by endOpenFile, which would first have to write one more record to the
    // file that has just failed to take one.
    qx::archive_detail::setCatalogState(entry.archiveId, "invalid");
    m_writerLock.release();
    m_openArchiveId = 0;
    m_openHivemarkId = 0;
    m_openGroupId = 0;
    syncPipelayerPath();
    return rc;
  }
  ret->archiveFileId.hiveMarkId = entry.hivemarkId;
  ret->archiveFileId.aGroupNumber = static_cast<uint32_t>(entry.archiveGroupId);
  ret->archiveFileId.aFileNumber = entry.archiveId;
  ret->createTime = entry.createTime;
  return 0;
}

int QXArchive::OpenArchiveFile(uint32_t hivemarkId, uint64_t archiveGroupId, uint32_t archiveId,
                               uint64_t, bool, uint64_t, uint64_t, uint64_t) {
  if (!m_pipelineOpen) return noPipeline("OpenArchiveFile");
  if (qx::knob::countedRefuses("archive.open")) return refused("OpenArchiveFile");
  qx::ArchiveCatalogEntry entry;
  // Looked up before the current file is ended, so an unknown number leaves that file open and
  // untouched. A hivemark of 0 on either side matches: 5 against 0 passes, 5 against 7 is answered
  // as not found. The group number is recorded but not compared.
  if (!qx::archive_detail::findCatalogEntry(archiveId, entry) ||
      (hivemarkId != 0 && entry.hivemarkId != 0 && hivemarkId != entry.hivemarkId))
    return catalogFailed(qx::kArchiveNotFound, archiveId);
  if (m_openArchiveId != 0) {
    const int ended = endOpenFile("closed");
    if (ended != 0) return ended;
  }
  // Held before the catalog says "open" again: the file is never "open"
  // and unheld while this writer has it.
  int rc = holdForWriting(archiveId);
  if (rc != 0) return rc;
  rc = qx::archive_detail::setCatalogState(archiveId, "open");
  if (rc != 0) {
    m_writerLock.release();
    return catalogFailed(rc, archiveId);
  }
  m_openArchiveId = archiveId;
  m_openHivemarkId = entry.hivemarkId;
  m_openGroupId = entry.archiveGroupId;
  syncPipelayerPath();
  rc = control(qx::QX_CTL_SETUP_PIPELINE, setupValues(m_setup));
  if (rc == 0)
    rc = control(qx::QX_CTL_OPEN, {{"archiveId", num(archiveId)},
                                   {"hivemarkId", num(hivemarkId)},
                                   {"archiveGroupId", num(archiveGroupId)},
                                   {"resourceId", num(m_resourceId)}});
  return rc;
}

int QXArchive::closeAfile(CloseAfileArgs_t*, CloseAfileRet_t* ret) {
  if (qx::knob::countedRefuses("archive.close")) return refused("closeAfile");
  // Filled in before the file is ended, since endOpenFile clears these ids. With no file open the
  // ids are 0 and the call succeeds.
  if (ret) ret->archiveFileId = ArchiveFileId_t{m_openHivemarkId, static_cast<uint32_t>(m_openGroupId),
                                                m_openArchiveId};
  if (m_openArchiveId != 0) return endOpenFile("closed");
  return 0;
}

int QXArchive::CommitData() {
  if (qx::knob::countedRefuses("archive.commit")) return refused("CommitData");
  if (m_openArchiveId == 0) return notOpen("CommitData");
  // A restart resumes after the last commit: what the file holds up to the
  // commit record reaches stable storage before the commit is answered. The
  // data went to the disk as it was written (early writeback), so the flush
  // waits for little; the file's name needs flushing once.
  int rc = control(qx::QX_CTL_COMMIT, {{"archiveId", num(m_openArchiveId)}});
  // For archive file 12 the first commit flushes the directory too, and later ones only the
  // content; file 13 starts over. The id is remembered only after success, so a failed flush of
  // the name is repeated at the next commit.
  if (rc == 0) rc = syncOpenFile(m_nameFlushedId != m_openArchiveId);
  if (rc != 0) return rc;
  m_nameFlushedId = m_openArchiveId;
  qx::traceSync("commit", num(m_openArchiveId));
  return 0;
}

int QXArchive::SetRestartContext(uint32_t collectNumber) {
  if (qx::knob::countedRefuses("archive.restartContext")) return refused("SetRestartContext");
  if (!m_pipelineOpen) return noPipeline("SetRestartContext");
  // The largest 32-bit value is no number but the request to clear the context, and is recorded as
  // such.
  if (collectNumber == 0xFFFFFFFFu) return control(qx::QX_CTL_RESTART_CONTEXT, {{"cleared", "1"}});
  return control(qx::QX_CTL_RESTART_CONTEXT, {{"collectNumber", num(collectNumber)}});
}

uint32_t QXArchive::GetArchiveFileNumber() {
  if (qx::knob::countedRefuses("archive.fileNumber")) return 0;
  return m_openArchiveId;
}

// The offset is the file's size in bytes, so it counts frames and control records as well as item
// data.
int QXArchive::GetCurrentArchiveFileOffset(uint64_t* offset) {
  if (!offset) return badArgs("GetCurrentArchiveFileOffset");
  if (qx::knob::countedRefuses("archive.offset")) return refused("GetCurrentArchiveFileOffset");
  if (m_openArchiveId == 0) return notOpen("GetCurrentArchiveFileOffset");
  const std::string path = qx::archiveFilePath(m_openArchiveId);
  // The offset counts every record written so far, those held included.
  const int flushed = m_pipelayer ? m_pipelayer->m_out.flush() : 0;
  if (flushed != 0)
    return fail(qx::kArchiveIo, FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -flushed,
                                                        "records could not be written to %s", path.c_str()));
  struct stat st;
  if (stat_utf(path.c_str(), &st) != 0) {
    const int cause = errno;
    return fail(qx::kArchiveIo, FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, cause, "%s", path.c_str()));
  }
  *offset = static_cast<uint64_t>(st.st_size);
  return 0;
}

int QXArchive::SetFileSignatureData(const char* data, int length) {
  // Null data or a negative length clears the signature. Data with length 0 does not: it records
  // an empty one. The length is trusted over any terminating zero, so the bytes may hold zeros.
  if (!data || length < 0) {
    // Every item clears the signature of the one before: its values are made once.
    static const ControlValues kCleared{{"cleared", "1"}};
    return control(qx::QX_CTL_SIGNATURE, kCleared);
  }
  return control(qx::QX_CTL_SIGNATURE, {{"signature", std::string(data, static_cast<size_t>(length))}});
}

int QXArchive::StartSingleInstanceData() {
  return control(qx::QX_CTL_SINGLE_INSTANCE, {{"archiveId", num(m_openArchiveId)}});
}

std::string QXArchive::GetMangledVQName() const {
  return qx::knob::text("archive.vqName", "qxlocal*qxlocal*8400*8402");
}

char* QXArchive::allocateBuffer(AllocateBufArgs_t* args, AllocateBufRet_t* ret) {
  if (ret) ret->granted = 0;
  if (!args) return nullptr;
  // The layer reports into a local, so `ret` may be null. With `ret` given, it was set to 0 above
  // and holds 0 when the arguments are missing.
  unsigned granted = 0;
  char* p = AllocateDataBuffer(args->size, &granted, args->flag != 0);
  if (ret) ret->granted = granted;
  return p;
}

char* QXArchive::AllocateDataBuffer(unsigned size, unsigned* granted, bool flag) {
  ensurePipelayer();
  char* buffer = m_pipelayer->AllocateDataBuffer(size, granted, flag);
  if (buffer == nullptr) layerFailed(0);
  return buffer;
}

// The shared way of all three write calls. No data pointer is passed on: the layer sends the
// buffer it handed out, so a caller allocates, fills, writes and then frees. Only what the layer
// accepted is counted.
int QXArchive::writeChecked(unsigned type, unsigned size, const char* call, const char* knob) {
  ensurePipelayer();
  const int rc = m_pipelayer->send(type, size, m_openArchiveId != 0, call, knob);
  if (rc != 0) return layerFailed(rc);
  countWritten(type, size);
  return 0;
}

// An item is counted by its header and its size by its data buffers: one header and two data
// buffers of 65536 bytes make 1 item and 131072 bytes. Other types change neither.
void QXArchive::countWritten(unsigned type, unsigned size) {
  if (type == qx::kItemHeader) ++m_itemsWritten;
  if (type == qx::kItemData) m_bytesWritten += size;
  reportProgress(false);
}

// Journals running totals, not differences, so a lost line is made good by the next. Writes come
// far more often than anyone needs to hear, so there is at most one line a second unless forced,
// and none when nothing changed.
void QXArchive::reportProgress(bool force) {
  if (m_setup.jobId == 0) return;  // a host's own pipeline-less archive file: no job to tell
  if (m_itemsWritten == m_itemsReported && m_bytesWritten == m_bytesReported) return;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  if (!force && now == m_progressTime) return;
  // Set even if the journal call fails, so a failing journal is tried once a second, not at each
  // buffer. The reported counts stay behind then, and the forced report at the close still sends
  // them.
  m_progressTime = now;
  // Progress is advice: a line that cannot be journaled is simply not seen.
  if (qx::journal(m_setup.jobId, "streamProgress",
                  {{"resourceId", num(m_resourceId)}, {"items", num(m_itemsWritten)}, {"bytes", num(m_bytesWritten)}}) ==
      0) {
    m_itemsReported = m_itemsWritten;
    m_bytesReported = m_bytesWritten;
  }
}

int QXArchive::writeBuffer(WriteBufArgs_t* args, WriteBufRet_t* ret) {
  int rc = args ? writeChecked(args->type, args->size, "writeBuffer", "archive.write") : badArgs("writeBuffer");
  if (ret) ret->status = rc;
  return rc;
}

int QXArchive::WriteBuffer(unsigned type, unsigned size, _PipelineDataHdr*) {
  return writeChecked(type, size, "WriteBuffer", "archive.write");
}

int QXArchive::freeBuffer(FreeBufArgs_t*, FreeBufRet_t* ret) {
  ensurePipelayer();
  int rc = m_pipelayer->release("freeBuffer");
  if (rc != 0) layerFailed(rc);
  if (ret) ret->status = rc;
  return rc;
}

char* QXArchive::allocateCmdBuffer(AllocateBufArgs_t* args, AllocateBufRet_t* ret) {
  if (ret) ret->granted = 0;
  if (!args) return nullptr;
  ensurePipelayer();
  unsigned granted = 0;
  // Goes to the layer's allocate directly, not through AllocateDataBuffer, and does not read the
  // flag in `args`. Failure is a null pointer with the layer's error kept.
  char* p = m_pipelayer->allocate(args->size, &granted, true);
  if (p == nullptr) layerFailed(0);
  if (ret) ret->granted = granted;
  return p;
}

int QXArchive::writeSyncBuffer(WriteBufArgs_t* args, WriteBufRet_t* ret) {
  // Takes the same way as writeBuffer under its own name and knob. This class adds no flush here:
  // that comes with CommitData or the end of the file.
  int rc = args ? writeChecked(args->type, args->size, "writeSyncBuffer", "archive.syncWrite")
                : badArgs("writeSyncBuffer");
  if (ret) ret->status = rc;
  return rc;
}
