#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "DeleteListLine.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "archive_setup.h"
#include "kit.h"
#include "plfsBackupArgs.h"

using qxtest::TempDir;
using qxtest::TempRoot;

namespace {

// A regular file's state as a worker lists it.
BackedUpItem sampleFileState() {
  BackedUpItem state;
  state.kind = S_IFREG;
  state.inode = 7;
  state.size = 3;
  state.mtime = {1700000000, 5};
  state.ctime = {1700000001, 6};
  return state;
}

}  // namespace

TEST(DeleteListLine, EveryPathSurvivesTheTripThroughTheList) {
  struct Case {
    std::string path;
    bool folder;
  } cases[] = {
      {"/data/plain.txt", false},
      {"/data/100%.txt", false},
      {"/data/%41 literally", false},
      {"/data/ends in blanks  ", false},
      {"/data/ends in tab\t", false},
      {"/data/line\nfeed", false},
      {"/data/carriage\rreturn", false},
      {" /data/leading blank", false},
      {"/data/folder", true},
      {"/data/folder with blank ", true},
      {"/data/odd/", false},  // a trailing '/' that is part of the name, not a folder mark
      {"/", true},
  };
  for (const Case& c : cases) {
    const std::string line = encodeDeleteListLine(c.path, c.folder);
    EXPECT_EQ(std::string::npos, line.find('\n')) << line;
    std::string path;
    bool folder = false;
    ASSERT_TRUE(decodeDeleteListLine(line + "\n", path, folder)) << line;
    EXPECT_EQ(c.path, path) << line;
    EXPECT_EQ(c.folder, folder) << line;
  }
}

TEST(DeleteListLine, ReaderDecodesEscapesAndSkipsBlankOrBrokenLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* path;
    bool folder;
  } cases[] = {
      {"%2Fdata%2Ffile", true, "/data/file", false},
      {"/data/dir/ \t\r\n", true, "/data/dir", true},
      {"/data/%4", true, "/data/%4", false},
      {"/data/%G1", true, "/data/%G1", false},
      {"   ", false, "", false},
      {"", false, "", false},
      {"/data/%00cut", false, "", false},
  };
  for (const Case& c : cases) {
    std::string path = "stale";
    bool folder = true;
    EXPECT_EQ(c.ok, decodeDeleteListLine(c.line, path, folder)) << c.line;
    EXPECT_EQ(c.path, path) << c.line;
    EXPECT_EQ(c.folder, folder) << c.line;
  }
}

// A file's line carries what it was when backed up, for the deletion to
// check; lines without it (older lists) or with a broken one still name
// their item, whose state is then unknown.
TEST(DeleteListLine, BackedUpStateSurvivesTheTripAndOtherLinesReadWithoutIt) {
  BackedUpItem state;
  state.kind = S_IFREG;
  state.inode = 18446744073709551615ull;
  state.size = 45;
  state.mtime = {1700000000, 5};
  state.ctime = {-3, 999999999};
  for (mode_t kind : {S_IFREG, S_IFLNK, S_IFIFO, S_IFSOCK, S_IFCHR, S_IFBLK}) {
    state.kind = kind;
    const std::string line = encodeDeleteListLine("/data/ends in tab\t", state);
    DeleteListEntry entry;
    ASSERT_TRUE(decodeDeleteListLine(line + "\n", entry)) << line;
    EXPECT_EQ("/data/ends in tab\t", entry.path);
    EXPECT_FALSE(entry.folder);
    ASSERT_TRUE(entry.hasState) << line;
    EXPECT_EQ(kind, entry.state.kind);
    EXPECT_EQ(state.inode, entry.state.inode);
    EXPECT_EQ(state.size, entry.state.size);
    EXPECT_EQ(state.mtime.tv_sec, entry.state.mtime.tv_sec);
    EXPECT_EQ(state.mtime.tv_nsec, entry.state.mtime.tv_nsec);
    EXPECT_EQ(state.ctime.tv_sec, entry.state.ctime.tv_sec);
    EXPECT_EQ(state.ctime.tv_nsec, entry.state.ctime.tv_nsec);
  }
  // An item never stat'ed has no kind: its line is the path alone.
  state.kind = 0;
  EXPECT_EQ("/data/x", encodeDeleteListLine("/data/x", state));

  struct Case {
    const char* line;
    const char* path;
    bool folder;
  } others[] = {
      {"/data/x", "/data/x", false},
      {"/data/x\tf 1 2 3.000000000", "/data/x", false},
      {"/data/x\tf 1 2 3.000000000 4.000000000 5", "/data/x", false},
      {"/data/x\tq 1 2 3.000000000 4.000000000", "/data/x", false},
      {"/data/x\tf 1 -2 3.000000000 4.000000000", "/data/x", false},
      {"/data/x\tf 1 2 3.5 4.000000000", "/data/x", false},
      {"/data/x\tf 1x 2 3.000000000 4.000000000", "/data/x", false},
      {"/data/x\tf 99999999999999999999 2 3.000000000 4.000000000", "/data/x", false},
      {"/data/dir/\tf 1 2 3.000000000 4.000000000", "/data/dir", true},
  };
  for (const Case& c : others) {
    DeleteListEntry entry;
    ASSERT_TRUE(decodeDeleteListLine(c.line, entry)) << c.line;
    EXPECT_EQ(c.path, entry.path) << c.line;
    EXPECT_EQ(c.folder, entry.folder) << c.line;
    EXPECT_FALSE(entry.hasState) << c.line;
    EXPECT_FALSE(entry.hasHolder) << c.line;
  }
  DeleteListEntry entry;
  EXPECT_FALSE(decodeDeleteListLine("\tf 1 2 3.000000000 4.000000000", entry));
}

// The folder that held an item goes with a file's state, or alone with a
// folder, and with it those whose walk the backup reached it on (users,
// members of a group, any user); a line with a broken one names its item
// without state or folder, one without it (written before it was listed)
// names its item with its state alone.
TEST(DeleteListLine, FolderThatHeldTheItemSurvivesTheTrip) {
  using useraccess::Principal;
  const BackedUpItem state = sampleFileState();
  ItemFolder holder;
  holder.device = 18446744073709551615ull;
  holder.inode = 42;
  ItemFolder walked = holder;
  walked.walkers = {Principal::user(4294967294)};
  ItemFolder several = holder;
  several.walkers = {Principal::user(5), Principal::groupMember(7), Principal::anyone()};
  const useraccess::Principals none;
  const std::string fileState = "/data/f\tf 7 3 1700000000.000000005 1700000001.000000006 ";
  const struct {
    std::string line;
    bool folder;
    bool hasState;
    bool hasHolder;
    useraccess::Principals walkers;
  } cases[] = {
      {encodeDeleteListLine("/data/f", state, &holder), false, true, true, none},
      {encodeDeleteListLine("/data/f", state), false, true, false, none},
      {encodeDeleteListLine("/data/d", holder), true, false, true, none},
      {encodeDeleteListLine("/data/d", true), true, false, false, none},
      {encodeDeleteListLine("/data/f", state, &walked), false, true, true, walked.walkers},
      {encodeDeleteListLine("/data/d", walked), true, false, true, walked.walkers},
      {encodeDeleteListLine("/data/f", state, &several), false, true, true, several.walkers},
      {encodeDeleteListLine("/data/d", several), true, false, true, several.walkers},
      {fileState + "1 2 user 0", false, true, true, {Principal::user(0)}},
      {fileState + "1 2 anyone group 7 user 5 group 7", false, true, true, several.walkers},
      {fileState + "1 x", false, false, false, none},
      {fileState + "1 2 3", false, false, false, none},
      {fileState + "1 2 user", false, false, false, none},
      {fileState + "1 2 owner 5", false, false, false, none},
      {fileState + "1 2 user -5", false, false, false, none},
      {fileState + "1 2 user 05", false, false, false, none},
      {fileState + "1 2 user 4294967295", false, false, false, none},
      {fileState + "1 2 user 4294967296", false, false, false, none},
      {fileState + "1 2 user 5 6", false, false, false, none},
      {fileState + "1 2 group", false, false, false, none},
      {fileState + "1 2 group x", false, false, false, none},
      {fileState + "1 2 anyone 5", false, false, false, none},
      {"/data/f\t1 2", false, false, false, none},
      {"/data/d/\t1", true, false, false, none},
      {"/data/d/\t1 -2", true, false, false, none},
      {"/data/d/\t1 2 user x", true, false, false, none},
      {"/data/d/\tf 7 3 1700000000.000000005 1700000001.000000006 1 2", true, false, false, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    DeleteListEntry entry;
    ASSERT_TRUE(decodeDeleteListLine(c.line + "\n", entry));
    EXPECT_EQ(c.folder ? "/data/d" : "/data/f", entry.path);
    EXPECT_EQ(c.folder, entry.folder);
    EXPECT_EQ(c.hasState, entry.hasState);
    if (c.hasState) {
      EXPECT_EQ(1700000001, entry.state.ctime.tv_sec);
    }
    ASSERT_EQ(c.hasHolder, entry.hasHolder);
    if (c.hasHolder) {
      const bool sample = entry.holder.device == 1 && entry.holder.inode == 2;
      EXPECT_TRUE(sample || (entry.holder.device == holder.device && entry.holder.inode == holder.inode));
      EXPECT_EQ(c.walkers, entry.holder.walkers);
    }
  }
}

// A recent item's line says so at its end, after the folder that held it
// when there is one; the word anywhere else, or another word there, leaves
// the line without a state.
TEST(DeleteListLine, RecentItemSurvivesTheTrip) {
  const BackedUpItem state = sampleFileState();
  ItemFolder holder;
  holder.device = 9;
  holder.inode = 42;
  ItemFolder walked = holder;
  walked.walkers = {useraccess::Principal::user(65534)};
  BackedUpItem recent = state;
  recent.recent = true;
  const struct {
    std::string line;
    bool hasState;
    bool recent;
    bool hasHolder;
    useraccess::Principals walkers = {};
  } cases[] = {
      {encodeDeleteListLine("/data/f", recent, &holder), true, true, true},
      {encodeDeleteListLine("/data/f", recent, &walked), true, true, true, walked.walkers},
      {encodeDeleteListLine("/data/f", recent), true, true, false},
      {encodeDeleteListLine("/data/f", state, &holder), true, false, true},
      {"/data/f\tf 7 3 1700000000.000000005 1700000001.000000006 recent 9", false, false, false},
      {"/data/f\tf 7 3 1700000000.000000005 1700000001.000000006 9 42 recently", false, false, false},
      {"/data/f\tf 7 3 1700000000.000000005 1700000001.000000006 9 42 recent recent", false, false, false},
      {"/data/f\tf 7 3 1700000000.000000005 1700000001.000000006 9 42 recent user 5", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    DeleteListEntry entry;
    ASSERT_TRUE(decodeDeleteListLine(c.line + "\n", entry));
    EXPECT_EQ("/data/f", entry.path);
    EXPECT_EQ(c.hasState, entry.hasState);
    EXPECT_EQ(c.recent, entry.state.recent);
    EXPECT_EQ(c.hasHolder, entry.hasHolder);
    EXPECT_EQ(c.walkers, entry.holder.walkers);
    if (c.hasState) {
      EXPECT_EQ(6, entry.state.ctime.tv_nsec);
    }
  }
}

// An item is still what was backed up only when its kind, inode, size and
// both times to the nanosecond are unchanged; a recent item never is.
TEST(DeleteListLine, BackedUpStateMatchesOnlyTheUnchangedItem) {
  TempDir dir;
  qxtest::writeText(dir.file("f"), "data");
  struct stat backedUp;
  ASSERT_EQ(0, lstat(dir.file("f").c_str(), &backedUp));
  const BackedUpItem state = BackedUpItem::of(backedUp);
  EXPECT_TRUE(state.matches(backedUp));
  void (*changes[])(struct stat&) = {
      [](struct stat& st) { st.st_mode = (st.st_mode & ~S_IFMT) | S_IFLNK; },
      [](struct stat& st) { ++st.st_ino; },
      [](struct stat& st) { ++st.st_size; },
      [](struct stat& st) { ++st.st_mtim.tv_sec; },
      [](struct stat& st) { st.st_mtim.tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000; },
      [](struct stat& st) { ++st.st_ctim.tv_sec; },
      [](struct stat& st) { st.st_ctim.tv_nsec = (st.st_ctim.tv_nsec + 1) % 1000000000; },
  };
  for (size_t i = 0; i < sizeof changes / sizeof changes[0]; ++i) {
    struct stat now = backedUp;
    changes[i](now);
    EXPECT_FALSE(state.matches(now)) << "change " << i;
  }
  BackedUpItem recent = state;
  recent.recent = true;
  EXPECT_FALSE(recent.matches(backedUp));
}

TEST(DeleteList, ListIsNamedForTheJobAndProcessAndTruncated) {
  TempRoot root;
  TempDir dir;
  plfsBackupArgs args;
  std::memset(&args, 0, sizeof(args));
  args.jobId = (int64_t{3} << 32) | 5;
  const std::string name = dir.file("DeleteTheseFiles_5_" + std::to_string(getpid()) + ".qxf");
  {
    FILE* old = fopen(name.c_str(), "w");
    ASSERT_NE(nullptr, old);
    fputs("/old/line\n", old);
    fclose(old);
  }
  MerrowFile file;
  file.SetBkpArgsPtr(&args);
  ASSERT_FALSE(file.OpenFilesToDeleteAfterBackupFile(dir.path()).IsError());
  EXPECT_EQ(0, file.AddToFilesToDeleteAfterBackup("/data/a%b", false));
  EXPECT_EQ(0, file.AddToFilesToDeleteAfterBackup("/data/sub dir ", true));
  file.CloseFilesToDeleteAfterBackupFile();
  EXPECT_EQ(-1, file.AddToFilesToDeleteAfterBackup("/data/late", false));

  std::vector<std::string> lines = qxtest::lines(qxtest::readText(name));
  ASSERT_EQ(2u, lines.size());
  std::string path;
  bool folder = false;
  ASSERT_TRUE(decodeDeleteListLine(lines[0], path, folder));
  EXPECT_EQ("/data/a%b", path);
  ASSERT_TRUE(decodeDeleteListLine(lines[1], path, folder));
  EXPECT_EQ("/data/sub dir ", path);
  EXPECT_TRUE(folder);
}

// A worker lists with each item the folder that holds it, reached by the
// item's path as the backup reached it (through a symbolic link too), when
// that folder still holds the very item the backup opened; a folder reached
// through another user's link goes with that user.
TEST(DeleteList, ItemsAreListedWithTheFolderThatHoldsThem) {
  const uid_t user = 65534;
  TempRoot root;
  TempDir dir;
  // Open to all: the user could reach "real".
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.file("real").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.file("real/sub").c_str(), 0755));
  ASSERT_EQ(0, chown(dir.file("real").c_str(), user, user));
  ASSERT_EQ(0, symlink("real", dir.file("link").c_str()));
  ASSERT_EQ(0, symlink("real", dir.file("user-link").c_str()));
  ASSERT_EQ(0, lchown(dir.file("user-link").c_str(), user, user));
  qxtest::writeText(dir.file("real/file"), "data");
  qxtest::writeText(dir.file("real/other"), "data");
  struct stat real;
  ASSERT_EQ(0, stat(dir.file("real").c_str(), &real));
  plfsBackupArgs args;
  std::memset(&args, 0, sizeof(args));
  args.jobId = 9;
  MerrowFile file;
  file.SetBkpArgsPtr(&args);
  ASSERT_FALSE(file.OpenFilesToDeleteAfterBackupFile(dir.path()).IsError());
  const struct {
    const char* path;    // listed
    const char* opened;  // what the backup opened
    bool folder;
    bool held;
    useraccess::Principals walkers;  // whose walk reached the folder
  } cases[] = {
      {"link/file", "real/file", false, true, {}},
      {"link/sub", "real/sub", true, true, {}},
      {"link/file", "real/other", false, false, {}},  // no longer the item opened
      {"user-link/file", "real/file", false, true, {useraccess::Principal::user(user)}},
      {"user-link/sub", "real/sub", true, true, {useraccess::Principal::user(user)}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, lstat(dir.file(c.opened).c_str(), &file._statResults));
    EXPECT_EQ(0, file.AddToFilesToDeleteAfterBackup(dir.file(c.path), c.folder));
  }
  file.CloseFilesToDeleteAfterBackupFile();
  const std::vector<std::string> lines =
      qxtest::lines(qxtest::readText(dir.file("DeleteTheseFiles_9_" + std::to_string(getpid()) + ".qxf")));
  ASSERT_EQ(5u, lines.size());
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(lines[i]);
    DeleteListEntry entry;
    ASSERT_TRUE(decodeDeleteListLine(lines[i], entry));
    EXPECT_EQ(dir.file(cases[i].path), entry.path);
    EXPECT_EQ(!cases[i].folder, entry.hasState);
    ASSERT_EQ(cases[i].held, entry.hasHolder);
    if (cases[i].held) {
      EXPECT_TRUE(entry.holder.matches(real));
      EXPECT_EQ(cases[i].walkers, entry.holder.walkers);
    }
  }
}

TEST(DeleteList, UnopenableListIsAnErrorNamingThePath) {
  TempRoot root;
  MerrowFile file;
  CWuError error = file.OpenFilesToDeleteAfterBackupFile("/nonexistent/dir");
  ASSERT_TRUE(error.IsError());
  EXPECT_NE(std::string::npos, error.AsString().find("open(/nonexistent/dir/DeleteTheseFiles_0_")) << error.AsString();
}

// A deleted item's header-only record backs nothing up: an item made again
// under its name must not be listed for deletion, while an item backed up
// from the disk is.
TEST(DeleteList, HeaderOnlyRecordsListNothing) {
  TempRoot root;
  TempDir dir;
  QXArchive archive(nullptr, true, nullptr);
  qxtest::openArchiveFile(archive, 7);
  plfsBackupArgs args;
  std::memset(&args, 0, sizeof(args));
  args.jobId = 7;
  MerrowFile file(&archive, nullptr);
  file.SetBkpArgsPtr(&args);
  file.mPrivate->mObjectStoreMigration = true;
  ASSERT_FALSE(file.OpenFilesToDeleteAfterBackupFile(dir.path()).IsError());
  file.mActualPath = "/data/remade";
  ASSERT_EQ(0, file.SendDeletedItemHeader("/data/remade", 1));
  file.mActualPath = "/data/backed-up";
  ASSERT_EQ(0, file.SendEndOfFileMessage(1));
  file.CloseFilesToDeleteAfterBackupFile();
  EXPECT_EQ("/data/backed-up\n",
            qxtest::readText(dir.file("DeleteTheseFiles_7_" + std::to_string(getpid()) + ".qxf")));
}
