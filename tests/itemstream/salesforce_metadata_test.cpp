// Salesforce item metadata: the entries of object and file items, the
// customization record sent on its own, and the metadata sender it uses.

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "index_fixture.h"

using indextest::IndexFixture;
using indextest::logMentions;
using indextest::Pairs;
using indextest::pairsOf;

namespace {

// Expected entry ids. Field 4 stands before field 3 because the entries come out in that order.
const uint32_t kBackupType = 0x5AB6128C, kField1 = 0x62ACF3B1, kField2 = 0x6A54FDF0, kField4 = 0x226F2BF5,
               kField3 = 0x7FEAF224, kColumns = 0x7E3201CD;
const uint32_t kFile1 = 0x4A1F332E, kFile2 = 0x776B6058, kFile3 = 0x3AA34A29, kFile4 = 0x51535D7D,
               kFile5 = 0x1C45593C;

// Text forms of the records, written as item opening receives them.
const std::string kObjectRecord =
    "<msg family=\"101\" type=\"67\"><int64 field=\"1\" tag=\"1\">120</int64>"
    "<int64 field=\"3\" tag=\"3\">7</int64></msg>";
// Each value equals its field number, so an entry filled from the wrong field shows in the
// comparison.
const std::string kFullObjectRecord =
    "<msg family=\"101\" type=\"67\"><int64 field=\"1\" tag=\"1\">1</int64><int64 field=\"2\" tag=\"2\">2</int64>"
    "<int64 field=\"3\" tag=\"3\">3</int64><int64 field=\"4\" tag=\"4\">4</int64></msg>";
// Field number and tag differ here (8 and 14), unlike in the object record.
const std::string kColumnList =
    "<msg family=\"101\" type=\"66\"><string field=\"8\" tag=\"14\">Id,Name</string></msg>";
// The ampersand is escaped as XML requires; the entry must hold the plain "a & b".
const std::string kFileRecord =
    "<msg family=\"101\" type=\"68\"><string field=\"4\" tag=\"4\">a &amp; b</string>"
    "<string field=\"5\" tag=\"8\">report.pdf</string></msg>";
const std::string kCustomization =
    "<msg family=\"101\" type=\"114\"><string field=\"1\" tag=\"1\">Layout</string></msg>";

}  // namespace

// The text has two or three parts split at "||": backup type, object record and, optionally, the
// column list. A part that does not decode makes the call fail, but the entries of the other parts
// stay in the list: with "<msg/>" as the record, the backup type and the columns are still there.
// A wrong number of parts, one or four, adds nothing. Empty text is a success without entries.
TEST(SalesforceMetadata, ObjectTextGivesBackupTypeCountersAndColumns) {
  const struct {
    const char* name;
    std::string text;
    Pairs entries;
    bool ok;
  } cases[] = {
      {"empty text", "", {}, true},
      {"record with fields 1 and 3, and columns", "2||" + kObjectRecord + "||" + kColumnList,
       {{kBackupType, "2"}, {kField1, "120"}, {kField3, "7"}, {kColumns, "Id,Name"}}, true},
      {"every counter, in entry order", "5||" + kFullObjectRecord + "||" + kColumnList,
       {{kBackupType, "5"}, {kField1, "1"}, {kField2, "2"}, {kField4, "4"}, {kField3, "3"}, {kColumns, "Id,Name"}},
       true},
      {"no column list", "2||" + kObjectRecord, {{kBackupType, "2"}, {kField1, "120"}, {kField3, "7"}}, true},
      {"record that does not decode, columns that do", "2||<msg/>||" + kColumnList,
       {{kBackupType, "2"}, {kColumns, "Id,Name"}}, false},
      {"columns that do not decode", "2||" + kObjectRecord + "||columns",
       {{kBackupType, "2"}, {kField1, "120"}, {kField3, "7"}}, false},
      {"one part only", "2", {}, false},
      {"four parts", "2||" + kObjectRecord + "||" + kColumnList + "||more", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture fixture;
    std::list<MerrowFile::MetaData> list;
    CWuError error = fixture.file.mPrivate->PopulateSalesforceObjectMetadata(&fixture.file, list, c.text);
    EXPECT_EQ(c.entries, pairsOf(list));
    // Compared both ways: a failing case must give exactly this error, and a good case must not
    // give it.
    EXPECT_EQ(!c.ok, FXErrorUtil::IsWin32(error, 1627)) << error.AsString();
  }
  // A missing column list is no error, so the log line is its one visible trace. It quotes the
  // text that was passed, hence the "[2||" at its end.
  IndexFixture fixture;
  std::list<MerrowFile::MetaData> list;
  fixture.file.mPrivate->PopulateSalesforceObjectMetadata(&fixture.file, list, "2||" + kObjectRecord);
  EXPECT_TRUE(logMentions("Column metadata not passed XML string in collectfile [2||"));
}

// Fields that are not set give no entry, and numbers become decimal text with their sign, as -2
// shows. A well-formed record of type 67 is refused here, because a file record has type 68.
TEST(SalesforceMetadata, FileRecordGivesItsSetValuesInOrder) {
  const struct {
    const char* name;
    std::string text;
    Pairs entries;
    bool ok;
  } cases[] = {
      {"empty text", "", {}, true},
      {"texts of fields 4 and 5, unchanged", kFileRecord, {{kFile4, "a & b"}, {kFile5, "report.pdf"}}, true},
      {"numbers of fields 1 to 3",
       "<msg family=\"101\" type=\"68\"><int64 field=\"1\" tag=\"1\">10</int64><int64 field=\"2\" tag=\"2\">-2</int64>"
       "<int64 field=\"3\" tag=\"3\">30</int64></msg>",
       {{kFile1, "10"}, {kFile2, "-2"}, {kFile3, "30"}}, true},
      {"a record of another type", kObjectRecord, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture fixture;
    std::list<MerrowFile::MetaData> list;
    CWuError error = fixture.file.mPrivate->PopulateSalesforceFileMetadata(list, c.text);
    EXPECT_EQ(c.entries, pairsOf(list));
    EXPECT_EQ(!c.ok, FXErrorUtil::IsWin32(error, 1627)) << error.AsString();
  }
}

TEST(SalesforceMetadata, CustomizationRecordIsSentAloneUnderItsView) {
  IndexFixture fixture;
  // Text that does not decode must fail before anything is sent. That also lets onlyMessage below
  // expect a single message, as both calls use the same fixture.
  CWuError error = fixture.file.mPrivate->SendSalesforceCustomizationMD(&fixture.file, "not a record");
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1627)) << error.AsString();
  EXPECT_TRUE(fixture.buffers().empty());

  error = fixture.file.mPrivate->SendSalesforceCustomizationMD(&fixture.file, kCustomization);
  ASSERT_FALSE(error.IsError()) << error.AsString();
  qxtest::KitMessage message;
  ASSERT_TRUE(fixture.onlyMessage(message));
  EXPECT_EQ(93, message.type);
  // The record sits three levels down: 93, field 9 (70), field 2 (69), field 4 (114). Each step
  // passes a null on, so a missing level ends at the ASSERT_NE and not in a null dereference. Once
  // record is not null, info and data are not null either.
  const qxtest::KitMessage* info = message.sub(9);
  const qxtest::KitMessage* data = info != nullptr ? info->sub(2) : nullptr;
  const qxtest::KitMessage* record = data != nullptr ? data->sub(4) : nullptr;
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(70, info->type);
  EXPECT_EQ(69, data->type);
  EXPECT_EQ(114, record->type);
  EXPECT_EQ("Layout", record->text(1));
  const qxtest::KitMessage* indexing = message.sub(1);
  const qxtest::KitMessage* dbInfo = indexing != nullptr ? indexing->sub(12) : nullptr;
  ASSERT_NE(nullptr, dbInfo);
  // Tags are checked apart from field numbers because they differ: field 12 carries tag 15, and
  // field 2 below carries tag 5.
  EXPECT_EQ(15, indexing->field(12)->tag);
  EXPECT_EQ("SFMETADATAFILE", dbInfo->text(2));
  EXPECT_EQ(5, dbInfo->field(2)->tag);
}

// The knobs make one step after another fail: measuring the message, allocating, filling and
// writing. A grant of 20 is too small for the message and ends in the same log line as a refused
// fill.
TEST(SalesforceMetadata, MetadataMessageNotWrittenAnswersMinusOneAndGivesTheBufferBack) {
  const struct {
    const char* knobs;
    const char* logged;
    bool failureReason;
  } cases[] = {
      {"IndexMetaDataHelper::getEncodedLength = refuse\n", "getEncodedLength for idxMetadata failed", false},
      {"IndexMetaDataHelper::emptyEncoding = refuse\n", "BufferSize is not set. Not sending file tag info", false},
      {"archive.alloc = refuse\n", "unable to allocate buffer", false},
      {"archive.grant = 20\n", "unable to fill indexing buffer", false},
      {"IndexMetaDataHelper::fillBuffer = refuse\n", "unable to fill indexing buffer", false},
      {"archive.write = refuse\n", "WriteBuffer failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs);
    IndexFixture fixture(c.knobs);
    IdxMetadata::IdxMetaData message;
    // One field is set, so the failures do not come from an empty message.
    message.setstring(3, 3, "x");
    EXPECT_EQ(-1, fixture.file.sendIndexingMetadata(message));
    EXPECT_TRUE(fixture.buffers().empty());
    EXPECT_TRUE(logMentions(c.logged));
    // A find result of 0 means the reason starts with this text; the code behind it is not
    // compared. The reason is expected for the refused write and absent in the other cases.
    EXPECT_EQ(c.failureReason, fixture.file.mFailureText.find("pipeline error during send buffer") == 0);
    // A fill or write fails with a buffer already allocated, so mishandling that buffer would be
    // recorded by now.
    qxtest::expectNoViolations(fixture.root);
  }
  // Counter-check without knobs: even a message with no field set is sent, as one metadata buffer,
  // and answers 0.
  IndexFixture fixture;
  IdxMetadata::IdxMetaData message;
  EXPECT_EQ(0, fixture.file.sendIndexingMetadata(message));
  EXPECT_EQ(1u, fixture.metadataBuffers().size());
}
