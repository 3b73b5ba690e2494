// PostGresSnapBackup: the entity list of the snapshot, every file of the
// data directories with its index path, from the live file system before
// the snapshot or from the mounted snapshot after it.

#include <sys/stat.h>

#include <vector>

#include "PostGresSnapBackup.h"
#include "qx/dbindex.h"
#include "qx/postgres.h"
#include "qx/process.h"
#include "qx/registry.h"
#include "qx/snapshot.h"

namespace {

// Fills m_entityMap with the index path of the files to back up and registers their source volumes
// with the snapshot utility. With m_nDoNotMountSnap set, CreateSnapEntityList lists the live
// directories and PrepareEntityList matches the files to the snapshot volumes. Otherwise
// CreatePostSnapEntityList mounts the snapshots, lists the files there and unmounts them again.
// Both ways use m_fileList as working storage, so its content is valid only until the next listing
// clears it.
const char* const kTag = "PostGresSnapBackup::CreateSnapEntityList";
const char* const kPostTag = "PostGresSnapBackup::CreatePostSnapEntityList";

// Where data path `path` lies in the snapshot mounted at `mount` of the
// volume of source path `source`, which must begin `path`.
std::string snapshotCandidate(const std::string& path, const std::string& source, const std::string& mount) {
  // The caller has to check the prefix first: substr throws when source is longer than path.
  const std::string rest = path.substr(source.size());
  // A slash is added only when neither side brings one. Source "/data" and mount "/mnt/s1" turn
  // "/data/pg" into "/mnt/s1/pg" without it; source "/" leaves "data/pg", which needs it to become
  // "/mnt/s1/data/pg".
  const bool slash = !(!mount.empty() && mount.back() == '/') && !(!rest.empty() && rest.front() == '/');
  return mount + (slash ? "/" : "") + rest;
}

}  // namespace

int PostGresSnapBackup::CreateSnapEntityList() {
  // With the option at 0 this succeeds without doing anything, since the list is then made from
  // the mounted snapshots.
  if (m_nDoNotMountSnap != 0) {
    if (CreatePathList() != 0) {
      m_event.Error(kTag, "CreatePathList failed");
      return -1;
    }
    if (PrepareEntityList() != 0) {
      m_event.Error(kTag, "PrepareEntityList failed");
      return -1;
    }
  }
  m_event.Debug(kTag, "CreateSnapEntityList successful.");
  return 0;
}

int PostGresSnapBackup::CreatePathList() {
  static const char* const tag = "PostGresSnapBackup::CreatePathList";
  if (m_pJobCtrl != nullptr && m_pJobCtrl->checkQuitFlag()) {
    m_event.Error(tag, "Quit Flag set. Exiting...");
    return -1;
  }
  m_event.Debug(tag, "Prepare file list from source before taking snapshot.");
  // ReadFilesFromDir is called once per data path on the same list, so it is emptied once before
  // the loop and gathers the files of all paths.
  m_fileList.clear();
  for (const std::string& path : m_dataPaths) {
    m_event.DebugLvl(tag, 6, "DB Path [%s]", path.c_str());
    struct stat st;
    // One data path that cannot be examined fails the whole list, rather than leaving a directory
    // out of the backup unnoticed.
    if (lstat(path.c_str(), &st) != 0) {
      m_event.Error(tag, "lstat failed on %s", path.c_str());
      return -1;
    }
    if (ReadFilesFromDir(path, m_fileList, path) != 0) {
      m_event.Error(tag, "ReadFilesFromDir failed");
      return -1;
    }
  }
  return 0;
}

int PostGresSnapBackup::PrepareEntityList() {
  static const char* const tag = "PostGresSnapBackup::PrepareEntityList";
  PostGreSqlDBElementList elements;
  for (const SMVolumeInfo& volume : m_pSnapUtil->getVolumeSnapshotInfo().volumes()) {
    const std::string& source = volume.getSourcePath();
    m_event.DebugLvl(tag, 1, " Volume [%s] ", source.c_str());
    for (const std::string& file : m_fileList) {
      m_event.DebugLvl(tag, 6, "File [%s]  [%s] ", file.c_str(), source.c_str());
      if (file.empty() || file.find(source) == std::string::npos) continue;
      const std::string indexPath = elements.getIndexPath(PostGreSqlDBElement(file));
      // insert does not overwrite, so a file that is already in the map keeps its first index
      // path.
      m_entityMap.insert(std::make_pair(file, indexPath));
      m_pSnapUtil->addMountPoint(file, source);
      m_event.DebugLvl(tag, 6, "[%s]->[%s]", file.c_str(), indexPath.c_str());
    }
  }
  return 0;
}

int PostGresSnapBackup::CreatePostSnapEntityListForV2() {
  // In this form the data directories themselves are the entities, mapped to their own paths;
  // nothing is mounted or listed.
  for (const std::string& path : m_dataPaths) m_entityMap.insert(std::make_pair(path, path));
  return 0;
}

int PostGresSnapBackup::CreatePostSnapEntityList() {
  if (m_bEntityListV2) return CreatePostSnapEntityListForV2();
  m_event.Debug(kPostTag, "Snap Index is created after snapshot creation.");
  std::map<std::string, std::string> mounts;
  bool remounted = false;
  // The client id is passed only for a backup from the standby; 0 stands for the ordinary case.
  CWuError rc = m_pSnapUtil->mountAllSnapShotsForCurrentPhase(mounts, remounted,
                                                              m_bBackupFromStandby ? m_standbyClientId : 0);
  if (rc.IsError()) {
    m_event.Error(kPostTag, "mount of SnapShots failed with error %s", rc.AsString().c_str());
    // A failed mount may have left some snapshots mounted, so they are unmounted before giving up.
    // The job fails either way.
    CWuError unmounted = m_pSnapUtil->UnmountSnapshots();
    if (unmounted.IsError())
      m_event.Error(kPostTag, "m_failed to unmount the sanpshots with error %s", unmounted.AsString().c_str());
    return -1;
  }
  m_event.Debug(kPostTag, "Mounted Snapshots for preparting file list");
  // Once mounted, the snapshots are unmounted whichever way the list ends.
  const int result = mapMountedDataPaths(mounts);
  // This runs before the result is tested, so that a failed listing does not leave the snapshots
  // mounted. Its own failures are logged and do not change the result.
  unmountAfterFileList();
  if (result != 0) return -1;
  m_event.Debug(kPostTag, "Unmounted all snapshots.");
  return 0;
}

int PostGresSnapBackup::mapMountedDataPaths(const std::map<std::string, std::string>& mounts) {
  PostGreSqlDBElementList elements;
  for (const std::string& path : m_dataPaths) {
    m_event.DebugLvl(kPostTag, 5, "DB Path [%s]", path.c_str());
    // The first volume, in source-path order, whose source path begins the
    // data path and whose snapshot holds it.
    const std::pair<const std::string, std::string>* taken = nullptr;
    // Declared outside the loop because the path that matched is read again after the break.
    std::string candidate;
    for (const auto& mount : mounts) {
      m_event.DebugLvl(kPostTag, 5, "Mount map - SrcPath [%s], Mount Path [%s]", mount.first.c_str(),
                       mount.second.c_str());
      // This also guards snapshotCandidate: a data path shorter than the source path compares
      // unequal and is skipped before substr could throw.
      if (path.compare(0, mount.first.size(), mount.first) != 0) continue;
      candidate = snapshotCandidate(path, mount.first, mount.second);
      m_event.DebugLvl(kPostTag, 5, "Snap mount path formed %s", candidate.c_str());
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0) {
        taken = &mount;
        break;
      }
    }
    if (taken == nullptr) {
      m_event.Error(kPostTag, "ERROR - Unable to find Snap mount path for DB Path %s", path.c_str());
      return -1;
    }
    // The files go into the map within the same round, so the list starts empty for each data
    // path; otherwise earlier files would be registered again under this path's volume.
    m_fileList.clear();
    // The directory is read in the snapshot, and the original data path goes along as the third
    // argument.
    if (ReadFilesFromDir(candidate, m_fileList, path) != 0) {
      m_event.Error(kPostTag, "ReadFilesFromDir failed");
      return -1;
    }
    for (const std::string& file : m_fileList) {
      if (file.empty()) continue;
      const std::string indexPath = elements.getIndexPath(PostGreSqlDBElement(file));
      m_event.DebugLvl(kPostTag, 6, "[%s]->[%s]", file.c_str(), indexPath.c_str());
      m_entityMap.insert(std::make_pair(file, indexPath));
      // The key of the mount map, the source path, is registered here and not the temporary mount
      // path.
      m_pSnapUtil->addMountPoint(file, taken->first);
      m_event.DebugLvl(kPostTag, 5, "File List %s", file.c_str());
    }
  }
  return 0;
}

void PostGresSnapBackup::unmountAfterFileList() {
  QXPlatformInfo registry;
  unsigned int wait = 0;
  // The wait is in seconds. If it cannot be read it is set to 0, which means no pause.
  if (!registry.getNumber("PostGres", "nWaitTimeForUnmount", &wait)) {
    m_event.Debug(kPostTag, "Could not get wait time for Unmount.");
    wait = 0;
  }
  std::string fuser;
  if (registry.getString("PostGres", "sFuserPath", &fuser)) {
    m_event.Debug(kPostTag, "FUSER path set, running the command");
    for (const SMVolumeInfo& volume : m_pSnapUtil->getVolumeInfo()) {
      m_event.Debug(kPostTag, " Command [%s %s] ", fuser.c_str(), volume.getMountPath().c_str());
      // The command's words, then the mount path: no shell reads either.
      std::vector<std::string> argv;
      if (!PGCommon::SplitCommandLine(fuser, argv) || argv.empty()) {
        m_event.Error(kPostTag, "sFuserPath [%s] is not a command", fuser.c_str());
        // The command text is the same for all volumes, so trying the others would fail alike.
        // Only the loop ends; the unmount below still takes place.
        break;
      }
      argv.push_back(volume.getMountPath());
      std::string output, error;
      // Only the output is kept, for the log: a command that fails does not hold up the unmount.
      PGCommon::RunProgram(argv, {}, &output, &error);
      m_event.Debug(kPostTag, " FUSER output [%s}", (output + error).c_str());
    }
  }
  // The pause comes after the command and before the unmount. Widening before the multiplication
  // keeps large values from wrapping: 5,000,000 seconds are 5,000,000,000 milliseconds, more than
  // 32 bits hold.
  if (wait != 0) QxProcess::sleepMilliseconds(static_cast<uint64_t>(wait) * 1000);
  CWuError rc = m_pSnapUtil->UnmountSnapshots();
  if (rc.IsError())
    m_event.Error(kPostTag, "m_failed to unmount the snapshots after preparing file list, error %s",
                  rc.AsString().c_str());
}
