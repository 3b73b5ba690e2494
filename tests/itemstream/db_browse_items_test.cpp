// Database browse items, the Sybase catalog update without its mapper, the
// block-device description, and the application settings of the worker.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CFileReaderContext.h"
#include "index_fixture.h"
#include "mappers/DBSnapContentMapper.h"
#include "pgaccess/browseable_path.h"
#include "qx/dbindex.h"
#include "qx/fsread.h"

using indextest::IndexFixture;
using indextest::logMentions;

namespace {

// Builds three records with sizes 100, 200 and 300, so a swapped or shifted size shows up in a
// comparison. The selector goes into the first record alone. The browse test checks the GUIDs left
// by the last record, so it expects the first record's selector to decide the stat for the whole
// batch.
std::vector<browseablePath_t> browseRecords(uint32_t statSelector) {
  std::vector<browseablePath_t> records(3);
  const char* paths[] = {"/db/orders", "/db/items", "/db/users"};
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].path = paths[i];
    records[i].itemSize = 100 * (i + 1);
  }
  records[0].statPath = statSelector;
  return records;
}

// The version GUID the object makes for `path` from a stat with these times
// and size 0 (what the browse items' GUIDs are made from).
std::string versionGuidFor(MerrowFile& file, const std::string& path, time_t when) {
  // Every field except the two times stays zero, so with `when` at 0 this is the all-zero stat.
  // The call overwrites the GUIDs held in the object, so a caller must copy any it still needs
  // first.
  struct stat st;
  std::memset(&st, 0, sizeof st);
  st.st_mtime = st.st_ctime = when;
  file.mPrivate->GenerateBackupObjectGUIDs(path, &st, false);
  return file.mPrivate->mVersionGUID;
}

// Keeps the archive's order, so comparing the result checks the order of the items as well as
// their names.
std::vector<std::string> namesOf(const std::vector<qx::ArchiveItem>& items) {
  std::vector<std::string> names;
  for (const qx::ArchiveItem& item : items) names.push_back(item.name);
  return names;
}

}  // namespace

// A stat that cannot be made does not fail the call. The missing path is logged with errno 2 and
// selector 7 is not logged, yet both still write all three items, with GUIDs made from zero times.
TEST(DBBrowseItems, EachRecordBecomesAHeaderOnlyItemWithGUIDsFromTheChosenStat) {
  const struct {
    const char* name;
    uint32_t selector;
    bool now;           // GUIDs from the synthetic directory (now), else from an all-zero stat
    const char* error;  // logged, or null
  } cases[] = {
      {"synthetic directory", 0, true, nullptr},
      {"stat of a missing path", 1, false, "Failed to stat file [/nonexistent/db] errno [2]"},
      {"unknown selector", 7, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture fixture;
    fixture.file.SetIndexV2Enabled(true);
    std::vector<browseablePath_t> records = browseRecords(c.selector);
    // The synthetic directory takes its time inside the call, and the second may change meanwhile.
    // The version GUID may therefore match the time read before or the one read after.
    const time_t before = time(nullptr);
    CWuError error = fixture.file.mPrivate->PopulateDBBrowsePaths(records, &fixture.file, "/nonexistent/db");
    const time_t after = time(nullptr);
    ASSERT_FALSE(error.IsError()) << error.AsString();

    const std::vector<qx::ArchiveItem> items = qxtest::readItems(qx::archiveFilePath(fixture.archiveId));
    EXPECT_EQ((std::vector<std::string>{"/db/orders", "/db/items", "/db/users"}), namesOf(items));
    for (size_t i = 0; i < items.size(); ++i) {
      // The record's size is carried in the item's size field while its content stays at 0, since
      // no data follows the header.
      EXPECT_EQ(records[i].itemSize, items[i].size);
      EXPECT_EQ(0u, items[i].contentSize);
      EXPECT_EQ(static_cast<uint32_t>(qx::kItemEnd), items[i].endType);
    }
    EXPECT_EQ(c.error != nullptr, logMentions("Failed to stat file"));
    if (c.error != nullptr) {
      EXPECT_TRUE(logMentions(c.error));
    }

    // The GUIDs of the last record are left in the object.
    std::string object, component;
    GetObjectGuid("/db/users", 0, '/', object);
    // The component GUID is expected from "/", not from the parent "/db".
    GetObjectGuid("/", 0, '/', component);
    EXPECT_EQ(object, fixture.file.mPrivate->mObjectGUID);
    EXPECT_EQ(component, fixture.file.mPrivate->mComponentGUID);
    // Copied before the comparisons, because versionGuidFor replaces the member it is read from.
    const std::string version = fixture.file.mPrivate->mVersionGUID;
    if (c.now)
      EXPECT_TRUE(version == versionGuidFor(fixture.file, "/db/users", before) ||
                  version == versionGuidFor(fixture.file, "/db/users", after));
    else
      EXPECT_EQ(versionGuidFor(fixture.file, "/db/users", 0), version);
  }
}

TEST(DBBrowseItems, SendFailureStopsAtItsRecordWithItsCode) {
  // Each item is a header and an end record: the third write is the second
  // item's header.
  IndexFixture fixture("archive.write.nth = 3\n");
  std::vector<browseablePath_t> records = browseRecords(0);
  CWuError error = fixture.file.mPrivate->PopulateDBBrowsePaths(records, &fixture.file, "/db");
  ASSERT_TRUE(error.IsError());
  EXPECT_NE(std::string::npos, error.AsString().find("Failed to send DB browse item to index returnCode [2]"))
      << error.AsString();
  // Writes 1 and 2 complete "/db/orders" and write 3 is refused, so the archive holds that one
  // item and nothing of "/db/items" or "/db/users".
  const std::vector<qx::ArchiveItem> items = qxtest::readItems(qx::archiveFilePath(fixture.archiveId));
  EXPECT_EQ(std::vector<std::string>{"/db/orders"}, namesOf(items));
}

TEST(DBItems, SybaseCatalogNeedsTheDatabaseSnapshotMappersTranslator) {
  IndexFixture fixture;
  fixture.nameItem("/db/master.dat");
  EXPECT_EQ(-1, fixture.file.UpdateSybaseCatalog(nullptr)) << "no content mapper";
  DBSnapContentMapper mapper;
  fixture.file.mContentMapper = &mapper;
  EXPECT_EQ(-1, fixture.file.UpdateSybaseCatalog(nullptr)) << "a mapper without its translator";
  // The mapper is declared after the fixture and so is destroyed before it. Clearing the pointer
  // keeps the file from holding a dangling one during its own teardown.
  fixture.file.mContentMapper = nullptr;
}

TEST(DBItems, BlockDeviceDescriptionIsNotSupported) {
  MerrowFile file;
  // Seeded with text so that an output left alone can be told from one that was cleared.
  std::string xml = "untouched";
  CWuError error = file.mPrivate->GetBackupDeviceXML("/dev/sdb1", "/jr/BlockDeviceConfig.qxf", xml);
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 95)) << error.AsString();
  EXPECT_NE(std::string::npos, error.AsString().find("Not supported"));
  EXPECT_EQ("untouched", xml);
}

TEST(ApplicationSettings, GreenplumSolrLustreAndClusterTypeReachTheirUsers) {
  MerrowFile file;
  // Tolerance is switched on first, so that the Greenplum setting can be seen to switch it off.
  file.setErrorsTolerated(true);
  file.SetGreenPlumOZU(true);
  EXPECT_FALSE(file.errorsTolerated());
  EXPECT_TRUE(file.mPrivate->mGreenPlum);
  EXPECT_TRUE(file.mReaderContext->IsFIFOBackupAllowed());

  const struct {
    unsigned long type;
    bool solr;
  } solr[] = {{1, true}, {2, true}, {3, true}, {4, false}, {0, false}, {0x100000002UL, true}};
  for (const auto& c : solr) {
    file.SetSolrBackupDBType(c.type);
    EXPECT_EQ(c.solr, file.mPrivate->IsSolrIndexDBBackup()) << c.type;
  }

  file.SetLustreBackup(true);
  EXPECT_TRUE(file.mReaderContext->mLustreBackup);

  // The file-system type is kept even when no level-3 line is written.
  const int level = g_ptrLogWriter->getLevel();
  g_ptrLogWriter->setLevel(0);
  file.SetDistributedAppsClusterType(3);
  // The log writer is global, so its level is restored at once for the tests that follow.
  g_ptrLogWriter->setLevel(level);
  EXPECT_EQ("gpfs", file.mPrivate->mFSType);
  EXPECT_EQ(3, file.mReaderContext->mClusterType);
  // A later type replaces the earlier result: 3 gave "gpfs", and 2 must empty it rather than leave
  // it stale.
  file.SetDistributedAppsClusterType(2);
  EXPECT_EQ("", file.mPrivate->mFSType);
}

// The getter gives null until an object is created in the private member. The text after the
// marker is what the object keeps, so "%DBLOGBKPMETADATAFILE%sweep" yields "sweep".
TEST(ApplicationSettings, LogBackupMetadataIsTheOneTheCollectFileGave) {
  MerrowFile file;
  EXPECT_EQ(nullptr, file.getDBLogBackupMetadataObjectPtr());
  ASSERT_EQ(0, DBLogBackupMetadata::CreateMetadataObject("%DBLOGBKPMETADATAFILE%sweep", file.mPrivate->mDBLogBackupMetadata));
  ASSERT_NE(nullptr, file.getDBLogBackupMetadataObjectPtr());
  EXPECT_EQ("sweep", file.getDBLogBackupMetadataObjectPtr()->getText());
}
