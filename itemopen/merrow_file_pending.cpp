// Operations of the per-file backup object and its neighbours whose work
// belongs to the item senders, the index code, early-stub lines, the GPFS
// and database browse items and the hard-link table, none of which is built
// yet. Each says so in the log and answers failure, so a job that reaches
// one fails instead of reporting items it never handled. write_to_file is
// whole here, since item opening records its failures through it.

#include "HardLinkManager.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "qx/log.h"

namespace {

const char* const kNotBuilt = "%s is not built yet";

}  // namespace

int MerrowFile::CheckEarlyStubCollectLine(const std::string&, std::string&, std::vector<char>&) {
  QX_LOG(-1, mJobId, kNotBuilt, "Early-stub collect lines");
  return -1;
}

void MerrowFilePrivate::LoadGpfsFileSetInfo(const std::string&) {
  QX_LOG(-1, mBackupFile != nullptr ? mBackupFile->mJobId : 0, kNotBuilt, "GPFS file-set lists");
}

CWuError MerrowFilePrivate::PopulateDBBrowsePaths(std::vector<browseablePath_t>&, MerrowFile*, const std::string&) {
  return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, -1, kNotBuilt, "Database browse items");
}
