// Opening the item a collect line (or a pseudo item) names: the path that
// is stat'ed and read, the lstat and its retry, the type check, and what the
// stream opener adds to the shared open and lock test.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>


#include "MerrowFile.h"
#include "PathPrefix.h"
#include "MerrowFilePrivate.h"
#include "OZUNameMapper.h"
#include "item_opener.h"
#include "item_reader.h"
#include "mappers/ContentMapper.h"
#include "plfsBackupArgs.h"
#include "qx/appconfig.h"
#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/log.h"
#include "qx/registry.h"
#include "qx/subclient.h"

namespace {

const unsigned long kPostgresAppType = 125;
const unsigned long kSnapToTapeNewScanAppType = 135;

// Puts an item's access time back when the pass that looked at it ends
// (reading a directory changes its access time), beneath its folder as the
// reader opened it. Its modification time is left as the item has it: put
// back, it would hide a write made since the item was looked at (from the
// next incremental backup, and from a job that deletes what it backed up
// only while it is unchanged), and lose its nanoseconds.
class ItemTimesKeeper {
 public:
  ItemTimesKeeper(MerrowFile& file, const std::string& path, const struct stat& st)
      : m_file(file), m_path(path), m_atime(st.st_atime) {}
  ~ItemTimesKeeper() {
    if (itemreader::restoreAccessTime(m_file, m_path.c_str(), m_atime) < 0)
      QX_LOG(errno == ENOENT ? 3 : -1, m_file.mJobId, "Failed to restore the access time of %s: %s", m_path.c_str(),
             strerror(errno));
  }
  ItemTimesKeeper(const ItemTimesKeeper&) = delete;
  ItemTimesKeeper& operator=(const ItemTimesKeeper&) = delete;

 private:
  MerrowFile& m_file;
  std::string m_path;
  time_t m_atime;
};

}  // namespace

ItemOpener::Step ItemOpener::openItem() {
  const int64_t jobId = m_file.mJobId;
  Step step = startOpening();
  if (step == kGoOn) step = translateName();
  if (step != kGoOn) return step;
  setHeaderName(m_file.fileHeader, m_itemPath);
  if ((m_file.getUseNativeSnap() || m_file.getBlockLevel()) && m_file.mBackupSCFiles) {
    m_file._mapped_name = m_file.fileHeader.h_filename;
    QX_LOG(5, jobId, "SCFile %s, set as mapped name", m_file._mapped_name.c_str());
  }
  QX_LOG(2, jobId, "mProxyHostEnabled:%d fileHeader.h_filename:%s _mapped_name:%s _print_name:%s",
         m_file.mProxyHostEnabled ? 1 : 0, m_file.fileHeader.h_filename, m_file._mapped_name.c_str(),
         m_file._print_name.c_str());

  prepareStat();
  if (m_file.mMountPointIndex > 0) {
    std::string fsType;
    CWuError stale = CStaleFilesystemCheck::IsStaleFS(m_file._mapped_name, fsType);
    if (stale.IsError()) {
      if (FXErrorUtil::IsErrNo(stale, ESTALE))
        QX_LOG(0, jobId, "This path %s is a stale mount point. So not backing up this mount point",
               m_file._mapped_name.c_str());
      else
        QX_LOG(-1, jobId, "Cannot find out if the mount point is stale due to %s : So not backing up this %s mount point",
               stale.AsString().c_str(), m_file._mapped_name.c_str());
      return kNextLine;
    }
  }

  int result = 0;
  int error = 0;
  step = statItem(result, error);
  if (step != kGoOn) return step;

  if (m_kind == kEntryPseudo && m_file.mSubClientInfo != nullptr) {
    // A pseudo item takes the collect file's times as a directory; without
    // the job's subclient record it is an item like any other.
    const bool blockLevelPseudo = (m_file.m_appType == kPostgresAppType || IsUnixFsBackupSetType(m_file.m_appType)) &&
                                  m_file.getBlockLevel();
    if (result < 0 || blockLevelPseudo) return pseudoItemStat(result, error);
  }
  if (m_private.mItemKind == 32) {
    QX_LOG(3, jobId, "ready to process Salesforce deleted item '%s'", m_file._print_name.c_str());
    m_result = 0;
    return kEnd;
  }
  if (result < 0) return lstatFailure(error);

  const mode_t mode = m_file._statResults.st_mode;
  // A link is only read by readlink: its times are left as they are.
  std::unique_ptr<ItemTimesKeeper> times;
  if (m_file.mResetATime && !S_ISLNK(mode))
    times.reset(new ItemTimesKeeper(m_file, m_file._mapped_name, m_file._statResults));

  if (S_ISDIR(mode) && !m_private.mHadoopBackup) return directoryItem();

  tracePoint(m_file, 6, "ModeCheck");
  if (S_ISSOCK(mode)) {
    QX_LOG(3, jobId, "Skipping socket '%s' from backup", m_file._print_name.c_str());
    ++m_private.mSkippedSockets;
    return kNextLine;
  }
  if (S_ISFIFO(mode) && m_private.mGreenPlum) {
    QX_LOG(0, jobId, "[%s] Greenplum FIFO Backup Requested", m_file._print_name.c_str());
  } else if (!rawDevice(mode) && !S_ISREG(mode)) {
    // Symbolic links, other devices and pipes, directories of Hadoop jobs:
    // described by their header alone.
    QX_LOG(3, jobId, "done for directory '%s'", m_file._print_name.c_str());
    m_result = 0;
    return kEnd;
  }
  step = openForReading();
  if (step == kGoOn) step = lockTest();
  return step == kGoOn ? readyToProcess() : step;
}

ItemOpener::Step ItemOpener::translateName() {
  const int64_t jobId = m_file.mJobId;
  OZUNameMapper* mapper = m_file.mNameMapper;
  ContentMapper* content = m_file.mContentMapper;
  const bool proxyContent = m_file.mProxyHostEnabled && content != nullptr;
  if (!m_file.mProxyHostEnabled && mapper != nullptr) {
    m_file.mNameMapped = mapper->mapName(m_itemPath.c_str(), m_file._mapped_name, nullptr);
    QX_LOG(2, jobId, "mapped '%s' to '%s'", m_itemPath.c_str(), m_file._mapped_name.c_str());
    m_file._print_name = m_file.mNameMapped ? m_itemPath + "->" + m_file._mapped_name : m_file._mapped_name;
    return kGoOn;
  }

  m_file.mNameMapped = false;
  m_file._mapped_name = m_itemPath;
  const plfsBackupArgs* args = m_private.mBkpArgs;
  if (m_private.mIndexV2Enabled && args != nullptr && args->bSnap2TapeBkp &&
      m_file.m_appType == kSnapToTapeNewScanAppType && m_private.mNewScanEnabled && mapper != nullptr) {
    if (m_file.mBackupSCFiles) {
      QX_LOG(2, jobId, "V2: SubClientFile path '%s' ", m_itemPath.c_str());
    } else if (proxyContent && m_kind != kEntryPseudo) {
      std::string local;
      const int translated = content->MakeHostPathFromProxyPath(m_itemPath, local);
      if (local.empty()) {
        // The proxy path is under a share the content mapper does not know:
        // the closest ancestor the name mapper maps gives the local path.
        std::string ancestor = m_itemPath;
        while (local.empty() && ancestor != "/" && !ancestor.empty()) {
          std::string mapped;
          if (mapper->mapName(ancestor.c_str(), mapped, nullptr)) {
            QX_LOG(2, jobId, "mapped '%s' to '%s'", ancestor.c_str(), mapped.c_str());
            local = m_itemPath;
            local.replace(local.find(ancestor), ancestor.size(), mapped);
            QX_LOG(2, jobId, "V2: MakeHostPathFromProxyPath path '%s' => local '%s' Translated", m_itemPath.c_str(),
                   local.c_str());
          }
          ancestor = CWuPath::GetParent(ancestor);
        }
        if (local.empty()) {
          QX_LOG(2, jobId, "V2: MakeHostPathFromProxyPath path '%s' => local could not be translated ... failing the backup",
                 m_itemPath.c_str());
          snprintf(m_file.mFailureReason, sizeof(m_file.mFailureReason),
                   "Proxy path %s could not be translated to a local path", m_itemPath.c_str());
          m_result = 2;
          return kLeave;
        }
      } else {
        QX_LOG(2, jobId, "V2: MakeHostPathFromProxyPath path '%s' => local '%s' ret=%d", m_itemPath.c_str(),
               local.c_str(), translated);
      }
      m_file._mapped_name = local;
    }
  } else if (m_private.mIndexV2Enabled) {
    if (proxyContent) {
      std::string proxy;
      content->MakeProxyPathFromHostPath(m_itemPath, proxy);
      QX_LOG(2, jobId, "V2: MakeProxyPathFromHostPath path '%s' => local '%s'", m_itemPath.c_str(), proxy.c_str());
      if (!proxy.empty()) m_itemPath = proxy;
    }
    m_file._mapped_name = m_itemPath;
    if (proxyContent && m_kind != kEntryPseudo) {
      std::string local;
      content->MakeHostPathFromProxyPath(m_itemPath, local);
      QX_LOG(2, jobId, "V2: MakeHostPathFromProxyPath path '%s' => local '%s'", m_itemPath.c_str(), local.c_str());
      if (!local.empty()) m_file._mapped_name = local;
    }
  } else if (proxyContent && m_kind != kEntryPseudo) {
    for (const auto& pair : m_file.mCollectPathMap) {
      if (FXPath::IsDescendantOf(m_itemPath, pair.first, true)) {
        // The base may end in '/' and cover the item itself: the rest is
        // taken after the part of the path the base covers.
        m_file._mapped_name = joinPathRest(pair.second, m_itemPath.substr(pathPrefixLength(m_itemPath, pair.first)));
        QX_LOG(2, jobId, "V1: using hwMapPath('%s') => '%s'", m_itemPath.c_str(), m_file._mapped_name.c_str());
        break;
      }
    }
  }
  m_file._print_name = m_itemPath;
  return kGoOn;
}

ItemOpener::Step ItemOpener::statItem(int& result, int& error) {
  const int64_t jobId = m_file.mJobId;
  result = lstatItem(error);
  if (result >= 0) return kGoOn;

  ItemOpeningState& state = itemOpeningState();
  if (state.retryBackupStat == -1) {
    state.retryBackupStat = 0;
    QXPlatformInfo registry;
    unsigned long value = 0;
    if (registry.getNumber("FileSystemAgent", "nRetryBackupOnStatFailure", &value) && value == 1) {
      state.retryBackupStat = 1;
      QX_LOG(0, jobId, "Registry key [%s/%s] exists with value [%lu], allowing stat retry", "FileSystemAgent",
             "nRetryBackupOnStatFailure", value);
    }
  }
  if (state.retryBackupStat == 1) {
    CWuError retry = m_private.FixStatError(m_file._mapped_name, &m_file._statResults, &result, &error);
    if (retry.IsError())
      QX_LOG(-1, jobId, "%s", retry.AsString().c_str());
    else
      m_refusedLink = result < 0 ? itemreader::refusedLink(m_file) : useraccess::Principal();
  }
  return kGoOn;
}

ItemOpener::Step ItemOpener::pseudoItemStat(int& result, int& error) {
  m_private.mPseudoItemStat = true;
  struct stat collectStat;
  std::memset(&collectStat, 0, sizeof(collectStat));
  errno = 0;
  result = itemreader::lstat(m_file, m_file.mSubClientInfo->collect, &collectStat);
  error = errno;
  const time_t changed = collectStat.st_ctime;
  struct stat& st = m_file._statResults;
  std::memset(&st, 0, sizeof(st));
  st.st_mode |= S_IFDIR;
  st.st_nlink = 1;
  st.st_atime = st.st_mtime = st.st_ctime = changed;
  QX_LOG(3, m_file.mJobId, "ready to process fake item '%s'", m_file._print_name.c_str());
  m_result = 0;
  return kEnd;
}

ItemOpener::Step ItemOpener::directoryItem() {
  if (m_file.mMountPointIndex > 0) {
    m_result = 0;
    return kEnd;
  }
  return openDirectory();
}

ItemOpener::Step ItemOpener::openForReading() {
  ContentMapper* content = m_file.mContentMapper;
  if (content != nullptr && m_file.getUseNativeSnap() && !m_file.mBackupSCFiles) {
    std::string proxy;
    content->MakeProxyPathFromHostPath(m_file._mapped_name, proxy);
    if (!proxy.empty() && proxy != m_file._mapped_name) itemreader::setSnapMode(m_file, true);
  }
  const Step step = openReader();
  if (step != kGoOn) return step;

  const bool stub = itemreader::isStub(m_file);
  if (m_file.mTurboMode && stub) {
    // A stub of another application's archive is backed up as it is; a stub
    // that names no application GUID and another application id turns turbo
    // mode off.
    const std::string appGUID = itemreader::stubAppGUID(m_file);
    if (appGUID.empty() && itemreader::stubAppId(m_file) != m_file.mAppTypeId)
      itemreader::setTurboMode(m_file, false);
  } else if (m_file.mTurboMode && !m_file.mBackupSCFiles) {
    itemreader::setGUID(m_file, m_file.mGuidFactory.get_guid(std::string(), 0, 0, std::string()));
  }
  return kGoOn;
}

void ItemOpener::beforeOpen() { itemreader::initHSM(m_file); }

bool ItemOpener::lockTestExempt() const {
  return m_private.mSkipLockTest || itemreader::isStub(m_file) || m_file.mCatalogBackup || m_file.getUseNativeSnap();
}

ItemOpener::Step ItemOpener::readyToProcess() {
  const Step step = ready();
  QX_LOG(3, m_file.mJobId, "ready to process '%s' (local:%s)", m_file._print_name.c_str(),
         m_file._mapped_name.c_str());
  return step;
}

CWuError MerrowFilePrivate::FixStatError(const std::string& path, struct stat* st, int* result, int* error) {
  std::string parent, name;
  FXPath::SplitParentPath(path, parent, name);
  // Beneath the folder above it, as the item itself: never through a link.
  DIR* dir = itemreader::opendir(*mBackupFile, parent.c_str());
  if (dir == nullptr) {
    const int err = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, err, "For file [%s], failed to open parent directory [%s] [%d:%s]",
                                   path.c_str(), parent.c_str(), err, strerror(err));
  }
  while (readdir64(dir) != nullptr) {
  }
  closedir_utf(dir);
  errno = 0;
  *result = itemreader::lstat(*mBackupFile, path.c_str(), st);
  *error = errno;
  QX_LOG(0, mBackupFile->mJobId, "STAT RETRY %s for [%s], NOW lstat %d,%d", *result < 0 ? "FAILURE" : "SUCCESS",
         path.c_str(), *result, *error);
  return CWuError::Success();
}
