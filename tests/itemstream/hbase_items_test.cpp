// HBase items: the backup root, the classification of an item, its
// namespace and table, its hidden mark and the name its header records.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "kit.h"
#include "stream_fixture.h"

namespace {

enum Kind { kFile, kDirectory, kLink };

// A per-file object of an HBase job with root /hbase/bkp whose current item
// is of `kind`.
struct HBaseItem {
  explicit HBaseItem(bool snapshot) {
    file.SetHBaseBackup(true);
    file.SetHBaseSnapBackup(snapshot);
    file.SetHBaseBkpRoot("/hbase/bkp");
  }
  void setKind(Kind kind) {
    file.fTypeRegular = kind == kFile ? 1 : 0;
    file.fTypeDirectory = kind == kDirectory ? 1 : 0;
    file.fTypeSymlink = kind == kLink ? 1 : 0;
  }
  MerrowFile file;
};

struct NamingCase {
  const char* path;
  Kind kind;
  IdxMetadata::HBaseFileType type;
  bool hidden;
  const char* name;  // "" when the item cannot be named
};

void expectNamed(HBaseItem& item, const NamingCase& c) {
  SCOPED_TRACE(c.path);
  item.setKind(c.kind);
  item.file.GetHBaseItemAttrs(c.path);
  IdxMetadata::HBaseFileType type = IdxMetadata::HBASE_FILE_TYPE_NONE;
  bool hidden = false;
  item.file.GetHBaseItemType(c.path, type, hidden);
  EXPECT_EQ(c.type, type);
  EXPECT_EQ(c.hidden, hidden);
  EXPECT_EQ(c.name, item.file.PrepareHBaseItemPath(c.path));
}

}  // namespace

TEST(HBaseItems, BackupRootIsKeptWithoutTrailingSlashAndCountsItsComponents) {
  const struct {
    const char* root;
    const char* stored;
    int level;
  } cases[] = {{"/hbase/bkp/", "/hbase/bkp", 2}, {"/hbase/bkp", "/hbase/bkp", 2}, {"/hbase", "/hbase", 1}, {"/", "", 0}};
  for (const auto& c : cases) {
    MerrowFile file;
    file.SetHBaseBkpRoot(c.root);
    EXPECT_EQ(c.stored, file.mPrivate->mHBaseBackupRoot) << c.root;
    EXPECT_EQ(c.level, file.mPrivate->mHBaseRootLevel) << c.root;
  }
}

TEST(HBaseItems, StoreItemsArePublishedUnderTheirNamespaceAndTable) {
  const NamingCase cases[] = {
      // Three and four components below the root: namespace and table.
      {"/hbase/bkp/ns1~t1/a/b", kDirectory, IdxMetadata::HBASE_FILE_TYPE_NAMESPACE, false, "/ns1"},
      {"/hbase/bkp/ns1~t1/a/b/", kDirectory, IdxMetadata::HBASE_FILE_TYPE_NAMESPACE, false, "/ns1"},
      {"/hbase/bkp/ns1~t1/a/b/c", kDirectory, IdxMetadata::HBASE_FILE_TYPE_TABLE, false, "/ns1/t1"},
      // Deeper directories and every file: hidden, under their full path.
      {"/hbase/bkp/ns1~t1/a/b/c/d", kDirectory, IdxMetadata::HBASE_FILE_TYPE_DIRECTORY, true,
       "/ns1/t1/hbase/bkp/ns1~t1/a/b/c/d"},
      {"/hbase/bkp/ns1~t1/a/b/c/f", kFile, IdxMetadata::HBASE_FILE_TYPE_FILE, true, "/ns1/t1/hbase/bkp/ns1~t1/a/b/c/f"},
      // Shallow directories: hidden, named by the first component of the
      // path (the empty part before the leading "/" is element 0).
      {"/hbase/bkp/ns1~t1/a", kDirectory, IdxMetadata::HBASE_FILE_TYPE_DIRECTORY, true, "/ns1/t1/hbase"},
      // A component without "~" names no namespace and no table.
      {"/hbase/bkp/plain/a/b/c", kDirectory, IdxMetadata::HBASE_FILE_TYPE_TABLE, false, "//"},
  };
  HBaseItem item(false);
  for (const NamingCase& c : cases) expectNamed(item, c);
  item.setKind(kDirectory);
  item.file.GetHBaseItemAttrs("/hbase/bkp/ns2~tbl~x/a/b");
  EXPECT_EQ("ns2", item.file.mPrivate->mHBaseItemText1);
  EXPECT_EQ("tbl~x", item.file.mPrivate->mHBaseItemText2);
}

TEST(HBaseItems, SnapshotItemsLieInTheirSnapshotOrIncrementalFolder) {
  const struct {
    bool incremental;
    NamingCase naming;
  } cases[] = {
      {false, {"/hbase/bkp/data/x", kFile, IdxMetadata::HBASE_FILE_TYPE_FILE, true, "/ns1/t1/ns1~t1/s1/archive/data/x"}},
      {false, {"/hbase/bkp/.hbase-snapshot/s1/info", kFile, IdxMetadata::HBASE_FILE_TYPE_FILE, true,
               "/ns1/t1/ns1~t1/s1/.hbase-snapshot/s1/info"}},
      {false, {"/hbase/bkp/data/", kDirectory, IdxMetadata::HBASE_FILE_TYPE_DIRECTORY, false,
               "/ns1/t1/ns1~t1/s1/archive/data"}},
      {true, {"/data/x", kFile, IdxMetadata::HBASE_FILE_TYPE_FILE, true, "/ns1/t1/~INCREMENTAL~/data/x"}},
      {true, {"/data", kDirectory, IdxMetadata::HBASE_FILE_TYPE_DIRECTORY, false, "/ns1/t1/~INCREMENTAL~/data"}},
      // "/" is the namespace and the root the table, both visible.
      {false, {"/", kDirectory, IdxMetadata::HBASE_FILE_TYPE_NAMESPACE, false, "/ns1"}},
      {false, {"/hbase/bkp/", kDirectory, IdxMetadata::HBASE_FILE_TYPE_TABLE, false, "/ns1/t1"}},
      // Outside the snapshot's base there is no relative path: refused.
      {false, {"/hbase", kFile, IdxMetadata::HBASE_FILE_TYPE_FILE, true, ""}},
      {false, {"/other/place/x", kDirectory, IdxMetadata::HBASE_FILE_TYPE_DIRECTORY, false, ""}},
      // Neither a file nor a directory: not classified, refused.
      {false, {"/hbase/bkp/data/link", kLink, IdxMetadata::HBASE_FILE_TYPE_NONE, true, ""}},
  };
  for (const auto& c : cases) {
    HBaseItem item(true);
    // As item opening leaves a snapshot line's item.
    item.file.mPrivate->mHBaseItemText1 = "ns1";
    item.file.mPrivate->mHBaseItemText2 = "t1";
    item.file.mPrivate->mHBaseSeedSuffix = c.incremental ? "" : "s1";
    item.file.mPrivate->mHBaseSnapIncr = c.incremental;
    expectNamed(item, c.naming);
    EXPECT_EQ("ns1", item.file.mPrivate->mHBaseItemText1) << "snapshot items keep their collect line's namespace";
  }
}

namespace {

class HBaseHeaderTest : public streamtest::StreamTest {
 protected:
  HBaseHeaderTest() {
    store = dir.path() + "/store";
    mkdir(store.c_str(), 0755);
    file->SetHBaseBackup(true);
    file->SetHBaseBkpRoot(store + "/");
  }
  std::string store;
};

}  // namespace

TEST_F(HBaseHeaderTest, HeaderCarriesTheHBaseNameAndHiddenMark) {
  const std::string table = store + "/ns1~t1/a/b/c";
  ASSERT_EQ(0, system(("mkdir -p '" + table + "'").c_str()));
  streamtest::writePattern(table + "/f", 10);
  const struct {
    std::string path;
    std::string name;
    bool hidden;
  } cases[] = {{table, "/ns1/t1", false}, {table + "/f", "/ns1/t1" + table + "/f", true}};
  for (const auto& c : cases) {
    ASSERT_EQ(0, openItem(c.path)) << c.path;
    ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr)) << c.path;
    EXPECT_EQ(c.name, std::string(file->fileHeader.h_filename));
    EXPECT_EQ(c.name.size() + 1, file->fileHeader.h_namelen);
    EXPECT_EQ(c.hidden, (file->fileHeader.h_platform_flags & 0x8000000000ULL) != 0) << c.path;
    file->CloseFileAndResetATime();
  }
}

TEST_F(HBaseHeaderTest, ItemThatCannotBeNamedIsNotSentAndCountsAsFailed) {
  const std::string link = store + "/ns1~t1/link";
  ASSERT_EQ(0, system(("mkdir -p '" + store + "/ns1~t1'").c_str()));
  ASSERT_EQ(0, symlink("elsewhere", link.c_str()));
  const std::string failuresPath = dir.file("failures");
  FILE* failures = fopen(failuresPath.c_str(), "w");
  ASSERT_NE(nullptr, failures);
  ASSERT_EQ(0, openItem(link));
  EXPECT_EQ(-1, file->PopulateHeader(nullptr, failures));
  fclose(failures);
  EXPECT_EQ(1u, file->mItemCounters[0]);
  EXPECT_EQ(std::vector<std::string>{link + ":22"}, qxtest::lines(qxtest::readText(failuresPath)));
  EXPECT_TRUE(buffers().empty()) << "nothing of the item was sent";
}
