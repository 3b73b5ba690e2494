// Browse views of archived database tables: the records of one table item
// (header, index metadata, end record) and the buffer calls beneath them.

#include <climits>
#include <cstring>
#include <ctime>

#include "KXFileHeader.h"
#include "dbArchiveHelper.h"
#include "qx/archive.h"
#include "qx/index.h"

namespace {

// The longest item name the header's name field holds with its NUL.
constexpr size_t kMaxItemName = sizeof(KXFileHeader::h_filename) - 1;

}  // namespace

// The time is read once, here, and kept in m_cat, so the headers one object sends carry the same
// time stamp. A null seed is stored as an empty string.
dbArchiveHelper::dbArchiveHelper(CPipelayer* pipelayer, QXArchive* archive, EvEvent* event, const char*, int,
                                 const char*, const char* seed, bool indexV2)
    : m_pipelayer(pipelayer),
      m_archive(archive),
      m_event(event),
      m_seed(seed != nullptr ? seed : ""),
      m_indexV2(indexV2),
      m_cat(new MyCheshireCat{0}) {
  uint64_t seconds = 0;
  if (ArMgrClientAPI::getHelmsteadTime(&seconds) == 0) {
    m_cat->time = static_cast<int64_t>(seconds);
  } else {
    log().Error("dbArchiveHelper::dbArchiveHelper", "cannot determine Helmstead time, using local time instead");
    m_cat->time = static_cast<int64_t>(time(nullptr));
  }
}

dbArchiveHelper::~dbArchiveHelper() {}

// Without m_cat each call reads the local clock instead of the stored time.
long dbArchiveHelper::getCurrentTime() {
  return m_cat ? static_cast<long>(m_cat->time) : static_cast<long>(time(nullptr));
}

// Sends one header record through allocateBuffer and writeBuffer. On each error return the buffer
// has been given back or was never obtained, so the caller has nothing to free.
int dbArchiveHelper::sendFileHeader(const char* name, uint64_t size, bool, bool, int offset, unsigned,
                                    int itemFlags, uint64_t platformFlags) {
  static const char* const kTag = "dbArchiveHelper::sendFileHeader";
  const size_t nameLength = name != nullptr ? std::strlen(name) : 0;
  // The limit leaves room for the NUL, because the memcpy below copies nameLength + 1 bytes.
  // sendTable turns away the same lengths beforehand and marks them as lasting failures.
  if (name == nullptr || nameLength > kMaxItemName) {
    log().Error(kTag, "Item name of %zu characters does not fit the file header", nameLength);
    return kNameTooLong;
  }
  unsigned granted = 0;
  void* buffer = nullptr;
  int rc = allocateBuffer(sizeof(KXFileHeader), &granted, &buffer);
  if (rc != kOk) {
    log().Error(kTag, "dbArchiveHelper::sendFileHeader() failed, retCode = [%d]", rc);
    return rc;
  }
  // An allocation can succeed with fewer bytes than asked for, so the grant is checked before the
  // header is copied in.
  if (granted < sizeof(KXFileHeader)) {
    log().Error(kTag, "Received pipeline buffer is too small to hold the file header, retCode [%d]",
                kBufferTooSmall);
    freeBuffer();
    return kBufferTooSmall;
  }

  KXFileHeader header;
  header.h_version = kKXFileHeaderVersion;
  header.h_magic = kKXFileHeaderMagic;
  header.h_nlink = 1;
  header.h_namelen = static_cast<uint32_t>(nameLength);
  header.h_mode = 0x8000;
  header.h_platform_flags = platformFlags;
  header.h_filesize = size;
  header.h_mtime = header.h_ctime = static_cast<uint64_t>(getCurrentTime());
  // Widening through int64_t keeps the sign: an offset of -1 becomes 0xFFFFFFFFFFFFFFFF, not
  // 0x00000000FFFFFFFF.
  header.h_offset = static_cast<uint64_t>(static_cast<int64_t>(offset));
  header.h_separator = '/';
  header.h_flags = 0x3;
  header.h_portable_flags = static_cast<uint32_t>(itemFlags);
  std::memcpy(header.h_filename, name, nameLength + 1);
  // The byte order is converted in a local copy, and memcpy then moves it to the buffer, which
  // therefore needs no particular alignment.
  KXFileHeader wire;
  ConvertKXFileHeaderByteOrder(&header, &wire);
  std::memcpy(buffer, &wire, sizeof(wire));
  return writeBuffer(PL_FS_HDR, sizeof(KXFileHeader));
}

// Works in two passes: the encoded length is measured first, then a buffer of that length is
// requested and the message is encoded straight into it. The message must not change in between.
int dbArchiveHelper::sendIdxMetadata(IdxMetadata::IdxMetaData& message) {
  static const char* const kTag = "dbArchiveHelper::sendIdxMetadata";
  IndexMetaDataHelper helper;
  unsigned length = 0;
  if (helper.getEncodedLength(&message, length) != 0) {
    log().Error(kTag, "Failed to get encoded length for Index Metadata");
    return kLengthFailed;
  }
  if (length == 0) {
    log().Error(kTag, "Indexing metadata length is 0");
    return kZeroLength;
  }
  unsigned granted = 0;
  int rc = allocateBuffer(length, &granted);
  if (rc != kOk) {
    log().Error(kTag, "Failed to allocate pipeline buffer for Index Metadata, retCode = [%d]", rc);
    return rc;
  }
  if (granted < length) {
    log().Error(kTag, "Received pipeline buffer %lu is too small to hold the Index Metadata %u",
                static_cast<unsigned long>(granted), length);
    freeBuffer();
    return kBufferTooSmall;
  }
  unsigned used = 0;
  // m_buffer was set by the allocateBuffer call above. The encoder is given the length asked for,
  // not the possibly larger grant.
  if (helper.fillBuffer(&message, m_buffer, length, used) != 0) {
    log().Error(kTag, "Failed to fill Index Metadata buffer");
    freeBuffer();
    return kFillFailed;
  }
  rc = writeBuffer(PL_FS_INDEX_METADATA, length);
  if (rc != kOk) log().Error(kTag, "Failed to write pipeline buffer for Index Metadata, retCode = [%d]", rc);
  return rc;
}

// The end record has no payload, yet it still goes through a zero-length allocation before the
// write. sendTable passes false when the metadata failed, which closes the item as
// PL_FS_EOF_FAILED.
int dbArchiveHelper::sendEOF(bool ok) {
  unsigned granted = 0;
  const int rc = allocateBuffer(0, &granted);
  if (rc != kOk) {
    log().Error("dbArchiveHelper::sendEOF", "pipeline allocation failed");
    return rc;
  }
  return writeBuffer(ok ? PL_FS_EOF : PL_FS_EOF_FAILED, 0);
}

int dbArchiveHelper::allocateBuffer(unsigned long size, unsigned* granted) {
  return allocateBuffer(size, granted, nullptr);
}

// The pipelayer takes precedence over the archive; with neither, the result is kNoBuffer. Only one
// buffer is tracked at a time, so the previous one must be written or freed before the next call
// overwrites m_buffer.
int dbArchiveHelper::allocateBuffer(unsigned long size, unsigned* granted, void** buffer) {
  m_buffer = nullptr;
  unsigned got = 0;
  // A larger size would be cut by the cast to 32 bits: 4294967297 would ask for 1 byte. It is left
  // unallocated and ends as kNoBuffer.
  if (size <= UINT_MAX) {
    if (m_pipelayer != nullptr) {
      m_buffer = m_pipelayer->AllocateDataBuffer(static_cast<unsigned>(size), &got, false);
    } else if (m_archive != nullptr) {
      AllocateBufArgs_t args;
      args.size = static_cast<uint32_t>(size);
      args.flag = 0;
      AllocateBufRet_t ret;
      m_buffer = m_archive->allocateBuffer(&args, &ret);
      got = ret.granted;
    }
  }
  // On failure the caller sees a grant of 0, whatever the allocator reported.
  if (granted != nullptr) *granted = m_buffer != nullptr ? got : 0;
  if (buffer != nullptr) *buffer = m_buffer;
  if (m_buffer == nullptr) {
    log().Error("dbArchiveHelper::allocateBuffer", "Pipeline buffer allocation failed");
    return kNoBuffer;
  }
  return kOk;
}

int dbArchiveHelper::freeBuffer() {
  if (m_pipelayer != nullptr) {
    m_pipelayer->FreeBuffer();
  } else if (m_archive != nullptr) {
    FreeBufArgs_t args;
    m_archive->freeBuffer(&args, nullptr);
  }
  m_buffer = nullptr;
  return kOk;
}

// Ends the use of the current buffer either way: after a successful send it is only forgotten,
// after a failed one it is freed here. Callers must not free it again.
int dbArchiveHelper::writeBuffer(int type, unsigned length) {
  bool sent = false;
  if (m_pipelayer != nullptr) {
    sent = m_pipelayer->SendBuffer(static_cast<unsigned>(type), length, nullptr);
  } else if (m_archive != nullptr) {
    WriteBufArgs_t args;
    args.type = static_cast<uint32_t>(type);
    args.size = length;
    // The archive reports success as 0, whereas the pipelayer's result is used as a boolean
    // directly.
    sent = m_archive->writeBuffer(&args, nullptr) == 0;
  }
  if (!sent) {
    log().Error("dbArchiveHelper::writeBuffer",
                "Can not Write to archive file.Possible reason VQ failure or network failure or Hardware failure.");
    // A buffer that was not sent is given back, so the next one can be had.
    if (m_buffer != nullptr) freeBuffer();
    return kWriteFailed;
  }
  m_buffer = nullptr;
  return kOk;
}
