// PGCommon: version tests, host and port parsing, SQL quoting and query
// texts, job-result files, and the runner of client programs; the job's
// last PostgreSQL error; the password service.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qx/platform.h"
#include "qx/postgres.h"

// Supplies helpers for working with PostgreSQL servers and their client programs: version
// comparison that picks the function names in queries, parsing of hosts, settings and command
// lines, quoting, and job-result paths. Programs are started through spawn and reaped by waitExit;
// RunProgram collects their output through pipes, while RunUnixCommandErrorOutputInFile sends
// standard error to a temporary file. A last error text and code are kept for the whole process,
// and passwords are converted to and from a stored hex form.
extern char** environ;

namespace {

// The numeric components of the version number that starts at the first
// digit of `text`: digits, then delimiter-and-digits, as long as they come.
std::vector<long> versionComponents(const std::string& text, const std::string& delimiter) {
  // With the delimiter ".", "PostgreSQL 9.6.3" gives 9, 6 and 3, while "10beta2" gives only 10
  // because no delimiter follows. Text without a digit gives an empty list.
  std::vector<long> parts;
  size_t i = 0;
  while (i < text.size() && !isdigit(static_cast<unsigned char>(text[i]))) ++i;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
    long value = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
      // Further digits are skipped once value reaches 100000000, so a long run cannot overflow;
      // the largest result is 999999999.
      if (value < 100000000) value = value * 10 + (text[i] - '0');
      ++i;
    }
    parts.push_back(value);
    if (delimiter.empty() || text.compare(i, delimiter.size(), delimiter) != 0) break;
    size_t next = i + delimiter.size();
    // A delimiter with no digit behind it ends the number: "9.x" gives just 9.
    if (next >= text.size() || !isdigit(static_cast<unsigned char>(text[next]))) break;
    i = next;
  }
  return parts;
}

bool atLeast(const std::string& version, const char* threshold) {
  return PGCommon::PGMajorCompareVersion(version, threshold, ".") >= 0;
}

std::string trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// This process's environment with `extra` ("NAME=value") replacing or
// adding entries.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // An extra entry replaces a variable when the part before its '=' equals the name; an extra
    // without '=' replaces none.
    for (const auto& x : extra)
      if (x.compare(0, x.find('='), name) == 0 && x.find('=') == name.size()) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

// The pointers lead into the given strings, so texts must outlive the result and stay unchanged.
// The null at the end marks the end of the list for posix_spawnp.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts argv with the given descriptors as its standard input, output and
// error; every other descriptor of this process is closed in the child and
// SIGPIPE is back at its default there. Returns 0 and the pid, or an errno
// value.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out, int err,
          pid_t& pid) {
  if (argv.empty() || argv[0].empty()) return ENOENT;
  // Kept in a local because envp only points into it until posix_spawnp returns.
  std::vector<std::string> envStore = mergedEnvironment(env);
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(envStore);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Copies made by dup2 do not carry close-on-exec, so the child keeps these three although the
  // callers open theirs with O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // File actions run in the order they were added. Before the dup2 actions, this one would close
  // the descriptors they copy from.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the child would otherwise inherit this
  // process's setting.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // posix_spawnp searches PATH of this process for a name without '/'.
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Waits for pid; its exit status, or -1 when it did not exit normally.
int waitExit(pid_t pid) {
  int status = 0;
  // EINTR only means that a signal arrived; giving up there would leave the child unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps error file names apart between calls in one process; the process id in the name keeps
// processes apart.
std::atomic<unsigned> g_errorFileCounter{0};

std::mutex g_lastErrorMutex;
std::string g_lastErrorText;
bool g_lastErrorSet = false;
std::atomic<int> g_lastErrorCode{0};

const unsigned char kPasswordKey[16] = {0x5a, 0x3c, 0x96, 0x0f, 0xe1, 0x72, 0x4b, 0xd8,
                                        0x27, 0xb4, 0x6d, 0x19, 0xc3, 0x8e, 0x31, 0xa5};
const char kPasswordPrefix[] = "qx1:";

}  // namespace

// Compares as many components as the threshold has, and at least one; missing ones count as 0.
// "9.6.3" against "9.6" gives 0, "9.6" against "10.0" gives -1, and "10" against "10.0" gives 0.
int PGCommon::PGMajorCompareVersion(const std::string& version, const std::string& threshold,
                                    const std::string& delimiter) {
  std::vector<long> v = versionComponents(version, delimiter);
  std::vector<long> t = versionComponents(threshold, delimiter);
  size_t n = t.empty() ? 1 : t.size();
  for (size_t i = 0; i < n; ++i) {
    long a = i < v.size() ? v[i] : 0;
    long b = i < t.size() ? t[i] : 0;
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

// "8.0.3" is old and "8.1" is not. A text without digits compares as version 0, so it counts as
// old.
bool PGCommon::IsOldPGVersion(const std::string& version) { return !atLeast(version, "8.1"); }

// "db1:5432" gives both parts, "db1" only a host, "5432" only a port, and "[::1]:5432" gives ::1
// and 5432. A part that is not found is left empty.
void PGCommon::ParseHostAndPort(const std::string& text, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  std::string t = trim(text);
  if (t.empty()) return;
  if (t[0] == '[') {
    size_t close = t.find(']');
    if (close == std::string::npos) {
      host = t;
      return;
    }
    host = t.substr(1, close - 1);
    if (close + 1 < t.size() && t[close + 1] == ':') port = trim(t.substr(close + 2));
    return;
  }
  // Tested before the host cases, so a name made only of digits is taken as a port.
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

// Prefers the first IPv4 address, then the first IPv6 one. A failed lookup returns host unchanged,
// so the caller sees no error.
std::string PGCommon::ConvertHostToIP(const std::string& host) {
  addrinfo hints{};
  // Naming one socket type keeps an address from being listed once for each type; the family stays
  // open to both IPv4 and IPv6.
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

// An invalid client or a property that cannot be read gives 0, the same answer as a plain "no".
int PGCommon::IsCloudDBInstance(int64_t clientId) {
  QXClient client(static_cast<uint64_t>(clientId));
  std::string text;
  if (!client.valid() || client.getProperty("CloudDBInstance", text) != 0) return 0;
  text = trim(text);
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text == "1" || text == "true" || text == "yes" || text == "on" ? 1 : 0;
}

// dir is written only when 0 is returned; a blank property counts as missing. The unnamed
// parameters have no effect.
int PGCommon::GetProxyDBInstallDir(int64_t clientId, int, const std::string&, std::string& dir) {
  QXClient client(static_cast<uint64_t>(clientId));
  std::string value;
  if (!client.valid() || client.getProperty("ProxyDBInstallDir", value) != 0 || trim(value).empty()) return -1;
  dir = trim(value);
  return 0;
}

// Searches from the file's current position and stops after the first match, so a caller wanting
// several tokens must rewind or ask in file order. value may be null to test only for presence.
int PGCommon::ReadTokenFromFile(FILE* file, const char* token, std::string* value) {
  if (!file || !token || !*token) return -1;
  const std::string name = token;
  char* line = nullptr;
  size_t capacity = 0;
  int rc = -1;
  while (getline(&line, &capacity, file) >= 0) {
    std::string text = line;
    size_t hash = text.find('#');
    if (hash != std::string::npos) text.erase(hash);
    text = trim(text);
    if (text.compare(0, name.size(), name) != 0) continue;
    std::string rest = text.substr(name.size());
    // The name has to end here: with the token "port", the line "portal = 1" is passed over.
    if (!rest.empty() && rest[0] != ' ' && rest[0] != '\t' && rest[0] != '=') continue;
    rest = trim(rest);
    // The '=' is optional, so "port 5432" and "port = 5432" both give 5432.
    if (!rest.empty() && rest[0] == '=') rest = trim(rest.substr(1));
    if (rest.size() >= 2 && rest.front() == '\'' && rest.back() == '\'') rest = rest.substr(1, rest.size() - 2);
    if (value) *value = rest;
    rc = 0;
    break;
  }
  // getline allocates and grows this buffer, so one free after the loop covers both a match and
  // the end of the file.
  free(line);
  return rc;
}

// "/a//b/./c/" becomes "/a/b/c". A ".." part is kept, a lone "/" survives, and names such as
// ".pgpass" are not touched.
void PGCommon::FixDirPath(std::string& path) {
  std::string in = trim(path);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
    // Drop a "/." part: it names the directory it is in.
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "/.") == 0 && (i + 1 == in.size() || in[i + 1] == '/'))
      out.erase(out.size() - 1);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  path = out;
}

// A null value sets the variable to the empty text instead of removing it.
int PGCommon::SetEnv(const char* name, const char* value) {
  if (!name || !*name || strchr(name, '=')) return -1;
  return setenv(name, value ? value : "", 1) == 0 ? 0 : -1;
}

// Asking for the path also creates the directory. Id 7 and job 42 give jobresults/PostgreSQL/7/42
// under the root.
std::string PGCommon::GetPGJobResultsDir(long id, long long jobId) {
  std::string dir = qx::rootPath("jobresults/PostgreSQL/" + std::to_string(id) + "/" + std::to_string(jobId));
  qx::makeDirs(dir);
  return dir;
}

// Builds the name without creating the file. CleanUpLogFileForPG8 takes its name from here, so the
// two stay in step.
int PGCommon::GenerateLogBackupFile(const std::string& jobResultsDir, long long jobId, std::string* name) {
  if (name) *name = jobResultsDir + "/PGLogBackupList_" + std::to_string(jobId) + ".qxf";
  return 0;
}

int PGCommon::CleanUpLogFileForPG8(const std::string& jobResultsDir, long long jobId) {
  std::string name;
  GenerateLogBackupFile(jobResultsDir, jobId, &name);
  // A file that is already gone counts as cleaned up.
  if (unlink(name.c_str()) == 0 || errno == ENOENT) return 0;
  return -1;
}

// Follows shell quoting without any expansion: psql -c "select 1" gives three words. An unclosed
// quote or a backslash at the very end returns false with args empty.
bool PGCommon::SplitCommandLine(const std::string& text, std::vector<std::string>& args) {
  args.clear();
  std::string word;
  // Tells an empty quoted word from no word at all, so '' still yields one empty argument.
  bool inWord = false;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) args.push_back(word);
      word.clear();
      inWord = false;
      ++i;
    } else if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) {
        args.clear();
        return false;
      }
      word.append(text, i + 1, close - i - 1);
      inWord = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Within double quotes a backslash escapes only these characters; before another one, such
        // as n, it stays in the word.
        if (d == '\\' && i + 1 < n && strchr("\"\\$`", text[i + 1])) {
          word += text[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
      if (!closed) {
        args.clear();
        return false;
      }
      inWord = true;
    } else if (c == '\\') {
      if (i + 1 >= n) {
        args.clear();
        return false;
      }
      word += text[i + 1];
      inWord = true;
      i += 2;
    } else {
      word += c;
      inWord = true;
      ++i;
    }
  }
  if (inWord) args.push_back(word);
  return true;
}

// Returns the exit status, or -1 when the program did not start or did not exit normally. Either
// string may be null; that stream is then still read, but dropped.
int PGCommon::RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::string* output, std::string* error) {
  if (output) output->clear();
  if (error) error->clear();
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (devnull < 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    // Saved before the closes below, which may change errno.
    int e = errno;
    for (int fd : {devnull, outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) close(fd);
    if (error) *error = std::string("cannot create pipes: ") + strerror(e);
    return -1;
  }
  pid_t pid = -1;
  int rc = spawn(argv, env, devnull, outPipe[1], errPipe[1], pid);
  close(devnull);
  // While this process held a write end, read would never report the end of the stream and the
  // loop below would not finish.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    if (error) *error = "cannot run " + (argv.empty() ? std::string("(nothing)") : argv[0]) + ": " + strerror(rc);
    return -1;
  }
  // Both streams are drained together, so a child that fills one pipe
  // while we wait on the other cannot stall.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {output, error};
  std::string discard;
  int openCount = 2;
  char buf[8192];
  while (openCount > 0) {
    // Waits without a limit, so the call lasts until both streams are closed, including by any
    // process the child started that still holds them.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        (sinks[k] ? sinks[k] : &discard)->append(buf, static_cast<size_t>(got));
        discard.clear();
      } else if (got == 0 || errno != EINTR) {
        close(fds[k].fd);
        // poll skips negative descriptors, so this slot can stay in the array while the other
        // stream goes on.
        fds[k].fd = -1;
        --openCount;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  // Comes after the draining: a child blocked on a full pipe would never exit, and this wait would
  // never end.
  int status = waitExit(pid);
  if (status < 0 && error && error->empty()) *error = argv[0] + " did not exit normally";
  return status;
}

// No shell takes part, so pipes, redirections and variables in command reach the program as plain
// arguments.
int PGCommon::RunUnixCommandErrorOutputInFile(const std::string& command, const std::string& directory,
                                              const std::string& tool, std::string& error) {
  std::vector<std::string> argv;
  if (!SplitCommandLine(command, argv) || argv.empty()) {
    error = "cannot split command [" + command + "]";
    return -1;
  }
  return RunUnixCommandErrorOutputInFile(argv, directory, tool, error);
}

// Standard output is discarded. error stays empty on status 0; otherwise it holds what the program
// wrote to standard error, or a made-up sentence when it wrote nothing.
int PGCommon::RunUnixCommandErrorOutputInFile(const std::vector<std::string>& argv, const std::string& directory,
                                              const std::string& tool, std::string& error) {
  error.clear();
  std::string name = tool.empty() ? "command" : tool;
  // A slash would turn the file name into a path through another directory.
  for (char& c : name)
    if (c == '/') c = '_';
  // Tool pg_dump, process 120 and counter 1 in /tmp give /tmp/pg_dump.120.1.err.
  const std::string errFile = (directory.empty() ? std::string(".") : directory) + "/" + name + "." +
                              std::to_string(getpid()) + "." + std::to_string(++g_errorFileCounter) + ".err";
  int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (errFd < 0) {
    error = "cannot create error file " + errFile + ": " + strerror(errno);
    return -1;
  }
  // Opened for reading and writing because it serves as both standard input and standard output.
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    error = std::string("cannot open /dev/null: ") + strerror(errno);
    close(errFd);
    unlink(errFile.c_str());
    return -1;
  }
  pid_t pid = -1;
  int rc = spawn(argv, {}, devnull, devnull, errFd, pid);
  close(devnull);
  close(errFd);
  int status = -1;
  if (rc != 0) {
    error = "cannot run " + (argv.empty() ? std::string("(nothing)") : argv[0]) + ": " + strerror(rc);
  } else {
    status = waitExit(pid);
    if (status != 0) {
      qx::readFile(errFile, error);
      while (!error.empty() && error.back() == '\n') error.pop_back();
      if (error.empty()) error = status < 0 ? argv[0] + " did not exit normally" : argv[0] + " failed";
    }
  }
  // Reached whether or not the program started; by now the text needed from the file is in error.
  unlink(errFile.c_str());
  return status;
}

// A backslash switches to the E'' form with backslashes doubled, so the meaning does not depend on
// the server's standard_conforming_strings. it's becomes 'it''s', and a\b becomes E'a\\b'.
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

// Inner double quotes are doubled: a"b becomes "a""b". The server keeps the letter case of quoted
// names, so Foo and foo are different.
std::string PGCommon::QuoteIdentifier(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += c;
    out += c;
  }
  out += '"';
  return out;
}

// PostgreSQL 10 renamed the xlog functions to wal and location to lsn, hence the version tests in
// this and the next two methods.
std::string PGCommon::GetQueryForXLogFileName(const std::string& location, const std::string& version) {
  return std::string(atLeast(version, "10.0") ? "SELECT pg_walfile_name(" : "SELECT pg_xlogfile_name(") +
         QuoteLiteral(location) + ")";
}

// The switch function returns a log position, which the outer function turns into a file name.
std::string PGCommon::GetQueryForSwitchXLog(const std::string& version) {
  return atLeast(version, "10.0") ? "SELECT pg_walfile_name(pg_switch_wal())"
                                  : "SELECT pg_xlogfile_name(pg_switch_xlog())";
}

std::string PGCommon::GetQueryForLastXlogReplayLocation(const std::string& version) {
  return atLeast(version, "10.0") ? "SELECT pg_last_wal_replay_lsn()" : "SELECT pg_last_xlog_replay_location()";
}

// A null text only reads, and null comes back until a text has been stored.
const char* PGLastError(const char* text) {
  std::lock_guard<std::mutex> lock(g_lastErrorMutex);
  if (text) {
    g_lastErrorText = text;
    g_lastErrorSet = true;
  }
  return g_lastErrorSet ? g_lastErrorText.c_str() : nullptr;
}

void SetPGLastErrCode(int code) { g_lastErrorCode = code; }

int GetPGLastErrCode() { return g_lastErrorCode; }

void ResetPGLastErrorForTests() {
  std::lock_guard<std::mutex> lock(g_lastErrorMutex);
  g_lastErrorText.clear();
  g_lastErrorSet = false;
  g_lastErrorCode = 0;
}

// buffer is written only for an empty input or once the whole text has decoded, so a refusal with
// 0 leaves it unchanged.
int QXPassword::decrypt(const char* enciphered, char* buffer, int length) const {
  if (!enciphered || !buffer || length < 1) return 0;
  const size_t prefix = sizeof kPasswordPrefix - 1;
  std::string text = enciphered;
  if (text.empty()) {
    buffer[0] = '\0';
    return 1;
  }
  // Each byte takes two digits, so an odd count after the prefix cannot be valid.
  if (text.compare(0, prefix, kPasswordPrefix) != 0 || (text.size() - prefix) % 2 != 0) return 0;
  const size_t bytes = (text.size() - prefix) / 2;
  if (bytes >= static_cast<size_t>(length)) return 0;
  std::string plain;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned value = 0;
    for (size_t k = 0; k < 2; ++k) {
      char c = static_cast<char>(tolower(static_cast<unsigned char>(text[prefix + 2 * i + k])));
      int digit = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (digit < 0) return 0;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    char decoded = static_cast<char>(value ^ kPasswordKey[i % sizeof kPasswordKey]);
    if (decoded == '\0') return 0;
    plain += decoded;
  }
  memcpy(buffer, plain.data(), plain.size());
  buffer[plain.size()] = '\0';
  return 1;
}

// n bytes give 4 + 2n characters. An empty password gives the bare prefix, which decrypt turns
// back into an empty text.
std::string QXPassword::encrypt(const std::string& plain) const {
  static const char hex[] = "0123456789abcdef";
  std::string out = kPasswordPrefix;
  for (size_t i = 0; i < plain.size(); ++i) {
    unsigned char v = static_cast<unsigned char>(plain[i]) ^ kPasswordKey[i % sizeof kPasswordKey];
    out += hex[v >> 4];
    out += hex[v & 15];
  }
  return out;
}
