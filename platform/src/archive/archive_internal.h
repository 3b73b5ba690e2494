#pragma once
// Helpers shared by the archive pipeline's source files.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qx/archive.h"
#include "qx/archive_check.h"
#include "qx/archive_items.h"
#include "qx/frame.h"
#include "qx/journal.h"

namespace qx {
namespace archive_detail {

typedef std::vector<std::pair<std::string, std::string>> ControlValues;

// "key=value\n" lines; backslashes and line feeds in values escaped.
std::string formatControl(const ControlValues& values);
// Appends one control record. 0 or -errno.
int appendControl(const std::string& path, uint32_t code, const ControlValues& values);
// The same, to the file open on `fd` (for appending: O_APPEND).
int appendControl(int fd, uint32_t code, const ControlValues& values);
// The catalog file (qx/archive.h): a line per change, appended; a later
// line of an archive id gives its state anew. Only lines that end with a
// line feed count: a last line without one is an append cut short, passed
// over by readers and cut away by the next writer.

// The catalog's line of `entry`, with its check before its fields and its
// line feed.
std::string catalogLine(const ArchiveCatalogEntry& entry);
// The fields of that line, tab separated, as an earlier version wrote the
// whole line.
std::string catalogFields(const ArchiveCatalogEntry& entry);
// Reads one line's fields (without the line feed) into `entry`. False when
// malformed.
bool parseCatalogLine(const char* line, size_t size, ArchiveCatalogEntry& entry);
// Folds the catalog's text into its entries, each in the order of its first
// line with the state of its last; with `onlyJob`, only the entries of that
// job, the lines of other jobs neither parsed nor their checksums compared
// (the readers of the whole catalog and its writers compare them). A damaged line (its
// check fails, it is malformed, or it says more of an archive id of an
// earlier line than a new state: the id was handed out twice) is passed
// over, and told in `damage` when given.
void foldCatalog(const std::string& text, const uint64_t* onlyJob, std::vector<ArchiveCatalogEntry>& entries,
                 std::vector<CatalogDamage>* damage = nullptr);
// The catalog's text without the lines of job `jobId` (lines whose check
// holds, or of an earlier version, that name it); damaged lines are kept.
std::string catalogWithoutJob(const std::string& text, uint64_t jobId);
// Opens the catalog, for reading or, with `forAppend`, for reading and
// appending, made (exclusively; `made` then set) when it does not exist.
// The one place the catalog of the store is opened: never through a link,
// never waiting on what stands at its name, only a regular file of this
// user's with one name. The descriptor, or -errno (-ENOENT for reading
// when there is none yet).
int openCatalog(bool forAppend, bool* made = nullptr);
// Reads the catalog open on `fd` whole, as far as the size it has now.
// 0 or -errno.
int readCatalogText(int fd, std::string& text);

// Reads up to `size` bytes at `offset` into `out`, stopping early only at
// the end of the file: the bytes read, or -errno. readAt: all `size` bytes,
// 0 or -errno (-EIO when the file ends sooner).
ssize_t readUpTo(int fd, char* out, size_t size, off_t offset);
int readAt(int fd, char* out, size_t size, off_t offset);
// The latest line of archive file `archiveId` in the catalog open on `fd`,
// looked for from the end back. 1 when found, 0 when the catalog has none,
// -EBADMSG for a malformed line met on the way, another -errno when it
// cannot be read.
int latestCatalogEntry(int fd, uint32_t archiveId, ArchiveCatalogEntry& entry);
// What the catalog's writers have checked of it, kept with the counters
// (under their lock): the catalog file (its inode), the bytes of its whole
// lines checked, the lines and archive files among them, and the damaged
// lines met. A writer checks only the lines appended since (by no writer:
// by hand, or cut short and joined), so an append costs the same however
// long the catalog.
struct CatalogCheckpoint {
  uint64_t inode = 0;
  uint64_t checked = 0;
  uint64_t lines = 0;
  uint64_t files = 0;
  uint64_t damaged = 0;
  uint32_t top = 0;  // the highest archive id the lines checked name
  // The lines are half again the archive files and more (and kFoldSlack),
  // and nothing was found damaged: foldCatalogFile should run.
  bool foldDue() const;
};
constexpr uint64_t kFoldSlack = 64;
// The name, beside the catalog, a fold or a drop writes the new catalog
// under before renaming it over the old one (under the counters lock).
constexpr const char* kCatalogTemporary = "catalog.tmp";
// What a reader of the catalog's index compares with the catalog it holds:
// the file (device, inode), its size and the time it last changed.
struct CatalogState {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t ctimeSec = 0;
  int64_t ctimeNsec = 0;
};
// Appends `line` (catalogLine) to the catalog open on `fd` for appending,
// under the counters lock, after cutting away a line an earlier writer did
// not finish, and after checking the lines past `checkpoint` (each damaged
// line is logged with its offset); the checkpoint is moved past the line
// (the caller counts the line's archive file when it is a new one). 0 or
// -errno; a line this call could not write whole is taken back where it
// can be.
// `before`, when given, gets the catalog's state just before the line.
int appendCatalogLine(int fd, const std::string& line, CatalogCheckpoint& checkpoint, CatalogState* before = nullptr);
// The first steps of appendCatalogLine alone: the line an earlier writer
// did not finish cut away, the lines past `checkpoint` checked and the
// checkpoint moved past them (a checkpoint of another file, or `stale`,
// starts again from the catalog's first line). 0 or -errno.
int catchUpCatalog(int fd, CatalogCheckpoint& checkpoint, bool stale = false);
// Replaces the catalog open on `fd`, under the counters lock, by its fold:
// one line per archive file, with its latest state, flushed and renamed
// over it; `checkpoint` then stands for the new file. A catalog with
// damage is left as it is (the checkpoint counts the damage). 0 or -errno.
int foldCatalogFile(int fd, CatalogCheckpoint& checkpoint);

// The fields of the catalog line of `size` bytes at `line` (without its
// line feed), once its check holds; null, with `why` set, for a damaged
// line. The archive id and job id the fields begin with (false when they
// do not). Whether a later line of the archive file of `first` says the
// same of it but its state.
const char* catalogLineFields(const char* line, size_t size, size_t& fieldsSize, const char*& why);
bool catalogLineIds(const char* fields, size_t size, uint32_t& archiveId, uint64_t& jobId);
bool sameCatalogFile(const ArchiveCatalogEntry& first, const ArchiveCatalogEntry& later);

// The index of the catalog ("catalog.index" beside it, catalog_index.cpp).
// The state of the catalog open on `fd`; false, with errno set, when it
// cannot be looked at.
bool catalogStateOf(int fd, CatalogState& state);
// The name, beside the catalog, the index is written under before it is
// renamed over the old one (under the counters lock).
constexpr const char* kCatalogIndexTemporary = "catalog.index.tmp";
// Makes the index of the catalog anew from the catalog read whole, under
// the counters lock: where each job's lines stand, or, for a catalog with
// a damaged line, that its readers read it whole. 0 or -errno; another
// account's entry at the index or its temporary is left as it is, and
// described in `refusal` (when given) instead of the log.
int rebuildCatalogIndex(std::string* refusal = nullptr);
// Adds the line of job `jobId` a writer appended at `offset` (`size` bytes
// and its line feed) to the catalog open on `catalogFd`, under the counters
// lock, when the index describes the catalog as it was just before
// (`before`); made anew otherwise. 0 or -errno.
int indexCatalogLine(const CatalogState& before, int catalogFd, uint64_t jobId, uint64_t offset, size_t size);
// The entries of job `jobId` in the catalog open on `catalogFd`, read
// through the index: 1 when the index describes that very catalog, found
// no damage in it, and each of the job's lines it names is the job's,
// whole, and its check holds; 0 otherwise (`entries` empty), and the
// catalog is to be read whole.
int readJobThroughIndex(int catalogFd, uint64_t jobId, std::vector<ArchiveCatalogEntry>& entries);

// Looks an archive id up in the catalog: its entry as its latest line
// gives it. 1 when found, 0 when absent, -errno when unreadable.
int lookUpCatalogEntry(uint32_t archiveId, ArchiveCatalogEntry& entry);
// The same: false when absent or unreadable (errno set then).
bool findCatalogEntry(uint32_t archiveId, ArchiveCatalogEntry& entry);
// Sets the state of a catalog line; with `onlyFrom` not empty, only while
// the line is in that state (kArchiveNotFound otherwise). 0 or a kArchive*
// code.
int setCatalogState(uint32_t archiveId, const std::string& state, const std::string& onlyFrom = std::string());

// The bytes from `offset` (the end of the last whole record read) to the end
// of the framed file at `path` when they are one record cut short: the first
// bytes of a header, or a whole header whose payload runs past the end.
// 0 when there are none or they are anything else.
uint64_t tornTail(const std::string& path, uint64_t offset);
// The same, of the file open on `fd` (for reading).
uint64_t tornTail(int fd, uint64_t offset);
// An invalidate record: read whole, for it may be the mark of a killed
// writer (qx/archive_check.h).
bool isInvalidation(const QxFrameHeader_t& header);

// Reads the archive file at `path` to its end, checking it against its
// catalog line as checkArchiveFile does, and hands every record to
// `onFrame`, its payload read only when `wanted` answers true for its
// header (every payload when `wanted` is empty).
ArchiveFileStatus readArchiveFile(const ArchiveCatalogEntry& entry, const std::string& path,
                                  const std::function<bool(const QxFrameHeader_t&)>& wanted,
                                  const std::function<void(const QxFrame&)>& onFrame);

// The runs of a job as its journal tells them (qx/journal.h): a run begins
// where the parent or the single process checks in (a check-in under a name
// other than "merrowChild_..."; lines before the first belong to the first
// run), and a process belongs to the run its journal lines are in. A job
// without a journal has one run.
class JobRuns {
 public:
  // From the job's journal, read here, or as the caller read it.
  explicit JobRuns(uint64_t jobId);
  explicit JobRuns(const std::vector<JournalLine>& journal);
  // The run, from 0, of process `pid`, which wrote to an archive file created
  // at `createTime`: the run of its journal lines; for a pid found in
  // several runs (used again), the last of them begun by `createTime`; for
  // one found in none, the last run begun by then.
  uint32_t runOf(uint32_t pid, int64_t createTime) const;

 private:
  std::vector<long long> m_starts;  // the time of each run's first line
  std::vector<std::pair<uint32_t, uint32_t>> m_pids;  // (pid, run), sorted
};

// One copy of an item, as the first reading of a job saw it.
struct CopySeen {
  uint32_t run = 0;
  bool whole = false;    // it has an end record (or is a header-only view item)
  uint32_t endType = 0;  // kItemEnd (also for a header-only view item), kItemEndFailed or 0
  uint64_t bytes = 0;    // its data bytes
};
// Which of the copies of an item, in the order they were read, it is judged
// by (CopyVerdict).
size_t judgedCopy(const std::vector<CopySeen>& copies);
// What copy `copy` is to the item whose copies these are.
CopyVerdict verdictOf(const std::vector<CopySeen>& copies, size_t copy);

// The copies of every item of a job, by path: each copy is added as it is
// read; a second reading in the same order then asks what each is.
class JobCopies {
 public:
  void add(const ArchiveItem& item, uint32_t run);
  // What the next copy of the item is (the copies counted per path).
  CopyVerdict judge(const ArchiveItem& item);
  // Every item's copies, in no particular order.
  template <typename Fn>
  void forEach(Fn fn) const {
    for (const auto& item : m_items) fn(item.second.copies);
  }

 private:
  struct Copies {
    std::vector<CopySeen> copies;
    size_t judged = 0;  // copies judged in the second reading
  };
  std::unordered_map<std::string, Copies> m_items;
};

// Reads the archive files of a job, `entries` (its catalog entries, as
// readArchiveCatalogOfJob gives them), in catalog order through one item
// reader (a process's hard-link command counts across the files): each item
// goes to `onItem` as it ends, with its run (JobRuns: its process's, by the
// creation time of the file that process last wrote to), and each file with
// what its reading found to `onFile`. Data payloads are passed over unread
// (but a link's target) unless `keepData`, or `onContents` is given: each
// item's contents then go there as they are read (the item reader's
// contents sink). `readerDamage` gets what the item reader found damaged
// (ArchiveItemReader::damage).
void readJobFiles(const std::vector<ArchiveCatalogEntry>& entries, bool keepData, const JobRuns& runs,
                  const std::function<void(ArchiveItem&, uint32_t)>& onItem,
                  const std::function<void(const ArchiveCatalogEntry&, ArchiveFileStatus&)>& onFile,
                  std::vector<std::string>& readerDamage,
                  const ArchiveItemReader::ContentsSink& onContents = nullptr);

}  // namespace archive_detail
}  // namespace qx
