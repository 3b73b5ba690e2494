// End-of-volume commit of a SILO job: after the last item of a volume the
// archive data is committed and the archive manager told that the volume is
// done. A commit-ongoing file "<mount path id>_SiloVolCommitOngoing.qxf" in
// the subclient directory (one line: the SILO path of the volume) records a
// commit between the two calls, so a later commit on the same mount path
// settles a volume whose notice was lost.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ErrorController.h"
#include "ItemPath.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "ResultLists.h"
#include "qx/archive.h"
#include "qx/files.h"
#include "qx/log.h"

namespace {

constexpr const char kCommitFileSuffix[] = "SiloVolCommitOngoing.qxf";
// How long the stat of one entry of the subclient directory may take.
constexpr unsigned kStatLimitSeconds = 120;

// Ids of a SILO path: hivemark, SILO, mount path, volume.
struct SiloIds {
  uint64_t hivemark = 0;
  uint64_t silo = 0;
  uint64_t mountPath = 0;
  uint64_t volume = 0;
};

SiloIds siloIds(const std::string& siloPath) {
  uint64_t ids[4] = {0, 0, 0, 0};
  MerrowBase::getIds(siloPath.c_str(), ids);
  SiloIds out;
  out.hivemark = ids[0];
  out.silo = ids[1];
  out.mountPath = ids[2];
  out.volume = ids[3];
  return out;
}

std::string commitFilePath(const char* directory, uint64_t mountPathId) {
  return std::string(directory) + "/" + std::to_string(mountPathId) + "_" + kCommitFileSuffix;
}

// "<mount path id>_SiloVolCommitOngoing.qxf" in any letter case: the id text
// before the first '_'; false for any other name.
bool isCommitFileName(const std::string& name, std::string& idText) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || strcasecmp(name.c_str() + dot, ".qxf") != 0) return false;
  const size_t underscore = name.find('_');
  if (underscore == std::string::npos || strcasecmp(name.c_str() + underscore + 1, kCommitFileSuffix) != 0)
    return false;
  idText = name.substr(0, underscore);
  return true;
}

// An entry that could not be examined: logged, and reported in the job's
// results file when the job keeps one.
void reportUnreadableEntry(MerrowBase& job, const std::string& path, int error) {
  const std::string cause = error != 0 ? strerror(error) : "Timed Out";
  QX_LOG(-1, job.bkArgs.jobId, "Failed to Scan file [%s] due to error [%s]", path.c_str(), cause.c_str());
  // The results file takes the name escaped, so that it stays one line.
  if (ErrorController::shouldReportError(error != 0 ? error : 62))
    WriteResultsLine(job.buResults, "Failed to Scan file [" + EscapeListName(path) + "] due to error [" + cause + "]");
}

// Tells the archive manager that a volume is done. 0 when accepted.
int setVolumeDone(MerrowBase& job, uint64_t hivemarkId, uint64_t volumeId) {
  SetSiloVolumeDoneArgs_t args;
  args.jobId = static_cast<uint64_t>(job.bkArgs.jobId);
  args.hivemarkId = hivemarkId;
  args.volumeId = volumeId;
  return ArMgrClientAPI::setSiloVolumeDone(&args);
}

}  // namespace

bool MerrowBase::CheckForPendingVolCommitFiles(const char* directory, uint64_t mediaPathId, uint64_t volumeId,
                                               uint64_t& pendingVolumeId, std::string& pendingPath) {
  const int64_t jobId = bkArgs.jobId;
  CWuDirectory listing;
  if (listing.Open(directory, "*", true).IsError()) return false;
  // The search works in the directory, and the process stays there: each
  // entry is looked at by its bare name. Every name the process opens
  // later is a whole path (collect lines name their items from "/", the
  // store's names from its root, which the store's door holds open). A
  // bare name would be looked for elsewhere when the move failed: entries
  // are then looked at by their whole paths.
  const bool moved = chdir_utf(directory) == 0;
  if (!moved) QX_LOG(-1, jobId, "Failed to make %s the working folder, errno %d", directory, errno);
  bool found = false;
  SWuDirEntry entry;
  while (!found && !listing.GetEntry(entry).IsError()) {
    const std::string name = entry.name.substr(0, 1024);
    const std::string path = std::string(directory) + "/" + name;
    // The directory may lie on a network mount that no longer answers: an
    // entry whose stat does not end in time is reported and passed over.
    TimedStat timed(kStatLimitSeconds);
    const struct stat* st = timed.class_lstat(moved ? name.c_str() : path.c_str());
    if (st == nullptr) {
      reportUnreadableEntry(*this, path, timed.getErrno());
      continue;
    }
    std::string idText;
    if (S_ISDIR(st->st_mode) || !isCommitFileName(name, idText)) continue;
    found = strtoull(idText.c_str(), nullptr, 10) == mediaPathId;
  }
  listing.Close();
  if (!found) return false;

  const std::string path = commitFilePath(directory, mediaPathId);
  FILE* file = fopen_utf(path.c_str(), "r");
  if (file == nullptr) {
    QX_LOG(-1, jobId, "Commit file open(%s) failed, error=%d", path.c_str(), errno);
    return false;
  }
  char line[1024] = "";
  if (fgets(line, sizeof line, file) == nullptr) line[0] = '\0';
  fclose(file);
  const SiloIds ids = siloIds(line);
  QX_LOG(0, jobId, "Commit file %s has volume %ld", path.c_str(), static_cast<long>(ids.volume));
  if (ids.volume == volumeId) {
    // The volume is about to be committed again.
    unlink_utf(path.c_str());
    return false;
  }
  pendingVolumeId = ids.volume;
  pendingPath = path;
  return true;
}

int MerrowBase::CommitIfEOV(const char* directory) {
  const int64_t jobId = bkArgs.jobId;
  if (merrowfile == nullptr) return 1;
  SiloPathStruct current;
  merrowfile->GetCurrSiloPath(current);
  if (!current.endOfVolume) return 1;
  const SiloIds ids = siloIds(current.volumePath);

  uint64_t pendingVolume = 0;
  std::string pendingPath;
  if (CheckForPendingVolCommitFiles(directory, ids.mountPath, ids.volume, pendingVolume, pendingPath)) {
    if (setVolumeDone(*this, ids.hivemark, pendingVolume) != 0) {
      QX_LOG(-1, jobId, "Error during setSiloVolumeDone for pending volume V_%lu found in commit file \"%s\".",
             static_cast<unsigned long>(pendingVolume), pendingPath.c_str());
      return 0;
    }
    QX_LOG(0, jobId, "setSiloVolumeDone for pending volume V_%lu found in commit file \"%s\".",
           static_cast<unsigned long>(pendingVolume), pendingPath.c_str());
    unlink_utf(pendingPath.c_str());
  }

  const std::string commitFile = commitFilePath(directory, ids.mountPath);
  FILE* file = fopen_utf(commitFile.c_str(), "w");
  bool recorded = file != nullptr && fprintf(file, "%s\n", current.volumePath.c_str()) > 0;
  if (file != nullptr && fclose(file) != 0) recorded = false;
  if (!recorded) {
    // Without the record a lost volume-done notice could not be settled
    // later: the volume is not committed.
    QX_LOG(-1, jobId, "Failed to write commit file %s, errno %d", commitFile.c_str(), errno);
    unlink_utf(commitFile.c_str());
    return 0;
  }
  if (archive == nullptr || archive->CommitData() != 0) {
    QX_LOG(-1, jobId, "Error during CommitData for volume V_%lu", static_cast<unsigned long>(ids.volume));
    unlink_utf(commitFile.c_str());
    return 0;
  }
  QX_LOG(0, jobId, "CommitData success for volume V_%lu", static_cast<unsigned long>(ids.volume));
  if (setVolumeDone(*this, ids.hivemark, ids.volume) != 0) {
    QX_LOG(-1, jobId, "Error during setSiloVolumeDone for volume V_%lu", static_cast<unsigned long>(ids.volume));
    return 0;
  }
  QX_LOG(0, jobId, "setSiloVolumeDone success for volume V_%lu", static_cast<unsigned long>(ids.volume));
  unlink_utf(commitFile.c_str());
  return 1;
}
