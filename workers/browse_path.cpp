// Database snapshot jobs: the items of the snapshot job become browsable in
// this job's index through the database path translator.

#include <cstdlib>
#include <memory>

#include "MerrowBase.h"
#include "qx/dbindex.h"
#include "qx/log.h"
#include "workers/create_index.h"

int MerrowBase::addBrowseablePathToIndex() {
  const int64_t jobId = bkArgs.jobId;
  const std::string server = workers::indexServer(*this);
  const uint64_t type = getAppType();
  const bool snapshotJob = bkArgs.bCatalogBkp || bkArgs.bSnap2TapeBkp;
  const bool always = type == 22 || type == 61 || type == 80;
  const bool whenSnapshot = type == 104 || type == 125 || type == 5;
  if (!always && !(whenSnapshot && snapshotJob)) return 0;

  std::unique_ptr<DBPathTranslator> translator(new DBPathTranslator(
      true, bkArgs.hiveMarkId, static_cast<unsigned>(type), static_cast<unsigned long long>(atol(bkArgs.snapJID)),
      server, workers::indexServerName(server), bkArgs.appId));
  int result = translator->getArchiveFileIdsFromIndexForAJob();
  if (result != 0) {
    QX_LOG(-1, jobId, "Failed to get browsable path from snap Index retVal = [%d]", result);
    return result;
  }
  int level = bkArgs.backupType;
  result = translator->updateBrowsableIndex(jobControl, level, bkArgs.jobToken);
  if (type == 5) {
    QX_LOG(0, jobId, "After updateBrowsableIndex");
    // A worker keeps its translator for the backup loop's catalog updates.
    if (isChild != 0) {
      delete dbPathTranslator;
      dbPathTranslator = translator.release();
    }
  }
  return result;
}
