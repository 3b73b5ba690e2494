// Network shares mounted on demand while a worker backs up items that lie
// on them, and the sorted list of the host's local mount points.
//
// With "AutoMountRequired" the worker mounts each share the first time an
// item under it is met, under the platform's share auto-mount folder, and
// reads the share's items through that mount: the name mapper learns the
// share-to-mount-point prefix pair, and mMountDetails a mount entry (the
// share's mount-point pseudo item at the end of the collect file).

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "OZUNameMapper.h"
#include "item_reader.h"
#include "plfsBackupArgs.h"
#include "qx/automount.h"
#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/log.h"
#include "qx/strings.h"

namespace {

// LoadAutoMountShares reads this file from <job results>/<hivemark id>/<app id>/, so
// initvorlandirs has to have filled the job results directory first.
const char kShareConfigName[] = "AutoMountShareConfig.qxf";
// Job type under which share mount points are named.
const int kAutoMountJobType = 2;

// Byte order of the mount points. isMountPath compares with the same strcmp, and its early stop
// depends on the two orders agreeing.
bool lessForMountEntries(const mntfs_ent& a, const mntfs_ent& b) { return std::strcmp(a.mnt_dir, b.mnt_dir) < 0; }

// Copies `text` into a fixed field of `size` bytes, always terminated; true
// when it had to be cut.
bool copyField(char* field, size_t size, const std::string& text) {
  // One byte is kept for the terminator, so `size` must be at least 1. With size 4, "abc" fits and
  // gives false, while "abcdef" is stored as "abc" and gives true.
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
  return length < text.size();
}

mntfs_ent makeEntry(const char* mountPoint, const char* device, const char* type) {
  mntfs_ent entry;
  std::memset(&entry, 0, sizeof(entry));
  copyField(entry.mnt_dir, sizeof(entry.mnt_dir), mountPoint);
  copyField(entry.mnt_fsname, sizeof(entry.mnt_fsname), device);
  copyField(entry.mnt_type, sizeof(entry.mnt_type), type);
  return entry;
}

// Logs an error in its two text forms and hands it back.
CWuError logged(int64_t jobId, CWuError error) {
  QX_LOG(-1, jobId, "%s: %s", error.AsString(eErrorFormatLong).c_str(), error.AsString().c_str());
  return error;
}

}  // namespace

// Makes the share that covers `path` readable: loads the share list once, finds the share, mounts
// it or adopts an existing mount, then registers it with the name mapper and mMountDetails. It
// succeeds at once when auto-mounting is off or the share is already in use, so it can be called
// for item after item.
CWuError MerrowFilePrivate::MountShareIfRequired(const std::string& path) {
  if (!mAutoMountRequired) return CWuError::Success();
  const int64_t jobId = mBackupFile->mJobId;

  if (!mAutoMountSharesLoaded) {
    CWuError error = LoadAutoMountShares();
    if (error.IsError()) {
      error.Push(QX_CODE_LOCATION, "LoadAutoMountShares failed");
      return logged(jobId, error);
    }
    // Set only after a successful load, so a list that could not be read is tried again at the
    // next item instead of being taken as empty.
    mAutoMountSharesLoaded = true;
  }

  boost::shared_ptr<CAutoMountShare> share;
  CWuError error = FindAutoMountShareForCollectLine(path, share);
  if (error.IsError()) {
    // Code 21 comes from FindAutoMountShareForCollectLine for a path that lies above a share. It
    // is returned as it stands, without the pushed context or the error-level log, so the caller
    // can tell it from a real failure.
    if (FXErrorUtil::IsErrNo(error, 21)) {
      QX_LOG(2, jobId, "Share not found for [%s]", path.c_str());
      return error;
    }
    error.Push(QX_CODE_LOCATION, "FindAutoMountShare failed");
    return logged(jobId, error);
  }

  const std::string& sharePath = share->getSharePath();
  // Items of the share used last end here, before any lookup in the table of mounted shares.
  if (sharePath == mSharePath) return CWuError::Success();
  // A share mounted earlier in the job is used where it is: mounting it
  // again would register a second mount point and a second entry for it.
  if (mMountedShares.count(sharePath) != 0) {
    mSharePath = sharePath;
    return CWuError::Success();
  }

  std::string guid;
  GetObjectGuid(sharePath, 0, '/', guid);
  // Without backup arguments the ids are 0, and the mount folder's name is then formed from zeros
  // and the share's GUID.
  const uint32_t hivemarkId = mBkpArgs != nullptr ? mBkpArgs->hiveMarkId : 0;
  const uint32_t appId = mBkpArgs != nullptr ? mBkpArgs->appId : 0;
  const uint64_t jobValue = mBkpArgs != nullptr ? static_cast<uint64_t>(mBkpArgs->jobId) : 0;
  const std::string mountFolder = FileShareAutoMount::getMountFolder();
  std::string target = mountFolder;
  FXPath::Append(target, FileShareAutoMount::getMountFilename(kAutoMountJobType, hivemarkId, appId, jobValue, guid));
  error = FXFile::CreateFoldersIteratively(target);
  if (error.IsError()) {
    error.Push(QX_CODE_LOCATION, "Could not create auto mount directory");
    return logged(jobId, error);
  }
  // Resolved in place before the target is mounted, watched and given to the name mapper, so these
  // steps all use the same spelling of the path.
  FXPath::MakeRealPath(target);

  // The configuration may name a different path to mount than the one items are listed under. That
  // path, if there is one, is what gets converted and mounted; `sharePath` remains the key for the
  // mapper and the tables.
  auto toMount = mAutoMountPaths.find(sharePath);
  const std::string scanPath = toMount != mAutoMountPaths.end() ? toMount->second : sharePath;
  std::string source, secondText;
  bool flag = false;
  error = FileShareAutoMount::convertScanToMountFormat(scanPath, source, secondText, flag);
  if (error.IsError()) {
    error.Push(QX_CODE_LOCATION, "convertScanToMountFormat failed");
    return logged(jobId, error);
  }

  bool mount = true;
  // May replace `target` with the place where the source is already mounted. The steps below must
  // therefore use `target` and not the folder created above.
  ShouldAutoMountShare(source, mountFolder, mount, target);
  if (mount) {
    QX_LOG(2, jobId, "Mounting share=[%s] on=[%s] with option=[%s], fstype=[%s]", source.c_str(), target.c_str(),
           share->getMountOptions().c_str(), mFSType.c_str());
    const int fixOptions = mBackupFile->mTurboMode ? 2 : 1;
    error = FileShareAutoMount::mount(source, target, mFSType, share->getMountOptions(), true, fixOptions);
    if (error.IsError()) {
      error.Push(QX_CODE_LOCATION, "FileShareAutoMount::mount failed");
      return logged(jobId, error);
    }
  }
  // Done for an adopted mount as well as a new one, and before the share is registered, so in
  // turbo mode no share becomes current without its volume being watched.
  if (mBackupFile->mTurboMode) {
    error = StartWatchingVolume(target);
    if (error.IsError()) {
      error.Push(QX_CODE_LOCATION, "StartWatchingVolume(%s) Failed. Error : [%s]", target.c_str(),
                 error.AsString().c_str());
      return logged(jobId, error);
    }
  }

  OZUNameMapper* mapper = mBackupFile->getFNameMapper();
  if (mapper == nullptr) {
    return logged(jobId, FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EINVAL,
                                                 "No name mapper to read share [%s] through [%s]",
                                                 sharePath.c_str(), target.c_str()));
  }
  QX_LOG(0, jobId, "CollectLine [%s] belongs to share[%s] mounted on[%s]", path.c_str(), source.c_str(),
         target.c_str());
  // From here on names under the share translate to the mount: with /proj mounted on /m/1, the
  // item /proj/a is read as /m/1/a.
  mapper->add(sharePath.c_str(), target.c_str());

  // The entry carries the share's own path as mnt_dir, not the mount folder, because
  // mountPointItem takes the pseudo item's name from that field. The map keeps the raw pointer, so
  // the entry must outlive this call.
  mntfs_ent* entry = new mntfs_ent;
  std::memset(entry, 0, sizeof(*entry));
  if (copyField(entry->mnt_dir, sizeof(entry->mnt_dir), sharePath))
    QX_LOG(0, jobId, "WARNING: truncating Share Path Name [%s] to [%s]", sharePath.c_str(), entry->mnt_dir);
  if (copyField(entry->mnt_fsname, sizeof(entry->mnt_fsname), source))
    QX_LOG(0, jobId, "WARNING: truncating Share Mount Device [%s] to [%s]", source.c_str(), entry->mnt_fsname);
  if (copyField(entry->mnt_type, sizeof(entry->mnt_type), mFSType))
    QX_LOG(0, jobId, "WARNING: truncating Share FS Type [%s] to [%s]", mFSType.c_str(), entry->mnt_type);
  std::map<int, mntfs_ent*>& details = mBackupFile->mMountDetails;
  // Keys run from 1 without gaps: an empty map gives key 1, the next share key 2. mountPointItem
  // raises its index before each lookup and compares it with the map's size, so it depends on this
  // numbering.
  details[static_cast<int>(details.size()) + 1] = entry;

  // The share becomes current only once it is reachable: a share whose
  // mount failed is tried again for its next item rather than taken as
  // mounted.
  mSharePath = sharePath;
  mMountedShares[sharePath] = target;
  return CWuError::Success();
}

// Reads one share per line, as four or five fields split at ':'. The second field is the share
// path and the third its mount options; with five fields the fourth is the path to mount, with
// four the share path serves for both. A line "a:/proj:ro:/exp/proj:b" thus mounts /exp/proj for
// items under /proj. Lines with another count are logged and skipped, and do not fail the load.
CWuError MerrowFilePrivate::LoadAutoMountShares() {
  const uint32_t hivemarkId = mBkpArgs != nullptr ? mBkpArgs->hiveMarkId : 0;
  const uint32_t appId = mBkpArgs != nullptr ? mBkpArgs->appId : 0;
  const std::string path = FXString::Format("%s/%d/%d/%s", vorlanJobResultsDirectory().c_str(),
                                            static_cast<int>(hivemarkId), static_cast<int>(appId), kShareConfigName);
  FILE* file = fopen_utf(path.c_str(), "r");
  if (file == nullptr) {
    const int err = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, err, "open(%s) failed, error=%s", path.c_str(), strerror(err));
  }
  const int64_t jobId = mBackupFile->mJobId;
  mAutoMountPaths.clear();
  char* buffer = nullptr;
  size_t capacity = 0;
  // getline allocates the buffer and enlarges it as needed across the passes, so it is freed once,
  // after the loop.
  while (getline(&buffer, &capacity, file) != -1) {
    std::string line(buffer);
    FXString::TrimRight(line, "\t\n\r ");
    if (line.empty()) continue;
    std::vector<std::string> fields;
    const size_t count = FXString::Split(line, ":", fields);
    if (count != 4 && count != 5) {
      QX_LOG(0, jobId, "Discarding unrecognized entry [%ld %s]", static_cast<long>(count), line.c_str());
      continue;
    }
    std::string sharePath = fields[1];
    const std::string& options = fields[2];
    std::string mountPath = count == 4 ? fields[1] : fields[3];
    // Trailing slashes go so that "/proj/" and "/proj" give the same key, the one
    // MountShareIfRequired later looks up by the share's path.
    FXString::TrimRight(sharePath, "/");
    FXString::TrimRight(mountPath, "/");
    // A path of "/" alone is trimmed to nothing and ends up here too, so the root cannot be
    // configured as the path to mount.
    if (mountPath.empty()) {
      QX_LOG(0, jobId, "Path to mount is empty, discarding unrecognized entry [%s]", line.c_str());
      continue;
    }
    QX_LOG(0, jobId, "Processing share path=[%s], mount options=[%s], mounting path=[%s]", sharePath.c_str(),
           options.c_str(), mountPath.c_str());
    mAutoMountPaths.insert(std::make_pair(sharePath, mountPath));
    boost::shared_ptr<CAutoMountShare> share = boost::make_shared<CAutoMountShare>(sharePath, options);
    if (share) mAutoMountShares.insert(share);
  }
  free(buffer);
  fclose(file);
  return CWuError::Success();
}

// Looks first for a share that covers the path, then for one that lies beneath it. With the share
// /a/b, the path /a/b/c finds it, /a gives error 21, and /x gives error 2.
CWuError MerrowFilePrivate::FindAutoMountShareForCollectLine(const std::string& path,
                                                             boost::shared_ptr<CAutoMountShare>& share) {
  for (const boost::shared_ptr<CAutoMountShare>& candidate : mAutoMountShares) {
    // The first covering share in the container's order is taken; prefix lengths are not compared.
    if (FXPath::IsAncestorOf(candidate->getSharePath(), path, true)) {
      share = candidate;
      return CWuError::Success();
    }
  }
  // Reached only when no share covers the path, so code 21 means the item itself is on no share
  // but one lies below it.
  for (const boost::shared_ptr<CAutoMountShare>& candidate : mAutoMountShares) {
    if (FXPath::IsAncestorOf(path, candidate->getSharePath(), false))
      return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, 21, "collect entry is an ancestor of a share [%s]",
                                     path.c_str());
  }
  return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, 2, "Couldn't find share name for collect entry [%s]",
                                 path.c_str());
}

// Answers through `mount` and `mountPath`; the returned error is a success on every path. Outside
// turbo mode the share is mounted without looking for an existing mount.
CWuError MerrowFilePrivate::ShouldAutoMountShare(const std::string& source, const std::string& mountFolder,
                                                 bool& mount, std::string& mountPath) {
  mount = true;
  if (!mBackupFile->mTurboMode) return CWuError::Success();
  std::string mountPoint, detail1, detail2;
  CWuError error = FileShareAutoMount::getMountDetail(source, "", &mountPoint, &detail1, &detail2);
  // A mount inside the auto-mount folder is not adopted, only one made elsewhere. A failed lookup
  // counts as not mounted, so the caller goes on to mount the share.
  if (!error.IsError() && !FXPath::IsDescendantOf(mountPoint, mountFolder, false)) {
    QX_LOG(2, mBackupFile->mJobId, "Filesystem [%s] already mounted under [%s] [%s] [%s]", source.c_str(),
           mountPoint.c_str(), detail1.c_str(), detail2.c_str());
    mountPath = mountPoint;
    mount = false;
  }
  return CWuError::Success();
}

// Starts monitoring the volume that holds `path` unless it is monitored already, so repeated calls
// for one volume are harmless. The reader context must exist first, since the low-level context is
// asked for only after that check.
CWuError MerrowFilePrivate::StartWatchingVolume(const std::string& path) {
  const int64_t jobId = mBackupFile->mJobId;
  if (!mBackupFile->mReaderContext)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, 14, "FileReaderContext is not initialized");
  KXHSMLowLevelCtx* context = itemreader::hsmContext(*mBackupFile);
  if (context == nullptr)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, 14, "KXHSMLowLevelContext is not initialized");
  KXHSMLowLevel* volume = context->getByFileName(path.c_str());
  if (volume == nullptr)
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 1627, "Failed to create low level object for [%s]",
                                   path.c_str());
  // Only a positive answer counts as watched; zero or a negative value leads to an attempt to
  // start.
  if (volume->isWatching(path.c_str()) > 0) {
    QX_LOG(0, jobId, "Volume [%s] is already being monitored.", path.c_str());
    return CWuError::Success();
  }
  QX_LOG(0, jobId, "Volume [%s] is not monitored. So start Monitoring the volume.", path.c_str());
  if (volume->StartWatchingDirTree(path.c_str()) < 0)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, volume->getLastErrno(), "StartWatchingDirTree(%s) failed, error %s",
                                   path.c_str(), volume->getLastError().c_str());
  return CWuError::Success();
}

// Builds the list at the first call and returns the same vector afterwards, sorted by mount point.
// Callers get a reference to the member, so changing it would change the answers of isMountPath.
std::vector<mntfs_ent>& MerrowFilePrivate::allMountList() {
  if (!mMountList.empty()) return mMountList;
  const int64_t jobId = mBackupFile != nullptr ? mBackupFile->mJobId : 0;
  if (mHadoopBackup) {
    mMountList.push_back(makeEntry("/", "hadoop-dev", "hadoop"));
    QX_LOG(0, jobId, "\"/\" is being used as mount path for Hadoop backups");
    return mMountList;
  }
  std::map<int, mntfs_ent*> details;
  char errorText[1024] = "";
  // On failure the list stays empty, and since an empty list is what triggers the reading, the
  // next call tries again.
  if (GetMountDetailsFS(details, errorText, QX_MNTDETAILS_LOCAL | QX_MNTDETAILS_NETWORK) < 0) {
    QX_LOG(-1, jobId, "Failed to read the mount table: %s", errorText);
    return mMountList;
  }
  bool haveRoot = false;
  for (const auto& item : details) {
    QX_LOG(0, jobId, "Populating mount path [%s]", item.second->mnt_dir);
    // Copied by value, which is why the table's own entries can be freed below while the list
    // lives on.
    mMountList.push_back(*item.second);
    if (std::strcmp(item.second->mnt_dir, "/") == 0) haveRoot = true;
  }
  // A list built from the table thus has an entry for "/" even if the system reported none. It is
  // appended at the end, so it has to be added before the sort.
  if (!haveRoot) {
    QX_LOG(0, jobId, "root mount point \"/\" was not found, inserting a dummy entry");
    mMountList.push_back(makeEntry("/", "root-dev", "unknown"));
  }
  std::stable_sort(mMountList.begin(), mMountList.end(), lessForMountEntries);
  FreeMountDetails(details);
  return mMountList;
}

// Walks the sorted list from its end and stops at the first entry that sorts before the path. With
// mounts /, /data and /home, "/data/" is cut to "/data" and found after /home is passed; "/etc"
// passes /home, meets /data and gives false.
bool MerrowFilePrivate::isMountPath(const std::string& path) {
  std::string trimmed = path;
  // Trailing '/' are cut, the root's own too: "/" is not taken as a mount
  // path.
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const std::vector<mntfs_ent>& mounts = allMountList();
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    const int order = std::strcmp(it->mnt_dir, trimmed.c_str());
    if (order == 0) return true;
    if (order < 0) return false;
  }
  // Reached when the list is empty or all its entries sort after the path, as they do for "/" once
  // it has been cut to an empty string.
  return false;
}

// The map is kept here and also passed to the private part, when there is one, so both work from
// the same mapping. An earlier map held here is replaced, not merged.
void MerrowFile::LoadTolvSyncPathMapping(const std::map<std::string, std::string>& mapping) {
  mCollectPathMap = mapping;
  if (mPrivate != nullptr) mPrivate->SetPathMapping(mapping);
}
