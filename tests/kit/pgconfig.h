#pragma once
// Test kit: a platform root configured with one PostgreSQL application whose
// instance points at the running test server (pgserver.h).

#include <string>

#include "kit.h"

namespace qxtest {

// Ids of the configured application, its instance and its subclient GUID.
constexpr unsigned long kPgHivemarkId = 2;
constexpr unsigned long kPgAppId = 9;
constexpr long kPgInstanceId = 7;
extern const char* const kPgSubclientGuid;

// A fresh platform root holding the local client ("pghost", id 42), the
// application kPgHivemarkId:kPgAppId (type 125) with its subclient and
// backup set, and its instance kPgInstanceId reaching the test server over
// TCP on "localhost" as its superuser. `instanceExtra` holds "name = value"
// lines that add to or replace the instance's properties; `appExtra` lines
// go into the application's section, `subclientExtra` lines into its
// subclient's section. The root stands on kNoEndWait. Needs a running
// server.
struct PgAppConfig {
  TempRoot root;
  TempDir walDir;  // the instance's WAL archive directory

  explicit PgAppConfig(const std::string& instanceExtra = "", const std::string& appExtra = "",
                       const std::string& backupSet = "[BackupSet]\nName = defaultBackupSet\n",
                       const std::string& subclientExtra = "");
};

}  // namespace qxtest
