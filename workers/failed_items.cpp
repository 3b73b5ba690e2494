// Failed items at the end of a job: the scan phase's failures merged into
// the job's failures file, the failed items the index recorded, and whether
// the job ends with errors.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ErrorController.h"
#include "ItemPath.h"
#include "MerrowBase.h"
#include "ResultLists.h"
#include "qx/appconfig.h"
#include "qx/config.h"
#include "qx/files.h"
#include "qx/index.h"
#include "qx/installation.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/read_stream.h"
#include "qx/registry.h"
#include "workers/job_state.h"

namespace workers {

uint64_t m_numNuvikFailFileItems = 0;
uint64_t m_numNuvikFailFolderItems = 0;

}  // namespace workers

namespace {

// Failure lines counted by isCompleteWithError; the file is read again
// while it is 0.
uint64_t g_failureLineCount = 0;
// Set by GetFailedFilesFromIndex when every item of the failures file was
// among the index's failed items.
bool g_failuresFileInIndex = false;

// Flags of the index query for failed items.
constexpr unsigned long kFailedItemsLookupFlags = 0xC00161;

// Trailing carriage returns, line feeds and tabs removed.
void trimLineEnd(std::string& line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == '\t')) line.pop_back();
}

// Reports one scan failure in the backup results file, opening that file on
// first need.
void reportScanFailure(MerrowBase& job, const std::string& item) {
  const int64_t jobId = job.bkArgs.jobId;
  if (job.buResults == nullptr && fResults == nullptr) {
    StoreResults* results = job.InitStoreResults();
    std::string path;
    if (results != nullptr) {
      if (results->openRaw(1, path) != 0) {
        QX_LOG(-1, jobId, "Failed to open buResults. Early stub backup failures will not be reported.");
      } else {
        fResults = fopen_utf(path.c_str(), "w+");
        if (fResults != nullptr)
          QX_LOG(2, jobId, "Backup results opened at [%s] for early stub backup.", path.c_str());
        else
          QX_LOG(-1, jobId, "Failed to open buResults at [%s]. Early stub backup failures will not be reported.",
                 path.c_str());
      }
    }
  }
  if (job.buResults == nullptr || fResults == nullptr) return;
  std::string path = item;
  int error = 0;
  const size_t colon = path.rfind(':');
  if (colon != std::string::npos) {
    error = atoi(path.c_str() + colon + 1);
    path.erase(colon);
  }
  if (!ErrorController::shouldReportError(path, error)) {
    QX_LOG(7, jobId, "Skip from reporting scan failure item [%s]", path.c_str());
    return;
  }
  if (error < 1)
    fprintf(fResults, "Failed to Scan file %s due to error\n", path.c_str());
  else
    fprintf(fResults, "Failed to Scan file %s due to error [%s]\n", path.c_str(), strerror(error));
}

// One line of the index's answer: "<path>:<error>:<flags>". False (logged)
// for a line without the two separators.
bool parseIndexFailure(const std::string& line, const std::string& input, int64_t jobId, std::string& path,
                       long& error, int& flags) {
  const size_t last = line.rfind(':');
  if (last == std::string::npos) {
    QX_LOG(-1, jobId, "Line %s read from input file %s does not have error code or flag value; Skipping", line.c_str(),
           input.c_str());
    return false;
  }
  const size_t previous = last == 0 ? std::string::npos : line.rfind(':', last - 1);
  if (previous == std::string::npos) {
    QX_LOG(-1, jobId, "Line %s read from input file %s does not have error code; Skipping", line.c_str(),
           input.c_str());
    return false;
  }
  flags = atoi(line.c_str() + last + 1);
  error = strtol(line.substr(previous + 1, last - previous - 1).c_str(), nullptr, 10);
  path = line.substr(0, previous);
  if (!path.empty() && path[0] == '\\') path.erase(0, 1);
  if (path.size() >= 7 && strncasecmp(path.c_str(), "UNC_NT_", 7) == 0) path.replace(0, 7, "\\\\");
  return true;
}

// One failed item of the index's answer. The index holds items under
// their own names; the failures file names them escaped (EscapeListName).
struct IndexFailure {
  std::string path;
  std::string listed;  // the name as a failures-file line gives it
  long error = 0;
};

// The item a failures-file line names: the line without its ":<error
// number>" (a line of the scan phase may have none).
std::string failuresFileItem(const std::string& line) {
  const size_t colon = line.rfind(':');
  if (colon == std::string::npos || colon + 1 == line.size()) return line;
  size_t digits = colon + 1;
  if (line[digits] == '-') ++digits;
  if (digits == line.size() || line.find_first_not_of("0123456789", digits) != std::string::npos) return line;
  return line.substr(0, colon);
}

// The items the failures file names that are not among the index's failed
// items, each logged; 0 when the file is missing. The file is read line by
// line, so only the index's list is held.
uint64_t countItemsMissingFromIndex(const std::string& path, const std::vector<IndexFailure>& failed, int64_t jobId) {
  qx::ReadStream in(path);
  if (!in.is_open()) return 0;
  std::unordered_set<std::string_view> known;
  for (const IndexFailure& item : failed) known.insert(item.listed);
  uint64_t missing = 0;
  std::string line;
  while (std::getline(in, line)) {
    trimLineEnd(line);
    if (line.empty()) continue;
    const std::string item = failuresFileItem(line);
    if (known.count(item) != 0) continue;
    ++missing;
    QX_LOG(1, jobId, "Failed item [%s] of the failures file is not in the index", item.c_str());
  }
  return missing;
}

}  // namespace

namespace workers {

bool failuresFileInIndex() { return g_failuresFileInIndex; }

bool useIndexForFailedItems(const MerrowBase& job) {
  if (!isFileSystemAppType(job.getAppType())) return false;
  std::string value;
  QXPlatformInfo registry;
  registry.setFocus(QXPI_Focus::getFocus());
  return registry.getString("FileSystemAgent", "sUseIndexForFailedItems", &value) && !value.empty() &&
         (value[0] == 'y' || value[0] == 'Y');
}

uint64_t countFileLines(const std::string& path) {
  qx::ReadStream in(path);
  if (!in.is_open()) return 0;
  uint64_t lines = 0;
  std::string line;
  while (std::getline(in, line)) ++lines;
  return lines;
}

void resetFailedItemsForTests() {
  g_failureLineCount = 0;
  g_failuresFileInIndex = false;
  m_numNuvikFailFileItems = 0;
  m_numNuvikFailFolderItems = 0;
}

}  // namespace workers

void MerrowBase::LoadNuvikFailuresFileIfExists(unsigned long& files, unsigned long& folders) {
  const int64_t jobId = bkArgs.jobId;
  files = 0;
  folders = 0;
  const std::string failures = subclientInfo.failures;
  ResultFile failuresFile(failures, true);
  FILE* out = failuresFile.openForWrite(false);
  if (out == nullptr) {
    QX_LOG(2, jobId, "Failed to open backup failures file [%s]", failures.c_str());
    return;
  }
  const size_t slash = failures.rfind('/');
  if (slash == std::string::npos) {
    QX_LOG(-1, jobId, "Illegal subclient.failures path '%s'", failures.c_str());
    fclose(out);
    return;
  }
  const bool onDemand = unixCompanion != nullptr && unixCompanion->adHocBackup;
  const std::string scanPath = failures.substr(0, slash) + (onDemand ? "/scan_Failures.qxf" : "/scan_" + failures.substr(slash + 1));
  QX_LOG(5, jobId, "scan failures file [%s]", scanPath.c_str());
  qx::ReadStream scan(scanPath);
  if (!scan.is_open()) {
    QX_LOG(2, jobId, "Failed to open nuvik failures file [%s]", scanPath.c_str());
    fclose(out);
    return;
  }
  const bool reportToResults = unixCompanion != nullptr && unixCompanion->stubCacheJob;
  std::string line;
  while (std::getline(scan, line)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) {
      QX_LOG(2, jobId, "invalid line [%s] in nuvik failures file [%s]", line.c_str(), scanPath.c_str());
      continue;
    }
    const std::string type = line.substr(0, space);
    const std::string path = line.substr(space + 1);
    setCompleteWithError(true);
    fprintf(out, "%s\n", path.c_str());
    if (type == "folder") {
      ++folders;
    } else if (type == "file") {
      ++files;
    } else {
      QX_LOG(2, jobId, "unknown");
    }
    QX_LOG(2, jobId, "appended to backup failures file NUVIK FAILED ITEM type [%s] path [%s] ", type.c_str(),
           path.c_str());
    if (reportToResults) reportScanFailure(*this, path);
  }
  fclose(out);
}

bool MerrowBase::GetFailedFilesFromIndex(unsigned int& files, unsigned int& folders) {
  const int64_t jobId = bkArgs.jobId;
  const bool useIndex = workers::useIndexForFailedItems(*this);
  g_failuresFileInIndex = false;
  QX_LOG(1, jobId, "Will %s index for Failed Files enumeration", useIndex ? "use" : "not use");
  if (!useIndex) {
    files = static_cast<unsigned int>(workers::countFileLines(subclientInfo.failures));
    return true;
  }

  std::string server, second;
  int number1 = 0, number2 = 0;
  DemangleHostName(bkArgs.clientHostName, server, second, number1, number2);
  QX_LOG(0, jobId, "Getting failed files from Spoolward [%s] for hiveMarkId [%d] appId [%d] ", server.c_str(),
         static_cast<int>(bkArgs.hiveMarkId), static_cast<int>(bkArgs.appId));
  FetchIndexInfo index;
  index.setInitFlags(kFailedItemsLookupFlags);
  if (index.init(server, static_cast<int>(bkArgs.hiveMarkId), static_cast<int>(bkArgs.appId), 0,
                 static_cast<int>(getAppType())) != 0) {
    QX_LOG(-1, jobId, "Error in initializing FetchIndexInfo");
    return false;
  }

  const std::string directory = subclientInfo.subclientDir;
  const std::string input = directory + "/IdxInputFile.qxf";
  const std::string output = directory + "/IdxOutputFile.qxf";
  struct stat st;
  if (lstat_utf(input.c_str(), &st) != 0) {
    FILE* in = fopen_utf(input.c_str(), "w");
    if (in == nullptr || fputs("/**/*\n", in) < 0 || fclose(in) != 0) {
      QX_LOG(-1, jobId, "Error %d creating IdxInputFile [%s]", errno, input.c_str());
      return false;
    }
  }
  QX_LOG(0, jobId, "FetchIndexInfo::lookup. strIdxInputFile [%s] strIdxOutputFile [%s]", input.c_str(), output.c_str());
  if (index.lookup(input, output, "full_file_name,metadata-802843038,flags", ":", "&", kFailedItemsLookupFlags,
                   "flags IN (failed)", 0) != 0) {
    QX_LOG(-1, jobId, "Error in FetchIndexInfo::lookup");
    return false;
  }
  qx::ReadStream answer(output);
  if (!answer.is_open()) {
    QX_LOG(-1, jobId, "Error %d opening strIdxOutputFile [%s]", errno, output.c_str());
    return false;
  }

  // The index's failed items, which alone are counted, then what the
  // failures file names that is not among them.
  std::vector<IndexFailure> failed;
  files = 0;
  folders = 0;
  std::string line;
  while (std::getline(answer, line)) {
    trimLineEnd(line);
    if (line.empty()) continue;
    IndexFailure item;
    int flags = 0;
    if (!parseIndexFailure(line, input, jobId, item.path, item.error, flags)) continue;
    item.listed = EscapeListName(item.path);
    QX_LOG(2, jobId, "Failed item [%s] error code %ld, flags [%d]", item.path.c_str(), item.error, flags);
    if ((flags & 1) != 0)
      ++folders;
    else
      ++files;
    failed.push_back(std::move(item));
  }
  answer.close();
  const uint64_t missing = countItemsMissingFromIndex(subclientInfo.failures, failed, jobId);

  bool result = true;
  if (missing != 0) {
    // Replaced by the index's list, the file would lose those items: it
    // stays as it is. The counts remain the index's.
    QX_LOG(-1, jobId, "%llu failed item(s) of the failures file [%s] are not in the index; the file is kept",
           static_cast<unsigned long long>(missing), subclientInfo.failures);
  } else if (!failed.empty()) {
    // The index's list replaces the failures file only once it has an item.
    FILE* failures = fopen_utf(subclientInfo.failures, "w");
    if (failures == nullptr) {
      QX_LOG(-1, jobId, "Error %d opening failures file [%s]", errno, subclientInfo.failures);
      result = false;
    } else {
      for (const IndexFailure& item : failed) fprintf(failures, "%s:%ld\n", item.listed.c_str(), item.error);
      if (fclose(failures) != 0) result = false;
    }
  }
  g_failuresFileInIndex = result && missing == 0;
  unlink_utf(output.c_str());
  unlink_utf(input.c_str());
  QX_LOG(0, jobId, "Updating counts, FailedFiles=%d, FailedFolders=%d", files, folders);
  if (jobObject != nullptr) {
    jobObject->addBackupFileFailures(files);
    jobObject->addBackupFolderFailures(folders);
    jobObject->updateInfo(false, nullptr);
  }
  return result;
}

bool MerrowBase::isCompleteWithError() {
  if (g_failureLineCount == 0) {
    g_failureLineCount = workers::countFileLines(subclientInfo.failures);
    if (g_failureLineCount > 0) {
      QX_LOG(0, bkArgs.jobId, "Setting Partial Error.Number of failures [%ld] greater than zero",
             static_cast<long>(g_failureLineCount));
      setCompleteWithError(true);
    }
  }
  return bkArgs.completeWithError != 0;
}
