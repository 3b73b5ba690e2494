/*
 * Polls a standby until its replay reaches the primary, and writes the files that pair two
 * instances. Instance 7's file must exist before a StandbyPair is built, since the secondary is
 * derived from it. The machine played is an environment variable, so it is process-wide and child
 * processes inherit it.
 */
#include "pg_standby_fixture.h"

#include <unistd.h>

#include "pgserver.h"
#include "qx/platform.h"

namespace pgstandbytest {

bool LocalStandby::caughtUp() {
  std::vector<std::string> rows;
  // Read once, so later writes on the primary do not move the target; no row means false without
  // waiting.
  qxtest::pgExec("SELECT pg_current_wal_lsn()", &rows);
  for (int i = 0; i < 200 && !rows.empty(); ++i) {
    std::vector<std::string> applied;
    if (sql("SELECT pg_last_wal_replay_lsn() >= '" + rows[0] + "'::pg_lsn", &applied).empty() &&
        applied == std::vector<std::string>{"t"})
      return true;
    // 200 rounds of 100 ms bound the sleeping to about 20 seconds.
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
  // The primary's role and pairing lines are dropped, so "DBRole = 1" cannot stand beside the
  // "DBRole = 2" appended below.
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
