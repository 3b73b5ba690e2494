/*
 * Drives MerrowFile's buffer calls and reads back what reached the other side. sendAll allocates,
 * fills and writes buffers through an object built on a QXArchive or a CPipelayer, and
 * expectBuffers compares the records read from the archive file with the list that was sent.
 * Further tests refuse the writes, leave the object without a transport, or create a marker file
 * before construction so that the object runs dry. Two more check neighbouring output of the same
 * object: performance counters read back from the job's journal, and a message read from a socket
 * pair.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "MerrowFile.h"
#include "archive_reader.h"
#include "archive_setup.h"
#include "kit.h"
#include "private_tmp.h"
#include "qx/archive.h"
#include "qx/files.h"
#include "qx/journal.h"

using qxtest::ArchiveRecord;
using qxtest::TempRoot;

namespace {

// Passed when the archive file is opened, and again when the counter report is written and its
// journal read back; those two must use the same job or no lines are found.
const uint64_t kJob = 777;

uint32_t openArchiveFile(QXArchive& archive) { return qxtest::openArchiveFile(archive, kJob); }

struct Buffer {
  // Wider than a byte on purpose: kItem includes type 0x125, which must not come back truncated.
  uint32_t type;
  std::string bytes;
};

// Byte i is (i * 31 + seed) mod 256, so seed 1 gives 1, 32, 63 and so on. As 31 is odd, 256
// consecutive bytes all differ, and a dropped or shifted stretch normally shows up in the
// comparison.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

// Sends each buffer through the object, alternating the two call shapes.
void sendAll(MerrowFile& file, const std::vector<Buffer>& buffers) {
  for (size_t i = 0; i < buffers.size(); ++i) {
    const Buffer& b = buffers[i];
    const unsigned size = static_cast<unsigned>(b.bytes.size());
    // For kItem, buffers 0, 2 and 4 take the struct form and 1 and 3 the plain one, so both forms
    // are mixed within a single item.
    if (i % 2 == 0) {
      AllocateBufArgs_t args;
      args.size = size;
      AllocateBufRet_t ret;
      char* data = file.AllocateQXArchiveBuffer(&args, &ret);
      ASSERT_NE(nullptr, data);
      // More than requested may be granted, so the write below passes the size actually filled and
      // not the granted one.
      ASSERT_GE(ret.granted, size);
      std::memcpy(data, b.bytes.data(), size);
      WriteBufArgs_t write;
      write.type = b.type;
      write.size = size;
      ASSERT_EQ(0, file.WriteQXArchiveBuffer(&write, nullptr, nullptr));
    } else {
      unsigned granted = 0;
      char* data = file.AllocateQXArchiveBuffer(size, &granted, false);
      ASSERT_NE(nullptr, data);
      std::memcpy(data, b.bytes.data(), size);
      ASSERT_EQ(0, file.WriteQXArchiveBuffer(b.type, size, nullptr));
    }
  }
}

// The counts are asserted first, which keeps got[i] in range in the loop; order matters, since
// buffers are compared position by position.
void expectBuffers(const std::vector<Buffer>& sent, const std::vector<ArchiveRecord>& records) {
  std::vector<ArchiveRecord> got = qxtest::buffersOf(records);
  ASSERT_EQ(sent.size(), got.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].type, got[i].type) << "buffer " << i;
    EXPECT_EQ(sent[i].bytes, got[i].payload) << "buffer " << i;
  }
}

// Sizes run from empty to 65536 bytes. The four-byte entry gives its length explicitly, because a
// plain literal would end at its leading NUL and be stored as an empty string.
const std::vector<Buffer> kItem = {
    {0x80, pattern(1160, 1)}, {0x9F, pattern(200, 2)}, {0x02, pattern(65536, 3)},
    {0x125, std::string("\0\0\x10\0", 4)}, {0x82, ""},
};

}  // namespace

TEST(BufferLayer, ArchiveBuffersComeBackWithTheirTypesAndBytes) {
  TempRoot root;
  QXArchive archive(nullptr, true, nullptr);
  const uint32_t id = openArchiveFile(archive);
  ASSERT_NE(0u, id);
  MerrowFile file(&archive, nullptr, nullptr, nullptr);
  sendAll(file, kItem);

  // A buffer given back unsent leaves no trace.
  unsigned granted = 0;
  ASSERT_NE(nullptr, file.AllocateQXArchiveBuffer(16, &granted, false));
  file.FreeQXArchiveBuffer();

  expectBuffers(kItem, qxtest::readArchiveFile(id));
  // Once the last buffer is freed, the pipelayer must not still point at tag data of the unsent
  // allocation.
  EXPECT_EQ(nullptr, archive.pipelayer()->GetCurrentTagDataPtr());
  qxtest::expectNoViolations(root);
}

// The pipelayer is given the volume's path directly, so the records are read back by path here and
// not by an archive file id.
TEST(BufferLayer, PipelayerObjectSendsEveryBufferThroughThePipelayer) {
  TempRoot root;
  const std::string path = root.file("archive/volume.qxa");
  CPipelayer pipelayer(path);
  MerrowFile file(&pipelayer, nullptr, false);
  sendAll(file, kItem);
  unsigned granted = 0;
  ASSERT_NE(nullptr, file.AllocateQXArchiveBuffer(8, &granted, false));
  file.FreeQXArchiveBuffer();
  expectBuffers(kItem, qxtest::readArchiveRecords(path));
  qxtest::expectNoViolations(root);
}

TEST(BufferLayer, RefusedWritesReportEachTransportsCode) {
  struct Case {
    // True selects the object built on the CPipelayer, which reports 0x10000001; false selects the
    // one built on the QXArchive, which reports qx::kArchiveRefused.
    bool pipelayer;
    int expected;
  } cases[] = {{true, 0x10000001}, {false, qx::kArchiveRefused}};
  for (const Case& c : cases) {
    TempRoot root;
    // Only writes are refused: opening the archive file and allocating buffers must still succeed
    // below.
    root.setKnobs("archive.write = refuse\n");
    QXArchive archive(nullptr, true, nullptr);
    ASSERT_NE(0u, openArchiveFile(archive));
    CPipelayer pipelayer(root.file("archive/volume.qxa"));
    MerrowFile onPipelayer(&pipelayer, nullptr, false);
    MerrowFile onArchive(&archive, nullptr, nullptr, nullptr);
    MerrowFile& file = c.pipelayer ? onPipelayer : onArchive;

    unsigned granted = 0;
    ASSERT_NE(nullptr, file.AllocateQXArchiveBuffer(4, &granted, false));
    EXPECT_EQ(c.expected, file.WriteQXArchiveBuffer(0x02, 4, nullptr)) << "pipelayer " << c.pipelayer;
    // A refused write leaves the buffer with the caller, who gives it back before allocating the
    // next one. After a successful write, sendAll makes no such call.
    file.FreeQXArchiveBuffer();
    AllocateBufArgs_t args;
    args.size = 4;
    AllocateBufRet_t ret;
    ASSERT_NE(nullptr, file.AllocateQXArchiveBuffer(&args, &ret));
    WriteBufArgs_t write;
    write.type = 0x02;
    write.size = 4;
    EXPECT_EQ(c.expected, file.WriteQXArchiveBuffer(&write, nullptr, nullptr)) << "pipelayer " << c.pipelayer;
    file.FreeQXArchiveBuffer();
    qxtest::expectNoViolations(root);
  }
}

TEST(BufferLayer, ObjectWithoutTransportGivesNoBuffer) {
  TempRoot root;
  MerrowFile file;
  unsigned granted = 0;
  EXPECT_EQ(nullptr, file.AllocateQXArchiveBuffer(10, &granted, false));
  AllocateBufArgs_t args;
  AllocateBufRet_t ret;
  EXPECT_EQ(nullptr, file.AllocateQXArchiveBuffer(&args, &ret));
  // Any non-zero code will do, since no transport exists to supply one of its own.
  EXPECT_NE(0, file.WriteQXArchiveBuffer(0x80, 10, nullptr));
  file.FreeQXArchiveBuffer();
}

TEST(BufferLayer, CounterReportSkipsUnreportedCountersAndNamesTheRest) {
  TempRoot root;
  MerrowFile file;
  // Samples: two of "Network Write Buffer ", one each of the two size
  // counters with their bytes, one of "NetworkBufferAlloc".
  PerfCounter& counters = file.mCounters;
  counters.SetEnabled(true);
  const struct {
    int index;
    uint64_t bytes;
  } samples[] = {{3, 0}, {3, 0}, {4, 100}, {5, 200}, {0, 0}};
  for (const auto& sample : samples) {
    // The index picks both the counter and its name, and start and stop must be given the same
    // pair; the bytes are added at the stop.
    counters.StartPerfCounter(MerrowFile::debug_strings[sample.index], sample.index);
    counters.StopPerfCounter(MerrowFile::debug_strings[sample.index], sample.index, sample.bytes);
  }
  uint64_t job = kJob;
  file.OnUpdatePerfCounter(&job);

  std::vector<qx::JournalLine> lines;
  ASSERT_TRUE(qx::readJournal(kJob, lines));
  std::vector<std::string> ids, names;
  std::map<std::string, std::pair<std::string, std::string>> samplesAndSizes;
  for (const qx::JournalLine& line : lines) {
    if (line.call != "perfCounter") continue;
    // The vectors keep journal order and would show a duplicate id, which the map below would
    // silently merge.
    ids.push_back(line.arg("id"));
    names.push_back(line.arg("name"));
    samplesAndSizes[line.arg("id")] = {line.arg("samples"), line.arg("size")};
  }
  // Indices 0 to 23 except 3; indices 24 to 28 have no id.
  const std::vector<std::string> expected = {"502", "540", "513", "501", "503", "514", "515", "518",
                                             "517", "516", "519", "520", "530", "531", "532", "533",
                                             "534", "535", "536", "537", "538", "539", "10001"};
  EXPECT_EQ(expected, ids);
  ASSERT_EQ(expected.size(), names.size());
  // Index 3 is skipped, so position 4 holds index 5, whose id is 503.
  EXPECT_EQ("NetworkWrite", names[4]);
  EXPECT_EQ("Filter from dedupe check", names.back());
  // The disk-read record carries bytes but no samples; the pipeline-write
  // record its bytes with the samples of "Network Write Buffer ".
  EXPECT_EQ(std::make_pair(std::string("0"), std::string("100")), samplesAndSizes["501"]);
  EXPECT_EQ(std::make_pair(std::string("2"), std::string("200")), samplesAndSizes["503"]);
  EXPECT_EQ(std::make_pair(std::string("1"), std::string("0")), samplesAndSizes["502"]);
}

TEST(BufferLayer, MessageToParentIsTypeThreeWithTheTextAndItsNul) {
  TempRoot root;
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  MerrowFile file;
  // The test process plays its own parent: it sends on one end of the socket pair and reads from
  // the other.
  file.mParentPid = getpid();
  file.mParentFd = fds[0];
  char text[] = "hello";
  EXPECT_EQ(6, file.sendMsg2Parent(text));
  char got[14] = {};
  // Two 32-bit header words take 8 bytes and "hello" with its NUL takes 6, which makes 14.
  ASSERT_EQ(14, readAll(fds[1], got, sizeof(got), QX_TRANSFER_WAIT));
  uint32_t header[2];
  std::memcpy(header, got, sizeof(header));
  EXPECT_EQ(3u, header[0]);
  EXPECT_EQ(6u, header[1]);
  EXPECT_STREQ("hello", got + 8);
  close(fds[0]);
  close(fds[1]);
}

TEST(DryRun, DecidedOnceAtConstructionAndNothingReachesTheArchive) {
  QX_REQUIRE_PRIVATE_TMP();
  const char* const marker = MerrowFile::kDoNotSendMarker;
  TempRoot root;
  root.write("config/app_9.ini", "[Application]\nAppType = 22\n");
  root.write("registry.ini", "[Fernwork]\nDBReadBufferSizeInKB = 1024\n");
  QXArchive archive(nullptr, true, nullptr);
  const uint32_t id = openArchiveFile(archive);
  ASSERT_NE(0u, id);
  // A marker left over from an earlier run would make this first object dry as well.
  unlink(marker);
  MerrowFile sending(&archive, nullptr, nullptr, nullptr);

  FILE* created = fopen(marker, "w");
  ASSERT_NE(nullptr, created);
  fclose(created);
  MerrowFile dry(&archive, nullptr, nullptr, nullptr);
  // Removed before anything is checked, so the dry object's later behaviour can only come from
  // what it saw while being constructed.
  unlink(marker);

  EXPECT_TRUE(sending.isSendingData());
  EXPECT_EQ(nullptr, sending.getScratchBuffer());
  EXPECT_FALSE(dry.isSendingData());
  ASSERT_NE(nullptr, dry.getScratchBuffer());
  EXPECT_GE(dry.getScratchBufferSize(), 66000u);

  // Every buffer of a dry run, even one above the scratch size, is handed
  // out and "sent" without reaching the archive; a freed one neither.
  std::vector<Buffer> dryItem = kItem;
  dryItem.push_back({0x9F, pattern(100000, 4)});
  sendAll(dry, dryItem);
  unsigned granted = 0;
  ASSERT_NE(nullptr, dry.AllocateQXArchiveBuffer(16, &granted, false));
  dry.FreeQXArchiveBuffer();
  // The object that sends still does, and only its buffers arrive.
  sendAll(sending, kItem);
  // Both objects share one archive, so a single buffer leaked by the dry one would upset the count
  // or the order here.
  expectBuffers(kItem, qxtest::readArchiveFile(id));
  qxtest::expectNoViolations(root);

  // A read size above the scratch size grows the buffer with it.
  dry.initialize(4, false, 2, 9);
  EXPECT_EQ(1024u, dry.m_ReadBufSizeFromSubclient);
  EXPECT_GE(dry.getScratchBufferSize(), 1024u * 1024u);
  // Touches the buffer up to its reported end, so a size that grew without its memory would be
  // overrun here.
  std::memset(dry.getScratchBuffer(), 0x5A, dry.getScratchBufferSize());
  EXPECT_FALSE(dry.isSendingData());

  sending.initialize(4, false, 2, 9);
  EXPECT_TRUE(sending.isSendingData());
  EXPECT_EQ(nullptr, sending.getScratchBuffer());
}
