// What the server says of its WAL archive: when a WAL file counts as
// archived, and whether the copy in the archive directory is a whole
// segment. A file that merely exists in the archive directory proves
// nothing: an archive command may still be writing it.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "postgres/pg_backup_internal.h"
#include "qx/files.h"
#include "qx/platform.h"
#include "qx/postgres.h"

namespace qx {
namespace pgbackup {

namespace {

constexpr long long kDefaultArchiveWaitSeconds = 300;
constexpr int kArchivePollMs = 200;

using Clock = std::chrono::steady_clock;

bool isHex(const std::string& text, size_t from, size_t count) {
  if (from + count > text.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// Bytes of one unit of a pg_settings value ("B", "kB", "8kB", "MB", ...);
// 0 for one that is not known.
long long unitBytes(const std::string& unit) {
  char* end = nullptr;
  long long count = strtoll(unit.c_str(), &end, 10);
  if (end == unit.c_str()) count = 1;
  const std::string scale = end;
  if (count <= 0) return 0;
  if (scale == "B") return count;
  if (scale == "kB") return count * 1024;
  if (scale == "MB") return count * 1024 * 1024;
  if (scale == "GB") return count * 1024 * 1024 * 1024;
  return 0;
}

long long archiveWaitSeconds() {
  const long long seconds = qx::knob::number("pgbackup.archiveWaitSeconds", kDefaultArchiveWaitSeconds);
  return seconds < 0 ? 0 : seconds;
}

// What the server's archiver reports: the last WAL file it archived and the
// last one it failed to archive ("" for none).
struct ArchiverStatus {
  std::string lastArchived;
  std::string lastFailed;
};

bool readArchiver(libpqInterface& server, ArchiverStatus& status, std::string& error) {
  if (!server.ExecQuery("SELECT coalesce(last_archived_wal, ''), coalesce(last_failed_wal, '') FROM pg_stat_archiver")) {
    error = "the server's archiver statistics cannot be read: " + server.GetLastErrorMessage();
    return false;
  }
  status.lastArchived = server.GetValue(0, 0);
  status.lastFailed = server.GetValue(0, 1);
  return true;
}

// The archive_status directory whose ".done" files say that the server
// archived a file; "" when they do not: a server in recovery marks the WAL
// it receives done unless it archives it itself (archive_mode "always"),
// and a user who may not see the data directory cannot look.
std::string doneStatusDir(libpqInterface& server) {
  std::vector<std::string> values;
  std::string error, dataDir;
  if (!queryColumn(server, "SELECT pg_is_in_recovery()::text || ' ' || current_setting('archive_mode')", values,
                   error) ||
      values.empty())
    return std::string();
  if (values[0] != "false on" && values[0] != "false always" && values[0] != "true always") return std::string();
  if (!server.GetServerParameter("data_directory", &dataDir) || dataDir.empty()) return std::string();
  return dataDir + (serverVersionNum(server) >= 100000 ? "/pg_wal" : "/pg_xlog") + "/archive_status";
}

std::string timeOutText(const std::string& dir, const std::string& file, long long seconds) {
  return "WAL file " + file + " was not archived into " + dir + " within " + std::to_string(seconds) + " seconds";
}

}  // namespace

bool isWalSegmentName(const std::string& name) { return name.size() == 24 && isHex(name, 0, 24); }

bool walSegmentSize(libpqInterface& server, long long& bytes, std::string& error) {
  bytes = 0;
  if (!server.ExecQuery("SELECT setting, unit FROM pg_catalog.pg_settings WHERE name = 'wal_segment_size'") ||
      server.GetNumberOfTuples() != 1) {
    error = "the server does not show its WAL segment size: " + server.GetLastErrorMessage();
    return false;
  }
  const std::string setting = server.GetValue(0, 0);
  const long long count = strtoll(setting.c_str(), nullptr, 10);
  const long long unit = unitBytes(server.GetValue(0, 1).empty() ? "B" : server.GetValue(0, 1));
  if (count <= 0 || unit <= 0) {
    error = "the server shows no usable WAL segment size [" + setting + " " + server.GetValue(0, 1) + "]";
    return false;
  }
  bytes = count * unit;
  return true;
}

std::string wholeSegmentProblem(const std::string& path, long long segmentSize) {
  struct stat st;
  if (stat_utf(path.c_str(), &st) != 0) return path + ": " + strerror(errno);
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (static_cast<long long>(st.st_size) != segmentSize)
    return path + " holds " + std::to_string(static_cast<long long>(st.st_size)) + " bytes, not a whole segment of " +
           std::to_string(segmentSize);
  return std::string();
}

bool archivedAtOrBefore(const std::string& name, const std::string& archivedUpTo) {
  return !archivedUpTo.empty() && name <= archivedUpTo;
}

bool markedDone(const std::string& statusDir, const std::string& name) {
  return !statusDir.empty() && access_utf((statusDir + "/" + name + ".done").c_str(), F_OK) == 0;
}

bool waitForArchive(libpqInterface& server, const std::string& dir, const std::string& file, long long segmentSize,
                    ArchiveProof& proof, std::string& error) {
  const long long seconds = archiveWaitSeconds();
  const Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
  proof.statusDir = doneStatusDir(server);
  proof.archivedUpTo.clear();
  const std::string path = dir + "/" + file;
  ArchiverStatus status;
  std::string readError;
  for (;;) {
    bool archived = markedDone(proof.statusDir, file);
    if (readArchiver(server, status, readError)) {
      readError.clear();
      if (isWalSegmentName(status.lastArchived) && status.lastArchived >= file) {
        archived = true;
        proof.archivedUpTo = status.lastArchived;
      }
    }
    if (archived) {
      if (proof.archivedUpTo.empty()) proof.archivedUpTo = file;
      // The archive command ended well; what it left must be the segment.
      const std::string problem = wholeSegmentProblem(path, segmentSize);
      if (problem.empty()) return true;
      error = "The server archived WAL file " + file + ", but its copy in the archive directory is not whole: " +
              problem;
      return false;
    }
    if (Clock::now() >= until) break;
    usleep(kArchivePollMs * 1000);
  }
  error = timeOutText(dir, file, seconds);
  const std::string copy = wholeSegmentProblem(path, segmentSize);
  if (!copy.empty() && access_utf(path.c_str(), F_OK) == 0) error += " (" + copy + ")";
  if (!status.lastFailed.empty()) error += "; the server's archiving last failed at " + status.lastFailed;
  if (!readError.empty()) error += "; " + readError;
  return false;
}

bool waitForWholeCopy(const std::string& dir, const std::string& file, long long segmentSize, std::string& error) {
  const long long seconds = archiveWaitSeconds();
  const Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
  const std::string path = dir + "/" + file;
  for (;;) {
    const std::string problem = wholeSegmentProblem(path, segmentSize);
    if (problem.empty()) return true;
    if (Clock::now() >= until) {
      error = timeOutText(dir, file, seconds) + " (" + problem + ")";
      return false;
    }
    usleep(kArchivePollMs * 1000);
  }
}

}  // namespace pgbackup
}  // namespace qx
