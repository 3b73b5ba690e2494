#pragma once
// GetPostgresInfo: the connection and location properties of one PostgreSQL
// instance, read from its configuration, with the client credentials
// exported into the process environment; a few one-statement server
// queries; and a runner of client-tool commands.
//
// Every connection is opened from the members in one order:
//   ExecutePostgre::init(datafilePath, binaryPath, saUser, decryptedPassword,
//                        configFile (or another database), HostAddr, Port)

#include <cstdint>
#include <string>

class ApplicationId;
class PostgreSQLInstance;

class GetPostgresInfo {
 public:
  GetPostgresInfo();

  // Reads the instance of an application. 0 on success (also when the
  // client id cannot be read or a cloud instance has no proxy install
  // directory: the members read so far stay); -1 when the application has
  // no PostgreSQL instance or backup set, a property cannot be read or the
  // password cannot be decoded (nothing is exported then); the client-id
  // getter's code when it fails. Exports PGPASSWORD and PGUSER. `instance`
  // then points at the object the application id hands out: valid while
  // the caller's application id (or a copy of it) lives.
  int Init(ApplicationId appId);
  // Reads instance `instanceId`. As above, except: a password that cannot
  // be decoded leaves decryptedPassword empty and Init goes on; only
  // PGPASSWORD is exported; the client id comes from ClientFromInstanceId.
  // The configuration object lives for the call only: `instance` is null
  // afterwards.
  int Init(long instanceId);
  // Logs the members (never the passwords). Returns 0.
  int display();

  // The server's data directory (SHOW DATA_DIRECTORY). 0, or -1 when the
  // connection or the query fails or answers nothing.
  int GetDataDirectory(std::string& out);
  // The data directory named by the subclient's GUID file (token
  // "data_directory"). 0; 1 when there is no GUID file; -1 when it cannot
  // be opened. `out` is unchanged when the file has no such token.
  int GetDataDirectory(std::string& out, ApplicationId appId);
  // Path of the subclient's GUID file: archlogFile/<guid>, else
  // /tmp/pg_restore_DATA_DIR_<guid>. 0 found; 1 not found, no subclient or
  // no GUID.
  int getGUIDLocation(std::string& out, ApplicationId* appId);
  // Name of the owner of the server's data directory (found by SQL). 0; the
  // failing step's code otherwise. An owner without a user entry gives its
  // uid as decimal text, with 0.
  int GetPostgresOSUserName(std::string& out);
  // Owner of `dataDir`. 0; the stat result, or -1 when the owner has no
  // user entry.
  int GetPostgresOSUserName(std::string& out, std::string dataDir);
  // Owner of the data directory found by SQL, else through the GUID file.
  // 0; -1 when neither finds it, or the owner has no user entry; the stat
  // result when it cannot be examined.
  int GetPostgresOSUserName(std::string& out, ApplicationId appId);
  // Whether the server is in recovery (a standby). 0 and the answer; -1
  // (standby false) when the connection or query fails or answers nothing.
  int GetStandByServerStatus(bool& standby);

  // Runs a client-tool command: `command` is split into words as a shell
  // would split a simple command (quotes and backslashes honoured, nothing
  // expanded, no shell run); the first word is the program's path. The
  // program's standard input is closed; its standard output and error are
  // returned joined in `output`. 0 when it exited with 0; -1 when it could
  // not be split or started, or ended otherwise (how, in `error`).
  static int executePostGresCommand(std::string command, std::string& output, std::string& error);
  static int executePostGresCommand(std::string command, std::string& output);

  PostgreSQLInstance* instance;  // not owned; see Init
  std::string archlogFile;       // WAL archive directory; also holds the GUID file
  std::string socketName;
  std::string unixUser;          // owner of the server
  std::string saUser;            // database user of every connection
  std::string saPassword;        // as stored (enciphered)
  std::string decryptedPassword; // plain; exported as PGPASSWORD
  std::string postgresVersion;
  std::string binaryPath;        // client tools
  std::string datafilePath;      // client libraries
  std::string configFile;        // database of every connection
  std::string ntUser;
  std::string ntPassword;
  std::string HostAddr;          // server address, "" for the default
  std::string Port;
  std::string LastLogNumber;
  bool pruneLogs;
  int autoDiscoveryFlag;
  std::string uncUser;
  std::string uncPassword;

 private:
  int readProperties(const char* tag);
  bool decodePassword(const char* tag, std::string& plain);
  int completeInit(int64_t clientId, ApplicationId* appId, const char* tag);
  int ownerOf(const std::string& dataDir, std::string& out, bool uidWhenNoUser, const char* tag);
};
