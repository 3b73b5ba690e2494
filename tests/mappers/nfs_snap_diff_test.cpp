// NFS snapshot differences: per backup path the previous snapshot names
// (from the index, the stored reference times or an index browse) and the
// current snapshot of the set; failures leave nothing behind.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "backup_job.h"
#include "index_reader.h"
#include "kit.h"
#include "mappers/SnapFSContentMapper.h"
#include "qx/appconfig.h"
#include "qx/index.h"
#include "qx/message.h"
#include "qx/platform.h"
#include "qx/snapshot.h"

namespace {

// Checks how SnapFSContentMapper pairs each NFS backup path with the snapshots of its previous
// backup and the snapshot of the loaded set. The fixture writes a set of three volumes and loads
// it into a mapper; CollectSnapInfoForNFSBackupPaths then turns local mount paths back into source
// paths and fills a map keyed by them. Previous names come from index items, or from reference
// times stored on the subclient with an index browse as fallback. The map is filled as a whole or
// stays empty, and once filled it answers later calls, so tests that vary the input use a new
// mapper for each case.
constexpr int kAppId = 33;
constexpr int64_t kSnapJob = 50;

FInfoRespItem indexItem(const std::string& path, const std::string& full, const std::string& incr,
                        const std::string& volume) {
  FInfoRespItem item;
  item.path = path;
  // The full snapshot name is entered twice. The later entry counts, so "stale" must not show up
  // in any result.
  item.metadata.push_back({kNFSMetaFullSnapName, "stale"});
  item.metadata.push_back({kNFSMetaFullSnapName, full});
  item.metadata.push_back({kNFSMetaIncrSnapName, incr});
  item.metadata.push_back({kNFSMetaVolumePath, volume});
  return item;
}

// A browse answer: one response of `type`, with an error message or items
// carrying NAS metadata (path, full, incremental, volume path).
std::string browseAnswer(int type, const std::string& error,
                         const std::vector<std::vector<std::string>>& items) {
  databrowse::BrowseResponse response;
  response.setint32(1, 1, type);
  // The error object is added only when there is a text, so an answer can also carry a failing
  // type with no explanation.
  if (!error.empty()) {
    databrowse::BrowseError e;
    e.setstring(2, 2, error);
    response.getlistobject<databrowse::BrowseError>(4, 7, true)->append(e);
  }
  // The data part is created even when there are no items, so an empty answer still holds the bare
  // item below.
  databrowse::BrowseData* data = response.getObjectAccessor<databrowse::BrowseData>(6, 9, true);
  databrowse::BrowseItem bare;  // an item without NAS metadata is skipped
  bare.setstring(7, 13, "/nfs/vol1/dir");
  data->getlistobject<databrowse::BrowseItem>(3, 6, true)->append(bare);
  for (const auto& fields : items) {
    databrowse::BrowseItem item;
    item.setstring(7, 13, fields[0]);
    // The names sit three objects deep, and each accessor in the chain creates the level it needs.
    // The fields are filled in before the item is appended to the answer.
    NAS::NASBrowseMetadata* nas = item.getObjectAccessor<databrowse::AdvancedData>(9, 21, true)
                                      ->getObjectAccessor<databrowse::IndexBrowseMetadata>(11, 14, true)
                                      ->getObjectAccessor<NAS::NASBrowseMetadata>(21, 21, true);
    nas->setstring(1, 1, fields[1]);
    nas->setstring(2, 5, fields[2]);
    nas->setstring(3, 9, fields[3]);
    data->getlistobject<databrowse::BrowseItem>(3, 6, true)->append(item);
  }
  databrowse::BrowseResponseList list;
  list.getlistobject<databrowse::BrowseResponse>(1, 1, true)->append(response);
  return list.serialize();
}

// Builds the text kept in the subclient's reference-time property. Each entry gives path, full
// name, incremental name and volume path, in the same order as for browseAnswer. The job id
// belongs to the whole list: the tests use 0 for a list that is accepted and 5 for one that is
// dropped.
std::string referenceTimes(int64_t jobId, const std::vector<std::vector<std::string>>& entries) {
  NAS::Backup_ReferenceTimesList list;
  list.setint64(1, 1, jobId);
  for (const auto& fields : entries) {
    NAS::Backup_Reference_Times entry;
    entry.setstring(1, 1, fields[0]);
    entry.setstring(3, 9, fields[1]);
    entry.setstring(4, 13, fields[2]);
    entry.setstring(2, 5, fields[3]);
    list.getlistobject<NAS::Backup_Reference_Times>(2, 2, true)->append(entry);
  }
  return list.serialize();
}

class NFSFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SMVolSnapInfo set;
    set.setSnapShotEngineId(7);
    addVolume(set, 1, "/nfs/vol1", "vol1", 101);
    addVolume(set, 2, "/nfs/vol2", "vol2", 102);
    addVolume(set, 3, "/nfs/vol3", "vol3", 0);  // no snapshot row
    // This row refers to the same id 101 as the next one but has another reference type. It has to
    // be passed over, or its text would replace "filer1" and "snapCur1".
    addMetadata(set, 1, 101, "wrong|kind|of|row");
    addMetadata(set, 2, 101, "filer1|fsA|snapCur1|/vol/vol1");
    addMetadata(set, 2, 102, "filer2|fsB|snapCur2|/vol/vol2");
    // The set must be on disk before initialize is called, since the mapper is given nothing but
    // the job number "50" to find it by.
    ASSERT_EQ(0, qx::writeSnapshotSet(kSnapJob, set));
    ASSERT_EQ(1, mapper_.initialize("50", 2, 3, 3, true));
    // For the second path the index holds "/vol/OLD" while the set says "/vol/vol2". That
    // difference is what makes its previous names unusable.
    ASSERT_EQ(0, qx::writeIndexItems(kAppId, {indexItem("/nfs/vol1/dir", "full1", "incr1", "/vol/vol1/dir"),
                                              indexItem("/nfs/vol2", "full2", "incr2", "/vol/OLD")}));
  }

  // Adds a volume with a real directory as its mount point. With a snapshot id it also adds the
  // snapshot and the row that links the two; id 0 stops before that and leaves a volume without a
  // current snapshot.
  void addVolume(SMVolSnapInfo& set, int id, const char* source, const char* mount, int snapId) {
    SMVolumeInfo v;
    v.setVolumeId(id);
    v.setSourcePath(source);
    v.setMountPath(mounts_.file(mount));
    ASSERT_EQ(0, qx::makeDirs(v.getMountPath()));
    set.volumes().push_back(v);
    if (snapId == 0) return;
    SMSnapInfo snap;
    snap.setSnapId(snapId);
    set.snapshots().push_back(snap);
    set.volSnapMaps().emplace_back(id, snapId);
  }
  // The metadata type is the same for each row, so rows differ in what they refer to and in their
  // text. For reference type 2 the id is a snapshot id, such as 101 for the first volume.
  void addMetadata(SMVolSnapInfo& set, int refType, int refId, const char* text) {
    SMMetaDataInfo m;
    m.setRefType(refType);
    m.setMetaDataType(6);
    m.setRefId(refId);
    m.setMetaData(text);
    set.metaData().push_back(m);
  }
  // These are places under the temporary mounts, not source paths. The mapper turns them into
  // "/nfs/vol1/dir" and "/nfs/vol2", which are the keys of the collected map.
  std::vector<std::string> backupPaths() const { return {mounts_.file("vol1/dir"), mounts_.file("vol2")}; }
  // Saves the text on the subclient that the mapper later finds through kAppId, so it must be
  // called before the paths are collected.
  void storeReferenceTimes(const std::string& text) {
    ApplicationId app(2, kAppId);
    Subclient* subclient = app.getSubclient();
    ASSERT_NE(nullptr, subclient);
    ASSERT_EQ(0, subclient->setProperty("BkpRefTime", text));
  }
  std::string storedReferenceTimes() {
    std::string text;
    ApplicationId(2, kAppId).getSubclient()->copyBkpRefTime(text, false, false, nullptr);
    return text;
  }
  // Previous full and incremental names stored for each path.
  std::map<std::string, std::pair<std::string, std::string>> previousNames() {
    std::map<std::string, std::pair<std::string, std::string>> names;
    // Keeps just the two names of each entry, which lets a test compare the whole map at once and
    // notice extra or missing paths.
    for (const auto& entry : mapper_.GetNFSBackupPathInfo())
      names[entry.first] = {entry.second.prevFullSnap, entry.second.prevIncrSnap};
    return names;
  }

  qxtest::BackupRoot root_;
  qxtest::TempDir mounts_;
  SnapFSContentMapper mapper_;
};

TEST_F(NFSFixture, IndexLookupGivesThePreviousNamesPerBackupLevel) {
  // The index holds "full1" and "incr1" for the first path. Level 4 compares against the last full
  // backup, so the full name takes the place of the incremental one. A first full backup has
  // nothing before it and leaves both names empty, yet the current snapshot is still collected.
  const struct {
    int level;
    bool firstFull;
    const char* vol1Full;
    const char* vol1Incr;
  } cases[] = {
      {2, false, "full1", "incr1"},  // incremental
      {4, false, "full1", "full1"},  // differential: the full snapshot twice
      {1, false, "full1", "incr1"},  // full, not the first
      {1, true, "", ""},             // the first full reads nothing
  };
  for (const auto& c : cases) {
    // A mapper that has collected once returns the same map for any later level, so each case
    // needs its own.
    SnapFSContentMapper mapper;
    ASSERT_EQ(1, mapper.initialize("50", 2, 3, 3, false));
    std::vector<std::string> paths = backupPaths();
    ASSERT_EQ(0, mapper.CollectSnapInfoForNFSBackupPaths(paths, kAppId, c.level, c.firstFull, false)) << c.level;
    auto& info = mapper.GetNFSBackupPathInfo();
    ASSERT_EQ(2u, info.size());
    const sNFSBkpPathInfo& vol1 = info.at("/nfs/vol1/dir");
    EXPECT_EQ(c.vol1Full, vol1.prevFullSnap) << c.level;
    EXPECT_EQ(c.vol1Incr, vol1.prevIncrSnap) << c.level;
    EXPECT_EQ(c.firstFull ? "" : "/vol/vol1/dir", vol1.prevVolumePath);
    EXPECT_EQ("filer1", vol1.fileServer);
    EXPECT_EQ("fsA", vol1.fileSystem);
    EXPECT_EQ("snapCur1", vol1.currSnap);
    // The metadata names the volume "/vol/vol1". The part of the backup path below the mount
    // point, "/dir", is added to it, and the result can be compared with the previous volume path
    // from the index.
    EXPECT_EQ("/vol/vol1/dir", vol1.volumePath);
    EXPECT_EQ("/nfs/vol1/dir", vol1.backupPath);
    EXPECT_EQ(mounts_.file("vol1/dir"), vol1.hostPath);
    EXPECT_EQ(mounts_.file("vol1"), vol1.hostBase);
    EXPECT_EQ(7, vol1.engineId);
    EXPECT_FALSE(vol1.metadataPushed || vol1.snapDiffDone);

    // The volume path changed since the previous backup: no previous names.
    const sNFSBkpPathInfo& vol2 = info.at("/nfs/vol2");
    // "/vol/OLD" differs from "/vol/vol2", so snapshots of the old volume cannot serve as a base.
    // The names are emptied, but the previous volume path stays in the entry.
    EXPECT_EQ("", vol2.prevFullSnap) << c.level;
    EXPECT_EQ("", vol2.prevIncrSnap) << c.level;
    EXPECT_EQ(c.firstFull ? "" : "/vol/OLD", vol2.prevVolumePath);
    EXPECT_EQ("snapCur2", vol2.currSnap);
    EXPECT_EQ("/vol/vol2", vol2.volumePath);
  }
}

TEST_F(NFSFixture, StoredReferenceTimesAreUsedOnlyWithoutAPreviousJob) {
  storeReferenceTimes(referenceTimes(0, {{"/nfs/vol1/dir", "sfull", "sincr", "/vol/vol1/dir"}}));
  std::vector<std::string> paths = backupPaths();
  // With the last argument true, the stored reference times are used instead of the index items,
  // so "sfull" appears and not "full1". The second path has no stored entry and is collected with
  // empty previous names instead of failing the call.
  ASSERT_EQ(0, mapper_.CollectSnapInfoForNFSBackupPaths(paths, kAppId, 2, false, true));
  EXPECT_EQ((std::map<std::string, std::pair<std::string, std::string>>{{"/nfs/vol1/dir", {"sfull", "sincr"}},
                                                                        {"/nfs/vol2", {"", ""}}}),
            previousNames());
  std::vector<qxtest::IndexRecord> records;
  qxtest::readIndexRecords(records);  // no records file at all is fine
  EXPECT_TRUE(records.empty()) << "no browse";
  EXPECT_NE("", storedReferenceTimes());

  // Reference times of another job are dropped and the index is browsed.
  const std::string wrongJob = referenceTimes(5, {{"/nfs/vol1/dir", "sfull", "sincr", "/vol/vol1/dir"}});
  // None of the four texts can be used: a list of another job, no text, text that does not parse,
  // and a list with the accepted job id but no entries. Each must lead to the browse.
  for (const std::string& stored : {wrongJob, std::string(), std::string("<garbage"), referenceTimes(0, {})}) {
    storeReferenceTimes(stored);
    // The first path is answered twice and the first answer counts, so "later" must not appear.
    // This is the reverse of repeated metadata within one index item, where the last entry counts.
    root_.write("index/browse.xml", browseAnswer(1, "", {{"/nfs/vol1/dir", "bfull", "bincr", "/vol/vol1/dir"},
                                                         {"/nfs/vol1/dir", "later", "later", "/vol/vol1/dir"},
                                                         {"/nfs/vol2", "bfull2", "bincr2", "/vol/vol2"}}));
    SnapFSContentMapper mapper;
    ASSERT_EQ(1, mapper.initialize("50", 2, 3, 3, false));
    ASSERT_EQ(0, mapper.CollectSnapInfoForNFSBackupPaths(paths, kAppId, 2, false, true)) << stored;
    EXPECT_EQ("bfull", mapper.GetNFSBackupPathInfo().at("/nfs/vol1/dir").prevFullSnap) << stored;
    EXPECT_EQ("bincr2", mapper.GetNFSBackupPathInfo().at("/nfs/vol2").prevIncrSnap) << stored;
    if (stored == wrongJob) {
      EXPECT_EQ("", storedReferenceTimes()) << "removed from the subclient";
    }
  }

  // The browse request names the application and every item.
  ASSERT_TRUE(qxtest::readIndexRecords(records));
  ASSERT_FALSE(records.empty());
  // The first record holds the request itself, and the item paths follow from the second record
  // on.
  ASSERT_EQ(static_cast<uint32_t>(qx::QX_IDX_BROWSE_INIT), records[0].type);
  databrowse::BrowseRequest request;
  ASSERT_EQ(0, request.unserialize(records[0].xml1));
  const CNMessageBase* entity = request.getObjectAccessor(3, 3);
  ASSERT_NE(nullptr, entity);
  EXPECT_EQ(kAppId, entity->getint32(5, 11));
  EXPECT_EQ(2, entity->getint32(1, 1));
  const CNMessageBase* extent = request.getlistobject(12, 12)->operator[](0).getObjectAccessor(5, 8)->getObjectAccessor(2, 2);
  // The kind is checked along with the value because 0xFFFFFFFF does not fit a signed 32-bit
  // field.
  EXPECT_EQ(CNMessageBase::FIELD_INT64, extent->fieldKind(3));
  EXPECT_EQ(0xFFFFFFFFLL, extent->getint64(3));
  EXPECT_EQ("/**/*", request.getlistobject(4, 4)->operator[](0).getstring(1, 1));
  EXPECT_EQ("/nfs/vol1/dir", records[1].value("path"));
}

TEST_F(NFSFixture, FailedCallStoresNothingAndTheNextCallCompletesEveryPath) {
  std::vector<std::string> paths = backupPaths();
  // The first answer carries a usable item next to its error, and the call must still fail. Of the
  // response types tried in this test, 1 is the one whose items are accepted.
  const struct {
    const char* knobs;
    std::string answer;
    int rc;
  } failures[] = {
      {"", browseAnswer(3, "index offline", {{"/nfs/vol1/dir", "b", "b", "/vol/vol1/dir"}}), -2},
      {"", browseAnswer(2, "", {}), -2},
      {"", browseAnswer(4, "partial", {}), -2},
      {"", "<broken", -2},
      {"IdxBrowseClient::Browse.nth = 2\n", browseAnswer(1, "", {}), -2},
      {"IdxBrowseClient::Initialize = refuse\n", browseAnswer(1, "", {}), -2},
  };
  // All failures run on the same mapper. If one of them left a partly filled map behind, the next
  // call would take it for a finished collection and return 0.
  for (const auto& f : failures) {
    root_.setKnobs(f.knobs);
    root_.write("index/browse.xml", f.answer);
    EXPECT_EQ(f.rc, mapper_.CollectSnapInfoForNFSBackupPaths(paths, kAppId, 2, false, true)) << f.answer;
    EXPECT_TRUE(mapper_.GetNFSBackupPathInfo().empty()) << f.answer;
  }
  root_.setKnobs("FetchIndexInfo::init = refuse\n");
  // With the last argument false the index items are read instead of browsed, and a failure there
  // gives -1 where a failed browse gives -2.
  EXPECT_EQ(-1, mapper_.CollectSnapInfoForNFSBackupPaths(paths, kAppId, 2, false, false));
  EXPECT_TRUE(mapper_.GetNFSBackupPathInfo().empty());
  root_.setKnobs("");
  // The first path is collected before the second one fails.
  std::vector<std::string> withoutSnapshot = {mounts_.file("vol1/dir"), mounts_.file("vol3")};
  EXPECT_EQ(-1, mapper_.CollectSnapInfoForNFSBackupPaths(withoutSnapshot, kAppId, 2, false, false));
  EXPECT_TRUE(mapper_.GetNFSBackupPathInfo().empty());

  root_.setKnobs("");
  // The browse answers for one path only. A path without an answer is not an error and gets empty
  // previous names.
  root_.write("index/browse.xml", browseAnswer(1, "", {{"/nfs/vol1/dir", "bfull", "bincr", "/vol/vol1/dir"}}));
  ASSERT_EQ(0, mapper_.CollectSnapInfoForNFSBackupPaths(paths, kAppId, 2, false, true));
  EXPECT_EQ((std::map<std::string, std::pair<std::string, std::string>>{{"/nfs/vol1/dir", {"bfull", "bincr"}},
                                                                        {"/nfs/vol2", {"", ""}}}),
            previousNames());

  // Once collected, later calls answer at once.
  std::vector<std::string> other = {mounts_.file("vol2")};
  // Neither the shorter path list nor level 4 has an effect now: the two entries from the
  // successful call stay.
  EXPECT_EQ(0, mapper_.CollectSnapInfoForNFSBackupPaths(other, kAppId, 4, false, false));
  EXPECT_EQ(2u, mapper_.GetNFSBackupPathInfo().size());
}

TEST_F(NFSFixture, PathsThatCannotBeCollectedFailTheCall) {
  // One bad path fails the whole call, even beside a path that could be collected alone. A leading
  // '>' is accepted and the path behind it is used, whereas a leading '+' drops the path and makes
  // the call fail. An empty list is refused too.
  const struct {
    std::vector<std::string> paths;
    int rc;
  } cases[] = {
      {{"+" + mounts_.file("vol1/dir"), mounts_.file("vol2")}, -1},  // a wildcard addition is dropped
      // On no snapshot volume: its source path is "", the key it is kept by.
      {{mounts_.file("vol1"), "/elsewhere/x"}, 0},
      {{}, -1},
      {{mounts_.file("vol1"), mounts_.file("vol3")}, -1},             // a volume without a snapshot
      {{">" + mounts_.file("vol1"), mounts_.file("vol2/x")}, 0},
  };
  for (const auto& c : cases) {
    SnapFSContentMapper mapper;
    ASSERT_EQ(1, mapper.initialize("50", 2, 3, 3, false));
    std::vector<std::string> paths = c.paths;
    EXPECT_EQ(c.rc, mapper.CollectSnapInfoForNFSBackupPaths(paths, kAppId, 2, false, false));
    // Success gives one entry per path and failure gives none, so the size shows that no partial
    // result was kept.
    EXPECT_EQ(c.rc == 0 ? paths.size() : 0u, mapper.GetNFSBackupPathInfo().size());
    if (c.paths.size() == 2 && c.paths[1] == "/elsewhere/x") {
      // Indexing with [] would create a missing entry, so the check on hostPath is what proves
      // that the path was stored under the empty key.
      EXPECT_EQ("/elsewhere/x", mapper.GetNFSBackupPathInfo()[""].hostPath);
    }
  }

  // Without a loaded snapshot set there is nothing to collect.
  SnapFSContentMapper idle;
  std::vector<std::string> paths = backupPaths();
  // A mapper that was never initialised reports success with an empty map, while an empty path
  // list on a loaded mapper gives -1. A return of 0 alone therefore does not mean that something
  // was collected.
  EXPECT_EQ(0, idle.CollectSnapInfoForNFSBackupPaths(paths, kAppId, 2, false, false));
  EXPECT_TRUE(idle.GetNFSBackupPathInfo().empty());
}

TEST_F(NFSFixture, MarkingStopsAtTheFirstUnknownPath) {
  // Only backupPath is filled in, because marking finds an entry by that key and changes the
  // mapper's own copy.
  sNFSBkpPathInfo vol1, vol2, unknown;
  vol1.backupPath = "/nfs/vol1/dir";
  vol2.backupPath = "/nfs/vol2";
  unknown.backupPath = "/nfs/none";
  EXPECT_TRUE(mapper_.MarkSnapDiffDoneOnBkpPaths({}));
  EXPECT_FALSE(mapper_.MarkSnapDiffDoneOnBkpPaths({vol1})) << "nothing collected yet";

  std::vector<std::string> paths = backupPaths();
  ASSERT_EQ(0, mapper_.CollectSnapInfoForNFSBackupPaths(paths, kAppId, 2, false, false));
  // The list is worked through in order without undoing anything: the first path is marked, the
  // unknown one ends the call with false, and the path after it is not reached.
  EXPECT_FALSE(mapper_.MarkSnapDiffDoneOnBkpPaths({vol1, unknown, vol2}));
  EXPECT_TRUE(mapper_.GetNFSBackupPathInfo().at("/nfs/vol1/dir").snapDiffDone);
  EXPECT_FALSE(mapper_.GetNFSBackupPathInfo().at("/nfs/vol2").snapDiffDone);
  EXPECT_TRUE(mapper_.MarkSnapDiffDoneOnBkpPaths({vol2}));
  EXPECT_TRUE(mapper_.GetNFSBackupPathInfo().at("/nfs/vol2").snapDiffDone);
}

TEST(SnapMetadata, SplitsBarredTextOrBracedPairs) {
  // Barred text is cut at the first three bars, so the path may contain further ones: "/vol/a|b"
  // stays whole. A leading field counts only when a bar follows it, which is why "filer|fs" gives
  // a server but no file system. Engine 39 expects braced pairs instead, found by name in any
  // order. Without the closing brace, or with barred text, it yields nothing.
  const struct {
    const char* text;
    int engine;
    const char *server, *fileSystem, *snapshot, *path;
  } cases[] = {
      {"filer|fs|snap|/vol/a|b", 7, "filer", "fs", "snap", "/vol/a|b"},
      {"filer|fs|snap|", 7, "filer", "fs", "snap", ""},
      {"filer|fs", 7, "filer", "", "", ""},
      {"filer", 7, "", "", "", ""},
      {"{ArrayName:arr,FileSystem:fs,Snapshot:sn,Path:/p}", 39, "arr", "fs", "sn", "/p"},
      {"{Path:/p,Snapshot:sn}", 39, "", "", "sn", "/p"},
      {"{ArrayName:arr", 39, "", "", "", ""},
      {"a|b|c|d", 39, "", "", "", ""},
  };
  for (const auto& c : cases) {
    // The outputs start as "x" because the split must empty each part it cannot find instead of
    // leaving the old value.
    std::string a = "x", b = "x", s = "x", p = "x";
    SnapFSContentMapper::SplitMetaData(c.text, a, b, s, p, c.engine);
    EXPECT_EQ(c.server, a) << c.text;
    EXPECT_EQ(c.fileSystem, b) << c.text;
    EXPECT_EQ(c.snapshot, s) << c.text;
    EXPECT_EQ(c.path, p) << c.text;
  }
}

}  // namespace
