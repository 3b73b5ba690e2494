// Sending an item's index metadata: in-band as one 0x9F buffer, or as index
// records over a connection, and what each failure leaves behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CFileReader.h"
#include "CFileReaderContext.h"
#include "MerrowBase.h"
#include "index_fixture.h"
#include "mappers/SnapFSContentMapper.h"
#include "plfsBackupArgs.h"
#include "qx/index.h"
#include "qx/jobmgr.h"

using indextest::IndexFixture;
using indextest::Pairs;
using indextest::pairsOf;

namespace {

const uint32_t kObject = 0x2057F131, kComponent = 0x60512130, kChangeTime = 0x4F5C5DC0, kRealPath = 0x5EB743E8;

// A plain file of a version-2 index job whose meta list has three entries:
// object GUID, component GUID and change time.
struct SendFixture : IndexFixture {
  // The knobs reach the base constructor and so are in force before the archive file is opened.
  // The name can be chosen because one test needs characters that have to be escaped.
  explicit SendFixture(const std::string& knobs = "", const std::string& name = "f") : IndexFixture(knobs) {
    indextest::writeFile(dir.file(name), "data");
    openItem(dir.file(name));
    // Parent and version GUID stay empty. That works only with their requirements turned off
    // below, as a required version GUID that is empty ends the process with status 5.
    giveGUIDs("O", "", "", "C");
    MerrowFilePrivate& item = *file.mPrivate;
    item.mParentGUIDRequired = item.mVersionGUIDRequired = item.mTroubleshootGUIDRequired = false;
    expected = {{kObject, "O"}, {kComponent, "C"},
                {kChangeTime, std::to_string(static_cast<long long>(file._statResults.st_ctime))}};
  }
  qxtest::TempDir dir;
  Pairs expected;
};

// The records of index/records of one type.
std::vector<qxtest::IndexRecord> indexRecords(uint32_t type) {
  std::vector<qxtest::IndexRecord> all, out;
  // Reads the records of the current root, so a test must call this while its fixture is alive.
  // The order is kept, which lets tests take the first match as the first record sent.
  qxtest::readIndexRecords(all);
  for (const qxtest::IndexRecord& record : all)
    if (record.type == type) out.push_back(record);
  return out;
}

// Makes the results file of this process a temporary file for the test's
// lifetime and reads back what was written to it.
struct ResultsFile {
  // fResults is global to the process. The old stream is saved and put back by the destructor, so
  // a test must keep this object alive for as long as it expects results lines.
  ResultsFile() : saved(fResults) { fResults = std::tmpfile(); }
  ~ResultsFile() {
    std::fclose(fResults);
    fResults = saved;
  }
  std::string text() const { return readAll(fResults); }
  static std::string readAll(FILE* file) {
    // Flushing and rewinding are needed between writing and reading on the same stream; without
    // the rewind, reading would start at the end and find nothing. Reading leaves the position at
    // the end again, so later writes append.
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char chunk[512];
    // The count returned by fread decides how much of the chunk is valid: 600 bytes arrive as 512,
    // then 88, then 0, which ends the loop.
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) out.append(chunk, n);
    return out;
  }
  FILE* saved;
};

}  // namespace

// Checks the continuation mark in a list of three entries, which gives 1, 1, 0, and in a list of
// one, where the first entry is also the last and gives 0.
TEST(IndexMetaSend, InBandListIsOneBufferWithEveryEntryButTheLastMarkedMore) {
  {
    SendFixture fixture;
    EXPECT_EQ(0, fixture.file.PrepareAndSendMetaData(nullptr, nullptr));
    std::vector<std::vector<qxtest::MetaEntry>> buffers = fixture.metadataBuffers();
    ASSERT_EQ(1u, buffers.size());
    EXPECT_EQ(fixture.expected, pairsOf(buffers[0]));
    std::vector<uint32_t> more;
    for (const qxtest::MetaEntry& entry : buffers[0]) more.push_back(entry.more);
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 0}), more);
  }
  {
    SendFixture fixture;
    fixture.file.SetIndexV2Enabled(false);
    fixture.file.SetCacheDBBackup(true);
    // A path below the cache-database root gives the real path alone. The root itself would add
    // the marker entry in front of it, and the list would no longer have a single entry.
    fixture.file.mPrivate->mCacheDBLogicalPath = "/%CACHEDB%/x";
    EXPECT_EQ(0, fixture.file.PrepareAndSendMetaData(nullptr, nullptr));
    std::vector<std::vector<qxtest::MetaEntry>> buffers = fixture.metadataBuffers();
    ASSERT_EQ(1u, buffers.size());
    ASSERT_EQ(1u, buffers[0].size());
    EXPECT_EQ(kRealPath, buffers[0][0].id);
    EXPECT_EQ(0u, buffers[0][0].more);
  }
}

// An empty result is success, not failure: the answer is 0 and no buffer may reach the archive
// file, not even an empty one.
TEST(IndexMetaSend, NothingToSendAnswersZeroAndSendsNothing) {
  struct Case {
    const char* name;
    bool indexV2;
    bool sendAccessList;
  } cases[] = {
      {"empty meta list", false, false},
      {"hard-link reference file in turbo mode, before its access list", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendFixture fixture;
    fixture.file.SetIndexV2Enabled(c.indexV2);
    // With this on, an access list would normally be due. The empty archive file shows that the
    // hard-link reference case returns before getting that far.
    fixture.file.mPrivate->mSendEndUserAccessInfo = c.sendAccessList;
    if (c.sendAccessList) {
      fixture.file.SetTurboMode(true);
      fixture.file.enableHardLinks();
    }
    EXPECT_EQ(0, fixture.file.PrepareAndSendMetaData(nullptr, nullptr));
    EXPECT_TRUE(fixture.buffers().empty());
  }
  // The same reference file with the version-2 index is sent as usual.
  SendFixture fixture;
  // Turbo mode and hard links are the same as above. SendFixture leaves the version-2 index on,
  // and that alone makes the difference between no buffer and one.
  fixture.file.SetTurboMode(true);
  fixture.file.enableHardLinks();
  EXPECT_EQ(0, fixture.file.PrepareAndSendMetaData(nullptr, nullptr));
  EXPECT_EQ(1u, fixture.metadataBuffers().size());
}

// A stub is judged by the reader context's turbo mode, which item opening
// turns off for a stub of another application while the object's own flag
// stays on: such a stub is sent without the stub GUID and the application
// GUID it carries.
TEST(IndexMetaSend, StubEntriesFollowTheReaderContextsTurboMode) {
  const uint32_t kStubGUID = 0xE0D098D3, kOrigAppGUID = 0x1FCBCC13;
  struct Case {
    const char* name;
    bool objectTurbo, contextTurbo;
    Pairs expected;
  } cases[] = {
      {"both in turbo mode", true, true, {{kStubGUID, "G1"}, {kOrigAppGUID, "other-app"}}},
      {"context turned off by item opening", true, false, {}},
      {"context in turbo mode, object not", false, true, {{kStubGUID, "G1"}, {kOrigAppGUID, "other-app"}}},
      {"neither", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture fixture;
    qxtest::TempDir dir;
    const std::string path = dir.file("stub");
    indextest::writeFile(path, "data");
    fixture.root.write("mounts", "/dev/sda1 / ext4 rw 0 0\n");
    // The guid and appguid values of this line come back as the two entries expected below. The
    // version-2 index is not turned on here, so no GUID block or change time joins them.
    fixture.root.write("migrated", path + "\tguid=G1;appid=7;appguid=other-app\n");
    fixture.openItem(path);
    boost::shared_ptr<CFileReaderContext> context = fixture.file.GetFileReaderContext();
    // Turbo mode is on while the stub is recognised, and the case's own value is set only
    // afterwards. Each case thus starts from the same recognised stub and differs just in the
    // flags seen when sending.
    context->SetTurboMode(true);
    context->InitHSM();
    ASSERT_EQ(0, fixture.file.mFileReader->initialize(path.c_str(), &fixture.file._statResults, false, false));
    ASSERT_TRUE(fixture.file.mFileReader->isStub());
    context->SetTurboMode(c.contextTurbo);
    fixture.file.SetTurboMode(c.objectTurbo);

    EXPECT_EQ(0, fixture.file.PrepareAndSendMetaData(nullptr, nullptr));
    std::vector<std::vector<qxtest::MetaEntry>> buffers = fixture.metadataBuffers();
    Pairs sent;
    // The entries are joined over the buffers because a case that expects nothing has no buffer to
    // index. The limit of one buffer is checked separately afterwards.
    for (const std::vector<qxtest::MetaEntry>& buffer : buffers) {
      const Pairs entries = pairsOf(buffer);
      sent.insert(sent.end(), entries.begin(), entries.end());
    }
    EXPECT_EQ(c.expected, sent);
    EXPECT_LE(buffers.size(), 1u);
  }
}

TEST(IndexMetaSend, InBandFailuresSayWhetherTheItemOrThePhaseFailsAndGiveTheBufferBack) {
  struct Case {
    const char* name;
    const char* knobs;
    // 1 fails the item alone, 2 fails the phase. A list that cannot be put into its buffer
    // concerns this item; a refused buffer or a refused write concerns the archive file and gives
    // 2.
    int result;
    const char* text;
    // False for a refused allocation: the text is then returned by getFailureReason, but
    // mFailureText stays empty.
    bool failureReasonSet;
  } cases[] = {
      {"no buffer", "archive.alloc = refuse\n", 2, "Backup: AllocateDataBuffer failed for meta-data. ", false},
      {"fill fails", "IndexMetaDataHelper::fillBuffer.nth = 1\n", 1, "Backup: Unable to fill Indexing buffer. ", true},
      {"grant smaller than the list", "archive.grant = 8\n", 1, "Backup: Unable to fill Indexing buffer. ", true},
      {"write fails", "archive.write = refuse\n", 2, "Backup: Error during SendBuffer. ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The knobs apply from the start, yet the fixture must still be able to open its archive file,
    // so they may only break allocating, filling, granting or writing.
    SendFixture fixture(c.knobs);
    ResultsFile results;
    StoreResults store(1, 5);
    fixture.file.mStoreResults = &store;
    FILE* failures = std::tmpfile();
    errno = 0;

    EXPECT_EQ(c.result, fixture.file.PrepareAndSendMetaData(failures, nullptr));
    EXPECT_STREQ(c.text, fixture.file.getFailureReason());
    EXPECT_EQ(c.failureReasonSet ? c.text : "", fixture.file.mFailureText);
    // The failure text already ends in a space, so the results line has that space before its line
    // feed.
    EXPECT_EQ(fixture.file.printName() + " " + c.text + "\n", results.text());
    const std::string line = ResultsFile::readAll(failures);
    // Only the start of the line is fixed here: the item's header name and a colon.
    EXPECT_EQ(0u, line.find(fixture.file.fileHeader.h_filename + std::string(":"))) << line;
    EXPECT_TRUE(fixture.file.getFailuresFlag());
    std::fclose(failures);
    EXPECT_TRUE(fixture.buffers().empty());

    // Nothing is left outstanding: the next item's metadata goes out.
    fixture.root.setKnobs("");
    // Uses the same file and archive objects as the failed call. A buffer still held from that
    // call would show up here or in the violation check, and the count of one also proves that the
    // failed attempt wrote nothing later.
    EXPECT_EQ(0, fixture.file.PrepareAndSendMetaData(nullptr, nullptr));
    EXPECT_EQ(1u, fixture.metadataBuffers().size());
    qxtest::expectNoViolations(fixture.root);
  }
}

TEST(IndexMetaSend, IndexRecordsOnePerEntryStopAtTheFirstRefusal) {
  {
    SendFixture fixture;
    IndexingConnection connection;
    ASSERT_EQ(0, connection.initialize(2, 3, 29, 1, "5:0:0:0", "client", "", 0));
    EXPECT_EQ(0, fixture.file.PrepareAndSendMetaData(nullptr, &connection));
    // With a connection the entries go out as index records and the archive file stays untouched;
    // the two ways are alternatives.
    EXPECT_TRUE(fixture.buffers().empty());
    std::vector<qxtest::IndexRecord> records = indexRecords(qx::QX_IDX_METADATA);
    Pairs sent;
    for (const qxtest::IndexRecord& record : records) {
      EXPECT_EQ(INDEX_METADATA_MAGIC, record.meta.magic);
      EXPECT_EQ(1u, record.meta.version);
      // The length counts exactly the bytes of the value, with no terminating null added.
      EXPECT_EQ(record.metaValue.size(), record.meta.length);
      sent.emplace_back(record.meta.metaType, record.metaValue);
    }
    EXPECT_EQ(fixture.expected, sent);
  }
  {
    // The object GUID is the first record and gets through, the component GUID is refused, and the
    // change time is not tried. That leaves one record, which is not taken back.
    SendFixture fixture("IndexingConnection::sendMetaDataInfo.nth = 2\n");
    IndexingConnection connection;
    ASSERT_EQ(0, connection.initialize(2, 3, 29, 1, "5:0:0:0", "client", "", 0));
    FILE* failures = std::tmpfile();
    EXPECT_EQ(2, fixture.file.PrepareAndSendMetaData(failures, &connection));
    EXPECT_EQ(1u, indexRecords(qx::QX_IDX_METADATA).size());
    EXPECT_EQ(0u, std::string(fixture.file.getFailureReason()).find("Backup: "));
    EXPECT_EQ(0u, ResultsFile::readAll(failures).find(fixture.file.fileHeader.h_filename + std::string(":")));
    std::fclose(failures);
  }
}

TEST(IndexMetaSend, AccessListNotSentFailsOnlyTheItem) {
  // The knob fails the first attempt to get the access list, so the metadata itself has no fault
  // in this test.
  SendFixture fixture("QxACL.getACL.nth = 1\n");
  fixture.file.mPrivate->mSendEndUserAccessInfo = true;
  FILE* failures = std::tmpfile();
  EXPECT_EQ(1, fixture.file.PrepareAndSendMetaData(failures, nullptr));
  EXPECT_EQ(fixture.file.printName() + ":5\n", ResultsFile::readAll(failures));
  EXPECT_EQ(1u, fixture.file.mItemCounters[0]);
  // The metadata is missing as well, although nothing is wrong with it: once the access list
  // fails, the item sends nothing.
  EXPECT_TRUE(fixture.buffers().empty());
  std::fclose(failures);
}

// A name holding a line feed stays one results line, escaped as the
// failures file writes it, whether its metadata or its access list failed.
TEST(IndexMetaSend, FailedNameWithALineFeedIsOneEscapedResultsLine) {
  struct Case {
    const char* name;
    const char* knobs;
    bool accessList;
  } cases[] = {
      {"metadata", "archive.alloc = refuse\n", false},
      {"access list", "QxACL.getACL.nth = 1\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name holds a line feed in the middle and a space at the end, which become %0A and %20.
    // An unescaped line feed would split the results line in two.
    SendFixture fixture(c.knobs, "line\nfeed ");
    fixture.file.mPrivate->mSendEndUserAccessInfo = c.accessList;
    ResultsFile results;
    StoreResults store(1, 5);
    fixture.file.mStoreResults = &store;
    FILE* failures = std::tmpfile();
    EXPECT_NE(0, fixture.file.PrepareAndSendMetaData(failures, nullptr));
    const std::string escaped = fixture.dir.file("line%0Afeed%20");
    // The object keeps the raw name. Escaping happens when a line is written, so code that
    // compares or opens paths must not expect the escaped form.
    ASSERT_EQ(fixture.dir.file("line\nfeed "), fixture.file.printName());
    const std::string text = results.text();
    EXPECT_EQ(0u, text.find(escaped + " ")) << text;
    // The first line feed must be the last character, which makes the text exactly one line. For
    // an empty text both sides would be npos and agree, so the check before this one is needed
    // too.
    EXPECT_EQ(text.size() - 1, text.find('\n')) << text;
    EXPECT_EQ(0u, ResultsFile::readAll(failures).find(escaped + ":"));
    std::fclose(failures);
  }
}

namespace {

// A snapshot mapper that knows two volumes: archive file 7 at /mnt/vol and
// archive file 5 at "/".
class OneVolumeMapper : public SnapFSContentMapper {
 public:
  int getArchiveIDByPath(const char* path) override {
    // The mount path is looked up with its trailing slash: "/mnt/vol/" gives 7, while "/mnt/vol"
    // would give -1.
    const std::string name = path;
    return name == "/mnt/vol/" ? 7 : name == "/" ? 5 : -1;
  }
};

}  // namespace

TEST(IndexMetaSend, CatalogPassSendsTheSnapshotMountRecordOfAMountPath) {
  struct Case {
    const char* name;
    const char* item;
    bool snapMapper;
    int result;
    bool mountRecord;
  } cases[] = {
      {"snapshot mapper", "/mnt/vol/", true, 0, true},
      {"no snapshot mapper", "/mnt/vol/", false, 2, false},
      // "/" is no mount path, though it is the root's mount point.
      {"the root", "/", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendFixture fixture;
    // Changes the names only. The item keeps the stat data of the real temporary file, so the
    // mount path need not exist on the host.
    fixture.nameItem(c.item);
    fixture.file.setCatalogBackup(true);
    // The mount list holds "/mnt/vol" without a trailing slash, while the item is named
    // "/mnt/vol/"; the two must still be recognised as the same place.
    for (const char* point : {"/", "/mnt/vol"}) {
      mntfs_ent mount = {};
      std::strcpy(mount.mnt_dir, point);
      fixture.file.mPrivate->mMountList.push_back(mount);
    }
    // The mapper gives archive file 7 for this mount, so the record lists the keys whose value is
    // 7, which are 1 and 3. Key 2 belongs to 9 and is left out.
    fixture.file.setCollectFileMap({{1, 7}, {2, 9}, {3, 7}});
    fixture.file.setTotalBackupSize(1234);
    OneVolumeMapper mapper;
    ContentMapper plain;
    fixture.file.mContentMapper = c.snapMapper ? static_cast<ContentMapper*>(&mapper) : &plain;
    IndexingConnection connection;
    ASSERT_EQ(0, connection.initialize(2, 3, 29, 1, "5:0:0:0", "client", "", 0));

    EXPECT_EQ(c.result, fixture.file.PrepareAndSendMetaData(nullptr, &connection));
    // The three metadata records are there in every case, including the one that fails with 2. The
    // missing mapper therefore does not hold back the item's own metadata.
    EXPECT_EQ(3u, indexRecords(qx::QX_IDX_METADATA).size());
    std::vector<qxtest::IndexRecord> messages = indexRecords(qx::QX_IDX_METADATA_MESSAGE);
    ASSERT_EQ(c.mountRecord ? 1u : 0u, messages.size());
    if (c.mountRecord) {
      qxtest::KitMessage message;
      ASSERT_TRUE(qxtest::parseMessageXml(messages[0].xml1, message));
      const qxtest::KitMessage* record = message.sub(34);
      ASSERT_NE(nullptr, record);
      EXPECT_EQ(7, record->number(1));
      EXPECT_EQ((std::vector<std::string>{"1", "3"}), record->field(2)->texts);
      EXPECT_EQ(1234, record->number(3));
      EXPECT_EQ("/mnt/vol/", record->text(4));
    } else if (!c.snapMapper) {
      EXPECT_STREQ("Backup: mapper object is not available.", fixture.file.getFailureReason());
    }
    // The mappers are locals of the loop and are destroyed before the fixture, so the file object
    // must not keep pointing at them.
    fixture.file.mContentMapper = nullptr;
  }
}

TEST(IndexMetaSend, RelationshipRecordsFollowOverTheirOwnConnectionOnce) {
  struct Case {
    const char* name;
    const char* knobs;
    int result;
    size_t sent;
  } cases[] = {
      {"both sent", "", 0, 2},
      {"second refused", "IndexingConnection::sendFileInfoV2.nth = 2\n", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendFixture fixture(c.knobs);
    plfsBackupArgs args;
    // Fields that are not set below have to read as zero or as empty strings.
    std::memset(&args, 0, sizeof(args));
    args.hiveMarkId = 2;
    args.appId = 3;
    args.backupType = 1;
    args.jobId = 5;
    std::strcpy(args.clientHostName, "client");
    // No connection is passed to the call, so the one for the relationship records is set up from
    // these arguments. Job 5, for example, appears in its token as "5:0:0:0".
    fixture.file.SetBkpArgsPtr(&args);
    MerrowFilePrivate& item = *fixture.file.mPrivate;
    // The item holds the vector through a plain pointer, and null means that there are no records
    // to send. A successful send sets it back to null; after a refusal it stays.
    item.mRelationshipMetadata = new std::vector<boost::shared_ptr<IdxMetadata::SalesforceRelationshipMetadata>>();
    for (const char* guid : {"R1", "R2"}) {
      boost::shared_ptr<IdxMetadata::SalesforceRelationshipMetadata> record(new IdxMetadata::SalesforceRelationshipMetadata());
      record->setstring(1, 1, guid);
      record->setstring(2, 5, std::string("text of ") + guid);
      item.mRelationshipMetadata->push_back(record);
    }

    EXPECT_EQ(c.result, fixture.file.PrepareAndSendMetaData(nullptr, nullptr));
    // The item's own metadata still goes in-band to the archive file, even when a relationship
    // record is refused afterwards.
    EXPECT_EQ(1u, fixture.metadataBuffers().size());
    std::vector<qxtest::IndexRecord> init = indexRecords(qx::QX_IDX_INITIALIZE);
    ASSERT_EQ(1u, init.size());
    // The connection uses application type 134, not the type 29 that the fixture gives the file
    // object.
    EXPECT_EQ("134", init[0].value("appType"));
    EXPECT_EQ("5:0:0:0", init[0].value("jobToken"));
    EXPECT_EQ(1u, indexRecords(qx::QX_IDX_AFILE_INFO).size());
    std::vector<qxtest::IndexRecord> sent = indexRecords(qx::QX_IDX_FILE_INFO_V2);
    ASSERT_EQ(c.sent, sent.size());

    std::string rootGUID;
    // The records are filed under the GUID of "/", worked out here with the same function and
    // arguments the tree test uses for its component GUID.
    GetObjectGuid("/", 0, '/', rootGUID);
    qxtest::KitMessage dbInfo, command;
    ASSERT_TRUE(qxtest::parseMessageXml(sent[0].xml1, dbInfo));
    ASSERT_TRUE(qxtest::parseMessageXml(sent[0].xml2, command));
    EXPECT_EQ(rootGUID, dbInfo.text(3));
    EXPECT_EQ("TBLVIEW", dbInfo.text(2));
    const qxtest::KitMessage* metadata = command.sub(2) ? command.sub(2)->sub(3) : nullptr;
    ASSERT_NE(nullptr, metadata);
    // R1 is the first record and is sent before the refusal of the second, so these checks hold in
    // both cases.
    EXPECT_EQ("R1", metadata->sub(41)->text(1));
    EXPECT_EQ("text of R1", metadata->sub(41)->text(2));
    EXPECT_EQ("TBLVIEW", metadata->sub(1)->sub(12)->text(2));

    // Records are sent once: a successful send drops them.
    EXPECT_EQ(c.result == 0, item.mRelationshipMetadata == nullptr);
    // The closing record is expected only after all relationship records went out. A refused one
    // leaves the connection's records without it.
    EXPECT_EQ(c.result == 0 ? 1u : 0u, indexRecords(qx::QX_IDX_BACKUP_DONE).size());
  }
}

TEST(IndexMetaSend, ItemsOfASmallTreeCarryTheirMetadataThenTheirProperties) {
  qxtest::TempDir dir;
  // The whole tree is made before the first item is opened. Adding an entry later would change the
  // directory's own change time and break the comparison.
  indextest::writeFile(dir.file("file"), "data");
  ASSERT_EQ(0, mkdir(dir.file("dir").c_str(), 0700));
  ASSERT_EQ(0, symlink("file", dir.file("link").c_str()));
  const std::vector<std::string> items = {dir.path(), dir.file("file"), dir.file("dir"), dir.file("link")};

  IndexFixture fixture;
  mntfs_ent* root = new mntfs_ent();
  std::strcpy(root->mnt_dir, "/");
  // "/" is the one mount entered here, and it is also the text expected in field 12 of every
  // item's properties.
  fixture.file.mMountDetails[1] = root;
  std::string component;
  GetObjectGuid("/", 0, '/', component);
  std::vector<Pairs> expected;
  // One file object serves all four items, as in a running backup, so anything left over from the
  // item before would show up in the buffers of the next.
  for (const std::string& path : items) {
    fixture.openItem(path);
    std::string object, parent;
    GetObjectGuid(path, 0, '/', object);
    // The parent is the path up to its last slash: for "file" that is the temporary directory, and
    // for the temporary directory itself the directory that holds it.
    GetObjectGuid(path.substr(0, path.rfind('/')), 0, '/', parent);
    fixture.giveGUIDs(object, parent, "version of " + path, component);
    fixture.file.mPrivate->mTroubleshootGUIDRequired = false;
    ASSERT_EQ(0, fixture.file.PrepareAndSendMetaData(nullptr, nullptr));
    ASSERT_TRUE(fixture.file.SendFLAProps());
    // Recorded inside the loop, because the next openItem overwrites the stat data the change time
    // comes from.
    expected.push_back({{kObject, object}, {0x26BC1A27, parent}, {0x85ED33A1, "version of " + path},
                        {kComponent, component},
                        {kChangeTime, std::to_string(static_cast<long long>(fixture.file._statResults.st_ctime))}});
  }

  std::vector<std::vector<qxtest::MetaEntry>> buffers = fixture.metadataBuffers();
  // Two buffers per item, so four items give eight: item i has its metadata at 2 * i and its
  // properties at 2 * i + 1.
  ASSERT_EQ(2 * items.size(), buffers.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i]);
    EXPECT_EQ(expected[i], pairsOf(buffers[2 * i]));
    ASSERT_EQ(1u, buffers[2 * i + 1].size());
    qxtest::KitMessage properties;
    ASSERT_TRUE(qxtest::parseMessageXml(buffers[2 * i + 1][0].value, properties));
    struct stat st;
    // lstat and not stat, as in openItem: for "link" the properties describe the link itself, and
    // following it would give the mode of the file.
    ASSERT_EQ(0, lstat(items[i].c_str(), &st));
    const qxtest::KitMessage* fs = properties.sub(10) ? properties.sub(10)->sub(1) : nullptr;
    ASSERT_NE(nullptr, fs);
    EXPECT_EQ(static_cast<long long>(st.st_mode), fs->number(9));
    EXPECT_EQ(static_cast<long long>(st.st_size), fs->number(10));
    EXPECT_EQ(static_cast<long long>(st.st_uid), fs->number(7));
    EXPECT_EQ(static_cast<long long>(st.st_ctime), fs->number(6));
    EXPECT_EQ("/", fs->text(12));
  }
  qxtest::expectNoViolations(fixture.root);
}
