// qxdump: shows a person what the local platform holds.
//   qxdump                 the platform root and its layout
//   qxdump FILE            an archive file item by item (name, type, size,
//                          holes, end) with its control records and
//                          violations; the records of an index file; the
//                          lines of a journal or of the catalog
//   qxdump --records FILE  every record of a framed file, buffers included
//   qxdump --catalog       the catalog of archive files
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "qx/archive.h"
#include "qx/archive_items.h"
#include "qx/frame.h"
#include "qx/journal.h"
#include "qx/platform.h"

namespace {

// Up to 32 bytes, 16 a line: hex, then the printable characters.
void preview(const std::string& bytes) {
  size_t shown = bytes.size() < 32 ? bytes.size() : 32;
  for (size_t line = 0; line < shown; line += 16) {
    printf("        %04zx ", line);
    for (size_t i = line; i < line + 16; ++i) {
      if (i < shown) printf(" %02x", static_cast<unsigned char>(bytes[i]));
      else printf("   ");
    }
    printf("  |");
    for (size_t i = line; i < line + 16 && i < shown; ++i) {
      unsigned char c = static_cast<unsigned char>(bytes[i]);
      putchar(c >= 0x20 && c < 0x7F ? c : '.');
    }
    printf("|\n");
  }
  if (bytes.size() > shown) printf("        ... %zu more bytes\n", bytes.size() - shown);
}

// Prints one control record: its name, then its key=value lines as written.
void printControl(size_t index, const qx::QxFrame& frame) {
  printf("%6zu control   %-29s pid %u\n", index, qx::controlCodeName(frame.header.type), frame.header.pid);
  const std::string& p = frame.payload;
  for (size_t at = 0; at < p.size();) {
    size_t nl = p.find('\n', at);
    if (nl == std::string::npos) nl = p.size();
    printf("        %s\n", p.substr(at, nl - at).c_str());
    at = nl + 1;
  }
}

// Every record of a framed file, buffers included.
void printRecords(const std::vector<qx::QxFrame>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    const qx::QxFrameHeader_t& h = frames[i].header;
    const std::string& p = frames[i].payload;
    unsigned long long len = static_cast<unsigned long long>(h.length);
    switch (h.kind) {
      case qx::QX_FRAME_BUFFER:
        printf("%6zu buffer    0x%-4X %-22s pid %u, %llu bytes\n", i, h.type, qx::itemBufferTypeName(h.type),
               h.pid, len);
        preview(p);
        break;
      case qx::QX_FRAME_CONTROL:
        printControl(i, frames[i]);
        break;
      case qx::QX_FRAME_VIOLATION:
        printf("%6zu VIOLATION pid %u: %s\n", i, h.pid, p.c_str());
        break;
      case qx::QX_FRAME_INDEX:
        printf("%6zu index     type 0x%X pid %u, %llu bytes\n", i, h.type, h.pid, len);
        preview(p);
        break;
      default:
        printf("%6zu kind %u   type 0x%X pid %u, %llu bytes\n", i, h.kind, h.type, h.pid, len);
        preview(p);
    }
  }
}

const char* itemKind(uint64_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "file";
    case S_IFDIR: return "directory";
    case S_IFLNK: return "symlink";
    case S_IFIFO: return "fifo";
    case S_IFSOCK: return "socket";
    case S_IFCHR: return "char device";
    case S_IFBLK: return "block device";
    default: return "other";
  }
}

// An archive file for a person: its control records and violations in order,
// then its items, one line each.
void printItems(const std::vector<qx::QxFrame>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].header.kind == qx::QX_FRAME_CONTROL) printControl(i, frames[i]);
    if (frames[i].header.kind == qx::QX_FRAME_VIOLATION)
      printf("%6zu VIOLATION pid %u: %s\n", i, frames[i].header.pid, frames[i].payload.c_str());
  }
  std::vector<std::string> problems;
  std::vector<qx::ArchiveItem> items = qx::readArchiveItems(frames, &problems);
  printf("%zu items\n", items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const qx::ArchiveItem& item = items[i];
    uint64_t holeBytes = 0;
    for (const auto& hole : item.holes) holeBytes += hole.second;
    printf("%6zu %-12s %s\n", i + 1, itemKind(item.mode), item.name.c_str());
    printf("         size %llu, data %zu bytes, %zu holes (%llu bytes), %zu metadata, pid %u, end %s",
           static_cast<unsigned long long>(item.size), item.data.size(), item.holes.size(),
           static_cast<unsigned long long>(holeBytes), item.extras.size(), item.pid,
           item.endType == qx::kItemEnd         ? "ok"
           : item.endType == qx::kItemEndFailed ? "FAILED"
           : item.headerOnly                    ? "none (header only)"
                                                : "MISSING");
    if (!item.endText.empty()) printf(" \"%s\"", item.endText.c_str());
    printf("\n");
  }
  for (const std::string& problem : problems) printf("PROBLEM %s\n", problem.c_str());
}

int dumpFrames(const char* path, bool records) {
  std::vector<qx::QxFrame> frames;
  std::string error;
  bool ok = qx::readFrames(path, frames, &error);
  bool buffers = false;
  for (const qx::QxFrame& frame : frames) buffers = buffers || frame.header.kind == qx::QX_FRAME_BUFFER;
  if (records || !buffers)
    printRecords(frames);
  else
    printItems(frames);
  if (!ok) {
    fprintf(stderr, "qxdump: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

int dumpJournal(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    qx::JournalLine j;
    if (!qx::parseJournalLine(line, j)) {
      printf("  (unreadable) %s\n", line.c_str());
      continue;
    }
    char when[32];
    time_t t = static_cast<time_t>(j.time);
    struct tm tmv;
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime_r(&t, &tmv));
    printf("%s pid %-7d %s\n", when, j.pid, j.call.c_str());
    for (const auto& a : j.args) printf("        %s=%s\n", a.first.c_str(), a.second.c_str());
  }
  return 0;
}

int dumpCatalog() {
  std::vector<qx::ArchiveCatalogEntry> entries;
  if (!qx::readArchiveCatalog(entries)) {
    fprintf(stderr, "qxdump: cannot read %s\n", qx::archiveCatalogPath().c_str());
    return 1;
  }
  printf("%8s %12s %8s %8s %8s %12s %-8s %4s %8s  %s\n", "archive", "job", "hivemark", "group",
         "resource", "created", "state", "data", "flags", "name");
  for (const auto& e : entries)
    printf("%8u %12llu %8u %8llu %8d %12lld %-8s %4llu %8llx  %s\n", e.archiveId,
           static_cast<unsigned long long>(e.jobId), e.hivemarkId,
           static_cast<unsigned long long>(e.archiveGroupId), e.resourceId,
           static_cast<long long>(e.createTime), e.state.c_str(),
           static_cast<unsigned long long>(e.dataType), static_cast<unsigned long long>(e.flags),
           e.name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("platform root: %s\n", qx::platformRoot().c_str());
    printf("  registry.ini          registry values by section\n");
    printf("  platform.ini          installation facts\n");
    printf("  config/               configuration objects, one INI file each\n");
    printf("  knobs.ini             calls made to refuse (absent: all succeed)\n");
    printf("  log/merrow.log        the process log\n");
    printf("  jobs/<jobId>/journal  job-manager journal of a job\n");
    printf("  jobs/<jobId>/state    what the job manager answers the job\n");
    printf("  archive/              the archive pipeline:\n");
    printf("    <archiveId>.qxa     one archive file: buffers and control records\n");
    printf("    pipeline-<jobId>-<resourceId>.qxa  a pipeline's records outside archive files\n");
    printf("    catalog             archive files (qxdump --catalog)\n");
    printf("    counters            last resource and archive ids handed out\n");
    printf("  index/records         index records\n");
    printf("  index/dirchange       directory changes handed to the index\n");
    return 0;
  }
  if (strcmp(argv[1], "--catalog") == 0) return dumpCatalog();
  const bool records = strcmp(argv[1], "--records") == 0;
  const char* file = records ? argv[2] : argv[1];
  if (file == nullptr) {
    fprintf(stderr, "usage: qxdump [--records] FILE | --catalog\n");
    return 2;
  }

  std::string contents;
  if (!qx::readFile(file, contents)) {
    fprintf(stderr, "qxdump: cannot read %s\n", file);
    return 1;
  }
  uint32_t magic = 0;
  if (contents.size() >= sizeof magic) memcpy(&magic, contents.data(), sizeof magic);
  if (magic == qx::QX_FRAME_MAGIC) return dumpFrames(file, records);
  if (contents.empty()) return 0;
  std::string path = file;
  if (path.size() >= 7 && path.compare(path.size() - 7, 7, "catalog") == 0) {
    fputs(contents.c_str(), stdout);
    return 0;
  }
  return dumpJournal(contents);
}
