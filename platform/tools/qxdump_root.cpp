// qxdump with no file, and --catalog: what a platform root holds, and the
// archive files of its catalog with the health of each.

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qx/archive.h"
#include "qx/archive_check.h"
#include "qx/files.h"
#include "qx/platform.h"
#include "qx/store_door.h"
#include "qxdump.h"

namespace qxdump {

namespace {

// What the known entries of the root are, by path pattern below the root,
// and whether the listing goes into them: it walks only directories the
// platform keeps its own files in, never a tree kept under the root (a
// sample tree, copies of snapshots, shares).
struct Legend {
  const char* pattern;
  const char* words;
  bool walk;
};
const Legend kLegend[] = {
    {"registry.ini", "registry values by section", false},
    {"platform.ini", "installation facts", false},
    {"config", "configuration objects, one INI file each", true},
    {"knobs.ini", "calls made to refuse (absent: all succeed)", false},
    {"log", "", true},
    {"log/merrow.log", "the process log", false},
    {"log/merrow.log.1", "the process log's older part, let go when the log next grows past its size", false},
    {"locks", "", true},
    {"jobs", "", true},
    {"jobs/*", "", true},
    {"jobs/*/journal", "job-manager journal of a job", false},
    {"jobs/*/state", "what the job manager answers the job", false},
    {"jobs/*/run.lock", "the lock of the process that runs the job (its pid)", false},
    {"archive", "the archive pipeline", true},
    {"archive/[0-9]*.qxa", "one archive file: buffers and control records", false},
    {"archive/pipeline-*-*.qxa", "a pipeline's records outside archive files", false},
    {"archive/pipelayer-*.qxa", "records of a stand-alone pipeline layer", false},
    {"archive/catalog", "archive files (with the command that shows them)", false},
    {"archive/catalog.index", "where each job's lines stand in the catalog", false},
    {"archive/counters", "last resource and archive ids handed out", false},
    {"index", "", true},
    {"index/records", "index records", false},
    {"index/dirchange", "directory changes handed to the index", false},
    {"JobResults", "job results and collect files", true},
    {"JobResults/*", "", true},
    {"JobResults/*/*", "", true},
};

const Legend* legendOf(const std::string& relative) {
  for (const Legend& l : kLegend)
    if (fnmatch(l.pattern, relative.c_str(), FNM_PATHNAME) == 0) return &l;
  return nullptr;
}

// Lists the entries below `relative` (a directory of the root), sorted, to
// `depth` levels: the directory opened as qxdump opens what the platform
// keeps (the store's through its door), each entry looked at from it.
void listEntries(const std::string& root, const std::string& relative, int depth) {
  const std::string dir = relative.empty() ? root : root + "/" + relative;
  std::string why;
  const int fd = openStoreEntry(dir, true, why);
  if (fd < 0) return;
  std::vector<std::string> names;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return;
  }
  qx::listDirectory(listing, names);
  for (const std::string& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (fstatat_utf(dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool directory = S_ISDIR(st.st_mode);
    const std::string shown = shownName(path) + (directory ? "/" : "");
    const std::string size = directory ? std::string() : std::to_string(static_cast<long long>(st.st_size));
    const Legend* legend = legendOf(path);
    const bool walk = directory && legend != nullptr && legend->walk;
    std::string words = legend != nullptr ? legend->words
                        : directory       ? "kept under the root; not listed"
                                          : "";
    // The command that shows the catalog, as a person can paste it: of
    // another root than the one in use, by the catalog's path.
    if (path == "archive/catalog") {
      char real[PATH_MAX];
      const std::string catalog = root + "/" + path;
      const bool inUse = root == qx::platformRoot() || realpath_utf(catalog.c_str(), real) == nullptr;
      words = "archive files (" + pasteableCommand(inUse ? std::vector<std::string>{"--catalog"}
                                                         : std::vector<std::string>{real}) + ")";
    }
    if (words.empty())
      printf("  %-40s %12s\n", shown.c_str(), size.c_str());
    else
      printf("  %-40s %12s  %s\n", shown.c_str(), size.c_str(), words.c_str());
    if (walk && depth > 1) listEntries(root, path, depth - 1);
  }
  closedir(listing);
}

// The record a killed writer left cut short at the end of an open file.
std::string tornText(const qx::ArchiveFileStatus& status) {
  if (status.tornBytes == 0) return std::string();
  return "; its last record, cut short after record " + std::to_string(status.records) + ", holds " +
         std::to_string(status.tornBytes) + " bytes";
}

// The health of the archive files of `entries` (files beside the catalog
// at `catalogPath`): a line for each damaged one, each missing one (named
// as its job's), each left open by a process that ended and each marked
// for a writer killed with it open, then a count by state. Returns the
// damaged and missing ones.
int reportArchiveFiles(const std::string& catalogPath, const std::vector<qx::ArchiveCatalogEntry>& entries) {
  const std::string dir = CWuPath::GetHoldingFolder(catalogPath);
  int damaged = 0, missing = 0, open = 0, closed = 0, other = 0, ended = 0;
  // The files each job that ended left open, told once for the job: what
  // a killed job leaves is its own, no problem of the store's.
  std::map<uint64_t, std::vector<std::string>> leftOpen;
  for (const qx::ArchiveCatalogEntry& e : entries) {
    const std::string path = dir + "/" + std::to_string(e.archiveId) + ".qxa";
    const qx::ArchiveFileStatus status = qx::checkArchiveFile(e, path);
    if (!status.exists) {
      ++missing;
      printf("%s\n", missingFileText(e.archiveId, e.jobId, path).c_str());
    } else if (!status.damage.empty()) {
      ++damaged;
      printf("DAMAGE archive %u of job %llu (%s): %s\n", e.archiveId, static_cast<unsigned long long>(e.jobId),
             shownName(path).c_str(), shownText(status.damage).c_str());
    } else if (status.leftOpen(e)) {
      leftOpen[e.jobId].push_back("archive " + std::to_string(e.archiveId) + " (" + shownName(path) +
                                  "): left open by pid " + std::to_string(status.writer) +
                                  ", which no longer runs" + tornText(status));
    } else if (status.killedWriter != 0) {
      leftOpen[e.jobId].push_back("archive " + std::to_string(e.archiveId) + " (" + shownName(path) +
                                  "): " + killedWriterText(status));
    }
    if (e.state == "open" && status.exists && (status.leftOpen(e) || status.killedWriter != 0))
      ++ended;
    else if (e.state == "open")
      ++open;
    else if (e.state == "closed")
      ++closed;
    else
      ++other;
  }
  for (const auto& job : leftOpen) {
    const std::string id = std::to_string(job.first);
    printf("job %s ended with %zu archive file(s) left open (their whole records are read; to let the job go: "
           "%s):\n",
           id.c_str(), job.second.size(), qxdropCommand(id).c_str());
    for (const std::string& file : job.second) printf("  %s\n", file.c_str());
  }
  // "open" counts only files a writer still holds: one its job left open
  // when it ended (killed, interrupted) is counted as such.
  printf("%zu archive files: %d closed, %d open, %d other", entries.size(), closed, open, other);
  if (ended != 0) printf(", %d left open by a job that ended", ended);
  printf("; %d damaged", damaged);
  if (missing != 0) printf("; %d missing", missing);
  printf("\n");
  if (damaged != 0)
    fprintf(stderr, "qxdump: %d damaged archive file(s) in %s\n", damaged, shownName(catalogPath).c_str());
  if (missing != 0)
    fprintf(stderr, "qxdump: %d archive file(s) of the catalog %s missing, named with their jobs above\n", missing,
            shownName(catalogPath).c_str());
  return damaged + missing;
}

}  // namespace

int listRoot(const std::string& root) {
  struct stat st;
  // The root in use as this process holds it.
  const int looked = root == qx::platformRoot() ? qx::heldRootStatus(st) : stat_utf(root.c_str(), &st);
  if (looked != 0 || !S_ISDIR(st.st_mode)) {
    printf("platform root: %s (empty: nothing has run yet)\n", shownName(root).c_str());
    return 0;
  }
  printf("platform root: %s\n", shownName(root).c_str());
  listEntries(root, "", 3);
  const std::string catalog = root + "/archive/catalog";
  if (stat_utf(catalog.c_str(), &st) != 0) return 0;
  const std::string refused = archiveFilesRefusal(catalog, false, 0);
  if (!refused.empty()) {
    fprintf(stderr, "qxdump: %s\n", refused.c_str());
    return 1;
  }
  std::vector<qx::ArchiveCatalogEntry> entries;
  std::vector<qx::CatalogDamage> damage;
  if (!qx::readArchiveCatalogFile(catalog, entries, &damage)) {
    fprintf(stderr, "qxdump: cannot read %s: %s\n", shownName(catalog).c_str(), strerror(errno));
    return 1;
  }
  const size_t damagedLines = reportCatalogDamage(catalog, damage);
  return reportArchiveFiles(catalog, entries) != 0 || damagedLines != 0 ? 1 : 0;
}

int dumpCatalog(const std::string& catalogPath) {
  const std::string refused = archiveFilesRefusal(catalogPath, false, 0);
  if (!refused.empty()) {
    fprintf(stderr, "qxdump: %s\n", refused.c_str());
    return 1;
  }
  std::vector<qx::ArchiveCatalogEntry> entries;
  std::vector<qx::CatalogDamage> damage;
  struct stat st;
  const bool none = stat_utf(catalogPath.c_str(), &st) != 0 && errno == ENOENT;
  if (!none && !qx::readArchiveCatalogFile(catalogPath, entries, &damage)) {
    fprintf(stderr, "qxdump: cannot read %s: %s\n", shownName(catalogPath).c_str(), strerror(errno));
    return 1;
  }
  printf("%8s %12s %8s %8s %8s  %-23s %-8s %4s %8s  %s\n", "archive", "job", "hivemark", "group", "resource",
         "created", "state", "data", "flags", "name");
  const std::string dir = CWuPath::GetHoldingFolder(catalogPath);
  for (const auto& e : entries) {
    // A file its job left open when it ended (killed, interrupted) shows as
    // "ended": "open" is a file a writer still holds.
    std::string state = e.state;
    if (state == "open") {
      const qx::ArchiveFileStatus status =
          qx::checkArchiveFile(e, dir + "/" + std::to_string(e.archiveId) + ".qxa");
      if (status.exists && (status.leftOpen(e) || status.killedWriter != 0)) state = "ended";
    }
    printf("%8u %12llu %8u %8llu %8d  %-23s %-8s %4llu %8llx  %s\n", e.archiveId,
           static_cast<unsigned long long>(e.jobId), e.hivemarkId, static_cast<unsigned long long>(e.archiveGroupId),
           e.resourceId, utcTime(e.createTime).c_str(), shownText(state).c_str(),
           static_cast<unsigned long long>(e.dataType), static_cast<unsigned long long>(e.flags),
           shownName(e.name).c_str());
  }
  const size_t damagedLines = reportCatalogDamage(catalogPath, damage);
  return reportArchiveFiles(catalogPath, entries) != 0 || damagedLines != 0 ? 1 : 0;
}

size_t reportCatalogDamage(const std::string& catalogPath, const std::vector<qx::CatalogDamage>& damage) {
  for (const qx::CatalogDamage& line : damage) {
    // What the line touches, and the command that removes it.
    std::string jobs;
    for (uint64_t job : line.jobs) jobs += (jobs.empty() ? "" : " and ") + std::to_string(job);
    printf("DAMAGE %s; it %s; to remove the line: %s\n", shownName(qx::catalogDamageText(catalogPath, line)).c_str(),
           jobs.empty() ? "concerns no job" : ("concerns job " + jobs + " alone").c_str(),
           pasteableCommand({"--damaged-line", std::to_string(line.offset)}, "qxdrop").c_str());
  }
  if (!damage.empty())
    fprintf(stderr, "qxdump: %zu damaged line(s) in %s, passed over\n", damage.size(), shownName(catalogPath).c_str());
  return damage.size();
}

std::string missingFileText(uint32_t archiveId, uint64_t jobId, const std::string& path) {
  return "MISSING archive " + std::to_string(archiveId) + " of job " + std::to_string(jobId) + " (" + shownName(path) +
         "): this file of job " + std::to_string(jobId) + " is not there; the job's other files and every other job "
         "read as ever (to let job " + std::to_string(jobId) + " go: " + qxdropCommand(std::to_string(jobId)) + ")";
}

}  // namespace qxdump
