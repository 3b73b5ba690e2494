// The calls of workers/pending_calls.h. Each block either reaches the
// operation it stands for or, while that operation is not in the build,
// logs that it is not and answers as the header says. The switches below
// turn a block on once its operation is part of the engine.

#include "workers/pending_calls.h"

#include "MerrowBase.h"
#include "MerrowFile.h"
#include "qx/log.h"

#include "QxErrorControl.h"
#include "qx/appconfig.h"

namespace pending {

int sendItemMetaData(MerrowFile& file, FILE* failures, int backupType, bool nfsIncrSnapDiff,
                     IndexingConnection* connection) {
  return file.PrepareAndSendMetaData(failures, backupType, nfsIncrSnapDiff, connection);
}

bool sendItemFLAProps(MerrowFile& file) {
  return file.SendFLAProps();
}

int openCatalogItem(MerrowFile& file, subclientFiles* files, std::ifstream& collect, FILE* failures,
                    IndexingConnection* connection, bool skipLockTest) {
  return file.OpenFilesForBackup(files, collect, failures, connection, skipLockTest, std::string());
}

int postgresJobDecision(QXJobCtrlClient* jobControl, const std::string& failuresFile, std::string& pattern,
                        std::string& file) {
  pattern.clear();
  file.clear();
  std::string rules;
  if (!OzuDBAgentsCommonUtils::GetPostgresJobDecisionXML(rules)) return -1;
  QxErrorControl control(rules, jobControl, QxErrorControl::PATH_UNIX);
  return control.GetJobDecisionFor(failuresFile, pattern, file, ':');
}

}  // namespace pending
