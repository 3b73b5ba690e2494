/*
 * Drives MerrowFile through collect lines that carry application tags, and through items that come
 * from no collect line at all, and checks both the answers and the state left on the object. An
 * answer of 0 delivers an item, 1 says there is nothing more to open, and 2 is a failure. Tags
 * that yield no item of their own leave their content in mPrivate, where the tests read it after
 * the call. The app type, the collect switch and the mount details are set before the first call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "KXFileHeader.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "archive_reader.h"
#include "item_opening_fixture.h"
#include "qx/files.h"
#include "qx/message.h"
#include "qx/read_stream.h"

using qxtest::ItemOpeningRoot;
using qxtest::OpenedItem;

namespace {

// Opens one item at a time from the collect lines, calling `check` after
// each call with its answer.
void eachCall(ItemOpeningRoot& t, MerrowFile& file, const std::vector<std::string>& lines,
              const std::function<void(int call, const OpenedItem&)>& check) {
  const std::string path = t.path("collect");
  {
    // The inner block closes the stream, so the lines are on disk before the file is opened for
    // reading.
    std::ofstream out(path);
    for (const std::string& line : lines) out << line << '\n';
  }
  // One stream serves all the calls, so each call goes on at the line where the one before it
  // stopped.
  qx::ReadStream collect(path);
  // The bound keeps the test finite should the answer never leave 0.
  for (int call = 0; call < 20; ++call) {
    const std::vector<OpenedItem> items = t.openAll(file, collect, nullptr, 1);
    check(call, items[0]);
    // The answer that ends the loop has already been passed to `check`, so callers can test it
    // too.
    if (items[0].result != 0) return;
  }
}

}  // namespace

TEST(ApplicationLines, HBaseSnapshotLinesNeedTheirMetadataFields) {
  struct Case {
    const char* tag;
    const char* metadata;
    int result;
    const char* suffix;
  } cases[] = {
      {"%??HBASESNAP%", "ns~tbl~sfx", 0, "sfx"},
      {"%??HBASESNAP%", "ns~tbl", 2, ""},  // a full snapshot needs its seed suffix
      {"%??HBASESNAPINCR%", "ns~tbl", 0, ""},
      {"%??HBASESNAPINCR%", "ns", 2, ""},
  };
  // The metadata is split at '~': "ns~tbl~sfx" gives ns, tbl and the suffix sfx. The incremental
  // tag is content with two fields and leaves the suffix empty, but one field fails for it as
  // well.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + c.metadata);
    ItemOpeningRoot t;
    t.file("region");
    auto file = t.makeFile(true);
    const std::vector<OpenedItem> items =
        t.openAll(*file, {std::string(c.tag) + t.path("region") + ":" + c.metadata}, nullptr, "collect", 1);
    EXPECT_EQ(c.result, items[0].result);
    if (c.result == 0) {
      EXPECT_EQ(t.path("region"), items[0].name);
      EXPECT_EQ("ns", file->mPrivate->mHBaseItemText1);
      EXPECT_EQ("tbl", file->mPrivate->mHBaseItemText2);
      EXPECT_EQ(c.suffix, file->mPrivate->mHBaseSeedSuffix);
    } else {
      EXPECT_STREQ("Failed to unserialize hbase snap metadata", file->getFailureReason());
    }
  }
}

TEST(ApplicationLines, SalesforceLinesSetTheItemKindAndMetadata) {
  ItemOpeningRoot t;
  mkdir(t.path("view").c_str(), 0755);
  t.file("table-file");
  IdxMetadata::SalesforceRelationshipMetadata relationship;
  relationship.setstring(1, 1, "Account");

  auto file = t.makeFile(true);
  struct Expected {
    std::string name;
    uint32_t kind;
    std::string metadata;
  };
  const std::vector<Expected> expected = {
      {t.path("table-file"), 1, "obj"}, {t.path("view"), 2, "Contact"}, {t.path("view"), 2, "Lead"}};
  // Five lines make three items. The relationship line is only kept, the table line holds its path
  // and its metadata around the colon, and the view line gives a path that each plain line after
  // it uses again with its own text as metadata. So the view is opened twice, for Contact and for
  // Lead.
  eachCall(t, *file,
           {"%SALESFORCERELATIONSHIPTAG%" + relationship.serialize(), "%TblViewFile%" + t.path("table-file") + ":obj",
            "%FileView%" + t.path("view"), "Contact", "Lead"},
           [&](int call, const OpenedItem& item) {
             // Calls 0 to 2 deliver the expected items; call 3 finds the lines used up and answers
             // 1.
             if (call == static_cast<int>(expected.size())) {
               EXPECT_EQ(1, item.result);
               return;
             }
             ASSERT_EQ(0, item.result) << call;
             EXPECT_EQ(expected[call].name, item.name);
             EXPECT_EQ(expected[call].kind, file->mPrivate->mItemKind);
             EXPECT_EQ(expected[call].metadata, file->mPrivate->mItemMetadataText);
           });
  ASSERT_NE(nullptr, file->mPrivate->mRelationshipMetadata);
  ASSERT_EQ(1u, file->mPrivate->mRelationshipMetadata->size());
  EXPECT_EQ("Account", (*file->mPrivate->mRelationshipMetadata)[0]->getstring(1));
  EXPECT_FALSE(file->errorsTolerated());

  // An undecodable relationship fails the phase.
  auto other = t.makeFile(true);
  EXPECT_EQ(2, t.openAll(*other, {"%SALESFORCERELATIONSHIPTAG%not a message"}, nullptr, "bad")[0].result);
}

TEST(ApplicationLines, DeletedSalesforceObjectsGoOutAsHeaderOnlyRecordsOfTheirView) {
  ItemOpeningRoot t;
  auto file = t.makeFile(false);
  file->SetAppType(134);
  // Both lines are consumed within a single call that answers 1: the unknown kind is passed over,
  // and the other goes straight to the archive instead of being returned as an item.
  const std::vector<OpenedItem> items = t.openAll(*file, {"??d%Bogus%/sf/Skipped", "??d%TblView%/sf/Account"});
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(1, items[0].result);
  EXPECT_EQ(32u, file->mPrivate->mItemKind);
  EXPECT_EQ("TBLVIEW", file->mPrivate->mItemMetadataText);
  EXPECT_TRUE(file->errorsTolerated());
  std::vector<std::string> names;
  // The archive itself shows what was sent: one header, with the name from the second line and
  // none from the skipped one.
  for (const qxtest::ArchiveRecord& r : qxtest::buffersOf(qxtest::readArchiveFile(t.archiveId)))
    if (r.type == PL_FS_HDR) names.push_back(reinterpret_cast<const KXFileHeader*>(r.payload.data())->h_filename);
  EXPECT_EQ(std::vector<std::string>{"/sf/Account"}, names);
}

TEST(ApplicationLines, DocumentumCollectFilesBeginWithTheirStorageArea) {
  struct Case {
    const char* first;
    int result;
  } cases[] = {{"?area-1", 0}, {"", 2}};
  // An empty `first` stands for a collect file without an area line: the document's path then
  // comes first, lacks the leading '?' and fails the phase.
  for (const Case& c : cases) {
    ItemOpeningRoot t;
    t.file("doc");
    auto file = t.makeFile(true);
    file->SetAppType(128);
    const std::string first = *c.first ? std::string(c.first) : t.path("doc");
    const std::vector<OpenedItem> items = t.openAll(*file, {first, t.path("doc")});
    EXPECT_EQ(c.result, items[0].result);
    if (c.result == 0) {
      EXPECT_EQ("area-1", file->m_CurrentSAName);
      // The area line takes an answer of its own, so the document is the second one.
      ASSERT_EQ(3u, items.size());
      EXPECT_EQ(t.path("doc"), items[1].name);
    } else {
      EXPECT_STREQ("Could not get SA name as first line in collect file", file->getFailureReason());
    }
  }
}

TEST(ApplicationLines, JobResultLinesAreSkippedInDisasterRecoveryJobs) {
  // With app type 29 the tagged path is opened and mBackupSCFiles is set; with 1000 the same call
  // moves on to the next line.
  for (unsigned long appType : {29ul, 1000ul}) {
    ItemOpeningRoot t;
    t.file("result");
    t.file("next");
    auto file = t.makeFile(true);
    file->SetAppType(appType);
    const std::vector<OpenedItem> items =
        t.openAll(*file, {"%SCFILES%" + t.path("result"), t.path("next")}, nullptr, "collect", 1);
    ASSERT_EQ(0, items[0].result);
    EXPECT_EQ(appType == 29 ? t.path("result") : t.path("next"), items[0].name);
    EXPECT_EQ(appType == 29, file->mBackupSCFiles);
  }
}

TEST(ApplicationLines, DatabaseLogMetadataLineMakesTheMetadataObjectAndNoItem) {
  ItemOpeningRoot t;
  auto file = t.makeFile(true);
  file->setDBLogBackupSweep();
  const std::vector<OpenedItem> items = t.openAll(*file, {"%DBLOGBKPMETADATAFILE%log-sweep-7"});
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(1, items[0].result);
  ASSERT_NE(nullptr, file->mPrivate->mDBLogBackupMetadata);
  EXPECT_EQ("log-sweep-7", file->mPrivate->mDBLogBackupMetadata->getText());
}

TEST(PseudoItems, ConsistencyPointItemIsPreparedAndAnswersOne) {
  ItemOpeningRoot t;
  auto file = t.makeFile(true);
  file->mFLRHostEnabled = true;
  file->settoCollect(false);
  // Longer than the header's name takes: only the first 1027 of these 2000 characters arrive
  // there.
  const std::string text(2000, 'c');
  qx::ReadStream none;
  struct stat root;
  stat("/", &root);
  // The answer is 1 although the header and the attributes, taken from "/", are filled in. A
  // second call prepares the same item again.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(1, file->OpenFilesForBackup(nullptr, none, nullptr, false, text));
    EXPECT_EQ(text.substr(0, 1027), file->fileHeader.h_filename);
    EXPECT_EQ(root.st_ino, file->_statResults.st_ino);
  }
  // Failures are no longer written in this mode.
  FILE* failures = fopen(t.path("failures").c_str(), "w+");
  EXPECT_EQ(0, file->write_to_file("/x:2", failures));
  EXPECT_TRUE(qxtest::failuresLines(failures).empty());
  fclose(failures);
}

TEST(PseudoItems, SnapshotSourceMountPathIsServedOnce) {
  ItemOpeningRoot t;
  mkdir(t.path("source").c_str(), 0755);
  auto file = t.makeFile(true);
  file->setPrepareMountPoint(t.path("source"));
  // Setting the mount point has itself switched collecting off, so the empty stream is no
  // obstacle.
  ASSERT_FALSE(file->mToCollect);
  qx::ReadStream none;
  const std::vector<OpenedItem> items = t.openAll(*file, none, nullptr);
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(0, items[0].result);
  EXPECT_EQ(t.path("source"), items[0].name);
  EXPECT_EQ(static_cast<mode_t>(S_IFDIR), items[0].type);
  EXPECT_EQ(1, items[1].result);
}

TEST(PseudoItems, MountPointsThenTheirAncestorsOnceEach) {
  ItemOpeningRoot t;
  for (const char* dir : {"a", "a/b", "a/c"}) mkdir(t.path(dir).c_str(), 0755);
  auto file = t.makeFile(true);
  const std::vector<std::string> mounts = {"/", t.path("a/b"), t.path("gone"), t.path("a/c")};
  for (size_t i = 0; i < mounts.size(); ++i) {
    mntfs_ent* entry = new mntfs_ent();
    std::memset(entry, 0, sizeof(*entry));
    // The entry was zeroed and the copy stops one byte short, so the name stays terminated.
    std::strncpy(entry->mnt_dir, mounts[i].c_str(), sizeof(entry->mnt_dir) - 1);
    file->mMountDetails[static_cast<int>(i) + 1] = entry;
  }
  // The second mount point is stale; the third is not there at all.
  t.root.setKnobs("CStaleFilesystemCheck::IsStaleFS.nth = 2\n");
  file->settoCollect(false);

  std::set<std::string> parents;
  // Ancestors are gathered for the stale and the missing mount point too. The set keeps one of
  // each, as a/b and a/c share the parent a, and "/" is left out because it is a mount point
  // itself.
  for (const std::string& mount : mounts)
    for (std::string p = CWuPath::GetParent(mount); p != "/" && !p.empty(); p = CWuPath::GetParent(p))
      parents.insert(p);
  // A path sorts after its own prefix, so walking the set backwards puts each folder before its
  // ancestors.
  std::vector<std::string> expected = {"/", t.path("a/c")};
  expected.insert(expected.end(), parents.rbegin(), parents.rend());

  qx::ReadStream none;
  const std::vector<OpenedItem> items = t.openAll(*file, none, nullptr);
  ASSERT_EQ(expected.size() + 1, items.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(0, items[i].result);
    EXPECT_EQ(expected[i], items[i].name);
  }
  EXPECT_EQ(1, items.back().result);
  EXPECT_EQ(2u, file->mMountPointState);
  // Once all were served, a further pass starts with 1 and does not serve them again.
  EXPECT_EQ(1, t.openAll(*file, none, nullptr)[0].result);
}
