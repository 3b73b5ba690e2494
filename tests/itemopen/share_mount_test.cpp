/*
 * Checks that items on network shares are read through shares mounted on demand. A job's
 * configuration file lists the shares; an item's path selects the longest share above it, that
 * share is mounted once, and the item keeps its own name while its mapped path leads to the mount
 * point. ShareJob builds the per-file object over a temporary root, where the mount table is a
 * text file and each share's content a plain directory. The configuration and the content must be
 * written before the first item that needs them is opened.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "OZUNameMapper.h"
#include "guids.h"
#include "item_opening_fixture.h"
#include "plfsBackupArgs.h"
#include "qx/bag.h"
#include "qx/files.h"
#include "qx/read_stream.h"

using qxtest::ItemOpeningRoot;
using qxtest::OpenedItem;

namespace {

// A worker's per-file object that mounts shares on demand, over the
// fixture's root with a faked mount table.
struct ShareJob {
  explicit ShareJob(ItemOpeningRoot& t) : fixture(t) {
    t.root.write("mounts", "/dev/sda1 / ext4 rw 0 0\n");
    initvorlandirs();
    std::memset(&args, 0, sizeof(args));
    // These two ids reappear as the "/2/9/" directory in configure(), so they must be changed
    // together or the configuration will not be found.
    args.hiveMarkId = 2;
    args.appId = 9;
    args.jobId = static_cast<int64_t>(qxtest::kItemJob);
    file = t.makeFile(true);
    file->SetBkpArgsPtr(&args);
    file->SetAppType(29);
    file->SetIndexV2Enabled(true);
    file->setFNameMapper(&mapper);
    boost::shared_ptr<CBag> bag = boost::make_shared<CBag>();
    bag->Write("AutoMountRequired", true);
    file->SetConfiguration(bag);
  }

  // Writes the job's share configuration.
  void configure(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    const std::string path = vorlanJobResultsDirectory() + "/2/9/AutoMountShareConfig.qxf";
    FXFile::CreateFoldersIteratively(CWuPath::GetParent(path));
    // The unnamed stream is closed at the end of the statement, so the text is on the disk before
    // the caller goes on. Each call replaces the earlier configuration.
    std::ofstream(path) << text;
  }
  // Gives a share a file: the share's content is a directory of the root.
  void shareFile(const std::string& share, const std::string& name, const std::string& content) {
    // A share path begins with a slash, so "/net/a" gives the directory "shares/net/a" under the
    // root.
    const std::string dir = fixture.root.file("shares" + share);
    FXFile::CreateFoldersIteratively(dir);
    std::ofstream(dir + "/" + name) << content;
  }
  size_t mountTableLines() const { return qxtest::lines(qxtest::readText(fixture.root.file("mounts"))).size(); }

  ItemOpeningRoot& fixture;
  plfsBackupArgs args;
  FSOZUNameMapper mapper;
  // Declared last so that it is destroyed first: it was given pointers to args and mapper, which
  // must outlive it.
  std::unique_ptr<qxtest::RecordingFile> file;
};

}  // namespace

TEST(ShareMount, ConfigurationLinesGiveSharesOptionsAndPathsToMount) {
  ItemOpeningRoot t;
  ShareJob job(t);
  // A usable line has four fields, or five when a path to mount stands before the last. Trailing
  // blanks and the slash ending a path are dropped. The empty line, the lines of three and six
  // fields and the one with an empty fifth-form path give no share, and the second "/s1" line does
  // not replace "opt1" with "later".
  job.configure({"a:/s1:opt1:b  \t", "a:/s2/:opt2:/t2/:b", "", "x:y:z", "1:2:3:4:5:6", "a:/s3:o::b", "a:/s1:later:b"});
  MerrowFilePrivate& p = *job.file->mPrivate;
  ASSERT_FALSE(p.LoadAutoMountShares().IsError());
  std::vector<std::string> shares;
  for (const auto& share : p.mAutoMountShares) shares.push_back(share->getSharePath() + "|" + share->getMountOptions());
  EXPECT_EQ((std::vector<std::string>{"/s2|opt2", "/s1|opt1"}), shares);
  // The size is checked first because operator[] on a map adds a missing key. Without a path of
  // its own, "/s1" maps to itself, while "/s2" maps to "/t2".
  EXPECT_EQ(2u, p.mAutoMountPaths.size());
  EXPECT_EQ("/s1", p.mAutoMountPaths["/s1"]);
  EXPECT_EQ("/t2", p.mAutoMountPaths["/s2"]);
}

TEST(ShareMount, ItemsBelongToTheLongestShareAboveThem) {
  ItemOpeningRoot t;
  ShareJob job(t);
  job.configure({"a:/net/a:o:b", "a:/net/a/b:o:b"});
  MerrowFilePrivate& p = *job.file->mPrivate;
  ASSERT_FALSE(p.LoadAutoMountShares().IsError());
  struct Case {
    const char* path;
    const char* share;  // "" when none
    // 21 is EISDIR, for a path that lies above a share, and 2 is ENOENT, for one unrelated to any.
    // "/net/a/b/c" lies under both shares and must go to "/net/a/b".
    int errnum;
  } cases[] = {
      {"/net/a/b/c", "/net/a/b", 0}, {"/net/a/x", "/net/a", 0}, {"/net/a", "/net/a", 0},
      {"/net", "", 21},              {"/other", "", 2},
  };
  for (const Case& c : cases) {
    boost::shared_ptr<CAutoMountShare> share;
    CWuError error = p.FindAutoMountShareForCollectLine(c.path, share);
    if (c.errnum == 0) {
      ASSERT_FALSE(error.IsError()) << c.path;
      EXPECT_EQ(c.share, share->getSharePath()) << c.path;
    } else {
      EXPECT_TRUE(FXErrorUtil::IsErrNo(error, c.errnum)) << c.path;
    }
  }
}

TEST(ShareMount, ConfigurationIsReadOnlyWhenNeededAndAgainAfterAFailure) {
  ItemOpeningRoot t;
  ShareJob job(t);
  MerrowFilePrivate& p = *job.file->mPrivate;
  // No configuration exists yet, so success here shows that it is not read while mounting is not
  // required.
  p.mAutoMountRequired = false;
  EXPECT_FALSE(p.MountShareIfRequired("/net/a/x").IsError());

  p.mAutoMountRequired = true;
  CWuError error = p.MountShareIfRequired("/net/a/x");
  ASSERT_TRUE(error.IsError());
  EXPECT_NE(std::string::npos, error.AsString().find("AutoMountShareConfig.qxf) failed"));
  // The same object is asked again once the file exists, so the earlier failure must not have been
  // remembered as a loaded, empty list.
  job.configure({"a:/net/a:o:b"});
  job.shareFile("/net/a", "x", "content");
  EXPECT_FALSE(p.MountShareIfRequired("/net/a/x").IsError());
  EXPECT_EQ("/net/a", p.mSharePath);
}

TEST(ShareMount, ItemsAreReadThroughTheirShareMountedOnceForTheWholeJob) {
  ItemOpeningRoot t;
  ShareJob job(t);
  const std::string shareA = t.path("net/a/b"), shareB = t.path("net/c");
  mkdir(t.path("net").c_str(), 0755);
  // Only the directories above the shares are made. The share paths themselves do not exist in the
  // tree, so the items can be read only through a mount.
  mkdir(t.path("net/a").c_str(), 0755);
  job.configure({"x:" + shareA + ":ro:y", "x:" + shareB + ":rw:y"});
  job.shareFile(shareA, "f1", "one");
  job.shareFile(shareA, "f2", "two");
  job.shareFile(shareB, "g1", "three");
  const size_t tableBefore = job.mountTableLines();

  // One collect file per share; the job comes back to the first share.
  struct Step {
    const char* collect;
    std::string item;
    const char* content;
  } steps[] = {{"c1", shareA + "/f1", "one"}, {"c2", shareB + "/g1", "three"}, {"c3", shareA + "/f2", "two"}};
  std::set<std::string> mountPoints;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.item);
    const std::vector<OpenedItem> items = t.openAll(*job.file, {s.item}, nullptr, s.collect);
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(0, items[0].result);
    EXPECT_EQ(s.item, items[0].name);
    EXPECT_NE(s.item, items[0].mapped);
    EXPECT_TRUE(items[0].open);
    EXPECT_EQ(s.content, qxtest::readText(items[0].mapped));
    mountPoints.insert(CWuPath::GetParent(items[0].mapped));
  }
  // Three items but two mount points: "f2" comes from the mount made for "f1", although another
  // share was used in between.
  EXPECT_EQ(2u, mountPoints.size());
  EXPECT_EQ(tableBefore + 2, job.mountTableLines());
  EXPECT_EQ(2u, job.mapper.pairs().size());
  ASSERT_EQ(2u, job.file->mMountDetails.size());
  EXPECT_EQ(shareA, job.file->mMountDetails[1]->mnt_dir);
  EXPECT_EQ(shareB, job.file->mMountDetails[2]->mnt_dir);

  // The component GUID of a share's items is the share's.
  const std::vector<OpenedItem> first = t.openAll(*job.file, {shareB + "/g1"}, nullptr, "c4", 1);
  ASSERT_EQ(0, first[0].result);
  EXPECT_EQ(qxtest::objectGuid(shareB), job.file->mPrivate->mComponentGUID);

  // After the collect files: each mounted share, then every directory above
  // the shares, deepest first.
  std::set<std::string> parents;
  // Parents common to both shares enter the set once. A directory sorts before anything beneath
  // it, so walking the set backwards gives the deepest first. The root directory is left out.
  for (const std::string& share : {shareA, shareB})
    for (std::string p = CWuPath::GetParent(share); p != "/"; p = CWuPath::GetParent(p)) parents.insert(p);
  std::vector<std::string> expected = {shareA, shareB};
  expected.insert(expected.end(), parents.rbegin(), parents.rend());
  job.file->settoCollect(false);
  qx::ReadStream none;
  const std::vector<OpenedItem> pseudo = t.openAll(*job.file, none, nullptr);
  ASSERT_EQ(expected.size() + 1, pseudo.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(0, pseudo[i].result) << expected[i];
    EXPECT_EQ(expected[i], pseudo[i].name);
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR), pseudo[i].type) << expected[i];
  }
  EXPECT_EQ(1, pseudo.back().result);
  // A second pass gives the end at once, so the shares and their parents are served a single time.
  EXPECT_EQ(1, t.openAll(*job.file, none, nullptr)[0].result);
}

TEST(ShareMount, ShareWhoseMountFailedIsMountedForItsNextItem) {
  ItemOpeningRoot t;
  ShareJob job(t);
  const std::string share = t.path("net/s");
  job.configure({"x:" + share + ":ro:y"});
  job.shareFile(share, "f", "data");
  // Only the first mount fails. Opening "c1" must therefore fail the phase, and "c2" succeeds only
  // if the failed share was not recorded as mounted.
  t.root.setKnobs("FileShareAutoMount::mount.nth = 1\n");

  std::vector<OpenedItem> items = t.openAll(*job.file, {share + "/f"}, nullptr, "c1");
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(2, items[0].result);

  items = t.openAll(*job.file, {share + "/f"}, nullptr, "c2");
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(0, items[0].result);
  EXPECT_NE(share + "/f", items[0].mapped);
  EXPECT_EQ("data", qxtest::readText(items[0].mapped));
}
