#include "pgserver.h"

#include <arpa/inet.h>
#include <limits.h>
#include <dirent.h>
#include <ftw.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "kit.h"
#include "private_tmp.h"
#include "qx/read_stream.h"

extern char** environ;

namespace qxtest {
namespace {

const char* const kServerBinDir = "/usr/lib/postgresql/15/bin";
const char* const kServerUser = "postgres";

std::unique_ptr<PgServer> g_server;
bool g_binariesAbsent = false;
std::string g_problem = "server not started";

// The account the server runs as when we are root: uid/gid, or -1.
struct Account {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  bool drop = false;
};
Account g_account;

// Output and exit status of a finished program.
struct Ran {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string output;
};

// Runs argv (argv[0] a full path) with `env` added to the environment, as
// the server account when we are root, and collects its standard output and
// error. Nothing is read from standard input. Everything the child needs is
// built before fork.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        const std::string& cwd = "/", bool asServer = true) {
  Ran r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : env) envStore.push_back(e);
  std::vector<char*> envp;
  for (const auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    r.output = "pipe failed";
    return r;
  }
  Account acct = g_account;
  if (!asServer) acct.drop = false;
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    r.output = "fork failed";
    return r;
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0) _exit(126);
    if (acct.drop && (setgroups(0, nullptr) != 0 || setgid(acct.gid) != 0 || setuid(acct.uid) != 0))
      _exit(126);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

std::string freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::string port;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = std::to_string(ntohs(addr.sin_port));
  close(fd);
  return port;
}

bool giveToServer(const std::string& path) {
  if (!g_account.drop) return true;
  return chown(path.c_str(), g_account.uid, g_account.gid) == 0;
}

std::unique_ptr<PgServer> g_standby;
std::string g_standbyProblem;

std::string standbyDir(const PgServer& primary) { return primary.baseDir + "/standby"; }

// The postmaster's process id in a data directory's postmaster.pid; 0 when
// there is none.
pid_t postmasterPid(const std::string& dataDir) {
  qx::ReadStream in(dataDir + "/postmaster.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

// Stops a cluster at once (SIGQUIT through pg_ctl); one pg_ctl cannot stop
// is killed.
void stopCluster(const std::string& binDir, const std::string& dataDir) {
  if (access((dataDir + "/postmaster.pid").c_str(), F_OK) != 0) return;
  const pid_t pid = postmasterPid(dataDir);
  if (run({binDir + "/pg_ctl", "stop", "-D", dataDir, "-m", "immediate", "-w", "-t", "30"}).status == 0) return;
  if (pid > 0) kill(pid, SIGKILL);
}

// Data directories of clusters tests started inside the base directory:
// its subdirectories and their subdirectories that hold a postmaster.pid.
std::vector<std::string> testClusters(const PgServer& s) {
  std::vector<std::string> found;
  std::vector<std::string> level = {s.baseDir};
  for (int depth = 0; depth < 2; ++depth) {
    std::vector<std::string> next;
    for (const auto& dir : level) {
      DIR* d = opendir(dir.c_str());
      if (!d) continue;
      while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || path == s.dataDir) continue;
        next.push_back(path);
        if (access((path + "/postmaster.pid").c_str(), F_OK) == 0) found.push_back(path);
      }
      closedir(d);
    }
    level = next;
  }
  return found;
}

// Stops the clusters tests started, the standby (when one was made) and the
// primary, and removes everything.
void stopServer(const PgServer& s) {
  for (const auto& dir : testClusters(s)) stopCluster(s.binDir, dir);
  stopCluster(s.binDir, s.dataDir);
  removeTree(s.baseDir);
}

// psql on `s`'s machine at `port` as its superuser; "" or the error.
std::string execAt(const PgServer& s, const std::string& port, const std::string& sql,
                   std::vector<std::string>* rows, const std::string& database) {
  Ran r = run({s.binDir + "/psql", "-X", "-q", "-A", "-t", "-F", "|", "-v", "ON_ERROR_STOP=1", "-h", s.host, "-p",
               port, "-U", s.user, "-d", database.empty() ? s.database : database, "-c", sql},
              {"PGPASSWORD=" + s.password, "PGCONNECT_TIMEOUT=10"});
  if (r.status != 0) return r.output.empty() ? "psql failed" : r.output;
  if (rows)
    for (const auto& line : lines(r.output)) rows->push_back(line);
  return "";
}

// The guardian: a process that waits until the test process has ended,
// however it ended, and then stops the server (and the clusters tests
// started beside it) and removes its directory. It is no descendant of the
// test process (its parent exits at once) and leads a session of its own, so
// what kills the test process with its whole tree (CTest's time-out does)
// leaves it running. It sees the end on a descriptor of the test process
// (pidfd), which only its end makes readable, and, where the system has
// none, as end-of-file on a pipe whose only writer is the test process
// (close-on-exec, so programs it starts never hold it).
void startGuardian(const PgServer& s) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const int testProcess = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  const PgServer copy = s;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    if (testProcess >= 0) close(testProcess);
    return;
  }
  if (pid == 0) {
    close(fds[1]);
    setsid();
    if (fork() != 0) _exit(0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // Holds nothing of the test process's beyond what it watches.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != fds[0] && fd != testProcess) close(fd);
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    struct pollfd watched[2] = {{fds[0], POLLIN, 0}, {testProcess, POLLIN, 0}};
    const nfds_t count = testProcess >= 0 ? 2 : 1;
    for (;;) {
      const int n = poll(watched, count, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (watched[1].revents != 0) break;
      if (watched[0].revents != 0) {
        char c;
        const ssize_t got = read(fds[0], &c, 1);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
      }
    }
    stopServer(copy);
    _exit(0);
  }
  close(fds[0]);
  if (testProcess >= 0) close(testProcess);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The write end stays open (close-on-exec) for the life of this process.
}

// The template cluster the setup of a test binary's CTest entries made
// (pgMakeTemplate), named by QX_PG_TEMPLATE; "" when there is none.
std::string templateData() {
  const char* dir = getenv("QX_PG_TEMPLATE");
  if (dir == nullptr || *dir == '\0') return "";
  const std::string data = std::string(dir) + "/data";
  return access((data + "/PG_VERSION").c_str(), F_OK) == 0 ? data : "";
}

// The account the server runs as, when we are root.
bool findServerAccount(std::string& problem) {
  if (geteuid() != 0) return true;
  struct passwd* pw = getpwnam(kServerUser);
  if (!pw) {
    problem = "running as root and there is no \"postgres\" user to run the server as";
    return false;
  }
  g_account.uid = pw->pw_uid;
  g_account.gid = pw->pw_gid;
  g_account.drop = true;
  return true;
}

bool binariesPresent(const std::string& binDir) {
  return access((binDir + "/initdb").c_str(), X_OK) == 0 && access((binDir + "/pg_ctl").c_str(), X_OK) == 0 &&
         access((binDir + "/postgres").c_str(), X_OK) == 0;
}

// A new directory of `tmp` (TMPDIR or /tmp) named after `stem`, the server
// account's, mode 0700; "" when it could not be made.
std::string serverTempDir(const char* stem) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return "";
  const std::string dir = buf.data();
  if (chmod(dir.c_str(), 0700) != 0 || !giveToServer(dir)) {
    removeTree(dir);
    return "";
  }
  return dir;
}

const char* const kSuperuser = "qxadmin";
const char* const kSuperuserPassword = "pw'with space";

// initdb of a new cluster at `dataDir` (its parent the server account's);
// "" or why not.
std::string initCluster(const std::string& binDir, const std::string& dataDir, const std::string& cwd) {
  const std::string pwFile = cwd + "/pwfile";
  {
    std::ofstream(pwFile) << kSuperuserPassword << "\n";
  }
  if (!giveToServer(pwFile)) return "cannot give " + pwFile + " to the server account";
  Ran init = run({binDir + "/initdb", "-D", dataDir, "-U", kSuperuser, "--pwfile=" + pwFile, "-A",
                  "scram-sha-256", "--auth-local=trust", "-E", "UTF8", "--locale=C", "-N"},
                 {}, cwd);
  unlink(pwFile.c_str());
  return init.status == 0 ? "" : "initdb failed: " + init.output;
}

// pg_ctl start of the cluster at `dataDir`, whose postgresql.conf names
// `port`, its log at `log`, waiting `seconds` at most. The port was free
// when it was picked, but another process's connection may take it before
// the server binds it: then a fresh one is written (the last "port" line of
// the file counts) and tried, three times more at most.
Ran startOnItsPort(const std::string& binDir, const std::string& dataDir, const std::string& log,
                   const std::string& seconds, const std::string& cwd, std::string& port) {
  for (int tries = 0;; ++tries) {
    Ran start = run({binDir + "/pg_ctl", "start", "-D", dataDir, "-l", log, "-w", "-t", seconds}, {}, cwd);
    if (start.status == 0 || tries == 3 || readText(log).find("Address already in use") == std::string::npos)
      return start;
    port = freeLoopbackPort();
    std::ofstream(dataDir + "/postgresql.conf", std::ios::app) << "port = " << port << "\n";
    ::unlink(log.c_str());
  }
}

// Starts a server in a new temporary directory, with its guardian: from a
// copy of the template cluster when there is one, else from initdb.
bool startServer(std::unique_ptr<PgServer>& made, std::string& problem) {
  auto s = std::make_unique<PgServer>();
  s->binDir = kServerBinDir;
  if (!binariesPresent(s->binDir)) {
    g_binariesAbsent = true;
    problem = std::string("no initdb, pg_ctl or postgres in ") + kServerBinDir;
    return false;
  }
  if (!findServerAccount(problem)) return false;
  s->baseDir = serverTempDir("qxpg");
  if (s->baseDir.empty()) {
    problem = "cannot make a directory for the server in the temporary directory";
    return false;
  }
  s->dataDir = s->baseDir + "/data";
  s->socketDir = s->baseDir;
  s->archiveDir = s->baseDir + "/archive";
  s->user = kSuperuser;
  s->password = kSuperuserPassword;
  s->port = freeLoopbackPort();
  if (mkdir(s->archiveDir.c_str(), 0700) != 0 || !giveToServer(s->archiveDir)) {
    problem = "cannot prepare " + s->baseDir + " for the server account";
    removeTree(s->baseDir);
    return false;
  }
  made = std::move(s);
  PgServer& srv = *made;
  startGuardian(srv);

  const std::string from = templateData();
  if (!from.empty()) {
    // The copy keeps the owner (the server account's when we are root).
    Ran copy = run({"/bin/cp", "-a", from, srv.dataDir}, {}, "/", false);
    if (copy.status != 0) {
      problem = "cannot copy the template cluster " + from + ": " + copy.output;
      return false;
    }
  } else {
    problem = initCluster(srv.binDir, srv.dataDir, srv.baseDir);
    if (!problem.empty()) return false;
  }
  {
    std::ofstream conf(srv.dataDir + "/postgresql.conf", std::ios::app);
    conf << "\n# throwaway test server\n"
         << "listen_addresses = '127.0.0.1'\n"
         << "port = " << srv.port << "\n"
         << "unix_socket_directories = '" << srv.socketDir << "'\n"
         << "wal_level = replica\n"
         << "archive_mode = on\n"
         << "archive_command = 'cp %p " << srv.archiveDir << "/%f'\n"
         << "fsync = off\n"
         << "synchronous_commit = off\n"
         << "full_page_writes = off\n"
         << "max_connections = 40\n"
         << "shared_buffers = 16MB\n";
  }
  Ran start = startOnItsPort(srv.binDir, srv.dataDir, srv.baseDir + "/server.log", "120", srv.baseDir, srv.port);
  if (start.status != 0) {
    problem = "pg_ctl start failed: " + start.output + readText(srv.baseDir + "/server.log");
    return false;
  }
  std::vector<std::string> rows;
  std::string err = execAt(srv, srv.port, "SHOW server_version", &rows, "");
  if (!err.empty() || rows.empty()) {
    problem = "server does not answer: " + err;
    return false;
  }
  srv.version = rows[0];
  return true;
}

}  // namespace

namespace {
// Whether the environment is set up (and not yet torn down), and whether the
// server was started in it.
bool g_environmentUp = false;
bool g_startTried = false;

// Starts the server on first use: a case that needs none starts none.
void startOnce() {
  if (!g_environmentUp || g_startTried) return;
  g_startTried = true;
  std::string problem;
  if (startServer(g_server, problem)) {
    g_problem.clear();
    return;
  }
  g_problem = problem;
  if (g_server) {
    stopServer(*g_server);
    g_server.reset();
  }
}
}  // namespace

const PgServer* pgServer() {
  startOnce();
  return g_server && g_problem.empty() ? g_server.get() : nullptr;
}
bool pgServerBinariesAbsent() { return g_binariesAbsent; }
const std::string& pgServerProblem() { return g_problem; }

std::string pgExec(const std::string& sql, std::vector<std::string>* rows, const std::string& database) {
  if (!pgServer()) return "no server";
  return pgExecAt(g_server->port, sql, rows, database);
}

std::string pgExecAt(const std::string& port, const std::string& sql, std::vector<std::string>* rows,
                     const std::string& database) {
  if (!pgServer()) return "no server";
  return execAt(*g_server, port, sql, rows, database);
}

int pgRunAsServer(const std::vector<std::string>& argv, std::string* output, const std::vector<std::string>& env) {
  Ran r = run(argv, env, pgServer() ? g_server->baseDir : "/");
  if (output) *output = r.output;
  return r.status;
}

namespace {
bool g_treeGiven = true;
int giveEntry(const char* path, const struct stat*, int, struct FTW*) {
  if (lchown(path, g_account.uid, g_account.gid) != 0) g_treeGiven = false;
  return 0;
}
}  // namespace

bool pgGiveTreeToServer(const std::string& path) {
  pgServer();  // the account is known once the server started
  if (!g_account.drop) return true;
  g_treeGiven = true;
  if (nftw(path.c_str(), giveEntry, 16, FTW_PHYS) != 0) return false;
  return g_treeGiven;
}

std::string pgFreePort() { return freeLoopbackPort(); }

std::unique_ptr<PgServer> pgStartOwnServer(std::string& problem) {
  std::unique_ptr<PgServer> server;
  if (startServer(server, problem)) return server;
  if (server) stopServer(*server);
  return nullptr;
}

std::string pgMakeTemplate(const std::string& dir) {
  if (!binariesPresent(kServerBinDir)) return "";  // the tests skip
  std::string problem;
  if (!findServerAccount(problem)) return problem;
  removeTree(dir);
  if (mkdir(dir.c_str(), 0700) != 0) return "cannot make " + dir + ": " + strerror(errno);
  const std::string work = serverTempDir("qxpgtemplate");
  if (work.empty()) return "cannot make a directory for initdb in the temporary directory";
  problem = initCluster(kServerBinDir, work + "/data", work);
  if (problem.empty()) {
    Ran copy = run({"/bin/cp", "-a", work + "/data", dir + "/data"}, {}, "/", false);
    if (copy.status != 0) problem = "cannot copy the cluster into " + dir + ": " + copy.output;
  }
  removeTree(work);
  if (!problem.empty()) removeTree(dir);
  return problem;
}

void PgServerEnvironment::SetUp() {
  // The server keeps its files under /tmp: the process takes its own /tmp
  // (as every test binary does at its start) before the server starts,
  // whichever environment is set up first. Without one the server starts
  // in the host's /tmp and the tests that need their own skip. The server
  // itself starts on first use.
  privateTmp();
  g_environmentUp = true;
}

const PgServer* pgStandbyServer() {
  if (!pgServer()) return nullptr;
  if (g_standby) return g_standby.get();
  if (!g_standbyProblem.empty()) return nullptr;
  const PgServer& p = *g_server;
  auto s = std::make_unique<PgServer>(p);
  s->baseDir = standbyDir(p);
  s->dataDir = s->baseDir + "/data";
  s->socketDir = s->baseDir;
  s->archiveDir = p.archiveDir;
  s->port = freeLoopbackPort();
  if (mkdir(s->baseDir.c_str(), 0700) != 0 || !giveToServer(s->baseDir)) {
    g_standbyProblem = "cannot make " + s->baseDir;
    return nullptr;
  }
  // A base backup of the primary, with the settings that make it follow the
  // primary as a standby (-R).
  Ran base = run({p.binDir + "/pg_basebackup", "-D", s->dataDir, "-h", p.host, "-p", p.port, "-U", p.user, "-R",
                  "-X", "stream", "-c", "fast", "--no-sync"},
                 {"PGPASSWORD=" + p.password}, p.baseDir);
  if (base.status != 0) {
    g_standbyProblem = "pg_basebackup failed: " + base.output;
    return nullptr;
  }
  {
    std::ofstream conf(s->dataDir + "/postgresql.conf", std::ios::app);
    conf << "\n# standby of the throwaway test server\n"
         << "port = " << s->port << "\n"
         << "unix_socket_directories = '" << s->socketDir << "'\n"
         << "archive_mode = off\n";
  }
  Ran start = startOnItsPort(p.binDir, s->dataDir, s->baseDir + "/server.log", "60", s->baseDir, s->port);
  if (start.status != 0) {
    g_standbyProblem = "pg_ctl start of the standby failed: " + start.output + readText(s->baseDir + "/server.log");
    return nullptr;
  }
  g_standby = std::move(s);
  return g_standby.get();
}

const std::string& pgStandbyProblem() { return g_standbyProblem; }

void PgServerEnvironment::TearDown() {
  g_environmentUp = false;
  g_standby.reset();
  if (!g_server) return;
  stopServer(*g_server);
  g_server.reset();
  g_problem = "server stopped";
}

PgServerCopy::PgServerCopy(const std::string& name, bool standby) : m_dir(pgServer()->baseDir + "/" + name) {
  const PgServer& p = *pgServer();
  dataDir = m_dir + "/data";
  port = pgFreePort();
  removeTree(m_dir);
  mkdir(m_dir.c_str(), 0700);
  pgGiveTreeToServer(m_dir);
  std::vector<std::string> args = {p.binDir + "/pg_basebackup", "-D", dataDir, "-h", p.host, "-p", p.port,
                                   "-U", p.user, "-X", "stream", "-c", "fast", "--no-sync"};
  if (standby) args.push_back("-R");
  std::vector<std::string> locations;
  pgExec("SELECT pg_tablespace_location(oid) FROM pg_tablespace WHERE pg_tablespace_location(oid) <> ''",
                 &locations);
  for (size_t i = 0; i < locations.size(); ++i)
    args.push_back("-T" + locations[i] + "=" + m_dir + "/ts" + std::to_string(i));
  std::string output;
  if (pgRunAsServer(args, &output, {"PGPASSWORD=" + p.password}) != 0) {
    problem = "pg_basebackup failed: " + output;
    return;
  }
  std::string conf = readText(dataDir + "/postgresql.conf");
  conf += "\nport = " + port + "\nunix_socket_directories = '" + m_dir + "'\narchive_mode = off\n";
  writeText(dataDir + "/postgresql.conf", conf);
  pgGiveTreeToServer(m_dir);
  if (startOnItsPort(p.binDir, dataDir, m_dir + "/server.log", "60", p.baseDir, port).status != 0)
    problem = "pg_ctl start failed: " + readText(m_dir + "/server.log");
  char real[PATH_MAX];
  if (realpath(dataDir.c_str(), real) != nullptr) dataDir = real;
}

PgServerCopy::~PgServerCopy() {
  stop();
  removeTree(m_dir);
}

int PgServerCopy::ctl(const std::string& action, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {pgServer()->binDir + "/pg_ctl", action, "-D", dataDir, "-w"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string output;
  return pgRunAsServer(args, &output);
}

std::string PgServerCopy::sql(const std::string& text, std::vector<std::string>* rows, const std::string& database) {
  return pgExecAt(port, text, rows, database);
}

}  // namespace qxtest
