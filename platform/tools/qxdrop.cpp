// qxdrop: lets one job of the platform root go, to free its space: its
// archive files, its catalog lines, its results and its folder (journal,
// state) are removed, every other job left as it was.
//
//   qxdrop --job JOB   removes job JOB
//   qxdrop --help      this usage, and the platform root it uses
//
//   qxdrop --damaged-line BYTE
//                      removes the catalog's damaged line that begins at
//                      byte BYTE (as qxdump names it), and nothing else
//
// Refused, with nothing removed, for a job no folder or archive file names,
// for a job in use (a process holds its run lock: a run of it goes on), for
// a job whose folder is not this user's, for a job the catalog has a
// damaged line of (one that names the job or one of its archive ids: what
// the job holds is not known for sure), and for a job a later job depends
// on: a later incremental job of the same application (with no full job
// between them) depends on every job back to its last full one, a later
// differential job on that full one alone, and a later job whose level
// cannot be read (its first archive file not there, or not begun) may
// depend on any; the refusal names the later job. The job's run lock is
// taken first and held while it is judged and let go, so no run of it
// starts meanwhile. Its archive files go first (its pipeline files too)
// and its catalog lines after them: a drop cut short leaves the job's
// remaining files named as its missing files, and qxdrop run again ends it.
// Every entry that could not be removed is named. The catalog's index is
// made anew after it, unless another account's entry stands at its name or
// its temporary's: that is left as it is and named, and the catalog is read
// whole until the index can be made.
//
// Exit status: 0 the job (or the line) was let go; 1 refused, or something
// could not be removed (named; run it again); 2 a bad command line.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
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
#include "qx/scan.h"
#include "qx/store_door.h"
#include "qx/strings.h"

namespace {

const char kUsage[] =
    "usage: qxdrop --job JOB   lets job JOB go: removes its archive files, catalog lines, results and journal\n"
    "       qxdrop --damaged-line BYTE\n"
    "                          removes the damaged catalog line at byte BYTE, as qxdump names it\n"
    "       qxdrop --help      this usage\n"
    "  refused for a job a run holds, for one a damaged catalog line names, and for one a later incremental\n"
    "  or differential job depends on\n";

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

// The level of a job as the first of its archive files that tells it
// gives it (each job's files in catalog order).
JobLevel levelOfJob(const std::vector<qx::ArchiveCatalogEntry>& files) {
  for (const qx::ArchiveCatalogEntry& e : files) {
    const JobLevel level = levelOf(e);
    if (level.known) return level;
  }
  return JobLevel();
}

const char* levelName(uint64_t type) {
  return type == 1 ? "full" : type == 2 ? "incremental" : type == 4 ? "differential" : "other";
}

// The later job that depends, or may depend, on job `jobId`, or 0: the
// jobs of its application after it, up to the next full one; a later job
// whose level no file of it tells may be of its application. A job whose
// own level no file tells (none of its files is there) holds nothing
// another could depend on.
uint64_t dependentOf(uint64_t jobId, const std::map<uint64_t, std::vector<qx::ArchiveCatalogEntry>>& jobFiles,
                     std::string& how) {
  const auto self = jobFiles.find(jobId);
  if (self == jobFiles.end()) return 0;
  const JobLevel mine = levelOfJob(self->second);
  if (!mine.known) return 0;
  for (auto later = std::next(self); later != jobFiles.end(); ++later) {
    const JobLevel theirs = levelOfJob(later->second);
    if (!theirs.known) {
      how = "job " + std::to_string(later->first) + ", a later job, may depend on it: no archive file of job " +
            std::to_string(later->first) + " tells its level (archive " +
            std::to_string(later->second.front().archiveId) +
            " is not there or not begun; a run of it may be starting). Once it has ended, run this again; if "
            "it is not wanted, let it go first: qxdrop --job " + std::to_string(later->first);
      return later->first;
    }
    if (theirs.application != mine.application) continue;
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

// Removes what stands at `path` of the store, a folder with what it holds,
// beneath the folders the store's door holds: what cannot be removed (an
// entry of another account, a folder that cannot be read) is named in
// `failed`. Nothing there is no failure.
void removeEntry(const std::string& path, std::vector<std::string>& failed) {
  struct stat st;
  std::string refusal;
  const int fd = qx::openStoreFile(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, st, &refusal);
  if (fd == -ENOENT) return;
  if (fd == -ENOTDIR || (fd < 0 && refusal.empty() && fd != -EACCES)) {
    // Not a folder: the name alone goes (a link itself, never its target).
    const int rc = qx::removeStoreName(path, false);
    if (rc != 0 && rc != -ENOENT)
      failed.push_back(path + ": " + (rc == -EPERM ? "it is another account's to remove" : strerror(-rc)));
    return;
  }
  if (fd < 0) {
    failed.push_back(refusal.empty() ? path + ": " + strerror(-fd) : refusal);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    failed.push_back(path + ": " + strerror(errno));
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  const int listed = qx::listDirectory(dir, names);
  ::closedir(dir);
  if (listed != 0) {
    failed.push_back(path + ": its names cannot be read: " + strerror(-listed));
    return;
  }
  for (const std::string& name : names) removeEntry(path + "/" + name, failed);
  const int rc = qx::removeStoreName(path, true);
  if (rc != 0 && rc != -ENOENT) failed.push_back(path + ": " + strerror(-rc));
}

// The job's pipeline files, archive/pipeline-JOB-N.qxa, by name; a folder
// that cannot be read is named in `failed`.
std::vector<std::string> pipelineFiles(const std::string& job, std::vector<std::string>& failed) {
  std::vector<std::string> names, found;
  const int listed = qx::listDirectory(qx::archiveDirectory(), names);
  if (listed != 0 && listed != -ENOENT) failed.push_back(qx::archiveDirectory() + ": " + strerror(-listed));
  const std::string prefix = "pipeline-" + job + "-";
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() <= prefix.size() + 4) continue;
    const std::string resource = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (name.compare(name.size() - 4, 4, ".qxa") != 0 ||
        resource.find_first_not_of("0123456789") != std::string::npos)
      continue;
    found.push_back(qx::archiveDirectory() + "/" + name);
  }
  return found;
}

// This program, as a command that runs it again with `args`.
std::string commandOf(const std::string& args) {
  const char* given = ::getenv("QX_PLATFORM_ROOT");
  std::string line;
  if (given != nullptr && *given != '\0') line = "QX_PLATFORM_ROOT=" + qx::shellQuoted(qx::platformRoot()) + " ";
  char self[PATH_MAX];
  const ssize_t n = readlink_utf("/proc/self/exe", self, sizeof self - 1);
  line += n > 0 ? qx::shellQuoted(std::string(self, static_cast<size_t>(n))) : std::string("qxdrop");
  return line + " " + args;
}

// Says why the catalog's index was not made anew after the catalog
// changed (`why`, "" when it was), and how to mend it.
void sayIndexNotMade(const std::string& why) {
  if (why.empty()) return;
  std::string mend = "once that is mended, the next change of the catalog makes it anew";
  const std::string index = qx::archiveCatalogPath() + ".index";
  for (const std::string& name : {index, index + ".tmp"})
    if (why.compare(0, name.size() + 4, name + " is ") == 0)
      mend = "remove that entry as its owner or as root (rm -- " + qx::shellQuoted(name) +
             "), and the next change of the catalog makes the index anew";
  fprintf(stderr, "qxdrop: the catalog's index was not made anew: %s. The catalog is read whole until it is: %s\n",
          escapeForTerminal(why).c_str(), escapeForTerminal(mend).c_str());
}

// Removes the catalog's damaged line at byte `text`.
int dropDamagedLine(const std::string& text) {
  const uint64_t offset = strtoull(text.c_str(), nullptr, 10);
  std::string problem;
  const int rc = qx::removeDamagedCatalogLine(offset, &problem);
  if (rc == qx::kArchiveNotFound)
    return refused("the catalog " + qx::archiveCatalogPath() + " has no damaged line at byte " + text +
                   ": nothing was removed (qxdump names each damaged line with its byte)");
  if (rc != 0)
    return refused("the damaged line at byte " + text + " of " + qx::archiveCatalogPath() +
                   " could not be removed: " + (problem.empty() ? std::string(strerror(errno)) : problem));
  sayIndexNotMade(problem);
  printf("the damaged line at byte %s of the catalog %s removed\n", text.c_str(),
         escapeForTerminal(qx::archiveCatalogPath()).c_str());
  return 0;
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
  if (args[0] != "--job" && args[0] != "--damaged-line") return badCommandLine("unknown option '" + args[0] + "'");
  if (args.size() < 2) return badCommandLine(args[0] + (args[0] == "--job" ? " takes a job id" : " takes a byte"));
  if (args.size() > 2) return badCommandLine("unexpected '" + args[2] + "' after " + args[0] + " " + args[1]);
  const std::string& text = args[1];
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return badCommandLine(std::string(args[0] == "--job" ? "a job" : "a byte") + " is a whole number from 0, not '" +
                          text + "'");

  // The root taken as a reader takes it: one not there is not made (it
  // holds no job), and what is removed is removed beneath the folder held.
  const std::string rootRefused = qx::platformRootRefusal();
  if (!rootRefused.empty()) return refused(rootRefused);
  struct stat st;
  if (qx::heldRootStatus(st) != 0)
    return refused((args[0] == "--job" ? "there is no job " + std::to_string(strtoull(text.c_str(), nullptr, 10))
                                       : std::string("there is no catalog")) +
                   ": there is no platform root at " + qx::platformRoot());
  if (args[0] == "--damaged-line") return dropDamagedLine(text);

  const uint64_t jobId = strtoull(text.c_str(), nullptr, 10);
  const std::string job = std::to_string(jobId);
  const std::string again = commandOf("--job " + job);

  // The job's folder as the door finds it: one of another account's (or
  // anything but a folder) is named, and left as it is.
  std::string folderRefusal;
  const int folder = qx::openStoreFile(qx::jobDirectory(jobId), O_RDONLY | O_DIRECTORY | O_CLOEXEC, st, &folderRefusal);
  if (folder >= 0) ::close(folder);
  if (folder < 0 && folder != -ENOENT)
    return refused("job " + job + " is not let go: its folder cannot be used: " +
                   (folderRefusal.empty() ? qx::jobDirectory(jobId) + ": " + strerror(-folder) : folderRefusal) +
                   ". Nothing was removed. Remove what stands there as its owner or as root (rm -r -- " +
                   qx::shellQuoted(qx::jobDirectory(jobId)) + "), then run " + again);
  const bool hasFolder = folder >= 0;

  // The run lock first: no run of the job starts while it is judged and
  // let go.
  qx::JobRunRefusal refusal;
  const int locked = hasFolder ? qx::takeJobRunLock(jobId, &refusal) : 0;
  if (locked == -EBUSY)
    return refused("job " + job + " is in use: " +
                   (refusal.holder != 0 ? "process " + std::to_string(refusal.holder) : std::string("a process")) +
                   " holds its run lock; nothing was removed");
  if (locked != 0)
    return refused("job " + job + " is not let go: its run lock " +
                   (refusal.path.empty() ? std::string() : refusal.path + " ") + "cannot be taken" +
                   (refusal.cause.empty() ? std::string(": ") + strerror(-locked) : ": " + refusal.cause) +
                   "; nothing was removed. Once that is mended, run " + again);

  std::vector<qx::ArchiveCatalogEntry> entries;
  std::vector<qx::CatalogDamage> damage;
  if (!qx::readArchiveCatalog(entries, &damage))
    return refused("cannot read " + qx::archiveCatalogPath() + ": " + strerror(errno) + "; nothing was removed");
  // A damaged line that names the job, or one of its archive ids, may be
  // one of its files: what the job holds is not known for sure.
  bool touched = false;
  for (const qx::CatalogDamage& line : damage) {
    if (!line.touches(jobId)) continue;
    touched = true;
    fprintf(stderr, "qxdrop: %s; it names job %s; to remove that line: %s\n",
            escapeForTerminal(qx::catalogDamageText(qx::archiveCatalogPath(), line)).c_str(), job.c_str(),
            escapeForTerminal(commandOf("--damaged-line " + std::to_string(line.offset))).c_str());
  }
  if (touched)
    return refused("job " + job + " is not let go: the catalog has a damaged line of it (above), so which archive "
                   "files are its own is not known for sure; nothing was removed. Look at the line (qxdump "
                   "--catalog), remove it, then run " + again);
  std::map<uint64_t, std::vector<qx::ArchiveCatalogEntry>> jobFiles;  // each job's archive files
  for (const qx::ArchiveCatalogEntry& e : entries) jobFiles[e.jobId].push_back(e);
  std::vector<qx::ArchiveCatalogEntry> files;
  if (jobFiles.count(jobId) != 0) files = jobFiles[jobId];
  std::vector<std::string> failed;
  const std::vector<std::string> pipelines = pipelineFiles(job, failed);
  if (files.empty() && !hasFolder && pipelines.empty() && failed.empty())
    return refused("there is no job " + job + " under " + qx::platformRoot() +
                   ": it has neither a folder nor an archive file");

  std::string how;
  if (dependentOf(jobId, jobFiles, how) != 0) return refused("job " + job + " is not let go: " + how);

  size_t removed = 0;
  for (const qx::ArchiveCatalogEntry& e : files) {
    const std::string path = qx::archiveFilePath(e.archiveId);
    const int rc = qx::removeStoreName(path);
    if (rc == 0) ++removed;
    if (rc != 0 && rc != -ENOENT)
      failed.push_back(path + ": " + (rc == -EPERM ? "it is another account's to remove" : strerror(-rc)));
  }
  for (const std::string& path : pipelines) {
    const int rc = qx::removeStoreName(path);
    if (rc != 0 && rc != -ENOENT)
      failed.push_back(path + ": " + (rc == -EPERM ? "it is another account's to remove" : strerror(-rc)));
  }
  // The catalog keeps the job's lines while any of its files is left: they
  // are named as its missing files until it is let go whole.
  std::string catalogProblem;
  if (failed.empty() && qx::removeJobFromCatalog(jobId, &catalogProblem) != 0) {
    failed.push_back("its lines in " + qx::archiveCatalogPath() + ": " +
                     (catalogProblem.empty() ? std::string(strerror(errno)) : catalogProblem));
    catalogProblem.clear();
  }
  sayIndexNotMade(catalogProblem);
  // Its results, beneath each hivemark's folder; the folders on the way
  // are looked at through the door, as the results are.
  const std::string top = qx::jobResultsHivemarksDirectory();
  std::string topRefusal;
  const int topFd = qx::openStoreFile(top, O_RDONLY | O_DIRECTORY | O_CLOEXEC, st, &topRefusal);
  std::vector<std::string> hivemarks;
  if (topFd >= 0) {
    DIR* dir = ::fdopendir(topFd);
    const int listed = dir != nullptr ? qx::listDirectory(dir, hivemarks) : -errno;
    if (dir != nullptr) ::closedir(dir);
    else ::close(topFd);
    if (listed != 0) failed.push_back(top + ": its names cannot be read: " + strerror(-listed));
  } else if (topFd != -ENOENT) {
    failed.push_back(topRefusal.empty() ? top + ": " + strerror(-topFd) : topRefusal);
  }
  for (const std::string& hivemark : hivemarks) {
    if (hivemark.find_first_not_of("0123456789") != std::string::npos) continue;
    removeEntry(top + "/" + hivemark + "/0/" + job, failed);
  }
  if (failed.empty()) removeEntry(qx::jobDirectory(jobId), failed);
  for (const std::string& what : failed)
    fprintf(stderr, "qxdrop: could not remove %s\n", escapeForTerminal(what).c_str());
  if (!failed.empty()) {
    fprintf(stderr,
            "qxdrop: job %s was not let go whole (%zu of its %zu archive files removed); once what is named above "
            "is mended, run %s\n",
            job.c_str(), removed, files.size(), escapeForTerminal(again).c_str());
    return 1;
  }
  printf("job %s let go: %zu archive file(s), its catalog lines, its results and its journal removed\n", job.c_str(),
         files.size());
  return 0;
}
