/*
 * Tests how a MerrowFile gets its starting state, first from its constructors and then from
 * initialize, along with a few free helper functions. The configuration is a set of small ini
 * files under a TempRoot, which must be written before the object is built or initialized, because
 * the values are read at those moments. The tests then inspect the public fields, such as read
 * size, content mapper and error tolerance. Tables of cases show which source wins when the
 * subclient, the registry and the application type disagree. The debug mask belongs to the global
 * log writer, so the test that changes it also puts it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "kit.h"
#include "mappers/ContentManagerHelper.h"
#include "qx/log.h"

using qxtest::TempRoot;

namespace {

// kNone stands for a null mapper and also for one that kindOf does not recognise.
enum MapperKind { kPlain, kWildcard, kSnap, kDBSnap, kNone };

// Tells mappers apart by address, not by type. This depends on each helper's getMapper answering
// the same object that initialize was given.
MapperKind kindOf(ContentMapper* mapper) {
  if (mapper == nullptr) return kNone;
  if (mapper == ContentManagerHelper<DBSnapContentMapper>::getMapper()) return kDBSnap;
  if (mapper == ContentManagerHelper<SnapFSContentMapper>::getMapper()) return kSnap;
  if (mapper == ContentManagerHelper<WildCardContentMapper>::getMapper()) return kWildcard;
  if (mapper == ContentManagerHelper<ContentMapper>::getMapper()) return kPlain;
  return kNone;
}

const char* const kWildcardOn = "[FileSystemAgent]\nProxyHandleWildCardOneLevel = Yes\n";
// The value is deliberately uneven: the type 22 case expects 128 from it, so the configured size
// is not taken over as it stands.
const char* const kDBReadSize129 = "[Fernwork]\nDBReadBufferSizeInKB = 129\n";

}  // namespace

// Read size and mapper are chosen independently. Type 22 ignores the subclient's 256 and reads 64,
// and its snapshot backup gets the database mapper unless block level is on. Type 81 shares the 64
// but not that mapper; type 5 is the reverse. In these rows errors are not tolerated exactly where
// the database mapper is chosen.
TEST(MerrowFileInitialize, ReadSizeMapperAndToleranceFollowTheApplication) {
  struct Case {
    unsigned long appType;
    const char* subclientReadKB;  // "" when the subclient names none
    bool blockLevel;
    bool snapBackup;
    const char* registry;
    uint64_t readKB;
    MapperKind mapper;
    bool tolerated;
  } cases[] = {
      {29, "256", false, false, "", 256, kPlain, true},
      {29, "256", false, false, kWildcardOn, 256, kWildcard, true},
      {29, "", false, true, kWildcardOn, 0, kSnap, true},  // wildcard only in the proxy case
      {22, "256", false, true, "", 64, kDBSnap, false},
      {22, "256", true, true, "", 64, kSnap, true},
      {81, "256", false, true, "", 64, kSnap, true},      // database read size, snapshot mapper
      {5, "256", false, true, "", 256, kDBSnap, false},   // database mapper, subclient read size
      {22, "", false, false, kDBReadSize129, 128, kPlain, true},
      {29, "256", false, false, kDBReadSize129, 256, kPlain, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.appType << " snap " << c.snapBackup << " block " << c.blockLevel
                                    << " registry " << c.registry);
    TempRoot root;
    std::string app = "[Application]\nAppType = " + std::to_string(c.appType) + "\n[Subclient]\n";
    // Leaves the key out when the case names no size, so the missing value is tested and not an
    // empty one; type 29 then ends with 0.
    if (*c.subclientReadKB) app += std::string("ReadBufferSizeInKB = ") + c.subclientReadKB + "\n";
    app += std::string("UseBlockLevelBackup = ") + (c.blockLevel ? "1" : "0") + "\n";
    root.write("config/app_9.ini", app);
    root.write("registry.ini", c.registry);

    MerrowFile file(nullptr, nullptr, nullptr, nullptr);
    // The last argument, 9, is the application id and selects the config/app_9.ini written above.
    EXPECT_EQ(0, file.initialize(4, c.snapBackup, 2, 9));
    EXPECT_EQ(c.appType, file.m_appType);
    EXPECT_EQ(c.readKB, file.m_ReadBufSizeFromSubclient);
    EXPECT_EQ(c.mapper, kindOf(file.mContentMapper));
    EXPECT_EQ(c.tolerated, file.errorsTolerated());
    EXPECT_TRUE(file.mToCollect);
  }
}

// The client's file says 13 in all three cases, but it counts only for application id 1; ids 9 and
// 0 get 25. With id 0 the file must still end up with the plain mapper.
TEST(MerrowFileInitialize, ClientOSIdComesFromTheClientOnlyForApplicationOne) {
  struct Case {
    unsigned long appId;
    uint32_t osId;
  } cases[] = {{1, 13}, {9, 25}, {0, 25}};
  for (const Case& c : cases) {
    TempRoot root;
    root.write("platform.ini", "[Platform]\nClientName = host1\n");
    root.write("config/client_host1.ini", "[Client]\nOSId = 13\n");
    root.write("config/app_" + std::to_string(c.appId) + ".ini", "[Application]\nAppType = 29\n");
    MerrowFile file(nullptr, nullptr, nullptr, nullptr);
    file.initialize(4, false, c.appId == 0 ? 0 : 2, c.appId);
    EXPECT_EQ(c.osId, file.mClientOSId) << "application " << c.appId;
    if (c.appId == 0) {
      EXPECT_EQ(kPlain, kindOf(file.mContentMapper));
    }
  }
}

// "Yes" and "y" switch an option on, while "true" does not. The empty registry gives the defaults,
// with both options off and the mask unchanged at 0.
TEST(MerrowFileInitialize, RegistrySwitchesSetTheirOptions) {
  struct Case {
    const char* registry;
    bool useMTime;
    bool logBackupFiles;
    unsigned long debugMask;
  } cases[] = {
      {"", false, false, 0},
      {"[UnixFsTidewell]\nnuvikUseMTime = Yes\n[Fernwork]\nLogBackupFiles = y\n", true, true, 0},
      {"[UnixFsTidewell]\nnuvikUseMTime = no\n[Fernwork]\nLogBackupFiles = true\n", false, false, 0},
      {"[EventManager]\nmerrowChild_DEBUGMASK = 5\n", false, false, 5},
  };
  for (const Case& c : cases) {
    TempRoot root;
    root.write("registry.ini", c.registry);
    // The mask outlives each MerrowFile, so it is cleared before every case; otherwise an earlier
    // value could pass for the result of this one.
    g_ptrLogWriter->setDebugMask(0);
    MerrowFile file;
    file.initialize(4, false, 0, 0);
    EXPECT_EQ(c.useMTime, file.mUseMTime) << c.registry;
    EXPECT_EQ(c.logBackupFiles, file.mLogBackupFiles) << c.registry;
    EXPECT_EQ(c.debugMask, g_ptrLogWriter->getDebugMask()) << c.registry;
  }
  g_ptrLogWriter->setDebugMask(0);
}

// Long paths are supported unless the value begins with n or N. So "nothing" turns them off, while
// "false" and an empty value leave them on, as does a missing value. The constructor reads the
// switch, so no call to initialize is needed.
TEST(MerrowFileDefaults, LongPathSwitchFollowsTheRegistryFirstLetter) {
  struct Case {
    const char* value;  // null: no value
    bool supported;
  } cases[] = {{nullptr, true}, {"No", false}, {"no", false}, {"nothing", false},
               {"yes", true},   {"false", true}, {"", true}};
  for (const Case& c : cases) {
    TempRoot root;
    if (c.value != nullptr) root.write("registry.ini", std::string("[FileSystemAgent]\nsSupportLongPath = ") + c.value + "\n");
    MerrowFile file;
    EXPECT_EQ(c.supported, file.mSupportLongPath) << (c.value ? c.value : "(absent)");
  }
}

TEST(MerrowFileDefaults, EveryConstructorStartsFromTheSameDefaults) {
  TempRoot root;
  MerrowFile plain;
  EXPECT_EQ(nullptr, plain.mArchive);
  EXPECT_EQ(nullptr, plain.mPipelayer);
  EXPECT_TRUE(plain.isSendingData());
  EXPECT_TRUE(plain.errorsTolerated());
  EXPECT_EQ(0xF000, plain.fTypeMask);
  ASSERT_NE(nullptr, plain.mPrivate);
  EXPECT_FALSE(plain.mPrivate->mSnapRestoreJob);
  EXPECT_EQ(4u, plain.mPrivate->mSolrBackupDBType);
  EXPECT_TRUE(plain.IsProgressBySize());

  CPipelayer pipelayer(root.file("archive/p.qxa"));
  // The third argument marks a snapshot restore job, and such a file must refuse to generate
  // GUIDs. The default constructor leaves the mark off.
  MerrowFile onPipelayer(&pipelayer, nullptr, true);
  EXPECT_EQ(&pipelayer, onPipelayer.mPipelayer);
  EXPECT_EQ(nullptr, onPipelayer.mArchive);
  EXPECT_TRUE(onPipelayer.mPrivate->mSnapRestoreJob);
  EXPECT_FALSE(onPipelayer.mPrivate->canGenerateGUID());
}

TEST(MerrowFileHelpers, ClusterTypeNamesAndFileSystemTypes) {
  struct Case {
    int type;
    const char* name;
    const char* fsType;
  } cases[] = {{1, "Greenplum", ""}, {2, "Hadoop", ""},  {3, "GPFS", "gpfs"},     {4, "UXFS", "nfs"},
               {5, "winfs", ""},     {6, "solr", ""},    {7, "solr", ""},         {8, "MongoDB", ""},
               {9, "Cassandra", ""}, {10, "Unknown", ""}, {11, "GLUSTERFS", "fuse.glusterfs"},
               {12, "Unknown", ""},  {13, "LUSTREFS", "lustre"}, {14, "Unknown", ""}, {-1, "Unknown", ""},
               {0, "Unknown", ""}};
  for (const Case& c : cases) {
    // Starts with a leftover value to show that the function clears the file system type for
    // clusters that have none, including unknown numbers such as 10 or -1.
    std::string fsType = "stale";
    EXPECT_EQ(c.name, DistributedAppsClusterTypeName(c.type, fsType)) << c.type;
    EXPECT_EQ(c.fsType, fsType) << c.type;
  }
}

// my_atoull reads digits from the first character and stops at the first other one: "123abc" gives
// 123, while a leading sign or space gives 0. The largest 64-bit value must come through whole.
TEST(MerrowFileHelpers, SmallRoutines) {
  struct Case {
    const char* text;
    uint64_t value;
  } numbers[] = {{"123abc", 123}, {"", 0}, {"-5", 0}, {" 7", 0}, {"18446744073709551615", 18446744073709551615ULL}};
  for (const Case& c : numbers) EXPECT_EQ(c.value, my_atoull(c.text)) << c.text;

  std::vector<std::string> names = {"bb", "a", "cccc", "ddd"};
  // The order is by length with the longest name first, not alphabetical: "cccc" comes before
  // "ddd", and "a" is last.
  std::sort(names.begin(), names.end(), less_than_str);
  EXPECT_EQ((std::vector<std::string>{"cccc", "ddd", "bb", "a"}), names);

  char source[] = "abcdef";
  char* copy = nullptr;
  // Copies three characters of the source and ends them with a terminator. The caller owns the
  // copy and releases it with free.
  AllocAndSet(&copy, source, 3);
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("abc", copy);
  free(copy);

  // The wording of a system error depends on the platform, so the test asks just for some text.
  EXPECT_STRNE("", myStrError(2));
}

// These hooks do nothing here: the name buffer must come back unchanged, and the numeric answers
// are zero, which the sums check several at a time.
TEST(MerrowFileStubs, HooksOfOtherAgentsAnswerZero) {
  TempRoot root;
  MerrowFile file;
  char name[] = "keep";
  file.GetDBShortName(name);
  EXPECT_STREQ("keep", name);
  EXPECT_EQ(0, file.AddtoFailurefile(nullptr));
  EXPECT_EQ(0, file.CurrentDBUsingQuota() + file.GetNoteSize() + file.NewDataBase() + file.ProcessingNote());
  EXPECT_EQ(0.0, file.GetDBQuota() + file.GetDBUsage());
}
