// An item's data in the archive: data buffers, hole records, link targets,
// and what happens when reading fails or the job stops.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ErrorController.h"
#include "MerrowFilePrivate.h"
#include "qx/jobmgr.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "stream_fixture.h"

using namespace streamtest;

namespace {

const uint64_t MiB = 1024 * 1024;

std::vector<uint32_t> itemTypes(std::initializer_list<uint32_t> middle, uint32_t end = PL_FS_EOF) {
  std::vector<uint32_t> types{PL_FS_HDR};
  types.insert(types.end(), middle);
  types.push_back(end);
  return types;
}

std::string readText(FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char chunk[256];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  return text;
}

}  // namespace

class DataSend : public StreamTest {};

// Holes are found by reading whole chunks of the buffer's size and testing
// them: a run of zero chunks is one hole record, and the chunk that ends it
// is read again and sent as data, whatever the file system's own map of
// the file says.
TEST_F(DataSend, SparseFileSendsItsZeroChunksAsOneHoleRecord) {
  const struct {
    const char* name;
    uint64_t size;
    std::vector<std::pair<uint64_t, std::string>> data;
    std::vector<uint32_t> types;
    std::vector<uint64_t> lengths;  // of the data and hole records, in order
  } cases[] = {
      {"hole then data", 10 * MiB + 4096, {{10 * MiB, std::string(4096, 'x')}}, itemTypes({PL_FS_HOLE, PL_DATA}),
       {10 * MiB, 4096}},
      {"data, hole, data", 8 * MiB + 8192, {{0, std::string(4096, 'a')}, {8 * MiB + 4096, std::string(4096, 'b')}},
       itemTypes({PL_DATA, PL_FS_HOLE, PL_DATA}), {MiB, 7 * MiB, 8192}},
      {"data then hole", 3 * MiB + 100, {{0, std::string(100, 'c')}}, itemTypes({PL_DATA, PL_FS_HOLE}),
       {MiB, 2 * MiB + 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    writeSparse(path, c.size, c.data);
    const size_t before = buffers().size();
    ASSERT_EQ(0, openItem(path));
    ASSERT_EQ(0, sendItem());
    const auto all = buffers();
    const std::vector<Buffer> sent(all.begin() + static_cast<long>(before), all.end());
    ASSERT_EQ(c.types, typesOf(sent));
    std::vector<uint64_t> lengths;
    for (const Buffer& b : sent) {
      if (b.type == PL_FS_HOLE) lengths.push_back(holeLength(b));
      if (b.type == PL_DATA) lengths.push_back(b.payload.size());
    }
    EXPECT_EQ(c.lengths, lengths);
    EXPECT_EQ(readFile(path), expand(sent));
    EXPECT_EQ(c.size, headerOf(sent[0]).h_filesize);
  }
  expectNoViolations();
}

namespace {

// The records of a file as the chunk scan makes them from its bytes: each
// scan reads chunks of `chunk` bytes; a run of zero chunks (growing until
// it passes 2147483646 bytes) is one hole, and the chunk that ends it is
// read again and sent as data.
std::vector<std::pair<uint32_t, uint64_t>> chunkScanRecords(const std::string& bytes, uint64_t chunk) {
  std::vector<std::pair<uint32_t, uint64_t>> records;
  uint64_t at = 0;
  while (at < bytes.size()) {
    uint64_t run = 0;
    uint64_t next = 0;
    for (;;) {
      next = std::min<uint64_t>(chunk, bytes.size() - at - run);
      if (next == 0 || run > 0x7FFFFFFE) break;
      if (bytes.find_first_not_of('\0', at + run) < at + run + next) break;
      run += next;
    }
    if (run != 0) {
      records.emplace_back(PL_FS_HOLE, run);
      at += run;
    } else {
      records.emplace_back(PL_DATA, next);
      at += next;
    }
  }
  return records;
}

}  // namespace

// Ranges the file system holds no data for are not read, yet every record
// and total is the one the chunk scan makes from the file's bytes: holes,
// zeros written to disk and data meeting anywhere within chunks.
TEST_F(DataSend, HolesLeftUnreadGiveTheRecordsOfTheChunkScan) {
  const std::string data(5000, 'd');
  const struct {
    const char* name;
    uint64_t size;
    std::vector<std::pair<uint64_t, std::string>> extents;  // data and written zeros
  } cases[] = {
      {"hole, data, zeros, hole, data", 9 * MiB + 4321,
       {{5 * MiB / 2 + 123, data}, {3 * MiB + 777, std::string(3 * MiB / 2, '\0')}, {9 * MiB + 4221, "end"}}},
      {"data, hole, zeros, data, hole to the end", 12 * MiB + 17,
       {{0, "0123456789"}, {5 * MiB + 1, std::string(2 * MiB, '\0')}, {7 * MiB + 5000, "x"}}},
      {"a chunk of zeros between holes", 6 * MiB,
       {{2 * MiB, std::string(MiB, '\0')}, {4 * MiB - 1, "y"}}},
      {"only a hole", 4 * MiB + 999, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    writeSparse(path, c.size, c.extents);
    const std::string bytes = readFile(path);
    const uint64_t holesBefore = MerrowFile::globalTotalHoleSize;
    const size_t before = buffers().size();
    ASSERT_EQ(0, openItem(path));
    ASSERT_EQ(0, sendItem());
    const auto all = buffers();
    std::vector<std::pair<uint32_t, uint64_t>> records;
    uint64_t holes = 0;
    for (auto b = all.begin() + static_cast<long>(before); b != all.end(); ++b) {
      if (b->type == PL_FS_HOLE) holes += holeLength(*b);
      if (b->type == PL_FS_HOLE) records.emplace_back(PL_FS_HOLE, holeLength(*b));
      if (b->type == PL_DATA) records.emplace_back(PL_DATA, b->payload.size());
    }
    EXPECT_EQ(chunkScanRecords(bytes, MiB), records);
    EXPECT_EQ(holes, MerrowFile::globalTotalHoleSize - holesBefore);
    EXPECT_EQ(bytes, expand(std::vector<Buffer>(all.begin() + static_cast<long>(before), all.end())));
  }
  expectNoViolations();
}

// Zeros that were written (the file system holds them as data) are found by
// testing whole chunks; the same records result.
TEST_F(DataSend, WrittenZerosAreFoundChunkByChunk) {
  struct Case {
    const char* name;
    std::string content;
    bool holesDisabled;
    std::vector<uint32_t> types;
  } cases[] = {
      {"zeros then data", std::string(10 * MiB, '\0') + std::string(4096, 'y'), false,
       itemTypes({PL_FS_HOLE, PL_DATA})},
      {"data then zeros", std::string(4096, 'y') + std::string(3 * MiB, '\0'), false,
       itemTypes({PL_DATA, PL_FS_HOLE})},
      {"holes disabled", std::string(2 * MiB, '\0') + std::string(4096, 'y'), true,
       itemTypes({PL_DATA, PL_DATA, PL_DATA})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remakeFile();
    file->mPrivate->mDisableHoleCalculation = c.holesDisabled ? 1 : 0;
    const std::string path = dir.file(c.name);
    std::ofstream(path, std::ios::binary) << c.content;
    const size_t before = buffers().size();
    ASSERT_EQ(0, openItem(path));
    ASSERT_EQ(0, sendItem());
    const auto all = buffers();
    const std::vector<Buffer> sent(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(c.types, typesOf(sent));
    EXPECT_EQ(c.content, expand(sent));
  }
  expectNoViolations();
}

// Blocks kept beyond the end can make a sparse file look fully allocated:
// its hole is still found and its bytes come back whole.
TEST_F(DataSend, HoleOfAFileWithBlocksBeyondItsEndIsStillFound) {
  const std::string path = dir.file("preallocated");
  writeSparse(path, 4 * MiB + 4096, {{4 * MiB, std::string(4096, 'x')}});
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_LE(0, fd);
  const int kept = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 4 * MiB + 4096, 8 * MiB);
  ::close(fd);
  if (kept != 0) GTEST_SKIP() << "the file system keeps no blocks beyond the end";
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  ASSERT_GE(static_cast<uint64_t>(st.st_blocks) * 512, static_cast<uint64_t>(st.st_size));
  ASSERT_EQ(0, openItem(path));
  ASSERT_EQ(0, sendItem());
  const auto sent = buffers();
  ASSERT_EQ(itemTypes({PL_FS_HOLE, PL_DATA}), typesOf(sent));
  EXPECT_EQ(4 * MiB, holeLength(sent[1]));
  EXPECT_EQ(readFile(path), expand(sent));
}

TEST_F(DataSend, HoleRunsLongerThanTwoGigabytesAreSplit) {
  const std::string path = dir.file("huge");
  const uint64_t size = 3ULL * 1024 * MiB + 10;
  writeSparse(path, size, {{size - 10, "0123456789"}});
  ASSERT_EQ(0, openItem(path));
  ASSERT_EQ(0, sendItem());
  uint64_t holes = 0, first = 0;
  int records = 0;
  std::string data;
  for (const Buffer& b : buffers()) {
    if (b.type == PL_FS_HOLE) {
      if (records++ == 0) first = holeLength(b);
      holes += holeLength(b);
    }
    if (b.type == PL_DATA) data += b.payload;
  }
  // The first run stops growing at the first chunk past 2147483646 bytes.
  EXPECT_EQ(2, records);
  EXPECT_EQ(2048 * MiB, first);
  EXPECT_EQ(size - 10, holes);
  EXPECT_EQ("0123456789", data);
}

TEST_F(DataSend, SymbolicLinkSendsItsTargetAsDataAndInTheEndRecord) {
  const std::string link = dir.file("link");
  ASSERT_EQ(0, ::symlink("/etc", link.c_str()));
  ASSERT_EQ(0, openItem(link));
  ASSERT_EQ(0, sendItem());
  const auto sent = buffers();
  ASSERT_EQ(itemTypes({PL_DATA}), typesOf(sent));
  EXPECT_EQ(4u, headerOf(sent[0]).h_filesize);
  EXPECT_EQ(std::string("/etc", 5), sent[1].payload);
  EXPECT_EQ(std::string("/etc", 5), sent[2].payload);
}

TEST_F(DataSend, ItemsWithoutDataSendHeaderAndEndOnly) {
  const std::string empty = dir.file("empty");
  std::ofstream(empty).close();
  const std::string folder = dir.file("folder");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  for (const std::string& path : {empty, folder}) {
    ASSERT_EQ(0, openItem(path));
    ASSERT_EQ(0, sendItem());
  }
  EXPECT_EQ((std::vector<uint32_t>{PL_FS_HDR, PL_FS_EOF, PL_FS_HDR, PL_FS_EOF}), typesOf(buffers()));
}

// A file that changes size between opening and reading: the item never
// carries more or fewer bytes than its header announced.
TEST_F(DataSend, FileThatGrowsIsSentAtItsRecordedSizeAndOneThatShrinksFails) {
  const std::string grows = dir.file("grows");
  writePattern(grows, 5000);
  ASSERT_EQ(0, openItem(grows));
  std::ofstream(grows, std::ios::app) << std::string(3000, 'z');
  ASSERT_EQ(0, sendItem());
  auto sent = buffers();
  ASSERT_EQ(itemTypes({PL_DATA}), typesOf(sent));
  EXPECT_EQ(5000u, sent[1].payload.size());
  EXPECT_EQ(readFile(grows).substr(0, 5000), sent[1].payload);

  const std::string shrinks = dir.file("shrinks");
  writePattern(shrinks, 5000);
  ASSERT_EQ(0, openItem(shrinks));
  ASSERT_EQ(0, ::truncate(shrinks.c_str(), 1000));
  FILE* failures = std::tmpfile();
  EXPECT_EQ(1, sendItem(failures));
  sent = buffers();
  EXPECT_EQ(PL_FS_EOF_FAILED, sent.back().type);
  EXPECT_EQ(shrinks + ":" + std::to_string(ENODATA) + "\n", readText(failures));
  std::fclose(failures);
  expectNoViolations();
}

// A read error in the middle of a file: the item fails when errors are
// tolerated, the phase fails (with its pending cause) when they are not.
TEST_F(DataSend, ReadErrorFollowsTheReadFailurePolicy) {
  ErrorController::resetForTests();
  for (bool tolerated : {true, false}) {
    SCOPED_TRACE(tolerated ? "tolerated" : "not tolerated");
    root.setKnobs("DlpBackupReader::read.nth = 2\n");
    remakeFile();
    QXBkpJobClient job;
    job.init("mgmt", kJobId, 0, 4, false, "");
    file->setJobObject(&job);
    file->setErrorsTolerated(tolerated);
    file->m_ReadBufSizeFromSubclient = 4;  // 4 KiB reads: the second one fails
    const std::string path = dir.file("broken");
    writePattern(path, 20000);
    FILE* failures = std::tmpfile();
    ASSERT_EQ(0, openItem(path));
    const size_t before = buffers().size();
    EXPECT_EQ(tolerated ? 1 : 2, sendItem(failures));
    const auto all = buffers();
    const std::vector<Buffer> sent(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(path + ":" + std::to_string(EIO) + "\n", readText(failures));
    EXPECT_FALSE(file->mFileReader->IsOpen());
    std::vector<qx::JournalLine> journal;
    qx::readJournal(kJobId, journal);
    int pending = 0;
    for (const auto& line : journal) pending += line.call == "setPendingCause" && line.arg("code") == "0x600002B";
    if (tolerated) {
      EXPECT_EQ(itemTypes({PL_DATA}, PL_FS_EOF_FAILED), typesOf(sent));
      EXPECT_EQ(0, pending);
    } else {
      EXPECT_EQ((std::vector<uint32_t>{PL_FS_HDR, PL_DATA}), typesOf(sent));
      EXPECT_EQ(1, pending);
      EXPECT_STREQ("Unable to read file - every file must be backed up.", file->getFailureReason());
    }
    std::fclose(failures);
  }
  root.setKnobs("");
  expectNoViolations();
}

TEST_F(DataSend, StoppedJobFailsThePhaseWithItsPendingCause) {
  root.setKnobs("jobctrl.checkQuitFlag.after = 0\n");
  QXJobCtrlClient control;
  QXBkpJobClient job;
  job.init("mgmt", kJobId, 0, 4, false, "");
  file.reset(new MerrowFile(archive.get(), nullptr, nullptr, &control));
  file->setJobObject(&job);
  const std::string path = dir.file("data");
  writePattern(path, 100);
  ASSERT_EQ(0, openItem(path));
  EXPECT_EQ(2, sendItem());
  EXPECT_STREQ("Backup: The job was interrrupted. ", file->getFailureReason());
  std::vector<qx::JournalLine> journal;
  qx::readJournal(kJobId, journal);
  bool pending = false;
  for (const auto& line : journal) pending |= line.call == "setPendingCause" && line.arg("code") == "0x130002C5";
  EXPECT_TRUE(pending);
  EXPECT_EQ((std::vector<uint32_t>{PL_FS_HDR}), typesOf(buffers()));
  root.setKnobs("");
}

// The stop checks run before every buffer of every item: a stop requested
// while one item is sent is seen by the next, however soon it comes. The
// quit flag is asked before the parent, so a job stopped whose parent is
// also gone still gets its pending cause.
TEST_F(DataSend, StopChecksRunForEveryItemQuitFlagBeforeTheParent) {
  const struct {
    const char* name;
    bool quit;
    bool parentGone;
    const char* reason;
    bool pending;
  } cases[] = {
      {"quit flag", true, false, "Backup: The job was interrrupted. ", true},
      {"parent gone", false, true, "Backup: The job was interrupted.", false},
      {"both", true, true, "Backup: The job was interrrupted. ", true},
  };
  uint64_t jobId = kJobId;
  for (const auto& c : cases) {
    ++jobId;
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_EQ(ended, waitpid(ended, nullptr, 0));
    // A parent found gone stays gone for the process: each case in a child.
    const qxtest::ChildResult run = qxtest::runInChild([&] {
      QXJobCtrlClient control;
      QXBkpJobClient job;
      job.init("mgmt", jobId, 0, 4, false, "");
      if (!control.Init2(jobId, "mgmt", 0, 4, "", nullptr)) return 10;
      file.reset(new MerrowFile(archive.get(), nullptr, nullptr, &control));
      file->setJobObject(&job);
      const std::string path = dir.file("data");
      writePattern(path, 100);
      if (openItem(path) != 0 || sendItem() != 0) return 11;  // asked: no request yet
      if (c.quit && qx::writeJobState(jobId, "quit", "1") != 0) return 12;
      if (openItem(path) != 0) return 13;
      if (c.parentGone) file->mParentPid = ended;
      if (sendItem() != 2) return 14;
      if (std::string(file->getFailureReason()) != c.reason) return 15;
      std::vector<qx::JournalLine> journal;
      qx::readJournal(jobId, journal);
      bool pending = false;
      for (const auto& line : journal) pending |= line.call == "setPendingCause" && line.arg("code") == "0x130002C5";
      return pending == c.pending ? 0 : 16;
    });
    EXPECT_TRUE(run.exited) << c.name;
    EXPECT_EQ(0, run.status) << c.name;
  }
}

TEST_F(DataSend, PipelineWriteFailureGivesTheBufferBackAndFailsThePhase) {
  const std::string path = dir.file("data");
  writePattern(path, 100);
  ASSERT_EQ(0, openItem(path));
  ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
  ASSERT_EQ(0, file->SendHeader(nullptr));
  root.setKnobs("archive.write = refuse\n");
  EXPECT_EQ(2, file->ReadAndSendFileData(nullptr));
  EXPECT_STREQ("pipeline error during send buffer 268435714", file->getFailureReason());
  root.setKnobs("");
  EXPECT_EQ(0, file->SendEndOfFileMessage(0));
  EXPECT_EQ((std::vector<uint32_t>{PL_FS_HDR, PL_FS_EOF_FAILED}), typesOf(buffers()));
  expectNoViolations();
}

// A disk that fills up under any buffer of an item is logged with its cause.
// The knob fails the nth append of this process with ENOSPC; the log keeps
// to error lines, so it counts the item's records only.
TEST_F(DataSend, FullDiskIsLoggedWithItsCause) {
  struct Case {
    const char* step;
    int nth;  // the append that fails: a control record goes before the header and the data
    std::function<int(MerrowFile&)> send;
  } steps[] = {
      {"header", 2, [](MerrowFile& f) { return f.SendHeader(nullptr); }},
      {"data", 2, [](MerrowFile& f) { return f.ReadAndSendFileData(nullptr); }},
      {"end record", 1, [](MerrowFile& f) { return f.SendEndOfFileMessage(1); }},
  };
  root.write("platform.ini", "[Platform]\nLogLevel = -1\n");
  qx::reloadLogLevel();
  for (const Case& c : steps) {
    SCOPED_TRACE(c.step);
    const std::string path = dir.file(std::string("full ") + c.step);
    writePattern(path, 1000);
    ASSERT_EQ(0, openItem(path));
    ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
    for (const Case* earlier = steps; earlier != &c; ++earlier) ASSERT_EQ(0, earlier->send(*file));
    root.setKnobs("append.shortWrite.nth = " + std::to_string(c.nth) + "\n");
    EXPECT_EQ(2, c.send(*file));
    root.setKnobs("");
    std::vector<qx::LogRecord> records;
    qx::readLog(records);
    std::vector<std::string> lines;
    for (const qx::LogRecord& record : records)
      if (record.message.find("failed to send pipeline buffer for [" + path + "]: ") == 0)
        lines.push_back(record.message);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("No space left on device")) << lines[0];
    if (&c != &steps[2]) {
      EXPECT_EQ(0, file->SendEndOfFileMessage(0));
    }
  }
  expectNoViolations();
}

// Direct reads go through one aligned buffer kept for the process; an item
// read with a larger buffer than the first one, or with any alignment the
// registry may give, still gets all its bytes. An alignment that is no
// whole number of sectors (1000) would fail every direct read: the default
// is read with instead.
TEST_F(DataSend, DirectReadsDeliverEveryByteWhateverTheReadSizeAndAlignment) {
  ReleaseAlignedReadBuffer();
  const struct {
    uint64_t readKB;
    const char* alignment;
  } cases[] = {{0, "0"}, {1024, "0"}, {1024, "1536"}, {64, "2097152"}, {1024, "1000"}};
  for (const auto& c : cases) {
    const uint64_t readKB = c.readKB;
    SCOPED_TRACE(std::to_string(readKB) + " KiB aligned to " + c.alignment);
    root.write("registry.ini",
               std::string("[FileSystemAgent]\nnUseDirectIO = 1\nnBufferAlignSize = ") + c.alignment + "\n");
    remakeFile();
    ASSERT_TRUE(file->GetFileReaderContext()->ShouldUseDirectIO());
    file->m_ReadBufSizeFromSubclient = readKB;
    const std::string path = dir.file("direct" + std::to_string(readKB) + "-" + c.alignment);
    writePattern(path, 3 * MiB + 123);
    const size_t before = buffers().size();
    ASSERT_EQ(0, openItem(path));
    ASSERT_EQ(0, sendItem());
    const auto all = buffers();
    EXPECT_EQ(readFile(path), expand(std::vector<Buffer>(all.begin() + static_cast<long>(before), all.end())));
  }
  expectNoViolations();
}

// With access times kept, the item's access time goes back after the read;
// a modification made while it was read stays visible.
TEST_F(DataSend, AccessTimeIsPutBackWithoutHidingAModification) {
  const std::string path = dir.file("kept");
  writePattern(path, 1000);
  struct utimbuf old = {1000000000, 1100000000};
  ASSERT_EQ(0, ::utime(path.c_str(), &old));
  file->mResetATime = true;
  ASSERT_EQ(0, openItem(path));
  ASSERT_EQ(0, file->PopulateHeader(nullptr, nullptr));
  ASSERT_EQ(0, file->SendHeader(nullptr));
  struct utimbuf during = {1500000000, 1600000000};
  ASSERT_EQ(0, ::utime(path.c_str(), &during));
  ASSERT_EQ(0, file->ReadAndSendFileData(nullptr));
  struct stat after;
  ASSERT_EQ(0, ::lstat(path.c_str(), &after));
  EXPECT_EQ(1000000000, after.st_atime);
  EXPECT_EQ(1600000000, after.st_mtime);
}
