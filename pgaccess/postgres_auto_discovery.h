#pragma once
// Instance discovery: the PostgreSQL servers running on this host, found
// through the Unix-domain sockets they listen on, the sockets' lock files,
// the process table, each server's pg_config and configuration file; and
// their registration with the management server as PostgreSQL instances of
// this client.
//
// Use: construct a PostgresAutoDiscoveryLinux, setClientName,
// identifyPostgresInstanceInfo, getPostgresInstanceInfo, then createInstance
// once per server.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "qx/error.h"
#include "qx/event.h"

// One discovered server.
struct PostgresInstanceInfo {
  std::string unixUser;      // operating-system user running the server
  std::string dataDir;       // the server's "-D" argument
  std::string libDir;        // pg_config --pkglibdir
  std::string archiveDir;    // WAL archive directory taken from archive_command
  std::string binDir;        // directory of the server executable
  std::string port;          // port number as text
  std::string configFile;    // the server's configuration file
  std::string instanceName;  // client name, "_", port
};

class PostgresAutoDiscoveryBase {
 public:
  PostgresAutoDiscoveryBase();
  virtual ~PostgresAutoDiscoveryBase();

  // Appends one entry per usable running server to instanceInfoList.
  virtual CWuError identifyPostgresInstanceInfo() = 0;
  // Nothing; returns 0.
  virtual int identifyInstancesRunning();

  void setClientName(std::string name);
  std::string getClientName();
  std::list<PostgresInstanceInfo> getPostgresInstanceInfo();
  void setPostgresInstanceInfo(std::list<PostgresInstanceInfo> list);

  // Registers the server as a PostgreSQL instance of the client, unless
  // the client already has an instance on that port (success, nothing
  // sent). A taken name gets a suffix ("<name>_<n>"). The request carries
  // the client's plan when it has one, else the storage policy of its
  // file-system default subclient (1 when there is none). Success; error
  // 774 when the instance list cannot be read, the exchange fails or the
  // answer carries an error code (or cannot be read).
  CWuError createInstance(const PostgresInstanceInfo& info);
  // Looks up clientId by clientName and sets defaultSP and instanceSP.
  // Always succeeds.
  CWuError setDefaultSP();
  // Whether the client has an instance on info.port, and the name to give
  // the new one. Error 0x5e000007 when the instance list cannot be read.
  CWuError checkDuplicateInstances(const PostgresInstanceInfo& info, bool& duplicate, std::string& name);
  // True, with the suffix to append, when an existing name contains
  // `name`: one more than the highest third "_" part of such names (0 for
  // a two-part name or a third part that is not a number).
  bool checkDuplicateName(std::vector<std::string> existing, std::string name, int& suffix);
  // Reads the archive directory and the port (only into an empty `port`)
  // of a configuration file, read only as a regular file (never through a
  // link, never waiting on a pipe). Returns 0, also when the file cannot be
  // read.
  int identifyInfoFromConfigFile(std::string configFile, std::string& archiveDir, std::string& port);
  // Splits one "name = value" line; a value loses a trailing comment.
  // Lines without exactly one "=" leave name and value unchanged. Returns 0.
  int getNameValuePair(std::string line, std::string& name, std::string& value);
  // The directory an archive command copies to, in place: the text between
  // "%p" and "%f", without quotes. Returns 0.
  int processArchiveCommand(std::string& text);

  int64_t defaultSP;
  int64_t instanceSP;
  uint64_t clientId;
  std::string clientName;
  EvEvent event;
  std::list<PostgresInstanceInfo> instanceInfoList;
};

class PostgresAutoDiscoveryLinux : public PostgresAutoDiscoveryBase {
 public:
  PostgresAutoDiscoveryLinux();

  // Servers are found by their sockets: the last word of each line of
  // "netstat -an" that holds ".s.PGSQL." (each '.' standing for any
  // character). A netstat that fails, or is not in PATH, lists what it
  // wrote, if anything, and discovery goes on. A socket's lock file gives
  // the server's process id (a first line that is not all digits skips the
  // socket). Servers whose executable, library directory or configuration
  // file cannot be had are skipped, among them a server whose pg_config
  // another account could have put in its folder or changed
  // (qx/trusted_program.h): that pg_config is not run, and the log says
  // why. Error 1168 only when netstat is not run because another account
  // could have put it where PATH finds it (the error and the log say why).
  CWuError identifyPostgresInstanceInfo() override;
  // The user running process `pid` (ps), else the effective user of this
  // process, else "".
  std::string getUserName(std::string pid);
  // The library directory of the server tools in `binDir` (pg_config
  // --pkglibdir). Error 1168 when pg_config fails, or is not run because
  // another account could have put it there or changed it (the error's
  // text and the log say so).
  CWuError identifyLibDir(std::string binDir, std::string& libDir);

  std::string command;
  std::string commandOutput;
  std::string commandError;

 private:
  // The process ids listening on the sockets of `sockets`, in order, each
  // with the port of its first socket.
  void processesOfSockets(const std::vector<std::string>& sockets, std::vector<std::string>& pids,
                          std::vector<std::string>& ports);
  // The entry of one server process; false when it is skipped.
  bool describeProcess(const std::string& pid, const std::string& socketPort, PostgresInstanceInfo& info);
};
