/*
 * Runs file-system backup jobs of the test server through the host program and rebuilds a second
 * server from what they archived. The job helpers build a command line, run it, and read the state
 * a job leaves behind: the stored log number and the connections still open on the server. For a
 * restore, data items are mapped from live paths to a private directory, WAL items go flat into a
 * directory beside them, and start() then configures and recovers the copy. Both extractions must
 * come before start(), which hands the whole tree to the server's account.
 */
#include "pg_fs_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "archive_reader.h"
#include "kit.h"
#include "pgconfig.h"
#include "pgserver.h"
#include "qx/postgres.h"

namespace pgbackuptest {

namespace {

std::string instanceLines(const std::string& extra) {
  return "WALArchiveDir = " + qxtest::pgServer()->archiveDir + "\nArchiveDelete = false\n" + extra;
}

// The item's path below `from` moved below `to`; "" when it is not below.
std::string moved(const std::string& path, const std::string& from, const std::string& to) {
  // The slash in the comparison keeps siblings out: with `from` "/pg/data", "/pg/data/base/1"
  // becomes `to` + "/base/1", while "/pg/data2/x" gives "".
  if (path == from) return to;
  if (path.compare(0, from.size() + 1, from + "/") != 0) return "";
  return to + path.substr(from.size());
}

void makeParents(const std::string& path) {
  // The search starts at 1 to pass over the root slash, and the last component is left to the
  // caller. Results of mkdir are ignored because most parents exist already; a real failure shows
  // when writeItem creates the target.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0700);
}

// Items of several streams come in any order: parents are made as needed.
std::string writeItem(const qx::ArchiveItem& item, const std::string& target) {
  makeParents(target);
  if (S_ISDIR(item.mode)) {
    // An existing directory is fine: an item below it may have come first and made it through
    // makeParents.
    if (mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) return "cannot make " + target;
    return "";
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  const std::string contents = item.contents();
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closing before the test flushes the buffer, so a write that fails only at the flush is
  // reported too.
  out.close();
  if (!out) return "cannot write " + target;
  chmod(target.c_str(), 0600);
  return "";
}

}  // namespace

PgFsRoot::PgFsRoot(const std::string& instanceExtra, int streams)
    : job(instanceLines(instanceExtra), "FSSubclient = true\nDataBackupStreams = " + std::to_string(streams) + "\n") {}

std::vector<std::string> fsJobArgs(uint64_t jobId, int backupType, bool logOnly, int streams) {
  qxtest::JobSpec spec;
  spec.jobId = jobId;
  spec.application = "2:9";
  spec.backupType = backupType;
  spec.streams = streams;
  spec.jobToken = std::to_string(jobId) + ":0:0:0";
  spec.extra = {"-d", "ward_1"};
  if (logOnly) spec.extra.push_back("-logsonly");
  return qxtest::parentCommandLine(spec);
}

qxtest::ProgramRun runFsJob(uint64_t jobId, int backupType, bool logOnly, int streams) {
  return qxtest::runHost(fsJobArgs(jobId, backupType, logOnly, streams), 300);
}

std::string lastBackupLogNumber() {
  PostgreSQLInstance instance(qxtest::kPgInstanceId);
  std::string value;
  instance.getLastBackupLogNumber(value, nullptr);
  return value;
}

void setLastBackupLogNumber(const std::string& value) {
  PostgreSQLInstance(qxtest::kPgInstanceId).setLastBackupLogNumber(value, nullptr);
}

int backupConnections(uint64_t jobId, int seconds) {
  const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'qxbackup_" +
                          std::to_string(jobId) + "'";
  std::vector<std::string> rows;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // An answer of the round before must not pass for this round's when the query fails.
    rows.clear();
    qxtest::pgExec(sql, &rows);
    if (rows.size() == 1 && rows[0] == "0") return 0;
    // The time is checked after the query, so even `seconds` = 0 asks once.
    if (std::chrono::steady_clock::now() >= end) break;
    usleep(100000);
  }
  // -1 means the last query gave no single row, which a caller expecting 0 sees as a failure.
  return rows.size() == 1 ? std::stoi(rows[0]) : -1;
}

RestoredServer::RestoredServer(const std::string& name, const std::vector<std::string>& tablespaces)
    : m_dir(qxtest::pgServer()->baseDir + "/" + name),
      m_dataDir(m_dir + "/data"),
      m_walDir(m_dir + "/wal"),
      m_tablespaces(tablespaces) {
  // Clears what an earlier run under the same name left. The data directory is not made here;
  // extraction creates it as a parent of its items.
  qxtest::removeTree(m_dir);
  mkdir(m_dir.c_str(), 0700);
  mkdir(m_walDir.c_str(), 0700);
}

RestoredServer::~RestoredServer() {
  // The copy is thrown away, so an immediate stop will do, but -w matters: the server must be gone
  // before its directory is removed.
  if (m_started)
    qxtest::pgRunAsServer({qxtest::pgServer()->binDir + "/pg_ctl", "stop", "-D", m_dataDir, "-m", "immediate", "-w"});
  qxtest::removeTree(m_dir);
}

std::string RestoredServer::extractData(uint64_t jobId) {
  const std::string liveData = qxtest::pgServer()->dataDir;
  char real[PATH_MAX];
  // Item names are matched against the data directory with its links resolved; the configured path
  // serves only if it cannot be resolved.
  const std::string liveReal = realpath(liveData.c_str(), real) != nullptr ? real : liveData;
  for (const qx::ArchiveItem& item : qxtest::readJobItems(jobId)) {
    // PostgreSQL items are recorded under "/data".
    const std::string name = item.name.substr(item.name.compare(0, 6, "/data/") == 0 ? 5 : 0);
    // The name keeps its leading slash: "/data/srv/pg/x" was cut to "/srv/pg/x". The data
    // directory is tried first, then tablespace i, which goes to "ts" + i.
    std::string target = moved(name, liveReal, m_dataDir);
    for (size_t i = 0; target.empty() && i < m_tablespaces.size(); ++i)
      target = moved(name, m_tablespaces[i], m_dir + "/ts" + std::to_string(i));
    if (target.empty()) return "an item outside the server's directories: " + item.name;
    const std::string problem = writeItem(item, target);
    if (!problem.empty()) return problem;
  }
  // The links of the tablespace map lead to the extracted copies.
  const std::string mapPath = m_dataDir + "/tablespace_map";
  if (access(mapPath.c_str(), F_OK) == 0) {
    std::string map;
    for (const std::string& line : qxtest::lines(qxtest::readText(mapPath))) {
      // Each line is a link name, a blank and a path. Only the first blank splits it, so a path
      // may hold blanks itself; a path not among m_tablespaces is kept as it is.
      const size_t blank = line.find(' ');
      std::string path = line.substr(blank + 1);
      for (size_t i = 0; i < m_tablespaces.size(); ++i)
        if (path == m_tablespaces[i]) path = m_dir + "/ts" + std::to_string(i);
      map += line.substr(0, blank) + " " + path + "\n";
    }
    qxtest::writeText(mapPath, map);
  }
  return "";
}

std::string RestoredServer::extractWal(uint64_t jobId) {
  for (const qx::ArchiveItem& item : qxtest::readJobItems(jobId)) {
    if (S_ISDIR(item.mode)) continue;
    // Directories are dropped because restore_command looks a segment up by its bare file name
    // (%f).
    const std::string problem = writeItem(item, m_walDir + "/" + item.name.substr(item.name.rfind('/') + 1));
    if (!problem.empty()) return problem;
  }
  return "";
}

std::string RestoredServer::start() {
  m_port = qxtest::pgFreePort();
  {
    // Appended, since PostgreSQL takes the last value of a repeated setting, so these win over the
    // copied ones. The inner block closes the file before the server reads it.
    std::ofstream conf(m_dataDir + "/postgresql.conf", std::ios::app);
    conf << "\n# restored from a backup\n"
         << "port = " << m_port << "\n"
         << "unix_socket_directories = '" << m_dir << "'\n"
         << "archive_mode = off\n"
         << "restore_command = 'cp " << m_walDir << "/%f %p'\n";
  }
  // This file makes PostgreSQL run archive recovery and use restore_command; without it the WAL of
  // the log jobs would not be fetched.
  qxtest::writeText(m_dataDir + "/recovery.signal", "");
  chmod(m_dataDir.c_str(), 0700);
  // Comes after every write above, as the files were made by the test's account with owner-only
  // modes.
  if (!qxtest::pgGiveTreeToServer(m_dir)) return "cannot give " + m_dir + " to the server's account";
  std::string output;
  const int status = qxtest::pgRunAsServer({qxtest::pgServer()->binDir + "/pg_ctl", "start", "-D", m_dataDir, "-l",
                                            m_dir + "/server.log", "-w", "-t", "60"},
                                           &output);
  if (status != 0) return "pg_ctl start failed: " + output + qxtest::readText(m_dir + "/server.log");
  // Set before the wait below, so that the destructor stops the server even if recovery never
  // ends.
  m_started = true;
  // A server may accept connections while still in recovery, so a successful pg_ctl is not enough.
  // The pauses add up to 300 x 0.2 s = 60 s, plus the time of the queries.
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> rows;
    const std::string error = qxtest::pgExecAt(m_port, "SELECT pg_is_in_recovery()", &rows);
    if (error.empty() && rows.size() == 1 && rows[0] == "f") return "";
    usleep(200000);
  }
  return "recovery did not end: " + qxtest::readText(m_dir + "/server.log");
}

}  // namespace pgbackuptest
