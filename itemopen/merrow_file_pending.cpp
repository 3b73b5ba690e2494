// Early-stub collect lines belong to the archiving side, which is not built
// yet: a job that reaches one says so in the log and the line is skipped as
// an error instead of reporting an item it never handled.

#include "MerrowFile.h"
#include "qx/log.h"

namespace {

const char* const kNotBuilt = "%s is not built yet";

}  // namespace

int MerrowFile::CheckEarlyStubCollectLine(const std::string&, std::string&, std::vector<char>&) {
  QX_LOG(-1, mJobId, kNotBuilt, "Early-stub collect lines");
  return -1;
}
