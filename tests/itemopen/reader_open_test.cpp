// Item opening through the collect-file reader (object-store migration and
// Solr index database jobs): what each kind of entry gives, read errors, and
// the migration job's failed phase at an item it cannot back up.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ErrorController.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "item_opening_fixture.h"
#include "itemopen/item_reader.h"
#include "qx/fsread.h"
#include "qx/log.h"

using qxtest::ItemOpeningRoot;
using qxtest::OpenedItem;

namespace {

std::vector<OpenedItem> openAllFromReader(ItemOpeningRoot& t, MerrowFile& file, const std::vector<std::string>& lines,
                                          FILE* failures = nullptr) {
  return t.openAllFromReader(file, lines, failures);
}

// Matches a fragment anywhere in a message, so a caller need not know what surrounds it. The log
// is read afresh on each call, and a hit does not tell which item or step wrote it.
bool logged(const std::string& text) {
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  for (const qx::LogRecord& record : records)
    if (record.message.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(ReaderOpening, EachEntryGivesAnOpenedItemAHeaderOnlyRecordOrNothing) {
  ItemOpeningRoot t;
  // The skip messages checked at the end are looked up in the log, so the level is set and
  // reloaded before any item is opened.
  t.root.write("platform.ini", "[Platform]\nLogLevel = 7\n");
  qx::reloadLogLevel();
  t.file("file");
  mkdir(t.path("dir").c_str(), 0755);
  // The link points at a regular file that exists, so following it would give S_IFREG and an open
  // item. The expected S_IFLNK, not open, shows that the link itself is examined.
  symlink("file", t.path("link").c_str());
  mkfifo(t.path("fifo").c_str(), 0644);
  qxtest::makeSocket(t.path("sock"));
  t.file("after");

  auto file = t.makeFile(true);
  // Three flag characters precede each path. A leading D marks a directory, and a d or D in third
  // place marks a deletion, of a file or of a whole folder. The path follows in escaped form:
  // "old%2Ename" stands for "old.name", and the slashes ending the directory's entry are not part
  // of the name expected for it.
  const std::vector<OpenedItem> items = openAllFromReader(t, *file,
                                                          {
                                                              "???" + t.path("file"),
                                                              "D??" + t.path("dir") + "//",
                                                              "D?D" + t.path("olddir"),
                                                              "??d/",
                                                              "???" + t.path("sock"),
                                                              "???" + t.path("fifo"),
                                                              "???" + t.path("link"),
                                                              "??d" + t.path("old%2Ename"),
                                                              "???" + t.path("after"),
                                                          });

  struct Expected {
    std::string name;
    mode_t type;
    bool open;
  };
  // In collect-file order, with the three deletions left out because they are never handed to the
  // caller. Sockets, FIFOs, links and directories still come back with result 0, but with no open
  // file.
  const std::vector<Expected> expected = {
      {t.path("file"), S_IFREG, true},   {t.path("dir"), S_IFDIR, false},  {t.path("sock"), S_IFSOCK, false},
      {t.path("fifo"), S_IFIFO, false},  {t.path("link"), S_IFLNK, false}, {t.path("after"), S_IFREG, true},
  };
  // Nine entries less three deletions give six items, and the closing result 1 that marks the end
  // makes seven. ASSERT is needed because the loop below indexes items by the expected count.
  ASSERT_EQ(expected.size() + 1, items.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(0, items[i].result);
    EXPECT_EQ(expected[i].name, items[i].name);
    EXPECT_EQ(expected[i].name, items[i].mapped);
    EXPECT_EQ(expected[i].type, items[i].type);
    EXPECT_EQ(expected[i].open, items[i].open);
  }
  EXPECT_EQ(1, items.back().result);
  EXPECT_FALSE(items.back().open);
  EXPECT_TRUE(logged("Skipping data backup of non-regular file [" + t.path("sock") + "] type [socket]"));
  EXPECT_TRUE(logged("Skipping data backup of non-regular file [" + t.path("fifo") + "] type [FIFO]"));
  EXPECT_TRUE(logged("Skipping data backup of non-regular file [" + t.path("link") + "] type [Other]"));

  // The recursively deleted folder and the deleted file went out as
  // header-only records, each ended; the deleted root sent nothing and did
  // not end the collect file.
  const std::vector<qxtest::HeaderOnly> records = qxtest::headerOnlyRecords(t.archiveId);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(t.path("olddir"), records[0].name);
  EXPECT_EQ(0x4000u, records[0].mode);
  EXPECT_EQ(t.path("old.name"), records[1].name);
  EXPECT_EQ(0x8000u, records[1].mode);
  EXPECT_EQ((std::vector<int>{1, 1}), file->endsOfFile);
  // Counter 0 holds failed files and counter 1 failed directories. Neither a deletion nor a
  // skipped special file may count as a failure.
  EXPECT_EQ(0u, file->mItemCounters[0] + file->mItemCounters[1]);
}

TEST(ReaderOpening, ReadErrorFailsThePhaseWithoutTakingThePreviousItemAgain) {
  ItemOpeningRoot t;
  t.file("a");
  t.file("b");
  // The first line read gives "a" and the second fails, so "b" is never reached. The second result
  // must carry an empty name, as a leftover "a" would have the caller back that file up twice.
  t.root.setKnobs("CCollectFileReader::GetNextLine.nth = 2\n");
  auto file = t.makeFile(true);
  const std::vector<OpenedItem> items =
      openAllFromReader(t, *file, {"???" + t.path("a"), "???" + t.path("b")});
  // Cleared ahead of the checks, because a failing ASSERT leaves the test at once and would skip
  // this line.
  t.root.setKnobs("");
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(0, items[0].result);
  EXPECT_EQ(t.path("a"), items[0].name);
  EXPECT_EQ(2, items[1].result);
  EXPECT_EQ("", items[1].name);
  EXPECT_FALSE(items[1].open);
  EXPECT_STREQ("Failed to read the collect file", file->getFailureReason());
}

// What an item that cannot be backed up does to the call, by job: recorded
// and passed over, the phase failed with a pending cause, or (object-store
// migration) the phase failed at once with nothing of the item recorded: no
// count, results line, failure reason or pending cause.
TEST(ReaderOpening, UnreadableItemIsPassedOverFailsThePhaseOrFailsTheMigrationAtOnce) {
  // In the results 0 is an item offered, 1 the end and 2 a failed phase. So {0, 1} means that the
  // bad item was passed over and "next" was offered before the end, while {2} means that the very
  // first call failed and "next" was never reached.
  struct Case {
    const char* what;
    bool migration;
    bool tolerated;
    bool reportENOENT;
    const char* item;  // "gone", "secret" (cannot be opened) or "gonedir/" (a directory that is gone)
    std::vector<int> results;
    uint64_t failedFiles;
    uint64_t failedDirectories;
    size_t resultsLines;
    // Pending causes, expected only where an ordinary job does not tolerate errors. The migration
    // row with the same unreadable file and the same setting expects none, and an empty reason
    // too.
    std::vector<std::string> causes;
    const char* reason;  // the phase's failure reason
  } cases[] = {
      {"vanished file, ENOENT passed over", false, true, false, "gone", {0, 1}, 0, 0, 0, {}, ""},
      {"vanished file, ENOENT reported", false, true, true, "gone", {0, 1}, 1, 0, 1, {}, ""},
      {"vanished directory", false, true, true, "gonedir/", {0, 1}, 0, 1, 1, {}, ""},
      {"unreadable file", false, true, true, "secret", {0, 1}, 1, 0, 1, {}, ""},
      {"unreadable file, errors not tolerated", false, false, true, "secret", {2}, 0, 0, 0, {"0x600002B"},
       "Unable to open file - every file must be backed up."},
      {"migration, ENOENT passed over", true, true, false, "gone", {0, 1}, 0, 0, 0, {}, ""},
      {"migration, ENOENT reported", true, true, true, "gone", {2}, 0, 0, 0, {}, ""},
      {"migration, unreadable file", true, true, true, "secret", {2}, 0, 0, 0, {}, ""},
      {"migration, vanished directory", true, true, true, "gonedir/", {2}, 0, 0, 0, {}, ""},
      {"migration, errors not tolerated", true, false, true, "secret", {2}, 0, 0, 0, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh root and file object for each case, so that counters, results lines and causes start
    // empty and the expected numbers are those of one item.
    ItemOpeningRoot t;
    t.file("secret");
    t.file("next");
    // The refusal comes from the knob and not from file permissions, which would not stop a test
    // run as root. "gone" and "gonedir" need no set-up, as they are simply never created.
    t.root.setKnobs("open_utf.denied = " + t.path("secret") + "\n");
    auto file = t.makeFile(c.tolerated);
    file->mPrivate->mObjectStoreMigration = c.migration;
    // Set in every case because it is not a setting of the file object, which is new each time.
    // The table states the opposite sense, hence the negation.
    ErrorController::setIgnoreENOENT(!c.reportENOENT);
    const std::string item = c.item;
    const std::string line =
        item.back() == '/' ? "D??" + t.path(item.substr(0, item.size() - 1)) : "???" + t.path(item);
    const std::vector<OpenedItem> items = openAllFromReader(t, *file, {line, "???" + t.path("next")});
    t.root.setKnobs("");

    std::vector<int> results;
    for (const OpenedItem& opened : items) results.push_back(opened.result);
    EXPECT_EQ(c.results, results);
    if (results.size() == 2) {
      EXPECT_EQ(t.path("next"), items[0].name);  // the item is never offered
    }
    EXPECT_EQ(c.failedFiles, file->mItemCounters[0]);
    EXPECT_EQ(c.failedDirectories, file->mItemCounters[1]);
    EXPECT_EQ(c.resultsLines, t.resultsLines().size());
    EXPECT_EQ(c.causes, t.pendingCauses());
    EXPECT_STREQ(c.reason, file->getFailureReason());
  }
}

TEST(ReaderOpening, OutsideTheCollectFileOnlyTheSnapshotMountPathIsServedOnce) {
  ItemOpeningRoot t;
  mkdir(t.path("mnt").c_str(), 0755);
  auto file = t.makeFile(true);
  boost::shared_ptr<CCollectFileReader> reader;
  // With collecting off, no collect file and an empty reader, there is nothing to serve until a
  // mount point is set, so the call reports the end.
  file->settoCollect(false);
  EXPECT_EQ(1, file->OpenFilesForBackup(nullptr, reader, nullptr, false));

  // The mount path is then served as a directory item by exactly one call. The call after it must
  // return 1 again, or a caller looping until the end would never stop.
  file->setPrepareMountPoint(t.path("mnt"));
  ASSERT_EQ(0, file->OpenFilesForBackup(nullptr, reader, nullptr, false));
  EXPECT_EQ(t.path("mnt"), std::string(file->fileHeader.h_filename));
  EXPECT_EQ(static_cast<mode_t>(S_IFDIR), file->_statResults.st_mode & S_IFMT);
  EXPECT_EQ(1, file->OpenFilesForBackup(nullptr, reader, nullptr, false));
}

// Entries that name no item on the disk as written are failed items, never
// resolved elsewhere or cut short.
TEST(ReaderOpening, EntriesThatNameNoItemAreFailedItems) {
  ItemOpeningRoot t;
  t.file("next");
  // The working directory is moved to the tree and the file "relative" is created, so that
  // resolving the entry against it would find a real file. The entry must fail all the same.
  chdir(t.tree.path().c_str());
  t.file("relative");
  auto file = t.makeFile(true);
  FILE* failures = fopen(t.path("failures").c_str(), "w+");
  // 1101 characters in a single path component, far beyond the 255 that Linux file systems
  // commonly allow.
  const std::string longName = "/" + std::string(1100, 'n');
  const std::vector<OpenedItem> items = openAllFromReader(
      t, *file, {"???relative", "???" + t.path("nul%00name"), "???" + longName, "???" + t.path("next")}, failures);
  // Three of the four entries fail without being offered, which leaves "next" and the end.
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(t.path("next"), items[0].name);
  EXPECT_EQ(1, items[1].result);
  EXPECT_EQ(3u, file->mItemCounters[0]);
  const std::vector<std::string> lines = qxtest::failuresLines(failures);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("relative:22", lines[0]);
  // 22 is EINVAL and 36 is ENAMETOOLONG. The percent sign of the rejected entry is itself escaped,
  // so "%00" is written as "%2500" and decodes to the text of the entry, not to a NUL byte.
  EXPECT_EQ(t.path("nul%2500name") + ":22", lines[1]);
  EXPECT_EQ(longName + ":36", lines[2]);
  fclose(failures);
  // The working directory belongs to the whole process, so later tests would otherwise run inside
  // this test's tree.
  chdir("/");
}
