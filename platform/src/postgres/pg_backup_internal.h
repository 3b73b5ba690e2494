#pragma once
// What the PostgreSQL backup interfaces (qx/pgbackup.h) share: the server
// they reach, the queries they run, the files they write, and the holder of
// a non-exclusive backup mode. Internal to the platform.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class libpqInterface;

namespace qx {
namespace pgbackup {

// How a start reaches the server (the instance's properties).
struct ServerAccess {
  std::string binaryPath;
  std::string libraryPath;
  std::string database;
  std::string hostAddr;
  std::string port;
  std::string user;
  std::string password;
};

// Records a failure of an interface call: logged as an error and kept with
// PGLastError, so the job manager hears why. Returns null, for the starts.
void* failed(const std::string& text);

// A connection to the server; null and `error` when there is none.
std::unique_ptr<libpqInterface> connect(const ServerAccess& access, std::string& error);
// Runs `sql` and gives column 0 of every row. False and `error` on failure.
bool queryColumn(libpqInterface& server, const std::string& sql, std::vector<std::string>& values,
                 std::string& error);
// The server's server_version_num; -1 when it cannot be read.
int serverVersionNum(libpqInterface& server);
// The databases that are no templates, by name.
bool listDatabases(libpqInterface& server, std::vector<std::string>& names, std::string& error);

// "<dir>/<base><number>.qxf".
std::string collectFilePath(const std::string& dir, const char* base, int number);
// Writes the paths as collect lines into `files` collect files "<dir>/<base>
// <n>.qxf", path after path over the files in turn, each replaced whole.
// False and `error` when one cannot be written.
bool writeCollectFiles(const std::string& dir, const char* base, int files, const std::vector<std::string>& paths,
                       std::string& error);
// Writes `files[n - 1]` as collect file n, for each n, in the order given.
bool writeCollectFiles(const std::string& dir, const char* base, const std::vector<std::vector<std::string>>& files,
                       std::string& error);

// Switches the server to a new WAL file: the location before the switch and
// the name of the file it finished. False and `error` on failure.
bool switchWal(libpqInterface& server, std::string& location, std::string& finished, std::string& error);

// ---- The WAL archive (pg_backup_archive.cpp) ----

// True for the name of a WAL segment file: 24 hexadecimal digits.
bool isWalSegmentName(const std::string& name);
// The server's WAL segment size in bytes. False and `error` when it cannot
// be read.
bool walSegmentSize(libpqInterface& server, long long& bytes, std::string& error);
// "" when `path` is a regular file of `segmentSize` bytes; otherwise what
// it is instead.
std::string wholeSegmentProblem(const std::string& path, long long segmentSize);

// What the server showed of its archiving when a wait ended.
struct ArchiveProof {
  // The newest segment the server said it archived; every archived file
  // whose name sorts at or before it was archived before it.
  std::string archivedUpTo;
  // The server's archive_status directory when its ".done" files say that
  // a file was archived (the server archives what it writes); "" otherwise.
  std::string statusDir;
};
// Whether `name` sorts at or before `archivedUpTo` ("" proves nothing).
bool archivedAtOrBefore(const std::string& name, const std::string& archivedUpTo);
// Whether `statusDir` ("" never) holds the ".done" status of `name`.
bool markedDone(const std::string& statusDir, const std::string& name);

// Waits until the server says it archived `file`: its ".done" status (where
// that counts, see ArchiveProof) or pg_stat_archiver's last archived WAL at
// or past it. A file that merely exists in `dir` does not count: an archive
// command may still be writing it. The copy in `dir` must then be a whole
// segment of `segmentSize` bytes. The wait is bounded by the knob
// "pgbackup.archiveWaitSeconds" (default 300). True and `proof`; false and
// `error` when the time ran out or the copy is not whole.
bool waitForArchive(libpqInterface& server, const std::string& dir, const std::string& file, long long segmentSize,
                    ArchiveProof& proof, std::string& error);
// For a log backup on a standby, whose master waited for the archiving:
// waits (same knob) until the copy of `file` in `dir` is a whole segment.
bool waitForWholeCopy(const std::string& dir, const std::string& file, long long segmentSize, std::string& error);

// The holder of a non-exclusive backup mode (servers 15 and later), reached
// by the job id under this process's platform root.
//
// Starts a holder for the job that runs pg_backup_start with `label`: 0 (and
// the start location into *startLocation when given), or -1 and `error`. A
// holder of the job must not be running.
int startHolder(uint64_t jobId, const ServerAccess& access, const std::string& label, std::string& error,
                std::string* startLocation = nullptr);
// True when a holder of the job answers.
bool holderAlive(uint64_t jobId);
// Lets a holder of the job go (its backup mode is abandoned); nothing when
// none answers. Returns once it no longer answers.
void releaseHolder(uint64_t jobId);
// Asks the holder for pg_backup_stop: 0 and what it returned, or -1 and
// `error` (also when no holder answers). The holder ends either way.
int stopHolder(uint64_t jobId, std::string& label, std::string& tablespaceMap, std::string& error);

}  // namespace pgbackup
}  // namespace qx
