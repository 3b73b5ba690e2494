// The PostgreSQL file-system backup interface: backup mode around a copy of
// the data and tablespace directories, whose entries it lists as the job's
// collect files.

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "postgres/pg_backup_internal.h"
#include "qx/appconfig.h"
#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/log.h"
#include "qx/pgbackup.h"
#include "qx/platform.h"
#include "qx/postgres.h"
#include "qx/scan.h"

namespace {

using qx::pgbackup::ServerAccess;

// A data backup is a full backup: its collect files are named so.
const char kCollectBase[] = "CollectTot";
const int kNonExclusiveVersion = 150000;

// What a data start set up, until its shutdown.
struct FsBackup {
  uint64_t jobId = 0;
  std::string jobResultsDir;
  ServerAccess access;
  int versionNum = -1;
  bool fromStandby = false;
  std::string dataDir;
  std::vector<std::string> directories;  // the data directory first
  std::vector<std::string> databases;

  bool usesHolder() const { return !fromStandby && versionNum >= kNonExclusiveVersion; }
  bool exclusive() const { return !fromStandby && versionNum < kNonExclusiveVersion; }
};

// The counts a data start wrote its collect files with.
struct Listing {
  int collectFiles = 0;
  uint64_t items = 0;
  uint64_t bytes = 0;
};

std::string listingFile(const FsBackup& backup) {
  return backup.jobResultsDir + "/PGFsBackup_" + std::to_string(backup.jobId) + ".qxf";
}

bool readListing(const FsBackup& backup, Listing& listing) {
  std::string text;
  unsigned long long items = 0, bytes = 0;
  if (!qx::readFile(listingFile(backup), text) ||
      sscanf(text.c_str(), "%d %llu %llu", &listing.collectFiles, &items, &bytes) != 3 || listing.collectFiles < 1)
    return false;
  listing.items = items;
  listing.bytes = bytes;
  return true;
}

// The data streams of the subclient with this GUID; 1 when it is not found.
int subclientStreams(const std::string& guid) {
  DIR* dir = opendir_utf(qx::rootPath("config").c_str());
  if (dir == nullptr) return 1;
  int streams = 1;
  while (dirent* entry = readdir(dir)) {
    unsigned long appId = 0;
    char rest[8] = "";
    if (sscanf(entry->d_name, "app_%lu.%7s", &appId, rest) != 2 || strcmp(rest, "ini") != 0) continue;
    Subclient subclient(appId);
    std::string configured;
    if (subclient.getGUIDStr(configured) != 0 || configured != guid) continue;
    subclient.getDataBackupStreams(streams);
    break;
  }
  closedir(dir);
  return streams < 1 ? 1 : streams;
}

bool realDirectory(const std::string& path, std::string& real, std::string& error) {
  char resolved[PATH_MAX];
  if (realpath_utf(path.c_str(), resolved) == nullptr) {
    error = "cannot resolve the directory " + path + ": " + strerror(errno);
    return false;
  }
  real = resolved;
  return true;
}

// The physical path of the tablespace at `location` of the cluster whose
// data directory is `dataDir` (physical). The location is what the link
// pg_tblspc/<oid> there says, a link the server's account may have put
// there: it is resolved through that link, judged where it stands, so it
// leads only where whoever could have put it there could go; never to a
// folder of root's that the server's account named. A relative location
// names a directory within the data directory.
bool tablespaceDirectory(const std::string& dataDir, const std::string& location, std::string& real,
                         std::string& error) {
  const int rc = location[0] == '/' ? qx::heldPhysicalPathOfLinkIn(dataDir + "/pg_tblspc", location, real)
                                    : qx::heldPhysicalPath(dataDir + "/" + location, real);
  if (rc == 0) return true;
  error = "cannot resolve the tablespace directory " + location + " through its link in " + dataDir +
          "/pg_tblspc: " + strerror(-rc);
  return false;
}

// The data directory and the tablespace directories, as physical paths.
bool findDirectories(libpqInterface& server, FsBackup& backup, std::string& error) {
  std::string dataDir;
  if (!server.GetServerParameter("data_directory", &dataDir) || dataDir.empty()) {
    error = "the server does not show its data directory to user " + backup.access.user;
    return false;
  }
  if (!realDirectory(dataDir, backup.dataDir, error)) return false;
  backup.directories = {backup.dataDir};
  std::vector<std::string> locations;
  if (!qx::pgbackup::queryColumn(server, "SELECT pg_tablespace_location(oid) FROM pg_tablespace ORDER BY oid",
                                 locations, error))
    return false;
  for (const std::string& location : locations) {
    if (location.empty()) continue;
    std::string real;
    if (!tablespaceDirectory(backup.dataDir, location, real, error)) return false;
    backup.directories.push_back(real);
  }
  return true;
}

// Entries of the data directory that a copy must not hold: the running
// server's lock files, and the WAL (backed up by the log interface).
bool leftOut(const std::string& relative) {
  return relative == "/postmaster.pid" || relative == "/postmaster.opts" || relative.compare(0, 8, "/pg_wal/") == 0;
}

// An entry to copy and the bytes it holds (0 for a directory).
struct Entry {
  std::string path;
  uint64_t bytes;
};

std::vector<Entry> listEntries(const FsBackup& backup, uint64_t& bytes) {
  std::vector<Entry> entries;
  bytes = 0;
  for (const std::string& root : backup.directories) {
    const bool dataDir = root == backup.dataDir;
    for (const std::string& path : qx::treeEntries(root)) {
      if (dataDir && leftOut(path.substr(root.size()))) continue;
      struct stat st;
      if (lstat_utf(path.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
      const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
      bytes += size;
      entries.push_back({path, size});
    }
  }
  return entries;
}

// Deals the entries to `files` collect files by size, so that each stream
// copies about as many bytes as the others whatever the number of files:
// largest first, each to the file with the fewest bytes so far (the lowest
// number among equals). No two files then differ by more than the largest
// entry. Each file keeps the listing's order.
std::vector<std::vector<std::string>> dealBySize(const std::vector<Entry>& entries, int files) {
  std::vector<size_t> largestFirst(entries.size());
  std::iota(largestFirst.begin(), largestFirst.end(), size_t(0));
  std::stable_sort(largestFirst.begin(), largestFirst.end(),
                   [&entries](size_t a, size_t b) { return entries[a].bytes > entries[b].bytes; });
  typedef std::pair<uint64_t, size_t> Load;  // bytes so far, file index
  std::priority_queue<Load, std::vector<Load>, std::greater<Load>> lightest;
  for (size_t n = 0; n < static_cast<size_t>(files); ++n) lightest.push({0, n});
  std::vector<size_t> fileOf(entries.size());
  for (size_t i : largestFirst) {
    Load load = lightest.top();
    lightest.pop();
    fileOf[i] = load.second;
    load.first += entries[i].bytes;
    lightest.push(load);
  }
  std::vector<std::vector<std::string>> dealt(static_cast<size_t>(files));
  for (size_t i = 0; i < entries.size(); ++i) dealt[fileOf[i]].push_back(entries[i].path);
  return dealt;
}

bool writeListing(FsBackup& backup, const std::string& guid, Listing& listing, std::string& error) {
  uint64_t bytes = 0;
  const std::vector<Entry> entries = listEntries(backup, bytes);
  int files = subclientStreams(guid);
  if (static_cast<size_t>(files) > entries.size()) files = entries.empty() ? 1 : static_cast<int>(entries.size());
  if (!qx::pgbackup::writeCollectFiles(backup.jobResultsDir, kCollectBase, dealBySize(entries, files), error))
    return false;
  listing.collectFiles = files;
  listing.items = entries.size();
  listing.bytes = bytes;
  const int rc = qx::replaceFile(listingFile(backup), std::to_string(files) + " " + std::to_string(entries.size()) +
                                                          " " + std::to_string(bytes) + "\n");
  if (rc != 0) {
    error = "cannot write " + listingFile(backup) + ": " + strerror(-rc);
    return false;
  }
  return true;
}

std::string backupLabelText(uint64_t jobId) { return "qxbackup of job " + std::to_string(jobId); }

bool beginBackupMode(FsBackup& backup, libpqInterface& server, std::string& error) {
  if (backup.fromStandby) return true;
  const std::string label = backupLabelText(backup.jobId);
  if (backup.usesHolder()) return qx::pgbackup::startHolder(backup.jobId, backup.access, label, error) == 0;
  std::vector<std::string> values;
  return qx::pgbackup::queryColumn(server, qx::pgBackupStartStatement(backup.versionNum, label), values, error);
}

// Whether the backup mode of the job's first attempt still holds.
bool backupModeHolds(FsBackup& backup, libpqInterface& server) {
  if (backup.fromStandby) return true;
  if (backup.usesHolder()) return qx::pgbackup::holderAlive(backup.jobId);
  std::vector<std::string> values;
  std::string error;
  return qx::pgbackup::queryColumn(server, "SELECT pg_is_in_backup()", values, error) && !values.empty() &&
         values[0] == "t";
}

// A restart keeps the first attempt's collect files when its backup mode
// still covers them and every one of them is there.
bool resumable(FsBackup& backup, libpqInterface& server, const std::vector<RestartInfo_p>& restart,
               Listing& listing) {
  if (!readListing(backup, listing) || !backupModeHolds(backup, server)) return false;
  for (int n = 1; n <= listing.collectFiles; ++n)
    if (access_utf(qx::pgbackup::collectFilePath(backup.jobResultsDir, kCollectBase, n).c_str(), F_OK) != 0) return false;
  for (const RestartInfo_p& entry : restart)
    if (entry.collectNum > listing.collectFiles) return false;
  return true;
}

std::string restartFromStart(int collectFiles) {
  std::string text;
  for (int n = 1; n <= collectFiles; ++n) text += "-o " + std::to_string(n) + "|0 ";
  return text;
}

// Removes the label and map an earlier attempt kept in the job's results
// folder, beneath that folder held: never by a path whose folders could
// have changed since.
void removeLabelCopies(const std::string& dir) {
  qx::HeldFolder results;
  if (results.hold(dir) != 0) return;
  results.removeEntry("backup_label");
  results.removeEntry("tablespace_map");
}

// A backup label is a few lines; one larger is refused, never read whole.
constexpr size_t kLabelMost = 16384;

}  // namespace

void* PostGreFsBackupInterfaceStart(uint64_t jobId, const std::string& jobResultsDir, const char*,
                                    const std::string& binaryPath, const std::string& libraryPath,
                                    const std::string& database, const std::string& hostAddr,
                                    const std::string& port, const std::string& user, const std::string& password,
                                    uint64_t* collectFiles, uint64_t* items, int64_t* bytes, PGBackupProgressCallback,
                                    void*, const std::string&, const std::string& subclientGuid,
                                    std::vector<RestartInfo_p> restart, std::string* newRestartString,
                                    const std::string&, bool, unsigned backupFromStandby) {
  using qx::pgbackup::failed;
  if (qx::knob::countedRefuses("PostGreFsBackupInterfaceStart"))
    return failed("The file-system backup interface refused to start");
  if (collectFiles == nullptr || items == nullptr || bytes == nullptr || jobResultsDir.empty())
    return failed("The file-system backup interface was started without its counts or directory");
  std::unique_ptr<FsBackup> backup(new FsBackup());
  backup->jobId = jobId;
  backup->jobResultsDir = jobResultsDir;
  backup->access = {binaryPath, libraryPath, database, hostAddr, port, user, password};
  backup->fromStandby = backupFromStandby != 0;

  std::string error;
  std::unique_ptr<libpqInterface> server = qx::pgbackup::connect(backup->access, error);
  if (!server) return failed(error);
  backup->versionNum = qx::pgbackup::serverVersionNum(*server);
  if (!findDirectories(*server, *backup, error) || !qx::pgbackup::listDatabases(*server, backup->databases, error))
    return failed(error);

  Listing listing;
  if (!restart.empty() && resumable(*backup, *server, restart, listing)) {
    QX_LOG(1, static_cast<int64_t>(jobId), "Job %llu resumes its %d collect files in the backup mode it began",
           static_cast<unsigned long long>(jobId), listing.collectFiles);
  } else {
    // What an earlier attempt copied is not covered by a new backup mode:
    // everything is listed and copied again.
    if (!restart.empty())
      QX_LOG(0, static_cast<int64_t>(jobId), "The backup mode of job %llu is gone; the data is copied again",
             static_cast<unsigned long long>(jobId));
    if (backup->usesHolder()) qx::pgbackup::releaseHolder(jobId);
    removeLabelCopies(jobResultsDir);
    if (!beginBackupMode(*backup, *server, error))
      return failed("Could not start the backup mode of the PostgreSQL server: " + error);
    if (!writeListing(*backup, subclientGuid, listing, error)) {
      if (backup->usesHolder()) qx::pgbackup::releaseHolder(jobId);
      return failed(error);
    }
    if (!restart.empty() && newRestartString != nullptr) *newRestartString = restartFromStart(listing.collectFiles);
  }
  *collectFiles = static_cast<uint64_t>(listing.collectFiles);
  *items = listing.items;
  *bytes = static_cast<int64_t>(listing.bytes);
  return backup.release();
}

int PostGreFsBackupInterfaceGetMetaData(void* handle, std::vector<std::string>* databases,
                                        std::vector<std::string>* directories) {
  const FsBackup* backup = static_cast<const FsBackup*>(handle);
  if (backup == nullptr) return 0;
  if (databases != nullptr) *databases = backup->databases;
  if (directories != nullptr) *directories = backup->directories;
  return 1;
}

namespace {

// Ends the exclusive backup mode of an older server; the start file comes
// from the label the server wrote into the data directory.
int endExclusive(const FsBackup& backup, int status, std::string& startLogNumber) {
  std::string error, label;
  // The data directory is the server's: the label is read beneath it held,
  // and only as a regular file.
  qx::HeldFolder data;
  int rc = 0;
  if (status == 0 && ((rc = data.hold(backup.dataDir)) != 0 || (rc = data.readFile("backup_label", label, kLabelMost)) != 0)) {
    qx::pgbackup::failed("Cannot read the backup label of " + backup.dataDir + ": " +
                         (rc == -EFBIG ? "it holds more than " + std::to_string(kLabelMost) + " bytes"
                                       : std::string(strerror(-rc))));
    return 0;
  }
  std::unique_ptr<libpqInterface> server = qx::pgbackup::connect(backup.access, error);
  std::vector<std::string> values;
  if (!server || !qx::pgbackup::queryColumn(*server, qx::pgBackupStopStatement(backup.versionNum), values, error)) {
    qx::pgbackup::failed("Could not end the backup mode of the PostgreSQL server: " + error);
    return 0;
  }
  if (status == 0) startLogNumber = qx::pgBackupLabelStartFile(label);
  return 1;
}

int endNonExclusive(const FsBackup& backup, int status, std::string& startLogNumber) {
  if (status != 0) {
    qx::pgbackup::releaseHolder(backup.jobId);
    return 1;
  }
  std::string label, map, error;
  if (qx::pgbackup::stopHolder(backup.jobId, label, map, error) != 0) {
    qx::pgbackup::failed("Could not end the backup mode of the PostgreSQL server: " + error);
    return 0;
  }
  int rc = qx::replaceFile(backup.jobResultsDir + "/backup_label", label);
  if (rc == 0 && !map.empty()) rc = qx::replaceFile(backup.jobResultsDir + "/tablespace_map", map);
  if (rc != 0) {
    qx::pgbackup::failed("Cannot keep the backup label in " + backup.jobResultsDir + ": " + strerror(-rc));
    return 0;
  }
  startLogNumber = qx::pgBackupLabelStartFile(label);
  if (startLogNumber.empty()) {
    qx::pgbackup::failed("The backup label names no start WAL file");
    return 0;
  }
  return 1;
}

}  // namespace

int PostGreFsBackupInterfaceShutdown(void* handle, int status, std::string& startLogNumber) {
  std::unique_ptr<FsBackup> backup(static_cast<FsBackup*>(handle));
  startLogNumber.clear();
  if (!backup) return 0;
  if (backup->fromStandby) return 1;
  return backup->usesHolder() ? endNonExclusive(*backup, status, startLogNumber)
                              : endExclusive(*backup, status, startLogNumber);
}
