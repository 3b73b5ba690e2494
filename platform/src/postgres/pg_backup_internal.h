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

// Switches the server to a new WAL file: the location before the switch and
// the name of the file it finished. False and `error` on failure.
bool switchWal(libpqInterface& server, std::string& location, std::string& finished, std::string& error);
// Waits for the server to archive `file` into `dir` (knob
// "pgbackup.archiveWaitSeconds", default 300). False and `error` on time-out.
bool waitForArchive(const std::string& dir, const std::string& file, std::string& error);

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
