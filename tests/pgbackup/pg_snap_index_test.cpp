// The entity lists and the browse index of PostgreSQL snapshot jobs: files
// read from the mounted snapshot or the live data paths, the unmount after
// the list on every way out, and the entries, flags and spool ward handed
// to the index.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kit.h"
#include "pg_job_fixture.h"
#include "pg_snap_fixture.h"
#include "pgbackup/PostGresSnapBackup.h"
#include "pgcatalog.h"
#include "pgserver.h"
#include "qx/log.h"
#include "qx/postgres.h"
#include "sparse_file.h"

namespace {

using pgbackuptest::allowConnections;
using pgbackuptest::setAllowConnections;
using pgsnaptest::SnapRoot;

// A job set up on a fresh root, with one small data directory whose
// snapshot set is made (not taken, not mounted).
struct SnapSetup {
  // The registry and knobs are written here, before prepare() runs Initialize, so that they apply
  // from the set-up on. The tree holds two files, one at the top and one in a folder, which is why
  // the tests expect two entities.
  SnapSetup(uint64_t id, const std::string& registry = "", const std::string& knobs = "") : jobId(id) {
    root.registry(registry);
    root.config.root.setKnobs(knobs);
    data = dir.file("data");
    mkdir(data.c_str(), 0700);
    mkdir((data + "/base").c_str(), 0700);
    qxtest::writeText(data + "/PG_VERSION", "15\n");
    qxtest::writeText(data + "/base/1", "rows");
  }
  // Initialize and PrepareSnap; false when either fails.
  bool prepare() {
    if (pgsnaptest::initialize(job, pgsnaptest::snapArgs(jobId)) != 0) return false;
    // The small directory takes the place of the server's own data directory. It has to be set
    // before PrepareSnap, which makes the snapshot set for these paths.
    job.m_dataPaths = {data};
    return job.PrepareSnap() == 0;
  }
  // Takes the first volume of the set, so it needs a successful prepare(); with the single data
  // path here that volume is the data directory's. The path is known even when no copy was made.
  std::string mountPath() const { return job.m_pSnapUtil->getVolumeInfo()[0].getMountPath(); }
  size_t unmounts() const { return pgsnaptest::journalCalls(jobId, "UnmountSnapshots").size(); }

  // Members are destroyed from the last to the first: the job goes while its platform root and
  // data directory still exist.
  uint64_t jobId;
  qxtest::TempDir dir;
  std::string data;
  SnapRoot root;
  PostGresSnapBackup job;
};

TEST(SnapEntities, MountedSnapshotGivesEveryFileNamedAsTheLiveOne) {
  QX_REQUIRE_PGSERVER();
  SnapSetup s(3200);
  ASSERT_TRUE(s.prepare());
  ASSERT_EQ(0, s.job.CreateSnapShot());
  // Written after the snapshot: not in the list.
  qxtest::writeText(s.data + "/late", "x");

  ASSERT_EQ(0, s.job.CreatePostSnapEntityList());

  // The keys are live paths although the files were read from the snapshot's mount, and the values
  // are the same paths behind "/+DBDIR+". For base/1 the key is <data>/base/1 and the value
  // /+DBDIR+<data>/base/1.
  const std::map<std::string, std::string> expected = {
      {s.data + "/PG_VERSION", "/+DBDIR+" + s.data + "/PG_VERSION"},
      {s.data + "/base/1", "/+DBDIR+" + s.data + "/base/1"}};
  EXPECT_EQ(expected, s.job.m_entityMap);
  const auto recorded = pgsnaptest::journalCalls(3200, "addMountPoint");
  ASSERT_EQ(2u, recorded.size());
  // The source recorded for a file is the data directory its volume covers, not the file's own
  // path.
  EXPECT_EQ(s.data, recorded[0].arg("source"));
  EXPECT_FALSE(s.job.m_pSnapUtil->isMounted());
  // The test never mounts or unmounts by hand, so this one journal line comes from the list call
  // itself.
  EXPECT_EQ(1u, s.unmounts());
}

// A sparse file of 1 TiB in the data directory takes in the snapshot what
// it holds, not its size; a file that shows no holes (as on a file system
// that shows none) fails the snapshot, which says why and leaves nothing of
// its copy in the root.
TEST(SnapEntities, ASparseFileKeepsItsHolesAndAFailedSnapshotLeavesNothing) {
  QX_REQUIRE_PGSERVER();
  for (bool holesShown : {true, false}) {
    SCOPED_TRACE(holesShown ? "holes shown" : "no holes shown");
    SnapSetup s(holesShown ? 3205 : 3206, "", holesShown ? "" : "dataCopy.holes = refuse\n");
    // The file has to exist before prepare() and the snapshot. A test file system that cannot keep
    // holes would make both passes meaningless, hence the skip.
    if (!qxtest::makeSparseFile(s.data + "/base/big")) GTEST_SKIP() << "the test's file system keeps no holes";
    ASSERT_TRUE(s.prepare());
    struct stat st;
    if (holesShown) {
      ASSERT_EQ(0, s.job.CreateSnapShot());
      EXPECT_EQ("", qxtest::sparseCopyDiffers(s.mountPath() + "/base/big"));
      continue;
    }
    // The size on disk is read before the attempt because the expected message quotes it:
    // st_blocks counts units of 512 bytes, so 8 blocks would appear as 4096 bytes.
    ASSERT_EQ(0, stat((s.data + "/base/big").c_str(), &st));
    EXPECT_EQ(-1, s.job.CreateSnapShot());
    EXPECT_TRUE(qxtest::logged("The snapshot copy of base/big is refused: it holds more data than the " +
                               std::to_string(st.st_blocks * 512) + " bytes it takes on disk"));
    // lstat has to fail here. It would also find a dangling link or an empty folder, so nothing at
    // all may remain at the mount path.
    EXPECT_NE(0, lstat(s.mountPath().c_str(), &st)) << "the copy is left in the root";
  }
}

TEST(SnapEntities, EveryFailureAfterTheMountLeavesNothingMounted) {
  QX_REQUIRE_PGSERVER();
  const struct {
    const char* name;
    std::string dataPath;  // relative to the data directory ("" for it), or absolute
  } cases[] = {
      {"a data path no volume covers", "/nonexistent/qx/data"},
      {"a data path whose snapshot is no directory", "PG_VERSION"},
  };
  uint64_t jobId = 3210;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapSetup s(++jobId);
    ASSERT_TRUE(s.prepare());
    ASSERT_EQ(0, s.job.CreateSnapShot());
    // The bad path is added after the snapshot, behind the good one, so that preparing and taking
    // the snapshot succeed and the failure falls into the list step. "PG_VERSION" becomes
    // <data>/PG_VERSION, which the volume covers but which is a plain file.
    s.job.m_dataPaths.push_back(c.dataPath[0] == '/' ? c.dataPath : s.data + "/" + c.dataPath);
    EXPECT_EQ(-1, s.job.CreatePostSnapEntityList());
    EXPECT_FALSE(s.job.m_pSnapUtil->isMounted());
    // Counted before PrepareIndex is called, so that the number belongs to the direct list call
    // alone.
    EXPECT_EQ(1u, s.unmounts());
    EXPECT_EQ(-1, s.job.PrepareIndex()) << "the index step fails with the list";
  }
}

TEST(SnapEntities, RefusedMountFailsAndEntityListV2MountsNothing) {
  QX_REQUIRE_PGSERVER();
  // The refusal stays in force for the whole test. The later success of the second form therefore
  // also shows that it asks for no mount.
  SnapSetup s(3220, "", "OzuSnapUtilDb::mountAllSnapShotsForCurrentPhase = refuse\n");
  ASSERT_TRUE(s.prepare());
  PostGresSnapBackup& job = s.job;
  const std::string& data = s.data;
  ASSERT_EQ(0, job.CreateSnapShot());
  EXPECT_EQ(-1, job.CreatePostSnapEntityList());
  EXPECT_TRUE(job.m_entityMap.empty());
  EXPECT_FALSE(job.m_pSnapUtil->isMounted());

  // With the second form the data paths are the entities.
  job.m_bEntityListV2 = true;
  job.m_dataPaths = {data, "/srv/ts1"};
  ASSERT_EQ(0, job.CreatePostSnapEntityList());
  // In this form a path maps to itself, without the "/+DBDIR+" prefix and without the files below
  // it.
  EXPECT_EQ((std::map<std::string, std::string>{{data, data}, {"/srv/ts1", "/srv/ts1"}}), job.m_entityMap);
  EXPECT_TRUE(pgsnaptest::journalCalls(3220, "addMountPoint").empty());
}

TEST(SnapEntities, UnmountWaitsTheRegistrysSecondsAfterRunningTheFuserCommand) {
  QX_REQUIRE_PGSERVER();
  qxtest::TempDir markers;
  const std::string marker = markers.file("fuser ran");
  // With "sh -c", the first argument after the script becomes $0, so the script appends the mount
  // path it is given to the marker. The inner quotes are needed because the marker's name contains
  // a space. The knob caps the real sleep at 0 ms, while the journal still shows the time asked
  // for, so the test need not wait 30 seconds.
  SnapSetup s(3230, "nWaitTimeForUnmount = 30\nsFuserPath = /bin/sh -c 'echo \"$0\" >> \"" + marker + "\"'\n",
              "QxProcess.sleepMilliseconds.max = 0\n");
  ASSERT_TRUE(s.prepare());
  ASSERT_EQ(0, s.job.CreateSnapShot());
  ASSERT_EQ(0, s.job.CreatePostSnapEntityList());
  // The whole text is compared, so a second run of the command or a further argument list would
  // show as an extra line.
  EXPECT_EQ(s.mountPath() + "\n", qxtest::readText(marker)) << "the mount path is the command's last argument";
  EXPECT_FALSE(s.job.m_pSnapUtil->isMounted());
  // A wait whose milliseconds pass 32 bits is waited in full.
  s.root.registry("nWaitTimeForUnmount = 5000000\n");
  // No new Initialize comes in between: the wait is read from the registry again for this unmount.
  ASSERT_EQ(0, s.job.CreatePostSnapEntityList());
  const auto sleeps = pgsnaptest::journalCalls(3230, "sleep");
  ASSERT_EQ(2u, sleeps.size());
  EXPECT_EQ("30000", sleeps[0].arg("ms"));
  // 5000000 s are 5000000000 ms, above the 4294967295 that 32 unsigned bits hold; cut to 32 bits
  // the wait would be 705032704 ms.
  EXPECT_EQ("5000000000", sleeps[1].arg("ms"));
}

TEST(SnapEntities, LiveSourceListIsTakenBeforeTheSnapshotWithDoNotMount) {
  QX_REQUIRE_PGSERVER();
  SnapSetup s(3240, "nDoNotMountSnap = 1\n");
  ASSERT_TRUE(s.prepare());
  PostGresSnapBackup& job = s.job;
  const std::string& data = s.data;
  // CreateSnapShot has not been called, so the two files can come from the live directory alone.
  ASSERT_EQ(0, job.CreateSnapEntityList());
  EXPECT_EQ(2u, job.m_entityMap.size());
  // Indexing a map adds a missing key, which is why the size is checked first.
  EXPECT_EQ("/+DBDIR+" + data + "/base/1", job.m_entityMap[data + "/base/1"]);
  EXPECT_EQ(2u, pgsnaptest::journalCalls(3240, "addMountPoint").size());
  EXPECT_FALSE(job.m_pSnapUtil->isMounted());

  // A data path that is not there fails the list.
  job.m_dataPaths.push_back(s.dir.file("gone"));
  EXPECT_EQ(-1, job.CreateSnapEntityList());
}

// The browse index of a job set up on a fresh root; the data paths and
// databases are given, the entity list is not built (nDoNotMountSnap).
class SnapIndex : public ::testing::Test {
 protected:
  // Initialize comes before the assignments, so the given paths and databases are what the index
  // step finds. An ASSERT that fails in here leaves this helper only; callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void SetUpJob(uint64_t jobId, const std::string& registry = "", const std::string& appExtra = "",
                const std::string& instanceExtra = "") {
    m_root.reset(new SnapRoot(instanceExtra, appExtra));
    m_root->registry("nDoNotMountSnap = 1\n" + registry);
    ASSERT_EQ(0, pgsnaptest::initialize(m_job, pgsnaptest::snapArgs(jobId)));
    m_job.m_dataPaths = {"/data", "/ts1"};
    m_job.m_dbList = {"postgres", "template0", "template1"};
  }

  // Declared ahead of the job so that it is destroyed after it.
  std::unique_ptr<SnapRoot> m_root;
  PostGresSnapBackup m_job;
};

TEST_F(SnapIndex, NotBlockLevelGivesDatabasesThenDataDirectories) {
  QX_REQUIRE_PGSERVER();
  ASSERT_NO_FATAL_FAILURE(SetUpJob(3300));
  ASSERT_EQ(0, m_job.PrepareIndex());
  ASSERT_EQ(0, m_job.SendIndexMetaData());

  const pgsnaptest::SentPaths sent = pgsnaptest::sentPaths();
  ASSERT_TRUE(sent.found);
  EXPECT_EQ((std::vector<std::string>{"/TblView/postgres/#?#?#dbnm", "/TblView/template0/#?#?#dbnm",
                                      "/TblView/template1/#?#?#dbnm", "/+DBDIR+/data", "/+DBDIR+/ts1"}),
            sent.paths());
  for (size_t i = 0; i < sent.entries.size(); ++i) {
    const qxtest::BrowseEntry& e = sent.entries[i];
    EXPECT_EQ("0 0 0 2 0 1", e.attrs) << e.path;
    // Entries 0 to 2 are the databases, 3 and 4 the data directories. A directory's metadata is
    // its plain path, not a message, so it must not reach the parser below.
    if (i >= 3) {
      EXPECT_EQ(e.path, e.metadata);
      continue;
    }
    const qxtest::KitMessage m = pgsnaptest::meta(e);
    EXPECT_EQ(0, m.number(1)) << e.path;
    EXPECT_FALSE(m.has(2) || m.has(3) || m.has(4)) << "a database entry carries its kind only: " << e.path;
  }
  EXPECT_EQ("1", sent.record.value("value"));
  EXPECT_EQ("125", sent.record.value("appType"));
  EXPECT_EQ("3300", sent.record.value("jobId"));
  // The token is the "-jt" argument that snapArgs builds from the job id, passed on unchanged.
  EXPECT_EQ("3300:0:0:0", sent.record.value("jobToken"));
}

TEST_F(SnapIndex, BlockLevelSkippingTableMetadataGivesDataDirectoriesThenDatabasesWithoutTemplate0) {
  QX_REQUIRE_PGSERVER();
  ASSERT_NO_FATAL_FAILURE(SetUpJob(3301, "nSkipPgTblMetadata = 1\n"));
  m_job.m_bBlockLevel = true;
  ASSERT_EQ(0, m_job.PrepareIndex());
  ASSERT_EQ(0, m_job.SendIndexMetaData());

  const pgsnaptest::SentPaths sent = pgsnaptest::sentPaths();
  EXPECT_EQ((std::vector<std::string>{"/+DBDIR+/data", "/+DBDIR+/ts1", "/TblView/postgres/#?#?#dbnm",
                                      "/TblView/template1/#?#?#dbnm"}),
            sent.paths());
  // Starts at 2 to pass over the two data directories, which come first in this form.
  for (size_t i = 2; i < sent.entries.size(); ++i) {
    const qxtest::KitMessage m = pgsnaptest::meta(sent.entries[i]);
    EXPECT_EQ(0, m.number(1));
    EXPECT_EQ(m_job.m_pgInfo.postgresVersion, m.text(2));
    EXPECT_EQ("NOOBJLIST", m.text(3));
  }
}

TEST_F(SnapIndex, BlockLevelWithDependenciesGivesTablesWithTheirIndexes) {
  QX_REQUIRE_PGSERVER();
  ASSERT_EQ("", qxtest::makeCatalogFixture("qxcat"));
  ASSERT_NO_FATAL_FAILURE(SetUpJob(3302, "nComputeDependencies = 1\n"));
  m_job.m_bBlockLevel = true;
  m_job.m_dbList = {"qxcat"};
  // With connections switched off, the walk has to switch them on to read the catalogue; the check
  // for "f" after the job shows that it put the setting back.
  setAllowConnections("qxcat", false);

  ASSERT_EQ(0, m_job.PrepareIndex());
  ASSERT_EQ(0, m_job.SendIndexMetaData());

  EXPECT_EQ("f", allowConnections("qxcat")) << "switched on for the walk only";
  const pgsnaptest::SentPaths sent = pgsnaptest::sentPaths();
  const std::string s = "/TblView/qxcat/pgdata/";
  const std::vector<std::string> paths = sent.paths();
  // Guards the begin() + 4 below, which would run past the end of a shorter list.
  ASSERT_GE(paths.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{"/+DBDIR+/data", "/+DBDIR+/ts1", "/TblView/qxcat/#?#?#dbnm", s + "#?#?#schm"}),
            std::vector<std::string>(paths.begin(), paths.begin() + 4));
  const auto item = std::find(paths.begin(), paths.end(), s + "item");
  ASSERT_NE(paths.end(), item);
  // paths() keeps the order of the entries, so a position found in one is valid in the other.
  const qxtest::KitMessage m = pgsnaptest::meta(sent.entries[item - paths.begin()]);
  EXPECT_EQ(3, m.number(1));
  EXPECT_EQ(qxtest::pgServer()->user, m.text(2));
  ASSERT_NE(nullptr, m.sub(4));
  const qxtest::KitField* deps = m.sub(4)->field(1);
  ASSERT_NE(nullptr, deps);
  std::vector<std::string> indexes;
  // The dependency list may hold other kinds too; the filter keeps kind 9, whose paths end in the
  // "indx" marker, and the comparison then demands exactly one.
  for (const auto& d : deps->messages)
    if (d.number(1) == 9) indexes.push_back(d.text(3));
  EXPECT_EQ(std::vector<std::string>{s + "item/item_qty_idx/#?#?#indx"}, indexes);
}

// The walk's counts are logged in either form: the main objects listed
// (none without dependencies) and the catalogue records. The object lines
// keep the snapshot index's forms: each main object listed at level 9 after
// the schema entries and at level 5 as its entry is made, as is the
// metadata line of every schema and main object entry; each path of the
// plain form at level 6, after its record's index.
TEST(SnapIndexCounts, ItemAndRecordCountsAreLoggedWithOrWithoutDependencies) {
  QX_REQUIRE_PGSERVER();
  ASSERT_EQ("", qxtest::makeCatalogFixture("qxcat"));
  // -1 marks that no pass has run yet, so the first pass stores its record count and the second
  // compares with it.
  int recordsSeen = -1;
  uint64_t jobId = 3305;
  for (const bool dependencies : {false, true}) {
    SCOPED_TRACE(dependencies ? "with dependencies" : "without dependencies");
    SnapRoot root;
    // SnapRoot has written level 3, at which the lines checked here at levels 5, 6 and 9 would be
    // missing. The file is therefore replaced and the level reloaded before the job starts.
    root.config.root.write("platform.ini", "[Platform]\nClientName = pghost\nClientId = 42\n"
                                           "ManagementHost = mgmt.example\nLogLevel = 9\n");
    qx::reloadLogLevel();
    root.registry(std::string("nDoNotMountSnap = 1\n") + (dependencies ? "nComputeDependencies = 1\n" : ""));
    PostGresSnapBackup job;
    ASSERT_EQ(0, pgsnaptest::initialize(job, pgsnaptest::snapArgs(++jobId)));
    job.m_bBlockLevel = true;
    job.m_dataPaths = {"/data"};
    job.m_dbList = {"qxcat"};
    ASSERT_EQ(0, job.PrepareIndex());

    std::vector<qx::LogRecord> log;
    ASSERT_TRUE(qx::readLog(log));
    std::vector<std::string> counts;
    std::map<std::string, std::string> listed;  // main object: the levels of its lines
    std::set<std::string> sentPaths;
    for (const qx::LogRecord& r : log) {
      if (r.message.compare(0, 14, "ListItem.size=") == 0) counts.push_back(r.message);
      // Levels are appended in log order: an object listed at level 9 and then entered at level 5
      // gives "95". A missing, repeated or swapped line gives another string.
      if (r.message.compare(0, 11, "ListItem = ") == 0) listed[r.message.substr(11)] += std::to_string(r.level);
      if (r.message.compare(0, 28, "Entry meta data for index = ") == 0) {
        EXPECT_EQ(5, r.level) << r.message;
      }
      // The path text must not open a message; it has to follow the "I=" part and a bar, as the
      // next check reads it. The 21 there is the length of the text with its bar.
      EXPECT_NE(0u, r.message.compare(0, 20, "browsePath To send: ")) << r.message;
      const size_t bar = r.message.find("|browsePath To send: ");
      if (r.message.compare(0, 2, "I=") == 0 && bar != std::string::npos) {
        EXPECT_EQ(6, r.level) << r.message;
        sentPaths.insert(r.message.substr(bar + 21));
      }
    }
    ASSERT_EQ(1u, counts.size());
    int items = -1, records = -1;
    ASSERT_EQ(2, sscanf(counts[0].c_str(), "ListItem.size=%d|VecObjProp.size=%d", &items, &records)) << counts[0];
    // With dependencies each main object is one entry of its own, after the
    // data directory, the database and the schemas.
    size_t objects = 0;
    // "/TblView/qxcat/pgdata/item" counts as a main object; a path with the "#?#?#" marker, such
    // as a schema's, and a "/+DBDIR+" path do not.
    for (const browseablePath_t& e : job.m_browsePaths)
      objects += e.path.find("#?#?#") == std::string::npos && e.path.compare(0, 8, "/+DBDIR+") != 0;
    EXPECT_EQ(dependencies ? objects : 0u, static_cast<size_t>(items));
    EXPECT_EQ(static_cast<size_t>(items), listed.size());
    for (const auto& l : listed) EXPECT_EQ("95", l.second) << l.first;
    // Without dependencies each record's path is sent: the schemas' again
    // among them.
    std::set<std::string> objectPaths;
    // The database's own entry is left out because it is not among the paths logged this way.
    for (const browseablePath_t& e : job.m_browsePaths)
      if (e.path.find("#?#?#") != std::string::npos && e.path.find("#?#?#dbnm") == std::string::npos)
        objectPaths.insert(e.path);
    EXPECT_EQ(dependencies ? std::set<std::string>{} : objectPaths, sentPaths);
    EXPECT_GT(records, items) << "the database and schema records are no main objects";
    if (dependencies) {
      // Without this, a walk that found no object would pass the comparisons above with 0 on both
      // sides.
      EXPECT_GT(items, 0);
    }
    if (recordsSeen >= 0) {
      EXPECT_EQ(recordsSeen, records) << "the same walk in either form";
    }
    recordsSeen = records;
  }
}

TEST_F(SnapIndex, WalkSwitchesExactlyItsDatabaseAndSwitchesItBackOnFailure) {
  QX_REQUIRE_PGSERVER();
  ASSERT_EQ("", qxtest::makeCatalogFixture("qxcat"));
  for (const char* name : {"qxsnap_a", "qxsnapxa"}) {
    // Clears what an earlier run that stopped early may have left, since CREATE DATABASE fails on
    // an existing name.
    qxtest::pgExec(std::string("DROP DATABASE IF EXISTS ") + name);
    ASSERT_EQ("", qxtest::pgExec(std::string("CREATE DATABASE ") + name));
    setAllowConnections(name, false);
  }
  // xmin is the transaction that wrote the current version of the row. An UPDATE changes it even
  // when it sets the value already there, so this catches a switch on and back that the setting
  // itself would hide. "" means that the row was not found.
  auto rowVersion = [](const std::string& name) {
    std::vector<std::string> rows;
    qxtest::pgExec("SELECT xmin FROM pg_database WHERE datname = " + PGCommon::QuoteLiteral(name), &rows);
    return rows.size() == 1 ? rows[0] : std::string();
  };
  const struct {
    const char* name;
    const char* database;
    const char* instance;
    int result;
  } cases[] = {
      // "_" matches any one character in a pattern: only the named
      // database may be switched.
      {"a name that is also a pattern", "qxsnap_a", "", 0},
      // Version 8.4 lists triggers with a column this server lacks.
      {"a walk that fails", "qxcat", "PostgreSQLVersion = 8.4", -1},
  };
  uint64_t jobId = 3310;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated in each pass so that both start with connections off, whatever the pass before
    // left.
    setAllowConnections("qxcat", false);
    const std::string other = rowVersion("qxsnapxa");
    ASSERT_NE("", other);
    PostGresSnapBackup job;
    SnapRoot root(c.instance);
    root.registry("nDoNotMountSnap = 1\n");
    ASSERT_EQ(0, pgsnaptest::initialize(job, pgsnaptest::snapArgs(++jobId)));
    job.m_bBlockLevel = true;
    job.m_dbList = {c.database};
    EXPECT_EQ(c.result, job.PrepareIndex());
    EXPECT_EQ("f", allowConnections(c.database));
    EXPECT_EQ(other, rowVersion("qxsnapxa")) << "another database's row is never touched";
  }
  for (const char* name : {"qxsnap_a", "qxsnapxa"}) qxtest::pgExec(std::string("DROP DATABASE ") + name);
}

TEST(SnapIndexSend, FlagsFollowIndexingV2AndBlockLevel) {
  QX_REQUIRE_PGSERVER();
  const struct {
    const char* app;
    bool blockLevel;
    const char* flags;
  } cases[] = {
      {"", false, "1"},
      {"", true, "1"},
      {"IndexingV2 = true\n", false, "9"},
      {"IndexingV2 = true\n", true, "25"},
  };
  uint64_t jobId = 3320;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + (c.blockLevel ? " block level" : ""));
    SnapRoot root("", c.app);
    PostGresSnapBackup job;
    ASSERT_EQ(0, pgsnaptest::initialize(job, pgsnaptest::snapArgs(++jobId)));
    // Set after Initialize, which takes the flag from the subclient and would overwrite it.
    job.m_bBlockLevel = c.blockLevel;
    // No index was prepared, so the record goes out with no paths; its flags do not depend on
    // them. IndexingV2 adds 8 to the 1, and block level a further 16, but only together with
    // IndexingV2: 1 + 8 + 16 = 25.
    ASSERT_EQ(0, job.SendIndexMetaData());
    EXPECT_EQ(c.flags, pgsnaptest::sentPaths().record.value("value"));
  }
}

TEST(SnapIndexSend, IndexSpoolWardFallsBackToTheDataWardAndNoneFails) {
  QX_REQUIRE_PGSERVER();
  const struct {
    const char* indexWard;
    const char* dataWard;
    int result;
    const char* used;
  } cases[] = {
      {"ward_i", "ward_d", 0, "ward_i"},
      {"", "ward_d", 0, "ward_d"},
      {"", "", -1, ""},
  };
  uint64_t jobId = 3330;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.indexWard) + "|" + c.dataWard);
    SnapRoot root;
    PostGresSnapBackup job;
    ASSERT_EQ(0, pgsnaptest::initialize(job, pgsnaptest::snapArgs(++jobId, {}, c.indexWard, c.dataWard)));
    // One entry is put in by hand so that there is something to send without running PrepareIndex.
    job.m_browsePaths.push_back(browseablePath_t());
    job.m_browsePaths.back().path = "/+DBDIR+/data";
    EXPECT_EQ(c.result, job.SendIndexMetaData());
    const pgsnaptest::SentPaths sent = pgsnaptest::sentPaths();
    // With no ward at all the call fails before a record reaches the index.
    EXPECT_EQ(c.result == 0, sent.found);
    if (sent.found) {
      EXPECT_EQ(c.used, sent.record.value("spoolWard"));
    }
    // Sending leaves the job's own list as it was, after a success and after a failure.
    EXPECT_EQ(1u, job.m_browsePaths.size());
  }
}

}  // namespace
