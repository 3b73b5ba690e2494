#pragma once
// Reading archive files back for a person (qxdump) and for the tests:
// whether each archive file is whole for what its catalog line says of it,
// and what a job backed up, each item counted once.
//
// An archive file ends with its close record once it is closed: the archive
// client writes that record, then sets the catalog state "closed". So a
// file in state "closed" that is missing, empty, or ends with any other
// record was cut short after it was closed: it is damaged, whatever its
// items look like. A file in state "open" is being written while a writer
// holds its lock (qx/archive_writer_lock.h), or was left open when its
// writer ended without closing it (a worker that was killed) when none
// does; the pids its records name do not decide it (a pid may be used again,
// or name another process in another PID namespace).
//
// A writer killed while it wrote a record leaves that record cut short at
// the end of its file: an "open" file that ends in a record cut short holds
// a torn tail (its writer was killed in it, or is still writing it), which
// is no damage; the whole records before it read as ever. Once no writer
// holds the file (markFilesOfKilledWriters), it is cut back to its last
// whole record and marked there with an invalidate record naming the killed
// writer, and its catalog state becomes "invalid", as a worker marks its own
// file when its parent is gone.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qx/archive.h"
#include "qx/frame.h"

namespace qx {

struct JournalLine;  // qx/journal.h

struct ArchiveFileStatus {
  bool exists = false;
  uint64_t records = 0;     // read before the end or the damage
  bool endsClosed = false;  // its last record is a close record
  uint32_t writer = 0;      // pid of its last set-up, create or open record; 0 when none
  bool writerHolds = false; // a writer holds the file's lock: it is being written (asked only for "open" files)
  std::string damage;       // "" when the file is whole for its state, else what is wrong
  // A record cut short at the end of an "open" file (its writer was killed
  // while writing it, or is writing it now): its bytes; 0 when none.
  uint64_t tornBytes = 0;
  // The mark of a writer killed with the file open: the writer it names (0
  // when the file holds no such mark), the whole records before the mark and
  // the bytes of a record cut short that were cut away there.
  uint32_t killedWriter = 0;
  uint64_t cutAfterRecords = 0;
  uint64_t cutBytes = 0;

  // An "open" file whose writer no longer runs: no writer holds it.
  bool leftOpen(const ArchiveCatalogEntry& entry) const {
    return entry.state == "open" && writer != 0 && !writerHolds;
  }
};

// The records of one framed file that the format does not define. Defined
// are a buffer of an item buffer type (qx/archive_items.h), a control
// record of a control code (qx/archive.h), a violation, and, outside
// archive files (`inArchiveFile` false), an index record of an index record
// type (qx/index.h).
class UndefinedRecords {
 public:
  explicit UndefinedRecords(bool inArchiveFile) : m_inArchiveFile(inArchiveFile) {}
  // Looks at record `number` (from 0) of the file.
  void take(const QxFrameHeader_t& header, uint64_t number);
  // "" when every record taken is defined; else what the first undefined
  // one is, and how many more there were.
  std::string text() const;

 private:
  bool m_inArchiveFile;
  std::string m_first;
  uint64_t m_count = 0;
};

// Checks the archive file at `path` against its catalog line: its records
// are read to the end, and a file that cannot be read to its end, that
// holds a record the format does not define (UndefinedRecords), or a
// closed one without its close record at the end, is damaged. With `items`,
// its items are read too (qx/archive_items.h), data payloads passed over
// unread but for link targets, and what they show damaged (not an item
// left without its end record: a sending that stopped) damages the file;
// without, only the record headers are read, so a file of any size costs
// little more than their reading.
ArchiveFileStatus checkArchiveFile(const ArchiveCatalogEntry& entry, const std::string& path, bool items = true);

// Whether process `pid` runs: it exists and has not ended (a process that
// ended is a zombie until its parent waits for it). Only for a process known
// by nothing but its pid, seen from this PID namespace: qxdump follows the
// processes of a job it was given the pid of so. Whether an archive file is
// still being written is told by its writer's lock, never by this.
bool processRuns(pid_t pid);

// An archive file marked for the writer killed with it open.
struct KilledWriterMark {
  uint32_t archiveId = 0;
  uint32_t writer = 0;        // the pid of its last set-up, create or open record
  uint64_t wholeRecords = 0;  // the records kept before the mark
  uint64_t tornBytes = 0;     // the bytes of a record cut short that were cut away
};

// Marks the archive files of job `jobId` that a killed writer left "open": a
// file in state "open" that no writer holds (qx/archive_writer_lock.h) is
// cut back to the end of its last whole record (the bytes of a record its
// writer was killed in are dropped) and gets there an invalidate record
// {archiveId; state "invalid"; killedWriter, the pid of its last set-up,
// create or open record; wholeRecords; tornBytes}, then the catalog state
// "invalid"; writers are kept from taking the file meanwhile. With `ended`
// not 0, only files that process wrote a record to are looked at (a worker
// the caller saw end). The catalog state and the file are looked at again
// once the lock is held: a file its writer closed meanwhile (no longer
// "open", or ending with its close record) is left as it is. So is a file
// damaged otherwise (bytes that are no record before its end), and one
// whose writer is not known (no record tells it). Returns the files marked;
// `error`, when given, says what could not be done ("" when nothing failed).
// The file is looked at again, cut and marked through the descriptor its
// lock was taken through, and its mark flushed before the catalog says
// "invalid": a file put at its name meanwhile is left as it is.
// Knobs (qx/platform.h, knob::hold): "killedWriter.hold" holds the call
// before it takes the lock of each "open" file of the job, after its reading
// of the catalog, while the file "killedWriter.hold.while" exists;
// "killedWriter.locked" holds it once that lock is taken, while the file
// "killedWriter.locked.while" exists.
std::vector<KilledWriterMark> markFilesOfKilledWriters(uint64_t jobId, pid_t ended, std::string* error = nullptr);

// Reads the catalog file at `path` (qx/archive.h gives its layout), its
// damaged lines passed over and told in `damage` when given. False when it
// cannot be read.
bool readArchiveCatalogFile(const std::string& path, std::vector<ArchiveCatalogEntry>& entries,
                            std::vector<CatalogDamage>* damage = nullptr);
// The same, of the catalog open on `fd` (read from its start to the size
// it has now), and of the entries of job `*onlyJob` alone when not null.
// False, with errno set, when it cannot be read.
bool readArchiveCatalogFrom(int fd, std::vector<ArchiveCatalogEntry>& entries, const uint64_t* onlyJob = nullptr,
                            std::vector<CatalogDamage>* damage = nullptr);

// Which copy of an item a job is judged by, and what each other copy is to
// it. An item is known by its path (ArchiveItem::path), and judged by its
// last copy with an end record (backed up, failed, or a header-only view
// item) of the latest run that sent one; by its last copy when none has an
// end record. The runs of a job are those its journal tells (qx/journal.h):
// a run begins where the parent or the single process checks in, and a copy
// belongs to the run of the process that sent it; the copies of a run come
// in the order they are read.
enum class CopyVerdict {
  kJudged,     // the copy the item is judged by
  kReplaced,   // a copy, whole or not, of a run before that of a judged copy with an end record
  kSentAgain,  // another copy with an end record of the judged copy's run: sent twice in one run
  kCutShort,   // any other copy without an end record: no later run sent the item whole
};

// What the archive files of a job hold. Each item counts once, by the copy
// it is judged by (CopyVerdict): backed up (0x82, or a header-only view
// item) or failed (0x86). An item no copy of which has an end record is
// unfinished. Every copy sent, in every attempt, counts among the copies.
struct JobItemTally {
  uint64_t backedUp = 0, backedUpBytes = 0;  // items, and the data bytes of the copies counted
  uint64_t failed = 0;
  uint64_t unfinished = 0;
  uint64_t copies = 0, copyBytes = 0;  // every copy, whole or not, and its data bytes
  uint64_t sentAgain = 0;              // items sent more than once
  // The job's archive files in catalog order, with what their check found.
  std::vector<std::pair<ArchiveCatalogEntry, ArchiveFileStatus>> files;
  // What is damaged, one text each: a file (named by its path), records
  // out of place and damaged catalog lines. Copies cut short are not
  // damage: they are counted.
  std::vector<std::string> damage;
  // The archive files of the job that are not there (removed by hand): what
  // they held is not counted, and they are no damage of the rest.
  std::vector<uint32_t> missing;
  // The tree the job backed up: the deepest folder (or the one item) every
  // item counted lies in; "" when it counted none.
  std::string tree;
};

// Tallies the items of every archive file of job `jobId`, read archive file
// after archive file in catalog order through one item reader, data
// payloads passed over unread; the catalog's damaged lines are among the
// damage. False when the catalog cannot be read (nothing is tallied then).
bool tallyJobItems(uint64_t jobId, JobItemTally& tally);
// The same, of the job's catalog entries as read by the caller
// (readArchiveCatalogOfJob, readArchiveCatalogFrom): the catalog is not
// read again.
void tallyJobItems(uint64_t jobId, const std::vector<ArchiveCatalogEntry>& entries, JobItemTally& tally);
// The same, with the job's journal as read by the caller too (readJournal):
// a reader that also judges the job's outcome reads it once.
void tallyJobItems(const std::vector<ArchiveCatalogEntry>& entries, const std::vector<JournalLine>& journal,
                   JobItemTally& tally);

}  // namespace qx
