// Failed items in the index: the once-per-process decision, the failed
// item's metadata record and the name its record carries.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "KXFileHeader.h"
#include "index_fixture.h"
#include "qx/archive.h"
#include "qx/archive_items.h"
#include "qx/index.h"

using indextest::IndexFixture;

namespace {

// In the cases below this setting is enough by itself, whatever the kind of job.
const char* const kSendForGUI = "[FileSystemAgent]\nbSendFailedFilesToIndexForGUI = true\n";

// A failed plain file with GUIDs O, P, V and C and its failure reason.
struct FailedItem : IndexFixture {
  explicit FailedItem(const std::string& knobs = "", const std::string& registry = "") : IndexFixture(knobs, registry) {
    nameItem("/data/f");
    giveGUIDs("O", "P", "V", "C");
    // The code 2 is given twice: once as the number to record, once as the argument for %d in the
    // text.
    file.setFailureReason(2, "error %d during lstat: %s", 2, "No such file or directory");
  }
};

// The records of a filled failed-item message, as the index would read them.
qxtest::KitMessage parsed(const CNMessageBase& message) {
  // The message is serialized and parsed again, so the checks see what would be written and not
  // the object's own state. EXPECT is used because gtest's ASSERT macros need a function that
  // returns void.
  qxtest::KitMessage out;
  EXPECT_TRUE(qxtest::parseMessageXml(message.serialize(), out));
  return out;
}

}  // namespace

TEST(IndexFailedItems, DecisionFollowsTheRegistryAndTheJob) {
  // The rows show which setting wins. The GUI setting holds even in a snapshot restore. In a
  // distributed job the number decides, and 2 refuses despite "yes". Otherwise the answer must be
  // a form of yes, on a file-system type, outside a snapshot restore.
  struct Case {
    const char* name;
    const char* registry;
    unsigned long appType;
    bool distributedWithGUIDs;
    bool snapRestore;
    bool expected;
  } cases[] = {
      {"nothing configured", "", 29, false, false, false},
      {"for the GUI, even in a snapshot restore", kSendForGUI, 29, false, true, true},
      {"distributed, number 1", "[FileSystemAgent]\nnSendFailedFilesToIndex = 1\n", 29, true, false, true},
      {"distributed, number 2 wins over yes",
       "[FileSystemAgent]\nnSendFailedFilesToIndex = 2\nsUseIndexForFailedItems = yes\n", 29, true, false, false},
      {"file system, Yes", "[FileSystemAgent]\nsUseIndexForFailedItems = Yes\n", 29, false, false, true},
      {"file system, y", "[FileSystemAgent]\nsUseIndexForFailedItems = y\n", 29, false, false, true},
      {"file system, empty", "[FileSystemAgent]\nsUseIndexForFailedItems =\n", 29, false, false, false},
      {"file system, no", "[FileSystemAgent]\nsUseIndexForFailedItems = no\n", 29, false, false, false},
      {"not a file-system type", "[FileSystemAgent]\nsUseIndexForFailedItems = yes\n", 22, false, false, false},
      {"snapshot restore", "[FileSystemAgent]\nsUseIndexForFailedItems = yes\n", 29, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempRoot root;
    root.write("registry.ini", c.registry);
    // The decision is made once per process: each case decides in a child.
    qxtest::ChildResult result = qxtest::runInChild([&c]() {
      // The child starts with a copy of the parent's state, so a decision made earlier in the test
      // process has to be cleared first.
      MerrowFile::resetFailedFilesDecisionForTests();
      MerrowFile onArchive(nullptr, nullptr, nullptr, nullptr);
      MerrowFile onPipelayer(nullptr, nullptr, false);
      // The constructor alone makes the difference here: an object built for a pipelayer stands
      // for the snapshot restore.
      MerrowFile& file = c.snapRestore ? onPipelayer : onArchive;
      file.SetAppType(c.appType);
      file.SetIndexV2Enabled(c.distributedWithGUIDs);
      file.SetDistributedFSBackup(c.distributedWithGUIDs);
      // The decision travels back to the parent as the exit status, which is why it is turned into
      // 1 or 0.
      return file.UseIndexForFailedFiles() ? 1 : 0;
    });
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(c.expected ? 1 : 0, result.status);
  }
}

TEST(IndexFailedItems, DecisionStaysForTheLifeOfTheProcess) {
  qxtest::TempRoot root;
  qxtest::ChildResult result = qxtest::runInChild([&root]() {
    MerrowFile::resetFailedFilesDecisionForTests();
    MerrowFile file(nullptr, nullptr, nullptr, nullptr);
    file.SetAppType(29);
    const bool first = file.UseIndexForFailedFiles();
    // The registry now says yes. A fresh decision would come out true, so two more answers of
    // false show that neither the same object nor a new one decides again.
    root.write("registry.ini", kSendForGUI);
    MerrowFile other(nullptr, nullptr, nullptr, nullptr);
    return !first && !file.UseIndexForFailedFiles() && !other.UseIndexForFailedFiles() ? 0 : 1;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(0, result.status);
}

TEST(IndexFailedItems, RecordCarriesTheFailureAndTheItemGUIDs) {
  std::string rootGUID;
  // The expected fallback is computed up front. The string must outlive the table of cases, which
  // keeps a pointer into it.
  GetObjectGuid("/", 0, '/', rootGUID);
  struct Case {
    const char* name;
    std::function<void(MerrowFilePrivate&)> setUp;
    const char* component;
    const char* stubGUID;
  } cases[] = {
      {"all GUIDs", [](MerrowFilePrivate&) {}, "C", "V"},
      {"no version GUID: the object GUID stands for it",
       [](MerrowFilePrivate& item) { item.mVersionGUIDRequired = false; }, "C", "O"},
      {"component GUID missing: that of the root", [](MerrowFilePrivate& item) { item.mComponentGUID.clear(); },
       rootGUID.c_str(), "V"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailedItem fixture;
    c.setUp(*fixture.file.mPrivate);
    IdxMetadata::IdxMetaData message;
    CWuError error = fixture.file.FillIndexMetaData(message);
    ASSERT_FALSE(error.IsError()) << error.AsString();

    const qxtest::KitMessage record = parsed(message);
    // The parsed message is addressed by field number. Field 23 holds the failure: its code in 1
    // and the formatted text in 2.
    ASSERT_NE(nullptr, record.sub(23));
    EXPECT_EQ(2, record.sub(23)->number(1));
    EXPECT_EQ("error 2 during lstat: No such file or directory", record.sub(23)->text(2));
    ASSERT_NE(nullptr, record.sub(1));
    // Fields 13 and 14 carry the object and parent GUIDs, "O" and "P" from the fixture, in all
    // three cases.
    EXPECT_EQ("O", record.sub(1)->text(13));
    EXPECT_EQ("P", record.sub(1)->text(14));
    ASSERT_NE(nullptr, record.sub(1)->sub(12));
    EXPECT_EQ(c.component, record.sub(1)->sub(12)->text(3));
    ASSERT_NE(nullptr, record.sub(11));
    // The stub takes the version GUID "V", or the object GUID "O" when no version GUID is
    // required.
    EXPECT_EQ(c.stubGUID, record.sub(11)->text(1));
  }
}

TEST(IndexFailedItems, PipelineFailureCodeStaysNegative) {
  FailedItem fixture;
  fixture.file.setFailureReason(-1, "pipeline error during send buffer %d", 5);
  IdxMetadata::IdxMetaData message;
  ASSERT_FALSE(fixture.file.FillIndexMetaData(message).IsError());
  // The code must come back signed; read as an unsigned 32-bit number, -1 would be 4294967295.
  EXPECT_EQ(-1, parsed(message).sub(23)->number(1));
}

TEST(IndexFailedItems, RecordThatCannotBeFilledNamesWhatWasMissing) {
  struct Case {
    const char* name;
    // A knob ending in ".nth = N" makes the Nth call of that function fail. The records are
    // requested in the order error, indexing, stub, database, so N picks which one is missing, and
    // a change of that order shifts the expected texts.
    const char* knobs;
    std::function<void(MerrowFilePrivate&)> setUp;
    const char* text;
  } cases[] = {
      {"error record", "CNMessageBase::getObjectAccessor.nth = 1\n", [](MerrowFilePrivate&) {},
       "Failed to allocate index metadata (error) for '/data/f'"},
      {"indexing record", "CNMessageBase::getObjectAccessor.nth = 2\n", [](MerrowFilePrivate&) {},
       "Failed to allocate index metadata (indexing) for '/data/f'"},
      {"stub record", "CNMessageBase::getObjectAccessor.nth = 3\n", [](MerrowFilePrivate&) {},
       "Failed to allocate index metadata (DmStubData) for '/data/f'"},
      {"database record", "CNMessageBase::getObjectAccessor.nth = 4\n", [](MerrowFilePrivate&) {},
       "Failed to allocate index metadata (IdxDbInfo) for '/data/f'"},
      {"object GUID", "", [](MerrowFilePrivate& item) { item.mObjectGUID.clear(); },
       "Failed to get object GUID for '/data/f'"},
      {"parent GUID", "", [](MerrowFilePrivate& item) { item.mParentGUID.clear(); },
       "Failed to get parent object GUID for '/data/f'"},
      {"root component GUID", "GetObjectGuid.nth = 1\n", [](MerrowFilePrivate& item) { item.mComponentGUID.clear(); },
       "Failed to generate component GUID for '/'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailedItem fixture(c.knobs);
    c.setUp(*fixture.file.mPrivate);
    IdxMetadata::IdxMetaData message;
    CWuError error = fixture.file.FillIndexMetaData(message);
    ASSERT_TRUE(error.IsError());
    // The text is searched for inside the error, so the error may carry more around it.
    EXPECT_NE(std::string::npos, error.AsString().find(c.text)) << error.AsString();
  }
}

TEST(IndexFailedItems, FailedItemReachesTheIndexOnlyWhenConfigured) {
  for (bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "configured" : "not configured");
    FailedItem fixture("", configured ? kSendForGUI : "");
    // Recorded the way a catalog pass records a failed item: when the
    // process records failed items, its record goes over the connection.
    qxtest::ChildResult result = qxtest::runInChild([&fixture]() {
      MerrowFile::resetFailedFilesDecisionForTests();
      // An unconfigured process returns success here without opening a connection, so that no
      // record is expected from it.
      if (!fixture.file.UseIndexForFailedFiles()) return 0;
      IndexingConnection connection;
      IdxMetadata::IdxMetaData message;
      if (connection.initialize(2, 3, 29, 1, "5:0:0:0", "client", "", 0) != 0) return 1;
      if (fixture.file.FillIndexMetaData(message).IsError()) return 1;
      return connection.sendMetaDataInfo(&message) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(result.exited);
    ASSERT_EQ(0, result.status);

    // The child has ended by now; the parent reads the records it left behind.
    std::vector<qxtest::IndexRecord> records;
    qxtest::readIndexRecords(records);
    std::vector<qxtest::KitMessage> failed;
    for (const qxtest::IndexRecord& record : records) {
      if (record.type != qx::QX_IDX_METADATA_MESSAGE) continue;
      failed.emplace_back();
      ASSERT_TRUE(qxtest::parseMessageXml(record.xml1, failed.back()));
    }
    // The count is asserted before failed[0] is used below.
    ASSERT_EQ(configured ? 1u : 0u, failed.size());
    if (configured) {
      EXPECT_EQ(2, failed[0].sub(23)->number(1));
      EXPECT_EQ("error 2 during lstat: No such file or directory", failed[0].sub(23)->text(2));
    }
  }
}

// A failed item is recorded under its own name, whatever bytes it holds:
// the header of its record (in the archive, or sent straight to the index
// in a catalog pass) never carries the escaped form the job's list files
// use.
TEST(IndexFailedItems, RecordNamesTheItemAsItIs) {
  // The names are chosen so that a change would show: a lone percent sign, a sequence that looks
  // already escaped, a newline and a trailing blank. Escaping or decoding any of them would alter
  // the recorded name.
  for (const char* name : {"/data/50%", "/data/a%41b", "/data/bad\nname", "/data/ends in blank "}) {
    for (const bool catalog : {false, true}) {
      SCOPED_TRACE(std::string(catalog ? "catalog pass: " : "archive: ") + name);
      FailedItem fixture("", kSendForGUI);
      fixture.nameItem(name);
      // This test decides in the test process itself and not in a child, so an older decision must
      // go before the registry setting can count.
      MerrowFile::resetFailedFilesDecisionForTests();
      IndexingConnection connection;
      if (catalog) {
        // A catalog pass needs both the flag on the file and an initialized connection, which is
        // handed to the send below.
        fixture.file.setCatalogBackup(true);
        ASSERT_EQ(0, connection.initialize(2, 3, 29, 1, "5:0:0:0", "client", "", 0));
      }
      const CWuError error = fixture.file.sendFailedFileInfo(true, catalog ? &connection : nullptr);
      // The decision is cleared again before the assertion, because a failing ASSERT leaves the
      // test at once and would pass the decision on to later tests.
      MerrowFile::resetFailedFilesDecisionForTests();
      ASSERT_FALSE(error.IsError()) << error.AsString();

      std::vector<std::string> recorded;
      if (catalog) {
        std::vector<qxtest::IndexRecord> records;
        qxtest::readIndexRecords(records);
        for (const qxtest::IndexRecord& record : records) {
          if (record.type != qx::QX_IDX_FILE_INFO) continue;
          KXFileHeader header;
          // The size is checked before the copy, which reads a full header. No byte-order
          // conversion follows, since the name is plain characters and nothing else is used.
          ASSERT_EQ(sizeof header, record.header.size());
          std::memcpy(&header, record.header.data(), sizeof header);
          recorded.emplace_back(header.h_filename);
        }
      } else {
        for (const qx::ArchiveItem& item : qxtest::readItems(qx::archiveFilePath(fixture.archiveId))) {
          // In the archive the item is also closed with the failed end type, so a reader can tell
          // it from a completed one.
          EXPECT_EQ(qx::kItemEndFailed, item.endType);
          recorded.push_back(item.name);
        }
      }
      // Comparing whole lists also requires that the item was recorded exactly once.
      EXPECT_EQ(std::vector<std::string>{name}, recorded);
    }
  }
}
