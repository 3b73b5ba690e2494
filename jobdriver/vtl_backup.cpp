// VTL backups: they run only on a proxy client, so the file-system agent
// refuses them, and creates the archive file of a host that drives one.

#include "MerrowBase.h"
#include "MerrowUNIX.h"
#include "qx/archive.h"
#include "qx/log.h"

namespace {

const char kProxyOnly[] = "VTL Backup works with Proxy Client only.";

}  // namespace

// Both refusals return error 1630 with the shared text and change no job state.
CWuError MerrowBase::doVTLBackup() { return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 1630, kProxyOnly); }

CWuError MerrowBase::doVTLDRBackup() { return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 1630, kProxyOnly); }

// Needs unixCompanion to be set, because the client and instance ids come from it. Both output
// pointers are optional and are written only after the archive file exists, so a failed call
// leaves them alone.
CWuError MerrowBase::createArchiveForVTLBackup(ArchiveFileId_t* id, unsigned long* createTime) {
  CreateArgs_t args;
  args.name = "IBMVTL";
  args.backupType = static_cast<uint64_t>(bkArgs.backupType);
  args.dataType = 1;
  args.appId = bkArgs.appId;
  args.clientId = unixCompanion->clientIdForJob;
  args.instanceId = static_cast<uint64_t>(unixCompanion->instanceId);
  args.appType = getAppType();
  args.flags = 0x4000;
  CreateRet_t ret;
  QX_LOG(0, bkArgs.jobId, "Calling createArchiveFile...");
  // A missing archive object is turned into -1, so it takes the same error 774 path as a refused
  // creation.
  const int result = archive != nullptr ? archive->CreateArchiveForBackup(&args, &ret) : -1;
  if (result != 0) return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 774, "calling createArchiveFile failed (%d)", result);
  const ArchiveFileId_t& created = ret.archiveFileId;
  // The new file number is kept in childInfo as a 32-bit value, while the caller gets the full id.
  childInfo.archiveID = static_cast<int32_t>(created.aFileNumber);
  if (id != nullptr) *id = created;
  QX_LOG(0, bkArgs.jobId, "Created archive (%d:%d:%d) ResourceConsumerId:%d backup RCID:%d",
         static_cast<int>(created.hiveMarkId), static_cast<int>(created.aGroupNumber),
         static_cast<int>(created.aFileNumber), archive->GetResourceConsumerId(), unixCompanion->resourceConsumerId);
  if (createTime != nullptr) *createTime = static_cast<unsigned long>(ret.createTime);
  return CWuError::Success();
}

// Nothing is done at close here; all three arguments are ignored and success is reported.
CWuError MerrowBase::CloseVTLArchive(const ArchiveFileId_t&, long long, const std::string&) {
  return CWuError::Success();
}
