// Deleting what an object-store migration job backed up: the workers' lists
// merged into the job's final list, and exactly the listed items removed, as
// what they were listed and only while they are what was backed up.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "DeleteListLine.h"
#include "MerrowUNIX.h"
#include "job_fixture.h"
#include "qx/jobmgr.h"

using namespace jobtest;

namespace {

const long long kJob = 77;

// A job driver of job kJob.
struct DeletingJob {
  JobRoot root;
  MerrowBase job;
  qxtest::TempDir collect;  // the job's collect directory
  qxtest::TempDir tree;     // what was backed up
  DeletingJob() { parse(job, {"-a", "2:33", "-j", std::to_string(kJob)}); }

  MerrowUNIX& companion() { return *job.unixCompanion; }
  // Writes a worker's list naming `items` (a trailing '/' marks a folder),
  // as the worker's end-of-item sender writes it: a file with what it is
  // now, as it was backed up, and every item with the folder that holds it
  // now (without it with `withFolder` false, as older lists were written),
  // reached on the walk of `walkers`; the file `recent` listed as recent.
  void workerList(int pid, const std::vector<std::string>& items, long long jobId = kJob, bool withFolder = true,
                  const std::string& recent = "", const useraccess::Principals& walkers = {}) const {
    std::string text;
    for (const std::string& item : items) {
      const bool folder = item.back() == '/';
      const std::string path = tree.file(folder ? item.substr(0, item.size() - 1) : item);
      struct stat st, holding;
      const bool held = withFolder && stat(path.substr(0, path.rfind('/')).c_str(), &holding) == 0;
      ItemFolder holder = ItemFolder::of(holding);
      holder.walkers = walkers;
      if (folder)
        text += (held ? encodeDeleteListLine(path, holder) : encodeDeleteListLine(path, true)) + "\n";
      else if (lstat(path.c_str(), &st) != 0)
        text += encodeDeleteListLine(path, false) + "\n";
      else {
        BackedUpItem state = BackedUpItem::of(st);
        state.recent = item == recent;
        text += encodeDeleteListLine(path, state, held ? &holder : nullptr) + "\n";
      }
    }
    qxtest::writeText(collect.file("DeleteTheseFiles_" + std::to_string(jobId) + "_" + std::to_string(pid) + ".qxf"),
                      text);
  }
  void file(const std::string& relative, const std::string& text = "x") const {
    qxtest::writeText(tree.file(relative), text);
  }
  void folder(const std::string& relative) const { mkdir(tree.file(relative).c_str(), 0755); }
  bool exists(const std::string& relative) const {
    struct stat st;
    return lstat(tree.file(relative).c_str(), &st) == 0;
  }
  std::string finalList() const { return collect.file("DeleteTheseFiles_" + std::to_string(kJob) + ".qxf"); }
  // The job's results lines, of every results file.
  std::vector<std::string> results() const {
    std::vector<std::string> lines;
    qx::readRawResults(2, kJob, 1, lines);
    return lines;
  }
};

}  // namespace

TEST(DeleteBackedUpFiles, RemovesExactlyTheListedItemsWhateverTheirNames) {
  DeletingJob t;
  t.folder("a");
  t.folder("a/b");
  t.file("a/file1");
  t.file("a/b/file2");
  // Names a reader would get wrong unless it decodes as the writer
  // encodes; each has a neighbour it must not be taken for.
  for (const char* name : {"pct%41", "pctA", "trail ", "trail", "line\nfeed", "line"}) t.file(name);
  t.file("keep");
  t.workerList(100, {"a/file1", "a/b/", "pct%41", "line\nfeed"});
  t.workerList(200, {"a/", "a/b/file2", "trail "});

  CWuError error = t.companion().DeleteBackedUpFiles(t.collect.path());
  EXPECT_FALSE(error.IsError()) << error.AsString();
  for (const char* gone : {"a", "pct%41", "trail ", "line\nfeed"}) EXPECT_FALSE(t.exists(gone)) << gone;
  for (const char* kept : {"pctA", "trail", "line", "keep"}) EXPECT_TRUE(t.exists(kept)) << kept;

  // The worker lists were consumed into the final list, which stays; a
  // second call deletes from it again and finds nothing left to fail on.
  EXPECT_FALSE(qxtest::readText(t.finalList()).empty());
  EXPECT_EQ("", qxtest::readText(t.collect.file("DeleteTheseFiles_77_100.qxf")));
  error = t.companion().DeleteBackedUpFiles(t.collect.path());
  EXPECT_FALSE(error.IsError()) << error.AsString();
}

// What was not backed up survives, and so does the folder holding it; an
// item that is no longer what was listed stays too; each is reported.
TEST(DeleteBackedUpFiles, UnlistedContentAndChangedItemsStayAndAreReported) {
  DeletingJob t;
  t.folder("dir");
  t.file("dir/listed");
  t.file("became");
  t.folder("wasfolder");
  t.workerList(100, {"dir/", "dir/listed", "became", "wasfolder/"});
  t.file("dir/new");  // made after the scan
  // A file when backed up, a folder with content now; and the other way.
  unlink(t.tree.file("became").c_str());
  t.folder("became");
  t.file("became/inside");
  rmdir(t.tree.file("wasfolder").c_str());
  t.file("wasfolder");

  CWuError error = t.companion().DeleteBackedUpFiles(t.collect.path());
  ASSERT_TRUE(error.IsError());
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1627)) << error.AsString();
  EXPECT_NE(std::string::npos, error.AsString().find("Failed to delete some file(s)/folder(s)"));
  EXPECT_FALSE(t.exists("dir/listed"));
  for (const char* kept : {"dir", "dir/new", "became", "became/inside", "wasfolder"})
    EXPECT_TRUE(t.exists(kept)) << kept;
  EXPECT_EQ(std::vector<std::string>{t.tree.file("became") +
                                     " Not deleted after backup: it changed after it was backed up"},
            t.results());
}

// A file is removed only while it is what was backed up, and only from the
// folder that held it (lists that do not say which: only when it is reached
// without following a symbolic link): one written to, touched or replaced
// since its backup keeps what no backup holds, and a path whose folder was
// swapped for a link or another folder names another file. Each such file
// stays, with a results line naming it. So does a file listed as recent
// (changed so shortly before its read that a rewrite right after it leaves
// no trace), unchanged since: it may have changed while it was read.
TEST(DeleteBackedUpFiles, FilesChangedOrReachedThroughALinkAfterTheBackupStay) {
  struct Case {
    const char* name;
    // Done between the backup (the listing) and the deletion, on the
    // listed file `path` of the tree (its folder `folder`).
    void (*change)(const std::string& path, const std::string& folder, const std::string& outside);
    const char* why;  // null: the file is deleted
    // Where a list without the folder that held the file says otherwise.
    const char* whyWithoutFolder = nullptr;
    bool recent = false;  // the file is listed as recent
  } cases[] = {
      {"unchanged", [](const std::string&, const std::string&, const std::string&) {}, nullptr},
      {"unchanged, listed as recent", [](const std::string&, const std::string&, const std::string&) {},
       "it may have changed while it was read", nullptr, true},
      {"appended, listed as recent",
       [](const std::string& path, const std::string&, const std::string&) {
         qxtest::writeText(path, "backed up, then more");
       },
       "it changed after it was backed up", nullptr, true},
      {"appended",
       [](const std::string& path, const std::string&, const std::string&) {
         qxtest::writeText(path, "backed up, then more");
       },
       "it changed after it was backed up"},
      {"rewritten, same size",
       [](const std::string& path, const std::string&, const std::string&) { qxtest::writeText(path, "BACKED UP"); },
       "it changed after it was backed up"},
      {"mode changed",
       [](const std::string& path, const std::string&, const std::string&) { chmod(path.c_str(), 0600); },
       "it changed after it was backed up"},
      {"replaced",
       [](const std::string& path, const std::string&, const std::string&) {
         qxtest::writeText(path + ".new", "backed up");
         rename((path + ".new").c_str(), path.c_str());
       },
       "it changed after it was backed up"},
      {"now a link",
       [](const std::string& path, const std::string&, const std::string& outside) {
         unlink(path.c_str());
         symlink((outside + "/file").c_str(), path.c_str());
       },
       "it changed after it was backed up"},
      {"folder swapped for a link",
       [](const std::string&, const std::string& folder, const std::string& outside) {
         // The tree's folder goes elsewhere; the link leads to a folder
         // outside the tree holding a file of the same name.
         rename(folder.c_str(), (folder + ".moved").c_str());
         symlink(outside.c_str(), folder.c_str());
       },
       "a folder on its path is a symbolic link or no folder"},
      {"folder swapped for another folder",
       [](const std::string&, const std::string& folder, const std::string&) {
         rename(folder.c_str(), (folder + ".moved").c_str());
         mkdir(folder.c_str(), 0755);
         qxtest::writeText(folder + "/file", "never backed up");
       },
       "its folder is not the one it was backed up from", "it changed after it was backed up"},
  };
  for (const Case& c : cases) {
    for (bool withFolder : {true, false}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(withFolder ? "listed with its folder" : "listed without its folder");
      const char* why = !withFolder && c.whyWithoutFolder != nullptr ? c.whyWithoutFolder : c.why;
      DeletingJob t;
      qxtest::TempDir outside;
      qxtest::writeText(outside.file("file"), "outside the tree");
      t.folder("sub");
      t.file("sub/file", "backed up");
      t.file("other");
      t.workerList(100, {"sub/file", "other"}, kJob, withFolder, c.recent ? "sub/file" : "");
      const std::string path = t.tree.file("sub/file");
      struct stat backedUp;
      ASSERT_EQ(0, lstat(path.c_str(), &backedUp));
      qxtest::waitUntilTheClockPasses(backedUp.st_ctim);
      c.change(path, t.tree.file("sub"), outside.path());

      CWuError error = t.companion().DeleteBackedUpFiles(t.collect.path());
      EXPECT_EQ("outside the tree", qxtest::readText(outside.file("file")));
      if (why == nullptr) {
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(t.exists("sub/file"));
        EXPECT_FALSE(t.exists("other"));
        EXPECT_EQ(std::vector<std::string>{}, t.results());
        continue;
      }
      EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1627)) << error.AsString();
      EXPECT_TRUE(t.exists("sub/file"));
      EXPECT_EQ(std::vector<std::string>{path + " Not deleted after backup: " + why}, t.results());
      EXPECT_EQ(1, jobtest::countLog("Keeping [" + path + "]: " + why));
      // The rest of the list goes all the same.
      EXPECT_FALSE(t.exists("other"));
    }
  }
}

// Items whose path led through a symbolic link when they were backed up
// ("/data/..." with "/data" a link) go through it while it leads to the
// folders that held them, and a link listed itself goes after them; once it
// leads elsewhere, or from a list that does not say which folder held them,
// they stay and are reported.
TEST(DeleteBackedUpFiles, ItemsBehindALinkGoOnlyFromTheFoldersThatHeldThem) {
  const struct {
    const char* name;
    bool withFolder;
    bool retargeted;  // the link leads to a copy of the tree since the backup
    bool linkListed;  // the link was backed up as well
    bool deleted;
  } cases[] = {
      {"the link as at the backup", true, false, false, true},
      {"the link as at the backup, listed itself", true, false, true, true},
      {"the link leads elsewhere", true, true, false, false},
      {"listed without the folders", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeletingJob t;
    for (const char* folder : {"real", "real/sub", "copy", "copy/sub"}) t.folder(folder);
    t.file("real/sub/file", "backed up");
    t.file("copy/sub/file", "never backed up");
    ASSERT_EQ(0, symlink("real", t.tree.file("data").c_str()));
    std::vector<std::string> listed = {"data/sub/file", "data/sub/"};
    if (c.linkListed) listed.insert(listed.begin(), "data");
    t.workerList(100, listed, kJob, c.withFolder);
    if (c.retargeted) {
      ASSERT_EQ(0, unlink(t.tree.file("data").c_str()));
      ASSERT_EQ(0, symlink("copy", t.tree.file("data").c_str()));
    }
    CWuError error = t.companion().DeleteBackedUpFiles(t.collect.path());
    EXPECT_EQ("never backed up", qxtest::readText(t.tree.file("copy/sub/file")));
    if (c.deleted) {
      EXPECT_FALSE(error.IsError()) << error.AsString();
      EXPECT_FALSE(t.exists("real/sub"));
      EXPECT_EQ(!c.linkListed, t.exists("data"));
      EXPECT_EQ(std::vector<std::string>{}, t.results());
      continue;
    }
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1627)) << error.AsString();
    EXPECT_EQ("backed up", qxtest::readText(t.tree.file("real/sub/file")));
    const std::string why = " Not deleted after backup: a folder on its path is a symbolic link or no folder";
    // Files are reported first, then folders.
    EXPECT_EQ((std::vector<std::string>{t.tree.file("data/sub/file") + why, t.tree.file("data/sub") + why}),
              t.results());
  }
}

// An item the backup reached through another user's link goes only where
// that user could remove it alone: write and search permission on its folder
// by the folder's mode bits (owner, group by the user's groups, others) and
// its access list as the system reads it, and in a sticky folder the item or
// the folder the user's. Otherwise it stays, and the results say whose link it
// was reached through.
TEST(DeleteBackedUpFiles, ItemsReachedThroughAUsersLinkGoOnlyWhereThatUserCouldRemoveThem) {
  const uid_t user = 65534;
  const struct passwd* entry = getpwuid(user);
  if (entry == nullptr) GTEST_SKIP() << "user " << user << " is not in the user database";
  const gid_t userGroup = entry->pw_gid;
  const struct {
    const char* name;
    uid_t folderOwner;  // of "sub", which holds the listed items
    gid_t folderGroup;
    mode_t folderMode;
    uid_t itemOwner;  // of the listed file and folder
    int accessList;  // 1: one that lets the user write and search; 2: one that keeps the user out
    bool removed;
  } cases[] = {
      {"the user's folder", user, userGroup, 0755, 0, 0, true},
      {"root's folder open to all", 0, 0, 0755, user, 0, false},
      {"root's folder all may write", 0, 0, 0777, 0, 0, true},
      {"root's folder all may write but not search", 0, 0, 0776, 0, 0, false},
      {"root's folder the user's group may write", 0, userGroup, 0770, 0, 0, true},
      {"root's folder the user's group may only read", 0, userGroup, 0757, 0, 0, false},
      {"root's sticky folder, root's items", 0, 0, 01777, 0, 0, false},
      {"root's sticky folder, the user's items", 0, 0, 01777, user, 0, true},
      {"the user's sticky folder, root's items", user, userGroup, 01777, 0, 0, true},
      {"root's folder all may write, with an access list that lets the user", 0, 0, 0777, 0, 1, true},
      {"root's folder all may write, with an access list that keeps the user out", 0, 0, 0777, 0, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeletingJob t;
    t.folder("sub");
    t.file("sub/file", "backed up");
    t.folder("sub/empty");
    const std::string sub = t.tree.file("sub");
    for (const char* item : {"/file", "/empty"})
      ASSERT_EQ(0, chown((sub + item).c_str(), c.itemOwner, c.itemOwner)) << item;
    ASSERT_EQ(0, chown(sub.c_str(), c.folderOwner, c.folderGroup));
    ASSERT_EQ(0, chmod(sub.c_str(), c.folderMode));
    const bool listed = c.accessList == 0 ||
                        (c.accessList == 1 ? qxtest::setExtendedAccessList(sub, 0777, user)
                                           : qxtest::setAccessListKeepingOut(sub, 0777, user));
    if (!listed) {
      std::cerr << "Case skipped, the file system takes no access list: " << c.name << "\n";
      continue;
    }
    t.workerList(100, {"sub/file", "sub/empty/"}, kJob, true, "", {useraccess::Principal::user(user)});

    CWuError error = t.companion().DeleteBackedUpFiles(t.collect.path());
    EXPECT_EQ(!c.removed, t.exists("sub/file"));
    EXPECT_EQ(!c.removed, t.exists("sub/empty"));
    if (c.removed) {
      EXPECT_FALSE(error.IsError()) << error.AsString();
      EXPECT_EQ(std::vector<std::string>{}, t.results());
      continue;
    }
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1627)) << error.AsString();
    const std::string why = " Not deleted after backup: a folder on its path is a link of user 65534, who may not "
                            "remove it";
    EXPECT_EQ((std::vector<std::string>{sub + "/file" + why, sub + "/empty" + why}), t.results());
  }

  // Without the user, the same items in root's folder go.
  DeletingJob t;
  t.folder("sub");
  t.file("sub/file", "backed up");
  t.workerList(100, {"sub/file", "sub/"});
  EXPECT_FALSE(t.companion().DeleteBackedUpFiles(t.collect.path()).IsError());
  EXPECT_FALSE(t.exists("sub"));
}

// An item reached on the walk of a member of a group, or of any user (a link
// they could have put in place), goes only where the folder's bits let
// them remove it: the group's on a folder of that group, else the others';
// in a sticky folder never, as none of them is known to own the item or the
// folder. Reached on the walk of several, it goes only where each of them
// could remove it, and the results name the first who could not.
TEST(DeleteBackedUpFiles, ItemsReachedOnTheWalkOfAGroupOrAnyUserGoOnlyWhereTheirBitsLetThem) {
  const uid_t user = 65534;
  const gid_t group = 65533;
  const useraccess::Principal member = useraccess::Principal::groupMember(group);
  const useraccess::Principal anyone = useraccess::Principal::anyone();
  const struct {
    const char* name;
    useraccess::Principals walkers;
    uid_t folderOwner;  // of "sub", which holds the listed items
    gid_t folderGroup;
    mode_t folderMode;
    const char* refused;  // "" when the items go
  } cases[] = {
      {"a member, the group's folder it may write", {member}, 0, group, 0770, ""},
      {"a member, another group's folder", {member}, 0, 0, 0770, "group 65533"},
      {"a member, the group's folder others may write", {member}, 0, group, 0757, "group 65533"},
      {"a member, the group's sticky folder", {member}, 0, group, 01770, "group 65533"},
      {"any user, a folder all may write", {anyone}, 0, group, 0777, ""},
      {"any user, a folder the group may write", {anyone}, 0, group, 0775, "any user"},
      {"a user and a member, both may write", {useraccess::Principal::user(user), member}, user, group, 0775, ""},
      {"a user and a member, only the user may write", {useraccess::Principal::user(user), member}, user, 0, 0775,
       "group 65533"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeletingJob t;
    t.folder("sub");
    t.file("sub/file", "backed up");
    const std::string sub = t.tree.file("sub");
    ASSERT_EQ(0, chown(sub.c_str(), c.folderOwner, c.folderGroup));
    ASSERT_EQ(0, chmod(sub.c_str(), c.folderMode));
    t.workerList(100, {"sub/file"}, kJob, true, "", c.walkers);

    CWuError error = t.companion().DeleteBackedUpFiles(t.collect.path());
    const bool removed = *c.refused == '\0';
    EXPECT_EQ(!removed, t.exists("sub/file"));
    EXPECT_EQ(removed, !error.IsError()) << error.AsString();
    const std::vector<std::string> kept = {sub + "/file Not deleted after backup: a folder on its path is a link of " +
                                           c.refused + ", who may not remove it"};
    EXPECT_EQ(removed ? std::vector<std::string>{} : kept, t.results());
  }
}

// Removing one name of a hard-linked file changes the inode's change time:
// its other listed names are still what was backed up and go too.
TEST(DeleteBackedUpFiles, EveryListedNameOfAHardLinkedFileGoes) {
  DeletingJob t;
  t.file("one");
  ASSERT_EQ(0, link(t.tree.file("one").c_str(), t.tree.file("two").c_str()));
  ASSERT_EQ(0, link(t.tree.file("one").c_str(), t.tree.file("three").c_str()));
  t.workerList(100, {"one", "two", "three"});
  struct stat backedUp;
  ASSERT_EQ(0, lstat(t.tree.file("one").c_str(), &backedUp));
  qxtest::waitUntilTheClockPasses(backedUp.st_ctim);
  CWuError error = t.companion().DeleteBackedUpFiles(t.collect.path());
  EXPECT_FALSE(error.IsError()) << error.AsString();
  for (const char* name : {"one", "two", "three"}) EXPECT_FALSE(t.exists(name)) << name;
  EXPECT_EQ(std::vector<std::string>{}, t.results());
}

// A line written before lists carried the backed-up state still reads: its
// folder is removed when empty, its file is not removed unverified.
TEST(DeleteBackedUpFiles, LinesWithoutTheBackedUpStateStillRead) {
  DeletingJob t;
  t.folder("old");
  t.file("old/file");
  t.folder("old/empty");
  qxtest::writeText(t.collect.file("DeleteTheseFiles_77_100.qxf"),
                    t.tree.file("old/file") + "\n" + t.tree.file("old/empty") + "/\n");
  CWuError error = t.companion().DeleteBackedUpFiles(t.collect.path());
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1627)) << error.AsString();
  EXPECT_TRUE(t.exists("old/file"));
  EXPECT_FALSE(t.exists("old/empty"));
  EXPECT_EQ(std::vector<std::string>{t.tree.file("old/file") +
                                     " Not deleted after backup: the list does not say what was backed up"},
            t.results());
}

TEST(DeleteBackedUpFiles, MergesOnlyThisJobsListsOnceAndWithoutTheSorter) {
  DeletingJob t;
  t.file("mine");
  t.file("theirs");
  t.file("later");
  t.workerList(100, {"mine"});
  t.workerList(100, {"theirs"}, kJob + 1);  // another job of the same subclient
  t.root.setKnobs("BatchSort::sort = refuse\n");

  EXPECT_FALSE(t.companion().DeleteBackedUpFiles(t.collect.path()).IsError());
  EXPECT_FALSE(t.exists("mine"));
  EXPECT_TRUE(t.exists("theirs"));
  EXPECT_NE("", qxtest::readText(t.collect.file("DeleteTheseFiles_78_100.qxf")));

  // The final list is merged once: a list that turns up later is not read.
  t.workerList(101, {"later"});
  EXPECT_FALSE(t.companion().DeleteBackedUpFiles(t.collect.path()).IsError());
  EXPECT_TRUE(t.exists("later"));
  t.root.setKnobs("");
}

TEST(DeleteBackedUpFiles, NoListsGiveAnEmptyFinalListAndDeleteNothing) {
  DeletingJob t;
  t.file("keep");
  EXPECT_FALSE(t.companion().DeleteBackedUpFiles(t.collect.path()).IsError());
  struct stat st;
  ASSERT_EQ(0, stat(t.finalList().c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  EXPECT_TRUE(t.exists("keep"));
}

TEST(DeleteBackedUpFiles, AppendFileSkipsEmptyLinesAndAMissingSource) {
  DeletingJob t;
  const std::string from = t.collect.file("from"), to = t.collect.file("to");
  qxtest::writeText(from, "one\n\ntwo");
  EXPECT_FALSE(t.companion().AppendFile(from, to, "|s").IsError());
  EXPECT_FALSE(t.companion().AppendFile(t.collect.file("missing"), to, "").IsError());
  EXPECT_EQ("one|s\ntwo|s\n", qxtest::readText(to));
  EXPECT_TRUE(t.companion().AppendFile(from, t.collect.file("no/such/dir/to"), "").IsError());
}
