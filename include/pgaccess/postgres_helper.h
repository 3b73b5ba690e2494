#pragma once
// PostgresHelperClass: work on a server's directories and files rather than
// on its data. Checks of the WAL archive directory, the list of directories
// holding the cluster's files, the hand-over of the data and WAL
// directories to the server's user, and the recovery configuration of a
// restored data directory (written before the server starts for recovery,
// put back after it started).
//
// Recovery configuration, D the data directory and C the server's
// configuration file:
//   before 12: the recovery lines go into D/recovery.conf (a stale one is
//     deleted first);
//   from 12: they are appended to C after a clean copy of C is kept as C
//     (trimmed) + "_without_recovery_command"; D/recovery.signal is created
//     and the server touches D/recovery.done.qx when recovery has ended.
//     cleanupRecoveryConfigAfterServerStart puts the clean copy back over C
//     and keeps the recovery version as C + ".with_recovery_command_qx".
//   Standby (both standby flags): before 12 the lines standby_mode and
//     trigger_file; from 12 D/standby.signal, and for 12 to 15 the line
//     promote_trigger_file; the trigger file is
//     D/postgresql-repl-<port>.trigger.
// These folders are the server's account's: every file there is read,
// written, copied and removed beneath its folder held (qx/held_folder.h),
// never through a link, and a name that account took first is a failure
// with its cause, never written through.

#include <string>
#include <vector>

#include "qx/error.h"

class EvEvent;
class ExecutePostgre;
class GetPostgresInfo;

class PostgresHelperClass {
 public:
  // Checks that the instance's WAL archive directory (archlogFile) exists
  // and is a directory, when the server has an archive command. 0 when
  // valid, or when the server shows no archive command; -1 when the server
  // cannot be reached or asked, or the directory is missing or a file (the
  // reason recorded with PGLastError). A directory the archive command does
  // not name is only logged.
  static int ValidateWalDirectory(GetPostgresInfo* info);

  // Appends to `dirs` the physical path of the server's data directory,
  // then that of every tablespace location, and sets `dataDir` to the
  // first. `exepg` must be connected. 0; 1 when the data directory or a
  // physical path cannot be had (entries pushed so far stay); -1 when the
  // log or the connection is missing or a query fails.
  static int GetDbDirs(EvEvent* log, ExecutePostgre* exepg, std::vector<std::string>& dirs, std::string& dataDir);

  // Gives the WAL directory, the data directory (unless it already belongs
  // to the user and the user's group) and the configuration file (when it
  // exists) to `osUser` and its primary group, the directories with
  // everything beneath them. Links are followed: what a link in a tree
  // leads to gets the owner (a folder with everything beneath it) while the
  // link inside the tree keeps its own; each name given gets the owner
  // itself, a link there too, after what it leads to. A link is
  // followed only as far as whoever could have put it there could go
  // (qx::HeldFolder's rule): anywhere when only trusted accounts could have,
  // into what `osUser` owns when that user could have, nowhere otherwise,
  // and the change then fails naming the link. Nothing changes when both
  // directories already belong to them. 0 on success; EPERM for an
  // empty argument or a directory that cannot be reached; errno (EPERM when
  // it is not set) for an unknown user or group; the errno of the first
  // change that failed.
  static int ChangeDataWalOwnership(std::string dataDir, std::string walDir, std::string configFile,
                                    std::string osUser);

  // Writes the recovery lines for a server of the instance's version (see
  // above): restore from `walDir`; the standby lines with both standby
  // flags; a recovery target time unless `targetTime` is "" or "0"; from 10
  // the promote action. The files written are given to D's owner.
  // `recoveryFile` and `cleanCopy` receive the names; pass `cleanCopy` to
  // cleanupRecoveryConfigAfterServerStart once the server has started.
  // Called again without cleanup, it starts from the true original: a C
  // that is the clean copy followed by more lines is first put back.
  static CWuError addRecoveryCommandsToServerConfig(const std::string& configFile, const GetPostgresInfo& info,
                                                    const std::string& dataDir, const std::string& walDir,
                                                    const std::string& targetTime, bool standbyA, bool standbyB,
                                                    std::string& recoveryFile, std::string& cleanCopy);

  // Names the recovery file and, from 12, makes the clean copy of C
  // (`cleanCopy` is "" before 12). Fails only when the clean copy cannot
  // be made or C cannot be put back from an earlier clean copy.
  static CWuError initRecoveryConfigFileName(const std::string& dataDir, const std::string& configFile,
                                             const std::string& version, std::string& recoveryFile,
                                             std::string& cleanCopy);

  // D + "/recovery.done", with ".qx" from 12.
  static std::string getRecoveryDoneFileName(const std::string& dataDir, const std::string& version);

  // Puts the clean copy back over C (C is replaced in one step, never
  // missing) and keeps the recovery version beside it; both are given to
  // D's owner. Nothing happens for an empty name; a clean copy that does
  // not exist is only logged. `cleanCopy` is cleared then. A failure to
  // keep the recovery version or to put the clean copy back is returned,
  // with C unchanged and `cleanCopy` kept.
  static CWuError cleanupRecoveryConfigAfterServerStart(const std::string& configFile, const std::string& dataDir,
                                                        std::string& cleanCopy);
};
