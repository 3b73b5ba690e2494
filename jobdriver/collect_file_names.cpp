// Names of the job's collect files and restart files, taken from the
// subclient's collect-file path.

#include <cstring>
#include <string>

#include "MerrowBase.h"
#include "SplitConfig.h"
#include "qx/log.h"

namespace {

// Copies `text` into a 1024-byte name member, cut to fit.
void setName(char (&target)[1024], const std::string& text) {
  // Text longer than 1023 characters loses its end, because the last byte is kept for the
  // terminator.
  snprintf(target, sizeof target, "%s", text.c_str());
}

}  // namespace

// Directory "/job", name "col", number 3 and extension "tmp" give "/job/col3.tmp". A number of 0
// or less is left out, and a null extension adds no dot.
std::string MerrowBase::getCollectFileName(const char* dir, const char* name, int number, const char* extension) {
  std::string path = std::string(dir != nullptr ? dir : "") + "/" + (name != nullptr ? name : "");
  if (number > 0) path += std::to_string(number);
  if (extension != nullptr) {
    path += ".";
    path += extension;
  }
  return path;
}

// Splits at the last slash, then at the last dot after it, so "/job/a.b/list.v1.txt" gives
// directory "/job/a.b", name "list.v1" and extension "txt". A path lacking either is refused
// before any name member changes.
int MerrowBase::getCollectFileAttrib() {
  const int64_t jobId = bkArgs.jobId;
  const std::string collectPath = subclientInfo.collect;

  const size_t slash = collectPath.rfind('/');
  if (slash == std::string::npos) {
    QX_LOG(-1, jobId, "Illegal Collect File Directory '%s'", collectPath.c_str());
    return -1;
  }
  const std::string baseAndExtension = collectPath.substr(slash + 1);
  const size_t dot = baseAndExtension.rfind('.');
  if (dot == std::string::npos) {
    QX_LOG(-1, jobId, "Illegal Collect File Name '%s'", baseAndExtension.c_str());
    return -1;
  }
  setName(collectFileDir, collectPath.substr(0, slash));
  setName(collectFileName, baseAndExtension.substr(0, dot));
  setName(collectFileExtn, baseAndExtension.substr(dot + 1));

  // Ad hoc backups get restart files of their own, apart from those of other backups in the same
  // directory.
  const bool onDemand = unixCompanion != nullptr && unixCompanion->adHocBackup;
  setName(restartFilePath, std::string(collectFileDir) + (onDemand ? "/restartFileOD" : "/restartFile"));
  setName(restartTmpFilePath, std::string(collectFileDir) + (onDemand ? "/restartFileOD.tmp" : "/restartFile.tmp"));

  if (CheckForSiloJob(bkArgs, &jobEvent) < 0) return -1;
  // This must follow the split above: a silo job replaces only name and extension, and keeps the
  // directory and restart paths.
  if (bkArgs.siloJob) {
    setName(collectFileName, "NumColTot");
    setName(collectFileExtn, "tmp");
  }
  QX_LOG(1, jobId, "collectFileDir=<%s> collectFileName=<%s> collectFileExtn=<%s>", collectFileDir, collectFileName,
         collectFileExtn);
  return 0;
}
