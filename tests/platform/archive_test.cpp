#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "archive_reader.h"
#include "backup_job.h"
#include "kit.h"
#include "qx/archive.h"
#include "qx/archive_check.h"
#include "qx/archive_writer_lock.h"
#include "qx/frame.h"
#include "qx/journal.h"
#include "qx/platform.h"
#include "read_only_dir.h"

using qxtest::ArchiveRecord;
using qxtest::TempRoot;

namespace {

const uint64_t kJob = 4242;

SetupPipelineArgs_t setupArgs(uint64_t jobId = kJob) {
  SetupPipelineArgs_t a;
  a.setupVersion = 1;
  a.dataType = 1;
  a.appId = 7;
  a.hivemarkId = 3;
  a.jobId = jobId;
  a.numStreams = 1;
  a.serverHostName = "manager.example";
  a.backupType = 1;
  a.appType = 29;
  a.platformKind = 4;
  a.useDataPath = 1;
  return a;
}

// Sets up a pipeline and creates one archive file; returns its id (0 on failure).
uint32_t openPipelineAndFile(QXArchive& archive, uint64_t jobId = kJob) {
  SetupPipelineArgs_t a = setupArgs(jobId);
  if (archive.setupPipeline(&a, "", nullptr) != 0) return 0;
  CreateArgs_t c;
  c.name = "file system data";
  c.dataType = 1;
  c.createOption = 1;
  CreateRet_t r;
  if (archive.create(&c, &r) != 0) return 0;
  return r.archiveFileId.aFileNumber;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return s;
}

int waitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(Archive, BuffersAndControlRecordsComeBackAsWritten) {
  TempRoot root;
  QXArchive archive(nullptr, true, nullptr);
  const uint32_t id = openPipelineAndFile(archive);
  ASSERT_NE(0u, id);
  EXPECT_EQ(id, archive.GetArchiveFileNumber());

  struct Buf {
    uint32_t type;
    std::string bytes;
  } sent[] = {{0x80, pattern(1160, 1)}, {0x9F, pattern(300, 2)}, {0x02, pattern(65536, 3)},
              {0x125, std::string("\0\0\x10\0", 4)}, {0x82, ""}};
  ASSERT_EQ(0, archive.SetRestartContext(5));
  ASSERT_EQ(0, archive.SetFileSignatureData("sig-1", 5));
  for (size_t i = 0; i < sizeof sent / sizeof sent[0]; ++i) {
    const Buf& b = sent[i];
    if (i % 2 == 0) {  // both call shapes of the archive
      AllocateBufArgs_t aa;
      aa.size = static_cast<uint32_t>(b.bytes.size());
      AllocateBufRet_t ar;
      char* p = archive.allocateBuffer(&aa, &ar);
      ASSERT_NE(nullptr, p);
      ASSERT_EQ(b.bytes.size(), ar.granted);
      memcpy(p, b.bytes.data(), b.bytes.size());
      WriteBufArgs_t wa;
      wa.type = b.type;
      wa.size = static_cast<uint32_t>(b.bytes.size());
      ASSERT_EQ(0, archive.writeBuffer(&wa, nullptr));
    } else {
      unsigned granted = 0;
      char* p = archive.AllocateDataBuffer(static_cast<unsigned>(b.bytes.size()), &granted, false);
      ASSERT_NE(nullptr, p);
      memcpy(p, b.bytes.data(), b.bytes.size());
      ASSERT_EQ(0, archive.WriteBuffer(b.type, static_cast<unsigned>(b.bytes.size()), nullptr));
    }
  }
  AllocateBufArgs_t ca;
  ca.size = 4;
  ca.flag = 1;
  char* cmd = archive.allocateCmdBuffer(&ca, nullptr);
  ASSERT_NE(nullptr, cmd);
  memcpy(cmd, "\0\0\0\1", 4);
  WriteBufArgs_t cw;
  cw.type = 0x149;
  cw.size = 4;
  ASSERT_EQ(0, archive.writeSyncBuffer(&cw));
  ASSERT_EQ(0, archive.CommitData());
  ASSERT_EQ(0, archive.closeAfile());
  EXPECT_EQ(0u, archive.GetArchiveFileNumber());
  ASSERT_EQ(0, archive.SetRestartContext(0xFFFFFFFF));  // outside a file: pipeline file
  ClosePipelineArgs_t cp(ClosePipelineArgs_t::kLastBuffer, 1);
  ASSERT_EQ(0, archive.closePipeline(&cp));

  std::vector<ArchiveRecord> records = qxtest::readJobArchiveFiles(kJob);
  std::vector<ArchiveRecord> buffers = qxtest::buffersOf(records);
  ASSERT_EQ(6u, buffers.size());
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sent[i].type, buffers[i].type) << i;
    EXPECT_EQ(sent[i].bytes, buffers[i].payload) << i;
    EXPECT_EQ(static_cast<uint32_t>(getpid()), buffers[i].pid);
  }
  EXPECT_EQ(0x149u, buffers[5].type);
  EXPECT_EQ(std::string("\0\0\0\1", 4), buffers[5].payload);

  // The file says what it was written under, then what happened to it.
  ASSERT_GE(records.size(), 4u);
  EXPECT_TRUE(records[0].isControl(qx::QX_CTL_SETUP_PIPELINE));
  EXPECT_EQ("manager.example", records[0].control["serverHostName"]);
  EXPECT_EQ(std::to_string(kJob), records[0].control["jobId"]);
  EXPECT_TRUE(records[1].isControl(qx::QX_CTL_CREATE));
  EXPECT_EQ("file system data", records[1].control["name"]);
  EXPECT_TRUE(records[2].isControl(qx::QX_CTL_RESTART_CONTEXT));
  EXPECT_EQ("5", records[2].control["collectNumber"]);
  EXPECT_TRUE(records[3].isControl(qx::QX_CTL_SIGNATURE));
  EXPECT_EQ("sig-1", records[3].control["signature"]);
  EXPECT_TRUE(records[records.size() - 2].isControl(qx::QX_CTL_COMMIT));
  EXPECT_TRUE(records.back().isControl(qx::QX_CTL_CLOSE));

  std::vector<qx::ArchiveCatalogEntry> catalog = qxtest::jobArchiveFiles(kJob);
  ASSERT_EQ(1u, catalog.size());
  EXPECT_EQ(id, catalog[0].archiveId);
  EXPECT_EQ("closed", catalog[0].state);
  EXPECT_EQ(3u, catalog[0].hivemarkId);
  EXPECT_EQ(archive.GetResourceConsumerId(), catalog[0].resourceId);

  std::vector<ArchiveRecord> pipeline = qxtest::readArchiveRecords(
      root.file("archive/pipeline-" + std::to_string(kJob) + "-" +
                std::to_string(archive.GetResourceConsumerId()) + ".qxa"));
  ASSERT_EQ(3u, pipeline.size());
  EXPECT_TRUE(pipeline[0].isControl(qx::QX_CTL_SETUP_PIPELINE));
  EXPECT_EQ("1", pipeline[1].control["cleared"]);
  EXPECT_TRUE(pipeline[2].isControl(qx::QX_CTL_CLOSE_PIPELINE));
  EXPECT_EQ("4", pipeline[2].control["flags"]);
  EXPECT_EQ("1", pipeline[2].control["backupState"]);
  qxtest::expectNoViolations(root);
}

TEST(Archive, ProtocolMisuseIsRecordedAndTheCallFails) {
  struct Case {
    const char* name;
    std::function<bool(QXArchive&)> misuse;  // true when the violating call failed
    const char* text;
  } cases[] = {
      {"second buffer while one is outstanding",
       [](QXArchive& a) {
         unsigned g;
         a.AllocateDataBuffer(10, &g, false);
         return a.AllocateDataBuffer(10, &g, false) == nullptr;
       },
       "outstanding"},
      {"write larger than granted",
       [](QXArchive& a) {
         unsigned g;
         a.AllocateDataBuffer(10, &g, false);
         return a.WriteBuffer(2, 11, nullptr) != 0;
       },
       "larger than the 10 bytes granted"},
      {"write after close",
       [](QXArchive& a) {
         unsigned g;
         a.AllocateDataBuffer(10, &g, false);
         a.closeAfile();
         return a.WriteBuffer(2, 10, nullptr) != 0;
       },
       "no open archive file"},
      {"write with nothing allocated", [](QXArchive& a) { return a.WriteBuffer(2, 0, nullptr) != 0; },
       "no buffer allocated"},
      {"free with nothing allocated", [](QXArchive& a) { return a.freeBuffer() != 0; },
       "nothing allocated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    QXArchive archive(nullptr, true, nullptr);
    uint32_t id = openPipelineAndFile(archive);
    ASSERT_NE(0u, id);
    EXPECT_TRUE(c.misuse(archive));
    std::vector<std::string> violations = qxtest::archiveViolations(root.path());
    ASSERT_EQ(1u, violations.size());
    EXPECT_NE(std::string::npos, violations[0].find(c.text)) << violations[0];
    EXPECT_TRUE(qxtest::buffersOf(qxtest::readArchiveFile(id)).empty());
  }
}

TEST(Archive, FailedWriteLeavesABufferToGiveBackOrReplace) {
  TempRoot root;
  root.setKnobs("archive.write.from = 1\n");
  QXArchive archive(nullptr, true, nullptr);
  ASSERT_NE(0u, openPipelineAndFile(archive));
  unsigned g;
  ASSERT_NE(nullptr, archive.AllocateDataBuffer(8, &g, false));
  EXPECT_EQ(qx::kArchiveRefused, archive.WriteBuffer(2, 8, nullptr));
  EXPECT_EQ(0, archive.freeBuffer());
  ASSERT_NE(nullptr, archive.AllocateDataBuffer(8, &g, false));
  EXPECT_NE(0, archive.WriteBuffer(2, 8, nullptr));
  EXPECT_NE(nullptr, archive.AllocateDataBuffer(8, &g, false));  // drops the failed one
  qxtest::expectNoViolations(root);
}

TEST(Archive, TwoProcessesAppendingToOneArchiveFileKeepEveryRecord) {
  TempRoot root;
  QXArchive creator(nullptr, true, nullptr);
  const uint32_t id = openPipelineAndFile(creator);
  ASSERT_NE(0u, id);
  const int perProcess = 300;
  auto writer = [&](QXArchive& a, unsigned seed) {
    for (int i = 0; i < perProcess; ++i) {
      std::string bytes = pattern(1000 + static_cast<size_t>(i) * 97, seed);
      unsigned g;
      char* p = a.AllocateDataBuffer(static_cast<unsigned>(bytes.size()), &g, false);
      if (!p) return 1;
      memcpy(p, bytes.data(), bytes.size());
      if (a.WriteBuffer(2, static_cast<unsigned>(bytes.size()), nullptr) != 0) return 1;
    }
    return 0;
  };
  pid_t child = fork();
  if (child == 0) {
    QXArchive other(nullptr, true, nullptr);
    SetupPipelineArgs_t a = setupArgs();
    if (other.setupPipeline(&a, "", nullptr) != 0) _exit(2);
    if (other.OpenArchiveFile(3, 0, id, 0, false, 0, 0, 0) != 0) _exit(3);
    _exit(writer(other, 2));
  }
  int rc = writer(creator, 1);
  ASSERT_EQ(0, waitChild(child));
  ASSERT_EQ(0, rc);

  std::vector<ArchiveRecord> buffers = qxtest::buffersOf(qxtest::readArchiveFile(id));
  ASSERT_EQ(2u * perProcess, buffers.size());
  std::map<uint32_t, int> next;  // per writer, the index of its next buffer
  for (const auto& b : buffers) {
    unsigned seed = b.pid == static_cast<uint32_t>(getpid()) ? 1 : 2;
    int i = next[b.pid]++;
    ASSERT_EQ(pattern(1000 + static_cast<size_t>(i) * 97, seed), b.payload) << "pid " << b.pid;
  }
  qxtest::expectNoViolations(root);
}

// CLOCK_MONOTONIC in nanoseconds: the same clock in every process.
int64_t monotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The records of ended items wait in their process, the items of many small
// files going to the file in one write, until the process tells another of
// anything (a message through writeAll), until they are a second old, or
// until the process ends through exit(). Another process reading the file
// meanwhile finds whole items only.
TEST(Archive, EndedItemsWaitUntilTheirProcessTellsAnotherOrTheyAreASecondOld) {
  TempRoot root;
  int toParent[2], toChild[2];
  ASSERT_EQ(0, pipe(toParent));
  ASSERT_EQ(0, pipe(toChild));
  // The items in the file, each whole: as many ends as headers.
  auto whole = [](uint32_t id) {
    size_t headers = 0, ends = 0;
    for (const ArchiveRecord& r : qxtest::buffersOf(qxtest::readArchiveFile(id))) {
      headers += r.type == qx::kItemHeader;
      ends += r.type == qx::kItemEnd;
    }
    return headers == ends ? ends : SIZE_MAX;
  };
  auto hear = [](int fd) {
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : '\0';
  };
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    QXArchive archive(nullptr, true, nullptr);
    const uint32_t id = openPipelineAndFile(archive);
    auto send = [&](uint32_t type, const std::string& bytes) {
      unsigned g;
      char* p = archive.AllocateDataBuffer(static_cast<unsigned>(bytes.size()) + 1, &g, false);
      if (p == nullptr) _exit(2);
      memcpy(p, bytes.data(), bytes.size());
      if (archive.WriteBuffer(type, static_cast<unsigned>(bytes.size()), nullptr) != 0) _exit(3);
    };
    int64_t ended = 0;  // when the last item ended
    auto item = [&](unsigned n, bool end) {
      send(qx::kItemHeader, pattern(300, n));
      send(qx::kItemData, pattern(1024, n));
      if (end) send(qx::kItemEnd, "");
      ended = monotonicNs();
    };
    // A step told, with when the last item ended, past the platform: it
    // takes nothing held along.
    auto tell = [&](char step) {
      char told[1 + sizeof ended];
      told[0] = step;
      memcpy(told + 1, &ended, sizeof ended);
      return ::write(toParent[1], told, sizeof told) == static_cast<ssize_t>(sizeof told);
    };
    if (id == 0 || ::write(toParent[1], &id, sizeof id) != sizeof id) _exit(1);
    item(1, true);
    if (!tell('1') || hear(toChild[0]) != 'g') _exit(1);
    if (writeAll(toParent[1], "2", 1, QX_TRANSFER_WAIT) != 1 || !tell('2') || hear(toChild[0]) != 'g') _exit(1);
    item(2, true);
    usleep(1100 * 1000);
    item(3, true);
    if (!tell('3') || hear(toChild[0]) != 'g') _exit(1);
    exit(0);
  }
  uint32_t id = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof id), ::read(toParent[0], &id, sizeof id));
  const struct {
    char told;
    size_t whole;
    bool waits;  // the last item to end is to be still held
    const char* what;
  } steps[] = {
      {'1', 0, true, "an ended item waits in its process"},
      {'2', 1, false, "a message to another process takes it to the file first"},
      {'3', 2, true, "an item a second old has gone to the file; the one that just ended waits"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.told == '2') {
      ASSERT_EQ('2', hear(toParent[0]));
    }
    char told[1 + sizeof(int64_t)];
    ASSERT_EQ(static_cast<ssize_t>(sizeof told), ::read(toParent[0], told, sizeof told));
    ASSERT_EQ(step.told, told[0]);
    int64_t ended = 0;
    memcpy(&ended, told + 1, sizeof ended);
    const size_t found = whole(id);
    // An item held is due a second after its end: where this look came
    // later (a busy machine), that it waited cannot be seen.
    if (!step.waits || monotonicNs() - ended < 800 * 1000 * 1000)
      EXPECT_EQ(step.whole, found);
    else
      EXPECT_LE(step.whole, found);
    ASSERT_EQ(1, ::write(toChild[1], "g", 1));
  }
  EXPECT_EQ(0, waitChild(child));
  EXPECT_EQ(3u, whole(id)) << "the process's exit writes what it held";
  qxtest::expectNoViolations(root);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

// Items that have ended reach the file within about a second whatever the
// process does next: here it blocks in a read (a slow file of the next
// item), making no call of the platform, for as long as the test wants.
TEST(Archive, EndedItemsReachTheFileWhileTheNextReadBlocks) {
  TempRoot root;
  int toParent[2], toChild[2];
  ASSERT_EQ(0, pipe(toParent));
  ASSERT_EQ(0, pipe(toChild));
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    QXArchive archive(nullptr, true, nullptr);
    const uint32_t id = openPipelineAndFile(archive);
    if (id == 0 || ::write(toParent[1], &id, sizeof id) != sizeof id) _exit(1);
    for (unsigned n = 1; n <= 3; ++n)
      for (uint32_t type : {uint32_t(qx::kItemHeader), uint32_t(qx::kItemData), uint32_t(qx::kItemEnd)}) {
        const std::string bytes = type == qx::kItemEnd ? std::string() : pattern(300, n);
        unsigned g;
        char* p = archive.AllocateDataBuffer(static_cast<unsigned>(bytes.size()) + 1, &g, false);
        if (p == nullptr) _exit(2);
        memcpy(p, bytes.data(), bytes.size());
        if (archive.WriteBuffer(type, static_cast<unsigned>(bytes.size()), nullptr) != 0) _exit(3);
      }
    // The next item's header is held, and its read blocks.
    unsigned g;
    if (archive.AllocateDataBuffer(300, &g, false) == nullptr) _exit(2);
    if (archive.WriteBuffer(qx::kItemHeader, 300, nullptr) != 0) _exit(3);
    char c = 0;
    if (::read(toChild[0], &c, 1) != 1) _exit(4);
    _exit(0);
  }
  ::close(toChild[0]);
  uint32_t id = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof id), ::read(toParent[0], &id, sizeof id));
  // Held up to 30 s: they are due after one.
  size_t ends = 0, headers = 0;
  for (int i = 0; i < 300 && ends < 3; ++i) {
    usleep(100 * 1000);
    ends = headers = 0;
    for (const ArchiveRecord& r : qxtest::buffersOf(qxtest::readArchiveFile(id))) {
      headers += r.type == qx::kItemHeader;
      ends += r.type == qx::kItemEnd;
    }
  }
  EXPECT_EQ(3u, ends) << "the ended items stay in the process while its read blocks";
  EXPECT_EQ(3u, headers) << "the item being sent stays in the process";
  ASSERT_EQ(1, ::write(toChild[1], "g", 1));
  EXPECT_EQ(0, waitChild(child));
  for (int fd : {toParent[0], toParent[1], toChild[1]}) ::close(fd);
}

// A message is not sent when the ended items before it cannot be written:
// its reader would take them as sent. The loss fails that message only;
// the process's next message (its failure, say) goes.
TEST(Archive, AMessageIsNotSentWhenTheItemsHeldBeforeItCannotBeWritten) {
  TempRoot root;
  int toParent[2];
  ASSERT_EQ(0, pipe(toParent));
  const qxtest::ChildResult child = qxtest::runInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    QXArchive archive(nullptr, true, nullptr);
    const uint32_t id = openPipelineAndFile(archive);
    for (uint32_t type : {uint32_t(qx::kItemHeader), uint32_t(qx::kItemData), uint32_t(qx::kItemEnd)}) {
      unsigned g;
      if (id == 0 || archive.AllocateDataBuffer(100, &g, false) == nullptr) return 1;
      if (archive.WriteBuffer(type, 100, nullptr) != 0) return 2;
    }
    // The file may not grow past its end: the item held cannot be written.
    struct stat st;
    if (stat(qx::archiveFilePath(id).c_str(), &st) != 0) return 3;
    const struct rlimit limit = {static_cast<rlim_t>(st.st_size), RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
    if (writeAll(toParent[1], "1", 1, QX_TRANSFER_WAIT) != -1 || errno != EFBIG) return 5;
    return writeAll(toParent[1], "2", 1, QX_TRANSFER_WAIT) == 1 ? 0 : 6;
  });
  ::close(toParent[1]);
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(0, child.status);
  char said[2] = {0, 0};
  EXPECT_EQ(1, ::read(toParent[0], said, sizeof said));
  EXPECT_EQ('2', said[0]) << "only the message after the failed one";
  ::close(toParent[0]);
}

TEST(Archive, CountersGiveDistinctIdsAcrossProcesses) {
  TempRoot root;
  const int processes = 4, filesEach = 8;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < filesEach; ++i) {
        QXArchive a(nullptr, true, nullptr);
        if (openPipelineAndFile(a, 100 + static_cast<uint64_t>(p)) == 0) _exit(1);
        ClosePipelineArgs_t cp(ClosePipelineArgs_t::kLastBuffer, 1);
        if (a.closeAfile() != 0 || a.closePipeline(&cp) != 0) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) ASSERT_EQ(0, waitChild(pid));
  std::vector<qx::ArchiveCatalogEntry> catalog = qxtest::readArchiveCatalog();
  ASSERT_EQ(static_cast<size_t>(processes * filesEach), catalog.size());
  std::set<uint32_t> archiveIds;
  std::set<int> resourceIds;
  for (const auto& e : catalog) {
    archiveIds.insert(e.archiveId);
    resourceIds.insert(e.resourceId);
    EXPECT_EQ("closed", e.state);
  }
  EXPECT_EQ(catalog.size(), archiveIds.size());
  EXPECT_EQ(catalog.size(), resourceIds.size());
  qxtest::expectNoViolations(root);
}

TEST(Archive, EachKnobMakesItsCallFail) {
  struct Case {
    const char* knobs;
    bool prepare;  // set up a pipeline and an open archive file first
    std::function<bool(QXArchive&)> failed;
  } cases[] = {
      {"archive.setup = refuse", false,
       [](QXArchive& a) {
         SetupPipelineArgs_t s = setupArgs();
         return a.setupPipeline(&s, "", nullptr) == qx::kArchiveRefused && !a.pipelineOpen();
       }},
      {"archive.create = refuse", false,
       [](QXArchive& a) {
         SetupPipelineArgs_t s = setupArgs();
         CreateArgs_t c;
         CreateRet_t r;
         return a.setupPipeline(&s, "", nullptr) == 0 && a.create(&c, &r) == qx::kArchiveRefused &&
                a.CreateArchiveForBackup(&c, &r) == qx::kArchiveRefused &&
                a.GetArchiveFileNumber() == 0;
       }},
      {"archive.open = refuse", true,
       [](QXArchive& a) {
         uint32_t id = a.GetArchiveFileNumber();
         return a.closeAfile() == 0 && a.OpenArchiveFile(3, 0, id, 0, false, 0, 0, 0) != 0;
       }},
      {"archive.close = refuse", true,
       [](QXArchive& a) { return a.closeAfile() != 0 && a.GetArchiveFileNumber() != 0; }},
      // A file that cannot be flushed is not closed: it stays open, and
      // "open" in the catalog; the pipeline's own flush fails too.
      {"sync = refuse", true,
       [](QXArchive& a) {
         const uint32_t id = a.GetArchiveFileNumber();
         std::vector<qx::ArchiveCatalogEntry> catalog;
         ClosePipelineArgs_t cp(4, 1);
         return a.closeAfile() == qx::kArchiveIo && a.GetArchiveFileNumber() == id &&
                qx::readArchiveCatalog(catalog) && catalog.size() == 1 && catalog[0].state == "open" &&
                a.closePipeline(&cp) == qx::kArchiveIo;
       }},
      {"archive.closePipeline = refuse", true,
       [](QXArchive& a) {
         ClosePipelineArgs_t cp(4, 1);
         return a.closeAfile() == 0 && a.closePipeline(&cp) != 0;
       }},
      {"archive.alloc.nth = 2", true,
       [](QXArchive& a) {
         unsigned g;
         bool first = a.AllocateDataBuffer(4, &g, false) && a.WriteBuffer(2, 4, nullptr) == 0;
         AllocateBufArgs_t aa;
         aa.size = 4;
         AllocateBufRet_t ar;
         bool second = a.allocateBuffer(&aa, &ar) == nullptr && ar.granted == 0;
         bool third = a.AllocateDataBuffer(4, &g, false) && a.freeBuffer() == 0;
         return first && second && third;
       }},
      {"archive.write.nth = 2", true,
       [](QXArchive& a) {
         unsigned g;
         bool first = a.AllocateDataBuffer(4, &g, false) && a.WriteBuffer(2, 4, nullptr) == 0;
         WriteBufArgs_t w;
         w.type = 2;
         w.size = 4;
         bool second = a.AllocateDataBuffer(4, &g, false) && a.writeBuffer(&w) != 0 &&
                       a.freeBuffer() == 0;
         return first && second;
       }},
      {"archive.grant = 100", true,
       [](QXArchive& a) {
         unsigned g = 0;
         return a.AllocateDataBuffer(1000, &g, false) && g == 100 && a.freeBuffer() == 0;
       }},
      {"archive.grantMin = 6000", true,
       [](QXArchive& a) {
         unsigned g = 0;
         return a.AllocateDataBuffer(4096, &g, false) && g == 6000 && a.WriteBuffer(2, 6000, nullptr) == 0 &&
                a.AllocateDataBuffer(7000, &g, false) && g == 7000 && a.freeBuffer() == 0;
       }},
      {"archive.cmdAlloc = refuse", true,
       [](QXArchive& a) {
         AllocateBufArgs_t c;
         c.size = 4;
         return a.allocateCmdBuffer(&c, nullptr) == nullptr;
       }},
      {"archive.syncWrite = refuse", true,
       [](QXArchive& a) {
         AllocateBufArgs_t c;
         c.size = 4;
         WriteBufArgs_t w;
         w.type = 0x149;
         w.size = 4;
         return a.allocateCmdBuffer(&c, nullptr) && a.writeSyncBuffer(&w) != 0 && a.freeBuffer() == 0;
       }},
      {"archive.commit = refuse", true, [](QXArchive& a) { return a.CommitData() != 0; }},
      {"archive.restartContext = refuse", true,
       [](QXArchive& a) { return a.SetRestartContext(1) != 0; }},
      {"archive.offset = refuse", true,
       [](QXArchive& a) {
         uint64_t off;
         return a.GetCurrentArchiveFileOffset(&off) != 0;
       }},
      {"archive.fileNumber = refuse", true, [](QXArchive& a) { return a.GetArchiveFileNumber() == 0; }},
      {"armgr.archFileList = refuse", true,
       [](QXArchive&) {
         GetArchFileListForJobArgsCC_t l;
         l.jobId = kJob;
         std::vector<GetArchFileListForJobRetCC_t> rows;
         return ArMgrClientAPI::getArchFileListForJob(&l, rows) != 0;
       }},
      {"armgr.afileInfo = refuse", true,
       [](QXArchive& a) {
         GetAfileInfoArgs_t i;
         i.archiveId = a.GetArchiveFileNumber();
         GetAfileInfoRet_t r;
         return ArMgrClientAPI::getAfileInfo(&i, &r) != 0;
       }},
      {"armgr.siloVolumeDone = refuse", true,
       [](QXArchive&) {
         SetSiloVolumeDoneArgs_t v;
         return ArMgrClientAPI::setSiloVolumeDone(&v) != 0;
       }},
      {"armgr.helmsteadTime = refuse", true,
       [](QXArchive&) {
         uint64_t t;
         return ArMgrClientAPI::getHelmsteadTime(&t) != 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knobs);
    TempRoot root;
    QXArchive archive(nullptr, true, nullptr);
    if (c.prepare) {
      ASSERT_NE(0u, openPipelineAndFile(archive));
    }
    root.setKnobs(c.knobs);
    EXPECT_TRUE(c.failed(archive));
    qxtest::expectNoViolations(root);
  }
}

// A record the archive file did not keep is never reported as kept: with
// every append failing as on a full disk, each call that writes a record
// fails, and the file holds only what was answered as written.
TEST(Archive, CallsWhoseRecordCannotBeWrittenFail) {
  TempRoot root;
  QXArchive archive(nullptr, true, nullptr);
  const uint32_t id = openPipelineAndFile(archive);
  ASSERT_NE(0u, id);
  unsigned granted = 0;
  char* buffer = archive.AllocateDataBuffer(8, &granted, false);
  ASSERT_NE(nullptr, buffer);
  memcpy(buffer, "12345678", 8);

  root.setKnobs("append.shortWrite.from = 1\n");
  EXPECT_EQ(qx::kArchiveIo, archive.WriteBuffer(2, 8, nullptr));
  EXPECT_EQ(0, archive.freeBuffer());
  EXPECT_EQ(qx::kArchiveIo, archive.CommitData());
  EXPECT_EQ(qx::kArchiveIo, archive.SetRestartContext(5));
  EXPECT_EQ(qx::kArchiveIo, archive.SetFileSignatureData("sig", 3));
  EXPECT_EQ(qx::kArchiveIo, archive.closeAfile());
  EXPECT_EQ(id, archive.GetArchiveFileNumber()) << "a close that was not recorded leaves the file open";
  root.setKnobs("");

  EXPECT_EQ(0, archive.CommitData());
  EXPECT_EQ(0, archive.closeAfile());
  std::vector<ArchiveRecord> records = qxtest::readArchiveFile(id);
  std::vector<uint32_t> controls;
  for (const ArchiveRecord& r : records) {
    EXPECT_FALSE(r.isBuffer());
    if (r.kind == qx::QX_FRAME_CONTROL) controls.push_back(r.type);
  }
  EXPECT_EQ((std::vector<uint32_t>{qx::QX_CTL_SETUP_PIPELINE, qx::QX_CTL_CREATE, qx::QX_CTL_COMMIT, qx::QX_CTL_CLOSE}),
            controls);
}

// Every failed call keeps why it failed: what was refused or misused, or,
// for a record the disk could not take, the system's error and the file.
TEST(Archive, FailedCallsKeepTheirCause) {
  auto write = [](QXArchive& a, unsigned size) {
    unsigned granted = 0;
    if (a.AllocateDataBuffer(8, &granted, false) == nullptr) return -1;
    const int rc = a.WriteBuffer(2, size, nullptr);
    if (rc != 0) a.freeBuffer();
    return rc;
  };
  struct Case {
    const char* name;
    const char* knobs;
    std::function<int(QXArchive&)> call;
    int code;
    std::vector<std::string> cause;  // texts the cause holds
    int laterCommit;                 // what a commit of the file answers next
  } cases[] = {
      {"buffer on a full disk", "append.shortWrite.from = 1\n", [&](QXArchive& a) { return write(a, 8); },
       qx::kArchiveIo,
       {"WriteBuffer of type 0x2, 8 bytes could not be written to ", ".qxa", "No space left on device"}, 0},
      {"control record on a full disk", "append.shortWrite.from = 1\n", [](QXArchive& a) { return a.CommitData(); },
       qx::kArchiveIo, {"the commit record could not be written to ", "No space left on device"}, 0},
      {"write refused", "archive.write = refuse\n", [&](QXArchive& a) { return write(a, 8); }, qx::kArchiveRefused,
       {"WriteBuffer of type 0x2, 8 bytes refused"}, 0},
      {"write larger than granted", "", [&](QXArchive& a) { return write(a, 9); }, qx::kArchiveProtocol,
       {"larger than the 8 bytes granted"}, 0},
      {"commit refused", "archive.commit = refuse\n", [](QXArchive& a) { return a.CommitData(); },
       qx::kArchiveRefused, {"CommitData refused"}, 0},
      // The file's failed flush is a failure for good: no later commit of it
      // is answered.
      {"close that cannot be flushed", "sync = refuse\n", [](QXArchive& a) { return a.closeAfile(); },
       qx::kArchiveIo, {"could not be flushed to stable storage", ".qxa", "Input/output error"}, qx::kArchiveIo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    QXArchive archive(nullptr, true, nullptr);
    ASSERT_NE(0u, openPipelineAndFile(archive));
    EXPECT_FALSE(archive.GetLastError().IsError());
    root.setKnobs(c.knobs);
    EXPECT_EQ(c.code, c.call(archive));
    root.setKnobs("");
    const std::string cause = archive.GetLastError().AsString();
    for (const std::string& text : c.cause) EXPECT_NE(std::string::npos, cause.find(text)) << cause;
    // A later success leaves the cause for whoever reports the failure.
    EXPECT_EQ(c.laterCommit, archive.CommitData());
    if (c.laterCommit == 0) {
      EXPECT_EQ(cause, archive.GetLastError().AsString());
    }
  }

  // A stand-alone layer keeps its own.
  TempRoot root;
  CPipelayer layer(root.file("volume.qxa"));
  unsigned granted = 0;
  ASSERT_NE(nullptr, layer.AllocateDataBuffer(8, &granted, false));
  root.setKnobs("append.shortWrite.from = 1\n");
  EXPECT_FALSE(layer.SendBuffer(2, 8, nullptr));
  root.setKnobs("");
  EXPECT_NE(std::string::npos, layer.GetLastError().AsString().find("No space left on device"))
      << layer.GetLastError().AsString();
}

// Root writes through file modes, so the archive folder is made read-only
// as a file system would make it.
TEST(Archive, PipelineSetUpInAReadOnlyArchiveFolderNamesTheFileSystem) {
  TempRoot root;
  ASSERT_EQ(0, qx::makeDirs(qx::archiveDirectory()));
  qxtest::ReadOnlyDirectory readOnly(qx::archiveDirectory());
  if (!readOnly.active()) GTEST_SKIP() << readOnly.problem();
  QXArchive archive(nullptr, true, nullptr);
  SetupPipelineArgs_t args = setupArgs();
  EXPECT_EQ(qx::kArchiveIo, archive.setupPipeline(&args, "", nullptr));
  const std::string cause = archive.GetLastError().AsString();
  EXPECT_NE(std::string::npos, cause.find(qx::archiveDirectory())) << cause;
  EXPECT_NE(std::string::npos, cause.find("Read-only file system")) << cause;
}

TEST(Archive, SetupPipelineArgsConstructorSetsOnlyStreamMode) {
  SetupPipelineArgs_t a;
  uint64_t at184;
  memcpy(&at184, reinterpret_cast<const char*>(&a) + 184, sizeof at184);
  EXPECT_EQ(1u, at184);
  EXPECT_EQ(1u, a.streamMode);
  const uint64_t numbers[] = {static_cast<uint64_t>(a.setupVersion), a.dataType, a.appId,
                              a.archiveGroupId, static_cast<uint64_t>(a.hivemarkId), a.jobId,
                              a.numStreams, a.streamIndex, a.backupType, a.appType,
                              a.platformKind, a.useDataPath, a.useIndexing, a.reserved[0],
                              a.reserved[1], a.reserved[2], a.reserved[3], a.reserved[4],
                              a.reserved[5]};
  for (uint64_t n : numbers) EXPECT_EQ(0u, n);
  EXPECT_TRUE(a.serverHostName.empty());

  CreateArgs_t c;
  const uint64_t createNumbers[] = {c.reserved1, c.backupType, c.dataType, c.reserved2,
                                    c.createOption, c.flags, c.appId, c.clientId,
                                    c.appType, c.instanceId, c.reserved3};
  for (uint64_t n : createNumbers) EXPECT_EQ(0u, n);
  EXPECT_TRUE(c.name.empty());
}

namespace {
struct CountingModule : CUpdatePerfCounter {
  int calls = 0;
  uint64_t jobId = 0;
  void OnUpdatePerfCounter(void* manager) override {
    ++calls;
    jobId = *static_cast<uint64_t*>(manager);
  }
};
}  // namespace

TEST(Archive, InlineMembersReachThePipeline) {
  TempRoot root;
  // The counter module reaches a layer that exists and is called at close.
  CountingModule withLayer, withoutLayer;
  QXArchive a(nullptr, true, nullptr);
  QXArchive b(nullptr, false, nullptr);
  a.SetUpdateCounterModule(&withLayer);
  b.SetUpdateCounterModule(&withoutLayer);
  EXPECT_EQ(nullptr, b.pipelayer());

  // Token and group id are stored; the group id names the created file's group.
  a.setClientToken(17);
  a.SetArchiveGroupId(55);
  EXPECT_EQ(17, a.clientToken());
  ASSERT_NE(0u, openPipelineAndFile(a));
  ASSERT_NE(0u, openPipelineAndFile(b, kJob + 1));
  std::vector<qx::ArchiveCatalogEntry> catalog = qxtest::jobArchiveFiles(kJob);
  ASSERT_EQ(1u, catalog.size());
  EXPECT_EQ(55u, catalog[0].archiveGroupId);
  std::vector<ArchiveRecord> records = qxtest::readArchiveFile(catalog[0].archiveId);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("create", records[1].control["call"]);  // create went to createArchiveFile

  ClosePipelineArgs_t cp(4, 1);
  ASSERT_EQ(0, a.closeAfile());
  ASSERT_EQ(0, a.closeAfile());  // nothing open: nothing to do
  ASSERT_EQ(0, a.closePipeline(&cp));
  ASSERT_EQ(0, b.closePipeline(&cp));
  EXPECT_EQ(1, withLayer.calls);
  EXPECT_EQ(kJob, withLayer.jobId);
  EXPECT_EQ(0, withoutLayer.calls);
  qxtest::expectNoViolations(root);
}

// A pipeline ended with its file still open, closed or abandoned (a worker
// whose parent is gone), leaves the file invalid and records its close with
// backup state 0 either way. A close tells the job the stream's last
// progress and calls the counter module; an abandoned pipeline tells the
// job nothing at all.
TEST(Archive, AbandonedPipelineEndsAsAFailedCloseWithoutReportingToTheJob) {
  for (const bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "closed");
    TempRoot root;
    CountingModule counters;
    QXArchive archive(nullptr, true, nullptr);
    archive.SetUpdateCounterModule(&counters);
    ASSERT_NE(0u, openPipelineAndFile(archive));
    for (const uint32_t type : {0x80u, 0x02u}) {
      unsigned granted = 0;
      ASSERT_NE(nullptr, archive.AllocateDataBuffer(100, &granted, false));
      ASSERT_EQ(0, archive.WriteBuffer(type, 100, nullptr));
    }
    std::vector<qx::JournalLine> before;
    qx::readJournal(kJob, before);

    ClosePipelineArgs_t cp(ClosePipelineArgs_t::kLastBuffer, 0);
    ASSERT_EQ(0, abandon ? archive.abandonPipeline() : archive.closePipeline(&cp));
    const std::vector<qx::ArchiveCatalogEntry> catalog = qxtest::jobArchiveFiles(kJob);
    ASSERT_EQ(1u, catalog.size());
    EXPECT_EQ("invalid", catalog[0].state);
    EXPECT_TRUE(qxtest::readArchiveFile(catalog[0].archiveId).back().isControl(qx::QX_CTL_INVALIDATE));
    const std::vector<ArchiveRecord> pipeline = qxtest::readArchiveRecords(
        root.file("archive/pipeline-" + std::to_string(kJob) + "-" + std::to_string(archive.GetResourceConsumerId()) +
                  ".qxa"));
    ASSERT_FALSE(pipeline.empty());
    EXPECT_TRUE(pipeline.back().isControl(qx::QX_CTL_CLOSE_PIPELINE));
    EXPECT_EQ("0", pipeline.back().control.at("backupState"));

    std::vector<qx::JournalLine> after;
    qx::readJournal(kJob, after);
    EXPECT_EQ(abandon ? 0 : 1, counters.calls);
    if (abandon) {
      EXPECT_EQ(before.size(), after.size()) << "journaled at the end: " << after.back().call;
    } else {
      ASSERT_FALSE(after.empty());
      EXPECT_EQ("streamProgress", after.back().call);
      EXPECT_EQ("1", after.back().arg("items"));
      EXPECT_EQ("100", after.back().arg("bytes"));
    }
  }
}

TEST(Archive, ArchiveManagerAnswersFromTheCatalog) {
  TempRoot root;
  QXArchive a(nullptr, true, nullptr);
  const uint32_t closed = openPipelineAndFile(a);
  ASSERT_EQ(0, a.closeAfile());
  CreateArgs_t log;
  log.name = "log";
  log.dataType = 4;
  log.flags = 0x40400;
  CreateRet_t r;
  a.SetArchiveFileCreationTime(1234567);
  ASSERT_EQ(0, a.create(&log, &r));
  EXPECT_EQ(1234567, r.createTime);
  ClosePipelineArgs_t cp(4, 0);
  ASSERT_EQ(0, a.closePipeline(&cp));  // leaves the open log file invalid

  struct Query {
    std::vector<int32_t> kinds;
    std::vector<std::pair<uint32_t, uint8_t>> rows;  // archive id, selected
  } queries[] = {{{}, {{closed, 1}, {r.archiveFileId.aFileNumber, 0}}},
                 {{1}, {{closed, 1}}},
                 {{4, 6}, {{r.archiveFileId.aFileNumber, 0}}},
                 {{6}, {}}};
  for (const Query& q : queries) {
    GetArchFileListForJobArgsCC_t args;
    args.hivemarkId = 3;
    args.jobId = kJob;
    args.archiveKinds = q.kinds;
    std::vector<GetArchFileListForJobRetCC_t> rows(1);
    ASSERT_EQ(0, ArMgrClientAPI::getArchFileListForJob(&args, rows));
    ASSERT_EQ(q.rows.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(q.rows[i].first, rows[i].archiveId);
      EXPECT_EQ(q.rows[i].second, rows[i].selected);
    }
  }

  GetAfileInfoArgs_t ia;
  ia.archiveId = r.archiveFileId.aFileNumber;
  ia.hivemarkId = 3;
  GetAfileInfoRet_t info;
  ASSERT_EQ(0, ArMgrClientAPI::getAfileInfo(&ia, &info));
  EXPECT_EQ(r.archiveFileId.aFileNumber, info.archiveFileId.aFileNumber);
  EXPECT_EQ(3u, info.archiveFileId.hiveMarkId);
  EXPECT_EQ(1234567, info.creationTime);
  EXPECT_EQ(0x40400u, info.flags);
  ia.archiveId = 999;
  EXPECT_EQ(qx::kArchiveNotFound, ArMgrClientAPI::getAfileInfo(&ia, &info));
  qxtest::expectNoViolations(root);
}

TEST(Archive, StandalonePipelayerWritesToItsOwnFile) {
  TempRoot root;
  const std::string path = root.file("volume.qxa");
  CPipelayer layer(path);
  unsigned granted = 0;
  char* p = layer.AllocateDataBuffer(1160, &granted, false);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(p, layer.GetCurrentTagDataPtr());
  memcpy(p, "header", 6);
  ASSERT_TRUE(layer.SendBuffer(0x80, 6, nullptr));
  EXPECT_EQ(nullptr, layer.GetCurrentTagDataPtr());
  EXPECT_FALSE(layer.SendBuffer(0x02, 1, nullptr));  // nothing allocated
  std::vector<ArchiveRecord> records = qxtest::readArchiveRecords(path);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(0x80u, records[0].type);
  EXPECT_EQ("header", records[0].payload);
  EXPECT_TRUE(records[1].isViolation());
}

// Only a file left open whose writers have all ended is marked for a killed
// writer: cut back to its last whole record, which stay as they were, and
// marked there "invalid". A file still written, of another job, closed
// (also one whose writer was killed after its close record, before the
// catalog said so), or damaged before its end is left as it is.
TEST(Archive, OnlyFilesOfEndedWritersAreCutBackAndMarked) {
  enum Change { kNone, kTorn, kOtherWriterRuns, kDamagedAtItsEnd, kClosed, kClosedUnsaid, kOtherJob };
  enum Ended { kWriter, kNoneNamed, kAnother };  // the process said to have ended
  const struct {
    const char* name;
    Change change;
    Ended ended;
    bool marked;
  } cases[] = {
      {"left whole", kNone, kWriter, true},
      {"left in the middle of a record", kTorn, kWriter, true},
      {"found at the start of a run", kTorn, kNoneNamed, true},
      {"written by another process that ended", kTorn, kAnother, false},
      {"another writer still runs", kOtherWriterRuns, kWriter, false},
      {"damaged at its end otherwise", kDamagedAtItsEnd, kWriter, false},
      {"closed", kClosed, kWriter, false},
      {"closed, the catalog not told", kClosedUnsaid, kWriter, false},
      {"of another job", kOtherJob, kWriter, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    uint32_t id = 0;
    const uint64_t jobId = c.change == kOtherJob ? kJob + 1 : kJob;
    const qxtest::ChildResult writer = qxtest::runInChild([&] {
      QXArchive archive(nullptr, true, nullptr);
      if ((id = openPipelineAndFile(archive, jobId)) == 0) return 1;
      for (unsigned seed = 1; seed <= 3; ++seed) {
        const std::string bytes = pattern(5000, seed);
        unsigned granted = 0;
        char* p = archive.AllocateDataBuffer(static_cast<unsigned>(bytes.size()), &granted, false);
        if (p == nullptr) return 1;
        memcpy(p, bytes.data(), bytes.size());
        if (archive.WriteBuffer(2, static_cast<unsigned>(bytes.size()), nullptr) != 0) return 1;
      }
      if ((c.change == kClosed || c.change == kClosedUnsaid) && archive.closeAfile() != 0) return 1;
      return qx::flushHeldRecords() == 0 ? 0 : 1;  // killed: the file stays open
    });
    ASSERT_TRUE(writer.exited && writer.status == 0);
    std::vector<qx::ArchiveCatalogEntry> entries = qxtest::readArchiveCatalog();
    ASSERT_EQ(1u, entries.size());
    id = entries[0].archiveId;
    const std::string path = qx::archiveFilePath(id);
    const std::vector<ArchiveRecord> before = qxtest::readArchiveFile(id);
    ASSERT_GE(before.size(), 4u);
    qx::ArchiveWriterLock otherWriter;  // held by a writer that runs, for as long as the case lasts
    const std::string whole = qxtest::readText(path);
    const uint64_t lastRecord = whole.size() - sizeof(qx::QxFrameHeader_t) - 5000;
    switch (c.change) {
      case kTorn: ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(lastRecord + 1000))); break;
      case kOtherWriterRuns:
        ASSERT_EQ(0, otherWriter.take(path));
        ASSERT_EQ(0, qx::appendFrame(path, qx::QX_FRAME_BUFFER, 2, "x", 1));
        break;
      case kClosedUnsaid: {
        std::string catalog = qxtest::readText(qx::archiveCatalogPath());
        const size_t state = catalog.find("\tclosed\t");
        ASSERT_NE(std::string::npos, state);
        qxtest::writeText(qx::archiveCatalogPath(), catalog.replace(state, 8, "\topen\t"));
        ASSERT_EQ("open", qxtest::readArchiveCatalog()[0].state);
        break;
      }
      case kDamagedAtItsEnd: {
        std::string bytes = whole;
        bytes[lastRecord] ^= 0x55;  // the last record's magic
        qxtest::writeText(path, bytes);
        break;
      }
      default: break;
    }
    const std::string left = qxtest::readText(path);
    pid_t ended = 0;
    if (c.ended == kWriter) ended = static_cast<pid_t>(before[0].pid);
    if (c.ended == kAnother) {
      ended = fork();
      if (ended == 0) _exit(0);
      ASSERT_EQ(0, waitChild(ended));
    }
    std::string error;
    const std::vector<qx::KilledWriterMark> marked = qx::markFilesOfKilledWriters(kJob, ended, &error);
    EXPECT_EQ("", error);
    ASSERT_EQ(c.marked ? 1u : 0u, marked.size());
    if (!c.marked) {
      EXPECT_EQ(left, qxtest::readText(path)) << "the file is left as it was";
      EXPECT_EQ(c.change == kClosed ? "closed" : "open", qxtest::readArchiveCatalog()[0].state);
      continue;
    }
    EXPECT_EQ(id, marked[0].archiveId);
    EXPECT_EQ(before[0].pid, marked[0].writer);
    const size_t kept = c.change == kTorn ? before.size() - 1 : before.size();
    EXPECT_EQ(kept, marked[0].wholeRecords);
    EXPECT_EQ(c.change == kTorn ? 1000u : 0u, marked[0].tornBytes);
    EXPECT_EQ("invalid", qxtest::readArchiveCatalog()[0].state);
    const std::vector<ArchiveRecord> after = qxtest::readArchiveFile(id);
    ASSERT_EQ(kept + 1, after.size());
    for (size_t i = 0; i < kept; ++i) EXPECT_EQ(before[i].payload, after[i].payload) << "record " << i;
    ASSERT_TRUE(after.back().isControl(qx::QX_CTL_INVALIDATE));
    EXPECT_EQ("invalid", after.back().control.at("state"));
    EXPECT_EQ(std::to_string(before[0].pid), after.back().control.at("killedWriter"));
    EXPECT_TRUE(qx::markFilesOfKilledWriters(kJob, 0).empty()) << "marked once";
  }
}

namespace {

// Writes one byte to `fd`, reads one from it: the pipes between a test and
// the processes it runs. False when the other end is gone.
bool tell(int fd, char c) { return write(fd, &c, 1) == 1; }
bool hear(int fd, char& c) { return read(fd, &c, 1) == 1; }

// What a check of the job's archive files found: the files it marked for a
// killed writer, and whether the file was shown as left open.
struct Judged {
  size_t marked = 0;
  bool leftOpen = false;
  bool writerHolds = false;
};

// Judges the job's one archive file as a rerun (no ended process named), as
// the parent that saw process `ended` end, and as qxdump's views do.
Judged judge(pid_t ended) {
  Judged j;
  j.marked = qx::markFilesOfKilledWriters(kJob, 0).size() + qx::markFilesOfKilledWriters(kJob, ended).size();
  const std::vector<qx::ArchiveCatalogEntry> entries = qxtest::readArchiveCatalog();
  if (entries.size() == 1) {
    const qx::ArchiveFileStatus status = qx::checkArchiveFile(entries[0], qx::archiveFilePath(entries[0].archiveId));
    j.leftOpen = status.leftOpen(entries[0]);
    j.writerHolds = status.writerHolds;
  }
  return j;
}

// judge() from a process that is the first of a PID namespace of its own,
// where no process of this one's is seen by its pid. False, with `why`,
// when no such namespace can be had here.
bool judgeFromAnotherPidNamespace(pid_t ended, Judged& judged, std::string& why) {
  int answer[2];
  if (pipe(answer) != 0) {
    why = strerror(errno);
    return false;
  }
  const pid_t checker = fork();
  if (checker == 0) {
    close(answer[0]);
    if (unshare(CLONE_NEWPID) != 0) {
      const std::string text = std::string("unshare(CLONE_NEWPID): ") + strerror(errno);
      if (write(answer[1], text.data(), text.size()) < 0) _exit(2);
      _exit(1);
    }
    const pid_t first = fork();  // the first process of the namespace
    if (first == 0) {
      const Judged j = judge(ended);
      const char bytes[4] = {'J', static_cast<char>(j.marked), j.leftOpen ? '1' : '0', j.writerHolds ? '1' : '0'};
      _exit(write(answer[1], bytes, sizeof bytes) == sizeof bytes ? 0 : 2);
    }
    _exit(first > 0 && waitChild(first) == 0 ? 0 : 2);
  }
  close(answer[1]);
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  close(answer[0]);
  const int status = waitChild(checker);
  if (got.size() == 4 && got[0] == 'J' && status == 0) {
    judged.marked = static_cast<size_t>(got[1]);
    judged.leftOpen = got[2] == '1';
    judged.writerHolds = got[3] == '1';
    return true;
  }
  why = got.empty() ? "the checker ended with status " + std::to_string(status) : got;
  return false;
}

}  // namespace

// A writer that holds its archive file open is never taken for a killed one,
// whatever its records' pid tells: a pid that names no running process (the
// process that wrote them handed the file to its child and ended), or one
// seen from another PID namespace, where the writer's pid names nothing. Its
// file is neither cut nor marked, and no view shows it left open; the writer
// then goes on writing and closes the file whole. A writer that really
// ended without closing it leaves the file to be marked as ever.
TEST(Archive, AWriterThatHoldsItsFileIsNeverTakenForKilled) {
  const struct {
    const char* name;
    bool handedOn;          // the process that wrote the records ended; its child holds the file
    bool anotherNamespace;  // judged from another PID namespace
    bool thenKilled;        // the writer is then killed (else it writes on and closes the file)
  } cases[] = {
      {"its records name a process that ended", true, false, false},
      {"judged from another PID namespace", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    int toWriter[2], fromWriter[2];
    ASSERT_EQ(0, pipe(toWriter));
    ASSERT_EQ(0, pipe(fromWriter));
    const pid_t recorded = fork();
    if (recorded == 0) {
      close(toWriter[1]);
      close(fromWriter[0]);
      QXArchive archive(nullptr, true, nullptr);
      if (openPipelineAndFile(archive) == 0) _exit(1);
      auto writeBuffer = [&archive](unsigned seed) {
        const std::string bytes = pattern(3000, seed);
        unsigned granted = 0;
        char* p = archive.AllocateDataBuffer(static_cast<unsigned>(bytes.size()), &granted, false);
        if (p == nullptr) return false;
        memcpy(p, bytes.data(), bytes.size());
        return archive.WriteBuffer(2, static_cast<unsigned>(bytes.size()), nullptr) == 0;
      };
      for (unsigned seed = 1; seed <= 3; ++seed)
        if (!writeBuffer(seed)) _exit(1);
      if (qx::flushHeldRecords() != 0) _exit(1);
      // The writer from here on: this process, or its child once this one
      // has ended.
      if (c.handedOn && fork() != 0) _exit(0);
      char go = 0;
      if (!tell(fromWriter[1], 'R') || !hear(toWriter[0], go)) _exit(1);
      const bool closed = writeBuffer(4) && archive.closeAfile() == 0;
      tell(fromWriter[1], closed ? 'C' : 'F');
      _exit(0);
    }
    close(toWriter[0]);
    close(fromWriter[1]);
    if (c.handedOn) {
      ASSERT_EQ(0, waitChild(recorded)) << "the process that wrote the records ended";
    }
    char ready = 0;
    ASSERT_TRUE(hear(fromWriter[0], ready) && ready == 'R') << "the writer holds its file open";
    const std::vector<qx::ArchiveCatalogEntry> entries = qxtest::readArchiveCatalog();
    ASSERT_EQ(1u, entries.size());
    const std::string path = qx::archiveFilePath(entries[0].archiveId);
    const std::string written = qxtest::readText(path);
    ASSERT_EQ(static_cast<uint32_t>(recorded), qxtest::readArchiveFile(entries[0].archiveId).front().pid);

    Judged judged;
    std::string why;
    if (c.anotherNamespace && !judgeFromAnotherPidNamespace(recorded, judged, why)) {
      std::cout << "[ SKIPPED  ] " << c.name << ": no PID namespace of its own: " << why << std::endl;
      kill(recorded, SIGKILL);
      waitChild(recorded);
      continue;
    }
    if (!c.anotherNamespace) judged = judge(recorded);
    EXPECT_EQ(0u, judged.marked);
    EXPECT_FALSE(judged.leftOpen);
    EXPECT_TRUE(judged.writerHolds);
    EXPECT_EQ("open", qxtest::readArchiveCatalog()[0].state);
    EXPECT_TRUE(written == qxtest::readText(path)) << "the file is left as its writer wrote it";
    // qxdump, a process of its own, sees the file being written.
    const qxtest::ProgramRun dump =
        qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--job", std::to_string(kJob)}, 60);
    EXPECT_NE(std::string::npos, dump.output.find("open, being written by pid " + std::to_string(recorded)))
        << dump.output;

    if (c.thenKilled) {
      ASSERT_EQ(0, kill(recorded, SIGKILL));
      EXPECT_EQ(128 + SIGKILL, waitChild(recorded));
      const std::vector<qx::KilledWriterMark> marked = qx::markFilesOfKilledWriters(kJob, recorded);
      ASSERT_EQ(1u, marked.size()) << "a writer that ended leaves its file to be marked";
      EXPECT_EQ(static_cast<uint32_t>(recorded), marked[0].writer);
      EXPECT_EQ("invalid", qxtest::readArchiveCatalog()[0].state);
    } else {
      char closed = 0;
      ASSERT_TRUE(tell(toWriter[1], 'W'));
      ASSERT_TRUE(hear(fromWriter[0], closed));
      EXPECT_EQ('C', closed) << "the writer writes on and closes its file";
      EXPECT_EQ("closed", qxtest::readArchiveCatalog()[0].state);
      const std::vector<ArchiveRecord> records = qxtest::readArchiveFile(entries[0].archiveId);
      ASSERT_FALSE(records.empty());
      EXPECT_TRUE(records.back().isControl(qx::QX_CTL_CLOSE));
      for (const ArchiveRecord& record : records) EXPECT_FALSE(record.isControl(qx::QX_CTL_INVALIDATE));
      const qx::ArchiveFileStatus status = qx::checkArchiveFile(qxtest::readArchiveCatalog()[0], path, false);
      EXPECT_EQ("", status.damage);
      EXPECT_TRUE(qx::markFilesOfKilledWriters(kJob, 0).empty());
    }
    close(toWriter[1]);
    close(fromWriter[0]);
    qxtest::expectNoViolations(root);
  }
}

// A writer that closes its file while the file is being looked at for a
// killed writer (the marking held here after its reading of the catalog,
// before its lock) keeps the file as it closed it: not marked, "closed",
// ending with its close record, and qxdump finds no damage in it.
TEST(Archive, AFileItsWriterClosesWhileItIsLookedAtForAKilledWriterIsNotMarked) {
  TempRoot root;
  qxtest::TempDir work;
  const std::string hold = work.file("hold");
  qxtest::writeText(hold, "");
  int toWriter[2], fromWriter[2];
  ASSERT_EQ(0, pipe(toWriter));
  ASSERT_EQ(0, pipe(fromWriter));
  const pid_t writer = fork();
  if (writer == 0) {
    close(toWriter[1]);
    close(fromWriter[0]);
    QXArchive archive(nullptr, true, nullptr);
    if (openPipelineAndFile(archive) == 0 || qx::flushHeldRecords() != 0) _exit(1);
    char go = 0;
    if (!tell(fromWriter[1], 'R') || !hear(toWriter[0], go)) _exit(1);
    tell(fromWriter[1], archive.closeAfile() == 0 ? 'C' : 'F');
    _exit(0);
  }
  close(toWriter[0]);
  close(fromWriter[1]);
  char ready = 0;
  ASSERT_TRUE(hear(fromWriter[0], ready) && ready == 'R') << "the writer holds its file open";
  const std::vector<qx::ArchiveCatalogEntry> entries = qxtest::readArchiveCatalog();
  ASSERT_EQ(1u, entries.size());
  const uint32_t id = entries[0].archiveId;

  root.setKnobs("killedWriter.hold.nth = 1\nkilledWriter.hold.while = " + hold + "\n");
  std::vector<qx::KilledWriterMark> marked;
  std::string error;
  std::thread marker([&] { marked = qx::markFilesOfKilledWriters(kJob, 0, &error); });
  const std::string holding = "Holding the marking of archive file " + std::to_string(id) + " while " + hold + " exists";
  bool held = false;
  for (int tries = 0; tries < 1200 && !(held = qxtest::logged(holding)); ++tries) usleep(50000);
  char closed = 0;
  if (held) {
    EXPECT_TRUE(tell(toWriter[1], 'W') && hear(fromWriter[0], closed));
  }
  unlink(hold.c_str());
  marker.join();
  close(toWriter[1]);
  close(fromWriter[0]);
  EXPECT_EQ(0, waitChild(writer));
  ASSERT_TRUE(held) << "the marking never reached its hold";
  ASSERT_EQ('C', closed) << "the writer closed its file";

  EXPECT_EQ("", error);
  EXPECT_TRUE(marked.empty());
  EXPECT_EQ("closed", qxtest::readArchiveCatalog()[0].state);
  const std::vector<ArchiveRecord> records = qxtest::readArchiveFile(id);
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records.back().isControl(qx::QX_CTL_CLOSE));
  for (const ArchiveRecord& record : records) EXPECT_FALSE(record.isControl(qx::QX_CTL_INVALIDATE));
  const qxtest::ProgramRun dump = qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--catalog"}, 60);
  EXPECT_TRUE(dump.exited && dump.status == 0) << dump.output;
  EXPECT_EQ(std::string::npos, dump.output.find("DAMAGE")) << dump.output;
  EXPECT_NE(std::string::npos, dump.output.find("1 archive files: 1 closed, 0 open, 0 other; 0 damaged"))
      << dump.output;
  qxtest::expectNoViolations(root);
}

// A file put at an archive file's name once the file is locked for its
// marking (the marking held here right after its lock) is neither judged
// nor written: the file locked, moved to another name meanwhile, is the one
// cut back and marked, and the file at the name stays byte for byte as it
// was put there, though it holds the same records cut short.
TEST(Archive, AKilledWritersFileIsMarkedThroughItsLockNotItsName) {
  TempRoot root;
  qxtest::TempDir work;
  const qxtest::ChildResult writer = qxtest::runInChild([&] {
    QXArchive archive(nullptr, true, nullptr);
    if (openPipelineAndFile(archive) == 0) return 1;
    const std::string bytes = pattern(5000, 1);
    unsigned granted = 0;
    char* p = archive.AllocateDataBuffer(static_cast<unsigned>(bytes.size()), &granted, false);
    if (p == nullptr) return 1;
    memcpy(p, bytes.data(), bytes.size());
    if (archive.WriteBuffer(2, static_cast<unsigned>(bytes.size()), nullptr) != 0) return 1;
    return qx::flushHeldRecords() == 0 ? 0 : 1;  // killed: the file stays open
  });
  ASSERT_TRUE(writer.exited && writer.status == 0);
  const std::vector<qx::ArchiveCatalogEntry> entries = qxtest::readArchiveCatalog();
  ASSERT_EQ(1u, entries.size());
  const uint32_t id = entries[0].archiveId;
  const std::string path = qx::archiveFilePath(id);
  const std::vector<ArchiveRecord> before = qxtest::readArchiveFile(id);
  // Killed in the middle of its last record.
  const std::string whole = qxtest::readText(path);
  const uint64_t lastRecord = whole.size() - sizeof(qx::QxFrameHeader_t) - 5000;
  ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(lastRecord + 1000)));
  const std::string torn = qxtest::readText(path);

  const std::string hold = work.file("hold");
  qxtest::writeText(hold, "");
  root.setKnobs("killedWriter.locked.nth = 1\nkilledWriter.locked.while = " + hold + "\n");
  std::vector<qx::KilledWriterMark> marked;
  std::string error;
  std::thread marker([&] { marked = qx::markFilesOfKilledWriters(kJob, 0, &error); });
  const std::string holding =
      "Holding archive file " + std::to_string(id) + ", locked for its marking while " + hold + " exists";
  bool held = false;
  for (int tries = 0; tries < 1200 && !(held = qxtest::logged(holding)); ++tries) usleep(50000);
  const std::string moved = path + ".locked";
  if (held) {
    EXPECT_EQ(0, rename(path.c_str(), moved.c_str()));
    qxtest::writeText(path, torn);
  }
  unlink(hold.c_str());
  marker.join();
  ASSERT_TRUE(held) << "the marking never reached its hold";

  EXPECT_EQ("", error);
  ASSERT_EQ(1u, marked.size());
  EXPECT_EQ(before.size() - 1, marked[0].wholeRecords);
  EXPECT_EQ(1000u, marked[0].tornBytes);
  EXPECT_EQ("invalid", qxtest::readArchiveCatalog()[0].state);
  EXPECT_TRUE(torn == qxtest::readText(path)) << "the file put at the name is left as it was put";
  const std::vector<ArchiveRecord> after = qxtest::readArchiveRecords(moved);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i + 1 < before.size(); ++i) EXPECT_EQ(before[i].payload, after[i].payload) << "record " << i;
  ASSERT_TRUE(after.back().isControl(qx::QX_CTL_INVALIDATE));
  EXPECT_EQ(std::to_string(before[0].pid), after.back().control.at("killedWriter"));
  EXPECT_EQ("1000", after.back().control.at("tornBytes"));
}
