// Object-server item metadata: the document's version and GUID as one index
// metadata buffer, then its optional metadata text in pieces.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "KXFileHeader.h"
#include "MerrowFile.h"
#include "OZUNameMapper.h"
#include "qx/index.h"
#include "qx/log.h"

namespace {

// Meta types of an object-server document.
const unsigned OBJECTSERVERDATA_DOC_VERSION_GUID = 0x2659DA42;
const unsigned OBJECTSERVERDATA_DOC_GUID = 0x2F7279B5;

}  // namespace

bool MerrowFile::sendObjSrvMetaData() {
  OBJServerOZUNameMapper* mapper = dynamic_cast<OBJServerOZUNameMapper*>(mNameMapper);
  if (mapper == nullptr) {
    QX_LOG(-1, mJobId, "no object-server name mapper to read the document's metadata from");
    return false;
  }

  std::string version, guid;
  mapper->getIndexMetaData(version);
  mapper->getDocumentGUID(guid);
  QX_LOG(0, mJobId, "Indexing meta data (version) '%s'", version.c_str());
  QX_LOG(0, mJobId, "Indexing GUID '%s'", guid.c_str());

  if (!version.empty() || !guid.empty()) {
    IndexMetaDataHelper helper;
    // Both entries are counted, also an empty one that is not written.
    const unsigned versionLength = helper.getEncodedLength(OBJECTSERVERDATA_DOC_VERSION_GUID, version.c_str());
    const unsigned guidLength = helper.getEncodedLength(OBJECTSERVERDATA_DOC_GUID, guid.c_str());
    const unsigned length = versionLength + guidLength;
    if (length < versionLength) {
      QX_LOG(-1, mJobId, "indexing metadata of %zu and %zu bytes does not fit one buffer", version.size(),
             guid.size());
      return false;
    }
    unsigned granted = 0;
    char* buffer = AllocateQXArchiveBuffer(length, &granted, false);
    if (buffer == nullptr) {
      QX_LOG(-1, mJobId, "null buffer returned from allocate");
      return false;
    }
    if (granted < length) {
      QX_LOG(-1, mJobId, "pipeline granted %u bytes for %u bytes of indexing metadata", granted, length);
      FreeQXArchiveBuffer();
      return false;
    }
    // The buffer keeps its full length; what the encoder does not write
    // (the room counted for an empty value) goes out as zero bytes.
    std::memset(buffer, 0, length);
    struct Entry {
      unsigned id;
      const char* idName;
      const std::string& value;
    } entries[] = {{OBJECTSERVERDATA_DOC_VERSION_GUID, "OBJECTSERVERDATA_DOC_VERSION_GUID", version},
                   {OBJECTSERVERDATA_DOC_GUID, "OBJECTSERVERDATA_DOC_GUID", guid}};
    unsigned offset = 0;
    for (const Entry& entry : entries) {
      if (entry.value.empty()) continue;
      const unsigned more = &entry == &entries[0] && !guid.empty() ? 1 : 0;
      const int rc = helper.fillBuffer(entry.id, entry.value.c_str(), buffer, length, offset, more);
      if (rc != 0) {
        QX_LOG(-1, mJobId,
               "unable to fill indexing buffer with ID %d (%s) value '%s' size %zu into buffer of size %d. rc=%d",
               entry.id, entry.idName, entry.value.c_str(), entry.value.size(), length, rc);
        FreeQXArchiveBuffer();
        return false;
      }
    }
    const int status = WriteQXArchiveBuffer(PL_FS_INDEX_METADATA, length, nullptr);
    if (status != 0) {
      QX_LOG(-1, mJobId, "Error during send buffer sendbufferStatus=%d", status);
      setFailureReason(-1, "pipeline error during send buffer %d", status);
      FreeQXArchiveBuffer();
      return false;
    }
  }

  std::string text;
  mapper->getMetaData(text);
  QX_LOG(0, mJobId, "Optional meta data '%s'", text.c_str());
  if (text.empty()) return true;

  // The text with its terminating zero, in pieces as large as granted.
  const char* bytes = text.c_str();
  size_t remaining = text.size() + 1;
  size_t offset = 0;
  while (remaining != 0) {
    const unsigned asked = static_cast<unsigned>(std::min<size_t>(remaining, UINT32_MAX));
    unsigned granted = 0;
    char* buffer = AllocateQXArchiveBuffer(asked, &granted, false);
    if (buffer == nullptr) {
      QX_LOG(-1, mJobId, "null buffer returned from allocate");
      return false;
    }
    if (granted == 0) {
      // Nothing would ever be sent: stop instead of asking forever.
      QX_LOG(-1, mJobId, "pipeline granted no room for %u bytes of optional metadata", asked);
      FreeQXArchiveBuffer();
      return false;
    }
    const unsigned piece = std::min(asked, granted);
    std::memcpy(buffer, bytes + offset, piece);
    const int status = WriteQXArchiveBuffer(PL_FS_OBJSRV_METADATA, piece, nullptr);
    if (status != 0) {
      QX_LOG(-1, mJobId, "Error during send buffer");
      setFailureReason(-1, "pipeline error during send buffer %d", status);
      FreeQXArchiveBuffer();
      return false;
    }
    offset += piece;
    remaining -= piece;
  }
  return true;
}
