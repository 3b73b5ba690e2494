// The index meta list of an item: which entries it gets, in which order.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CFileReaderContext.h"
#include "index_fixture.h"
#include "mappers/SnapFSContentMapper.h"
#include "qx/log.h"

using indextest::IndexFixture;
using indextest::Pairs;
using indextest::pairsOf;

namespace {

// Meta type ids as the index knows them.
const uint32_t kObject = 0x2057F131, kParent = 0x26BC1A27, kVersion = 0x85ED33A1, kComponent = 0x60512130,
               kBackupSet = 0x3AE0082C, kBackupType = 0x5AB6128C, kView = 0x57571A98, kChangeTime = 0x4F5C5DC0,
               kGeo = 0x042A6EFA, kStubGUID = 0xE0D098D3, kArchivalTime = 0xD67868CF, kCacheDB = 0x36F92D3A,
               kRealPath = 0x5EB743E8, kFullSnap = 0x74330A2F, kIncrSnap = 0x4A2ECC74, kVolumePath = 0x677E8D5B;

// An item "f" in a temporary directory with GUIDs O, P, V and C, as item
// opening leaves a plain file of a version-2 index job.
struct ListFixture : IndexFixture {
  // The file must exist before openItem, which fails on an lstat error. openItem also has to run
  // before the change time is taken, because it is what fills _statResults.
  ListFixture() {
    indextest::writeFile(dir.file("f"), "");
    openItem(dir.file("f"));
    giveGUIDs("O", "P", "V", "C");
    // giveGUIDs supplies just the object, parent, version and component GUIDs, so the requirement
    // for a further one is lifted here instead of being met.
    file.mPrivate->mTroubleshootGUIDRequired = false;
    // Taken from the item's own lstat data, as decimal seconds, so it is the same number the list
    // is made from and no second lstat can disagree with it.
    changeTime = std::to_string(static_cast<long long>(file._statResults.st_ctime));
  }
  // Calls the list builder directly, without PrepareAndSendMetaData, so the cases see the entries
  // before anything is written to the archive file. The defaults describe a plain item: no stub,
  // its stub GUID not skipped, backup type 0, no NFS.
  std::list<MerrowFile::MetaData> fill(bool isStub = false, bool skipStubGuid = false, int backupType = 0,
                                       bool nfs = false) {
    std::list<MerrowFile::MetaData> list;
    file.FillMetaTypeValueVectors(list, isStub, skipStubGuid, backupType, nfs);
    return list;
  }
  qxtest::TempDir dir;
  std::string changeTime;
};

}  // namespace

// Each case changes a fresh plain-file fixture and compares the whole list of pairs, so a missing,
// extra or misplaced entry fails it. The plain file gives O, P, V, C and the change time, and the
// other cases show where a kind adds to or takes from that row.
TEST(IndexMetaList, EntriesFollowTheItemKindInIndexOrder) {
  struct Case {
    const char* name;
    std::function<void(MerrowFile&)> setUp;
    // A function and not a plain list, because the change time is known only after the case's
    // fixture has created its file.
    std::function<Pairs(const std::string& ctime)> expected;
  } cases[] = {
      {"version-2 index off: nothing", [](MerrowFile& f) { f.SetIndexV2Enabled(false); },
       [](const std::string&) { return Pairs{}; }},
      {"plain file", [](MerrowFile&) {},
       [](const std::string& t) { return Pairs{{kObject, "O"}, {kParent, "P"}, {kVersion, "V"}, {kComponent, "C"}, {kChangeTime, t}}; }},
      {"parent not required", [](MerrowFile& f) { f.mPrivate->mParentGUIDRequired = false; f.mPrivate->mParentGUID.clear(); },
       [](const std::string& t) { return Pairs{{kObject, "O"}, {kVersion, "V"}, {kComponent, "C"}, {kChangeTime, t}}; }},
      {"backup set of type 106",
       [](MerrowFile& f) { f.SetAppType(106); f.SetBackupSetGuid("B"); },
       [](const std::string& t) {
         // The backup-set GUID goes between the component GUID and the change time, not at the
         // end. Type 106 needs it: without SetBackupSetGuid the process ends with status 5, as the
         // last test here checks.
         return Pairs{{kObject, "O"}, {kParent, "P"}, {kVersion, "V"}, {kComponent, "C"}, {kBackupSet, "B"}, {kChangeTime, t}};
       }},
      {"table-view file", [](MerrowFile& f) { f.mPrivate->mItemKind = 1; f.mPrivate->mItemMetadataText = "3"; },
       [](const std::string& t) {
         // For kind 1 the item's text "3" becomes the value of the backup type entry, while the
         // view entry holds a fixed word.
         return Pairs{{kObject, "O"}, {kParent, "P"}, {kVersion, "V"}, {kComponent, "C"},
                      {kBackupType, "3"}, {kView, "TBLVIEWFILE"}, {kChangeTime, t}};
       }},
      {"deleted Salesforce item in DDB mode: its text, then DDB",
       [](MerrowFile& f) { f.mPrivate->mItemKind = 32; f.mPrivate->mItemMetadataText = "Account"; f.SetDDBSubclientBackupMode(true); },
       [](const std::string& t) {
         // The same id may occur twice in one list. Kind 32 puts its text under the view id, and
         // DDB mode adds a second view entry after it, so a reader must not treat ids as unique
         // keys.
         return Pairs{{kObject, "O"}, {kParent, "P"}, {kVersion, "V"}, {kComponent, "C"},
                      {kView, "Account"}, {kView, "DDB"}, {kChangeTime, t}};
       }},
      {"Salesforce metadata file", [](MerrowFile& f) { f.mPrivate->mItemKind = 16; },
       [](const std::string& t) {
         return Pairs{{kObject, "O"}, {kParent, "P"}, {kVersion, "V"}, {kComponent, "C"}, {kView, "SFMETADATAFILE"}, {kChangeTime, t}};
       }},
      {"Greenplum segment", [](MerrowFile& f) { f.SetGreenPlumOZU(true); },
       [](const std::string& t) {
         return Pairs{{kObject, "O"}, {kParent, "P"}, {kVersion, "V"}, {kComponent, "C"}, {kView, "GREENPLUM_SEGMENTS"}, {kChangeTime, t}};
       }},
      {"job-results file of kind 64", [](MerrowFile& f) { f.mPrivate->mItemKind = 64; },
       [](const std::string& t) {
         return Pairs{{kObject, "O"}, {kParent, "P"}, {kVersion, "V"}, {kComponent, "C"}, {kView, "Troubleshooting"}, {kChangeTime, t}};
       }},
      {"geo location", [](MerrowFile& f) { f.mPrivate->mGeoLocation = "eu-west"; },
       [](const std::string& t) {
         // The geo location comes after the change time, unlike the kind-dependent entries, which
         // come before it.
         return Pairs{{kObject, "O"}, {kParent, "P"}, {kVersion, "V"}, {kComponent, "C"}, {kChangeTime, t}, {kGeo, "eu-west"}};
       }},
      {"cache-database root: marker then real path",
       [](MerrowFile& f) { f.SetCacheDBBackup(true); f.mPrivate->mCacheDBLogicalPath = "/%CACHEDB%"; },
       [](const std::string& t) {
         return Pairs{{kObject, "O"}, {kParent, "P"}, {kVersion, "V"}, {kComponent, "C"}, {kChangeTime, t},
                      {kCacheDB, "CACHEDB"}, {kRealPath, "/%CACHEDB%"}};
       }},
      {"the job's own result files stop after the GUID block",
       [](MerrowFile& f) {
         // Cache-database backup and turbo mode are set as well, to show that this flag wins over
         // them. In the case above the same logical path adds a marker and a real path; here the
         // list ends with the change time.
         f.SetBackupSCFilesFlag(true);
         f.SetCacheDBBackup(true);
         f.mPrivate->mCacheDBLogicalPath = "/%CACHEDB%";
         f.SetTurboMode(true);
         f.GetFileReaderContext()->SetTurboMode(true);
       },
       [](const std::string& t) { return Pairs{{kObject, "O"}, {kParent, "P"}, {kVersion, "V"}, {kComponent, "C"}, {kChangeTime, t}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture per case, since the flags a setUp turns on stay on in the file object and would
    // change the list of the next case.
    ListFixture fixture;
    c.setUp(fixture.file);
    EXPECT_EQ(c.expected(fixture.changeTime), pairsOf(fixture.fill()));
  }
}

// The stub entries follow the reader context's turbo mode, which item
// opening turns off for a stub of another application while the object's
// own flag stays as the job set it.
TEST(IndexMetaList, StubEntriesOnlyForStubsOfRegularFilesInTurboMode) {
  struct Case {
    const char* name;
    // The two turbo flags are separate columns so that they can disagree. In the last two cases
    // they do, and the expected ids follow contextTurbo.
    bool stub, skipStubGuid, objectTurbo, contextTurbo, regular, earlyStubNoStubbing;
    std::vector<uint32_t> ids;
  } cases[] = {
      {"stub", true, false, true, true, true, false, {kStubGUID}},
      {"stub whose GUID is skipped", true, true, true, true, true, false, {}},
      {"plain file in turbo mode", false, false, true, true, true, false, {}},
      {"stub outside turbo mode", true, false, false, false, true, false, {}},
      {"stub directory", true, false, true, true, false, false, {}},
      {"early stub not to be stubbed", true, false, true, true, true, true, {kStubGUID, kArchivalTime}},
      {"early stub with its GUID skipped", true, true, true, true, true, true, {kArchivalTime}},
      {"stub the reader context took out of turbo mode", true, false, true, false, true, true, {}},
      {"stub of a context in turbo mode, object not", true, false, false, true, true, true, {kStubGUID, kArchivalTime}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListFixture fixture;
    // With the version-2 index off the GUID block and the change time are left out, so whatever
    // remains in the list comes from the stub handling.
    fixture.file.SetIndexV2Enabled(false);
    fixture.file.SetTurboMode(c.objectTurbo);
    fixture.file.GetFileReaderContext()->SetTurboMode(c.contextTurbo);
    // Clears the type flag alone; the stat data still describe a regular file. The empty list
    // expected for this case therefore depends on fTypeRegular and not on st_mode.
    if (!c.regular) fixture.file.fTypeRegular = 0;
    // One column drives both settings, early stub backup and not creating a stub, so the archival
    // time entry is tested for the two together and not for either alone.
    fixture.file.SetEarlyStubBackup(c.earlyStubNoStubbing);
    fixture.file.SetDoNotCreateStub(c.earlyStubNoStubbing);
    std::vector<uint32_t> ids;
    for (const MerrowFile::MetaData& entry : fixture.fill(c.stub, c.skipStubGuid)) ids.push_back(entry.id());
    EXPECT_EQ(c.ids, ids);
  }
}

TEST(IndexMetaList, LongPathCarriesTheNameItWasReadUnder) {
  // A name of 1101 characters that is not created on disk. It is set as a name after the fixture
  // has opened "f", so the stat data stay those of "f".
  const std::string longName = "/" + std::string(1100, 'n');
  struct Case {
    const char* name;
    bool shareMounted, proxy;
    std::string realPath;
  } cases[] = {
      {"plain long path", false, false, longName},
      {"on an auto-mounted share: the collect path", true, false, "/collect/path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListFixture fixture;
    // GTEST_SKIP returns from the test body, so the first case already skips the whole test on
    // such a host.
    if (!fixture.file.mSupportLongPath) GTEST_SKIP() << "long paths are not handled on this host";
    fixture.file.SetIndexV2Enabled(false);
    fixture.file._mapped_name = longName;
    // Differs from the mapped name on purpose, so that the value in the list tells which of the
    // two names it was taken from.
    fixture.file.mActualPath = "/collect/path";
    fixture.file.mPrivate->mShareMounted = c.shareMounted;
    EXPECT_EQ((Pairs{{kRealPath, c.realPath}}), pairsOf(fixture.fill()));
  }
}

TEST(IndexMetaList, NfsBackupPathsGiveTheirSnapshotNamesInKeyOrder) {
  // Builds a record from its host path: "/f" gives the backup path "/source/f" and the volume path
  // "/vol/f". The current snapshot is "snapNow" throughout, which makes it easy to tell from
  // "full1" and "incr1" in the expected lists.
  auto info = [](const char* host, const char* prevFull, const char* prevIncr, bool done) {
    sNFSBkpPathInfo record;
    record.hostPath = host;
    record.backupPath = std::string("/source") + host;
    record.prevFullSnap = prevFull;
    record.prevIncrSnap = prevIncr;
    record.currSnap = "snapNow";
    record.volumePath = std::string("/vol") + host;
    record.snapDiffDone = done;
    return record;
  };
  struct Case {
    const char* name;
    int backupType;
    // The map is walked by key, whatever order a case writes its paths in. An item is matched by
    // the record's host path and not by this key: "/a" and "/b" both match the item "/f".
    std::map<std::string, sNFSBkpPathInfo> paths;
    bool catalog;
    Pairs expected;
  } cases[] = {
      {"full backup: the current snapshot twice", 1, {{"/source/f", info("/f", "full1", "incr1", false)}}, true,
       {{kFullSnap, "snapNow"}, {kIncrSnap, "snapNow"}, {kVolumePath, "/vol/f"}}},
      {"incremental: previous full and current", 2, {{"/source/f", info("/f", "full1", "incr1", false)}}, true,
       {{kFullSnap, "full1"}, {kIncrSnap, "snapNow"}, {kVolumePath, "/vol/f"}}},
      {"no previous snapshots: the current one twice", 2, {{"/source/f", info("/f", "", "", false)}}, true,
       {{kFullSnap, "snapNow"}, {kIncrSnap, "snapNow"}, {kVolumePath, "/vol/f"}}},
      {"previous full missing: nothing, the list stops", 2,
       {{"/a", info("/f", "", "incr1", false)}, {"/b", info("/f", "full1", "", false)}}, true, {}},
      {"two matching paths, in key order", 1,
       {{"/b", info("/f", "x", "y", false)}, {"/a", info("/f", "x", "y", false)}}, true,
       {{kFullSnap, "snapNow"}, {kIncrSnap, "snapNow"}, {kVolumePath, "/vol/f"},
        {kFullSnap, "snapNow"}, {kIncrSnap, "snapNow"}, {kVolumePath, "/vol/f"}}},
      {"a path whose difference is done", 1, {{"/source/f", info("/f", "x", "y", true)}}, true, {}},
      {"not a catalog pass", 1, {{"/source/f", info("/f", "x", "y", false)}}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListFixture fixture;
    fixture.file.SetIndexV2Enabled(false);
    // Replaces the temporary path with "/f", the host path of the records. The stat data are left
    // as they were.
    fixture.nameItem("/f");
    fixture.file.setCatalogBackup(c.catalog);
    SnapFSContentMapper mapper;
    mapper.GetNFSBackupPathInfo() = c.paths;
    // The file object keeps a plain pointer to this local mapper. The mapper is destroyed before
    // the fixture, so the pointer is reset at the end of each case.
    fixture.file.mContentMapper = &mapper;
    EXPECT_EQ(c.expected, pairsOf(fixture.fill(false, false, c.backupType, true)));
    // Filling the list reads the path records and must leave them in the mapper.
    EXPECT_EQ(c.paths.size(), mapper.GetNFSBackupPathInfo().size());
    fixture.file.mContentMapper = nullptr;
  }
}

// An item whose index entries cannot be made ends the process with status
// 5 once the reason is logged; nothing of the item's list is sent.
TEST(IndexMetaList, AMissingGUIDOrBackupTypeEndsTheProcessWithStatusFive) {
  struct Case {
    const char* name;
    std::function<void(MerrowFile&)> setUp;
    const char* knobs;
    const char* logged;
  } cases[] = {
      {"object GUID", [](MerrowFile& f) { f.mPrivate->mObjectGUID.clear(); }, "", "Object GUID is not generated:"},
      {"version GUID", [](MerrowFile& f) { f.mPrivate->mVersionGUID.clear(); }, "", "Version GUID is not generated:"},
      {"component GUID", [](MerrowFile& f) { f.mPrivate->mComponentGUID.clear(); }, "",
       "Component GUID is not generated:"},
      {"backup-set GUID of type 106", [](MerrowFile& f) { f.SetAppType(106); }, "", "BackupSet GUID is not generated:"},
      {"backup type of a table-view file",
       [](MerrowFile& f) { f.mPrivate->mItemKind = 1; f.mPrivate->mItemMetadataText = "3"; },
       "IndexMetaDataHelper::encodeData.nth = 1\n", "INDEXINGDATA_OBJ_BACKUP_TYPE failed to encode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListFixture fixture;
    // Set after the fixture is built, so opening the archive file is not affected and the failure
    // hits the first encodeData call of the item itself.
    fixture.root.setKnobs(c.knobs);
    c.setUp(fixture.file);
    // The call is expected to end its process, so it runs in a child and the test survives to look
    // at the log and the archive file left under the root.
    const qxtest::ChildResult run = qxtest::runInChild([&] {
      fixture.file.PrepareAndSendMetaData(nullptr, nullptr);
      // Reached only if the call returns instead of ending the process, which the check for status
      // 5 rules out.
      return 0;
    });
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(5, run.status);
    std::vector<qx::LogRecord> records;
    qx::readLog(records);
    int logged = 0;
    for (const qx::LogRecord& record : records)
      logged += record.level == -1 && record.message.find(c.logged) == 0;
    // Exactly one message of level -1 may start with the reason. A second one would mean that the
    // failure was reported twice or that filling went on after it.
    EXPECT_EQ(1, logged);
    EXPECT_TRUE(fixture.buffers().empty());
  }
}
