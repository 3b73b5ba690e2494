// PostGresMerrowBase: the set-up every PostgreSQL process runs (subclient,
// indexing, base initialisation, instance), and the server checks it uses.

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "PostGresMerrowBase.h"
#include "pgaccess/execute_postgre.h"
#include "qx/files.h"
#include "qx/installation.h"
#include "qx/jobmgr.h"
#include "qx/marker.h"
#include "qx/name_trust.h"
#include "qx/postgres.h"
#include "qx/trusted_program.h"

namespace {

// While this file exists the set-up waits before it reads the subclient.
const char* const kSleepMarker = "/tmp/pgBackupSleep.txt";

const char* const kInterruptedFullText =
    "Previous FULL backup job was interrupted, LOG ONLY backup cannot be run. Please run a FULL backup";

// Records a PostgreSQL failure for the job manager.
void recordFailure(const char* text, int code) {
  PGLastError(text);
  SetPGLastErrCode(code);
}

const char* yesNo(bool value, const char* yes, const char* no) { return value ? yes : no; }

}  // namespace

int PostGresMerrowBase::connectToServer(ExecutePostgre& exepg) const {
  return exepg.init(m_pgInfo.datafilePath, m_pgInfo.binaryPath, m_pgInfo.saUser, m_pgInfo.decryptedPassword,
                    m_pgInfo.configFile, m_pgInfo.HostAddr, m_pgInfo.Port);
}

void PostGresMerrowBase::raiseLastPostgresError() {
  const char* text = PGLastError(nullptr);
  if (text == nullptr || jobObject == nullptr) return;
  *jobObject << text;
  jobObject->setPendingCause(kPostgresFailureCause, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
}

int PostGresMerrowBase::Initialize(initArgs_t* args, initRet_t* ret) {
  const int result = initializeSteps(args, ret);
  raiseLastPostgresError();
  return result;
}

int PostGresMerrowBase::initializeSteps(initArgs_t* args, initRet_t* ret) {
  static const char* const tag = "PostGresMerrowBase::Initialize";
  m_event.Debug(tag, "FSflag:%s,logBackup:%s", yesNo(m_bFSSubclient, "TRUE", "FALSE"),
                yesNo(m_bLogBackup, "TRUE", "FALSE"));
  if (m_bFSSubclient && m_bLogBackup && args != nullptr) {
    args->dataType = 4;
    m_event.Debug(tag, "setting dataType to QXA_DATATYPE_LOGS");
  }
  // The workers write the log archive files too: they are told the job is
  // log-only, as the parent was.
  if (m_bFSSubclient && m_bLogBackup && isChild == 0 &&
      std::find(workerSwitches.begin(), workerSwitches.end(), kLogOnlySwitch) == workerSwitches.end())
    workerSwitches.push_back(kLogOnlySwitch);

  ApplicationId app(bkArgs.hiveMarkId, bkArgs.appId);
  int rc = identifySubclient(app);
  if (rc != 0) return rc;
  if (m_bFSSubclient && m_bLogBackup && isChild == 0 && (rc = checkLogOnlyFullMark(app)) != 0) return rc;

  if (shouldUseIndexingV2(bkArgs.hiveMarkId, bkArgs.appId, m_bUseIndexingV2) != 0) {
    m_event.Error(tag, "shouldUseIndexingV2 module failed");
    recordFailure("shouldUseIndexingV2 module failed", 2);
    return -1;
  }
  m_event.Debug(tag, "useIndexingV2 [%s]", yesNo(m_bUseIndexingV2, "true", "false"));

  if ((rc = MerrowBase::Initialize(args, ret)) != 0) {
    m_event.Error(tag, "merrowBase::initialize failed");
    return rc;
  }
  if ((rc = PostGresInitialize()) != 0) {
    m_event.Error(tag, "PostGresInitialize failed");
    return rc;
  }

  delete m_pBkpTask;
  m_pBkpTask = new EvBkpTask(bkArgs.jobId, 0, nullptr);

  if (!m_bFSSubclient) {
    m_bDefaultSubclient = false;
    Subclient* subclient = app.getSubclient(nullptr);
    const int asked = subclient != nullptr ? subclient->isDefaultSubclient(m_bDefaultSubclient, nullptr) : -1;
    m_event.Debug(tag, "subclient->isDefaultSubclient(bDefaultSubc) = %d", asked);
    m_event.Debug(tag, "%s", m_bDefaultSubclient ? "Default subclient" : "Non-default subclient");
  }

  // A worker (its command line named the parent) needs nothing more.
  if (isChild != 0) return 0;
  m_event.Debug(tag, "FSflag :%s", yesNo(m_bFSSubclient, "true", "flase"));
  if (!m_bFSSubclient) return 0;

  return fileSystemSetUp();
}

int PostGresMerrowBase::identifySubclient(ApplicationId& app) {
  static const char* const tag = "PostGresMerrowBase::Initialize";
  if (app.getInstance(nullptr) == nullptr) {
    m_event.Error(tag, "Failed to get Instance object. ApplicationId::getInstance() failed");
    return -1;
  }
  Subclient* subclient = app.getSubclient(nullptr);
  if (subclient == nullptr) {
    m_event.Error(tag, "Failed to getSubclient with AppId. LastError =[%d] Error = [%s]", app.getLastError(),
                  app.getErrorString());
    return -1;
  }
  std::string guid;
  if (subclient->getGUIDStr(guid, nullptr) != 0) {
    m_event.Error(tag, "subclient :: getGUIDStr() failed");
    return -1;
  }
  m_event.Debug(tag, " Subclient GUID = [%s]", guid.c_str());
  m_subclientGUID = guid;
  return 0;
}

// A log-only backup after a data backup of a snapshot or block-level
// subclient whose log backup has not run yet (its last log number carries
// the "~" mark) becomes a full log backup.
int PostGresMerrowBase::checkLogOnlyFullMark(ApplicationId& app) {
  static const char* const tag = "PostGresMerrowBase::Initialize";
  PostgreSQLInstance* instance = dynamic_cast<PostgreSQLInstance*>(app.getInstance(nullptr));
  std::string last;
  if (instance == nullptr || instance->getLastBackupLogNumber(last, nullptr) != 0 || last.compare(0, 1, "~") != 0)
    return 0;
  Subclient* subclient = app.getSubclient(nullptr);
  bool blockLevel = false, snapshots = false;
  const int rc = subclient->getUseBlockLevelBackup(blockLevel, nullptr);
  if (rc != 0) {
    m_event.Error(tag, "Could not get subclient property getUseBlockLevelBackup. Error code [%d]", rc);
    recordFailure("Could not get subclient property getUseBlockLevelBackup.", 2);
    return rc;
  }
  const int snapRc = subclient->getEnableSnapBackups(snapshots, nullptr);
  if (snapRc != 0) {
    m_event.Error(tag, "Could not get subclient property getEnableSnapBackups. Error code [%d]", snapRc);
    recordFailure("Could not get subclient property getEnableSnapBackups.", 2);
    return -1;
  }
  if (bkArgs.backupType != 1 && (blockLevel || snapshots)) {
    bkArgs.backupType = 1;
    m_event.Debug(tag, "For Log job of Snap or Block level, ~ was found in lastLogNumber. Marking backup type as FULL.");
  }
  return 0;
}

int PostGresMerrowBase::PostGresInitialize() {
  static const char* const tag = "PostGresMerrowBase::PostGresInitialize";
  m_bBackupFromStandby = false;
  m_bStandbyBackupEnabled = false;
  m_event.Debug(tag, "HivemarkID %d, AppId %d", static_cast<int>(bkArgs.hiveMarkId), static_cast<int>(bkArgs.appId));
  ApplicationId app(bkArgs.hiveMarkId, bkArgs.appId);
  Subclient* subclient = app.getSubclient(nullptr);
  if (subclient == nullptr) {
    m_event.Error(tag, "getSubclient failed [%d - %s]", app.getLastError(), app.getErrorString());
    return 1;
  }
  qx::holdWhileMarkerPresent(kSleepMarker, 2);

  uint64_t subclientId = 0;
  subclient->getSubclientId(subclientId, nullptr);
  std::unique_ptr<PostgreSQLSubclient> pgSubclient(new PostgreSQLSubclient(static_cast<int64_t>(subclientId)));
  bool fileSystem = false;
  if (pgSubclient->isFSSubclient(fileSystem, nullptr) != 0) {
    // A subclient of unknown kind would be backed up the wrong way.
    m_event.Error(tag, "Could not read whether subclient %llu is a file-system subclient",
                  static_cast<unsigned long long>(subclientId));
    return 1;
  }
  m_bFSSubclient = fileSystem;
  PostgreSQLInstance* instance = dynamic_cast<PostgreSQLInstance*>(app.getInstance(nullptr));
  if (instance == nullptr) {
    m_event.Error(tag, "ApplicationId::getInstance failed");
    return 1;
  }
  if (instance->isStandbyBackupEnabled(m_bStandbyBackupEnabled, nullptr) != 0) {
    m_event.Error(tag, "Error in getting standby enabled instance property.");
    return -1;
  }

  if (m_bFSSubclient && m_bStandbyBackupEnabled) {
    // Backup from a standby server: the roles, and the instance on this host.
    const int rc = standbySetUp(app);
    if (rc != 0) return rc;
  } else if (m_pgInfo.Init(app) != 0) {
    m_event.Error(tag, "Unable to get postgres info");
    m_event.Error(tag, "getPostGresInfo failed");
    return 1;
  }
  // The programs this process starts (server tools, workers) would load
  // their libraries from the instance's library folder, as root: a folder
  // another account could have put or filled is not used, and they take
  // the system's libraries.
  // Judged once per job, by the parent: a worker runs with the environment
  // the parent gave it, the folder in it only when the parent found it
  // trusted.
  std::string why;
  if (isChild != 0 || m_pgInfo.datafilePath.empty()) {
    // Nothing to judge.
  } else if (libraryFolderIsTrusted(m_pgInfo.datafilePath, why)) {
    PGCommon::SetEnv("LD_LIBRARY_PATH", m_pgInfo.datafilePath.c_str());
  } else {
    m_event.Error(tag, "%s is not used for libraries: %s", m_pgInfo.datafilePath.c_str(), why.c_str());
  }

  if (m_bFSSubclient && m_bLogBackup && m_pgInfo.LastLogNumber.compare(0, 1, "~") == 0) {
    if (bkArgs.backupType != 1) {
      m_event.Error(tag, "%s", kInterruptedFullText);
      recordFailure(kInterruptedFullText, 3);
      return 1;
    }
    m_pgInfo.LastLogNumber.erase(0, 1);
  }

  bool collectMetadata = false;
  pgSubclient->getPostGresCollectMetadataFlag(collectMetadata, nullptr);
  m_bSkipTableMetadata = !collectMetadata;
  pgSubclient.reset();

  if (GetSubclientDirAndFiles(bkArgs.hiveMarkId, bkArgs.appId, &m_pgFiles, bkArgs.backupType, nullptr) == -1) {
    m_event.Error(tag, "failed to GetSubclientDirAndFiles");
    return 1;
  }
  m_event.Debug(tag, "Jobresultsdir %s", m_pgFiles.subclientDir);
  snprintf(m_baseHomeDir, sizeof m_baseHomeDir, "%s", QXPI_PlatformBase::getBaseHomeDirectory());
  return 0;
}

namespace {

// Who besides the trusted accounts could change `what` at `name` in the
// folder open on `folder` (qx/name_trust.h: the one rule), of status `st`
// (where a link at the name leads, when `follow`); "" when no one.
std::string whoMayChange(const char* what, int folder, const char* name, const std::string& path,
                         const struct stat& st, bool follow = false) {
  const int fd = openat_utf(folder, name, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW), path.c_str());
  if (fd < 0) return path + ": " + strerror(errno);
  struct stat now;
  std::string why;
  if (fstat(fd, &now) != 0)
    why = path + ": " + strerror(errno);
  else if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    why = path + " was replaced while it was looked at";
  else
    why = qx::whoCouldChange(what, path, fd, now);
  close(fd);
  return why;
}

// Which folders in a folder of its path the loader looks for libraries in
// too: "glibc-hwcaps" and each level folder in it, and the older
// hardware-capability folders, nested at most three deep ("tls/haswell/
// x86_64"). Nothing else in the folder is read by the loader: its other
// subfolders are not judged.
enum class LoaderReads { kFolder, kLevels, kLevel, kCapability };
constexpr int kMostCapabilityDepth = 3;

bool capabilityFolder(const std::string& name) {
  const char* platform = reinterpret_cast<const char*>(getauxval(AT_PLATFORM));
  if (platform != nullptr && name == platform) return true;
  for (const char* known : {"tls", "haswell", "xeon_phi", "x86_64", "avx512_1"})
    if (name == known) return true;
  return false;
}

// Whether the loader reads the folder `name` found in a folder it reads as
// `kind` (`depth` capability folders deep); what it reads it as then.
bool loaderReadsFolder(LoaderReads kind, int depth, const std::string& name, LoaderReads& as) {
  switch (kind) {
    case LoaderReads::kFolder:
      as = name == "glibc-hwcaps" ? LoaderReads::kLevels : LoaderReads::kCapability;
      return name == "glibc-hwcaps" || capabilityFolder(name);
    case LoaderReads::kLevels:
      as = LoaderReads::kLevel;
      return true;
    case LoaderReads::kLevel:
      return false;
    case LoaderReads::kCapability:
      as = LoaderReads::kCapability;
      return depth < kMostCapabilityDepth && capabilityFolder(name);
  }
  return false;
}

// Judges the link at `item` where it leads, as a program is (every name on
// the way put there by trusted accounts alone; qx::checkProgramPath), a
// link to a folder as a folder. 1 when it leads to a folder (its status in
// `target`), 0 to a file or to nothing at all (a name missing in folders
// only trusted accounts may write), -1 with `why` otherwise: any error of
// the judgment refuses.
int judgeLink(const std::string& item, struct stat& target, std::string& why) {
  const int rc = qx::checkProgramPath(item, why);
  if (rc == 0) return 0;
  if (rc == -EPERM) return -1;
  const int led = stat(item.c_str(), &target) == 0 ? 0 : errno;
  if (rc == -EACCES && led == 0 && S_ISDIR(target.st_mode)) {
    const int folder = qx::checkFolderPath(item, why);
    if (folder != 0) {
      if (why.empty()) why = item + ": " + strerror(-folder);
      return -1;
    }
    why = whoMayChange("the folder", AT_FDCWD, item.c_str(), item, target, true);
    return why.empty() ? 1 : -1;
  }
  // Leading to nothing the loader could open, and the system agrees.
  if (rc == -ENOENT && led == ENOENT) {
    why.clear();
    return 0;
  }
  why = "the link " + item + " cannot be judged: " + (why.empty() ? std::string(strerror(-rc)) : why);
  return -1;
}

// Whether what the loader reads in the folder at `path` (a folder only
// trusted accounts could have put there), read as `kind`, is as trusted as
// a program: every entry a trusted account's and written by no one else,
// every link judged where it leads, and the same for what the loader reads
// in the folders it reads there. False with `why` naming the first entry
// that is not.
bool libraryEntriesTrusted(const std::string& path, LoaderReads kind, int depth, std::string& why) {
  DIR* dir = opendir_utf(path.c_str());
  if (dir == nullptr) {
    why = path + ": " + strerror(errno);
    return false;
  }
  bool trusted = true;
  while (trusted) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        why = path + ": " + strerror(errno);
        trusted = false;
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string item = path + "/" + name;
    struct stat st;
    bool folder = false;
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      why = item + ": " + strerror(errno);
      trusted = false;
    } else if (S_ISLNK(st.st_mode)) {
      const int led = judgeLink(item, st, why);
      trusted = led >= 0;
      folder = led == 1;
    } else {
      why = whoMayChange(S_ISDIR(st.st_mode) ? "the folder" : "the file", dirfd(dir), name.c_str(), item, st);
      trusted = why.empty();
      folder = S_ISDIR(st.st_mode);
    }
    LoaderReads as;
    if (trusted && folder && loaderReadsFolder(kind, depth, name, as))
      trusted = libraryEntriesTrusted(item, as, kind == LoaderReads::kCapability ? depth + 1 : 1, why);
  }
  closedir(dir);
  return trusted;
}

}  // namespace

bool PostGresMerrowBase::libraryFolderIsTrusted(const std::string& folder, std::string& why) {
  if (folder.empty()) {
    why = "no library folder is configured";
    return false;
  }
  const int rc = qx::checkFolderPath(folder, why);
  if (rc != 0) {
    if (rc != -EPERM && why.empty()) why = strerror(-rc);
    return false;
  }
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    why = strerror(errno);
    return false;
  }
  why = whoMayChange("the folder", AT_FDCWD, folder.c_str(), folder, st, true);
  if (!why.empty()) return false;
  // The loader takes any file of the folder (and of the folders it looks
  // in there: its hardware-capability folders) that a program asks for.
  return libraryEntriesTrusted(folder, LoaderReads::kFolder, 0, why);
}

bool PostGresMerrowBase::walLevelServesHotStandby(const std::string& level) {
  // "logical" writes all that "replica" writes and more.
  for (const char* serving : {"hot_standby", "replica", "logical"})
    if (strcasecmp(level.c_str(), serving) == 0) return true;
  return false;
}

int PostGresMerrowBase::GetWalLevel(std::string& level) {
  static const char* const tag = "PostGresMerrowBase::GetWalLevel";
  static const char* const query = "SHOW WAL_LEVEL;";
  ExecutePostgre exepg;
  if (connectToServer(exepg) != 0) {
    m_event.Error(tag, "ExecutePostgre.init failed.");
    return -1;
  }
  if (exepg.postgre_Query(query) == -1) {
    m_event.Error(tag, "Exepg.postgre_exe  failed.");
    return -1;
  }
  std::vector<std::string> column;
  exepg.getCol(0, column);
  if (column.size() < 2) {
    m_event.Error(tag, "Failed to get output for query [%s].", query);
    return -1;
  }
  level = column[1];
  m_event.Debug(tag, "Wal_level = %s for Postgres Server.", level.c_str());
  return 0;
}

int PostGresMerrowBase::CheckWalLevelIsHotStandby(bool& hotStandby) {
  hotStandby = false;
  std::string level;
  const int rc = GetWalLevel(level);
  if (rc == 0) hotStandby = walLevelServesHotStandby(level);
  m_event.Debug("PostGresMerrowBase::CheckWalLevelIsHotStandby", "Postgres Server %s hot_standby mode",
                hotStandby ? "is in" : "is NOT in");
  return rc;
}

int PostGresMerrowBase::PostGresInitializeMaster() {
  static const char* const tag = "PostGresMerrowBase::PostGresInitializeMaster";
  QXPI_HiveClient installation;
  const char* host = installation.invalidQXPlatform() ? nullptr : installation.getHelmsteaderHostName();
  if (host == nullptr || *host == '\0') {
    m_event.Error(tag, "Failed to get Helmsteader name.");
    return -1;
  }
  m_event.Debug(tag, "Initializing Job Control object as NONCONTROLMONITOR ...");
  if (jobControl != nullptr &&
      !jobControl->Init(static_cast<uint64_t>(bkArgs.jobId), host, 7, 4, false, false, nullptr, nullptr, 0)) {
    m_event.Error(tag, "Failed to initilize PostgresStandbyBackup");
    return -1;
  }
  return 0;
}
