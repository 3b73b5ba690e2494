// GetPostgresInfo: the server's data directory (by SQL or through the
// subclient's GUID file), its owner, and the server's standby status.

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "pgaccess/execute_postgre.h"
#include "pgaccess/postgres_info.h"
#include "qx/config.h"
#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/log.h"
#include "qx/marker.h"
#include "qx/postgres.h"

namespace {

const char* const kDataDirTag = "GetPostgresInfo::GetDataDirectory";
const char* const kGuidTag = "GetPostgresInfo::getGUIDLocation";
const char* const kOwnerTag = "GetPostgresInfo::GetPostgresOSUserName";
const char* const kStandbyTag = "GetPostgresInfo::GetStandByServerStatus";
const char* const kRestoreGuidPrefix = "/tmp/pg_restore_DATA_DIR_";

// Opens a connection with the instance's connection values.
int connect(const GetPostgresInfo& info, ExecutePostgre& exepg) {
  return exepg.init(info.datafilePath, info.binaryPath, info.saUser, info.decryptedPassword, info.configFile,
                    info.HostAddr, info.Port);
}

}  // namespace

int GetPostgresInfo::GetDataDirectory(std::string& out) {
  EvDebug log;
  static const char* const command = "SHOW DATA_DIRECTORY";
  ExecutePostgre exepg;
  std::vector<std::string> column;
  if (connect(*this, exepg) != 0 || exepg.postgre_Query(command) != 0) {
    log.Error(kDataDirTag, "exepg.postgre_exe  failed");
    return -1;
  }
  out.clear();
  exepg.getCol(0, column);
  if (column.size() < 2) {
    log.Error(kDataDirTag, "exepg.postgre_exe  failed");
    return -1;
  }
  out = column[1];
  log.DebugLvl(kDataDirTag, 1, "Command =%s dataDir = %s", command, out.c_str());
  return 0;
}

int GetPostgresInfo::GetStandByServerStatus(bool& standby) {
  EvDebug log;
  static const char* const command = "SELECT pg_is_in_recovery();";
  standby = false;
  ExecutePostgre exepg;
  if (connect(*this, exepg) != 0 || exepg.postgre_Query(command) != 0) {
    log.Error(kStandbyTag, "exepg.postgre_exe  failed");
    return -1;
  }
  std::vector<std::string> column;
  exepg.getCol(0, column);
  if (column.size() < 2) {
    log.Error(kStandbyTag, "Failed to get query [%s] output", command);
    return -1;
  }
  log.DebugLvl(kStandbyTag, 1, "Command =%s Standby status = %s", command, column[1].c_str());
  standby = column[1] == "t";
  log.DebugLvl(kStandbyTag, 1, "Postgres Server in read only mode status returned [%s]", standby ? "TRUE" : "FALSE");
  return 0;
}

int GetPostgresInfo::getGUIDLocation(std::string& out, ApplicationId* appId) {
  EvDebug log;
  Subclient* subclient = appId ? appId->getSubclient(nullptr) : nullptr;
  if (!subclient) {
    log.Error(kGuidTag, "Failed to get subclient");
    return 1;
  }
  std::string guid;
  subclient->getGUIDStr(guid, nullptr);
  log.DebugLvl(kGuidTag, 1, "GUID Received is [%s]", guid.c_str());
  out.clear();
  // Without a GUID the candidates would name the archive directory itself
  // and a bare prefix: no file of this subclient.
  if (guid.empty()) {
    log.Error(kGuidTag, "Failed to get GUID file in location [%s]", archlogFile.c_str());
    return 1;
  }
  std::string first = archlogFile + "/" + guid;
  if (!FXPath::DoesPathExist(first).IsError()) {
    out = first;
  } else {
    std::string second = kRestoreGuidPrefix + guid;
    log.DebugLvl(kGuidTag, 1, "Could not get GUID file in [%s]. Checking in [%s]", second.c_str(), second.c_str());
    // Anyone can make a name in /tmp: only a file of root or of this
    // process's user, and no link, is taken as the subclient's.
    if (!qx::markerPresent(second)) {
      log.Error(kGuidTag, "Failed to get GUID file in location [%s]", second.c_str());
      return 1;
    }
    out = second;
  }
  log.DebugLvl(kGuidTag, 1, "Guid file location [%s]", out.c_str());
  return 0;
}

int GetPostgresInfo::GetDataDirectory(std::string& out, ApplicationId appId) {
  EvDebug log;
  std::string location;
  int rc = getGUIDLocation(location, &appId);
  if (rc != 0) {
    log.Error(kDataDirTag, "Failed to get GUID location");
    return rc;
  }
  // Read beneath its folder held and only as a regular file: a link or a
  // pipe put at the name in the archive directory is refused.
  qx::HeldFolder folder;
  std::string name, text;
  int read = folder.holdParentOf(location, name);
  if (read == 0) read = folder.readFile(name, text);
  if (read != 0) {
    log.Error(kDataDirTag, "fopen failed on [%s]. errno:%d", location.c_str(), -read);
    return -1;
  }
  if (text.empty()) return 0;
  FILE* file = fmemopen(&text[0], text.size(), "r");
  if (!file) {
    log.Error(kDataDirTag, "fopen failed on [%s]. errno:%d", location.c_str(), errno);
    return -1;
  }
  PGCommon::ReadTokenFromFile(file, "data_directory", &out);
  fclose(file);
  return 0;
}

// Owner of dataDir. With uidWhenNoUser, an owner without a user entry gives
// its uid as text (success); otherwise that is a failure.
int GetPostgresInfo::ownerOf(const std::string& dataDir, std::string& out, bool uidWhenNoUser, const char* tag) {
  EvDebug log;
  // The folder as qx::HeldFolder reaches it: a link another account put on
  // the way leads no further than that account's own folders.
  qx::HeldFolder folder;
  struct stat st;
  int rc = folder.hold(dataDir);
  if (rc == 0) rc = folder.status(st);
  if (rc != 0) {
    log.Error(tag, "Failed to stat on directory [%s]", dataDir.c_str());
    return -1;
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int err = getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found);
  if (found) {
    out = found->pw_name;
    log.DebugLvl(tag, 1, "User name = [%s] for directory [%s]", out.c_str(), dataDir.c_str());
    return 0;
  }
  if (uidWhenNoUser) {
    QX_LOG(-1, EvDebug::getJobId(), "Failed to get user name from stat buffer for Data directory [%s] errno = [%d]",
           dataDir.c_str(), err);
    QX_LOG(0, EvDebug::getJobId(), "Will keep using the uid itslef - and not the username");
    out = std::to_string(static_cast<int>(st.st_uid));
    return 0;
  }
  log.Error(tag, "Failed to get user name from stat buffer for Data directory [%s] errno = [%d]", dataDir.c_str(),
            err);
  return -1;
}

int GetPostgresInfo::GetPostgresOSUserName(std::string& out) {
  EvDebug log;
  std::string dataDir;
  int rc = GetDataDirectory(dataDir);
  if (rc != 0) {
    log.Error(kOwnerTag, "Could not connect to Postgres DB to get Data directory");
    return rc;
  }
  log.DebugLvl(kOwnerTag, 1, "Got data directory = [%s]", dataDir.c_str());
  return ownerOf(dataDir, out, true, kOwnerTag);
}

int GetPostgresInfo::GetPostgresOSUserName(std::string& out, std::string dataDir) {
  EvDebug log;
  log.DebugLvl(kOwnerTag, 1, "Data directory = [%s]", dataDir.c_str());
  return ownerOf(dataDir, out, false, kOwnerTag);
}

int GetPostgresInfo::GetPostgresOSUserName(std::string& out, ApplicationId appId) {
  EvDebug log;
  std::string dataDir;
  if (GetDataDirectory(dataDir) != 0) {
    log.Error(kOwnerTag, "Could not connect to Postgres DB");
    dataDir.clear();
    if (GetDataDirectory(dataDir, appId) != 0 || dataDir.empty()) {
      log.Error(kOwnerTag, "Could not get data directory");
      return -1;
    }
    log.DebugLvl(kOwnerTag, 1, "Got data directory = [%s] using PG_LOG_RESTORE_DIR_FILE", dataDir.c_str());
  }
  log.DebugLvl(kOwnerTag, 1, "Got data directory = [%s]", dataDir.c_str());
  return ownerOf(dataDir, out, false, kOwnerTag);
}
