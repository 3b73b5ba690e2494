// merrow: the host program of the backup engine. It runs one process of a
// backup job: builds the job driver (the PostgreSQL driver for a PostgreSQL
// application), hands it the command line and enters the mode the command
// line asks for (parent of a multi-stream job with "-parent", worker with
// "-child", otherwise a single process). Every mode ends the process itself.
// A PostgreSQL job with "-logsonly" backs up a file-system subclient's
// archived WAL only. "-pgAction" answers a standby's remote command on the
// master's host (pg_action.h).
//
// The job process prints nothing: it reports to the job manager (the job's
// journal) and logs; whoever started it reads why it failed there
// (qxdump --job). A command line the job driver refuses ends the process
// with status 1. An argument that neither this program nor the job's
// command line knows is skipped, and named in the log when the rest of the
// command line runs the job.
//
// What the process makes is its user's alone, whatever umask it was started
// with, and it runs on a platform root of its user's only: one of another
// account ends it at once (status 1, with why on standard error), before it
// reads or writes anything there.

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "MerrowBase.h"
#include "pg_action.h"
#include "PostGresMerrowBase.h"
#include "qx/appconfig.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/postgres.h"
#include "qx/strings.h"

namespace {

constexpr unsigned long kPostgresAppType = 125;

// The arguments this program takes itself, which the job's command line
// passes over.
bool isHostSwitch(const std::string& argument) { return argument == PostGresMerrowBase::kLogOnlySwitch; }

// "unknown option -x" or "unknown options -x, -y" for the arguments the
// last parse skipped that this program does not take either; "" for none.
std::string unknownOptions() {
  std::string names;
  size_t count = 0;
  for (const std::string& argument : MerrowBase::skippedArguments()) {
    if (isHostSwitch(argument)) continue;
    names += (count++ == 0 ? "" : ", ") + escapeForTerminal(argument);
  }
  if (count == 0) return "";
  return std::string(count == 1 ? "unknown option " : "unknown options ") + names;
}

// The job driver of this process. Every mode ends through exitHere.
template <class Job>
class HostJob : public Job {
 public:
  int parse_plfs_bkargs(int argc, char** argv) override {
    const int result = Job::parse_plfs_bkargs(argc, argv);
    m_parsed = result == 0;
    if (!m_parsed) return result;
    const std::string unknown = unknownOptions();
    if (!unknown.empty()) QX_LOG(0, this->bkArgs.jobId, "skipped %s", unknown.c_str());
    return result;
  }
  [[noreturn]] void exitHere(int exitCode) override {
    // A log that could not be opened or written (refused by the store's
    // door, a full or read-only file system) lost what the job recorded:
    // the job failed rather than ending as a success.
    if (exitCode == 0 && m_parsed) {
      qx::flushLog();
      if (qx::logFailure().error != 0) exitCode = 1;
    }
    Job::exitHere(exitCode);
  }

 private:
  bool m_parsed = false;
};

// This program's absolute path, so that a parent re-executes the very same
// program as its workers whatever directory and PATH they run with. Falls
// back to argument 0 when the system cannot tell.
std::string ownPath(const char* argv0) {
  char path[PATH_MAX];
  ssize_t length = readlink_utf("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return argv0 != nullptr ? argv0 : "merrow";
  path[length] = '\0';
  return path;
}

// The type of the application the command line names with "-a" (the last
// one, as the parser takes it); 0 when it names none, names it in any form
// but the two ids the parser takes, or it does not resolve.
unsigned long applicationType(int argc, char** argv) {
  const char* application = nullptr;
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], "-a") == 0) application = argv[i + 1];
  uint32_t hiveMarkId = 0, appId = 0;
  if (!MerrowBase::appIdsOf(application, hiveMarkId, appId)) return 0;
  return ApplicationId(hiveMarkId, appId).getAppType();
}

bool hasSwitch(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] != nullptr && strcmp(argv[i], name) == 0) return true;
  return false;
}

// Whether the job's PostgreSQL subclient backs up files (data directory and
// logs) rather than dumps.
bool isFileSystemSubclient(MerrowBase& job) {
  ApplicationId application(job.getHivemarkId(), job.getAppId());
  Subclient* subclient = application.getSubclient();
  uint64_t subclientId = 0;
  if (subclient == nullptr || subclient->getSubclientId(subclientId) != 0) return false;
  bool fileSystem = false;
  PostgreSQLSubclient(static_cast<int64_t>(subclientId)).isFSSubclient(fileSystem, nullptr);
  return fileSystem;
}

}  // namespace

int main(int argc, char** argv) {
  umask(S_IRWXG | S_IRWXO);
  std::string program = ownPath(argc > 0 ? argv[0] : nullptr);
  std::vector<char*> args(argv, argv + argc);
  if (args.empty()) args.push_back(nullptr);
  args[0] = &program[0];
  args.push_back(nullptr);
  const int count = argc > 0 ? argc : 1;
  const std::string refused = qx::takePlatformRoot();
  if (!refused.empty()) {
    fprintf(stderr, "merrow: %s\n", escapeForTerminal(refused).c_str());
    return 1;
  }
  if (hasSwitch(count, args.data(), "-pgAction")) return runPgAction(count, args.data());

  const bool postgres = applicationType(count, args.data()) == kPostgresAppType;
  std::unique_ptr<HostJob<PostGresMerrowBase>> pgJob(postgres ? new HostJob<PostGresMerrowBase>() : nullptr);
  if (postgres) pgJob->m_bLogBackup = hasSwitch(count, args.data(), PostGresMerrowBase::kLogOnlySwitch);
  std::unique_ptr<HostJob<MerrowBase>> fsJob(postgres ? nullptr : new HostJob<MerrowBase>());
  MerrowBase& job = postgres ? static_cast<MerrowBase&>(*pgJob) : *fsJob;
  job.ParseArgs(count, args.data());
  // The subclient kind is known from the start of the set-up, which marks a
  // log-only job's data as logs.
  if (postgres) pgJob->m_bFSSubclient = isFileSystemSubclient(job);
  if (job.isChild != 0) {
    // Workers of a dump subclient dump databases; those of a file-system
    // subclient back up files as every file-system worker does.
    if (postgres && !pgJob->m_bFSSubclient) return pgJob->childM();
    return job.child();
  }
  if (job.isParent != 0) return job.parent();
  return job.self();
}
