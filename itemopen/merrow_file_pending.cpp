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

int MerrowFile::PopulateHeader(subclientFiles* files, FILE* failures) {
  return PopulateHeaderEx(files, failures, false, false);
}

int MerrowFile::PopulateHeaderEx(subclientFiles*, FILE*, bool, bool) {
  QX_LOG(-1, mJobId, kNotBuilt, "Header population");
  return -1;
}

int MerrowFile::SendHeader(FILE*) {
  QX_LOG(-1, mJobId, kNotBuilt, "Header sending");
  return 2;
}

int MerrowFile::ReadAndSendFileData(FILE*) {
  QX_LOG(-1, mJobId, kNotBuilt, "Data sending");
  snprintf(mFailureReason, sizeof(mFailureReason), "Data sending is not built yet");
  return 2;
}

int MerrowFile::SendEndOfFileMessage(int) {
  QX_LOG(-1, mJobId, kNotBuilt, "End-of-file sending");
  return 2;
}

int MerrowFile::SendEndOfFileMessageInternal(int) {
  QX_LOG(-1, mJobId, kNotBuilt, "End-of-file sending");
  return 2;
}

int MerrowFile::SendFilenamesToGUI() { return 0; }

int MerrowFile::write_to_file(const char* line, FILE* failures) {
  if (mBackupSCFiles || bFLRNoFail) return 0;
  mFailuresFlag = true;
  if (failures == nullptr) return 0;
  if (fputs(line, failures) == EOF) {
    QX_LOG(0, mJobId, "failed to write [%s] to failures file", line);
    return 1;
  }
  if (fputc('\n', failures) == EOF) {
    QX_LOG(0, mJobId, "failed to write \\n to failures file");
    return 1;
  }
  return 0;
}

bool MerrowFile::UseIndexForFailedFiles() {
  static bool logged = false;
  if (!logged) {
    logged = true;
    QX_LOG(0, mJobId, kNotBuilt, "Recording failed items in the index");
  }
  return false;
}

CWuError MerrowFile::FillIndexMetaData(IdxMetadata::IdxMetaData&) {
  return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, -1, kNotBuilt, "Failed-item index metadata");
}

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
