// PostGresMerrowBase: the end of a PostgreSQL process. The parent of a dump
// job gathers the databases that failed, finishes the job's index (the
// table-level browse index and the create-index finalize) and reports the
// databases' sizes; the parent of a file-system job ends its backup
// interface (pg_merrow_base_fs_end.cpp); every process then ends as
// MerrowBase::exitHere ends it.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ParentWatch.h"
#include "PostGresMerrowBase.h"
#include "qx/dbindex.h"
#include "qx/files.h"
#include "qx/index.h"
#include "qx/installation.h"
#include "qx/jobmgr.h"
#include "qx/message.h"
#include "qx/postgres.h"

namespace {

// Ends a backup process in steps whose order matters. exitHere has the failures found by the scan
// written to the results file and closes it before the results folder is read back into
// m_failedDbList. Workers leave after that point, while the parent goes on to finish the index,
// provided the exit code is still zero and no quit was requested. The sizes of a dump job's
// databases are reported last, from a map shared by the whole process. Steps that fail along the
// way either change the exit code or are only logged, and the later conditions depend on which.
const char* const kTag = "PostGresMerrowBase::exitHere";
const char* const kFailedDatabasesText = "Failed To Backup Few Databases";
// The prefix of the backup results files the workers write.
const char* const kResultsPrefix = "backup";

// Database name -> size in bytes, as "PGDBSize.qxf" gives them; loaded once
// per process.
std::map<std::string, uint64_t>& dbSizeMap() {
  // A function-local static, so both modes of MarkEstimatedBytes work on the same map within a
  // process.
  static std::map<std::string, uint64_t> sizes;
  return sizes;
}

// One "<name> <bytes>" line (the name may hold blanks: the size is the last
// word). False for a line without a whole number after its last blank.
bool parseSizeLine(const std::string& line, std::string& name, uint64_t& size) {
  // For "my db 8192" the last blank is at index 5, so the name is "my db" and the digits build 8,
  // 81, 819, 8192. A line with nothing before or after that blank is refused. On false, `name` is
  // unchanged but `size` may not be.
  const size_t blank = line.rfind(' ');
  if (blank == std::string::npos || blank == 0 || blank + 1 == line.size()) return false;
  size = 0;
  for (size_t i = blank + 1; i < line.size(); ++i) {
    // The cast matters for bytes above 127: isdigit is undefined for negative values other than
    // EOF, which a signed char could give.
    if (!isdigit(static_cast<unsigned char>(line[i]))) return false;
    size = size * 10 + static_cast<uint64_t>(line[i] - '0');
  }
  name = line.substr(0, blank);
  return true;
}

// The non-empty lines of a file, line feeds removed. False when it cannot
// be opened.
bool readNames(const std::string& path, std::vector<std::string>& names) {
  FILE* file = fopen_utf(path.c_str(), "r");
  if (file == nullptr) return false;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&buffer, &capacity, file)) != -1) {
    std::string name(buffer, static_cast<size_t>(length));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    // Names are appended to what the caller's vector already holds, and duplicates are kept.
    if (!name.empty()) names.push_back(name);
  }
  free(buffer);
  fclose(file);
  return true;
}

}  // namespace

// Relies on MerrowBase::exitHere not returning: each early call to it stands for the end of the
// process, with no return after it.
void PostGresMerrowBase::exitHere(int exitCode) {
  // Entered again once the end was reported (a job reported failed after
  // all): only the process ends.
  if (endReported()) MerrowBase::exitHere(exitCode);
  // A worker without its parent reports nothing more to the job.
  if (parentGone(parentPid)) MerrowBase::exitHere(exitCode);
  const bool parentProcess = isParent != 0;
  if (parentProcess && m_bFSSubclient) endInterruptedLogJob(exitCode);
  const bool dumpParent = parentProcess && !m_bFSSubclient;
  // Must come before the results file is closed below, since it writes the offline databases into
  // that file.
  if (dumpParent) CollectScanFailures();
  if (!m_bFSSubclient && buResults != nullptr) {
    m_event.Debug(kTag, "[%lld] going to buResults.closeFile", static_cast<long long>(bkArgs.jobId));
    if (m_pResultsFile != nullptr) {
      // Closing flushes what was written, so that gatherFailedDatabases finds complete results
      // files. The pointer is cleared to prevent a second close.
      fclose(m_pResultsFile);
      m_pResultsFile = nullptr;
    }
    delete buResults;
    buResults = nullptr;
  }
  if (dumpParent) {
    const int closed = Close(exitCode);
    if (closed != 0) {
      // A failed close replaces the exit code, which also keeps finishIndex and the size report
      // from running.
      exitCode = closed;
      m_event.Error(kTag, "MerrowBase::Close retCode [%d]", closed);
    }
    gatherFailedDatabases();
  }
  // Placed after gatherFailedDatabases, which may have just set the error text through
  // PGLastError.
  raiseLastPostgresError();
  if (!parentProcess) MerrowBase::exitHere(exitCode);

  // finishIndex takes the exit code by reference and sets it to -1 on failure, so the steps after
  // it see a failed job.
  if (exitCode == 0 && !quitRequested()) finishIndex(exitCode);
  if (m_bFSSubclient) endFileSystemJob(exitCode);
  // Raised a second time for errors that arose after the first call, while the index or the
  // file-system job was being finished.
  if (exitCode != 0) raiseLastPostgresError();
  // A failed size report is logged only; the backup keeps its exit code of 0.
  if (exitCode == 0 && !m_bFSSubclient && MarkEstimatedBytes(false) != 0)
    m_event.Error(kTag, "MarkEstimatedBytes module failed");
  MerrowBase::exitHere(exitCode);
}

// A database that failed makes the job complete with errors, unless the
// subclient is the instance's default one; either way the job manager is
// told why.
void PostGresMerrowBase::gatherFailedDatabases() {
  generateFailedItemsList();
  // Added after generateFailedItemsList, which clears the list before filling it; in the other
  // order these names would be lost.
  m_failedDbList.insert(m_failedDbList.end(), m_unrecordedScanFailures.begin(), m_unrecordedScanFailures.end());
  if (m_failedDbList.empty()) return;
  PGLastError(kFailedDatabasesText);
  if (!m_bDefaultSubclient) setCompleteWithError();
}

void PostGresMerrowBase::finishIndex(int& exitCode) {
  const bool logOnly = m_bLogBackup;
  // doCreateIndex sent no create-index request for these jobs, so there is no index to finalize.
  if (logOnly && (bkArgs.backupType == 1 || !m_bNewDbsFound)) {
    m_event.Debug(kTag, "Log Backup and no new dbs found OR is a FULL job.");
    return;
  }
  if (createMetadataIndex() != 0) {
    m_event.Error(kTag, "createMetadataIndex failed");
    exitCode = -1;
  }
  m_event.Debug(kTag, "DBG: sendDirChange with finalize called");
  // Sent even when createMetadataIndex failed; the exit code is already -1 by then and stays so.
  if (sendIndexFinalize() < 0) {
    m_event.Error(kTag, "[%lld] Failed to sendDirChange with finalize. \n", static_cast<long long>(bkArgs.jobId));
    exitCode = -1;
  }
  if (!logOnly) return;

  // An incremental log job that found new databases indexes them and runs
  // the archive-index phase for them.
  m_event.Debug(kTag, "new databases found during incremental");
  m_event.Debug(kTag, "isparent n not full n logbackup");
  QXBkpJobClient* job = getJobObject();
  if (job == nullptr) {
    m_event.Error(kTag, "getJobObject failed. Archive Index will not run for this logbackup");
    // The exit code is left as it is. Returning here also skips the recording of the new names in
    // .MetaDataFile.
    return;
  }
  int error = 0;
  // This time addNew is true: names that findNewDatabasesForLogJob only counted are now appended,
  // so the next incremental log job no longer takes them for new.
  m_bNewDbsFound =
      LookForNewDbs(m_dbList, std::string(subclientInfo.subclientDir) + "/.MetaDataFile", error, true);
  if (error != 0) m_event.Error(kTag, "LookForNewDbs failed");
  job->concatPhaseParams("-logsonly", 2);
  job->updateInfo(false, nullptr);
  m_event.Debug(kTag, "running archiveindex");
  job->setRunArchiveIndexPhase();
  job->updateInfo(false, nullptr);
}

// Sends the same job and options as sendCreateIndexRequest except for blockLevel 1 and the path
// '\\'. It returns the sender's result unchanged, and the caller treats a negative one as failure.
int PostGresMerrowBase::sendIndexFinalize() {
  SendDirChangeOptions options;
  options.incrImage = 1;
  options.blockLevel = 1;
  options.ioZeroOrMore = 0;
  options.ioAboveZero = 1;
  options.value20 = 240;
  SendDirChange sender;
  return sender.send(static_cast<int>(bkArgs.hiveMarkId), static_cast<int>(bkArgs.appId), bkArgs.backupType,
                     bkArgs.jobToken, bkArgs.clientHostName, nullptr, '\\', &options);
}

void PostGresMerrowBase::CollectScanFailures() {
  static const char* const tag = "PostGresMerrowBase::CollectScanFailures";
  const std::string path = std::string(m_pgFiles.subclientDir) + "/PGScanFailures.qxf";
  std::vector<std::string> names;
  // A missing file is logged at debug level only and leaves nothing to record.
  if (!readNames(path, names)) {
    m_event.Debug(tag, "Failed to open fail file [%s]", path.c_str());
    return;
  }
  if (buResults == nullptr) InitStoreResults();
  if (buResults != nullptr) {
    std::string results;
    if (buResults->openRaw(1, results) != 0) {
      m_event.Error(tag, "[%lld] failed buResults->openFile for job %lld", static_cast<long long>(bkArgs.jobId),
                    static_cast<long long>(bkArgs.jobId));
    } else {
      // A results file that is already open is closed first, or its handle would be lost when the
      // pointer is replaced.
      if (m_pResultsFile != nullptr) fclose(m_pResultsFile);
      m_pResultsFile = fopen_utf(results.c_str(), "w+");
      if (m_pResultsFile == nullptr) {
        m_event.Error(tag, "Could not open file for backup results");
        // With both pointers null, exitHere skips its own close and delete of them.
        delete buResults;
        buResults = nullptr;
      }
    }
  }
  if (m_pResultsFile == nullptr) {
    // Removing the file now would lose the databases it names, and the job
    // would look as if none had failed.
    m_event.Error(tag, "The scan failures of [%s] could not be recorded; the file is kept", path.c_str());
    // Kept in memory so that gatherFailedDatabases still counts these databases as failed in this
    // run.
    m_unrecordedScanFailures = names;
    return;
  }
  for (const std::string& name : names) {
    m_event.Debug(tag, "Adding DB[%s] to Results file", name.c_str());
    write_to_results_file(name, "Database is offline");
  }
  // Removed only after its names went to the results file, so they are not collected a second
  // time. A failed removal is logged and does not stop the job's end.
  if (unlink_utf(path.c_str()) != 0) m_event.Error(tag, "unlink failed errno = %d", errno);
}

void PostGresMerrowBase::generateFailedItemsList() {
  static const char* const tag = "PostGresMerrowBase::generateFailedItemsList";
  m_event.Debug(tag, "Enter");
  QXPI_HiveClient installation;
  char path[1024];
  snprintf(path, sizeof path, "%s/QX_JobResults/%d/0/%lld/%s",
           installation.getJobResultsDirectory(QXPI_Focus::getFocusClientName(true)).c_str(),
           static_cast<int>(bkArgs.hiveMarkId), static_cast<long long>(bkArgs.jobId), kResultsPrefix);
  const std::string full = path;
  // Cuts the prefix off again at the last slash: ".../2/0/57/backup" gives the folder
  // ".../2/0/57".
  const std::string directory = full.substr(0, full.rfind('/'));
  m_event.Debug(tag, " bkpResultsFile [%s] dirName [%s] fileName[%s] ", full.c_str(), directory.c_str(),
                kResultsPrefix);
  // The job's results folder is the store's, listed through its door.
  DIR* dir = opendir_utf(directory.c_str());
  if (dir == nullptr) {
    m_event.Debug(tag, "Failed to open dir - [%s]", directory.c_str());
    return;
  }
  std::vector<std::string> files;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    m_event.DebugLvl(tag, 3, "Dir entry [%s]", name.c_str());
    // Matches the start of the name only: "backup_1" is taken, "old_backup" is not.
    if (name.compare(0, strlen(kResultsPrefix), kResultsPrefix) == 0) files.push_back(name);
  }
  closedir_utf(dir);
  // readdir returns entries in no fixed order; sorting makes the failed list come out the same on
  // each run.
  std::sort(files.begin(), files.end());
  // Cleared only once the folder could be opened; when it cannot, the list keeps what it held.
  m_failedDbList.clear();
  for (const std::string& file : files) {
    const std::string resultFile = directory + "/" + file;
    m_event.Debug(tag, "Result File [%s]", resultFile.c_str());
    std::vector<std::string> names;
    if (!readNames(resultFile, names)) {
      m_event.Error(tag, "Failed to open file [%s]", resultFile.c_str());
      // One unreadable results file does not hide the failures named in the others.
      continue;
    }
    for (const std::string& name : names) {
      m_event.Debug(tag, "Adding DB[%s] to failedItemsList", name.c_str());
      m_failedDbList.push_back(name);
    }
  }
}

int PostGresMerrowBase::isFailedDatabaseItem(std::string name) {
  // Answers from m_failedDbList as it stands, so a call before gatherFailedDatabases has filled it
  // finds nothing from the results files.
  return std::find(m_failedDbList.begin(), m_failedDbList.end(), name) != m_failedDbList.end() ? 1 : 0;
}

// Loads the sizes if the map is still empty, then serves one of two purposes. With `estimate` true
// it gives the job object the totals; otherwise it sends the size of each database under the
// instance's id. Returns 0, or -1 with the reason logged.
int PostGresMerrowBase::MarkEstimatedBytes(bool estimate) {
  static const char* const tag = "PostGresMerrowBase::MarkEstimatedBytes";
  std::map<std::string, uint64_t>& sizes = dbSizeMap();
  if (sizes.empty()) {
    const std::string path =
        PGCommon::GetPGJobResultsDir(static_cast<long>(bkArgs.hiveMarkId), bkArgs.jobId) + "/PGDBSize.qxf";
    m_event.Debug(tag, "Reading [%s] file", path.c_str());
    FILE* file = fopen_utf(path.c_str(), "r");
    if (file == nullptr) {
      m_event.Error(tag, "Failed to open the db size details, error [%d]", errno);
      return -1;
    }
    char buffer[1024];
    while (fgets(buffer, sizeof buffer, file) != nullptr) {
      std::string line = buffer;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::string name;
      uint64_t size = 0;
      // A line that does not parse is skipped, and the rest of the file is still read.
      if (!parseSizeLine(line, name, size)) continue;
      m_event.DebugLvl(tag, 2, "[%s]=>[%llu]", name.c_str(), static_cast<unsigned long long>(size));
      // A name that occurs twice keeps the size of its later line.
      sizes[name] = size;
    }
    fclose(file);
  }
  if (estimate) {
    uint64_t total = 0;
    // Sizes of 10 and 20 give a total of 30 and a file count of 2. An empty map is no error in
    // this mode and reports zero for both.
    for (const auto& entry : sizes) total += entry.second;
    if (jobObject == nullptr) {
      m_event.Error(tag, "Error, QXBkpJobClient object is NULL");
      return -1;
    }
    m_event.Debug(tag, "Backup size estimated [%llu](actual size of dbs;may differ from dump sizes)",
                  static_cast<unsigned long long>(total));
    jobObject->setUncompBytesToXfer(total);
    jobObject->setFilesToXfer(sizes.size());
    jobObject->updateInfo(false, nullptr);
    return 0;
  }

  ApplicationId app(bkArgs.hiveMarkId, bkArgs.appId);
  Instance* instance = app.getInstance(nullptr);
  if (instance == nullptr) {
    m_event.Error(tag, "Error, ApplicationId::getInstance returned NULL for HivemarkID[%u] AppID[%u]",
                  bkArgs.hiveMarkId, bkArgs.appId);
    return -1;
  }
  uint64_t instanceId = 0;
  instance->getInstanceId(instanceId, nullptr);
  Ozu::DBInfoUpdate update;
  QxEntities::InstanceEntity* entity = update.getObjectAccessor<QxEntities::InstanceEntity>(1, 1, true);
  if (entity != nullptr) entity->setint64(0, 0, static_cast<int64_t>(instanceId));
  update.setint64(2, 2, bkArgs.jobId);
  // Unlike the estimate, the report needs at least one database: an empty map ends here with -1
  // and no update is sent.
  if (sizes.empty()) {
    m_event.Error(tag, "Database list is empty, not populating DBExtentedInfo");
    return -1;
  }
  CNMessageList* list = update.getlistobject<Ozu::DBExtendedInfo>(3, 3, true);
  for (const auto& entry : sizes) {
    Ozu::DBExtendedInfo info;
    info.setstring(2, 2, entry.first);
    info.setint64(4, 7, static_cast<int64_t>(entry.second));
    if (list != nullptr) list->append(info);
  }
  std::string error;
  if (OzuDBUtil::updateDbInfo(update, error, nullptr) != 0) {
    m_event.Error(tag, "Error, [%s] from OzuDBUtil::updateDbInfo()", error.c_str());
    return -1;
  }
  return 0;
}
