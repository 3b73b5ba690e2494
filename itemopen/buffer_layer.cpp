// The pipeline buffer layer of the per-file backup object: the one place
// that knows whether buffers go to the archive client or to a pipelayer.
// Beside it: the dry-run switch, the statistics logged at the end, the
// performance counters with their report to the job manager, and the
// message writer to the parent process.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ChildMsg.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "ParentWatch.h"
#include "qx/archive.h"
#include "qx/appconfig.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/marker.h"
#include "qx/perf.h"

namespace {

// Size of the dry-run scratch buffer when the read size is smaller.
const size_t kScratchBufferSize = 66000;
// What a pipelayer's refused send becomes.
const int kPipelayerSendFailed = 0x10000001;

// Base type, flag and the id under which each counter is reported (0: not
// reported), by counter index.
struct CounterSpec {
  CTRBASETYPE type;
  bool flag;
};
const CounterSpec kCounterSpecs[MerrowFile::kPerfCounterCount] = {
    {CTR_BASE_TIME, false}, {CTR_BASE_TIME, true},  {CTR_BASE_TIME, true},  {CTR_BASE_TIME, true},
    {CTR_BASE_SIZE, false}, {CTR_BASE_SIZE, false}, {CTR_BASE_TIME, true},  {CTR_BASE_TIME, false},
    {CTR_BASE_TIME, false}, {CTR_BASE_TIME, true},  {CTR_BASE_TIME, true},  {CTR_BASE_TIME, true},
    {CTR_BASE_TIME, false}, {CTR_BASE_TIME, false}, {CTR_BASE_TIME, false}, {CTR_BASE_TIME, false},
    {CTR_BASE_TIME, false}, {CTR_BASE_TIME, false}, {CTR_BASE_TIME, false}, {CTR_BASE_TIME, false},
    {CTR_BASE_TIME, false}, {CTR_BASE_TIME, false}, {CTR_BASE_TIME, false}, {CTR_BASE_TIME, false},
    {CTR_BASE_TIME, false}, {CTR_BASE_SIZE, false}, {CTR_BASE_TIME, false}, {CTR_BASE_TIME, false},
    {CTR_BASE_TIME, false},
};

// Reported ids by counter index (64 entries; zero where none).
uint32_t g_PerfCounterIds[64];

// Report category of an application type.
uint32_t perfCategory(uint64_t appType) {
  if (isFileSystemAppType(appType)) return 2;
  switch (appType) {
    case 2: case 22: case 23: case 80: return 7;
    case 5: case 126: return 9;
    case 62: case 103: return 8;
    default: return 0;
  }
}

}  // namespace

const char* const MerrowFile::debug_strings[MerrowFile::kPerfCounterCount] = {
    "NetworkBufferAlloc", "PostgreSQLDump    ", "CheckFileHole", "Network Write Buffer ",
    "PostgreSQLDumpRead", "NetworkWrite", "Close File", "Stat File", "PopulateHeader",
    "Send UpdIndex", "Send IdxMetadata", "OpenNextCollect", "OpenFile", "LockTest",
    "HLCode_NameGen", "HLCode_parse", "HLCode_getObj", "HLCode_stat", "HLCode_access",
    "HLCode_search_a", "HLCode_search_b", "HLCode_search_c", "HLCode_search_next",
    "Filter from dedupe check", "DLP::Read", "DLP::ReadSpeed", "CacheAdvice", "File Seek",
    "Opt Hdr",
};

// ---- Transport switch ----
// A dry run has no transport: buffers are the scratch buffer and a write
// succeeds without reaching the pipeline.

char* MerrowFile::AllocateQXArchiveBuffer(AllocateBufArgs_t* args, AllocateBufRet_t* ret) {
  if (!mSendData) return dryRunBuffer(args->size, &ret->granted);
  if (mPipelayer != nullptr) return mPipelayer->AllocateDataBuffer(args->size, &ret->granted, args->flag != 0);
  if (mArchive != nullptr) return mArchive->allocateBuffer(args, ret);
  return nullptr;
}

char* MerrowFile::AllocateQXArchiveBuffer(unsigned size, unsigned* granted, bool flag) {
  if (!mSendData) return dryRunBuffer(size, granted);
  if (mPipelayer != nullptr) return mPipelayer->AllocateDataBuffer(size, granted, flag);
  if (mArchive != nullptr) return mArchive->AllocateDataBuffer(size, granted, flag);
  return nullptr;
}

int MerrowFile::WriteQXArchiveBuffer(unsigned type, unsigned size, _PipelineDataHdr*) {
  if (!mSendData) return 0;
  if (mPipelayer != nullptr) return mPipelayer->SendBuffer(type, size, nullptr) ? 0 : kPipelayerSendFailed;
  if (mArchive != nullptr) return mArchive->WriteBuffer(type, size, nullptr);
  return -1;
}

int MerrowFile::WriteQXArchiveBuffer(WriteBufArgs_t* args, WriteBufRet_t* ret, _PipelineDataHdr*) {
  if (!mSendData) return 0;
  if (mPipelayer != nullptr)
    return mPipelayer->SendBuffer(args->type, args->size, nullptr) ? 0 : kPipelayerSendFailed;
  if (mArchive != nullptr) return mArchive->writeBuffer(args, ret);
  return -1;
}

void MerrowFile::endIfParentGone() {
  if (!parentGone(mParentPid, mPrivate != nullptr ? &mPrivate->mParentPoll : nullptr)) return;
  QX_LOG(-1, mJobId, "Parent Process=<%d> is not running; the stream ends without sending more", mParentPid);
  if (mArchive != nullptr) {
    QX_LOG(0, mJobId, "Leaving archive file marked invalid");
    if (mArchive->abandonPipeline() != 0)
      QX_LOG(-1, mJobId, "closing the pipeline failed: %s", mArchive->GetLastError().AsString().c_str());
  }
  qx::flushLog();
  _exit(1);
}

void MerrowFile::FreeQXArchiveBuffer() {
  if (!mSendData) return;
  if (mPipelayer != nullptr) {
    mPipelayer->FreeBuffer();
  } else if (mArchive != nullptr) {
    FreeBufArgs_t args;
    mArchive->freeBuffer(&args, nullptr);
  }
}

std::string MerrowFile::pipelineFailureCause() const {
  CWuError cause;
  if (mPipelayer != nullptr)
    cause = mPipelayer->GetLastError();
  else if (mArchive != nullptr)
    cause = mArchive->GetLastError();
  else
    return "no transport";
  return cause.IsError() ? cause.AsString() : std::string("cause unknown");
}

// ---- Dry run ----

void MerrowFile::initSendFlag() {
  mSendData = true;
  std::free(mScratchBuffer);
  mScratchBuffer = nullptr;
  mScratchBufferSize = 0;
  mPerfEnabled = false;
  mPerf = nullptr;
  mByteCount = 0;
  mFileCount = 0;
  m_headerSent = false;
  mFailureText.clear();
  mFailureCode = 0;

  // Anyone can make the name in /tmp: only a marker of root or of this
  // process's user keeps the data back.
  if (qx::markerPresent(kDoNotSendMarker)) {
    mSendData = false;
    sizeScratchBuffer();
    QX_LOG(0, mJobId, "%s", kNoDataSentText);
  }
}

void MerrowFile::sizeScratchBuffer() {
  // The data sender reads up to the read size at a time into this buffer,
  // so it is never smaller than the read size.
  if (!mSendData)
    growScratchBuffer(std::max(kScratchBufferSize, static_cast<size_t>(m_ReadBufSizeFromSubclient) * 1024));
}

bool MerrowFile::growScratchBuffer(size_t wanted) {
  if (mScratchBuffer != nullptr && mScratchBufferSize >= wanted) return true;
  char* grown = static_cast<char*>(std::realloc(mScratchBuffer, wanted));
  if (grown == nullptr) {
    // Keep what there is: nothing is ever written beyond
    // getScratchBufferSize() bytes, and with no buffer at all the dry run
    // hands out none.
    QX_LOG(-1, mJobId, "Failed to allocate %zu bytes for the dry-run buffer", wanted);
    return false;
  }
  mScratchBuffer = grown;
  mScratchBufferSize = wanted;
  return true;
}

char* MerrowFile::dryRunBuffer(unsigned size, unsigned* granted) {
  if (!growScratchBuffer(std::max(kScratchBufferSize, static_cast<size_t>(size)))) return nullptr;
  if (granted != nullptr) *granted = static_cast<unsigned>(std::min<size_t>(mScratchBufferSize, UINT32_MAX));
  return mScratchBuffer;
}

// ---- Statistics ----

void MerrowFile::dumpStats() {
  const unsigned long long files = mFileCount;
  const unsigned long long bytes = mByteCount;
  QX_LOG(0, mJobId, "STATISTICS: %llu files, %llu bytes, %llu average size", files, bytes,
         files != 0 ? bytes / files : 0ULL);
  if (mPrivate != nullptr && mPrivate->mSkippedSockets != 0)
    QX_LOG(0, mJobId, "this backup skipped %llu sockets, please consider filtering them",
           static_cast<unsigned long long>(mPrivate->mSkippedSockets));
  if (isFileSystemAppType(m_appType)) {
    QX_LOG(0, mJobId, "Total Size of Holes detected is %llu bytes",
           static_cast<unsigned long long>(globalTotalHoleSize));
    if (globalTotalExtentBackedUpFiles != 0)
      QX_LOG(0, mJobId, "Total files backed up as Extents are %llu",
             static_cast<unsigned long long>(globalTotalExtentBackedUpFiles));
  }
}

// ---- Performance counters ----

void MerrowFile::initPerfCounters(EvEvent* event) {
  mCounters.initPerfCounters(event);
  for (int i = 0; i < kPerfCounterCount; ++i)
    mCounters.AddPerfCounter(i, debug_strings[i], kCounterSpecs[i].type, kCounterSpecs[i].flag);
  static const uint32_t kFirstIds[13] = {502, 540, 513, 0, 501, 503, 514, 515, 518, 517, 516, 519, 520};
  for (int i = 0; i < 13; ++i) g_PerfCounterIds[i] = kFirstIds[i];
  for (int i = 13; i <= 22; ++i) g_PerfCounterIds[i] = 530 + static_cast<uint32_t>(i - 13);
  g_PerfCounterIds[23] = 10001;
}

int MerrowFile::ResetPerfCounters(const char* label) {
  mCounters.ResetPerfCounters(label, fileHeader.h_filename, fileHeader.h_filesize);
  return 0;
}

int MerrowFile::StopPerfCounters(const char* label) {
  mCounters.StopPerfCounters(label, "For All The Files", true, true, -1);
  return 0;
}

void MerrowFile::OnUpdatePerfCounter(void* manager) {
  // The report time: now broken down as UTC and read back as local time.
  time_t now = time(nullptr);
  struct tm broken;
  gmtime_r(&now, &broken);
  const uint32_t stamp = static_cast<uint32_t>(static_cast<uint64_t>(mktime(&broken)) & 0xFFFFFFFFu);
  const uint32_t category = perfCategory(m_appType);
  QX_LOG(4, mJobId, "Updating perf counters to JM with app type [%lu]", static_cast<unsigned long>(m_appType));

  std::vector<_JobPerfCounter> records;
  for (int index = 0; index < kPerfCounterCount; ++index) {
    if (index == PC_NETWORK_WRITE_BUFFER) continue;  // reported with NetworkWrite
    _JobPerfCounter record;
    record.category = category;
    record.timeStamp = stamp;
    if (index == PC_POSTGRESQL_DUMP_READ) {
      PerfCounterStat stat = mCounters.GetStatSize(index);
      record.counterId = 501;
      record.time = static_cast<uint32_t>(stat.time);
      record.size = stat.size;
      QX_LOG(4, mJobId, "disk read size [%llu] time [%u]", static_cast<unsigned long long>(record.size),
             record.time);
    } else if (index == PC_NETWORK_WRITE) {
      PerfCounterStat stat = mCounters.GetStatSize(index);
      record.counterId = 503;
      record.time = static_cast<uint32_t>(stat.time);
      record.size = stat.size;
      record.samples = mCounters.GetStatTime(PC_NETWORK_WRITE_BUFFER).samples;
      QX_LOG(4, mJobId, "pipeline write time [%u] size [%llu]", record.time,
             static_cast<unsigned long long>(record.size));
    } else {
      if (g_PerfCounterIds[index] == 0) continue;
      PerfCounterStat stat = mCounters.GetStatTime(index);
      record.counterId = g_PerfCounterIds[index];
      record.time = static_cast<uint32_t>(stat.time);
      record.samples = stat.samples;
      QX_LOG(4, mJobId, "counter [%d] time [%u] samples [%u]", index, record.time, record.samples);
    }
    std::strncpy(record.name, debug_strings[index], sizeof(record.name) - 1);
    record.name[sizeof(record.name) - 1] = '\0';
    QXJobPerfManager::ConvertToNBO(&record);
    records.push_back(record);
  }
  QXJobPerfManager::UpdateCounters(manager, records);
}

// ---- Message to the parent ----

int MerrowFile::sendMsg2Parent(char* text) {
  if (parentGone(mParentPid)) return 0;
  const uint32_t length = text != nullptr ? static_cast<uint32_t>(std::strlen(text) + 1) : 0;
  const uint32_t header[2] = {3, length};
  int result = writeAll(mParentFd, header, sizeof(header), QX_TRANSFER_WAIT);
  if (result > 0 && length > 0) result = writeAll(mParentFd, text, length, QX_TRANSFER_WAIT);
  return result;
}
