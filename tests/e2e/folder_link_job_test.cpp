// Whole jobs over trees whose folders turn into links after the scan, or
// that are named through links: what is archived, what fails and how the
// job ends; and a deep tree backed up under a low open-file limit.

#include <fcntl.h>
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

void ownBy(const std::string& path, uid_t owner) { ASSERT_EQ(0, lchown(path.c_str(), owner, owner)) << path; }

std::string completion(uint64_t jobId) {
  const auto completes = e2e::calls(jobId, "complete");
  if (completes.size() != 1) return "(" + std::to_string(completes.size()) + " completions)";
  return completes[0].arg("status") + "," + completes[0].arg("statusFor") + "," + completes[0].arg("flag");
}

const qx::ArchiveItem* itemNamed(const std::vector<qx::ArchiveItem>& items, const std::string& name) {
  for (const qx::ArchiveItem& item : items)
    if (item.name == name) return &item;
  return nullptr;
}

// The code and text of a failed item's record.
void failureOf(const qx::ArchiveItem& item, long long& code, std::string& text) {
  ASSERT_EQ(1u, item.extras.size()) << item.name;
  std::vector<qxtest::MetaEntry> entries;
  qxtest::KitMessage message;
  ASSERT_TRUE(qxtest::decodeMetadata(item.extras[0].second, entries));
  ASSERT_EQ(1u, entries.size());
  ASSERT_TRUE(qxtest::parseMessageXml(entries[0].value, message));
  ASSERT_NE(nullptr, message.sub(23)) << item.name;
  code = message.sub(23)->number(1);
  text = message.sub(23)->text(2);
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
    EXPECT_EQ("3,1,0", completion(c.jobId)) << "the job must not report plain success";

    const std::vector<qx::ArchiveItem> archived = qxtest::readJobItems(c.jobId);
    for (const qx::ArchiveItem& item : archived)
      EXPECT_EQ(std::string::npos, item.contents().find("root only")) << item.name << " holds root's data";
    const qx::ArchiveItem* ok = itemNamed(archived, source + "/ok");
    ASSERT_NE(nullptr, ok);
    EXPECT_EQ("plain\n", ok->contents());
    for (const std::string& name : {items + "a", items + "b"}) {
      SCOPED_TRACE(name);
      const qx::ArchiveItem* item = itemNamed(archived, source + name);
      ASSERT_NE(nullptr, item);
      EXPECT_EQ(qx::kItemEndFailed, item->endType);
      long long code = 0;
      std::string text;
      failureOf(*item, code, text);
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
  EXPECT_EQ("1,1,0", completion(jobId));
  const std::vector<qx::ArchiveItem> items = qxtest::readJobItems(jobId);
  const struct {
    const char* name;
    const char* contents;
  } expected[] = {{"/top", "top\n"}, {"/user/a", "the user's other a\n"}, {"/user/open/c", "root's c\n"}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    const qx::ArchiveItem* item = itemNamed(items, source + e.name);
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(qx::kItemEnd, item->endType);
    EXPECT_EQ(e.contents, item->contents());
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
    struct rlimit limit = {16, 16};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 100;
    const qxtest::ProgramRun run = qxtest::runProgram(qxtest::binDir() + "/merrow", args, 120);
    return run.exited ? run.status : 101;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(0, child.status);
  qxtest::expectNoViolations(root);
  EXPECT_EQ("1,1,0", completion(jobId));
  EXPECT_EQ(std::vector<std::string>{}, qxtest::compareTree(source, qxtest::readJobItems(jobId)));
}
