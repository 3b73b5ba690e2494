// Index entries for items whose data is not backed up: the failed-item
// record (header, index metadata with the failure, failed end of file) and
// the header-only record of a deleted item or a database browse item.

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <string>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "PathPrefix.h"
#include "item_opener.h"
#include "mappers/ContentMapper.h"
#include "pgaccess/browseable_path.h"
#include "qx/index.h"
#include "qx/log.h"
#include "qx/message.h"

namespace {

// Header-only record kinds.
const int kDeletedDirectory = 2;
const int kMarkedItem = 5;
const int kBrowseItem = 8;

// Longest name a header-only record carries whole.
const size_t kHeaderOnlyNameMax = 1025;

const unsigned long kBackslashPathAppType = 106;

const uint64_t kFlagMarkedItem = 0x1000000000ULL;
const uint64_t kFlagDeletedItem = 0x20000000000ULL;
const uint64_t kFlagNotBackslashApp = 0x20000000000000ULL;
const uint64_t kFlagJobResultsItem = 0x8000000000ULL;
const uint32_t kPortableHeaderOnly = 0x200;
const uint32_t kPortableCatalogFailedItem = 0x40;

// The header of a header-only record of the item at `path`, named `name`
// (the path, or the proxy path it maps to).
KXFileHeader headerOnlyRecord(const std::string& path, const std::string& name, int kind, unsigned long appType,
                              uint32_t osId, const browseablePath_t* browse) {
  KXFileHeader header;
  header.h_version = kKXFileHeaderVersion;
  header.h_magic = kKXFileHeaderMagic;
  header.h_nlink = 1;
  header.h_namelen = static_cast<uint32_t>(name.size() + 1);
  header.h_mode = kind == kMarkedItem ? 0 : (kind == kDeletedDirectory ? 0x4000 : 0x8000);
  header.h_uid = 0;
  header.h_gid = 1;
  uint64_t flags = kind == kMarkedItem ? kFlagMarkedItem : (kind == kBrowseItem ? 0 : kFlagDeletedItem);
  if (appType != kBackslashPathAppType) flags |= kFlagNotBackslashApp;
  // An item of the job-results directory is hidden in browse. The path
  // must lie in that directory, not only begin with its text: a folder
  // beside it whose name merely begins the same ("JobResults" and
  // "JobResultsOld") holds the user's own items, whose deletions would be
  // hidden from the user's browse as if they were the job's files.
  const std::string& jobResults = vorlanJobResultsDirectory();
  if (!jobResults.empty() && pathPrefixLength(path, jobResults) != std::string::npos) flags |= kFlagJobResultsItem;
  header.h_platform_flags = flags;
  if (browse != nullptr) {
    header.h_filesize = browse->itemSize;
    header.h_ctime = static_cast<uint64_t>(time(nullptr));
  }
  const char separator = appType == kBackslashPathAppType ? '\\' : '/';
  header.h_separator = static_cast<uint32_t>(separator);
  header.h_flags = (separator == '/' ? 0x1u : 0u) | 0x2u;
  if (kind != kMarkedItem && kind != kBrowseItem) header.h_portable_flags = kPortableHeaderOnly;
  header.h_os_id = osId;
  setHeaderName(header, name);
  return header;
}

// Sends the failed item's index metadata into the pipeline as one 0x9F
// buffer; the buffer is given back when it cannot be filled or written.
CWuError sendFailedItemMetadata(MerrowFile& file, IdxMetadata::IdxMetaData& message) {
  const char* name = file.printName().c_str();
  IndexMetaDataHelper helper;
  unsigned length = 0;
  if (helper.getEncodedLength(&message, length) != 0)
    return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, -1, "getEncodedLength() returns failure for '%s'", name);
  unsigned granted = 0;
  char* buffer = file.AllocateQXArchiveBuffer(length, &granted, false);
  if (buffer == nullptr)
    return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, -1, "Null buffer returned from AllocateDataBuffer()");
  unsigned used = 0;
  if (helper.fillBuffer(&message, buffer, granted, used) != 0) {
    file.FreeQXArchiveBuffer();
    return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, -1, "Unable to fill indexing buffer for '%s'", name);
  }
  if (int status = file.WriteQXArchiveBuffer(PL_FS_INDEX_METADATA, length, nullptr)) {
    QX_LOG(-1, file.mJobId, "Error during SendBufer, status = %d", status);
    file.FreeQXArchiveBuffer();
    return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, status, "Error during SendBufer");
  }
  return CWuError::Success();
}

}  // namespace

int MerrowFile::SendDeletedItemHeader(const std::string& path, int kind) {
  return SendDeletedItemHeader(path, kind, nullptr, nullptr);
}

int MerrowFile::SendDeletedItemHeader(const std::string& path, int kind, IndexingConnection* connection) {
  return SendDeletedItemHeader(path, kind, connection, nullptr);
}

int MerrowFile::SendDeletedItemHeader(const std::string& path, int kind, IndexingConnection* connection,
                                      browseablePath_t* browse) {
  if (path == "/") return 1;
  const char* what = kind != 0 ? "deleted" : "browse";
  const char* recursive = kind == kDeletedDirectory ? "Yes" : "No";
  if (browse != nullptr) _print_name = browse->path;
  std::string name = path;
  if (mProxyHostEnabled && mContentMapper != nullptr) {
    std::string proxy;
    mContentMapper->MakeProxyPathFromHostPath(path, proxy);
    name = proxy;
  }
  // A cut name would record another item in the index.
  if (name.size() > kHeaderOnlyNameMax) {
    QX_LOG(-1, mJobId, "Name of %s item [%s] is too long for its header (%zu bytes, at most %zu)", what,
           name.c_str(), name.size(), kHeaderOnlyNameMax);
    return 2;
  }
  KXFileHeader header = headerOnlyRecord(path, name, kind, m_appType, mClientOSId, browse);

  if (connection != nullptr) {
    QX_LOG(1, mJobId, "Snap Catalog: Sending header for deleted item [%s], recursive deleted folder [%s]",
           path.c_str(), recursive);
    return connection->sendFileInfo(&header, 0, nullptr, 0) == 0 ? 0 : 2;
  }

  if (mPrivate->mIndexV2Enabled && mArchive != nullptr) mArchive->SetFileSignatureData(nullptr, -1);
  KXFileHeader netHeader;
  ConvertKXFileHeaderToNetOrder(&header, &netHeader);
  unsigned granted = 0;
  char* buffer = AllocateQXArchiveBuffer(sizeof(KXFileHeader), &granted, false);
  if (buffer == nullptr) {
    QX_LOG(-1, mJobId, "Failed to allocate pipeline buffer");
    return 2;
  }
  std::memcpy(buffer, &netHeader, sizeof(netHeader));
  QX_LOG(4, mJobId, "Sending header for %s item [%s], recursive deleted folder [%s]", what, path.c_str(),
         recursive);
  unsigned length = sizeof(KXFileHeader);
  if (mPipelayer != nullptr && mPrivate->GetReaderType() != 4) {
    // A pipelayer carries the header only up to the end of its name.
    uint32_t nameLength = 0;
    std::memcpy(&nameLength, buffer + offsetof(KXFileHeader, h_namelen), sizeof(nameLength));
    length = static_cast<unsigned>(kKXFileHeaderFixedPart + ntohl(nameLength));
  }
  if (WriteQXArchiveBuffer(PL_FS_HDR, length, nullptr) != 0) {
    QX_LOG(-1, mJobId, "Failed to send file header for %s item [%s].", kind != 0 ? "deleted" : "Browse item",
           path.c_str());
    return 2;
  }
  mPrivate->mHeaderOnlyRecord = true;
  const int ended = SendEndOfFileMessage(1);
  mPrivate->mHeaderOnlyRecord = false;
  if (ended != 0) {
    QX_LOG(-1, mJobId, "Failed to send EOF.");
    return 2;
  }
  std::memset(&_statResults, 0, sizeof(_statResults));
  return 0;
}

CWuError MerrowFile::sendFailedFileInfo(bool report, IndexingConnection* connection) {
  const bool headerWasUnsent = !m_headerSent;
  const char* name = _print_name.c_str();
  if (!isSendingData()) {
    QX_LOG(4, mJobId, "Not sending failed file %s to index since sendFlag is false", name);
    return CWuError::Success();
  }
  if (!UseIndexForFailedFiles()) return CWuError::Success();
  QX_LOG(4, mJobId, "m_headerSent:%d file:%s: failure:%d:%s:", m_headerSent ? 1 : 0, name,
         static_cast<int>(mFailureCode), mFailureText.c_str());

  // The header names the item by its full host path.
  auto nameHeader = [this]() {
    std::string path = escapeFileName(GetActualPath().c_str());
    ConvertToHosPath(path);
    setHeaderName(fileHeader, path);
  };

  if (mCatalogBackup) {
    if (connection == nullptr)
      return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, -1, "IndexingConnection was not initialized in catalog job");
    nameHeader();
    fileHeader.h_portable_flags |= kPortableCatalogFailedItem;
    if (int r = PopulateHeaderEx(nullptr, nullptr, true, report))
      return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, r, "Failed to populate file header for '%s'", name);
    IdxMetadata::IdxMetaData message;
    CWuError error = FillIndexMetaData(message);
    if (error.IsError()) return error.Push(QX_CODE_LOCATION);
    if (connection->sendMetaDataInfo(&message) != 0)
      return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, -1, "sendMetaDataInfo() failed for '%s'", name);
    if (connection->sendFileInfo(&fileHeader, 0, nullptr, 0) != 0)
      return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, -1, "sendFileInfo() failed for '%s'", name);
    return CWuError::Success();
  }

  if (headerWasUnsent) {
    nameHeader();
    if (int r = PopulateHeaderEx(nullptr, nullptr, true, report))
      return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, r, "Failed to populate file header for meta-data for '%s'",
                                   name);
    if (int r = SendHeader(nullptr))
      return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, r, "Failed to send file header for meta-data for '%s'", name);
  }
  IdxMetadata::IdxMetaData message;
  CWuError error = FillIndexMetaData(message);
  if (error.IsError()) return error.Push(QX_CODE_LOCATION);
  if (connection != nullptr) {
    if (connection->sendMetaDataInfo(&message) != 0)
      return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, -1, "sendMetaDataInfo() returns failure for '%s'", name);
  } else {
    error = sendFailedItemMetadata(*this, message);
    if (error.IsError()) return error;
  }
  if (headerWasUnsent) {
    if (int r = SendEndOfFileMessageInternal(0))
      return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, r, "Failed to send EOF message for meta-data for '%s'", name);
  }
  if (m_headerSent && !report) mPrivate->mResendFailedInfo = true;
  return CWuError::Success();
}
