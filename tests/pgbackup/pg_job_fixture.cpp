/*
 * Sets up a PostgreSQL backup job for the tests and reads back what it left behind. parseParent
 * and runWorker build on the same parent command line, so a job driver in this process and the
 * argument block sent to a worker agree on application, job id and spool ward. For a job driver,
 * parseParent goes before initializeParent, which asks the job for its application type. The
 * completion and cause readers both filter the job's journal through journalCalls.
 */
#include "pg_job_fixture.h"

#include <unistd.h>

#include <cstdio>

#include "MerrowBase.h"
#include "dump_fixture.h"
#include "kit.h"
#include "pgserver.h"
#include "qx/log.h"
#include "qx/postgres.h"
#include "qx/subclient.h"

namespace pgbackuptest {

namespace {

// The pointers lead into the strings of `args`, so that vector must outlive the result and stay
// unchanged. The closing null is not counted: callers pass args.size() as the argument count.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return argv;
}

// The job id appears twice: job 2671 gives "-j 2671" and the token "-jt 2671:0:0:0".
std::vector<std::string> parentArgs(uint64_t jobId, int backupType) {
  return {"merrow", "-parent", "1",      "-a",  "2:9", "-j", std::to_string(jobId), "-t", std::to_string(backupType),
          "-d",     "ward_1", "-jt", std::to_string(jobId) + ":0:0:0"};
}

}  // namespace

PgJobRoot::PgJobRoot(const std::string& instanceExtra, const std::string& subclientExtra, int logLevel)
    : config(instanceExtra, "", "[BackupSet]\nName = defaultBackupSet\n", subclientExtra) {
  config.root.write("platform.ini", "[Platform]\nClientName = pghost\nClientId = 42\nManagementHost = mgmt.example\n"
                                    "LogLevel = " + std::to_string(logLevel) + "\n");
  // Has to follow the write above, which puts the wanted level into platform.ini.
  qx::reloadLogLevel();
  config.root.setKnobs(kShortWaits);
}

// Takes the path of collect file 1, cuts it at its last dot and appends the number: "dir/Name.ext"
// with number 2 becomes "dir/Name2.qxf".
std::string PgJobRoot::collectFile(int number) {
  subclientFiles files;
  GetSubclientDirAndFiles(qxtest::kPgHivemarkId, qxtest::kPgAppId, &files, 1, nullptr);
  const std::string collect = files.collect;
  return collect.substr(0, collect.rfind('.')) + std::to_string(number) + ".qxf";
}

void PgJobRoot::writeCollect(int number, const std::string& text) const {
  FILE* file = fopen(collectFile(number).c_str(), "w");
  if (file == nullptr) return;
  fputs(text.c_str(), file);
  fclose(file);
}

void parseParent(PostGresMerrowBase& job, uint64_t jobId, int backupType) {
  std::vector<std::string> args = parentArgs(jobId, backupType);
  std::vector<char*> argv = argvOf(args);
  job.parse_plfs_bkargs(static_cast<int>(args.size()), argv.data());
}

int initializeParent(PostGresMerrowBase& job) {
  initArgs_t args;
  args.returnData = nullptr;
  args.dataType = 1;
  args.applicationType = job.getAppType();
  args.platformKind = 4;
  args.createOption = 1;
  initRet_t ret;
  return job.Initialize(&args, &ret);
}

// The name is an identifier in this statement but a string value in the pg_database query below,
// hence the two kinds of quoting.
void setAllowConnections(const std::string& database, bool allowed) {
  qxtest::pgExec("ALTER DATABASE " + PGCommon::QuoteIdentifier(database) + " ALLOW_CONNECTIONS " +
                 (allowed ? "true" : "false"));
}

std::string allowConnections(const std::string& database) {
  std::vector<std::string> rows;
  qxtest::pgExec("SELECT datallowconn FROM pg_database WHERE datname = " + PGCommon::QuoteLiteral(database), &rows);
  return rows.size() == 1 ? rows[0] : std::string();
}

std::vector<qx::JournalLine> journalCalls(uint64_t jobId, const std::string& call) {
  std::vector<qx::JournalLine> found;
  for (const auto& line : qxtest::readJobJournal(jobId))
    if (line.call == call) found.push_back(line);
  return found;
}

std::string completionStatus(uint64_t jobId) {
  std::string status;
  // Each completion overwrites the one before, so the last wins; status 3 for 1 reads "3,1".
  for (const auto& c : journalCalls(jobId, "complete")) status = c.arg("status") + "," + c.arg("statusFor");
  return status;
}

std::vector<std::string> causes(uint64_t jobId) {
  std::vector<std::string> found;
  for (const auto& c : journalCalls(jobId, "setPendingCause")) found.push_back(c.arg("code") + " " + c.arg("arg1"));
  return found;
}

std::vector<int32_t> WorkerRun::collectsDone() const {
  std::vector<int32_t> done;
  for (const qxtest::WorkerMessage& m : messages)
    if (m.type == MSG_COLLECT_DONE) done.push_back(m.value);
  return done;
}

WorkerRun runWorker(uint64_t jobId, const std::vector<Assignment>& assignments, size_t argsBytes, int parentPid,
                    const std::vector<std::string>& parentExtra) {
  // The argument block the parent sends; the worker ends without the usual
  // pause for its parent to drain messages.
  MerrowBase parent;
  std::vector<std::string> args = parentArgs(jobId, 1);
  args.insert(args.end(), parentExtra.begin(), parentExtra.end());
  std::vector<char*> argv = argvOf(args);
  parent.parse_plfs_bkargs(static_cast<int>(args.size()), argv.data());
  // A copy, so the change below leaves the parent's own arguments alone.
  plfsBackupArgs block = *parent.GetBackupArgs();
  block.numStreamsReserved = 0;

  qxtest::WorkerChannel channel;
  channel.send(&block, argsBytes);
  // A block cut short is all the worker gets: no mapping or assignments follow it. `argsBytes`
  // must not exceed the size of the block.
  if (argsBytes == sizeof block) {
    channel.sendNoMapping();
    for (const Assignment& a : assignments) channel.sendAssignment(a.collectNum, a.offset);
  }
  // The whole command stream is sent and closed before the worker starts, so no assignment can
  // depend on its answers.
  channel.closeCommand();
  qxtest::JobSpec spec;
  spec.jobId = jobId;
  spec.application = "2:9";
  WorkerRun run;
  run.program = qxtest::runHost(
      qxtest::workerCommandLine(spec, parentPid != 0 ? parentPid : static_cast<int>(getpid()), channel.workerRead(),
                                channel.workerWrite()),
      120);
  run.bytes = channel.received();
  // WorkerRun::status() takes the last of these messages, so it needs at least one.
  run.messages = qxtest::splitMessages(run.bytes, false);
  return run;
}

}  // namespace pgbackuptest
