// qxdrop: lets one job of the platform root go, to free its space: its
// archive files, its catalog lines, its results and its folder (journal,
// state) are removed, every other job left as it was.
//
//   qxdrop --job JOB   removes job JOB
//   qxdrop --help      this usage, and the platform root it uses
//
// Refused, with nothing removed, for a job no folder or archive file names,
// for a job in use (a process holds its run lock: a run of it goes on), and
// for a job a later job depends on: a later incremental job of the same
// application (with no full job between them) depends on every job back to
// its last full one, a later differential job on that full one alone; the
// refusal names the later job. The job's run lock is held while it is let
// go, so no run of it starts meanwhile. Its archive files go first and its
// catalog lines after them: a drop cut short leaves the job's remaining
// files named as its missing files, and qxdrop run again ends it.
//
// Exit status: 0 the job was let go; 1 refused, or something could not be
// removed (named; run it again); 2 a bad command line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qx/archive.h"
#include "qx/files.h"
#include "qx/frame.h"
#include "qx/job_run.h"
#include "qx/jobmgr.h"
#include "qx/journal.h"
#include "qx/platform.h"
#include "qx/store_door.h"
#include "qx/strings.h"

namespace {

const char kUsage[] =
    "usage: qxdrop --job JOB   lets job JOB go: removes its archive files, catalog lines, results and journal\n"
    "       qxdrop --help      this usage\n"
    "  refused for a job a run holds, and for one a later incremental or differential job depends on\n";

int badCommandLine(const std::string& why) {
  fprintf(stderr, "qxdrop: %s\n%s", escapeForTerminal(why).c_str(), kUsage);
  return 2;
}

int refused(const std::string& why) {
  fprintf(stderr, "qxdrop: %s\n", escapeForTerminal(why).c_str());
  return 1;
}

// The level of a job's backup as its first archive file's set-up record
// tells it, with its application.
struct JobLevel {
  bool known = false;
  uint64_t backupType = 0;  // 1 full, 2 incremental, 4 differential
  std::string application;  // "hivemark:app"
};

JobLevel levelOf(const qx::ArchiveCatalogEntry& first) {
  JobLevel level;
  const std::string path = qx::archiveFilePath(first.archiveId);
  const int fd = qx::openStoreFile(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return level;  // a file not there tells nothing
  qx::FrameReader reader(fd, path);
  qx::QxFrame frame;
  // The set-up record comes with the file's first records.
  for (int records = 0; records < 16 && reader.next(frame) == 1; ++records) {
    if (frame.header.kind != qx::QX_FRAME_CONTROL || frame.header.type != qx::QX_CTL_SETUP_PIPELINE) continue;
    const std::map<std::string, std::string> values =
        qx::parseControlPayload(std::string(frame.payload.begin(), frame.payload.end()));
    const auto type = values.find("backupType");
    const auto app = values.find("appId");
    const auto hivemark = values.find("hivemarkId");
    if (type == values.end() || app == values.end() || hivemark == values.end()) break;
    level.known = true;
    level.backupType = strtoull(type->second.c_str(), nullptr, 10);
    level.application = hivemark->second + ":" + app->second;
    break;
  }
  ::close(fd);
  return level;
}

const char* levelName(uint64_t type) {
  return type == 1 ? "full" : type == 2 ? "incremental" : type == 4 ? "differential" : "other";
}

// The later job that depends on job `jobId`, or 0: the jobs of its
// application after it, up to the next full one.
uint64_t dependentOf(uint64_t jobId, const std::map<uint64_t, qx::ArchiveCatalogEntry>& firstFiles,
                     std::string& how) {
  const auto self = firstFiles.find(jobId);
  if (self == firstFiles.end()) return 0;
  const JobLevel mine = levelOf(self->second);
  if (!mine.known) return 0;
  for (auto later = std::next(self); later != firstFiles.end(); ++later) {
    const JobLevel theirs = levelOf(later->second);
    if (!theirs.known || theirs.application != mine.application) continue;
    if (theirs.backupType == 1) return 0;
    if (theirs.backupType == 2 || (theirs.backupType == 4 && mine.backupType == 1)) {
      how = std::string("job ") + std::to_string(later->first) + ", a later " + levelName(theirs.backupType) +
            " backup of application " + mine.application + ", depends on it (job " + std::to_string(jobId) +
            " is " + levelName(mine.backupType) + ")";
      return later->first;
    }
  }
  return 0;
}

// Removes the folder at `path` of the store and what it holds, through the
// store's door. 0 or -errno (-ENOENT when it is not there).
int removeFolder(const std::string& path, std::vector<std::string>& failed) {
  std::vector<std::string> names;
  const int listed = qx::listDirectory(path, names);
  if (listed != 0 && listed != -ENOENT) failed.push_back(path + ": " + strerror(-listed));
  for (const std::string& name : names) {
    const std::string entry = path + "/" + name;
    int rc = qx::removeStoreName(entry, false);
    if (rc == -EISDIR) rc = removeFolder(entry, failed);
    if (rc != 0 && rc != -ENOENT) failed.push_back(entry + ": " + strerror(-rc));
  }
  return qx::removeStoreName(path, true);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    fputs(kUsage, stdout);
    fputs(qx::platformRootUsage().c_str(), stdout);
    return 0;
  }
  if (args.empty()) return badCommandLine("a job to let go is needed (--job JOB)");
  if (args[0] != "--job") return badCommandLine("unknown option '" + args[0] + "'");
  if (args.size() < 2) return badCommandLine("--job takes a job id");
  if (args.size() > 2) return badCommandLine("unexpected '" + args[2] + "' after --job " + args[1]);
  const std::string& text = args[1];
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return badCommandLine("a job is a whole number from 0, not '" + text + "'");
  const uint64_t jobId = strtoull(text.c_str(), nullptr, 10);
  const std::string job = std::to_string(jobId);

  struct stat st;
  if (stat_utf(qx::platformRoot().c_str(), &st) != 0)
    return refused("there is no job " + job + ": there is no platform root at " + qx::platformRoot());
  const std::string rootRefused = qx::takePlatformRoot();
  if (!rootRefused.empty()) return refused(rootRefused);

  std::vector<qx::ArchiveCatalogEntry> entries;
  std::vector<qx::CatalogDamage> damage;
  if (!qx::readArchiveCatalog(entries, &damage))
    return refused("cannot read " + qx::archiveCatalogPath() + ": " + strerror(errno));
  std::map<uint64_t, qx::ArchiveCatalogEntry> firstFiles;  // each job's first archive file
  std::vector<uint32_t> files;                             // this job's
  for (const qx::ArchiveCatalogEntry& e : entries) {
    firstFiles.emplace(e.jobId, e);
    if (e.jobId == jobId) files.push_back(e.archiveId);
  }
  const int folder = qx::openStoreFile(qx::jobDirectory(jobId), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) ::close(folder);
  const bool hasFolder = folder >= 0;
  if (files.empty() && !hasFolder)
    return refused("there is no job " + job + " under " + qx::platformRoot() +
                   ": it has neither a folder nor an archive file");

  std::string how;
  if (dependentOf(jobId, firstFiles, how) != 0) return refused("job " + job + " is not let go: " + how);

  qx::JobRunRefusal refusal;
  const int locked = qx::takeJobRunLock(jobId, &refusal);
  if (locked == -EBUSY)
    return refused("job " + job + " is in use: " +
                   (refusal.holder != 0 ? "process " + std::to_string(refusal.holder) : std::string("a process")) +
                   " holds its run lock; nothing was removed");
  if (locked != 0)
    return refused("job " + job + " is not let go: its run lock cannot be taken" +
                   (refusal.cause.empty() ? std::string(": ") + strerror(-locked) : ": " + refusal.cause));

  std::vector<std::string> failed;
  size_t removed = 0;
  for (uint32_t archiveId : files) {
    const int rc = qx::removeStoreName(qx::archiveFilePath(archiveId));
    if (rc == 0) ++removed;
    if (rc != 0 && rc != -ENOENT) failed.push_back(qx::archiveFilePath(archiveId) + ": " + strerror(-rc));
  }
  // The catalog keeps the job's lines while any of its files is left: they
  // are named as its missing files until it is let go whole.
  if (failed.empty() && qx::removeJobFromCatalog(jobId) != 0)
    failed.push_back("its lines in " + qx::archiveCatalogPath() + ": " + strerror(errno));
  const std::string top = qx::jobResultsHivemarksDirectory();
  std::vector<std::string> hivemarks;
  qx::listDirectory(top, hivemarks);
  for (const std::string& hivemark : hivemarks) {
    if (hivemark.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string results = top + "/" + hivemark + "/0/" + job;
    const int rc = removeFolder(results, failed);
    if (rc != 0 && rc != -ENOENT) failed.push_back(results + ": " + strerror(-rc));
  }
  if (failed.empty()) {
    const int rc = removeFolder(qx::jobDirectory(jobId), failed);
    if (rc != 0 && rc != -ENOENT) failed.push_back(qx::jobDirectory(jobId) + ": " + strerror(-rc));
  }
  for (const std::string& what : failed)
    fprintf(stderr, "qxdrop: could not remove %s\n", escapeForTerminal(what).c_str());
  if (!failed.empty()) {
    fprintf(stderr, "qxdrop: job %s was not let go whole (%zu of its %zu archive files removed); run it again\n",
            job.c_str(), removed, files.size());
    return 1;
  }
  printf("job %s let go: %zu archive file(s), its catalog lines, its results and its journal removed\n", job.c_str(),
         files.size());
  return 0;
}
