// Sending the current item's file header, the hard-link dedupe command that
// goes once before the first header of a process, the item's signature for
// deduplication, and the optional headers the host program adds.

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "CFileReader.h"
#include "HardLinkManager.h"
#include "KXFileHeader.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "itemstream/stream_support.h"
#include "qx/archive.h"
#include "qx/installation.h"
#include "qx/log.h"
#include "qx/strings.h"

namespace {

// The dedupe command goes once per process, before the first header; it is
// not repeated even when sending it failed.
bool m_bFirstHeaderOfProcess = true;

// Stored in host order by allocOptHeader and turned to big-endian by sendOptHeader just before the
// write.
const uint32_t kOptHeaderMagic = 0xABCD1234u;
// Magic at byte 0, type at 4, length at 8 and two 16-bit marks at 12. The caller's data starts at
// byte 16, so sizes shown to the caller leave these bytes out and sizes given to the pipeline
// include them.
const unsigned kOptHeaderPrefix = 16;

// 0 sent (or not needed), 2 the phase fails.
int sendDedupeCommand(MerrowFile& f) {
  // An item that does not send data or has no hard-link support leaves the flag set, so a later
  // item of the process can still send the command.
  if (!f.mSendData || !f.bHardLinkFeatureSupported || !m_bFirstHeaderOfProcess) return 0;
  m_bFirstHeaderOfProcess = false;
  QX_LOG(0, f.mJobId, "Allocate a command buffer=PL_FS_HARDLINK_DEDUPLICATION.");
  AllocateBufArgs_t args;
  args.size = 4;
  args.flag = 1;
  AllocateBufRet_t granted;
  // A null archive is folded into the allocation failure below, which makes the phase fail.
  char* buffer = f.mArchive != nullptr ? f.mArchive->allocateCmdBuffer(&args, &granted) : nullptr;
  if (buffer == nullptr) {
    QX_LOG(-1, f.mJobId, "Failed to allocate a command buffer.");
    SetStreamFailure(f, -1, "Failed to allocate a command buffer.");
    return 2;
  }
  // The payload is the number 1 in big-endian form, bytes 00 00 00 01, which fills the 4 bytes
  // asked for.
  const uint32_t one = htobe32(1);
  std::memcpy(buffer, &one, sizeof(one));
  WriteBufArgs_t write;
  write.type = PL_FS_HARDLINK_DEDUPLICATION;
  write.size = 4;
  if (f.mArchive->writeSyncBuffer(&write) != 0) {
    QX_LOG(-1, f.mJobId, "Failed to receive response for the PL_FS_HARDLINK_DEDUPLICATION buffer.");
    SetStreamFailure(f, -1, "Failed to receive response for the PL_FS_HARDLINK_DEDUPLICATION buffer.");
    f.mArchive->freeBuffer();
    return 2;
  }
  return 0;
}

// The item's signature for deduplication in turbo mode, else a clear.
void setItemSignature(MerrowFile& f) {
  if (f.mArchive == nullptr) return;
  const bool signed_ = !f.mPrivate->mIndexV2Enabled && f.mTurboMode && f.fTypeDirectory == 0 && !f.mBackupSCFiles;
  if (!signed_) {
    // The signature is kept by the archive rather than by the item, so an unsigned item has to
    // clear what an earlier item may have set.
    f.mArchive->SetFileSignatureData(nullptr, -1);
    return;
  }
  // For such a hard link the name is made from the stat data alone, so the path by which the file
  // was reached does not enter the signature.
  const bool phony = f.bHardLinkFeatureSupported && f.bHardLinkFeatureEnablePerFile && !f._hardLinkColEntry;
  const std::string name =
      phony ? HardLinkManager::GeneratePhonyFileNameUsingStat(f._statResults) : std::string(f.fileHeader.h_filename);
  // Name "/a/b", client "c1", ctime 100, mtime 90, inode 7, archive file 3 and offset 0 give
  // "/a/b_c1_100_90_7_3_0". The offset keeps headers of the same item at different offsets apart.
  const std::string signature = FXString::Format(
      "%s_%s_%llu_%llu_%llu_%lu_%llu", name.c_str(), QXPI_Focus::getFocusClientName(true),
      static_cast<unsigned long long>(f.fileHeader.h_ctime), static_cast<unsigned long long>(f.fileHeader.h_mtime),
      static_cast<unsigned long long>(f._statResults.st_ino), static_cast<unsigned long>(f.mCurrentAFileNumber),
      static_cast<unsigned long long>(f.fileHeader.h_offset));
  QX_LOG(4, f.mJobId, "Setting ItemLevel signature [%s].", signature.c_str());
  f.mArchive->SetFileSignatureData(signature.c_str(), static_cast<int>(signature.size()));
}

// Length of the header buffer: all of it, or through a pipelayer the fixed
// part and the name (never more than the whole header).
unsigned headerLength(MerrowFile& f) {
  if (f.mPipelayer == nullptr) return sizeof(KXFileHeader);
  uint32_t nameLength = 0;
  const char* sent = f.mPipelayer->GetCurrentTagDataPtr();
  // The tag data holds the name length in big-endian form. It is copied out byte by byte because a
  // char pointer promises no alignment for a 32-bit read.
  std::memcpy(&nameLength, sent + offsetof(KXFileHeader, h_namelen), sizeof(nameLength));
  // Added in 64 bits: a length such as 0xFFFFFFFF would wrap in 32 bits to a small sum and slip
  // under the limit below.
  const uint64_t length = kKXFileHeaderFixedPart + static_cast<uint64_t>(be32toh(nameLength));
  return static_cast<unsigned>(std::min<uint64_t>(length, sizeof(KXFileHeader)));
}

}  // namespace

// Returns 0 or 2. With mSendData off it still converts the header and sets or clears the
// signature, then stops before asking for a buffer.
int MerrowFile::SendHeader(FILE*) {
  if (sendDedupeCommand(*this) != 0) return 2;
  QX_LOG(2, mJobId, "++++++HLDEBUG BACKUP Send Header kxfileheader %s", fileHeader.h_filename);
  StreamProbe(*this, 13, "BeforeConvertHeader");
  // Has to run before the copy into the buffer, which takes mNetFileHeader. The signature and the
  // log lines keep reading the host-order fileHeader.
  ConvertKXFileHeaderToNetOrder(&fileHeader, &mNetFileHeader);
  setItemSignature(*this);
  if (!mSendData) return 0;

  StreamProbe(*this, 14, "AllocateBufferForHeader");
  mCounters.StartPerfCounter(debug_strings[PC_NETWORK_BUFFER_ALLOC], PC_NETWORK_BUFFER_ALLOC);
  unsigned granted = 0;
  char* buffer = AllocateQXArchiveBuffer(sizeof(KXFileHeader), &granted, false);
  mCounters.StopPerfCounter(debug_strings[PC_NETWORK_BUFFER_ALLOC], PC_NETWORK_BUFFER_ALLOC, 0);
  // A grant smaller than the struct is given back and counts as a failure, because the copy below
  // writes the whole struct even when fewer bytes are sent.
  if (buffer == nullptr || granted < sizeof(KXFileHeader)) {
    if (buffer != nullptr) FreeQXArchiveBuffer();
    QX_LOG(-1, mJobId, "unable to allocate buffer");
    SetStreamFailure(*this, -1, "unable to allocate buffer");
    return 2;
  }
  StreamProbe(*this, 15, "HeaderMemCpy");
  std::memcpy(buffer, &mNetFileHeader, sizeof(KXFileHeader));
  QX_LOG(2, mJobId, "Sending header for [%s] isNotCountable [%d]", fileHeader.h_filename,
         (fileHeader.h_portable_flags & 0x200) != 0 ? 1 : 0);
  const unsigned length = headerLength(*this);

  StreamProbe(*this, 16, "HeaderWriteBuffer");
  mCounters.StartPerfCounter(debug_strings[PC_NETWORK_WRITE_BUFFER], PC_NETWORK_WRITE_BUFFER);
  mCounters.StartPerfCounter(debug_strings[PC_NETWORK_WRITE], PC_NETWORK_WRITE);
  const int rc = WriteQXArchiveBuffer(PL_FS_HDR, length, nullptr);
  mCounters.StopPerfCounter(debug_strings[PC_NETWORK_WRITE_BUFFER], PC_NETWORK_WRITE_BUFFER, 0);
  mCounters.StopPerfCounter(debug_strings[PC_NETWORK_WRITE], PC_NETWORK_WRITE, sizeof(KXFileHeader));
  if (rc != 0) {
    QX_LOG(-1, mJobId, "failed to send pipeline buffer for [%s]: %s", printName().c_str(),
           pipelineFailureCause().c_str());
    SetStreamFailure(*this, -1, "pipeline error during send buffer %d", rc);
    // The buffer is returned here because the write did not succeed; m_headerSent is left as it
    // was.
    FreeQXArchiveBuffer();
    mFileReader->closeFile();
    return 2;
  }
  // Set after a successful write and not on the early return for mSendData off.
  m_headerSent = true;
  return 0;
}

// ---- Optional headers ----

char* MerrowFile::allocOptHeader(unsigned type, unsigned* size) {
  // `size` works both ways: the data bytes wanted go in and the data bytes available come out.
  // Asking for 100 requests 116, and a grant of 128 returns 112. The caller fills the returned
  // area and then calls sendOptHeader, which finds the buffer through mOptHeader.
  if (size == nullptr) return nullptr;
  // Saturates instead of wrapping: UINT32_MAX - 5 plus 16 would otherwise become a request for 10
  // bytes.
  const unsigned wanted = *size > UINT32_MAX - kOptHeaderPrefix ? UINT32_MAX : *size + kOptHeaderPrefix;
  unsigned granted = 0;
  char* buffer = AllocateQXArchiveBuffer(wanted, &granted, false);
  // A grant below the request is accepted as long as the prefix fits, so the caller must obey the
  // returned size.
  if (buffer == nullptr || granted < kOptHeaderPrefix) {
    if (buffer != nullptr) FreeQXArchiveBuffer();
    QX_LOG(0, mJobId, "null buffer returned from allocate");
    return nullptr;
  }
  mOptHeader = buffer;
  mOptHeaderSize = granted - kOptHeaderPrefix;
  const uint32_t prefix[2] = {kOptHeaderMagic, type};
  const uint16_t marks[2] = {1, 2};
  std::memcpy(buffer, prefix, sizeof(prefix));
  // The length stays 0 until sendOptHeader learns how much the caller used.
  std::memset(buffer + 8, 0, 4);
  std::memcpy(buffer + 12, marks, sizeof(marks));
  *size = mOptHeaderSize;
  return buffer + kOptHeaderPrefix;
}

// `length` counts the caller's data without the prefix. Once a header is pending, each way out
// clears mOptHeader, so a second call without a new allocOptHeader returns false.
bool MerrowFile::sendOptHeader(unsigned length) {
  if (mOptHeader == nullptr) {
    QX_LOG(0, mJobId, "sendOptHeader called with no header");
    return false;
  }
  char* buffer = static_cast<char*>(mOptHeader);
  if (length > mOptHeaderSize) {
    QX_LOG(-1, mJobId, "optional header of %u bytes does not fit its buffer of %u bytes", length, mOptHeaderSize);
    FreeQXArchiveBuffer();
    mOptHeader = nullptr;
    return false;
  }
  // The prefix as it leaves: magic, type and length big-endian; the two
  // 16-bit marks end up 0 (the low half of their 32-bit network form).
  uint32_t words[2];
  std::memcpy(words, buffer, sizeof(words));
  const uint32_t wire[3] = {htobe32(words[0]), htobe32(words[1]), htobe32(length)};
  std::memcpy(buffer, wire, sizeof(wire));
  uint16_t marks[2];
  std::memcpy(marks, buffer + 12, sizeof(marks));
  // On a little-endian host mark 1 becomes 0x01000000 and its low 16 bits are 0; mark 2 goes the
  // same way.
  for (uint16_t& mark : marks) mark = static_cast<uint16_t>(htobe32(mark) & 0xFFFFu);
  std::memcpy(buffer + 12, marks, sizeof(marks));
  if (mSendData) {
    // The sum cannot overflow or pass the grant, since length was checked against the grant less
    // these 16 bytes.
    const int rc = WriteQXArchiveBuffer(PL_FS_OPT_HDR, length + kOptHeaderPrefix, nullptr);
    if (rc != 0) {
      QX_LOG(-1, mJobId, "failed to send pipeline buffer for [%s]: %s", printName().c_str(),
             pipelineFailureCause().c_str());
      setFailureReason(-1, "pipeline error during send buffer %d", rc);
      FreeQXArchiveBuffer();
      mOptHeader = nullptr;
      return false;
    }
  }
  mOptHeader = nullptr;
  return true;
}

// Sends the text with its terminator and without the 16-byte prefix: "abc" takes 4 bytes, and a
// null pointer goes as an empty string of 1 byte. mOptHeader is not involved.
bool MerrowFile::sendOptHeader4(char* text) {
  const std::string value = text != nullptr ? text : "";
  const unsigned length = static_cast<unsigned>(value.size() + 1);
  unsigned granted = 0;
  char* buffer = AllocateQXArchiveBuffer(length, &granted, false);
  if (buffer == nullptr || granted < length) {
    if (buffer != nullptr) FreeQXArchiveBuffer();
    QX_LOG(0, mJobId, "Null buffer returned from allocate");
    return false;
  }
  std::memcpy(buffer, value.c_str(), length);
  const int rc = WriteQXArchiveBuffer(PL_FS_OPT_HDR4, length, nullptr);
  if (rc != 0) {
    setFailureReason(-1, "pipeline error during send buffer %d", rc);
    QX_LOG(-1, mJobId, "Error - failed to write PL_FS_OPT_HDR4 buffer retCode=%d", rc);
    FreeQXArchiveBuffer();
    return false;
  }
  return true;
}
