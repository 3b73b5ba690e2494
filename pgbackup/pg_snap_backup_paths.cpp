// PostGresSnapBackup: the directories to snapshot, and the configuration
// files outside the data directory that the snapshot must take along.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "PostGresSnapBackup.h"
#include "pgaccess/postgres_helper.h"
#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/log.h"
#include "qx/name_trust.h"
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
  // The server's account may put links on the way: followed only as far as
  // that account could go (qx/held_folder.h).
  if (const int rc = qx::heldPhysicalPath(path, physical))
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "Couldn't obtain physical path for path = [%s]", path.c_str());
  return CWuError::Success();
}

// Holds the data directory `dataDir` in `data` and gives its status in
// `owner`: the owner and group its copies get as they are made. On failure
// the error has "Failed to stat file [%s]" pushed.
CWuError holdDataDirectory(const std::string& dataDir, qx::HeldFolder& data, struct stat& owner) {
  int rc = data.hold(dataDir);
  if (rc == 0) rc = data.status(owner);
  if (rc == 0) return CWuError::Success();
  CWuError error = FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "%s", strerror(-rc));
  return error.Push(QX_CODE_LOCATION, "Failed to stat file [%s]", dataDir.c_str());
}

// Copies the configuration file `name` of the folder `configDir` into the
// data directory held in `data` (of status `owner`, at `dataDir`) as
// `copyName`, with its permission bits and the data directory's owner. The
// source folder is held and neither name followed (qx/held_folder.h). The
// copy is the data directory owner's, so a file that account may not read
// itself is not copied (EACCES): every folder on the way must be searchable
// by it and the file readable, access lists included (qx/name_trust.h).
CWuError copyIntoDataDirectory(const std::string& configDir, const std::string& name, qx::HeldFolder& data,
                               const struct stat& owner, const std::string& dataDir, const std::string& copyName) {
  const std::string from = CWuPath::Append(configDir, name);
  qx::HeldFolder source;
  int rc = source.hold(configDir);
  const int in = rc == 0 ? source.openForReading(name) : rc;
  if (in < 0)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -in, "Cannot read [%s]: %s", from.c_str(), strerror(-in));
  struct stat file;
  rc = fstat(in, &file) == 0 ? 0 : -errno;
  CWuError error;
  std::string why;
  if (rc == 0 && qx::userMayRead(owner.st_uid, from, &file, why) != 0) {
    rc = -EACCES;
    error = FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EACCES,
                                    "[%s] is not readable by the data directory's owner %u: %s", from.c_str(),
                                    static_cast<unsigned>(owner.st_uid), why.c_str());
  } else if (rc == 0) {
    std::string why;  // of a copy refused for what it would hold
    rc = data.copyInto(in, copyName, qx::NewFile::ownedLike(owner, file.st_mode & 07777), -1, &why);
    if (!why.empty())
      error = FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "copy(%s, %s): %s: it %s", from.c_str(),
                                      CWuPath::Append(dataDir, copyName).c_str(), strerror(-rc), why.c_str());
  }
  close(in);
  if (rc != 0 && !error.IsError())
    error = FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "copy(%s, %s): %s", from.c_str(),
                                    CWuPath::Append(dataDir, copyName).c_str(), strerror(-rc));
  return error;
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
  // The copy belongs to the server's account, as the rest of its directory:
  // the owner is learned first and given as the copy is made.
  qx::HeldFolder data;
  struct stat owner;
  rc = holdDataDirectory(physicalDataDir, data, owner);
  if (rc.IsError()) return rc;
  rc = copyIntoDataDirectory(configDir, CWuPath::GetBaseName(configPath), data, owner, physicalDataDir,
                             configName + ".qxBackup");
  if (rc.IsError()) return rc.Push(QX_CODE_LOCATION, "Couldn't copy config file to data directory.");
  QX_LOG(0, jobId, "Config file [%s]: Paths are not same, copied config file to data directory.", configName.c_str());
  return CWuError::Success();
}
