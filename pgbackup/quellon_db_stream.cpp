// QuellonDb: the reader thread. It meets pg_dump on the dump pipe and
// pg_restore on the object-list pipe, sends the item's header, then copies
// the dump block by block into the pipeline (and the object-list pipe) until
// pg_dump closes its end.
//
// Neither open waits blindly: the dump pipe, open without blocking since it
// was made, is watched until pg_dump has opened it (data or its close
// shows), and the object-list pipe is opened for writing, through its
// folder and checked to be the pipe made, as soon as pg_restore's side
// reads it. Either wait ends when the tool's thread has ended, so a tool that
// never started, or ended without opening its pipe, cannot hang the reader.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "QuellonDb.h"
#include "qx/files.h"
#include "qx/jobmgr.h"

namespace {

const char* const kDumpCounterName = "Postgres Dump I/O";
const char* const kPipelineCounterName = "VQ I/O";
// How long one look at a pipe or its tool lasts while waiting for the tool.
const int kWaitSliceMs = 100;
const useconds_t kRetrySliceUs = 5000;
// How many data buffers go out between two looks at the quit flag.
const uint64_t kQuitPollInterval = 100;

bool makeBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Waits until a writer has opened the pipe open for reading on `fd` (a
// non-blocking descriptor that this call takes over), which shows as data
// or as the writer's close. Returns the descriptor, made blocking, or -1
// with `fd` closed: `error` is errno, or 0 when `writerDone` came true
// first.
int awaitWriter(int fd, const std::atomic<bool>& writerDone, int& error) {
  error = 0;
  pollfd watch = {fd, POLLIN, 0};
  for (;;) {
    // The flag is read before the look: a writer that came and went before
    // its thread ended has left its mark on the pipe by then.
    const bool done = writerDone;
    const int n = poll(&watch, 1, done ? 0 : kWaitSliceMs);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) {
      error = errno;
      close(fd);
      return -1;
    }
    if (n == 0 && done) {
      close(fd);
      return -1;
    }
  }
  if (!makeBlocking(fd)) {
    error = errno;
    close(fd);
    return -1;
  }
  return fd;
}

// Opens `pipe` for writing as soon as a reader has it open. Returns a
// blocking descriptor, or -1: `error` is errno, or 0 when `readerDone`
// came true first.
int openOnceRead(qx::PrivateFifo& pipe, const std::atomic<bool>& readerDone, int& error) {
  error = 0;
  for (;;) {
    const bool done = readerDone;
    const int fd = pipe.openForWriting();
    if (fd >= 0) return fd;
    if (fd != -ENXIO && fd != -EINTR) {
      error = -fd;
      return -1;
    }
    if (done) return -1;
    usleep(kRetrySliceUs);
  }
}

}  // namespace

int QuellonDb::readFifo() {
  uint32_t archiveFileNumber = 0;
  const std::string storedName = "/" + m_dbName;
  if (BackupOneFile(m_fifoFile.c_str(), storedName.c_str(), nullptr, &archiveFileNumber) != 0) {
    m_event.Error("QuellonDb::readFifo", "BackupOneFile failed");
    m_result = 0;
    return 1;
  }
  return 0;
}

int QuellonDb::BackupOneFile(const char* fifoPath, const char* storedName, const char* headerName,
                             uint32_t* archiveFileNumber) {
  static const char* const tag = "QuellonDb::BackupOneFile";
  if (!storedName) storedName = fifoPath;
  if (!headerName) headerName = storedName;
  m_event.Debug(tag, "Backing [%s] as [%s]...", fifoPath, storedName);
  m_event.Debug(tag, "opening the fifo %s", fifoPath);
  PerfStatReset();

  const int dumpFd = openDumpPipe(fifoPath);
  if (dumpFd < 0) {
    if (!m_bNoTableLevelBackup) releaseObjectListReader();
    return -2;
  }
  int listFd = -1;
  if (!m_bNoTableLevelBackup) {
    m_event.Debug(tag, "opening the fifofilePgRestore %s", m_fifoFilePgRestore.c_str());
    listFd = openObjectListPipe();
    if (listFd < 0) {
      close(dumpFd);
      return -2;
    }
  }
  if (archiveFileNumber && mArchive) *archiveFileNumber = mArchive->GetArchiveFileNumber();

  int result = -1;
  if (PopulateAndSendHeader(headerName, dumpFd) == 0) result = streamDump(dumpFd, listFd);

  close(dumpFd);
  if (listFd >= 0) close(listFd);
  LogPerfStat();
  PerfStatReset();
  return result;
}

int QuellonDb::openDumpPipe(const char* path) {
  static const char* const tag = "QuellonDb::BackupOneFile";
  int error = 0;
  int fd = m_dumpPipe.readEnd() >= 0 && m_dumpPipe.path() == path ? m_dumpPipe.releaseReadEnd()
                                                                    : open_utf(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    error = errno;
  else
    fd = awaitWriter(fd, m_dumpToolDone, error);
  if (fd >= 0) return fd;
  if (error != 0)
    m_event.Error(tag, "Cannot open file %s - %d", path, error);
  else
    m_event.Error(tag, "pg_dump ended without opening the fifo %s", path);
  return -1;
}

int QuellonDb::openObjectListPipe() {
  static const char* const tag = "QuellonDb::BackupOneFile";
  int error = 0;
  const int fd = openOnceRead(m_listPipe, m_restoreToolDone, error);
  if (fd >= 0) return fd;
  if (error != 0)
    m_event.Error(tag, "Cannot open fifofile %s - %d", m_fifoFilePgRestore.c_str(), error);
  else
    m_event.Error(tag, "pg_restore ended without opening the fifofile %s", m_fifoFilePgRestore.c_str());
  return -1;
}

void QuellonDb::releaseObjectListReader() {
  int error = 0;
  const int fd = openOnceRead(m_listPipe, m_restoreToolDone, error);
  if (fd >= 0) close(fd);
}

int QuellonDb::streamDump(int dumpFd, int& listFd) {
  static const char* const tag = "QuellonDb::BackupOneFile";
  m_perf.AddPerfCounter(0, kDumpCounterName, CTR_BASE_SIZE, false);
  m_perf.AddPerfCounter(1, kPipelineCounterName, CTR_BASE_SIZE, false);
  uint64_t buffersSent = 0;
  int64_t total = 0;

  for (;;) {
    if (buffersSent % kQuitPollInterval == 0 && mJobCtrlClient && mJobCtrlClient->checkQuitFlag()) {
      m_event.Error(tag, "jobControl QuitFlag is ON - quitting backup");
      return -1;
    }

    unsigned granted = 0;
    m_perf.StartPerfCounter(kPipelineCounterName, 1);
    char* buffer = allocate(kDataBufferSize, &granted, 0);
    m_perf.StopPerfCounter(kPipelineCounterName, 1, 0);
    if (!buffer || granted == 0) {
      m_event.Error(tag, "Error allocating buffer");
      if (buffer) FreeBuffer();
      return -1;
    }

    // Never more than the pipeline granted: a short grant makes shorter
    // buffers, never lost bytes.
    const size_t room = std::min<size_t>(granted, kDataBufferSize);
    size_t count = 0;
    m_perf.StartPerfCounter(kDumpCounterName, 0);
    while (count < room) {
      const ssize_t n = read(dumpFd, buffer + count, room - count);
      if (n > 0) {
        count += static_cast<size_t>(n);
      } else if (n == 0) {
        m_event.DebugLvl(tag, 3, "zero bytes read this time.");
        break;
      } else if (errno == EINTR || errno == EAGAIN) {
        m_event.DebugLvl(tag, 3, "errno = [%d]", errno);
      } else {
        const int readError = errno;
        m_perf.StopPerfCounter(kDumpCounterName, 0, count);
        m_event.Error(tag, "read returne error %d", readError);
        FreeBuffer();
        return -1;
      }
    }
    m_perf.StopPerfCounter(kDumpCounterName, 0, count);

    if (listFd >= 0 && count > 0) {
      const int written = writeForPostgresRestore(listFd, buffer, static_cast<long>(count));
      if (written != 0) {
        // pg_restore has what it needs (or has gone): the dump goes on
        // without it.
        m_event.DebugLvl(tag, 2, "pg_restore fifo is closed");
        close(listFd);
        listFd = -1;
      }
      m_event.DebugLvl(tag, 3, "bytesWritten = %ld", static_cast<long>(written));
    }
    m_event.DebugLvl(tag, 3, "bytesRead = %ld", static_cast<long>(count));
    total += static_cast<int64_t>(count);

    if (count == 0) {
      m_totBytes = total;
      m_event.Debug(tag, " totBytes = %lld", static_cast<long long>(total));
      // The end of the pipe is not the end of a good dump: pg_dump also
      // closes it when it fails part way (server gone, connection lost).
      // Only its status tells, so the item's end record waits for it.
      const bool whole = dumpToolSucceeded();
      if (!whole)
        m_event.Error(tag, "pg_dump of [%s] did not end with status 0; its item ends as failed after %lld bytes",
                      m_dbName.c_str(), static_cast<long long>(total));
      m_perf.StartPerfCounter(kPipelineCounterName, 1);
      const int rc = WriteBuffer(whole ? PL_FS_EOF : PL_FS_EOF_FAILED, 0);
      m_perf.StopPerfCounter(kPipelineCounterName, 1, 0);
      if (rc != 0) {
        m_event.Error(tag, "Error - failed to write %s buffer retCode=%d", whole ? "PL_FS_EOF" : "PL_FS_EOF_FAILED",
                      rc);
        FreeBuffer();
        return -1;
      }
      return whole ? 0 : -1;
    }

    m_perf.StartPerfCounter(kPipelineCounterName, 1);
    const int rc = WriteBuffer(PL_DATA, static_cast<unsigned>(count));
    m_perf.StopPerfCounter(kPipelineCounterName, 1, count);
    if (rc != 0) {
      m_event.Error(tag, "Error - failed to write PL_DATA buffer retCode=%d", rc);
      FreeBuffer();
      return -1;
    }
    ++buffersSent;
  }
}

void QuellonDb::endDumpTool(bool succeeded) {
  {
    // The status first: the reader reads it once it sees the tool done.
    std::lock_guard<std::mutex> guard(m_dumpToolLock);
    m_dumpToolFailed = !succeeded;
    m_dumpToolDone = true;
  }
  m_dumpToolEnded.notify_all();
}

bool QuellonDb::dumpToolSucceeded() {
  // pg_dump has closed its end of the pipe: it is ending, and its thread
  // says so the moment it has its status.
  std::unique_lock<std::mutex> lock(m_dumpToolLock);
  m_dumpToolEnded.wait(lock, [this] { return m_dumpToolDone.load(); });
  return !m_dumpToolFailed;
}

int writeForPostgresRestore(int fd, const char* data, long length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, static_cast<size_t>(length));
    if (n < 0) {
      if (errno == EINTR) continue;
      EvDebug().DebugLvl("writeForPostgresRestore", 4, "write failed %s(This is not a fatal error)",
                         strerror(errno));
      return -1;
    }
    data += n;
    length -= n;
  }
  return 0;
}
