#pragma once
// The job driver of PostgreSQL backup jobs: a MerrowBase with its own
// initialisation and end of job, and the PostgreSQL worker's main.
//
// A worker of a dump subclient runs childM: it takes collect files from the
// parent one at a time; every line of a collect file names one database,
// which is dumped into the archive as one item through the worker's
// QuellonDb. A database that refuses connections (datallowconn false) is
// switched to accept them for its dump and switched back afterwards, also
// when the dump fails. A database the server does not have is recorded in
// the worker's results file (one name per line) and raised as major event
// 0x5E00001C; the worker goes on with the next line.
//
// The parent of a dump subclient sets the job up (Initialize), sends the
// create-index request once per job (doCreateIndex) and, when the workers
// have ended, gathers the databases that failed, builds the table-level
// browse index from the dump stream's object lists and a walk of each
// database's catalogue, and reports the job's outcome (exitHere).
//
// A file-system subclient backs the server up as files, through the
// platform's backup interfaces (qx/pgbackup.h): a data job takes the data
// and tablespace directories inside backup mode, a log-only job
// (m_bLogBackup) the archived WAL. The parent starts the interface, which
// writes the collect files that the file-system workers (MerrowBase::child)
// back up; the job end shuts it down and hands the next job its start in the
// instance's last backup log number: "~" and the WAL file of the backup's
// start after a data job, the last WAL file backed up after a log-only job.
//
// One driver object exists per process and is never destroyed during a job:
// every way out of a process ends in exitHere.

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "MerrowBase.h"
#include "pgaccess/browseable_path.h"
#include "pgaccess/postgres_info.h"
#include "qx/appconfig.h"
#include "qx/event.h"
#include "qx/pgbackup.h"
#include "qx/subclient.h"

class QuellonDb;
class EvBkpTask;
class ExecutePostgre;
class PostgreSQLInstance;
class PostgresStandbyBackup;
class Postgres_objects;

// The pg_dump compression level of the worker, read from the registry before
// every collect file (declared with the dump stream that uses it).
extern std::string gPGCompLvl;

class PostGresMerrowBase : public MerrowBase {
 public:
  // Event ids and job-manager codes of the PostgreSQL driver.
  static constexpr uint32_t kDatabaseOfflineEvent = 0x5E00001C;
  static constexpr uint32_t kPostgresFailureCause = 0x5E00000D;
  // Marks the backup of a file-system subclient as log-only: the archived
  // WAL rather than the data directory. The host reads it from the command
  // line of the parent and of every worker.
  static constexpr const char* kLogOnlySwitch = "-logsonly";

  PostGresMerrowBase();
  // Deletes the job-task object.
  ~PostGresMerrowBase();

  using MerrowBase::Initialize;
  // Identifies the subclient (its GUID and kind), runs the base
  // initialisation (data type 4 for a log-only backup of a file-system
  // subclient), loads the instance's properties and creates the job-task
  // object. A worker stops there, as does the parent of a dump subclient.
  // The parent of a file-system subclient checks the WAL archive directory
  // and starts the backup interface, or resumes the job from the job
  // manager's restart string (a data job whose first attempt lost its
  // backup mode is copied again under a new restart string, which the job
  // manager must confirm); it then publishes the collect-file and item
  // counts. A restart that leaves nothing to back up ends the job at once
  // through exitHere(0). Returns 0 on success; -1, 1 or the failing step's
  // code otherwise. A PostgreSQL error recorded with PGLastError during the
  // set-up is raised as pending cause 0x5E00000D before it returns.
  int Initialize(initArgs_t* args, initRet_t* ret) override;
  // The end of every PostgreSQL process; never returns.
  // A worker closes its results file, raises the recorded PostgreSQL error
  // as pending cause 0x5E00000D and ends as MerrowBase::exitHere does.
  // The parent of a dump subclient first gathers the job's failed
  // databases (scan failures and the workers' results files); any failed
  // database records "Failed To Backup Few Databases" and, for a subclient
  // other than the instance's default one, completes the job with errors.
  // After a successful, unquit job it builds and sends the table-level
  // index, finalizes the create-index request and reports the databases'
  // sizes; a failed index or finalize fails the job (-1).
  // The parent of a file-system subclient ends a log-only job refused after
  // an interrupted full backup at once (job completed as failed, exit
  // status 1). Otherwise it shuts the backup interface down: a log-only job
  // prunes the archived WAL only when it succeeded, was not asked to quit
  // and backed up every WAL file it listed whole, then stores its last log
  // number (and sends it as the job's PGSQLBkp record); a log-only job with
  // a failed item (a line of the failures file) or with fewer items backed
  // up than listed prunes nothing, stores no log number and completes with
  // errors. A data job that succeeded backs up the backup label
  // (and tablespace map) the end of backup mode gave, as the items
  // "<data directory>/backup_label" ("tablespace_map") through one more
  // worker, and stores "~" and the WAL file of the backup's start. A failed
  // shutdown or label fails the job (-1) and stores nothing.
  [[noreturn]] void exitHere(int exitCode) override;
  // The create-index step of the parent, run once before the workers
  // start: sends the create-index request unless the job's create-index
  // marker ("CIdxDone.qxf" beside the collect file, isCreateIndexRequired)
  // says an earlier run of the job already did (and writes that marker with
  // CreateIndexComplete after a successful request), then records whether
  // the subclient backs up files. 0, or -1 when the request fails, the
  // instance or subclient cannot be had, or the job was asked to quit.
  // A file-system subclient first keeps the interface's database list in
  // "DbList.qxf" (and a log-only job its last log number in
  // "LastLogNumber.qxf") for a restart. A full log-only job needs no
  // request; an incremental one sends it, without a done flag, only when
  // databases were added since the subclient's last full backup.
  int doCreateIndex() override;

  // The worker's main. Returns -1 when the event connection fails and 1
  // when the instance or subclient cannot be had or the next collect file
  // cannot be taken; every other path ends the process through exitHere,
  // which sends the parent {-3, 0} (completed) or {-2, 0} (failed) with the
  // files and bytes dumped.
  virtual int childM();

  // Attaches the per-database dump object, also as the base's item object.
  // Returns 0.
  int setBackupObject(QuellonDb* database);
  // Keeps the instance and loads m_pgInfo: for a file-system subclient
  // backed up from a standby server, the instance of this host's side of
  // the pair (m_pStandbyBackup); otherwise the application's. 0, or -1 when
  // the properties cannot be read.
  int setPostGresInfo(PostgreSQLInstance* instance, ApplicationId appId);
  // Dumps every database line of one collect file from byte `restartOffset`
  // (-1: the collect file was finished earlier, nothing is read; an offset
  // inside a line resumes with that whole line). The dump stream's file and
  // byte counts then hold this collect file's totals. 0 success; 1 when the
  // collect file cannot be read or a database dump failed (later lines are
  // not dumped); -1 on a set-up or SQL failure; for a file-system
  // subclient of a server older than 15, the non-zero status of the
  // closing psql command.
  int DoBackupPostGres(std::string collectFilePath, int restartOffset);
  // True when the server has a database of exactly this name, asked on a
  // connection of its own, opened for the question and closed after it.
  bool isDatabaseOnline(const std::string& name);
  // Appends the database name as one line to the worker's results file
  // (of the collect file being dumped).
  void write_to_results_file(std::string name, std::string reason);
  // Takes the version out of a server banner of the form "... Ver ...
  // Distrib <version>, ...". 0, or -1 (version empty) when the banner has
  // no such parts.
  int parseVersion(std::string banner, std::string& version);
  void setCompleteWithError() { MerrowBase::setCompleteWithError(true); }

  // Parses a restart string ("-o <collect number>|<offset> " per collect
  // file, -1 for a finished one) into `entries` and sets m_bRestartNeeded
  // when one of them is unfinished. An offset that is no valid position
  // (too long for 32 bits, negative other than -1) restarts its collect file
  // from the beginning; a collect number too long names none.
  void processRestartString(std::string restartString, std::vector<RestartInfo_p>* entries);

  // Reads the subclient kind, the instance's standby setting and
  // properties, checks the "~" mark of a log-only backup, and fills the
  // job-results directory and base directory. 0 success; 1 or -1 failure.
  int PostGresInitialize();
  // Whether the server's wal_level serves a hot standby ("hot_standby",
  // "replica" or "logical", any case; not "minimal"). Returns GetWalLevel's
  // result; `hotStandby` is false unless that succeeded and the level
  // qualifies.
  int CheckWalLevelIsHotStandby(bool& hotStandby);
  // 0 and the server's wal_level; -1 when it cannot be read.
  int GetWalLevel(std::string& level);
  // Whether `level` is a wal_level that serves a hot standby.
  static bool walLevelServesHotStandby(const std::string& level);
  // Whether the instance's library folder `folder` may be given to this
  // process and the programs it runs as LD_LIBRARY_PATH: only when no
  // account but the trusted ones could have put it where it stands
  // (qx::checkFolderPath) or could put a library in it (no write permission
  // for its group or for others), and everything the loader reads there is
  // as trusted as a program: every entry of the folder, and of the folders
  // the loader looks in there (glibc-hwcaps/<level>, the hardware-capability
  // folders such as tls/x86_64), a trusted account's and written by no one
  // else, every link judged where it leads as qx::checkProgramPath judges a
  // program (any error of that judgment refuses). Other subfolders are not
  // read by the loader and not judged. False, with `why` naming the folder,
  // file or link and the account, otherwise.
  static bool libraryFolderIsTrusted(const std::string& folder, std::string& why);
  void SetIsBaseLineJobForSync(bool value) { m_bBaseLineJobForSync = value; }
  bool IsBaseLineJobForSync() const { return m_bBaseLineJobForSync; }
  // Attaches the job-control client to the management server. 0, or -1
  // when the installation names no management server or the client refuses.
  int PostGresInitializeMaster();

  // Reads "PGDBSize.qxf" in the job's PostgreSQL job-results directory (one
  // "<name> <bytes>" line per database) once per process; a name given
  // twice keeps its last size. With `estimate` true it tells the job
  // manager the job's size (the sum) and database count; with false it
  // hands each database's size to the job manager (Ozu::DBInfoUpdate
  // through OzuDBUtil::updateDbInfo, databases in name order). 0, or -1
  // when the file cannot be read, there is no job client (true) or no
  // instance (false), the file names no database, or the update fails.
  int MarkEstimatedBytes(bool estimate);

  // ---- Job end and the table-level index (parent) ----
  // Builds the job's table-level browse index and sends it. A dump
  // subclient's index holds, in order: one entry per database of the
  // database collect file ("<collect file>PostgreSql") whose backup did
  // not fail, with its object list (or "NOOBJLIST" when the subclient
  // collects no table-level metadata); then, unless the registry value
  // PostGres/nSkipPgTblMetadata is set, the schema entries and the object
  // entries from a walk of every database the server has (plain form, or
  // with PostGres/nComputeDependencies set, one entry per main object
  // carrying its constraints, indexes, rules and triggers). A database
  // that refuses connections is allowed them for its walk only, and
  // switched back on every way out. A file-system subclient's index holds
  // the databases of m_dbList and the data and tablespace directories.
  // 0 when sent (also when the subclient cannot be had: nothing is sent);
  // 1 when the application has no instance; -1 on any other failure
  // (nothing sent).
  int createMetadataIndex();
  // Prepares the job's index and hands it the entries (IdxUtil). With the
  // debug level 2 it also lists them in "TableListIndex.out" in the job's
  // results directory. `out` receives the index's name. 0 or -1.
  int sendMetadataIndex(std::vector<browseablePath_t> entries, std::string& out);
  // Passes every database named in "PGScanFailures.qxf" of the job-results
  // directory (one per line) to the results file as offline, then removes
  // the file. A missing file is normal. When no results file can be had the
  // file stays and its databases still count as failed at the job's end.
  void CollectScanFailures();
  // Rebuilds m_failedDbList from every backup results file of the job (the
  // non-empty lines of the files whose names begin with "backup", each a
  // database name as write_to_results_file wrote it).
  void generateFailedItemsList();
  // 1 when the name is in m_failedDbList, else 0.
  int isFailedDatabaseItem(std::string name);

  // ---- New-database detection ----
  // Compares `databases` with the subclient's metadata file (one database
  // name per line, appended to only). When the file does not exist (a
  // first job) it is created with every name; otherwise the names not in
  // it (exact, case-sensitive comparison) count as new and, with `addNew`,
  // are appended. True when a name was new. `error` is 0, or -1 when the
  // file cannot be opened for appending (the result is then true).
  bool LookForNewDbs(std::vector<std::string> databases, std::string metaDataFile, int& error, bool addNew);
  // As above with `addNew` true, unless the registry value
  // PostGres/sIgnoreNewDb is "Y" or "y": then false, `error` untouched.
  bool LookForNewDbs(std::vector<std::string> databases, std::string metaDataFile, int& error);
  // 1 when `name` is in `names` (exact match), else 0.
  int checkIfExists(std::list<std::string> names, std::string name);

  // The argument vector of the psql command that ends the backup mode of a
  // file-system subclient after a collect file: empty for servers 15 and
  // later, whose backup mode belongs to the session that started it.
  std::vector<std::string> closingBackupModeCommand() const;

  // ---- Members, in declaration order ----
  QuellonDb* m_pBackupDb;
  GetPostgresInfo m_pgInfo;
  char m_baseHomeDir[1024];
  void* m_pInterface;
  std::vector<std::string> m_dbList;
  std::vector<std::string> m_fsMetaList;
  std::string m_lastLogNumber;
  bool m_bSkipTableMetadata;
  bool m_bNewDbsFound;
  std::list<std::string> m_failedDbList;
  bool m_bDefaultSubclient;
  EvBkpTask* m_pBkpTask;
  std::string m_subclientGUID;
  FILE* m_pResultsFile;
  bool m_bBaseLineJobForSync;
  bool m_bUseIndexingV2;
  uint32_t m_standbyInstanceId;
  bool m_bBackupFromStandby;
  bool m_bStandbyBackupEnabled;
  PostgresStandbyBackup* m_pStandbyBackup;
  std::string m_startLogNumber;
  std::string m_endLogNumber;
  std::string m_endLogLocation;
  subclientFiles m_pgFiles;
  bool m_bLogBackup;
  bool m_bFSSubclient;
  bool m_bRestartNeeded;
  PostgreSQLInstance* m_pInstance;
  EvEvent m_event;
  int32_t m_nFSSubclient;
  std::map<std::string, int> m_dbConnAllow;
  std::string m_newRestartString;

 private:
  // Scan failures that could not be written to a results file.
  std::vector<std::string> m_unrecordedScanFailures;
  // The counts the backup interface gave for the job's collect files.
  uint64_t m_interfaceCollectFiles = 0;
  uint64_t m_interfaceItems = 0;
  int64_t m_interfaceBytes = 0;

  // Connects `exepg` to the instance's database with m_pgInfo. 0 or -1.
  int connectToServer(ExecutePostgre& exepg) const;
  // Raises the recorded PostgreSQL error, when there is one, as pending
  // cause 0x5E00000D of the job client.
  void raiseLastPostgresError();
  // Steps of Initialize; each returns 0 to go on, else the result.
  int initializeSteps(initArgs_t* args, initRet_t* ret);
  int identifySubclient(ApplicationId& app);
  int checkLogOnlyFullMark(ApplicationId& app);
  // Steps of DoBackupPostGres.
  void readCompressionLevel();
  void openResultsFile();
  int loadConnectionAllowed(ExecutePostgre& exepg);
  int setConnectionAllowed(ExecutePostgre& exepg, const std::string& name, bool allowed);
  int dumpDatabaseLines(FILE* collect, ExecutePostgre& exepg);
  int dumpOneDatabase(const std::string& line, const std::string& name, long lineOffset, ExecutePostgre& exepg);
  int endBackupMode(int result);
  // Steps of doCreateIndex and exitHere.
  int sendCreateIndexRequest();
  int recordSubclientKind();
  bool quitRequested();
  void gatherFailedDatabases();
  void finishIndex(int& exitCode);
  int sendIndexFinalize();
  // Steps of a file-system subclient's set-up (each returns 0 to go on,
  // else the result of Initialize; a restart with nothing left ends the
  // process).
  int fileSystemSetUp();
  int checkWalArchive();
  int startLogInterface();
  int resumeLogJob(const std::string& restartString);
  // Empties the job's failures file (logged when it cannot).
  void clearFailuresFile();
  int startDataInterface();
  int resumeDataJob(const std::string& restartString, bool cleanArchiveDir);
  void* callDataInterfaceStart(const std::vector<RestartInfo_p>& restart, std::string* newRestartString,
                               bool cleanArchiveDir);
  int confirmNewRestartString();
  int readDbListFile(const char* openFailure);
  int publishCounts();
  // Backup from a standby server (the standby's side of the set-up and the
  // job end; pg_merrow_base_standby.cpp).
  int standbySetUp(ApplicationId& app);
  int standbyLogStart(std::string& startLogNumber, bool& prune);
  int startMasterBackupMode(bool freshStart);
  void abandonMasterBackupMode();
  int standbyPruneStatus();
  int primaryPruneStatus(PostgreSQLInstance* instance);
  void endStandbyDataBackup(int& exitCode, std::string& startLogNumber);
  // Action 1 of this job succeeded on the master and action 2 is not yet
  // sent.
  bool m_bMasterInBackupMode = false;
  // Steps of a file-system subclient's create-index step.
  int keepInterfaceMetadata();
  int findNewDatabasesForLogJob(bool& requestNeeded);
  // Steps of a file-system subclient's job end. The first comes before any
  // other: a log-only job whose logs were missing at the source marks its
  // instance (without an instance `exitCode` becomes -1), and a job refused
  // after an interrupted full backup ends the process, failed.
  void endInterruptedLogJob(int& exitCode);
  void endFileSystemJob(int& exitCode);
  void endLogInterface(int& exitCode, PostgreSQLInstance* instance);
  // True when the workers backed up every WAL file the job listed whole
  // (`listed`: the items listed in this run, 0 when not known); otherwise
  // logs why not, marks the job complete with errors and returns false.
  bool logsBackedUpWhole(uint64_t listed);
  void endDataInterface(int& exitCode, PostgreSQLInstance* instance);
  void sendLastLogNumberRecord();
  // Backs up the label and tablespace map that the end of backup mode left
  // in the job-results directory as items of the data directory, through
  // one more worker on one more collect file. 0, or -1 (reason recorded).
  int backUpBackupLabel();
  // Steps of createMetadataIndex.
  int addDumpDatabaseEntries(std::vector<browseablePath_t>& entries, std::vector<std::string>& online);
  int addFileSystemEntries(std::vector<browseablePath_t>& entries, ExecutePostgre& exepg);
  int loadAllowedConnections(ExecutePostgre& exepg);
  int walkDatabases(ExecutePostgre& exepg, const std::vector<std::string>& online, Postgres_objects& walker);
  void addObjectEntries(std::vector<browseablePath_t>& entries, Postgres_objects& walker, bool dependencies);
};

// Reads one line of `file` into `buffer` without its line feed: at most
// size - 1 characters (a longer line comes in pieces), NUL-terminated.
// Returns the buffer when a character was stored; null for an empty line,
// at the end of the file, and for a null buffer or file or a size below 1.
char* fgets_m(char* buffer, int size, FILE* file);
