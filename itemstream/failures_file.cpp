// Lines of the job's failures file: one line per failed item, the item's
// path and ":<errno>", written through write_to_file.

#include <cstdio>

#include "MerrowFile.h"
#include "qx/log.h"

bool bFLRNoFail = false;

int MerrowFile::write_to_file(const char* line, FILE* failures) {
  // The job's own result files never report failures, and a file-level-
  // restore host without path information records none.
  if (mBackupSCFiles || bFLRNoFail) return 0;
  mFailuresFlag = true;
  if (failures == nullptr) return 0;
  if (std::fputs(line, failures) == EOF) {
    QX_LOG(0, mJobId, "failed to write [%s] to failures file", line);
    return 1;
  }
  if (std::fputc('\n', failures) == EOF) {
    QX_LOG(0, mJobId, "failed to write \\n to failures file");
    return 1;
  }
  return 0;
}
