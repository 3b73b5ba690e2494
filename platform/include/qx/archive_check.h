#pragma once
// Reading archive files back for a person (qxdump) and for the tests:
// whether each archive file is whole for what its catalog line says of it,
// and what a job backed up, each item counted once.
//
// An archive file ends with its close record once it is closed: the archive
// client writes that record, then sets the catalog state "closed". So a
// file in state "closed" that is missing, empty, or ends with any other
// record was cut short after it was closed: it is damaged, whatever its
// items look like. A file in state "open" is being written by the process
// of its last set-up, create or open record, or was left open when that
// process ended without closing it (a worker that was killed).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qx/archive.h"
#include "qx/frame.h"

namespace qx {

struct ArchiveFileStatus {
  bool exists = false;
  uint64_t records = 0;     // read before the end or the damage
  bool endsClosed = false;  // its last record is a close record
  uint32_t writer = 0;      // pid of its last set-up, create or open record; 0 when none
  bool writerRuns = false;  // that process still runs (asked only for "open" files)
  std::string damage;       // "" when the file is whole for its state, else what is wrong

  // An "open" file whose writer no longer runs.
  bool leftOpen(const ArchiveCatalogEntry& entry) const {
    return entry.state == "open" && writer != 0 && !writerRuns;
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
// ended is a zombie until its parent waits for it).
bool processRuns(pid_t pid);

// Reads the catalog file at `path` (qx/archive.h gives its layout). False
// when it cannot be read or holds a malformed line.
bool readArchiveCatalogFile(const std::string& path, std::vector<ArchiveCatalogEntry>& entries);

// What the archive files of a job hold. An item is known by its name; each
// item counts once, by its last copy that has an end record: backed up
// (0x82, or a header-only view item) or failed (0x86). An item no copy of
// which has an end record is unfinished. Every copy sent, in every attempt,
// counts among the copies.
struct JobItemTally {
  uint64_t backedUp = 0, backedUpBytes = 0;  // items, and the data bytes of the copies counted
  uint64_t failed = 0;
  uint64_t unfinished = 0;
  uint64_t copies = 0, copyBytes = 0;  // every copy, whole or not, and its data bytes
  uint64_t sentAgain = 0;              // items sent more than once
  // The job's archive files in catalog order, with what their check found.
  std::vector<std::pair<ArchiveCatalogEntry, ArchiveFileStatus>> files;
  // What is damaged, one text each: a file (named by its path) and records
  // out of place. Copies cut short are not damage: they are counted.
  std::vector<std::string> damage;
};

// Tallies the items of every archive file of job `jobId`, read archive file
// after archive file in catalog order through one item reader, data
// payloads passed over unread. False when the catalog cannot be read
// (nothing is tallied then).
bool tallyJobItems(uint64_t jobId, JobItemTally& tally);

}  // namespace qx
