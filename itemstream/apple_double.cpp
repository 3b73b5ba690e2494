// Resource forks and Finder information of Mac items, read from their
// AppleDouble companion files and served after the data fork.
//
// Companion layout (big-endian): 24 bytes not examined, a 16-bit entry
// count at 24, then one 12-byte descriptor per entry from 26: entry id,
// offset of the entry's bytes from the start of the file, length.

#include "CFileReader.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "CFileReaderContext.h"
#include "itemstream/InodePropPreserver.h"
#include "itemstream/folder_chain.h"
#include "qx/datareader.h"
#include "qx/files.h"
#include "qx/log.h"

namespace {

const size_t kHeaderSize = 26;
const size_t kCountOffset = 24;
const size_t kDescriptorSize = 12;
// Counts above this are logged as unusual (but still read).
const unsigned kUsualEntryCount = 16;

// How the companion is opened (openNonBlocking adds what keeps it safe).
const int kCompanionOpenFlags = O_RDONLY | O_CLOEXEC;

struct Descriptor {
  uint32_t id;
  uint32_t offset;
  uint32_t length;
};

uint32_t be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

unsigned entryCount(const unsigned char* header) {
  return (static_cast<unsigned>(header[kCountOffset]) << 8) | header[kCountOffset + 1];
}

// Reads exactly `length` bytes at `offset`; false on a short read or error.
bool readAt(int fd, void* buffer, size_t length, off_t offset) {
  size_t done = 0;
  while (done < length) {
    const ssize_t rc = ::pread(fd, static_cast<char*>(buffer) + done, length - done, offset + static_cast<off_t>(done));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    done += static_cast<size_t>(rc);
  }
  return true;
}

// Reads the descriptor table of a companion whose header says `count`
// entries. False (errno ENFILE) when the table is cut short.
bool readDescriptors(int fd, unsigned count, std::vector<Descriptor>& out, bool debug) {
  std::vector<unsigned char> table(static_cast<size_t>(count) * kDescriptorSize);
  if (count > 0 && !readAt(fd, table.data(), table.size(), static_cast<off_t>(kHeaderSize))) {
    errno = ENFILE;
    return false;
  }
  out.resize(count);
  for (unsigned i = 0; i < count; ++i) {
    const unsigned char* p = table.data() + static_cast<size_t>(i) * kDescriptorSize;
    out[i] = Descriptor{be32(p), be32(p + 4), be32(p + 8)};
    if (debug)
      QX_LOG(0, 0, "entries_info[%d]:%d:%d:%d", static_cast<int>(i), static_cast<int>(out[i].id),
             static_cast<int>(out[i].offset), static_cast<int>(out[i].length));
  }
  return true;
}

const Descriptor* findEntry(const std::vector<Descriptor>& entries, uint32_t type) {
  for (const Descriptor& entry : entries)
    if (entry.id == type) return &entry;
  return nullptr;
}

}  // namespace

int CFileReader::lookUpAppleDouble(const char* path, bool preserveATime) {
  const bool debug = mContext->DebugAppleDouble();
  char name[1024];
  QX_DFMF_NAME(path, name);
  struct stat companion;
  // The companion lies in the item's folder: looked at and opened beneath it,
  // never through a link, never waiting on what stands at its name, and
  // read only when it is the file looked at.
  if (name[0] == '\0' || mFolders->lstat(name, &companion) != 0 || !S_ISREG(companion.st_mode)) {
    m_oHFSHdr.rsrc_size = 0;
  } else {
    m_oHFSHdr.isHFS |= 1;
    if (preserveATime) attach(new AMTimePreserver(new CoreInodePropPreserver<struct stat>(name, companion)));
    mResourceStat = companion;
    int fd = openNonBlocking(name, kCompanionOpenFlags);
    fd = fd >= 0 ? takeOpened(fd, kCompanionOpenFlags, name, companion, name)
                 : openFailed(name, companion, name, errno);
    if (fd < 0) {
      const int error = errno;
      QX_LOG(-1, 0, "open(%s) failed error=%s", name, strerror(error));
      errno = error;
      return -1;
    }
    m_iRsrcFileHandle = fd;
    SetResourceFileName(name);
    // A damaged companion fails the item: serving it without its resource
    // fork would lose the fork and still report the item as backed up.
    const int fork = getAppleDoubleSize(HFS_RESOURCE_FORK, fd);
    const int properties = fork == -1 ? -1 : getAppleDoubleSize(HFS_EXTENDED_PROPERTIES, fd);
    if (fork == -1 || properties == -1) {
      QX_LOG(-1, 0, "Detected invalid format of the AppleDouble file %s", name);
      return -1;
    }
    m_oHFSHdr.rsrc_size = fork < 0 ? 0 : static_cast<uint64_t>(fork);
    if (properties == -2) m_oHFSHdr.isHFS |= 0x10;
  }
  if (debug)
    QX_LOG(0, 0, "For file '%s'(%s) m_oHFSHdr.data_size:%d isHFS:%d rsrc_size:%d m_iRsrcFileHandle:%d", path, name,
           static_cast<int>(m_oHFSHdr.data_size), static_cast<int>(m_oHFSHdr.isHFS),
           static_cast<int>(m_oHFSHdr.rsrc_size), m_iRsrcFileHandle);
  return 0;
}

int CFileReader::getAppleDoubleSize(HFS_DATA_TYPE type, int fd) {
  const bool debug = mContext->DebugAppleDouble();
  if (debug) QX_LOG(0, 0, "type:%d handler:%d", static_cast<int>(type), fd);
  unsigned char header[kHeaderSize];
  if (!readAt(fd, header, kHeaderSize, 0)) {
    QX_LOG(-1, 0, "no header data in AppleDouble file");
    errno = EINVAL;
    return -1;
  }
  const unsigned count = entryCount(header);
  if (debug) QX_LOG(0, 0, "entries_count:%d", static_cast<int>(count));
  if (count > kUsualEntryCount) {
    QX_LOG(0, 0, "The apple double include unexpected large number (%d) of entries.", static_cast<int>(count));
    if (count > kAppleDoubleMaxEntries) {
      QX_LOG(-1, 0, "This number is too high to proceed with this file (%s)", mResourceFileName.c_str());
      errno = ENFILE;
      return -1;
    }
  }
  std::vector<Descriptor> entries;
  if (!readDescriptors(fd, count, entries, debug)) {
    QX_LOG(-1, 0, "no entry data in AppleDouble file");
    errno = ENFILE;
    return -1;
  }
  const Descriptor* entry = findEntry(entries, type);
  int result = -2;
  if (entry != nullptr) {
    if (entry->length > static_cast<uint32_t>(INT_MAX)) {
      QX_LOG(-1, 0, "entry %u of %s is too large (%u bytes)", static_cast<unsigned>(type),
             mResourceFileName.c_str(), entry->length);
      errno = EFBIG;
      return -1;
    }
    result = static_cast<int>(entry->length);
  }
  if (debug) QX_LOG(0, 0, "return %d", result);
  return result;
}

// Reads the 26-byte header. A descriptor that went bad (EBADF) is reopened
// once per item by the kept companion name; `fd` then holds the new one.
int CFileReader::readAppleDoubleHeader(int& fd, unsigned char* header) {
  if (readAt(fd, header, kHeaderSize, 0)) return 0;
  if (errno == EBADF && mReopenCount == 0) {
    mReopenCount = 1;
    const char* name = mResourceFileName.c_str();
    int reopened = openNonBlocking(name, kCompanionOpenFlags);
    reopened = reopened >= 0 ? takeOpened(reopened, kCompanionOpenFlags, name, mResourceStat, name)
                             : openFailed(name, mResourceStat, name, errno);
    if (reopened < 0) {
      QX_LOG(-1, 0, "Failed to open %s: %s", mResourceFileName.c_str(), strerror(errno));
      return -1;
    }
    if (m_iRsrcFileHandle == fd) m_iRsrcFileHandle = reopened;
    fd = reopened;
    QX_LOG(0, 0, "ApleDouble resource handle is invalidated. Reopened the handle again");
    if (readAt(fd, header, kHeaderSize, 0)) return 0;
  }
  QX_LOG(-1, 0, "no header data in AppleDouble file");
  return -1;
}

int CFileReader::readAppleDouble(HFS_DATA_TYPE type, int fd, size_t dataOffset, char* buffer, int bufferSize) {
  const bool debug = mContext->DebugAppleDouble();
  if (debug)
    QX_LOG(0, 0, "type:%d handler:%d dataOffset:%d bufferSize:%d", static_cast<int>(type), fd,
           static_cast<int>(dataOffset), bufferSize);
  unsigned char header[kHeaderSize];
  if (readAppleDoubleHeader(fd, header) != 0) return -1;
  const unsigned count = entryCount(header);
  if (debug) QX_LOG(0, 0, "entries_count:%d", static_cast<int>(count));
  if (count > kAppleDoubleMaxEntries) {
    QX_LOG(-1, 0, "This number is too high to proceed with this file (%s)", mResourceFileName.c_str());
    errno = ENFILE;
    return -1;
  }
  std::vector<Descriptor> entries;
  if (!readDescriptors(fd, count, entries, debug)) {
    QX_LOG(-1, 0, "no entry data in AppleDouble file");
    return -1;
  }
  const Descriptor* entry = findEntry(entries, type);
  if (entry == nullptr || entry->offset == 0) {
    QX_LOG(-1, 0, "invalid offset for entry");
    errno = EINVAL;
    return -1;
  }
  if (dataOffset >= entry->length || bufferSize <= 0) return 0;
  const size_t want = std::min<size_t>(static_cast<size_t>(bufferSize), entry->length - dataOffset);
  const off_t position = static_cast<off_t>(entry->offset) + static_cast<off_t>(dataOffset);
  if (debug) QX_LOG(0, 0, "seek(%ld)", static_cast<long>(position));
  ssize_t rc;
  do {
    rc = ::pread(fd, buffer, want, position);
  } while (rc < 0 && errno == EINTR);
  if (debug) QX_LOG(0, 0, "rc:%d", static_cast<int>(rc));
  return static_cast<int>(rc);
}

uint64_t CFileReader::GetAppleDoubleProgress() const {
  if (m_llProgress < 0) return 0;
  const uint64_t progress = static_cast<uint64_t>(m_llProgress);
  return progress > m_oHFSHdr.data_size ? progress - m_oHFSHdr.data_size : 0;
}

// Serves what follows the data fork: the resource fork, 60 bytes of
// extended properties and 32 bytes of Finder information (the last two only
// when a companion was found; entries that are missing or end early read as
// zeros), then the end.
int CFileReader::readAppleDoublePart(char* buffer, size_t size) {
  const bool debug = mContext->DebugAppleDouble();
  mAppleDoubleReadStarted = true;
  if (size == 0) return 0;
  const uint64_t progress = static_cast<uint64_t>(m_llProgress);
  const uint64_t base = m_oHFSHdr.data_size + m_oHFSHdr.rsrc_size;
  const int request = static_cast<int>(std::min<size_t>(size, INT_MAX));

  if (progress < base) {
    if (debug) QX_LOG(0, 0, "will read fork data");
    const uint64_t left = base - progress;
    const int want = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(request), left));
    const int n = readAppleDouble(HFS_RESOURCE_FORK, m_iRsrcFileHandle, progress - m_oHFSHdr.data_size, buffer, want);
    if (n <= 0) {
      // Also a fork that ends before the length its descriptor gives: the
      // item would come out shorter than its announced size.
      QX_LOG(-1, 0, "Detected invalid format of the AppleDouble file %s", mPath.c_str());
      if (n == 0) errno = ENODATA;
      return -1;
    }
    m_llProgress += n;
    return n;
  }

  if (m_oHFSHdr.isHFS != 0 && progress < base + kHFSPropertiesSize) {
    if (debug) QX_LOG(0, 0, "will read HFS Properties");
    HFS_DATA_TYPE type = HFS_EXTENDED_PROPERTIES;
    uint64_t entryOffset = progress - base;
    uint64_t blockEnd = base + kHFSExtendedPropertiesSize;
    if (progress >= blockEnd) {
      type = HFS_FINDER_INFO;
      entryOffset -= kHFSExtendedPropertiesSize;
      blockEnd = base + kHFSPropertiesSize;
    }
    const int want = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(request), blockEnd - progress));
    int n = readAppleDouble(type, m_iRsrcFileHandle, static_cast<size_t>(entryOffset), buffer, want);
    if (n <= 0) {
      std::memset(buffer, 0, static_cast<size_t>(want));
      n = want;
    }
    m_llProgress += n;
    return n;
  }

  if (m_iRsrcFileHandle >= 0) {
    ::close(m_iRsrcFileHandle);
    m_iRsrcFileHandle = -1;
  }
  m_llProgress = -1;
  return 0;
}
