// PostgresHelperClass: the recovery configuration of a restored data
// directory, written before the server starts and put back after.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pgaccess/postgres_helper.h"
#include "pgaccess/postgres_info.h"
#include "pgaccess/server_file.h"
#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/log.h"
#include "qx/postgres.h"

namespace {

const char* const kWithoutRecovery = "_without_recovery_command";
const char* const kWithRecovery = ".with_recovery_command_qx";
// The recovery target time is at most this long.
const size_t kMaxTargetTime = 1023;

bool before(const std::string& version, const char* threshold) {
  return PGCommon::PGMajorCompareVersion(version, threshold, ".") < 0;
}

// A value in single quotes of the server's configuration file: a quote
// inside is doubled.
std::string configValue(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// A path as one word of the shell command the server runs, with "%" kept
// from the server's own "%f"/"%p" substitution. Plain paths stay as they are.
std::string commandPath(const std::string& path) {
  std::string word;
  if (!path.empty() && path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                              "_./+,:@=-") == std::string::npos) {
    word = path;
  } else {
    word = "'";
    for (char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    word += "'";
  }
  std::string out;
  for (char c : word) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

// The status of the data directory, whose owner and group the files
// written for the server get: 0 or -errno.
int dataStatus(const std::string& dataDir, struct stat& st) {
  qx::HeldFolder data;
  int rc = data.hold(dataDir);
  if (rc == 0) rc = data.status(st);
  return rc;
}

// dataStatus, false (logged) when it cannot be read.
bool dataOwner(const std::string& dataDir, struct stat& st) {
  const int rc = dataStatus(dataDir, st);
  if (rc == 0) return true;
  QX_LOG(-1, EvDebug::getJobId(), "Unable to read the owner of %s: %s", dataDir.c_str(), strerror(-rc));
  return false;
}

// Mode of a file written for the server that could not be given the
// server's account: the server reads it as one of the others. Its lines
// name folders and times, nothing secret.
const mode_t kReadableByAll = 0644;

// Writes a file for the server through `write`, which makes or changes the
// file with the owner and mode it is given: the data directory's owner and
// group, mode 0600. When that owner cannot be given (the data directory's
// status cannot be read, or the change is refused, as for root on a share
// that maps root to another account) and `unchanged` says the refused write
// left the file as it was, the write is made again as this process's with
// mode 0644, so that the server can still read the file, and `ownerError`
// gives why the owner was not given (else 0). Returns the write's result.
int writeForServer(const std::string& dataDir, const std::function<int(const qx::NewFile&)>& write,
                   const std::function<bool()>& unchanged, int& ownerError) {
  ownerError = 0;
  struct stat owner;
  int rc = dataStatus(dataDir, owner);
  if (rc == 0) {
    rc = write(qx::NewFile::ownedLike(owner, 0600));
    if (rc == 0 || (rc != -EPERM && rc != -EINVAL) || !unchanged()) return rc;
  }
  qx::NewFile plain;
  plain.mode = kReadableByAll;
  const int again = write(plain);
  if (again == 0) ownerError = rc;
  return again;
}

void logOwnerNotGiven(const std::string& path, int error) {
  QX_LOG(-1, EvDebug::getJobId(), "Unable to change ownership on %s", path.c_str());
  QX_LOG(-1, EvDebug::getJobId(), "Error String:%s", strerror(-error));
}

CWuError copyError(const FXCodeLocation& where, int rc, const std::string& from, const std::string& to) {
  return FXErrorUtil::ErrorErrNo(where, -rc, "copy(%s, %s): %s", from.c_str(), to.c_str(), strerror(-rc));
}

// Copies the regular file `from` over `to` with its permission bits and
// the data directory's owner, each name in its folder held and neither
// followed (qx/held_folder.h).
CWuError copyOwned(const std::string& from, const std::string& to, const std::string& dataDir) {
  struct stat owner;
  const bool known = dataOwner(dataDir, owner);
  const int rc = qx::copyHeld(from, to, known ? owner.st_uid : static_cast<uid_t>(-1),
                              known ? owner.st_gid : static_cast<gid_t>(-1));
  if (rc != 0) return copyError(QX_CODE_LOCATION, rc, from, to);
  return CWuError::Success();
}

// Removes the entry `path` names when there is one that is no folder. A
// failure is logged with `failure` and the step goes on.
void removeIfPresent(const std::string& path, const char* failure) {
  qx::HeldFolder folder;
  std::string name;
  struct stat st;
  int rc = folder.holdParentOf(path, name);
  if (rc == 0) rc = folder.statusOf(name, st);
  if (rc == -ENOENT || (rc == 0 && S_ISDIR(st.st_mode))) return;
  if (rc == 0) rc = folder.removeEntry(name);
  if (rc == 0) return;
  QX_LOG(-1, EvDebug::getJobId(), failure, path.c_str());
  QX_LOG(-1, EvDebug::getJobId(), "Error String:%s", strerror(-rc));
}

// Puts an empty file owned like the data directory (as writeForServer
// does) at `name` in it. A server started without it would not recover: a
// failure to make it is the step's.
CWuError createSignalFile(const std::string& dataDir, const char* name) {
  std::string path = dataDir;
  FXPath::Append(path, name);
  qx::HeldFolder data;
  int ownerError = 0;
  int rc = data.hold(dataDir);
  // A failed replacement leaves the name as it was.
  if (rc == 0)
    rc = writeForServer(
        dataDir, [&](const qx::NewFile& file) { return data.replaceFile(name, "", file); }, [] { return true; },
        ownerError);
  if (rc != 0) {
    QX_LOG(-1, EvDebug::getJobId(), "Unable to create %s", path.c_str());
    QX_LOG(-1, EvDebug::getJobId(), "Error String:%s", strerror(-rc));
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "Unable to create %s", path.c_str());
  }
  QX_LOG(1, EvDebug::getJobId(), "Created %s", path.c_str());
  if (ownerError != 0) logOwnerNotGiven(path, ownerError);
  return CWuError::Success();
}

// When `configFile` is the clean copy followed by more lines (recovery lines
// added and never cleaned up), puts the clean copy back over it. Success
// when there is nothing to put back.
CWuError restoreFromCleanCopy(const std::string& configFile, const std::string& cleanCopy) {
  std::string clean, current;
  if (!readServerFile(cleanCopy, clean) || !readServerFile(configFile, current)) return CWuError::Success();
  if (current.size() <= clean.size() || current.compare(0, clean.size(), clean) != 0) return CWuError::Success();
  QX_LOG(1, EvDebug::getJobId(), "%s still holds recovery commands; putting back %s", configFile.c_str(),
         cleanCopy.c_str());
  CWuError rc = FXFile::QXCopyFile(cleanCopy, configFile, 0);
  if (rc.IsError())
    QX_LOG(-1, EvDebug::getJobId(), "QXCopyFile [%s] to [%s] failed.Error [%s]", cleanCopy.c_str(), configFile.c_str(),
           rc.AsString().c_str());
  return rc;
}

// The recovery lines, in the order the server reads them.
std::vector<std::string> recoveryLines(const GetPostgresInfo& info, const std::string& dataDir,
                                       const std::string& walDir, const std::string& targetTime, bool standby,
                                       const std::string& doneFile) {
  const std::string& version = info.postgresVersion;
  std::vector<std::string> lines;
  std::string wal = walDir;
  if (wal.empty() || wal.back() != '/') wal += "/";
  lines.push_back("restore_command = " + configValue("cp " + commandPath(wal) + "%f %p"));
  if (!before(version, "12.0")) {
    lines.push_back("recovery_end_command = " + configValue("touch " + commandPath(doneFile)));
    QX_LOG(1, EvDebug::getJobId(), "end_recovery_commnd=%s", lines.back().c_str());
  }
  // A standby before 12 is asked for by "standby_mode" and promoted by its
  // "trigger_file". Servers 12 and later know neither setting and refuse to
  // start with them in their configuration ("unrecognized configuration
  // parameter"): there the trigger file is "promote_trigger_file" (up to 15;
  // 16 has none) and standby mode is the file standby.signal
  // (addRecoveryCommandsToServerConfig), without which the server would
  // promote at the end of the archive instead of staying a standby.
  if (standby) {
    const std::string trigger = dataDir + "/postgresql-repl-" + info.Port + ".trigger";
    if (before(version, "12.0")) {
      lines.push_back("standby_mode = 'on'");
      lines.push_back("trigger_file = " + configValue(trigger));
    } else if (before(version, "16.0")) {
      lines.push_back("promote_trigger_file = " + configValue(trigger));
    }
  }
  if (!targetTime.empty() && targetTime != "0")
    lines.push_back("recovery_target_time = " + configValue(targetTime.substr(0, kMaxTargetTime)));
  if (!before(version, "10.0")) lines.push_back("recovery_target_action = promote");
  return lines;
}

// Appends the lines to the recovery file, after a line end when the file
// does not end with one, and gives it the data directory's owner (as
// writeForServer does). The file is written only when it is a regular file,
// never through a link.
CWuError appendLines(const std::string& recoveryFile, const std::vector<std::string>& lines,
                     const std::string& dataDir) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  qx::HeldFolder folder;
  std::string name;
  int rc = folder.holdParentOf(recoveryFile, name);
  if (rc != 0) {
    QX_LOG(-1, EvDebug::getJobId(), "Failed to open file %s", recoveryFile.c_str());
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -1, "Failed to open recovery file [%s] to add recovery commands: %s",
                                   recoveryFile.c_str(), strerror(-rc));
  }
  QX_LOG(1, EvDebug::getJobId(), "Writing recovery commands to %s", recoveryFile.c_str());
  for (const auto& line : lines) QX_LOG(1, EvDebug::getJobId(), "%s", line.c_str());
  // What was at the name, to tell a refused write that changed nothing.
  struct stat before;
  const int found = folder.statusOf(name, before);
  const auto unchanged = [&] {
    struct stat now;
    const int still = folder.statusOf(name, now);
    return still == found && (still != 0 || (now.st_dev == before.st_dev && now.st_ino == before.st_ino &&
                                             now.st_size == before.st_size));
  };
  int ownerError = 0;
  rc = writeForServer(
      dataDir, [&](const qx::NewFile& file) { return folder.appendToFile(name, text, file, true); }, unchanged,
      ownerError);
  if (rc != 0) {
    QX_LOG(-1, EvDebug::getJobId(), "Failed to write recovery commands to %s", recoveryFile.c_str());
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -1, "Failed to write recovery commands to [%s]: %s",
                                   recoveryFile.c_str(), strerror(-rc));
  }
  if (ownerError != 0) logOwnerNotGiven(recoveryFile, ownerError);
  return CWuError::Success();
}

}  // namespace

std::string PostgresHelperClass::getRecoveryDoneFileName(const std::string& dataDir, const std::string& version) {
  std::string done = dataDir + "/" + "recovery.done";
  if (!before(version, "12.0")) done += ".qx";
  return done;
}

CWuError PostgresHelperClass::initRecoveryConfigFileName(const std::string& dataDir, const std::string& configFile,
                                                         const std::string& version, std::string& recoveryFile,
                                                         std::string& cleanCopy) {
  if (before(version, "12.0")) {
    recoveryFile = dataDir;
    FXPath::Append(recoveryFile, "recovery.conf");
    QX_LOG(1, EvDebug::getJobId(), "Add recovery commands to %s (for pre-v12)", recoveryFile.c_str());
    removeIfPresent(recoveryFile, "RemoveFile failed file [%s]. Continue anyway...");
    cleanCopy.clear();
    return CWuError::Success();
  }

  recoveryFile = configFile;
  QX_LOG(1, EvDebug::getJobId(), "Append recovery commands to %s (no seperate recovery.conf for v12)",
         configFile.c_str());
  cleanCopy = configFile;
  FXString::Trim(cleanCopy, " \t\r\n");
  cleanCopy += kWithoutRecovery;
  if (!FXPath::DoesPathExist(cleanCopy).IsError()) {
    CWuError rc = restoreFromCleanCopy(configFile, cleanCopy);
    if (rc.IsError()) return rc;
    QX_LOG(1, EvDebug::getJobId(), "Remove outConfigFileWithoutRecoveryCmds<%s>", cleanCopy.c_str());
    removeIfPresent(cleanCopy,
                    "RemoveFile failed for config_file_without_recovery_command file [%s]. Continue anyway...");
  }
  CWuError rc = FXFile::QXCopyFile(configFile, cleanCopy, 0);
  if (rc.IsError()) {
    QX_LOG(-1, EvDebug::getJobId(), "QXCopyFile [%s] to [%s] failed.Error [%s]", configFile.c_str(), cleanCopy.c_str(),
           rc.AsString().c_str());
    return rc;
  }
  QX_LOG(1, EvDebug::getJobId(), "Made backup:%s", cleanCopy.c_str());
  return CWuError::Success();
}

CWuError PostgresHelperClass::addRecoveryCommandsToServerConfig(const std::string& configFile,
                                                                const GetPostgresInfo& info,
                                                                const std::string& dataDir, const std::string& walDir,
                                                                const std::string& targetTime, bool standbyA,
                                                                bool standbyB, std::string& recoveryFile,
                                                                std::string& cleanCopy) {
  const std::string& version = info.postgresVersion;
  CWuError rc = initRecoveryConfigFileName(dataDir, configFile, version, recoveryFile, cleanCopy);
  if (rc.IsError()) {
    QX_LOG(-1, EvDebug::getJobId(), "Recovery config file could not be initialized");
    return rc;
  }
  const std::string doneFile = getRecoveryDoneFileName(dataDir, version);
  removeIfPresent(doneFile, "RemoveFile failed for recovery.done file [%s]. Continue anyway...");

  const bool standby = standbyA && standbyB;
  rc = appendLines(recoveryFile, recoveryLines(info, dataDir, walDir, targetTime, standby, doneFile), dataDir);
  if (rc.IsError()) return rc;
  if (!before(version, "12.0")) {
    rc = createSignalFile(dataDir, "recovery.signal");
    if (!rc.IsError() && standby) rc = createSignalFile(dataDir, "standby.signal");
  }
  return rc;
}

CWuError PostgresHelperClass::cleanupRecoveryConfigAfterServerStart(const std::string& configFile,
                                                                    const std::string& dataDir,
                                                                    std::string& cleanCopy) {
  if (cleanCopy.empty()) return CWuError::Success();
  CWuError exists = FXPath::DoesPathExist(cleanCopy);
  if (exists.IsError()) {
    QX_LOG(-1, EvDebug::getJobId(), "%s does not exist? <%s>", cleanCopy.c_str(), exists.AsString().c_str());
    cleanCopy.clear();
    return CWuError::Success();
  }
  // The recovery version is kept by a copy, so the configuration file is
  // never missing; the clean copy then replaces it in one rename.
  const std::string withRecovery = configFile + kWithRecovery;
  CWuError rc = copyOwned(configFile, withRecovery, dataDir);
  if (rc.IsError()) {
    QX_LOG(-1, EvDebug::getJobId(), "QXCopyFile [%s] to [%s] failed.Error [%s]", configFile.c_str(),
           withRecovery.c_str(), rc.AsString().c_str());
    return rc;
  }
  QX_LOG(1, EvDebug::getJobId(), "Copy %s back to %s", cleanCopy.c_str(), configFile.c_str());
  rc = copyOwned(cleanCopy, configFile, dataDir);
  if (rc.IsError()) {
    QX_LOG(-1, EvDebug::getJobId(), "QXCopyFile [%s] to [%s] failed.Error [%s]", cleanCopy.c_str(), configFile.c_str(),
           rc.AsString().c_str());
    return rc;
  }
  cleanCopy.clear();
  return CWuError::Success();
}
