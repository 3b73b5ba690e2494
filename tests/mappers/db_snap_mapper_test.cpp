// The database snapshot mapper against a recorded snapshot set and the
// database's recorded entities: the translation each application type asks
// for, the on-demand entity list, exact path mapping both ways, and the
// set-up failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "kit.h"
#include "mappers/DBSnapContentMapper.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/snapshot.h"

namespace {

// Drives DBSnapContentMapper from set-up to path lookup, on a fixture that records a one-volume
// snapshot set and three database entities on disk. Setting up a mapper loads the set, makes a
// translator and translates the entities in the way the application type selects; later lookups
// match whole paths in both directions. The process job id has to be set before a mapper runs,
// since the tests learn how a translation was done from the journal kept under that id. The
// failure cases damage or replace the recorded files, then record them afresh for the next run.
constexpr int64_t kSnapJob = 60;
constexpr uint64_t kProcessJob = 950;
constexpr int kEngine = 3;
const unsigned kHivemark = 2;

// Exposes the engine type the snapshot set-up was given and its utility.
struct InspectedMapper : DBSnapContentMapper {
  int engineType() const { return mEngineType; }
  OzuSnapUtilBase* utility() const { return mSnapMgr; }
};

// A platform root with the snapshot set of job 60 (the volume /db mounted
// at <tmp>/db) and the database's entities: two files of the volume and a
// third record for the first file with an explicit place.
class DBSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    // translations() reads the journal of kProcessJob, so the id must be in place before a mapper
    // records its first call.
    EvDebug::setJobId(kProcessJob);
    mount_ = snapshots_.file("db");
    ASSERT_EQ(0, qx::makeDirs(mount_));
    recordSet();
    root_.write("dbsnap/60",
                "entity\thost=/db/base/1\tid=1\n"
                "entity\thost=/db/wal/000000010001\tid=2\tlog=1\n"
                "entity\thost=/db/base/1\tid=3\tproxy=" + snapshots_.file("copy/1") + "\n");
  }
  // The job id is set through a static call and would otherwise carry over into the next test.
  void TearDown() override { EvDebug::setJobId(0); }

  // Writes a set with a single volume that ties "/db" to mount_. Proxy paths follow from it:
  // "/db/wal/x" becomes mount_ + "/wal/x".
  void recordSet() const {
    SMVolSnapInfo set;
    SMVolumeInfo volume;
    volume.setVolumeId(1);
    volume.setSourcePath("/db");
    volume.setMountPath(mount_);
    set.volumes().push_back(volume);
    ASSERT_EQ(0, qx::writeSnapshotSet(kSnapJob, set));
  }

  // Sets up a mapper for snapshot job 60, the text form of kSnapJob. The token "tok-60" is passed
  // here so that a test can find it again in the journal line of an index call.
  bool initialize(DBSnapContentMapper& mapper, unsigned long appType, int engine = kEngine,
                  unsigned long appId = 8) const {
    char job[] = "60";
    return mapper.initialize(job, 3, engine, true, kHivemark, "idx*idxsrv", appId, appType, "tok-60");
  }

  // The "by" of every translation recorded in the process's journal.
  static std::vector<std::string> translations() {
    // Lines come back in the order they were recorded and pile up over all mappers of one test, so
    // callers compare counts and look at the last element for the newest translation.
    std::vector<qx::JournalLine> lines;
    qx::readJournal(kProcessJob, lines);
    std::vector<std::string> by;
    for (const qx::JournalLine& line : lines)
      if (line.call == "translateSrcPathIntoMountPath") by.push_back(line.arg("by"));
    return by;
  }

  qxtest::TempRoot root_;
  qxtest::TempDir snapshots_;
  std::string mount_;
};

TEST_F(DBSnapshot, EntitiesMapExactlyBothWays) {
  DBSnapContentMapper mapper;
  std::string out = "unchanged";
  // "/" maps to itself before anything is set up; nothing else does.
  EXPECT_EQ(0, mapper.MakeProxyPathFromHostPath(std::string("/"), out));
  EXPECT_EQ("/", out);
  EXPECT_EQ(0, mapper.MakeHostPathFromProxyPath(std::string("/"), out));
  // The two directions report an unknown path differently: 2 from host to proxy, -2 from proxy to
  // host.
  EXPECT_EQ(2, mapper.MakeProxyPathFromHostPath(std::string("/db/base/1"), out));
  EXPECT_EQ(nullptr, mapper.getDBPathTransObject());

  ASSERT_TRUE(initialize(mapper, 125));
  ASSERT_NE(nullptr, mapper.getDBPathTransObject());
  EXPECT_EQ(125u, mapper.getAppType());
  EXPECT_EQ(std::vector<std::string>{"PostGreSqlDBElementList"}, translations());

  // The old element must be gone afterwards: a successful call replaces the list instead of adding
  // to it.
  std::list<std::string> files = {"stale"};
  std::map<uint64_t, std::vector<NuvikSnapshotEntity>> entities;
  ASSERT_TRUE(mapper.populateOnDemandFileList(files, entities));
  // The list has one element per record, not per distinct file, so "/db/base/1" appears twice, for
  // ids 1 and 3. The map is keyed by entity id and keeps both records apart.
  EXPECT_EQ((std::list<std::string>{"/db/base/1", "/db/wal/000000010001", "/db/base/1"}), files);
  ASSERT_EQ(3u, entities.size());
  // Entity 1 has no explicit proxy path, so it is derived from the volume: "/db" is taken off
  // "/db/base/1" and the rest is put behind the mount path. The entity keeps this path even though
  // lookups by host path later prefer record 3.
  EXPECT_EQ(mount_ + "/base/1", entities[1][0].proxyPath);
  EXPECT_FALSE(entities[1][0].isLogEntity);
  EXPECT_TRUE(entities[2][0].isLogEntity);
  EXPECT_EQ("/db/base/1", entities[3][0].hostPath);

  const struct {
    std::string host;
    int rc;
    std::string proxy;
  } toProxy[] = {
      {"/db/base/1", 0, snapshots_.file("copy/1")},  // the later record of a host path wins
      {"/db/wal/000000010001", 0, mount_ + "/wal/000000010001"},
      {"/db/base", 2, "unchanged"},  // no prefix matching
      {"/db/base/1/x", 2, "unchanged"},
      {"", 2, "unchanged"},
      {"/", 0, "/"},
  };
  for (const auto& c : toProxy) {
    // Unlike the plain content mapper, a failed lookup here leaves the caller's string as it was.
    std::string proxy = "unchanged";
    EXPECT_EQ(c.rc, mapper.MakeProxyPathFromHostPath(c.host, proxy)) << c.host;
    EXPECT_EQ(c.proxy, proxy) << c.host;
  }
  // Both directions stay in step: once record 3 has taken over "/db/base/1", only its copy leads
  // back to that host path, and the path derived for record 1 no longer resolves.
  const struct {
    std::string proxy;
    int rc;
    std::string host;
  } toHost[] = {
      {mount_ + "/wal/000000010001", 0, "/db/wal/000000010001"},
      {snapshots_.file("copy/1"), 0, "/db/base/1"},
      {mount_ + "/base/1", -2, "unchanged"},  // replaced by the later record
      {"/elsewhere", -2, "unchanged"},
      {"", -2, "unchanged"},
      {"/", 0, "/"},
  };
  for (const auto& c : toHost) {
    std::string host = "unchanged";
    EXPECT_EQ(c.rc, mapper.MakeHostPathFromProxyPath(c.proxy, host)) << c.proxy;
    EXPECT_EQ(c.host, host) << c.proxy;
  }

  // The buffer forms write at most `size` bytes, cut and terminated.
  char buffer[16];
  // The fill makes an overrun visible. With a size of 8, seven characters and the terminator fill
  // indexes 0 to 7, so index 8 must still hold 'X'.
  memset(buffer, 'X', sizeof buffer);
  const std::string walProxy = mount_ + "/wal/000000010001";
  EXPECT_EQ(0, mapper.MakeHostPathFromProxyPath(walProxy.c_str(), buffer, 8));
  EXPECT_STREQ("/db/wal", buffer);
  EXPECT_EQ('X', buffer[8]);
  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(0, mapper.MakeProxyPathFromHostPath("/db/wal/000000010001", buffer, 8));
  // A path that is too long is cut and still reported as success, so a return of 0 does not
  // promise a complete path in the buffer.
  EXPECT_EQ(walProxy.substr(0, 7), buffer);
  EXPECT_EQ('X', buffer[8]);
  EXPECT_EQ(2, mapper.MakeProxyPathFromHostPath("", buffer, 8));
  EXPECT_EQ(-2, mapper.MakeHostPathFromProxyPath(nullptr, buffer, 8));
  // With no room even for a terminator the call fails, although "/" maps to itself otherwise.
  EXPECT_EQ(2, mapper.MakeProxyPathFromHostPath("/", buffer, 0));

  // The translator's index calls carry the job token given at set-up.
  QXBkpLevel level = 1;
  EXPECT_EQ(0, mapper.updateBrowsableIndex(nullptr, level));
  qxtest::TempDir dir;
  FILE* dirChange = fopen(dir.file("dc").c_str(), "w");
  ASSERT_NE(nullptr, dirChange);
  EXPECT_EQ(0, mapper.appendBrowsablePathToDirChange(dirChange));
  // Closing flushes the stream, which has to happen before the file is read back by name.
  fclose(dirChange);
  // Three entities give two lines, because the host path shared by ids 1 and 3 is written once.
  EXPECT_EQ("/db/base/1\n/db/wal/000000010001\n", qxtest::readText(dir.file("dc")));
  std::vector<qx::JournalLine> lines;
  ASSERT_TRUE(qx::readJournal(kProcessJob, lines));
  // The flag collects over the whole journal, so one matching line at any position is enough.
  bool token = false;
  for (const qx::JournalLine& line : lines)
    token |= line.call == "updateBrowsableIndex" && line.arg("jobToken") == "tok-60";
  EXPECT_TRUE(token);
}

TEST_F(DBSnapshot, EachDatabaseTypeTranslatesItsOwnWay) {
  const struct {
    unsigned long appType;
    const char* by;  // null: the type has no translation
  } cases[] = {
      {5, "SybaseDBElementList"},
      {22, "OraElement::translatePath"},
      {80, "OraElement::translatePath"},
      {61, "OzuSnapUtilDb::translatePath"},
      {135, "OzuSnapUtilDb::translatePath"},
      {62, "OzuSnapUtilDb::sybiqTranslatePath"},
      {103, "OzuSnapUtilDb::sybiqTranslatePath"},
      {126, "OzuSnapUtilDb::sybiqTranslatePath"},
      {104, "MySqlDBElementList"},
      {125, "PostGreSqlDBElementList"},
      {120, nullptr},
  };
  // The journal is shared by all mappers of the loop, so the expected number of translations is
  // carried from case to case.
  size_t recorded = 0;
  for (const auto& c : cases) {
    DBSnapContentMapper mapper;
    EXPECT_EQ(c.by != nullptr, initialize(mapper, c.appType)) << c.appType;
    EXPECT_NE(nullptr, mapper.getDBPathTransObject()) << "the translator is made before the type is looked at";
    std::vector<std::string> by = translations();
    if (c.by == nullptr) {
      // Type 120 fails set-up without recording a translation, so the count stays where it was.
      EXPECT_EQ(recorded, by.size()) << c.appType;
      std::list<std::string> files;
      std::map<uint64_t, std::vector<NuvikSnapshotEntity>> entities;
      EXPECT_FALSE(mapper.populateOnDemandFileList(files, entities));
      continue;
    }
    // Exactly one new line per supported type. The assertion also keeps back() from being called
    // on an empty vector.
    ASSERT_EQ(++recorded, by.size()) << c.appType;
    EXPECT_EQ(c.by, by.back()) << c.appType;
  }
}

TEST_F(DBSnapshot, CommandLineSubclientWithoutEngineTakesItsInstancesEngine) {
  // The engine is reached in two steps: config/app_8.ini names instance 5, and this file gives
  // that instance engine 7.
  root_.write("config/instance_5.ini", "[Instance]\nName = orcl\nSnapEngine = 7\n");
  // Set-up is given engine 0 in each case. A command-line subclient replaces it with 7, another
  // subclient keeps 0, and an application without a file fails set-up with the engine still at -1.
  const struct {
    const char* name;
    const char* subclient;
    unsigned long appId;
    bool ok;
    int engine;
  } cases[] = {
      {"command-line subclient", "CommandLineSubclient = true\n", 8, true, 7},
      {"other subclient", "", 8, true, 0},
      {"no such application", "", 9, false, -1},
  };
  for (const auto& c : cases) {
    root_.write("config/app_8.ini", std::string("[Application]\nHivemarkId = 2\nAppType = 61\nInstanceId = 5\n"
                                                "[Subclient]\nName = sc\n") +
                                        c.subclient);
    InspectedMapper mapper;
    EXPECT_EQ(c.ok, initialize(mapper, 61, 0, c.appId)) << c.name;
    EXPECT_EQ(c.engine, mapper.engineType()) << c.name;
  }
}

TEST_F(DBSnapshot, OracleSetUpLoadsTheSetThroughTheDatabaseUtility) {
  const struct {
    unsigned long appType;
    bool databaseUtility;
  } cases[] = {{22, true}, {80, true}, {125, false}};
  for (const auto& c : cases) {
    InspectedMapper mapper;
    ASSERT_EQ(1, mapper.initialize("60", 2, 3, kEngine, true, 8, c.appType, 1)) << c.appType;
    // The cast gives null when the mapper made another kind of utility, as it must for type 125.
    auto* utility = dynamic_cast<OzuSnapUtilDb*>(mapper.utility());
    EXPECT_EQ(c.databaseUtility, utility != nullptr) << c.appType;
    if (utility != nullptr) {
      EXPECT_TRUE(utility->getRmanBasedMovementToTape());
    }
    std::string local;
    // The qualified name bypasses the exact lookup of DBSnapContentMapper and runs the base class
    // version. That version works the other way round despite the shared name: it takes the source
    // path "/db/base/1" and returns its place under the mount.
    EXPECT_EQ(0, mapper.SnapFSContentMapper::MakeHostPathFromProxyPath(std::string("/db/base/1"), local));
    EXPECT_EQ(mount_ + "/base/1", local) << "the snapshot file-system mapping, by prefix";
  }
}

TEST_F(DBSnapshot, SetUpFailuresLeaveNothingMapped) {
  // Only the missing snapshot set fails before a translator exists. In the other cases the
  // translator has been made and stays reachable although set-up fails.
  const struct {
    const char* name;
    const char* knobs;
    bool removeSet;
    const char* entities;  // replaces the entity records when set ("" removes them)
    bool translatorMade;
  } cases[] = {
      {"no snapshot set", "", true, nullptr, false},
      {"archive files refused", "DBPathTranslator.getArchiveFileIdsFromIndexForAJob = refuse\n", false, nullptr, true},
      {"translation refused", "DBPathTranslator.translateSrcPathIntoMountPath = refuse\n", false, nullptr, true},
      {"no entities recorded", "", false, "", true},
      {"entity on no volume", "", false, "entity\thost=/other/f\tid=1\n", true},
      {"unreadable entities", "", false, "entity\thost=/db/f\tid=one\n", true},
  };
  for (const auto& c : cases) {
    // The fixture's set-up is repeated for each case to put back the snapshot set and entity file
    // that the previous case removed or replaced.
    SetUp();
    root_.setKnobs(c.knobs);
    if (c.removeSet) {
      ASSERT_EQ(0, unlink(qx::snapshotSetPath(kSnapJob).c_str()));
    }
    if (c.entities != nullptr && *c.entities == '\0') {
      ASSERT_EQ(0, unlink(root_.file("dbsnap/60").c_str()));
    }
    if (c.entities != nullptr && *c.entities != '\0') root_.write("dbsnap/60", c.entities);

    DBSnapContentMapper mapper;
    EXPECT_FALSE(initialize(mapper, 125)) << c.name;
    EXPECT_EQ(c.translatorMade, mapper.getDBPathTransObject() != nullptr) << c.name;
    // The containers start filled because a failed call must not touch them, in contrast to a
    // successful one, which drops old list elements.
    std::list<std::string> files = {"kept"};
    std::map<uint64_t, std::vector<NuvikSnapshotEntity>> entities;
    entities[9].push_back(NuvikSnapshotEntity());
    EXPECT_FALSE(mapper.populateOnDemandFileList(files, entities)) << c.name;
    EXPECT_EQ(std::list<std::string>{"kept"}, files);
    EXPECT_EQ(1u, entities.count(9));
    std::string out;
    EXPECT_EQ(2, mapper.MakeProxyPathFromHostPath(std::string("/db/base/1"), out)) << c.name;
    QXBkpLevel level = 1;
    if (!c.translatorMade) {
      // An index update goes through the translator, so without one it fails with -1.
      EXPECT_EQ(-1, mapper.updateBrowsableIndex(nullptr, level));
    }
    // Lifts the refusal so that it is not in force when SetUp runs for the next case.
    root_.setKnobs("");
  }
}

}  // namespace
