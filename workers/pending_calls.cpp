// The calls of workers/pending_calls.h. Each block either reaches the
// operation it stands for or, while that operation is not in the build,
// logs that it is not and answers as the header says. The switches below
// turn a block on once its operation is part of the engine.

#include "workers/pending_calls.h"

#include <cerrno>

#include "MerrowBase.h"
#include "MerrowFile.h"
#include "qx/log.h"

// Index metadata and file-level-analytics properties of an item.
#ifndef MERROW_WITH_ITEM_METADATA
#define MERROW_WITH_ITEM_METADATA 0
#endif
// Item opening through an indexing connection.
#ifndef MERROW_WITH_ITEM_OPENING
#define MERROW_WITH_ITEM_OPENING 0
#endif
// Job error-decision rules.
#ifndef MERROW_WITH_ERROR_CONTROL
#define MERROW_WITH_ERROR_CONTROL 0
#endif

#if MERROW_WITH_ERROR_CONTROL
#include "QxErrorControl.h"
#endif

namespace {

const char kNotBuilt[] = "%s is not built yet";

}  // namespace

namespace pending {

int sendItemMetaData(MerrowFile& file, FILE* failures, int backupType, bool nfsIncrSnapDiff,
                     IndexingConnection* connection) {
#if MERROW_WITH_ITEM_METADATA
  return file.PrepareAndSendMetaData(failures, backupType, nfsIncrSnapDiff, connection);
#else
  (void)failures, (void)backupType, (void)nfsIncrSnapDiff, (void)connection;
  QX_LOG(-1, file.mJobId, kNotBuilt, "Index metadata sending");
  file.setFailureReason(0, "Index metadata sending is not built yet");
  return 2;
#endif
}

bool sendItemFLAProps(MerrowFile& file) {
#if MERROW_WITH_ITEM_METADATA
  return file.SendFLAProps();
#else
  QX_LOG(-1, file.mJobId, kNotBuilt, "FLA properties");
  return false;
#endif
}

int openItemFromReader(MerrowFile& file, subclientFiles*, boost::shared_ptr<CCollectFileReader>, FILE*, bool) {
  QX_LOG(-1, file.mJobId, kNotBuilt, "Item opening through the collect-file reader");
  file.setFailureReason(0, "Item opening through the collect-file reader is not built yet");
  return 2;
}

int openCatalogItem(MerrowFile& file, subclientFiles* files, std::ifstream& collect, FILE* failures,
                    IndexingConnection* connection, bool skipLockTest) {
#if MERROW_WITH_ITEM_OPENING
  return file.OpenFilesForBackup(files, collect, failures, connection, skipLockTest, std::string());
#else
  // Without the connection form a failed item is not recorded in the index
  // by the opener; everything else is the same.
  (void)connection;
  return file.OpenFilesForBackup(files, collect, failures, skipLockTest, std::string());
#endif
}

int updateSybaseCatalog(MerrowFile& file, DBPathTranslator*) {
  QX_LOG(-1, file.mJobId, kNotBuilt, "The Sybase catalog update");
  return -1;
}

int askDBLogBackupMetadata(MerrowFile&, int64_t, const std::string&) {
  // No item kind of this build carries database log-backup metadata.
  return -1;
}

int sendBrowseViewPaths(MerrowBase& job) {
  QX_LOG(-1, job.bkArgs.jobId, kNotBuilt, "Sending database browse views");
  return -1;
}

int postgresJobDecision(QXJobCtrlClient* jobControl, const std::string& failuresFile, std::string& pattern,
                        std::string& file) {
  pattern.clear();
  file.clear();
#if MERROW_WITH_ERROR_CONTROL
  std::string rules;
  if (!OzuDBAgentsCommonUtils::GetPostgresJobDecisionXML(rules)) return -1;
  QxErrorControl control(rules, jobControl, static_cast<QxErrorControl::PathType>(1));
  return control.GetJobDecisionFor(failuresFile, pattern, file, ':');
#else
  (void)jobControl, (void)failuresFile;
  QX_LOG(1, EvDebug::getJobId(), kNotBuilt, "The job error-decision rules");
  return -1;
#endif
}

CWuError deleteBackedUpFiles(MerrowUNIX&, const std::string& directory) {
  return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOSYS, "Deleting the backed-up files of [%s] is not built yet",
                                 directory.c_str());
}

CWuError vtlBackup(MerrowBase&, bool) {
  return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 1630, "VTL Backup works with Proxy Client only.");
}

}  // namespace pending
