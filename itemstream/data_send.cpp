// Sending an item's data: data buffers filled in place from the file
// reader, hole records in place of runs of zero chunks (each chunk read
// whole and tested word by word, or found in a range the file system holds
// no data for), link targets, direct-I/O and raw-device reads through an
// aligned bounce buffer, the job-stop checks, the read-failure policy, and
// closing the item.

#include <endian.h>
#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CFileReader.h"
#include "CFileReaderContext.h"
#include "HardLinkManager.h"
#include "ItemPath.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "ParentWatch.h"
#include "ResultLists.h"
#include "itemstream/stream_support.h"
#include "qx/archive.h"
#include "qx/event.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/process.h"
#include "qx/strings.h"

namespace {

// A hole run grows until it exceeds this, so its length fits the record.
const uint64_t kMaxHoleRun = 0x7FFFFFFE;
const uint32_t kPendingReadFailure = 0x600002B;
const uint32_t kPendingJobStopped = 0x130002C5;
const uint32_t kDirectIOEvent = 0x70000E8;
const uint64_t kSymlinkTargetLimit = 59999;
const uint64_t kLaptopProgressStep = 0x2000000;
const unsigned kMinimumBuffer = 2048;

// The aligned bounce buffer of direct-I/O and raw-device reads, kept for the
// process; the event about a refused direct read is raised once per process.
char* tmpAlignBuffer = nullptr;
size_t tmpAlignBufferSize = 0;
bool m_bDirectIOEventRaised = false;
uint64_t m_nLaptopProgress = 0;

// True when all `length` bytes are zero (a length of 0 is a hole): 8-byte
// words first, eight at a time so a chunk of zeros costs few branches, then
// the 0-7 bytes left one by one.
bool isHole(const char* data, size_t length) {
  size_t at = 0;
  for (; at + 64 <= length; at += 64) {
    uint64_t words[8];
    std::memcpy(words, data + at, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3] | words[4] | words[5] | words[6] | words[7]) != 0) return false;
  }
  for (; at + 8 <= length; at += 8) {
    uint64_t word;
    std::memcpy(&word, data + at, sizeof word);
    if (word != 0) return false;
  }
  for (; at < length; ++at)
    if (data[at] != 0) return false;
  return true;
}

class DataSender {
 public:
  DataSender(MerrowFile& file, FILE* failures) : f(file), failures(failures), reader(*file.mFileReader) {}
  int run();

 private:
  // What one read step produced.
  enum Outcome { kSend, kNextIteration, kStop };

  bool hardLinkDataPass();
  bool hasNoData();
  void startDedupe();
  int checkStop();
  bool allocate();
  int readSymlink(size_t& length);
  int readDirect(size_t& length);
  int readPlain(size_t& length);
  int scanHoles(size_t& length, Outcome& outcome);
  int sendHole(uint64_t run, size_t chunkLength, uint64_t seekBack, bool saved);
  int sendData(size_t length);
  int readFailure(int err, bool afterDirectRead);
  void noteChangeOverTheRead(bool readHere);
  int failPhase(int code, const char* text);
  void releaseBuffer();
  void reportLaptopProgress(size_t length);
  char* bounceBuffer(size_t usable, size_t alignment);

  MerrowFile& f;
  FILE* failures;
  CFileReader& reader;
  char* buffer = nullptr;
  bool bufferHeld = false;
  size_t usable = 0;
  uint64_t itemTotal = 0;
  // Bytes of a Hadoop item kept after a hole run (its reader cannot seek).
  std::vector<char> saved;
  size_t savedSent = 0;
};

int DataSender::run() {
  ++f.mItemCounters[2];
  f.mPrivate->mChangeOverTheRead = nullptr;
  QX_LOG(5, f.mJobId, "Hdr_Path=[%s], Mode[0x%llX]", f.fileHeader.h_filename,
         static_cast<unsigned long long>(f.fileHeader.h_mode));
  f.mPhonyNamePending = false;
  const bool hardLinks = f.bHardLinkFeatureSupported && f.bHardLinkFeatureEnablePerFile;
  if (hardLinks && f._hardLinkColEntry && !f.mPrivate->mNewHLGroup && f.mPrivate->mIndexV2Enabled) return 0;
  const bool dataPass = hardLinkDataPass();
  if (f.mPrivate->mPseudoItemStat) return 0;
  if (hasNoData()) return 0;
  startDedupe();
  // The reader holds this item open when it reads it from a descriptor: its
  // verdict on a change over the read then is this item's.
  const bool readHere = reader.IsOpen();

  for (;;) {
    if (checkStop() != 0) return 2;
    if (!dataPass) {
      QX_LOG(5, f.mJobId, "No data to backup for HL reference");
      break;
    }
    if (f.mRawDevice != 0) f.mReaderContext->SetLink2RawDev(true);
    if (!allocate()) return 2;

    size_t length = 0;
    int rc = 0;
    Outcome outcome = kSend;
    StreamProbe(f, 25, "ReadOrSymlink");
    if (!f.mSendData) {
      length = 0;  // a dry run reads nothing
    } else if (f.fTypeSymlink) {
      rc = readSymlink(length);
    } else if (reader.IsUsingDirectIO() || (f.mRawDevice != 0 && f.fTypeCharDevice)) {
      rc = readDirect(length);
    } else if (f.fTypeRegular && reader.canSeek()) {
      rc = scanHoles(length, outcome);
    } else {
      rc = readPlain(length);
    }
    if (rc != 0) return rc;
    if (outcome == kNextIteration) continue;

    StreamProbe(f, 28, "BeforeBytesReadZeroCheck");
    if (length == 0) {
      releaseBuffer();
      if (f.mRawDevice != 0 && (f.fTypeBlockDevice || f.fTypeCharDevice))
        QX_LOG(4, f.mJobId, "[%s] Raw device Bytes Read=%lld", f.printName().c_str(),
               static_cast<long long>(itemTotal));
      break;
    }
    if ((rc = sendData(length)) != 0) return rc;
  }

  StreamProbe(f, 30, "BeforePossibleClose");
  if (!MerrowBase::proxyClient) {
    f.mCounters.StartPerfCounter(MerrowFile::debug_strings[MerrowFile::PC_CLOSE_FILE], MerrowFile::PC_CLOSE_FILE);
    f.CloseFileAndResetATime();
    f.mCounters.StopPerfCounter(MerrowFile::debug_strings[MerrowFile::PC_CLOSE_FILE], MerrowFile::PC_CLOSE_FILE, 0);
  }
  noteChangeOverTheRead(readHere);
  return 0;
}

// A file that changed while it was read (CFileReader::changedWhileRead) may
// be archived with bytes from before the change and bytes from after it; so
// may one changed so shortly before its read that its time stamps cannot
// show a change during it (CFileReader::recentlyChanged). Its copy stays,
// but it is named with the failed items, in the failures file (the next
// incremental backup takes it again) and in the job's results with why, so
// the job completes with errors; its end of file puts nothing on the delete
// list. The job's own files (logs, job results), which change while they
// are read, are not named.
void DataSender::noteChangeOverTheRead(bool readHere) {
  if (!readHere || !f.fTypeRegular) return;
  const char* const reason = reader.changedWhileRead()  ? qx::kChangedWhileReadReason
                             : reader.recentlyChanged() ? qx::kMayHaveChangedWhileReadReason
                                                        : nullptr;
  if (reason == nullptr) return;
  f.mPrivate->mChangeOverTheRead = reason;
  if (f.mBackupSCFiles || isvorlanFile(f.GetMappedName().c_str())) return;
  QX_LOG(-1, f.mJobId, "[%s] %s: its copy may hold bytes from before a change and bytes from after it",
         f.printName().c_str(), reason);
  ++f.mItemCounters[0];
  WriteFailureLine(f, failures, kChangedWhileReadError, true);
  WriteResultsReasonLine(f, f.printName(), reason);
}

// Whether the item's data goes now: a multiply-linked item outside a
// hard-link collect file sends its data with its group in the version-2
// index, else it is sent under its phony name without data.
bool DataSender::hardLinkDataPass() {
  if (!f.bHardLinkFeatureSupported || !f.bHardLinkFeatureEnablePerFile) return true;
  bool dataPass = true;
  if (!f._hardLinkColEntry && f._statResults.st_nlink > 1 && !S_ISDIR(f._statResults.st_mode) &&
      !f.mPrivate->mIndexV2Enabled) {
    f.mHLHeadName = HardLinkManager::GeneratePhonyFileNameUsingStat(f._statResults);
    f.mPhonyNamePending = true;
    dataPass = false;
    QX_LOG(3, f.mJobId, "++++3 HLDEBUG VERIFY _hardLinkColEntry %d phonyHLName %s, tradiitonalHLDataPass=%d",
           f._hardLinkColEntry ? 1 : 0, f.mHLHeadName.c_str(), dataPass ? 1 : 0);
  }
  if (f._hardLinkColEntryForPhonyDir) dataPass = false;
  return dataPass;
}

bool DataSender::hasNoData() {
  const bool rawItem = f.mRawDevice != 0 && (f.fTypeBlockDevice || f.fTypeCharDevice);
  const bool greenplumFifo = f.mPrivate->mGreenPlum && (f.fileHeader.h_mode & 0x1000) != 0;
  if (rawItem || greenplumFifo) {
    QX_LOG(2, f.mJobId, "Not checking for filesize 0");
    return false;
  }
  return f.fileHeader.h_filesize == 0 || f.mMountPointIndex != 0 || bFLRNoFail;
}

void DataSender::startDedupe() {
  if (f.mArchive == nullptr) return;
  if (f.fTypeDirectory || !f.mPrivate->IsFilteredFromDedupe(f.GetMappedName())) f.mArchive->StartSingleInstanceData();
}

int DataSender::failPhase(int code, const char* text) {
  SetStreamFailure(f, code, "%s", text);
  if (code != 0 && f.mJobObject != nullptr) f.mJobObject->setPendingCause(static_cast<uint32_t>(code), nullptr, false, 300);
  releaseBuffer();
  reader.closeFile();
  return 2;
}

// Asked before every buffer of every item: the quit event, else the job
// controller's quit flag, then whether the parent still runs.
int DataSender::checkStop() {
  if (QxEvent* quit = f.mPrivate->mPipelayerEvent) {
    if (quit->wait(0)) {
      QX_LOG(0, f.mJobId, "QxEvent QuitFlag is ON");
      return failPhase(static_cast<int>(kPendingJobStopped), "Backup: The job was interrupted. ");
    }
  } else if (f.mJobCtrlClient != nullptr) {
    StreamProbe(f, 23, "CheckQuitFlag");
    if (f.mJobCtrlClient->checkQuitFlag()) {
      QX_LOG(0, f.mJobId, "jobControl QuitFlag is ON");
      return failPhase(static_cast<int>(kPendingJobStopped), "Backup: The job was interrrupted. ");
    }
  }
  if (parentGone(f.mParentPid)) {
    QX_LOG(-1, f.mJobId, "Parent Process=<%d> is not running; jobControl QuitFlag is ON", f.mParentPid);
    return failPhase(0, "Backup: The job was interrupted.");
  }
  return 0;
}

bool DataSender::allocate() {
  if (!f.mSendData) {
    unsigned granted = 0;
    buffer = f.AllocateQXArchiveBuffer(0, &granted, false);
    usable = 0;
    bufferHeld = buffer != nullptr;
    if (buffer != nullptr) return true;
    QX_LOG(-1, f.mJobId, "null buffer returned from allocate");
    failPhase(-1, "null buffer returned from allocate");
    return false;
  }
  StreamProbe(f, 24, "AllocateBufferForFileData");
  uint64_t wanted = std::max<uint64_t>(f.m_ReadBufSizeFromSubclient * 1024, kMinimumBuffer);
  // A direct read needs at least one aligned block; rounded down below, a
  // smaller buffer would read nothing and end the item early.
  if (reader.IsUsingDirectIO())
    wanted = std::max<uint64_t>(wanted, static_cast<uint64_t>(std::max(f.mReaderContext->GetBufAlignSize(), 1)));
  const unsigned minimum = static_cast<unsigned>(std::min<uint64_t>(wanted, UINT32_MAX));
  QX_LOG(4, f.mJobId, "m_ReadBufSizeFromSubclient: [%ld] allocateBufArgs.minBufferSize: [%d]",
         static_cast<long>(f.m_ReadBufSizeFromSubclient), static_cast<int>(minimum));
  f.mCounters.StartPerfCounter(MerrowFile::debug_strings[MerrowFile::PC_NETWORK_BUFFER_ALLOC],
                               MerrowFile::PC_NETWORK_BUFFER_ALLOC);
  unsigned granted = 0;
  buffer = f.AllocateQXArchiveBuffer(minimum, &granted, false);
  f.mCounters.StopPerfCounter(MerrowFile::debug_strings[MerrowFile::PC_NETWORK_BUFFER_ALLOC],
                              MerrowFile::PC_NETWORK_BUFFER_ALLOC, 0);
  if (buffer == nullptr) {
    QX_LOG(-1, f.mJobId, "null buffer returned from allocate");
    failPhase(-1, "null buffer returned from allocate");
    return false;
  }
  bufferHeld = true;
  usable = granted;
  if (reader.IsUsingDirectIO()) {
    const size_t alignment = static_cast<size_t>(std::max(f.mReaderContext->GetBufAlignSize(), 1));
    usable -= usable % alignment;
  }
  if (f.mRawDevice != 0) usable -= usable % 1024;
  QX_LOG(4, f.mJobId, "Buffer read Size is [%d]", static_cast<int>(usable));
  return true;
}

void DataSender::releaseBuffer() {
  if (!bufferHeld) return;
  f.FreeQXArchiveBuffer();
  bufferHeld = false;
}

int DataSender::readSymlink(size_t& length) {
  StreamProbe(f, 26, "SymlinkCopy");
  if (f.fileHeader.h_filesize == 0) {
    length = 0;
    return 0;
  }
  const std::string& target = f.mSymLinkTarget;
  if (f.fileHeader.h_filesize > kSymlinkTargetLimit || target.size() + 1 > usable) {
    QX_LOG(-1, f.mJobId, "symlink %s is too large", f.printName().c_str());
    f.setFailureReason(-1, "symlink path is too large ");
    releaseBuffer();
    return 1;
  }
  std::memcpy(buffer, target.c_str(), target.size() + 1);
  length = target.size() + 1;
  f.fileHeader.h_filesize = 0;
  return 0;
}

char* DataSender::bounceBuffer(size_t readSize, size_t alignment) {
  uint64_t readKB = f.m_ReadBufSizeFromSubclient;
  if (tmpAlignBuffer == nullptr) {
    QX_LOG(1, f.mJobId, "Using buffer based on ReadBufferSize=%lu", static_cast<unsigned long>(readKB));
    if (readKB == 0) QX_LOG(1, f.mJobId, "force ReadBufferSize to 64K as ReadBuffer size is not set");
  }
  if (readKB == 0) readKB = 64;
  // Large enough for one aligned read of the whole usable buffer, whatever
  // the transport granted.
  const size_t wanted = std::max<size_t>((readKB + alignment / 1024) * 1024, readSize + alignment);
  if (tmpAlignBuffer == nullptr || tmpAlignBufferSize < wanted) {
    std::free(tmpAlignBuffer);
    tmpAlignBuffer = static_cast<char*>(std::malloc(wanted));
    tmpAlignBufferSize = tmpAlignBuffer != nullptr ? wanted : 0;
    if (tmpAlignBuffer == nullptr) return nullptr;
  }
  const uintptr_t start = reinterpret_cast<uintptr_t>(tmpAlignBuffer);
  return reinterpret_cast<char*>((start + alignment - 1) / alignment * alignment);
}

int DataSender::readDirect(size_t& length) {
  const size_t alignment = static_cast<size_t>(std::max(f.mReaderContext->GetBufAlignSize(), 1));
  char* aligned = bounceBuffer(usable, alignment);
  if (aligned == nullptr) {
    QX_LOG(-1, f.mJobId, "Failed to allocate the aligned read buffer of %zu bytes", usable + alignment);
    return failPhase(-1, "Failed to allocate the aligned read buffer");
  }
  const int n = reader.read(aligned, usable);
  if (n < 0) {
    const int err = errno;
    if (err == ENXIO) {
      length = 0;
      return 0;
    }
    if (err == EINVAL && reader.IsUsingDirectIO() && !m_bDirectIOEventRaised) {
      QX_LOG(-1, f.mJobId, "%s",
             ("Read failed while doing a DIRECT_IO read on " + f.printName() +
              " please try tunning buffer alignment size using reg key nBufferAlignSize in " + "FileSystemAgent" +
              " section of registry").c_str());
      f.mEvent.CriticalEvent(kDirectIOEvent, 0, 0);
      m_bDirectIOEventRaised = true;
    }
    f.setFailureReason(err, "file read error: %s", strerror(err));
    return readFailure(err, true);
  }
  std::memcpy(buffer, aligned, static_cast<size_t>(n));
  length = static_cast<size_t>(n);
  return 0;
}

int DataSender::readPlain(size_t& length) {
  if (MerrowBase::proxyClient) return 0;
  int n;
  do {
    n = reader.read(buffer, usable);
    if (n >= 0) break;
    const int err = errno;
    if (f.mReaderContext->IsFIFOBackupAllowed() && S_ISFIFO(f._statResults.st_mode)) {
      bool opened = false;
      QxNamedSemaphore stop(FXString::Format("merrowChild_%d", static_cast<int>(getpid())), 0, opened, false);
      if (opened) {
        if (stop.wait(5) == 1) {
          QX_LOG(0, f.mJobId, "Activity stopped by parent, semaphore [%s] is set",
                 FXString::Format("merrowChild_%d", static_cast<int>(getpid())).c_str());
          releaseBuffer();
          reader.closeFile();
          return 1;
        }
        QX_LOG(-1, f.mJobId, "Semaphore timed out");
      }
    }
    if (err != EINTR) return readFailure(err, false);
  } while (true);
  QX_LOG(5, f.mJobId, "Read [%ld] bytes", static_cast<long>(n));
  length = static_cast<size_t>(n);
  return 0;
}

// Fills the buffer with the next chunk of a seekable regular file, or finds
// a run of zeros first and sends it as one hole record. With `outcome`
// kSend the buffer holds `length` data bytes (0: the item is done); with
// kNextIteration a hole was sent and the read position is back where the
// data starts.
int DataSender::scanHoles(size_t& length, Outcome& outcome) {
  const size_t chunk = usable - usable % 1024;
  const bool holes = f.mPrivate->mDisableHoleCalculation == 0;
  const bool hadoop = f.mPrivate->mHadoopBackup && f.mPrivate->GetReaderType() == 1;
  uint64_t run = 0;
  uint64_t seekBack = 0;
  size_t chunkLength = 0;
  for (;;) {
    chunkLength = 0;
    bool fromSaved = false;
    if (hadoop && savedSent < saved.size()) {
      chunkLength = std::min(chunk, saved.size() - savedSent);
      QX_LOG(3, f.mJobId, "Sending saved buffer of size %d", static_cast<int>(chunkLength));
      std::memcpy(buffer, saved.data() + savedSent, chunkLength);
      savedSent += chunkLength;
      if (savedSent >= saved.size()) {
        saved.clear();
        savedSent = 0;
      }
      if (chunkLength == chunk && run == 0) {
        length = chunkLength;
        return 0;
      }
      fromSaved = true;
    }
    const int64_t chunkStart = reader.getProgress();
    // Chunks wholly in a range the file system holds no data for read as
    // zeros: they join the run as their reads and tests would make them,
    // unread, up to the first that finds the run past its limit.
    if (!fromSaved && holes && !hadoop && run <= kMaxHoleRun) {
      const uint64_t skipped = reader.skipZeroChunks(chunk, (kMaxHoleRun - run) / chunk + 1);
      if (skipped != 0) {
        if (f.mCounters.IsEnabled()) {
          for (uint64_t i = 0; i < skipped; ++i) {
            f.mCounters.StartPerfCounter(MerrowFile::debug_strings[MerrowFile::PC_CHECK_FILE_HOLE],
                                         MerrowFile::PC_CHECK_FILE_HOLE);
            f.mCounters.StopPerfCounter(MerrowFile::debug_strings[MerrowFile::PC_CHECK_FILE_HOLE],
                                        MerrowFile::PC_CHECK_FILE_HOLE, 0);
          }
        }
        chunkLength = seekBack = chunk;
        run += skipped * chunk;
        itemTotal += skipped * chunk;
        continue;
      }
    }
    while (!fromSaved && chunkLength < chunk) {
      const int n = reader.read(buffer + chunkLength, chunk - chunkLength);
      if (n < 0) {
        const int err = errno;
        QX_LOG(-1, f.mJobId, "[%s] Error [%d] during read, rc[%d]", f.printName().c_str(), err, n);
        return readFailure(err, false);
      }
      if (n == 0) break;
      chunkLength += static_cast<size_t>(n);
    }
    if (reader.IsAppleDoubleReadStarted() && reader.isHFS() != 0 && chunkLength != 0) {
      // The chunk runs into the Mac part: only its data-fork bytes are read
      // again after a hole.
      const uint64_t dataSize = reader.getDataSize();
      const uint64_t start = chunkStart >= 0 ? static_cast<uint64_t>(chunkStart) : dataSize;
      seekBack = std::min<uint64_t>(chunkLength, dataSize > start ? dataSize - start : 0);
      break;
    }
    seekBack = chunkLength;
    if (chunkLength == 0 || run > kMaxHoleRun) break;
    f.mCounters.StartPerfCounter(MerrowFile::debug_strings[MerrowFile::PC_CHECK_FILE_HOLE], MerrowFile::PC_CHECK_FILE_HOLE);
    const bool zeros = holes && isHole(buffer, chunkLength);
    f.mCounters.StopPerfCounter(MerrowFile::debug_strings[MerrowFile::PC_CHECK_FILE_HOLE], MerrowFile::PC_CHECK_FILE_HOLE, 0);
    if (!zeros) break;
    run += chunkLength;
    itemTotal += chunkLength;
  }
  if (run == 0) {
    length = chunkLength;
    return 0;
  }
  bool savedChunk = false;
  if (hadoop && chunkLength != 0) {
    QX_LOG(3, f.mJobId, "saving buffer of size %lu to send later", static_cast<unsigned long>(chunkLength));
    if (savedSent < saved.size()) QX_LOG(-1, f.mJobId, "We still have previous buffer left with us");
    try {
      saved.assign(buffer, buffer + chunkLength);
      savedSent = 0;
    } catch (const std::bad_alloc&) {
      const char* text = "Failed to allocate buffer to save Hadoop read buffer, in sufficient memory";
      QX_LOG(-1, f.mJobId, "%s", text);
      return failPhase(-1, text);
    }
    savedChunk = true;
  }
  outcome = kNextIteration;
  return sendHole(run, chunkLength, seekBack, savedChunk);
}

// Sends one hole record of `run` bytes, then puts the read position back to
// the start of the data chunk that ended the run (read again next).
int DataSender::sendHole(uint64_t run, size_t chunkLength, uint64_t seekBack, bool savedChunk) {
  reader.setIsHole(true);
  const uint32_t wire = htobe32(static_cast<uint32_t>(run));
  std::memcpy(buffer, &wire, sizeof(wire));
  QX_LOG(5, f.mJobId, "Sending HOLE of size [%u] bytes", static_cast<unsigned>(run));
  const int rc = f.WriteQXArchiveBuffer(PL_FS_HOLE, sizeof(wire), nullptr);
  if (rc != 0) {
    QX_LOG(-1, f.mJobId, "failed to send pipeline buffer for %s: %s", f.printName().c_str(),
           f.pipelineFailureCause().c_str());
    SetStreamFailure(f, -1, "pipeline error during send buffer %d", rc);
    releaseBuffer();
    reader.closeFile();
    return 2;
  }
  bufferHeld = false;
  if (chunkLength != 0 && !savedChunk) {
    // Also a distance of 0 (a chunk that held only resource-fork bytes):
    // the seek takes the reader back to the end of the data fork, so what
    // followed it is served again.
    reader.SetAppleDoubleReadStarted(false);
    QX_LOG(4, f.mJobId, "Seeking back %lu bytes", static_cast<unsigned long>(seekBack));
    if (reader.seek(-static_cast<long>(seekBack), SEEK_CUR) < 0) return readFailure(errno, false);
  }
  MerrowFile::globalTotalHoleSize += run;
  MerrowFile::globalTotalReadSize += run;
  const double share = MerrowFile::globalTotalReadSize != 0
                           ? 100.0 * static_cast<double>(MerrowFile::globalTotalHoleSize) /
                                 static_cast<double>(MerrowFile::globalTotalReadSize)
                           : 0.0;
  QX_LOG(2, f.mJobId, "Found a hole of %u bytes in %s (%0.1f%%)", static_cast<unsigned>(run), f.printName().c_str(),
         share);
  startDedupe();
  return 0;
}

void DataSender::reportLaptopProgress(size_t length) {
  if (!f.IsLaptopBackup()) return;
  const uint64_t total = m_nLaptopProgress;
  if (total != 0 &&
      (total % kLaptopProgressStep == 0 || total / kLaptopProgressStep != (total + length) / kLaptopProgressStep)) {
    QX_LOG(4, f.mJobId, "Updating backup progress for Laptop2JobStatus");
    if (Laptop2JobStatus* status = f.mPrivate->mLaptop2Status) {
      if (status->reportIncProgress(0, 0, kLaptopProgressStep, f.IsProgressBySize()) != 1)
        QX_LOG(-1, f.mJobId, "Couldn't report backup progress to laptop2:%s", status->getLastErrorMsg());
    }
  }
  m_nLaptopProgress += length;
}

int DataSender::sendData(size_t length) {
  itemTotal += length;
  reportLaptopProgress(length);
  QX_LOG(4, f.mJobId, "sending %ld bytes to writeBuffer, sendFlag-%s", static_cast<long>(length),
         f.mSendData ? "yes" : "no");
  if (f.mSendData) {
    StreamProbe(f, 29, "DataWriteBuffer");
    f.mCounters.StartPerfCounter(MerrowFile::debug_strings[MerrowFile::PC_NETWORK_WRITE_BUFFER],
                                 MerrowFile::PC_NETWORK_WRITE_BUFFER);
    f.mCounters.StartPerfCounter(MerrowFile::debug_strings[MerrowFile::PC_NETWORK_WRITE], MerrowFile::PC_NETWORK_WRITE);
    const int rc = f.WriteQXArchiveBuffer(PL_DATA, static_cast<unsigned>(length), nullptr);
    f.mCounters.StopPerfCounter(MerrowFile::debug_strings[MerrowFile::PC_NETWORK_WRITE_BUFFER],
                                MerrowFile::PC_NETWORK_WRITE_BUFFER, 0);
    f.mCounters.StopPerfCounter(MerrowFile::debug_strings[MerrowFile::PC_NETWORK_WRITE], MerrowFile::PC_NETWORK_WRITE,
                                length);
    if (rc != 0) {
      QX_LOG(-1, f.mJobId, "failed to send pipeline buffer for [%s]: %s", f.printName().c_str(),
             f.pipelineFailureCause().c_str());
      SetStreamFailure(f, -1, "pipeline error during send buffer %d", rc);
      releaseBuffer();
      reader.closeFile();
      return 2;
    }
  }
  bufferHeld = false;
  if (!f.fTypeSymlink) MerrowFile::globalTotalReadSize += length;
  return 0;
}

// The read-failure policy: the item fails (1) and is reported, or, when
// errors are not tolerated, the phase fails (2).
int DataSender::readFailure(int err, bool afterDirectRead) {
  const bool tolerated = f.errorsTolerated();
  const bool reported = !tolerated || (!f.mBackupSCFiles && !isvorlanFile(f.GetMappedName().c_str()));
  if (reported) {
    StreamProbe(f, 27, "ReadFailure");
    const bool report = ShouldReportItemError(f, err);
    if (report) ++f.mItemCounters[0];
    WriteFailureLine(f, failures, err, true);
    // A file that ended before its recorded size says so, not the bare
    // error of the read that found its end.
    const bool cutShort = err == ENODATA && reader.cutShort();
    if (!afterDirectRead) QX_LOG(-1, f.mJobId, "read(%s) failed Error [%d]", f.printName().c_str(), err);
    if (cutShort)
      f.setFailureReason(err, "file read error: it %s", kCutShortWhileReadReason);
    else if (!afterDirectRead)
      f.setFailureReason(err, "file read error: %s", strerror(err));
    if (!tolerated) {
      QX_LOG(-1, f.mJobId, "errors are not tolerated, phase fails");
      return failPhase(static_cast<int>(kPendingReadFailure), "Unable to read file - every file must be backed up.");
    }
    if (report) WriteResultsReasonLine(f, f.printName(), cutShort ? kCutShortWhileReadReason : myStrError(err));
  }
  releaseBuffer();
  reader.closeFile();
  return 1;
}

}  // namespace

int MerrowFile::ReadAndSendFileData(FILE* failures) { return DataSender(*this, failures).run(); }

void MerrowFile::CloseFileAndResetATime() {
  if (fTypeSymlink) return;
  const bool reset = mResetATime || (mReaderContext->IsKXHSMInstalled() && !mTurboMode && mUseMTime);
  // Only the access time goes back, through the descriptor that read the
  // item, before it is closed. The modification time stays as the item has
  // it: a write after the last read (even one in the same second) must stay
  // visible to the next incremental and to the deletion after a migration
  // job.
  if (reset && mFileReader->putBackAccessTime(static_cast<time_t>(fileHeader.h_atime)) != 0) {
    const int error = errno;
    const uid_t saved = geteuid();
    if (setreuid(static_cast<uid_t>(-1), static_cast<uid_t>(fileHeader.h_uid)) != 0) {
      const int setError = errno;
      QX_LOG(-1, mJobId, "utime failed (%d) and setruuid failed (%d) on %s with error: %s", error, setError,
             _mapped_name.c_str(), strerror(error));
    } else {
      if (mFileReader->putBackAccessTime(static_cast<time_t>(fileHeader.h_atime)) != 0)
        QX_LOG(-1, mJobId, "utime failed on %s with error: %s", _mapped_name.c_str(), strerror(errno));
      if (setreuid(static_cast<uid_t>(-1), saved) != 0)
        QX_LOG(-1, mJobId, "failed to switch back to user %d: %s", static_cast<int>(saved), strerror(errno));
    }
  }
  mFileReader->closeFile();
}

void ReleaseAlignedReadBuffer() {
  std::free(tmpAlignBuffer);
  tmpAlignBuffer = nullptr;
  tmpAlignBufferSize = 0;
}
