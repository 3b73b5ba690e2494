// The job driver's companion: its defaults and the operations the modes call
// (subclient properties, stub cache, stream-failure notice, archive-set test,
// failed-files job option, index flush, forced-full reference time, dedupe
// filters, mount-point policy).

#include "MerrowUNIX.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <list>
#include <string>

#include "ChildMsg.h"
#include "MerrowBase.h"
#include "qx/config.h"
#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/index.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/strings.h"

#include "MerrowFile.h"

namespace {

// Whether the registry asks that failed files be stored in the index: -1
// until read (once per process), then 1 or 0.
int iChecked = -1;

// Lets the log calls below work without an owner, in which case the job id is 0.
int64_t jobIdOf(const MerrowBase* owner) { return owner != nullptr ? owner->bkArgs.jobId : 0; }

}  // namespace

// The owner is borrowed, not owned: the driver creates this companion in its constructor and
// deletes it in its destructor, so the pointer lasts as long as the companion is in use there.
MerrowUNIX::MerrowUNIX(MerrowBase* ownerJob) : owner(ownerJob) {}

void MerrowUNIX::resetForTests() { iChecked = -1; }

// Reports EOPNOTSUPP for every path, so callers must be ready to do without a mount map.
CWuError MerrowUNIX::ReadBlockLevelMountMap(const std::string&) {
  return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EOPNOTSUPP);
}

void MerrowUNIX::GetSCProperty() {
  if (owner == nullptr) return;
  plfsBackupArgs args = *owner->GetBackupArgs();
  ApplicationId application(args.hiveMarkId, args.appId);
  Subclient* subclient = application.getSubclient();
  // Other than for a stub job with a subclient, backupOnlyArchiveCandidate keeps the value it had.
  if (subclient != nullptr && args.stubJob) subclient->getBackupOnlyArchivingFiles(backupOnlyArchiveCandidate);
}

// Fills stubCacheRoot, which PurgeFromStubCache needs to work out cache file names, so it has to
// run before any purge.
void MerrowUNIX::InitStubCache() {
  getStubCacheInfo(QXPI_Focus::getFocusClientName(true), stubCacheEnabled, stubCacheRoot);
  QX_LOG(0, jobIdOf(owner), "StubCache %s. StubCacheRoot %s", stubCacheEnabled ? "Enabled" : "Disabled",
         stubCacheEnabled ? stubCacheRoot.c_str() : "N/A");
}

void MerrowUNIX::PurgeFromStubCache(const char* path) {
  if (!stubCacheJob || path == nullptr) return;
  statBuffer_t st;
  // The cache file's name is derived from the path and its stat data, so the path must still exist
  // when this is called; once it is gone, nothing is purged. lstat looks at a symbolic link itself
  // and not at its target.
  if (lstat_utf(path, &st) != 0) return;
  const std::string cacheFile = getCacheFname(path, st, stubCacheRoot);
  if (!cacheFile.empty() && unlink_utf(cacheFile.c_str()) != 0)
    QX_LOG(-1, jobIdOf(owner), "Failed to delete %s from StubCache", cacheFile.c_str());
}

void MerrowUNIX::SendStreamFailure(int fd) {
  if (!distributedAgent) return;
  // Hole size and extent file count are static totals of MerrowFile, whereas the stream totals
  // come from the owner. Without an owner those totals and the application type are sent as 0.
  const uint64_t holeSize = MerrowFile::globalTotalHoleSize;
  const uint64_t extentFiles = MerrowFile::globalTotalExtentBackedUpFiles;
  StreamTotals_t totals = owner != nullptr ? owner->info : StreamTotals_t{0, 0, 0};
  uint64_t appType = owner != nullptr ? owner->getAppType() : 0;
  if (sendStreamStatus(fd, MSG_STREAM_FAILED, appType, totals, holeSize, extentFiles) < 1)
    QX_LOG(-1, jobIdOf(owner), "Failed to indicate parent of stream failure");
}

// Each lookup that fails is logged and answered with false, so a caller cannot tell an unreadable
// property from a regular backup set except by the log.
bool MerrowUNIX::IsArchiveSet() {
  if (owner == nullptr) {
    QX_LOG(-1, 0, "Failed to get backup arguments. Assuming regular backup set");
    return false;
  }
  plfsBackupArgs args = *owner->GetBackupArgs();
  ApplicationId application(args.hiveMarkId, args.appId);
  BackupSet* backupSet = application.getBackupSet();
  if (backupSet == nullptr) {
    QX_LOG(-1, args.jobId, "Failed to get backupset for %d, asssuming regular backup set", static_cast<int>(args.appId));
    return false;
  }
  bool archiving = false;
  if (backupSet->isArchvingEnabledBackupset(archiving) != 0) {
    QX_LOG(-1, args.jobId, "Failed to get backupset property, assuming regular backup set");
    return false;
  }
  QX_LOG(0, args.jobId, "It's %s archiver set subclient", archiving ? "an" : "not an");
  return archiving;
}

void MerrowUNIX::SetJobOptionForFailedFiles(int64_t jobId, uint64_t count) {
  if (!distributedAgent || !multiNodeFS) return;
  if (iChecked == -1) {
    unsigned long value = 0;
    QXPlatformInfo registry;
    registry.getNumber("FileSystemAgent", "nSendFailedFilesToIndex", &value);
    // Just the value 1 turns this on; 2 or a missing entry gives 0. The answer holds for the
    // process, so a registry change takes effect in the next one.
    iChecked = value == 1 ? 1 : 0;
  }
  if (iChecked != 1) return;
  std::string text;
  uint64_t value = count;
  const int ret = App_MiscOptions::getMiscOption(jobId, 39, 0, 1, text, value, nullptr);
  if (ret != 0)
    QX_LOG(-1, jobId, "Failed to determine if JobID=[%lld] saved failed files in index, ret=[%d]",
           static_cast<long long>(jobId), ret);
  else
    QX_LOG(0, jobId, "Set job option to indicate failed files are stored in index");
}

int MerrowUNIX::FlushIndex(IndexingConnection* connection) {
  if (indexV2Enabled) return 0;
  if (connection == nullptr) return -1;
  bool due = false;
  // The file count interval takes precedence: when it is not 0, the time interval is not looked
  // at. With both at 0 no flush ever falls due and the method returns 0.
  if (indexFlushIntervalFileCount != 0) {
    // With an interval of 1000 and the last flush at 2000 files, 2999 gives 999 and waits, while
    // 3000 gives 1000 and flushes.
    if (filesIndexed - filesIndexedAtLastFlush >= indexFlushIntervalFileCount) {
      due = true;
      // The mark moves before the update is attempted, so after a failed update the next attempt
      // comes a full interval later. The time mark below behaves the same way.
      filesIndexedAtLastFlush = filesIndexed;
    }
  } else if (indexFlushIntervalTime != 0) {
    int64_t now = time(nullptr);
    // The difference is compared as unsigned: if the clock was set back and now is less than
    // lastFlushTime, it becomes a huge number and the flush falls due at once, which also resets
    // the mark to the new clock.
    if (static_cast<uint64_t>(now - lastFlushTime) >= indexFlushIntervalTime) {
      due = true;
      lastFlushTime = now;
    }
  }
  // With nothing indexed yet no update is sent, although the time mark may already have moved on.
  if (due && filesIndexed != 0) {
    QX_LOG(0, jobIdOf(owner), "Flush file to index: FilesIndexed:[%llu]", static_cast<unsigned long long>(filesIndexed));
    if (connection->updateRestartInfo(0, "INVALID_AFILE_OFFSET", 0) != 0) {
      QX_LOG(-1, jobIdOf(owner), "Failed in updateRestartInfo()");
      return -1;
    }
  }
  return 0;
}

CWuError MerrowUNIX::SetForcedFullRefTimeInRegistry() {
  if (!forcedFullJob) return CWuError::Success();
  const unsigned appId = owner != nullptr ? owner->getAppId() : 0;
  // One registry value per application: id 17 gives nForcedFullRefTime_17, so subclients on the
  // same machine do not overwrite each other's time.
  std::string name = FXString::Format("%s_%u", "nForcedFullRefTime", appId);
  QXPlatformInfo registry;
  if (!registry.setNumber("FileSystemAgent", name.c_str(), static_cast<unsigned long>(forcedFullRefTime)))
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 1627, "Failed to write reftime %ld to registry",
                                   static_cast<long>(forcedFullRefTime));
  return CWuError::Success();
}

void MerrowUNIX::LoadDedupeFilters(MerrowFile& file) {
  std::string value;
  QXPlatformInfo registry;
  // With the value absent or empty, the file's filter list is left as it was and not cleared.
  if (!registry.getString("FileSystemAgent", "sDedupeExcludeExtensions", &value) || value.empty()) return;
  QX_LOG(0, jobIdOf(owner), "Files matching extensions [%s] will not be deduped", value.c_str());
  std::list<std::string> extensions;
  // Semicolons separate the entries: "jpg;mp4" gives the two extensions jpg and mp4.
  FXString::Split(value, ";", extensions);
  file.SetExtensionsTobeFilteredFromDedupe(extensions);
}

// Either a distributed cluster type or a multi-node file system is enough to refuse mount points.
// The cluster type is tested first, so when both hold, the log names the cluster.
bool MerrowUNIX::NeedMountPoints() {
  if (distributedClusterType != 0) {
    std::string fsType;
    std::string name = DistributedAppsClusterTypeName(distributedClusterType, fsType);
    QX_LOG(0, jobIdOf(owner), "Disabling mount point backup for disributed cluster type = %s", name.c_str());
    return false;
  }
  if (multiNodeFS) {
    QX_LOG(0, jobIdOf(owner), "Disabling mount point backup for multi-node FS backup");
    return false;
  }
  return true;
}
