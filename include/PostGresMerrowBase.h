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

  PostGresMerrowBase();
  // Deletes the job-task object.
  ~PostGresMerrowBase();

  using MerrowBase::Initialize;
  // Identifies the subclient (its GUID and kind), runs the base
  // initialisation (data type 4 for a log-only backup of a file-system
  // subclient), loads the instance's properties and creates the job-task
  // object. A worker stops there, as does the parent of a dump subclient.
  // Returns 0 on success; -1 or the failing step's code otherwise. A
  // PostgreSQL error recorded with PGLastError during the set-up is raised
  // as pending cause 0x5E00000D before it returns.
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
  [[noreturn]] void exitHere(int exitCode) override;
  // The create-index step of the parent, run once before the workers
  // start: sends the create-index request unless the job's create-index
  // marker ("CIdxDone.qxf" beside the collect file, isCreateIndexRequired)
  // says an earlier run of the job already did (and writes that marker with
  // CreateIndexComplete after a successful request), then records whether
  // the subclient backs up files. 0, or -1 when the request fails, the
  // instance or subclient cannot be had, or the job was asked to quit.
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
  // Keeps the instance and loads m_pgInfo from the application. 0, or -1
  // when the properties cannot be read.
  int setPostGresInfo(PostgreSQLInstance* instance, ApplicationId appId);
  // Dumps every database line of one collect file from byte `restartOffset`
  // (-1: the collect file was finished earlier, nothing is read; an offset
  // inside a line resumes with that whole line). The dump stream's file and
  // byte counts then hold this collect file's totals. 0 success; 1 when the
  // collect file cannot be read or a database dump failed (later lines are
  // not dumped); -1 on a set-up or SQL failure; for a file-system subclient
  // of a server older than 15, the non-zero status of the closing psql
  // command.
  int DoBackupPostGres(std::string collectFilePath, int restartOffset);
  // True when the server has a database of exactly this name.
  bool isDatabaseOnline(std::string name);
  // Appends the database name as one line to the worker's results file.
  void write_to_results_file(std::string name, std::string reason);
  // Takes the version out of a server banner of the form "... Ver ...
  // Distrib <version>, ...". 0, or -1 (version empty) when the banner has
  // no such parts.
  int parseVersion(std::string banner, std::string& version);
  void setCompleteWithError() { MerrowBase::setCompleteWithError(true); }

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
  // non-empty lines of the files whose names begin with "backup").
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
  // The steps of a file-system subclient that work with its backup
  // interface: keeping the interface's database list and last log number
  // for a restart, finding new databases for an incremental log job, and
  // the interface's shutdown and log-number bookkeeping at the job's end.
  // That interface is not part of this engine, so a file-system subclient
  // never gets past its set-up; these hooks say so if one ever does.
  int keepInterfaceMetadata();
  int findNewDatabasesForLogJob(bool& requestNeeded);
  void endFileSystemJob(int& exitCode);
  // Steps of createMetadataIndex.
  int addDumpDatabaseEntries(std::vector<browseablePath_t>& entries, std::vector<std::string>& online);
  int addFileSystemEntries(std::vector<browseablePath_t>& entries, ExecutePostgre& exepg);
  int loadAllowedConnections(ExecutePostgre& exepg);
  int walkDatabases(ExecutePostgre& exepg, const std::vector<std::string>& online, Postgres_objects& walker);
  void addObjectEntries(std::vector<browseablePath_t>& entries, Postgres_objects& walker, bool dependencies);
};
