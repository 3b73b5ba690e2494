/*
 * Checks the records that consist of a header and no file data, by sending them with
 * SendDeletedItemHeader and reading the archive back. The tests follow one call from its inputs
 * (path, kind, application type and optional browse record) to the header fields, the end of file
 * that closes the record, and the result code. They also cover names that are not sent, the
 * shortened form a pipelayer carries, and failures while sending. A last test covers how a failure
 * reason is stored on the file object.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <ctime>
#include <string>
#include <vector>

#include "KXFileHeader.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "archive_reader.h"
#include "item_opening_fixture.h"
#include "pgaccess/browseable_path.h"

using qxtest::ItemOpeningRoot;

namespace {

// Picks the PL_FS_HDR buffers out of the archive records and returns their headers in host byte
// order. The copy is bounded by both sizes because a payload can end with the item's name and so
// be shorter than the whole structure.
std::vector<KXFileHeader> headersIn(const std::vector<qxtest::ArchiveRecord>& records) {
  std::vector<KXFileHeader> out;
  for (const qxtest::ArchiveRecord& record : qxtest::buffersOf(records)) {
    if (record.type != PL_FS_HDR) continue;
    KXFileHeader header;
    std::memcpy(&header, record.payload.data(), std::min(record.payload.size(), sizeof(header)));
    ConvertKXFileHeaderByteOrder(&header, &header);
    out.push_back(header);
  }
  return out;
}

}  // namespace

TEST(HeaderOnlyRecords, KindApplicationAndPlaceDecideModeFlagsAndSeparator) {
  const uint64_t kDeleted = 0x20000000000ULL, kMarked = 0x1000000000ULL, kNotBackslash = 0x20000000000000ULL,
                 kJobResults = 0x8000000000ULL;
  // The rows differ from the first one in few inputs, so a wrong field points to its cause. For
  // example, application type 106 instead of 29 drops kNotBackslash, turns the separator into a
  // backslash and changes the header flags from 0x3 to 0x2.
  struct Case {
    const char* name;
    int kind;
    unsigned long appType;
    int place;  // 0 elsewhere, 1 in the job-results directory, 2 a folder beside it named alike
    bool browse;
    uint64_t mode, flags;
    uint32_t portable, separator, headerFlags;
  } cases[] = {
      {"deleted file", 1, 29, 0, false, 0x8000, kDeleted | kNotBackslash, 0x200, '/', 0x3},
      {"deleted folder", 2, 29, 0, false, 0x4000, kDeleted | kNotBackslash, 0x200, '/', 0x3},
      {"marked item", 5, 29, 0, false, 0, kMarked | kNotBackslash, 0, '/', 0x3},
      {"browse item", 8, 29, 0, true, 0x8000, kNotBackslash, 0, '/', 0x3},
      {"backslash application", 1, 106, 0, false, 0x8000, kDeleted, 0x200, '\\', 0x2},
      {"job-results item", 1, 29, 1, false, 0x8000, kDeleted | kNotBackslash | kJobResults, 0x200, '/', 0x3},
      // Beginning with the directory's text is not lying in it.
      {"item beside the job results", 1, 29, 2, false, 0x8000, kDeleted | kNotBackslash, 0x200, '/', 0x3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemOpeningRoot t;
    initvorlandirs();
    auto file = t.makeFile(true);
    file->SetAppType(c.appType);
    // Indexed by Case::place. The last two share the directory's text as a prefix, but only the
    // one with a slash after it is expected to get kJobResults.
    const std::string places[] = {"/data/item", vorlanJobResultsDirectory() + "/7/x",
                                  vorlanJobResultsDirectory() + "Old/x"};
    const std::string& path = places[c.place];
    browseablePath_t record;
    record.path = "/TblView/db/t";
    record.itemSize = 4096;
    // Taken before the call, so it is a lower bound for the time stamped into a browse item's
    // header.
    const time_t before = time(nullptr);
    ASSERT_EQ(0, file->SendDeletedItemHeader(path, c.kind, nullptr, c.browse ? &record : nullptr));

    const std::vector<KXFileHeader> headers = headersIn(qxtest::readArchiveFile(t.archiveId));
    ASSERT_EQ(1u, headers.size());
    const KXFileHeader& h = headers[0];
    EXPECT_EQ(kKXFileHeaderVersion, h.h_version);
    EXPECT_EQ(kKXFileHeaderMagic, h.h_magic);
    EXPECT_EQ(1u, h.h_nlink);
    // The length counts the terminating null: "/data/item" has 10 characters and gives 11.
    EXPECT_EQ(path.size() + 1, h.h_namelen);
    EXPECT_EQ(path, h.h_filename);
    EXPECT_EQ(c.mode, h.h_mode);
    EXPECT_EQ(0u, h.h_uid);
    EXPECT_EQ(1u, h.h_gid);
    EXPECT_EQ(c.flags, h.h_platform_flags);
    EXPECT_EQ(c.portable, h.h_portable_flags);
    EXPECT_EQ(c.separator, h.h_separator);
    EXPECT_EQ(c.headerFlags, h.h_flags);
    EXPECT_EQ(file->mClientOSId, h.h_os_id);
    // The size comes from the browse record's itemSize; without a record it is 0.
    EXPECT_EQ(c.browse ? 4096u : 0u, h.h_filesize);
    if (c.browse) {
      EXPECT_GE(h.h_ctime, static_cast<uint64_t>(before));
      // The browse record's path becomes the printed name, while h_filename above still holds the
      // path passed in.
      EXPECT_EQ("/TblView/db/t", file->printName());
    }
    EXPECT_EQ(std::vector<int>{1}, file->endsOfFile);
  }
}

// A result of 1 means the root was passed over, and 2 that the name was too long. The limit is
// tested from both sides: a slash and 1024 characters are carried whole, one character more is
// refused. A refused item leaves neither a buffer nor an end of file behind.
TEST(HeaderOnlyRecords, RootAndNamesTooLongToCarryAreNotSent) {
  struct Case {
    std::string path;
    int result;
  } cases[] = {{"/", 1}, {"/" + std::string(1025, 'n'), 2}};
  for (const Case& c : cases) {
    ItemOpeningRoot t;
    auto file = t.makeFile(true);
    EXPECT_EQ(c.result, file->SendDeletedItemHeader(c.path, 1));
    EXPECT_TRUE(qxtest::buffersOf(qxtest::readArchiveFile(t.archiveId)).empty());
    EXPECT_TRUE(file->endsOfFile.empty());
  }
  // The longest name that is carried whole.
  ItemOpeningRoot t;
  auto file = t.makeFile(true);
  const std::string longest = "/" + std::string(1024, 'n');
  EXPECT_EQ(0, file->SendDeletedItemHeader(longest, 1));
  ASSERT_EQ(1u, headersIn(qxtest::readArchiveFile(t.archiveId)).size());
  EXPECT_EQ(longest, headersIn(qxtest::readArchiveFile(t.archiveId))[0].h_filename);
}

TEST(HeaderOnlyRecords, PipelayerCarriesTheHeaderUpToTheEndOfItsName) {
  ItemOpeningRoot t;
  const std::string volume = t.root.file("archive/volume.qxa");
  CPipelayer pipelayer(volume);
  struct PipelayerFile : MerrowFile {
    explicit PipelayerFile(CPipelayer* p) : MerrowFile(p, nullptr, false) {}
    // Reports success without sending anything, so the header is the only buffer expected in the
    // volume.
    int SendEndOfFileMessage(int) override { return 0; }
  } file(&pipelayer);
  ASSERT_EQ(0, file.SendDeletedItemHeader("/a/bc", 1));
  const std::vector<qxtest::ArchiveRecord> buffers = qxtest::buffersOf(qxtest::readArchiveRecords(volume));
  ASSERT_EQ(1u, buffers.size());
  // The 6 is the five characters of "/a/bc" plus the terminating null; the unused rest of the name
  // field is not sent.
  EXPECT_EQ(kKXFileHeaderFixedPart + 6, buffers[0].payload.size());
}

TEST(HeaderOnlyRecords, FailedEndOfFileFailsTheRecord) {
  ItemOpeningRoot t;
  struct RefusingFile : MerrowFile {
    explicit RefusingFile(QXArchive* a) : MerrowFile(a, nullptr) {}
    // The header itself can be written in the first call, so the 2 returned there is this answer
    // handed on by SendDeletedItemHeader.
    int SendEndOfFileMessage(int) override { return 2; }
  } file(&t.archive);
  EXPECT_EQ(2, file.SendDeletedItemHeader("/a", 2));
  t.root.setKnobs("archive.write = refuse\n");
  EXPECT_EQ(2, file.SendDeletedItemHeader("/b", 2));
}

// The second call must leave nothing of the first, neither code 13 nor its text. Of the 3000
// characters given, the first 2047 are kept.
TEST(FailureReason, TextIsCutToTheFieldAndReplacesTheEarlierOne) {
  MerrowFile file;
  file.setFailureReason(13, "first %s", "reason");
  file.setFailureReason(2, "%s", std::string(3000, 'x').c_str());
  EXPECT_EQ(2u, file.mFailureCode);
  EXPECT_EQ(std::string(2047, 'x'), file.mFailureText);
}
