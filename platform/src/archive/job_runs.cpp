// The runs of a job, and which copy of each item a reading of the job judges
// the item by.

#include <algorithm>

#include "archive_internal.h"
#include "qx/journal.h"

namespace qx {

namespace {

bool startsRun(const JournalLine& line) {
  return line.call == "checkIn" && line.arg("name").compare(0, 12, "merrowChild_") != 0;
}

}  // namespace

namespace archive_detail {

namespace {

std::vector<JournalLine> journalOf(uint64_t jobId) {
  std::vector<JournalLine> lines;
  std::vector<std::string> unreadable;  // a line cut short tells nothing
  readJournal(jobId, lines, &unreadable);
  return lines;
}

}  // namespace

JobRuns::JobRuns(uint64_t jobId) : JobRuns(journalOf(jobId)) {}

JobRuns::JobRuns(const std::vector<JournalLine>& lines) {
  bool checkedIn = false;  // the first run's check-in was seen
  for (const JournalLine& line : lines) {
    // Lines before the first check-in belong to the first run.
    if (m_starts.empty() || (startsRun(line) && checkedIn)) m_starts.push_back(line.time);
    checkedIn = checkedIn || startsRun(line);
    if (line.pid > 0) m_pids.emplace_back(static_cast<uint32_t>(line.pid), static_cast<uint32_t>(m_starts.size() - 1));
  }
  std::sort(m_pids.begin(), m_pids.end());
  m_pids.erase(std::unique(m_pids.begin(), m_pids.end()), m_pids.end());
}

uint32_t JobRuns::runOf(uint32_t pid, int64_t createTime) const {
  // The last run begun by `createTime` among `runs` (every run when empty);
  // the first of them when none was.
  auto lastBegunBy = [&](const std::vector<uint32_t>& runs) -> uint32_t {
    uint32_t found = runs.empty() ? 0 : runs.front();
    for (uint32_t run = 0; run < m_starts.size(); ++run)
      if (m_starts[run] <= createTime && (runs.empty() || std::count(runs.begin(), runs.end(), run) != 0))
        found = run;
    return found;
  };
  const auto first = std::lower_bound(m_pids.begin(), m_pids.end(), std::make_pair(pid, 0u));
  std::vector<uint32_t> runs;
  for (auto it = first; it != m_pids.end() && it->first == pid; ++it) runs.push_back(it->second);
  if (runs.size() == 1) return runs.front();
  return lastBegunBy(runs);
}

size_t judgedCopy(const std::vector<CopySeen>& copies) {
  size_t judged = copies.size();
  for (size_t i = 0; i < copies.size(); ++i)
    if (copies[i].whole && (judged == copies.size() || copies[i].run >= copies[judged].run)) judged = i;
  return judged < copies.size() ? judged : copies.size() - 1;
}

CopyVerdict verdictOf(const std::vector<CopySeen>& copies, size_t copy) {
  const size_t judged = judgedCopy(copies);
  if (copy == judged) return CopyVerdict::kJudged;
  if (copies[judged].whole && copies[copy].run < copies[judged].run) return CopyVerdict::kReplaced;
  if (!copies[copy].whole) return CopyVerdict::kCutShort;
  return CopyVerdict::kSentAgain;
}

void JobCopies::add(const ArchiveItem& item, uint32_t run) {
  CopySeen copy;
  copy.run = run;
  copy.whole = !item.cutShort();
  copy.endType = item.headerOnly ? static_cast<uint32_t>(kItemEnd) : item.endType;
  copy.bytes = item.dataBytes;
  m_items[item.path()].copies.push_back(copy);
}

CopyVerdict JobCopies::judge(const ArchiveItem& item) {
  Copies& copies = m_items[item.path()];
  // An item the first reading did not see (the files changed in between)
  // is judged by itself.
  if (copies.judged >= copies.copies.size()) return CopyVerdict::kJudged;
  return verdictOf(copies.copies, copies.judged++);
}

void readJobFiles(const std::vector<ArchiveCatalogEntry>& entries, bool keepData, const JobRuns& runs,
                  const std::function<void(ArchiveItem&, uint32_t)>& onItem,
                  const std::function<void(const ArchiveCatalogEntry&, ArchiveFileStatus&)>& onFile,
                  std::vector<std::string>& readerDamage, const ArchiveItemReader::ContentsSink& onContents) {
  // By process: the creation time of the file it last wrote to.
  std::unordered_map<uint32_t, int64_t> createdAt;
  ArchiveItemReader reader(
      [&](ArchiveItem& item) {
        const auto found = createdAt.find(item.pid);
        onItem(item, runs.runOf(item.pid, found == createdAt.end() ? 0 : found->second));
      },
      keepData);
  if (onContents) reader.setContentsSink(onContents);
  auto wanted = [&reader](const QxFrameHeader_t& h) { return reader.wants(h); };
  for (const ArchiveCatalogEntry& entry : entries) {
    ArchiveFileStatus status =
        readArchiveFile(entry, archiveFilePath(entry.archiveId), wanted, [&](const QxFrame& frame) {
          createdAt[frame.header.pid] = entry.createTime;
          reader.take(frame);
        });
    onFile(entry, status);
  }
  reader.finish();
  readerDamage = reader.damage();
}

}  // namespace archive_detail

}  // namespace qx
