// The hard-link manager: the feature switch, recording linked items into
// hard-link collect files and the table, the process-wide table, the
// per-number file cache and the merging of two managers.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "HardLinkManager.h"
#include "hardlink_fixture.h"
#include "kit.h"
#include "qx/log.h"
#include "qx/platform.h"

namespace {


// Every file of a directory with its contents.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened gives an empty map, just like an empty directory, so
  // comparing two snapshots proves something only if files were put there first.
  if (d == nullptr) return files;
  while (struct dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") files[name] = qxtest::readText(dir + "/" + name);
  }
  closedir(d);
  return files;
}


// Whether the log holds a record of `level` whose message contains `text`.
bool logged(int level, const std::string& text) {
  std::vector<qx::LogRecord> records;
  // An unreadable log counts as holding no record, so a test that expects a message fails instead
  // of passing by accident.
  if (!qx::readLog(records)) return false;
  for (const qx::LogRecord& r : records)
    if (r.level == level && r.message.find(text) != std::string::npos) return true;
  return false;
}

// Each test starts and ends without a process-wide table.
class HardLinkManagerTest : public ::testing::Test {
 protected:
  // The table is static state of HardLinkManager, so one test's table would otherwise be handed on
  // to the next. The destructor body below runs before the members are destroyed, so the table is
  // closed before root and dir go.
  HardLinkManagerTest() { HardLinkManager::closeHLTableClass(); }
  ~HardLinkManagerTest() override { HardLinkManager::closeHLTableClass(); }

  qxtest::TempRoot root;
  qxtest::TempDir dir;
};

TEST_F(HardLinkManagerTest, SwitchOffRecordsSplitsAndMergesNothing) {
  // These files give each call below something to work on: a regular and a hard-link collect file,
  // both split configurations and a table file. A refusal is therefore due to the switch and not
  // to missing input.
  qx::replaceFile(dir.file("CollectTot1.qxf"), "/a\n");
  qx::replaceFile(dir.file("HCollectTot1.qxf"), "# /\n# 1 2 3 4 /a\n");
  qx::replaceFile(dir.file("HCollect_split_config"), "1 1 \n");
  qx::replaceFile(dir.file("split_config"), "1\n");
  qx::replaceFile(dir.file("hardLinks.dat"), "rows");
  const auto before = snapshot(dir.path());

  // Enabling succeeds and sets bSupported, yet HardLinkFeatureSupported() goes on answering from
  // the switch in hardlink_seam.cpp, which is off because no HardLinkFeatureOn lives here.
  EXPECT_FALSE(HardLinkManager::EnableHardLinkFeature().IsError());
  EXPECT_TRUE(HardLinkManager::bSupported);
  EXPECT_FALSE(HardLinkManager::HardLinkFeatureSupported()) << "enabling does not turn the switch";
  HardLinkManager manager;
  manager.initHardLinkManager(dir.path(), "CollectTot");
  EXPECT_FALSE(manager.InsertEntryInHCollectFile(1, "/b", "", qxtest::hardLinkStat(5, 1, 1, 10)));
  EXPECT_FALSE(manager.SplitHCollectFile(1, true, 2));
  // Values the merge would hardly produce by itself, so the checks after the call show that a
  // refused merge leaves both output arguments alone.
  unsigned collectNumber = 7;
  int missing = 9;
  EXPECT_FALSE(manager.MergeSplitFiles(collectNumber, missing));
  EXPECT_EQ(7u, collectNumber);
  EXPECT_EQ(9, missing);
  EXPECT_EQ(before, snapshot(dir.path()));
}

TEST_F(HardLinkManagerTest, RecordingWritesEntriesAndRowsIntoAFreshTable) {
  qxtest::HardLinkFeatureOn on;
  // Remains of an earlier table. They have to survive until the first real recording, which starts
  // the table afresh; otherwise the damaged rows would mix with the new ones.
  qx::replaceFile(dir.file("hardLinks"), "old");
  qx::replaceFile(dir.file("hardLinks.dat"), "damaged rows");
  qx::replaceFile(dir.file("hardLinks.idx"), "old index");
  HardLinkManager manager;
  manager.initHardLinkManager(dir.path(), "CollectTot");

  const statBuffer_t st = qxtest::hardLinkStat(40, 2049, 77, 1000);
  // A phony name is accepted with true, but it reaches neither the table nor the collect file, so
  // the return value alone does not mean that something was written.
  EXPECT_TRUE(manager.InsertEntryInHCollectFile(3, HardLinkManager::GeneratePhonyFileNameUsingStat(st), "", st));
  EXPECT_EQ("old index", qxtest::readText(dir.file("hardLinks.idx"))) << "a phony name is not recorded";
  EXPECT_FALSE(qxtest::fileExists(dir.file("HCollectTot3.qxf")));

  // The percent sign is escaped in the collect file, where the path becomes "/d/50%25 off", but
  // not in the table. The two forms must not be compared directly.
  EXPECT_TRUE(manager.InsertEntryInHCollectFile(3, "/d/50% off", "", st));
  EXPECT_TRUE(manager.InsertEntryInHCollectFile(3, "/e/two names", "", qxtest::hardLinkStat(40, 2049, 77, 1000)));
  EXPECT_TRUE(manager.InsertEntryInHCollectFile(3, "/f/other", "", qxtest::hardLinkStat(41, 2049, 78, 24)));
  // After the "# /" header each entry holds inode, device, change time, size and path. Entries
  // stand in recording order; sorting by inode happens only in a split.
  EXPECT_EQ("# /\n# 40 2049 77 1000 /d/50%25 off\n# 40 2049 77 1000 /e/two names\n# 41 2049 78 24 /f/other\n",
            qxtest::readText(dir.file("HCollectTot3.qxf")));
  EXPECT_FALSE(qxtest::fileExists(dir.file("hardLinks.idx")));
  EXPECT_EQ("", qxtest::readText(dir.file("hardLinks")));

  HardLinksTable table;
  ASSERT_EQ(0, table.setDirectory(dir.path(), true, "hardLinks")) << "the old damaged table is gone";
  // The GUID starts as "x" so that the empty text expected later proves searchFirst overwrote it.
  std::string path, guid = "x";
  uint64_t ctime = 0;
  // The table is asked by device first and inode second, the reverse of the order in a collect
  // file entry. The result is 1 for a row and 0 when there are no more; other tests here show -1
  // for a table that is not open.
  ASSERT_EQ(1, table.searchFirst(2049, 40, path, ctime, guid));
  EXPECT_EQ("/d/50% off", path) << "the table keeps the path as it is";
  EXPECT_EQ(77u, ctime);
  EXPECT_EQ("", guid);
  ASSERT_EQ(1, table.searchNext(path, ctime));
  EXPECT_EQ("/e/two names", path);
  EXPECT_EQ(0, table.searchNext(path, ctime));

  // The size limit of a split is the recorded total divided by the pieces.
  ASSERT_TRUE(manager.SplitHCollectFile(3, true, 1));
  // The total is 1000 + 1000 + 24 = 2024, and one piece leaves it undivided.
  EXPECT_TRUE(logged(0, "Splitting is 2024."));
}

TEST_F(HardLinkManagerTest, RefusingTableFailsTheRecordingButKeepsTheEntry) {
  qxtest::HardLinkFeatureOn on;
  // The knob makes opening the table fail while the collect file can still be written, which
  // separates the two halves of a recording.
  root.setKnobs("HardLinksTable::setDirectory = refuse\n");
  HardLinkManager manager;
  manager.initHardLinkManager(dir.path(), "CollectTot");
  // The critical type is caught first: if it is a kind of the base type, the opposite order would
  // hide it and a critical failure would pass for an ordinary one.
  try {
    manager.InsertEntryInHCollectFile(2, "/a", "", qxtest::hardLinkStat(1, 2, 3, 4));
    ADD_FAILURE() << "recorded";
  } catch (const HardLinkManagerCriticalException&) {
    ADD_FAILURE() << "a recording failure is not critical";
  } catch (const HardLinkManagerBaseException& e) {
    EXPECT_STREQ("Could not insert entry in hard link collect file. Must skip entry in ctree table", e.what());
  }
  // The entry is in the collect file although the call threw, so after such a failure the collect
  // file can name an item that the table lacks.
  EXPECT_EQ("# /\n# 1 2 3 4 /a\n", qxtest::readText(dir.file("HCollectTot2.qxf")));
}

TEST_F(HardLinkManagerTest, GuidIsGivenOnlyForTheRecordedChangeTime) {
  qxtest::HardLinkFeatureOn on;
  HardLinkManager manager;
  manager.initHardLinkManager(dir.path(), "CollectTot");
  // Asking for a GUID must not create a table as a side effect; the next check looks for the data
  // file.
  EXPECT_EQ("", manager.getFileGUID(1, 2, 3)) << "nothing recorded, no table";
  EXPECT_FALSE(qxtest::fileExists(dir.file("hardLinks.dat")));

  ASSERT_TRUE(manager.InsertEntryInHCollectFile(1, "/a", "", qxtest::hardLinkStat(10, 1, 100, 1)));
  // The manager fills the process-wide table; a row with a GUID text.
  ASSERT_EQ(0, HardLinkManager::getHLTableClass(dir.path().c_str(), false)->insert(1, 11, 200, "/b", "guid-11"));
  // The arguments are device, inode and change time, and all three match the row inserted above.
  EXPECT_EQ("guid-11", manager.getFileGUID(1, 11, 200));
  // The row for inode 11 is found, but its change time is 200 and not 201, so its GUID is withheld
  // and the mismatch logged. Inode 12 below has no row and also gives "", so only the log tells
  // the two cases apart.
  EXPECT_EQ("", manager.getFileGUID(1, 11, 201));
  EXPECT_TRUE(logged(-1, "the record in c-tree table exist but does not match our file."));
  EXPECT_EQ("", manager.getFileGUID(1, 12, 200));
}

TEST_F(HardLinkManagerTest, ProcessTableIsKeptPerDirectoryAndMode) {
  {
    // The inner scope destroys the filling table before the process-wide one opens the same files
    // for reading.
    HardLinksTable fill;
    ASSERT_EQ(0, fill.setDirectory(dir.path(), false, "hardLinks"));
    ASSERT_EQ(0, fill.insert(1, 2, 3, "/a", ""));
  }
  HardLinksTablePtr reading = HardLinkManager::getHLTableClass(dir.path().c_str(), true);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading, HardLinkManager::getHLTableClass(dir.path().c_str(), true));

  // Only one process-wide table is kept, so asking for the other mode closes the first. The
  // pointer in reading stays valid, but its table now answers -1.
  HardLinksTablePtr filling = HardLinkManager::getHLTableClass(dir.path().c_str(), false);
  EXPECT_NE(reading, filling);
  std::string path, guid;
  uint64_t ctime = 0;
  EXPECT_EQ(-1, reading->searchFirst(1, 2, path, ctime, guid)) << "the table of the other mode was closed";
  EXPECT_EQ(1, filling->searchFirst(1, 2, path, ctime, guid));

  HardLinkManager::closeHLTableClass();
  EXPECT_FALSE(HardLinkManager::m_ptrHardLinksTable);
  // Closing also resets the remembered mode to true and the directory to empty, so the next
  // request opens a table whatever was asked before.
  EXPECT_TRUE(HardLinkManager::m_bHardLinksTableMode);
  EXPECT_EQ("", HardLinkManager::m_sHardLinksTableDirectory);
  // The test still holds filling, so a new table cannot have the same address and the comparison
  // is meaningful.
  EXPECT_NE(filling, HardLinkManager::getHLTableClass(dir.path().c_str(), false));

  EXPECT_FALSE(HardLinkManager::getHLTableClass(nullptr, true));
  EXPECT_FALSE(HardLinkManager::getHLTableClass("", true));
  EXPECT_TRUE(logged(-1, "Directory is not specified for HardLinksTable"));
}

TEST_F(HardLinkManagerTest, MissingTableIsHandedOutButAnswersWithErrors) {
  HardLinksTablePtr missing = HardLinkManager::getHLTableClass(dir.path().c_str(), true);
  ASSERT_TRUE(missing) << "the table is handed out even though it could not be opened";
  std::string path, guid;
  uint64_t ctime = 0;
  EXPECT_EQ(-1, missing->searchFirst(1, 2, path, ctime, guid)) << "never 'not found'";
  EXPECT_EQ(-1, missing->searchNext(path, ctime));
  // The directory is not remembered after a failed opening. That is what makes the later request
  // for the same directory and mode try again instead of returning the unusable table.
  EXPECT_EQ("", HardLinkManager::m_sHardLinksTableDirectory);

  {
    HardLinksTable fill;
    ASSERT_EQ(0, fill.setDirectory(dir.path(), false, "hardLinks"));
    ASSERT_EQ(0, fill.insert(1, 2, 3, "/a", ""));
  }
  HardLinksTablePtr again = HardLinkManager::getHLTableClass(dir.path().c_str(), true);
  EXPECT_NE(missing, again) << "a table that could not be opened is opened afresh";
  EXPECT_EQ(1, again->searchFirst(1, 2, path, ctime, guid));
}

TEST_F(HardLinkManagerTest, DebugEntryPrintsTheRowsOrSaysItCannotOpen) {
  {
    HardLinksTable fill;
    ASSERT_EQ(0, fill.setDirectory(dir.path(), false, "hardLinks"));
    ASSERT_EQ(0, fill.insert(1, 2, 3, "/a", "g"));
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, hlDebug(dir.path().c_str()));
  // A row is printed as device, inode, change time, GUID and path, with the path last.
  EXPECT_EQ("1 2 3 g /a\n", testing::internal::GetCapturedStdout());

  const std::string missing = dir.file("missing");
  // Only one capture of standard output can be active at a time, so the first was fetched before
  // this one starts.
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, hlDebug(missing.c_str()));
  EXPECT_EQ("Open ctree directory in '" + missing + "' failed\n", testing::internal::GetCapturedStdout());
}

TEST_F(HardLinkManagerTest, FileCacheReopensInTheOtherMode) {
  HardLinkManager manager;
  manager.initHardLinkManager(dir.path(), "CollectTot");
  // Opening for writing creates the file with its header at once, before any entry. The file cache
  // works here although the feature switch is off.
  HCollectFilePtr writing = manager.collectFile(5, HCOLLECTFILEMODE_WRITE);
  EXPECT_EQ(writing, manager.collectFile(5, HCOLLECTFILEMODE_WRITE));
  EXPECT_EQ("# /\n", qxtest::readText(dir.file("HCollectTot5.qxf")));
  writing->InsertEntryInHCollectFile("/a", qxtest::hardLinkStat(1, 2, 3, 4), false);
  // Gives up the test's own hold on the writing file before the same number is requested for
  // reading.
  writing.reset();

  HCollectFilePtr reading = manager.collectFile(5, HCOLLECTFILEMODE_READ);
  EXPECT_EQ(HCOLLECTFILEMODE_READ, reading->fileMode());
  HLGroupsMap_t groups;
  reading->GetHLGroupsMap(groups);
  // Groups are keyed by inode; the entry written above has inode 1.
  EXPECT_EQ(1u, groups.count(1));

  HCollectFilePtr temp = manager.tempCollectFile(5, HCOLLECTFILEMODE_WRITE, ".tmp");
  EXPECT_EQ(dir.file("HCollectTot5.tmp"), temp->GetHCollectFileName(0));
  // Closing a number that was never opened is not an error, so callers need not track which files
  // are open.
  EXPECT_FALSE(manager.closeCollectFile(9).IsError());
  EXPECT_FALSE(manager.closeTempCollectFile(5).IsError());
  // Reading does not create a file: number 6 was never written, so the request throws where write
  // mode would have succeeded.
  EXPECT_THROW(manager.collectFile(6, HCOLLECTFILEMODE_READ), HardLinkManagerBaseException);
}

TEST_F(HardLinkManagerTest, AddingAManagerTakesItsRecordingsOnlyWhenItHasAny) {
  qxtest::HardLinkFeatureOn on;
  HardLinkManager recorded;
  recorded.initHardLinkManager(dir.path(), "CollectTot");
  recorded.initGuidHelper(4);
  ASSERT_TRUE(recorded.InsertEntryInHCollectFile(2, "/a", "", qxtest::hardLinkStat(9, 1, 1, 10)));

  HardLinkManager sum;
  // The sum was never initialised itself; it takes directory and recordings from the right-hand
  // side.
  sum += recorded;
  ASSERT_TRUE(sum.SplitHCollectFile(3, false, 0));
  // Each of the three collect numbers gets a line. Only number 2 has recordings, so only its line
  // names a split file, here file 2 itself.
  EXPECT_EQ("1 \n2 2 \n3 \n", qxtest::readText(dir.file("HCollect_split_config")));

  qxtest::TempDir other;
  HardLinkManager empty;
  empty.initHardLinkManager(other.path(), "CollectInc");
  HardLinkManager names;
  names += empty;
  ASSERT_TRUE(names.SplitHCollectFile(1, false, 0));
  EXPECT_EQ("1 \n", qxtest::readText(other.file("HCollect_split_config")))
      << "directory taken, no recordings";
  // Opening a file shows which base name was taken: "CollectInc" gives HCollectInc1.qxf.
  names.collectFile(1, HCOLLECTFILEMODE_WRITE);
  EXPECT_TRUE(qxtest::fileExists(other.file("HCollectInc1.qxf"))) << "collect name taken";
}

}  // namespace
