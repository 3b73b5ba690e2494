// Whole jobs over trees whose folders turn into links after the scan, or
// that are named through links: what is archived, what fails and how the
// job ends; and a deep tree backed up under a low open-file limit.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "index_reader.h"
#include "qx/jobmgr.h"
#include "qx/platform.h"
#include "tree_compare.h"

namespace {

const uid_t kUser = 65534;
// A group the folders of the cases below belong to; nothing is asked of its
// members.
const gid_t kGroup = 65533;

void ownBy(const std::string& path, uid_t owner) { ASSERT_EQ(0, lchown(path.c_str(), owner, owner)) << path; }

// The work folder of a test, open to all, by its path without links (as a
// deletion names its items).
std::string openWorkFolder(const qxtest::TempDir& work) {
  EXPECT_EQ(0, chmod(work.path().c_str(), 0755));
  char* real = realpath(work.path().c_str(), nullptr);
  const std::string path = real != nullptr ? real : work.path();
  free(real);
  return path;
}

// The folder "tree/h" of a case under a work folder, of `owner`, with a
// folder "d" in it holding "secret", both of the mover (the folder's owner
// unless another is named), that the scan lists; and root's link "rl" to
// `target`, made once the scan is done in "away", a folder of the mover's.
// The mover then moves "d" away (to "away") and "rl" into its place, in a
// process of their own.
struct LinkHolder {
  static constexpr uid_t kOwner = static_cast<uid_t>(-1);
  uid_t owner;
  gid_t group;
  mode_t mode;
  uid_t mover = kOwner;

  uid_t moving() const { return mover == kOwner ? owner : mover; }
  void make(const std::string& work) const {
    const std::string h = work + "/tree/h";
    ASSERT_EQ(0, qx::replaceFile(h + "/d/secret", "scanned\n"));
    ASSERT_EQ(0, qx::makeDirs(work + "/away"));
    for (const std::string& path : {h + "/d", h + "/d/secret", work + "/away"}) ownBy(path, moving());
    ASSERT_EQ(0, chown(h.c_str(), owner, group));
    ASSERT_EQ(0, chmod(h.c_str(), mode));
  }
  void swap(const std::string& work, const std::string& target) const {
    const std::string h = work + "/tree/h", away = work + "/away";
    ASSERT_EQ(0, symlink(target.c_str(), (away + "/rl").c_str()));
    const uid_t user = moving();
    const qxtest::ChildResult moved = qxtest::runInChild([&]() {
      if (setgid(user) != 0 || setuid(user) != 0) return 10;
      if (rename((h + "/d").c_str(), (away + "/d").c_str()) != 0) return 11;
      return rename((away + "/rl").c_str(), (h + "/d").c_str()) == 0 ? 0 : 12;
    });
    ASSERT_TRUE(moved.exited && moved.status == 0) << "moved as user " << user << ": " << moved.status;
  }
};

// A folder of root's under `work`, with group `group` and mode `mode`,
// holding "secret" (root's, `fileMode`) with `text`.
void makeTarget(const std::string& folder, gid_t group, mode_t mode, mode_t fileMode, const std::string& text) {
  ASSERT_EQ(0, qx::replaceFile(folder + "/secret", text));
  ASSERT_EQ(0, chown(folder.c_str(), 0, group));
  ASSERT_EQ(0, chmod(folder.c_str(), mode));
  ASSERT_EQ(0, chmod((folder + "/secret").c_str(), fileMode));
}

}  // namespace

// A user who owns a folder of the backed-up tree swaps it, after the scan,
// for a link to where the user could not go alone, holding files only root
// may read under the same names: a folder only root may read, a folder of
// the user's own inside a folder only root may enter, or a folder only root
// may enter inside a folder of the user's that the user could reach. The job
// never goes where the user could not: the items fail with the link's owner
// as their reason, nothing of root's is archived, and the job completes with
// errors.
TEST(FolderLinkJob, FolderSwappedForAnotherUsersLinkIsNeverFollowed) {
  const struct {
    const char* name;
    const char* target;  // the link's target, under the work folder; the user's unless it is `closed`
    const char* closed;  // root's, 0700, under the work folder
    const char* items;   // the folder of the items beneath the link's folder and its target
    uint64_t jobId;
  } cases[] = {
      {"a folder only root may read", "secret", "secret", "", 1801},
      {"a folder of the user's behind a folder only root may enter", "vault/user", "vault", "", 1804},
      {"a folder only root may enter inside a folder of the user's", "vol", "vol/closed", "closed/", 1805},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir work;
    // Open to all: only the folder the case closes keeps the user out.
    ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
    const std::string source = work.file("tree");
    const std::string items = std::string("/user/") + c.items;
    ASSERT_EQ(0, qx::replaceFile(source + "/ok", "plain\n"));
    ASSERT_EQ(0, qx::replaceFile(source + items + "a", "the user's a\n"));
    ASSERT_EQ(0, qx::replaceFile(source + items + "b", "the user's b\n"));
    for (const std::string& name : {std::string("/user"), items, items + "a", items + "b"}) ownBy(source + name, kUser);
    const std::string target = work.file(c.target);
    const std::string behind = target + "/" + c.items;
    ASSERT_EQ(0, qx::replaceFile(behind + "a", "root only a\n"));
    ASSERT_EQ(0, qx::replaceFile(behind + "b", "root only b\n"));
    ASSERT_EQ(0, chmod(work.file(c.closed).c_str(), 0700));
    if (std::string(c.closed) != c.target) ownBy(target, kUser);
    ASSERT_EQ(0, chmod((behind + "a").c_str(), 0600));
    ASSERT_EQ(0, chmod((behind + "b").c_str(), 0600));

    qxtest::BackupRoot root(1);
    root.write("registry.ini", "[FileSystemAgent]\nsUseIndexForFailedItems = yes\n");
    root.write("index/lookup.out", "");
    const qx::ScanSummary scanned = e2e::scan(source, 1);
    ASSERT_EQ(0, rename((source + "/user").c_str(), work.file("user-moved").c_str()));
    ASSERT_EQ(0, symlink(target.c_str(), (source + "/user").c_str()));
    ownBy(source + "/user", kUser);

    const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(c.jobId, 1, scanned), 120);
    EXPECT_TRUE(run.exited && run.status == 0) << run.output;
    EXPECT_EQ("3,1,0", e2e::completion(c.jobId)) << "the job must not report plain success";

    const std::vector<qx::ArchiveItem> archived = qxtest::readJobItems(c.jobId);
    for (const qx::ArchiveItem& item : archived)
      EXPECT_EQ(std::string::npos, item.contents().find("root only")) << item.name << " holds root's data";
    const qx::ArchiveItem* ok = e2e::itemNamed(archived, source + "/ok");
    ASSERT_NE(nullptr, ok);
    EXPECT_EQ("plain\n", ok->contents());
    for (const std::string& name : {items + "a", items + "b"}) {
      SCOPED_TRACE(name);
      const qx::ArchiveItem* item = e2e::itemNamed(archived, source + name);
      ASSERT_NE(nullptr, item);
      EXPECT_EQ(qx::kItemEndFailed, item->endType);
      long long code = 0;
      std::string text;
      e2e::failureOf(*item, code, text);
      EXPECT_EQ(EACCES, code);
      EXPECT_EQ("a folder on its path is a link of user 65534", text);
    }

    std::vector<std::string> results;
    ASSERT_TRUE(qx::readRawResults(2, c.jobId, 1, results));
    EXPECT_EQ((std::vector<std::string>{source + items + "a a folder on its path is a link of user 65534",
                                        source + items + "b a folder on its path is a link of user 65534"}),
              results);
  }
}

// A content root named through root's link backs up as the tree behind it,
// and a folder swapped for a link of its own owner to another folder of the
// same owner is followed, with root's folder open to all beneath it: that
// user could read it all anyway.
TEST(FolderLinkJob, LinksOfRootAndOfTheOwnerOfTheirFolderAreFollowed) {
  qxtest::TempDir work;
  // Open to all, so that the user could reach the folder of the user's here.
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  const std::string volume = work.file("volume");
  ASSERT_EQ(0, qx::replaceFile(volume + "/share/top", "top\n"));
  ASSERT_EQ(0, qx::replaceFile(volume + "/share/user/a", "scanned a\n"));
  ASSERT_EQ(0, qx::replaceFile(volume + "/share/user/open/c", "scanned c\n"));
  for (const char* name : {"", "/a", "/open", "/open/c"}) ownBy(volume + "/share/user" + name, kUser);
  const std::string elsewhere = work.file("elsewhere");
  ASSERT_EQ(0, qx::replaceFile(elsewhere + "/a", "the user's other a\n"));
  ASSERT_EQ(0, qx::replaceFile(elsewhere + "/open/c", "root's c\n"));
  for (const char* name : {"", "/a"}) ownBy(elsewhere + name, kUser);
  // The content is named through root's "data -> volume".
  ASSERT_EQ(0, symlink(volume.c_str(), work.file("data").c_str()));
  const std::string source = work.file("data/share");

  qxtest::BackupRoot root(1);
  const qx::ScanSummary scanned = e2e::scan(source, 1);
  ASSERT_EQ(0, rename((volume + "/share/user").c_str(), work.file("user-moved").c_str()));
  ASSERT_EQ(0, symlink(elsewhere.c_str(), (volume + "/share/user").c_str()));
  ownBy(volume + "/share/user", kUser);

  const uint64_t jobId = 1802;
  const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(jobId, 1, scanned), 120);
  EXPECT_TRUE(run.exited && run.status == 0) << run.output;
  EXPECT_EQ("1,1,0", e2e::completion(jobId));
  const std::vector<qx::ArchiveItem> items = qxtest::readJobItems(jobId);
  const struct {
    const char* name;
    const char* contents;
  } expected[] = {{"/top", "top\n"}, {"/user/a", "the user's other a\n"}, {"/user/open/c", "root's c\n"}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    const qx::ArchiveItem* item = e2e::itemNamed(items, source + e.name);
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(qx::kItemEnd, item->endType);
    EXPECT_EQ(e.contents, item->contents());
  }
}

// Root's link is judged as whoever could have put it where it stands: the
// owner of the folder that holds it, and a member of its group or any user
// where the folder's group or others may write it, sticky or not. A user
// who may move root's link to a folder only root may read over a folder of
// the tree the scan listed gets nothing of it archived; root's link in
// root's own folder is followed as ever; in a folder its group may write,
// the link leads only where the group's bits let a member go. A sticky
// folder keeps no one from moving a link in under a free name: root's link
// that a user moved from a folder of the user's into root's sticky folder
// open to all, in place of the user's folder there, is judged for every
// member of the folder's group and any user, and followed only where each
// of them could go.
TEST(FolderLinkJob, RootsLinkIsFollowedOnlyWhereWhoeverCouldHavePutItThereCouldGo) {
  const struct {
    const char* name;
    LinkHolder holder;
    const char* target;  // under the work folder: "closed" root's 0700, "group" root's of kGroup 0750, "users"
                         // the user's of kGroup 0750, "open" root's 0755
    const char* refused;  // whom the link is refused for; "" when it is followed
    uint64_t jobId;
  } cases[] = {
      {"the user's folder, to root's closed folder", {kUser, kUser, 0755}, "closed", "user 65534", 1806},
      {"root's folder, to root's closed folder", {0, 0, 0755}, "closed", "", 1807},
      {"root's folder its group may write, to a folder of the group", {0, kGroup, 0775}, "group", "", 1808},
      {"root's folder its group may write, to root's closed folder", {0, kGroup, 0775}, "closed", "group 65533",
       1809},
      {"the user's sticky folder open to all, to a folder of the user's", {kUser, kUser, 01777}, "users",
       "group 65534", 1810},
      {"the user's sticky folder open to all, to root's closed folder", {kUser, kUser, 01777}, "closed",
       "user 65534", 1811},
      {"root's sticky folder open to all, to root's closed folder", {0, 0, 01777, kUser}, "closed", "group 0", 1831},
      {"root's sticky folder open to all, to root's folder open to all", {0, 0, 01777, kUser}, "open", "", 1832},
      {"the user's folder open to all, to a folder of the user's", {kUser, kGroup, 0777}, "users", "any user", 1812},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir dir;
    const std::string work = openWorkFolder(dir);
    const std::string source = work + "/tree";
    c.holder.make(work);
    makeTarget(work + "/closed", 0, 0700, 0600, "root only\n");
    makeTarget(work + "/group", kGroup, 0750, 0640, "the group's\n");
    makeTarget(work + "/users", kGroup, 0750, 0600, "the user's\n");
    makeTarget(work + "/open", 0, 0755, 0644, "open to all\n");
    ASSERT_EQ(0, chown((work + "/users").c_str(), kUser, kGroup));
    ownBy(work + "/users/secret", kUser);

    qxtest::BackupRoot root(1);
    // A failed item is archived with its failure.
    root.write("registry.ini", "[FileSystemAgent]\nsUseIndexForFailedItems = yes\n");
    root.write("index/lookup.out", "");
    const qx::ScanSummary scanned = e2e::scan(source, 1);
    c.holder.swap(work, work + "/" + c.target);

    const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(c.jobId, 1, scanned), 120);
    EXPECT_TRUE(run.exited && run.status == 0) << run.output;
    const bool followed = *c.refused == '\0';
    EXPECT_EQ(followed ? "1,1,0" : "3,1,0", e2e::completion(c.jobId));
    const std::vector<qx::ArchiveItem> archived = qxtest::readJobItems(c.jobId);
    const qx::ArchiveItem* secret = e2e::itemNamed(archived, source + "/h/d/secret");
    ASSERT_NE(nullptr, secret);
    std::vector<std::string> results;
    qx::readRawResults(2, c.jobId, 1, results);
    if (followed) {
      EXPECT_EQ(qx::kItemEnd, secret->endType);
      EXPECT_EQ(qxtest::readText(work + "/" + c.target + "/secret"), secret->contents());
      EXPECT_EQ(std::vector<std::string>{}, results);
      continue;
    }
    for (const qx::ArchiveItem& item : archived)
      EXPECT_EQ(std::string::npos, item.contents().find("root only")) << item.name << " holds root's data";
    EXPECT_EQ(qx::kItemEndFailed, secret->endType);
    long long code = 0;
    std::string text;
    e2e::failureOf(*secret, code, text);
    EXPECT_EQ(EACCES, code);
    const std::string reason = std::string("a folder on its path is a link of ") + c.refused;
    EXPECT_EQ(reason, text);
    EXPECT_EQ(std::vector<std::string>{source + "/h/d/secret " + reason}, results);
  }
}

// The same through a migration: root's link that the user moved into the
// place of the user's folder is never followed to root's closed folder, in
// the user's folder or in root's sticky folder open to all, the migration
// stops there and deletes nothing; to root's folder open to all it is
// followed, but the walk beyond it is the user's, so root's file there is
// archived and stays; root's link in root's own folder is followed, and
// what it led to is deleted as ever.
TEST(FolderLinkJob, MigrationBeyondRootsLinkDeletesOnlyWhatWhoeverCouldHavePutItThereCouldRemove) {
  const struct {
    const char* name;
    LinkHolder holder;
    mode_t targetMode;  // of root's folder "target" under the work folder, holding root's "secret"
    int status;         // of the host program
    std::vector<std::string> completions;
    bool archived;                  // "secret" behind the link, whole
    std::vector<std::string> left;  // under the work folder after the job
    std::vector<std::string> kept;  // results lines of what the migration kept, without the work folder
  } cases[] = {
      {"the user's folder, to root's closed folder",
       {kUser, kUser, 0755},
       0700,
       1,
       {"2"},
       false,
       {"/away", "/away/d", "/away/d/secret", "/target", "/target/secret", "/tree", "/tree/h", "/tree/h/d"},
       {}},
      {"the user's folder, to root's folder open to all",
       {kUser, kUser, 0755},
       0755,
       0,
       {"1"},
       true,
       {"/away", "/away/d", "/away/d/secret", "/target", "/target/secret"},
       {"/tree/h/d/secret Not deleted after backup: a folder on its path is a link of user 65534, who may not "
        "remove it"}},
      {"root's folder, to root's closed folder",
       {0, 0, 0755},
       0700,
       0,
       {"1"},
       true,
       {"/away", "/away/d", "/away/d/secret", "/target"},
       {}},
      {"root's sticky folder open to all, the user's, to root's closed folder",
       {0, 0, 01777, kUser},
       0700,
       1,
       {"2"},
       false,
       {"/away", "/away/d", "/away/d/secret", "/target", "/target/secret", "/tree", "/tree/h", "/tree/h/d"},
       {}},
  };
  uint64_t jobId = 1813;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir dir;
    const std::string work = openWorkFolder(dir);
    const std::string source = work + "/tree";
    c.holder.make(work);
    makeTarget(work + "/target", 0, c.targetMode, 0600, "root's secret\n");

    qxtest::BackupRoot root(1);
    qxtest::JobSpec spec;
    spec.jobId = jobId++;
    std::string collect;
    for (const std::string& path : {source, source + "/h", source + "/h/d", source + "/h/d/secret"})
      collect += (path == source + "/h/d/secret" ? "???" : "D??") + qxtest::collectEntry(path) + "\n";
    const std::string collectDir = std::string(e2e::subclient().subclientDir) + "/" + std::to_string(spec.jobId);
    ASSERT_EQ(0, qx::replaceFile(collectDir + "/CollectTot1.qxf", collect));
    c.holder.swap(work, work + "/target");
    spec.extra = {"-emg", "-numcol", "1", "-maxcolnum", "1"};
    const qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec), 120);
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(c.status, run.status) << run.output;

    std::vector<std::string> completions;
    for (const qx::JournalLine& line : qxtest::readJobJournal(spec.jobId))
      if (line.call == "complete") completions.push_back(line.arg("status"));
    EXPECT_EQ(c.completions, completions);
    const std::vector<qx::ArchiveItem> archived = qxtest::readJobItems(spec.jobId);
    const qx::ArchiveItem* secret = e2e::itemNamed(archived, source + "/h/d/secret");
    if (c.archived) {
      ASSERT_NE(nullptr, secret);
      EXPECT_EQ(qx::kItemEnd, secret->endType);
      EXPECT_EQ("root's secret\n", secret->contents());
    } else {
      for (const qx::ArchiveItem& item : archived)
        EXPECT_EQ(std::string::npos, item.contents().find("root's secret")) << item.name << " holds root's data";
    }

    std::vector<std::string> left;
    for (const std::string& path : qxtest::treePaths(work)) left.push_back(path.substr(work.size()));
    left.erase(left.begin());
    EXPECT_EQ(c.left, left);
    std::vector<std::string> results, kept;
    qx::readRawResults(2, spec.jobId, 1, results);
    for (const std::string& line : results)
      if (line.find(" Not deleted after backup: ") != std::string::npos) kept.push_back(line);
    std::vector<std::string> expected;
    for (const std::string& line : c.kept) expected.push_back(work + line);
    EXPECT_EQ(expected, kept);
  }
}

// A tree deeper than a low open-file limit leaves descriptors for, backed up
// by a job whose processes run under that limit: every entry is archived.
TEST(FolderLinkJob, DeepTreeBacksUpWholeUnderALowOpenFileLimit) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  std::string folder = source;
  for (int level = 0; level < 320; ++level) {
    ASSERT_EQ(0, qx::replaceFile(folder + "/f", std::to_string(level) + "\n"));
    folder += "/d";
  }
  ASSERT_EQ(0, qx::makeDirs(folder));

  qxtest::BackupRoot root(1);
  const qx::ScanSummary scanned = e2e::scan(source, 1);
  const uint64_t jobId = 1803;
  const std::vector<std::string> args = e2e::parentArgs(jobId, 1, scanned);
  const qxtest::ChildResult child = qxtest::runInChild([&args]() {
    if (!qxtest::closeInheritedAndLimitOpenFiles(16, 16)) return 100;
    const qxtest::ProgramRun run = qxtest::runProgram(qxtest::binDir() + "/merrow", args, 120);
    return run.exited ? run.status : 101;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(0, child.status);
  qxtest::expectNoViolations(root);
  EXPECT_EQ("1,1,0", e2e::completion(jobId));
  EXPECT_EQ(std::vector<std::string>{}, qxtest::compareTree(source, qxtest::readJobItems(jobId)));
}
