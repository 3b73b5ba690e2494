// Failed items in the index: whether this process records them there at
// all, and the metadata record of one failed item (its failure code and
// text and its GUIDs).

#include <cctype>
#include <mutex>
#include <string>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "qx/appconfig.h"
#include "qx/log.h"
#include "qx/registry.h"

namespace {

// Decides whether failed items go to the index and builds the metadata record for one of them. The
// decision is taken from registry settings and the state of the first item that asks, then kept in
// process-wide variables under a lock, so later items get the same answer whatever their own type.
// Filling a record does not consult that decision; it reports its own failures through the
// returned error.
const char* const kSection = "FileSystemAgent";

// The decision of UseIndexForFailedFiles: made once per process.
std::mutex m_failedFilesDecisionLock;
// Both flags are read and written only under the lock above; the second means nothing until this
// one is true.
bool m_bFailedFilesDecided = false;
bool m_bUseIndexForFailedFiles = false;

}  // namespace

bool MerrowFile::isSnapRetoreJob() const { return mPrivate != nullptr && mPrivate->mSnapRestoreJob; }

// Clears the answer along with the flag, because the decision code only ever sets true on some
// paths and relies on starting from false.
void MerrowFile::resetFailedFilesDecisionForTests() {
  std::lock_guard<std::mutex> hold(m_failedFilesDecisionLock);
  m_bFailedFilesDecided = false;
  m_bUseIndexForFailedFiles = false;
}

bool MerrowFile::UseIndexForFailedFiles() {
  std::lock_guard<std::mutex> hold(m_failedFilesDecisionLock);
  if (m_bFailedFilesDecided) return m_bUseIndexForFailedFiles;
  m_bFailedFilesDecided = true;
  // A return in this lambda ends only the choice, so the lock stays held and the stored answer is
  // still returned below. The settings are tried in order of precedence.
  [this]() {
    QXPlatformInfo registry;
    bool forGUI = false;
    // This setting wins for every kind of job, snapshot restores included; when it is missing or
    // false the next rules are tried.
    if (registry.getBoolean(kSection, "bSendFailedFilesToIndexForGUI", &forGUI) && forGUI) {
      QX_LOG(0, mJobId, "Will send failed file information to Index for GUI listing");
      m_bUseIndexForFailedFiles = true;
      return;
    }
    if (mPrivate->mDistributedFSBackup && mPrivate->ShouldSendIndexingGUIDs(static_cast<int>(m_appType))) {
      unsigned long value = 0;
      // Only the exact value 1 enables it: 0, 2 or a missing entry gives false. Either way the
      // string setting below is not consulted.
      m_bUseIndexForFailedFiles = registry.getNumber(kSection, "nSendFailedFilesToIndex", &value) && value == 1;
      if (m_bUseIndexForFailedFiles)
        QX_LOG(0, mJobId, "Distributed file system backups will store failed file information in Index");
      return;
    }
    if (isSnapRetoreJob()) return;
    std::string useIndex;
    // Only the first letter counts, in either case, so "Y" and "yes" both enable it. The cast
    // keeps tolower defined for negative char values.
    if (isFileSystemAppType(m_appType) && registry.getString(kSection, "sUseIndexForFailedItems", &useIndex) &&
        !useIndex.empty() && std::tolower(static_cast<unsigned char>(useIndex[0])) == 'y') {
      QX_LOG(0, mJobId, "File system backups will store failed file information in Index");
      m_bUseIndexForFailedFiles = true;
    }
  }();
  return m_bUseIndexForFailedFiles;
}

CWuError MerrowFile::FillIndexMetaData(IdxMetadata::IdxMetaData& message) {
  MerrowFilePrivate& item = *mPrivate;
  const char* name = _print_name.c_str();

  // All four sub-records are obtained before any field is set, so a failure here leaves no field
  // written.
  IdxMetadata::ErrorData* error = message.getObjectAccessor<IdxMetadata::ErrorData>(23, 23, true);
  if (error == nullptr)
    return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, -1, "Failed to allocate index metadata (error) for '%s'", name);
  IdxMetadata::IndexingData* indexing = message.getObjectAccessor<IdxMetadata::IndexingData>(1, 1, true);
  if (indexing == nullptr)
    return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, -1, "Failed to allocate index metadata (indexing) for '%s'", name);
  IdxMetadata::DmStubData* stub = message.getObjectAccessor<IdxMetadata::DmStubData>(11, 11, true);
  if (stub == nullptr)
    return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, -1, "Failed to allocate index metadata (DmStubData) for '%s'", name);
  IdxMetadata::IdxDbInfo* dbInfo = indexing->getObjectAccessor<IdxMetadata::IdxDbInfo>(12, 15, true);
  if (dbInfo == nullptr)
    return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, -1, "Failed to allocate index metadata (IdxDbInfo) for '%s'", name);

  // The code is an errno value or -1: kept signed in the 64-bit field.
  error->setint64(1, 1, static_cast<int64_t>(static_cast<int32_t>(mFailureCode)));
  error->setstring(2, 2, mFailureText);

  std::string componentGUID;
  CWuError result = item.GetComponentGUID(componentGUID);
  if (result.IsError()) {
    QX_LOG(-1, mJobId, "Failed to get component GUID for '%s', error=%s. Use component GUID of root", name,
           result.AsString().c_str());
    // Only the component GUID has a fallback: it is generated for the root and then read again
    // through the same getter.
    result = item.GenerateComponentGUID("/", false, false);
    if (!result.IsError()) result = item.GetComponentGUID(componentGUID);
    if (result.IsError()) {
      const std::string why = result.AsString();
      return result.Push(QX_CODE_LOCATION, "Failed to generate component GUID for '/', error=%s", why.c_str());
    }
  }

  std::string objectGUID, parentGUID, versionGUID;
  if ((result = item.GetObjectGUID(objectGUID)).IsError())
    return result.Push(QX_CODE_LOCATION, "Failed to get object GUID for '%s'", name);
  if ((result = item.GetParentObjectGUID(parentGUID)).IsError())
    return result.Push(QX_CODE_LOCATION, "Failed to get parent object GUID for '%s'", name);
  if ((result = item.GetVersionGUID(versionGUID)).IsError())
    return result.Push(QX_CODE_LOCATION, "Failed to get version GUID for '%s'", name);

  // The GUIDs are stored only once all of them were obtained; after an earlier error return the
  // message holds just the failure code and text.
  dbInfo->setstring(3, 9, componentGUID);
  indexing->setstring(13, 16, objectGUID);
  indexing->setstring(14, 20, parentGUID);
  // An item with an empty version GUID is recorded under its object GUID, so an empty version
  // alone never blanks this field.
  stub->setstring(1, 1, versionGUID.empty() ? objectGUID : versionGUID);
  return CWuError::Success();
}
