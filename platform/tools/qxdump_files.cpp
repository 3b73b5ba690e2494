// qxdump FILE: an archive file item by item (or every record), the records
// of another framed file, a journal, a catalog or a platform root; anything
// else is refused at once with what it is.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qx/archive.h"
#include "qx/archive_check.h"
#include "qx/archive_items.h"
#include "qx/files.h"
#include "qx/frame.h"
#include "qx/index.h"
#include "qx/journal.h"
#include "qx/platform.h"
#include "qx/store_door.h"
#include "qxdump.h"

namespace qxdump {

namespace {

// Lines longer than this are not read whole: no journal or catalog line is.
constexpr size_t kMaxLine = 1 << 20;

// The columns a framed file is listed in: the record, and in the item view
// also the item, each a counter of its own under a heading.
class Listing {
 public:
  explicit Listing(bool records) : m_records(records), m_indent(records ? 9 : 16, ' ') {}

  void heading() const {
    if (m_records)
      printf("%7s  %s\n", "record", "what");
    else
      printf("%7s %6s  %s\n", "record", "item", "what");
  }
  // Starts the line of record `record` (of item `item`, from 1; 0 for a
  // record that is no item).
  void start(uint64_t record, uint64_t item = 0) const {
    const unsigned long long r = static_cast<unsigned long long>(record);
    if (m_records)
      printf("%7llu  ", r);
    else if (item == 0)
      printf("%7llu %6s  ", r, "");
    else
      printf("%7llu %6llu  ", r, static_cast<unsigned long long>(item));
  }
  // The indentation of the lines that follow a record's or an item's line.
  const char* indent() const { return m_indent.c_str(); }

 private:
  const bool m_records;
  const std::string m_indent;
};

// Up to 32 bytes, 16 a line: hex, then the printable characters.
void preview(const Listing& listing, const std::string& bytes) {
  size_t shown = bytes.size() < 32 ? bytes.size() : 32;
  for (size_t line = 0; line < shown; line += 16) {
    printf("%s%04zx ", listing.indent(), line);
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
  if (bytes.size() > shown) printf("%s... %zu more bytes\n", listing.indent(), bytes.size() - shown);
}

// Prints a record's text, one indented line per line.
void printLines(const Listing& listing, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    printf("%s%s\n", listing.indent(), shownText(text.substr(at, nl - at)).c_str());
    at = nl + 1;
  }
}

// Prints one record; buffers only when `buffers` (the records view).
void printRecord(const Listing& listing, uint64_t i, const qx::QxFrame& frame, bool buffers) {
  const qx::QxFrameHeader_t& h = frame.header;
  const std::string& p = frame.payload;
  const unsigned long long len = static_cast<unsigned long long>(h.length);
  if (h.kind == qx::QX_FRAME_BUFFER && !buffers) return;
  listing.start(i);
  switch (h.kind) {
    case qx::QX_FRAME_BUFFER:
      printf("buffer    0x%-4X %-22s pid %u, %llu bytes\n", h.type, qx::itemBufferTypeName(h.type), h.pid, len);
      preview(listing, p);
      return;
    case qx::QX_FRAME_CONTROL:
      printf("control   %-29s pid %u\n", qx::controlCodeName(h.type), h.pid);
      printLines(listing, p);
      return;
    case qx::QX_FRAME_VIOLATION:
      printf("VIOLATION pid %u: %s\n", h.pid, shownText(p).c_str());
      return;
    case qx::QX_FRAME_INDEX:
      printf("index     type 0x%X pid %u, %llu bytes\n", h.type, h.pid, len);
      // The index utility's records and the directory-change requests are
      // text: shown line by line.
      if ((h.type == qx::QX_IDX_CREATE_INDEX || h.type == qx::QX_IDX_BROWSE_PATHS) &&
          p.size() >= sizeof(qx::QxIndexRecordHead_t)) {
        printLines(listing, p.substr(sizeof(qx::QxIndexRecordHead_t)));
        return;
      }
      if (h.type == qx::QX_IDX_DIRCHANGE_SEND || h.type == qx::QX_IDX_DIRCHANGE_EXTENDED) {
        printLines(listing, p);
        return;
      }
      preview(listing, p);
      return;
    default:
      printf("kind %u   type 0x%X pid %u, %llu bytes\n", h.kind, h.type, h.pid, len);
      preview(listing, p);
  }
}

// One item for a person, as `tar -tv` would: its kind, mode, owner, group,
// modification time and name; then its size, data, holes and end.
void printItem(const Listing& listing, const qx::ArchiveItem& item) {
  listing.start(item.record, item.index + 1);
  printf("%-12s %s %llu/%llu %s  %s\n", kindOfMode(item.mode), octalMode(item.mode).c_str(),
         static_cast<unsigned long long>(item.uid), static_cast<unsigned long long>(item.gid),
         utcTime(static_cast<int64_t>(item.mtime)).c_str(), shownName(item.name).c_str());
  const std::string path = item.path();
  if (path != item.name) printf("%sstands for %s\n", listing.indent(), shownName(path).c_str());
  printf("%ssize %llu, data %llu bytes, %zu holes (%llu bytes), %zu metadata, pid %u, end %s", listing.indent(),
         static_cast<unsigned long long>(item.size), static_cast<unsigned long long>(item.dataBytes),
         item.holes.size(), static_cast<unsigned long long>(item.holeBytes()), item.extras.size(), item.pid,
         item.endType == qx::kItemEnd         ? "ok"
         : item.endType == qx::kItemEndFailed ? "FAILED"
         : item.headerOnly                    ? "none (header only)"
                                              : "MISSING");
  if (!item.endText.empty()) printf(" \"%s\"", shownText(item.endText).c_str());
  printf("\n");
  for (const auto& hole : item.holes)
    printf("%shole at %llu, %llu bytes\n", listing.indent(), static_cast<unsigned long long>(hole.first),
           static_cast<unsigned long long>(hole.second));
}

// The catalog line of an archive file "<dir>/<id>.qxa" in "<dir>/catalog";
// false when there is none.
bool catalogEntryOf(const std::string& path, qx::ArchiveCatalogEntry& entry) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() < 5 || name.compare(name.size() - 4, 4, ".qxa") != 0) return false;
  const std::string digits = name.substr(0, name.size() - 4);
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) return false;
  std::vector<qx::ArchiveCatalogEntry> entries;
  const std::string catalog = CWuPath::GetHoldingFolder(path) + "/catalog";
  // A catalog that is no regular file is none.
  if (!storeEntryRefusal(catalog, false).empty() || !qx::readArchiveCatalogFile(catalog, entries)) return false;
  for (const qx::ArchiveCatalogEntry& e : entries) {
    if (e.archiveId == std::stoul(digits)) {
      entry = e;
      return true;
    }
  }
  return false;
}

// A framed file: records in order (buffers only with `records`), items as
// they end, then the count of items and the problems found; for an archive
// file of a catalog, what its catalog line says and whether the file is
// whole for it. Returns 1 when anything is wrong with the file.
int dumpFrames(int fd, const std::string& path, bool records) {
  qx::ArchiveCatalogEntry entry;
  const bool catalogued = catalogEntryOf(path, entry);
  if (catalogued)
    printf("archive file %u of job %llu, catalog state %s\n", entry.archiveId,
           static_cast<unsigned long long>(entry.jobId), entry.state.c_str());
  const Listing listing(records);
  listing.heading();
  qx::FrameReader reader(fd, path);
  uint64_t items = 0;
  qx::ArchiveItemReader itemReader(
      [&items, &listing, records](qx::ArchiveItem& item) {
        ++items;
        if (!records) printItem(listing, item);
      },
      false);
  bool buffers = false;
  int violations = 0;
  qx::UndefinedRecords undefined(catalogued);
  qx::QxFrame frame;
  int rc;
  while ((rc = reader.next(frame)) == 1) {
    const uint64_t record = reader.records() - 1;
    printRecord(listing, record, frame, records);
    violations += frame.header.kind == qx::QX_FRAME_VIOLATION;
    buffers = buffers || frame.header.kind == qx::QX_FRAME_BUFFER;
    undefined.take(frame.header, record);
    // Every record, so that each item knows the record of its header.
    itemReader.take(frame);
  }
  itemReader.finish();
  if (buffers) printf("%s\n", counted(items, "item", "items").c_str());
  // The file read as it is now, against its catalog line (which also names
  // records the format does not define; its items were read above); a file
  // of no catalog, as read.
  const qx::ArchiveFileStatus status = catalogued ? qx::checkArchiveFile(entry, path, false) : qx::ArchiveFileStatus();
  // Items a killed writer left without their end record are what its
  // killing left, no problem.
  const bool killed = status.killedWriter != 0 || status.leftOpen(entry);
  const std::vector<std::string> problems = killed ? itemReader.damage() : itemReader.problems();
  for (const std::string& problem : problems) printf("PROBLEM %s\n", shownName(problem).c_str());
  if (killed)
    for (const std::string& cut : itemReader.cutShort())
      printf("cut short by the killing of its writer: %s\n", shownName(cut).c_str());
  std::string damage = catalogued ? status.damage : undefined.text();
  if (rc < 0 && status.tornBytes == 0 && damage.find(reader.error()) == std::string::npos)
    damage = damage.empty() ? reader.error() : damage + "; " + reader.error();
  if (!damage.empty()) {
    printf("DAMAGE %s\n", shownText(damage).c_str());
    fprintf(stderr, "qxdump: %s: %s\n", shownName(path).c_str(), shownText(damage).c_str());
  }
  if (status.tornBytes != 0)
    printf("torn: its last record, cut short after record %llu, holds %llu bytes: its writer was killed while "
           "writing it%s\n",
           static_cast<unsigned long long>(status.records), static_cast<unsigned long long>(status.tornBytes),
           status.writerHolds ? ", or is writing it now" : "");
  if (status.leftOpen(entry)) printf("left open by pid %u, which no longer runs\n", status.writer);
  if (status.killedWriter != 0) printf("marked invalid: %s\n", killedWriterText(status).c_str());
  if (violations != 0) fprintf(stderr, "qxdump: %s: %d violation record(s)\n", shownName(path).c_str(), violations);
  if (!problems.empty())
    fprintf(stderr, "qxdump: %s: %zu problem(s) with its items\n", shownName(path).c_str(), problems.size());
  return !damage.empty() || violations != 0 || !problems.empty() ? 1 : 0;
}

// Reads the next line of `in` (without its line feed) into `line`: at most
// kMaxLine bytes of it; a longer line is read to its end and `tooLong` set.
// False at the end of the file.
bool nextLine(FILE* in, std::string& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  int c;
  bool any = false;
  while ((c = getc_unlocked(in)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (line.size() < kMaxLine)
      line += static_cast<char>(c);
    else
      tooLong = true;
  }
  return any;
}

// A journal, line by line; 1 when a line is not a journal line.
int dumpJournal(FILE* in, const std::string& path) {
  int unreadable = 0;
  std::string line;
  bool tooLong;
  while (nextLine(in, line, tooLong)) {
    qx::JournalLine j;
    if (tooLong || !qx::parseJournalLine(line, j)) {
      printf("  (unreadable) %s%s\n", shownText(line.substr(0, 200)).c_str(), line.size() > 200 ? "..." : "");
      ++unreadable;
      continue;
    }
    printf("%s pid %-7d %s\n", utcTime(j.time).c_str(), j.pid, shownText(j.call).c_str());
    for (const auto& a : j.args) printf("        %s=%s\n", shownText(a.first).c_str(), shownText(a.second).c_str());
  }
  if (ferror(in)) {
    fprintf(stderr, "qxdump: %s: read error\n", shownName(path).c_str());
    return 1;
  }
  if (unreadable != 0)
    fprintf(stderr, "qxdump: %s: %d line(s) are not journal lines\n", shownName(path).c_str(), unreadable);
  return unreadable != 0 ? 1 : 0;
}

// The directory open on `dir` holds what a platform root holds (each name
// looked at from it, no link followed).
bool isPlatformRoot(int dir) {
  struct stat st;
  for (const char* known : {"platform.ini", "registry.ini", "knobs.ini", "archive/catalog", "log/merrow.log"})
    if (fstatat_utf(dir, known, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  return false;
}

// The folder that holds the last name of `path`, opened as the person named
// it (a link on its way followed), for that name to be opened beneath it;
// `name` gets the name. -1 when the path ends in no name ("/", "x/.").
int openHolder(const std::string& path, std::string& name) {
  const std::string::size_type slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return -1;
  const std::string holder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

const char* kindOfFile(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "a directory";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFIFO: return "a named pipe";
    case S_IFSOCK: return "a socket";
    default: return "not a regular file";
  }
}

// Says what `path` is instead of what it was taken for; 1.
int refuse(const std::string& path, const std::string& what, bool records) {
  if (records)
    fprintf(stderr, "qxdump: %s: %s, not a file of records (--records shows archive and index files, journals and catalogs)\n",
            shownName(path).c_str(), what.c_str());
  else
    fprintf(stderr, "qxdump: %s: %s, not an archive file, a journal, a catalog or a platform root\n",
            shownName(path).c_str(), what.c_str());
  return 1;
}

}  // namespace

int dumpPath(const std::string& given, bool records) {
  // What the path is, told by its type and its first bytes, on a descriptor
  // opened without waiting on what stands at the name (a device or a named
  // pipe could be read forever, or block). A name beneath the platform root
  // is reached only through the store's door, from the root this process
  // holds: no link followed, nothing but what the platform keeps there.
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The root taken as a reader takes it, making nothing: what lies beneath
  // it is read from the folder held.
  qx::platformRootRefusal();
  bool beneath = qx::underPlatformRoot(path);
  std::string name;
  int holder = -1;
  if (!beneath) {
    // A path spelled otherwise may lead beneath the root all the same: the
    // folder that holds its name tells where it lies.
    holder = openHolder(path, name);
    const std::string store = holder >= 0 ? qx::storePathOfFolder(holder) : std::string();
    if (!store.empty()) {
      close(holder);
      holder = -1;
      path = store + "/" + name;
      beneath = true;
    }
  }
  struct stat st;
  int fd;
  if (beneath) {
    std::string refusal;
    fd = qx::openStoreFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (path == qx::platformRoot() ? O_DIRECTORY : 0),
                           &refusal);
    if (fd < 0 && !refusal.empty()) {
      // A link, a pipe or a device is named as qxdump always has, looked
      // at and never opened; what else the door refuses (another account's
      // file, a second name) as the door does.
      if (qx::statStoreName(path, st) == 0 && S_ISLNK(st.st_mode))
        return refuse(given, "a symbolic link beneath the platform root, not followed", records);
      if (qx::statStoreName(path, st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return refuse(given, kindOfFile(st.st_mode), records);
      return refuse(given, refusal, records);
    }
    if (fd < 0) {
      errno = -fd;
      fd = -1;
    }
  } else if (holder >= 0) {
    fd = openat_utf(holder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, path.c_str());
    const int error = errno;
    close(holder);
    errno = error;
  } else {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) {
    fprintf(stderr, "qxdump: cannot read %s: %s\n", shownName(given).c_str(), strerror(errno));
    return 1;
  }
  if (fstat(fd, &st) != 0) {
    fprintf(stderr, "qxdump: cannot read %s: %s\n", shownName(path).c_str(), strerror(errno));
    close(fd);
    return 1;
  }
  if (S_ISDIR(st.st_mode) && isPlatformRoot(fd)) {
    // The root in use, however it was named, is listed as the one held.
    const bool inUse = qx::storePathOfFolder(fd) == qx::platformRoot();
    close(fd);
    return listRoot(inUse ? qx::platformRoot() : path);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return refuse(path, kindOfFile(st.st_mode), records);
  }
  // An empty archive file of a catalog is shown, as damaged when closed.
  qx::ArchiveCatalogEntry entry;
  if (st.st_size == 0 && !catalogEntryOf(path, entry)) {
    close(fd);
    return refuse(path, "an empty file", records);
  }
  // Read as a stream from here on: without O_NONBLOCK, which a regular file
  // never needed.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* in = fdopen(fd, "rb");
  if (in == nullptr) {
    fprintf(stderr, "qxdump: cannot read %s: %s\n", shownName(path).c_str(), strerror(errno));
    close(fd);
    return 1;
  }
  uint32_t magic = 0;
  const bool framed = fread(&magic, 1, sizeof magic, in) == sizeof magic && magic == qx::QX_FRAME_MAGIC;
  if (framed || st.st_size == 0) {
    const int rc = dumpFrames(fileno(in), path, records);
    fclose(in);
    return rc;
  }
  rewind(in);
  std::string first;
  bool tooLong;
  nextLine(in, first, tooLong);
  qx::JournalLine journalLine;
  // A journal's and a catalog's records are their lines: shown alike with
  // --records or without.
  if (!tooLong && qx::parseJournalLine(first, journalLine)) {
    rewind(in);
    const int rc = dumpJournal(in, path);
    fclose(in);
    return rc;
  }
  fclose(in);
  std::vector<qx::ArchiveCatalogEntry> entries;
  std::vector<qx::CatalogDamage> damage;
  // A catalog when its first line is a catalog line (checked, or of an
  // earlier version).
  const long tabs = std::count(first.begin(), first.end(), '\t');
  if (!tooLong && (tabs == 9 || (tabs == 10 && first[0] == '#')) &&
      qx::readArchiveCatalogFile(path, entries, &damage) && (damage.empty() || damage[0].offset != 0))
    return dumpCatalog(path);
  if (records) return refuse(path, "a file of text or other data", true);
  const bool text = first.find('\0') == std::string::npos && !tooLong;
  return refuse(path, text ? "a text file" : "a file of binary data", false);
}

}  // namespace qxdump
