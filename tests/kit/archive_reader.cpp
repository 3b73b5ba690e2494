/*
 * Turns framed archive files back into records, items and violation lines, so that tests can check
 * what the pipeline wrote. Records come from reading a whole file at once, while items are
 * streamed frame by frame through one item reader that keeps its state from file to file. Input
 * that cannot be read is reported as a gtest failure that does not stop the test, and what was
 * gathered up to then is still returned. The static assertions stop the build when the item
 * reader's idea of the header and the engine's struct drift apart.
 */
#include "archive_reader.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "KXFileHeader.h"
#include "MerrowVolume.h"
#include "qx/frame.h"
#include "qx/tree_compare.h"

// The item reader finds the header's fields where the engine puts them.
static_assert(sizeof(KXFileHeader) == qx::kItemHeaderSize, "header size");
static_assert(offsetof(KXFileHeader, h_nlink) == qx::kItemHeaderNlink, "h_nlink");
static_assert(offsetof(KXFileHeader, h_namelen) == qx::kItemHeaderNameLen, "h_namelen");
static_assert(offsetof(KXFileHeader, h_mode) == qx::kItemHeaderMode, "h_mode");
static_assert(offsetof(KXFileHeader, h_uid) == qx::kItemHeaderUid, "h_uid");
static_assert(offsetof(KXFileHeader, h_gid) == qx::kItemHeaderGid, "h_gid");
static_assert(offsetof(KXFileHeader, h_filesize) == qx::kItemHeaderSizeField, "h_filesize");
static_assert(offsetof(KXFileHeader, h_mtime) == qx::kItemHeaderMtime, "h_mtime");
static_assert(offsetof(KXFileHeader, h_ctime) == qx::kItemHeaderCtime, "h_ctime");
static_assert(offsetof(KXFileHeader, h_flags) == qx::kItemHeaderFlags, "h_flags");
static_assert(offsetof(KXFileHeader, h_portable_flags) == qx::kItemHeaderPortableFlags, "h_portable_flags");
static_assert(offsetof(KXFileHeader, h_atime) == qx::kItemHeaderAtime, "h_atime");
static_assert(offsetof(KXFileHeader, h_filename) == qx::kItemHeaderName, "h_filename");
static_assert(sizeof(KXFileHeader::h_filename) == qx::kItemHeaderNameSize, "h_filename size");
static_assert(offsetof(KXFileHeader, h_version) == qx::kItemHeaderVersion, "h_version");
static_assert(offsetof(KXFileHeader, h_magic) == qx::kItemHeaderMagic, "h_magic");
// Matching offsets alone would not notice a changed format number or magic, so the values are
// compared too.
static_assert(kKXFileHeaderVersion == qx::kItemHeaderVersionValue, "header version");
static_assert(kKXFileHeaderMagic == qx::kItemHeaderMagicValue, "header magic");
static_assert(kKXFileHeaderFixedPart == qx::kItemHeaderShortFixed, "short header");

// The reader knows the view root the engine publishes views under.
namespace {
// A string comparison usable in static_assert, which strcmp is not. The loop stops at the first
// difference or at the end of `a`, and the strings are equal only if both stand on the terminator
// there: "ab" against "abc" stops at '\0' against 'c' and gives false.
constexpr bool sameText(const char* a, const char* b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}
}  // namespace
// The item reader's constant has to be a slash followed by the engine's text, so the comparison
// starts at its second character.
static_assert(qx::kItemViewRoot[0] == '/' && sameText(qx::kItemViewRoot + 1, kViewRoot), "view root");

namespace qxtest {

bool ArchiveRecord::isBuffer() const { return kind == qx::QX_FRAME_BUFFER; }

bool ArchiveRecord::isControl(uint32_t code) const {
  return kind == qx::QX_FRAME_CONTROL && type == code;
}

bool ArchiveRecord::isViolation() const { return kind == qx::QX_FRAME_VIOLATION; }

std::vector<ArchiveRecord> readArchiveRecords(const std::string& path) {
  std::vector<qx::QxFrame> frames;
  std::string error;
  // ADD_FAILURE marks the test as failed but does not return, so the frames already read still
  // become records below.
  if (!qx::readFrames(path, frames, &error)) ADD_FAILURE() << path << ": " << error;
  std::vector<ArchiveRecord> records;
  for (auto& f : frames) {
    ArchiveRecord r;
    r.kind = f.header.kind;
    r.type = f.header.type;
    r.pid = f.header.pid;
    // The payload is moved out of the frame, so the control lines below must be parsed from
    // r.payload and not from f.payload.
    r.payload = std::move(f.payload);
    if (r.kind == qx::QX_FRAME_CONTROL) r.control = qx::parseControlPayload(r.payload);
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<ArchiveRecord> readArchiveFile(uint32_t archiveId) {
  return readArchiveRecords(qx::archiveFilePath(archiveId));
}

// A job without catalog lines gives an empty list and no failure, so a test that expects data has
// to check for that itself.
std::vector<ArchiveRecord> readJobArchiveFiles(uint64_t jobId) {
  std::vector<ArchiveRecord> all;
  for (const auto& e : jobArchiveFiles(jobId)) {
    std::vector<ArchiveRecord> one = readArchiveFile(e.archiveId);
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

std::vector<ArchiveRecord> buffersOf(const std::vector<ArchiveRecord>& records) {
  std::vector<ArchiveRecord> out;
  for (const auto& r : records)
    if (r.isBuffer()) out.push_back(r);
  return out;
}

namespace {

// Feeds every record of a framed file to `items`; fails the current test when
// the file cannot be read to its end.
void feedFile(const std::string& path, qx::ArchiveItemReader& items) {
  qx::FrameReader reader(path);
  qx::QxFrame frame;
  // Kept outside the loop because its last value tells a clean end of the file from damage, which
  // is negative.
  int rc;
  while ((rc = reader.next(frame)) == 1) items.take(frame);
  if (rc < 0) ADD_FAILURE() << path << ": " << reader.error();
}

// Reads the files in order through one item reader, so that what a process
// sent counts across them; fails the current test for each problem.
std::vector<qx::ArchiveItem> itemsOf(const std::vector<std::string>& paths) {
  std::vector<qx::ArchiveItem> items;
  // The callback moves each item out of the reader. The order of the calls does not matter, since
  // the sort by index below settles the returned order.
  qx::ArchiveItemReader reader([&items](qx::ArchiveItem& item) { items.push_back(std::move(item)); });
  for (const std::string& path : paths) feedFile(path, reader);
  // Comes after the last file and before problems() is read, so that whatever can only be judged
  // at the end of the input is on the list.
  reader.finish();
  std::string where;
  // Problems are reported against the whole list of files, in the form "a, b: problem".
  for (const std::string& path : paths) where += (where.empty() ? "" : ", ") + path;
  for (const std::string& problem : reader.problems()) ADD_FAILURE() << where << ": " << problem;
  std::stable_sort(items.begin(), items.end(),
                   [](const qx::ArchiveItem& a, const qx::ArchiveItem& b) { return a.index < b.index; });
  return items;
}

}  // namespace

std::vector<qx::ArchiveItem> readItems(const std::string& path) { return itemsOf({path}); }

std::vector<qx::ArchiveItem> readJobItems(uint64_t jobId) {
  std::vector<qx::ArchiveItem> items;
  std::vector<std::string> problems;
  // A false result is reported as a malformed catalog, while faults in the items arrive in
  // `problems`. Neither keeps the items gathered so far from being returned.
  if (!qx::readJobArchiveItems(jobId, true, [&items](qx::ArchiveItem& item) { items.push_back(std::move(item)); },
                               problems))
    ADD_FAILURE() << "malformed " << qx::archiveCatalogPath();
  for (const std::string& problem : problems) ADD_FAILURE() << "job " << jobId << ": " << problem;
  std::stable_sort(items.begin(), items.end(),
                   [](const qx::ArchiveItem& a, const qx::ArchiveItem& b) { return a.index < b.index; });
  return items;
}

std::vector<qx::ArchiveCatalogEntry> readArchiveCatalog() {
  std::vector<qx::ArchiveCatalogEntry> entries;
  if (!qx::readArchiveCatalog(entries)) ADD_FAILURE() << "malformed " << qx::archiveCatalogPath();
  return entries;
}

std::vector<qx::ArchiveCatalogEntry> jobArchiveFiles(uint64_t jobId) {
  std::vector<qx::ArchiveCatalogEntry> out;
  for (const auto& e : readArchiveCatalog())
    if (e.jobId == jobId) out.push_back(e);
  return out;
}

// Scans the directory instead of the catalog, so files the catalog does not list are checked as
// well. It fails no test itself: damage becomes one more entry of the list, and a directory that
// cannot be opened gives an empty list.
std::vector<std::string> archiveViolations(const std::string& root) {
  std::vector<std::string> out;
  const std::string dir = root + "/archive";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The length test comes first so that size() - 4 cannot wrap around; a name that is just
    // ".qxa" is skipped.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".qxa") == 0) names.push_back(name);
  }
  closedir(d);
  // readdir promises no order, so the names are sorted to give the same report on each run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    qx::FrameReader reader(dir + "/" + name);
    qx::QxFrame f;
    int rc;
    while ((rc = reader.next(f)) == 1)
      if (f.header.kind == qx::QX_FRAME_VIOLATION)
        out.push_back(name + ": " + f.payload + " (pid " + std::to_string(f.header.pid) + ")");
    // Violations read before the damage stay in the list, and the damage follows them.
    if (rc < 0) out.push_back(name + ": damaged file: " + reader.error());
  }
  return out;
}

void expectNoViolations(const std::string& root) {
  std::vector<std::string> violations = archiveViolations(root);
  if (violations.empty()) return;
  std::string text;
  for (const auto& v : violations) text += "\n  " + v;
  ADD_FAILURE() << violations.size() << " archive pipeline violation(s):" << text;
}

void expectNoViolations(const TempRoot& root) { expectNoViolations(root.path()); }

}  // namespace qxtest
