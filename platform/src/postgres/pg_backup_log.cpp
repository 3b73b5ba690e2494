// The PostgreSQL log backup interface: the archived WAL files since the last
// backup, listed as the job's collect file once the server says the last of
// them is archived, and their pruning afterwards. Only whole segments are
// listed, and only what the server showed archived is pruned.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "postgres/pg_backup_internal.h"
#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/log.h"
#include "qx/pgbackup.h"
#include "qx/platform.h"
#include "qx/postgres.h"

namespace {

using qx::pgbackup::isWalSegmentName;

// What a log start listed, until its shutdown.
struct LogBackup {
  uint64_t jobId = 0;
  bool prune = false;
  std::string archiveDir;
  long long segmentSize = 0;
  std::vector<std::string> files;  // names in the archive directory, in WAL order
  std::vector<std::string> databases;
  std::string lastLogNumber;
  qx::pgbackup::ArchiveProof archived;  // what the server showed archived
};

bool isHex(const std::string& text, size_t from, size_t count) {
  if (from + count > text.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// Segments in the order the server wrote them: by log and segment number,
// then by timeline.
std::string walOrderKey(const std::string& segment) { return segment.substr(8, 16) + segment.substr(0, 8); }

// Segments and partial segments (the last segment of a timeline a promoted
// standby left, zero-filled to full size) hold a whole segment; backup
// history files and timeline history files are small texts.
enum class ArchivedKind { kNone, kSegment, kPartial, kBackupHistory, kHistory };

bool holdsSegment(ArchivedKind kind) { return kind == ArchivedKind::kSegment || kind == ArchivedKind::kPartial; }

// What an archived file is, and the segment it belongs to (all but
// timeline history files).
ArchivedKind classify(const std::string& name, std::string& segment) {
  if (name.size() == 16 && isHex(name, 0, 8) && name.compare(8, 8, ".history") == 0) return ArchivedKind::kHistory;
  if (name.size() < 24 || !isHex(name, 0, 24)) return ArchivedKind::kNone;
  const std::string rest = name.substr(24);
  ArchivedKind kind = ArchivedKind::kNone;
  if (rest.empty())
    kind = ArchivedKind::kSegment;
  else if (rest == ".partial")
    kind = ArchivedKind::kPartial;
  else if (rest.size() == 16 && rest[0] == '.' && isHex(rest, 1, 8) && rest.compare(9, 7, ".backup") == 0)
    kind = ArchivedKind::kBackupHistory;
  if (kind != ArchivedKind::kNone) segment = name.substr(0, 24);
  return kind;
}

// The archived files from `start` (inclusive or not; none: from the first)
// to `last`, with every timeline history file, in WAL order. A segment or
// partial segment among them that is not whole fails the listing: what an
// archive command left half written is no segment, and leaving it out
// would leave a gap in the WAL the job hands on.
bool listArchived(const std::string& dir, const std::string& start, bool inclusive, const std::string& last,
                  long long segmentSize, std::vector<std::string>& names, std::string& error) {
  DIR* listing = opendir_utf(dir.c_str());
  if (listing == nullptr) {
    error = "cannot read the WAL archive directory " + dir + ": " + strerror(errno);
    return false;
  }
  std::vector<std::pair<std::string, std::string>> found;  // (order key, name)
  const std::string lastKey = walOrderKey(last);
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    std::string segment;
    const ArchivedKind kind = classify(name, segment);
    if (kind == ArchivedKind::kNone) continue;
    if (kind != ArchivedKind::kHistory) {
      const std::string key = walOrderKey(segment);
      if (key > lastKey) continue;
      if (!start.empty()) {
        const std::string startKey = walOrderKey(start);
        if (key < startKey || (key == startKey && !inclusive)) continue;
      }
      const std::string problem =
          holdsSegment(kind) ? qx::pgbackup::wholeSegmentProblem(dir + "/" + name, segmentSize) : std::string();
      if (!problem.empty()) {
        closedir(listing);
        error = "The archived WAL file " + name + " is not a whole segment: " + problem;
        return false;
      }
      found.emplace_back(key + name, name);
    } else {
      found.emplace_back(std::string(), name);
    }
  }
  closedir(listing);
  std::sort(found.begin(), found.end());
  for (const auto& entry : found) names.push_back(entry.second);
  return true;
}

}  // namespace

namespace qx {
namespace pgbackup {

bool switchWal(libpqInterface& server, std::string& location, std::string& finished, std::string& error) {
  std::string version;
  server.GetServerParameter("server_version", &version);
  const bool walNames = PGCommon::PGMajorCompareVersion(version, "10", ".") >= 0;
  std::vector<std::string> values;
  if (!qx::pgbackup::queryColumn(server, walNames ? "SELECT pg_current_wal_lsn()" : "SELECT pg_current_xlog_location()",
                                 values, error) ||
      values.empty())
    return false;
  location = values[0];
  if (!qx::pgbackup::queryColumn(server, PGCommon::GetQueryForSwitchXLog(version), values, error) || values.empty())
    return false;
  finished = values[0];
  return true;
}

}  // namespace pgbackup
}  // namespace qx

namespace {

using qx::pgbackup::switchWal;

std::string basePath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// Whether the server showed `name` archived: at or before the newest
// segment it said it archived, or marked done.
bool provenArchived(const LogBackup& backup, const std::string& name) {
  return qx::pgbackup::archivedAtOrBefore(name, backup.archived.archivedUpTo) ||
         qx::pgbackup::markedDone(backup.archived.statusDir, name);
}

}  // namespace

void* PostGreLogBackupInterfaceStart(uint64_t jobId, const std::string& jobResultsDir, const char*, bool prune,
                                     const std::string& binaryPath, const std::string& libraryPath,
                                     const std::string& database, const std::string& hostAddr,
                                     const std::string& port, const std::string& user, const std::string& password,
                                     const std::string& archiveLogDir, int logBackupType, uint64_t* collectFiles,
                                     uint64_t* items, int64_t* bytes, const std::string& startLogNumber,
                                     PGBackupProgressCallback, void*, const std::string&, const std::string&,
                                     std::string& endLog, unsigned backupFromStandby) {
  using qx::pgbackup::failed;
  if (qx::knob::countedRefuses("PostGreLogBackupInterfaceStart"))
    return failed("The log backup interface refused to start");
  if (collectFiles == nullptr || items == nullptr || bytes == nullptr || jobResultsDir.empty())
    return failed("The log backup interface was started without its counts or directory");
  const std::string start = startLogNumber == "0" ? std::string() : startLogNumber;
  if (!start.empty() && !isWalSegmentName(start))
    return failed("The last backed-up log number [" + startLogNumber + "] is not a WAL file name");

  std::unique_ptr<LogBackup> backup(new LogBackup());
  backup->jobId = jobId;
  backup->prune = prune;
  backup->archiveDir = archiveLogDir;
  std::string error;
  const qx::pgbackup::ServerAccess access = {binaryPath, libraryPath, database, hostAddr, port, user, password};
  std::unique_ptr<libpqInterface> server = qx::pgbackup::connect(access, error);
  if (!server || !qx::pgbackup::listDatabases(*server, backup->databases, error) ||
      !qx::pgbackup::walSegmentSize(*server, backup->segmentSize, error))
    return failed(error);

  std::string location, last;
  if (backupFromStandby != 0) {
    last = endLog;
  } else if (!switchWal(*server, location, last, error)) {
    return failed("Could not switch the server to a new WAL file: " + error);
  }
  if (!isWalSegmentName(last)) return failed("The last WAL file to back up [" + last + "] is not a WAL file name");
  if (backupFromStandby != 0) {
    // The master waited for its server to archive the last file.
    if (!qx::pgbackup::waitForWholeCopy(archiveLogDir, last, backup->segmentSize, error)) return failed(error);
    backup->archived.archivedUpTo = last;
  } else if (!qx::pgbackup::waitForArchive(*server, archiveLogDir, last, backup->segmentSize, backup->archived,
                                           error)) {
    return failed(error);
  }
  if (!listArchived(archiveLogDir, start, logBackupType == 1, last, backup->segmentSize, backup->files, error))
    return failed(error);
  backup->lastLogNumber = !start.empty() && walOrderKey(start) > walOrderKey(last) ? start : last;

  std::vector<std::string> paths;
  uint64_t total = 0;
  std::string names;
  for (const std::string& name : backup->files) {
    const std::string path = basePath(archiveLogDir, name);
    struct stat st;
    if (stat_utf(path.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
    paths.push_back(path);
    names += name + "\n";
  }
  const char* base = logBackupType == 1 ? "CollectTot" : "CollectInc";
  if (!qx::pgbackup::writeCollectFiles(jobResultsDir, base, 1, paths, error)) return failed(error);
  std::string listFile;
  PGCommon::GenerateLogBackupFile(jobResultsDir, static_cast<long long>(jobId), &listFile);
  if (qx::replaceFile(listFile, names) != 0) return failed("Cannot write the log backup list " + listFile);

  if (backupFromStandby == 0) endLog = location + "," + last;
  QX_LOG(1, static_cast<int64_t>(jobId), "Log backup of job %llu: %zu archived files up to %s",
         static_cast<unsigned long long>(jobId), backup->files.size(), last.c_str());
  *collectFiles = 1;
  *items = paths.size();
  *bytes = static_cast<int64_t>(total);
  return backup.release();
}

int PostGreLogBackupInterfaceGetMetaData(void* handle, std::vector<std::string>* databases,
                                         std::string* lastLogNumber) {
  const LogBackup* backup = static_cast<const LogBackup*>(handle);
  if (backup == nullptr) return 0;
  if (databases != nullptr) *databases = backup->databases;
  if (lastLogNumber != nullptr) *lastLogNumber = backup->lastLogNumber;
  return 1;
}

int PostGreLogBackupInterfaceShutdown(void* handle, int pruneStatus) {
  std::unique_ptr<LogBackup> backup(static_cast<LogBackup*>(handle));
  if (!backup) return 0;
  if (!backup->prune || pruneStatus != 0) return 1;
  // The archive directory is the server's to write: its files are removed
  // beneath it held, never through a link put on its path.
  qx::HeldFolder archive;
  const int held = archive.hold(backup->archiveDir);
  if (held == -ENOENT) return 1;
  if (held != 0) {
    qx::pgbackup::failed("Cannot prune " + backup->archiveDir + ": " + strerror(-held));
    return 0;
  }
  int result = 1;
  for (const std::string& name : backup->files) {
    std::string segment;
    const ArchivedKind kind = classify(name, segment);
    if (kind == ArchivedKind::kHistory || kind == ArchivedKind::kNone) continue;
    const std::string path = basePath(backup->archiveDir, name);
    struct stat st;
    if (archive.statusOf(name, st) != 0) continue;
    // Only what the server showed archived goes, and a segment only while
    // it is still whole.
    if (!provenArchived(*backup, name) ||
        (holdsSegment(kind) && !qx::pgbackup::wholeSegmentProblem(path, backup->segmentSize).empty())) {
      QX_LOG(1, static_cast<int64_t>(backup->jobId), "Kept %s: the server has not shown it archived whole",
             path.c_str());
      continue;
    }
    const int removed = archive.removeEntry(name);
    if (removed != 0 && removed != -ENOENT) {
      qx::pgbackup::failed("Cannot prune " + path + ": " + strerror(-removed));
      result = 0;
    }
  }
  QX_LOG(1, static_cast<int64_t>(backup->jobId), "Pruned the archived WAL of job %llu",
         static_cast<unsigned long long>(backup->jobId));
  return result;
}
