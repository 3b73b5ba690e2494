// The indexing family: the metadata encoder's buffers decode back to their
// entries, the directory-change sender copies what it is handed and fails on
// demand, and index records of concurrent processes stay whole.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "index_reader.h"
#include "kit.h"
#include "qx/durable.h"
#include "qx/idxutil.h"
#include "qx/index.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"

namespace {

// Three text entries go into one buffer back to back and must decode to the same ids, bytes and
// more flags. The empty middle value and the last one, with its two-byte letter and its markup
// signs, show that values are carried byte for byte.
TEST(IndexMetaDataHelper, TextEntriesDecodeBackWithTheirMoreFlags) {
  IndexMetaDataHelper helper;
  const struct {
    unsigned id;
    std::string value;
  } entries[] = {{0x2057F131u, "{guid-1}"}, {0x85ED33A1u, ""}, {0xD67868CFu, "caf\xC3\xA9 & <x>"}};
  unsigned size = 0;
  for (const auto& e : entries) size += helper.getEncodedLength(e.id, e.value.c_str());
  // Each entry costs one header plus the bytes of its value, with no terminator counted: 8 for
  // "{guid-1}", 0 for the empty text and 11 for the last, whose accented letter takes two bytes.
  EXPECT_EQ(size, 3 * sizeof(qx::QxMetaEntryHeader_t) + 8 + 0 + 11);

  std::string buffer(size, '\0');
  unsigned offset = 0;
  // Each fill starts at the offset the one before it left, so the calls must run in order. The
  // last argument is 1 while another entry follows and 0 on the final one.
  for (size_t i = 0; i < 3; ++i)
    ASSERT_EQ(helper.fillBuffer(entries[i].id, entries[i].value.c_str(), &buffer[0], size, offset,
                                i < 2 ? 1 : 0),
              0);
  // The lengths promised by getEncodedLength and the bytes used by fillBuffer must agree, or a
  // caller that sizes its buffer by the first would overrun it or leave a gap at its end.
  EXPECT_EQ(offset, size);

  std::vector<qxtest::MetaEntry> out;
  std::string error;
  ASSERT_TRUE(qxtest::decodeMetadata(buffer, out, &error)) << error;
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(out[i].isMessage);
    EXPECT_EQ(out[i].id, entries[i].id);
    EXPECT_EQ(out[i].value, entries[i].value);
    EXPECT_EQ(out[i].more, i < 2 ? 1u : 0u);
  }
}

// A whole message, not just a text, is stored as one entry. It is unpacked twice: decodeMetadata
// finds the entry, then parseMessageXml reads the message from the entry's value.
TEST(IndexMetaDataHelper, MessageEntryDecodesToItsFields) {
  IdxMetadata::IdxMetaData m;
  CNMessageBase* err = m.getObjectAccessor(23, 23, 101, 55, true);
  ASSERT_NE(err, nullptr);
  err->setint64(1, 1, -13);
  err->setstring(2, 2, "Permission denied");
  IndexMetaDataHelper helper;
  unsigned length = 0, used = 0;
  // The message overloads return a status and hand back the size through their last argument,
  // while the text overload returns the length itself. Here 0 means success and not an empty
  // encoding.
  ASSERT_EQ(helper.getEncodedLength(&m, length), 0);
  std::string buffer(length, '\0');
  ASSERT_EQ(helper.fillBuffer(&m, &buffer[0], length, used), 0);
  EXPECT_EQ(used, length);

  std::vector<qxtest::MetaEntry> out;
  ASSERT_TRUE(qxtest::decodeMetadata(buffer, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].isMessage);
  qxtest::KitMessage k;
  ASSERT_TRUE(qxtest::parseMessageXml(out[0].value, k));
  EXPECT_EQ(k.type, 93);
  // The nested object asked for with number 23 above is found again under 23, with its number in
  // field 1 and its text in field 2.
  ASSERT_NE(k.sub(23), nullptr);
  EXPECT_EQ(k.sub(23)->number(1), -13);
  EXPECT_EQ(k.sub(23)->text(2), "Permission denied");
}

// A fill that cannot succeed must leave both the buffer and the offset as they were, so that a
// caller can go on from the same place.
TEST(IndexMetaDataHelper, FillRefusesWhatDoesNotFitAndOnDemand) {
  qxtest::TempRoot root;
  IndexMetaDataHelper helper;
  const char* value = "0123456789";
  unsigned need = helper.getEncodedLength(7, value);
  // The buffer is filled with 'x' so that even a partly written header would show in the
  // comparison below.
  std::string buffer(need + 4, 'x');
  unsigned offset = 5;  // 5 + need > need + 4: one byte short
  EXPECT_NE(helper.fillBuffer(7, value, &buffer[0], need + 4, offset, 0), 0);
  EXPECT_EQ(offset, 5u);
  EXPECT_EQ(buffer, std::string(need + 4, 'x')) << "nothing written";
  // The null value is refused for being null and not for lack of room: the offset is still 5, and
  // an entry without value bytes would need only its header, which fits in the need - 5 + 4 bytes
  // left.
  EXPECT_NE(helper.fillBuffer(7, nullptr, &buffer[0], need + 4, offset, 0), 0);

  IdxMetadata::IdxMetaData m;
  m.setstring(1, 1, "x");
  unsigned length = 0, used = 0;
  ASSERT_EQ(helper.getEncodedLength(&m, length), 0);
  // One byte less than the message needs, the closest size that must still be refused.
  std::string small(length - 1, '\0');
  EXPECT_NE(helper.fillBuffer(&m, &small[0], length - 1, used), 0);

  // Only fills made after the knob is set count towards nth: the earlier ones in this test do not,
  // so the first call below succeeds and the second is the one refused.
  root.setKnobs("IndexMetaDataHelper::fillBuffer.nth = 2\n");
  offset = 0;
  EXPECT_EQ(helper.fillBuffer(7, value, &buffer[0], need + 4, offset, 0), 0);
  // The successful fill moved the offset to the end of its entry. Without this reset the next call
  // would fail for lack of room, and the knob would not be what is tested.
  offset = 0;
  EXPECT_NE(helper.fillBuffer(7, value, &buffer[0], need + 4, offset, 0), 0);
  EXPECT_EQ(offset, 0u);
}

// The meta type decides how the untyped pointer is read, so type and pointed-to width must match.
// The first two types read 32 bits, the next three 64 bits; a type that takes no number, or a null
// pointer, gives an empty text.
TEST(IndexMetaDataHelper, EncodeDataWritesTheValueOfItsMetaType) {
  IndexMetaDataHelper helper;
  int32_t i32 = -42;
  // Too large for 32 bits, so reading it through a narrower type would give another number than
  // the one expected.
  int64_t i64 = 1700000000123LL;
  const struct {
    unsigned type;
    const void* value;
    const char* expected;
  } cases[] = {
      {0x5AB6128Cu, &i32, "-42"},           {0x6DF1D348u, &i32, "-42"},
      {0x4F5C5DC0u, &i64, "1700000000123"}, {0x686B2036u, &i64, "1700000000123"},
      {0xD67868CFu, &i64, "1700000000123"}, {0x2057F131u, &i64, ""},
      {0x5AB6128Cu, nullptr, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(helper.encodeData(c.type, c.value), c.expected) << std::hex << c.type;
}

// Refused calls fail in the way their return type allows: a length becomes 0, a status becomes -1
// and a text becomes empty. Callers have to test for the form that belongs to the overload they
// use.
TEST(IndexMetaDataHelper, RefusedEncodingCallsFailAsCallersSee) {
  qxtest::TempRoot root;
  IndexMetaDataHelper helper;
  IdxMetadata::IdxMetaData m;
  m.setstring(1, 1, "x");
  int32_t value = 7;
  unsigned length = 99;
  // The same call gives a length before the knobs are set, which shows that the 0 further down
  // comes from the refusal and not from the type or the value.
  ASSERT_NE(0u, helper.getEncodedLength(0x5AB6128Cu, &value));
  // One knob name covers both overloads of getEncodedLength, the one for a typed value and the one
  // for a message.
  root.setKnobs("IndexMetaDataHelper::getEncodedLength = refuse\nIndexMetaDataHelper::encodeData = refuse\n"
                "FetchIndexInfo::init = refuse\n");
  EXPECT_EQ(0u, helper.getEncodedLength(0x5AB6128Cu, &value));
  EXPECT_EQ(-1, helper.getEncodedLength(&m, length));
  EXPECT_EQ("", helper.encodeData(0x5AB6128Cu, &value));
  FetchIndexInfo fetch;
  EXPECT_EQ(-1, fetch.init("srv", 2, 11, 0, 29));
}

// A quit poller with a fixed answer: 0 lets the sender go on, and the failure table below uses 1
// to stop it.
class QuitAsked : public CheckIfShouldQuit {
 public:
  explicit QuitAsked(int answer) : m_answer(answer) {}
  int checkIfShouldQuit() override { return m_answer; }

 private:
  int m_answer;
};

// Everything handed to one send is read back from its record: the scalar arguments as text, the
// files with their contents and the extended parameters as a message.
TEST(SendDirChange, CopiesFilesAndArguments) {
  qxtest::TempRoot root;
  root.write("sc/DirChange.tmp", "Version2\n/data\n");
  // The length is given because the content holds a zero byte: built from the literal alone, the
  // string would end after "bin" and the copy's handling of binary data would go untested.
  root.write("sc/1234_Control", std::string("bin\0ary", 7));
  root.write("sc/1234_Other", "");
  SendDirChangeFileList sendList = {root.file("sc/1234_Control"), root.file("sc/1234_Other")};
  Indexing::CreateIndexExtendedParameters params;
  params.setint64(1, 1, 1234);
  QuitAsked noQuit(0);
  SendDirChangeOptions options;
  options.incrImage = 1;
  options.quitPoller = &noQuit;
  // The sum is recorded as one decimal number, 130, in the table below.
  options.flags = 2 + 128;
  options.sendList = &sendList;
  options.snapJobId = 77;
  options.extendedParams = &params;

  ASSERT_EQ(SendDirChange().send(2, 11, 1, "1234:0:0:0", "idx*srv", root.file("sc/DirChange.tmp").c_str(),
                                 '\\', &options),
            0);

  std::vector<qxtest::DirChangeSend> sends;
  std::string error;
  ASSERT_TRUE(qxtest::readDirChangeSends(sends, &error)) << error;
  ASSERT_EQ(sends.size(), 1u);
  const qxtest::DirChangeSend& s = sends[0];
  // Pointers are recorded only as present or not, "1" here, with the list's size in its own field.
  // ioZeroOrMore, ioAboveZero and value20 are not set by this test, so these are the values a send
  // records when its caller leaves them alone.
  const std::pair<const char*, std::string> args[] = {
      {"hivemarkId", "2"},      {"appId", "11"},       {"level", "1"},
      {"jobToken", "1234:0:0:0"}, {"indexServer", "idx*srv"}, {"delimiter", "\\"},
      {"dirChangeFile", root.file("sc/DirChange.tmp")},
      {"incrImage", "1"},       {"ioZeroOrMore", "1"}, {"ioAboveZero", "1"},
      {"value20", "240"},       {"flags", "130"},      {"snapJobId", "77"},
      {"quitPoller", "1"},      {"sendList", "1"},     {"extendedParams", "1"},
      {"sendListCount", "2"},
  };
  for (const auto& a : args) EXPECT_EQ(s.arg(a.first), a.second) << a.first;
  // One directory-change file and two from the send list. The directory-change file comes first
  // and the others keep their list order; the empty one still has its own entry.
  ASSERT_EQ(s.files.size(), 3u);
  EXPECT_EQ(s.files[0].role, qx::QX_DIRCHANGE_ROLE_DIRCHANGE);
  EXPECT_EQ(s.files[0].contents, "Version2\n/data\n");
  EXPECT_EQ(s.files[1].role, qx::QX_DIRCHANGE_ROLE_SEND_LIST);
  EXPECT_EQ(s.files[1].path, root.file("sc/1234_Control"));
  EXPECT_EQ(s.files[1].contents, std::string("bin\0ary", 7));
  EXPECT_EQ(s.files[2].contents, "");
  qxtest::KitMessage ext;
  ASSERT_TRUE(qxtest::parseMessageXml(s.extendedXml, ext));
  EXPECT_EQ(ext.family, 48);
  EXPECT_EQ(ext.type, 143);
  EXPECT_EQ(ext.number(1), 1234);
}

// The result and the copy are judged separately: a negative result, a missing file or a quit
// request leaves no send behind, while a positive result such as 2 is handed back to the caller
// and the files are still copied.
TEST(SendDirChange, FailuresReturnTheirResultAndCopyNothing) {
  const struct {
    const char* what;
    const char* knobs;
    bool dirChangeExists;
    int quit;
    int rc;
    bool copied;
  } cases[] = {
      {"refused", "SendDirChange = refuse\n", true, 0, -1, false},
      {"job to fail", "SendDirChange.result = -3\n", true, 0, -3, false},
      {"positive result", "SendDirChange.result = 2\n", true, 0, 2, true},
      {"missing file", "", false, 0, -1, false},
      {"quit asked", "", true, 1, -1, false},
      {"plain", "", true, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each case keeps the knobs, the files and the records of one case from
    // reaching the next.
    qxtest::TempRoot root;
    root.setKnobs(c.knobs);
    // In the case without the file the path is still passed, so the sender is given a name that
    // leads nowhere. That fails, unlike a null path, which the journal test below shows to be
    // accepted.
    if (c.dirChangeExists) root.write("sc/DirChange.tmp", "/\n");
    QuitAsked poller(c.quit);
    SendDirChangeOptions options;
    options.quitPoller = &poller;
    EXPECT_EQ(SendDirChange().send(2, 11, 2, "t", "s", root.file("sc/DirChange.tmp").c_str(), '/',
                                   &options),
              c.rc);
    std::vector<qxtest::DirChangeSend> sends;
    qxtest::readDirChangeSends(sends);
    // This count separates the cases: the copy either left exactly one send or none at all.
    EXPECT_EQ(sends.size(), c.copied ? 1u : 0u);
  }
}

// The job's journal counts the send list as the index record does, with or
// without a directory-change file, an empty list included.
TEST(SendDirChange, JournalCountsTheSendListAsTheRecordDoes) {
  const struct {
    const char* what;
    bool dirChange;
    size_t listed;
  } cases[] = {{"file and two listed", true, 2}, {"file alone", true, 0}, {"nothing", false, 0}, {"one listed", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qxtest::TempRoot root;
    // send takes no job id. The journal it writes to follows from the id set here, which is why
    // the line is looked for under job 41 further down.
    EvDebug::setJobId(41);
    root.write("sc/DirChange.tmp", "/\n");
    SendDirChangeFileList sendList;
    for (size_t i = 0; i < c.listed; ++i) {
      root.write("sc/listed" + std::to_string(i), "");
      sendList.push_back(root.file("sc/listed" + std::to_string(i)));
    }
    SendDirChangeOptions options;
    options.sendList = &sendList;
    // A null path means that there is no directory-change file, and the send succeeds even when
    // the list is empty too.
    ASSERT_EQ(0, SendDirChange().send(2, 11, 1, "t", "s", c.dirChange ? root.file("sc/DirChange.tmp").c_str() : nullptr,
                                      '/', &options));
    // The id is held outside this test's root, so it is put back to 0 before the next case or test
    // runs.
    EvDebug::setJobId(0);
    std::vector<qxtest::DirChangeSend> sends;
    ASSERT_TRUE(qxtest::readDirChangeSends(sends));
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ(std::to_string(c.listed), sends[0].arg("sendListCount"));
    // Stays empty when no sendDirChange line is found, so a missing line also fails the case that
    // expects "0".
    std::string journaled;
    for (const qx::JournalLine& line : qxtest::readJobJournal(41))
      if (line.call == "sendDirChange") journaled = line.arg("sendListCount");
    EXPECT_EQ(std::to_string(c.listed), journaled);
  }
}

// Eleven calls are made and two are refused, the one before initialize and the one with a wrong
// magic, which leaves nine records in call order. Each record carries the connection's number and
// the process id.
TEST(IndexingConnection, EachCallBecomesOneRecord) {
  qxtest::TempRoot root;
  IndexingConnection c;
  EXPECT_EQ(c.backupDone(1), -1) << "nothing before initialize";
  ASSERT_EQ(c.initialize(2, 11, 29, 1, "9:0:0:0", "host*h", "h", 0x19), 0);
  EXPECT_EQ(c.setStreamJobId(55), 0);
  ArchiveFileId_t afile = {2, 0, 17};
  EXPECT_EQ(c.sendAfileInfo(&afile, false, 1700000000, 4), 0);
  EXPECT_EQ(c.updateRestartInfo(0, "INVALID_AFILE_OFFSET", 0), 0);
  // The last member is the value's length. It is 3 while the text passed has six characters, so
  // only "DDB" may be recorded.
  IndexMetaDataStruct meta = {INDEX_METADATA_MAGIC, 1, 0x57571A98u, 0, 3};
  EXPECT_EQ(c.sendMetaDataInfo(meta, "DDBxyz"), 0);
  IndexMetaDataStruct bad = meta;
  // A structure without the expected magic is refused before anything is written, as the record
  // count below confirms.
  bad.magic = 1;
  EXPECT_EQ(c.sendMetaDataInfo(bad, "DDB"), -1);
  std::string header(qx::QX_FILE_HEADER_BYTES, '\0');
  // The bytes run 0, 7, 14 and so on, wrapping past 255. The very first is zero, so a header
  // copied as a text would come back empty.
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<char>(i * 7);
  // The 3 sits above bit 48, so a reference cut to 32 bits would come back as 4096.
  const unsigned long long reference = (3ULL << 48) + 4096;
  EXPECT_EQ(c.sendFileInfo(reinterpret_cast<const KXFileHeader*>(header.data()), reference,
                           "../target", 0),
            0);
  IdxMetadata::IdxDbInfo db;
  db.setstring(2, 5, "TBLVIEW");
  Indexing::IdxCommand cmd;
  cmd.setint64(1, 1, 0);
  EXPECT_EQ(c.sendFileInfoV2(db, cmd), 0);
  EXPECT_EQ(c.clearMetaDataInfo(), 0);
  EXPECT_EQ(c.backupDone(1), 0);

  std::vector<qxtest::IndexRecord> r;
  std::string error;
  ASSERT_TRUE(qxtest::readIndexRecords(r, &error)) << error;
  const uint32_t types[] = {qx::QX_IDX_INITIALIZE,    qx::QX_IDX_STREAM_JOB_ID,
                            qx::QX_IDX_AFILE_INFO,    qx::QX_IDX_RESTART_INFO,
                            qx::QX_IDX_METADATA,      qx::QX_IDX_FILE_INFO,
                            qx::QX_IDX_FILE_INFO_V2,  qx::QX_IDX_CLEAR_METADATA,
                            qx::QX_IDX_BACKUP_DONE};
  // Asserted before the loop, which uses the position in r as an index into the nine expected
  // types.
  ASSERT_EQ(r.size(), 9u);
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].type, types[i]) << i;
    EXPECT_EQ(r[i].connection, c.connectionNumber());
    EXPECT_EQ(r[i].pid, static_cast<uint32_t>(getpid()));
  }
  EXPECT_EQ(r[0].value("jobToken"), "9:0:0:0");
  // The 0x19 given to initialize is recorded in decimal.
  EXPECT_EQ(r[0].value("flags"), "25");
  EXPECT_EQ(r[1].value("jobId"), "55");
  EXPECT_EQ(r[2].value("aFileNumber"), "17");
  EXPECT_EQ(r[2].value("creationTime"), "1700000000");
  EXPECT_EQ(r[3].value("text"), "INVALID_AFILE_OFFSET");
  EXPECT_EQ(r[4].meta.metaType, 0x57571A98u);
  EXPECT_EQ(r[4].metaValue, "DDB") << "exactly `length` value bytes";
  EXPECT_EQ(r[5].fileInfo.reference, reference);
  EXPECT_EQ(r[5].header, header);
  EXPECT_EQ(r[5].link, "../target");
  EXPECT_EQ(r[5].fileInfo.linkPresent, 1u);
  qxtest::KitMessage k;
  ASSERT_TRUE(qxtest::parseMessageXml(r[6].xml1, k));
  EXPECT_EQ(k.text(2), "TBLVIEW");
  ASSERT_TRUE(qxtest::parseMessageXml(r[6].xml2, k));
  EXPECT_EQ(k.type, 216);
  EXPECT_EQ(r[8].value("state"), "1");
}

// Refusing one call in the middle must leave no gap or partial record and must not disturb the
// calls around it.
TEST(IndexingConnection, RefusedCallWritesNothing) {
  qxtest::TempRoot root;
  root.setKnobs("IndexingConnection::sendFileInfo.nth = 2\nIndexingConnection::initialize = refuse\n");
  IndexingConnection refused;
  EXPECT_EQ(refused.initialize(1, 1, 1, 1, "", "", "", 1), -1);
  // setKnobs replaces the whole set: leaving out the initialize entry lifts that refusal, while
  // the rule for the second sendFileInfo is stated again.
  root.setKnobs("IndexingConnection::sendFileInfo.nth = 2\n");
  IndexingConnection c;
  ASSERT_EQ(c.initialize(1, 1, 1, 1, "", "", "", 1), 0);
  std::string header(qx::QX_FILE_HEADER_BYTES, 'h');
  auto* h = reinterpret_cast<const KXFileHeader*>(header.data());
  // The reference numbers mark the calls. The first and third are accepted and the second is
  // refused, so nth strikes once and not from then on.
  EXPECT_EQ(c.sendFileInfo(h, 1, nullptr, 0), 0);
  EXPECT_EQ(c.sendFileInfo(h, 2, nullptr, 0), -1);
  EXPECT_EQ(c.sendFileInfo(h, 3, nullptr, 0), 0);
  std::vector<qxtest::IndexRecord> r;
  ASSERT_TRUE(qxtest::readIndexRecords(r));
  // The initialize record and references 1 and 3. The refused connection left nothing, or there
  // would be a fourth.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].fileInfo.reference, 1u);
  // A null link is recorded as no link, told apart from a link by this flag and not by an empty
  // text.
  EXPECT_EQ(r[1].fileInfo.linkPresent, 0u);
  EXPECT_EQ(r[2].fileInfo.reference, 3u);
}

// The value a writer sends as its i-th record: long enough that a torn or
// interleaved write would show.
std::string recordValue(int writer, int i) {
  // The length runs from 1 to 9000 and changes with i: record 0 has 1 letter, record 92 has 8925
  // and record 93 drops to 22. The letter and the suffix tell the writer: writer 1, record 2 is
  // 195 times 'b' and then ":1:2".
  return std::string(static_cast<size_t>(1 + (i * 97) % 9000), static_cast<char>('a' + writer)) +
         ":" + std::to_string(writer) + ":" + std::to_string(i);
}

// Two processes append to the same record file at once. The parent rebuilds each expected value
// from writer and position, so a torn, mixed, lost, repeated or reordered record fails the
// comparison.
TEST(IndexingConnection, TwoProcessesAppendingLeaveEveryRecordIntact) {
  qxtest::TempRoot root;
  const int kRecords = 400;
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    pids[w] = fork();
    ASSERT_GE(pids[w], 0);
    // The child does all its work in this block and leaves by _exit, so it neither goes on with
    // the loop to fork a child of its own nor runs the test framework's exit handlers. Codes 2 and
    // 3 tell which call failed.
    if (pids[w] == 0) {
      IndexingConnection c;
      if (c.initialize(1, 1, 1, 1, "", "", "", 1) != 0) _exit(2);
      for (int i = 0; i < kRecords; ++i) {
        std::string v = recordValue(w, i);
        // The writer's number travels in the meta type, from which the reader later tells whose
        // record it is.
        IndexMetaDataStruct m = {INDEX_METADATA_MAGIC, 1, static_cast<uint32_t>(w), 0,
                                 static_cast<uint32_t>(v.size())};
        if (c.sendMetaDataInfo(m, v.data()) != 0) _exit(3);
      }
      _exit(0);
    }
  }
  // Both writers must have ended before the file is read, or the record count would depend on
  // timing.
  for (pid_t p : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::vector<qxtest::IndexRecord> r;
  std::string error;
  ASSERT_TRUE(qxtest::readIndexRecords(r, &error)) << error;
  // Each writer leaves one initialize record and 400 values, so 802 in all.
  ASSERT_EQ(r.size(), 2u * (kRecords + 1));
  // The two writers' records may alternate in any pattern, but those of one writer must keep their
  // order, so the next expected position is counted per writer.
  int next[2] = {0, 0};
  for (const auto& rec : r) {
    if (rec.type == qx::QX_IDX_INITIALIZE) continue;
    ASSERT_EQ(rec.type, qx::QX_IDX_METADATA);
    int w = static_cast<int>(rec.meta.metaType);
    // Checked before w is used as an index: a damaged record could hold any number here.
    ASSERT_TRUE(w == 0 || w == 1);
    EXPECT_EQ(rec.pid, static_cast<uint32_t>(pids[w]));
    EXPECT_EQ(rec.metaValue, recordValue(w, next[w])) << "writer " << w << " record " << next[w];
    ++next[w];
  }
  EXPECT_EQ(next[0], kRecords);
  EXPECT_EQ(next[1], kRecords);
}

// What the index is handed is on stable storage before the process that
// handed it reports its work done: each writer notes its record file, and
// the process's flush takes the file and the index folder.
TEST(IndexingConnection, RecordFilesAreFlushedWithTheProcessesRecords) {
  qxtest::TempRoot root;
  root.write("sc/DirChange.tmp", "/data\n");
  // Each case pairs one way of writing with the record file it adds to. The connection and the
  // index utility share the index records, while a directory change has a file of its own.
  const struct {
    const char* writer;
    std::function<bool()> write;
    std::string file;
  } cases[] = {
      {"connection", [] { return IndexingConnection().initialize(2, 11, 29, 1, "t", "h", "", 0) == 0; },
       qx::indexRecordsPath()},
      {"index utility",
       [] {
         std::string out;
         return IdxUtil(nullptr, false, nullptr, "c").CreateIndex(out, "w", 2, 11, 29, "t", false, false, false, "") ==
                0;
       },
       qx::indexRecordsPath()},
      {"directory change",
       [&root] {
         return SendDirChange().send(2, 11, 1, "t", "s", root.file("sc/DirChange.tmp").c_str(), '/', nullptr) == 0;
       },
       qx::dirChangeRecordsPath()},
  };
  // The trace lines without their process ids.
  auto flushed = [&root] {
    std::vector<std::string> lines;
    // Drops everything up to the first tab: "123", a tab, "sync", a tab and a path becomes "sync",
    // a tab and the path, which can be compared whatever the process id.
    for (const std::string& line : qxtest::lines(qxtest::readText(root.file("sync.trace"))))
      lines.push_back(line.substr(line.find('\t') + 1));
    return lines;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    // Flushes what was noted earlier, so that the traced flush below has only this case's file to
    // take.
    qx::syncWritten();
    ASSERT_TRUE(c.write());
    // Tracing starts after the write, so the trace shows only what the flush does.
    root.setKnobs("trace.sync = 1\n");
    EXPECT_EQ(0, qx::syncWritten());
    // The record file first, then the folder that holds it: syncing a file does not by itself make
    // its directory entry durable.
    EXPECT_EQ((std::vector<std::string>{"sync\t" + c.file, "sync\t" + root.file("index")}), flushed());
    root.setKnobs("");
    // The trace is removed so that the next case does not find this one's lines in it.
    unlink(root.file("sync.trace").c_str());
  }
}

// A token has four numeric fields separated by colons, of which the parser hands back the first
// three.
TEST(JobToken, ConstructedTokensParseAndOthersDoNot) {
  // The starting values differ from the expected ones, so a parse that answered true without
  // storing anything would be noticed.
  long long job = 0;
  int a = -1;
  unsigned b = 9;
  ASSERT_TRUE(parseJobToken(constructJobToken(1234, 5, 6, 0), job, a, b));
  EXPECT_EQ(job, 1234);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 6u);
  // Too few fields, too many, a letter, an empty field and a number with something after it. The
  // last one shows that the fourth field is checked too, though it is not handed back.
  for (const char* bad : {"", "1234", "1:2:3", "1:2:3:4:5", "a:0:0:0", "1::0:0", "1:0:0:0x"}) {
    EXPECT_FALSE(parseJobToken(bad, job, a, b)) << bad;
    // Several of these texts start with a readable number, such as 1. It must not reach the caller
    // when a later field is bad, so job keeps the 1234 of the good token.
    EXPECT_EQ(job, 1234) << "unchanged";
  }
}

// A file is copied when it matches one of the patterns, so other.txt stays behind. Only the
// download that succeeds leaves a record, with its patterns joined by commas.
TEST(IndexFiles, DownloadCopiesMatchingFilesAndRecordsTheCall) {
  qxtest::TempRoot root;
  root.write("index/files/77/qx_master_77.info", "info");
  root.write("index/files/77/qx_my_77.cnf", "cnf");
  root.write("index/files/77/other.txt", "no");
  qxtest::TempDir dest;
  ASSERT_EQ(GetIndexFiles("srv", 2, 11, 5, 77, 2, 0, dest.path(), {"qx_master_*", "qx_my_*"},
                          nullptr),
            0);
  EXPECT_EQ(qxtest::readText(dest.file("qx_master_77.info")), "info");
  EXPECT_EQ(qxtest::readText(dest.file("qx_my_77.cnf")), "cnf");
  EXPECT_EQ(access(dest.file("other.txt").c_str(), F_OK), -1);
  // The pattern would match every file, so it is the absent destination folder that makes this
  // fail: the download does not create it.
  EXPECT_EQ(GetIndexFiles("srv", 2, 11, 0, 77, 0, 10, dest.file("missing"), {"*"}, nullptr), -1);
  root.setKnobs("GetIndexFiles = refuse\n");
  EXPECT_EQ(GetIndexFiles("srv", 2, 11, 0, 77, 0, 10, dest.path(), {"*"}, nullptr), -1);

  std::vector<qxtest::IndexRecord> r;
  ASSERT_TRUE(qxtest::readIndexRecords(r));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].value("selector"), "2");
  EXPECT_EQ(r[0].value("patterns"), "qx_master_*,qx_my_*");
}

// This lookup writes its answer to a file: the text prepared under the root as it stands, or
// nothing when none is prepared. Finding nothing is still a success.
TEST(IndexFiles, LookupWritesTheIndexAnswer) {
  qxtest::TempRoot root;
  qxtest::TempDir work;
  FetchIndexInfo f;
  EXPECT_EQ(f.lookup("in", work.file("out"), "c", ":", "&", 1, "flags IN (failed)", 0), -1)
      << "not initialised";
  // Set before init and seen again in the lookup's record, in decimal as 12583265.
  f.setInitFlags(0xC00161);
  ASSERT_EQ(f.init("srv", 2, 11, 0, 29), 0);
  ASSERT_EQ(f.lookup(work.file("in"), work.file("out"), "full_file_name,flags", ":", "&",
                     0xC00161, "flags IN (failed)", 0),
            0);
  EXPECT_EQ(qxtest::readText(work.file("out")), "") << "no answer: nothing found";
  root.write("index/lookup.out", "/a/b:5:1\n");
  ASSERT_EQ(f.lookup(work.file("in"), work.file("out"), "c", ":", "&", 0, "", 0), 0);
  EXPECT_EQ(qxtest::readText(work.file("out")), "/a/b:5:1\n");
  std::vector<qxtest::IndexRecord> r;
  ASSERT_TRUE(qxtest::readIndexRecords(r));
  // Two lookups succeeded and each left one record. Neither init nor the call before it added any,
  // so the first record is the one with the filter.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].value("filter"), "flags IN (failed)");
  EXPECT_EQ(r[0].value("initFlags"), std::to_string(0xC00161));
  root.setKnobs("FetchIndexInfo::lookup = refuse\n");
  EXPECT_EQ(f.lookup("in", work.file("out"), "c", ":", "&", 0, "", 0), -1);
}

// This overload answers in memory from the items stored for one application. It returns 0 when the
// path is found, 1 when it is not and -1 when the lookup itself fails.
TEST(IndexFiles, PathLookupAnswersFromTheApplicationsItems) {
  qxtest::TempRoot root;
  FInfoRespItem item;
  item.path = "/vol/a";
  item.afile = 3;
  item.agroup = 4;
  item.mtime = 100;
  // Above 32 bits, so an offset stored or read in a narrower type would not come back.
  item.offset = 1ULL << 40;
  // Items are kept as fields separated by tabs, so a tab inside a value has to survive. The two
  // values share one id, and both must come back in their order.
  item.metadata.push_back({0x74330a2fu, "full:1\twith tab"});
  item.metadata.push_back({0x74330a2fu, "full-2"});
  FInfoRespItem other;
  other.path = "/vol/b";
  ASSERT_EQ(0, qx::writeIndexItems(11, {item, other}));

  FetchIndexInfo f;
  FInfoRespItem found;
  EXPECT_EQ(-1, f.lookup("/vol/a", found)) << "not initialised";
  ASSERT_EQ(0, f.initBCDIndexBySubclient(2, 11, 0, 0));
  ASSERT_EQ(0, f.lookup("/vol/a", found));
  EXPECT_EQ("/vol/a", found.path);
  EXPECT_EQ(3u, found.afile);
  EXPECT_EQ(4u, found.agroup);
  EXPECT_EQ(100u, found.mtime);
  EXPECT_EQ(1ULL << 40, found.offset);
  ASSERT_EQ(2u, found.metadata.size());
  EXPECT_EQ("full:1\twith tab", found.metadata.front().value);
  EXPECT_EQ("full-2", found.metadata.back().value);
  EXPECT_EQ(1, f.lookup("/vol/c", found));
  EXPECT_EQ("/vol/a", found.path) << "a path not found leaves the item";

  // An application for which no items were written counts as not found and not as an error.
  FetchIndexInfo otherApp;
  ASSERT_EQ(0, otherApp.initBCDIndexBySubclient(2, 12, 0, 0));
  EXPECT_EQ(1, otherApp.lookup("/vol/a", found)) << "no items recorded for the application";

  // A number field that holds a word makes the stored items unreadable. Initialising still
  // succeeds, and the damage shows only when a path is looked up.
  root.write("index/items/13", "item\tpath=/x\tafile=many\n");
  FetchIndexInfo damaged;
  ASSERT_EQ(0, damaged.initBCDIndexBySubclient(2, 13, 0, 0));
  EXPECT_EQ(-1, damaged.lookup("/x", found));

  root.setKnobs("FetchIndexInfo::lookup = refuse\n");
  EXPECT_EQ(-1, f.lookup("/vol/a", found));
}

// A browse is answered from a prepared message under the root, or with an empty response when
// there is none. Initialize must come first, and the request is recorded either way.
TEST(IndexBrowse, BrowseRecordsTheRequestAndAnswersFromTheRoot) {
  qxtest::TempRoot root;
  IdxBrowseClient client;
  CNMessageBase responses;
  IdxBrowseClientReq request("/vol/a");
  EXPECT_EQ(-1, client.Browse(&request, responses)) << "not initialised";

  databrowse::BrowseRequest browse;
  browse.setint32(1, 1, 1);
  ASSERT_EQ(0, client.Initialize(browse, nullptr, 2000, nullptr, nullptr));
  ASSERT_EQ(0, client.Browse(&request, responses));
  EXPECT_TRUE(responses.fields().empty()) << "no canned answer";

  databrowse::BrowseResponseList answer;
  databrowse::BrowseResponse response;
  response.setint32(1, 1, 3);
  // The true asks for the list to be created, since the new answer has none yet to append to.
  answer.getlistobject<databrowse::BrowseResponse>(1, 1, true)->append(response);
  root.write("index/browse.xml", answer.serialize());
  databrowse::BrowseResponseList got;
  ASSERT_EQ(0, client.Browse(&request, got));
  EXPECT_TRUE(got == answer);

  std::vector<qxtest::IndexRecord> r;
  ASSERT_TRUE(qxtest::readIndexRecords(r));
  // One record for Initialize and one for each of the two browses after it. The browse tried
  // before Initialize left none.
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ(static_cast<uint32_t>(qx::QX_IDX_BROWSE_INIT), r[0].type);
  EXPECT_EQ(browse.serialize(), r[0].xml1);
  EXPECT_EQ(static_cast<uint32_t>(qx::QX_IDX_BROWSE), r[2].type);
  EXPECT_EQ("/vol/a", r[2].value("path"));

  // An answer that does not parse is a failure, unlike an absent one, which gives an empty
  // response.
  root.write("index/browse.xml", "<not a message");
  EXPECT_EQ(-1, client.Browse(&request, got));
  root.setKnobs("IdxBrowseClient::Browse.nth = 1\nIdxBrowseClient::Initialize = refuse\n");
  // The readable answer is put back so that the next failure can only come from the knob. The
  // browse after it succeeds, since nth = 1 refuses just one call.
  root.write("index/browse.xml", answer.serialize());
  EXPECT_EQ(-1, client.Browse(&request, got));
  EXPECT_EQ(0, client.Browse(&request, got));
  IdxBrowseClient refused;
  EXPECT_EQ(-1, refused.Initialize(browse, nullptr, 2000, nullptr, nullptr));
}

// A file can pass the check and still give no image mode: without the entry, or with a word as its
// value, the mode is -1. A line lacking the equals sign makes the check itself fail, while blank
// lines, comments and spaces around the sign are accepted.
TEST(IndexFiles, ControlFileGivesItsImageMode) {
  const struct {
    const char* contents;  // null: no file
    int check;             // 0, or negative
    int mode;
  } cases[] = {
      {nullptr, -1, -1},
      {"imageMode = 0\n", 0, 0},
      {"# control\n\nversion=3\nimageMode=1\n", 0, 1},
      {"version=3\n", 0, -1},
      {"imageMode = full\n", 0, -1},
      {"imageMode 1\n", -2, -1},
  };
  for (const auto& c : cases) {
    qxtest::TempDir dir;
    if (c.contents) {
      FILE* f = fopen(dir.file("Control").c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(c.contents, f);
      fclose(f);
    }
    TIdxCtrlFile ctrl;
    // Only the sign of the result is compared, so -1 and -2 in the table both stand for any
    // failure.
    EXPECT_EQ(ctrl.checkIndex(dir.path()) < 0 ? -1 : 0, c.check < 0 ? -1 : 0)
        << (c.contents ? c.contents : "(none)");
    EXPECT_EQ(ctrl.getImageMode(), c.mode) << (c.contents ? c.contents : "(none)");
  }
}

}  // namespace
