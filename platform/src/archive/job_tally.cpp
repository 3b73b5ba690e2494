// What a job backed up, each item counted once, from its archive files.

#include "archive_internal.h"
#include "qx/archive_check.h"
#include "qx/archive_items.h"

namespace qx {

namespace {

// Widens `tree` to the deepest folder that holds it and `path` (the first
// path as it is, with `first`).
void widenTree(std::string& tree, const std::string& path, bool first) {
  // An empty `tree` cannot stand for "no path yet": it is also what is left when two paths share
  // no folder, and it must then stay empty.
  if (first) {
    tree = path;
    return;
  }
  // The name must end where the folder does, so "/a/b" does not hold "/a/bc". `folder` must not be
  // empty here, because of back().
  auto holds = [&path](const std::string& folder) {
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/' || folder.back() == '/');
  };
  // With tree "/a/b/c" and path "/a/bd/e", "/a/b" is tried and refused, then "/a" holds.
  while (!tree.empty() && !holds(tree)) {
    const size_t slash = tree.find_last_of('/');
    tree = slash == std::string::npos ? std::string() : slash == 0 ? std::string("/") : tree.substr(0, slash);
  }
}

}  // namespace

bool tallyJobItems(uint64_t jobId, JobItemTally& tally) {
  std::vector<ArchiveCatalogEntry> entries;
  std::vector<CatalogDamage> damage;
  if (!readArchiveCatalogOfJob(jobId, entries, &damage)) {
    tally = JobItemTally();
    return false;
  }
  tallyJobItems(jobId, entries, tally);
  // Added only now, since the tally is reset at the start of the count.
  for (const CatalogDamage& line : damage) tally.damage.push_back(catalogDamageText(archiveCatalogPath(), line));
  return true;
}

namespace {

void tallyOf(const std::vector<ArchiveCatalogEntry>& entries, const archive_detail::JobRuns& runs, JobItemTally& tally) {
  tally = JobItemTally();
  archive_detail::JobCopies copies;
  std::vector<std::string> readerDamage;
  archive_detail::readJobFiles(
      entries, false, runs,
      [&](ArchiveItem& item, uint32_t run) {
        // Counted before widenTree, which knows the first path by a count of 1.
        ++tally.copies;
        tally.copyBytes += item.dataBytes;
        copies.add(item, run);
        widenTree(tally.tree, item.path(), tally.copies == 1);
      },
      [&tally](const ArchiveCatalogEntry& entry, ArchiveFileStatus& status) {
        if (!status.exists)
          tally.missing.push_back(entry.archiveId);
        else if (!status.damage.empty())
          tally.damage.push_back(archiveFilePath(entry.archiveId) + ": " + status.damage);
        // `status` is moved from here, so its damage is read before.
        tally.files.emplace_back(entry, std::move(status));
      },
      readerDamage);
  for (const std::string& damage : readerDamage) tally.damage.push_back(damage);
  // Judged only once every file is read, as a later copy can replace an earlier one. A whole copy
  // in run 0 and one cut short in run 1 make one item, judged by run 0's copy and counted in
  // `sentAgain`.
  copies.forEach([&tally](const std::vector<archive_detail::CopySeen>& item) {
    if (item.size() > 1) ++tally.sentAgain;
    const archive_detail::CopySeen& judged = item[archive_detail::judgedCopy(item)];
    if (judged.endType == kItemEnd) {
      ++tally.backedUp;
      tally.backedUpBytes += judged.bytes;
    } else if (judged.endType == kItemEndFailed) {
      ++tally.failed;
    } else {
      ++tally.unfinished;
    }
  });
}

}  // namespace

void tallyJobItems(uint64_t jobId, const std::vector<ArchiveCatalogEntry>& entries, JobItemTally& tally) {
  tallyOf(entries, archive_detail::JobRuns(jobId), tally);
}

// With an empty `journal` every copy falls in run 0, and the last whole one read is judged.
void tallyJobItems(const std::vector<ArchiveCatalogEntry>& entries, const std::vector<JournalLine>& journal,
                   JobItemTally& tally) {
  tallyOf(entries, archive_detail::JobRuns(journal), tally);
}

}  // namespace qx
