// Application settings the worker gives the per-file object for Greenplum,
// Solr, Lustre and distributed-application cluster jobs, and the metadata
// object of a database log backup that the backup loop asks about.

#include <string>

#include "CFileReaderContext.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "qx/log.h"

void MerrowFile::SetGreenPlumOZU(bool value) {
  if (mPrivate != nullptr) mPrivate->mGreenPlum = value;
  if (!value) return;
  // Segment data comes through named pipes, and a segment that cannot be
  // opened fails the backup.
  if (mReaderContext) mReaderContext->SetAllowFifoFileBackup();
  mErrorsTolerated = false;
}

void MerrowFile::SetSolrBackupDBType(unsigned long type) {
  if (mPrivate != nullptr) mPrivate->mSolrBackupDBType = static_cast<uint32_t>(type);
}

void MerrowFile::SetLustreBackup(bool value) {
  QX_LOG(3, mJobId, "Setting lustre backup %s", value ? "true" : "false");
  if (mPrivate != nullptr) mPrivate->mLustreBackup = value;
  if (mReaderContext) mReaderContext->SetLustreBackup(value);
}

void MerrowFile::SetDistributedAppsClusterType(int type) {
  // The file-system type is kept whatever the log level: share mounting
  // needs it.
  std::string fsType;
  const std::string name = DistributedAppsClusterTypeName(type, fsType);
  if (mPrivate != nullptr) mPrivate->mFSType = fsType;
  QX_LOG(3, mJobId, "Setting distributed apps cluster-type %s", name.c_str());
  if (mReaderContext) mReaderContext->SetDistributedAppsClusterType(type);
}

DBLogBackupMetadata* MerrowFile::getDBLogBackupMetadataObjectPtr() {
  return mPrivate != nullptr ? mPrivate->mDBLogBackupMetadata.get() : nullptr;
}
