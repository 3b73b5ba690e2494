// merrow: the host program of the backup engine. It runs one process of a
// backup job: builds the job driver (the PostgreSQL driver for a PostgreSQL
// application), hands it the command line and enters the mode the command
// line asks for (parent of a multi-stream job with "-parent", worker with
// "-child", otherwise a single process). Every mode ends the process itself.
// A PostgreSQL job with "-logsonly" backs up a file-system subclient's
// archived WAL only. "-pgAction" answers a standby's remote command on the
// master's host (pg_action.h). "--help" or "-h" prints the usage.
//
// A process that ends with a non-zero status after its command line parsed
// says so on standard error, in one line, with the causes it set on the job,
// the failures it logged last and where the log is (end_notice.h).
//
// An argument that neither this program nor the job's command line knows is
// named on standard error: with the reason of a refused command line, or as
// skipped when the rest of the command line runs the job.
//
// What the process makes is its user's alone, whatever umask it was started
// with, and it runs on a platform root of its user's only: one of another
// account ends it at once (status 1, with why on standard error), before it
// reads or writes anything there.

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "end_notice.h"
#include "MerrowBase.h"
#include "pg_action.h"
#include "PostGresMerrowBase.h"
#include "qx/appconfig.h"
#include "qx/files.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/postgres.h"
#include "qx/strings.h"

namespace {

constexpr unsigned long kPostgresAppType = 125;
// The failures an end notice shows besides the causes set on the job; at
// most as many of those.
constexpr size_t kReasonsShown = 3;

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

// The job driver of this process, which tells the person who started it
// why it ends when it ends with a non-zero status. Every mode ends through
// exitHere; closing the job's files (Close, called from there) can still
// turn a good end into a failed one.
template <class Job>
class HostJob : public Job {
 public:
  explicit HostJob(const host::FileMark& mark) : m_mark(mark) {}

  int parse_plfs_bkargs(int argc, char** argv) override {
    const int result = Job::parse_plfs_bkargs(argc, argv);
    m_unknown = unknownOptions();
    // A refused command line is told with the usage instead.
    m_parsed = result == 0;
    if (!m_parsed) return result;
    // Where the job's journal stands before this process sets a cause in it.
    m_journal = qx::jobDirectory(static_cast<uint64_t>(this->bkArgs.jobId)) + "/journal";
    m_journalMark = host::markFile(m_journal);
    if (!m_unknown.empty()) {
      QX_LOG(0, this->bkArgs.jobId, "skipped %s", m_unknown.c_str());
      fprintf(stderr, "merrow: skipped %s\n", m_unknown.c_str());
      fflush(stderr);
    }
    return result;
  }
  // A refused command line names what it did not know before the reason.
  void print_plfs_bkusage() override {
    if (!m_unknown.empty()) fprintf(stderr, "merrow: %s\n", m_unknown.c_str());
    Job::print_plfs_bkusage();
  }
  int Close(int status) override {
    const int closed = Job::Close(status);
    if (closed != 0) {
      // Closing says why by its code alone.
      char reason[80];
      snprintf(reason, sizeof reason, "closing the archive pipeline and files failed (code 0x%X)",
               static_cast<unsigned>(closed));
      // The code of the failed close is the status the process ends with.
      tellEnd(closed, reason);
    }
    return closed;
  }
  [[noreturn]] void exitHere(int exitCode) override {
    // A log that could not be opened or written (refused by the store's
    // door, a full or read-only file system) lost what the job recorded:
    // the job failed, and says why, rather than ending as a success.
    if (exitCode == 0 && m_parsed) {
      qx::flushLog();
      if (qx::logFailure().error != 0) exitCode = 1;
    }
    if (exitCode != 0) tellEnd(exitCode, nullptr);
    Job::exitHere(exitCode);
  }

 private:
  // `reason`: why, when the job driver said it; otherwise the causes the
  // process set on the job (what ended it), then the failures it logged
  // last.
  void tellEnd(int status, const char* reason) {
    if (!m_parsed || m_told) return;
    m_told = true;
    std::vector<std::string> reasons;
    if (reason != nullptr) {
      reasons.push_back(reason);
    } else {
      reasons = host::pendingCauses(m_journalMark, m_journal, getpid(), kReasonsShown);
      for (std::string& failure : host::lastFailures(m_mark, getpid(), kReasonsShown))
        if (std::find(reasons.begin(), reasons.end(), failure) == reasons.end()) reasons.push_back(failure);
    }
    const std::string line =
        host::endNotice(static_cast<long long>(this->bkArgs.jobId), this->isChild != 0 ? getpid() : 0,
                        MerrowBase::exitStatusOf(status), reasons, qx::logFilePath(), qx::logFailure());
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
  }

  const host::FileMark m_mark;
  std::string m_journal;
  host::FileMark m_journalMark;
  std::string m_unknown;  // what the command line held that nothing knows
  bool m_parsed = false;
  bool m_told = false;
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
  if (hasSwitch(count, args.data(), "--help") || hasSwitch(count, args.data(), "-h")) {
    MerrowBase::printUsage(stdout, args[0]);
    return 0;
  }
  const std::string refused = qx::takePlatformRoot();
  if (!refused.empty()) {
    fprintf(stderr, "merrow: %s\n", escapeForTerminal(refused).c_str());
    return 1;
  }
  if (hasSwitch(count, args.data(), "-pgAction")) return runPgAction(count, args.data());

  // Where the log stands before this process writes to it.
  const host::FileMark mark = host::markLog();
  const bool postgres = applicationType(count, args.data()) == kPostgresAppType;
  std::unique_ptr<HostJob<PostGresMerrowBase>> pgJob(postgres ? new HostJob<PostGresMerrowBase>(mark) : nullptr);
  if (postgres) pgJob->m_bLogBackup = hasSwitch(count, args.data(), PostGresMerrowBase::kLogOnlySwitch);
  std::unique_ptr<HostJob<MerrowBase>> fsJob(postgres ? nullptr : new HostJob<MerrowBase>(mark));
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
