// qxdump: shows a person what the local platform holds.
//   qxdump                 the platform root and its layout
//   qxdump FILE            the records of an archive, pipeline or index file,
//                          or the lines of a journal or of the catalog
//   qxdump --catalog       the catalog of archive files
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "qx/archive.h"
#include "qx/frame.h"
#include "qx/journal.h"
#include "qx/platform.h"

namespace {

const char* bufferTypeName(uint32_t type) {
  switch (type) {
    case 0x02: return "data";
    case 0x80: return "file header";
    case 0x81: return "optional header";
    case 0x82: return "end of file";
    case 0x86: return "end of failed file";
    case 0x9F: return "metadata";
    case 0x122: return "object-server metadata";
    case 0x125: return "hole";
    case 0x13A: return "optional header 4";
    case 0x149: return "hard-link command";
    default: return "";
  }
}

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

int dumpFrames(const char* path) {
  std::vector<qx::QxFrame> frames;
  std::string error;
  bool ok = qx::readFrames(path, frames, &error);
  for (size_t i = 0; i < frames.size(); ++i) {
    const qx::QxFrameHeader_t& h = frames[i].header;
    const std::string& p = frames[i].payload;
    unsigned long long len = static_cast<unsigned long long>(h.length);
    switch (h.kind) {
      case qx::QX_FRAME_BUFFER:
        printf("%6zu buffer    0x%-4X %-22s pid %u, %llu bytes\n", i, h.type, bufferTypeName(h.type),
               h.pid, len);
        preview(p);
        break;
      case qx::QX_FRAME_CONTROL:
        printf("%6zu control   %-29s pid %u\n", i, qx::controlCodeName(h.type), h.pid);
        // The key=value lines as written, in their order.
        for (size_t at = 0; at < p.size();) {
          size_t nl = p.find('\n', at);
          if (nl == std::string::npos) nl = p.size();
          printf("        %s\n", p.substr(at, nl - at).c_str());
          at = nl + 1;
        }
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
    printf("  knobs.ini             calls made to refuse (absent: all succeed)\n");
    printf("  log/                  the process log\n");
    printf("  jobs/<jobId>/journal  job-manager journal of a job\n");
    printf("  archive/              the archive pipeline:\n");
    printf("    <archiveId>.qxa     one archive file: buffers and control records\n");
    printf("    pipeline-<jobId>-<resourceId>.qxa  a pipeline's records outside archive files\n");
    printf("    catalog             archive files (qxdump --catalog)\n");
    printf("    counters            last resource and archive ids handed out\n");
    printf("  index/                index records\n");
    return 0;
  }
  if (strcmp(argv[1], "--catalog") == 0) return dumpCatalog();

  std::string contents;
  if (!qx::readFile(argv[1], contents)) {
    fprintf(stderr, "qxdump: cannot read %s\n", argv[1]);
    return 1;
  }
  uint32_t magic = 0;
  if (contents.size() >= sizeof magic) memcpy(&magic, contents.data(), sizeof magic);
  if (magic == qx::QX_FRAME_MAGIC) return dumpFrames(argv[1]);
  if (contents.empty()) return 0;
  std::string path = argv[1];
  if (path.size() >= 7 && path.compare(path.size() - 7, 7, "catalog") == 0) {
    fputs(contents.c_str(), stdout);
    return 0;
  }
  return dumpJournal(contents);
}
