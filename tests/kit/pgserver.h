#pragma once
// A throwaway PostgreSQL server for the tests of one test process. CTest
// runs each case of a PostgreSQL test binary as an entry of its own, so
// each case has a server of its own.
//
// A test binary that talks to PostgreSQL registers the environment once:
//
//   static ::testing::Environment* const pgEnv =
//       ::testing::AddGlobalTestEnvironment(new qxtest::PgServerEnvironment);
//
// and every test that needs the server begins with QX_REQUIRE_PGSERVER().
// The server is made in a fresh temporary directory: a copy of the template
// cluster in the directory QX_PG_TEMPLATE names (made once per test binary
// by the set-up of its CTest entries, pgMakeTemplate), or else by initdb.
// It listens on a free loopback port with its socket in that directory,
// archives its WAL into a second directory there, and asks for a password
// on TCP connections. When the test process runs as root, initdb and pg_ctl
// run as the "postgres" user, since the server refuses to run as root. The
// server is stopped and its directory removed when the tests end, and also
// when the test process dies, however it dies (killed with all its
// descendants, as CTest's time-out kills it): a guardian process outside
// its tree waits for its end.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace qxtest {

struct PgServer {
  std::string binDir;      // directory of initdb, pg_ctl, psql, pg_dump, ...
  std::string baseDir;     // the temporary directory holding everything below
  std::string dataDir;     // the cluster's data directory
  std::string socketDir;   // directory of the server's socket
  std::string archiveDir;  // where archive_command copies finished WAL files
  std::string host = "127.0.0.1";
  std::string port;        // decimal text
  std::string user;        // superuser
  std::string password;    // the superuser's password (needed on TCP)
  std::string database = "postgres";
  std::string version;     // server_version, e.g. "15.18 (Debian 15.18-0+deb12u1)"
};

// The running server, started on the first call, or null when none could
// be started.
const PgServer* pgServer();
// True when the server binaries are absent (tests skip); false when they are
// present, whatever happened to the start.
bool pgServerBinariesAbsent();
// Why there is no server ("" while one runs).
const std::string& pgServerProblem();

// A standby of the running server, streaming from it: made on first use
// (a base backup and a second server on another free port), stopped with
// the primary. Null when there is no primary or it could not be made
// (pgStandbyProblem says why).
const PgServer* pgStandbyServer();
const std::string& pgStandbyProblem();

// Runs SQL as the superuser over TCP in `database` ("" = the server's
// default database). Returns "" on success or the server's error text. With
// `rows`, each result row is appended with its fields joined by '|'.
std::string pgExec(const std::string& sql, std::vector<std::string>* rows = nullptr,
                   const std::string& database = std::string());

// The same, against another server started from a copy of this one's data
// (same users and passwords), listening on the loopback address at `port`.
std::string pgExecAt(const std::string& port, const std::string& sql, std::vector<std::string>* rows = nullptr,
                     const std::string& database = std::string());

// Runs argv (argv[0] a full path) as the account the server runs as (the
// "postgres" user when the tests run as root), with `env` added, standard
// input from /dev/null. Returns the exit status (-1 when it did not exit
// normally) and, with `output`, its standard output and error.
int pgRunAsServer(const std::vector<std::string>& argv, std::string* output = nullptr,
                  const std::vector<std::string>& env = {});

// Gives a file tree to the server's account (nothing when not root).
// False when a part of it could not be given.
bool pgGiveTreeToServer(const std::string& path);

// A loopback port nobody listens on at the moment; "" when none was found.
std::string pgFreePort();

// A server of the caller's own, made as the test server is, with its
// guardian, for tests of the kit: it runs until the calling process ends.
// Null, and `problem` says why, when it did not start.
std::unique_ptr<PgServer> pgStartOwnServer(std::string& problem);

// Makes at `dir` (replaced when it exists) the template cluster test servers
// are copied from: initdb run as the server account in a temporary
// directory, copied into dir/data. "" when made or when the server binaries
// are absent, else why not.
std::string pgMakeTemplate(const std::string& dir);

// A server started from a copy of the test server (same users and
// passwords) made by pg_basebackup below the test server's base directory,
// on a loopback port of its own: a streaming standby of the test server
// (pg_basebackup -R, its tablespaces mapped into the copy's directory) or a
// server of its own. Stopped and removed with the object.
class PgServerCopy {
 public:
  // `name` names its directory; `problem` says why it does not run.
  PgServerCopy(const std::string& name, bool standby);
  ~PgServerCopy();
  PgServerCopy(const PgServerCopy&) = delete;
  PgServerCopy& operator=(const PgServerCopy&) = delete;

  // pg_ctl `action` -D <data> -w `extra`...; its exit status.
  int ctl(const std::string& action, const std::vector<std::string>& extra = {});
  void stop() { ctl("stop", {"-m", "immediate"}); }
  // pgExecAt on this server.
  std::string sql(const std::string& text, std::vector<std::string>* rows = nullptr,
                  const std::string& database = std::string());

  std::string dataDir, port, problem;

 private:
  std::string m_dir;
};

// Starts the server when a test first asks for it (pgServer() and the
// calls that need it) and stops it after the last test. Before that, the test process takes a /tmp of its own
// (private_tmp.h) when it can, so the server's files and the markers of
// the binary's tests stay out of the host's /tmp.
// Clusters that tests start from directories inside the server's base
// directory (their data directory one or two levels down) are stopped
// with it, also when the test process dies early.
class PgServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace qxtest

// Skips the test when the server binaries are absent; fails it when they are
// present but the server did not start.
#define QX_REQUIRE_PGSERVER()                                                          \
  do {                                                                                 \
    if (!::qxtest::pgServer()) {                                                       \
      if (::qxtest::pgServerBinariesAbsent())                                          \
        GTEST_SKIP() << "PostgreSQL server binaries absent: " << ::qxtest::pgServerProblem(); \
      FAIL() << "PostgreSQL test server not running: " << ::qxtest::pgServerProblem(); \
    }                                                                                  \
  } while (0)
