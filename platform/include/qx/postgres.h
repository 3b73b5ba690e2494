#pragma once
// PostgreSQL services of the platform: the client-library wrapper
// `libpqInterface`, the static helpers of `PGCommon`, the job's last
// PostgreSQL error (`PGLastError`, `SetPGLastErrCode`, `GetPGLastErrCode`),
// the password service `QXPassword`, and the configuration objects
// `PostgreSQLInstance`, `PostgreSQLSubclient` and `ClientFromInstanceId`.
//
// Stored configuration, in the files of qx/appconfig.h:
//
//   instance_<id>.ini, section [Instance], for a PostgreSQL instance:
//     UnixUser, SaUser, SaPassword (QXPassword's stored form), SocketFile,
//     NTUser, NTPassword, UNCUser, UNCPassword, PostgreSQLVersion,
//     BinaryDirectory (client tools), LibraryDirectory (client libraries;
//     read by getDataDirectoryPath), ConfigFile (the database connections
//     use), Port ("5432", "host:5432" or "[v6addr]:5432"), WALArchiveDir,
//     LastBackupLogNumber, PgDataDir, ArchiveDelete, StandbyBackup,
//     UseMasterForDataBackup, UseMasterForLogBackup (booleans), DBRole
//     (1 master, 2 standby), StandbyInstance, ReplicationType, ClientName
//     (the instance's host, as for every instance; absent: the local
//     client). An absent property reads as "", 0 or false (ArchiveDelete:
//     true). ApplicationId::getInstance hands out
//     a PostgreSQLInstance for application type 125.
//
//   app_<subclientId>.ini, section [Subclient], for a PostgreSQL subclient:
//     FSSubclient, CollectMetadata (booleans), besides the common values.
//
//   client_<name>.ini, section [Client], for the client of a cloud database:
//     CloudDBInstance (boolean), ProxyDBInstallDir (client-tool install
//     directory on the proxy, holding bin/ and lib/).
//
// Getters of an object whose file is missing return non-zero and leave
// their out-parameter unchanged. Knobs: "PostgreSQLInstance.get" and
// "PostgreSQLInstance.set" (counted: ".nth" / ".from") make the instance's
// property getters or setters refuse (-1).

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qx/appconfig.h"

struct pg_conn;
struct pg_result;

// One open connection to a PostgreSQL server and the result of its last
// successful statement.
class libpqInterface {
 public:
  // Opens a connection to `database` on `host` ("" = the client library's
  // default, a local socket) at `port` ("" = default) as `user` with
  // `password` (empty user, password or port leave them to the client
  // library's defaults and environment). The directories and the unnamed
  // arguments are kept for the caller's information only; the client
  // library is the one the platform's module loads at the first
  // connection. Throws std::runtime_error carrying the client library's
  // message when the connection cannot be opened, or naming the module and
  // why when it cannot be loaded.
  libpqInterface(const std::string& binaryDir, const std::string& libraryDir, const std::string& database,
                 const std::string& user, const std::string& password, const std::string& port,
                 const std::string& unused1, const std::string& unused2, const std::string& host,
                 const std::string& unused3, bool unused4);
  // Closes the connection.
  ~libpqInterface();
  libpqInterface(const libpqInterface&) = delete;
  libpqInterface& operator=(const libpqInterface&) = delete;

  // Runs one SQL text. True when it succeeded (with or without rows); its
  // result then replaces the previous one. False on failure: the previous
  // result stays and GetLastErrorMessage() holds the server's text.
  bool ExecQuery(const std::string& sql);
  // Rows and columns of the last result (0 before any).
  int GetNumberOfTuples() const;
  int GetNumberOfFields() const;
  // Text of one field of the last result; "" for a null value and for a
  // row or column outside the result.
  std::string GetValue(int row, int column) const;
  // Reads a server setting ("data_directory", "config_file", "hba_file",
  // "ident_file", ...). True and the value when the server shows it to this
  // user; false otherwise. Does not touch the last result.
  bool GetServerParameter(const std::string& name, std::string* value);
  // The client library's or server's message of the last failure ("" when
  // the last statement succeeded).
  const std::string& GetLastErrorMessage() const { return m_lastError; }

 private:
  pg_conn* m_conn = nullptr;
  pg_result* m_result = nullptr;
  std::string m_lastError;
  std::string m_binaryDir;
  std::string m_libraryDir;
};

// Static helpers of the PostgreSQL code.
class PGCommon {
 public:
  // Compares the leading version number of `version` (the text from its
  // first digit: "15.18 (Debian 15.18-0+deb12u1)" reads as 15.18,
  // "9.6.24" as 9.6.24, "16beta1" as 16) with `threshold`, component by
  // component split at `delimiter`, over the threshold's components; a
  // missing component counts 0 and a text without digits reads as 0.
  // Returns -1 when the version is older, 0 when equal, 1 when newer.
  static int PGMajorCompareVersion(const std::string& version, const std::string& threshold,
                                   const std::string& delimiter);
  // True for servers older than 8.1, which do not know E'' string escapes.
  static bool IsOldPGVersion(const std::string& version);
  // Splits "port", "host", "host:port" or "[address]:port" (blanks around
  // are ignored). A part that is absent comes back empty.
  static void ParseHostAndPort(const std::string& text, std::string& host, std::string& port);
  // The numeric address of `host` (IPv4 preferred); the host text itself
  // when it cannot be resolved.
  static std::string ConvertHostToIP(const std::string& host);
  // 1 when the client's configuration marks it a cloud database instance.
  static int IsCloudDBInstance(int64_t clientId);
  // 0 and the client-tool install directory on the proxy client; -1 when
  // the client's configuration has none. The application type and the
  // version are accepted for the caller's information.
  static int GetProxyDBInstallDir(int64_t clientId, int appType, const std::string& version, std::string& dir);
  // Reads from `file` (from its current position) the value of the first
  // line "token = value" or "token value", in the server's configuration
  // syntax: a value in single quotes loses them and may hold blanks and '#'
  // ('' or \' for a quote); outside quotes '#' starts a comment. Returns 0
  // and the value, or -1 (value unchanged) when the file has no such line
  // (a line whose quoted value is never closed does not count).
  static int ReadTokenFromFile(FILE* file, const char* token, std::string* value);
  // Normalises a directory path in place: repeated '/' become one, "/./"
  // parts go, a trailing '/' goes (except for "/"); blanks around go.
  static void FixDirPath(std::string& path);
  // Sets an environment variable of this process (replacing it). 0 or -1.
  static int SetEnv(const char* name, const char* value);
  // "<root>/jobresults/PostgreSQL/<id>/<jobId>", created when missing.
  static std::string GetPGJobResultsDir(long id, long long jobId);
  // Name of the job's log-backup list file:
  // "<jobResultsDir>/PGLogBackupList_<jobId>.qxf". Returns 0.
  static int GenerateLogBackupFile(const std::string& jobResultsDir, long long jobId, std::string* name);
  // Removes the job's log-backup list file. 0 when it is gone (or was never
  // there), -1 when it cannot be removed.
  static int CleanUpLogFileForPG8(const std::string& jobResultsDir, long long jobId);
  // Runs a program with no shell between: `command` is split into words
  // (SplitCommandLine); the first word names the program (searched in PATH
  // when it holds no '/'). Standard input is /dev/null, standard output is
  // discarded, standard error goes to a file "<directory>/<tool>.<pid>.<n>.err"
  // that is read back and removed. Returns 0 when the program exited with
  // 0; otherwise its exit status (or -1 when it could not be run or was
  // killed) and, in `error`, what it wrote to standard error or why it did
  // not run. A program, named by a path or found through PATH, that another
  // account could have put there or changed (qx/trusted_program.h) is not run: -1, and the
  // reason in `error` ("cannot run <path>: the folder ... is owned by user
  // N") and in the log. The same holds for RunProgram.
  static int RunUnixCommandErrorOutputInFile(const std::string& command, const std::string& directory,
                                             const std::string& tool, std::string& error);
  // The argument-vector form (the same status and error text). With
  // `inputFile` not empty the program reads its standard input from that
  // file, which is opened for reading before the program starts: for a
  // named pipe the call first waits until a writer has opened it. A file
  // that cannot be opened gives -1 and the reason, and nothing runs.
  static int RunUnixCommandErrorOutputInFile(const std::vector<std::string>& argv, const std::string& directory,
                                             const std::string& tool, std::string& error,
                                             const std::string& inputFile = std::string());
  // The same with the program's standard input read from `inputFd` and its
  // standard output written to `outputFd`, descriptors the caller opened
  // (and closes): -1 for /dev/null.
  static int RunUnixCommandErrorOutputInFile(const std::vector<std::string>& argv, const std::string& directory,
                                             const std::string& tool, std::string& error, int inputFd,
                                             int outputFd = -1);
  // Runs argv (argv[0] searched in PATH once when it holds no '/', and the
  // program found judged and run by its path, as qx::startProgram) with `env`
  // ("NAME=value" entries replacing or adding to this process's
  // environment) and standard input from /dev/null; collects standard
  // output and standard error apart. Returns the exit status, or -1 when
  // the program could not be started or was killed (a reason in `error`).
  static int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        std::string* output, std::string* error);
  // Splits a command text into words as a shell would split a simple
  // command: blanks separate words; '...' keeps everything literally; "..."
  // keeps everything but lets \ escape " \ $ `; outside quotes \ escapes the
  // next character. Nothing is expanded and no operator is recognised.
  // False (args cleared) for an unterminated quote or trailing backslash.
  static bool SplitCommandLine(const std::string& text, std::vector<std::string>& args);
  // SQL string literal of `text`: '...' with quotes doubled, or E'...' with
  // quotes and backslashes doubled when it holds a backslash.
  static std::string QuoteLiteral(const std::string& text);
  // SQL identifier of `text`: "..." with double quotes doubled.
  static std::string QuoteIdentifier(const std::string& text);
  // SQL giving, in one row and column, the WAL file name of `location`.
  static std::string GetQueryForXLogFileName(const std::string& location, const std::string& version);
  // SQL that switches to a new WAL file and gives the finished file's name.
  static std::string GetQueryForSwitchXLog(const std::string& version);
  // SQL giving the last WAL location replayed by a standby.
  static std::string GetQueryForLastXlogReplayLocation(const std::string& version);
};

// The job's last PostgreSQL error, reported at the end of the job.
// PGLastError(text) records a copy of the text and returns it; PGLastError
// (null) returns the recorded text, or null when none was recorded. The
// returned text stays valid until the next record. Safe across threads.
const char* PGLastError(const char* text);
// Records the job's last PostgreSQL error code (2 failed set-up step, 3
// log-only backup refused after an interrupted full backup).
void SetPGLastErrCode(int code);
// The recorded code, 0 when none.
int GetPGLastErrCode();
// Forgets the recorded text and code. Tests only.
void ResetPGLastErrorForTests();

// One 32-bit error code, 0 at construction.
struct PGErrorCode {
  PGErrorCode() : code(0) {}
  int32_t code;
};

// The platform's password service. Stored passwords are "qx1:" followed by
// lower-case hex of the password's bytes, each XORed with the byte at the
// same position (cyclically) of a fixed 16-byte key. It hides a password
// from a casual look at a file; it is not encryption.
class QXPassword {
 public:
  explicit QXPassword(int flags = 0) : m_flags(flags) {}
  // Decodes `enciphered` into `buffer` (at most length - 1 bytes and a
  // terminating zero). An empty text decodes to an empty password. Returns
  // 1 on success; 0 when the text is not in the stored form or does not fit
  // (the buffer is then unchanged).
  int decrypt(const char* enciphered, char* buffer, int length) const;
  // The stored form of `plain`.
  std::string encrypt(const std::string& plain) const;

 private:
  int m_flags;
};

// Configuration of one PostgreSQL instance. Every getter and setter takes a
// final context argument (pass null) and returns 0 on success, non-zero
// when the instance's file is missing or a knob refuses.
class PostgreSQLInstance : public Instance {
 public:
  explicit PostgreSQLInstance(int64_t instanceId);
  ~PostgreSQLInstance() override;
  PostgreSQLInstance(const PostgreSQLInstance&) = delete;
  PostgreSQLInstance& operator=(const PostgreSQLInstance&) = delete;

  int getUnixUser(std::string& value, void* context);
  int getSaUser(std::string& value, void* context);
  // The stored (enciphered) password.
  int getSaPassword(std::string& value, void* context);
  int getSocketFile(std::string& value, void* context);
  int getNTUser(std::string& value, void* context);
  int getNTPassword(std::string& value, void* context);
  int getUNCUser(std::string& value, void* context);
  int getUNCPassword(std::string& value, void* context);
  int getPostgreSQLVersion(std::string& value, void* context);
  int getBinaryDirectory(std::string& value, void* context);
  // The client library directory.
  int getDataDirectoryPath(std::string& value, void* context);
  int getConfigFile(std::string& value, void* context);
  int getPort(std::string& value, void* context);
  int getWriteAheadArchiveLogDir(std::string& value, void* context);
  int getLastBackupLogNumber(std::string& value, void* context);
  int getPgDataDir(std::string& value, void* context);
  int isArchiveDeleteSet(bool& value, void* context);
  int isStandbyBackupEnabled(bool& value, void* context);
  int isUseMasterForDataBackup(bool& value, void* context);
  int isUseMasterForLogBackup(bool& value, void* context);
  int getDBRole(int& value, void* context);
  int setDBRole(int value, void* context);
  int getStandbyInstance(int& value, void* context);
  int setUnixUser(const std::string& value, void* context);
  int setPgDataDir(const std::string& value, void* context);
  int setLastBackupLogNumber(std::string value, void* context);
  int setReplicationType(int value, void* context);

 private:
  int text(const char* name, std::string& value);
  int flag(const char* name, bool& value, bool def);
  int number(const char* name, int& value);
  int store(const char* name, const std::string& value);
};

// Configuration of one PostgreSQL subclient, built from the subclient id.
class PostgreSQLSubclient : public Subclient {
 public:
  explicit PostgreSQLSubclient(int64_t subclientId);
  ~PostgreSQLSubclient() override;

  // The subclient backs up through the file system rather than by dump.
  int isFSSubclient(bool& value, void* context);
  // Table-level metadata is collected.
  int getPostGresCollectMetadataFlag(bool& value, void* context);
};

// Finds the client (host) an instance belongs to.
class ClientFromInstanceId {
 public:
  ClientFromInstanceId() {}
  // 0 and the client id of the instance's host; non-zero when the instance
  // or its client is not configured.
  int getClientId(int64_t instanceId, int64_t& clientId, void* context);
};
