// The dump tool: what it shows of archive files, journals and the root, and
// that it says so, by its exit status, whenever something is wrong.

#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KXFileHeader.h"
#include "archive_reader.h"
#include "backup_job.h"
#include "kit.h"
#include "qx/archive.h"
#include "qx/archive_check.h"
#include "qx/archive_items.h"
#include "qx/frame.h"
#include "qx/job_run.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"

using qxtest::TempRoot;

namespace {

struct DumpRun {
  int status = -1;  // exit status; 128 + signal when a signal ended it
  std::string out;
  std::string errors;
};

// Runs qxdump with `args` under the current root; with `memoryLimit` the
// tool's address space is capped at that many bytes.
DumpRun runDump(const std::vector<std::string>& args, size_t memoryLimit = 0) {
  qxtest::TempDir dir;
  const std::string outFile = dir.file("out"), errFile = dir.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    if (memoryLimit != 0) {
      struct rlimit limit = {memoryLimit, memoryLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    // A safety net, not a measure: a run that hangs ends by SIGALRM.
    alarm(120);
    std::string program = qxtest::binDir() + "/qxdump";
    std::vector<std::string> copy = args;
    std::vector<char*> argv = {&program[0]};
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  DumpRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = qxtest::readText(outFile);
  run.errors = qxtest::readText(errFile);
  return run;
}

std::string headerNamed(const std::string& name, uint64_t size, uint64_t mode = 0100644, uint64_t mtime = 0) {
  KXFileHeader h;
  h.h_version = htobe32(kKXFileHeaderVersion);
  h.h_magic = htobe32(kKXFileHeaderMagic);
  h.h_namelen = htobe32(static_cast<uint32_t>(name.size() + 1));
  h.h_mode = htobe64(mode);
  h.h_filesize = htobe64(size);
  h.h_mtime = htobe64(mtime);
  strncpy(h.h_filename, name.c_str(), sizeof h.h_filename - 1);
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// The header of an entry of a tree, as the per-file writer sends it.
std::string headerOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  std::string h = headerNamed(path, static_cast<uint64_t>(st.st_size), st.st_mode, static_cast<uint64_t>(st.st_mtime));
  KXFileHeader* header = reinterpret_cast<KXFileHeader*>(&h[0]);
  header->h_uid = htobe64(st.st_uid);
  header->h_gid = htobe64(st.st_gid);
  return h;
}

// Sends items of job `jobId` through the platform's archive client, as a
// worker does: a pipeline, one archive file, then header, data and end of
// each item.
class JobArchive {
 public:
  explicit JobArchive(uint64_t jobId) : m_archive(nullptr, true, nullptr) {
    SetupPipelineArgs_t setup;
    setup.setupVersion = 1;
    setup.dataType = 1;
    setup.hivemarkId = 2;
    setup.jobId = jobId;
    setup.numStreams = 1;
    setup.useDataPath = 1;
    EXPECT_EQ(0, m_archive.setupPipeline(&setup, "", nullptr));
    CreateArgs_t create;
    create.name = "data";
    create.dataType = 1;
    CreateRet_t created;
    EXPECT_EQ(0, m_archive.create(&create, &created));
    m_id = created.archiveFileId.aFileNumber;
  }
  void send(uint32_t type, const std::string& bytes) {
    unsigned granted = 0;
    char* p = m_archive.AllocateDataBuffer(static_cast<unsigned>(bytes.size()), &granted, false);
    ASSERT_NE(nullptr, p);
    memcpy(p, bytes.data(), bytes.size());
    ASSERT_EQ(0, m_archive.WriteBuffer(type, static_cast<unsigned>(bytes.size()), nullptr));
  }
  // An item; with `end` 0, sent without its end record.
  void item(const std::string& header, const std::string& data, uint32_t end = qx::kItemEnd) {
    send(qx::kItemHeader, header);
    if (!data.empty()) send(qx::kItemData, data);
    if (end != 0) send(end, "");
  }
  void close() {
    EXPECT_EQ(0, m_archive.closeAfile());
    ClosePipelineArgs_t args(ClosePipelineArgs_t::kLastBuffer, 1);
    EXPECT_EQ(0, m_archive.closePipeline(&args));
  }
  std::string path() const { return qx::archiveFilePath(m_id); }

 private:
  QXArchive m_archive;
  uint32_t m_id = 0;
};

// The records of a framed file: the offset of each and its header.
std::vector<std::pair<uint64_t, qx::QxFrameHeader_t>> recordsOf(const std::string& path) {
  std::vector<std::pair<uint64_t, qx::QxFrameHeader_t>> records;
  qx::FrameReader reader(path);
  qx::QxFrame frame;
  uint64_t offset = 0;
  while (reader.next(frame) == 1) {
    records.emplace_back(offset, frame.header);
    offset += sizeof frame.header + frame.header.length;
  }
  return records;
}

// The bytes of a framed file before its last record.
uint64_t offsetOfLastRecord(const std::string& path) { return recordsOf(path).back().first; }

// A header as the per-file writer sends it: its flag set, and the others given.
std::string withFlags(std::string header, uint64_t platformFlags, uint32_t portableFlags = 0) {
  KXFileHeader* h = reinterpret_cast<KXFileHeader*>(&header[0]);
  h->h_platform_flags = htobe64(qx::kItemPerFileWriter | platformFlags);
  h->h_portable_flags = htobe32(portableFlags);
  return header;
}

// Writes `bytes` over the file at `offset`.
void patch(const std::string& path, uint64_t offset, const void* bytes, size_t length) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_LE(0, fd);
  EXPECT_EQ(static_cast<ssize_t>(length), pwrite(fd, bytes, length, static_cast<off_t>(offset)));
  close(fd);
}

std::string words(const std::vector<std::string>& args) {
  std::string text = "qxdump";
  for (const std::string& a : args) text += " " + a;
  return text;
}

void buffer(const std::string& path, uint32_t type, const std::string& payload) {
  ASSERT_EQ(0, qx::appendFrame(path, qx::QX_FRAME_BUFFER, type, payload.data(), payload.size()));
}

std::string be32(uint32_t value) {
  const uint32_t wire = htobe32(value);
  return std::string(reinterpret_cast<const char*>(&wire), 4);
}

// One run of job `job`, in a child process of its own: it checks in as the
// job's parent and sends items of the tree at `tree` through one archive
// file, one for each word of `items`: "." the tree itself, any other word the
// file of that name in it; a word ending in "~" is sent without its end
// record, and then the run is killed, its archive file left open and the job
// reported failed; otherwise the run closes its file and the job succeeds.
// The process that ran it.
pid_t runOnce(uint64_t job, const std::string& tree, const std::string& items) {
  bool killed = false;
  // The child fails on failures of its own, not on those it inherits.
  const int failures = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  auto failed = [failures] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > failures;
  };
  qxtest::ChildResult run = qxtest::runInChild([&] {
    if (qx::journal(job, "checkIn", {{"name", "merrowParent_" + std::to_string(job)}}) != 0) return 1;
    JobArchive archive(job);
    std::istringstream words(items);
    std::string word;
    while (words >> word) {
      const bool whole = word.back() != '~';
      if (!whole) word.pop_back();
      const std::string path = word == "." ? tree : tree + "/" + word;
      archive.item(headerOf(path), word == "." ? "" : qxtest::readText(path), whole ? uint32_t{qx::kItemEnd} : 0);
      killed = killed || !whole;
    }
    if (killed) {
      qx::flushHeldRecords();  // all the killed writer wrote is in the file
      qx::journal(job, "complete", {{"status", "2"}});
      return failed() ? 1 : 0;
    }
    archive.close();
    qx::journal(job, "complete", {{"status", "1"}});
    return failed() ? 1 : 0;
  });
  EXPECT_TRUE(run.exited && run.status == 0) << items;
  // The child's pid: the last check-in of the job.
  std::vector<qx::JournalLine> lines;
  qx::readJournal(job, lines);
  return lines.empty() ? 0 : lines.back().pid;
}

size_t linesStarting(const std::string& text, const std::string& start) {
  size_t count = 0;
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    if (text.compare(at, start.size(), start) == 0) ++count;
    if (text.find('\n', at) == std::string::npos) break;
  }
  return count;
}

}  // namespace

TEST(QxDump, SparseItemOfTwelveGiBIsListedInLittleMemory) {
  TempRoot root;
  const std::string path = root.file("archive/1.qxa");
  const uint64_t hole = 12ull << 30;
  buffer(path, qx::kItemHeader, headerNamed("/data/sparse", hole + 4));
  buffer(path, qx::kItemData, "head");
  // The hole as the engine sends it: runs of at most 2 GiB.
  for (uint64_t left = hole; left > 0;) {
    const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(left, 0x7FFFFFFE));
    buffer(path, qx::kItemHole, be32(run));
    left -= run;
  }
  buffer(path, qx::kItemEnd, "");

  DumpRun run = runDump({path}, 256u << 20);
  EXPECT_EQ(0, run.status) << run.errors;
  EXPECT_NE(std::string::npos, run.out.find("/data/sparse")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("data 4 bytes, 1 holes (12884901888 bytes)")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("hole at 4, 12884901888 bytes")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("\n1 item\n")) << run.out;
}

// Whatever qxdump reports as wrong, it also says by its exit status.
TEST(QxDump, EveryProblemShownEndsWithStatusOne) {
  TempRoot root;
  const struct {
    const char* name;
    std::string bytes;  // written to the file as they are
    const char* shown;  // in the output or the errors
  } cases[] = {
      {"24-byte record claiming an absurd length",
       [] {
         qx::QxFrameHeader_t h = {qx::QX_FRAME_MAGIC, qx::QX_FRAME_BUFFER, 2, 1, ~0ull >> 1};
         return std::string(reinterpret_cast<const char*>(&h), sizeof h);
       }(),
       "runs past the end of the file"},
      {"journal with a line that is not one", "1700000000\t5\tinit\thost=m\nnot a journal line\n", "(unreadable)"},
  };
  for (const auto& c : cases) {
    const std::string path = root.file(std::string("files/") + c.name);
    root.write(std::string("files/") + c.name, c.bytes);
    DumpRun run = runDump({path}, 256u << 20);
    EXPECT_EQ(1, run.status) << c.name << ": " << run.out << run.errors;
    EXPECT_NE(std::string::npos, (run.out + run.errors).find(c.shown)) << c.name << ": " << run.out << run.errors;
  }

  // Items: a header that is not one, an item without its end, a violation.
  const std::string archive = root.file("archive/2.qxa");
  buffer(archive, qx::kItemHeader, "short");
  buffer(archive, qx::kItemHeader, headerNamed("/a", 1));
  buffer(archive, qx::kItemData, "x");
  const std::string misuse = "WriteBuffer with no buffer allocated";
  ASSERT_EQ(0, qx::appendFrame(archive, qx::QX_FRAME_VIOLATION, 2, misuse.data(), misuse.size()));
  DumpRun run = runDump({archive});
  EXPECT_EQ(1, run.status) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("PROBLEM pid")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("malformed file header of 5 bytes")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("item /a has no end record")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("VIOLATION")) << run.out;

  // A sound archive file and journal end with status 0.
  const std::string good = root.file("archive/3.qxa");
  buffer(good, qx::kItemHardLinkDedupe, be32(1));
  buffer(good, qx::kItemHeader, headerNamed("/b", 2));
  buffer(good, qx::kItemData, "bb");
  buffer(good, qx::kItemEnd, "");
  EXPECT_EQ(0, runDump({good}).status);
  EXPECT_EQ(0, runDump({"--records", good}).status);
  ASSERT_EQ(0, qx::journal(9, "init", {{"host", "m"}}));
  EXPECT_EQ(0, runDump({qx::jobDirectory(9) + "/journal"}).status);
  // A journal's records are its lines: shown alike with --records.
  const DumpRun journal = runDump({qx::jobDirectory(9) + "/journal"});
  const DumpRun records = runDump({"--records", qx::jobDirectory(9) + "/journal"});
  EXPECT_EQ(0, records.status) << records.errors;
  EXPECT_EQ(journal.out, records.out);
  // A job that reported no end: what it never came to read cannot be told
  // from what was gone.
  const DumpRun gone = runDump({"--job", "9", "--gone"});
  EXPECT_EQ(1, gone.status) << gone.errors;
  EXPECT_EQ("", gone.out);
  EXPECT_EQ(0u, gone.errors.find("qxdump: which items job 9 found gone cannot be told: it did not end as it should"))
      << gone.errors;
}

TEST(QxDump, RootListingShowsWhatIsThereWithWhatItIs) {
  TempRoot root;
  root.write("registry.ini", "[FileSystemAgent]\n");
  ASSERT_EQ(0, qx::journal(7, "init", {}));
  DumpRun run = runDump({});
  EXPECT_EQ(0, run.status);
  EXPECT_NE(std::string::npos, run.out.find("platform root: " + root.path())) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("registry values by section")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("jobs/7/journal")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("job-manager journal of a job")) << run.out;
  // Nothing of what the root does not hold.
  EXPECT_EQ(std::string::npos, run.out.find("archive")) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("installation facts")) << run.out;
}

// A closed archive file that lost its close record, or everything, is
// damaged: every form that reads it says so by its exit status.
TEST(QxDump, ClosedArchiveWithoutItsCloseRecordIsDamageInEveryForm) {
  enum Cut { kNothing, kLastRecord, kEverything };
  const struct {
    const char* name;
    Cut cut;
    int status;
  } cases[] = {{"whole", kNothing, 0}, {"cut at its last record", kLastRecord, 1}, {"emptied", kEverything, 1}};
  for (const auto& c : cases) {
    TempRoot root;
    qxtest::TempDir tree;
    qxtest::writeText(tree.file("f"), "contents");
    const uint64_t job = 31;
    ASSERT_EQ(0, qx::journal(job, "checkIn", {{"name", "merrowParent_31"}}));
    JobArchive archive(job);
    archive.item(headerOf(tree.path()), "");
    archive.item(headerOf(tree.file("f")), "contents");
    archive.close();
    ASSERT_EQ(0, qx::journal(job, "complete", {{"status", "1"}}));
    const std::string path = archive.path();
    const uint64_t keep = c.cut == kNothing ? UINT64_MAX : c.cut == kLastRecord ? offsetOfLastRecord(path) : 0;
    if (keep != UINT64_MAX) {
      ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(keep)));
    }

    const std::vector<std::vector<std::string>> forms = {
        {path}, {"--records", path}, {"--catalog"}, {qx::archiveCatalogPath()}, {"--job", "31"},
        {"--verify", "31", tree.path()}, {}, {root.path()}};
    for (const std::vector<std::string>& form : forms) {
      DumpRun run = runDump(form);
      EXPECT_EQ(c.status, run.status) << c.name << ": " << words(form) << "\n" << run.out << run.errors;
      if (c.status != 0) {
        EXPECT_NE(std::string::npos, (run.out + run.errors).find("close record"))
            << c.name << ": " << words(form) << "\n" << run.out << run.errors;
      }
    }
  }
}

// After a worker died and the job ran again, --job counts each item once,
// by its last copy with an end record, and shows failed items, items never
// sent whole, every copy sent and the archive file the dead worker left
// open, each apart.
TEST(QxDump, JobCountsEachItemOnceAndShowsWhatIsNotBackedUpApart) {
  TempRoot root;
  const uint64_t job = 32;
  const std::string mib(1 << 20, 'm');
  // The first run: its worker sends a, b and c whole, d and f without
  // their end, and dies with its archive file open.
  qxtest::ChildResult first = qxtest::runInChild([&] {
    if (qx::journal(job, "checkIn", {{"name", "merrowParent_32"}}) != 0) return 1;
    JobArchive archive(job);
    archive.item(headerNamed("/t/a", 1), "a");
    archive.item(headerNamed("/t/b", 1), "b");
    archive.item(headerNamed("/t/c", 1), "c");
    archive.item(headerNamed("/t/d", 1), "d", 0);
    archive.item(headerNamed("/t/f", 1), "f", 0);
    qx::flushHeldRecords();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_TRUE(first.exited);
  ASSERT_EQ(0, first.status);
  // The second run sends everything but f again: c larger, d and e failed.
  ASSERT_EQ(0, qx::journal(job, "checkIn", {{"name", "merrowParent_32"}}));
  JobArchive archive(job);
  archive.item(headerNamed("/t/a", 1), "a");
  archive.item(headerNamed("/t/b", 1), "b");
  archive.item(headerNamed("/t/c", mib.size()), mib);
  archive.item(headerNamed("/t/d", 1), "", qx::kItemEndFailed);
  archive.item(headerNamed("/t/e", 1), "", qx::kItemEndFailed);
  archive.close();
  ASSERT_EQ(0, qx::journal(job, "updateInfo", {{"fileFailures", "2"}}));
  ASSERT_EQ(0, qx::journal(job, "complete", {{"status", "3"}}));

  DumpRun run = runDump({"--job", "32"});
  EXPECT_EQ(1, run.status) << "f was never sent whole\n" << run.out << run.errors;
  for (const char* shown : {"job 32 completed with errors", "runs         2", "backed up    3 items, 1.0 MB",
                            "failed       2 items", "reported 2 files", "unfinished   1 item sent", "sent         10 copies",
                            "4 items sent more than once", "(open, left by pid", "which no longer runs", "(closed)"})
    EXPECT_NE(std::string::npos, run.out.find(shown)) << shown << "\n" << run.out;
  EXPECT_NE(std::string::npos, run.errors.find("1 item(s) never sent whole")) << run.errors;
}

// Every command line either does what it says or is refused with status 2;
// a job that does not exist is told alike by every form that names a job.
TEST(QxDump, CommandLines) {
  TempRoot root;
  qxtest::TempDir tree;
  const struct {
    std::vector<std::string> args;
    int status;
    const char* shown;  // in the output or the errors
  } cases[] = {
      {{"--help"}, 0, "usage: qxdump"},
      {{"-h"}, 0, "usage: qxdump"},
      {{"--help", "more"}, 2, "unexpected 'more'"},
      {{"--catalog", "extra"}, 2, "unexpected 'extra' after --catalog"},
      {{"--job", "5", "--follow", "abc"}, 2, "--follow takes a process id, not 'abc'"},
      {{"--job", "5", "--follow"}, 2, "too few words"},
      {{"--job", "5", "--follow", "1", "2"}, 2, "unexpected '2'"},
      {{"--job", "-5"}, 2, "a job is a whole number from 0, not '-5'"},
      {{"--job", "5x"}, 2, "not '5x'"},
      {{"--job", "0"}, 1, "there is no job 0 under"},
      {{"--job", "5", "--follow", "0"}, 2, "--follow takes a process id, not '0'"},
      {{"--job", "18446744073709551616"}, 2, "not '18446744073709551616'"},
      {{"--job"}, 2, "too few words"},
      {{"--job", "5", "extra"}, 2, "unexpected 'extra'"},
      {{"--verify", "5"}, 2, "too few words"},
      {{"--verify", "5", tree.path(), "extra"}, 2, "unexpected 'extra'"},
      {{"--records"}, 2, "too few words"},
      {{"--records", "--catalog"}, 2, "--records takes a file"},
      {{"--bogus"}, 2, "unknown option --bogus"},
      // What a refusal quotes of the line is shown with its control
      // characters escaped, on the refusal's one line.
      {{"--job", "5\n\x1b[2J"}, 2, "qxdump: a job is a whole number from 0, not '5\\n\\x1b[2J'\nusage: qxdump"},
      {{"--bogus\r"}, 2, "qxdump: unknown option --bogus\\r\nusage: qxdump"},
      {{tree.path(), "x\ty"}, 2, "qxdump: unexpected 'x\\ty' after "},
      {{tree.path(), tree.path()}, 2, "unexpected"},
      {{"--job", "77"}, 1, "there is no job 77 under"},
      {{"--verify", "77", tree.path()}, 1, "there is no job 77 under"},
      // Options in any order.
      {{"--all", "--job", "77"}, 1, "there is no job 77 under"},
      {{"--gone", "--job", "77"}, 1, "there is no job 77 under"},
      {{"--follow", "1", "--job", "77"}, 1, "qxdump: process 1 is not job 77"},
      {{tree.path(), "--verify", "77"}, 1, "there is no job 77 under"},
      {{"--all"}, 2, "qxdump: --all needs --job JOB\n"},
      {{"--job", "5", "--catalog"}, 2, "qxdump: --catalog, --job do not go together\n"},
      {{"--job", "5", "--gone", "--all"}, 2, "qxdump: --all, --gone, --job do not go together\n"},
      {{"--job", "5", "--job", "6"}, 2, "qxdump: --job is given twice\n"},
  };
  for (const auto& c : cases) {
    DumpRun run = runDump(c.args);
    EXPECT_EQ(c.status, run.status) << words(c.args) << "\n" << run.out << run.errors;
    EXPECT_NE(std::string::npos, (run.out + run.errors).find(c.shown)) << words(c.args) << "\n" << run.out << run.errors;
    if (c.status == 2) {
      EXPECT_NE(std::string::npos, run.errors.find("usage: qxdump")) << words(c.args);
    }
  }
  EXPECT_EQ(runDump({"--job", "77"}).errors, runDump({"--verify", "77", tree.path()}).errors);
}

// What is neither an archive or other framed file, a journal, a catalog nor
// a platform root is refused at once, saying what it is; nothing is read
// from a device or a named pipe.
TEST(QxDump, WhatItCannotShowIsRefusedAtOnceWithWhatItIs) {
  TempRoot root;
  qxtest::TempDir dir;
  ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0644));
  ASSERT_EQ(0, mkdir(dir.file("plain").c_str(), 0755));
  qxtest::writeText(dir.file("empty"), "");
  qxtest::writeText(dir.file("text"), "just some words\n");
  qxtest::writeText(dir.file("binary"), std::string("\x7f" "ELF\0\0\1", 7));
  const struct {
    std::string path;
    const char* what;
  } cases[] = {
      {"/dev/zero", "a character device"}, {dir.file("fifo"), "a named pipe"},
      {dir.file("plain"), "a directory, not"}, {dir.file("empty"), "an empty file"},
      {dir.file("text"), "a text file"}, {dir.file("binary"), "a file of binary data"},
  };
  for (const auto& c : cases) {
    DumpRun run = runDump({c.path});
    EXPECT_EQ(1, run.status) << c.path << "\n" << run.out << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find(c.path + ": " + c.what)) << run.errors;
    EXPECT_EQ("", run.out) << c.path;
  }
  DumpRun records = runDump({"--records", "/dev/zero"});
  EXPECT_EQ(1, records.status) << records.errors;
  EXPECT_NE(std::string::npos, records.errors.find("a character device, not a file of records")) << records.errors;
}

// Names are written as collect lines write them, so no byte of a name
// breaks its line; modes are octal and times UTC, whatever the local zone.
TEST(QxDump, NamesAreEscapedModesOctalTimesUtc) {
  TempRoot root;
  setenv("TZ", "QXT-5", 1);  // five hours east of UTC
  const std::string archive = root.file("archive/1.qxa");
  buffer(archive, qx::kItemHeader, headerNamed("/t/line\nfeed", 0, 0104755, 1700000000));
  buffer(archive, qx::kItemEnd, "");
  buffer(archive, qx::kItemHeader, headerNamed("/t/latin1 \xe9t\xe9 50%|\x1b[2J", 0, 0100640, 1700000000));
  buffer(archive, qx::kItemEnd, "");
  buffer(archive, qx::kItemHeader, headerNamed("/t/caf\xc3\xa9", 0, 040700, 1700000000));
  buffer(archive, qx::kItemEnd, "");
  ASSERT_EQ(0, qx::appendLine(root.file("journal"), "1700000000\t5\tinit\thost=m\\nx\xff"));

  DumpRun items = runDump({archive});
  EXPECT_EQ(0, items.status) << items.errors;
  for (const char* shown : {"file         4755 0/0 2023-11-14 22:13:20 UTC  /t/line%0Afeed\n",
                            "file         0640 0/0 2023-11-14 22:13:20 UTC  /t/latin1 %E9t%E9 50%25%7C%1B[2J\n",
                            "directory    0700 0/0 2023-11-14 22:13:20 UTC  /t/caf\xc3\xa9\n"})
    EXPECT_NE(std::string::npos, items.out.find(shown)) << shown << "\n" << items.out;
  DumpRun journal = runDump({root.file("journal")});
  EXPECT_EQ(0, journal.status) << journal.errors;
  EXPECT_NE(std::string::npos, journal.out.find("2023-11-14 22:13:20 UTC pid 5")) << journal.out;
  EXPECT_NE(std::string::npos, journal.out.find("host=m%0Ax%FF\n")) << journal.out;
  unsetenv("TZ");
}

TEST(QxDump, RootListingDoesNotWalkIntoTreesKeptUnderTheRoot) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\n");
  root.write("sample-tree/dir/nested/leaf", "a leaf\n");
  root.write("config/app_33.ini", "[Application]\n");
  DumpRun run = runDump({});
  EXPECT_EQ(0, run.status) << run.errors;
  EXPECT_NE(std::string::npos, run.out.find("sample-tree/")) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("sample-tree/dir")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("config/app_33.ini")) << run.out;
  // The same root named as a file.
  EXPECT_EQ(run.out, runDump({root.path()}).out);
}

// A record of a kind or type the format does not define, and an item whose
// contents are not what its header announces, are damage: every form that
// reads the archive file says so by its exit status, and names it.
TEST(QxDump, RecordsAndItemsOutsideTheFormatAreDamageInEveryForm) {
  enum Change { kNone, kKind, kType, kControlCode, kRetyped, kLinkTarget };
  const struct {
    const char* name;
    Change change;
    const char* shown;  // in the output or the errors of every form
  } cases[] = {
      {"whole", kNone, ""},
      {"data record of an unknown kind", kKind, "is of kind 9, which is no kind of record"},
      {"data record of an unknown type", kType, "is a buffer of type 0x3, which no item stream holds"},
      {"control record of an unknown code", kControlCode, "is a control record of code 99, which is no control code"},
      {"data record retyped as metadata", kRetyped, "has 4 bytes of data and holes, its header a size of 8"},
      {"link target changed in its data", kLinkTarget, "has the target 'eir' in its data and 'dir' in its end record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    qxtest::TempDir tree;
    qxtest::writeText(tree.file("f"), "contents");
    ASSERT_EQ(0, symlink("dir", tree.file("l").c_str()));
    const uint64_t job = 33;
    ASSERT_EQ(0, qx::journal(job, "checkIn", {{"name", "merrowParent_33"}}));
    JobArchive archive(job);
    archive.item(withFlags(headerOf(tree.path()), 0), "");
    archive.send(qx::kItemHeader, withFlags(headerOf(tree.file("f")), 0));
    archive.send(qx::kItemData, "cont");
    archive.send(qx::kItemData, "ents");
    archive.send(qx::kItemEnd, "");
    archive.item(withFlags(headerOf(tree.file("l")), 0), std::string("dir\0", 4), 0);
    archive.send(qx::kItemEnd, std::string("dir\0", 4));
    archive.close();
    ASSERT_EQ(0, qx::journal(job, "complete", {{"status", "1"}}));

    const std::string path = archive.path();
    std::vector<std::pair<uint64_t, qx::QxFrameHeader_t>> data, creates;
    for (const auto& record : recordsOf(path)) {
      if (record.second.kind == qx::QX_FRAME_BUFFER && record.second.type == qx::kItemData) data.push_back(record);
      if (record.second.kind == qx::QX_FRAME_CONTROL && record.second.type == qx::QX_CTL_CREATE)
        creates.push_back(record);
    }
    ASSERT_EQ(3u, data.size());  // "cont", "ents", the link's "dir"
    ASSERT_EQ(1u, creates.size());
    const uint32_t kind = 9, type = 3, code = 99, metadata = qx::kItemMetadata;
    switch (c.change) {
      case kNone: break;
      case kKind: patch(path, data[0].first + offsetof(qx::QxFrameHeader_t, kind), &kind, 4); break;
      case kType: patch(path, data[0].first + offsetof(qx::QxFrameHeader_t, type), &type, 4); break;
      case kControlCode: patch(path, creates[0].first + offsetof(qx::QxFrameHeader_t, type), &code, 4); break;
      case kRetyped: patch(path, data[1].first + offsetof(qx::QxFrameHeader_t, type), &metadata, 4); break;
      case kLinkTarget: patch(path, data[2].first + sizeof(qx::QxFrameHeader_t), "e", 1); break;
    }

    const std::vector<std::vector<std::string>> forms = {
        {path}, {"--records", path}, {"--catalog"}, {qx::archiveCatalogPath()}, {"--job", "33"},
        {"--verify", "33", tree.path()}, {}, {root.path()}};
    for (const std::vector<std::string>& form : forms) {
      const DumpRun run = runDump(form);
      EXPECT_EQ(c.change == kNone ? 0 : 1, run.status) << words(form) << "\n" << run.out << run.errors;
      EXPECT_NE(std::string::npos, (run.out + run.errors).find(c.shown))
          << words(form) << "\n" << run.out << run.errors;
    }
  }
}

// An item of the per-file writer carries what its header announces; what
// the engine legitimately sends otherwise (a failed item, a sparse file's
// holes, a dump through a pipe, a hard-link member or a stub) is no damage.
TEST(QxDump, ItemContentsAgainstTheirHeader) {
  TempRoot root;
  using Records = std::vector<std::pair<uint32_t, std::string>>;
  const std::string nul(1, '\0');
  const struct {
    const char* name;
    uint64_t mode, size;
    bool perFileWriter;
    uint64_t platformFlags;
    uint32_t portableFlags;
    Records contents;
    uint32_t end;
    std::string endText;
    bool damage;
  } cases[] = {
      {"file whole", 0100644, 8, true, 0, 0, {{qx::kItemData, "contents"}}, qx::kItemEnd, "", false},
      {"file short", 0100644, 8, true, 0, 0, {{qx::kItemData, "cont"}}, qx::kItemEnd, "", true},
      {"file long", 0100644, 4, true, 0, 0, {{qx::kItemData, "contents"}}, qx::kItemEnd, "", true},
      {"sparse file", 0100644, 12, true, 0, 0,
       {{qx::kItemData, "head"}, {qx::kItemHole, be32(4)}, {qx::kItemData, "tail"}}, qx::kItemEnd, "", false},
      {"file failed part-way", 0100644, 8, true, 0, 0, {{qx::kItemData, "cont"}}, qx::kItemEndFailed, "", false},
      {"dump through a pipe", 0100700, 0x100000, false, 0, 0, {{qx::kItemData, "dump"}}, qx::kItemEnd, "", false},
      {"named pipe read to its end", 010644, 0, true, 0, 0, {{qx::kItemData, "fifo"}}, qx::kItemEnd, "", false},
      {"hard-link member sent without data", 0100644, 8, true, qx::kItemHardLinkMember, 0, {}, qx::kItemEnd, "", false},
      {"hard-link member with part of its data", 0100644, 8, true, qx::kItemHardLinkMember, 0,
       {{qx::kItemData, "cont"}}, qx::kItemEnd, "", true},
      {"stub", 0100644, 1000, true, qx::kItemStub, qx::kItemPortableStub, {{qx::kItemData, "stub"}}, qx::kItemEnd, "",
       false},
      {"directory with data", 040755, 0, true, 0, 0, {{qx::kItemData, "x"}}, qx::kItemEnd, "", true},
      {"link", 0120777, 3, true, 0, 0, {{qx::kItemData, "dir" + nul}}, qx::kItemEnd, "dir" + nul, false},
      {"link without its NUL", 0120777, 3, true, 0, 0, {{qx::kItemData, "dir"}}, qx::kItemEnd, "dir" + nul, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = root.file("archive/" + std::to_string(++n) + ".qxa");
    const std::string header = headerNamed(std::string("/t/") + c.name, c.size, c.mode);
    buffer(path, qx::kItemHeader, c.perFileWriter ? withFlags(header, c.platformFlags, c.portableFlags) : header);
    for (const auto& record : c.contents) buffer(path, record.first, record.second);
    buffer(path, c.end, c.endText);
    const DumpRun run = runDump({path});
    EXPECT_EQ(c.damage ? 1 : 0, run.status) << c.name << "\n" << run.out << run.errors;
    const std::string problem = "PROBLEM pid " + std::to_string(getpid()) + ": ";
    EXPECT_EQ(c.damage, run.out.find(problem) != std::string::npos) << c.name << "\n" << run.out;
  }
}

TEST(QxDump, JobZeroIsShownAndVerified) {
  TempRoot root;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("f"), "contents");
  ASSERT_EQ(0, qx::journal(0, "checkIn", {{"name", "merrowParent_0"}}));
  JobArchive archive(0);
  archive.item(headerOf(tree.path()), "");
  archive.item(headerOf(tree.file("f")), "contents");
  archive.close();
  ASSERT_EQ(0, qx::journal(0, "complete", {{"status", "1"}}));
  const DumpRun job = runDump({"--job", "0"});
  EXPECT_EQ(0, job.status) << job.out << job.errors;
  EXPECT_NE(std::string::npos, job.out.find("job 0 succeeded")) << job.out;
  EXPECT_NE(std::string::npos, job.out.find("backed up    2 items")) << job.out;
  const DumpRun verify = runDump({"--verify", "0", tree.path()});
  EXPECT_EQ(0, verify.status) << verify.out << verify.errors;
  EXPECT_NE(std::string::npos, verify.out.find("every entry archived exactly, once")) << verify.out;
}

// --follow says what it waits for while the process it follows has not
// started its job yet, and leaves at once a process that is no job.
TEST(QxDump, FollowSaysWhatItWaitsForAndLeavesAProcessThatIsNoJob) {
  TempRoot root;
  qxtest::RunningProgram other("/bin/sleep", {"60"});
  const DumpRun notJob = runDump({"--job", "5", "--follow", std::to_string(other.pid())});
  EXPECT_EQ(1, notJob.status) << notJob.out << notJob.errors;
  EXPECT_NE(std::string::npos,
            notJob.errors.find("process " + std::to_string(other.pid()) + " is not job 5: its command line has no"))
      << notJob.errors;

  // A job whose first journal record comes a moment after it started.
  const std::string script =
      "sleep 1; mkdir -p \"$QX_PLATFORM_ROOT/jobs/5\"; "
      "printf '%s\\t%s\\tcheckIn\\tname=merrowParent_5\\n' \"$(date +%s)\" $$ >> \"$QX_PLATFORM_ROOT/jobs/5/journal\"; "
      "sleep 1";
  qxtest::RunningProgram job("/bin/sh", {"-c", script, "sh", "-j", "5"});
  const DumpRun followed = runDump({"--job", "5", "--follow", std::to_string(job.pid())});
  EXPECT_NE(std::string::npos,
            followed.out.find("waiting for process " + std::to_string(job.pid()) + " to start job 5 under " +
                              root.path()))
      << followed.out << followed.errors;
  // Its process ended without reporting the job's end: the job failed.
  EXPECT_NE(std::string::npos, followed.out.find("job 5 FAILED: its processes ended without reporting its end"))
      << followed.out << followed.errors;
  EXPECT_EQ(1, followed.status);
  EXPECT_TRUE(job.wait(60).exited);
}

// --follow says the job is finishing only once every worker its parent
// asked for has started and closed its stream: a worker done quickly while
// another has not started leaves data to read.
TEST(QxDump, FollowSaysFinishingOnlyOnceEveryWorkerStartedAndClosedItsStream) {
  const struct {
    const char* name;
    std::vector<int> closed;  // pids of the workers that started and closed their stream
    bool finishing;
  } cases[] = {
      {"one of two workers started", {999990}, false},
      {"both workers done", {999990, 999991}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    std::string lines = "printf '%s\\t%s\\tcheckIn\\tname=merrowParent_5\\n' \"$(date +%s)\" $$ >> \"$J\"; ";
    for (int pid : c.closed) {
      const std::string worker = std::to_string(pid);
      lines += "printf '%s\\t" + worker + "\\tcheckIn\\tname=merrowChild_" + worker + "_5\\n' \"$(date +%s)\" >> \"$J\"; ";
      lines += "printf '%s\\t" + worker + "\\tupdateInfo\\tfileFailures=0\\tfolderFailures=0\\n' \"$(date +%s)\" >> \"$J\"; ";
    }
    const std::string script = "J=\"$QX_PLATFORM_ROOT/jobs/5/journal\"; mkdir -p \"$QX_PLATFORM_ROOT/jobs/5\"; " + lines +
                               "sleep 3";
    qxtest::RunningProgram job("/bin/sh", {"-c", script, "sh", "-j", "5", "-numstreams", "2"});
    const DumpRun followed = runDump({"--job", "5", "--follow", std::to_string(job.pid())});
    EXPECT_NE(std::string::npos, followed.out.find("  0 items, 0.0 MB sent")) << followed.out << followed.errors;
    EXPECT_EQ(c.finishing, followed.out.find("; finishing: closing its archive files") != std::string::npos)
        << followed.out;
    EXPECT_TRUE(job.wait(60).exited);
  }
}

// --verify judges each item by its last copy with an end record of the
// latest run that sent one, as --job counts it: what a later run sent again
// is no finding; a copy cut short that no later run sent whole is, and so is
// an item sent twice in one run.
TEST(QxDump, VerifyJudgesEachItemByItsLastWholeCopyAsJobCountsIt) {
  const struct {
    const char* name;
    std::vector<std::string> runs;  // runOnce's items, run after run
    int verify;                     // --verify's exit status
    size_t problems, differs;       // its PROBLEM lines, and its findings of the tree (TWICE, UNENDED)
    const char* shown;              // in its output
    int job;                        // --job's exit status
  } cases[] = {
      {"a killed run sent everything again", {". a b~", ". a b"}, 0, 0, 0,
       "every entry archived exactly, once; 3 earlier cop(ies) replaced by a later run", 0},
      {"an earlier run sent an item twice", {". a a b", ". a b"}, 0, 0, 0, "every entry archived exactly, once", 0},
      {"the last run cut a copy short", {". a b", ". a b~"}, 1, 1, 0, "/b has no end record", 1},
      {"one run sent an item twice", {". a a b"}, 1, 0, 1, "/a: sent more than once", 0},
      {"no run sent an item whole", {". a b~", ". a b~"}, 1, 2, 1, "/b: item not ended as backed up", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    qxtest::TempDir tree;
    qxtest::writeText(tree.file("a"), "first");
    qxtest::writeText(tree.file("b"), "second");
    const uint64_t job = 34;
    for (const std::string& items : c.runs) runOnce(job, tree.path(), items);

    const DumpRun verify = runDump({"--verify", "34", tree.path()});
    EXPECT_EQ(c.verify, verify.status) << verify.out << verify.errors;
    EXPECT_EQ(c.problems, linesStarting(verify.out, "PROBLEM ")) << verify.out;
    EXPECT_EQ(c.differs, linesStarting(verify.out, "TWICE ") + linesStarting(verify.out, "UNENDED ")) << verify.out;
    EXPECT_NE(std::string::npos, verify.out.find(c.shown)) << verify.out;
    const DumpRun job34 = runDump({"--job", "34"});
    EXPECT_EQ(c.job, job34.status) << job34.out << job34.errors;
  }
}

// A writer killed while it wrote a record leaves that record cut short at
// the end of its open archive file: every form shows the torn tail as such,
// not as damage, and once the file is marked for its killed writer it is cut
// back to its whole records, which read as before, and shown as marked.
TEST(QxDump, RecordTornByAKilledWriterIsShownAsSuchInEveryForm) {
  TempRoot root;
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("a"), "first");
  qxtest::writeText(tree.file("b"), std::string(100000, 'b'));
  const uint64_t job = 35;
  // The first run is killed in the middle of b's data.
  const pid_t killed = runOnce(job, tree.path(), ". a b~");
  const std::vector<qx::ArchiveCatalogEntry> files = qxtest::jobArchiveFiles(job);
  ASSERT_EQ(1u, files.size());
  const std::string path = qx::archiveFilePath(files[0].archiveId);
  const auto records = recordsOf(path);
  const auto data = std::find_if(records.rbegin(), records.rend(), [](const auto& r) {
    return r.second.kind == qx::QX_FRAME_BUFFER && r.second.type == qx::kItemData;
  });
  ASSERT_NE(records.rend(), data);
  const uint64_t torn = sizeof(qx::QxFrameHeader_t) + 50000;
  ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(data->first + torn)));
  const size_t whole = static_cast<size_t>(records.rend() - data) - 1;
  // The run again sends everything.
  runOnce(job, tree.path(), ". a b");

  const std::vector<std::vector<std::string>> forms = {
      {path}, {"--records", path}, {"--catalog"}, {qx::archiveCatalogPath()}, {"--job", "35"},
      {"--verify", "35", tree.path()}, {}, {root.path()}};
  for (const std::vector<std::string>& form : forms) {
    const DumpRun run = runDump(form);
    EXPECT_EQ(0, run.status) << words(form) << "\n" << run.out << run.errors;
    if (form.empty() || form[0] != "--verify") {
      EXPECT_NE(std::string::npos, run.out.find("cut short after record " + std::to_string(whole)))
          << words(form) << "\n" << run.out;
    }
  }

  std::string error;
  const std::vector<qx::KilledWriterMark> marked = qx::markFilesOfKilledWriters(job, 0, &error);
  EXPECT_EQ("", error);
  ASSERT_EQ(1u, marked.size());
  EXPECT_EQ(files[0].archiveId, marked[0].archiveId);
  EXPECT_EQ(static_cast<uint32_t>(killed), marked[0].writer);
  EXPECT_EQ(whole, marked[0].wholeRecords);
  EXPECT_EQ(torn, marked[0].tornBytes);
  EXPECT_EQ("invalid", qxtest::jobArchiveFiles(job)[0].state);
  // The whole records stay as they were; the mark follows them.
  const auto after = recordsOf(path);
  ASSERT_EQ(whole + 1, after.size());
  for (size_t i = 0; i < whole; ++i) EXPECT_EQ(records[i].first, after[i].first) << "record " << i;
  EXPECT_EQ(qx::QX_CTL_INVALIDATE, after.back().second.type);
  for (const std::vector<std::string>& form : forms) {
    const DumpRun run = runDump(form);
    EXPECT_EQ(0, run.status) << words(form) << "\n" << run.out << run.errors;
    if (form.empty() || form[0] != "--verify") {
      EXPECT_NE(std::string::npos, run.out.find("its writer, pid " + std::to_string(killed) +
                                                ", was killed with it open: marked after its " +
                                                std::to_string(whole) + " whole records; the " +
                                                std::to_string(torn) + " bytes"))
          << words(form) << "\n" << run.out;
    }
  }
  EXPECT_TRUE(qx::markFilesOfKilledWriters(job, 0).empty()) << "marked once";
}

// --job shows the failure the job manager holds for the last run: its last
// pending cause with its texts; where it has none, the log's last error of
// the job that names a cause (for a run that did not report its end, once
// its workers found its parent gone: what the parent logged itself, else
// that it ended unreported), else where to look. Only a job that succeeded
// exits 0.
TEST(QxDump, JobShowsThePendingCauseOfItsLastRun) {
  const std::string collect = "/var/jobs/CollectTot1.qxf";
  // The errors below are logged by this process: as the parent's own where
  // a message names it as the parent.
  const std::string self = std::to_string(getpid());
  const struct {
    const char* name;
    std::vector<std::pair<std::string, qx::JournalArgs>> calls;  // after the check-in, by this process
    const char* shown;  // "" for no cause line
    int status;         // --job's exit status
    std::vector<std::string> errors;  // logged for the job, in order
  } cases[] = {
      {"a collect file it could not open",
       {{"setPendingCauseAndEvent",
         {{"code", "0x600000B"}, {"severity", "6"}, {"arg1", collect}, {"arg2", "2"},
          {"arg3", "No such file or directory"}}},
        {"complete", {{"status", "2"}, {"pendingCause", "0x0"}}}},
       "  cause        0x600000B: a collect file could not be opened or read: /var/jobs/CollectTot1.qxf, 2, No such "
       "file or directory (pid ",
       1,
       {}},
      {"a cause without arguments: its text",
       {{"setPendingCauseAndEvent", {{"code", "0x6000055"}, {"severity", "6"}}}, {"complete", {{"status", "2"}}}},
       "  cause        0x6000055: could not locate collect files: the backup shall be restarted from the scan phase; "
       "the log has the details: ",
       1,
       {}},
      {"a code no job sets, without arguments",
       {{"setPendingCause", {{"code", "0x6000001"}}}, {"complete", {{"status", "2"}}}},
       "  cause        0x6000001, with no text; the log has the details: ", 1, {}},
      {"the cause a completion gave",
       {{"complete", {{"status", "2"}, {"pendingCause", "0x5"}}}},
       "  cause        0x5: the servers' roles changed: ", 1, {}},
      {"the last of two causes, a refused one passed over",
       {{"setPendingCause", {{"code", "0x13000533"}, {"arg1", "first"}}},
        {"setPendingCause", {{"code", "0x1300013C"}, {"arg1", "35"}}},
        {"setPendingCause", {{"code", "0x70000DB"}, {"refused", "1"}}},
        {"complete", {{"status", "3"}}}},
       "  cause        0x1300013C: the job was asked to quit: 35 (pid ", 1, {}},
      {"no cause given", {{"complete", {{"status", "2"}}}}, "  cause        none given; the log has the details: ", 1, {}},
      {"a succeeded run", {{"complete", {{"status", "1"}}}}, "", 0, {}},
      {"the last logged error that names a cause",
       {{"complete", {{"status", "2"}}}},
       "  cause        the log's last error of the job: writing 7.qxa failed: No space left on device (",
       1,
       {"writing 7.qxa failed: No space left on device", "Could not get GUID for AppTypeID : 33", "Stream Failed",
        "Backup Failed for the child", "exiting after base.getCollectFileAttrib", "Backup Failed"}},
      {"only errors that name no cause",
       {{"complete", {{"status", "2"}}}},
       "  cause        none given; the log has the details: ",
       1,
       {"Could not get GUID for AppTypeID : 33", "Backup Failed"}},
      {"workers that found their parent gone, after it was killed",
       {},
       "  cause        the job's parent (pid 4242) ended before it reported the job's end (it was killed or "
       "interrupted), and its workers stopped: Failed to send the stream status to the Parent=<4242> (",
       1,
       {"Parent Process=<4242> is not running; jobControl QuitFlag is ON", "Backup Failed for the child",
        "Parent Process=<4242> is not Running.", "Failed to send the stream status to the Parent=<4242>",
        "Stream Failed"}},
      {"what the parent logged itself before its workers found it gone",
       {},
       "  cause        the log's last error of the job: Child Process=<4243> is not Running. (",
       1,
       {"Child Process=<4243> is not Running.",
        "Parent Process=<" + self + "> is not running; the stream ends without reporting to the job"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    const uint64_t job = 36;
    // An earlier run's cause is not the last run's.
    ASSERT_EQ(0, qx::journal(job, "checkIn", {{"name", "merrowParent_36"}}));
    ASSERT_EQ(0, qx::journal(job, "setPendingCause", {{"code", "0x6000001"}, {"arg1", "of the first run"}}));
    ASSERT_EQ(0, qx::journal(job, "checkIn", {{"name", "merrowParent_36"}}));
    for (const auto& call : c.calls) ASSERT_EQ(0, qx::journal(job, call.first, call.second));
    for (const std::string& error : c.errors) QX_LOG(-1, job, "%s", error.c_str());
    qx::flushLog();
    const DumpRun run = runDump({"--job", "36"});
    EXPECT_EQ(c.status, run.status) << run.out << run.errors;
    EXPECT_EQ(std::string::npos, run.out.find("of the first run")) << run.out;
    if (*c.shown == '\0')
      EXPECT_EQ(std::string::npos, run.out.find("cause")) << run.out;
    else
      EXPECT_NE(std::string::npos, run.out.find(c.shown)) << run.out;
  }
}

namespace {

// The pending causes the engine's sources can set, as the journal writes
// them ("0x6000055"): the codes given to setPendingCause and
// setPendingCauseAndEvent, written out or through a named constant; the
// constants and -1 handed to the item steps that set the cause they are
// given (failPhase, failPhaseAtItem, failedItem); and the cause a
// completion gives (complete's fourth number). A constant that cannot be
// found is reported.
std::set<std::string> causesTheEngineSets() {
  namespace fs = std::filesystem;
  std::string sources;
  for (const char* folder : {"jobdriver", "itemopen", "itemstream", "workers", "mappers", "pgaccess", "pgbackup",
                             "host", "include"}) {
    for (const auto& entry : fs::recursive_directory_iterator(std::string(MERROW_SOURCE_DIR) + "/" + folder)) {
      const std::string ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h")) sources += qxtest::readText(entry.path()) + "\n";
    }
  }
  auto hexOf = [](unsigned long value) {
    char text[16];
    snprintf(text, sizeof text, "0x%lX", value);
    return std::string(text);
  };
  // Looked at statement by statement: each match stays short.
  std::vector<std::string> statements;
  for (size_t at = 0; at < sources.size();) {
    const size_t end = std::min(sources.find(';', at), sources.size());
    statements.push_back(sources.substr(at, end - at));
    at = end + 1;
  }
  auto each = [&statements](const std::regex& pattern, const std::function<void(const std::smatch&)>& use) {
    for (const std::string& statement : statements)
      for (std::sregex_iterator m(statement.begin(), statement.end(), pattern), end; m != end; ++m) use(*m);
  };
  std::map<std::string, std::string> constants;
  each(std::regex(R"(\b(k\w+)\s*=\s*(0x[0-9A-Fa-f]+))"),
       [&](const std::smatch& m) { constants[m[1]] = hexOf(std::stoul(m[2], nullptr, 16)); });
  std::set<std::string> codes;
  auto take = [&](const std::string& word) {
    if (word.compare(0, 2, "0x") == 0) {
      codes.insert(hexOf(std::stoul(word, nullptr, 16)));
    } else if (word == "-1") {
      codes.insert("0xFFFFFFFF");
    } else if (word[0] == 'k') {
      if (constants.count(word) == 0)
        ADD_FAILURE() << "no value found for the cause " << word;
      else
        codes.insert(constants[word]);
    }
  };
  each(std::regex(R"(setPendingCause(?:AndEvent)?\(\s*(?:static_cast<\w+>\()?(-?\w+))"),
       [&](const std::smatch& m) { take(m[1]); });
  const std::regex word(R"(-1\b|\bk\w*Cause\w*|\bkPending\w+)");
  each(std::regex(R"(\b(?:failPhase|failPhaseAtItem|failedItem)\(([^;]*)\))"), [&](const std::smatch& m) {
    const std::string args = m[1];
    for (std::sregex_iterator w(args.begin(), args.end(), word), wend; w != wend; ++w) take((*w)[0]);
  });
  each(std::regex(R"(complete\(\s*\d+\s*,\s*\d+\s*,\s*\d+\s*,\s*(\d+)\s*\))"), [&](const std::smatch& m) {
    if (m[1] != "0") codes.insert(hexOf(std::stoul(m[1])));
  });
  return codes;
}

}  // namespace

// Every pending cause a job can set is shown with its text, given as a
// pending cause without arguments or as the cause of a completion: never
// "with no text".
TEST(QxDump, EveryCauseAJobCanSetHasItsText) {
  const std::set<std::string> codes = causesTheEngineSets();
  // The walk found what it looks for (0x6000055 is set through a constant,
  // 0x600002B handed to the item steps, 0x5 given by a completion).
  for (const char* known : {"0x600000B", "0x6000055", "0x600002B", "0x6000031", "0x5E00000D", "0x5", "0xFFFFFFFF"})
    EXPECT_EQ(1u, codes.count(known)) << known;
  for (const std::string& code : codes) {
    SCOPED_TRACE(code);
    for (const bool completion : {false, true}) {
      TempRoot root;
      const uint64_t job = 37;
      ASSERT_EQ(0, qx::journal(job, "checkIn", {{"name", "merrowParent_37"}}));
      if (!completion) {
        ASSERT_EQ(0, qx::journal(job, "setPendingCause", {{"code", code}}));
      }
      ASSERT_EQ(0, qx::journal(job, "complete", {{"status", "2"}, {"pendingCause", completion ? code : "0x0"}}));
      const DumpRun run = runDump({"--job", "37"});
      EXPECT_EQ(1, run.status) << run.out << run.errors;
      const size_t at = run.out.find("  cause        " + code + ": ");
      EXPECT_NE(std::string::npos, at) << run.out;
      EXPECT_EQ(std::string::npos, run.out.find("with no text")) << run.out;
      // A text of words, not an empty one.
      if (at != std::string::npos) {
        EXPECT_NE(';', run.out[at + 17 + code.size()]) << run.out;
      }
    }
  }
}

// A job is alive by its run lock, whatever the pids of its journal's lines:
// while the process that holds the lock may still write the job's end,
// --job and --jobs say the job has not reported it yet, never FAILED. Here
// every process that wrote to the journal has ended, as between two steps
// of a run. Once the holder let the lock go, the job is what it reported.
TEST(QxDump, AJobWhoseRunLockIsHeldIsNeverCalledFailed) {
  const struct {
    char end;  // 'e': the holder writes the job's end before it ends
    const char* outcome;
    int status;
  } cases[] = {
      {'e', "succeeded", 0},
      {'x', "FAILED: its processes ended without reporting its end", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    TempRoot root;
    int ready[2], go[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    fflush(nullptr);
    const pid_t holder = fork();
    ASSERT_LE(0, holder);
    if (holder == 0) {
      if (qx::takeJobRunLock(41) != 0) _exit(2);
      const pid_t writer = fork();
      if (writer == 0) _exit(qx::journal(41, "checkIn", {{"name", "merrowParent_41"}}) == 0 ? 0 : 1);
      int status = -1;
      if (waitpid(writer, &status, 0) != writer || status != 0) _exit(3);
      char end = 0;
      if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &end, 1) != 1) _exit(4);
      if (end == 'e' && qx::journal(41, "complete", {{"status", "1"}, {"flag", "0"}, {"pendingCause", "0x0"}}) != 0)
        _exit(5);
      _exit(0);
    }
    char r = 0;
    ASSERT_EQ(1, ::read(ready[0], &r, 1));
    const DumpRun running = runDump({"--job", "41"});
    EXPECT_EQ(0u, running.out.find("job 41 has not reported its end yet: process " + std::to_string(holder) +
                                   ", which holds its run lock, still runs\n"))
        << running.out << running.errors;
    const DumpRun listed = runDump({"--jobs"});
    EXPECT_NE(std::string::npos, listed.out.find(" running ")) << listed.out << listed.errors;
    ASSERT_EQ(1, ::write(go[1], &c.end, 1));
    int status = -1;
    ASSERT_EQ(holder, waitpid(holder, &status, 0));
    EXPECT_EQ(0, status);
    const DumpRun ended = runDump({"--job", "41"});
    EXPECT_EQ(0u, ended.out.find(std::string("job 41 ") + c.outcome + "\n")) << ended.out << ended.errors;
    EXPECT_EQ(c.status, ended.status);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  }
}

// --jobs names a job's folder or journal that is not what the platform
// keeps there (another account's, a link), with status 1, and reads
// nothing through it.
TEST(QxDump, JobsNamesAJobEntryItRefuses) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;  // given jobs/1
  } cases[] = {
      {"another account's folder",
       [](const std::string& job) {
         ASSERT_EQ(0, mkdir(job.c_str(), 0700));
         ASSERT_EQ(0, chown(job.c_str(), 65534, 65534));
       }},
      {"another account's journal",
       [](const std::string& job) {
         ASSERT_EQ(0, mkdir(job.c_str(), 0700));
         qxtest::writeText(job + "/journal", "1\t1\tcheckIn\tname=merrowParent_1\n");
         ASSERT_EQ(0, chown((job + "/journal").c_str(), 65534, 65534));
       }},
      {"a link", [](const std::string& job) { ASSERT_EQ(0, symlink("/tmp", job.c_str())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    ASSERT_EQ(0, qx::journal(2, "complete", {{"status", "1"}}));
    c.plant(qx::jobDirectory(1));
    const DumpRun run = runDump({"--jobs"});
    EXPECT_EQ(1, run.status) << run.out << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find(qx::jobDirectory(1))) << run.errors;
    EXPECT_NE(std::string::npos, run.out.find(" REFUSED ")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find(" succeeded ")) << "the other jobs are listed: " << run.out;
  }
}

// A root that QX_PLATFORM_ROOT names and that is not there (mistyped,
// moved) is said to be missing by every reader, with a non-zero status,
// never shown as an empty root, and nothing is made there.
TEST(QxDump, ARootThatIsNotThereIsSaidMissingByEveryReader) {
  qxtest::TempDir dir;
  const std::string missing = dir.file("qxrooot");
  const qxtest::EnvSetting root("QX_PLATFORM_ROOT", missing);
  const struct {
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"qxdump", {}},
      {"qxdump", {"--jobs"}},
      {"qxdump", {"--catalog"}},
      {"qxdump", {"--job", "1"}},
      {"qxrestore", {"--job", "1", dir.file("restored")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(words(c.args));
    const qxtest::ProgramRun run = qxtest::runProgram(qxtest::binDir() + "/" + c.program, c.args, 120);
    EXPECT_TRUE(run.exited && run.status != 0) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("the platform root " + missing + " (QX_PLATFORM_ROOT) does not exist"))
        << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("empty")) << run.output;
    struct stat st;
    EXPECT_NE(0, lstat(missing.c_str(), &st));
  }
}
