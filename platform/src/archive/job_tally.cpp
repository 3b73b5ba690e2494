// What a job backed up, each item counted once, from its archive files.

#include "archive_internal.h"
#include "qx/archive_check.h"
#include "qx/archive_items.h"

namespace qx {

bool tallyJobItems(uint64_t jobId, JobItemTally& tally) {
  std::vector<ArchiveCatalogEntry> entries;
  if (!readArchiveCatalogOfJob(jobId, entries)) {
    tally = JobItemTally();
    return false;
  }
  tallyJobItems(jobId, entries, tally);
  return true;
}

void tallyJobItems(uint64_t jobId, const std::vector<ArchiveCatalogEntry>& entries, JobItemTally& tally) {
  tally = JobItemTally();
  const archive_detail::JobRuns runs(jobId);
  archive_detail::JobCopies copies;
  std::vector<std::string> readerDamage;
  archive_detail::readJobFiles(
      entries, false, runs,
      [&](ArchiveItem& item, uint32_t run) {
        ++tally.copies;
        tally.copyBytes += item.dataBytes;
        copies.add(item, run);
      },
      [&tally](const ArchiveCatalogEntry& entry, ArchiveFileStatus& status) {
        if (!status.damage.empty()) tally.damage.push_back(archiveFilePath(entry.archiveId) + ": " + status.damage);
        tally.files.emplace_back(entry, std::move(status));
      },
      readerDamage);
  for (const std::string& damage : readerDamage) tally.damage.push_back(damage);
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

}  // namespace qx
