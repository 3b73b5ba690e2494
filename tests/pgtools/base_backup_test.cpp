// BaseBackupPostGres: the commands for older servers and the failures that
// must not pass for a collect file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "kit.h"
#include "pgaccess/base_backup_postgres.h"
#include "pgserver.h"
#include "qx/log.h"

namespace {

using Texts = std::vector<std::string>;

TEST(BaseBackupPostGres, OlderServersGetThePsqlCommands) {
  BaseBackupPostGres backup;
  backup.init("/opt/pg/bin", "admin", "5433", "unused", "/srv/data/", "/tmp/collect");
  const std::string label = BaseBackupPostGres::backupLabel();
  EXPECT_EQ("label" + std::to_string(EvDebug::getJobId()), label);
  EXPECT_EQ((Texts{"/opt/pg/bin/psql", "-U", "admin", "-p", "5433", "-A", "postgres", "-c",
                   "SELECT pg_start_backup('" + label + "')"}),
            backup.startBackupCommand());
  EXPECT_EQ((Texts{"/opt/pg/bin/psql", "-U", "admin", "-p", "5433", "-A", "postgres", "-c", "SELECT pg_stop_backup();"}),
            backup.stopBackupCommand());
}

TEST(BaseBackupPostGres, FailuresAreReported) {
  QX_REQUIRE_PGSERVER();
  const qxtest::PgServer& s = *qxtest::pgServer();
  qxtest::TempRoot root;
  qxtest::TempDir tmp;
  setenv("PGHOST", s.socketDir.c_str(), 1);

  // The collect file cannot be made.
  BaseBackupPostGres noFile;
  noFile.init(s.binDir, s.user, s.port, "", s.dataDir, tmp.file("missing/collect"));
  EXPECT_EQ(-1, noFile.CreatePostGresCollectFile());

  // Nobody listens on the port: no backup mode, no collect lines.
  BaseBackupPostGres noServer;
  noServer.init(s.binDir, s.user, qxtest::pgFreePort(), "", s.dataDir, tmp.file("collect"));
  EXPECT_EQ(-1, noServer.CreatePostGresCollectFile());
  EXPECT_EQ("", qxtest::readText(tmp.file("collect")));

  // Ending a backup mode that was never started.
  BaseBackupPostGres notStarted;
  notStarted.init(s.binDir, s.user, s.port, "", s.dataDir, tmp.file("collect"));
  EXPECT_EQ(-1, notStarted.stopBackup());
  EXPECT_NE(0, access(tmp.file("backup_label").c_str(), F_OK));
  unsetenv("PGHOST");
}

}  // namespace
