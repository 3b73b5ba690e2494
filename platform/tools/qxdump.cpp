// qxdump: shows a person what the local platform holds.
//   qxdump                 what the platform root holds, with what each
//                          known entry is
//   qxdump FILE            an archive file item by item (name, type, size,
//                          holes, end) with its control records and
//                          violations; the records of an index file; the
//                          lines of a journal or of the catalog
//   qxdump --records FILE  every record of a framed file, buffers included
//   qxdump --catalog       the catalog of archive files
//   qxdump --verify JOB DIR
//                          compares what job JOB archived with the tree at
//                          DIR: every entry one item, with its name, type,
//                          mode, owner, group, size, modification time,
//                          link target, contents and holes
//   qxdump --job JOB [--follow PID]
//                          the job's outcome, items and bytes backed up,
//                          failed items, time, throughput and archive files;
//                          with --follow, first its progress while process
//                          PID runs (one updating line on a terminal)
// Files are read as streams, once, in the memory of their largest record:
// item data is counted, never kept, and holes are listed by length.
// Exit status: 0 when all was shown and nothing is wrong; 1 when a problem
// was reported (damage, a violation, a malformed item or line, a difference
// from the tree, a job that did not succeed) or a file cannot be read; 2 for
// a bad command line.
#include <dirent.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qx/archive.h"
#include "qx/archive_items.h"
#include "qx/frame.h"
#include "qx/index.h"
#include "qx/journal.h"
#include "qx/platform.h"
#include "qx/tree_compare.h"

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

// Prints a record's text, one indented line per line.
void printLines(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    printf("        %s\n", text.substr(at, nl - at).c_str());
    at = nl + 1;
  }
}

// Prints one control record: its name, then its key=value lines as written.
void printControl(uint64_t index, const qx::QxFrame& frame) {
  printf("%6llu control   %-29s pid %u\n", static_cast<unsigned long long>(index),
         qx::controlCodeName(frame.header.type), frame.header.pid);
  printLines(frame.payload);
}

// Prints one record; buffers only when `buffers` (the records view).
void printRecord(uint64_t i, const qx::QxFrame& frame, bool buffers) {
  const qx::QxFrameHeader_t& h = frame.header;
  const std::string& p = frame.payload;
  const unsigned long long index = static_cast<unsigned long long>(i);
  const unsigned long long len = static_cast<unsigned long long>(h.length);
  switch (h.kind) {
    case qx::QX_FRAME_BUFFER:
      if (!buffers) return;
      printf("%6llu buffer    0x%-4X %-22s pid %u, %llu bytes\n", index, h.type, qx::itemBufferTypeName(h.type),
             h.pid, len);
      preview(p);
      return;
    case qx::QX_FRAME_CONTROL:
      return printControl(i, frame);
    case qx::QX_FRAME_VIOLATION:
      printf("%6llu VIOLATION pid %u: %s\n", index, h.pid, p.c_str());
      return;
    case qx::QX_FRAME_INDEX:
      printf("%6llu index     type 0x%X pid %u, %llu bytes\n", index, h.type, h.pid, len);
      // The index utility's records and the directory-change requests are
      // text: shown line by line.
      if ((h.type == qx::QX_IDX_CREATE_INDEX || h.type == qx::QX_IDX_BROWSE_PATHS) &&
          p.size() >= sizeof(qx::QxIndexRecordHead_t)) {
        printLines(p.substr(sizeof(qx::QxIndexRecordHead_t)));
        return;
      }
      if (h.type == qx::QX_IDX_DIRCHANGE_SEND || h.type == qx::QX_IDX_DIRCHANGE_EXTENDED) {
        printLines(p);
        return;
      }
      preview(p);
      return;
    default:
      printf("%6llu kind %u   type 0x%X pid %u, %llu bytes\n", index, h.kind, h.type, h.pid, len);
      preview(p);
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

// One item for a person: its name, then its size, data, holes and end.
void printItem(const qx::ArchiveItem& item) {
  printf("%6llu %-12s %s\n", static_cast<unsigned long long>(item.index + 1), itemKind(item.mode), item.name.c_str());
  printf("         size %llu, data %llu bytes, %zu holes (%llu bytes), %zu metadata, pid %u, end %s",
         static_cast<unsigned long long>(item.size), static_cast<unsigned long long>(item.dataBytes),
         item.holes.size(), static_cast<unsigned long long>(item.holeBytes()), item.extras.size(), item.pid,
         item.endType == qx::kItemEnd         ? "ok"
         : item.endType == qx::kItemEndFailed ? "FAILED"
         : item.headerOnly                    ? "none (header only)"
                                              : "MISSING");
  if (!item.endText.empty()) printf(" \"%s\"", item.endText.c_str());
  printf("\n");
  for (const auto& hole : item.holes)
    printf("         hole at %llu, %llu bytes\n", static_cast<unsigned long long>(hole.first),
           static_cast<unsigned long long>(hole.second));
}

// A framed file: records in order (buffers only with `records`), items as
// they end, then the count of items and the problems found. Returns 1 when
// anything is wrong with the file.
int dumpFrames(const char* path, bool records) {
  qx::FrameReader reader(path);
  uint64_t items = 0;
  qx::ArchiveItemReader itemReader(
      [&items, records](qx::ArchiveItem& item) {
        ++items;
        if (!records) printItem(item);
      },
      false);
  bool buffers = false;
  int violations = 0;
  qx::QxFrame frame;
  int rc;
  while ((rc = reader.next(frame)) == 1) {
    printRecord(reader.records() - 1, frame, records);
    violations += frame.header.kind == qx::QX_FRAME_VIOLATION;
    if (frame.header.kind == qx::QX_FRAME_BUFFER) {
      buffers = true;
      itemReader.take(frame);
    }
  }
  itemReader.finish();
  if (buffers) printf("%llu items\n", static_cast<unsigned long long>(items));
  for (const std::string& problem : itemReader.problems()) printf("PROBLEM %s\n", problem.c_str());
  if (rc < 0) {
    printf("DAMAGE %s\n", reader.error().c_str());
    fprintf(stderr, "qxdump: %s: %s\n", path, reader.error().c_str());
  }
  if (violations != 0) fprintf(stderr, "qxdump: %s: %d violation record(s)\n", path, violations);
  if (!itemReader.problems().empty())
    fprintf(stderr, "qxdump: %s: %zu problem(s) with its items\n", path, itemReader.problems().size());
  return rc < 0 || violations != 0 || !itemReader.problems().empty() ? 1 : 0;
}

// A journal, line by line; 1 when a line is not a journal line.
int dumpJournal(std::istream& in, const char* path) {
  int unreadable = 0;
  std::string line;
  while (std::getline(in, line)) {
    qx::JournalLine j;
    if (!qx::parseJournalLine(line, j)) {
      printf("  (unreadable) %s\n", line.c_str());
      ++unreadable;
      continue;
    }
    char when[32];
    time_t t = static_cast<time_t>(j.time);
    struct tm tmv;
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime_r(&t, &tmv));
    printf("%s pid %-7d %s\n", when, j.pid, j.call.c_str());
    for (const auto& a : j.args) printf("        %s=%s\n", a.first.c_str(), a.second.c_str());
  }
  if (in.bad()) {
    fprintf(stderr, "qxdump: %s: read error\n", path);
    return 1;
  }
  if (unreadable != 0) fprintf(stderr, "qxdump: %s: %d line(s) are not journal lines\n", path, unreadable);
  return unreadable != 0 ? 1 : 0;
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

// What the known entries of the root are, by path pattern below the root.
struct Legend {
  const char* pattern;
  const char* words;
};
const Legend kLegend[] = {
    {"registry.ini", "registry values by section"},
    {"platform.ini", "installation facts"},
    {"config", "configuration objects, one INI file each"},
    {"knobs.ini", "calls made to refuse (absent: all succeed)"},
    {"log/merrow.log", "the process log"},
    {"jobs/*/journal", "job-manager journal of a job"},
    {"jobs/*/state", "what the job manager answers the job"},
    {"archive", "the archive pipeline"},
    {"archive/[0-9]*.qxa", "one archive file: buffers and control records"},
    {"archive/pipeline-*-*.qxa", "a pipeline's records outside archive files"},
    {"archive/pipelayer-*.qxa", "records of a stand-alone pipeline layer"},
    {"archive/catalog", "archive files (qxdump --catalog)"},
    {"archive/counters", "last resource and archive ids handed out"},
    {"index/records", "index records"},
    {"index/dirchange", "directory changes handed to the index"},
};

const char* legendOf(const std::string& relative) {
  for (const Legend& l : kLegend)
    if (fnmatch(l.pattern, relative.c_str(), FNM_PATHNAME) == 0) return l.words;
  return "";
}

// Lists the entries below `relative` (a directory of the root), sorted, to
// `depth` levels.
void listEntries(const std::string& root, const std::string& relative, int depth) {
  const std::string dir = relative.empty() ? root : root + "/" + relative;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
    const bool directory = S_ISDIR(st.st_mode);
    const std::string shown = path + (directory ? "/" : "");
    const std::string size = directory ? std::string() : std::to_string(static_cast<long long>(st.st_size));
    const char* words = legendOf(path);
    if (*words == '\0')
      printf("  %-40s %12s\n", shown.c_str(), size.c_str());
    else
      printf("  %-40s %12s  %s\n", shown.c_str(), size.c_str(), words);
    if (directory && depth > 1) listEntries(root, path, depth - 1);
  }
}

int listRoot() {
  const std::string& root = qx::platformRoot();
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    printf("platform root: %s (empty: nothing has run yet)\n", root.c_str());
    return 0;
  }
  printf("platform root: %s\n", root.c_str());
  listEntries(root, "", 3);
  return 0;
}

bool jobNumber(const char* text, uint64_t& jobId) {
  char* end = nullptr;
  jobId = strtoull(text, &end, 10);
  return end != text && *end == '\0' && jobId != 0;
}

// Compares what a job archived with a tree. 1 on any difference or problem.
int verifyJob(uint64_t jobId, const std::string& directory) {
  char real[PATH_MAX];
  if (realpath(directory.c_str(), real) == nullptr) {
    fprintf(stderr, "qxdump: cannot read %s\n", directory.c_str());
    return 1;
  }
  const std::string source = real;
  qx::TreeComparison comparison(source);
  uint64_t items = 0;
  std::vector<std::string> problems;
  if (!qx::readJobArchiveItems(jobId, true,
                               [&](qx::ArchiveItem& item) {
                                 ++items;
                                 comparison.take(item);
                               },
                               problems)) {
    fprintf(stderr, "qxdump: cannot read %s\n", qx::archiveCatalogPath().c_str());
    return 1;
  }
  if (items == 0) {
    printf("job %llu archived nothing\n", static_cast<unsigned long long>(jobId));
    return 1;
  }
  const std::vector<std::string> differences = comparison.finish();
  for (const std::string& problem : problems) printf("PROBLEM %s\n", problem.c_str());
  for (const std::string& difference : differences) printf("DIFFERS %s\n", difference.c_str());
  printf("job %llu: %llu items, %llu of them under %s: %s\n", static_cast<unsigned long long>(jobId),
         static_cast<unsigned long long>(items), static_cast<unsigned long long>(comparison.itemsInTree()),
         source.c_str(),
         differences.empty() && problems.empty() ? "every entry archived exactly, once"
                                                 : "the archive does not match the tree");
  return differences.empty() && problems.empty() ? 0 : 1;
}

// What a job's journal says of it so far.
struct JobSummary {
  bool found = false;
  long long first = 0, last = 0;        // times of its first and last records
  uint64_t items = 0, bytes = 0;        // moved by its streams
  uint64_t failedFiles = 0, failedFolders = 0;
  std::string status, restart;          // of the last completion
};

JobSummary summarise(uint64_t jobId) {
  JobSummary summary;
  std::vector<qx::JournalLine> lines;
  qx::readJournal(jobId, lines);
  // Each stream's archive client reports its own running totals.
  std::map<std::pair<int, std::string>, std::pair<uint64_t, uint64_t>> streams;
  for (const qx::JournalLine& line : lines) {
    if (!summary.found) summary.first = line.time;
    summary.found = true;
    summary.last = line.time;
    if (line.call == "streamProgress") {
      streams[{line.pid, line.arg("resourceId")}] = {strtoull(line.arg("items").c_str(), nullptr, 10),
                                                     strtoull(line.arg("bytes").c_str(), nullptr, 10)};
    } else if (line.call == "updateInfo") {
      summary.failedFiles += strtoull(line.arg("fileFailures").c_str(), nullptr, 10);
      summary.failedFolders += strtoull(line.arg("folderFailures").c_str(), nullptr, 10);
    } else if (line.call == "complete") {
      summary.status = line.arg("status");
      summary.restart = line.arg("flag");
    }
  }
  for (const auto& stream : streams) {
    summary.items += stream.second.first;
    summary.bytes += stream.second.second;
  }
  return summary;
}

std::string megabytes(uint64_t bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// Whether process `pid` still runs: it exists and has not ended (a process
// that ended stays a zombie until its parent waits for it).
bool running(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Shows the progress of a job while process `pid` runs.
void followJob(uint64_t jobId, pid_t pid) {
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  std::string shown;
  time_t lastLine = 0;
  while (running(pid)) {
    const JobSummary summary = summarise(jobId);
    const std::string text = std::to_string(summary.items) + " items, " + megabytes(summary.bytes) + " backed up";
    if (terminal) {
      printf("\r  %-60s", text.c_str());
      fflush(stdout);
    } else if (text != shown && time(nullptr) - lastLine >= 5) {
      printf("  %s\n", text.c_str());
      fflush(stdout);
      lastLine = time(nullptr);
      shown = text;
    }
    usleep(300000);
  }
  if (terminal) printf("\n");
}

int reportJob(uint64_t jobId) {
  const JobSummary summary = summarise(jobId);
  if (!summary.found) {
    fprintf(stderr, "qxdump: job %llu has no journal under %s\n", static_cast<unsigned long long>(jobId),
            qx::platformRoot().c_str());
    return 1;
  }
  const char* outcome = summary.status == "1"   ? "succeeded"
                        : summary.status == "3" ? "completed with errors"
                        : summary.status == "2" ? "FAILED"
                                                : "did not report its end";
  printf("job %llu %s%s\n", static_cast<unsigned long long>(jobId), outcome,
         summary.status == "2" && summary.restart == "1" ? " (to restart from the scan phase)" : "");
  const long long seconds = summary.last - summary.first;
  printf("  backed up    %llu items, %s\n", static_cast<unsigned long long>(summary.items),
         megabytes(summary.bytes).c_str());
  printf("  failed       %llu files, %llu folders\n", static_cast<unsigned long long>(summary.failedFiles),
         static_cast<unsigned long long>(summary.failedFolders));
  printf("  time         %lld s (first to last journal record)\n", seconds);
  if (seconds > 0)
    printf("  throughput   %.1f MB/s, %.0f items/s\n", static_cast<double>(summary.bytes) / 1e6 / seconds,
           static_cast<double>(summary.items) / seconds);
  std::vector<qx::ArchiveCatalogEntry> entries;
  qx::readArchiveCatalog(entries);
  for (const auto& e : entries)
    if (e.jobId == jobId)
      printf("  archive      %s (%s)\n", qx::archiveFilePath(e.archiveId).c_str(), e.state.c_str());
  return summary.status == "1" || summary.status == "3" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return listRoot();
  if (strcmp(argv[1], "--catalog") == 0) return dumpCatalog();
  uint64_t jobId = 0;
  if (strcmp(argv[1], "--verify") == 0) {
    if (argc != 4 || !jobNumber(argv[2], jobId)) {
      fprintf(stderr, "usage: qxdump --verify JOB DIR\n");
      return 2;
    }
    return verifyJob(jobId, argv[3]);
  }
  if (strcmp(argv[1], "--job") == 0) {
    const bool follow = argc == 5 && strcmp(argv[3], "--follow") == 0;
    if ((argc != 3 && !follow) || !jobNumber(argv[2], jobId)) {
      fprintf(stderr, "usage: qxdump --job JOB [--follow PID]\n");
      return 2;
    }
    if (follow) followJob(jobId, static_cast<pid_t>(atoi(argv[4])));
    return reportJob(jobId);
  }
  const bool records = strcmp(argv[1], "--records") == 0;
  const char* file = records ? argv[2] : argv[1];
  if (file == nullptr) {
    fprintf(stderr, "usage: qxdump [--records] FILE | --catalog | --verify JOB DIR | --job JOB [--follow PID]\n");
    return 2;
  }

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    fprintf(stderr, "qxdump: cannot read %s\n", file);
    return 1;
  }
  uint32_t magic = 0;
  in.read(reinterpret_cast<char*>(&magic), sizeof magic);
  const bool framed = in.gcount() == static_cast<std::streamsize>(sizeof magic) && magic == qx::QX_FRAME_MAGIC;
  if (framed || records) {
    in.close();
    return dumpFrames(file, records);
  }
  in.clear();
  in.seekg(0);
  std::string path = file;
  if (path.size() >= 7 && path.compare(path.size() - 7, 7, "catalog") == 0) {
    std::string line;
    while (std::getline(in, line)) printf("%s\n", line.c_str());
    return in.bad() ? 1 : 0;
  }
  return dumpJournal(in, file);
}
