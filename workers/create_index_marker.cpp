// The create-index completion marker: an empty file beside the job's collect
// file whose presence says the create-index step is done for the job, so a
// restarted job does not repeat it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "MerrowBase.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/marker.h"

namespace {

constexpr const char kMarkerName[] = "CIdxDone.qxf";

}  // namespace

const std::string& MerrowBase::getCreateIndexFileName() {
  if (!createIndexDoneFile.empty()) return createIndexDoneFile;
  const std::string collect = subclientInfo.collect;
  const size_t slash = collect.rfind('/');
  if (slash != std::string::npos) {
    createIndexDoneFile = collect.substr(0, slash) + "/" + kMarkerName;
    QX_LOG(0, bkArgs.jobId, "CreateIndex flag file name set to '%s'.", createIndexDoneFile.c_str());
  } else {
    char name[64];
    snprintf(name, sizeof name, "/tmp/%d-%d-%s", static_cast<int>(bkArgs.hiveMarkId), static_cast<int>(bkArgs.appId),
             kMarkerName);
    createIndexDoneFile = name;
    QX_LOG(0, bkArgs.jobId, "Illegal Collect File Directory '%s', using the CreateIndex flag file as '%s'",
           collect.c_str(), createIndexDoneFile.c_str());
  }
  return createIndexDoneFile;
}

// The marker of a collect path without a directory sits in /tmp, where
// anyone can make the name: only one that counts as a marker (neither a
// link nor an entry of another user) skips the step. The same holds in the
// job's own directory.
bool MerrowBase::isCreateIndexRequired() { return !qx::storeMarkerPresent(getCreateIndexFileName()); }

// The marker may sit in /tmp under a name anyone can foresee: a link or a
// file of another user planted there is refused and left as it is.
void MerrowBase::CreateIndexComplete() {
  const std::string& name = getCreateIndexFileName();
  const int marker = openOwnFile(name.c_str(), O_TRUNC, 0644);
  if (marker < 0) {
    const int error = -marker;
    QX_LOG(-1, bkArgs.jobId, "Unable create file '%s'. Errno %d, %s", name.c_str(), error, strerror(error));
    return;
  }
  // A marker whose close failed is not trusted to be there: the next run
  // repeats the step.
  if (close(marker) != 0) {
    const int error = errno;
    FXFile::RemoveFile(name);
    QX_LOG(-1, bkArgs.jobId, "Unable create file '%s'. Errno %d, %s", name.c_str(), error, strerror(error));
    return;
  }
  QX_LOG(0, bkArgs.jobId, "File CreateIndex flag created.");
}

void MerrowBase::CreateIndexClear() {
  const std::string& name = getCreateIndexFileName();
  struct stat st;
  if (stat_utf(name.c_str(), &st) == 0) FXFile::RemoveFile(name);
  if (jobObject == nullptr) return;
  jobObject->setIndexingFailureFlag(false, false);
  jobObject->updateInfo(false, nullptr);
}
