/*
 * Tests the setters and small queries through which a backup job's options reach a MerrowFile and
 * its mPrivate. Most tests set an option, then check either the field it lands in or the answer
 * that depends on it, often with a neighbouring case in which the option must have no effect. Some
 * keep one object through several calls because the answer depends on earlier ones, so the order
 * of those steps matters. Options that come from a file or an argument block get a new object for
 * each case.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "kit.h"
#include "plfsBackupArgs.h"
#include "qx/bag.h"

#include <boost/make_shared.hpp>

using qxtest::TempRoot;

// One object goes through all steps, as each answer depends on the id seen before. The first
// nonzero id, 7, is no change; 9 after 7 is one and reports 7. A 0 makes the file forget its id,
// so the 3 that follows counts as a first id again.
TEST(JobOptions, SubStoreChangeIsReportedOnceWithThePreviousId) {
  TempRoot root;
  MerrowFile file;
  struct Step {
    int current;
    bool changed;
    unsigned long previous;
  } steps[] = {{0, false, 0}, {7, false, 0}, {7, false, 0}, {9, true, 7}, {0, false, 0}, {3, false, 0}};
  for (const Step& s : steps) {
    file.mPrivate->currentSubStoreId = s.current;
    unsigned long previous = 0;
    EXPECT_EQ(s.changed, file.IsFileFromNewSubStore(previous)) << s.current;
    EXPECT_EQ(s.previous, previous) << s.current;
  }
}

// The extensions are compared with the end of the name and need no dot before them: "gz" filters
// "archive.tgz" as well. The name "z" is shorter than either extension and must not match. Before
// a list is set, nothing is filtered.
TEST(JobOptions, DedupeFilterIsACaseBlindSuffixTest) {
  TempRoot root;
  MerrowFile file;
  EXPECT_FALSE(file.mPrivate->IsFilteredFromDedupe("anything"));
  file.SetExtensionsTobeFilteredFromDedupe(std::list<std::string>{"gz", "iso"});
  struct Case {
    const char* name;
    bool filtered;
  } cases[] = {{"archive.tgz", true}, {"ARCHIVE.GZ", true}, {"gz.txt", false}, {"image.ISO", true},
               {"z", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(c.filtered, file.mPrivate->IsFilteredFromDedupe(c.name)) << c.name;
}

TEST(JobOptions, DeviceIdsAreMappedOnlyInDistributedBackups) {
  TempRoot root;
  MerrowFile file;
  file.mPrivate->mDeviceIdMap[5] = 50;
  EXPECT_EQ(5u, file.mPrivate->getDeviceIdForLocal(5));
  file.SetDistributedFSBackup(true);
  EXPECT_EQ(50u, file.mPrivate->getDeviceIdForLocal(5));
  // An id without a mapping comes back unchanged, and the repeated lookup of 5 shows that this
  // miss did not disturb the map.
  EXPECT_EQ(6u, file.mPrivate->getDeviceIdForLocal(6));
  EXPECT_EQ(50u, file.mPrivate->getDeviceIdForLocal(5));
}

TEST(JobOptions, MountPointIsSentForOtherPathsUntilProcessed) {
  TempRoot root;
  // Part of the state is shared by the process, so it is reset here and again at the end.
  MerrowFilePrivate::resetProcessStateForTests();
  MerrowFile file;
  file.settoCollect(true);
  file.setPrepareMountPoint("/mnt/snap");
  EXPECT_FALSE(file.mToCollect);
  EXPECT_FALSE(file.isShouldSendMountPoint("/mnt/snap"));
  EXPECT_TRUE(file.isShouldSendMountPoint("/other"));
  file.mPrivate->m_bSnapSourceMountPathProcessed = true;
  EXPECT_FALSE(file.isShouldSendMountPoint("/other"));
  // An empty mount point undoes the effect of the first call and turns collecting back on.
  file.setPrepareMountPoint("");
  EXPECT_TRUE(file.mToCollect);
  MerrowFilePrivate::resetProcessStateForTests();
}

TEST(JobOptions, VersionSeedSuffixIsTheHBaseSuffixOnlyForHBaseJobs) {
  TempRoot root;
  MerrowFile file;
  file.mPrivate->mHBaseSeedSuffix = "ns~table";
  file.SetAppDefVersionGUIDSeedSuffix();
  EXPECT_EQ("", file.mPrivate->mVersionGUIDSeedSuffix);
  // The same call now copies the HBase suffix; before this flag was set it left the seed suffix
  // empty.
  file.mPrivate->mHBaseBackup = true;
  file.SetAppDefVersionGUIDSeedSuffix();
  EXPECT_EQ("ns~table", file.mPrivate->mVersionGUIDSeedSuffix);
  file.ResetAppDefVersionGUIDSeedSuffix();
  EXPECT_EQ("", file.mPrivate->mVersionGUIDSeedSuffix);
}

// The error text has to contain the full path, both when the file is absent and when its content
// is no mapping. In the good case the source prefix is replaced and the rest kept: "/db/src/t1"
// becomes "/logical/t1".
TEST(JobOptions, CacheDatabaseMappingIsReadOrFailsNamingTheFile) {
  struct Case {
    const char* content;  // null: no file
    bool ok;
  } cases[] = {{"/db/src = /logical\n", true}, {nullptr, false}, {"not a mapping\n", false}};
  for (const Case& c : cases) {
    TempRoot root;
    std::string path = root.file("CacheDBResources.qxf");
    if (c.content != nullptr) root.write("CacheDBResources.qxf", c.content);
    MerrowFile file;
    CWuError error = file.LoadCacheDBLogicalMapping(path);
    EXPECT_EQ(!c.ok, error.IsError()) << error.AsString();
    if (!c.ok) {
      EXPECT_NE(std::string::npos, error.AsString().find("Could not read Cache DB Resource File [" + path + "]"))
          << error.AsString();
      continue;
    }
    std::string logical;
    ASSERT_FALSE(file.mPrivate->mCacheDBMgr.MakeLogicalPathFromSourcePath("/db/src/t1", logical).IsError());
    EXPECT_EQ("/logical/t1", logical);
  }
}

TEST(JobOptions, OptionBagSetsOnlyTheKeysItHolds) {
  TempRoot root;
  MerrowFile file;
  // The bag has no key for this field, so its value must survive SetConfiguration.
  file.mPrivate->mGeoLocation = "kept";
  auto bag = boost::make_shared<CBag>();
  bag->Write("ObjectStoreMigration", true);
  bag->Write("AutoMountRequired", std::string("yes"));  // wrong type: ignored
  file.SetConfiguration(bag);
  EXPECT_TRUE(file.mPrivate->mObjectStoreMigration);
  EXPECT_FALSE(file.mPrivate->mAutoMountRequired);
  EXPECT_EQ("kept", file.mPrivate->mGeoLocation);
  EXPECT_FALSE(file.mPrivate->mSendEndUserAccessInfo);
}

// The field is split at '*' and its first two parts are kept: "hostA*hostB*3*4" gives hostA and
// hostB. Without a '*' both names are the whole field.
TEST(JobOptions, ArgumentBlockHostNameIsSplitIntoItsTwoNames) {
  struct Case {
    const char* field;
    const char* host;
    const char* second;
  } cases[] = {{"hostA*hostB*3*4", "hostA", "hostB"}, {"plain", "plain", "plain"}, {"", "", ""}};
  for (const Case& c : cases) {
    TempRoot root;
    plfsBackupArgs args;
    std::memset(&args, 0, sizeof(args));
    std::strncpy(args.clientHostName, c.field, sizeof(args.clientHostName) - 1);
    MerrowFile file;
    file.SetBkpArgsPtr(&args);
    // The block is kept by address and not copied, so it must live as long as the file uses it;
    // here it is declared first and destroyed last.
    EXPECT_EQ(&args, file.mPrivate->mBkpArgs);
    EXPECT_EQ(c.host, file.mPrivate->mHostName) << c.field;
    EXPECT_EQ(c.second, file.mPrivate->mHostNamePart2) << c.field;
  }
}
