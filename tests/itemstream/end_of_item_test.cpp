// The end of an item: its end record and text, the failures-file writer,
// the items reported to the caller, and the early-stub and archive-and-delete
// lists written after the end record.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "DeleteListLine.h"
#include "HardLinkManager.h"
#include "MerrowBase.h"
#include "qx/event.h"
#include "qx/jobmgr.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "stream_fixture.h"

using namespace streamtest;

namespace {

// Flushes first so that lines still buffered by the writer are read too. The stream is left at its
// end, so a later write appends and a second call returns the whole text again.
std::string contents(FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char chunk[512];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  return text;
}

}  // namespace

// bFLRNoFail, fResults and the job id live outside the fixture, so a test that sets one puts it
// back itself before it ends.
class EndOfItem : public StreamTest {};

TEST_F(EndOfItem, EndRecordSaysWhetherTheItemWasBackedUpAndCarriesALinkTarget) {
  const std::string path = dir.file("f");
  writePattern(path, 10);
  const std::string link = dir.file("l");
  ASSERT_EQ(0, ::symlink("/tmp", link.c_str()));
  struct Case {
    std::string item;
    int ok;
    uint32_t type;
    // The length of 5 takes the four characters of "/tmp" and the NUL after them: a link target is
    // sent with its terminator, while a file's end record has an empty payload.
    std::string text;
  } cases[] = {{path, 1, PL_FS_EOF, ""},
               {path, 0, PL_FS_EOF_FAILED, ""},
               {link, 1, PL_FS_EOF, std::string("/tmp", 5)}};
  for (const Case& c : cases) {
    ASSERT_EQ(0, openItem(c.item));
    ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
    ASSERT_EQ(0, file->SendEndOfFileMessage(c.ok));
    // Only the last buffer is compared, so whatever was sent ahead of the end record does not
    // matter here.
    const auto sent = buffers();
    EXPECT_EQ(c.type, sent.back().type) << c.item;
    EXPECT_EQ(c.text, sent.back().payload) << c.item;
  }
  expectNoViolations();
}

TEST_F(EndOfItem, EndRecordWriteFailureFailsThePhase) {
  const std::string path = dir.file("f");
  writePattern(path, 10);
  ASSERT_EQ(0, openItem(path));
  ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
  // A refused write gives 2, a refused allocation gives 1. The second call follows on the same
  // item without a new open, when the first failure has already closed the reader.
  root.setKnobs("archive.write = refuse\n");
  EXPECT_EQ(2, file->SendEndOfFileMessage(1));
  EXPECT_EQ(-1, static_cast<int>(file->mFailureCode));
  EXPECT_FALSE(file->mFileReader->IsOpen());
  root.setKnobs("archive.alloc = refuse\n");
  EXPECT_EQ(1, file->SendEndOfFileMessage(1));
  root.setKnobs("");
  // Neither refused end record leaves a buffer behind, and PopulateHeader alone has sent none.
  EXPECT_TRUE(buffers().empty());
  expectNoViolations();
}

TEST_F(EndOfItem, FailuresFileTakesLinesOnlyWhenFailuresCount) {
  FILE* failures = std::tmpfile();
  // Without a failures file the call still succeeds and still raises the flag: counting the
  // failure does not depend on having somewhere to write it.
  EXPECT_EQ(0, file->write_to_file("/a:2", nullptr));
  EXPECT_TRUE(file->getFailuresFlag());
  EXPECT_EQ(0, file->write_to_file("/b:5", failures));
  EXPECT_EQ("/b:5\n", contents(failures));

  // The flag raised above would stay set on the old object, so each exemption starts from a new
  // one to show that it leaves the flag down.
  remakeFile();
  file->SetBackupSCFilesFlag(true);
  EXPECT_EQ(0, file->write_to_file("/c:2", failures));
  EXPECT_FALSE(file->getFailuresFlag());

  remakeFile();
  bFLRNoFail = true;
  EXPECT_EQ(0, file->write_to_file("/d:2", failures));
  // Put back before the checks, so that a failed expectation cannot carry the setting into another
  // test.
  bFLRNoFail = false;
  EXPECT_FALSE(file->getFailuresFlag());
  // Both exempt calls returned 0, yet neither "/c:2" nor "/d:2" reached the file.
  EXPECT_EQ("/b:5\n", contents(failures));
  std::fclose(failures);
}

TEST_F(EndOfItem, PhonyNamedMemberIsReportedUnderItsOwnName) {
  EvBackupReturn report;
  file->mBackupReturn = &report;
  EvDebug::setJobId(static_cast<int64_t>(kJobId));
  std::strcpy(file->fileHeader.h_filename, (std::string(kHardLinkPhonyNamePrefix) + "12_34_56").c_str());
  file->mHLRealName = "/data/own name";
  file->fileHeader.h_filesize = 7;
  EXPECT_EQ(0, file->SendFilenamesToGUI());
  // mHLRealName still holds "/data/own name" here, so this call shows that the kept name is used
  // only for a header name with the phony prefix.
  std::strcpy(file->fileHeader.h_filename, "/data/plain");
  EXPECT_EQ(0, file->SendFilenamesToGUI());
  std::vector<qx::JournalLine> journal;
  qx::readJournal(kJobId, journal);
  std::vector<std::string> names;
  for (const auto& line : journal)
    if (line.call == "returnItem") names.push_back(line.arg("name"));
  EXPECT_EQ((std::vector<std::string>{"/data/own name", "/data/plain"}), names);
  EvDebug::setJobId(0);
}

// Archive-and-delete jobs list each item backed up; a failed item fails the
// phase so that nothing is removed that was not backed up.
TEST_F(EndOfItem, ArchiveAndDeleteListsItemsBackedUpAndRefusesFailedOnes) {
  file->mPrivate->mObjectStoreMigration = true;
  ASSERT_FALSE(file->OpenFilesToDeleteAfterBackupFile(dir.path()).IsError());
  // The newline in the name would split a raw list entry in two; one line that decodes to the same
  // path shows that it was encoded.
  const std::string path = dir.file("to delete\n");
  writePattern(path, 10);
  ASSERT_EQ(0, openItem(path));
  ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
  EXPECT_EQ(0, file->SendEndOfFileMessage(1));
  // The same item is ended again as failed: the result is 2, and the line count below stays at the
  // one entry from the successful end.
  EXPECT_EQ(2, file->SendEndOfFileMessage(0));

  FILE* list = file->mPrivate->mDeleteListFile;
  const std::string text = contents(list);
  ASSERT_EQ(1u, qxtest::lines(text).size());
  std::string decoded;
  // Starts as the opposite of the expected answer, so the false checked below has to come from the
  // decoder.
  bool folder = true;
  ASSERT_TRUE(decodeDeleteListLine(qxtest::lines(text)[0], decoded, folder));
  EXPECT_EQ(path, decoded);
  EXPECT_FALSE(folder);
}

// An item whose path is too long for its header is listed for deletion by
// its collect path; then the name kept for it goes with the item, so what
// comes next is never named by it.
TEST_F(EndOfItem, LongPathItemIsListedByItsPathWhichThenIsNotKept) {
  file->mPrivate->mObjectStoreMigration = true;
  file->mSupportLongPath = true;
  ASSERT_FALSE(file->OpenFilesToDeleteAfterBackupFile(dir.path()).IsError());
  std::string folder = dir.path();
  // Five names of 200 characters with their slashes add 1005 characters, and "/long" 5 more, while
  // each name stays within the usual limit of 255.
  for (int i = 0; i < 5; ++i) {
    folder += "/" + std::string(200, static_cast<char>('a' + i));
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  }
  const std::string path = folder + "/long";
  writePattern(path, 10);
  ASSERT_EQ(0, openItem(path));
  ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
  // Makes sure the header really could not hold the path; otherwise the test would pass without
  // the long-path case ever being reached.
  ASSERT_NE(path, std::string(file->getFileHeader().h_filename));
  ASSERT_EQ(path, file->GetActualPath());
  EXPECT_EQ(0, file->SendEndOfFileMessage(1));
  EXPECT_EQ("", file->GetActualPath());

  const std::string text = contents(file->mPrivate->mDeleteListFile);
  ASSERT_EQ(1u, qxtest::lines(text).size());
  std::string decoded;
  bool isFolder = true;
  ASSERT_TRUE(decodeDeleteListLine(qxtest::lines(text)[0], decoded, isFolder));
  EXPECT_EQ(path, decoded);
}

TEST_F(EndOfItem, EarlyStubItemIsListedAsCandidateOrReportedSkipped) {
  FILE* candidates = std::tmpfile();
  StoreResults store(2, kJobId);
  FILE* results = std::tmpfile();
  fResults = results;
  file->mStoreResults = &store;
  file->SetTurboMode(true);
  file->SetEarlyStubBackup(true);
  file->SetStubCandidateCollect(dir.file("candidates"), candidates);
  const std::string path = dir.file("f");
  writePattern(path, 10);
  for (int ok : {1, 0}) {
    ASSERT_EQ(0, openItem(path));
    ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
    // The raw newline has to come out as %0A while the existing %20 stays as it is, not escaped
    // twice. The line is set in both passes, so it is the failed result that keeps the second one
    // off the list.
    file->mStubCandidateLine = "/d/f%20\nx";
    // Set again in each pass because ending the item clears it, as the check after the call shows.
    file->GetFileReaderContext()->SetEarlyStubBackup(true);
    ASSERT_EQ(0, file->SendEndOfFileMessage(ok));
    EXPECT_FALSE(file->GetFileReaderContext()->IsEarlyStubBackup());
  }
  EXPECT_EQ("/d/f%20%0Ax\n", contents(candidates));
  EXPECT_EQ(path + " Stubbing: stubbing skipped.\n", contents(results));
  // Cleared before the stream is closed, so that nothing can report through a closed file.
  fResults = nullptr;
  std::fclose(results);
  std::fclose(candidates);
}
