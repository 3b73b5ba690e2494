// The archive catalog as its readers fold it: a line per change appended,
// the last line of an archive id giving its state, a last line cut short
// passed over by readers and cut away by the next writer; each line checked
// by its length and checksum, a damaged one named and passed over; the
// catalog folded once it holds more lines than its files need.
#include <gtest/gtest.h>
#include <boost/crc.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/archive.h"
#include "qx/archive_check.h"
#include "qx/log.h"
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

// `line` (with its line feed) with its check before it, as writers write it.
std::string checked(const std::string& line) {
  const std::string fields = line.substr(0, line.size() - 1);
  boost::crc_32_type crc;
  crc.process_bytes(fields.data(), fields.size());
  char check[32];
  snprintf(check, sizeof check, "#%zu,%08x\t", fields.size(), static_cast<unsigned>(crc.checksum()));
  return check + line;
}

// "offset:why" of each damaged line.
std::string shown(const std::vector<qx::CatalogDamage>& damage) {
  std::string out;
  for (const auto& d : damage) out += (out.empty() ? "" : " ") + std::to_string(d.offset) + ":" + d.why;
  return out;
}

// The log's errors that name the catalog, in order.
std::vector<std::string> catalogErrors() {
  qx::flushLog();
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  std::vector<std::string> errors;
  for (const auto& r : records)
    if (r.level == -1 && r.message.find(qx::archiveCatalogPath()) != std::string::npos) errors.push_back(r.message);
  return errors;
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
// and each damaged line named by its offset and passed over, the rest read:
// a line whose check fails (garbage appended, a flipped byte, a line cut
// short with another joined to it, a length that is not the line's), a
// malformed line, or a later line of an archive id that speaks of another
// file (the id handed out twice), which is no change of state. Lines of an
// earlier version (without a check) read as they stand. A job's reader
// judges the lines of that job and the lines that name its archive ids;
// another job's lines it passes over without comparing their checksums.
TEST(ArchiveCatalog, ReadersNameDamagedLinesAndReadTheRest) {
  const std::string changes = line(1, 5, "open") + line(2, 7, "open") + line(1, 5, "closed") + "\n" +
                              line(3, 5, "open") + line(2, 7, "closed") + line(1, 5, "invalid") + line(3, 5, "closed");
  const std::string cutNew = line(4, 7, "open");
  const std::string cutChange = line(2, 7, "invalid");
  const char* const kFolded = "1:invalid 2:closed 3:closed";
  const std::string a = checked(line(1, 5, "open")), b = checked(line(2, 7, "open")), c = checked(line(1, 5, "closed"));
  std::string flipped = b;
  flipped[flipped.size() - 3] ^= 0x01;  // a byte of the name
  const std::string at1 = std::to_string(a.size()), at2 = std::to_string(a.size() + b.size());
  const std::string wrongLength = "#9" + a.substr(a.find(','));
  const struct {
    const char* name;
    std::string text;
    const char* all;
    std::string damage;  // of the whole catalog
    const char* job5;
    const char* job7;
  } cases[] = {
      {"changes in order, of an earlier version", changes, kFolded, "", "1:invalid 3:closed", "2:closed"},
      {"no catalog lines", "", "", "", "", ""},
      {"a new entry cut short", changes + cutNew.substr(0, 9), kFolded, "", "1:invalid 3:closed", "2:closed"},
      {"a change cut before its line feed", changes + cutChange.substr(0, cutChange.size() - 1), kFolded, "",
       "1:invalid 3:closed", "2:closed"},
      {"the first line cut short", line(1, 5, "open").substr(0, 3), "", "", "", ""},
      {"checked lines and a line of an earlier version", a + line(2, 7, "open") + c, "1:closed 2:open", "",
       "1:closed", "2:open"},
      {"garbage between checked lines", a + "garbage\n" + b + c, "1:closed 2:open",
       at1 + ":it is no catalog line", "1:closed", "2:open"},
      {"a flipped byte", a + flipped + c, "1:closed", at1 + ":its checksum does not match its bytes", "1:closed", ""},
      {"a line cut short with the next joined to it", a + b.substr(0, 20) + c + b, "1:open 2:open",
       at1 + ":its length is not the one its check gives", "1:open", "2:open"},
      {"a length that is not the line's", wrongLength + b, "2:open", "0:its length is not the one its check gives",
       "", "2:open"},
      {"a malformed line", line(1, 5, "open") + "1\t5\topen\n" + line(2, 7, "open"), "1:open 2:open",
       std::to_string(line(1, 5, "open").size()) + ":its fields are malformed", "1:open", "2:open"},
      {"a line without its ids", line(1, 5, "open") + "x\n", "1:open",
       std::to_string(line(1, 5, "open").size()) + ":it is no catalog line", "1:open", ""},
      {"an id handed out twice", line(1, 5, "open") + line(1, 9, "closed"), "1:open",
       std::to_string(line(1, 5, "open").size()) + ":it names an archive id of an earlier line for another file",
       "1:open", ""},
      {"an id named again with another name", a + checked(line(1, 5, "closed", "other")), "1:open",
       at1 + ":it names an archive id of an earlier line for another file", "1:open", ""},
  };
  (void)at2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    ASSERT_EQ(0, qx::makeDirs(qx::archiveDirectory()));
    qxtest::writeText(qx::archiveCatalogPath(), c.text);
    std::vector<qx::ArchiveCatalogEntry> entries;
    std::vector<qx::CatalogDamage> damage;
    ASSERT_TRUE(qx::readArchiveCatalog(entries, &damage));
    EXPECT_EQ(c.all, shown(entries));
    EXPECT_EQ(c.damage, shown(damage));
    ASSERT_TRUE(qx::readArchiveCatalogFile(qx::archiveCatalogPath(), entries, &damage));
    EXPECT_EQ(c.all, shown(entries));
    EXPECT_EQ(c.damage, shown(damage));
    const std::pair<uint64_t, const char*> jobs[] = {{5, c.job5}, {7, c.job7}};
    for (const auto& job : jobs) {
      ASSERT_TRUE(qx::readArchiveCatalogOfJob(job.first, entries)) << job.first;
      EXPECT_EQ(job.second, shown(entries)) << job.first;
    }
  }
}

// A writer appends after damage only once it has named it: garbage put at
// the end of the catalog is logged with its offset by the next writer, whose
// line is read past it; the line is named once, not again by later writers.
TEST(ArchiveCatalog, AWriterNamesDamageBeforeItAppendsPastIt) {
  TempRoot root;
  QXArchive archive(nullptr, true, nullptr);
  const uint32_t a = createFile(archive, 41, true);
  ASSERT_NE(0u, a);
  ASSERT_EQ(0, archive.closeAfile());
  const std::string path = qx::archiveCatalogPath();
  const size_t garbageAt = qxtest::readText(path).size();
  qxtest::writeText(path, qxtest::readText(path) + "garbage\n");
  EXPECT_TRUE(catalogErrors().empty());

  const uint32_t b = createFile(archive, 42, false);
  ASSERT_NE(0u, b);
  ASSERT_EQ(0, archive.closeAfile());
  const std::vector<std::string> errors = catalogErrors();
  ASSERT_EQ(1u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].find("damaged line at byte " + std::to_string(garbageAt) + " ("))
      << errors[0];
  std::vector<qx::ArchiveCatalogEntry> entries;
  std::vector<qx::CatalogDamage> damage;
  ASSERT_TRUE(qx::readArchiveCatalog(entries, &damage));
  EXPECT_EQ(std::to_string(a) + ":closed " + std::to_string(b) + ":closed", shown(entries));
  EXPECT_EQ(std::to_string(garbageAt) + ":it is no catalog line", shown(damage));
  // Garbage names no job: it is counted against none.
  qx::JobItemTally tally;
  ASSERT_TRUE(qx::tallyJobItems(41, tally));
  EXPECT_TRUE(tally.damage.empty());
  EXPECT_TRUE(damage[0].jobs.empty());
}

// A damaged line counts against the jobs it touches alone: the job it
// names (its ids readable though its check fails), and the job whose
// archive id it names again; garbage touches none. A reader of one job is
// told of the lines that touch it, and of no other.
TEST(ArchiveCatalog, ADamagedLineCountsAgainstTheJobsItTouchesAlone) {
  TempRoot root;
  ASSERT_EQ(0, qx::makeDirs(qx::archiveDirectory()));
  std::string flipped = checked(line(3, 5, "open"));
  flipped[flipped.size() - 3] ^= 0x01;
  const std::string text = checked(line(1, 5, "open")) + checked(line(2, 7, "open")) + "garbage\n" + flipped +
                           checked(line(2, 9, "closed")) + checked(line(4, 11, "open"));
  qxtest::writeText(qx::archiveCatalogPath(), text);
  std::vector<qx::ArchiveCatalogEntry> entries;
  std::vector<qx::CatalogDamage> damage;
  ASSERT_TRUE(qx::readArchiveCatalog(entries, &damage));
  ASSERT_EQ(3u, damage.size()) << shown(damage);
  EXPECT_EQ(std::vector<uint64_t>{}, damage[0].jobs);
  EXPECT_EQ(std::vector<uint64_t>{5}, damage[1].jobs);
  EXPECT_EQ((std::vector<uint64_t>{9, 7}), damage[2].jobs);
  const struct {
    uint64_t job;
    size_t damaged;
  } jobs[] = {{5, 1}, {7, 1}, {9, 1}, {11, 0}, {12, 0}};
  for (const auto& job : jobs) {
    ASSERT_TRUE(qx::readArchiveCatalogOfJob(job.job, entries, &damage));
    EXPECT_EQ(job.damaged, damage.size()) << job.job << " " << shown(damage);
    for (const auto& d : damage) EXPECT_TRUE(d.touches(job.job)) << job.job;
  }
}

// A line put in the catalog by no writer (pasted from another root) that
// names the archive id the counters would hand out next: the next entry
// gets another id, so its job's lines are never taken for damage and the
// pasted line's job never holds the new file.
TEST(ArchiveCatalog, TheCountersNeverHandOutAnIdTheCatalogHolds) {
  TempRoot root;
  qx::ArchiveCatalogEntry first;
  first.jobId = 1;
  first.state = "closed";
  ASSERT_EQ(0, qx::addArchiveCatalogEntry(first));
  const std::string path = qx::archiveCatalogPath();
  for (uint32_t pasted : {first.archiveId + 1, first.archiveId + 5}) {
    SCOPED_TRACE(pasted);
    qxtest::writeText(path, qxtest::readText(path) + checked(line(pasted, 1, "closed")));
    qx::ArchiveCatalogEntry next;
    next.jobId = 2;
    next.state = "open";
    ASSERT_EQ(0, qx::addArchiveCatalogEntry(next));
    EXPECT_GT(next.archiveId, pasted);
    std::vector<qx::ArchiveCatalogEntry> entries;
    std::vector<qx::CatalogDamage> damage;
    ASSERT_TRUE(qx::readArchiveCatalog(entries, &damage));
    EXPECT_TRUE(damage.empty()) << shown(damage);
    ASSERT_TRUE(qx::readArchiveCatalogOfJob(1, entries));
    for (const auto& e : entries) EXPECT_NE(next.archiveId, e.archiveId);
  }
}

// A fold's temporary left by a fold that was killed (this version's one
// name, or an earlier version's named for its process) is gone after the
// next fold; a catalog copied to a new file (a copy of the root) is not
// folded again for that alone.
TEST(ArchiveCatalog, TheNextFoldRemovesAKilledFoldsTemporaryAndACopyIsNotFoldedAgain) {
  TempRoot root;
  QXArchive archive(nullptr, true, nullptr);
  ASSERT_NE(0u, createFile(archive, 60, true));
  ASSERT_EQ(0, archive.closeAfile());
  const std::string dir = qx::archiveDirectory();
  const std::string left[] = {dir + "/catalog.tmp", dir + "/catalog.tmp.999999"};
  for (const std::string& name : left) qxtest::writeText(name, "a fold cut short\n");
  const std::string path = qx::archiveCatalogPath();
  struct stat before, now;
  ASSERT_EQ(0, stat(path.c_str(), &before));
  for (int i = 0; i < 200; ++i) {
    ASSERT_NE(0u, createFile(archive, 60, false));
    ASSERT_EQ(0, archive.closeAfile());
  }
  ASSERT_EQ(0, stat(path.c_str(), &now));
  ASSERT_NE(before.st_ino, now.st_ino);  // folded
  for (const std::string& name : left) EXPECT_NE(0, access(name.c_str(), F_OK)) << name;

  // A copy of the catalog, as folded, put in its place: a new file.
  std::string text = qxtest::readText(path);
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  ASSERT_EQ(0, unlink(path.c_str()));
  qxtest::writeText(path, text);
  ASSERT_EQ(0, stat(path.c_str(), &before));
  for (size_t i = 0; i < 2 + lines / 4; ++i) {
    ASSERT_NE(0u, createFile(archive, 60, false));
    ASSERT_EQ(0, archive.closeAfile());
  }
  ASSERT_EQ(0, stat(path.c_str(), &now));
  EXPECT_EQ(before.st_ino, now.st_ino);
}

// A catalog of many state changes is folded by its writers under the lock:
// it stays within half again what its files need (and a slack), every
// file reads with its latest state, and a catalog with damage is not folded (its
// damage stays where it was named).
TEST(ArchiveCatalog, WritersFoldTheCatalogToWhatItsFilesNeed) {
  TempRoot root;
  QXArchive archive(nullptr, true, nullptr);
  std::string expected;
  size_t most = 0;
  for (int i = 0; i < 240; ++i) {
    const uint32_t id = createFile(archive, 50, i == 0);
    ASSERT_NE(0u, id);
    ASSERT_EQ(0, archive.closeAfile());
    expected += (expected.empty() ? "" : " ") + std::to_string(id) + ":closed";
    const std::string text = qxtest::readText(qx::archiveCatalogPath());
    most = std::max<size_t>(most, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  }
  const std::string text = qxtest::readText(qx::archiveCatalogPath());
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  // 240 files, each with two changes: 480 lines without a fold.
  EXPECT_LT(lines, 240u * 3 / 2 + 80) << text;
  EXPECT_LT(most, 240u * 3 / 2 + 80);
  std::vector<qx::ArchiveCatalogEntry> entries;
  std::vector<qx::CatalogDamage> damage;
  ASSERT_TRUE(qx::readArchiveCatalog(entries, &damage));
  EXPECT_EQ(expected, shown(entries));
  EXPECT_TRUE(damage.empty()) << shown(damage);
  ASSERT_TRUE(qx::readArchiveCatalogOfJob(50, entries));
  EXPECT_EQ(expected, shown(entries));

  // With damage, no fold: the lines only grow, and the damage stays.
  qxtest::writeText(qx::archiveCatalogPath(), text + "garbage\n");
  size_t before = text.size() + 8;
  for (int i = 0; i < 200; ++i) {
    ASSERT_NE(0u, createFile(archive, 50, false));
    ASSERT_EQ(0, archive.closeAfile());
    const size_t now = qxtest::readText(qx::archiveCatalogPath()).size();
    ASSERT_GT(now, before);
    before = now;
  }
  ASSERT_TRUE(qx::readArchiveCatalog(entries, &damage));
  EXPECT_EQ(std::to_string(text.size()) + ":it is no catalog line", shown(damage));
  EXPECT_EQ(440u, entries.size());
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
