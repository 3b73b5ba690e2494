#include "pg_standby_fixture.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pgserver.h"
#include "qx/platform.h"

namespace pgstandbytest {

LocalStandby::LocalStandby(const std::string& name) : m_dir(qxtest::pgServer()->baseDir + "/" + name) {
  const qxtest::PgServer& p = *qxtest::pgServer();
  dataDir = m_dir + "/data";
  port = qxtest::pgFreePort();
  qxtest::removeTree(m_dir);
  mkdir(m_dir.c_str(), 0700);
  qxtest::pgGiveTreeToServer(m_dir);
  std::vector<std::string> args = {p.binDir + "/pg_basebackup", "-D", dataDir, "-h", p.host, "-p", p.port,
                                   "-U", p.user, "-R", "-X", "stream", "-c", "fast", "--no-sync"};
  std::vector<std::string> locations;
  qxtest::pgExec("SELECT pg_tablespace_location(oid) FROM pg_tablespace WHERE pg_tablespace_location(oid) <> ''",
                 &locations);
  for (size_t i = 0; i < locations.size(); ++i)
    args.push_back("-T" + locations[i] + "=" + m_dir + "/ts" + std::to_string(i));
  std::string output;
  if (qxtest::pgRunAsServer(args, &output, {"PGPASSWORD=" + p.password}) != 0) {
    problem = "pg_basebackup failed: " + output;
    return;
  }
  std::string conf = qxtest::readText(dataDir + "/postgresql.conf");
  conf += "\nport = " + port + "\nunix_socket_directories = '" + m_dir + "'\narchive_mode = off\n";
  qxtest::writeText(dataDir + "/postgresql.conf", conf);
  qxtest::pgGiveTreeToServer(m_dir);
  if (ctl("start", {"-l", m_dir + "/server.log", "-t", "60"}) != 0)
    problem = "pg_ctl start failed: " + qxtest::readText(m_dir + "/server.log");
  char real[PATH_MAX];
  if (realpath(dataDir.c_str(), real) != nullptr) dataDir = real;
}

LocalStandby::~LocalStandby() {
  stop();
  qxtest::removeTree(m_dir);
}

int LocalStandby::ctl(const std::string& action, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {qxtest::pgServer()->binDir + "/pg_ctl", action, "-D", dataDir, "-w"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string output;
  return qxtest::pgRunAsServer(args, &output);
}

std::string LocalStandby::sql(const std::string& text, std::vector<std::string>* rows) {
  return qxtest::pgExecAt(port, text, rows);
}

bool LocalStandby::caughtUp() {
  std::vector<std::string> rows;
  qxtest::pgExec("SELECT pg_current_wal_lsn()", &rows);
  for (int i = 0; i < 200 && !rows.empty(); ++i) {
    std::vector<std::string> applied;
    if (sql("SELECT pg_last_wal_replay_lsn() >= '" + rows[0] + "'::pg_lsn", &applied).empty() &&
        applied == std::vector<std::string>{"t"})
      return true;
    usleep(100000);
  }
  return false;
}

std::string primaryLines(long secondaryId) {
  return "StandbyBackup = true\nStandbyInstance = " + std::to_string(secondaryId) + "\nDBRole = 1\n";
}

StandbyPair::StandbyPair(qxtest::TempRoot& root, long secondaryId, const std::string& standbyPort) : m_root(root) {
  root.write("platform.ini", std::string("[Platform]\nClientName = ") + kPrimaryClient +
                                 "\nClientId = 42\nManagementHost = mgmt.example\n"
                                 "LogLevel = 3\nRemoteCommandProgram = " + qxtest::binDir() + "/merrow\n");
  root.write(std::string("config/client_") + kStandbyClient + ".ini",
             "[Client]\nId = " + std::to_string(kStandbyClientId) + "\n");
  std::string secondary;
  for (const std::string& line : qxtest::lines(qxtest::readText(root.file("config/instance_7.ini")))) {
    if (line.compare(0, 7, "Port = ") == 0)
      secondary += "Port = localhost:" + standbyPort + "\n";
    else if (line.compare(0, 9, "DBRole = ") != 0 && line.compare(0, 18, "StandbyInstance = ") != 0)
      secondary += line + "\n";
  }
  root.write("config/instance_" + std::to_string(secondaryId) + ".ini",
             secondary + "DBRole = 2\nClientName = " + kStandbyClient + "\n");
  knobs("");
  playMachine(kStandbyClient);
}

StandbyPair::~StandbyPair() {
  unsetenv("QX_PHYSICAL_MACHINE");
  qx::knob::reloadKnobs();
}

void StandbyPair::playMachine(const char* client) { setenv("QX_PHYSICAL_MACHINE", client, 1); }

void StandbyPair::knobs(const std::string& lines) {
  m_root.write("knobs.ini", "QxProcess.sleepMilliseconds.max = 100\n" + lines);
  qx::knob::reloadKnobs();
}

}  // namespace pgstandbytest
