#pragma once
// The forms of the PostgreSQL backup interfaces (qx/pgbackup.h) that a
// master's host runs for a backup taken on its standby: backup mode alone,
// without collect files (the standby lists and copies its own data
// directory), and the end of the WAL a standby's log backup covers.
//
// Backup mode is that of qx/pgbackup.h: servers 15 and later hold it in the
// job's holder process (reached by the job id, so the start and the end may
// run in different processes); older servers use the exclusive statements,
// and the server writes backup_label into its data directory.
//
// Failures return 0 and record the reason with PGLastError (qx/postgres.h).
// Knobs: "PostGreFsBackupInterfaceStart.master",
// "PostGreFsBackupInterfaceShutdown.master" and
// "PostGreLogBackupInterfaceStart.master" (counted) make the call fail
// before it reaches the server.

#include <cstdint>
#include <string>

#include "qx/pgbackup.h"

// Starts backup mode on the master for job `jobId`. 1 and `startText`
// "<start location>,<start WAL file>"; 0 on failure (nothing is left in
// backup mode). Servers 15 and later: while a holder of the job still runs
// (a restarted job), its backup mode is kept and its start text given
// again ("<root>/postgres/qxbackup_<job id>.start" keeps it). The progress callback, its context, the archive directory
// and the three texts are accepted and not used.
int PostGreFsBackupInterfaceStart(uint64_t jobId, const std::string& binaryPath, const std::string& libraryPath,
                                  const std::string& database, const std::string& hostAddr, const std::string& port,
                                  const std::string& user, const std::string& password,
                                  const std::string& archiveLogDir, std::string& startText,
                                  PGBackupProgressCallback callback, void* context, const std::string&,
                                  const std::string&, const std::string&, const std::string& version);

// Ends the backup mode job `jobId` started on the master. With `status` 0:
// `startLogNumber` receives the WAL file of the backup's start and, for
// servers 15 and later, `backupLabel` (when given) the label
// pg_backup_stop returned (older servers leave theirs in the data
// directory: "" here). Any other status abandons the backup mode. 1 on
// success; 0 when the backup mode could not be ended as asked.
int PostGreFsBackupInterfaceShutdown(uint64_t jobId, const std::string& binaryPath, const std::string& libraryPath,
                                     const std::string& database, const std::string& hostAddr,
                                     const std::string& port, const std::string& user, const std::string& password,
                                     const std::string& archiveLogDir, int status, std::string& startLogNumber,
                                     PGBackupProgressCallback callback, void* context, const std::string&,
                                     const std::string&, const std::string&, const std::string& version,
                                     std::string* backupLabel = nullptr);

// Switches the master to a new WAL file (writing one small record first, so
// that even an idle server switches) and waits until the server says the
// file it finished is archived (as the log start of qx/pgbackup.h waits)
// and its copy in `archiveLogDir` is a whole segment (knob
// "pgbackup.archiveWaitSeconds"). 1 and `endText` "<location before the
// switch>,<finished WAL file>"; 0 on failure. The flag, log-backup type,
// last log number, callback, context and texts are accepted and not used.
int PostGreLogBackupInterfaceStart(uint64_t jobId, bool, const std::string& binaryPath,
                                   const std::string& libraryPath, const std::string& database,
                                   const std::string& hostAddr, const std::string& port, const std::string& user,
                                   const std::string& password, const std::string& archiveLogDir, int logBackupType,
                                   const std::string& lastLogNumber, std::string& endText,
                                   PGBackupProgressCallback callback, void* context, const std::string&,
                                   const std::string&, const std::string& version);
