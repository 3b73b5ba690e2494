// GPFS file sets: the list read from the job-results directory, and the
// file-set record an item marked by its reader sends.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CFileReader.h"
#include "index_fixture.h"

using indextest::IndexFixture;
using indextest::logMentions;

namespace {

// A file-set list in its text form, one file set per (name, path).
std::string fileSetList(const std::vector<std::pair<std::string, std::string>>& sets) {
  // The outer message has type 602, and its field 1 holds one type 601 record per set, with the
  // name in field 1 and the path in field 2. Names and paths go in unescaped, so they must not
  // contain XML markup characters.
  std::string text = "<msg family=\"30\" type=\"602\"><msgs field=\"1\" tag=\"1\" family=\"30\" type=\"601\">";
  for (const auto& set : sets)
    text += "<msg family=\"30\" type=\"601\"><string field=\"1\" tag=\"1\">" + set.first +
            "</string><string field=\"2\" tag=\"5\">" + set.second + "</string></msg>";
  return text + "</msgs></msg>\n";
}

}  // namespace

// The list is keyed by path, so a later record replaces an earlier one: three records over /gpfs/a
// and /gpfs/b load as two entries, with "second" for /gpfs/a.
TEST(GpfsFileSets, ListMapsEachPathToItsLastFileSet) {
  const struct {
    const char* name;
    std::string contents;  // empty: no list
    std::map<std::string, std::string> expected;  // path -> file-set name
    // Whether the read failure must be logged; a missing list is not a failure, but an unusable
    // one is.
    bool logged;
  } cases[] = {
      {"no list", "", {}, false},
      {"two file sets of one path keep the second",
       fileSetList({{"first", "/gpfs/a"}, {"other", "/gpfs/b"}, {"second", "/gpfs/a"}}),
       {{"/gpfs/a", "second"}, {"/gpfs/b", "other"}},
       false},
      {"a message that is not a file-set list", "<msg family=\"30\" type=\"601\"></msg>", {}, true},
      {"text that is not XML", "file sets", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture fixture;
    qxtest::TempDir dir;
    // Empty contents leave the directory without the file, so that case covers a missing list and
    // not an empty one.
    if (!c.contents.empty()) indextest::writeFile(dir.file("FileSetTmp.qxf"), c.contents);
    fixture.file.mPrivate->LoadGpfsFileSetInfo(dir.path());
    std::map<std::string, std::string> loaded;
    // Each loaded value is a whole record; getstring(1, 1) takes the name from the field and tag
    // that fileSetList wrote it under.
    for (const auto& entry : fixture.file.mPrivate->mGpfsFileSets) loaded[entry.first] = entry.second.getstring(1, 1);
    EXPECT_EQ(c.expected, loaded);
    // Compared in both directions, so a good list that logs the failure also fails the test.
    EXPECT_EQ(c.logged, logMentions("Failed to read FileSetTmp file"));
  }
}

TEST(GpfsFileSets, FileSetItemSendsItsNameOnceAndLosesTheMark) {
  IndexFixture fixture;
  qxtest::TempDir dir;
  indextest::writeFile(dir.file("f"), "");
  fixture.openItem(dir.file("f"));
  fixture.file.mFileReader->SetFileSet(true);
  fixture.file.mFileReader->GetFileSetName() = "fileset-7";
  // No meta list in this job: the file-set record is all that goes.
  ASSERT_EQ(0, fixture.file.PrepareAndSendMetaData(nullptr, nullptr));
  // Sending clears the mark, which is what keeps the second call below from repeating the record.
  EXPECT_FALSE(fixture.file.mFileReader->IsFileSet());

  qxtest::KitMessage message;
  ASSERT_TRUE(fixture.onlyMessage(message));
  EXPECT_EQ(101, message.family);
  EXPECT_EQ(93, message.type);
  const qxtest::KitMessage* record = message.sub(45);
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(45, message.field(45)->tag);
  EXPECT_EQ(91, record->type);
  EXPECT_EQ("fileset-7", record->text(1));

  // The next item is no file set.
  ASSERT_EQ(0, fixture.file.PrepareAndSendMetaData(nullptr, nullptr));
  // Still the one buffer from the first call.
  EXPECT_EQ(1u, fixture.metadataBuffers().size());
}

TEST(GpfsFileSets, RecordThatEncodesToNothingIsNotSent) {
  IndexFixture fixture("IndexMetaDataHelper::emptyEncoding = refuse\n");
  qxtest::TempDir dir;
  indextest::writeFile(dir.file("f"), "");
  fixture.openItem(dir.file("f"));
  fixture.file.mFileReader->SetFileSet(true);
  fixture.file.mFileReader->GetFileSetName() = "fileset-7";
  fixture.file.SendFileSetInfo();
  EXPECT_TRUE(fixture.buffers().empty());
  // Empty buffers alone would also result if the send were never tried; the log line shows that
  // the empty encoding stopped it.
  EXPECT_TRUE(logMentions("BufferSize is not set. Not sending file tag info"));
  qxtest::expectNoViolations(fixture.root);
}
