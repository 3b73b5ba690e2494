/*
 * Runs the item opener over small trees of real files and checks what it hands back, records and
 * counts for each line of a collect file. A test builds an ItemOpeningRoot, shapes the tree with
 * modes, locks, knobs or settings files, makes a file object with makeFile, sets its flags, and
 * passes the collect lines to openAll. The returned items carry a result: 0 for an item handed
 * back, 1 for the end of the collect file, 2 for a failed phase. The argument of makeFile says
 * whether item errors are tolerated, which decides between recording a failure and going on, or
 * ending the phase. Recorded failures are then read back from the failures file as path and errno,
 * and from the results file as path and text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "CFileReader.h"
#include "ErrorController.h"
#include "KXFileHeader.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "archive_reader.h"
#include "guids.h"
#include "item_opening_fixture.h"
#include "lock_fault.h"
#include "mappers/ContentManagerHelper.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/strings.h"

using qxtest::ItemOpeningRoot;
using qxtest::OpenedItem;

namespace {

// Opened with "w+" so that the same stream can be written during openAll and read back by
// failuresLines afterwards, which is why the tests close it only after their checks. It starts
// empty, and the caller owns the stream.
FILE* failuresFile(const ItemOpeningRoot& fixture) { return fopen(fixture.path("failures").c_str(), "w+"); }

}  // namespace

// One collect file mixes readable, skipped, failing and deleted entries, with a good file at the
// end. That last file proves that nothing before it stopped the run.
TEST(ItemOpening, TreeGivesOpenedSkippedAndFailedItemsWhenErrorsAreTolerated) {
  ItemOpeningRoot t;
  t.file("file");
  mkdir(t.path("dir").c_str(), 0755);
  symlink("file", t.path("link").c_str());
  mkfifo(t.path("fifo").c_str(), 0644);
  qxtest::makeSocket(t.path("sock"));
  t.file("secret");
  t.file("locked");
  // On Linux the set-group-ID bit without group execute marks a file for mandatory locking. The
  // mode alone does not make the item fail here; the lock held below is needed too.
  chmod(t.path("locked").c_str(), 02644);
  t.file("after");
  // The refusal comes from the knob and not from the file's mode, so the item exists and can be
  // examined, and only opening it fails.
  t.root.setKnobs("open_utf.denied = " + t.path("secret") + "\n");
  qxtest::LockHolder lock(t.path("locked"));

  auto file = t.makeFile(true);
  // With the filter off a missing path is recorded and counted. With it on, "gone" would leave no
  // trace and the counts and lists below would be short.
  ErrorController::setIgnoreENOENT(false);
  FILE* failures = failuresFile(t);
  const std::vector<OpenedItem> items = t.openAll(*file,
                                                  {
                                                      t.path("file"),
                                                      t.path("dir") + "/",
                                                      t.path("link"),
                                                      t.path("fifo"),
                                                      t.path("sock"),
                                                      t.path("gone"),
                                                      t.path("gonedir") + "/",
                                                      t.path("secret"),
                                                      t.path("locked"),
                                                      "relative/path",
                                                      "??d" + t.path("old"),
                                                      "??d/",
                                                      "??D" + t.path("olddir") + "/",
                                                      t.path("after"),
                                                  },
                                                  failures);

  // Every readable item comes back once, regular files with an open reader;
  // the deleted root does not end the collect file.
  struct Expected {
    std::string name;
    mode_t type;
    bool open;
  };
  const std::vector<Expected> expected = {
      {t.path("file"), S_IFREG, true}, {t.path("dir"), S_IFDIR, false}, {t.path("link"), S_IFLNK, false},
      {t.path("fifo"), S_IFIFO, false}, {t.path("after"), S_IFREG, true},
  };
  // The extra item is the final call that reports the end of the collect file: five readable items
  // and one end make six. Skipped, failed and deleted entries add none.
  ASSERT_EQ(expected.size() + 1, items.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(0, items[i].result);
    EXPECT_EQ(expected[i].name, items[i].name);
    EXPECT_EQ(expected[i].type, items[i].type);
    EXPECT_EQ(expected[i].open, items[i].open);
  }
  EXPECT_EQ(1, items.back().result);
  EXPECT_FALSE(items.back().open);

  // A socket is passed over under a counter of its own. It shows up neither in the item counters
  // nor in the failures list.
  EXPECT_EQ(1u, file->mPrivate->mSkippedSockets);
  EXPECT_EQ(4u, file->mItemCounters[0]);  // gone, secret, locked, the malformed line
  // Nothing exists at this path to tell its type, so the trailing '/' of the collect line is what
  // puts it among the directories. The recorded name has no slash.
  EXPECT_EQ(1u, file->mItemCounters[1]);  // gonedir/
  // The numbers are errno values: 2 is ENOENT, 13 is EACCES and 22 is EINVAL. The refused file and
  // the locked one share 13, so only the text in the results file tells them apart.
  EXPECT_EQ((std::vector<std::string>{t.path("gone") + ":2", t.path("gonedir") + ":2", t.path("secret") + ":13",
                                      t.path("locked") + ":13", "relative/path:22"}),
            qxtest::failuresLines(failures));
  EXPECT_EQ((std::vector<std::string>{t.path("gone") + " No such file or directory",
                                      t.path("gonedir") + " No such file or directory",
                                      t.path("secret") + " Permission denied", t.path("locked") + " Mandatory lock exists",
                                      "relative/path Invalid argument"}),
            t.resultsLines());

  // The two deleted entries went out as header-only records, each followed
  // by its end of file; the deleted root sent nothing.
  const std::vector<qxtest::HeaderOnly> records = qxtest::headerOnlyRecords(t.archiveId);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(t.path("old"), records[0].name);
  EXPECT_EQ(0x8000u, records[0].mode);
  EXPECT_EQ(t.path("olddir"), records[1].name);
  EXPECT_EQ(0x4000u, records[1].mode);
  EXPECT_EQ((std::vector<int>{1, 1}), file->endsOfFile);
  // Tolerated failures leave no cause pending, unlike the untolerated ones tested further down.
  EXPECT_TRUE(t.pendingCauses().empty());
  fclose(failures);
}

// A failed item whose name holds a line feed stays one line in the results
// file, its name escaped as the failures file writes it.
TEST(ItemOpening, FailedNamesAreOneEscapedLineEachInTheResultsFile) {
  ItemOpeningRoot t;
  t.file("locked\nfile");
  chmod(t.path("locked\nfile").c_str(), 02644);
  t.file("after");
  qxtest::LockHolder lock(t.path("locked\nfile"));
  auto file = t.makeFile(true);
  ErrorController::setIgnoreENOENT(false);
  FILE* failures = failuresFile(t);
  // The collect file holds one item per line, so a raw line feed would split a name in two. The
  // names go in escaped, 0x0A as %0A, and must come out in that form as well.
  const std::vector<OpenedItem> items = t.openAll(
      *file, {encodeEscapeChars(t.path("gone\nfile")), encodeEscapeChars(t.path("locked\nfile")), t.path("after")},
      failures);
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(t.path("after"), items[0].name);
  EXPECT_EQ((std::vector<std::string>{t.path("gone%0Afile") + " No such file or directory",
                                      t.path("locked%0Afile") + " Mandatory lock exists"}),
            t.resultsLines());
  EXPECT_EQ((std::vector<std::string>{t.path("gone%0Afile") + ":2", t.path("locked%0Afile") + ":13"}),
            qxtest::failuresLines(failures));
  fclose(failures);
}

// Each kind of failure must stop the run at once with its own reason text and cause code.
TEST(ItemOpening, FirstUnreadableItemFailsThePhaseWhenErrorsAreNotTolerated) {
  struct Case {
    const char* item;  // under the tree
    const char* knob;  // refused call for the item, "" for none
    const char* reason;
    const char* cause;
  } cases[] = {
      {"gone", "", "Unable to determine file status - every file must be backed up.", "0x600002B"},
      {"secret", "open_utf.denied", "Unable to open file - every file must be backed up.", "0x600002B"},
      {"closed", "opendir_utf.denied", "Unable to open directory - every file and directory must be backed up.",
       "0x6000031"},
      {"locked", "", "File is locked - every file must be backed up.", "0x600002B"},
  };
  // A new tree and a new file object for each case keep the reason and the pending causes of one
  // failure out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    ItemOpeningRoot t;
    t.file("secret");
    t.file("locked");
    chmod(t.path("locked").c_str(), 02644);
    mkdir(t.path("closed").c_str(), 0755);
    t.file("good");
    // The "gone" and "locked" cases need no refused call: the first is never created and the
    // second fails through the lock held below.
    if (*c.knob) t.root.setKnobs(std::string(c.knob) + " = " + t.path(c.item) + "\n");
    qxtest::LockHolder lock(t.path("locked"));

    auto file = t.makeFile(false);
    const std::vector<OpenedItem> items = t.openAll(*file, {t.path(c.item), t.path("good")});
    // The readable "good" comes second in the collect file, so a single returned item shows that
    // the run ended before reaching it.
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(2, items[0].result);
    EXPECT_FALSE(items[0].open);
    EXPECT_STREQ(c.reason, file->getFailureReason());
    EXPECT_EQ(std::vector<std::string>{c.cause}, t.pendingCauses());
  }
}

// An item whose lock cannot be tested is never taken as unlocked, whether
// or not its mode allows a mandatory lock: it fails the phase, or, with
// errors tolerated, is recorded and counted as failed while the next item
// goes on (also where the error filter passes vanished items over).
TEST(ItemOpening, ItemWhoseLockCannotBeTestedFailsWhateverItsMode) {
  // The four runs pair a mode that cannot carry a mandatory lock with one that can, each with
  // errors tolerated and not.
  for (mode_t mode : {0644, 02644}) {
    for (bool tolerated : {false, true}) {
      SCOPED_TRACE(std::string(mode == 0644 ? "0644" : "2644") + (tolerated ? " tolerated" : " not tolerated"));
      ItemOpeningRoot t;
      t.file("probed");
      chmod(t.path("probed").c_str(), mode);
      t.file("good");
      // The fault makes the lock probe of this one path fail with EIO, errno 5, which is the
      // number expected in the failures file.
      qxtest::LockFault fault(t.path("probed"), EIO);
      auto file = t.makeFile(tolerated);
      ErrorController::setIgnoreENOENT(true);
      FILE* failures = failuresFile(t);
      const std::vector<OpenedItem> items = t.openAll(*file, {t.path("probed"), t.path("good")}, failures);
      if (tolerated) {
        ASSERT_EQ(2u, items.size());
        EXPECT_EQ(t.path("good"), items[0].name);
        EXPECT_EQ(1u, file->mItemCounters[0]);
        EXPECT_EQ(std::vector<std::string>{t.path("probed") + " Lock test failed"}, t.resultsLines());
        EXPECT_EQ(std::vector<std::string>{t.path("probed") + ":5"}, qxtest::failuresLines(failures));
        EXPECT_TRUE(t.pendingCauses().empty());
      } else {
        ASSERT_EQ(1u, items.size());
        EXPECT_EQ(2, items[0].result);
        EXPECT_FALSE(items[0].open);
        EXPECT_STREQ("Unable to test if file is locked - every file must be backed up.", file->getFailureReason());
        EXPECT_EQ(std::vector<std::string>{"0x600002B"}, t.pendingCauses());
      }
      // One test and one query in all four runs: the probe is not left out for mode 0644, and a
      // failed one is not repeated.
      EXPECT_EQ(1, fault.lockTests());
      EXPECT_EQ(1, fault.lockQueries());
      fclose(failures);
    }
  }
}

// The good item is opened either way; the filter decides only whether the missing one is counted
// and written down.
TEST(ItemOpening, VanishedFileIsRecordedUnlessTheErrorFilterPassesENOENTOver) {
  for (bool ignoreENOENT : {true, false}) {
    SCOPED_TRACE(ignoreENOENT);
    ItemOpeningRoot t;
    t.file("good");
    auto file = t.makeFile(true);
    ErrorController::setIgnoreENOENT(ignoreENOENT);
    FILE* failures = failuresFile(t);
    const std::vector<OpenedItem> items = t.openAll(*file, {t.path("gone"), t.path("good")}, failures);
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(t.path("good"), items[0].name);
    EXPECT_EQ(ignoreENOENT ? 0u : 1u, file->mItemCounters[0]);
    EXPECT_EQ(ignoreENOENT ? 0u : 1u, qxtest::failuresLines(failures).size());
    fclose(failures);
  }
}

// A SILO line without markers names its item by the whole path, leading
// '/' included. Without it the path would be taken from the worker's working
// directory: another file standing at that name there, or none at all,
// never the item the line names.
TEST(ItemOpening, SiloLineWithoutMarkersOpensTheItemItNames) {
  ItemOpeningRoot t;
  t.file("item", "right");
  qxtest::TempDir elsewhere;
  // Without its leading '/' the path becomes relative, so the stale copy is put under the other
  // directory at exactly that name. For an item at /t/x/item the folders t/x are made there first,
  // then t/x/item is written.
  const std::string relative = t.path("item").substr(1);
  ASSERT_EQ(0, qx::makeDirs(elsewhere.file(relative.substr(0, relative.rfind('/')))));
  qxtest::writeText(elsewhere.file(relative), "stale");
  ASSERT_EQ(0, chdir(elsewhere.path().c_str()));
  auto file = t.makeFile(false);
  file->SetSILOJobFlag(true);
  FILE* failures = failuresFile(t);
  const std::vector<OpenedItem> items = t.openAll(*file, {t.path("item") + "?/silo/V_1"}, failures);
  // The working directory is restored before the checks, because a failing ASSERT leaves the test
  // at once and would keep the process inside the temporary directory.
  ASSERT_EQ(0, chdir("/"));
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(0, items[0].result);
  EXPECT_EQ(t.path("item"), items[0].name);
  EXPECT_EQ(t.path("item"), items[0].mapped);
  EXPECT_EQ(static_cast<mode_t>(S_IFREG), items[0].type);
  EXPECT_TRUE(items[0].open);
  EXPECT_EQ(1, items[1].result);
  EXPECT_TRUE(qxtest::failuresLines(failures).empty());
  fclose(failures);
}

// The retry is recognised by its line in the log, which must be there for 1 and absent for 2.
TEST(ItemOpening, StatRetryRereadsTheParentOnlyWhenTheRegistrySaysOne) {
  for (int value : {1, 2}) {
    SCOPED_TRACE(value);
    ItemOpeningRoot t;
    t.root.write("registry.ini", "[FileSystemAgent]\nnRetryBackupOnStatFailure = " + std::to_string(value) + "\n");
    auto file = t.makeFile(true);
    ErrorController::setIgnoreENOENT(false);
    t.openAll(*file, {t.path("gone")});
    const std::string log = qxtest::readText(t.root.file("log/merrow.log"));
    EXPECT_EQ(value == 1, log.find("STAT RETRY FAILURE for [" + t.path("gone") + "]") != std::string::npos);
    // The retried item still counts as a single failure.
    EXPECT_EQ(1u, file->mItemCounters[0]);
  }
}

TEST(ItemOpening, LongNamesFitTheHeaderOrFailAsAnItem) {
  // A path longer than the header's name field: five components of 250
  // characters under the tree.
  ItemOpeningRoot t;
  std::string longPath = t.tree.path();
  // The first four components become directories and the fifth the file itself. Each component
  // adds 251 characters with its slash, 1255 in all, which exceeds the 1027 that the header can
  // hold even before the tree's own path is added.
  for (int i = 0; i < 5; ++i) {
    longPath += "/" + std::string(250, static_cast<char>('a' + i));
    if (i < 4) mkdir(longPath.c_str(), 0755);
  }
  std::ofstream(longPath) << "deep";
  t.file("next");

  // With long-path support the header holds as much of the name as fits,
  // terminated, and the item keeps its whole path.
  auto file = t.makeFile(true);
  // Stopping after one item keeps the header and the actual path, read from the file object below,
  // those of the long item.
  std::vector<OpenedItem> items = t.openAll(*file, {longPath, t.path("next")}, nullptr, "long", 1);
  ASSERT_EQ(0, items[0].result);
  EXPECT_EQ(longPath.substr(0, 1027), items[0].name);
  // Characters 0 to 1026 hold the name, so the terminator stands at index 1027.
  EXPECT_EQ('\0', file->fileHeader.h_filename[1027]);
  EXPECT_EQ(longPath, file->GetActualPath());
  EXPECT_TRUE(items[0].open);

  // Without it the item fails as an item and the next one is opened.
  file = t.makeFile(true);
  file->mSupportLongPath = false;
  FILE* failures = failuresFile(t);
  items = t.openAll(*file, {longPath, t.path("next")}, failures, "long");
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(t.path("next"), items[0].name);
  // 36 is ENAMETOOLONG on Linux. The failures file gets the whole path, not the part that would
  // fit the header.
  EXPECT_EQ(std::vector<std::string>{longPath + ":36"}, qxtest::failuresLines(failures));
  fclose(failures);
}

// With the record a missing "?f?" item is replaced by a pseudo directory; without it the item is
// an ordinary failure.
TEST(ItemOpening, MissingPseudoItemFollowsTheFailurePolicyWithoutTheJobsSubclientRecord) {
  for (bool withRecord : {true, false}) {
    SCOPED_TRACE(withRecord);
    ItemOpeningRoot t;
    t.file("collect-of-record");
    subclientFiles record;
    snprintf(record.collect, sizeof(record.collect), "%s", t.path("collect-of-record").c_str());
    struct stat collectStat;
    lstat(record.collect, &collectStat);

    auto file = t.makeFile(true);
    ErrorController::setIgnoreENOENT(false);
    if (withRecord) file->SetSubClientInfo(&record);
    FILE* failures = failuresFile(t);
    const std::vector<OpenedItem> items = t.openAll(*file, {"?f?" + t.path("gone")}, failures, "collect", 1);
    ASSERT_EQ(1u, items.size());
    if (withRecord) {
      // A pseudo directory dated by the collect file.
      EXPECT_EQ(0, items[0].result);
      EXPECT_EQ(static_cast<mode_t>(S_IFDIR), items[0].type);
      EXPECT_TRUE(file->mPrivate->mPseudoItemStat);
      // The change time of the record's collect file becomes the modification time of the pseudo
      // directory.
      EXPECT_EQ(collectStat.st_ctime, file->_statResults.st_mtime);
      EXPECT_TRUE(qxtest::failuresLines(failures).empty());
    } else {
      // The failed item is not handed back, so the first result is already the end of the collect
      // file.
      EXPECT_EQ(1, items[0].result);
      EXPECT_EQ(std::vector<std::string>{t.path("gone") + ":2"}, qxtest::failuresLines(failures));
    }
    fclose(failures);
  }
}

// A catalog job passes over "?b?" entries and a move2Tape job "?s?" entries; with both flags off
// either prefix is opened.
TEST(ItemOpening, SnapshotJobsSkipTheEntriesTheyDoNotBackUp) {
  struct Case {
    bool catalog;
    bool move2Tape;
    const char* prefix;
    bool opened;
  } cases[] = {
      {true, false, "?b?", false}, {false, true, "?s?", false}, {false, false, "?b?", true}, {false, false, "?s?", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    ItemOpeningRoot t;
    t.file("item");
    t.file("next");
    auto file = t.makeFile(true);
    file->setCatalogBackup(c.catalog);
    file->setMove2TapeBackup(c.move2Tape);
    const std::vector<OpenedItem> items = t.openAll(*file, {c.prefix + t.path("item"), t.path("next")});
    // A skipped entry leaves "next" and the end, two items; an opened one makes three. The name of
    // the first tells which happened.
    ASSERT_LE(2u, items.size());
    EXPECT_EQ(c.opened ? t.path("item") : t.path("next"), items[0].name);
  }
}

TEST(ItemOpening, HardLinkEntryOfThePhonyDirectoryNeedsNoTableAndOthersFailWithoutOne) {
  ItemOpeningRoot t;
  t.file("member");
  struct stat st;
  lstat(t.path("member").c_str(), &st);
  // The real inode, device and change time of the member go into the line, and the trailing space
  // separates these fields from the path that is appended.
  const std::string fields = "# " + std::to_string(st.st_ino) + " " + std::to_string(st.st_dev) + " " +
                             std::to_string(st.st_ctime) + " 4 ";

  auto file = t.makeFile(true);
  file->enableHardLinks();
  const std::string phony = "/__QXHardLink@-@-Files__/1_2_3";
  std::vector<OpenedItem> items = t.openAll(*file, {fields + phony}, nullptr, "phony", 1);
  ASSERT_EQ(0, items[0].result);
  EXPECT_EQ(phony, items[0].name);
  EXPECT_TRUE(file->_hardLinkColEntryForPhonyDir);
  EXPECT_FALSE(items[0].open);

  // A member is resolved through the job's hard-link table; without a table
  // the phase fails.
  items = t.openAll(*file, {fields + t.path("member")}, nullptr, "member", 1);
  // The phase fails although errors are tolerated: a missing hard-link table is not treated as the
  // failure of one item.
  EXPECT_EQ(2, items[0].result);
  EXPECT_TRUE(file->_hardLinkColEntry);
  EXPECT_FALSE(file->bHardLinkFeatureEnablePerFile);
}

TEST(ItemOpening, IndexVersionTwoItemsKeepTheirCollectPathWithoutProxyMappings) {
  // The job's content mapper translates nothing: the component GUID comes
  // from the mount point holding the collect path, which names the item.
  ItemOpeningRoot t;
  // With "/" as the only mount point listed, it is the one that holds the item, so the expected
  // GUID is that of "/".
  t.root.write("mounts", "/dev/sda1 / ext4 rw 0 0\n");
  t.file("item");
  auto file = t.makeFile(true);
  file->mContentMapper = ContentManagerHelper<ContentMapper>::getMapper();
  file->SetAppType(29);
  file->SetIndexV2Enabled(true);
  const std::vector<OpenedItem> items = t.openAll(*file, {t.path("item")}, nullptr, "collect", 1);
  ASSERT_EQ(0, items[0].result);
  EXPECT_EQ(t.path("item"), file->printName());
  EXPECT_EQ(qxtest::objectGuid("/"), file->mPrivate->mComponentGUID);
}

// With access times kept, the opener puts back only the access time of what
// it looked at: the modification time stays as the item has it, to the
// nanosecond, so a write made meanwhile cannot be hidden.
TEST(ItemOpening, KeptAccessTimesLeaveTheModificationTimeAsItIs) {
  ItemOpeningRoot t;
  t.file("file");
  ASSERT_EQ(0, mkdir(t.path("dir").c_str(), 0755));
  // The member is created before the times are set, since adding an entry to a directory changes
  // the directory's modification time.
  t.file("dir/member");
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // utimensat takes the access time first and the modification time second. The access time is the
  // older of the two, so even a file system mounted with relatime updates it on a read, and a
  // missing reset would show. The odd nanoseconds expose a modification time written back at a
  // coarser grain: microseconds would leave 123456000.
  const struct timespec times[2] = {{now.tv_sec - 1000, 0}, {now.tv_sec - 10, 123456789}};
  for (const char* name : {"file", "dir"}) ASSERT_EQ(0, utimensat(AT_FDCWD, t.path(name).c_str(), times, 0)) << name;

  auto file = t.makeFile(true);
  file->mResetATime = true;
  const std::vector<OpenedItem> items = t.openAll(*file, {t.path("file"), t.path("dir") + "/"});
  ASSERT_EQ(3u, items.size());
  EXPECT_EQ(0, items[0].result);
  EXPECT_EQ(0, items[1].result);
  // The reader is closed before the times are compared, so the check covers the file as it stands
  // once reading is over.
  file->mFileReader->closeFile();
  for (const char* name : {"file", "dir"}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(0, lstat(t.path(name).c_str(), &st));
    EXPECT_EQ(times[0].tv_sec, st.st_atim.tv_sec);
    EXPECT_EQ(times[1].tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(times[1].tv_nsec, st.st_mtim.tv_nsec);
  }
}
