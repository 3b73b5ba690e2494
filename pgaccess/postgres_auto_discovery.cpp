// PostgresAutoDiscoveryBase: the discovered list and what a server's
// configuration file says about its archive directory and port.

#include "pgaccess/postgres_auto_discovery.h"

#include <sstream>

#include "pgaccess/server_file.h"
#include "qx/strings.h"

namespace {
// Holds the platform-neutral half of discovery: the client name, the list of found servers, and
// the reading of a server's configuration text. A configuration file is taken in one pass, line by
// line; getNameValuePair splits each line, and the last archive_command and port seen are kept.
// Only then does processArchiveCommand cut the command down to a directory. Problems in reading
// show up as empty results, not as a return code.
const char* const kConfigTag = "identifyInfoFromConfigFile";
const char* const kArchiveTag = "processArchiveCommand";
}  // namespace

PostgresAutoDiscoveryBase::PostgresAutoDiscoveryBase() : defaultSP(0), instanceSP(0), clientId(0) {}

PostgresAutoDiscoveryBase::~PostgresAutoDiscoveryBase() {}

int PostgresAutoDiscoveryBase::identifyInstancesRunning() { return 0; }

void PostgresAutoDiscoveryBase::setClientName(std::string name) { clientName = std::move(name); }

std::string PostgresAutoDiscoveryBase::getClientName() { return clientName; }

std::list<PostgresInstanceInfo> PostgresAutoDiscoveryBase::getPostgresInstanceInfo() { return instanceInfoList; }

// Replaces the whole list, whereas a discovery run appends to it, so passing an empty list is how
// a caller starts afresh.
void PostgresAutoDiscoveryBase::setPostgresInstanceInfo(std::list<PostgresInstanceInfo> list) {
  instanceInfoList = std::move(list);
}

// For example, "port = 5433  # main" gives name "port" and value "5433".
int PostgresAutoDiscoveryBase::getNameValuePair(std::string line, std::string& name, std::string& value) {
  std::vector<std::string> parts;
  if (FXString::Split(line, "=", parts, true) != 2) return 0;
  name = parts[0];
  FXString::TrimWhiteSpace(name);
  value = parts[1];
  FXString::Trim(value, " \t\r\n");
  const size_t comment = value.find('#');
  if (comment != std::string::npos) value.erase(comment);
  // The second trim removes the blanks that stood between the value and its comment.
  FXString::Trim(value, " \t\r\n");
  return 0;
}

// For example, 'test ! -f /wal/%f && cp %p /wal/%f' becomes "/wal/"; the trailing slash is left
// for the caller to remove. Without "%p" the text is kept from its start, and without "%f" to its
// end.
int PostgresAutoDiscoveryBase::processArchiveCommand(std::string& text) {
  FXString::ReplaceAll(text, "\\\\", "\\");
  event.DebugLvl(kArchiveTag, 1, "Archive WAL directory in archive_command = [%s]", text.c_str());
  const size_t p = text.find("%p");
  if (p != std::string::npos) text.erase(0, p + 2);
  // Searched only after the part up to "%p" is gone, so that a "%f" in an earlier test command
  // cannot end the text too soon.
  const size_t f = text.find("%f");
  if (f != std::string::npos) text.erase(f);
  std::string unquoted;
  for (char c : text)
    if (c != '\'' && c != '"') unquoted += c;
  text = unquoted;
  FXString::TrimWhiteSpace(text);
  event.DebugLvl(kArchiveTag, 1, "Archive directory = [%s]", text.c_str());
  return 0;
}

int PostgresAutoDiscoveryBase::identifyInfoFromConfigFile(std::string configFile, std::string& archiveDir,
                                                          std::string& port) {
  event.DebugLvl(kConfigTag, 1, "Config file [%s]", configFile.c_str());
  std::string archiveCommand, configuredPort;
  // The file is the server's account's, or named by whoever started the
  // process: it is read only when it is a regular file, never waited on.
  std::string text, why;
  // A failure is only logged; the loop below then runs over whatever the text holds, and the
  // outputs are still set.
  if (!readServerFile(configFile, text, kServerConfigMost, &why))
    event.DebugLvl(kConfigTag, 1, "Config file [%s] cannot be read as a regular file: %s", configFile.c_str(),
                   why.c_str());
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    FXString::TrimWhiteSpace(line);
    if (line.empty() || line[0] == '#') continue;
    // Fresh for each line, because getNameValuePair leaves them alone on a line it cannot split;
    // such a line then matches neither setting.
    std::string name, value;
    getNameValuePair(line, name, value);
    if (FXString::CompareNoCase(name, "archive_command") == 0) {
      // A later line overwrites an earlier one, as PostgreSQL itself lets the last setting win.
      archiveCommand = value;
      event.DebugLvl(kConfigTag, 1, "Archive command used = [%s]", archiveCommand.c_str());
    } else if (FXString::CompareNoCase(name, "port") == 0) {
      configuredPort = value;
      event.DebugLvl(kConfigTag, 1, "Port number used = [%s]", configuredPort.c_str());
    }
  }
  processArchiveCommand(archiveCommand);
  while (!archiveCommand.empty() && archiveCommand.back() == '/') archiveCommand.pop_back();
  // Assigned even when no archive command was found, so an old value in archiveDir is replaced by
  // an empty one.
  archiveDir = archiveCommand;
  // A port the caller already has wins over the file. Linux discovery passes an empty string to
  // learn the configured port, then prefers that to the socket's.
  if (port.empty()) port = configuredPort;
  event.DebugLvl(kConfigTag, 1, "Values read from config file: WAL directory = [%s], Port Out [%s]",
                 archiveDir.c_str(), port.c_str());
  return 0;
}
