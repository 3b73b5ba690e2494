// The catalog pass of a snapshot job: the items of archive files that exist
// already are indexed, nothing goes into the pipeline. Each item's header,
// metadata and index reference (collect number << 48 | collect-file offset)
// go to the index through one connection, tagged with the archive file
// holding the item's data; a worker reports its collect-file offset to the
// parent every so many items, so a restarted job resumes there.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ChildMsg.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "RestartList.h"
#include "mappers/ContentManagerHelper.h"
#include "qx/archive.h"
#include "qx/files.h"
#include "qx/index.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/registry.h"
#include "workers/backup_run.h"

namespace {

// Collect numbers that fit the upper 16 bits of an index reference.
constexpr int32_t kMaxIndexedCollectNum = 0xFFFF;
// Stands for "no override". reportOffset casts it to uint64_t, so CalculateCatalogJMUpdateValue
// receives the largest 64-bit value, not a negative number.
constexpr int kNoInterval = -1;

bool isOneOf(uint64_t value, std::initializer_list<uint64_t> list) {
  for (uint64_t v : list)
    if (v == value) return true;
  return false;
}

// "nCatalogRestartCommitInterval": items between two offset reports, when
// it is at least 100 and a multiple of 100; -1 (chosen by the collect
// file's size) otherwise.
long registryInterval(int64_t jobId) {
  unsigned long value = 0;
  QXPlatformInfo registry;
  if (!registry.getNumber("FileSystemAgent", "nCatalogRestartCommitInterval", &value)) {
    QX_LOG(1, jobId, "No Catalog Restart commit interval registry override found, using auto-detect [%ld].",
           static_cast<long>(kNoInterval));
    return kNoInterval;
  }
  const long interval = static_cast<long>(value);
  // A multiple of 100 below the minimum cannot pass, nor can a larger odd amount: 0 and 250 fall
  // back to kNoInterval, 300 is used as it is.
  if (interval >= 100 && interval % 100 == 0) {
    QX_LOG(1, jobId, "Valid Catalog Restart commit interval registry override [%ld] found.", interval);
    return interval;
  }
  QX_LOG(1, jobId, "Invalid Catalog Restart commit interval registry override [%ld] found, ignoring and setting to %d",
         interval, kNoInterval);
  return kNoInterval;
}

// State of one pass over the collect files. It owns the index connection and remembers which
// archive file was announced last, so that consecutive items of the same archive file share one
// announcement. The steps communicate through m_resultCode: 2 means the job failed and the loop
// must end.
class CatalogPass {
 public:
  CatalogPass(MerrowBase& job, workers::RunSettings& run)
      : m_job(job), m_file(*job.merrowfile), m_jobId(job.bkArgs.jobId), m_run(run) {}
  // Covers the returns from run() after a failed setUp. On the normal way out run() has deleted
  // the connection already and set the pointer to null, which makes this a no-op.
  ~CatalogPass() { delete m_connection; }
  // A copy would hold the same raw connection pointer and delete it a second time.
  CatalogPass(const CatalogPass&) = delete;
  CatalogPass& operator=(const CatalogPass&) = delete;

  int run();

 private:
  int setUp();
  bool announceArchiveFile(int32_t archiveId);
  // 0 is taken as an item open, 1 as nothing left to open, 2 as a failure of the whole job.
  int openItem();
  // The loop's steps: true to go on with the item.
  bool nextItem(bool& leave);
  bool indexItem();
  void reportOffset();
  // Its constant false lets a bool step record the failure and leave in one return statement.
  bool failWith(const char* reason);
  // Archive file number 0 means that nothing has been announced yet; items cannot be opened or
  // indexed until this holds.
  bool announced() const { return m_archiveFile.aFileNumber != 0; }

  MerrowBase& m_job;
  MerrowFile& m_file;
  const int64_t m_jobId;
  workers::RunSettings& m_run;
  IndexingConnection* m_connection = nullptr;
  bool m_nfsIncrSnapDiff = false;
  long m_registryInterval = kNoInterval;
  // 0 turns the offset reports off. The value is worked out again at the first indexed item of
  // each collect file.
  uint64_t m_updateInterval = 0;
  // Starts at 1, not 0: reportOffset takes the value 1 as the sign that a collect file has just
  // begun. Only items that were indexed advance it.
  uint64_t m_itemCounter = 1;
  ArchiveFileId_t m_archiveFile = {0, 0, 0};
  // Source path of the announced archive file, empty when there is no mapper. nextItem uses it at
  // the end of a collect file to decide whether the volume path goes to the index as well.
  std::string m_mountPath;
  int m_resultCode = 0;
};

bool CatalogPass::failWith(const char* reason) {
  snprintf(m_file.getFailureReason(), sizeof m_file.mFailureReason, "%s", reason);
  m_job.backupState = 0;
  m_resultCode = 2;
  return false;
}

int CatalogPass::setUp() {
  MerrowUNIX& companion = *m_job.unixCompanion;
  plfsBackupArgs& args = m_job.bkArgs;
  if (companion.GetNFSIncrSnapDiff()) {
    m_nfsIncrSnapDiff = true;
    m_file.SetNFSIncrSnapDiff(true);
    if (companion.IsSnapDeferredCatalog()) m_file.SetSnapDeferredCatalog(true);
  }
  m_connection = new IndexingConnection();
  m_registryInterval = registryInterval(m_jobId);

  std::string host, second;
  int number1 = 0, number2 = 0;
  DemangleHostName(args.clientHostName, host, second, number1, number2);
  // The bits add up: 1 for an ordinary job, 0x11 for a block-level one, 0x19 for a block-level one
  // without block-level metadata.
  unsigned long long flags = 1;
  if (companion.GetBlockLevelBackup()) {
    flags += 0x10;
    if (!companion.GetBlockLevelMetadata()) flags += 8;
  }
  std::string token = args.jobToken;
  QX_LOG(0, m_jobId, "calling IndexingConnection::initialize(%d,%d,%d,%d,%ld,%s,%s,%llu)",
         static_cast<int>(args.hiveMarkId), static_cast<int>(args.appId), static_cast<int>(m_job.getAppType()),
         args.backupType, static_cast<long>(m_jobId), token.c_str(), second.c_str(), flags);
  // A token that cannot be parsed does not stop the pass. The substitute, built from the job id,
  // replaces the local copy only; bkArgs.jobToken stays as it was.
  if (!parseJobToken(token)) {
    const std::string fake = constructJobToken(m_jobId, 0, 0, 0);
    QX_LOG(0, m_jobId, "Failed to parse jobToken '%s'. Fake token '%s' is created.", token.c_str(), fake.c_str());
    token = fake;
  }
  if (m_connection->initialize(static_cast<int>(args.hiveMarkId), static_cast<int>(args.appId),
                               static_cast<int>(m_job.getAppType()), args.backupType, token, args.clientHostName,
                               second, flags) != 0) {
    QX_LOG(-1, m_jobId, "calling IndexingConnection::initialize failed");
    return -1;
  }
  if (companion.IsSnapDeferredCatalog()) {
    // strtoll gives 0 for text without a leading number, so an empty or non-numeric id is rejected
    // by the same test as a negative one.
    const long long snapJobId = strtoll(args.snapJID, nullptr, 10);
    if (snapJobId <= 0) {
      QX_LOG(-1, m_jobId, "The SNAP Job Id is invalid for deferred catalog job (%s)", args.snapJID);
      return -1;
    }
    m_connection->setStreamJobId(snapJobId);
  }
  return 0;
}

// A new archive file: the previous one's restart information closed, the
// new one announced to the index. False (job failed) when the index refuses.
bool CatalogPass::announceArchiveFile(int32_t archiveId) {
  SnapFSContentMapper* mapper = ContentManagerHelper<SnapFSContentMapper>::getMapper();
  m_mountPath = mapper != nullptr ? mapper->getSourcePathByArchiveID(archiveId) : std::string();
  QX_LOG(1, m_jobId, "Source path for archive %d is '%s'", archiveId, m_mountPath.c_str());
  PerfCounter& counters = m_file.mCounters;
  counters.StartPerfCounter(workers::kRunCounters, MerrowFile::PC_SEND_UPD_INDEX);
  // The restart information of the previous archive file has to be closed while the connection
  // still works on that file, before sendAfileInfo switches it. For the first archive file there
  // is nothing to close.
  if (announced() && m_connection->updateRestartInfo(-1) != 0) {
    counters.CancelPerfCounter(workers::kRunCounters, MerrowFile::PC_SEND_UPD_INDEX);
    return failWith("Failure in IndexingConnection::updateRestartInfo");
  }
  GetAfileInfoArgs_t query;
  query.archiveId = static_cast<uint32_t>(archiveId);
  query.hivemarkId = m_job.bkArgs.hiveMarkId;
  GetAfileInfoRet_t info;
  // A failed lookup is not fatal. The identity is put together from the job's own mark id and
  // creation time, with group number 0, and the pass goes on with it.
  if (ArMgrClientAPI::getAfileInfo(&query, &info) != 0) {
    QX_LOG(-1, m_jobId, "failed to get AFile#%lu information.", static_cast<unsigned long>(archiveId));
    info.archiveFileId = {m_job.bkArgs.hiveMarkId, 0, static_cast<uint32_t>(archiveId)};
    info.creationTime = m_job.bkArgs.creationTime;
    info.flags = 0;
  }
  // From here on nextItem compares against this number, and run() knows there is restart
  // information to close at the end.
  m_archiveFile = info.archiveFileId;
  QX_LOG(0, m_jobId,
         "sendAfileInfo(hiveMarkId:%d, aGroupNumber:%d, aFileNumber:%d, entireAfileValidParam=false, creationTime:%lu, "
         "flags:0x%lX)",
         static_cast<int>(m_archiveFile.hiveMarkId), static_cast<int>(m_archiveFile.aGroupNumber),
         static_cast<int>(m_archiveFile.aFileNumber), static_cast<unsigned long>(info.creationTime),
         static_cast<unsigned long>(info.flags));
  if (m_connection->sendAfileInfo(&m_archiveFile, false, static_cast<unsigned long long>(info.creationTime),
                                  info.flags) != 0) {
    counters.CancelPerfCounter(workers::kRunCounters, MerrowFile::PC_SEND_UPD_INDEX);
    QX_LOG(-1, m_jobId, "calling IndexingConnection::sendAfileInfo(hiveMarkId:%d, aGroupNumber:%d, aFileNumber:%d) failed",
           static_cast<int>(m_archiveFile.hiveMarkId), static_cast<int>(m_archiveFile.aGroupNumber),
           static_cast<int>(m_archiveFile.aFileNumber));
    return failWith("Failure in IndexingConnection::sendAfileInfo");
  }
  counters.StopPerfCounter(workers::kRunCounters, MerrowFile::PC_SEND_UPD_INDEX, 0);
  return true;
}

int CatalogPass::openItem() {
  return m_file.OpenFilesForBackup(&m_job.subclientInfo, m_job.collectStream, m_job.failuresFile, m_connection,
                                   m_run.skipLockTest, std::string());
}

// Takes the next item: announces its archive file when it changes, opens it
// and moves on to the next collect file at the end of one. True with an
// item open; false with `leave` set when the pass is over (failed or done),
// false without it to try again.
bool CatalogPass::nextItem(bool& leave) {
  // Set first so that every failure return below ends the pass. Only the switch to another collect
  // file clears it.
  leave = true;
  // Asked before each item is opened, so a stop request takes effect between items and never in
  // the middle of one.
  if (m_job.jobControl != nullptr && m_job.jobControl->checkQuitFlag()) {
    QX_LOG(0, m_jobId, "Received job quit msg");
    if (m_job.jobObject != nullptr) {
      *m_job.jobObject << static_cast<long long>(m_jobId);
      m_job.jobObject->setPendingCause(0x1300013C, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
    }
    m_job.backupState = 0;
    m_resultCode = 2;
    return false;
  }
  SnapFSContentMapper* mapper = ContentManagerHelper<SnapFSContentMapper>::getMapper();
  // 0 means that the archive file is not known yet. It is looked up from the first proxy path, or
  // from the first raw proxy path when the former list is empty. Without a path, -1 is stored,
  // which keeps the lookup from being repeated while that value stands.
  if (m_job.childInfo.archiveID == 0) {
    std::list<std::string> paths;
    if (mapper != nullptr) {
      mapper->GetProxyPathList(&paths);
      if (paths.empty()) mapper->GetRawProxyList(&paths);
    }
    std::string path;
    int32_t archiveId = -1;
    if (!paths.empty() && mapper != nullptr) {
      path = paths.front();
      QX_LOG(1, m_jobId, "Getting archive id for path [%s]", path.c_str());
      archiveId = mapper->getArchiveIDByPath(path.c_str());
    }
    m_job.childInfo.archiveID = archiveId;
    QX_LOG(0, m_jobId, "Will use archive id %d for collect file %d based on path [%s]", archiveId,
           m_job.childInfo.collectNum, path.c_str());
  }
  const int32_t archiveId = m_job.childInfo.archiveID;
  // The sign is tested before the cast: -1 would turn into 4294967295 and look like a new archive
  // file. When the archive file has not changed, the companion gets its chance to flush the index
  // instead.
  if (archiveId > 0 && static_cast<uint32_t>(archiveId) != m_archiveFile.aFileNumber) {
    if (!announceArchiveFile(archiveId)) return false;
  } else if (m_job.unixCompanion->FlushIndex(m_connection) != 0) {
    return failWith("Failure in IndexingConnection::updateRestartInfo");
  }

  // Without an announced archive file nothing is opened, and the collect file is treated as if it
  // had reached its end.
  int opened = 1;
  if (announced()) {
    m_connection->clearMetaDataInfo();
    m_file.SetCurrentAFileNumber(m_archiveFile.aFileNumber);
    opened = openItem();
    QX_LOG(2, m_jobId, "OpenFilesForBackup=%d", opened);
    if (opened == 2) {
      QX_LOG(-1, m_jobId, "OpenFilesForBackup indicates FAIL_BACKUP");
      m_job.backupState = 0;
      m_resultCode = 2;
      return false;
    }
  }
  // Only a worker goes on to further collect files. In any other process the end of the collect
  // file ends the pass, with m_resultCode still 0.
  if (opened == 1 && workers::isWorker(m_job)) {
    m_job.CloseCollectFile(true);
    // The volume path is indexed like one more item: once it is set, a second open may return 0,
    // and the caller then handles it in the usual way. The next collect file has to wait for a
    // later call.
    if (m_file.isShouldSendMountPoint(m_mountPath)) {
      QX_LOG(1, m_jobId, "no more files in collect, will send volume path '%s' now", m_mountPath.c_str());
      m_file.setPrepareMountPoint(m_mountPath);
      opened = openItem();
      if (opened == 2) {
        QX_LOG(-1, m_jobId, "OpenFilesForBackup indicates FAIL_BACKUP");
        m_job.backupState = 0;
        m_resultCode = 2;
        return false;
      }
    } else {
      QX_LOG(1, m_jobId, "no more files in collect and no need to send mount at this time for '%s'",
             m_mountPath.c_str());
      m_file.setPrepareMountPoint(std::string());
    }
    if (opened != 0) {
      // 0 means another collect file is ready, a negative value fails the job, and a positive one
      // means there are none left, so the pass ends normally.
      const int nextFile = m_job.openNextCollectFile();
      if (nextFile == 0) {
        // Makes reportOffset count the lines of the new collect file and choose its interval
        // afresh.
        m_itemCounter = 1;
        leave = false;
        return false;
      }
      if (nextFile < 0) {
        QX_LOG(-1, m_jobId, "Unable to Process the Next Collect File - Giving up.");
        m_job.backupState = 0;
        m_resultCode = 2;
        return false;
      }
      QX_LOG(0, m_jobId, "No more Collect Files to Process.");
    }
  }
  return opened == 0;
}

// Header, metadata and index record of the open item. False with the pass
// failed (m_resultCode 2) or the item skipped (m_resultCode unchanged).
bool CatalogPass::indexItem() {
  PerfCounter& counters = m_file.mCounters;
  counters.StartPerfCounter(workers::kRunCounters, MerrowFile::PC_POPULATE_HEADER);
  // Skips just this item: m_resultCode stays as it is, so run() takes the next one.
  if (m_file.PopulateHeader(&m_job.subclientInfo, m_job.failuresFile) != 0) {
    counters.CancelPerfCounter(workers::kRunCounters, MerrowFile::PC_POPULATE_HEADER);
    QX_LOG(1, m_jobId, "PopulateHeader failed");
    return false;
  }
  counters.StopPerfCounter(workers::kRunCounters, MerrowFile::PC_POPULATE_HEADER, 0);
  KXFileHeader& header = m_file.getFileHeader();
  QX_LOG(2, m_jobId, "h_filename:%s afile.aFileNumber:%d", header.h_filename,
         static_cast<int>(m_archiveFile.aFileNumber));
  if (!announced()) return false;

  // Other application types skip the metadata and go straight to the index record.
  if (m_job.bkArgs.stubJob || isOneOf(m_job.getAppType(), {3, 5, 17, 18, 19, 20, 21, 22, 29, 36, 37, 40, 48, 61, 62,
                                                           63, 64, 74, 80, 103, 104, 125, 128, 134, 135})) {
    QX_LOG(2, m_jobId, "will send meta data for '%s'", header.h_filename);
    counters.StartPerfCounter(workers::kRunCounters, MerrowFile::PC_SEND_IDX_METADATA);
    const int meta = m_file.PrepareAndSendMetaData(m_job.failuresFile, m_job.bkArgs.backupType, m_nfsIncrSnapDiff,
                                                    m_connection);
    if (meta != 0) {
      counters.CancelPerfCounter(workers::kRunCounters, MerrowFile::PC_SEND_IDX_METADATA);
      // Only 2 fails the job; any other nonzero result drops this item alone.
      if (meta == 2) {
        QX_LOG(-1, m_jobId, "PrepareAndSendMetaData fail with FAIL_BACKUP");
        m_job.backupState = 0;
        m_resultCode = 2;
      } else {
        QX_LOG(0, m_jobId, "Failed to send meta-data for '%s', continue backup with next file", header.h_filename);
      }
      return false;
    }
    counters.StopPerfCounter(workers::kRunCounters, MerrowFile::PC_SEND_IDX_METADATA, 0);
  }

  const char* linkTarget = m_file.getSymLinkContent();
  const int32_t collectNum = m_job.childInfo.collectNum;
  // Ends the pass instead of skipping the item. Shifted by 48 bits, 65536 would leave the 64-bit
  // value altogether, and the reference would equal that of collect number 0.
  if (collectNum > kMaxIndexedCollectNum || collectNum < 0) {
    QX_LOG(-1, m_jobId,
           "Calculating indexFileReference overflow with childInfo.collectNum %d, continue backup with next file",
           collectNum);
    m_job.backupState = 0;
    m_resultCode = 2;
    return false;
  }
  // Collect number 3 with offset 4096 gives 0x0003000000001000. The two parts stay separable as
  // long as the offset is below 2^48.
  const unsigned long long reference = (static_cast<unsigned long long>(collectNum) << 48) + header.h_offset;
  QX_LOG(2, m_jobId, "Calling updIndex->sendFileInfo (%s,0x%llx-%llu %d-%llu,%s)\n\n", header.h_filename, reference,
         reference, collectNum, static_cast<unsigned long long>(header.h_offset),
         linkTarget != nullptr ? linkTarget : "NULL");
  counters.StartPerfCounter(workers::kRunCounters, MerrowFile::PC_NETWORK_WRITE_BUFFER);
  const int sent = m_connection->sendFileInfo(&header, reference, linkTarget, 0);
  counters.StopPerfCounter(workers::kRunCounters, MerrowFile::PC_NETWORK_WRITE_BUFFER, 0);
  if (sent != 0) return failWith("Failure in IndexingConnection::sendFileInfo");
  // Counted for the index flush interval.
  ++m_job.unixCompanion->filesIndexed;
  return true;
}

// Every `m_updateInterval` items a worker tells its parent where in the
// collect file it is. An offset that does not fit the message is not sent:
// the parent keeps the previous one, and a restart repeats items rather
// than skipping them.
void CatalogPass::reportOffset() {
  if (m_itemCounter == 1) {
    const uint64_t given = m_job.bkArgs.collectCount;
    // Held at 0 while countLines runs and put back afterwards, so that the job's own value is the
    // one seen by later readers.
    m_job.bkArgs.collectCount = 0;
    const uint64_t lines = m_job.countLines(m_job.subclientInfo.collect);
    m_job.bkArgs.collectCount = given;
    m_updateInterval = MerrowBase::CalculateCatalogJMUpdateValue(static_cast<uint64_t>(m_registryInterval), lines);
    QX_LOG(0, m_jobId, "Total lines of collect file %s is %lu, update JM every %ld files for Catalog Restart\n",
           m_job.subclientInfo.collect, static_cast<unsigned long>(lines), static_cast<long>(m_updateInterval));
  }
  // The test for 0 comes first because the remainder by 0 is undefined. With an interval of 500,
  // items 500, 1000 and so on are reported.
  if (m_updateInterval == 0 || m_itemCounter % m_updateInterval != 0) return;
  const uint64_t offset = m_file.getFileHeader().h_offset;
  QX_LOG(1, m_jobId, "Sending progress update to Parent with offset=<%llu> (file number %d, send every %ld files)",
         static_cast<unsigned long long>(offset), m_job.childInfo.collectNum, static_cast<long>(m_updateInterval));
  if (!workers::isWorker(m_job)) return;
  // Must precede the cast to int32_t below: an offset of 3000000000 would arrive as -1294967296.
  if (!RestartOffsetFits(static_cast<int64_t>(offset))) {
    QX_LOG(-1, m_jobId, "Offset %llu of collect file %d does not fit the restart information; not reported",
           static_cast<unsigned long long>(offset), m_job.childInfo.collectNum);
    return;
  }
  ChildMsg_t message = {MSG_CATALOG_OFFSET, static_cast<int32_t>(offset)};
  writeAll(m_job.childInfo.fdWrite, &message, sizeof message, QX_TRANSFER_WAIT);
}

// Returns -1 when setUp fails, before any item is touched and without backupDone. Otherwise the
// connection is closed in order, whether the loop finished or failed.
int CatalogPass::run() {
  const int setUpResult = setUp();
  if (setUpResult != 0) return setUpResult;
  for (;;) {
    bool leave = true;
    if (!nextItem(leave)) {
      if (leave) break;
      continue;
    }
    if (!indexItem()) {
      if (m_resultCode == 2) break;
      continue;
    }
    // Reached only by items the index has accepted, so a reported offset never belongs to a
    // skipped one. The counter moves afterwards, because the first item has to be seen with the
    // value 1.
    reportOffset();
    ++m_itemCounter;
  }

  if (m_job.backupState == 0 && m_job.getAppType() == 128) m_job.SendDocumentumMessage("FAIL");
  // The last archive file has no successor to close its restart information, so it is closed here.
  // This comes before backupDone, which thereby gets backup state 0 if the closing fails.
  if (announced() && m_connection->updateRestartInfo(-1) != 0)
    failWith("Failure in IndexingConnection::updateRestartInfo");
  if (m_connection->backupDone(m_job.backupState) == -1) failWith("Failure in IndexingConnection::backupDone");
  delete m_connection;
  m_connection = nullptr;
  // The internal 2 becomes DoBackup's result 1, and the end phase is left out for a failed pass.
  if (m_resultCode == 2) return 1;
  return workers::finishRun(m_job, 0);
}

}  // namespace

namespace workers {

int runCatalogPass(MerrowBase& job, RunSettings& run) {
  CatalogPass pass(job, run);
  return pass.run();
}

}  // namespace workers
