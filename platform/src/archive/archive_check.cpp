// Whether an archive file is whole for what its catalog line says of it.

#include "qx/archive_check.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "archive_internal.h"
#include "qx/files.h"
#include "qx/archive_items.h"
#include "qx/archive_writer_lock.h"
#include "qx/index.h"
#include "qx/read_stream.h"

namespace qx {

bool processRuns(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  // "pid (name) S ...": the state follows the last parenthesis.
  qx::ReadStream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

namespace {

// Whether the format defines the record: asked of every record read, so it
// builds no text.
bool definedRecord(const QxFrameHeader_t& h, bool inArchiveFile) {
  switch (h.kind) {
    case QX_FRAME_BUFFER: return *itemBufferTypeName(h.type) != '\0';
    case QX_FRAME_CONTROL: return *controlCodeName(h.type) != '\0';
    case QX_FRAME_VIOLATION: return true;
    case QX_FRAME_INDEX:
      return !inArchiveFile && ((h.type >= QX_IDX_INITIALIZE && h.type <= QX_IDX_BROWSE_PATHS) ||
                                (h.type >= QX_IDX_DIRCHANGE_SEND && h.type <= QX_IDX_DIRCHANGE_EXTENDED));
    default: return false;
  }
}

// "" when the record is one the format defines; else what it is.
std::string undefinedRecord(const QxFrameHeader_t& h, uint64_t number, bool inArchiveFile) {
  if (definedRecord(h, inArchiveFile)) return std::string();
  const std::string record = "record " + std::to_string(number);
  char type[16];
  snprintf(type, sizeof type, "0x%X", h.type);
  switch (h.kind) {
    case QX_FRAME_BUFFER:
      if (*itemBufferTypeName(h.type) != '\0') return std::string();
      return record + " is a buffer of type " + type + ", which no item stream holds";
    case QX_FRAME_CONTROL:
      if (*controlCodeName(h.type) != '\0') return std::string();
      return record + " is a control record of code " + std::to_string(h.type) + ", which is no control code";
    case QX_FRAME_VIOLATION:
      return std::string();  // its type is that of the buffer misused, whatever it was
    case QX_FRAME_INDEX:
      if (inArchiveFile) return record + " is an index record, which no archive file holds";
      if ((h.type >= QX_IDX_INITIALIZE && h.type <= QX_IDX_BROWSE_PATHS) ||
          (h.type >= QX_IDX_DIRCHANGE_SEND && h.type <= QX_IDX_DIRCHANGE_EXTENDED))
        return std::string();
      return record + " is an index record of type " + std::to_string(h.type) + ", which is no index record type";
    default:
      return record + " is of kind " + std::to_string(h.kind) + ", which is no kind of record";
  }
}

}  // namespace

void UndefinedRecords::take(const QxFrameHeader_t& header, uint64_t number) {
  if (definedRecord(header, m_inArchiveFile)) return;
  if (m_count != 0) {
    ++m_count;
    return;
  }
  m_first = undefinedRecord(header, number, m_inArchiveFile);
  m_count = m_first.empty() ? 0 : 1;
}

std::string UndefinedRecords::text() const {
  if (m_count <= 1) return m_first;
  return m_first + " (and " + std::to_string(m_count - 1) + " more records the format does not define)";
}

namespace archive_detail {

uint64_t tornTail(const std::string& path, uint64_t offset) {
  const int fd = open_utf(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  const uint64_t torn = tornTail(fd, offset);
  ::close(fd);
  return torn;
}

uint64_t tornTail(int fd, uint64_t offset) {
  struct stat st;
  uint64_t left = 0;
  QxFrameHeader_t header;
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > offset) {
    left = static_cast<uint64_t>(st.st_size) - offset;
    got = ::pread(fd, &header, std::min<uint64_t>(left, sizeof header), static_cast<off_t>(offset));
  }
  if (got <= 0 || static_cast<uint64_t>(got) != std::min<uint64_t>(left, sizeof header)) return 0;
  // A header cut short: what is there of it begins as a header does.
  const uint32_t magic = QX_FRAME_MAGIC;
  if (left < sizeof header)
    return memcmp(&header, &magic, std::min<uint64_t>(left, sizeof magic)) == 0 ? left : 0;
  // A whole header whose payload runs past the end of the file.
  return header.magic == QX_FRAME_MAGIC && header.length > left - sizeof header ? left : 0;
}

bool isInvalidation(const QxFrameHeader_t& header) {
  return header.kind == QX_FRAME_CONTROL && header.type == QX_CTL_INVALIDATE;
}

ArchiveFileStatus readArchiveFile(const ArchiveCatalogEntry& entry, const std::string& path,
                                  const std::function<bool(const QxFrameHeader_t&)>& wanted,
                                  const std::function<void(const QxFrame&)>& onFrame) {
  ArchiveFileStatus status;
  struct stat st;
  status.exists = stat_utf(path.c_str(), &st) == 0;
  const bool closed = entry.state == "closed";
  if (!status.exists) {
    if (closed) status.damage = "the catalog says closed, but the file is missing";
    return status;
  }
  if (!S_ISREG(st.st_mode)) {
    status.damage = "not a regular file";
    return status;
  }
  // Asked before the reading and, unless held then, after it: a writer that
  // ended, or took the file, while it was read is taken for one writing it,
  // never for one killed.
  bool held = entry.state == "open" && archiveFileHeld(path);
  FrameReader reader(path);
  QxFrame frame;
  int rc;
  bool lastIsClose = false;
  uint64_t offset = 0;  // of the end of the last whole record
  UndefinedRecords undefined(true);
  // An invalidate record is read whole: it may be the mark of a killed writer.
  const std::function<bool(const QxFrameHeader_t&)> read =
      wanted ? [&wanted](const QxFrameHeader_t& h) { return isInvalidation(h) || wanted(h); }
             : std::function<bool(const QxFrameHeader_t&)>();
  while ((rc = reader.next(frame, read)) == 1) {
    const QxFrameHeader_t& h = frame.header;
    offset += sizeof h + h.length;
    undefined.take(h, reader.records() - 1);
    lastIsClose = h.kind == QX_FRAME_CONTROL && h.type == QX_CTL_CLOSE;
    if (h.kind == QX_FRAME_CONTROL &&
        (h.type == QX_CTL_SETUP_PIPELINE || h.type == QX_CTL_CREATE || h.type == QX_CTL_OPEN))
      status.writer = h.pid;
    if (isInvalidation(h)) {
      const std::map<std::string, std::string> values = parseControlPayload(frame.payload);
      const auto killed = values.find("killedWriter");
      if (killed != values.end()) {
        status.killedWriter = static_cast<uint32_t>(strtoul(killed->second.c_str(), nullptr, 10));
        status.cutAfterRecords = reader.records() - 1;
        const auto torn = values.find("tornBytes");
        status.cutBytes = torn == values.end() ? 0 : strtoull(torn->second.c_str(), nullptr, 10);
      }
    }
    if (onFrame) onFrame(frame);
  }
  status.records = reader.records();
  status.endsClosed = rc == 0 && lastIsClose;
  std::string cut;
  // The last record of an open file cut short is a writer killed in it (or
  // still writing it), no damage.
  if (rc < 0 && entry.state == "open") status.tornBytes = tornTail(path, offset);
  if (rc < 0 && status.tornBytes == 0)
    cut = reader.error();
  else if (closed && status.records == 0)
    cut = "the catalog says closed, but the file is empty: it holds no record, not even its close record";
  else if (closed && !status.endsClosed)
    cut = "the catalog says closed, but the file does not end with its close record: it was cut short "
          "after " + std::to_string(status.records) + " records";
  const std::string outside = undefined.text();
  status.damage = outside.empty() || cut.empty() ? outside + cut : outside + "; " + cut;
  if (entry.state == "open" && status.writer != 0 && !held) held = archiveFileHeld(path);
  status.writerHolds = status.writer != 0 && held;
  return status;
}

}  // namespace archive_detail

ArchiveFileStatus checkArchiveFile(const ArchiveCatalogEntry& entry, const std::string& path, bool items) {
  if (!items)
    return archive_detail::readArchiveFile(
        entry, path, [](const QxFrameHeader_t&) { return false; }, nullptr);
  ArchiveItemReader reader([](ArchiveItem&) {}, false);
  ArchiveFileStatus status = archive_detail::readArchiveFile(
      entry, path, [&reader](const QxFrameHeader_t& h) { return reader.wants(h); },
      [&reader](const QxFrame& frame) { reader.take(frame); });
  reader.finish();
  const std::vector<std::string> damage = reader.damage();
  if (damage.empty()) return status;
  std::string text = "its items: " + damage.front();
  if (damage.size() > 1) text += " (and " + std::to_string(damage.size() - 1) + " more)";
  status.damage = status.damage.empty() ? text : status.damage + "; " + text;
  return status;
}

}  // namespace qx
