#pragma once
// What the tests of PostgreSQL file-system subclients share: a platform root
// whose subclient backs the test server up as files (its WAL archive
// directory the server's own), jobs run through the host program, and the
// restore of a data job's archive with the WAL of a log job.

#include <cstdint>
#include <string>
#include <vector>

#include "backup_job.h"
#include "pg_job_fixture.h"

namespace pgbackuptest {

// A root whose application 2:9 is a file-system subclient of `streams` data
// streams; `instanceExtra` lines add to or replace the instance's
// properties (archived WAL is kept unless it says otherwise).
struct PgFsRoot {
  explicit PgFsRoot(const std::string& instanceExtra = "", int streams = 2);
  PgJobRoot job;
};

// The host program's command line for the parent of a data job (or, with
// `logOnly`, a log-only job).
std::vector<std::string> fsJobArgs(uint64_t jobId, int backupType, bool logOnly, int streams = 2);
// Runs the parent of such a job through the host program, its workers too.
qxtest::ProgramRun runFsJob(uint64_t jobId, int backupType, bool logOnly, int streams = 2);

// The instance's last backup log number.
std::string lastBackupLogNumber();
void setLastBackupLogNumber(const std::string& value);

// Connections of the server whose application name marks the backup mode
// of the job; waits up to `seconds` for them to go (they go as the job's
// holder ends, which a busy machine slows).
int backupConnections(uint64_t jobId, int seconds = 60);

// A server started from a data job's archive: the data directory and
// tablespace directories extracted under the test server's base directory
// (tablespace links pointed at their extracted copies), and the WAL of log
// jobs extracted into an archive directory its restore_command reads.
class RestoredServer {
 public:
  // `name` names its directory; `tablespaces` are the live tablespace
  // directories the data job copied.
  RestoredServer(const std::string& name, const std::vector<std::string>& tablespaces);
  ~RestoredServer();
  RestoredServer(const RestoredServer&) = delete;
  RestoredServer& operator=(const RestoredServer&) = delete;

  // Extracts the items of the data job, then the WAL items of log jobs.
  // "" or what went wrong.
  std::string extractData(uint64_t jobId);
  std::string extractWal(uint64_t jobId);
  // Starts the server and waits until its recovery has ended. "" or why not.
  std::string start();
  const std::string& port() const { return m_port; }

 private:
  std::string m_dir, m_dataDir, m_walDir, m_port;
  std::vector<std::string> m_tablespaces;
  bool m_started = false;
};

}  // namespace pgbackuptest
