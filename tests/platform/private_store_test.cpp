// What the platform makes under its root is its owner's alone whatever the
// umask (folders 0700, files 0600), a file found there that is open to
// others or has a second name is refused where it is opened for writing,
// never changed, and what it makes elsewhere keeps the modes its callers ask
// for.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/archive_writer_lock.h"
#include "qx/files.h"
#include "qx/hardlinks.h"
#include "qx/jobmgr.h"
#include "qx/platform.h"
#include "qx/process.h"
#include "qx/scan.h"

namespace {

std::string modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? qxtest::octal(st.st_mode) : "missing";
}

bool closedStream(FILE* file) { return file != nullptr && fclose(file) == 0; }

// "path mode" of every entry under `base` but `base` itself.
std::vector<std::string> modesUnder(const std::string& base) {
  std::vector<std::string> modes;
  for (const std::string& path : qx::treeEntries(base))
    if (path != base) modes.push_back(path.substr(base.size() + 1) + " " + modeOf(path));
  return modes;
}

}  // namespace

// Each way the platform makes a file or a folder chain, in a folder under
// the root and in one beside it, under a umask that takes nothing away.
TEST(PrivateStore, WhatThePlatformMakesUnderItsRootIsPrivateWhateverTheUmask) {
  qxtest::TempRoot root;
  qxtest::TempDir beside;
  const qxtest::UmaskSetting none(0);
  const struct {
    const char* name;
    std::function<bool(const std::string& base)> make;
    std::vector<std::string> besideModes;  // what it makes beside the root
  } cases[] = {
      {"makeDirs", [](const std::string& b) { return qx::makeDirs(b + "/chain/made") == 0; },
       {"chain 0755", "chain/made 0755"}},
      {"CreateFoldersIteratively",
       [](const std::string& b) { return !FXFile::CreateFoldersIteratively(b + "/chain/made").IsError(); },
       {"chain 0755", "chain/made 0755"}},
      {"CWuDirectory::Create",
       [](const std::string& b) { return !CWuDirectory::Create(b + "/made", false).IsError(); }, {"made 0755"}},
      {"appendLine", [](const std::string& b) { return qx::appendLine(b + "/chain/made", "line") == 0; },
       {"chain 0755", "chain/made 0644"}},
      {"fopen_utf", [](const std::string& b) { return closedStream(fopen_utf((b + "/made").c_str(), "w")); },
       {"made 0666"}},
      {"CWuFile::Open by mode",
       [](const std::string& b) {
         CWuFile file;
         return !file.Open(b + "/made", "a").IsError();
       },
       {"made 0666"}},
      {"CWuFile::Open by flags",
       [](const std::string& b) {
         CWuFile file;
         return !file.Open(b + "/made", O_WRONLY | O_CREAT, 0640).IsError();
       },
       {"made 0640"}},
      {"openOwnFile",
       [](const std::string& b) {
         const int fd = openOwnFile((b + "/made").c_str(), O_APPEND, 0644);
         return fd >= 0 && close(fd) == 0;
       },
       {"made 0644"}},
      {"HardLinksTable", [](const std::string& b) { return HardLinksTable().setDirectory(b, false, "made") == 0; },
       {"made.dat 0644"}},
      {"ArchiveWriterLock", [](const std::string& b) { return qx::ArchiveWriterLock().take(b + "/made") == 0; },
       {"made 0644"}},
      {"ResultFile",
       [](const std::string& b) { return closedStream(ResultFile(b + "/chain/made", true).openForWrite(false)); },
       {"chain 0755", "chain/made 0644"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string under = root.file("case" + std::to_string(++n));
    const std::string away = beside.file("case" + std::to_string(n));
    ASSERT_EQ(0, mkdir(under.c_str(), 0700));
    ASSERT_EQ(0, mkdir(away.c_str(), 0755));
    ASSERT_TRUE(c.make(under));
    ASSERT_TRUE(c.make(away));
    std::vector<std::string> privateModes;
    for (const std::string& made : c.besideModes) {
      const std::string name = made.substr(0, made.find(' '));
      struct stat st;
      ASSERT_EQ(0, lstat((away + "/" + name).c_str(), &st));
      privateModes.push_back(name + (S_ISDIR(st.st_mode) ? " 0700" : " 0600"));
    }
    EXPECT_EQ(privateModes, modesUnder(under));
    EXPECT_EQ(c.besideModes, modesUnder(away));
  }
  // Those whose place the platform chooses.
  std::string raw;
  ASSERT_EQ(0, StoreResults(2, 7).openRaw(1, raw));
  EXPECT_EQ("0600", modeOf(raw));
  EXPECT_EQ("0700", modeOf(raw.substr(0, raw.rfind('/'))));
  QxNamedMutex mutex("private store");
  ASSERT_TRUE(mutex.lock());
  EXPECT_EQ("0600", modeOf(root.file("locks/private store")));
  EXPECT_EQ("0700", modeOf(root.file("locks")));
}

// A file under the root that an older version (or a hand under a loose
// umask) left open to others is judged, never repaired: a file of the
// root's user with one name is written and keeps its mode, under the root
// (a private root keeps others out) as beside it; a second name there of a
// file outside the store that everyone may write is refused by each way the
// platform opens a file for writing, and the file outside is not changed.
TEST(PrivateStore, FileMadeBeforeKeepsItsModeWhenThePlatformWritesIt) {
  qxtest::TempRoot root;
  qxtest::TempDir beside;
  const struct {
    const char* name;
    std::function<bool(const std::string& path)> open;
  } cases[] = {
      {"appendLine", [](const std::string& p) { return qx::appendLine(p, "line") == 0; }},
      {"fopen_utf", [](const std::string& p) { return closedStream(fopen_utf(p.c_str(), "a")); }},
      {"CWuFile::Open",
       [](const std::string& p) {
         CWuFile file;
         return !file.Open(p, "r+").IsError();
       }},
      {"openOwnFile",
       [](const std::string& p) {
         const int fd = openOwnFile(p.c_str(), O_APPEND, 0600);
         return fd >= 0 && close(fd) == 0;
       }},
      {"ResultFile", [](const std::string& p) { return closedStream(ResultFile(p, false).openForWrite(false)); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "old" + std::to_string(++n);
    for (const std::string& path : {root.file(name), beside.file(name)}) {
      qxtest::writeText(path, "made before\n");
      ASSERT_EQ(0, chmod(path.c_str(), 0764));
    }
    EXPECT_TRUE(c.open(root.file(name)));
    EXPECT_TRUE(c.open(beside.file(name)));
    EXPECT_EQ("0764", modeOf(root.file(name)));
    EXPECT_EQ("0764", modeOf(beside.file(name)));
    // A second name in the store of a file of root's outside it.
    const std::string outside = beside.file("outside" + std::to_string(n)), linked = root.file("linked" + std::to_string(n));
    qxtest::writeText(outside, "outside\n");
    ASSERT_EQ(0, chmod(outside.c_str(), 0666));
    ASSERT_EQ(0, link(outside.c_str(), linked.c_str()));
    EXPECT_FALSE(c.open(linked));
    EXPECT_EQ("0666", modeOf(outside));
    EXPECT_EQ("outside\n", qxtest::readText(outside));
  }
}

// A file of the store is never written through a link at its name, by any
// of the ways the platform appends or locks there: a link of root's own to a
// file elsewhere is refused and that file left as it was, where a name
// outside the store still leads through its link.
TEST(PrivateStore, StoreFilesAreNeverWrittenThroughALink) {
  qxtest::TempRoot root;
  qxtest::TempDir beside;
  const std::string victim = beside.file("victim");
  const struct {
    const char* name;
    const char* at;  // under the root
    std::function<int(const std::string& path)> write;
  } cases[] = {
      {"appendLine", "jobs/1/journal", [](const std::string& p) { return qx::appendLine(p, "line"); }},
      {"openForAppend", "log/merrow.log",
       [](const std::string& p) {
         const int fd = qx::openForAppend(p);
         if (fd >= 0) close(fd);
         return fd < 0 ? fd : 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::writeText(victim, "root's\n");
    const std::string path = root.file(c.at);
    ASSERT_EQ(0, qx::makeDirs(path.substr(0, path.rfind('/'))));
    unlink(path.c_str());  // the log, written by the refusal of the case before
    ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
    EXPECT_EQ(-ELOOP, c.write(path));
    EXPECT_EQ("root's\n", qxtest::readText(victim));
    ASSERT_EQ(0, unlink(path.c_str()));
    const std::string outside = beside.file(std::string("link ") + c.name);
    ASSERT_EQ(0, symlink(victim.c_str(), outside.c_str()));
    EXPECT_EQ(0, c.write(outside)) << "a link outside the store is followed as before";
  }
}

// A file of another account in the store is that account's to change: each
// way the platform appends or locks there refuses it, as it is used, and
// leaves it as it was; a name that climbs out of the root through ".." is
// not the store's by its spelling.
TEST(PrivateStore, EntryOfAnotherAccountIsRefusedWhereItIsUsed) {
  qxtest::TempRoot root;
  const struct {
    const char* name;
    std::function<int(const std::string& path)> open;
  } cases[] = {
      {"appendLine", [](const std::string& p) { return qx::appendLine(p, "line"); }},
      {"openForAppend",
       [](const std::string& p) {
         const int fd = qx::openForAppend(p);
         if (fd >= 0) close(fd);
         return fd < 0 ? fd : 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root.file(std::string("theirs-") + c.name);
    qxtest::writeText(path, "theirs\n");
    ASSERT_EQ(0, chmod(path.c_str(), 0666));
    ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    EXPECT_NE(0, c.open(path));
    EXPECT_EQ("theirs\n", qxtest::readText(path));
    EXPECT_EQ("0666", modeOf(path));
  }
  const std::string name = root.path().substr(root.path().rfind('/') + 1);
  EXPECT_TRUE(qx::underPlatformRoot(root.path() + "/a/..b/c"));
  EXPECT_FALSE(qx::underPlatformRoot(root.path() + "/../" + name + "-jr"));
  EXPECT_FALSE(qx::underPlatformRoot(root.path() + "/a/.."));
}
