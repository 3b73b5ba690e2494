// The folders items are opened beneath: which links on an item's path are
// followed, that a link at the item itself never is, and that deep trees and
// folders swapped behind the chain's back are handled with few descriptors.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <climits>
#include <iostream>
#include <string>
#include <vector>

#include "backup_job.h"
#include "itemstream/folder_chain.h"
#include "kit.h"
#include "qx/platform.h"

namespace {

const uid_t kUser = 65534;
const uid_t kOtherUser = 65533;

void makeFolder(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  ASSERT_EQ(0, mkdir(path.c_str(), mode)) << path;
  ASSERT_EQ(0, chown(path.c_str(), owner, group)) << path;
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

void makeFolder(const std::string& path, uid_t owner, mode_t mode = 0755) { makeFolder(path, owner, owner, mode); }

// Gives `path` an extended access list that lets everyone search it.
bool openAccessList(const std::string& path) { return qxtest::setExtendedAccessList(path, 0755, kOtherUser); }

// The access list a case asks for: 0 none, 1 one that lets everyone
// search, 2 one that keeps kUser out.
bool setAccessList(const std::string& path, int list) {
  return list == 0 || (list == 1 ? openAccessList(path) : qxtest::setAccessListKeepingOut(path, 0755, kUser));
}

void makeLink(const std::string& target, const std::string& path, uid_t owner) {
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
  ASSERT_EQ(0, lchown(path.c_str(), owner, owner)) << path;
}

// A user as the chain names whom it refused a link for.
std::string named(uid_t user) { return useraccess::describe(useraccess::Principal::user(user)); }

// Whom the chain's last call refused a link for; "" when none.
std::string refused(const FolderChain& chain) { return useraccess::describe(chain.refusedLink()); }

std::string described(const useraccess::Principals& walkers) {
  std::string text;
  for (const useraccess::Principal& who : walkers) text += (text.empty() ? "" : ", ") + useraccess::describe(who);
  return text;
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The open-file limit of a child that runs a chain with the smallest bound.
const rlim_t kLowLimit = 16;

bool lowerOpenFileLimit() { return qxtest::closeInheritedAndLimitOpenFiles(kLowLimit, kLowLimit); }

// A chain of `depth` folders under `top`, each holding a file "file", made
// relative to each folder in turn (the paths pass the system's path limit).
// The folders are named "folder-of-level-<n>".
void makeDeepTree(const std::string& top, int depth) {
  ASSERT_EQ(0, mkdir(top.c_str(), 0755));
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_LE(0, at);
  for (int level = 0; level < depth; ++level) {
    const int file = ::openat(at, "file", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_LE(0, file);
    const std::string text = std::to_string(level) + "\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(file, text.data(), text.size()));
    ::close(file);
    const std::string name = "folder-of-level-" + std::to_string(level);
    ASSERT_EQ(0, mkdirat(at, name.c_str(), 0755));
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_LE(0, next);
    at = next;
  }
  ::close(at);
}

size_t openDescriptors() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// Whether the chain reaches the item "item" of `target` through `link`, a
// link of `owner`; a refusal must be EACCES naming the owner.
bool reachedThrough(const std::string& link, const std::string& target, uid_t owner) {
  FolderChain chain;
  struct stat st;
  errno = 0;
  if (chain.lstat((link + "/item").c_str(), &st) == 0) {
    EXPECT_EQ("", refused(chain));
    return st.st_ino == inodeOf(target + "/item");
  }
  EXPECT_EQ(EACCES, errno);
  EXPECT_EQ(named(owner), refused(chain));
  return false;
}

}  // namespace

// A user who owns a folder of the tree can put a link in its place: the
// link is taken only when whoever made it could reach the folder anyway.
TEST(FolderChain, FollowsALinkOnThePathOnlyFromRootOrTheOwnerOfItsFolder) {
  qxtest::TempDir t;
  const struct Case {
    const char* name;
    uid_t linkOwner;
    uid_t folderOwner;
    bool absolute;  // the link's target from "/", else from the link's folder
    bool followed;
  } cases[] = {
      {"root's link to a user's folder", 0, kUser, true, true},
      {"a user's link to the user's own folder", kUser, kUser, false, true},
      {"a user's link to root's folder", kUser, 0, false, false},
      {"a user's absolute link to root's folder", kUser, 0, true, false},
      {"a user's link to another user's folder", kUser, kOtherUser, false, false},
  };
  // Open to all, so that the user could reach a folder of the user's here.
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  makeFolder(t.file("tree"), 0);
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(i);
    makeFolder(t.file("folder" + n), c.folderOwner, 0700);
    qxtest::writeText(t.file("folder" + n + "/item"), "behind the link\n");
    makeLink(c.absolute ? t.file("folder" + n) : "../folder" + n, t.file("tree/link" + n), c.linkOwner);

    FolderChain chain;
    struct stat st;
    errno = 0;
    const int result = chain.lstat(t.file("tree/link" + n + "/item").c_str(), &st);
    if (c.followed) {
      EXPECT_EQ(0, result);
      EXPECT_EQ(inodeOf(t.file("folder" + n + "/item")), st.st_ino);
      EXPECT_EQ("", refused(chain));
    } else {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(EACCES, errno);
      EXPECT_EQ(named(c.linkOwner), refused(chain));
      // Nor can the item be opened or listed some other way.
      EXPECT_GT(0, chain.open(t.file("tree/link" + n + "/item").c_str(), O_RDONLY));
      EXPECT_EQ(nullptr, chain.opendir(t.file("tree/link" + n).c_str()));
    }
  }

  // A refused link behind a followed one refuses the path: root's link to
  // the user's link to root's folder.
  makeLink(t.file("tree/link2"), t.file("tree/through"), 0);
  FolderChain chain;
  struct stat st;
  EXPECT_EQ(-1, chain.lstat(t.file("tree/through/item").c_str(), &st));
  EXPECT_EQ(named(kUser), refused(chain));
  // The chain goes on with the next path as with any other.
  qxtest::writeText(t.file("tree/plain"), "plain\n");
  EXPECT_EQ(0, chain.lstat(t.file("tree/plain").c_str(), &st));
  EXPECT_EQ("", refused(chain));
}

// Root's link is judged as everyone who could have put it where it stands:
// the owner of its folder, a member of the folder's group where the group
// may write and search the folder, any user where others may, or where an
// extended access list on a folder its group may write could name anyone;
// in a sticky folder too, where anyone who may write it may move a link in
// under a free name. A link only root could have put there
// is followed wherever it leads; any other only to a folder each of them
// could reach alone, and the walk beyond it is theirs.
TEST(FolderChain, JudgesRootsLinkAsEveryoneWhoCouldHavePutItWhereItStands) {
  const gid_t group = 65533;
  const struct Case {
    const char* name;
    uid_t owner;  // of the folder "h<n>" that holds root's link
    gid_t group;
    mode_t mode;
    bool accessList;     // on "h<n>", letting a named user write it
    const char* target;  // "closed" root's 0700, "open" root's 0755, "group" root's of the group 0750
    const char* refused;  // "" when followed
    const char* walkers;  // whose walk it is beyond the link, when followed
  } cases[] = {
      {"root's folder", 0, 0, 0755, false, "closed", "", ""},
      {"root's sticky folder open to all, to a closed folder", 0, 0, 01777, false, "closed", "group 0", ""},
      {"root's sticky folder open to all, to an open folder", 0, 0, 01777, false, "open", "", "group 0, any user"},
      {"root's folder its group may write but not search", 0, group, 0765, false, "closed", "", ""},
      {"the user's folder, to a closed folder", kUser, kUser, 0755, false, "closed", "user 65534", ""},
      {"the user's folder, to an open folder", kUser, kUser, 0755, false, "open", "", "user 65534"},
      {"root's folder its group may write, to the group's", 0, group, 0775, false, "group", "", "group 65533"},
      {"root's folder its group may write, to a closed folder", 0, group, 0775, false, "closed", "group 65533", ""},
      {"root's folder all may write, to an open folder", 0, 0, 0777, false, "open", "", "group 0, any user"},
      {"root's folder all may write, to the group's", 0, group, 0777, false, "group", "any user", ""},
      // The list's user is named: it is no member of the group.
      {"an access list on root's folder its group may write", 0, group, 0775, true, "group", "user 65533", ""},
  };
  qxtest::TempDir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  makeFolder(t.file("closed"), 0, 0, 0700);
  makeFolder(t.file("open"), 0, 0, 0755);
  makeFolder(t.file("group"), 0, group, 0750);
  makeFolder(t.file("group/closed"), 0, 0, 0700);
  for (const char* target : {"closed", "open", "group", "group/closed"})
    qxtest::writeText(t.file(std::string(target) + "/item"), "behind the link\n");
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string h = t.file("h" + std::to_string(i));
    makeFolder(h, c.owner, c.group, c.mode);
    if (c.accessList && !qxtest::setExtendedAccessList(h, 0775, kOtherUser)) {
      std::cerr << "Case skipped, the file system takes no access list: " << c.name << "\n";
      continue;
    }
    makeLink(t.file(c.target), h + "/link", 0);

    FolderChain chain;
    struct stat st;
    errno = 0;
    const int result = chain.lstat((h + "/link/item").c_str(), &st);
    EXPECT_EQ(c.refused, refused(chain));
    if (*c.refused != '\0') {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(EACCES, errno);
      continue;
    }
    EXPECT_EQ(0, result);
    EXPECT_EQ(inodeOf(t.file(std::string(c.target) + "/item")), st.st_ino);
    useraccess::Principals walkers;
    EXPECT_EQ(0, chain.walkersOf((h + "/link/item").c_str(), walkers));
    EXPECT_EQ(c.walkers, described(walkers));
  }

  // Beyond the link in the folder its group may write, the walk is the
  // group's: a folder only root may enter is out of its reach; beyond root's
  // link in root's folder it is not.
  FolderChain chain;
  struct stat st;
  errno = 0;
  EXPECT_EQ(-1, chain.lstat(t.file("h6/link/closed/item").c_str(), &st));
  EXPECT_EQ(EACCES, errno);
  EXPECT_EQ("group 65533", refused(chain));
  makeLink(t.file("group"), t.file("h0/group-link"), 0);
  EXPECT_EQ(0, chain.lstat(t.file("h0/group-link/closed/item").c_str(), &st));
}

// A user's link to a folder of the user's own leads only where the user
// could go alone: the user must be able to search that folder and every
// folder above it, by the owner's bits on the user's own folders, else the
// group's when the folder's group is one of the user's, else the others',
// an extended access list read as the system reads it.
TEST(FolderChain, FollowsAUsersLinkOnlyToAFolderTheUserCouldReachAlone) {
  const struct passwd* entry = getpwuid(kUser);
  if (entry == nullptr) GTEST_SKIP() << "user " << kUser << " is not in the user database";
  const gid_t userGroup = entry->pw_gid;
  const gid_t otherGroup = 65533;
  gid_t groups[64];
  int count = 64;
  ASSERT_LE(0, getgrouplist(entry->pw_name, userGroup, groups, &count));
  ASSERT_EQ(groups + count, std::find(groups, groups + count, otherGroup)) << "the user is in group " << otherGroup;
  const uid_t unknownUser = 3999999;
  ASSERT_EQ(nullptr, getpwuid(unknownUser));

  // The link "tree/link<n>" of `user` leads to "gate<n>/mid/target", a
  // folder of the user's; "gate<n>" is the folder the case is about, "mid"
  // is root's, open to all.
  const struct Case {
    const char* name;
    uid_t user;
    uid_t gateOwner;
    gid_t gateGroup;
    mode_t gateMode;
    int accessList;  // on the gate (setAccessList)
    mode_t targetMode;
    bool followed;
  } cases[] = {
      {"others may search every folder", kUser, 0, 0, 0711, 0, 0700, true},
      {"a folder above belongs to the user's group", kUser, 0, userGroup, 0710, 0, 0700, true},
      {"a root-only folder above", kUser, 0, 0, 0700, 0, 0700, false},
      {"a folder above of another group, closed to others", kUser, 0, otherGroup, 0770, 0, 0700, false},
      {"a folder of the user's group closed to it, open to others", kUser, 0, userGroup, 0701, 0, 0700, false},
      {"a folder of the user's own closed to its owner, open to all others", kUser, kUser, userGroup, 0077, 0,
       0700, false},
      {"the folder itself closed to its owner", kUser, 0, 0, 0755, 0, 0600, false},
      {"a user the database does not know has no group: the others' bits count", unknownUser, 0, unknownUser, 0701,
       0, 0700, true},
      {"an extended access list above that lets everyone search", kUser, 0, 0, 0755, 1, 0700, true},
      {"an extended access list above that keeps the user out", kUser, 0, 0, 0755, 2, 0700, false},
  };
  qxtest::TempDir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  makeFolder(t.file("tree"), 0);
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string gate = t.file("gate" + std::to_string(i));
    const std::string target = gate + "/mid/target";
    const std::string link = t.file("tree/link" + std::to_string(i));
    makeFolder(gate, c.gateOwner, c.gateGroup, c.gateMode);
    makeFolder(gate + "/mid", 0, 0, 0755);
    makeFolder(target, c.user, c.user == kUser ? userGroup : c.user, c.targetMode);
    qxtest::writeText(target + "/item", "the user's\n");
    if (!setAccessList(gate, c.accessList)) {
      std::cerr << "Case skipped, the file system takes no access list: " << c.name << "\n";
      continue;
    }
    makeLink(target, link, c.user);
    EXPECT_EQ(c.followed, reachedThrough(link, target, c.user));
  }
}

// Beyond a user's link the walk is the user's: every folder entered after
// it, up to the item's folder, must be one the user may search, judged as
// the link's target is; a link beyond it, root's too, leads only where the
// user could reach. Through root's link to the same folder everything is
// entered, and walkersOf() tells the two walks apart.
TEST(FolderChain, BeyondAUsersLinkEntersOnlyFoldersTheUserMaySearch) {
  const struct passwd* entry = getpwuid(kUser);
  if (entry == nullptr) GTEST_SKIP() << "user " << kUser << " is not in the user database";
  const gid_t userGroup = entry->pw_gid;
  const gid_t otherGroup = 65533;
  // "vol/<n>" is the folder the case is about, in the user's "vol", reached
  // through the user's "tree/link" and root's "tree/root-link".
  const struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    int accessList;  // setAccessList
    bool entered;
  } cases[] = {
      {"root's folder open to all", 0, 0, 0755, 0, true},
      {"root's folder others may only search", 0, 0, 0711, 0, true},
      {"root's folder only root may enter", 0, 0, 0700, 0, false},
      {"a folder of the user's group", 0, userGroup, 0710, 0, true},
      {"a folder of another group, closed to others", 0, otherGroup, 0770, 0, false},
      {"the user's own folder closed to others", kUser, userGroup, 0700, 0, true},
      {"an extended access list that lets everyone search", 0, 0, 0755, 1, true},
      {"an extended access list that keeps the user out", 0, 0, 0755, 2, false},
  };
  qxtest::TempDir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  makeFolder(t.file("tree"), 0);
  makeFolder(t.file("vol"), kUser);
  makeLink(t.file("vol"), t.file("tree/link"), kUser);
  makeLink(t.file("vol"), t.file("tree/root-link"), 0);
  FolderChain chain;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(i);
    makeFolder(t.file("vol/" + n), c.owner, c.group, c.mode);
    makeFolder(t.file("vol/" + n + "/inner"), 0, 0, 0755);
    qxtest::writeText(t.file("vol/" + n + "/item"), "item\n");
    qxtest::writeText(t.file("vol/" + n + "/inner/item"), "inner item\n");
    if (!setAccessList(t.file("vol/" + n), c.accessList)) {
      std::cerr << "Case skipped, the file system takes no access list: " << c.name << "\n";
      continue;
    }
    // The folder as the item's own folder, and as one above it.
    for (const std::string& item : {n + "/item", n + "/inner/item"}) {
      SCOPED_TRACE(item);
      struct stat st;
      errno = 0;
      const int result = chain.lstat(t.file("tree/link/" + item).c_str(), &st);
      useraccess::Principals walkers;
      if (c.entered) {
        EXPECT_EQ(0, result);
        EXPECT_EQ(inodeOf(t.file("vol/" + item)), st.st_ino);
        EXPECT_EQ(0, chain.walkersOf(t.file("tree/link/" + item).c_str(), walkers));
        EXPECT_EQ(named(kUser), described(walkers));
      } else {
        EXPECT_EQ(-1, result);
        EXPECT_EQ(EACCES, errno);
        EXPECT_EQ(named(kUser), refused(chain));
        EXPECT_GT(0, chain.open(t.file("tree/link/" + item).c_str(), O_RDONLY));
        EXPECT_EQ(-1, chain.walkersOf(t.file("tree/link/" + item).c_str(), walkers));
      }
      EXPECT_EQ(0, chain.lstat(t.file("tree/root-link/" + item).c_str(), &st));
      EXPECT_EQ(0, chain.walkersOf(t.file("tree/root-link/" + item).c_str(), walkers));
      EXPECT_EQ("", described(walkers));
    }
  }

  // Root's link in a folder only root may write leads, beyond the user's
  // link, only to where the user could reach, and wherever it leads through
  // root's link. Root's link in the user's own folder is the user's to move:
  // it leads only where the user could reach, whichever link led to it.
  makeFolder(t.file("root-only"), 0, 0, 0700);
  makeFolder(t.file("root-only/open"), 0, 0, 0755);
  qxtest::writeText(t.file("root-only/open/item"), "root's\n");
  makeFolder(t.file("vol/sealed"), 0, 0, 0755);
  makeLink(t.file("root-only/open"), t.file("vol/sealed/root-link"), 0);
  makeLink(t.file("root-only/open"), t.file("vol/root-link"), 0);
  struct stat st;
  EXPECT_EQ(0, chain.lstat(t.file("tree/root-link/sealed/root-link/item").c_str(), &st));
  for (const char* path : {"tree/link/sealed/root-link/item", "tree/link/root-link/item",
                           "tree/root-link/root-link/item"}) {
    SCOPED_TRACE(path);
    errno = 0;
    EXPECT_EQ(-1, chain.lstat(t.file(path).c_str(), &st));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(named(kUser), refused(chain));
  }
  ASSERT_EQ(0, chmod(t.file("root-only").c_str(), 0711));
  for (const char* path : {"tree/link/sealed/root-link/item", "tree/link/root-link/item",
                           "tree/root-link/root-link/item"})
    EXPECT_EQ(0, chain.lstat(t.file(path).c_str(), &st)) << path;
}

// The folders the chain keeps remember whose walk reached them: a later item
// beneath a kept folder beyond a user's link is judged for that user, also
// once the folder's descriptor went and it is had again through ".." of its
// child, and a folder opened again by name is judged by the links that lead
// to it now.
TEST(FolderChain, KeptFoldersBeyondAUsersLinkJudgeLaterItemsForThatUser) {
  qxtest::TempDir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  makeFolder(t.file("tree"), 0);
  makeFolder(t.file("vol"), kUser);
  makeFolder(t.file("vol/open"), 0, 0, 0755);
  makeFolder(t.file("vol/open/closed"), 0, 0, 0700);
  ASSERT_EQ(0, qx::makeDirs(t.file("vol/open/a/b")));
  for (const char* item : {"open/item", "open/closed/item", "open/a/b/item"})
    qxtest::writeText(t.file(std::string("vol/") + item), "item\n");
  const std::string link = t.file("tree/link");

  const qxtest::ChildResult child = qxtest::runInChild([&]() {
    if (!lowerOpenFileLimit()) return 10;
    struct stat st;
    // The user's link: "open" is kept, "closed" beneath it refused; so once
    // "open" lost its descriptor to the deeper folders.
    if (symlink(t.file("vol").c_str(), link.c_str()) != 0 || lchown(link.c_str(), kUser, kUser) != 0) return 11;
    {
      FolderChain chain;
      if (chain.lstat((link + "/open/item").c_str(), &st) != 0) return 1;
      if (chain.lstat((link + "/open/closed/item").c_str(), &st) == 0) return 2;
      if (errno != EACCES || refused(chain) != named(kUser)) return 3;
      if (chain.lstat((link + "/open/a/b/item").c_str(), &st) != 0) return 4;
      if (chain.lstat((link + "/open/closed/item").c_str(), &st) == 0) return 5;
      if (refused(chain) != named(kUser)) return 6;
    }
    // Root's link, made the user's while the chain holds no descriptor of
    // "open" and cannot have it again through ".." ("a" moved away).
    if (lchown(link.c_str(), 0, 0) != 0) return 12;
    FolderChain chain;
    if (chain.lstat((link + "/open/a/b/item").c_str(), &st) != 0) return 7;
    if (chain.lstat((link + "/open/closed/item").c_str(), &st) != 0) return 8;
    if (chain.lstat((link + "/open/a/b/item").c_str(), &st) != 0) return 9;
    if (lchown(link.c_str(), kUser, kUser) != 0) return 13;
    if (rename(t.file("vol/open/a").c_str(), t.file("vol/a-moved").c_str()) != 0) return 14;
    if (chain.lstat((link + "/open/closed/item").c_str(), &st) == 0) return 20;
    if (errno != EACCES || refused(chain) != named(kUser)) return 21;
    return 0;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(0, child.status);
}

// The walk that judges a user's link holds a few descriptors at a time: a
// folder deeper than a low open-file limit leaves descriptors for is judged
// as any other, reached while every folder above it is open to the user and
// out of reach once the topmost is closed to the user, and the chain leaves
// no descriptor behind.
TEST(FolderChain, UsersLinkToADeepFolderIsJudgedUnderALowOpenFileLimit) {
  qxtest::TempDir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  makeFolder(t.file("tree"), 0);
  const std::string top = t.file("top");
  std::string target = top;
  ASSERT_EQ(0, mkdir(target.c_str(), 0755));
  for (int level = 0; level < 3 * static_cast<int>(kLowLimit); ++level) {
    target += "/d";
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
  }
  ASSERT_EQ(0, chown(target.c_str(), kUser, kUser));
  qxtest::writeText(target + "/item", "deep\n");
  makeLink(target, t.file("tree/link"), kUser);
  const std::string item = t.file("tree/link/item");

  const qxtest::ChildResult child = qxtest::runInChild([&]() {
    if (!lowerOpenFileLimit()) return 10;
    // 1 reached, 0 refused as the link of the user, -1 anything else.
    auto reached = [&]() {
      FolderChain chain;
      struct stat st;
      if (chain.lstat(item.c_str(), &st) == 0) return st.st_ino == inodeOf(target + "/item") ? 1 : -1;
      return errno == EACCES && refused(chain) == named(kUser) ? 0 : -1;
    };
    if (reached() != 1) return 1;
    if (chmod(top.c_str(), 0700) != 0) return 11;
    if (reached() != 0) return 2;
    // Once the log is open, judging leaves every descriptor as it was.
    const size_t before = openDescriptors();
    if (reached() != 0) return 3;
    if (chmod(top.c_str(), 0755) != 0) return 12;
    if (reached() != 1) return 4;
    if (openDescriptors() != before) return 5;
    return 0;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(0, child.status);
}

// The link of the process's own user is followed wherever it leads.
TEST(FolderChain, FollowsTheLinksOfTheJobsOwnUser) {
  qxtest::TempDir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  makeFolder(t.file("tree"), 0);
  makeFolder(t.file("root-folder"), 0);
  qxtest::writeText(t.file("root-folder/item"), "root's\n");
  makeLink(t.file("root-folder"), t.file("tree/mine"), kOtherUser);
  makeLink(t.file("root-folder"), t.file("tree/theirs"), kUser);

  const qxtest::ChildResult child = qxtest::runInChild([&t]() {
    if (setegid(kOtherUser) != 0 || seteuid(kOtherUser) != 0) return 10;
    FolderChain chain;
    struct stat st;
    if (chain.lstat(t.file("tree/mine/item").c_str(), &st) != 0) return 1;
    if (chain.lstat(t.file("tree/theirs/item").c_str(), &st) == 0) return 2;
    if (refused(chain) != named(kUser)) return 3;
    return 0;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(0, child.status);
}

TEST(FolderChain, LinkAtTheItemIsNeverFollowed) {
  qxtest::TempDir t;
  qxtest::writeText(t.file("file"), "data\n");
  ASSERT_EQ(0, mkdir(t.file("dir").c_str(), 0755));
  ASSERT_EQ(0, symlink("file", t.file("link").c_str()));
  ASSERT_EQ(0, symlink("dir", t.file("dirlink").c_str()));
  struct utimbuf old = {1000000000, 1000000000};
  ASSERT_EQ(0, ::utime(t.file("file").c_str(), &old));

  FolderChain chain;
  struct stat st;
  ASSERT_EQ(0, chain.lstat(t.file("link").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  errno = 0;
  EXPECT_EQ(-1, chain.open(t.file("link").c_str(), O_RDONLY));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_EQ(nullptr, chain.opendir(t.file("dirlink").c_str()));
  char target[16] = {};
  EXPECT_EQ(4, chain.readlink(t.file("link").c_str(), target, sizeof(target)));
  EXPECT_STREQ("file", target);
  // Times go to the link itself, never to the file behind it.
  struct utimbuf now = {2000000000, 2000000000};
  EXPECT_EQ(0, chain.utime(t.file("link").c_str(), &now));
  ASSERT_EQ(0, ::lstat(t.file("file").c_str(), &st));
  EXPECT_EQ(1000000000, st.st_mtime);

  // The item under its own name is opened as ever.
  const int fd = chain.open(t.file("file").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_LE(0, fd);
  if (fd >= 0) close(fd);
  DIR* dir = chain.opendir(t.file("dir").c_str());
  EXPECT_NE(nullptr, dir);
  if (dir != nullptr) closedir(dir);
}

TEST(FolderChain, LinksEndAfterTheHopLimit) {
  qxtest::TempDir t;
  // A loop, and a row of links one longer than the limit.
  ASSERT_EQ(0, symlink("b", t.file("a").c_str()));
  ASSERT_EQ(0, symlink("a", t.file("b").c_str()));
  ASSERT_EQ(0, mkdir(t.file("end").c_str(), 0755));
  qxtest::writeText(t.file("end/item"), "x\n");
  std::string previous = "end";
  for (int i = 0; i <= FolderChain::kMaxLinkHops; ++i) {
    const std::string name = "hop" + std::to_string(i);
    ASSERT_EQ(0, symlink(previous.c_str(), t.file(name).c_str()));
    previous = name;
  }
  FolderChain chain;
  struct stat st;
  errno = 0;
  EXPECT_EQ(-1, chain.lstat(t.file("a/item").c_str(), &st));
  EXPECT_EQ(ELOOP, errno);
  const std::string atLimit = "hop" + std::to_string(FolderChain::kMaxLinkHops - 1);
  EXPECT_EQ(0, chain.lstat(t.file(atLimit + "/item").c_str(), &st));
  errno = 0;
  EXPECT_EQ(-1, chain.lstat(t.file(previous + "/item").c_str(), &st));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_EQ("", refused(chain));
}

// A tree far deeper than the open-file limit allows descriptors for, walked
// in the order of a scan (down, then back up level by level): every item is
// reached and the chain never holds more than its bound.
TEST(FolderChain, DeepTreeIsWalkedWithinTheBoundOfALowOpenFileLimit) {
  qxtest::TempDir t;
  const int depth = 400;
  makeDeepTree(t.file("tree"), depth);
  const std::vector<std::string> entries = qxtest::treePaths(t.file("tree"));
  ASSERT_EQ(static_cast<size_t>(2 * depth + 1), entries.size());
  ASSERT_GT(entries.back().size(), static_cast<size_t>(PATH_MAX));

  const qxtest::ChildResult child = qxtest::runInChild([&entries]() {
    if (!lowerOpenFileLimit()) return 10;
    FolderChain chain;
    if (chain.bound() != 2) return 11;
    size_t most = 0;  // descriptors of the process at any step
    for (const std::string& entry : entries) {
      struct stat st;
      if (chain.lstat(entry.c_str(), &st) != 0) return 1;
      if (S_ISREG(st.st_mode)) {
        const int fd = chain.open(entry.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 2;
        close(fd);
      } else {
        DIR* dir = chain.opendir(entry.c_str());
        if (dir == nullptr) return 3;
        closedir(dir);
      }
      if (chain.kept() > chain.bound()) return 4;
      most = std::max(most, openDescriptors());
    }
    chain.clear();
    if (chain.kept() != 0) return 5;
    // What stays open besides the chain (the log) was open at every step.
    if (most > openDescriptors() + chain.bound()) return 6;
    return 0;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(0, child.status);
}

// A folder whose descriptor the chain let go of and that is then replaced:
// the chain opens its path again under the rule, so a new folder is taken
// and a user's link in its place is refused.
TEST(FolderChain, FolderReplacedAfterItsDescriptorWentIsResolvedAfresh) {
  for (const bool byLink : {false, true}) {
    SCOPED_TRACE(byLink ? "replaced by a user's link to root's folder" : "replaced by another folder");
    qxtest::TempDir t;
    const std::string tree = t.file("tree");
    ASSERT_EQ(0, qx::makeDirs(tree + "/a/b/c"));
    qxtest::writeText(tree + "/a/b/c/item", "deep\n");
    makeFolder(t.file("root-folder"), 0, 0700);
    qxtest::writeText(t.file("root-folder/item"), "root's\n");

    const qxtest::ChildResult child = qxtest::runInChild([&]() {
      if (!lowerOpenFileLimit()) return 10;
      FolderChain chain;
      struct stat st;
      // Only the two deepest folders keep their descriptors.
      if (chain.lstat((tree + "/a/b/c/item").c_str(), &st) != 0) return 1;
      // "a" goes, with "b" moved out of it so that "a" cannot be reached
      // again as the parent of "b".
      if (rename((tree + "/a/b").c_str(), (tree + "/moved-b").c_str()) != 0) return 11;
      if (rename((tree + "/a").c_str(), (tree + "/old-a").c_str()) != 0) return 12;
      if (byLink) {
        if (symlink(t.file("root-folder").c_str(), (tree + "/a").c_str()) != 0) return 13;
        if (lchown((tree + "/a").c_str(), kUser, kUser) != 0) return 14;
        if (chain.lstat((tree + "/a/item").c_str(), &st) == 0) return 2;
        if (errno != EACCES || refused(chain) != named(kUser)) return 3;
      } else {
        if (mkdir((tree + "/a").c_str(), 0755) != 0) return 15;
        qxtest::writeText(tree + "/a/item", "new\n");
        if (chain.lstat((tree + "/a/item").c_str(), &st) != 0) return 4;
        if (st.st_ino != inodeOf(tree + "/a/item")) return 5;
      }
      return 0;
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(0, child.status);
  }
}
