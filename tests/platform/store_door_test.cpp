// The store's door takes away only what is this user's: a removal or a
// rename over another account's entry is refused like any other use of it,
// naming it, and leaves it as it stood. What the door keeps open for a
// process (folders, a job's journal) follows a name removed since.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "kit.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/store_door.h"

namespace {

const uid_t kNobody = 65534;

bool makeSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  const bool made = bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return made;
}

// "inode kind owner" of what stands at `path`, or "missing".
std::string entryAt(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_uid);
}

}  // namespace

// Another account's file, pipe, socket or folder at a name of the store:
// removing it, renaming it, or renaming a file of ours over it is refused
// (-EPERM), the log names the entry, its kind and owner, and every entry
// stays as it was. A file of ours with a second name does not become a
// name of the store by a rename (-EMLINK).
TEST(StoreDoor, RemovalOrRenameOfAnotherAccountsEntryIsRefusedNamingIt) {
  qxtest::TempRoot root;
  const struct {
    const char* kind;
    std::function<bool(const std::string&)> make;
  } kinds[] = {
      {"a file", [](const std::string& p) { return close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)) == 0; }},
      {"a named pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }},
      {"a socket", makeSocket},
      {"a folder", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }},
  };
  ASSERT_EQ(0, qx::makeDirs(root.file("jobs/1")));
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    const std::string theirs = root.file("jobs/1/theirs");
    const std::string ours = root.file("jobs/1/ours");
    ASSERT_TRUE(k.make(theirs));
    ASSERT_EQ(0, lchown(theirs.c_str(), kNobody, kNobody));
    qxtest::writeText(ours, "ours\n");
    const std::string before = entryAt(theirs);
    const bool folder = std::string(k.kind) == "a folder";

    EXPECT_EQ(-EPERM, qx::removeStoreName(theirs, folder));
    EXPECT_EQ(-EPERM, qx::renameInStore(ours, theirs));
    EXPECT_EQ(-EPERM, qx::renameInStore(theirs, root.file("jobs/1/moved")));
    EXPECT_EQ(before, entryAt(theirs));
    EXPECT_EQ("ours\n", qxtest::readText(ours));
    EXPECT_EQ("missing", entryAt(root.file("jobs/1/moved")));
    qx::flushLog();
    const std::string log = qxtest::readText(root.file("log/merrow.log"));
    EXPECT_NE(std::string::npos, log.find(theirs + " is " + k.kind + " owned by " + qxtest::account(kNobody))) << log;

    // Ours go as asked.
    EXPECT_EQ(0, qx::renameInStore(ours, root.file("jobs/1/moved")));
    EXPECT_EQ(0, qx::removeStoreName(root.file("jobs/1/moved")));
    EXPECT_EQ("missing", entryAt(root.file("jobs/1/moved")));
    ASSERT_EQ(0, folder ? rmdir(theirs.c_str()) : unlink(theirs.c_str()));
  }
  const std::string ours = root.file("jobs/1/ours");
  qxtest::writeText(ours, "ours\n");
  ASSERT_EQ(0, link(ours.c_str(), root.file("second").c_str()));
  EXPECT_EQ(-EMLINK, qx::renameInStore(ours, root.file("jobs/1/named")));
  EXPECT_EQ("missing", entryAt(root.file("jobs/1/named")));
  EXPECT_EQ(0, qx::removeStoreName(ours)) << "a name of ours goes, whatever other names its file has";
}

// The journal is written through a descriptor the door keeps, and files
// beneath folders through the folders it keeps: a journal removed, or its
// whole folder removed, between two lines, gets the next line in a file
// made anew at its name, not in the file no name leads to any more; so
// does a file beneath a tree of kept folders removed whole.
TEST(StoreDoor, KeptJournalAndFoldersFollowANameRemovedSince) {
  qxtest::TempRoot root;
  const std::string journal = qx::jobDirectory(7) + "/journal";
  for (const bool wholeFolder : {false, true}) {
    SCOPED_TRACE(wholeFolder ? "its folder removed" : "the journal removed");
    ASSERT_EQ(0, qx::journal(7, "first", {}));
    ASSERT_EQ(0, qx::journal(7, "second", {}));
    EXPECT_EQ(2u, qxtest::lines(qxtest::readText(journal)).size());
    if (wholeFolder)
      qxtest::removeTree(qx::jobDirectory(7));
    else
      ASSERT_EQ(0, unlink(journal.c_str()));
    ASSERT_EQ(0, qx::journal(7, "third", {}));
    const std::vector<std::string> lines = qxtest::lines(qxtest::readText(journal));
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("\tthird")) << lines[0];
    ASSERT_EQ(0, unlink(journal.c_str()));
  }
  // Folders kept at each depth, all removed at once.
  const std::string deep = root.file("a/b/c/records");
  ASSERT_EQ(0, qx::appendLine(deep, "first"));
  ASSERT_EQ(0, qx::appendLine(root.file("a/b/beside"), "first"));
  qxtest::removeTree(root.file("a"));
  EXPECT_EQ(0, qx::appendLine(deep, "second"));
  EXPECT_EQ("second\n", qxtest::readText(deep));
}
