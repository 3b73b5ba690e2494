// The per-item loop of an ordinary backup: each collect line becomes an
// opened item whose header, metadata, data and end record go into the
// archive pipeline. A worker asks its parent for the next collect file when
// one ends. Each step's result steers the loop: 0 go on with the item, 1
// the item is done or skipped, 2 the phase fails.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "IBackupItemCallbackInterface.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "mappers/ContentManagerHelper.h"
#include "qx/archive.h"
#include "qx/dbindex.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "workers/backup_run.h"

namespace {

bool isOneOf(uint64_t value, std::initializer_list<uint64_t> list) {
  for (uint64_t v : list)
    if (v == value) return true;
  return false;
}

// Process-wide note-item state: items whose notes are exported.
bool m_bXmlExporter = true;
int m_nCurrentNoteSize = 0;
int m_nNoteSizeThreshold = 0;
bool m_bWriteNoteToFile = false;

// Writes `name` into the header's name field, cut to fit and terminated.
void setHeaderName(KXFileHeader& header, const std::string& name) {
  const size_t length = std::min(name.size(), sizeof header.h_filename - 1);
  memcpy(header.h_filename, name.data(), length);
  header.h_filename[length] = '\0';
  header.h_namelen = static_cast<uint32_t>(length + 1);
}

class ItemLoop {
 public:
  ItemLoop(MerrowBase& job, workers::RunSettings& run)
      : m_job(job), m_file(*job.merrowfile), m_jobId(job.bkArgs.jobId), m_run(run) {}

  int run();

 private:
  // What a step ends with: go on with the item, go on with the next item,
  // leave the loop for the end phase, or return the result at once.
  enum class Next { Item, Skip, LeaveLoop, Return };

  int openItem();
  Next openNextItem();
  Next takeIndexingName();
  Next fillHeader();
  Next sendHeaderAndMetaData();
  Next sendData();
  Next afterItem();
  Next endItem(int ok);
  void noteItem();
  bool sendsMetaData();
  Next fail(int result);
  Next endRecordFailure(bool goodItem);

  MerrowBase& m_job;
  MerrowFile& m_file;
  const int64_t m_jobId;
  workers::RunSettings& m_run;

  int m_result = 0;        // DoBackup's result when the loop returns
  int m_resultCode = 0;    // 2: the end phase fails the run
  std::string m_mountPath;
  bool m_skipOffset = true;
  bool m_renamed = false;
  std::string m_indexingName;
  int64_t m_createTime = 0;
  uint64_t m_archiveOffset = 0;
  long m_iteration = 1;
  size_t m_ancestor = 0;
};

int ItemLoop::run() {
  m_file.SetCurrentAFileNumber(m_job.archive != nullptr ? m_job.archive->GetArchiveFileNumber() : 0);
  for (;;) {
    Next next = openNextItem();
    if (next == Next::Item) next = takeIndexingName();
    if (next == Next::Item) next = fillHeader();
    if (next == Next::Item) next = sendHeaderAndMetaData();
    if (next == Next::Item) next = sendData();
    if (next == Next::Item) next = afterItem();
    if (next == Next::Return) return m_result;
    if (next == Next::LeaveLoop) break;
    // Item (after the last step) and Skip both go on with the next item.
  }
  return workers::finishRun(m_job, m_resultCode);
}

int ItemLoop::openItem() {
  MerrowUNIX& companion = *m_job.unixCompanion;
  if (companion.useCollectFileReader)
    return m_file.OpenFilesForBackup(&m_job.subclientInfo, companion.collectFileReader, m_job.failuresFile,
                                     m_run.skipLockTest);
  return m_file.OpenFilesForBackup(&m_job.subclientInfo, m_job.collectStream, m_job.failuresFile, m_run.skipLockTest,
                                   std::string());
}

ItemLoop::Next ItemLoop::fail(int result) {
  workers::failStream(m_job);
  m_result = result;
  return Next::Return;
}

// Opens the next item: from the collect file, the snapshot source mount
// path at the end of a collect file, the next collect file, or a dummy
// ancestor of a file-level-restore host. Item when one is open.
ItemLoop::Next ItemLoop::openNextItem() {
  const bool worker = workers::isWorker(m_job);
  for (;;) {
    if (m_job.bkArgs.bSnap2TapeBkp && m_mountPath.empty()) {
      SnapFSContentMapper* mapper = ContentManagerHelper<SnapFSContentMapper>::getMapper();
      if (mapper != nullptr) {
        m_mountPath = mapper->getSourcePathByArchiveID(m_job.childInfo.archiveID);
        QX_LOG(1, m_jobId, "Source path for archive %d is '%s'", m_job.childInfo.archiveID, m_mountPath.c_str());
      }
    }
    m_file.settoCollect(true);
    int opened = openItem();
    if (opened == 2) {
      QX_LOG(-1, m_jobId, "Critical error while opening file for backup");
      if (m_job.getAppType() == 128) m_job.SendDocumentumMessage("FAIL");
      return fail(1);
    }
    if (opened == 1 && worker) {
      if (m_run.scFilesPass) {
        m_result = 0;
        return Next::Return;
      }
      if (m_job.bkArgs.bSnap2TapeBkp) {
        if (m_file.isShouldSendMountPoint(m_mountPath)) {
          QX_LOG(1, m_jobId, "no more files in collect, will send volume path '%s' now", m_mountPath.c_str());
          m_file.setPrepareMountPoint(m_mountPath);
          opened = openItem();
          if (opened == 2) {
            QX_LOG(-1, m_jobId, "OpenFilesForBackup indicates FAIL_BACKUP");
            m_job.backupState = 0;
            m_resultCode = 2;
            return Next::LeaveLoop;
          }
        } else {
          QX_LOG(1, m_jobId, "no more files in collect and no need to send mount at this time for '%s'",
                 m_mountPath.c_str());
          m_file.setPrepareMountPoint(std::string());
        }
      }
      if (opened != 0) {
        const int nextFile = m_job.openNextCollectFile();
        if (nextFile == 0) continue;
        if (nextFile < 0) {
          QX_LOG(-1, m_jobId, "Unable to Process the Next Collect File - Giving up");
          if (m_job.getAppType() == 128) m_job.SendDocumentumMessage("FAIL");
          return fail(1);
        }
        QX_LOG(0, m_jobId, "No more Collect Files to Process.");
      }
    }
    if (opened == 0 && m_job.bkArgs.siloJob) m_job.CloseCollectFile(true);
    if (opened == 0) return Next::Item;
    if (!m_job.bkArgs.rpJobIdSet || m_ancestor >= m_run.ancestors.size()) return Next::LeaveLoop;
    auto ancestor = m_run.ancestors.begin();
    std::advance(ancestor, static_cast<long>(m_ancestor));
    QX_LOG(1, m_jobId, "Adding dummy entry for ancestor %s", ancestor->c_str());
    m_job.CloseCollectFile(false);
    m_file.settoCollect(false);
    openItem();
    ++m_ancestor;
    return Next::Item;
  }
}

// Database log items are indexed under the name their agent gives them;
// with a host item callback that keeps archive-file offsets, the offset
// where the item begins is fetched before it is sent.
ItemLoop::Next ItemLoop::takeIndexingName() {
  if (m_job.perfEnabled) m_job.perfProbe.enter(20, "BeforePopulateHeader");
  m_renamed = false;
  m_createTime = 0;
  MerrowUNIX& companion = *m_job.unixCompanion;
  IBackupItemCallbackInterface* callback = companion.itemCallback;
  if (callback == nullptr) return Next::Item;
  m_skipOffset = callback->skipOffset();
  KXFileHeader& header = m_file.getFileHeader();
  m_indexingName = header.h_filename;
  if (m_skipOffset) {
    const uint64_t appType = m_job.getAppType();
    DBLogBackupContext* context = companion.dbLogBackupContext;
    if (context != nullptr) {
      if (appType == 135 || appType == 3) m_createTime = context->getCreateTimeFromPath(m_indexingName, appType);
      m_indexingName = context->getIndexingPath(m_indexingName, appType);
    }
    setHeaderName(header, m_indexingName);
    m_renamed = true;
    if (const DBLogBackupMetadata* metadata = m_file.getDBLogBackupMetadataObjectPtr())
      m_skipOffset = metadata->updateLogItem(m_jobId, m_indexingName) != 1;
  }
  if (!m_skipOffset) {
    const int code = m_job.archive != nullptr ? m_job.archive->GetCurrentArchiveFileOffset(&m_archiveOffset) : -1;
    if (code != 0) {
      QX_LOG(-1, m_jobId, "Failed to get archivefileOffset from archive manager, failing the backup  retCode = [%d]",
             code);
      m_result = 2;
      return Next::Return;
    }
  }
  return Next::Item;
}

ItemLoop::Next ItemLoop::fillHeader() {
  PerfCounter& counters = m_file.mCounters;
  counters.StartPerfCounter(workers::kRunCounters, MerrowFile::PC_POPULATE_HEADER);
  m_file.SetjobID(m_jobId);
  const int filled = m_file.PopulateHeader(&m_job.subclientInfo, m_job.failuresFile);
  const uint64_t appType = m_job.getAppType();
  if ((appType == 90 || appType == 52) && filled == -1 && m_file.AddtoFailurefile(m_job.failuresFile) != 0)
    ++m_file.mItemCounters[0];
  if (filled == 2) {
    counters.CancelPerfCounter(workers::kRunCounters, MerrowFile::PC_POPULATE_HEADER);
    QX_LOG(-1, m_jobId, "PopulateHeader indicates FAIL_BACKUP");
    return fail(1);
  }
  if (filled != 0) {
    counters.CancelPerfCounter(workers::kRunCounters, MerrowFile::PC_POPULATE_HEADER);
    return Next::Skip;
  }
  if ((appType == 135 || appType == 3) && m_createTime != 0)
    m_file.getFileHeader().h_mtime = static_cast<uint64_t>(m_createTime);
  counters.StopPerfCounter(workers::kRunCounters, MerrowFile::PC_POPULATE_HEADER, 0);
  noteItem();
  workers::reportItemProgress(m_job, m_run, m_file.getFileHeader().h_filename);
  if (m_job.returnData != nullptr) {
    if (m_job.perfEnabled) m_job.perfProbe.enter(22, "SendFilenamesToGUI");
    m_file.SendFilenamesToGUI();
  }
  return Next::Item;
}

// Items of other agents' kinds that carry notes: none of this build's
// kinds does, so the flags stay as they are.
void ItemLoop::noteItem() {
  if (!m_bXmlExporter || m_file.ProcessingNote() == 0) return;
  m_nCurrentNoteSize = m_file.GetNoteSize();
  if (m_nCurrentNoteSize > m_nNoteSizeThreshold) m_bWriteNoteToFile = true;
}

bool ItemLoop::sendsMetaData() {
  const MerrowUNIX& companion = *m_job.unixCompanion;
  if (m_job.bkArgs.stubJob) return true;
  if (isOneOf(m_job.getAppType(), {3, 5, 17, 18, 19, 20, 21, 22, 29, 36, 37, 40, 48, 61, 62, 63, 64, 74, 80, 103, 104,
                                   125, 128, 134, 135}))
    return true;
  if (companion.IsTolvSync()) return true;
  if (!companion.IsIndexV2Enabled()) return false;
  return MerrowBase::proxyClient || (companion.itemCallback != nullptr && companion.itemCallback->skipOffset());
}

ItemLoop::Next ItemLoop::sendHeaderAndMetaData() {
  const int sent = m_file.SendHeader(m_job.failuresFile);
  if (sent == 2) {
    QX_LOG(-1, m_jobId, "SendHeader indicates FAIL_BACKUP");
    return fail(1);
  }
  if (m_renamed) setHeaderName(m_file.getFileHeader(), m_indexingName);
  if (sent == 1) {
    QX_LOG(2, m_jobId, "Get next file");
    return Next::Skip;
  }

  PerfCounter& counters = m_file.mCounters;
  MerrowUNIX& companion = *m_job.unixCompanion;
  if (companion.emgBackup) {
    counters.StartPerfCounter(workers::kRunCounters, MerrowFile::PC_SEND_IDX_METADATA);
    const int indexed = m_file.SendIndexHeader(companion.collectFileReader, m_job.failuresFile);
    if (indexed == 2) {
      counters.CancelPerfCounter(workers::kRunCounters, MerrowFile::PC_SEND_IDX_METADATA);
      QX_LOG(-1, m_jobId, "SendIndexHeader fail with FAIL_BACKUP");
      m_job.backupState = 0;
      m_resultCode = 2;
      return Next::LeaveLoop;
    }
    counters.StopPerfCounter(workers::kRunCounters, MerrowFile::PC_SEND_IDX_METADATA, 0);
  } else if (sendsMetaData()) {
    counters.StartPerfCounter(workers::kRunCounters, MerrowFile::PC_SEND_IDX_METADATA);
    const int meta = m_file.PrepareAndSendMetaData(m_job.failuresFile, 0, false, nullptr);
    if (meta == 2) {
      counters.CancelPerfCounter(workers::kRunCounters, MerrowFile::PC_SEND_IDX_METADATA);
      QX_LOG(-1, m_jobId, "PrepareAndSendMetaData fail with FAIL_BACKUP");
      m_job.backupState = 0;
      m_resultCode = 2;
      return Next::LeaveLoop;
    }
    if (meta != 0) {
      counters.CancelPerfCounter(workers::kRunCounters, MerrowFile::PC_SEND_IDX_METADATA);
      QX_LOG(0, m_jobId, "Failed to send meta-data for '%s', continue backup with next file",
             m_file.getFileHeader().h_filename);
      // The header is in the archive already: the item ends as a failed
      // item, never as a header without its end.
      const Next ended = endItem(0);
      return ended == Next::Item ? Next::Skip : ended;
    }
    counters.StopPerfCounter(workers::kRunCounters, MerrowFile::PC_SEND_IDX_METADATA, 0);
  }

  static const uint64_t kNoPropertiesDataTypes[] = {2, 5, 6, 7, 33, 34, 36};
  bool noProperties = false;
  if (m_job.platformType == 2)
    for (uint64_t type : kNoPropertiesDataTypes) noProperties |= m_job.pipelineArgs.dataType == type;
  if (!noProperties) {
    bool collectFLA = false;
    m_job.getFLABackupOptions(collectFLA);
    if (collectFLA) m_file.SendFLAProps();
  }
  return Next::Item;
}

ItemLoop::Next ItemLoop::sendData() {
  const bool worker = workers::isWorker(m_job);
  int sent = m_file.ReadAndSendFileData(m_job.failuresFile);
  if (m_job.getAppType() == 5 && worker && sent != 2 &&
      m_file.UpdateSybaseCatalog(m_job.dbPathTranslator) != 0) {
    QX_LOG(-1, m_jobId, "Failed to update sybase catalog");
    sent = 2;
  }
  if (worker) {
    // The label is made only for counters that report it.
    const long iteration = m_iteration++;
    if (m_file.mCounters.IsEnabled()) {
      char label[64];
      snprintf(label, sizeof label, "ITER: %ld in DoBackup ", iteration);
      m_file.ResetPerfCounters(label);
    }
  }
  if (sent == 2) {
    QX_LOG(-1, m_jobId, "ReadAndSendFileData indicates FAIL_BACKUP");
    if (m_job.getAppType() == 128) m_job.SendDocumentumMessage("FAIL");
    return fail(1);
  }
  if (sent == 1) {
    const Next ended = endItem(0);
    return ended == Next::Item ? Next::Skip : ended;
  }
  return endItem(1);
}

// The item's end record: 1 for an item sent whole, 0 for a failed one.
ItemLoop::Next ItemLoop::endItem(int ok) {
  if (ok == 0 && m_job.perfEnabled) m_job.perfProbe.enter(31, "SendEndOfFileMessage");
  if (m_file.SendEndOfFileMessage(ok) == 0) return Next::Item;
  QX_LOG(-1, m_jobId, ok != 0 ? "SendEndOfFileMessage indicates FAIL_BACKUP"
                              : "SendEndOfFileMessage with GET_NEXT_FILE indicates FAIL_BACKUP");
  return endRecordFailure(ok != 0);
}

ItemLoop::Next ItemLoop::endRecordFailure(bool goodItem) {
  m_job.backupState = 0;
  if (!m_file.isJobObjectSet()) {
    QX_LOG(0, m_jobId, goodItem ? "Old Job Pending Reason API used" : "Old Job Pending Reason API used in MerrowBase::setBackupObject");
    QX_LOG(0, m_jobId, "Message: %s", m_file.getFailureReason());
    if (m_job.jobObject != nullptr) {
      *m_job.jobObject << m_file.getFailureReason();
      m_job.jobObject->setPendingCause(0x13000533, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
    }
    if (m_job.getAppType() == 128) m_job.SendDocumentumMessage("FAIL");
  }
  return fail(1);
}

// After an item sent whole: its archive-file offset to the host's item
// callback, and the SILO volume commit.
ItemLoop::Next ItemLoop::afterItem() {
  IBackupItemCallbackInterface* callback = m_job.unixCompanion->itemCallback;
  if (callback != nullptr && !m_skipOffset) {
    const std::string name = m_renamed ? m_indexingName : std::string(m_file.getFileHeader().h_filename);
    if (!callback->updateArchFileOffset(name, m_archiveOffset)) {
      QX_LOG(-1, m_jobId, "Failed to update archivefile offset [%llu] for item [%s] ",
             static_cast<unsigned long long>(m_archiveOffset), name.c_str());
      m_result = 2;
      return Next::Return;
    }
  }
  if (m_job.bkArgs.siloJob && m_job.CommitIfEOV(m_job.subclientInfo.subclientDir) == 0) {
    QX_LOG(-1, m_jobId,
           "../../merrow/merrowBase(12418): -Error-: Backup: Failing the job because of error during CommitIfEOV for "
           "subclient [%s] before end of collect.",
           m_job.subclientInfo.subclientDir);
    m_job.backupState = 0;
    m_result = 1;
    return Next::Return;
  }
  return Next::Skip;
}

}  // namespace

namespace workers {

int runItemLoop(MerrowBase& job, RunSettings& run) {
  ItemLoop loop(job, run);
  return loop.run();
}

}  // namespace workers
