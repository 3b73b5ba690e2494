// The catalog's index, "catalog.index" beside it: where each job's lines
// stand in the catalog, so a reader of one job reads those lines alone
// instead of the whole history. Written only by the catalog's writers,
// under the counters lock; a reader trusts it only for the very catalog it
// describes (device, inode, size and change time of the descriptor the
// reader holds), only when the catalog was found without damage, and only
// line by line (each line's check, its job, its place at a line's start).
// Anything else, and the reader reads the catalog whole, as without one.
//
// The file: a header, a table of buckets (a job's bucket holds the number
// of its latest record, 0 for none), then a record per line, each with the
// number of the record before it in the same bucket. An append writes its
// record, then the bucket, then the header: a writer killed on the way
// leaves a header that describes the catalog as it was before, which no
// reader trusts once the line is there.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <unordered_map>

#include "archive_internal.h"
#include "qx/durable.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/store_door.h"

namespace qx {
namespace archive_detail {
namespace {

constexpr char kIndexMagic[8] = {'q', 'x', 'c', 'a', 't', 'i', 'x', '1'};
// A bucket for every two records at most: more, and the index is made anew
// with twice the buckets.
constexpr uint32_t kLeastBuckets = 256;
constexpr uint32_t kMostBuckets = 1u << 26;

struct IndexHeader {
  char magic[8];
  uint64_t dev;
  uint64_t ino;
  uint64_t size;
  int64_t ctimeSec;
  int64_t ctimeNsec;
  uint32_t buckets;  // a power of two
  uint32_t damaged;  // 1: the catalog has a damaged line, and readers read it whole
  uint32_t records;
  uint32_t crc;  // of the bytes before it
};
static_assert(sizeof(IndexHeader) == 64, "the index header is 64 bytes");
static_assert(offsetof(IndexHeader, buckets) == 48 && offsetof(IndexHeader, crc) == 60, "index header layout");

struct IndexRecord {
  uint64_t jobId;
  uint64_t offset;  // of the line's first byte in the catalog
  uint32_t size;    // of the line, without its line feed
  uint32_t prev;    // the record before it in its bucket, counted from 1; 0 for none
};
static_assert(sizeof(IndexRecord) == 24, "an index record is 24 bytes");
static_assert(offsetof(IndexRecord, size) == 16 && offsetof(IndexRecord, prev) == 20, "index record layout");

std::string indexPath() { return archiveCatalogPath() + ".index"; }

uint32_t headerCrc(const IndexHeader& h) {
  boost::crc_32_type crc;
  crc.process_bytes(&h, offsetof(IndexHeader, crc));
  return crc.checksum();
}

uint32_t bucketOf(uint64_t jobId, uint32_t buckets) {
  return static_cast<uint32_t>((jobId * 0x9E3779B97F4A7C15ull) >> 32) & (buckets - 1);
}

off_t bucketAt(uint32_t bucket) { return static_cast<off_t>(sizeof(IndexHeader) + 4ull * bucket); }

off_t recordAt(const IndexHeader& h, uint32_t number) {  // number counted from 1
  return static_cast<off_t>(sizeof(IndexHeader) + 4ull * h.buckets + sizeof(IndexRecord) * (number - 1ull));
}

bool describes(const IndexHeader& h, const CatalogState& s) {
  return h.dev == s.dev && h.ino == s.ino && h.size == s.size && h.ctimeSec == s.ctimeSec &&
         h.ctimeNsec == s.ctimeNsec;
}

void describe(IndexHeader& h, const CatalogState& s) {
  h.dev = s.dev;
  h.ino = s.ino;
  h.size = s.size;
  h.ctimeSec = s.ctimeSec;
  h.ctimeNsec = s.ctimeNsec;
}

bool preadWhole(int fd, void* out, size_t size, off_t at) {
  return readAt(fd, static_cast<char*>(out), size, at) == 0;
}

bool pwriteWhole(int fd, const void* data, size_t size, off_t at) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, static_cast<const char*>(data) + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The header of the index open on `fd`, when it is one (its check holds,
// its counts are sound).
bool readHeader(int fd, IndexHeader& h) {
  if (!preadWhole(fd, &h, sizeof h, 0)) return false;
  return std::memcmp(h.magic, kIndexMagic, sizeof kIndexMagic) == 0 && h.crc == headerCrc(h) &&
         h.buckets >= 1 && h.buckets <= kMostBuckets && (h.buckets & (h.buckets - 1)) == 0 && h.damaged <= 1;
}

void sealHeader(IndexHeader& h) {
  std::memcpy(h.magic, kIndexMagic, sizeof kIndexMagic);
  h.crc = headerCrc(h);
}

}  // namespace

bool catalogStateOf(int fd, CatalogState& s) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
  s.ctimeSec = static_cast<int64_t>(st.st_ctim.tv_sec);
  s.ctimeNsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return true;
}

int rebuildCatalogIndex(std::string* refusal) {
  const int fd = openCatalog(false);
  if (fd < 0) return fd;
  CatalogState state;
  std::string text;
  int rc = catalogStateOf(fd, state) ? readCatalogText(fd, text) : -errno;
  ::close(fd);
  if (rc != 0) return rc;
  if (text.size() != state.size) return -EAGAIN;  // changed under the lock: by no writer
  std::vector<ArchiveCatalogEntry> entries;
  std::vector<CatalogDamage> damage;
  foldCatalog(text, nullptr, entries, &damage);
  std::vector<IndexRecord> records;
  if (damage.empty()) {
    for (size_t at = 0; at < text.size();) {
      const size_t feed = text.find('\n', at);
      if (feed == std::string::npos) break;
      if (feed > at) {
        const char* why = nullptr;
        size_t fieldsSize = 0;
        const char* fields = catalogLineFields(text.data() + at, feed - at, fieldsSize, why);
        uint32_t archiveId = 0;
        uint64_t jobId = 0;
        // No damage was found: every line has its fields.
        if (fields == nullptr || !catalogLineIds(fields, fieldsSize, archiveId, jobId) || feed - at > UINT32_MAX)
          return -EBADMSG;
        records.push_back(IndexRecord{jobId, at, static_cast<uint32_t>(feed - at), 0});
      }
      at = feed + 1;
    }
  }
  uint32_t buckets = kLeastBuckets;
  while (buckets < kMostBuckets && buckets < 2 * records.size()) buckets *= 2;
  if (records.size() >= 2ull * buckets) return -EFBIG;
  IndexHeader h;
  std::memset(&h, 0, sizeof h);
  describe(h, state);
  h.buckets = buckets;
  h.damaged = damage.empty() ? 0 : 1;
  h.records = static_cast<uint32_t>(records.size());
  std::vector<uint32_t> heads(buckets, 0);
  for (size_t i = 0; i < records.size(); ++i) {
    uint32_t& head = heads[bucketOf(records[i].jobId, buckets)];
    records[i].prev = head;
    head = static_cast<uint32_t>(i + 1);
  }
  sealHeader(h);
  std::string contents(reinterpret_cast<const char*>(&h), sizeof h);
  contents.append(reinterpret_cast<const char*>(heads.data()), heads.size() * sizeof(uint32_t));
  contents.append(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(IndexRecord));
  return replaceStoreFile(indexPath(), contents, kCatalogIndexTemporary, refusal);
}

int indexCatalogLine(const CatalogState& before, int catalogFd, uint64_t jobId, uint64_t offset, size_t size) {
  CatalogState after;
  if (!catalogStateOf(catalogFd, after)) return -errno;
  const int fd = openStoreFilePastGate(indexPath(), O_RDWR | O_CLOEXEC);
  if (fd == -ENOENT) return rebuildCatalogIndex();
  if (fd < 0) return fd;
  IndexHeader h;
  // An index of another catalog, or of this one as it was before lines no
  // writer of this index wrote, is made anew from the catalog.
  if (!readHeader(fd, h) || !describes(h, before) || after.size != offset + size + 1 || size > UINT32_MAX ||
      (h.damaged == 0 && h.records + 1ull >= 2ull * h.buckets)) {
    ::close(fd);
    return rebuildCatalogIndex();
  }
  bool written = true;
  if (h.damaged == 0) {
    const uint32_t bucket = bucketOf(jobId, h.buckets);
    uint32_t head = 0;
    written = preadWhole(fd, &head, sizeof head, bucketAt(bucket)) && head <= h.records;
    const uint32_t number = h.records + 1;
    const IndexRecord record{jobId, offset, static_cast<uint32_t>(size), head};
    written = written && pwriteWhole(fd, &record, sizeof record, recordAt(h, number)) &&
              pwriteWhole(fd, &number, sizeof number, bucketAt(bucket));
    h.records = number;
  }
  // The header last: until it is written, it describes the catalog before
  // the line, and no reader trusts it.
  describe(h, after);
  sealHeader(h);
  written = written && pwriteWhole(fd, &h, sizeof h, 0);
  const int cause = errno;
  ::close(fd);
  if (!written) return -(cause != 0 ? cause : EIO);
  // Flushed with the catalog, after it (in name order): a crash between
  // the two leaves an index behind the catalog, which no reader trusts.
  noteWritten(indexPath(), false);
  return 0;
}

int readJobThroughIndex(int catalogFd, uint64_t jobId, std::vector<ArchiveCatalogEntry>& entries) {
  entries.clear();
  CatalogState state;
  if (!catalogStateOf(catalogFd, state)) return 0;
  const int fd = openStoreFile(indexPath(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  IndexHeader h{};
  std::vector<IndexRecord> lines;  // the job's, from the last back
  bool sound = readHeader(fd, h) && h.damaged == 0 && describes(h, state);
  uint32_t number = 0;
  if (sound) sound = preadWhole(fd, &number, sizeof number, bucketAt(bucketOf(jobId, h.buckets)));
  // Each step goes to an earlier record: the walk ends. A record past those
  // the header counts is of a line a writer appends meanwhile, past the
  // catalog as this reader holds it.
  for (uint32_t last = UINT32_MAX; sound && number != 0;) {
    IndexRecord record;
    sound = number < last && preadWhole(fd, &record, sizeof record, recordAt(h, number));
    if (!sound) break;
    if (record.jobId == jobId && number <= h.records) {
      sound = record.offset < state.size && record.size < state.size - record.offset &&
              (lines.empty() || record.offset < lines.back().offset);
      lines.push_back(record);
    }
    last = number;
    number = record.prev;
  }
  ::close(fd);
  if (!sound) return 0;
  // Each line read and checked as a reader of the whole catalog would: a
  // line that is not the job's, or not whole, and the index is not trusted.
  std::unordered_map<uint32_t, size_t> at;
  std::string buffer;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const size_t before = it->offset > 0 ? 1 : 0;
    buffer.resize(before + it->size + 1);
    const char* line = &buffer[before];
    const char* why = nullptr;
    size_t fieldsSize = 0;
    const char* fields = nullptr;
    uint32_t archiveId = 0;
    uint64_t lineJob = 0;
    ArchiveCatalogEntry e;
    if (!preadWhole(catalogFd, &buffer[0], buffer.size(), static_cast<off_t>(it->offset - before)) ||
        (before == 1 && buffer[0] != '\n') || buffer.back() != '\n' ||
        (fields = catalogLineFields(line, it->size, fieldsSize, why)) == nullptr ||
        !catalogLineIds(fields, fieldsSize, archiveId, lineJob) || lineJob != jobId ||
        !parseCatalogLine(fields, fieldsSize, e)) {
      entries.clear();
      return 0;
    }
    const auto found = at.find(archiveId);
    if (found == at.end()) {
      at.emplace(archiveId, entries.size());
      entries.push_back(std::move(e));
    } else if (sameCatalogFile(entries[found->second], e)) {
      entries[found->second].state = std::move(e.state);
    } else {
      entries.clear();
      return 0;
    }
  }
  return 1;
}

}  // namespace archive_detail
}  // namespace qx
