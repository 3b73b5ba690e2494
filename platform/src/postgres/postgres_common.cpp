// PGCommon: version tests, host and port parsing, client and path
// helpers, job-result files, SQL quoting and query texts.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qx/files.h"
#include "qx/platform.h"
#include "qx/postgres.h"

namespace {

// The numeric components of the version number that starts at the first
// digit of `text`: digits, then delimiter-and-digits, as long as they come.
std::vector<long> versionComponents(const std::string& text, const std::string& delimiter) {
  // "PostgreSQL 9.6.3" with "." gives 9, 6, 3, and "10beta2" gives 10. Text without a digit gives
  // an empty list.
  std::vector<long> parts;
  size_t i = 0;
  while (i < text.size() && !isdigit(static_cast<unsigned char>(text[i]))) ++i;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
    long value = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
      // Further digits are read but no longer counted once the value reaches 100000000. It
      // therefore stays below 1000000000 and fits a 32-bit long; 1234567890 becomes 123456789.
      if (value < 100000000) value = value * 10 + (text[i] - '0');
      ++i;
    }
    parts.push_back(value);
    // An empty delimiter means that only the first number counts.
    if (delimiter.empty() || text.compare(i, delimiter.size(), delimiter) != 0) break;
    size_t next = i + delimiter.size();
    if (next >= text.size() || !isdigit(static_cast<unsigned char>(text[next]))) break;
    i = next;
  }
  return parts;
}

// A version without any number counts as 0, and so as older than the thresholds used here.
bool atLeast(const std::string& version, const char* threshold) {
  return PGCommon::PGMajorCompareVersion(version, threshold, ".") >= 0;
}

std::string trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

// Empty text is no number, so a missing port is not taken for one.
bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// Returns -1, 0 or 1, comparing numbers and not text, so 10 is above 9. Only as many components as
// the threshold has are compared: "9.6.3" against "9.6" is 0. A component missing from the version
// counts as 0, so "9" against "9.6" is -1.
int PGCommon::PGMajorCompareVersion(const std::string& version, const std::string& threshold,
                                    const std::string& delimiter) {
  std::vector<long> v = versionComponents(version, delimiter);
  std::vector<long> t = versionComponents(threshold, delimiter);
  // A threshold without a number still gets one round, which compares the version's first number
  // with 0.
  size_t n = t.empty() ? 1 : t.size();
  for (size_t i = 0; i < n; ++i) {
    long a = i < v.size() ? v[i] : 0;
    long b = i < t.size() ? t[i] : 0;
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

bool PGCommon::IsOldPGVersion(const std::string& version) { return !atLeast(version, "8.1"); }

// Takes "db1:5433", "[::1]:5433", a host alone or a port alone. A part that is not given comes
// back empty, and the port is not checked to be a number.
void PGCommon::ParseHostAndPort(const std::string& text, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  std::string t = trim(text);
  if (t.empty()) return;
  if (t[0] == '[') {
    size_t close = t.find(']');
    // With no closing bracket nothing can be split reliably, so the whole text becomes the host.
    if (close == std::string::npos) {
      host = t;
      return;
    }
    host = t.substr(1, close - 1);
    // Anything but a ':' right after the bracket is dropped: "[::1]x" gives the host ::1 and no
    // port.
    if (close + 1 < t.size() && t[close + 1] == ':') port = trim(t.substr(close + 2));
    return;
  }
  // Must come before the search for a colon, which would take "5433" for a host.
  if (allDigits(t)) {
    port = t;
    return;
  }
  size_t colon = t.rfind(':');
  // More than one ':' without brackets is a bare IPv6 address.
  if (colon == std::string::npos || t.find(':') != colon) {
    host = t;
    return;
  }
  host = trim(t.substr(0, colon));
  port = trim(t.substr(colon + 1));
}

// Prefers the first IPv4 address, then the first IPv6 one. A name that is empty or does not
// resolve comes back unchanged, so the result is not certain to be an address.
std::string PGCommon::ConvertHostToIP(const std::string& host) {
  addrinfo hints{};
  // With one socket type set, the resolver does not list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return host;
  std::string v4, v6;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET && v4.empty()) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      v4 = text;
    } else if (a->ai_family == AF_INET6 && v6.empty()) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
      v6 = text;
    }
  }
  freeaddrinfo(list);
  if (!v4.empty()) return v4;
  return v6.empty() ? host : v6;
}

// An invalid client or an unreadable property counts as no, so 0 does not tell "off" from
// "unknown".
int PGCommon::IsCloudDBInstance(int64_t clientId) {
  QXClient client(static_cast<uint64_t>(clientId));
  std::string text;
  if (!client.valid() || client.getProperty("CloudDBInstance", text) != 0) return 0;
  text = trim(text);
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text == "1" || text == "true" || text == "yes" || text == "on" ? 1 : 0;
}

// On -1 the caller's dir is left as it was; a property of blanks alone counts as not set.
int PGCommon::GetProxyDBInstallDir(int64_t clientId, int, const std::string&, std::string& dir) {
  QXClient client(static_cast<uint64_t>(clientId));
  std::string value;
  if (!client.valid() || client.getProperty("ProxyDBInstallDir", value) != 0 || trim(value).empty()) return -1;
  dir = trim(value);
  return 0;
}

namespace {

// The value of a configuration line "name [=] value [# comment]" whose name
// is `name`, as the server's configuration syntax reads it: a value in
// single quotes runs to the closing quote ('' and \' stand for a quote
// inside it, and a '#' inside it is text); an unquoted value runs to the
// first blank or '#'. False when the line is not about `name`, or its
// quoted value is not closed.
bool configValue(const std::string& line, const std::string& name, std::string& value) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line.compare(at, name.size(), name) != 0) return false;
  at += name.size();
  // The name must end here, or a search for "port" would also match a line that starts with
  // "port_x".
  if (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '=') return false;
  at = line.find_first_not_of(" \t", at);
  // The '=' is optional, so "port 5433" and "port = 5433" read alike.
  if (at != std::string::npos && line[at] == '=') at = line.find_first_not_of(" \t", at + 1);
  value.clear();
  // A name with nothing after it, or only a comment, is a match with an empty value.
  if (at == std::string::npos || line[at] == '#') return true;
  if (line[at] != '\'') {
    // The line still carries its newline from getline, so line ends stop the value as well.
    const size_t end = line.find_first_of(" \t#\r\n", at);
    value = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return true;
  }
  for (size_t i = at + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      value += line[++i];
    } else if (c == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
      // A doubled quote has to be tested before a closing one, or 'it''s' would end at "it" and
      // not give "it's".
      value += '\'';
      ++i;
    } else if (c == '\'') {
      return true;
    } else {
      value += c;
    }
  }
  return false;
}

}  // namespace

// Reads on from the file's current position and stops at the first matching line. The file stays
// open, and value is written only on a match; it may be null when only the presence of the name
// matters.
int PGCommon::ReadTokenFromFile(FILE* file, const char* token, std::string* value) {
  if (!file || !token || !*token) return -1;
  const std::string name = token;
  char* line = nullptr;
  size_t capacity = 0;
  int rc = -1;
  ssize_t length;
  // getline allocates the buffer and reuses it for later lines, so a match leaves by break to
  // reach the one free below.
  while ((length = getline(&line, &capacity, file)) >= 0) {
    std::string found;
    if (!configValue(std::string(line, static_cast<size_t>(length)), name, found)) continue;
    if (value) *value = found;
    rc = 0;
    break;
  }
  free(line);
  return rc;
}

// " /a//b/./c/ " becomes "/a/b/c". Parts named ".." stay, and no file system is asked.
void PGCommon::FixDirPath(std::string& path) {
  std::string in = trim(path);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Looks at the output and not at the input, so the '/' that follows a dropped "." is merged
    // too.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
    // Drop a "/." part: it names the directory it is in.
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "/.") == 0 && (i + 1 == in.size() || in[i + 1] == '/'))
      out.erase(out.size() - 1);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // The root stays "/", as the loop above keeps the first character; blank input gives an empty
  // path.
  path = out;
}

int PGCommon::SetEnv(const char* name, const char* value) {
  // The C library accepts no name that is empty or holds '='. A null value sets the variable to
  // empty text and does not remove it.
  if (!name || !*name || strchr(name, '=')) return -1;
  return setenv(name, value ? value : "", 1) == 0 ? 0 : -1;
}

// Asking for the path also has the directory made.
std::string PGCommon::GetPGJobResultsDir(long id, long long jobId) {
  std::string dir = qx::rootPath("jobresults/PostgreSQL/" + std::to_string(id) + "/" + std::to_string(jobId));
  qx::makeDirs(dir);
  return dir;
}

// Builds the name only and creates no file. CleanUpLogFileForPG8 takes its name from here, so the
// two cannot drift apart.
int PGCommon::GenerateLogBackupFile(const std::string& jobResultsDir, long long jobId, std::string* name) {
  if (name) *name = jobResultsDir + "/PGLogBackupList_" + std::to_string(jobId) + ".qxf";
  return 0;
}

int PGCommon::CleanUpLogFileForPG8(const std::string& jobResultsDir, long long jobId) {
  std::string name;
  GenerateLogBackupFile(jobResultsDir, jobId, &name);
  // A file that is already gone counts as success, so the clean-up can be repeated.
  if (unlink_utf(name.c_str()) == 0 || errno == ENOENT) return 0;
  return -1;
}

// Quotes are doubled: it's becomes 'it''s'. Text with a backslash takes the E form with
// backslashes doubled, a\b becoming E'a\\b', which reads the same whatever
// standard_conforming_strings is set to.
std::string PGCommon::QuoteLiteral(const std::string& text) {
  bool backslash = text.find('\\') != std::string::npos;
  std::string out = backslash ? "E'" : "'";
  for (char c : text) {
    if (c == '\'' || (backslash && c == '\\')) out += c;
    out += c;
  }
  out += '\'';
  return out;
}

// A double quote inside is doubled, so a"b becomes "a""b". The server also keeps the case of a
// quoted name.
std::string PGCommon::QuoteIdentifier(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += c;
    out += c;
  }
  out += '"';
  return out;
}

// PostgreSQL 10 renamed these functions from xlog to wal, so each query text here depends on the
// version. The server refuses this one during recovery, so it has to go to a primary.
std::string PGCommon::GetQueryForXLogFileName(const std::string& location, const std::string& version) {
  return std::string(atLeast(version, "10.0") ? "SELECT pg_walfile_name(" : "SELECT pg_xlogfile_name(") +
         QuoteLiteral(location) + ")";
}

// More than a lookup: running it makes the server switch its WAL file.
std::string PGCommon::GetQueryForSwitchXLog(const std::string& version) {
  return atLeast(version, "10.0") ? "SELECT pg_walfile_name(pg_switch_wal())"
                                  : "SELECT pg_xlogfile_name(pg_switch_xlog())";
}

// Meant for a standby; a server started without recovery answers NULL.
std::string PGCommon::GetQueryForLastXlogReplayLocation(const std::string& version) {
  return atLeast(version, "10.0") ? "SELECT pg_last_wal_replay_lsn()" : "SELECT pg_last_xlog_replay_location()";
}
