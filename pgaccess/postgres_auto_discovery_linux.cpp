// PostgresAutoDiscoveryLinux: the servers running on this host, found
// through their sockets, lock files and process entries.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <fstream>

#include "pgaccess/postgres_auto_discovery.h"
#include "pgaccess/server_file.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/postgres.h"
#include "qx/process.h"
#include "qx/program_start.h"
#include "qx/read_stream.h"
#include "qx/strings.h"
#include "qx/trusted_program.h"

namespace {

const char* const kIdentifyTag = "PostgresAutoDiscoveryLinux::identifyPostgresInstanceInfo";
const char* const kUserTag = "PostgresAutoDiscoveryLinux::getUserName";
const char* const kLibDirTag = "PostgresAutoDiscoveryLinux::identifyLibDir";
const int kDiscoveryFailed = 1168;
// The lister of this host's sockets, found through PATH and judged once
// (qx/program_start.h); the servers' socket paths are taken from its lines
// here, with no shell or other program between.
const char* const kSocketLister[] = {"netstat", "-an"};
// What marks a line of a server's socket, a pattern whose '.' stands for
// any character; the line's last word is the socket's path.
const char* const kServerSocketMark = ".s.PGSQL.";

// Whether `line` holds kServerSocketMark somewhere.
bool holdsServerSocketMark(const std::string& line) {
  const size_t size = strlen(kServerSocketMark);
  for (size_t at = 0; at + size <= line.size(); ++at) {
    size_t i = 0;
    while (i < size && (kServerSocketMark[i] == '.' || kServerSocketMark[i] == line[at + i])) ++i;
    if (i == size) return true;
  }
  return false;
}

// The last words of the lines of `listing` that hold kServerSocketMark.
std::vector<std::string> serverSockets(const std::string& listing) {
  std::vector<std::string> sockets;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> words;
    if (holdsServerSocketMark(line) && Tokenize(line, words, " \t\r") > 0) sockets.push_back(words.back());
  }
  return sockets;
}

// The server tool pg_config of the folder `binDir`.
std::string pgConfigPath(const std::string& binDir) { return binDir + "/./pg_config"; }

bool allDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The first line of the regular file at `path`, read as readServerFile
// reads it; false when it cannot be read or holds no line.
bool firstLine(const std::string& path, std::string& line) {
  std::string text;
  if (!readServerFileStart(path, text, kServerLineMost) || text.empty()) return false;
  line = text.substr(0, text.find('\n'));
  return true;
}

}  // namespace

PostgresAutoDiscoveryLinux::PostgresAutoDiscoveryLinux() {}

std::string PostgresAutoDiscoveryLinux::getUserName(std::string pid) {
  std::vector<std::string> argv = {"ps", "-up", pid};
  command = "ps -up " + pid;
  if (PGCommon::RunProgram(argv, {}, &commandOutput, &commandError) == 0 && !commandOutput.empty()) {
    std::string last = commandOutput;
    FXString::TrimRight(last, "\r\n");
    const size_t newline = last.rfind('\n');
    if (newline != std::string::npos) last.erase(0, newline + 1);
    std::vector<std::string> words;
    if (Tokenize(last, words, " \t") > 0) {
      QX_LOG(0, EvDebug::getJobId(), "Unix user name from ps -up %s command : %s", pid.c_str(), words[0].c_str());
      return words[0];
    }
  }
  QX_LOG(-1, EvDebug::getJobId(), "Unix user name could not be found from pid. Get logged in user");
  struct passwd* pw = getpwuid(geteuid());
  if (!pw) {
    event.Debug(kUserTag, "Failed to get logged in username");
    return std::string();
  }
  QX_LOG(0, EvDebug::getJobId(), "Logged in username [%s]", pw->pw_name);
  return pw->pw_name;
}

CWuError PostgresAutoDiscoveryLinux::identifyLibDir(std::string binDir, std::string& libDir) {
  const std::vector<std::string> argv = {pgConfigPath(binDir), "--pkglibdir"};
  command = argv[0] + " " + argv[1];
  if (PGCommon::RunProgram(argv, {}, &commandOutput, &commandError) != 0) {
    event.Debug(kLibDirTag, "Failed to find postgresql server's libdir. stdout=%s stderr=%s", commandOutput.c_str(),
                commandError.c_str());
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, kDiscoveryFailed,
                                   "Failed to find postgresql server's libdir. stdout=%s stderr=%s",
                                   commandOutput.c_str(), commandError.c_str());
  }
  std::string dir = commandOutput;
  static const std::string kName = "postgresql";
  const size_t at = dir.find(kName);
  if (at != std::string::npos && at + kName.size() + 1 == dir.size()) dir = CWuPath::GetParent(dir);
  FXString::Trim(dir, " \t\r\n");
  libDir = dir;
  event.Debug(kLibDirTag, "Lib directory from pg_config command [%s].", libDir.c_str());
  return CWuError::Success();
}

void PostgresAutoDiscoveryLinux::processesOfSockets(const std::vector<std::string>& sockets,
                                                    std::vector<std::string>& pids, std::vector<std::string>& ports) {
  for (const auto& socket : sockets) {
    std::string pid;
    if (!firstLine(socket + ".lock", pid)) continue;
    // Only a process id is taken from the lock file: its text is later
    // passed to other programs.
    if (!allDigits(pid)) {
      event.Debug(kIdentifyTag, "Lock file of [%s] does not begin with a process id; skipped", socket.c_str());
      continue;
    }
    if (std::find(pids.begin(), pids.end(), pid) != pids.end()) continue;
    pids.push_back(pid);
    const size_t dot = socket.rfind('.');
    ports.push_back(dot == std::string::npos ? std::string() : socket.substr(dot + 1));
    QX_LOG(0, EvDebug::getJobId(), "PID %s listens on Port %s", pid.c_str(), ports.back().c_str());
  }
}

bool PostgresAutoDiscoveryLinux::describeProcess(const std::string& pid, const std::string& socketPort,
                                                 PostgresInstanceInfo& info) {
  info = PostgresInstanceInfo();
  info.port = socketPort;
  info.unixUser = getUserName(pid);
  if (info.unixUser.empty()) info.unixUser = "root";

  // The command line's arguments are separated by NULs.
  command = "/proc/" + pid + "/cmdline";
  std::string line;
  qx::ReadStream cmdline(command);
  if (!cmdline || !std::getline(cmdline, line)) {
    event.Debug(kIdentifyTag, "Failed to read %s", command.c_str());
    return false;
  }
  line += "\n";
  std::replace(line.begin(), line.end() - 1, '\0', ' ');
  std::vector<std::string> args;
  FXString::Split(line, " ", args, true);
  args.pop_back();
  if (args.empty()) return false;

  const std::string& executable = args[0];
  const size_t slash = executable.rfind('/');
  if (slash != std::string::npos) {
    const std::string name = executable.substr(slash + 1);
    if (name != "postmaster" && name != "postgres") {
      event.Debug(kIdentifyTag, "Failed to get bindir location. \n");
      return false;
    }
    info.binDir = executable.substr(0, slash);
  }
  // pg_config would run with this process's rights, from a folder named
  // by whatever process holds the lock file. One that another account could
  // have put there is not run (the log says why): it gives no library
  // directory, as a pg_config that fails, and the server is skipped.
  if (identifyLibDir(info.binDir, info.libDir).IsError()) {
    event.Debug(kIdentifyTag, "Failed to get libdir's location. \n");
    return false;
  }

  std::string commandLineConfig;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-D") info.dataDir = args[i + 1];
    static const std::string kConfigOption = "config_file=";
    if (args[i] == "-c" && args[i + 1].compare(0, kConfigOption.size(), kConfigOption) == 0) {
      commandLineConfig = args[i + 1].substr(kConfigOption.size());
      event.Debug(kIdentifyTag, "ConfigFile from command line [%s]", commandLineConfig.c_str());
    }
  }
  const std::string dataDirConfig = info.dataDir + "/postgresql.conf";
  event.Debug(kIdentifyTag, "Postgres Config file in data directory [%s], Config file from command line [%s]",
              dataDirConfig.c_str(), commandLineConfig.c_str());
  info.configFile = commandLineConfig;
  if (info.configFile.empty()) {
    info.configFile = dataDirConfig;
    event.Debug(kIdentifyTag, "Config option is not used, will check config file in data directory [%s].",
                dataDirConfig.c_str());
  }
  if (access_utf(info.configFile.c_str(), F_OK) != 0) {
    event.Debug(kIdentifyTag, "Failed to get config file location [%s].", info.configFile.c_str());
    return false;
  }
  event.Debug(kIdentifyTag, "Got config file [%s]", info.configFile.c_str());

  std::string configuredPort;
  identifyInfoFromConfigFile(info.configFile, info.archiveDir, configuredPort);
  if (!configuredPort.empty()) {
    QX_LOG(0, EvDebug::getJobId(), "Port read from config (%s) used. Value from netstat (%s)", configuredPort.c_str(),
           socketPort.c_str());
    info.port = configuredPort;
  }
  info.instanceName = clientName + "_" + info.port;
  return true;
}

CWuError PostgresAutoDiscoveryLinux::identifyPostgresInstanceInfo() {
  const std::vector<std::string> argv(std::begin(kSocketLister), std::end(kSocketLister));
  command = argv[0] + " " + argv[1];
  const int status = PGCommon::RunProgram(argv, {}, &commandOutput, &commandError);
  if (status != 0) {
    // A lister that another account could have put where PATH finds it is
    // refused (the log says why). One that fails, or is not there, lists
    // no more than it wrote, and discovery goes on with that.
    std::string found, why;
    if (status == -1 && qx::findTrustedProgram(argv[0], found, why) == -EPERM)
      return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, kDiscoveryFailed,
                                     "Failed to find postgresql servers. stdout=%s stderr=%s", commandOutput.c_str(),
                                     commandError.c_str());
    event.Debug(kIdentifyTag, "Failed to find postgresql server's PIDs. stdout=%s stderr=%s", commandOutput.c_str(),
                commandError.c_str());
  }
  const std::vector<std::string> sockets = serverSockets(commandOutput);
  if (sockets.empty()) {
    event.Debug(kIdentifyTag, "No running PostgreSQL instances found. Nothing to discover.");
    return CWuError::Success();
  }

  std::vector<std::string> pids, ports;
  processesOfSockets(sockets, pids, ports);
  for (size_t i = 0; i < pids.size(); ++i) {
    PostgresInstanceInfo info;
    if (describeProcess(pids[i], ports[i], info)) instanceInfoList.push_back(info);
  }
  return CWuError::Success();
}
