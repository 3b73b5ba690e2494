// Who could have put a name in a folder, by one rule for every walker, and
// the open beneath a held folder that never follows, never waits and judges
// what it opened.

#include "qx/name_trust.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/held_folder.h"
#include "qx/trusted_program.h"

namespace {

constexpr uid_t kNobody = 65534;  // "nobody" in the account database
constexpr gid_t kNogroup = 65534;
constexpr gid_t kGroup = 65533;

// An access list on `path`: owner rwx, the owning group `group` bits, the
// named user or group `id` `named` bits, mask `mask`, others r-x.
bool setList(const std::string& path, mode_t group, bool namedIsGroup, uint32_t id, mode_t named, mode_t mask) {
  std::vector<unsigned char> list = {2, 0, 0, 0};
  auto entry = [&list](uint32_t tag, uint32_t perm, uint32_t entryId) {
    for (uint32_t v : {tag, perm & 7u}) {
      list.push_back(static_cast<unsigned char>(v & 0xffu));
      list.push_back(static_cast<unsigned char>(v >> 8));
    }
    for (int shift = 0; shift < 32; shift += 8) list.push_back(static_cast<unsigned char>((entryId >> shift) & 0xffu));
  };
  const uint32_t none = 0xffffffffu;
  entry(0x01, 7, none);
  if (!namedIsGroup) entry(0x02, named, id);
  entry(0x04, group, none);
  if (namedIsGroup) entry(0x08, named, id);
  entry(0x10, mask, none);
  entry(0x20, 5, none);
  return setxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) == 0;
}

std::string writersText(const std::string& path) {
  const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "cannot open";
  struct stat st;
  fstat(fd, &st);
  qx::NameWriters writers;
  const int rc = qx::writersOf(fd, st, writers);
  close(fd);
  if (rc != 0) return "failed";
  std::string text;
  for (const qx::NameWriter& w : writers) text += (text.empty() ? "" : ", ") + w.describe();
  return text;
}

// Every account that could put a name in a folder: owner, group by write
// and search, others, each entry of an access list that grants both, named
// by name; write without search is no writer, sticky or not changes
// nothing. The held folder, the program check and the item walk all take
// this answer.
TEST(NameTrust, NamesEveryAccountThatMayMakeANameInAFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  const struct {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    int list;  // 0 none; 1 user nobody rwx; 2 user nobody rwx under mask r-x; 3 group nogroup rwx;
               // 4 user nobody -wx, group entry r-x
    const char* writers;
  } cases[] = {
      {"root's 0755", 0, 0, 0755, 0, ""},
      {"root's, the group writes and searches", 0, kGroup, 0775, 0, "group 65533"},
      {"root's, the group writes without search", 0, kGroup, 0765, 0, ""},
      {"root's, all write, sticky", 0, 0, 01777, 0, "group 0, any user"},
      {"root's, all write without search", 0, 0, 0766, 0, ""},
      {"another user's 0700", kNobody, kNobody, 0700, 0, "user 65534"},
      {"an access list granting nobody", 0, 0, 0775, 1, "user nobody"},
      {"an access list whose mask keeps nobody out", 0, 0, 0755, 2, ""},
      {"an access list granting a group", 0, 0, 0775, 3, "group nogroup"},
      {"an access list granting nobody, not the group", 0, kGroup, 0775, 4, "user nobody"},
  };
  qxtest::TempDir t;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string f = t.file("f" + std::to_string(i));
    ASSERT_EQ(0, mkdir(f.c_str(), 0700));
    ASSERT_EQ(0, chown(f.c_str(), c.owner, c.group));
    ASSERT_EQ(0, chmod(f.c_str(), c.mode));
    bool listed = true;
    if (c.list == 1) listed = setList(f, 5, false, kNobody, 7, 7);
    if (c.list == 2) listed = setList(f, 5, false, kNobody, 7, 5);
    if (c.list == 3) listed = setList(f, 5, true, kNogroup, 7, 7);
    if (c.list == 4) listed = setList(f, 5, false, kNobody, 3, 7);
    if (!listed) {
      std::cerr << "Case skipped, the file system takes no access list: " << c.name << "\n";
      continue;
    }
    EXPECT_EQ(c.writers, writersText(f));
  }
}

// The three walkers answer alike: a program in a folder an access list
// lets "nobody" write is refused naming nobody by name; a program in a
// folder its group may write but not search is taken (no one could have
// put it there); a held folder's link in a folder only nobody may write
// besides root leads into nobody's folder, as a link of nobody's would.
TEST(NameTrust, ProgramCheckAndHeldFolderTakeTheOneRule) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  qxtest::TempDir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  const std::string listed = t.file("listed"), noSearch = t.file("nosearch");
  for (const std::string& f : {listed, noSearch}) {
    ASSERT_EQ(0, mkdir(f.c_str(), 0755));
    qxtest::writeText(f + "/prog", "#!/bin/sh\n");
    ASSERT_EQ(0, chmod((f + "/prog").c_str(), 0755));
  }
  ASSERT_EQ(0, chown(noSearch.c_str(), 0, kGroup));
  ASSERT_EQ(0, chmod(noSearch.c_str(), 0765));
  std::string why;
  EXPECT_EQ(0, qx::checkProgramPath(noSearch + "/prog", why)) << why;
  if (!setList(listed, 5, false, kNobody, 7, 7)) GTEST_SKIP() << "the file system takes no access list";
  EXPECT_EQ(-EPERM, qx::checkProgramPath(listed + "/prog", why));
  EXPECT_EQ("the folder " + listed + " may be written by user nobody", why);

  // A root's link where nobody could have put it: followed into nobody's
  // folder only.
  const std::string theirs = t.file("theirs"), closed = t.file("closed");
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0700));
  ASSERT_EQ(0, chown(theirs.c_str(), kNobody, kNobody));
  ASSERT_EQ(0, mkdir(closed.c_str(), 0700));
  ASSERT_EQ(0, symlink(theirs.c_str(), (listed + "/to-theirs").c_str()));
  ASSERT_EQ(0, symlink(closed.c_str(), (listed + "/to-closed").c_str()));
  qx::HeldFolder held;
  EXPECT_EQ(0, held.hold(listed + "/to-theirs"));
  EXPECT_EQ(-ELOOP, held.hold(listed + "/to-closed"));
}

// Whether "nobody" may open `path` for reading, asked of the system itself
// in a child that takes nobody's account.
bool systemLetsNobodyRead(const std::string& path) {
  const qxtest::ChildResult r = qxtest::runInChild([&path] {
    const gid_t groups[] = {kNogroup};
    if (setgroups(1, groups) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) return 2;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? 0 : 1;
  });
  return r.exited && r.status == 0;
}

// May another account read a path: every folder from "/" searchable and
// the item readable, by mode bits and access lists as the system judges
// (the answer is checked against the system's own, in a child that is
// "nobody"), no link on the way; the refusal says where and why.
TEST(NameTrust, TellsWhetherAnotherAccountMayReadAPathAsTheSystemWould) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders away and to become nobody";
  qxtest::TempDir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  std::string why;
  if (qx::userMayRead(kNobody, t.path(), nullptr, why) != 0 || !systemLetsNobodyRead(t.path()))
    GTEST_SKIP() << "nobody cannot reach the test's folder: " << why;
  const struct {
    const char* name;
    mode_t folderMode;
    int folderList;  // 0 none; 1 user nobody --x; 2 user nobody --- (others r-x); 3 group nogroup ---
    mode_t fileMode;
    int fileList;  // 0 none; 1 user nobody r--; 2 user nobody r-- under mask ---; 3 group nogroup r--;
                   // 4 user nobody r-- under mask -w-
    int result;
    const char* why;  // before the folder's or the file's path
  } cases[] = {
      {"a 0644 file in a 0755 folder", 0755, 0, 0644, 0, 0, ""},
      {"a 0644 file in a 0700 folder", 0700, 0, 0644, 0, -EACCES, "may not search the folder "},
      {"a 0640 file of root's group", 0755, 0, 0640, 0, -EACCES, "may not read the file "},
      {"a folder whose list lets nobody search", 0700, 1, 0644, 0, 0, ""},
      {"a folder whose list keeps nobody out", 0755, 2, 0644, 0, -EACCES, "may not search the folder "},
      {"a folder whose list keeps nobody's group out", 0755, 3, 0644, 0, -EACCES, "may not search the folder "},
      {"a 0600 file whose list lets nobody read", 0755, 0, 0600, 1, 0, ""},
      {"a 0600 file whose list's mask keeps nobody in", 0755, 0, 0600, 4, -EACCES, "may not read the file "},
      {"a list's mask of none: the system reads the others' bits", 0755, 0, 0600, 2, 0, ""},
      {"a 0600 file whose list lets nobody's group read", 0755, 0, 0600, 3, 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = t.file("f" + std::to_string(n++)), file = folder + "/file";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    qxtest::writeText(file, "text\n");
    ASSERT_EQ(0, chmod(folder.c_str(), c.folderMode));
    ASSERT_EQ(0, chmod(file.c_str(), c.fileMode));
    bool listed = true;
    if (c.folderList == 1) listed = setList(folder, 0, false, kNobody, 1, 7);
    if (c.folderList == 2) listed = setList(folder, 5, false, kNobody, 0, 7);
    if (c.folderList == 3) listed = setList(folder, 5, true, kNogroup, 0, 7);
    if (c.fileList == 1) listed = listed && setList(file, 0, false, kNobody, 4, 7);
    if (c.fileList == 2) listed = listed && setList(file, 0, false, kNobody, 4, 0);
    if (c.fileList == 3) listed = listed && setList(file, 0, true, kNogroup, 4, 7);
    if (c.fileList == 4) listed = listed && setList(file, 0, false, kNobody, 4, 2);
    if (!listed) {
      std::cerr << "Case skipped, the file system takes no access list: " << c.name << "\n";
      continue;
    }
    EXPECT_EQ(c.result, qx::userMayRead(kNobody, file, nullptr, why)) << why;
    EXPECT_EQ(c.result == 0, systemLetsNobodyRead(file));
    if (c.result != 0) {
      const std::string at = std::string(c.why).find("folder") != std::string::npos ? folder : file;
      EXPECT_EQ(std::string("user nobody (uid 65534) ") + c.why + at, why);
    }
  }

  // No link on the way, and the item must be the one looked at.
  const std::string plain = t.file("plain"), link = t.file("link");
  qxtest::writeText(plain, "text\n");
  ASSERT_EQ(0, chmod(plain.c_str(), 0644));
  ASSERT_EQ(0, symlink(t.path().c_str(), link.c_str()));
  EXPECT_EQ(-ELOOP, qx::userMayRead(kNobody, link + "/plain", nullptr, why));
  EXPECT_EQ(link + " is a link", why);
  struct stat other;
  ASSERT_EQ(0, stat(t.path().c_str(), &other));
  EXPECT_EQ(-ESTALE, qx::userMayRead(kNobody, plain, &other, why));
  EXPECT_EQ(-EINVAL, qx::userMayRead(kNobody, "relative/plain", nullptr, why));
}

// Where it is known only who could have done something (a user, any
// member of a group, any user), every account it may stand for must be
// granted: an access list's entry keeping a user out refuses a group or
// anyone that user may be, and the owning group's bits count for anyone.
// Who may remove a name takes the sticky rule; what a sticky folder keeps
// for trusted accounts is the module's answer too.
TEST(NameTrust, TellsWhatEveryAccountAPlacerMayBeMayDoAndWhatAStickyFolderKeeps) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  qxtest::TempDir t;
  const qx::NameWriter nobody = qx::NameWriter::user(kNobody), group = qx::NameWriter::group(kGroup),
                       anyone = qx::NameWriter::anyone();
  const struct {
    const char* name;
    mode_t mode;
    bool keepsNobodyOut;  // an access list whose entry for nobody grants nothing
    qx::NameWriter who;
    mode_t wanted;
    bool granted;
  } cases[] = {
      {"others may search", 0755, false, anyone, S_IXOTH, true},
      {"others may not search", 0750, false, anyone, S_IXOTH, false},
      {"the owning group may not search: anyone may be in it", 0705, false, anyone, S_IXOTH, false},
      {"another group's member is judged by the others' bits", 0705, false, group, S_IXOTH, true},
      {"a list keeps nobody out: anyone may be nobody", 0755, true, anyone, S_IXOTH, false},
      {"a list keeps nobody out: a member may be nobody", 0755, true, group, S_IXOTH, false},
      {"a list keeps nobody out", 0755, true, nobody, S_IXOTH, false},
      {"a list keeps nobody out of a folder all may write", 0777, true, nobody, S_IWOTH | S_IXOTH, false},
      {"all may write and search", 0777, false, anyone, S_IWOTH | S_IXOTH, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = t.file("f" + std::to_string(n++));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, chmod(folder.c_str(), c.mode));
    if (c.keepsNobodyOut && !qxtest::setAccessListKeepingOut(folder, c.mode, kNobody)) {
      std::cerr << "Case skipped, the file system takes no access list: " << c.name << "\n";
      continue;
    }
    const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    bool granted = !c.granted;
    EXPECT_EQ(0, qx::accountGranted(fd, st, c.who, nullptr, c.wanted, granted));
    EXPECT_EQ(c.granted, granted);
    close(fd);
  }

  // Removing a name from a folder all may write: the sticky bit keeps it
  // for its owner and the folder's.
  struct stat folder = {}, rootsItem = {}, nobodysItem = {};
  folder.st_mode = S_IFDIR | 01777;
  rootsItem.st_mode = nobodysItem.st_mode = S_IFREG | 0644;
  nobodysItem.st_uid = kNobody;
  const int open1777 = open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(open1777, 0);
  ASSERT_EQ(0, chmod(t.path().c_str(), 01777));
  ASSERT_EQ(0, fstat(open1777, &folder));
  const struct {
    const struct stat* item;
    qx::NameWriter who;
    bool may;
  } removals[] = {
      {&rootsItem, nobody, false}, {&nobodysItem, nobody, true}, {&nobodysItem, anyone, false},
      {&rootsItem, qx::NameWriter::user(0), true},
  };
  for (const auto& r : removals) {
    bool may = !r.may;
    EXPECT_EQ(0, qx::mayRemove(open1777, folder, *r.item, r.who, nullptr, may));
    EXPECT_EQ(r.may, may) << r.who.describe() << " removing an item of uid " << r.item->st_uid;
  }
  close(open1777);
  EXPECT_TRUE(qx::stickyKeepsOthers(folder, 0));
  EXPECT_FALSE(qx::stickyKeepsOthers(folder, kNobody));
  struct stat plain = folder, theirs = folder;
  plain.st_mode &= ~S_ISVTX;
  theirs.st_uid = kNobody;
  EXPECT_FALSE(qx::stickyKeepsOthers(plain, 0));
  EXPECT_FALSE(qx::stickyKeepsOthers(theirs, 0));
}

// A walk through the system's own links (under /proc, which tell a size of
// 0) reads them whole: a folder of another account reached through one is
// refused as by its plain path.
TEST(NameTrust, AWalkThroughTheSystemsOwnLinksJudgesWhatTheyLeadTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  qxtest::TempDir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  const std::string theirs = t.file("theirs");
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  ASSERT_EQ(0, chown(theirs.c_str(), kNobody, kNogroup));
  ASSERT_EQ(0, mkdir((theirs + "/root").c_str(), 0700));
  std::string plainWhy, why;
  ASSERT_EQ(-EPERM, qx::checkFolderPath(theirs + "/root", plainWhy));
  EXPECT_EQ(-EPERM, qx::checkFolderPath("/proc/self/root" + theirs + "/root", why));
  EXPECT_EQ(plainWhy, why);
  EXPECT_EQ(0, qx::checkFolderPath("/proc/self/root" + t.path(), why)) << why;
}

// The open beneath a held folder: never through a link, never waiting on a
// pipe, the kind and (optionally) the very item judged on the descriptor,
// O_NONBLOCK cleared where the kind reads by it and kept where it means
// nothing.
TEST(NameTrust, OpensBeneathWithoutFollowingOrWaitingAndJudgesTheDescriptor) {
  qxtest::TempDir t;
  qxtest::writeText(t.file("file"), "text\n");
  ASSERT_EQ(0, mkfifo(t.file("pipe").c_str(), 0600));
  ASSERT_EQ(0, symlink(t.file("file").c_str(), t.file("link").c_str()));
  ASSERT_EQ(0, mkdir(t.file("dir").c_str(), 0700));
  struct stat file;
  ASSERT_EQ(0, stat(t.file("file").c_str(), &file));
  const int dir = open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);

  const struct {
    const char* name;
    int flags;
    qx::OpenCheck check;
    int result;  // 0: opened
    bool nonBlocking;
  } cases[] = {
      {"file", O_RDONLY, qx::OpenCheck::of(S_IFREG), 0, true},
      {"file", O_RDONLY, qx::OpenCheck::sameAsLooked(file), 0, true},
      {"link", O_RDONLY, qx::OpenCheck::of(S_IFREG), -ELOOP, false},
      {"dir", O_RDONLY, qx::OpenCheck::of(S_IFREG), -EISDIR, false},
      {"pipe", O_RDONLY, qx::OpenCheck::of(S_IFREG), -EINVAL, false},
      {"pipe", O_RDONLY, qx::OpenCheck::of(S_IFIFO), 0, false},
      {"pipe", O_RDONLY, qx::OpenCheck::sameAsLooked(file), -ESTALE, false},
      {"pipe", O_WRONLY, qx::OpenCheck::of(S_IFIFO), -ENXIO, false},  // no reader: no wait
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.result));
    struct stat st;
    const int fd = qx::openBeneath(dir, c.name, c.flags, 0, c.check, &st);
    if (c.result != 0) {
      EXPECT_EQ(c.result, fd);
      if (fd >= 0) close(fd);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(c.nonBlocking, (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
    EXPECT_EQ(c.check.kind, st.st_mode & S_IFMT);
    close(fd);
  }
  close(dir);
}

}  // namespace
