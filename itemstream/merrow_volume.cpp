// Block-level volume items: synthetic headers, extents as data buffers, end
// records and the volume's alternative views.

#include "MerrowVolume.h"

#include <endian.h>

#include <cstring>

#include "qx/index.h"
#include "qx/log.h"

namespace {

// The same values as the POSIX file type bits S_IFREG and S_IFDIR; no permission bits are added to
// them.
const uint64_t kModeRegular = 0x8000;
const uint64_t kModeDirectory = 0x4000;
// h_platform_flags of a block-level mount path.
const uint64_t kFlagMountPath = 0x100000000000ULL;
// h_platform_flags of an item hidden in browse.
const uint64_t kFlagHiddenInBrowse = 0x8000000000ULL;
// h_portable_flags of an item not counted as a backed-up file.
const uint32_t kPortableNotCountable = 0x200;

// Performance counters are kept under these labels, so the allocation and the write of one sender
// share a label.
const char* const kLabelHeader = "MerrowVolume::SendFileHeader";
const char* const kLabelEOF = "MerrowVolume::SendEOF";
const char* const kLabelExtent = "MerrowVolume::SendExtent";

}  // namespace

MerrowVolume::MerrowVolume() : MerrowFile() {}

MerrowVolume::MerrowVolume(CPipelayer* pipelayer, QxEvent* event, bool flag) : MerrowFile(pipelayer, event, flag) {}

MerrowVolume::~MerrowVolume() {}

// Builds a header in host byte order. Every check comes before the reset, so on failure the
// caller's header stays untouched. The size argument is used for mount points only; other items
// get just dataSize.
bool MerrowVolume::FormatFileHeader(const char* name, uint64_t dataSize, uint64_t size, bool mountPoint,
                                    KXFileHeader* header) {
  if (header == nullptr) {
    QX_LOG(0, mJobId, "eRRoR -- KXFileHeader is NULL");
    return false;
  }
  if (name == nullptr) {
    QX_LOG(0, mJobId, "eRRoR -- no item name for the file header");
    return false;
  }
  const size_t length = std::strlen(name);
  if (length > kMaxNameLength) {
    // The name field keeps 1024 characters; a longer name would be cut while
    // h_namelen and the send length counted all of it.
    QX_LOG(0, mJobId, "eRRoR -- item name of %zu characters is too long for the file header", length);
    return false;
  }
  *header = KXFileHeader();
  header->h_version = kKXFileHeaderVersion;
  header->h_magic = kKXFileHeaderMagic;
  header->h_separator = '/';
  header->h_flags = 0x3;
  header->h_os_id = mClientOSId;
  if (mountPoint) {
    header->h_mode = kModeDirectory;
    header->h_filesize = size;
    header->h_platform_flags = kFlagMountPath;
  } else {
    header->h_mode = kModeRegular;
  }
  // The extra byte copies the terminating NUL, while h_namelen counts the name without it: "/ab"
  // copies 4 bytes and records 3.
  std::memcpy(header->h_filename, name, length + 1);
  header->h_namelen = static_cast<uint32_t>(length);
  header->h_datasize = dataSize;
  return true;
}

// Takes the header in host byte order. With an index connection the header goes there and the
// pipeline is not touched; otherwise a converted copy is written as a PL_FS_HDR buffer.
bool MerrowVolume::SendFileHeader(KXFileHeader* header, IndexingConnection* connection) {
  if (header == nullptr) {
    QX_LOG(0, mJobId, "eRRoR -- KXFileHeader is NULL");
    return false;
  }
  if (connection != nullptr) return connection->sendFileInfo(header, 0, nullptr, 0) == 0;

  // The fixed part, the name and its NUL; a name length beyond the name
  // field would send bytes past the header.
  if (header->h_namelen >= sizeof(header->h_filename)) {
    QX_LOG(0, mJobId, "eRRoR -- file header names %u characters, more than its name field holds",
           header->h_namelen);
    return false;
  }
  if (mPipelayer == nullptr) {
    // The precision bounds the print to the name field, so a name without a NUL cannot be read
    // past its end.
    QX_LOG(0, mJobId, "eRRoR -- no pipelayer to send the file header of [%.*s]",
           static_cast<int>(sizeof(header->h_filename)), header->h_filename);
    return false;
  }
  KXFileHeader wire;
  ConvertKXFileHeaderByteOrder(header, &wire);
  unsigned granted = 0;
  char* buffer = allocateTimed(kLabelHeader, sizeof(KXFileHeader), &granted);
  if (buffer == nullptr) return false;
  // The whole structure is copied below, even though fewer bytes may be sent, so a smaller grant
  // cannot be used. The buffer is given back here because no write will follow.
  if (granted < sizeof(KXFileHeader)) {
    QX_LOG(0, mJobId, "eRRoR -- Unable to allocate buffer: %u bytes granted for a %zu-byte header", granted,
           sizeof(KXFileHeader));
    FreeQXArchiveBuffer();
    return false;
  }
  std::memcpy(buffer, &wire, sizeof(wire));

  // The send length comes from the header as the pipelayer holds it.
  const char* tag = mPipelayer->GetCurrentTagDataPtr();
  if (tag == nullptr) tag = buffer;  // a dry run fills its own buffer
  uint32_t nameLength;
  // The field is big-endian in the converted header, hence be32toh before the addition. Copying it
  // out avoids any alignment demand on the tag pointer.
  std::memcpy(&nameLength, tag + offsetof(KXFileHeader, h_namelen), sizeof(nameLength));
  const uint32_t length = be32toh(nameLength) + static_cast<uint32_t>(kKXFileHeaderFixedPart);
  if (writeTimed(kLabelHeader, PL_FS_HDR, length) != 0) {
    QX_LOG(0, mJobId, "eRRoR -- Failed to send file header for [%.*s]",
           static_cast<int>(sizeof(header->h_filename)), header->h_filename);
    return false;
  }
  return true;
}

// Only status 1 produces PL_FS_EOF; any other value, 0 included, sends PL_FS_EOF_FAILED. The
// record has no payload, yet a buffer is still allocated first, since the write takes no buffer of
// its own.
bool MerrowVolume::SendEOF(int status) {
  if (mPipelayer == nullptr) {
    QX_LOG(0, mJobId, "eRRoR -- no pipelayer to send the end record");
    return false;
  }
  unsigned granted = 0;
  if (allocateTimed(kLabelEOF, 0, &granted) == nullptr) return false;
  if (writeTimed(kLabelEOF, status == 1 ? PL_FS_EOF : PL_FS_EOF_FAILED, 0) != 0) {
    QX_LOG(0, mJobId, "eRRoR -- Failed to send EOF");
    return false;
  }
  return true;
}

// Splits the extent over as many PL_DATA buffers as the grants require. An empty extent succeeds
// without a pipelayer or data. On failure, pieces already written are not taken back. The count
// serves only the log message.
bool MerrowVolume::SendExtent(const char* data, uint32_t length, uint64_t count) {
  if (length == 0) return true;
  if (mPipelayer == nullptr || data == nullptr) {
    QX_LOG(0, mJobId, "eRRoR -- no %s to send extent %llu", data == nullptr ? "data" : "pipelayer",
           static_cast<unsigned long long>(count));
    return false;
  }
  uint32_t remaining = length;
  const char* next = data;
  while (remaining != 0) {
    unsigned granted = 0;
    char* buffer = allocateTimed(kLabelExtent, kExtentUnit, &granted);
    if (buffer == nullptr) return false;
    // Rounds the grant down to whole units, which works only while kExtentUnit is a power of two.
    // If the unit were 65536, a grant of 150000 would give 131072.
    const uint32_t chunk = granted & ~(kExtentUnit - 1);
    if (chunk == 0) {
      // Less than one unit granted: no whole unit could ever be sent.
      QX_LOG(0, mJobId, "eRRoR -- Unable to allocate buffer: %u bytes granted, %u needed", granted, kExtentUnit);
      FreeQXArchiveBuffer();
      return false;
    }
    // Just the last piece can be shorter than a whole unit. A full unit is still requested for it,
    // so a smaller grant fails even if the remaining bytes would fit.
    const uint32_t bytes = chunk < remaining ? chunk : remaining;
    std::memcpy(buffer, next, bytes);
    if (writeTimed(kLabelExtent, PL_DATA, bytes) != 0) {
      QX_LOG(0, mJobId, "eRRoR -- Failed to send data buffer");
      return false;
    }
    next += bytes;
    remaining -= bytes;
  }
  return true;
}

// Wraps the allocation in its counter and reports the granted size, which may differ from the
// request. Callers must compare it with what they need and free the buffer if they decide not to
// write.
char* MerrowVolume::allocateTimed(const char* label, unsigned size, unsigned* granted) {
  mCounters.StartPerfCounter(label, PC_NETWORK_BUFFER_ALLOC);
  AllocateBufArgs_t args;
  args.size = size;
  AllocateBufRet_t ret;
  char* buffer = AllocateQXArchiveBuffer(&args, &ret);
  mCounters.StopPerfCounter(label, PC_NETWORK_BUFFER_ALLOC, 0);
  *granted = ret.granted;
  if (buffer == nullptr) QX_LOG(0, mJobId, "eRRoR -- Unable to allocate buffer");
  return buffer;
}

// Writes the current buffer and, on failure, frees it here, so callers must not free it again.
// Answers the pipeline's status, where 0 is success.
int MerrowVolume::writeTimed(const char* label, uint32_t type, uint32_t size) {
  WriteBufArgs_t write;
  write.type = type;
  write.size = size;
  // The two counters nest; the byte count is credited to the inner one alone, so it is not counted
  // twice.
  mCounters.StartPerfCounter(label, PC_NETWORK_WRITE_BUFFER);
  mCounters.StartPerfCounter(label, PC_NETWORK_WRITE);
  const int status = WriteQXArchiveBuffer(&write, nullptr, nullptr);
  mCounters.StopPerfCounter(label, PC_NETWORK_WRITE, size);
  mCounters.StopPerfCounter(label, PC_NETWORK_WRITE_BUFFER, 0);
  if (status != 0) FreeQXArchiveBuffer();
  return status;
}

// Sends six headers, each directory ahead of the entries below it, and stops at the first failure
// without withdrawing those already sent. The volume appears once under each view, as a mount
// point carrying both sizes.
bool MerrowVolume::SendAlternativeView(const std::string& name, uint64_t dataSize, uint64_t size,
                                       IndexingConnection* connection) {
  const std::string root = std::string("/") + kViewRoot;
  const std::string volumeView = root + "/" + kVolumeViewDir;
  const std::string extentView = root + "/" + kExtentViewDir;

  struct Entry {
    std::string path;
    bool directory;  // a view directory (else the volume in one view)
    bool hidden;
  };
  // The name is appended without a separator, so it has to start with a slash: "/vol" becomes an
  // entry inside the view directory, while "vol" would merge with the directory's own name.
  const Entry entries[] = {
      {"/", true, false},
      {root, true, true},
      {volumeView, true, true},
      {extentView, true, true},
      {extentView + name, false, false},
      {volumeView + name, false, false},
  };
  for (const Entry& entry : entries) {
    KXFileHeader header;
    const bool formatted = entry.directory ? FormatFileHeader(entry.path.c_str(), 0, 0, false, &header)
                                           : FormatFileHeader(entry.path.c_str(), dataSize, size, true, &header);
    if (!formatted) {
      QX_LOG(0, mJobId, "eRRoR -- Error formatting file header for %s", entry.path.c_str());
      return false;
    }
    // Formatting without the mount point flag yields a regular file, so view directories get their
    // mode here, without the mount path flag.
    if (entry.directory) header.h_mode = kModeDirectory;
    if (entry.hidden) {
      QX_LOG(0, mJobId, "Sending [%s] in header as HIDDEN", entry.path.c_str());
      // Plain assignment loses nothing, because hidden entries are all directories and formatting
      // set no platform flag for them.
      header.h_platform_flags = kFlagHiddenInBrowse;
      header.h_portable_flags |= kPortableNotCountable;
    }
    if (!SendFileHeader(&header, connection)) {
      QX_LOG(0, mJobId, "eRRoR -- Error sending file header for %s", entry.path.c_str());
      return false;
    }
  }
  return true;
}

int MerrowVolume::PopulateDeviceMap(const std::string&, std::map<std::string, uint64_t>&) { return 0; }
