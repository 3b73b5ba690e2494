#pragma once
// What the PostgreSQL job tests share: a platform root whose dump subclient
// reaches the test server and whose job manager has a management host, the
// parent's set-up of the job driver, and a worker run through the host
// program with this process as its parent.

#include <cstdint>
#include <string>
#include <vector>

#include "PostGresMerrowBase.h"
#include "backup_job.h"
#include "pgconfig.h"
#include "qx/journal.h"
#include "worker_channel.h"

namespace pgbackuptest {

// A platform root with the PostgreSQL application 2:9 (a dump subclient;
// `subclientExtra` lines go into its section) reaching the test server, a
// management host for the job manager, log level `logLevel`, and the knobs
// kShortWaits (dump_fixture.h).
struct PgJobRoot {
  explicit PgJobRoot(const std::string& instanceExtra = "", const std::string& subclientExtra = "",
                     int logLevel = 3);
  // The path of collect file `number` of the application.
  static std::string collectFile(int number);
  void writeCollect(int number, const std::string& text) const;

  qxtest::PgAppConfig config;
};

// Parses the command line of the job's parent ("-parent 1", "-a 2:9", the
// job id, backup type, "-d" spool ward and "-jt" job token) into `job`.
void parseParent(PostGresMerrowBase& job, uint64_t jobId, int backupType = 1);
// The parent's set-up, as the parent main runs it. Returns Initialize's result.
int initializeParent(PostGresMerrowBase& job);

// Lets a database accept connections or refuse them.
void setAllowConnections(const std::string& database, bool allowed);
// The database's datallowconn, "t" or "f"; "" when the server has no such
// database.
std::string allowConnections(const std::string& database);

// The job's journal lines of one call.
std::vector<qx::JournalLine> journalCalls(uint64_t jobId, const std::string& call);
// "<status>,<statusFor>" of the job's last completion; "" when none.
std::string completionStatus(uint64_t jobId);
// The pending causes the job raised, each "<code> <first argument>".
std::vector<std::string> causes(uint64_t jobId);

struct Assignment {
  int32_t collectNum;
  int32_t offset;
};

struct WorkerRun {
  qxtest::ProgramRun program;
  std::vector<qxtest::WorkerMessage> messages;
  std::string bytes;

  // The collect numbers reported done, in order.
  std::vector<int32_t> collectsDone() const;
  // The last message, which must be the stream's final status.
  const qxtest::WorkerMessage& status() const { return messages.back(); }
  std::string outputText() const { return "worker output:\n" + program.output; }
};

// Runs `merrow -child` of job `jobId` with this process as its parent,
// after sending it the argument block (`argsBytes` of it), no mapping and
// the assignments (a final collect number 0 is not added). `parentPid`,
// when not 0, is the parent its command line names instead; `parentExtra`
// goes on the parent's command line the argument block is made from.
WorkerRun runWorker(uint64_t jobId, const std::vector<Assignment>& assignments,
                    size_t argsBytes = sizeof(plfsBackupArgs), int parentPid = 0,
                    const std::vector<std::string>& parentExtra = {});

}  // namespace pgbackuptest
