// What a job backed up, each item counted once, from its archive files.

#include <unordered_map>

#include "archive_internal.h"
#include "qx/archive_check.h"
#include "qx/archive_items.h"

namespace qx {

namespace {

// The copies of one item seen so far.
struct ItemCopies {
  uint32_t copies = 0;
  uint32_t endType = 0;  // of the last copy with an end record; 0 while none came
  uint64_t bytes = 0;    // data bytes of that copy
};

}  // namespace

bool tallyJobItems(uint64_t jobId, JobItemTally& tally) {
  tally = JobItemTally();
  std::vector<ArchiveCatalogEntry> entries;
  if (!readArchiveCatalog(entries)) return false;
  std::unordered_map<std::string, ItemCopies> items;
  ArchiveItemReader reader(
      [&](ArchiveItem& item) {
        ++tally.copies;
        tally.copyBytes += item.dataBytes;
        ItemCopies& copies = items[item.name];
        ++copies.copies;
        if (item.cutShort()) return;
        copies.endType = item.headerOnly ? static_cast<uint32_t>(kItemEnd) : item.endType;
        copies.bytes = item.dataBytes;
      },
      false);
  // Only the data payloads are passed over (but a link's target): headers,
  // metadata, holes and end records are small and needed.
  auto wanted = [&reader](const QxFrameHeader_t& h) { return reader.wants(h); };
  for (const ArchiveCatalogEntry& entry : entries) {
    if (entry.jobId != jobId) continue;
    const std::string path = archiveFilePath(entry.archiveId);
    ArchiveFileStatus status =
        archive_detail::readArchiveFile(entry, path, wanted, [&reader](const QxFrame& frame) { reader.take(frame); });
    if (!status.damage.empty()) tally.damage.push_back(path + ": " + status.damage);
    tally.files.emplace_back(entry, std::move(status));
  }
  reader.finish();
  for (const std::string& damage : reader.damage()) tally.damage.push_back(damage);
  for (const auto& item : items) {
    const ItemCopies& copies = item.second;
    if (copies.copies > 1) ++tally.sentAgain;
    if (copies.endType == kItemEnd) {
      ++tally.backedUp;
      tally.backedUpBytes += copies.bytes;
    } else if (copies.endType == kItemEndFailed) {
      ++tally.failed;
    } else {
      ++tally.unfinished;
    }
  }
  return true;
}

}  // namespace qx
