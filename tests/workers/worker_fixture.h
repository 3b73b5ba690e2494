#pragma once
// What the worker-side tests share: a platform root with one client and one
// application (hivemark 2, application 33, of a chosen application type), a
// parser helper, journal readers, a scripted item object whose per-item
// answers come from its collect lines, a job driver that backs up with it,
// and the parent's ends of a worker's two socket pairs.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ChildMsg.h"
#include "ErrorController.h"
#include "InitArgs.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "kit.h"
#include "qx/files.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/read_stream.h"
#include "worker_channel.h"

namespace wtest {

constexpr const char* kPlatformIni =
    "[Platform]\nClientName = hostA\nClientId = 12\nManagementHost = mgmt.example\nHivemarkId = 2\nLogLevel = 7\n";

// Extra lines of the application's configuration sections.
struct AppConfig {
  int appType = 29;
  std::string application;  // more [Application] lines
  std::string subclient;    // more [Subclient] lines
  std::string backupSet;    // more [BackupSet] lines
};

// A root with the client and the application, standing on kNoEndWait;
// process-wide state reset for the life of the object.
class WorkerRoot : public qxtest::TempRoot {
 public:
  explicit WorkerRoot(const AppConfig& app = AppConfig()) {
    write("platform.ini", kPlatformIni);
    write("config/app_33.ini", "[Application]\nHivemarkId = 2\nAppType = " + std::to_string(app.appType) + "\n" +
                                   app.application + "[Subclient]\nName = default\nGUID = 0F00-SC\n" + app.subclient +
                                   "[BackupSet]\nName = defaultBackupSet\n" + app.backupSet);
    setStandingKnobs(qxtest::kNoEndWait);
    qx::reloadLogLevel();
    resetProcessState();
  }
  explicit WorkerRoot(int appType) : WorkerRoot(withType(appType)) {}
  ~WorkerRoot() { resetProcessState(); }

  static void resetProcessState() {
    MerrowBase::resetProcessStateForTests();
    MerrowBase::resetWorkerStateForTests();
    ErrorController::resetForTests();
    MerrowUNIX::resetForTests();
    MerrowFile::globalTotalReadSize = 0;
    MerrowFile::globalTotalHoleSize = 0;
    MerrowFile::globalTotalExtentBackedUpFiles = 0;
  }

 private:
  static AppConfig withType(int appType) {
    AppConfig app;
    app.appType = appType;
    return app;
  }
};

// Runs the parser on a command line; argument 0 is "merrow".
inline int parse(MerrowBase& job, std::vector<std::string> args) {
  args.insert(args.begin(), "merrow");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return job.parse_plfs_bkargs(static_cast<int>(args.size()), argv.data());
}

// The options of a job of application 2:33.
inline std::vector<std::string> jobArgs(long long jobId, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"-a", "2:33", "-j", std::to_string(jobId), "-t", "1"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Initialises a job as its process mode does. True when it succeeded.
inline bool initialise(MerrowBase& job) {
  initArgs_t args;
  args.dataType = 1;
  args.applicationType = job.getAppType();
  args.platformKind = 4;
  args.createOption = 1;
  initRet_t ret;
  return job.Initialize(&args, &ret) == 0;
}

inline std::vector<qx::JournalLine> journal(uint64_t jobId) {
  std::vector<qx::JournalLine> lines;
  qx::readJournal(jobId, lines);
  return lines;
}

// Journal lines of one call.
inline std::vector<qx::JournalLine> calls(uint64_t jobId, const std::string& call) {
  std::vector<qx::JournalLine> found;
  for (const auto& line : journal(jobId))
    if (line.call == call) found.push_back(line);
  return found;
}

// Messages of the log, in order.
inline std::vector<std::string> logMessages() {
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  std::vector<std::string> messages;
  for (const auto& r : records) messages.push_back(r.message);
  return messages;
}

inline bool logged(const std::string& message) {
  for (const auto& m : logMessages())
    if (m == message) return true;
  return false;
}

// Writes a file (replacing it); under the root, private as the platform
// makes its files (one open to others is refused there).
inline void writeFile(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (qx::underPlatformRoot(path)) chmod(path.c_str(), 0600);
}

// An item object whose answers come from its collect lines: each line is
// "<name>" followed by blank-separated "<step>=<code>" settings for the
// steps open, populate, send, data and end (each answers 0 unless set), and
// "offset=<n>" for the item's collect-file offset. "sleep=<s>" makes the
// data step sleep. The end records it was asked for are kept in `ends` as
// "<name>+" (item good) or "<name>-" (item failed).
class ScriptedFile : public MerrowFile {
 public:
  // Ready to take items from its collect file, as initialize leaves it.
  ScriptedFile() { mToCollect = true; }

  std::vector<std::string> ends;
  std::vector<std::string> opened;
  bool lastSkipLockTest = false;

  int OpenFilesForBackup(subclientFiles*, qx::ReadStream& collect, FILE*, bool skipLockTest, std::string) override {
    lastSkipLockTest = skipLockTest;
    if (!mToCollect) return fill("<pseudo>", 0);
    const std::streamoff at = collect.tellg();
    std::string line;
    if (!collect.is_open() || !std::getline(collect, line)) return 1;
    std::istringstream fields(line);
    std::string name, setting;
    fields >> name;
    m_codes.clear();
    while (fields >> setting) {
      const size_t eq = setting.find('=');
      if (eq != std::string::npos) m_codes[setting.substr(0, eq)] = std::stoll(setting.substr(eq + 1));
    }
    const int open = code("open");
    if (open != 0) return open;
    opened.push_back(name);
    return fill(name, m_codes.count("offset") != 0 ? static_cast<uint64_t>(m_codes["offset"]) : at);
  }
  // Header offsets to force after a real opener filled the header (the
  // catalog pass opens through the indexing-connection form, which is not
  // scripted): item name -> offset.
  std::map<std::string, uint64_t> forcedOffsets;

  int PopulateHeader(subclientFiles*, FILE*) override {
    auto forced = forcedOffsets.find(fileHeader.h_filename);
    if (forced != forcedOffsets.end()) fileHeader.h_offset = forced->second;
    return code("populate");
  }
  int SendHeader(FILE*) override { return code("send"); }
  int ReadAndSendFileData(FILE*) override {
    if (code("sleep") != 0) sleep(static_cast<unsigned>(code("sleep")));
    return code("data");
  }
  int SendEndOfFileMessage(int ok) override {
    ends.push_back(std::string(fileHeader.h_filename) + (ok != 0 ? "+" : "-"));
    const int result = code("end");
    if (result == 0 && ok != 0) {
      ++mFileCount;
      mByteCount += 10;
    }
    return result;
  }

  std::string endsText() const {
    std::string text;
    for (const std::string& e : ends) text += (text.empty() ? "" : " ") + e;
    return text;
  }

 private:
  int code(const std::string& step) {
    auto found = m_codes.find(step);
    return found == m_codes.end() ? 0 : static_cast<int>(found->second);
  }
  int fill(const std::string& name, uint64_t offset) {
    fileHeader = KXFileHeader();
    snprintf(fileHeader.h_filename, sizeof fileHeader.h_filename, "%s", name.c_str());
    fileHeader.h_namelen = static_cast<uint32_t>(strlen(fileHeader.h_filename) + 1);
    fileHeader.h_offset = offset;
    return 0;
  }
  std::map<std::string, long long> m_codes;
};

// A job driver that backs up with its scripted item object in place of the
// one its mode built.
class ScriptedJob : public MerrowBase {
 public:
  ScriptedFile scripted;
  int DoBackup(const char* collectFile, bool scFiles) override {
    if (merrowfile != &scripted) setBackupObject(&scripted);
    return MerrowBase::DoBackup(collectFile, scFiles);
  }
};

using qxtest::WorkerChannel;
using qxtest::WorkerMessage;
using qxtest::splitMessages;
using qxtest::streamOutcome;

}  // namespace wtest
