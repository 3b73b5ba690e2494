// The metadata encoder: text entries and message entries in the binary form
// documented in qx/index.h.
#include <cstring>
#include <ctime>

#include "qx/index.h"
#include "qx/platform.h"

namespace {

// Writes the header and, right behind it, the bytes without a terminator; the header's last field
// carries their count. Nothing is checked here: the caller must have made sure that sizeof(header)
// + bytes.size() fits at the address. Copying with memcpy lets an entry start at an unaligned
// offset.
void putEntry(char* at, uint32_t magic, uint32_t id, uint32_t more, const std::string& bytes) {
  qx::QxMetaEntryHeader_t head = {magic, id, more, static_cast<uint32_t>(bytes.size())};
  memcpy(at, &head, sizeof(head));
  if (!bytes.empty()) memcpy(at + sizeof(head), bytes.data(), bytes.size());
}

// Largest entry the 32-bit lengths of the interface can describe.
constexpr size_t kMaxEntry = 0xFFFFFFFFu - sizeof(qx::QxMetaEntryHeader_t);

}  // namespace

unsigned IndexMetaDataHelper::getEncodedLength(unsigned /*id*/, const void* value) {
  // 0 can only mean failure, since even an empty text encodes to a whole header.
  if (!value || qx::knob::countedRefuses("IndexMetaDataHelper::getEncodedLength")) return 0;
  size_t n = strlen(static_cast<const char*>(value));
  if (n > kMaxEntry) return 0;
  return static_cast<unsigned>(sizeof(qx::QxMetaEntryHeader_t) + n);
}

int IndexMetaDataHelper::fillBuffer(unsigned id, const void* value, void* buffer, unsigned length,
                                    unsigned& offset, unsigned more) {
  if (!value || !buffer) return -1;
  if (qx::knob::countedRefuses("IndexMetaDataHelper::fillBuffer")) return -1;
  std::string text(static_cast<const char*>(value));
  size_t need = sizeof(qx::QxMetaEntryHeader_t) + text.size();
  // The offset is tested first because the subtraction is unsigned: length 8 and offset 10 would
  // give 4294967294 and let the write through. On -2 both the buffer and the offset are left as
  // they were.
  if (offset > length || need > length - offset) return -2;
  putEntry(static_cast<char*>(buffer) + offset, qx::QX_META_TEXT_MAGIC, id, more, text);
  // Moves past the entry, so that the next call appends behind it. The sum cannot wrap, as it is
  // at most length.
  offset += static_cast<unsigned>(need);
  return 0;
}

int IndexMetaDataHelper::getEncodedLength(const CNMessageBase* message, unsigned& length) {
  if (!message || qx::knob::countedRefuses("IndexMetaDataHelper::getEncodedLength")) return -1;
  if (qx::knob::countedRefuses("IndexMetaDataHelper::emptyEncoding")) {
    // This knob gives a successful call with length 0, unlike the refusal above, which returns -1
    // and leaves the length alone.
    length = 0;
    return 0;
  }
  // The message is serialized here only to be measured and once more in fillBuffer, so the length
  // holds only while the message stays unchanged.
  size_t n = message->serialize().size();
  if (n > kMaxEntry) return -1;
  length = static_cast<unsigned>(sizeof(qx::QxMetaEntryHeader_t) + n);
  return 0;
}

int IndexMetaDataHelper::fillBuffer(const CNMessageBase* message, void* buffer, unsigned size,
                                    unsigned& used) {
  if (!message || !buffer) return -1;
  if (qx::knob::countedRefuses("IndexMetaDataHelper::fillBuffer")) return -1;
  std::string text = message->serialize();
  size_t need = sizeof(qx::QxMetaEntryHeader_t) + text.size();
  // Unlike the text form, this one writes at the start of the buffer, and size is its whole
  // capacity.
  if (need > size) return -2;
  putEntry(static_cast<char*>(buffer), qx::QX_META_MESSAGE_MAGIC, 0, 0, text);
  used = static_cast<unsigned>(need);
  return 0;
}

std::string IndexMetaDataHelper::encodeData(unsigned metaType, const void* value) {
  if (!value || qx::knob::countedRefuses("IndexMetaDataHelper::encodeData")) return std::string();
  switch (metaType) {
    case 0x5AB6128Cu:  // INDEXINGDATA_OBJ_BACKUP_TYPE
    case 0x6DF1D348u: {  // INDEXINGDATA_HBASE_FILE_TYPE
      int32_t v;
      // Reads exactly four bytes, which need not be aligned.
      memcpy(&v, value, sizeof(v));
      return std::to_string(v);
    }
    case 0x4F5C5DC0u:  // INDEXINGDATA_FILE_CHANGE_TIME
    case 0x686B2036u:  // INDEXINGDATA_BACKUP_TIME
    case 0xD67868CFu:  // ARCHIVAL_TIME
    case 0x62ACF3B1u:  // Salesforce object record counters
    case 0x6A54FDF0u:
    case 0x226F2BF5u:
    case 0x7FEAF224u:
    case 0x4A1F332Eu:  // Salesforce file record values
    case 0x776B6058u:
    case 0x3AA34A29u: {
      int64_t v;
      // These types are read as eight bytes, so the value must point to at least that many.
      memcpy(&v, value, sizeof(v));
      return std::to_string(v);
    }
    default:
      // An unlisted type gives the same empty string as a null value or a refusal.
      return std::string();
  }
}

int64_t IndexMetaDataHelper::getCurTime() { return static_cast<int64_t>(time(nullptr)); }
