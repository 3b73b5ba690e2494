#pragma once
// What the job-driver tests share: a platform root holding one client and one
// file-system application (hivemark 2, application 33), a parser helper and
// readers of the log and the journal.

#include <string>
#include <vector>

#include "ErrorController.h"
#include "MerrowBase.h"
#include "kit.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"

namespace jobtest {

constexpr const char* kPlatformIni =
    "[Platform]\nClientName = hostA\nClientId = 12\nManagementHost = mgmt.example\nLogLevel = 7\n";
constexpr const char* kApp33 =
    "[Application]\nHivemarkId = 2\nAppType = 29\nInstanceId = 4\n"
    "[Subclient]\nName = default\nGUID = 0F00-SC\nSetATime = true\n"
    "[BackupSet]\nName = defaultBackupSet\nArchivingEnabled = true\n";

// A root with the client and the application, process-wide state reset.
class JobRoot : public qxtest::TempRoot {
 public:
  explicit JobRoot(const char* app33 = kApp33) {
    write("platform.ini", kPlatformIni);
    write("config/app_33.ini", app33);
    write("config/instance_4.ini", "[Instance]\nName = inst4\nType = 3\n");
    setStandingKnobs(qxtest::kNoEndWait);
    qx::reloadLogLevel();
    resetProcessState();
  }
  ~JobRoot() { resetProcessState(); }

  static void resetProcessState() {
    MerrowBase::resetProcessStateForTests();
    ErrorController::resetForTests();
    MerrowUNIX::resetForTests();
  }
};

// Runs the parser on a command line; argument 0 is "merrow" unless given.
inline int parse(MerrowBase& job, std::vector<std::string> args) {
  if (args.empty() || args[0].empty() || args[0][0] == '-') args.insert(args.begin(), "merrow");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return job.parse_plfs_bkargs(static_cast<int>(args.size()), argv.data());
}

// Messages of the log, in order.
inline std::vector<std::string> logMessages() {
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  std::vector<std::string> messages;
  for (const auto& r : records) messages.push_back(r.message);
  return messages;
}

inline int countLog(const std::string& message) {
  int n = 0;
  for (const auto& m : logMessages()) n += m == message;
  return n;
}

inline std::vector<qx::JournalLine> journal(uint64_t jobId) { return qxtest::readJobJournal(jobId); }

// Journal lines of one call.
inline std::vector<qx::JournalLine> calls(uint64_t jobId, const std::string& call) {
  std::vector<qx::JournalLine> found;
  for (const auto& line : journal(jobId))
    if (line.call == call) found.push_back(line);
  return found;
}

// A dispatcher's answers to requests of the workers `pids`, in order;
// `ask(pid)` makes one request.
template <typename Ask>
std::vector<int> answersTo(const std::vector<int>& pids, Ask ask) {
  std::vector<int> result;
  for (int pid : pids) result.push_back(ask(pid));
  return result;
}

}  // namespace jobtest
