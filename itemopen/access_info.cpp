// The end-user access information of an item: its access list, sent as one
// index-metadata buffer through the buffer layer.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "CFileReader.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "qx/acl.h"
#include "qx/files.h"
#include "qx/index.h"
#include "qx/log.h"

namespace {

// Index-metadata kind of an access-list text.
const unsigned kAccessListMetaKind = 0x227192A5;
// Buffer type of index metadata.
const unsigned kMetadataBufferType = 0x9F;

IndexMetaDataHelper g_indexMetaDataHelper;

}  // namespace

bool MerrowFile::SendEndUserAccessInfo(int& err) {
  err = 22;
  QxACL::Helper* helper = QxACL::Helper::getInstance();
  if (helper == nullptr || !helper->isACLSupported()) return true;

  std::string text;
  const bool isSymlink = (fileHeader.h_mode & 0xF000) == 0xA000;
  const uint64_t clientId = mPrivate != nullptr ? mPrivate->mClientID : 0;
  const uint64_t device = static_cast<uint64_t>(_statResults.st_dev);
  bool read;
  int lookError = 0;
  if (mFileReader && !isSymlink) {
    // The item is looked at again through a descriptor of the very item the
    // reader opened, never through its path, whose folders may have been
    // swapped since.
    bool owned = false;
    const int fd = mFileReader->lookAt(_mapped_name.c_str(), _statResults, owned);
    if (fd < 0) lookError = errno;
    read = fd >= 0 && helper->getACL(fd, false, device, clientId, text);
    if (owned) ::close(fd);
  } else {
    // By its name, which the platform opens without following a link at it
    // (a long one folder by folder), never from a changed working folder.
    read = helper->getACL(_mapped_name, isSymlink, device, clientId, text);
  }
  if (!read) {
    QX_LOG(-1, mJobId, "Failed to get ACLs. File [%s]", _mapped_name.c_str());
    err = lookError != 0 ? lookError : helper->getLastErrno();
    return false;
  }
  QX_LOG(4, mJobId, "ACL for [%s] [%s]", _mapped_name.c_str(), text.c_str());

  const unsigned length = g_indexMetaDataHelper.getEncodedLength(kAccessListMetaKind, text.c_str());
  unsigned granted = 0;
  char* buffer = AllocateQXArchiveBuffer(length, &granted, false);
  if (buffer == nullptr) {
    QX_LOG(-1, mJobId, "unable to allocate buffer");
    return false;
  }
  if (granted < length) {
    // A smaller grant cannot hold the encoded list: filling it would write
    // past the transport's data area.
    QX_LOG(-1, mJobId, "unable to allocate buffer");
    FreeQXArchiveBuffer();
    return false;
  }
  unsigned offset = 0;
  const int filled = g_indexMetaDataHelper.fillBuffer(kAccessListMetaKind, text.c_str(), buffer, length, offset, 0);
  if (filled != 0) {
    setFailureReason(-1, "unable to fill indexing buffer, rc=%d", filled);
    QX_LOG(-1, mJobId, "unable to fill indexing buffer, rc=%d", filled);
    FreeQXArchiveBuffer();
    return false;
  }
  const int written = WriteQXArchiveBuffer(kMetadataBufferType, length, nullptr);
  if (written != 0) {
    setFailureReason(-1, "pipeline error during send buffer %d", written);
    QX_LOG(1, mJobId, "WriteBuffer failed");
    FreeQXArchiveBuffer();
    return false;
  }
  err = 0;
  return true;
}
