// PostgresHelperClass::ChangeDataWalOwnership: the data and WAL directories
// and the configuration file handed to the server's user.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pgaccess/postgres_helper.h"
#include "pgaccess/tool_command.h"
#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/log.h"
#include "qx/postgres.h"

namespace {

const char* const kTag = "PostgresHelperClass::ChangeDataWalOwnership";

// errno when a failed call set it, else EPERM: a failure is never 0.
int failureCode() { return errno != 0 ? errno : EPERM; }

// Holds the folder `path` names, and reads the status of the name itself:
// of the link, when the path ends in one (whose owner decides, as for the
// folder, whether the name is handed over). False (logged) when either
// cannot be had. A link on the path is followed only as far as the account
// that could have put it there could have gone (qx/held_folder.h).
bool holdFolder(const EvDebug& log, const std::string& path, qx::HeldFolder& folder, struct stat& st) {
  qx::HeldFolder parent;
  std::string name;
  int rc = folder.hold(path);
  if (rc == 0) rc = parent.holdParentOf(path, name);
  if (rc == 0) rc = parent.statusOf(name, st);
  if (rc != 0) {
    log.Error(kTag, "Failed to stat file [%s]. Error [%s]", path.c_str(), strerror(-rc));
    return false;
  }
  return true;
}

// Gives the entry `path` names the owner itself, never following a link
// there: a data or WAL directory named through a link has the link handed
// over too. 0 or -errno.
int changeNameOwner(const std::string& path, uid_t uid, gid_t gid) {
  qx::HeldFolder parent;
  std::string name;
  int rc = parent.holdParentOf(path, name);
  if (rc == 0) rc = parent.changeOwner(name, uid, gid);
  return rc;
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

  qx::HeldFolder data, wal;
  struct stat st;
  if (!holdFolder(log, dataDir, data, st)) return EPERM;
  bool withData = true;
  if (st.st_uid == uid && st.st_gid == gid) {
    log.Debug(kTag, "UID and GID for data directorory is same OS User [%s]", osUser.c_str());
    if (!holdFolder(log, walDir, wal, st)) return EPERM;
    if (st.st_uid == uid && st.st_gid == gid) {
      log.Debug(kTag, "UID and GID for WAL directorory is same OS User [%s]", osUser.c_str());
      return 0;
    }
    withData = false;
  } else if (!holdFolder(log, walDir, wal, st)) {
    return EPERM;
  }

  std::vector<std::string> targets = {walDir};
  if (withData) targets.push_back(dataDir);
  if (withConfig) targets.push_back(configFile);
  log.Debug(kTag, "Changing file ownership to [%s:%s] for %s", osUser.c_str(), groupName.c_str(),
            pgtool::commandText(targets).c_str());
  // Each tree is changed beneath its folder held, what every link in it
  // leads to included, each link itself keeping its owner. A link is
  // followed as far as the one rule lets root go: anywhere when only
  // trusted accounts could have put it there; into what the server's user
  // owns when that user could have; nowhere otherwise, and the change then
  // fails naming the link. Another account's files are never handed to the
  // server's user.
  std::string refused;
  int rc = wal.changeOwnerOfTreeFollowing(uid, gid, uid, refused);
  if (withData) {
    std::string dataRefused;
    const int dataRc = data.changeOwnerOfTreeFollowing(uid, gid, uid, dataRefused);
    if (rc == 0) {
      rc = dataRc;
      refused = dataRefused;
    }
  }
  if (withConfig) {
    // The file a link at the name leads to, by the same rule.
    qx::HeldFolder folder;
    std::string name, why;
    int configRc = folder.holdParentFollowing(configFile, name, uid, &why);
    if (configRc == 0) configRc = folder.changeOwner(name, uid, gid);
    if (rc == 0 && configRc != 0) {
      rc = configRc;
      refused = configFile + ": " + (why.empty() ? std::string(strerror(-configRc)) : why);
    }
  }
  // Then the names given, links themselves. After the trees: a link of
  // root's that names a directory is followed as root's; handed over first,
  // it would be followed only into what the server's user owns.
  for (const std::string& path : targets) {
    const int nameRc = changeNameOwner(path, uid, gid);
    if (rc == 0 && nameRc != 0) {
      rc = nameRc;
      refused = path + ": " + strerror(-nameRc);
    }
  }
  if (rc != 0) {
    // Which link was not followed, or which name could not be changed, and
    // why: what a person must change before the server can start.
    log.Error(kTag, "%s", refused.empty() ? strerror(-rc) : refused.c_str());
    log.Error(kTag, "Failed to change ownership for [%s]", dataDir.c_str());
    return -rc;
  }
  log.Debug(kTag, "Changed file ownership to User[%s] group[%s]", osUser.c_str(), groupName.c_str());
  return 0;
}
