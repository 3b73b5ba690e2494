// PostgresHelperClass::ChangeDataWalOwnership: the data and WAL directories
// and the configuration file handed to the server's user.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pgaccess/postgres_helper.h"
#include "pgaccess/tool_command.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/postgres.h"

namespace {

const char* const kTag = "PostgresHelperClass::ChangeDataWalOwnership";

// errno when a failed call set it, else EPERM: a failure is never 0.
int failureCode() { return errno != 0 ? errno : EPERM; }

// Status of a directory; false (logged) when it cannot be read.
bool statusOf(const EvDebug& log, const std::string& path, struct stat& st) {
  CWuError rc = CWuUTFOSAPI::lstat(path, &st);
  if (rc.IsError()) {
    log.Error(kTag, "Failed to stat file [%s]. Error [%s]", path.c_str(), rc.AsString().c_str());
    return false;
  }
  return true;
}

}  // namespace

int PostgresHelperClass::ChangeDataWalOwnership(std::string dataDir, std::string walDir, std::string configFile,
                                                 std::string osUser) {
  EvDebug log;
  if (dataDir.empty() || walDir.empty() || osUser.empty()) {
    log.Error(kTag, "Invalid dataDirectory [%s], walDirectory[%s] or userName osUser [%s]", dataDir.c_str(),
              walDir.c_str(), osUser.c_str());
    return EPERM;
  }
  bool isFile = false;
  const bool withConfig = !configFile.empty() && !FXPath::DoesPathExist(configFile, isFile).IsError() && isFile;
  if (!withConfig)
    log.Debug(kTag, "Config file [%s] does not exist, not changing permission for it.", configFile.c_str());

  errno = 0;
  struct passwd* pw = getpwnam(osUser.c_str());
  if (!pw) {
    const int code = failureCode();
    log.Error(kTag, "Failed to get uid, errno = %d", errno);
    return code;
  }
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  errno = 0;
  struct group* gr = getgrgid(gid);
  if (!gr) {
    const int code = failureCode();
    log.Error(kTag, "Failed to get gid, errno = %d", errno);
    return code;
  }
  const std::string groupName = gr->gr_name;

  struct stat st;
  if (!statusOf(log, dataDir, st)) return EPERM;
  bool withData = true;
  if (st.st_uid == uid && st.st_gid == gid) {
    log.Debug(kTag, "UID and GID for data directorory is same OS User [%s]", osUser.c_str());
    if (!statusOf(log, walDir, st)) return EPERM;
    if (st.st_uid == uid && st.st_gid == gid) {
      log.Debug(kTag, "UID and GID for WAL directorory is same OS User [%s]", osUser.c_str());
      return 0;
    }
    withData = false;
  }

  std::vector<std::string> targets = {walDir};
  if (withData) targets.push_back(dataDir);
  if (withConfig) targets.push_back(configFile);
  const std::string owner = osUser + ":" + groupName;
  log.Debug(kTag, "Changing file ownership to [%s] for %s", owner.c_str(), pgtool::commandText(targets).c_str());
  for (const char* option : {"-h", "-RL"}) {
    std::vector<std::string> argv = {"chown", option, owner, "--"};
    argv.insert(argv.end(), targets.begin(), targets.end());
    std::string output, error;
    errno = 0;
    if (PGCommon::RunProgram(argv, {}, &output, &error) != 0) {
      const int code = failureCode();
      log.Error(kTag, "Failed to change ownership for [%s]: %s", dataDir.c_str(), error.c_str());
      return code;
    }
  }
  log.Debug(kTag, "Changed file ownership to User[%s] group[%s]", osUser.c_str(), groupName.c_str());
  return 0;
}
