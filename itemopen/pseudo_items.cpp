// Pseudo items: items that come from no collect line. After its collect
// file the worker serves the single item of a consistency-point host, one
// snapshot source mount path, or the mount points of the job (the shares it
// mounted) followed by their ancestor directories.

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "item_opener.h"
#include "qx/files.h"
#include "qx/log.h"

ItemOpener::Step ItemOpener::nextPseudoItem() {
  if (m_file.mFLRHostEnabled) return consistencyPointItem();
  if (!m_private.m_sSnapSourceMountPath.empty()) {
    if (m_private.m_bSnapSourceMountPathProcessed) {
      m_result = 1;
      return kLeave;
    }
    m_itemPath = m_private.m_sSnapSourceMountPath;
    setHeaderName(m_file.fileHeader, m_itemPath);
    m_private.m_bSnapSourceMountPathProcessed = true;
    m_private.mMountPointItem = true;
    m_kind = kEntryPseudo;
    return kGoOn;
  }
  return mountPointItem();
}

ItemOpener::Step ItemOpener::consistencyPointItem() {
  stopCounter(m_file, MerrowFile::PC_OPEN_FILE);
  bFLRNoFail = true;
  m_itemPath = m_item;
  setHeaderName(m_file.fileHeader, m_item);
  stat_utf("/", &m_file._statResults);
  if (m_private.ShouldGenerateComponentGUID(static_cast<int>(m_file.m_appType), m_file.mBackupSCFiles)) {
    CWuError error = m_private.GenerateComponentGUID(m_item, false, true);
    if (error.IsError()) {
      QX_LOG(-1, m_file.mJobId, "%s, failing backup", error.AsString().c_str());
      snprintf(m_file.mFailureReason, sizeof(m_file.mFailureReason), "%s", error.AsString().c_str());
      m_result = 2;
      return kLeave;
    }
  }
  m_result = 1;
  return kLeave;
}

// The mount points and their ancestors take the component GUID of "/". The
// root is never on a share, so no share is looked up for it: with shares
// mounted on demand the lookup would answer that "/" lies above a share and
// fail the phase for every job that mounted one.
ItemOpener::Step ItemOpener::mountPointItem() {
  const int64_t jobId = m_file.mJobId;
  if (m_private.mIndexV2Enabled) m_file.mBackupSCFiles = false;
  const bool componentGUID =
      m_private.ShouldGenerateComponentGUID(static_cast<int>(m_file.m_appType), m_file.mBackupSCFiles);
  std::list<std::string>& parents = m_file.mPathList;

  if (m_file.mMountPointIndex >= static_cast<int32_t>(m_file.mMountDetails.size())) {
    QX_LOG(0, jobId, "Finished Processing %d Mount points. Will backup ancestors.", m_file.mMountPointIndex);
    if (m_file.mMountPointState == 0) {
      parents.sort();
      parents.unique();
      m_file.mMountPointState = 1;
    }
    if (parents.empty()) {
      QX_LOG(0, jobId, "Finished Processing Mount points.");
      m_file.mMountPointState = 2;
      m_result = 1;
      return kEnd;
    }
    m_itemPath = parents.back();
    setHeaderName(m_file.fileHeader, m_itemPath);
    CWuError error = m_private.GenerateComponentGUID("/", true, true);
    if (error.IsError()) {
      QX_LOG(-1, jobId, "%s, failing backup", error.AsString().c_str());
      snprintf(m_file.mFailureReason, sizeof(m_file.mFailureReason), "%s", error.AsString().c_str());
      m_result = 2;
      return kLeave;
    }
    parents.pop_back();
    QX_LOG(1, jobId, "processing [%s] - ancestor of the mount point", m_itemPath.c_str());
  }

  ++m_file.mMountPointIndex;
  auto found = m_file.mMountDetails.find(m_file.mMountPointIndex);
  if (found != m_file.mMountDetails.end() && found->second != nullptr) {
    m_itemPath = found->second->mnt_dir;
    setHeaderName(m_file.fileHeader, m_itemPath);
    std::string parent = m_itemPath;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.rfind('/');
    if (slash == std::string::npos) {
      QX_LOG(0, jobId, "MountPoint[%s] seems to be invalid, skipping", m_itemPath.c_str());
      return kNextLine;
    }
    parent.erase(slash);
    while (!parent.empty()) {
      parents.push_back(parent);
      QX_LOG(1, jobId, "added [%s] to mntParents", parent.c_str());
      const size_t cut = parent.rfind('/');
      parent.erase(cut == std::string::npos ? 0 : cut);
    }
  }

  if (componentGUID) {
    CWuError error = m_private.GenerateComponentGUID("/", true, true);
    if (error.IsError()) {
      QX_LOG(-1, jobId, "%s Failing backup", error.AsString().c_str());
      snprintf(m_file.mFailureReason, sizeof(m_file.mFailureReason), "%s", error.AsString().c_str());
      m_result = 2;
      return kLeave;
    }
  }
  return kGoOn;
}
