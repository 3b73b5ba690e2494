// The catalog file: a line per change, appended, folded by its readers. A
// change costs the same however many archive files the catalog holds: a new
// entry is one line at the end, a state change one more line of the entry,
// found from the end back, where the lines a writer changes stand.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "archive_internal.h"
#include "core/private_store.h"
#include "qx/log.h"
#include "qx/name_trust.h"
#include "qx/platform.h"
#include "qx/store_door.h"

namespace qx {
namespace archive_detail {
namespace {

// Bytes read at a time from the end of the catalog back.
constexpr size_t kBackBlock = 16384;

// The whole number at `at` of the `size` bytes of `text`, ending at a tab;
// `at` is left after the tab. False when there is none.
bool leadingNumber(const char* text, size_t size, size_t& at, uint64_t& value) {
  const size_t from = at;
  value = 0;
  while (at < size && text[at] >= '0' && text[at] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    if (value > UINT64_MAX / 10 || (value == UINT64_MAX / 10 && digit > UINT64_MAX % 10)) return false;
    value = value * 10 + digit;
    ++at;
  }
  if (at == from || at >= size || text[at] != '\t') return false;
  ++at;
  return true;
}

// The archive id and job id a catalog line begins with. False for a line
// that does not begin so (a damaged catalog).
bool lineIds(const char* line, size_t size, uint32_t& archiveId, uint64_t& jobId) {
  size_t at = 0;
  uint64_t id = 0;
  if (!leadingNumber(line, size, at, id) || id > UINT32_MAX) return false;
  archiveId = static_cast<uint32_t>(id);
  return leadingNumber(line, size, at, jobId);
}

// The CRC-32 of the `size` bytes at `data`, as a line's check gives it.
uint32_t crcOf(const char* data, size_t size) {
  boost::crc_32_type crc;
  crc.process_bytes(data, size);
  return crc.checksum();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The checksum a line's check gives, to be compared once its fields are
// needed (lineFields with `later`).
struct LaterSum {
  bool checked = false;  // the line has a check
  uint32_t crc = 0;
  // Whether the check holds for the `size` bytes of fields at `fields`.
  bool holds(const char* fields, size_t size) const { return !checked || crcOf(fields, size) == crc; }
};

// The fields of the catalog line of `size` bytes at `line` (without its line
// feed): after its check ("#LEN,CRC" and a tab), once the check holds, or
// the whole line for one without a check (an earlier version's). Null,
// with `why` set, when the check fails or the line is neither. With
// `later`, the checksum is not compared but left there (a reader of one
// job's lines compares it only for the lines it uses).
const char* lineFields(const char* line, size_t size, size_t& fieldsSize, const char*& why,
                       LaterSum* later = nullptr) {
  if (later != nullptr) *later = LaterSum();
  if (size > 0 && line[0] >= '0' && line[0] <= '9') {
    fieldsSize = size;
    return line;
  }
  why = "it is no catalog line";
  if (size == 0 || line[0] != '#') return nullptr;
  size_t at = 1;
  uint64_t length = 0;
  while (at < size && line[at] >= '0' && line[at] <= '9' && at < 12)
    length = length * 10 + static_cast<uint64_t>(line[at++] - '0');
  uint32_t crc = 0;
  const size_t crcAt = at + 1;
  if (at == 1 || at >= size || line[at] != ',' || size < crcAt + 9 || line[crcAt + 8] != '\t') {
    why = "its check is malformed";
    return nullptr;
  }
  for (size_t i = crcAt; i < crcAt + 8; ++i) {
    const int digit = hexDigit(line[i]);
    if (digit < 0) {
      why = "its check is malformed";
      return nullptr;
    }
    crc = crc << 4 | static_cast<uint32_t>(digit);
  }
  const char* fields = line + crcAt + 9;
  fieldsSize = size - (crcAt + 9);
  if (length != fieldsSize) {
    why = "its length is not the one its check gives";
    return nullptr;
  }
  if (later != nullptr) {
    later->checked = true;
    later->crc = crc;
    return fields;
  }
  if (crcOf(fields, fieldsSize) != crc) {
    why = "its checksum does not match its bytes";
    return nullptr;
  }
  return fields;
}

}  // namespace

// Reads up to `size` bytes at `offset` into `out`, stopping early only at
// the end of the file. The bytes read, or -errno.
ssize_t readUpTo(int fd, char* out, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Reads `size` bytes at `offset` into `out`. 0 or -errno (-EIO when the
// file ends sooner).
int readAt(int fd, char* out, size_t size, off_t offset) {
  const ssize_t n = readUpTo(fd, out, size, offset);
  if (n < 0) return static_cast<int>(n);
  return static_cast<size_t>(n) == size ? 0 : -EIO;
}

namespace {

// Hands the whole lines of the catalog open on `fd` to `onLine`, from the
// last back to the first, until it answers false (a line it was looking
// for, or damage). A last line without its line feed is no line. 0, or
// -errno when the file cannot be read.
template <typename OnLine>
int linesFromTheEnd(int fd, OnLine onLine) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  off_t pos = st.st_size;
  std::string carry;  // the bytes after `pos` not yet handed out: the start of a line
  bool inTail = true;  // no line feed seen yet: what there is, is an append cut short
  while (pos > 0) {
    const size_t want = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(kBackBlock)));
    std::string block(want, '\0');
    const ssize_t got = readUpTo(fd, &block[0], want, pos - static_cast<off_t>(want));
    if (got < 0) return static_cast<int>(got);
    // Only an append cut short is ever cut away (by a writer, while this
    // reads without the lock): the end read first may come short.
    if (static_cast<size_t>(got) != want && !inTail) return -EIO;
    block.resize(static_cast<size_t>(got));
    pos -= static_cast<off_t>(want);
    block += carry;
    size_t lineEnd = block.size();  // just after the line feed of the next line back
    if (inTail) {
      const size_t feed = block.rfind('\n');
      if (feed == std::string::npos) {
        carry.swap(block);
        continue;
      }
      lineEnd = feed + 1;
      inTail = false;
    }
    while (lineEnd > 0) {
      const size_t feed = lineEnd >= 2 ? block.rfind('\n', lineEnd - 2) : std::string::npos;
      if (feed == std::string::npos && pos > 0) break;  // the line begins before this block
      const size_t start = feed == std::string::npos ? 0 : feed + 1;
      if (lineEnd - 1 > start && !onLine(block.data() + start, lineEnd - 1 - start)) return 0;
      lineEnd = start;
    }
    block.resize(lineEnd);
    carry.swap(block);
  }
  return 0;
}

// Whether `later`, a later line of the archive file of `first`, says the
// same of it but its state: what a state change writes. A line that says
// anything else of an archive id already in the catalog is damage (its id
// handed out twice), never taken for a change.
bool sameFile(const ArchiveCatalogEntry& first, const ArchiveCatalogEntry& later) {
  return first.jobId == later.jobId && first.hivemarkId == later.hivemarkId &&
         first.archiveGroupId == later.archiveGroupId && first.resourceId == later.resourceId &&
         first.createTime == later.createTime && first.dataType == later.dataType && first.flags == later.flags &&
         first.name == later.name;
}

}  // namespace

const char* catalogLineFields(const char* line, size_t size, size_t& fieldsSize, const char*& why) {
  return lineFields(line, size, fieldsSize, why);
}

bool catalogLineIds(const char* fields, size_t size, uint32_t& archiveId, uint64_t& jobId) {
  return lineIds(fields, size, archiveId, jobId);
}

bool sameCatalogFile(const ArchiveCatalogEntry& first, const ArchiveCatalogEntry& later) {
  return sameFile(first, later);
}

std::string catalogLine(const ArchiveCatalogEntry& e) {
  const std::string fields = catalogFields(e);
  char check[32];
  snprintf(check, sizeof check, "#%zu,%08x\t", fields.size(),
           static_cast<unsigned>(crcOf(fields.data(), fields.size())));
  return check + fields + '\n';
}

std::string catalogFields(const ArchiveCatalogEntry& e) {
  return std::to_string(e.archiveId) + '\t' + std::to_string(e.jobId) + '\t' + std::to_string(e.hivemarkId) + '\t' +
         std::to_string(e.archiveGroupId) + '\t' + std::to_string(e.resourceId) + '\t' +
         std::to_string(e.createTime) + '\t' + e.state + '\t' + std::to_string(e.dataType) + '\t' +
         std::to_string(e.flags) + '\t' + escapeField(e.name);
}

bool parseCatalogLine(const char* line, size_t size, ArchiveCatalogEntry& e) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    const char* tab = static_cast<const char*>(std::memchr(line + start, '\t', size - start));
    const size_t end = tab == nullptr ? size : static_cast<size_t>(tab - line);
    f.emplace_back(line + start, end - start);
    if (tab == nullptr) break;
    start = end + 1;
  }
  if (f.size() != 10) return false;
  try {
    e.archiveId = static_cast<uint32_t>(std::stoul(f[0]));
    e.jobId = std::stoull(f[1]);
    e.hivemarkId = static_cast<uint32_t>(std::stoul(f[2]));
    e.archiveGroupId = std::stoull(f[3]);
    e.resourceId = std::stoi(f[4]);
    e.createTime = std::stoll(f[5]);
    e.state = f[6];
    e.dataType = std::stoull(f[7]);
    e.flags = std::stoull(f[8]);
  } catch (...) {
    return false;
  }
  e.name = unescapeField(f[9]);
  return true;
}

namespace {

// The ids a damaged line begins with, read past its check when it has one
// (whether or not the check holds). False when they cannot be read.
bool damagedLineIds(const char* line, size_t size, uint32_t& archiveId, uint64_t& jobId) {
  size_t from = 0;
  if (size > 0 && line[0] == '#') {
    const char* tab = static_cast<const char*>(std::memchr(line, '\t', size));
    if (tab == nullptr) return false;
    from = static_cast<size_t>(tab - line) + 1;
  }
  return lineIds(line + from, size - from, archiveId, jobId);
}

// Whether the line of `size` bytes at `line`, of a well-formed check
// ("#LEN,CRC" and a tab), certainly names a job other than the one whose
// decimal digits are `job` and an archive id `held` does not answer true
// for: what a reader of one job passes over at the cost of a look at its
// first fields. False for a line that must be looked at whole.
template <typename Held>
bool otherJobsLine(const char* line, size_t size, const std::string& job, Held held, uint32_t& archiveId) {
  if (size < 12 || line[0] != '#') return false;
  const char* tab = static_cast<const char*>(std::memchr(line, '\t', std::min<size_t>(size, 24)));
  if (tab == nullptr) return false;
  const char* p = tab + 1;
  const char* const end = line + size;
  uint64_t id = 0;
  const char* const digits = p;
  while (p < end && *p >= '0' && *p <= '9' && p - digits < 10) id = id * 10 + static_cast<uint64_t>(*p++ - '0');
  if (p == digits || p >= end || *p != '\t' || id > UINT32_MAX) return false;
  archiveId = static_cast<uint32_t>(id);
  ++p;
  if (static_cast<size_t>(end - p) > job.size() && std::memcmp(p, job.data(), job.size()) == 0 &&
      p[job.size()] == '\t')
    return false;  // this job's
  // Another job's line, unless its job id is no number or it speaks of an
  // archive id of this job's.
  if (p >= end || *p < '0' || *p > '9') return false;
  return !held(static_cast<uint32_t>(id));
}

// The archive ids a reader of one job met in other jobs' lines: one of them
// met again as a new file of the job is damage (the id handed out twice).
class IdsSeen {
 public:
  void add(uint32_t id) {
    if (id < kDense) {
      if (id >= m_dense.size()) m_dense.resize(std::max<size_t>(id + 1, m_dense.size() * 2));
      m_dense[id] = true;
    } else {
      m_sparse.insert(id);
    }
  }
  bool has(uint32_t id) const {
    return id < kDense ? id < m_dense.size() && m_dense[id] : m_sparse.count(id) != 0;
  }

 private:
  static constexpr uint32_t kDense = 1u << 24;  // ids the counters hand out, one bit each
  std::vector<bool> m_dense;
  std::unordered_set<uint32_t> m_sparse;
};

}  // namespace

void foldCatalog(const std::string& text, const uint64_t* onlyJob, std::vector<ArchiveCatalogEntry>& entries,
                 std::vector<CatalogDamage>* damage) {
  entries.clear();
  if (damage != nullptr) damage->clear();
  std::unordered_map<uint32_t, size_t> at;  // archive id: its entry
  const std::string job = onlyJob != nullptr ? std::to_string(*onlyJob) : std::string();
  const auto held = [&](uint32_t id) { return !at.empty() && at.count(id) != 0; };
  IdsSeen othersIds;
  const char* const begin = text.data();
  const char* p = begin;
  const char* const end = p + text.size();
  while (p < end) {
    const char* feed = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (feed == nullptr) break;  // an append cut short: no line yet
    const size_t size = static_cast<size_t>(feed - p);
    const char* line = p;
    p = feed + 1;
    if (size == 0) continue;
    // Another job's line costs a reader of one job a look at its ids.
    uint32_t otherId = 0;
    if (onlyJob != nullptr && otherJobsLine(line, size, job, held, otherId)) {
      othersIds.add(otherId);
      continue;
    }
    const char* why = nullptr;
    // A damaged line is told with the jobs it touches; a reader of one job
    // is told only of the lines that touch it.
    auto damaged = [&](const char* cause, const ArchiveCatalogEntry* earlier) {
      if (damage == nullptr) return;
      CatalogDamage d;
      d.offset = static_cast<uint64_t>(line - begin);
      d.why = cause;
      uint32_t archiveId = 0;
      uint64_t jobId = 0;
      if (damagedLineIds(line, size, archiveId, jobId)) {
        d.jobs.push_back(jobId);
        const auto first = at.find(archiveId);
        if (earlier == nullptr && first != at.end()) earlier = &entries[first->second];
      }
      if (earlier != nullptr && (d.jobs.empty() || d.jobs[0] != earlier->jobId)) d.jobs.push_back(earlier->jobId);
      if (onlyJob != nullptr && !d.touches(*onlyJob)) return;
      damage->push_back(std::move(d));
    };
    size_t fieldsSize = 0;
    LaterSum sum;
    const char* fields = lineFields(line, size, fieldsSize, why, onlyJob != nullptr ? &sum : nullptr);
    uint32_t archiveId = 0;
    uint64_t jobId = 0;
    if (fields == nullptr) {
      damaged(why, nullptr);
      continue;
    }
    if (!lineIds(fields, fieldsSize, archiveId, jobId)) {
      damaged("it does not begin with an archive id and a job id", nullptr);
      continue;
    }
    const auto found = at.find(archiveId);
    // Another job's line is passed over unparsed unless it speaks of an
    // archive id of this job's.
    if (onlyJob != nullptr && jobId != *onlyJob && found == at.end()) {
      othersIds.add(archiveId);
      continue;
    }
    if (!sum.holds(fields, fieldsSize)) {
      damaged("its checksum does not match its bytes", nullptr);
      continue;
    }
    ArchiveCatalogEntry e;
    if (!parseCatalogLine(fields, fieldsSize, e)) {
      damaged("its fields are malformed", nullptr);
      continue;
    }
    if (found == at.end()) {
      if (onlyJob != nullptr && othersIds.has(archiveId)) {
        damaged("it names an archive id of an earlier line for another file", nullptr);
        continue;
      }
      at.emplace(archiveId, entries.size());
      entries.push_back(std::move(e));
    } else {
      ArchiveCatalogEntry& first = entries[found->second];
      if (!sameFile(first, e)) {
        damaged("it names an archive id of an earlier line for another file", &first);
        continue;
      }
      first.state = std::move(e.state);
    }
  }
}

std::string catalogWithoutJob(const std::string& text, uint64_t jobId) {
  std::string kept;
  kept.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t feed = text.find('\n', at);
    const size_t end = feed == std::string::npos ? text.size() : feed + 1;
    const char* why = nullptr;
    size_t fieldsSize = 0;
    const size_t size = feed == std::string::npos ? 0 : feed - at;  // a line cut short is no line of the job
    const char* fields = size == 0 ? nullptr : lineFields(text.data() + at, size, fieldsSize, why);
    uint32_t id = 0;
    uint64_t job = 0;
    if (fields == nullptr || !lineIds(fields, fieldsSize, id, job) || job != jobId) kept.append(text, at, end - at);
    at = end;
  }
  return kept;
}

int openCatalog(bool forAppend, bool* made) {
  // Through the store's door: never a link, never blocking, only a regular
  // file of this user's with one name; a reader changes nothing. Past the
  // write gate, as the catalog's writers pass it line by line.
  const std::string path = archiveCatalogPath();
  const int flags = (forAppend ? O_RDWR | O_APPEND : O_RDONLY) | O_CLOEXEC;
  int fd = openStoreFilePastGate(path, flags);
  if (fd == -ENOENT && forAppend) {
    fd = openStoreFilePastGate(path, flags | O_CREAT | O_EXCL);
    if (fd >= 0 && made != nullptr) *made = true;
  }
  return fd;
}

int readCatalogText(int fd, std::string& text) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  text.clear();
  text.resize(static_cast<size_t>(st.st_size));
  // Read to the size it had: a line appended since is a later change. It
  // may end sooner: a writer cut away an append cut short meanwhile.
  const ssize_t got = readUpTo(fd, &text[0], text.size(), 0);
  if (got < 0) {
    text.clear();
    return static_cast<int>(got);
  }
  text.resize(static_cast<size_t>(got));
  return 0;
}

int latestCatalogEntry(int fd, uint32_t archiveId, ArchiveCatalogEntry& entry) {
  int found = 0;
  // A damaged line is passed over: the writers name it (appendCatalogLine).
  const int rc = linesFromTheEnd(fd, [&](const char* line, size_t size) {
    const char* why = nullptr;
    size_t fieldsSize = 0;
    const char* fields = lineFields(line, size, fieldsSize, why);
    uint32_t id = 0;
    uint64_t jobId = 0;
    if (fields == nullptr || !lineIds(fields, fieldsSize, id, jobId) || id != archiveId) return true;
    if (!parseCatalogLine(fields, fieldsSize, entry)) return true;
    found = 1;
    return false;
  });
  return rc != 0 ? rc : found;
}

namespace {

// Checks the whole lines of the catalog open on `fd` from `checkpoint.checked`
// to `size`, logging each damaged line with its offset, and moves the
// checkpoint past them. 0 or -errno.
int checkLinesSince(int fd, off_t size, CatalogCheckpoint& checkpoint) {
  const off_t from = static_cast<off_t>(checkpoint.checked);
  if (size <= from) return 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  if (const int rc = readAt(fd, &text[0], text.size(), from)) return rc;
  const size_t last = text.rfind('\n');
  const size_t whole = last == std::string::npos ? 0 : last + 1;
  const bool fresh = from == 0;
  std::unordered_set<uint32_t> seen;
  for (size_t at = 0; at < whole;) {
    const size_t feed = text.find('\n', at);
    if (feed != at) {
      ++checkpoint.lines;
      const char* why = nullptr;
      size_t fieldsSize = 0;
      const char* fields = lineFields(text.data() + at, feed - at, fieldsSize, why);
      uint32_t id = 0;
      uint64_t jobId = 0;
      if (fields != nullptr && !lineIds(fields, fieldsSize, id, jobId)) {
        fields = nullptr;
        why = "it does not begin with an archive id and a job id";
      }
      if (fields != nullptr) {
        checkpoint.top = std::max(checkpoint.top, id);
        // A catalog checked from its first line counts its archive files
        // (a copy of a root is a new file to its next writer: its count
        // starts again, and it is not folded for it).
        if (fresh && seen.insert(id).second) ++checkpoint.files;
      }
      if (fields == nullptr) {
        ++checkpoint.damaged;
        QX_LOG(-1, EvDebug::getJobId(),
               "the catalog %s has a damaged line at byte %llu (%s): readers pass over it, and the catalog is not "
               "folded while it is there; this writer appends after it",
               archiveCatalogPath().c_str(), static_cast<unsigned long long>(from) + at, why);
      }
    }
    at = feed + 1;
  }
  checkpoint.checked += whole;
  return 0;
}

// Removes the temporaries "catalog.tmp.PID" an earlier version's fold left
// when it was killed: under the counters lock no fold runs but this one.
void removeOldCatalogTemporaries() {
  std::vector<std::string> names;
  if (listDirectory(archiveDirectory(), names) != 0) return;
  for (const std::string& name : names)
    if (name.compare(0, 12, "catalog.tmp.") == 0) removeStoreName(archiveDirectory() + "/" + name);
}

}  // namespace

int appendCatalogLine(int fd, const std::string& line, CatalogCheckpoint& checkpoint, CatalogState* before) {
  if (const int rc = catchUpCatalog(fd, checkpoint)) return rc;
  if (before != nullptr && !catalogStateOf(fd, *before)) return -errno;
  const off_t keep = static_cast<off_t>(checkpoint.checked);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int cause = n < 0 ? errno : ENOSPC;
      // What was written of the line is taken back where it can be; a
      // reader passes over it anyway, and the next writer cuts it.
      const int cut = done > 0 ? ::ftruncate(fd, keep) : 0;
      (void)cut;
      return -cause;
    }
    done += static_cast<size_t>(n);
  }
  checkpoint.checked = static_cast<uint64_t>(keep) + line.size();
  ++checkpoint.lines;
  return 0;
}

int catchUpCatalog(int fd, CatalogCheckpoint& checkpoint, bool stale) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  // A line an earlier writer could not finish (its disk full, or itself
  // killed: every writer holds the lock) is no line: it is cut away, or
  // this one would be joined to it.
  off_t keep = st.st_size;
  char last = '\n';
  if (keep > 0 && readAt(fd, &last, 1, keep - 1) != 0) return -EIO;
  if (last != '\n') {
    // Cut back to the end of the last whole line, found by reading back
    // to its line feed (none: nothing is kept).
    keep = 0;
    for (off_t pos = st.st_size; pos > 0 && keep == 0;) {
      char block[4096];
      const size_t want = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(sizeof block)));
      if (readAt(fd, block, want, pos - static_cast<off_t>(want)) != 0) return -EIO;
      pos -= static_cast<off_t>(want);
      const void* feed = ::memrchr(block, '\n', want);
      if (feed != nullptr) keep = pos + (static_cast<const char*>(feed) - block) + 1;
    }
    if (::ftruncate(fd, keep) != 0) return -errno;
    QX_LOG(1, EvDebug::getJobId(),
           "the catalog %s ended in a line an earlier writer did not finish: its %lld bytes at byte %lld were cut away",
           archiveCatalogPath().c_str(), static_cast<long long>(st.st_size - keep), static_cast<long long>(keep));
  }
  // The lines no writer checked yet (all of them in a catalog the
  // checkpoint is not of: new, folded, or replaced by hand).
  if (stale || checkpoint.inode != static_cast<uint64_t>(st.st_ino) ||
      checkpoint.checked > static_cast<uint64_t>(keep)) {
    checkpoint = CatalogCheckpoint();
    checkpoint.inode = static_cast<uint64_t>(st.st_ino);
  }
  return checkLinesSince(fd, keep, checkpoint);
}

bool CatalogCheckpoint::foldDue() const { return damaged == 0 && lines >= files + files / 2 + kFoldSlack; }

int foldCatalogFile(int fd, CatalogCheckpoint& checkpoint) {
  std::string text;
  if (const int rc = readCatalogText(fd, text)) return rc;
  std::vector<ArchiveCatalogEntry> entries;
  std::vector<CatalogDamage> damage;
  foldCatalog(text, nullptr, entries, &damage);
  // Damage stays where it was named, for a person to see.
  if (!damage.empty()) {
    checkpoint.damaged = damage.size();
    return 0;
  }
  std::string folded;
  for (const ArchiveCatalogEntry& e : entries) folded += catalogLine(e);
  // One temporary name, written only under the counters lock: one that
  // stands there is a fold's whose process was killed, and is replaced;
  // those of earlier versions (named for their process) are removed.
  if (const int rc = replaceStoreFile(archiveCatalogPath(), folded, kCatalogTemporary)) return rc;
  removeOldCatalogTemporaries();
  QX_LOG(1, EvDebug::getJobId(),
         "the catalog %s was folded: %zu bytes to %zu, one line for each of its %zu archive files",
         archiveCatalogPath().c_str(), text.size(), folded.size(), entries.size());
  // The new file holds what was checked, and nothing else yet.
  checkpoint = CatalogCheckpoint();
  const int now = openCatalog(false);
  struct stat st;
  if (now >= 0 && ::fstat(now, &st) == 0 && static_cast<size_t>(st.st_size) == folded.size()) {
    checkpoint.inode = static_cast<uint64_t>(st.st_ino);
    checkpoint.checked = folded.size();
    checkpoint.lines = checkpoint.files = entries.size();
    for (const ArchiveCatalogEntry& e : entries) checkpoint.top = std::max(checkpoint.top, e.archiveId);
  }
  if (now >= 0) ::close(now);
  return 0;
}

}  // namespace archive_detail
}  // namespace qx
