// Archive files a killed writer left open: cut back to their last whole
// record and marked there, as a worker marks its own file when its parent is
// gone, so that whatever reads or reopens them finds only whole records.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "archive_internal.h"
#include "qx/archive_check.h"
#include "qx/archive_writer_lock.h"
#include "qx/durable.h"
#include "qx/platform.h"

namespace qx {

namespace {

// What the record headers of an archive file tell of its writers.
struct FileWriters {
  std::set<uint32_t> pids;  // every process that wrote a record, but the markers
  uint32_t writer = 0;      // of the last set-up, create or open record
  uint64_t records = 0;     // whole records
  uint64_t end = 0;         // the offset of their end
  bool readToEnd = false;   // nothing follows them
  bool endsMarked = false;  // the last of them is a killed writer's mark
  bool endsClosed = false;  // the last of them is a close record
};

bool isMark(const QxFrame& frame) {
  return archive_detail::isInvalidation(frame.header) &&
         parseControlPayload(frame.payload).count("killedWriter") != 0;
}

bool setsWriter(const QxFrameHeader_t& h) {
  return h.kind == QX_FRAME_CONTROL &&
         (h.type == QX_CTL_SETUP_PIPELINE || h.type == QX_CTL_CREATE || h.type == QX_CTL_OPEN);
}

// Read through `fd`, the file the caller holds; `path` names it in errors.
FileWriters readWriters(int fd, const std::string& path) {
  FileWriters w;
  FrameReader reader(fd, path);
  QxFrame frame;
  int rc;
  while ((rc = reader.next(frame, archive_detail::isInvalidation)) == 1) {
    w.end += sizeof frame.header + frame.header.length;
    w.endsMarked = isMark(frame);
    w.endsClosed = frame.header.kind == QX_FRAME_CONTROL && frame.header.type == QX_CTL_CLOSE;
    if (!w.endsMarked) w.pids.insert(frame.header.pid);
    if (setsWriter(frame.header)) w.writer = frame.header.pid;
  }
  w.records = reader.records();
  w.readToEnd = rc == 0;
  return w;
}

// The catalog state of archive file `archiveId` now ("" when it is not in
// the catalog). False when the catalog cannot be read.
bool catalogStateNow(uint32_t archiveId, std::string& state) {
  ArchiveCatalogEntry entry;
  const int found = archive_detail::lookUpCatalogEntry(archiveId, entry);
  if (found < 0) {
    errno = -found;
    return false;
  }
  state = found == 1 ? entry.state : std::string();
  return true;
}

// Cuts the file of `fd` back to `keep` bytes while it still holds `size`.
// 0 or -errno (-EAGAIN when it changed size).
int cutBack(int fd, uint64_t keep, uint64_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  if (static_cast<uint64_t>(st.st_size) != size) return -EAGAIN;
  return ::ftruncate(fd, static_cast<off_t>(keep)) == 0 ? 0 : -errno;
}

}  // namespace

std::vector<KilledWriterMark> markFilesOfKilledWriters(uint64_t jobId, pid_t ended, std::string* error) {
  std::vector<KilledWriterMark> marked;
  std::string failed;
  std::vector<ArchiveCatalogEntry> entries;
  if (!readArchiveCatalogOfJob(jobId, entries)) {
    failed = "the catalog " + archiveCatalogPath() + " cannot be read: " + strerror(errno);
    entries.clear();
  }
  for (const ArchiveCatalogEntry& entry : entries) {
    if (entry.jobId != jobId || entry.state != "open") continue;
    const std::string path = archiveFilePath(entry.archiveId);
    knob::hold("killedWriter.hold", static_cast<int64_t>(jobId), "the marking of archive file %u",
               entry.archiveId);
    // Held from here to the end of the mark: no writer holds the file, and
    // none takes it meanwhile. A file a writer holds is being written,
    // whatever pids its records name.
    ArchiveIdleLock idle;
    const int taken = idle.take(path);
    if (taken == -EAGAIN || taken == -ENOENT) continue;
    if (taken != 0) {
      if (failed.empty()) failed = path + " could not be locked: " + strerror(-taken);
      continue;
    }
    knob::hold("killedWriter.locked", static_cast<int64_t>(jobId), "archive file %u, locked for its marking",
               entry.archiveId);
    // Looked at again now that no writer can come: a writer may have closed
    // the file between the catalog's reading and the lock (it writes its
    // close record, then the catalog state, then lets the file go). A file
    // no longer "open", or ending with its close record, is whole and is
    // left as it is. The file is read, cut and marked through the
    // descriptor the lock was taken through: whatever is put at its name
    // meanwhile is neither judged nor written.
    std::string state;
    if (!catalogStateNow(entry.archiveId, state)) {
      if (failed.empty()) failed = "the catalog " + archiveCatalogPath() + " cannot be read: " + strerror(errno);
      continue;
    }
    if (state != "open") continue;
    const FileWriters w = readWriters(idle.fd(), path);
    if (w.endsClosed && w.readToEnd) continue;
    if (w.writer == 0 || (ended != 0 && w.pids.count(static_cast<uint32_t>(ended)) == 0)) continue;
    uint64_t torn = 0;
    if (!w.readToEnd && (torn = archive_detail::tornTail(idle.fd(), w.end)) == 0) continue;  // damaged otherwise

    KilledWriterMark mark;
    mark.archiveId = entry.archiveId;
    mark.writer = w.writer;
    mark.wholeRecords = w.endsMarked ? w.records - 1 : w.records;
    mark.tornBytes = torn;
    int rc = 0;
    // A mark already at the end (a catalog that could not be updated then)
    // is not written again.
    if (!w.endsMarked) {
      if (torn != 0) rc = cutBack(idle.fd(), w.end, w.end + torn);
      if (rc == 0)
        rc = archive_detail::appendControl(idle.fd(), QX_CTL_INVALIDATE,
                                           {{"archiveId", std::to_string(entry.archiveId)},
                                            {"state", "invalid"},
                                            {"killedWriter", std::to_string(w.writer)},
                                            {"wholeRecords", std::to_string(w.records)},
                                            {"tornBytes", std::to_string(torn)}});
    }
    // The catalog says "invalid" only of a file whose mark is kept.
    if (rc == 0) rc = syncDescriptor(idle.fd(), path, true);
    if (rc != 0) {
      if (failed.empty()) failed = path + " could not be marked: " + strerror(-rc);
      continue;
    }
    rc = archive_detail::setCatalogState(entry.archiveId, "invalid", "open");
    if (rc == kArchiveNotFound) continue;  // no longer open: someone else took it
    if (rc != 0) {
      if (failed.empty())
        failed = "the catalog " + archiveCatalogPath() + " could not be updated for archive file " +
                 std::to_string(entry.archiveId) + ": " + strerror(errno);
      continue;
    }
    marked.push_back(mark);
  }
  if (error != nullptr) *error = failed;
  return marked;
}

}  // namespace qx
