// The backup mode's statements per server version, and the label files the
// end of a session-bound backup mode hands back, written into a copy's data
// directory.

#include "pgaccess/backup_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kit.h"
#include "marker_files.h"

namespace {

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any failure of
// lstat reads as absent.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Returns the permission bits together with setuid, setgid and sticky. A path that can't be
// examined gives 0, which can't pass for the expected 0600, and a link is judged by itself, not by
// its target.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The label pgozu_it's holds a quote, which must arrive doubled inside the SQL literal. The switch
// of function names lies between 14.9 and 15.0, and text after the number, as in Debian's version
// string, must not disturb the comparison.
TEST(BackupMode, StatementsFollowTheServersVersionAndQuoteTheLabel) {
  const struct {
    const char* version;
    bool session;
    const char* start;
    const char* stop;
  } cases[] = {
      {"9.6.24", false, "select pg_start_backup('pgozu_it''s');", "select pg_stop_backup();"},
      {"14.9", false, "select pg_start_backup('pgozu_it''s');", "select pg_stop_backup();"},
      {"15.0", true, "select pg_backup_start('pgozu_it''s', true);",
       "select lsn, labelfile, spcmapfile from pg_backup_stop();"},
      {"15.18 (Debian 15.18-0+deb12u1)", true, "select pg_backup_start('pgozu_it''s', true);",
       "select lsn, labelfile, spcmapfile from pg_backup_stop();"},
      {"16.2", true, "select pg_backup_start('pgozu_it''s', true);",
       "select lsn, labelfile, spcmapfile from pg_backup_stop();"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(c.session, pgbackupmode::belongsToSession(c.version));
    EXPECT_EQ(c.start, pgbackupmode::startStatement("pgozu_it's", c.version));
    EXPECT_EQ(c.stop, pgbackupmode::stopStatement(c.version));
  }
}

TEST(BackupMode, LabelFilesAreWrittenWholeAndPrivateOnlyWhenThereIsALabel) {
  qxtest::TempDir dir;
  const std::string data = dir.path();
  // The old label is longer than one line of leftover text could hide: if the file were
  // overwritten in place without being cut, its tail would remain and the comparison with
  // stop.labelFile would fail.
  qxtest::writeText(data + "/backup_label", "an older, longer label that must not survive\n");

  PgBackupStop stop;
  stop.location = "0/3000100";
  stop.labelFile = "START WAL LOCATION: 0/3000028 (file 000000010000000000000003)\n";
  stop.tablespaceMap = "16390 /srv/ts1\n";
  ASSERT_FALSE(pgbackupmode::writeLabelFiles(data, stop).IsError());
  EXPECT_EQ(stop.labelFile, qxtest::readText(data + "/backup_label"));
  EXPECT_EQ(stop.tablespaceMap, qxtest::readText(data + "/tablespace_map"));
  EXPECT_EQ(0600u, modeOf(data + "/backup_label"));
  EXPECT_EQ(0600u, modeOf(data + "/tablespace_map"));

  // Without tablespaces there is no map; without a label nothing at all.
  qxtest::TempDir plain;
  // Only the map is cleared. The label stays set, so backup_label must still appear here, and the
  // later call on a missing directory has something to write.
  stop.tablespaceMap.clear();
  ASSERT_FALSE(pgbackupmode::writeLabelFiles(plain.path(), stop).IsError());
  EXPECT_TRUE(exists(plain.file("backup_label")));
  EXPECT_FALSE(exists(plain.file("tablespace_map")));
  qxtest::TempDir none;
  ASSERT_FALSE(pgbackupmode::writeLabelFiles(none.path(), PgBackupStop()).IsError());
  EXPECT_FALSE(exists(none.file("backup_label")));

  // A data directory that is not there is an error.
  EXPECT_TRUE(pgbackupmode::writeLabelFiles(dir.file("missing"), stop).IsError());
}

// The copy's data directory is the server's account's: a link it put at a
// label's name or at its temporary's is never written through, nor are
// mode and owner set through it.
TEST(BackupMode, LabelFilesAreNeverWrittenThroughALinkInTheDataDirectory) {
  // Both the chown to another account and the check that the secret stays root's need root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another account";
  const uid_t other = qxtest::kOtherUser;
  qxtest::TempDir dir;
  const std::string secret = dir.file("secret"), data = dir.file("data");
  const std::string pid = std::to_string(getpid());
  PgBackupStop stop;
  stop.labelFile = "START WAL LOCATION: 0/3000028 (file 000000010000000000000003)\n";
  stop.tablespaceMap = "16390 /srv/ts1\n";
  const struct {
    const char* planted;
    bool fails;
  } cases[] = {
      {"backup_label", false},
      {"tablespace_map", false},
      {"backup_label.tmp.", true},
      {"tablespace_map.tmp.", true},
  };
  // Each round builds its own secret and data directory, so damage done in one case can't show up
  // in the next.
  for (const auto& c : cases) {
    std::string name = c.planted;
    // A planted name ending in a dot is a temporary name that lacks its process id.
    // writeLabelFiles runs in this same process, so with process id 4711 the link is put at
    // backup_label.tmp.4711.
    if (name.back() == '.') name += pid;
    SCOPED_TRACE(name);
    unlink(secret.c_str());
    qxtest::writeText(secret, "root's secret\n");
    // Sets the mode explicitly, because the check after the call expects exactly 0600 whatever the
    // umask was.
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    ASSERT_EQ(0, mkdir(data.c_str(), 0700));
    // The directory now belongs to the other account, which is also the owner expected on the
    // finished label files.
    ASSERT_EQ(0, chown(data.c_str(), other, other));
    ASSERT_EQ(0, symlink(secret.c_str(), (data + "/" + name).c_str()));

    // A link at a final name is replaced and the call succeeds, while a link at a temporary name
    // makes the call fail.
    EXPECT_EQ(c.fails, pgbackupmode::writeLabelFiles(data, stop).IsError());
    struct stat st;
    ASSERT_EQ(0, lstat(secret.c_str(), &st));
    EXPECT_EQ("root's secret\n", qxtest::readText(secret));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // After a success the planted name must be a regular file of its own, no longer the link, and
    // owned by the data directory's account.
    if (!c.fails) {
      ASSERT_EQ(0, lstat((data + "/" + name).c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(other, st.st_uid);
    }
    // Without this the mkdir of the next round would fail, as the directory would already exist.
    qxtest::removeTree(data);
  }
}

}  // namespace
