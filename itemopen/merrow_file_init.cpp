// Initialising the per-file backup object for the job's application:
// registry values, read size, content mapper, client operating-system id,
// debug mask and the product directories.

#include <cctype>
#include <string>

#include "HardLinkManager.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "ProxyHostSetup.h"
#include "mappers/ContentManagerHelper.h"
#include "qx/config.h"
#include "qx/log.h"
#include "qx/strings.h"

namespace {

// Database application types whose read size is 64 KB (or the registry's).
bool isDatabaseReadSizeType(unsigned long type) {
  switch (type) {
    case 22: case 61: case 62: case 80: case 81: case 103: case 126: case 135:
      return true;
    default:
      return false;
  }
}

// True when the registry text value exists and begins with 'y' or 'Y'.
bool registryYes(QXPlatformInfo& registry, const char* section, const char* name, std::string* value) {
  // value is filled for any non-empty text, even when the answer is false, and is left alone
  // otherwise. Only the first letter counts, so "Yes" is true while "1" and "true" are false.
  std::string text;
  if (!registry.getString(section, name, &text) || text.empty()) return false;
  if (value != nullptr) *value = text;
  return std::tolower(static_cast<unsigned char>(text[0])) == 'y';
}

}  // namespace

int MerrowFile::initialize(int flags, bool snapBackup, const unsigned long& hivemarkId,
                           const unsigned long& appId) {
  // Bit 0x2 of flags leaves out the hard-link feature test, the distributed GPFS check and the
  // directory set-up at the end; everything else still runs.
  const bool skipExtras = (flags & 0x2) != 0;
  QXPlatformInfo registry;

  unsigned long holes = 0;
  if (registry.getNumber("Fernwork", "DisableHoleCalculation", &holes)) {
    mPrivate->mDisableHoleCalculation = static_cast<uint32_t>(holes);
    QX_LOG(0, mJobId, "Holes  calculation disabled [%u]", mPrivate->mDisableHoleCalculation);
  }

  // This is a first answer only: the client step further down can still switch the feature on for
  // a proxy client, even when the extras are skipped.
  bHardLinkFeatureSupported = skipExtras ? false : HardLinkManager::HardLinkFeatureSupported();

  ApplicationId application(FXString::Format("%lu:%lu", hivemarkId, appId));
  m_appType = application.getAppType();
  Subclient* subclient = application.getSubclient();

  if (!skipExtras) {
    // Cleared before the check so that initialising again for another subclient does not keep an
    // earlier true.
    mPrivate->mDistributedGPFS = false;
    ApplicationId cluster(hivemarkId, appId);
    Subclient* clusterSubclient = cluster.getSubclient();
    // The cast gives null both for a missing subclient and for one of another kind, so the two
    // cases share the else branch.
    if (DistributedSubclient* distributed = dynamic_cast<DistributedSubclient*>(clusterSubclient)) {
      uint64_t instanceId = 0;
      if (Instance* instance = cluster.getInstance()) instance->getInstanceId(instanceId);
      int clusterType = 0;
      // The type is looked at only when the lookup reports success with 0. Type 3 is the number
      // DistributedAppsClusterTypeName calls GPFS.
      if (distributed->getClusterType(instanceId, clusterType) == 0 && clusterType == 3) {
        mPrivate->mDistributedGPFS = true;
        QX_LOG(0, mJobId, "sub-client is distributed GPFS client");
      }
    } else {
      QX_LOG(3, mJobId, "sub-client is not of distributed client");
    }
  }

  mPrivate->SetAppType(m_appType);
  QX_LOG(1, mJobId, "subclientObj:%p appId:%d m_appType:%d", static_cast<void*>(subclient),
         static_cast<int>(appId), static_cast<int>(m_appType));

  // Read size.
  if (subclient != nullptr && appId != 0) subclient->getReadBufferSizeInKiloBytes(m_ReadBufSizeFromSubclient);
  // For these types the subclient's own size is always replaced, first by 64 and then by the
  // registry number if there is one.
  if (isDatabaseReadSizeType(m_appType)) {
    m_ReadBufSizeFromSubclient = 64;
    unsigned long size = 0;
    if (registry.getNumber("Fernwork", "DBReadBufferSizeInKB", &size)) {
      // Clearing the lowest bit rounds an odd size down to an even one: 129 becomes 128, and 128
      // stays.
      m_ReadBufSizeFromSubclient = size & ~1UL;
      QX_LOG(0, mJobId, "Overriding application readsize with [%lu] from %s registry key in %s section",
             static_cast<unsigned long>(m_ReadBufSizeFromSubclient), "DBReadBufferSizeInKB", "Fernwork");
    }
  }
  QX_LOG(0, mJobId, "Application read size [%lu] from Subclient",
         static_cast<unsigned long>(m_ReadBufSizeFromSubclient));
  // This comes after the subclient, the database default and the registry have all had their say;
  // a read size changed later would not be covered by this call.
  sizeScratchBuffer();

  // Content mapper: the per-process mapper the job's kind needs.
  if (appId != 0 && snapBackup) {
    QX_LOG(1, mJobId, "Initializing ContentMapper for SnapFSBackup");
    bool blockLevel = false;
    // blockLevel stays false when there is no subclient, so a database snapshot type then takes
    // the database mapper below.
    if (isDatabaseSnapAppType(m_appType) && subclient != nullptr) subclient->getUseBlockLevelBackup(blockLevel);
    if (isDatabaseSnapAppType(m_appType) && !blockLevel) {
      QX_LOG(1, mJobId, "Initializing DBSnapContentMapper for Oracle/SAP SnapFSBackup");
      mContentMapper = ContentManagerHelper<DBSnapContentMapper>::getMapper();
      // Only this branch turns error tolerance off; the others leave the value that was set
      // before, true from construction.
      mErrorsTolerated = false;
    } else {
      mContentMapper = ContentManagerHelper<SnapFSContentMapper>::getMapper();
    }
  } else {
    QX_LOG(2, mJobId, "Initializing ContentMapper for ProxyBackup");
    if (registryYes(registry, "FileSystemAgent", "ProxyHandleWildCardOneLevel", nullptr)) {
      QX_LOG(2, mJobId, "Will instatntiate WildCardContentMapper");
      mContentMapper = ContentManagerHelper<WildCardContentMapper>::getMapper();
    } else {
      QX_LOG(2, mJobId, "Will instatntiate ContentMapper");
      mContentMapper = ContentManagerHelper<ContentMapper>::getMapper();
    }
  }
  // A missing mapper is logged but does not fail initialisation, so code using mContentMapper has
  // to allow for null, as ConvertToHostPath does.
  if (mContentMapper == nullptr) QX_LOG(0, mJobId, "Cant create new ContentMapper object");

  // Client operating-system id; 25 when the configuration gives none.
  mClientOSId = 0;
  if (QXClient* client = application.getClient()) {
    // The configured id is read only for a proxy client or for appId 1. In other cases it stays 0
    // here and ends up as 25 below.
    if (MerrowBase::proxyClient || appId == 1) {
      unsigned int osId = 0;
      if (client->getOSId(osId) == 0) mClientOSId = osId;
    }
    if (MerrowBase::proxyClient) bHardLinkFeatureSupported = true;
  }
  // 0 doubles as the mark for "not set", so a client whose configured id is 0 gets 25 as well.
  if (mClientOSId == 0) mClientOSId = 25;
  QX_LOG(0, mJobId, "Client OS ID is %d", static_cast<int>(mClientOSId));

  std::string mtime;
  if (registryYes(registry, "UnixFsTidewell", "nuvikUseMTime", &mtime)) {
    QX_LOG(0, mJobId, "%s is set to : %s", "nuvikUseMTime", mtime.c_str());
    // The option is only ever switched on here; any other registry text leaves the value from
    // construction.
    mUseMTime = true;
  }

  unsigned long debugMask = 0;
  // A mask of 0 counts as not configured and leaves the log writer's present mask in place.
  if (registry.getNumber("EventManager", "merrowChild_DEBUGMASK", &debugMask) && debugMask != 0) {
    if (g_ptrLogWriter) g_ptrLogWriter->setDebugMask(debugMask);
    QX_LOG(0, mJobId, "Debug mask set to (%lu)", debugMask);
  }
  mSiloJob = false;
  // This replaces the false from construction. setPrepareMountPoint also writes mToCollect, so it
  // has to be called after initialize for its value to last.
  mToCollect = true;
  mLogBackupFiles = false;
  std::string logFiles;
  if (registryYes(registry, "Fernwork", "LogBackupFiles", &logFiles)) {
    QX_LOG(2, mJobId, "%s is set to : %s", "LogBackupFiles", logFiles.c_str());
    mLogBackupFiles = true;
  }

  if (!skipExtras) {
    initvorlandirs();
  }
  return 0;
}
