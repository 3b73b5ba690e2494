// QuellonDb: the dump item's file header, its GUIDs for the index, and the
// object's own pipeline calls.

#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "QuellonDb.h"
#include "qx/fsread.h"
#include "qx/index.h"
#include "qx/log.h"

namespace {

// Mode, group and size of a dump header whose pipe could not be stat-ed: a
// regular file with owner read, write and execute permission.
const uint64_t kDefaultMode = 0x81C0;
const uint64_t kDefaultGid = 1;
// Header flags: bits 0 and 1 set, bit 2 clear.
const uint32_t kHeaderFlags = 0x3;

}  // namespace

// Builds the header in a local struct, converts its byte order, copies it into a pipeline buffer
// and writes it as PL_FS_HDR. BackupOneFile streams the dump only when this returns 0, so the
// header precedes the item's data.
int QuellonDb::PopulateAndSendHeader(const char* headerName, int pipeFd) {
  static const char* const tag = "QuellonDb::PopulateAndSendHeader";
  const std::string name = headerName ? headerName : "";
  KXFileHeader header;
  // The extra 1 is for the terminating zero, which is copied along with the name. Without this
  // check the memcpy below could run past h_filename.
  if (name.size() + 1 > sizeof(header.h_filename)) {
    m_event.Error(tag, "Item name [%s] does not fit the file header", name.c_str());
    return -1;
  }

  const time_t now = time(nullptr);
  header.h_version = kKXFileHeaderVersion;
  header.h_magic = kKXFileHeaderMagic;
  header.h_nlink = 1;
  // The stored length counts the terminator: "/sales" has 6 characters and gives 7.
  header.h_namelen = static_cast<uint32_t>(name.size() + 1);
  header.h_mode = kDefaultMode;
  header.h_uid = 0;
  header.h_gid = kDefaultGid;
  header.h_reserved = 0;
  // The dump's length is unknown here because it is still to be read from a pipe, so this field
  // does not carry it.
  header.h_filesize = kHeaderSize;
  header.h_mtime = static_cast<uint64_t>(now);
  header.h_ctime = static_cast<uint64_t>(now);
  memcpy(header.h_filename, name.c_str(), name.size() + 1);
  m_event.Debug(tag, "fileHeader.h_filename =%s", header.h_filename);
  m_event.Debug(tag, "fileHeader.h_offset -- [%d]", getCurCollectOffset());
  // getCurCollectOffset turns a negative offset into 0, so the cast to unsigned cannot produce a
  // huge value.
  header.h_offset = static_cast<uint64_t>(getCurCollectOffset());
  header.h_separator = '/';
  header.h_flags = kHeaderFlags;
  header.h_atime = 0;
  header.h_os_id = mClientOSId;

  // The pipe as it was opened: its name is not looked up again.
  struct stat st;
  // With no descriptor, or when fstat fails, the defaults set above stand and the header is still
  // sent. On success the pipe's own times, mode and owner replace them, but its size is not used.
  if (pipeFd >= 0 && fstat(pipeFd, &st) == 0) {
    header.h_mtime = static_cast<uint64_t>(st.st_mtime);
    header.h_ctime = static_cast<uint64_t>(st.st_ctime);
    header.h_atime = static_cast<uint32_t>(st.st_atime);
    header.h_mode = st.st_mode;
    header.h_uid = st.st_uid;
    header.h_gid = st.st_gid;
  }
  // Converts in place, as source and target are the same struct. It has to follow the last field
  // assignment, since a field set afterwards would stay in host order.
  ConvertKXFileHeaderByteOrder(&header, &header);

  unsigned granted = 0;
  char* buffer = allocate(sizeof header, &granted, 0);
  if (!buffer || granted < sizeof header) {
    if (buffer) FreeBuffer();
    m_event.Error(tag, "[%s]: Failed to allocate buffer for writing to Helmsteader.  Terminating backup.", tag);
    return -1;
  }
  memcpy(buffer, &header, sizeof header);
  const int rc = WriteBuffer(PL_FS_HDR, sizeof header);
  if (rc != 0) {
    m_event.Error(tag, "Error - failed to write PL_FS_HDR buffer retCode=%d", rc);
    FreeBuffer();
    return -1;
  }

  // The GUIDs follow the header into the pipeline. If they fail, the header has already been
  // written, yet the -1 makes the caller skip the dump data.
  if (m_bIndexingV2Enabled) {
    CWuError sent = SendGUIDsToIndex(name);
    if (sent.IsError()) {
      m_event.Error(tag, "SendGUIDsToIndex module failed. Error [%s]", sent.AsString().c_str());
      return -1;
    }
  }
  return 0;
}

// Appends the file, parent and version GUIDs in that order and stops at the first that comes back
// empty. Entries added before the failure stay in the vector, and SendGUIDsToIndex makes use of
// them.
CWuError QuellonDb::GenerateGUIDsForDB(const std::string& name, std::vector<std::pair<int, std::string>>& guids) {
  const long long jobId = static_cast<long long>(EvDebug::getJobId());
  const uint64_t now = static_cast<uint64_t>(time(nullptr));
  std::string guid;

  GetObjectGuid(name, 1, '/', guid);
  if (guid.empty()) return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 774, "Unable to generate file GUID");
  guids.emplace_back(static_cast<int>(kFileGuidTag), guid);
  QX_LOG(3, jobId, "File GUID [%s]", guid.c_str());

  // Items are stored as "/" plus the database name, so each one has the root as its parent.
  GetObjectGuid("/", 1, '/', guid);
  if (guid.empty()) return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 774, "Unable to generate parent GUID");
  guids.emplace_back(static_cast<int>(kParentGuidTag), guid);
  QX_LOG(3, jobId, "Parent GUID [%s]", guid.c_str());

  // The time passed in is taken at this call, not from the header, so it can differ from the
  // pipe's times recorded there.
  GetVersionGuid(name, m_appGUID, now, now, 128, 0, 1, '/', guid, nullptr);
  if (guid.empty()) return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 774, "Unable to generate version GUID");
  guids.emplace_back(static_cast<int>(kVersionGuidTag), guid);
  QX_LOG(3, jobId, "Version GUID [%s]", guid.c_str());
  return CWuError::Success();
}

CWuError QuellonDb::SendGUIDsToIndex(const std::string& name) {
  std::vector<std::pair<int, std::string>> guids;
  CWuError made = GenerateGUIDsForDB(name, guids);
  // A generation error is logged but does not end the call. If just the version GUID failed, the
  // file and parent GUIDs are still sent; if the file GUID failed, the list is empty and the next
  // check returns the error.
  if (made.IsError())
    QX_LOG(-1, static_cast<long long>(EvDebug::getJobId()),
           "GenerateGUIDsForDB failed for database [%s]. Error string [%s]", name.c_str(), made.AsString().c_str());
  if (guids.empty()) return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 774, "File list is empty");

  // A GUID goes to the index as its text.
  IndexMetaDataHelper helper;
  // A first pass adds up the encoded lengths so that one buffer can hold all entries; the second
  // pass must encode the same tags and texts, or the total no longer matches.
  unsigned total = 0;
  for (const auto& entry : guids) total += helper.getEncodedLength(static_cast<unsigned>(entry.first), entry.second.c_str());
  if (total == 0) return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 31, "None of the ids were generated");

  unsigned granted = 0;
  char* buffer = AllocateBuffer(total, &granted);
  // fillBuffer is told the capacity is total, so a smaller grant cannot be accepted here.
  if (!buffer || granted < total) {
    if (buffer) FreeBuffer();
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 109, "AllocateBuffer returned no buffer");
  }
  unsigned used = 0;
  for (size_t i = 0; i < guids.size(); ++i) {
    // Marks whether another entry follows: three GUIDs give 1, 1 and 0.
    const unsigned more = i + 1 < guids.size() ? 1 : 0;
    if (helper.fillBuffer(static_cast<unsigned>(guids[i].first), guids[i].second.c_str(), buffer, total, used, more) !=
        0) {
      FreeBuffer();
      return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 774, "Enconding the File object id failed");
    }
  }
  // The length sent is what fillBuffer counted in used, not the size that was requested.
  if (WriteBuffer(PL_FS_INDEX_METADATA, used) != 0) {
    FreeBuffer();
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 109, "Failed to send file ids index metadata to the index");
  }
  return CWuError::Success();
}

char* QuellonDb::allocate(unsigned size, unsigned* granted, uint8_t flag) {
  *granted = 0;
  // Without an archive client the caller gets null and a grant of 0. Callers test both the pointer
  // and the grant, and give back a buffer whose grant is too small.
  if (!mArchive) return nullptr;
  AllocateBufArgs_t args;
  args.size = size;
  args.flag = flag;
  AllocateBufRet_t ret;
  char* buffer = mArchive->allocateBuffer(&args, &ret);
  if (buffer) *granted = ret.granted;
  return buffer;
}

char* QuellonDb::AllocateBuffer(unsigned size, unsigned* granted) { return allocate(size, granted, 1); }

// Takes no buffer pointer: the caller fills the memory from allocate first, then names its type
// and the bytes used. A failed write does not release the buffer, so callers follow it with
// FreeBuffer.
int QuellonDb::WriteBuffer(unsigned type, unsigned length) {
  if (!mArchive) return -1;
  endIfParentGone();
  WriteBufArgs_t args;
  args.type = type;
  args.size = length;
  const int rc = mArchive->writeBuffer(&args);
  if (rc != 0) QX_LOG(1, static_cast<long long>(EvDebug::getJobId()), "writeBuffer failed");
  return rc;
}

void QuellonDb::FreeBuffer() {
  if (mArchive) mArchive->freeBuffer();
}
