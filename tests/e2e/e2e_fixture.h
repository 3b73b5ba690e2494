#pragma once
// What the end-to-end tests share: a scanned source tree under a platform
// root of application 2:33, the parent's command line for it, the journal of
// a job, and the items a job archived.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "backup_job.h"
#include "index_reader.h"
#include "kit.h"
#include "qx/journal.h"
#include "qx/scan.h"
#include "qx/subclient.h"
#include "qx/tree_compare.h"

namespace e2e {

// `path` as the job's descriptors name it: every link on the way resolved.
inline std::string realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  const std::string name = real != nullptr ? real : path;
  free(real);
  return name;
}

// The files of the subclient of application 2:33 under the current root (a
// single process backs up its collect file, every mode writes its failures
// file).
inline subclientFiles subclient() {
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  return files;
}

// Scans `source` into `collectFiles` collect files of application 2:33 (a
// full backup). Fails the current test when it cannot.
inline qx::ScanSummary scan(const std::string& source, int collectFiles) {
  qx::ScanSummary summary;
  const std::string problem = qx::scanTree(source, 2, 33, 1, collectFiles, summary);
  EXPECT_EQ("", problem);
  return summary;
}

// A parent's command line for job `jobId` of a scanned tree, with `reserved`
// streams reserved by the job manager.
inline std::vector<std::string> parentArgs(uint64_t jobId, int reserved, const qx::ScanSummary& scanned,
                                           std::vector<std::string> extra = {}) {
  qxtest::JobSpec spec;
  spec.jobId = jobId;
  spec.streams = reserved;
  spec.collectCount = scanned.entries;
  spec.extra = {"-numcol", std::to_string(scanned.collectFiles), "-maxcolnum", std::to_string(scanned.collectFiles)};
  spec.extra.insert(spec.extra.end(), extra.begin(), extra.end());
  return qxtest::parentCommandLine(spec);
}

// The journal lines of a job naming one call.
inline std::vector<qx::JournalLine> calls(uint64_t jobId, const std::string& call) {
  std::vector<qx::JournalLine> found;
  for (const qx::JournalLine& line : qxtest::readJobJournal(jobId))
    if (line.call == call) found.push_back(line);
  return found;
}

// The job's one completion as "status,statusFor,flag", or how many there
// were when not one.
inline std::string completion(uint64_t jobId) {
  const auto completes = calls(jobId, "complete");
  if (completes.size() != 1) return "(" + std::to_string(completes.size()) + " completions)";
  return completes[0].arg("status") + "," + completes[0].arg("statusFor") + "," + completes[0].arg("flag");
}

// The item of `items` named `name`; null when there is none.
inline const qx::ArchiveItem* itemNamed(const std::vector<qx::ArchiveItem>& items, const std::string& name) {
  for (const qx::ArchiveItem& item : items)
    if (item.name == name) return &item;
  return nullptr;
}

// The code and text of a failed item's record.
inline void failureOf(const qx::ArchiveItem& item, long long& code, std::string& text) {
  ASSERT_EQ(1u, item.extras.size()) << item.name;
  std::vector<qxtest::MetaEntry> entries;
  qxtest::KitMessage message;
  ASSERT_TRUE(qxtest::decodeMetadata(item.extras[0].second, entries));
  ASSERT_EQ(1u, entries.size());
  ASSERT_TRUE(qxtest::parseMessageXml(entries[0].value, message));
  ASSERT_NE(nullptr, message.sub(23)) << item.name;
  code = message.sub(23)->number(1);
  text = message.sub(23)->text(2);
}

// The pid that checked in under `name`; 0 when none did.
inline int checkedIn(uint64_t jobId, const std::string& name) {
  for (const qx::JournalLine& line : calls(jobId, "checkIn"))
    if (line.arg("name") == name) return line.pid;
  return 0;
}

// The workers that checked in for a job.
inline size_t workersCheckedIn(uint64_t jobId) {
  size_t count = 0;
  for (const qx::JournalLine& line : calls(jobId, "checkIn"))
    if (line.arg("name").compare(0, 12, "merrowChild_") == 0) ++count;
  return count;
}

// Every item of the job's archive files that ended as backed up, with its
// data, the last of each name; damage (a worker that was killed leaves an
// item without its end) is tolerated.
inline std::vector<qx::ArchiveItem> backedUpItems(uint64_t jobId) {
  std::map<std::string, qx::ArchiveItem> byName;
  std::vector<std::string> problems;
  qx::readJobArchiveItems(
      jobId, true,
      [&byName](qx::ArchiveItem& item) {
        if (item.endType == qx::kItemEnd) byName[item.name] = std::move(item);
      },
      problems);
  std::vector<qx::ArchiveItem> items;
  for (auto& entry : byName) items.push_back(std::move(entry.second));
  return items;
}

// The names of the items archived in archive files with an id above
// `afterArchiveId`.
inline std::vector<std::string> itemNamesAfter(uint64_t jobId, uint32_t afterArchiveId) {
  std::vector<std::string> names;
  for (const qx::ArchiveCatalogEntry& entry : qxtest::jobArchiveFiles(jobId)) {
    if (entry.archiveId <= afterArchiveId) continue;
    for (const qx::ArchiveItem& item : qxtest::readItems(qx::archiveFilePath(entry.archiveId)))
      names.push_back(item.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline uint32_t lastArchiveId(uint64_t jobId) {
  uint32_t last = 0;
  for (const qx::ArchiveCatalogEntry& entry : qxtest::jobArchiveFiles(jobId)) last = std::max(last, entry.archiveId);
  return last;
}

// The entries of the tree that the scan put into collect file `number`
// (entries go to the collect files in turn).
inline std::vector<std::string> entriesOfCollectFile(const std::string& source, int number, int collectFiles) {
  std::vector<std::string> entries;
  const std::vector<std::string> all = qx::treeEntries(source);
  for (size_t i = 0; i < all.size(); ++i)
    if (static_cast<int>(i % static_cast<size_t>(collectFiles)) == number - 1) entries.push_back(all[i]);
  return entries;
}

// Every entry under `path` (and it) as "path mode uid:gid inode size": what
// a program that only judges or reads may not change.
inline std::vector<std::string> stateOf(const std::string& path) {
  std::vector<std::string> state;
  for (const std::string& entry : qx::treeEntries(path)) {
    struct stat st;
    if (lstat(entry.c_str(), &st) != 0) continue;
    state.push_back(entry + " " + qxtest::octal(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                    std::to_string(st.st_gid) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size));
  }
  return state;
}

// Runs binDir()/`program` with `args` on the platform root `root`.
inline qxtest::ProgramRun onRoot(const std::string& root, const std::string& program,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> words = {"QX_PLATFORM_ROOT=" + root, qxtest::binDir() + "/" + program};
  words.insert(words.end(), args.begin(), args.end());
  return qxtest::runProgram("/usr/bin/env", words, 60);
}

// The state letter of a process as the system lists it ('T' stopped, 'Z'
// ended but not reaped); 0 when it is gone.
inline char processState(int pid) {
  const std::string stat = qxtest::readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Makes this process the one that takes the processes its children leave
// behind, for the object's lifetime. A worker whose parent is killed so
// stays in the test's session: were its process group left orphaned while
// it is stopped, the system would end it (SIGHUP) before the test lets it go.
class TakesOrphans {
 public:
  TakesOrphans() { EXPECT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1)); }
  ~TakesOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  TakesOrphans(const TakesOrphans&) = delete;
  TakesOrphans& operator=(const TakesOrphans&) = delete;
};

}  // namespace e2e
