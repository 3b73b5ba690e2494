// Items of an archive file, regrouped from the buffers each process wrote.

#include "qx/archive_items.h"

#include <endian.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace qx {

namespace {

uint32_t be32At(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  if (at + sizeof v <= bytes.size()) memcpy(&v, bytes.data() + at, sizeof v);
  return be32toh(v);
}

uint64_t be64At(const std::string& bytes, size_t at) {
  uint64_t v = 0;
  if (at + sizeof v <= bytes.size()) memcpy(&v, bytes.data() + at, sizeof v);
  return be64toh(v);
}

// Fills the item's fields from its header; false when the header is too short
// to hold the name it announces.
bool decodeHeader(const std::string& header, ArchiveItem& item) {
  const uint32_t nameLength = be32At(header, kItemHeaderNameLen);
  if (header.size() < kItemHeaderName || nameLength > kItemHeaderNameSize ||
      header.size() < kItemHeaderName + nameLength || header.size() > kItemHeaderSize)
    return false;
  item.header = header;
  const std::string field = header.substr(kItemHeaderName, nameLength);
  item.name = field.substr(0, field.find('\0'));
  item.nlink = be32At(header, kItemHeaderNlink);
  item.mode = be64At(header, kItemHeaderMode);
  item.uid = be64At(header, kItemHeaderUid);
  item.gid = be64At(header, kItemHeaderGid);
  item.size = be64At(header, kItemHeaderSizeField);
  item.mtime = be64At(header, kItemHeaderMtime);
  item.ctime = be64At(header, kItemHeaderCtime);
  item.flags = be32At(header, kItemHeaderFlags);
  item.atime = be32At(header, kItemHeaderAtime);
  return true;
}

// The item stream of one process.
class ItemStream {
 public:
  ItemStream(std::vector<ArchiveItem>& items, std::vector<std::string>& problems, uint32_t pid)
      : m_items(items), m_problems(problems), m_pid(pid) {}

  void take(uint32_t type, const std::string& payload) {
    switch (type) {
      case kItemHardLinkDedupe: return;
      case kItemHeader: return startItem(payload);
      case kItemEnd:
      case kItemEndFailed: return endItem(type, payload);
      default: break;
    }
    ArchiveItem* item = open(type);
    if (item == nullptr) return;
    if (type == kItemData) {
      item->data += payload;
    } else if (type == kItemHole) {
      if (payload.size() != 4) return problem("hole record of " + std::to_string(payload.size()) + " bytes");
      const uint32_t length = be32At(payload, 0);
      item->holes.emplace_back(item->data.size(), length);
      item->data.append(length, '\0');
    } else {
      item->extras.emplace_back(type, payload);
    }
  }

  // Ends the stream: an item still open is a header-only view item or
  // damage.
  void finish() { close(nullptr); }

 private:
  void startItem(const std::string& header) {
    ArchiveItem item;
    item.pid = m_pid;
    const bool decoded = decodeHeader(header, item);
    close(decoded ? &item : nullptr);
    if (!decoded) return problem("malformed file header of " + std::to_string(header.size()) + " bytes");
    m_items.push_back(item);
    m_open = static_cast<int>(m_items.size()) - 1;
  }

  // Closes the open item without an end record, before `next` (null at the
  // end of the stream or before a malformed header).
  void close(const ArchiveItem* next) {
    if (m_open < 0) return;
    ArchiveItem& item = m_items[m_open];
    if (isHeaderOnly(item, next))
      item.headerOnly = true;
    else
      problem("item " + item.name + " has no end record");
    m_open = -1;
  }

  static bool underViewRoot(const std::string& name) {
    const size_t rootLength = sizeof(kItemViewRoot) - 1;
    return name.compare(0, rootLength, kItemViewRoot) == 0 &&
           (name.size() == rootLength || name[rootLength] == '/');
  }

  static bool isHeaderOnly(const ArchiveItem& item, const ArchiveItem* next) {
    if (!item.extras.empty() || !item.data.empty() || !item.holes.empty()) return false;
    if ((item.mode & S_IFMT) != S_IFDIR) return false;
    if (underViewRoot(item.name)) return true;
    return item.name == "/" && next != nullptr && next->name == kItemViewRoot;
  }

  void endItem(uint32_t type, const std::string& payload) {
    ArchiveItem* item = open(type);
    if (item == nullptr) return;
    item->endType = type;
    item->endText = payload.substr(0, payload.find('\0'));
    m_open = -1;
  }

  ArchiveItem* open(uint32_t type) {
    if (m_open >= 0) return &m_items[m_open];
    char text[64];
    snprintf(text, sizeof text, "buffer of type 0x%X outside an item", type);
    problem(text);
    return nullptr;
  }

  void problem(const std::string& text) { m_problems.push_back("pid " + std::to_string(m_pid) + ": " + text); }

  std::vector<ArchiveItem>& m_items;
  std::vector<std::string>& m_problems;
  uint32_t m_pid;
  int m_open = -1;  // index of the item being read, -1 between items
};

}  // namespace

std::vector<ArchiveItem> readArchiveItems(const std::vector<QxFrame>& frames, std::vector<std::string>* problems) {
  std::vector<ArchiveItem> items;
  std::vector<std::string> found;
  std::map<uint32_t, ItemStream> streams;
  for (const QxFrame& frame : frames) {
    if (frame.header.kind != QX_FRAME_BUFFER) continue;
    const uint32_t pid = frame.header.pid;
    auto at = streams.find(pid);
    if (at == streams.end()) at = streams.emplace(pid, ItemStream(items, found, pid)).first;
    at->second.take(frame.header.type, frame.payload);
  }
  for (auto& stream : streams) stream.second.finish();
  if (problems != nullptr) *problems = found;
  return items;
}

const char* itemBufferTypeName(uint32_t type) {
  switch (type) {
    case kItemData: return "data";
    case kItemHeader: return "file header";
    case kItemOptionalHeader: return "optional header";
    case kItemEnd: return "end of file";
    case kItemEndFailed: return "end of failed file";
    case kItemMetadata: return "metadata";
    case kItemObjectMetadata: return "object-server metadata";
    case kItemHole: return "hole";
    case kItemOptionalHeader4: return "optional header 4";
    case kItemHardLinkDedupe: return "hard-link command";
    default: return "";
  }
}

}  // namespace qx
