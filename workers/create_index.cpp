// The create-index step: before any item is backed up, the parent hands the
// subclient's directory-change file (and for some job kinds further files)
// to the indexing service, once per job.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include "MerrowBase.h"
#include "SplitConfig.h"
#include "qx/appconfig.h"
#include "qx/files.h"
#include "qx/index.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/registry.h"
#include "qx/snapshot.h"
#include "workers/create_index.h"

namespace {

bool isOneOf(uint64_t value, std::initializer_list<uint64_t> list) {
  for (uint64_t v : list)
    if (v == value) return true;
  return false;
}

// Lets the directory-change sender ask whether the job manager wants the
// job to stop.
class CreateIndexIfShouldQuit : public CheckIfShouldQuit {
 public:
  explicit CreateIndexIfShouldQuit(QXJobCtrlClient* jobControl) : m_jobControl(jobControl) {}
  int checkIfShouldQuit() override { return m_jobControl != nullptr && m_jobControl->checkQuitFlag() ? 1 : 0; }

 private:
  QXJobCtrlClient* m_jobControl;
};

// How writing a small file of the step ended.
struct SmallFileWrite {
  bool opened = false;  // false: the file could not be opened
  int error = 0;        // errno of the open, or of the write, flush or close that failed; 0: written whole
};

// Writes a whole small file. A file whose write, flush or close failed (a
// full disk) may hold part of the text: it is not written, and the step
// must not hand it over.
SmallFileWrite writeSmallFile(const std::string& path, const char* text, const char* mode) {
  SmallFileWrite result;
  FILE* file = fopen_utf(path.c_str(), mode);
  if (file == nullptr) {
    result.error = errno;
    return result;
  }
  result.opened = true;
  errno = 0;
  if (fputs(text, file) == EOF || fflush(file) != 0) result.error = errno != 0 ? errno : EIO;
  errno = 0;
  if (fclose(file) != 0 && result.error == 0) result.error = errno != 0 ? errno : EIO;
  return result;
}

class CreateIndexStep {
 public:
  explicit CreateIndexStep(MerrowBase& job)
      : m_job(job),
        m_args(job.bkArgs),
        m_jobId(job.bkArgs.jobId),
        m_poller(job.jobControl),
        m_dirChange(job.subclientInfo.dirchangeTmp) {}

  int run();

 private:
  void clearOnRequest();
  int renameSubclientFiles();
  void listSubclientFiles(const std::string& directory, int& lastError);
  // The name a prefixed path had: the job prefix taken off its file name.
  // "" when the file name does not begin with the prefix.
  std::string unprefixed(const std::string& path) const;
  // Gives the files the renaming pass renamed their names back (paths of
  // the send list whose file name carries the prefix and that exist under
  // it). False when a rename failed.
  bool restoreNames();
  int fail(int result) {
    restoreNames();
    return result;
  }
  int buildOptions();
  // Overwrites the directory-change file with `lines`. False, with the
  // cause and then `failedLog` (the file's path its argument) logged, when
  // it was not written whole.
  bool writeDirChange(const char* lines, const char* failedLog);
  int writeIncrImageDirChange();
  int backupLevel();
  bool blockLevelDatabase() const {
    return m_job.unixCompanion != nullptr && m_job.unixCompanion->GetBlockLevelBackup() &&
           isOneOf(m_appType, {5, 104, 125});
  }
  bool quitRequested() const { return m_job.jobControl != nullptr && m_job.jobControl->checkQuitFlag(); }

  MerrowBase& m_job;
  plfsBackupArgs& m_args;
  const int64_t m_jobId;
  const uint64_t m_appType = m_job.getAppType();
  CreateIndexIfShouldQuit m_poller;
  std::string m_prefix;
  std::string m_dirChange;
  SendDirChangeFileList m_sendList;
  // The renaming pass has begun: names are to be restored.
  bool m_renamed = false;
  SendDirChangeOptions m_options;
  Indexing::CreateIndexExtendedParameters m_extended;
};

int CreateIndexStep::run() {
  clearOnRequest();
  m_prefix = std::to_string(static_cast<unsigned long long>(m_jobId)) + "_";
  if (!m_job.isCreateIndexRequired()) {
    QX_LOG(0, m_jobId, "CreateIndex skipped.");
    return 0;
  }
  if (m_args.bCatalogBkp && renameSubclientFiles() != 0) return fail(-1);
  QX_LOG(0, m_jobId, "CreateIndex started");
  if (workers::addSnapshotAndDatabaseInputs(m_job, m_sendList) != 0) return fail(-1);
  if (buildOptions() != 0) return fail(-1);

  if (CheckForSiloJob(m_args, &m_job.jobEvent) < 0) {
    QX_LOG(0, m_jobId, "Failed to CheckForSiloJob");
    return fail(-1);
  }
  QX_LOG(0, m_jobId, "Checking if CreateIndex for silo job %d", m_args.siloJob);
  if (isOneOf(m_appType, {61, 135}) &&
      !writeDirChange("/+BOGUS_PATH+\n", "Failed to setup the dirChange File =<%s>"))
    return fail(-1);

  SendDirChange sender;
  if (m_job.IsUseIncrImageMode() && writeIncrImageDirChange() != 0) return fail(-1);
  const int level = backupLevel();
  const std::string server = workers::indexServer(m_job);
  int result = sender.send(static_cast<int>(m_args.hiveMarkId), static_cast<int>(m_args.appId), level,
                           m_args.jobToken, server.c_str(), m_dirChange.c_str(), m_args.siloJob ? '\\' : '/',
                           &m_options);
  if (result < 0) {
    if (quitRequested()) {
      QX_LOG(0, m_jobId, "CreateIndex interrupted by Job Manager during createIndex");
      result = -1;
    }
    QX_LOG(-1, m_jobId, "Error During sendDirChange%s", result < -1 ? " (fail job)" : "");
    return fail(result);
  }
  QX_LOG(0, m_jobId, "CreateIndex complete");
  if (!restoreNames()) return -1;
  m_job.CreateIndexComplete();
  return 0;
}

// "-fb": the job manager wants the step repeated. The marker goes, and the
// directory-change file of the backup level becomes the temporary one again
// when only the former is left.
void CreateIndexStep::clearOnRequest() {
  if (!m_args.redoCreateIndex) return;
  QX_LOG(0, m_jobId, "Clearing the CreateIndex completion flag due to JobManager request");
  m_job.CreateIndexClear();
  subclientFiles& files = m_job.subclientInfo;
  const char* levelFile = nullptr;
  if (m_args.backupType == 1) {
    levelFile = files.dirchangeFull;
  } else if (m_args.backupType == 2 || m_args.backupType == 4) {
    levelFile = files.dirchangeIncr;
  } else {
    QX_LOG(0, m_jobId, "bogus backup type %d", m_args.backupType);
    return;
  }
  if (access_utf(files.dirchangeTmp, F_OK) == 0 || access_utf(levelFile, F_OK) != 0) return;
  QX_LOG(0, m_jobId, "temporary dirchange file %s is missing. Will renamed %s", files.dirchangeTmp, levelFile);
  if (rename_utf(levelFile, files.dirchangeTmp) < 0)
    QX_LOG(0, m_jobId, "dirchange %s rename to temporary %s failed, errno %d", levelFile, files.dirchangeTmp, errno);
  else
    QX_LOG(0, m_jobId, "dirchange %s renamed to %s", levelFile, files.dirchangeTmp);
}

std::string CreateIndexStep::unprefixed(const std::string& path) const {
  // Only the file name carries the prefix: a directory of the path may hold
  // the same text and must not lose it.
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  if (path.compare(name, m_prefix.size(), m_prefix) != 0) return std::string();
  return path.substr(0, name) + path.substr(name + m_prefix.size());
}

// A catalog job hands the subclient's files to the indexing service under
// names that carry the job prefix while the step runs.
int CreateIndexStep::renameSubclientFiles() {
  const std::string directory = m_job.subclientInfo.subclientDir;
  int lastError = 0;
  listSubclientFiles(directory, lastError);
  if (lastError == -2) return 0;  // the directory cannot be opened: nothing renamed
  m_renamed = true;
  for (const std::string& path : m_sendList) {
    const std::string old = unprefixed(path);
    QX_LOG(0, m_jobId, "  rename '%s' to '%s'", old.c_str(), path.c_str());
    CWuError error = CWuUTFOSAPI::rename(old, path);
    lastError = error.IsError() ? -1 : 0;
    if (lastError != 0) {
      QX_LOG(-1, m_jobId, "Failed to rename file '%s' : %s", old.c_str(), error.AsString().c_str());
      break;
    }
    if (old == m_dirChange) m_dirChange = path;
  }
  return lastError != 0 ? -1 : 0;
}

// Fills the send list with the prefixed names of the subclient directory's
// plain files. `lastError`: 0, -1 after a read error, -2 when the directory
// cannot be opened.
void CreateIndexStep::listSubclientFiles(const std::string& directory, int& lastError) {
  QX_LOG(0, m_jobId, "Opening directory %s", directory.c_str());
  DIR* dir = nullptr;
  CWuError error = CWuUTFOSAPI::opendir(directory, dir);
  if (error.IsError() || dir == nullptr) {
    QX_LOG(-1, m_jobId, "Unable open subclient directory '%s'. Error: %s", directory.c_str(), error.AsString().c_str());
    lastError = -2;
    return;
  }
  struct dirent entry;
  struct dirent* result = nullptr;
  for (;;) {
    error = CWuUTFOSAPI::readdir_r(dir, &entry, &result);
    if (error.IsError() || result == nullptr) break;
    const std::string name = result->d_name;
    if (name == "." || name == ".." || name.find("SRMUXFS") != std::string::npos ||
        name.find(".tmpdir") != std::string::npos)
      continue;
    struct stat st;
    if (stat_utf((directory + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const std::string prefixed = directory + "/" + m_prefix + name;
    QX_LOG(0, m_jobId, "Adding '%s' to the sendFiles list", prefixed.c_str());
    m_sendList.push_back(prefixed);
  }
  lastError = error.IsError() ? -1 : 0;
  QX_LOG(0, m_jobId, "Scanning of '%s' completed with ret value : %s", directory.c_str(),
         error.AsString().c_str());
  closedir_utf(dir);
}

bool CreateIndexStep::restoreNames() {
  if (!m_renamed) return true;
  bool restored = true;
  for (const std::string& path : m_sendList) {
    const std::string old = unprefixed(path);
    if (old.empty() || CWuUTFOSAPI::access(path, F_OK).IsError()) continue;
    QX_LOG(0, m_jobId, "  rename '%s' to '%s'", path.c_str(), old.c_str());
    CWuError error = CWuUTFOSAPI::rename(path, old);
    if (error.IsError()) {
      QX_LOG(-1, m_jobId, "Failed to rename file '%s' : %s", path.c_str(), error.AsString().c_str());
      restored = false;
    }
  }
  m_renamed = false;
  return restored;
}

int CreateIndexStep::buildOptions() {
  const bool blockLevel = blockLevelDatabase();
  m_options.incrImage = isOneOf(m_appType, {61, 124, 135}) ? 1 : m_job.IsUseIncrImageMode() ? 1 : 0;
  m_options.blockLevel = blockLevel ? 1 : 0;
  m_options.ioZeroOrMore = blockLevel ? 0 : m_args.indexOption >= 0 ? 1 : 0;
  m_options.ioAboveZero = blockLevel ? 1 : m_args.indexOption > 0 ? 1 : 0;
  m_options.quitPoller = &m_poller;
  m_options.byte16 = 0;
  m_options.value20 = 240;
  if (m_args.bCatalogBkp) {
    m_options.flags = 2;
    if (m_job.unixCompanion != nullptr && m_job.unixCompanion->GetEndUserErase()) m_options.flags += 128;
  }
  m_options.sendList = m_sendList.empty() ? nullptr : &m_sendList;
  m_options.value56 = 0;
  const bool snapJobKnown = m_args.bSnap2TapeBkp ||
                            (m_job.unixCompanion != nullptr && m_job.unixCompanion->IsSnapDeferredCatalog());
  m_options.snapJobId = snapJobKnown && m_args.snapJID[0] != '\0' ? atol(m_args.snapJID) : 0;

  if (blockLevel && m_appType == 104 &&
      !writeDirChange("/+NOBROWSE+\n/+tblview+\n/+SYMLINK2DIR+\n", "Failed to setup the dirChange File <%s>"))
    return -1;

  MerrowUNIX* companion = m_job.unixCompanion;
  if (m_args.backupType == 1 && m_job.IsUseIncrImageMode() && companion != nullptr &&
      companion->GetNFSIncrSnapDiff() && companion->GetCopyPrevIdxOnFull()) {
    QX_LOG(0, m_jobId, "Calling GenerateNFSExtendedparams");
    m_extended.reset();
    m_extended.setint64(1, 1, m_jobId);
    SMVolSnapInfo snapshots;
    // A failure has marked the job failed already; the index is sent with
    // what the parameters hold.
    m_job.GenerateNFSExtendedparams(m_extended, snapshots, true);
    m_options.extendedParams = &m_extended;
  }
  return 0;
}

bool CreateIndexStep::writeDirChange(const char* lines, const char* failedLog) {
  const SmallFileWrite written = writeSmallFile(m_dirChange, lines, "w");
  if (written.error == 0) return true;
  QX_LOG(-1, m_jobId, "%s '%s' failed: %s", written.opened ? "Writing" : "Opening", m_dirChange.c_str(),
         strerror(written.error));
  QX_LOG(-1, m_jobId, failedLog, m_dirChange.c_str());
  return false;
}

// An incremental-image job hands over an empty directory change: the index
// is rebuilt from the image.
int CreateIndexStep::writeIncrImageDirChange() {
  std::string path = m_job.subclientInfo.subclientDir;
  FXPath::Append(path, "DCEmpty.qxf");
  const SmallFileWrite written = writeSmallFile(path, "Version2\n/\n", "wb");
  if (written.error != 0) {
    if (quitRequested()) QX_LOG(0, m_jobId, "CreateIndex interrupted by Job Manager during createIndex");
    QX_LOG(-1, m_jobId,
           written.opened ? "Error during sendDirChange(fail job), failed to write file [%s]=%d"
                          : "Error during sendDirChange(fail job), failed to open file [%s]=%d",
           path.c_str(), written.error);
    return -1;
  }
  m_dirChange = path;
  return 0;
}

int CreateIndexStep::backupLevel() {
  const int type = m_args.backupType;
  if (type == 1 || !m_args.stubJob || m_args.indexOption == 0) return type;
  ApplicationId application(m_args.hiveMarkId, m_args.appId);
  Subclient* subclient = application.getSubclient();
  bool honour = false;
  if (subclient == nullptr) {
    QX_LOG(-1, m_jobId,
           "Failed to create Subclient object, cannot check if Twinfold SC is set to Honor Archiver Retention");
  } else if (const int error = subclient->isHonorArchiverAgentRetention(honour)) {
    QX_LOG(-1, m_jobId,
           "Could not fetch SC property to check if Twinfold SC set to Honor Archiver Retention, error=[%d]", error);
    honour = false;
  }
  if (!honour) return type;
  QX_LOG(0, m_jobId,
         "Overriding backup type to FULL for Honor Archiver Retention Twinfold Subclient since JM flag set to create "
         "new index");
  return 1;
}

}  // namespace

namespace workers {

std::string indexServer(MerrowBase& job) {
  return job.ShouldUseIdxVQOptionForV1Index() ? job.unixCompanion->idxVQOption : std::string(job.bkArgs.clientHostName);
}

std::string indexServerName(const std::string& server) {
  std::string host, second;
  int number1 = 0, number2 = 0;
  DemangleHostName(server.c_str(), host, second, number1, number2);
  return second;
}

}  // namespace workers

int MerrowBase::doCreateIndex() {
  CreateIndexStep step(*this);
  return step.run();
}

bool MerrowBase::ShouldUseIdxVQOptionForV1Index() {
  if (unixCompanion == nullptr || unixCompanion->idxVQOption.empty()) return false;
  if (!isOneOf(getAppType(), {5, 22, 61, 62, 80, 103, 104, 125, 126, 135})) return false;
  QX_LOG(0, bkArgs.jobId, "Using VQ [%s] for indexing connection", unixCompanion->idxVQOption.c_str());
  return true;
}

CWuError MerrowBase::downloadDirChangeFile() { return CWuError::Success(); }
