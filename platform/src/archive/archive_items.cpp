// Items of an archive file, regrouped from the buffers each process wrote.

#include "qx/archive_items.h"

#include <endian.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "qx/index.h"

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

// Checks a header as the writers send it and fills the item's fields from
// it. "" when it is sound, else what is wrong with it.
std::string decodeHeader(const std::string& header, ArchiveItem& item) {
  if (header.size() < kItemHeaderName) return "shorter than its fixed part";
  const uint32_t version = be32At(header, kItemHeaderVersion);
  const uint32_t magic = be32At(header, kItemHeaderMagic);
  const uint32_t nameLength = be32At(header, kItemHeaderNameLen);
  if (version != kItemHeaderVersionValue) return "version " + std::to_string(version);
  if (magic != kItemHeaderMagicValue) {
    char text[32];
    snprintf(text, sizeof text, "magic 0x%X", magic);
    return text;
  }
  if (nameLength > kItemHeaderNameSize) return "name length " + std::to_string(nameLength);
  const size_t shortForm = std::min(kItemHeaderShortFixed + nameLength, kItemHeaderSize);
  if (header.size() != kItemHeaderSize && header.size() != shortForm)
    return "length for a name length of " + std::to_string(nameLength);
  // h_namelen counts the name with its NUL (per-file writer) or without it
  // (volume and browse-view writers); the name must fill it either way.
  const char* name = header.data() + kItemHeaderName;
  const size_t nameBytes = std::min<size_t>(nameLength, header.size() - kItemHeaderName);
  const size_t length = strnlen(name, std::min(header.size() - kItemHeaderName, kItemHeaderNameSize));
  if (length != nameLength && length + 1 != nameLength)
    return "name of " + std::to_string(length) + " bytes for a name length of " + std::to_string(nameLength);
  item.header = header;
  item.name.assign(name, std::min(length, nameBytes));
  item.nlink = be32At(header, kItemHeaderNlink);
  item.mode = be64At(header, kItemHeaderMode);
  item.uid = be64At(header, kItemHeaderUid);
  item.gid = be64At(header, kItemHeaderGid);
  item.platformFlags = be64At(header, kItemHeaderPlatformFlags);
  item.size = be64At(header, kItemHeaderSizeField);
  item.mtime = be64At(header, kItemHeaderMtime);
  item.ctime = be64At(header, kItemHeaderCtime);
  item.flags = be32At(header, kItemHeaderFlags);
  item.atime = be32At(header, kItemHeaderAtime);
  item.portableFlags = be32At(header, kItemHeaderPortableFlags);
  return std::string();
}

// Makes `item` a new one, keeping the room its texts took: the items of a
// reading take no new memory once the first few are read.
void renew(ArchiveItem& item) {
  std::string header = std::move(item.header), name = std::move(item.name), data = std::move(item.data),
              endText = std::move(item.endText);
  item = ArchiveItem();
  header.clear();
  name.clear();
  data.clear();
  endText.clear();
  item.header = std::move(header);
  item.name = std::move(name);
  item.data = std::move(data);
  item.endText = std::move(endText);
}

// The item stream of one process.
struct ProcessStream {
  bool open = false;      // an item is being read
  bool damaged = false;   // its header was malformed: its records are passed over
  bool sawHeader = false;
  bool sawCommand = false;
  bool bare = false;      // nothing has followed the open item's header yet
  ArchiveItem item;
};

// True when `name` is the view root or lies below it.
bool underViewRoot(const std::string& name) {
  const size_t rootLength = sizeof(kItemViewRoot) - 1;
  return name.compare(0, rootLength, kItemViewRoot) == 0 && (name.size() == rootLength || name[rootLength] == '/');
}

// Whether an item left without its end record is a header-only view item:
// a bare directory header at or below the view root, or "/" directly
// followed by the view root's header (`next`, null at the end of the records
// or before a malformed header).
bool isHeaderOnly(const ProcessStream& s, const ArchiveItem* next) {
  if (!s.bare || (s.item.mode & S_IFMT) != S_IFDIR) return false;
  if (underViewRoot(s.item.name)) return true;
  return s.item.name == "/" && next != nullptr && next->name == kItemViewRoot;
}

// What is wrong with the contents of an item that ended, against its
// header (qx/archive_items.h); "" when nothing is or the item is not held to
// its header.
std::string contentsAgainstHeader(const ArchiveItem& item) {
  if ((item.platformFlags & kItemPerFileWriter) == 0 || item.endType != kItemEnd) return std::string();
  const bool stub = (item.platformFlags & kItemStub) != 0 ||
                    (item.portableFlags & (kItemPortableStub | kItemPortableStubWithGuid)) != 0;
  if (stub) return std::string();
  const bool mayBeEmpty = item.hardLinked() || (item.platformFlags & (kItemPseudo | kItemHiddenInBrowse)) != 0 ||
                          (item.portableFlags & (kItemPortableNotCountable | kItemPortableNewHardLinkGroup)) != 0;
  uint64_t announced;
  switch (item.mode & S_IFMT) {
    case S_IFREG: announced = item.size; break;
    case S_IFLNK: announced = item.size == 0 ? 0 : item.size + 1; break;  // the target and its NUL
    case S_IFDIR: announced = 0; break;
    default: return std::string();  // devices and pipes: read to their end
  }
  if (item.contentSize != announced && !(mayBeEmpty && item.contentSize == 0))
    return "item " + item.name + " has " + std::to_string(item.contentSize) + " bytes of data and holes, its header " +
           (S_ISDIR(item.mode) ? std::string("announces a directory") : "a size of " + std::to_string(item.size));
  if (!S_ISLNK(item.mode) || item.dataBytes == 0 || item.data.size() != item.dataBytes || item.endText.empty() ||
      item.hardLinked())
    return std::string();
  if (item.data != item.endText + '\0')
    return "link " + item.name + " has the target '" + item.data.substr(0, item.data.find('\0')) +
           "' in its data and '" + item.endText + "' in its end record";
  return std::string();
}

}  // namespace

bool ArchiveItem::hardLinked() const {
  return (platformFlags & kItemHardLinkMember) != 0 || (portableFlags & kItemPortablePhonyName) != 0;
}

std::string ArchiveItem::contents() const {
  std::string out;
  out.reserve(static_cast<size_t>(contentSize));
  size_t taken = 0;  // bytes of `data` placed so far
  for (const auto& hole : holes) {
    const size_t before = static_cast<size_t>(hole.first) - out.size();
    out.append(data, taken, before);
    taken += before;
    out.append(static_cast<size_t>(hole.second), '\0');
  }
  out.append(data, taken, std::string::npos);
  return out;
}

std::string ArchiveItem::path() const {
  if ((portableFlags & kItemLongPathFlag) == 0) return name;
  for (const auto& extra : extras) {
    if (extra.first != kItemMetadata) continue;
    const std::string& meta = extra.second;
    for (size_t at = 0; at + sizeof(QxMetaEntryHeader_t) <= meta.size();) {
      QxMetaEntryHeader_t head;
      memcpy(&head, meta.data() + at, sizeof head);
      at += sizeof head;
      if (head.length > meta.size() - at) break;
      if (head.magic == QX_META_TEXT_MAGIC && head.id == kItemMetaRealPath) return meta.substr(at, head.length);
      at += head.length;
    }
  }
  return name;
}

uint64_t ArchiveItem::holeBytes() const {
  uint64_t total = 0;
  for (const auto& hole : holes) total += hole.second;
  return total;
}

struct ArchiveItemReader::Impl {
  std::function<void(ArchiveItem&)> onItem;
  bool keepData = true;
  ArchiveItemReader::ContentsSink onContents;
  uint64_t nextIndex = 0;
  uint64_t records = 0;  // records given to take()
  std::map<uint32_t, ProcessStream> streams;
  ArchiveItem spare;  // the next header is read into it
  std::vector<std::string> problems;
  std::vector<bool> cutShort;  // for each problem: an item left without its end record

  void problem(uint32_t pid, const std::string& text, bool itemCutShort = false) {
    problems.push_back("pid " + std::to_string(pid) + ": " + text);
    cutShort.push_back(itemCutShort);
  }

  // Hands the open item of a process out; a damaged one is only dropped.
  // An item cut short (`unfinished`, before the header `next` or, with null,
  // at the end or before a malformed header) is a header-only view item or
  // is reported as having no end record.
  void close(uint32_t pid, ProcessStream& s, bool unfinished, const ArchiveItem* next = nullptr) {
    if (!s.open) return;
    s.open = false;
    if (s.damaged) {
      s.damaged = false;
      return;
    }
    if (unfinished && isHeaderOnly(s, next))
      s.item.headerOnly = true;
    else if (unfinished)
      problem(pid, "item " + s.item.name + " has no end record", true);
    const std::string wrong = contentsAgainstHeader(s.item);
    if (!wrong.empty()) problem(pid, wrong);
    onItem(s.item);
    renew(s.item);
  }

  // The payload of a data record is kept for a symbolic link, up to
  // kItemLinkDataKept bytes, when the reader keeps no data.
  bool keepsLinkData(const ProcessStream& s, uint64_t more) const {
    return s.open && !s.damaged && S_ISLNK(s.item.mode) && s.item.dataBytes <= kItemLinkDataKept &&
           more <= kItemLinkDataKept - s.item.dataBytes && s.item.data.size() == s.item.dataBytes;
  }

  bool wants(const QxFrameHeader_t& h) const {
    if (keepData || onContents || h.kind != QX_FRAME_BUFFER || h.type != kItemData) return true;
    const auto stream = streams.find(h.pid);
    return stream != streams.end() && keepsLinkData(stream->second, h.length);
  }

  void take(const QxFrame& frame) {
    ++records;
    if (frame.header.kind != QX_FRAME_BUFFER) return;
    const uint32_t pid = frame.header.pid;
    const uint32_t type = frame.header.type;
    ProcessStream& s = streams[pid];
    switch (type) {
      case kItemHardLinkDedupe: return command(pid, s, frame.payload);
      case kItemHeader: return header(pid, s, frame.payload);
      default: break;
    }
    if (!s.open) {
      char text[64];
      snprintf(text, sizeof text, "buffer of type 0x%X outside an item", type);
      return problem(pid, text);
    }
    if (s.damaged) {
      if (type == kItemEnd || type == kItemEndFailed) s.open = s.damaged = false;
      return;
    }
    ArchiveItem& item = s.item;
    s.bare = false;
    switch (type) {
      case kItemEnd:
      case kItemEndFailed:
        item.endType = type;
        item.endText.assign(frame.payload, 0, frame.payload.find('\0'));
        return close(pid, s, false);
      case kItemData:
        // Counted by the record's length: a reader that keeps no data may
        // pass data payloads over unread (FrameReader::next).
        if (keepData || (keepsLinkData(s, frame.header.length) && frame.payload.size() == frame.header.length))
          item.data += frame.payload;
        if (onContents) onContents(item, item.contentSize, frame.payload.data(), frame.payload.size());
        item.dataBytes += frame.header.length;
        item.contentSize += frame.header.length;
        return;
      case kItemHole:
        return hole(pid, item, frame.payload);
      default:
        item.extras.emplace_back(type, frame.payload);
        return;
    }
  }

  void command(uint32_t pid, ProcessStream& s, const std::string& payload) {
    s.bare = false;
    if (s.sawCommand)
      problem(pid, "hard-link command sent again");
    else if (s.sawHeader)
      problem(pid, "hard-link command after the process's first header");
    else if (payload.size() != 4 || be32At(payload, 0) != 1)
      problem(pid, "hard-link command of " + std::to_string(payload.size()) + " bytes, not the value 1");
    s.sawCommand = true;
  }

  void header(uint32_t pid, ProcessStream& s, const std::string& payload) {
    ArchiveItem& next = spare;
    renew(next);
    next.pid = pid;
    const std::string wrong = decodeHeader(payload, next);
    close(pid, s, true, wrong.empty() ? &next : nullptr);
    s.sawHeader = true;
    s.open = true;
    s.bare = true;
    std::swap(s.item, next);
    if (!wrong.empty()) {
      problem(pid, "malformed file header of " + std::to_string(payload.size()) + " bytes: " + wrong);
      s.damaged = true;
      return;
    }
    s.item.index = nextIndex++;
    s.item.record = records - 1;
  }

  void hole(uint32_t pid, ArchiveItem& item, const std::string& payload) {
    if (payload.size() != 4) return problem(pid, "hole record of " + std::to_string(payload.size()) + " bytes");
    const uint64_t length = be32At(payload, 0);
    if (onContents && length != 0) onContents(item, item.contentSize, nullptr, length);
    if (!item.holes.empty() && item.holes.back().first + item.holes.back().second == item.contentSize)
      item.holes.back().second += length;
    else
      item.holes.emplace_back(item.contentSize, length);
    item.contentSize += length;
  }
};

ArchiveItemReader::ArchiveItemReader(std::function<void(ArchiveItem&)> onItem, bool keepData) : m_impl(new Impl) {
  m_impl->onItem = std::move(onItem);
  m_impl->keepData = keepData;
}

ArchiveItemReader::~ArchiveItemReader() { delete m_impl; }

void ArchiveItemReader::take(const QxFrame& frame) { m_impl->take(frame); }

void ArchiveItemReader::setContentsSink(ContentsSink onContents) { m_impl->onContents = std::move(onContents); }

bool ArchiveItemReader::wants(const QxFrameHeader_t& header) const { return m_impl->wants(header); }

void ArchiveItemReader::finish() {
  for (auto& stream : m_impl->streams) m_impl->close(stream.first, stream.second, true);
}

const std::vector<std::string>& ArchiveItemReader::problems() const { return m_impl->problems; }

std::vector<std::string> ArchiveItemReader::damage() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < m_impl->problems.size(); ++i)
    if (!m_impl->cutShort[i]) out.push_back(m_impl->problems[i]);
  return out;
}

std::vector<std::string> ArchiveItemReader::cutShort() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < m_impl->problems.size(); ++i)
    if (m_impl->cutShort[i]) out.push_back(m_impl->problems[i]);
  return out;
}

std::vector<ArchiveItem> readArchiveItems(const std::vector<QxFrame>& frames, std::vector<std::string>* problems) {
  std::vector<ArchiveItem> items;
  ArchiveItemReader reader([&items](ArchiveItem& item) { items.push_back(std::move(item)); });
  for (const QxFrame& frame : frames) reader.take(frame);
  reader.finish();
  std::stable_sort(items.begin(), items.end(),
                   [](const ArchiveItem& a, const ArchiveItem& b) { return a.index < b.index; });
  if (problems != nullptr) *problems = reader.problems();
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
