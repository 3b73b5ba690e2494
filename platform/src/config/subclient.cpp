// The subclient lookup that names a subclient's job-result files (see
// qx/subclient.h).

#include "qx/subclient.h"

#include <cstring>
#include <string>

#include "qx/appconfig.h"
#include "qx/installation.h"
#include "qx/platform.h"

subclientFiles::subclientFiles() {
  // The whole record, padding included, so it can be sent or compared raw.
  std::memset(this, 0, sizeof(*this));
}

namespace {

// "%s/%s" of dir and name into field; false when it does not fit.
bool joinInto(char* field, size_t size, const std::string& dir, const char* name) {
  std::string path = dir + "/" + name;
  if (path.size() >= size) return false;
  std::memcpy(field, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

int GetSubclientDirAndFilesUsingClientName(unsigned long hivemarkId, unsigned long appId,
                                           const char* clientName, subclientFiles* files,
                                           int backupType, const char* jobStatusDir) {
  if (!files || !clientName || !*clientName) return -1;
  ApplicationId app(hivemarkId, appId);
  if (app.getApplicationId() != 0) return -1;

  std::string dir;
  if (jobStatusDir && *jobStatusDir) {
    dir = jobStatusDir;
  } else {
    QXPI_HiveClient client;
    std::string root = client.getJobResultsDirectory(clientName);
    if (root.empty()) return -1;
    dir = root + "/QX_JobResults/" + std::to_string(hivemarkId) + "/" + std::to_string(appId);
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (qx::makeDirs(dir) != 0) return -1;

  // Filled in a copy so a name that does not fit leaves the caller's record as it was.
  subclientFiles out;
  std::memcpy(&out, files, sizeof(out));
  if (dir.size() >= sizeof(out.subclientDir)) return -1;
  std::memcpy(out.subclientDir, dir.c_str(), dir.size() + 1);
  bool ok = joinInto(out.collect, sizeof(out.collect), dir, backupType == 1 ? "CollectTot.qxf" : "CollectInc.qxf") &&
            joinInto(out.filter, sizeof(out.filter), dir, "FilterTot.qxf") &&
            joinInto(out.dirchangeFull, sizeof(out.dirchangeFull), dir, "DCTot.qxf") &&
            joinInto(out.dirchangeIncr, sizeof(out.dirchangeIncr), dir, "DCInc.qxf") &&
            joinInto(out.dirchangeTmp, sizeof(out.dirchangeTmp), dir, "DCTmp.qxf") &&
            joinInto(out.failures, sizeof(out.failures), dir, "Failures.qxf");
  if (!ok) return -1;
  // Copy the fields only: currentDirchange may point into the caller's record.
  std::memcpy(files->subclientDir, out.subclientDir, sizeof(out.subclientDir));
  std::memcpy(files->collect, out.collect, sizeof(out.collect));
  std::memcpy(files->filter, out.filter, sizeof(out.filter));
  std::memcpy(files->dirchangeFull, out.dirchangeFull, sizeof(out.dirchangeFull));
  std::memcpy(files->dirchangeIncr, out.dirchangeIncr, sizeof(out.dirchangeIncr));
  std::memcpy(files->dirchangeTmp, out.dirchangeTmp, sizeof(out.dirchangeTmp));
  std::memcpy(files->failures, out.failures, sizeof(out.failures));
  return 0;
}

int GetSubclientDirAndFiles(unsigned long hivemarkId, unsigned long appId, subclientFiles* files,
                            int backupType, const char* jobStatusDir) {
  return GetSubclientDirAndFilesUsingClientName(hivemarkId, appId, QXPI_Focus::getFocusClientName(true), files,
                                                backupType, jobStatusDir);
}

int GetSubclientDir(unsigned long hivemarkId, unsigned long appId, char* directory, size_t size) {
  if (!directory || size == 0) return -1;
  subclientFiles files;
  if (GetSubclientDirAndFiles(hivemarkId, appId, &files, 1, nullptr) != 0) return -1;
  const size_t length = std::strlen(files.subclientDir);
  if (length >= size) return -1;
  std::memcpy(directory, files.subclientDir, length + 1);
  return 0;
}
