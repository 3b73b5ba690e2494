#pragma once
// PostGresSnapBackup: the PostgreSQL side of a snapshot-based backup. The
// snapshot framework (DBSnapBackup) runs the job; this class tells it which
// directories to snapshot, brackets the snapshot with the server's backup
// mode, lists the databases, builds the entity list (every file of the
// data directories with its index path) and the job's table-level browse
// index.
//
// Use: construct, Initialize(argc, argv), then Run (the framework). One
// object serves one job. Besides the framework's options the command line
// may carry "-stdby <instance id>": the backup may run on that standby
// instance, whose primary is then put in backup mode through remote
// commands (PostgresStandbyBackup).
//
// Backup mode: the label is "pgozu_backup_<port>_<job id>_<epoch seconds>".
// Servers 15 and later keep it on the object's one connection (m_pgExec)
// from QuiesceDB to UnQuiesceDB; the label the end hands back (and the
// tablespace map) is written into the data directory of the snapshot.
// UnQuiesceDB stores "~" and the WAL file of the backup's start as the
// instance's last backup log number: the next log-only job must start with
// a full backup of the logs.
//
// Registry values, section "PostGres": "nDoNotMountSnap" (non-zero: the
// entity list is read from the live data directories before the snapshot;
// 0: from the mounted snapshot after it), "nWaitTimeForUnmount" (seconds to
// wait before unmounting the snapshots mounted for the entity list),
// "sFuserPath" (a command, run with each snapshot's mount path added as its
// last argument before that wait; its words are split as a shell would,
// nothing is expanded and no shell runs), "nSkipPgTblMetadata" and
// "nComputeDependencies" (the browse index, as for dump jobs).

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "pgaccess/backup_mode.h"
#include "pgaccess/browseable_path.h"
#include "pgaccess/execute_postgre.h"
#include "pgaccess/postgres_info.h"
#include "qx/dbsnapbackup.h"
#include "qx/error.h"

class PostgreSQLInstance;
class PostgresStandbyBackup;

class PostGresSnapBackup : public DBSnapBackup {
 public:
  static constexpr uint32_t kPostgresFailureCause = 0x5E00000D;

  PostGresSnapBackup();
  // Deletes the standby object.
  ~PostGresSnapBackup() override;

  using DBSnapBackup::Initialize;
  // Sets the job up: the event connection, the framework's set-up, the
  // "-stdby" instance, the instance's properties and connection, the
  // subclient's block-level setting, the WAL archive directory check and
  // "nDoNotMountSnap". 0, or -1 with m_bFailed set; a failed connection and
  // an invalid WAL directory also reach the job manager as pending cause
  // 0x5E00000D with their text.
  int Initialize(int argc, char** argv);

  // Fills m_dataPaths: the data directory, then the tablespace directories
  // (physical paths), after copying configuration files that live outside
  // the data directory into it (CheckConfigFiles) and storing the data
  // directory in the instance. 0; -1, or the non-zero code of
  // PostgresHelperClass::GetDbDirs.
  int FindDataPaths() override;
  // Starts the backup mode (on the primary, or through it with "-stdby")
  // and keeps the WAL file of its start in m_startLogFileName. 0 or -1.
  int QuiesceDB() override;
  // Ends the backup mode, writes the returned label into the snapshot (15
  // and later), keeps the WAL file of the end in m_stopLogFileName, and
  // stores "~" + m_startLogFileName (the member keeps the "~") as the
  // instance's last backup log number. 0 or -1.
  int UnQuiesceDB() override;
  // Appends the server's database names to m_dbList (not cleared first;
  // empty names are skipped). On a failed query it ends the backup mode
  // itself. 0 or -1.
  int FetchDBList() override;
  // With "nDoNotMountSnap" set: the entity list from the live data paths
  // (CreatePathList, PrepareEntityList); else nothing. 0 or -1.
  int CreateSnapEntityList() override;
  // The browse index's entries into m_browsePaths (appended to); with
  // "nDoNotMountSnap" 0 it first builds the entity list from the mounted
  // snapshot. 0 or -1 (entries appended so far stay).
  int PrepareIndex() override;
  // Hands m_browsePaths to the index (IdxUtil) in the index spool ward, or
  // the data spool ward without one. 0, or -1 without any spool ward or
  // when the index refuses.
  int SendIndexMetaData() override;

  // Splits a reply of the master ("<location>,<file name>[:<more>]") into
  // `logNumber` (the location; unchanged without a comma after the first
  // character and before the last) and `fileName` (cut at its first colon
  // after the first character). 0, or -1 for an empty file name.
  int GetLogFileName(const std::string& reply, std::string& fileName, std::string& logNumber);
  // Copies the server's configuration file, client authentication file
  // and ident file into `dataDir` (CheckNCopyConfigFiles) when they live
  // elsewhere. Error code 1627 when the server does not tell a location.
  CWuError CheckConfigFiles(std::string dataDir);
  // Copies `configPath` into `dataDir` as `configName` + ".qxBackup", with
  // the data directory's owner, unless its directory is the data directory
  // (compared as physical paths). Success, or the failing step's error.
  CWuError CheckNCopyConfigFiles(std::string dataDir, std::string configPath, std::string configName);

  // ---- Entity lists ----
  // The files of every data path, read from the live file system into
  // m_fileList. 0, or -1 on a quit request or an unreadable data path.
  int CreatePathList();
  // Maps every file of m_fileList that lies on a snapshot volume (its path
  // holds the volume's source path) to its index path in m_entityMap (the
  // first mapping of a file stays) and records it as a mount point. 0.
  int PrepareEntityList();
  // Mounts the job's snapshots, maps every file below the snapshot of each
  // data path to its index path (named by its path below the data path)
  // and unmounts them again, on every way out once they are mounted. With
  // m_bEntityListV2 only the data paths, each mapped to itself. 0 or -1.
  int CreatePostSnapEntityList();
  int CreatePostSnapEntityListForV2();

  // The backup label of this job and moment.
  std::string backupLabel() const;

  // ---- Members, in declaration order ----
  uint32_t m_nDoNotMountSnap;
  GetPostgresInfo m_pgInfo;
  ExecutePostgre m_pgExec;
  std::list<std::string> m_fileList;
  std::list<std::string> m_dbList;
  std::vector<browseablePath_t> m_browsePaths;
  std::string m_startLogFileName;
  std::string m_stopLogFileName;
  PostgreSQLInstance* m_pInstance;  // not owned
  PostgresStandbyBackup* m_pStandbyBackup;
  uint32_t m_standbyInstanceId;
  uint64_t m_standbyClientId;
  bool m_bBackupFromStandby;

 private:
  // Steps of Initialize; each returns 0 to go on, else -1.
  int initializeSteps(int argc, char** argv);
  int setUpStandby();
  int connectToInstance();
  // Adds `text` (when given) to the job client and sets pending cause
  // 0x5E00000D.
  void raisePendingCause(const std::string& text);
  // Steps of QuiesceDB and UnQuiesceDB.
  int startBackupModeOnPrimary();
  int startBackupModeThroughMaster();
  int endBackupModeOnPrimary();
  int endBackupModeThroughMaster();
  // A QuiesceDB through the master that fails after the master began its
  // backup mode ends that mode again (the framework calls no UnQuiesceDB
  // then) and removes the label from the standby.
  void abandonMasterBackupMode();
  // Writes the label the end of the backup mode handed back into the data
  // directory of the snapshot. 0 or -1.
  int writeLabelIntoSnapshot(const PgBackupStop& stop);
  // Steps of CreatePostSnapEntityList.
  int mapMountedDataPaths(const std::map<std::string, std::string>& mounts);
  void unmountAfterFileList();
  // Steps of PrepareIndex.
  int addDatabaseEntries(std::vector<std::string>& walkList);
  int addCatalogueEntries(const std::vector<std::string>& walkList);
};
