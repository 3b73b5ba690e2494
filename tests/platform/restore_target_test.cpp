// The restore's target folder: a file given up leaves a name another copy
// took to that copy; a folder made on the way keeps its set-id bits; a
// name is replaced only by a whole file, in one rename, and never one the
// target made for its own use; a hard link is never made by removing a
// name; a folder others may write is worked in only as the archive gives
// it to them; every folder from "/" to the target is judged and looked at
// again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <set>
#include <string>

#include "kit.h"
#include "qx/restore_target.h"

namespace {

std::string contentsOf(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(missing)";
  char buffer[64];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

TEST(RestoreTarget, AFileGivenUpLeavesItsNameToTheCopyThatTookIt) {
  qxtest::TempDir work;
  const mode_t umask = ::umask(022);
  qx::RestoreTarget target;
  bool made = false;
  ASSERT_EQ(0, target.hold(work.file("into"), made));
  struct Case {
    const char* name;
    bool taken;  // another copy was put at the name while the file was written
    int holds;   // what holdsFile answers then
    const char* left;
  } cases[] = {
      {"d/given-up", false, 0, "(missing)"},
      {"d/taken", true, -ESTALE, "theirs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    ASSERT_EQ(0, target.createFile(c.name, 0644, fd));
    ASSERT_EQ(0, qx::RestoreTarget::writeAt(fd, 0, "mine", 4));
    if (c.taken) {
      const std::string aside = std::string(c.name) + ".aside";
      int other = -1;
      ASSERT_EQ(0, target.createFile(aside, 0644, other));
      ASSERT_EQ(0, qx::RestoreTarget::writeAt(other, 0, "theirs", 6));
      ASSERT_EQ(0, qx::RestoreTarget::finishFile(other, 6, 6, qx::RestoredAttributes()));
      ASSERT_EQ(0, qx::RestoreTarget::closeFile(other));
      ASSERT_EQ(0, target.renameEntry(aside, c.name));
    }
    EXPECT_EQ(c.holds, target.holdsFile(c.name, fd));
    EXPECT_EQ(c.holds, target.removeFile(c.name, fd));
    EXPECT_EQ(c.left, contentsOf(work.file("into/") + c.name));
  }
  ::umask(umask);
}

// Names deeper than the folders the target keeps open, and names that go
// back and forth between branches or up from deep down: each is made where
// it belongs, and a link planted on the way deep down is replaced, never
// followed.
TEST(RestoreTarget, DeepNamesAndBranchesAreMadeWhereTheyBelong) {
  qxtest::TempDir work;
  const mode_t umask = ::umask(022);
  ASSERT_EQ(0, ::mkdir(work.file("outside").c_str(), 0700));
  qx::RestoreTarget target;
  bool made = false;
  ASSERT_EQ(0, target.hold(work.file("into"), made));
  std::string deep;
  for (int i = 0; i < 24; ++i) deep += "d" + std::to_string(i) + "/";
  const std::string names[] = {deep + "x/f1", "a/f2",        deep + "y/f3", deep + "x/f4", deep.substr(0, 30) + "f5",
                               "f6",          deep + "x/f8", deep.substr(0, 9) + "f7"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // A link where the last folder of a deep name goes, planted between calls.
    const std::string folder = work.file("into/") + name.substr(0, name.rfind('/') + 1);
    if (name.compare(0, deep.size(), deep) == 0 && name[deep.size()] == 'y') {
      ASSERT_EQ(0, ::symlink(work.file("outside").c_str(), (folder.substr(0, folder.size() - 1)).c_str()));
    }
    int fd = -1;
    ASSERT_EQ(0, target.createFile(name, 0644, fd));
    ASSERT_EQ(0, qx::RestoreTarget::writeAt(fd, 0, name.data(), name.size()));
    ASSERT_EQ(0, qx::RestoreTarget::finishFile(fd, name.size(), name.size(), qx::RestoredAttributes()));
    ASSERT_EQ(0, qx::RestoreTarget::closeFile(fd));
  }
  for (const std::string& name : names) EXPECT_EQ(name, contentsOf(work.file("into/") + name)) << name;
  EXPECT_EQ("(missing)", contentsOf(work.file("outside/f3")));
  ::umask(umask);
}

// A folder made on the way to a name that came before the folder's own
// item is one the restore made: it gets its set-id bits as one made by its
// item does; a folder found there, which the restore did not make, does not,
// unless it has them already (a restore's before made it).
TEST(RestoreTarget, AFolderMadeOnTheWayGetsItsSetIdBits) {
  qxtest::TempDir work;
  const mode_t umask = ::umask(022);
  qx::RestoreTarget target;
  bool made = false;
  ASSERT_EQ(0, target.hold(work.file("into"), made));
  struct Case {
    const char* folder;
    bool made;
    mode_t found;  // the mode of the folder found there (0: made by the restore)
    mode_t left;
  } cases[] = {{"on-the-way", true, 0, 02755}, {"found", false, 0755, 0755}, {"found-with-the-bits", false, 02755, 02755}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    if (c.found != 0) {
      ASSERT_EQ(0, ::mkdir(work.file("into/").append(c.folder).c_str(), 0755));
      ASSERT_EQ(0, ::chmod(work.file("into/").append(c.folder).c_str(), c.found));
    }
    int fd = -1;
    ASSERT_EQ(0, target.createFile(std::string(c.folder) + "/f", 0644, fd));
    ASSERT_EQ(0, qx::RestoreTarget::finishFile(fd, 0, 0, qx::RestoredAttributes()));
    ASSERT_EQ(0, qx::RestoreTarget::closeFile(fd));
    qx::RestoredIdentity id;
    bool folderMade = !c.made;
    ASSERT_EQ(0, target.makeFolder(c.folder, id, folderMade));
    EXPECT_EQ(c.made, folderMade);
    qx::RestoredAttributes attributes;
    attributes.mode = 02755;
    ASSERT_EQ(0, target.finishFolder(c.folder, id, folderMade, attributes));
    struct stat st;
    ASSERT_EQ(0, ::stat(work.file("into/").append(c.folder).c_str(), &st));
    EXPECT_EQ(c.left, st.st_mode & 07777u);
  }
  ::umask(umask);
}

// Under a low open-file limit the target keeps fewer folders open: a name
// deeper than it could hold them all is still made, none given up.
TEST(RestoreTarget, DeepNamesAreMadeUnderALowOpenFileLimit) {
  qxtest::TempDir work;
  const std::string into = work.file("into");
  std::string deep;
  for (int i = 0; i < 24; ++i) deep += "d" + std::to_string(i) + "/";
  const qxtest::ChildResult child = qxtest::runInChild([&] {
    // Room for ten descriptors more than are open now, below the limit.
    rlim_t open = 0;
    for (int fd = 0; fd < 64; ++fd) open += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    limit.rlim_cur = open + 10;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 11;
    qx::RestoreTarget target;
    bool made = false;
    if (target.hold(into, made) != 0) return 12;
    int fd = -1;
    const std::string name = deep + "f";
    if (target.createFile(name, 0644, fd) != 0) return 13;
    if (qx::RestoreTarget::writeAt(fd, 0, name.data(), name.size()) != 0) return 14;
    return qx::RestoreTarget::finishFile(fd, name.size(), name.size(), qx::RestoredAttributes()) == 0 ? 0 : 15;
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(0, child.status);
  EXPECT_EQ(deep + "f", contentsOf(into + "/" + deep + "f"));
}

// The names of the folder at `path`, "." and ".." left out.
std::set<std::string> namesIn(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const struct dirent* entry = ::readdir(dir))
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
  ::closedir(dir);
  return names;
}

// A file made aside leaves what stands at its name there until it is whole,
// then replaces it in one rename; made without a name, or under a working
// name where the file system has no such files: a real file of any name
// survives, an item whose name is a working name in use gets it, and
// nothing of the target's own is left.
TEST(RestoreTarget, AFileMadeAsideReplacesItsNameOnlyWholeAndTakesNoOtherName) {
  const struct Case {
    const char* what;
    const char* knobs;
  } cases[] = {{"without a name", ""}, {"under a working name", "restoreTarget.unnamed = refuse\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qxtest::TempRoot root;
    root.setKnobs(c.knobs);
    qxtest::TempDir work;
    const mode_t umask = ::umask(022);
    qx::RestoreTarget target;
    bool made = false;
    ASSERT_EQ(0, target.hold(work.file("into"), made));
    const auto put = [&target](const std::string& name, const std::string& text) {
      int fd = -1;
      ASSERT_EQ(0, target.createFile(name, 0644, fd));
      ASSERT_EQ(0, qx::RestoreTarget::writeAt(fd, 0, text.data(), text.size()));
      ASSERT_EQ(0, qx::RestoreTarget::finishFile(fd, text.size(), text.size(), qx::RestoredAttributes()));
      ASSERT_EQ(0, qx::RestoreTarget::closeFile(fd));
    };
    put("d/real", "real");
    put("d/f", "old");
    int fd = -1;
    EXPECT_EQ(-EEXIST, target.createFile("d/f", 0644, fd));
    ASSERT_EQ(0, target.createAside("d/f", 0644, fd));
    ASSERT_EQ(0, qx::RestoreTarget::writeAt(fd, 0, "new", 3));
    EXPECT_EQ("old", contentsOf(work.file("into/d/f")));
    std::set<std::string> names = namesIn(work.file("into/d"));
    std::set<std::string> working;
    for (const std::string& name : names)
      if (name != "real" && name != "f") working.insert(name);
    EXPECT_EQ(c.knobs[0] == '\0' ? 0u : 1u, working.size());
    // An item whose name is the working name in use.
    for (const std::string& name : working) {
      int other = -1;
      EXPECT_EQ(-EEXIST, target.createFile("d/" + name, 0644, other));
      ASSERT_EQ(0, target.createAside("d/" + name, 0644, other));
      ASSERT_EQ(0, qx::RestoreTarget::writeAt(other, 0, "item", 4));
      ASSERT_EQ(0, target.placeFile("d/" + name, other));
      ASSERT_EQ(0, qx::RestoreTarget::finishFile(other, 4, 4, qx::RestoredAttributes()));
      ASSERT_EQ(0, qx::RestoreTarget::closeFile(other));
    }
    ASSERT_EQ(0, target.placeFile("d/f", fd));
    ASSERT_EQ(0, qx::RestoreTarget::finishFile(fd, 3, 3, qx::RestoredAttributes()));
    ASSERT_EQ(0, qx::RestoreTarget::closeFile(fd));
    EXPECT_EQ("new", contentsOf(work.file("into/d/f")));
    EXPECT_EQ("real", contentsOf(work.file("into/d/real")));
    for (const std::string& name : working) EXPECT_EQ("item", contentsOf(work.file("into/d/" + name)));
    names = {"real", "f"};
    names.insert(working.begin(), working.end());
    EXPECT_EQ(names, namesIn(work.file("into/d")));
    ::umask(umask);
  }
}

// Another name of a restored file is made under a new name renamed over
// the one asked: a name that holds the file already is left, another file
// there is replaced, a folder there stays; no name is ever removed first.
TEST(RestoreTarget, AHardLinkIsMadeByARenameAndANameHoldingTheFileIsLeft) {
  qxtest::TempDir work;
  const mode_t umask = ::umask(022);
  qx::RestoreTarget target;
  bool made = false;
  ASSERT_EQ(0, target.hold(work.file("into"), made));
  int fd = -1;
  ASSERT_EQ(0, target.createFile("a/file", 0644, fd));
  ASSERT_EQ(0, qx::RestoreTarget::writeAt(fd, 0, "data", 4));
  qx::RestoredIdentity id;
  ASSERT_EQ(0, qx::RestoreTarget::identityOf(fd, id));
  ASSERT_EQ(0, qx::RestoreTarget::finishFile(fd, 4, 4, qx::RestoredAttributes()));
  ASSERT_EQ(0, qx::RestoreTarget::closeFile(fd));
  ASSERT_EQ(0, target.createFile("b/other", 0644, fd));
  ASSERT_EQ(0, qx::RestoreTarget::finishFile(fd, 0, 0, qx::RestoredAttributes()));
  ASSERT_EQ(0, qx::RestoreTarget::closeFile(fd));
  qx::RestoredIdentity folder;
  ASSERT_EQ(0, target.makeFolder("b/folder", folder, made));
  const struct Case {
    const char* name;
    int rc;
    bool already;
    bool linked;
  } cases[] = {
      {"a/file", 0, true, true},    // its only name
      {"b/new", 0, false, true},    // nothing there
      {"b/other", 0, false, true},  // another file there
      {"b/folder", -EISDIR, false, false},
      {"b/new", 0, true, true},     // made a name of it above
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool already = !c.already;
    EXPECT_EQ(c.rc, target.linkFile("a/file", id, c.name, already));
    EXPECT_EQ(c.already, already);
    struct stat st;
    ASSERT_EQ(0, ::lstat(work.file("into/").append(c.name).c_str(), &st));
    EXPECT_EQ(c.linked, st.st_ino == id.ino);
  }
  struct stat st;
  ASSERT_EQ(0, ::stat(work.file("into/a/file").c_str(), &st));
  EXPECT_EQ(3u, st.st_nlink);
  EXPECT_EQ((std::set<std::string>{"folder", "new", "other"}), namesIn(work.file("into/b")));
  EXPECT_EQ("data", contentsOf(work.file("into/b/other")));
  ::umask(umask);
}

// Beneath the target, a folder another account may write is worked in only
// where the archive gives that account that folder (its owner by a restore
// before): there a file is made and a link made and renamed in, given its
// owner; a folder the archive gives someone else, or gives fewer writers
// than it has now, is refused, naming who.
TEST(RestoreTarget, AFolderOthersMayWriteIsWorkedInOnlyAsTheArchiveGivesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to other accounts";
  constexpr uid_t kAlice = 1234, kBob = 1235;
  qxtest::TempDir work;
  const mode_t umask = ::umask(022);
  const std::string into = work.file("into");
  ASSERT_EQ(0, ::mkdir(into.c_str(), 0700));
  const struct Folder {
    const char* name;
    uid_t owner;
    mode_t mode;
  } folders[] = {{"alice", kAlice, 0750}, {"open", 0, 0777}, {"bob", kAlice, 0755}, {"group", 0, 02775}};
  for (const Folder& f : folders) {
    const std::string path = into + "/" + f.name;
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
    ASSERT_EQ(0, ::chown(path.c_str(), f.owner, f.owner));
    ASSERT_EQ(0, ::chmod(path.c_str(), f.mode));
  }
  qx::RestoreTarget target;
  bool made = false;
  ASSERT_EQ(0, target.hold(into, made));
  std::set<std::string> asked;
  target.setFolderGift([&asked](const std::string& name, qx::RestoredAttributes& given) {
    asked.insert(name);
    given.setOwner = true;
    given.uid = given.gid = name == "bob" ? kBob : name == "group" ? 0 : kAlice;
    given.mode = name == "group" ? 02775 : 0750;
    return true;
  });
  const struct Case {
    const char* folder;
    std::string refusal;  // "" when worked in
  } cases[] = {
      {"alice", ""},
      {"group", ""},
      {"open", "may be written by any user"},
      {"bob", "is owned by " + qxtest::account(kAlice)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = c.folder;
    int fd = -1;
    const int rc = target.createFile(folder + "/file", 0600, fd);
    qx::RestoredAttributes owner;
    owner.setOwner = true;
    owner.uid = owner.gid = kAlice;
    if (!c.refusal.empty()) {
      EXPECT_EQ(-EPERM, rc);
      EXPECT_NE(std::string::npos, target.refusal().find("the folder " + into + "/" + folder + " " + c.refusal))
          << target.refusal();
      EXPECT_EQ(-EPERM, target.makeSymlink(folder + "/link", "file", owner));
      EXPECT_EQ(std::set<std::string>{}, namesIn(into + "/" + folder));
      continue;
    }
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, qx::RestoreTarget::finishFile(fd, 0, 0, owner));
    ASSERT_EQ(0, qx::RestoreTarget::closeFile(fd));
    ASSERT_EQ(0, target.makeSymlink(folder + "/link", "file", owner));
    struct stat st;
    ASSERT_EQ(0, ::lstat((into + "/" + folder + "/link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(kAlice, st.st_uid);
    EXPECT_EQ((std::set<std::string>{"file", "link"}), namesIn(into + "/" + folder));
  }
  EXPECT_EQ((std::set<std::string>{"alice", "bob", "group", "open"}), asked);
  EXPECT_EQ((std::set<std::string>{"alice", "bob", "group", "open"}), namesIn(into)) << "nothing of the target's own left";
  ::umask(umask);
}

// Every folder from "/" to the target is judged: one of another account's
// above it refuses the target untouched. The target held, a folder above it
// moved away is found.
TEST(RestoreTarget, EveryFolderFromTheRootToTheTargetIsJudgedAndLookedAtAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder to another account";
  constexpr uid_t kAlice = 1234;
  qxtest::TempDir work;
  const std::string above = work.file("above");
  ASSERT_EQ(0, ::mkdir(above.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((above + "/sub").c_str(), 0755));
  ASSERT_EQ(0, ::chown(above.c_str(), kAlice, kAlice));
  {
    qx::RestoreTarget target;
    bool made = false;
    EXPECT_EQ(-EPERM, target.hold(above + "/sub/out", made));
    const std::string refusal = target.refusal();
    const std::string owned = "/above is owned by " + qxtest::account(kAlice);
    EXPECT_TRUE(refusal.size() > owned.size() && refusal.compare(refusal.size() - owned.size(), owned.size(), owned) == 0)
        << refusal;
    EXPECT_EQ(std::set<std::string>{}, namesIn(above + "/sub"));
  }
  ASSERT_EQ(0, ::chown(above.c_str(), 0, 0));
  const struct Case {
    const char* moved;  // beneath `above`
  } cases[] = {{"sub"}, {"sub/out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moved);
    qx::RestoreTarget target;
    bool made = false;
    ASSERT_EQ(0, target.hold(above + "/sub/out", made));
    EXPECT_TRUE(target.stillNamed());
    const std::string moved = above + "/" + c.moved;
    ASSERT_EQ(0, ::rename(moved.c_str(), (moved + ".moved").c_str()));
    EXPECT_FALSE(target.stillNamed());
    ASSERT_EQ(0, ::rename((moved + ".moved").c_str(), moved.c_str()));
    EXPECT_TRUE(target.stillNamed());
  }
}

}  // namespace
