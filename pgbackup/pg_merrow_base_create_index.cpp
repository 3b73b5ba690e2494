// PostGresMerrowBase: the create-index step of the parent, and the
// detection of databases added since the subclient's last full backup.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "PostGresMerrowBase.h"
#include "qx/files.h"
#include "qx/index.h"
#include "qx/jobmgr.h"
#include "qx/pgbackup.h"
#include "qx/postgres.h"
#include "qx/registry.h"

namespace {

// Decides whether a backup job must send a create-index request, and keeps the files that decision
// rests on. doCreateIndex first saves the interface's database list for a file-system subclient,
// then leaves early for a full log-only job. An incremental log job in the parent compares that
// list with .MetaDataFile through LookForNewDbs, while other jobs go by a done flag. A run that
// was not ended early then records the subclient's kind and checks for a quit. m_bNewDbsFound
// outlives this step: finishIndex reads it at the end of the job to learn whether there is an
// index to finish.
const char* const kTag = "PostGresMerrowBase::doCreateIndex";
// The subclient's files lie in the store: looked at through its door.
bool exists(const std::string& path) {
  // Any failure of stat gives false, not only a missing file.
  struct stat st;
  return stat_utf(path.c_str(), &st) == 0;
}

// Writes `contents` as the whole file. False when it cannot be opened or
// not every byte reached it.
bool writeWholeFile(const std::string& path, const char* mode, const std::string& contents) {
  FILE* file = fopen_utf(path.c_str(), mode);
  if (file == nullptr) return false;
  const bool written = fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  // The file is closed before `written` is looked at, so a short write does not leak the handle. A
  // failed close counts as a failed write, because buffered bytes may reach the file only then.
  return fclose(file) == 0 && written;
}

// The job's subclient, owned by `app`; null (with the reason logged) when
// the application has no instance or no subclient.
Subclient* subclientOf(ApplicationId& app, EvEvent& event) {
  if (app.getInstance(nullptr) == nullptr) {
    event.Error(kTag, "ApplicationId::getInstance failed");
    return nullptr;
  }
  Subclient* subclient = app.getSubclient(nullptr);
  if (subclient == nullptr)
    event.Error(kTag, "getSubclient failed [%d - %s]", app.getLastError(), app.getErrorString());
  return subclient;
}

}  // namespace

int PostGresMerrowBase::doCreateIndex() {
  m_event.Debug(kTag, "doCreateIndex");
  // Runs before the early return below, so a full log-only job saves its list too. It also fills
  // m_dbList, which findNewDatabasesForLogJob compares later.
  if (m_bFSSubclient && keepInterfaceMetadata() != 0) return -1;
  // Backup type 1 is a full job. finishIndex skips the index for the same combination, so the two
  // conditions must stay in step.
  if (m_bFSSubclient && m_bLogBackup && bkArgs.backupType == 1) {
    m_event.Debug(kTag, "doCreateIndex : create index is not needed for logbackups");
    return 0;
  }
  // Cleared before the search because findNewDatabasesForLogJob leaves the flag alone for
  // block-level and snapshot subclients, and finishIndex would act on a stale true.
  m_bNewDbsFound = false;

  const bool incrementalLogJob = isParent != 0 && m_bFSSubclient && m_bLogBackup && bkArgs.backupType != 1;
  if (incrementalLogJob) {
    bool requestNeeded = false;
    if (findNewDatabasesForLogJob(requestNeeded) != 0) return -1;
    if (!requestNeeded) return 0;
    // Its request is sent whenever new databases were found; it keeps no
    // done flag.
    if (sendCreateIndexRequest() != 0) return -1;
  } else if (isCreateIndexRequired()) {
    if (sendCreateIndexRequest() != 0) return -1;
    // Reached only after the request succeeded, so a failed request is not marked as done.
    CreateIndexComplete();
  } else {
    m_event.Debug(kTag, "CreateIndex skipped as CIdxDone.qxf already exist");
  }

  if (recordSubclientKind() != 0) return -1;
  if (quitRequested()) {
    m_event.Error(kTag, "jobControl QuitFlag is ON");
    return -1;
  }
  return 0;
}

// Only a negative result from the sender is a failure. The request differs from sendIndexFinalize
// in two values, blockLevel 0 and the path '/', so a change to the common options belongs in both.
int PostGresMerrowBase::sendCreateIndexRequest() {
  SendDirChangeOptions options;
  options.incrImage = 1;
  options.blockLevel = 0;
  options.ioZeroOrMore = 0;
  options.ioAboveZero = 1;
  options.value20 = 240;
  SendDirChange sender;
  if (sender.send(static_cast<int>(bkArgs.hiveMarkId), static_cast<int>(bkArgs.appId), bkArgs.backupType,
                  bkArgs.jobToken, bkArgs.clientHostName, nullptr, '/', &options) < 0) {
    m_event.Error(kTag, "[%lld] Failed to Create Index \n", static_cast<long long>(bkArgs.jobId));
    return -1;
  }
  m_event.Debug(kTag, "CreateIndex succeeded.");
  return 0;
}

// Turns the subclient's file-system property into the 1 or 0 of m_nFSSubclient. endBackupMode acts
// only when the value is 1.
int PostGresMerrowBase::recordSubclientKind() {
  ApplicationId app(bkArgs.hiveMarkId, bkArgs.appId);
  Subclient* subclient = subclientOf(app, m_event);
  if (subclient == nullptr) return -1;
  uint64_t subclientId = 0;
  subclient->getSubclientId(subclientId, nullptr);
  bool fileSystem = false;
  PostgreSQLSubclient(static_cast<int64_t>(subclientId)).isFSSubclient(fileSystem, nullptr);
  m_nFSSubclient = fileSystem ? 1 : 0;
  m_event.Debug(kTag, "subclient flag = %d", m_nFSSubclient);
  return 0;
}

// Without a job control object no quit can have been asked for, so the answer is false.
bool PostGresMerrowBase::quitRequested() { return jobControl != nullptr && jobControl->checkQuitFlag(); }

// The interface's database list (and a log-only job's last log number) are
// kept in the job-results directory, where a restart of the job reads them
// back; a log-only job restarted without an interface has them already.
int PostGresMerrowBase::keepInterfaceMetadata() {
  const std::string dir = m_pgFiles.subclientDir;
  if (m_bLogBackup) {
    if (m_pInterface == nullptr) return 0;
    // These interface calls report success as 1, while this method itself reports it as 0.
    if (PostGreLogBackupInterfaceGetMetaData(m_pInterface, &m_dbList, &m_lastLogNumber) != 1) {
      m_event.Error(kTag, "Failed to get PostGreLogBackupInterfaceGetMetaData");
      return -1;
    }
    m_event.Debug(kTag, "PostGreLogBackupInterfaceGetMetaData done");
    const std::string path = dir + "/LastLogNumber.qxf";
    if (!writeWholeFile(path, "w+", m_lastLogNumber)) {
      m_event.Error(kTag, "Failed to Create file %s", path.c_str());
      return -1;
    }
  } else {
    if (PostGreFsBackupInterfaceGetMetaData(m_pInterface, &m_dbList, &m_fsMetaList) != 1) {
      m_event.Error(kTag, "Failed to get PostGreFsBackupInterfaceGetMetaData");
      return -1;
    }
    m_event.Debug(kTag, "PostGreFsBackupInterfaceGetMetaData done");
  }
  std::string names;
  // Each name ends with a line feed: "a" and "b" become "a\nb\n". An empty list still produces the
  // file, with no bytes in it.
  for (const std::string& name : m_dbList) names += name + "\n";
  const std::string path = dir + "/DbList.qxf";
  if (!writeWholeFile(path, "wb", names)) {
    m_event.Error(kTag, "Failed to create file: %s", path.c_str());
    return -1;
  }
  m_event.Debug(kTag, "Writing to DBList file");
  return 0;
}

// An incremental log-only job prepares the index only for databases added
// since the subclient's last full backup; a block-level or snapshot
// subclient never looks for them.
int PostGresMerrowBase::findNewDatabasesForLogJob(bool& requestNeeded) {
  requestNeeded = false;
  ApplicationId app(bkArgs.hiveMarkId, bkArgs.appId);
  Subclient* subclient = subclientOf(app, m_event);
  if (subclient == nullptr) return -1;
  bool blockLevel = false, snapshots = false;
  int error = 0;
  subclient->getUseBlockLevelBackup(blockLevel, nullptr);
  const int rc = subclient->getEnableSnapBackups(snapshots, nullptr);
  if (rc != 0) {
    m_event.Error(kTag, "getEnableSnapBackups failed. Error code = [%d]", rc);
    error = rc;
  }
  // addNew is false, so names missing from an existing file are only counted. They are written by
  // finishIndex, once the job has reached its end.
  if (!blockLevel && !snapshots)
    m_bNewDbsFound = LookForNewDbs(m_dbList, std::string(subclientInfo.subclientDir) + "/.MetaDataFile", error, false);
  // Tested before m_bNewDbsFound, because LookForNewDbs returns true when it fails and only
  // `error` tells that apart from a real find.
  if (error != 0) {
    m_event.Error(kTag, "LookForNewDbs failed");
    return -1;
  }
  if (!m_bNewDbsFound) {
    m_event.Debug(kTag, "doCreateIndex : create index is not needed for logbackups when no new DB's have been added");
    return 0;
  }
  m_event.Debug(kTag, "doCreateIndex : create index ");
  requestNeeded = true;
  return 0;
}

// Compares `databases` with the names in the metadata file and returns whether any is missing
// there. With "a" and "b" in the file and "a" and "c" passed in, found becomes 1 and the result is
// true; "c" is appended only if addNew is set. `error` is 0 on success and -1 when the file cannot
// be opened for appending or closed.
bool PostGresMerrowBase::LookForNewDbs(std::vector<std::string> databases, std::string metaDataFile, int& error,
                                       bool addNew) {
  static const char* const tag = "PostGresMerrowBase::LookForNewDbs";
  std::list<std::string> known;
  const bool firstJob = !exists(metaDataFile);
  if (firstJob) {
    m_event.DebugLvl(tag, 3, "MetaDataFile not found.Must be the first job for the subclient");
  } else {
    m_event.DebugLvl(tag, 3, "MetaDataFile found.Reading from it to list ");
    if (FILE* in = fopen_utf(metaDataFile.c_str(), "r")) {
      char* buffer = nullptr;
      size_t capacity = 0;
      ssize_t length;
      while ((length = getline(&buffer, &capacity, in)) != -1) {
        std::string name(buffer, static_cast<size_t>(length));
        // A last line without its line feed keeps its whole name.
        if (!name.empty() && name.back() == '\n') name.pop_back();
        m_event.DebugLvl(tag, 3, "adding  [%s] to listOfMetaData", name.c_str());
        if (!name.empty()) known.push_back(name);
      }
      // getline reuses and enlarges one buffer across the loop, so it is freed once, after the
      // last read.
      free(buffer);
      fclose(in);
    }
  }

  // Mode "a+" creates a missing file, permits the read of the last byte below and puts every write
  // at the end, so known names are not overwritten.
  FILE* out = fopen_utf(metaDataFile.c_str(), "a+");
  if (out == nullptr) {
    m_event.DebugLvl(tag, 1, "Failed to open metaDataFile for writing");
    error = -1;
    return true;
  }
  m_event.DebugLvl(tag, 3, "MetaDataFile opened in write mode");
  // A file whose last name lacks its line feed gets one before more names.
  if (!firstJob && fseek(out, 0, SEEK_END) == 0 && ftell(out) > 0) {
    // With "a\nb" in the file the last byte is 'b', and a line feed is added. Otherwise a new name
    // "c" would join it as "bc", and neither name would be recognised next time.
    if (fseek(out, -1, SEEK_END) == 0 && fgetc(out) != '\n') {
      fseek(out, 0, SEEK_END);
      fputc('\n', out);
    }
  }
  int found = 0;
  for (const std::string& name : databases) {
    m_event.DebugLvl(tag, 2, "included[ %s ]", name.c_str());
    // On a first job every name is new and is written whatever addNew says, which gives later jobs
    // a list to compare with. An empty list returns false but still leaves an empty file behind.
    if (firstJob) {
      m_event.Debug(tag, "Adding %s database to MetaDataFile as new ", name.c_str());
      fprintf(out, "%s\n", name.c_str());
      ++found;
    } else if (checkIfExists(known, name) == 0) {
      ++found;
      if (addNew) {
        m_event.Debug(tag, "Adding %s database  to MetaDataFile as new ", name.c_str());
        fprintf(out, "%s\n", name.c_str());
      }
    }
  }
  const bool written = fclose(out) == 0;
  if (!written) {
    m_event.Error(tag, "Failed to write metaDataFile, errno %d", errno);
    error = -1;
    return true;
  }
  error = 0;
  return found > 0;
}

// Lets the registry value switch the search off. With "Y" or "y" it returns false without touching
// the file or `error`, so the caller must have set `error` beforehand. Any other value, or none,
// searches with addNew set.
bool PostGresMerrowBase::LookForNewDbs(std::vector<std::string> databases, std::string metaDataFile, int& error) {
  static const char* const tag = "PostGresMerrowBase::LookForNewDbs";
  static const char* const name = "sIgnoreNewDb";
  QXPlatformInfo registry;
  std::string value;
  if (registry.getString("PostGres", name, &value)) {
    m_event.Debug(tag, "Registry %s --- value %s", name, value.c_str());
    if (value == "Y" || value == "y") {
      m_event.Debug(tag, "Ignore to index newly created db");
      return false;
    }
  } else {
    m_event.Debug(tag, "Failed to read registry key %s", name);
  }
  return LookForNewDbs(std::move(databases), std::move(metaDataFile), error, true);
}

// Exact, case-sensitive comparison; returns 1 when the name is in the list and 0 when it is not.
int PostGresMerrowBase::checkIfExists(std::list<std::string> names, std::string name) {
  for (const std::string& known : names) {
    m_event.DebugLvl("PostGresMerrowBase::checkIfExists", 3, "Comparing %s with  %s", known.c_str(), name.c_str());
    if (known == name) return 1;
  }
  return 0;
}
