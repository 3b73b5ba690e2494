/*
 * Turns the running test server's connection data into the ini files of a fresh platform root.
 * Default instance properties are gathered first, the caller's lines are merged over them, and
 * only then are the platform, application and instance files written, tied together by the same
 * ids.
 */
#include "pgconfig.h"

#include <utility>
#include <vector>

#include "pgserver.h"
#include "qx/postgres.h"

namespace qxtest {

const char* const kPgSubclientGuid = "5f0c1a2e-qx-test";

PgAppConfig::PgAppConfig(const std::string& instanceExtra, const std::string& appExtra,
                         const std::string& backupSet, const std::string& subclientExtra) {
  const PgServer& s = *pgServer();
  std::vector<std::pair<std::string, std::string>> props = {
      {"Name", "pg1"},
      {"SaUser", s.user},
      {"SaPassword", QXPassword(0).encrypt(s.password)},
      {"Port", "localhost:" + s.port},
      {"ConfigFile", s.database},
      {"BinaryDirectory", s.binDir},
      {"LibraryDirectory", "/usr/lib"},
      {"PostgreSQLVersion", s.version},
      {"WALArchiveDir", walDir.path()},
      {"LastBackupLogNumber", "000000010000000000000002"},
  };
  // "Port = localhost:1" splits at index 4 into "Port" and, three characters on, "localhost:1".
  // Only the first " = " separates, so a value may hold another. When a name comes twice, the
  // later line wins.
  for (const auto& line : lines(instanceExtra)) {
    const size_t eq = line.find(" = ");
    const std::string name = line.substr(0, eq), value = line.substr(eq + 3);
    bool replaced = false;
    for (auto& p : props)
      if (p.first == name) {
        p.second = value;
        replaced = true;
      }
    if (!replaced) props.emplace_back(name, value);
  }
  std::string instance = "[Instance]\n";
  for (const auto& p : props) instance += p.first + " = " + p.second + "\n";
  root.write("platform.ini", "[Platform]\nClientName = pghost\nClientId = 42\n");
  // Order decides the section: appExtra precedes the [Subclient] header, while backupSet comes
  // last because it brings its own header. Each non-empty piece must end in a newline, or the next
  // header joins its last line.
  root.write("config/app_" + std::to_string(kPgAppId) + ".ini",
             "[Application]\nAppType = 125\nInstanceId = " + std::to_string(kPgInstanceId) + "\n" + appExtra +
                 "[Subclient]\nGUID = " + kPgSubclientGuid + "\n" + subclientExtra + backupSet);
  root.write("config/instance_" + std::to_string(kPgInstanceId) + ".ini", instance);
  root.setStandingKnobs(kNoEndWait);
}

}  // namespace qxtest
