// PostGresSnapBackup: the directories to snapshot, and the configuration
// files outside the data directory that the snapshot must take along.

#include <sys/stat.h>

#include <vector>

#include "PostGresSnapBackup.h"
#include "pgaccess/postgres_helper.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/postgres.h"

namespace {

const char* const kTag = "PostGresSnapBackup::FindDataPaths";
constexpr int kNoLocationCode = 1627;

// The server's configuration files, with the name a copy in the data
// directory is given and the message when the server tells no location.
struct ConfigFile {
  const char* parameter;
  const char* name;
  const char* missing;
};
const ConfigFile kConfigFiles[] = {
    {"config_file", "postgresql.conf", "Couldn't obtain postgresql config file location."},
    {"hba_file", "pg_hba.conf", "Couldn't obtain pg_hba config file location."},
    {"ident_file", "pg_ident.conf", "Couldn't obtain pg_ident config file location."},
};

CWuError physicalPathOf(const std::string& path, std::string& physical) {
  bool isLink = false;
  std::vector<std::string> chain;
  CWuError rc = UnixSymbolicLink::getPhysicalPath(path, physical, isLink, chain, true, false);
  if (rc.IsError()) rc.Push(QX_CODE_LOCATION, "Couldn't obtain physical path for path = [%s]", path.c_str());
  return rc;
}

}  // namespace

int PostGresSnapBackup::FindDataPaths() {
  if (m_pJobCtrl != nullptr && m_pJobCtrl->checkQuitFlag()) {
    m_event.Error(kTag, "Quit Flag set. Exiting...");
    return -1;
  }
  std::vector<std::string> dirs;
  std::string dataDir;
  const int rc = PostgresHelperClass::GetDbDirs(&m_event, &m_pgExec, dirs, dataDir);
  if (rc != 0 || dataDir.empty()) {
    m_event.Error(kTag, "PostgresHelperClass::GetDbDirs failed");
    const char* last = PGLastError(nullptr);
    raisePendingCause(last != nullptr ? last : "Failed to get PostgreSQL data directories");
    return rc != 0 ? rc : -1;
  }
  CWuError copied = CheckConfigFiles(dataDir);
  if (copied.IsError()) {
    m_event.Error(kTag, "Failed to check and copy config files. error [%s]", copied.AsString().c_str());
    return -1;
  }
  // Without an instance object there is nowhere to keep the data directory;
  // the job goes on, as it does when the instance refuses it.
  if (m_pInstance == nullptr || m_pInstance->setPgDataDir(dataDir, nullptr) != 0)
    m_event.Error(kTag, "Failed to set the datadir details to HK, setPgDataDir failed.");
  for (const std::string& dir : dirs) {
    m_event.Debug(kTag, "DB DIR : [%s]", dir.c_str());
    m_dataPaths.push_back(dir);
  }
  return 0;
}

CWuError PostGresSnapBackup::CheckConfigFiles(std::string dataDir) {
  const int64_t jobId = EvDebug::getJobId();
  QX_LOG(0, jobId, "Check if config files are in data directory.");
  for (const ConfigFile& file : kConfigFiles) {
    std::string location;
    if (m_pgExec.libpq == nullptr || !m_pgExec.libpq->GetServerParameter(file.parameter, &location) ||
        location.empty())
      return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kNoLocationCode, "%s", file.missing);
    CWuError rc = CheckNCopyConfigFiles(dataDir, location, file.name);
    if (rc.IsError()) return rc.Push(QX_CODE_LOCATION, "Failed to check and copy config files to data directory.");
  }
  return CWuError::Success();
}

CWuError PostGresSnapBackup::CheckNCopyConfigFiles(std::string dataDir, std::string configPath,
                                                   std::string configName) {
  const int64_t jobId = EvDebug::getJobId();
  QX_LOG(0, jobId, "Check if config file [%s] is in data directory[%s] for path [%s].", configName.c_str(),
         dataDir.c_str(), configPath.c_str());
  std::string configDir, physicalDataDir;
  CWuError rc = physicalPathOf(CWuPath::GetParent(configPath), configDir);
  if (!rc.IsError()) rc = physicalPathOf(dataDir, physicalDataDir);
  if (rc.IsError()) return rc;
  QX_LOG(0, jobId, "Config file [%s]: Data directory path:[%s] Config path: [%s]", configName.c_str(),
         physicalDataDir.c_str(), configDir.c_str());
  if (FXPath::IsSamePathAs(configDir, physicalDataDir)) {
    QX_LOG(0, jobId, "Config file path and Data directory path are same.");
    return CWuError::Success();
  }
  rc = FXFile::QXCopyFile(configPath, CWuPath::Append(physicalDataDir, configName + ".qxBackup"), 0);
  if (rc.IsError()) return rc.Push(QX_CODE_LOCATION, "Couldn't copy config file to data directory.");
  struct stat owner;
  rc = CWuUTFOSAPI::lstat(physicalDataDir, &owner);
  if (rc.IsError()) return rc.Push(QX_CODE_LOCATION, "Failed to stat file [%s]", physicalDataDir.c_str());
  // The copy belongs to the server's account, as the rest of its directory.
  if (chown_utf(CWuPath::Append(physicalDataDir, configName + ".qxBackup").c_str(), owner.st_uid, owner.st_gid) != 0)
    QX_LOG(0, jobId, "Config file [%s]: the copy keeps its owner", configName.c_str());
  QX_LOG(0, jobId, "Config file [%s]: Paths are not same, copied config file to data directory.", configName.c_str());
  return CWuError::Success();
}
