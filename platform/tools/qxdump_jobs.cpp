// qxdump --jobs: every job the root holds, one line each: its id, when it
// started, the tree it backed up, its outcome in one word, its items and the
// bytes it stored, so a person finds yesterday's backup of a tree without
// guessing its id.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "qx/archive.h"
#include "qx/archive_check.h"
#include "qx/journal.h"
#include "qx/platform.h"
#include "qx/strings.h"
#include "qxdump.h"

namespace qxdump {

namespace {

struct JobLine {
  std::string id, started, tree, outcome, items, bytes;
};

}  // namespace

int listJobs() {
  // A job is one with a folder (its journal) or an archive file.
  std::map<uint64_t, std::vector<qx::ArchiveCatalogEntry>> jobs;
  std::vector<std::string> names;
  qx::listDirectory(qx::rootPath("jobs"), names);
  for (const std::string& name : names)
    if (!name.empty() && name.size() <= 19 && name.find_first_not_of("0123456789") == std::string::npos)
      jobs[std::stoull(name)];
  std::vector<qx::ArchiveCatalogEntry> entries;
  std::vector<qx::CatalogDamage> damage;
  if (!qx::readArchiveCatalog(entries, &damage)) {
    fprintf(stderr, "qxdump: cannot read %s\n", shownName(qx::archiveCatalogPath()).c_str());
    return 1;
  }
  for (const qx::ArchiveCatalogEntry& e : entries) jobs[e.jobId].push_back(e);

  std::vector<JobLine> lines;
  std::vector<std::string> missing;
  size_t width = 4;  // of the tree column
  std::vector<std::string> refused;
  for (const auto& job : jobs) {
    // Each journal is read once: for the outcome, then for the runs the
    // items are counted by.
    std::vector<qx::JournalLine> journal;
    int64_t started = 0;
    JobLine line;
    line.id = std::to_string(job.first);
    line.outcome = jobOutcomeWord(job.first, journal, started);
    if (journal.empty()) {
      // Nothing read: a job of archive files only, or a folder or journal
      // that is not what the platform keeps there (another account's, a
      // link), which is named.
      const std::string folder = qx::jobDirectory(job.first);
      std::string why = storeEntryRefusal(folder, true);
      if (why.empty()) why = storeEntryRefusal(folder + "/journal", false);
      if (!why.empty()) {
        line.outcome = "REFUSED";
        refused.push_back(why);
      }
    }
    qx::JobItemTally tally;
    qx::tallyJobItems(job.second, journal, tally);
    line.started = started == 0 ? "-" : utcTime(started);
    line.tree = tally.tree.empty() ? "-" : shownName(tally.tree);
    line.items = std::to_string(tally.backedUp);
    line.bytes = std::to_string(tally.backedUpBytes);
    width = std::max(width, line.tree.size());
    lines.push_back(line);
    for (uint32_t archiveId : tally.missing)
      missing.push_back(missingFileText(archiveId, job.first, qx::archiveFilePath(archiveId)));
  }
  if (lines.empty()) {
    printf("no jobs under %s\n", shownName(qx::platformRoot()).c_str());
  } else {
    const int w = static_cast<int>(width);
    printf("%8s  %-23s  %-*s  %-21s  %10s  %14s\n", "job", "started", w, "tree", "outcome", "items", "bytes");
    for (const JobLine& l : lines)
      printf("%8s  %-23s  %-*s  %-21s  %10s  %14s\n", l.id.c_str(), l.started.c_str(), w, l.tree.c_str(),
             l.outcome.c_str(), l.items.c_str(), l.bytes.c_str());
  }
  for (const std::string& why : refused) fprintf(stderr, "qxdump: %s\n", escapeForTerminal(why).c_str());
  for (const std::string& line : missing) printf("%s\n", line.c_str());
  if (!missing.empty()) fprintf(stderr, "qxdump: %zu archive file(s) missing, named with their jobs\n", missing.size());
  const size_t damagedLines = reportCatalogDamage(qx::archiveCatalogPath(), damage);
  return missing.empty() && refused.empty() && damagedLines == 0 ? 0 : 1;
}

}  // namespace qxdump
