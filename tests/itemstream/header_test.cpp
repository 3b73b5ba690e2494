// The item's file header as it is filled and sent, the once-per-process
// hard-link dedupe command, the item signature, and the optional headers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "HardLinkManager.h"
#include "archive_reader.h"
#include "qx/hardlinks.h"
#include "qx/subclient.h"
#include "qx/frame.h"
#include "qx/installation.h"
#include "stream_fixture.h"

using namespace streamtest;

class Header : public StreamTest {
 protected:
  std::string regularFile(const std::string& name, size_t size = 100) {
    const std::string path = dir.file(name);
    writePattern(path, size);
    return path;
  }
  // Control records of one kind in the archive file, as key/value maps.
  std::vector<std::map<std::string, std::string>> controls(uint32_t code) const {
    // The archive file is read afresh on each call and the records keep their order in it, so
    // back() is the newest of its kind.
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& record : qxtest::readArchiveFile(archiveId))
      if (record.isControl(code)) out.push_back(record.control);
    return out;
  }
};

// Type 106 records a backslash as separator and lacks the low bit of the name flags (0x2 against
// 0x3). Type 0 gets the same values as type 29.
TEST_F(Header, SeparatorAndNameFlagsFollowTheApplicationType) {
  struct Case {
    unsigned long appType;
    uint32_t separator;
    uint32_t flags;
  } cases[] = {{106, '\\', 0x2}, {29, '/', 0x3}, {0, '/', 0x3}};
  const std::string path = regularFile("f");
  for (const Case& c : cases) {
    file->m_appType = c.appType;
    ASSERT_EQ(0, openItem(path));
    ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
    const KXFileHeader& h = file->getFileHeader();
    EXPECT_EQ(c.separator, h.h_separator) << c.appType;
    EXPECT_EQ(c.flags, h.h_flags) << c.appType;
    EXPECT_EQ(3u, h.h_version);
    EXPECT_EQ(0x50C0u, h.h_magic);
    EXPECT_EQ(25u, h.h_os_id);
  }
}

TEST_F(Header, StatDataSizesAndAllocationFlagAreCopied) {
  const std::string path = regularFile("f", 100);
  ASSERT_EQ(0, openItem(path));
  // The copy is taken before the header is filled, so the checks compare against the stat data
  // that went in, whatever the fill does to the member.
  const struct stat st = file->_statResults;
  ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
  const KXFileHeader& h = file->getFileHeader();
  // The recorded length counts the terminating NUL.
  EXPECT_EQ(path.size() + 1, h.h_namelen);
  EXPECT_EQ(100u, h.h_filesize);
  EXPECT_EQ(static_cast<uint64_t>(st.st_mode), h.h_mode);
  EXPECT_EQ(static_cast<uint64_t>(st.st_mtime), h.h_mtime);
  EXPECT_EQ(static_cast<uint32_t>(st.st_ino), h.h_ino_low);
  // The inode number is split into two 32-bit halves. Widening to 64 bits before the shift keeps
  // the shift by 32 defined even where ino_t is 32 bits wide.
  EXPECT_EQ(static_cast<uint32_t>(static_cast<uint64_t>(st.st_ino) >> 32), h.h_ino_high);
  // The top bit stands for allocated blocks: it is gone in the second half of the test, where
  // st_blocks is 0, while the other bit remains.
  EXPECT_EQ(0x8000000000000000ULL | 0x100000000000000ULL, h.h_platform_flags);
  EXPECT_EQ(1, file->fTypeRegular);
  EXPECT_EQ(100u, file->mByteCount);

  // The same file seen with no blocks allocated is sparse.
  ASSERT_EQ(0, openItem(path));
  // This is changed between opening and filling, so that the fill sees a 100-byte file that owns
  // no blocks.
  file->_statResults.st_blocks = 0;
  ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
  EXPECT_EQ(0x100000000000000ULL, file->getFileHeader().h_platform_flags);
}

TEST_F(Header, JobResultsFileIsRenamedForItsJobAndNotCounted) {
  const std::string path = regularFile("results.txt");
  file->SetBackupSCFilesFlag(true);
  file->SetjobID(42);
  ASSERT_EQ(0, openItem(path));
  ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
  const KXFileHeader& h = file->getFileHeader();
  EXPECT_EQ(path + "_42", h.h_filename);
  // The suffix "_42" adds three characters and the terminating NUL a fourth.
  EXPECT_EQ(path.size() + 4, h.h_namelen);
  EXPECT_EQ(0x200u, h.h_portable_flags & 0x200u);
  // The comparison is exact: the two bits of an allocated regular file stay, and 0x10000000000 is
  // added for the job-results file.
  EXPECT_EQ(0x10000000000ULL | 0x100000000000000ULL | 0x8000000000000000ULL, h.h_platform_flags);
}

TEST_F(Header, ItemsThatAreNotSentAnswerMinusOne) {
  // The first line of a Documentum collect file names the storage area.
  const std::string path = regularFile("f");
  ASSERT_EQ(0, openItem(path));
  file->m_appType = 128;
  // Offset 0 is what makes this item the first line of its collect file.
  file->fileHeader.h_offset = 0;
  EXPECT_EQ(-1, file->PopulateHeader(nullptr, nullptr));
  // A filled header has version 3, so 0 shows that the refused item left no filled header behind.
  EXPECT_EQ(0u, file->getFileHeader().h_version);

  // An application type that is not supported.
  ASSERT_EQ(0, openItem(path));
  file->m_appType = 126;
  EXPECT_EQ(-1, file->PopulateHeader(nullptr, nullptr));
}

// Names that grow (job suffix, storage-area prefix) beyond the header's
// name field fail the item instead of being cut into another name.
TEST_F(Header, NameThatCannotFitFailsTheItemWithALine) {
  const std::string path = regularFile("r");
  struct Case {
    const char* what;
    unsigned long appType;
    bool jobResults;
  } cases[] = {{"job suffix", 29, true}, {"storage area", 128, false}, {"data prefix", 125, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new object, or the failure code and names of the case before could satisfy
    // its checks.
    remakeFile();
    file->m_appType = c.appType;
    file->SetBackupSCFilesFlag(c.jobResults);
    file->SetjobID(123456789);
    file->SetDocumentumSAName("storage");
    FILE* failures = std::tmpfile();
    ASSERT_EQ(0, openItem(path));
    // The slash and 1024 letters make 1025 characters, which fit the field together with the NUL.
    // Growth is what breaks it: the suffix "_123456789" adds ten characters and the prefix "/data"
    // adds five.
    const std::string longName = "/" + std::string(1024, 'n');
    // The long name is put in after the real file was opened. No such file exists on disk, so the
    // failure comes from the name's length and not from a missing path.
    std::strcpy(file->fileHeader.h_filename, longName.c_str());
    file->mActualPath = longName;
    EXPECT_EQ(-1, file->PopulateHeader(nullptr, failures));
    // The header must still hold the whole original name, neither cut nor partly extended.
    EXPECT_EQ(longName, file->getFileHeader().h_filename);
    EXPECT_EQ(ENAMETOOLONG, static_cast<int>(file->mFailureCode));
    // The list line is compared for the two prefix cases. It carries the name before any prefix,
    // then a colon and the error number.
    if (!c.jobResults) {
      std::rewind(failures);
      char line[2048] = {0};
      ASSERT_NE(nullptr, std::fgets(line, sizeof line, failures));
      EXPECT_EQ(longName + ":" + std::to_string(ENAMETOOLONG) + "\n", line);
    }
    std::fclose(failures);
  }
}

TEST_F(Header, UnreadableLinkFailsTheItemAndNamesItEscaped) {
  const std::string link = dir.file("a\nb ");
  ASSERT_EQ(0, ::symlink("/target", link.c_str()));
  ASSERT_EQ(0, openItem(link));
  // The link goes away after its stat data was taken, so the item still counts as a link while
  // reading its target fails with errno 2 (ENOENT).
  ASSERT_EQ(0, ::unlink(link.c_str()));
  FILE* failures = std::tmpfile();
  EXPECT_EQ(-1, file->PopulateHeader(nullptr, failures));
  std::rewind(failures);
  char line[2048] = {0};
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, failures));
  // The newline is written as %0A and the trailing blank as %20, which keeps a failed item on one
  // line of the list and its last character visible.
  EXPECT_EQ(dir.file("a%0Ab%20") + ":2\n", line);
  EXPECT_TRUE(file->getFailuresFlag());
  std::fclose(failures);
}

TEST_F(Header, SentHeaderIsTheNetworkOrderRecord) {
  const std::string path = regularFile("f", 300);
  ASSERT_EQ(0, openItem(path));
  ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
  ASSERT_EQ(0, file->SendHeader(nullptr));
  EXPECT_TRUE(file->m_headerSent);
  const auto sent = buffers();
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(PL_FS_HDR, sent[0].type);
  KXFileHeader expected;
  // The expected bytes are converted from the object's own header after the send. This holds only
  // if that header is still in host order, so sending must convert a copy and not the member
  // itself.
  ConvertKXFileHeaderToNetOrder(&file->getFileHeader(), &expected);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&expected), sizeof expected), sent[0].payload);
}

TEST_F(Header, PipelayerCarriesTheFixedPartAndTheName) {
  const std::string layerFile = dir.file("layer.qxa");
  CPipelayer layer(layerFile);
  MerrowFile onLayer(&layer, nullptr, false);
  const std::string path = dir.file("0123456789");
  writePattern(path, 10);
  // This object is not the fixture's, so its item is prepared by hand. The stat data has to come
  // first, because the reader is initialized with it.
  ASSERT_EQ(0, ::lstat(path.c_str(), &onLayer._statResults));
  onLayer._mapped_name = onLayer._print_name = path;
  // The recorded name differs from the path on disk: the header's name is set separately from the
  // path that is read.
  std::strcpy(onLayer.fileHeader.h_filename, "/abcdefghi");
  ASSERT_EQ(0, onLayer.mFileReader->initialize(path.c_str(), &onLayer._statResults, false, false));
  ASSERT_EQ(0, onLayer.PopulateHeader(nullptr, nullptr));
  ASSERT_EQ(0, onLayer.SendHeader(nullptr));
  std::vector<qx::QxFrame> frames;
  ASSERT_TRUE(qx::readFrames(layerFile, frames));
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(PL_FS_HDR, frames[0].header.type);
  // 144 bytes is less than the name field alone, which takes 1025 characters in the long-name
  // test. The unused rest of the field is therefore not sent.
  EXPECT_EQ(144u, frames[0].payload.size());
}

// The dedupe command goes once per process, before its first header.
TEST_F(Header, HardLinkDedupeCommandGoesOncePerProcess) {
  const std::string path = regularFile("f");
  // The once-only mark belongs to the process. Setting it in a child leaves the test process's own
  // mark untouched for other tests.
  const qxtest::ChildResult child = qxtest::runInChild([&] {
    MerrowFile sender(archive.get(), nullptr, nullptr, nullptr);
    sender.enableHardLinks();
    for (int i = 0; i < 2; ++i) {
      ::lstat(path.c_str(), &sender._statResults);
      sender._mapped_name = sender._print_name = path;
      // The same sender fills its header twice, so the second round starts from an empty one.
      sender.fileHeader = KXFileHeader();
      std::strcpy(sender.fileHeader.h_filename, path.c_str());
      if (sender.PopulateHeader(nullptr, nullptr) != 0 || sender.SendHeader(nullptr) != 0) return 1;
    }
    // The items never end: their records reach the file at the commit.
    return archive->CommitData() == 0 ? 0 : 2;
  });
  ASSERT_TRUE(child.exited);
  // Status 1 means that filling or sending a header failed, 2 that the commit did.
  ASSERT_EQ(0, child.status);
  const auto sent = buffers();
  // The second item adds a header but no second command.
  ASSERT_EQ((std::vector<uint32_t>{PL_FS_HARDLINK_DEDUPLICATION, PL_FS_HDR, PL_FS_HDR}), typesOf(sent));
  // The explicit length is needed because the literal begins with NUL bytes. The payload is the
  // number 1 as four bytes in network order.
  EXPECT_EQ(std::string("\0\0\0\1", 4), sent[0].payload);
}

TEST_F(Header, SignatureIsSetOnlyForTurboItemsOutsideTheVersionTwoIndex) {
  const std::string path = regularFile("f");
  const std::string folder = dir.file("d");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  struct Case {
    const char* what;
    std::string item;
    bool turbo;
    bool v2;
    bool signature;
  } cases[] = {{"turbo file", path, true, false, true},
               {"plain file", path, false, false, false},
               {"turbo with v2", path, true, true, false},
               {"turbo directory", folder, true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    file->SetTurboMode(c.turbo);
    file->SetIndexV2Enabled(c.v2);
    // The file number 9 here and the offset 5 below become the last two parts of the expected
    // signature, "_9_5".
    file->SetCurrentAFileNumber(9);
    ASSERT_EQ(0, openItem(c.item));
    file->fileHeader.h_offset = 5;
    ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
    ASSERT_EQ(0, file->SendHeader(nullptr));
    // All cases write to the same archive file and its records add up, so the last one is the one
    // that belongs to the current case.
    const auto records = controls(qx::QX_CTL_SIGNATURE);
    ASSERT_FALSE(records.empty());
    const auto& last = records.back();
    if (c.signature) {
      const KXFileHeader& h = file->getFileHeader();
      // The signature joins with underscores the item's path, client name, ctime, mtime, inode
      // number, archive file number and offset. Times are taken from the filled header, the inode
      // from the stat data.
      const std::string expected = c.item + "_" + QXPI_Focus::getFocusClientName(true) + "_" +
                                   std::to_string(h.h_ctime) + "_" + std::to_string(h.h_mtime) + "_" +
                                   std::to_string(file->_statResults.st_ino) + "_9_5";
      EXPECT_EQ(expected, last.at("signature"));
    } else {
      // An item without a signature still sends a record, marked as cleared, so the signature of
      // the item before it does not remain in force.
      EXPECT_EQ("1", last.at("cleared"));
    }
  }
}

TEST_F(Header, OptionalHeaderGoesWithItsPrefixInNetworkOrder) {
  unsigned size = 100;
  char* payload = file->allocOptHeader(7, &size);
  ASSERT_NE(nullptr, payload);
  EXPECT_EQ(100u, size);
  std::memset(payload, 'p', 100);
  ASSERT_TRUE(file->sendOptHeader(100));
  ASSERT_TRUE(file->sendOptHeader4(const_cast<char*>("text")));
  const auto sent = buffers();
  ASSERT_EQ((std::vector<uint32_t>{PL_FS_OPT_HDR, PL_FS_OPT_HDR4}), typesOf(sent));
  // Four big-endian words: a fixed lead word, the 7 given to allocOptHeader, the length 0x64 (100)
  // and zero. The explicit 16 is needed because the literal contains NUL bytes.
  const std::string prefix("\xAB\xCD\x12\x34\0\0\0\x07\0\0\0\x64\0\0\0\0", 16);
  EXPECT_EQ(prefix + std::string(100, 'p'), sent[0].payload);
  // The text goes with its terminating NUL, four characters and one more byte.
  EXPECT_EQ(std::string("text", 5), sent[1].payload);
}

TEST_F(Header, OptionalHeaderRefusesMisuseAndLeavesNoBufferBehind) {
  EXPECT_FALSE(file->sendOptHeader(10));  // nothing begun

  unsigned size = 50;
  ASSERT_NE(nullptr, file->allocOptHeader(3, &size));
  // The limit is the size as allocOptHeader handed it back, so one byte more is the smallest
  // excess. The refused send must also end the begun header, since a new one is allocated below.
  EXPECT_FALSE(file->sendOptHeader(size + 1));  // more than the buffer holds

  // With archive writes refused, both kinds of optional header must report failure although their
  // arguments are valid.
  root.setKnobs("archive.write = refuse\n");
  size = 50;
  ASSERT_NE(nullptr, file->allocOptHeader(3, &size));
  EXPECT_FALSE(file->sendOptHeader(10));
  EXPECT_FALSE(file->sendOptHeader4(const_cast<char*>("x")));
  root.setKnobs("");

  // The pipeline is usable again: every buffer was given back.
  size = 8;
  ASSERT_NE(nullptr, file->allocOptHeader(1, &size));
  EXPECT_TRUE(file->sendOptHeader(8));
  // Just the last header is in the archive: none of the refused sends left a record.
  EXPECT_EQ((std::vector<uint32_t>{PL_FS_OPT_HDR}), typesOf(buffers()));
  expectNoViolations();
}

TEST_F(Header, LongPathIsRecordedUnderAPermissibleAncestorAndAGuid) {
  const std::string path = regularFile("f");
  ASSERT_EQ(0, openItem(path));
  // The parent is 1002 characters long and the full path 1007. The first ancestor, at 501
  // characters, is short enough to be kept.
  const std::string parent = "/" + std::string(500, 'a') + "/" + std::string(500, 'b');
  const std::string longPath = parent + "/file";
  // The long path is set in memory alone; the file on disk keeps its short name.
  file->_mapped_name = longPath;
  file->mActualPath.clear();
  file->m_appType = 29;
  ASSERT_TRUE(file->IsLongPath());
  ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
  const KXFileHeader& h = file->getFileHeader();
  // The GUID is computed from the whole long path without salt, so the test can derive the same
  // value. The second ancestor and the file name survive only through it.
  const std::string expected = "/" + std::string(500, 'a') + "/" + file->mGuidFactory.get_guid_nosalt(longPath);
  EXPECT_EQ(expected, h.h_filename);
  EXPECT_EQ(expected.size() + 1, h.h_namelen);
  EXPECT_EQ(0x20u, h.h_portable_flags & 0x20u);
}

// Hard links: a later member of a group read from a hard-link collect file
// goes under the group's phony name with its data; a multiply-linked item of
// a regular collect file goes without data, its end record naming the phony
// name; a hard-link table that cannot be had fails the phase.
TEST_F(Header, HardLinkMembersAreSentUnderTheGroupsPhonyName) {
  const std::string path = regularFile("member");
  ASSERT_EQ(0, ::link(path.c_str(), dir.file("other").c_str()));
  struct stat st;
  // Stat data is taken after link(), because linking changes the inode's link count and ctime, and
  // the ctime is part of the table's key.
  ASSERT_EQ(0, ::lstat(path.c_str(), &st));
  const std::string phony = HardLinkManager::GeneratePhonyFileNameUsingStat(st);
  subclientFiles files;
  std::strcpy(files.subclientDir, dir.path().c_str());
  {
    // The inner scope ends this table's life before the sender needs the table in the same
    // directory.
    HardLinksTable table;
    ASSERT_EQ(0, table.setDirectory(dir.path(), false, "hardLinks"));
    // With the group already entered, the item opened below is a later member and not the group's
    // first.
    ASSERT_EQ(0, table.insert(st.st_dev, st.st_ino, static_cast<uint32_t>(st.st_ctime), path.c_str(), "guid-1"));
  }
  file->enableHardLinks();

  ASSERT_EQ(0, openItem(path));
  file->_hardLinkColEntry = true;
  ASSERT_EQ(0, file->PopulateHeader(&files, nullptr));
  EXPECT_EQ(phony, file->getFileHeader().h_filename);
  // The mask also covers 0x200, the job-results mark, which must stay clear.
  EXPECT_EQ(0x400u, file->getFileHeader().h_portable_flags & 0x600u);
  EXPECT_EQ(path, file->mHLRealName);
  ASSERT_EQ(0, file->SendHeader(nullptr));
  ASSERT_EQ(0, file->ReadAndSendFileData(nullptr));
  ASSERT_EQ(0, file->SendEndOfFileMessage(1));

  ASSERT_EQ(0, openItem(path));
  file->_hardLinkColEntry = false;
  // The same file now comes from a regular collect file. Its header keeps the real path, and two
  // platform bits mark it as a hard link whose data is not sent.
  file->bHardLinkFeatureEnablePerFile = true;
  ASSERT_EQ(0, file->PopulateHeader(&files, nullptr));
  EXPECT_EQ(path, file->getFileHeader().h_filename);
  EXPECT_EQ(0x6000000000000000ULL, file->getFileHeader().h_platform_flags & 0x6000000000000000ULL);
  ASSERT_EQ(0, file->SendHeader(nullptr));
  // The read still succeeds for such an item but sends nothing: the sequence checked below has no
  // data buffer between the second header and its end record.
  ASSERT_EQ(0, file->ReadAndSendFileData(nullptr));
  ASSERT_EQ(0, file->SendEndOfFileMessage(1));

  std::vector<Buffer> sent;
  for (const Buffer& b : buffers())
    if (b.type != PL_FS_HARDLINK_DEDUPLICATION) sent.push_back(b);  // once per process: maybe sent before
  ASSERT_EQ((std::vector<uint32_t>{PL_FS_HDR, PL_DATA, PL_FS_EOF, PL_FS_HDR, PL_FS_EOF}), typesOf(sent));
  EXPECT_EQ(readFile(path), sent[1].payload);
  EXPECT_EQ(phony + std::string(1, '\0'), sent[4].payload);

  // No table to be had (no job-results directory to hold it).
  HardLinkManager::closeHLTableClass();
  files.subclientDir[0] = '\0';
  ASSERT_EQ(0, openItem(path));
  file->_hardLinkColEntry = true;
  file->bHardLinkFeatureEnablePerFile = true;
  // The answer is 2 and not the -1 of a failed item, so a caller can tell that the phase cannot go
  // on.
  EXPECT_EQ(2, file->PopulateHeader(&files, nullptr));
}

// Names and marks that the job's kind gives an item.
TEST_F(Header, JobKindGivesTheRecordedNameAndMarks) {
  const std::string path = regularFile("f");
  struct Case {
    const char* what;
    std::function<void(MerrowFile&)> setUp;
    std::string name;
    uint64_t platformFlag;
    uint32_t portableFlag;
  } cases[] = {
      {"SILO volume", [](MerrowFile& f) {
         f.SetSILOJobFlag(true);
         f.mCurrSiloPath.volumePath = "/HIVEMARK_1/SILO_2/V_3";
       }, "\\HIVEMARK_1\\SILO_2\\V_3", 0, 0},
      {"file-based restore", [this](MerrowFile& f) {
         root.write("registry.ini", "[Session]\ndFBRDIR = /jr\n");
         f.setFBR(true);
         // The first three directories are dropped for a file-based restore: /mnt/x/y/z/file is
         // recorded as /z/file.
         std::strcpy(f.fileHeader.h_filename, "/mnt/x/y/z/file");
       }, "/z/file", 0, 0},
      {"PostgreSQL data", [](MerrowFile& f) {
         f.m_appType = 125;
         std::strcpy(f.fileHeader.h_filename, "/base/1");
       }, "/data/base/1", 0, 0},
      {"pseudo item", [](MerrowFile& f) {
         f.m_appType = 29;
         f.mPrivate->mPseudoItemStat = true;
       }, path, 0x20000000000000ULL, 0},
      {"ad-hoc item", [](MerrowFile& f) { f.mPrivate->mAdHocItem = true; }, path, 0, 0x1000},
      {"Oracle item", [](MerrowFile& f) { f.m_appType = 22; }, path, 0x200000000000ULL, 0},
      {"SAP item", [](MerrowFile& f) { f.m_appType = 61; }, path, 0x400000000000ULL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remakeFile();
    // The registry is emptied for each case, so the setting written by the file-based restore case
    // does not reach those after it.
    root.write("registry.ini", "");
    ASSERT_EQ(0, openItem(path));
    // The case's changes come after the item was opened, because several of them replace the name
    // or marks that opening gave it.
    c.setUp(*file);
    ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
    const KXFileHeader& h = file->getFileHeader();
    EXPECT_EQ(c.name, h.h_filename);
    // Both sides are masked with the expected bits, so a case listing 0 does not check its flags
    // at all, just its name.
    EXPECT_EQ(c.platformFlag, h.h_platform_flags & c.platformFlag);
    EXPECT_EQ(c.portableFlag, h.h_portable_flags & c.portableFlag);
    // A pseudo item has no data to read: the call succeeds and sends nothing. No header was sent
    // in this test either, so the list of buffers is empty.
    if (c.platformFlag == 0x20000000000000ULL) {
      EXPECT_EQ(0, file->ReadAndSendFileData(nullptr));
      EXPECT_TRUE(buffers().empty());
    }
  }
}
