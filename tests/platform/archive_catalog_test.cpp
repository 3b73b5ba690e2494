// The archive catalog as its readers fold it: a line per change appended,
// the last line of an archive id giving its state, a last line cut short
// passed over by readers and cut away by the next writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/archive.h"
#include "qx/archive_check.h"
#include "qx/platform.h"

using qxtest::TempRoot;

namespace {

SetupPipelineArgs_t setupArgs(uint64_t jobId) {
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

// Creates an archive file on `archive` (its pipeline set up for `jobId` on
// the first call); its id, 0 on failure.
uint32_t createFile(QXArchive& archive, uint64_t jobId, bool setUp) {
  SetupPipelineArgs_t a = setupArgs(jobId);
  if (setUp && archive.setupPipeline(&a, "", nullptr) != 0) return 0;
  CreateArgs_t c;
  c.name = "file system data";
  c.dataType = 1;
  c.createOption = 1;
  CreateRet_t r;
  if (archive.create(&c, &r) != 0) return 0;
  return r.archiveFileId.aFileNumber;
}

// "id:state" of each entry, in catalog order.
std::string shown(const std::vector<qx::ArchiveCatalogEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : " ") + std::to_string(e.archiveId) + ":" + e.state;
  return out;
}

std::string line(uint32_t archiveId, uint64_t jobId, const char* state, const char* name = "afile") {
  return std::to_string(archiveId) + "\t" + std::to_string(jobId) + "\t3\t0\t1\t1700000000\t" + state + "\t1\t0\t" +
         name + "\n";
}

}  // namespace

// Files of several jobs created and closed in turns, with many entries of
// other jobs between a file's creation and its close (its line more than a
// reading block back): every change adds one line at the end and leaves
// every byte before it as it was, and the readers give each file the state
// of its last change, per job and for the whole catalog.
TEST(ArchiveCatalog, EachChangeAppendsALineAndReadersFoldThemInOrder) {
  TempRoot root;
  QXArchive first(nullptr, true, nullptr), second(nullptr, true, nullptr);
  std::map<uint64_t, std::string> expectedOfJob;  // job: shown() of its entries
  std::string expectedAll;
  std::string before;
  size_t changes = 0;
  // Checks that the last change added exactly one line at the end.
  auto appendedOneLine = [&](const char* what) {
    SCOPED_TRACE(what);
    const std::string now = qxtest::readText(qx::archiveCatalogPath());
    ++changes;
    ASSERT_GT(now.size(), before.size());
    EXPECT_EQ(before, now.substr(0, before.size()));
    const std::string added = now.substr(before.size());
    EXPECT_EQ(1, std::count(added.begin(), added.end(), '\n')) << added;
    EXPECT_EQ('\n', added.back());
    before = now;
  };

  const uint32_t a = createFile(first, 31, true);
  ASSERT_NE(0u, a);
  appendedOneLine("create a");
  const uint32_t b = createFile(second, 32, true);
  ASSERT_NE(0u, b);
  appendedOneLine("create b");
  // 600 entries of other jobs, some 40 KB, with a long name among them.
  std::vector<uint32_t> others;
  for (int i = 0; i < 600; ++i) {
    qx::ArchiveCatalogEntry e;
    e.jobId = 1000 + static_cast<uint64_t>(i % 7);
    e.state = "closed";
    e.name = i == 300 ? std::string(20000, 'n') : "other\tjob's\nfile";
    ASSERT_EQ(0, qx::addArchiveCatalogEntry(e));
    others.push_back(e.archiveId);
    appendedOneLine("another job's entry");
  }
  ASSERT_EQ(0, first.closeAfile());
  appendedOneLine("close a");
  const uint32_t c = createFile(first, 31, false);
  ASSERT_NE(0u, c);
  appendedOneLine("create c");
  ASSERT_EQ(0, second.closeAfile());
  appendedOneLine("close b");
  ASSERT_EQ(0, first.closeAfile());
  appendedOneLine("close c");

  expectedOfJob[31] = std::to_string(a) + ":closed " + std::to_string(c) + ":closed";
  expectedOfJob[32] = std::to_string(b) + ":closed";
  expectedAll = std::to_string(a) + ":closed " + std::to_string(b) + ":closed";
  for (uint32_t id : others) expectedAll += " " + std::to_string(id) + ":closed";
  expectedAll += " " + std::to_string(c) + ":closed";

  std::vector<qx::ArchiveCatalogEntry> entries;
  ASSERT_TRUE(qx::readArchiveCatalog(entries));
  EXPECT_EQ(expectedAll, shown(entries));
  EXPECT_EQ(std::string(20000, 'n'), entries[2 + 300].name);
  EXPECT_EQ("other\tjob's\nfile", entries[2].name);
  for (const auto& job : expectedOfJob) {
    ASSERT_TRUE(qx::readArchiveCatalogOfJob(job.first, entries));
    EXPECT_EQ(job.second, shown(entries)) << job.first;
    for (const auto& e : entries) EXPECT_EQ(job.first, e.jobId);
  }
  ASSERT_TRUE(qx::readArchiveCatalogOfJob(1003, entries));
  EXPECT_EQ(600u / 7 + (3 < 600 % 7 ? 1 : 0), entries.size());
  EXPECT_EQ(600u + 6u, changes);
}

// What readers make of catalogs as they may stand: every job's entries
// folded to the state of their last line, a last line cut short passed
// over (its entry or its change not there yet, nothing before it lost),
// and damage refused (null: the reader fails): a malformed line, or a later
// line of an archive id that speaks of another file (the id handed out
// twice), which is no change of state. A job's reader judges the lines of
// that job and the lines that name its archive ids; another job's lines it
// passes over unparsed.
TEST(ArchiveCatalog, ReadersFoldEveryJobAndPassOverALastLineCutShort) {
  const std::string changes = line(1, 5, "open") + line(2, 7, "open") + line(1, 5, "closed") + "\n" +
                              line(3, 5, "open") + line(2, 7, "closed") + line(1, 5, "invalid") + line(3, 5, "closed");
  const std::string cutNew = line(4, 7, "open");
  const std::string cutChange = line(2, 7, "invalid");
  const char* const kFolded = "1:invalid 2:closed 3:closed";
  const struct {
    const char* name;
    std::string text;
    const char* all;
    const char* job5;
    const char* job7;
  } cases[] = {
      {"changes in order", changes, kFolded, "1:invalid 3:closed", "2:closed"},
      {"no catalog lines", "", "", "", ""},
      {"a new entry cut short", changes + cutNew.substr(0, 9), kFolded, "1:invalid 3:closed", "2:closed"},
      {"a change cut before its line feed", changes + cutChange.substr(0, cutChange.size() - 1), kFolded,
       "1:invalid 3:closed", "2:closed"},
      {"the first line cut short", line(1, 5, "open").substr(0, 3), "", "", ""},
      {"a malformed line", line(1, 5, "open") + "1\t5\topen\n" + line(2, 7, "open"), nullptr, nullptr, "2:open"},
      {"a line without its ids", line(1, 5, "open") + "x\n", nullptr, nullptr, nullptr},
      {"an id handed out twice", line(1, 5, "open") + line(1, 9, "closed"), nullptr, nullptr, ""},
      {"an id named again with another name", line(1, 5, "open") + line(1, 5, "closed", "other"), nullptr, nullptr,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    ASSERT_EQ(0, qx::makeDirs(qx::archiveDirectory()));
    qxtest::writeText(qx::archiveCatalogPath(), c.text);
    std::vector<qx::ArchiveCatalogEntry> entries;
    EXPECT_EQ(c.all != nullptr, qx::readArchiveCatalog(entries));
    if (c.all != nullptr) {
      EXPECT_EQ(c.all, shown(entries));
    }
    EXPECT_EQ(c.all != nullptr, qx::readArchiveCatalogFile(qx::archiveCatalogPath(), entries));
    if (c.all != nullptr) {
      EXPECT_EQ(c.all, shown(entries));
    }
    const std::pair<uint64_t, const char*> jobs[] = {{5, c.job5}, {7, c.job7}};
    for (const auto& job : jobs) {
      EXPECT_EQ(job.second != nullptr, qx::readArchiveCatalogOfJob(job.first, entries)) << job.first;
      if (job.second != nullptr) {
        EXPECT_EQ(job.second, shown(entries)) << job.first;
      }
    }
  }
}

// A writer finds the last line cut short (an append a full disk or a kill
// ended): the piece is cut away and the new line written whole, so nothing
// before it is lost and no line is joined to the piece; the change the
// piece was of is not there.
TEST(ArchiveCatalog, AWriterCutsAwayALastLineCutShort) {
  const size_t keptOfLast[] = {1, 9, 0 /* all but its line feed */};
  for (size_t kept : keptOfLast) {
    SCOPED_TRACE(kept);
    TempRoot root;
    QXArchive archive(nullptr, true, nullptr);
    const uint32_t a = createFile(archive, 41, true);
    ASSERT_NE(0u, a);
    ASSERT_EQ(0, archive.closeAfile());
    const std::string path = qx::archiveCatalogPath();
    const std::string whole = qxtest::readText(path);
    const size_t lastLine = whole.rfind('\n', whole.size() - 2) + 1;
    const size_t cut = kept == 0 ? whole.size() - 1 : lastLine + kept;
    ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(cut)));
    std::vector<qx::ArchiveCatalogEntry> entries;
    ASSERT_TRUE(qx::readArchiveCatalog(entries));
    EXPECT_EQ(std::to_string(a) + ":open", shown(entries));

    const uint32_t b = createFile(archive, 41, false);
    ASSERT_NE(0u, b);
    ASSERT_EQ(0, archive.closeAfile());
    const std::string now = qxtest::readText(path);
    EXPECT_EQ(whole.substr(0, lastLine), now.substr(0, lastLine));
    EXPECT_EQ(2, std::count(now.begin() + static_cast<long>(lastLine), now.end(), '\n')) << now;
    ASSERT_TRUE(qx::readArchiveCatalogOfJob(41, entries));
    EXPECT_EQ(std::to_string(a) + ":open " + std::to_string(b) + ":closed", shown(entries));
  }
}
