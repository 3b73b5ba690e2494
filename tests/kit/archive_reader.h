#pragma once
// Test kit: reads back what the archive pipeline wrote under a platform
// root (layout in qx/archive.h) and checks that no test misused it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/archive.h"
#include "qx/archive_items.h"

namespace qxtest {

// One record of an archive file, pipeline file or pipelayer file.
struct ArchiveRecord {
  uint32_t kind = 0;  // qx::QxFrameKind
  uint32_t type = 0;  // buffer type, control code or index record type
  uint32_t pid = 0;
  std::string payload;                         // bytes as written
  std::map<std::string, std::string> control;  // control records: the key=value lines

  bool isBuffer() const;
  bool isControl(uint32_t code) const;
  bool isViolation() const;
};

// Reads every record of a framed file. Fails the current test (and returns
// what was read) when the file cannot be read or is damaged.
std::vector<ArchiveRecord> readArchiveRecords(const std::string& path);
// The records of archive file `archiveId` under the process's root.
std::vector<ArchiveRecord> readArchiveFile(uint32_t archiveId);
// The records of every archive file of a job, archive file after archive
// file in catalog order.
std::vector<ArchiveRecord> readJobArchiveFiles(uint64_t jobId);
// Only the buffers of a list of records, in order.
std::vector<ArchiveRecord> buffersOf(const std::vector<ArchiveRecord>& records);

// The items of a framed file (qx/archive_items.h), in the order of their
// headers, with their data kept (the bytes of the data records; holes are
// listed, never expanded: item.contents() puts them together for a small
// item, compareItemWithFile in tree_compare.h checks an item of any size
// against a file). The file is read as a stream, once. Fails the current
// test for each problem the item reader finds (a record out of place, a
// malformed header or hole, a hard-link command sent twice or after a
// header, an item without its end record) and when the file cannot be read
// to its end.
std::vector<qx::ArchiveItem> readItems(const std::string& path);
// The items of every archive file of a job, archive file after archive file
// in catalog order, read as one stream (a process's hard-link command counts
// across the files).
std::vector<qx::ArchiveItem> readJobItems(uint64_t jobId);

// The catalog under the process's root (fails the test when malformed).
std::vector<qx::ArchiveCatalogEntry> readArchiveCatalog();
// The catalog lines of one job.
std::vector<qx::ArchiveCatalogEntry> jobArchiveFiles(uint64_t jobId);

// Every violation recorded in any framed file under <root>/archive, as
// "<file>: <text>".
std::vector<std::string> archiveViolations(const std::string& root);
// Fails the current test, listing each violation, when there is any.
void expectNoViolations(const std::string& root);
void expectNoViolations(const TempRoot& root);

}  // namespace qxtest
