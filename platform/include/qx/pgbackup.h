#pragma once
// The PostgreSQL backup interfaces of the platform: the file-system interface
// that backs up a server's data and tablespace directories, and the log
// interface that backs up its archived WAL. Each start writes the job's
// collect files and counts and hands back a handle; GetMetaData reads what
// the start learnt; Shutdown ends the backup and frees the handle.
//
// Backup mode of a data backup:
//   servers 15 and later: non-exclusive. pg_backup_start runs in a holder
//     process that keeps its connection (application name
//     "qxbackup_<job id>") until the shutdown asks it for pg_backup_stop, so
//     start and shutdown may run in different processes. The holder is
//     reached by the job id; a holder whose job is gone (its holder file
//     "<root>/postgres/qxbackup_<job id>.holder" or the job's directory
//     under the root removed) or that has run longer than the knob
//     "pgbackup.holder.seconds" (default 604800) closes its connection,
//     which ends that backup mode, and exits. A start that fails leaves no
//     holder: one whose start report is missing or unreadable (the knob
//     "pgbackup.holder.report" makes it unreadable), or that has not
//     reported within "pgbackup.holder.startSeconds" (default 1800; the
//     knob "pgbackup.holder.reportDelaySeconds" holds its report back), is
//     ended, and waited for, before the start returns.
//   older servers: the exclusive statements (pgBackupStartStatement,
//     pgBackupStopStatement) on plain connections; the server writes
//     backup_label (and tablespace_map) into the data directory itself.
// With backup from standby set, a start leaves backup mode alone.
//
// Files, in the job-results directory given to the start (the subclient's):
//   Collect files "CollectTot<n>.qxf" (n from 1) of a data backup, which is a
//     full backup: every directory and regular file below the data directory
//     and the tablespace directories (depth first, directories before their
//     contents), dealt over one collect file per data stream of the
//     subclient by size (largest first, each to the file with the fewest
//     bytes so far; each file keeps the listing order); left out are the server's lock files
//     "postmaster.pid" and "postmaster.opts" and the contents of "pg_wal"
//     (the WAL reaches the archive through the log interface). Symbolic
//     links are not followed and not listed.
//   "CollectTot1.qxf" (full log backup) or "CollectInc1.qxf" (other) of a log
//     backup: the archived WAL files it backs up, one per line.
//   "PGFsBackup_<job id>.qxf": what a data start wrote ("<collect files>
//     <items> <bytes>"), read back when the job restarts.
//   "PGLogBackupList_<job id>.qxf": the WAL files of a log backup, one name
//     per line.
//   "backup_label" and "tablespace_map": copies of what pg_backup_stop
//     returned to the last data backup's shutdown (servers 15 and later);
//     a data start removes those of an earlier backup.
// Lines of collect files are written as qx/strings.h encodeEscapeChars gives
// them.
//
// Failures return null (starts) or 0 (the others) and record the reason with
// PGLastError (qx/postgres.h).
//
// Knobs: "PostGreFsBackupInterfaceStart" and "PostGreLogBackupInterfaceStart"
// (refuse) make a start fail before it reaches the server;
// "pgbackup.archiveWaitSeconds" (default 300) bounds the log start's wait
// for the WAL file it switched to be archived; a start whose wait ends at
// that bound fails.

#include <cstdint>
#include <string>
#include <vector>

// One restart entry of a PostgreSQL job: the collect file and the byte offset
// at which to resume it; -1 when the collect file is finished.
struct RestartInfo_p {
  int32_t collectNum;
  int64_t offset;
};

// Progress callback of the starts; the platform never calls it.
typedef void (*PGBackupProgressCallback)(void* context, uint64_t items, uint64_t bytes);

// Starts a data backup. On success fills the number of collect files, the
// number of items listed and the bytes of their regular files, and returns
// the handle. `restart` empty: a fresh start (an earlier holder of the job
// is let go first); otherwise a restart of the job: when the backup mode of
// the first attempt still holds (or the backup comes from a standby) and its
// collect files are all there, they are kept and `newRestartString` is left
// empty; otherwise backup mode starts again, every collect file is written
// anew and `newRestartString` (when not null) receives "-o <n>|0 " for each,
// so that nothing copied before this backup mode began is kept. The
// progress callback, its context, the base directory and the
// clean-archive-directory flag are accepted and not used (the archive
// directory is only ever pruned by the log interface).
void* PostGreFsBackupInterfaceStart(uint64_t jobId, const std::string& jobResultsDir, const char* baseHomeDir,
                                    const std::string& binaryPath, const std::string& libraryPath,
                                    const std::string& database, const std::string& hostAddr,
                                    const std::string& port, const std::string& user, const std::string& password,
                                    uint64_t* collectFiles, uint64_t* items, int64_t* bytes,
                                    PGBackupProgressCallback callback, void* context,
                                    const std::string& archiveLogDir, const std::string& subclientGuid,
                                    std::vector<RestartInfo_p> restart, std::string* newRestartString,
                                    const std::string& version, bool cleanArchiveDir, unsigned backupFromStandby);

// The databases of the server (those that are no templates, by name) and
// the directories backed up: the data directory first, then the tablespace
// directories. 1, or 0 for a null handle.
int PostGreFsBackupInterfaceGetMetaData(void* handle, std::vector<std::string>* databases,
                                        std::vector<std::string>* directories);

// Ends the data backup and frees the handle. With `status` 0 the backup
// mode ends normally: `startLogNumber` receives the WAL file of the
// backup's start and, for servers 15 and later, the label and tablespace
// map pg_backup_stop returned are written to the job-results directory
// ("backup_label", and "tablespace_map" when not empty). Any other status
// abandons the backup mode (`startLogNumber` empty). 1 on success; 0 when
// backup mode could not be ended as asked (reason recorded) or the handle
// is null.
int PostGreFsBackupInterfaceShutdown(void* handle, int status, std::string& startLogNumber);

// Starts a log backup: switches the server to a new WAL file (the last
// location before the switch and the name of the file it finished make
// "<location>,<file>" in `endLog`; with backup from standby `endLog` holds
// the name of the last file to back up and nothing is switched), waits for
// that file to be archived, and lists the archived WAL files from
// `startLogNumber` (a full log backup, `logBackupType` 1, includes it; an
// incremental one, 2, starts after it; "0" or "" takes every file) up to
// and including the last, with the timeline history files. One collect
// file. `prune`: the shutdown may remove the files backed up.
// A file counts as archived only when the server says so: its ".done"
// status in the server's archive_status directory (where the server
// archives its own WAL), or pg_stat_archiver's last archived WAL at or past
// it; with backup from standby the master waited so, and the start waits
// for the archive directory's copy to be whole. Segments and partial
// segments are whole when they hold the server's wal_segment_size bytes:
// the start fails when the last file is not archived whole within the
// bound, or when a segment in the listed range is not whole.
void* PostGreLogBackupInterfaceStart(uint64_t jobId, const std::string& jobResultsDir, const char* baseHomeDir,
                                     bool prune, const std::string& binaryPath, const std::string& libraryPath,
                                     const std::string& database, const std::string& hostAddr,
                                     const std::string& port, const std::string& user, const std::string& password,
                                     const std::string& archiveLogDir, int logBackupType, uint64_t* collectFiles,
                                     uint64_t* items, int64_t* bytes, const std::string& startLogNumber,
                                     PGBackupProgressCallback callback, void* context,
                                     const std::string& subclientGuid, const std::string& version,
                                     std::string& endLog, unsigned backupFromStandby);

// The databases of the server and the last WAL file of the backup. 1, or 0
// for a null handle.
int PostGreLogBackupInterfaceGetMetaData(void* handle, std::vector<std::string>* databases,
                                         std::string* lastLogNumber);

// Ends the log backup and frees the handle. With `pruneStatus` 0 (and prune
// asked at the start) the WAL segment, partial segment and backup history
// files the backup listed are removed from the archive directory when the
// server showed them archived (at or before the newest segment it said it
// archived by the start's end, or marked done) and segments are still
// whole; the others, and timeline history files, stay. 1, or 0 when a file
// could not be removed (the others are) or the handle is null.
int PostGreLogBackupInterfaceShutdown(void* handle, int pruneStatus);

namespace qx {

// The statements of the exclusive backup mode of a server older than 15
// (`serverVersionNum` as server_version_num gives it), and those the holder
// runs for servers 15 and later.
std::string pgBackupStartStatement(int serverVersionNum, const std::string& label);
std::string pgBackupStopStatement(int serverVersionNum);

// The WAL file named on the "START WAL LOCATION" line of a backup label
// ("" when there is none).
std::string pgBackupLabelStartFile(const std::string& label);

// Whether a holder of the job's backup mode answers under this root.
bool pgBackupHolderAlive(uint64_t jobId);

}  // namespace qx
