// Operations of the per-file backup object whose work belongs to item
// opening, the item senders and the GUID code, none of which is built yet.
// Each says so in the log and answers failure, so a job that reaches one
// fails instead of reporting items it never handled.

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "qx/log.h"

namespace {

const char* const kNotBuilt = "%s is not built yet";

}  // namespace

int MerrowFile::OpenFilesForBackup(subclientFiles*, std::ifstream&, FILE*, bool, std::string) {
  QX_LOG(-1, mJobId, kNotBuilt, "Item opening");
  snprintf(mFailureReason, sizeof(mFailureReason), "Item opening is not built yet");
  return 2;
}

int MerrowFile::SendDeletedItemHeader(const std::string&, int) {
  QX_LOG(-1, mJobId, kNotBuilt, "Deleted-item records");
  return 2;
}

bool MerrowFilePrivate::ShouldGenerateComponentGUID(int, bool) {
  QX_LOG(-1, mBackupFile != nullptr ? mBackupFile->mJobId : 0, kNotBuilt, "Component GUID generation");
  return false;
}
