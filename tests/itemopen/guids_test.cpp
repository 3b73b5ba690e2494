/*
 * Checks how the object, parent, version and component GUIDs of an item follow from its path, its
 * stat data and the job's settings. The expected values come from the objectGuid and versionGuid
 * helpers, so a case states which inputs go into a GUID rather than a fixed string. A typical case
 * configures a new MerrowFile, clears its GUIDs, runs a generator on its mPrivate and reads the
 * results back through the getters. Tests that depend on mount points write a mount table under
 * the TempRoot before they ask for anything. The rest covers sync lines that bring their own
 * GUIDs, and the switches that decide whether GUIDs are made or sent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "guids.h"
#include "kit.h"
#include "plfsBackupArgs.h"
#include "qx/fsread.h"

using qxtest::objectGuid;
using qxtest::TempRoot;
using qxtest::versionGuid;

namespace {

// Goes both into the file under test, through SetAppTypeGUID, and into the expected versionGuid
// calls, so the two sides agree just when the seed is really used.
const char kSeed[] = "app-seed";

// Fields other than the two times and the size stay zero, so a version GUID cannot vary with
// leftover stack bytes.
struct stat statOf(time_t mtime, time_t ctime, off_t size) {
  struct stat st;
  std::memset(&st, 0, sizeof(st));
  st.st_mtime = mtime;
  st.st_ctime = ctime;
  st.st_size = size;
  return st;
}

// Reads one GUID through a pointer to its getter, so a single helper serves object, parent and
// version. The "unset" start value tells a getter that succeeds without writing from one that
// answers an empty GUID, which several cases expect.
std::string got(CWuError (MerrowFilePrivate::*getter)(std::string&) const, const MerrowFilePrivate& p) {
  std::string out = "unset";
  EXPECT_FALSE((p.*getter)(out).IsError());
  return out;
}

// A mount table of the platform root: "/" (unless left out), /data and an
// NFS mount at /nfs.
void writeMounts(const TempRoot& root, bool withRoot) {
  std::string table;
  if (withRoot) table += "/dev/sda1 / ext4 rw 0 0\n";
  table += "/dev/sdb1 /data ext4 rw 0 0\nserver:/export /nfs nfs rw 0 0\n/dev/sdc1 /mnt/x xfs rw 0 0\n";
  root.write("mounts", table);
}

}  // namespace

// Each row names the inputs its three GUIDs must come from. "/a/b/" keeps its trailing slash in
// the object and version GUIDs, yet its parent is "/a"; the relative name "a" is hashed as it
// stands and still gets "/" as parent. An empty expectation means that the getter succeeds with an
// empty string.
TEST(ItemGUIDs, BackedUpItemsGetTheGUIDsOfTheirPathParentAndVersion) {
  TempRoot root;
  // The three values differ, so a time or size that went into the wrong place would change the
  // version GUID.
  const struct stat st = statOf(1000, 2000, 300);
  plfsBackupArgs args;
  std::memset(&args, 0, sizeof(args));
  args.jobId = 77;
  struct Case {
    const char* name;
    std::string path;
    std::function<void(MerrowFile&)> setUp;
    bool stub;
    std::string object, parent, version;  // "" when none is wanted
  } cases[] = {
      {"root has no parent", "/", nullptr, false, objectGuid("/"), "", versionGuid("/", kSeed, 1000, 2000, 300, 0)},
      {"trailing slash", "/a/b/", nullptr, false, objectGuid("/a/b/"), objectGuid("/a"),
       versionGuid("/a/b/", kSeed, 1000, 2000, 300, 0)},
      {"top-level item", "/a", nullptr, false, objectGuid("/a"), objectGuid("/"),
       versionGuid("/a", kSeed, 1000, 2000, 300, 0)},
      {"relative name", "a", nullptr, false, objectGuid("a"), objectGuid("/"),
       versionGuid("a", kSeed, 1000, 2000, 300, 0)},
      {"cache database item",
       "/whatever/z",
       [](MerrowFile& f) {
         // The logical path replaces the item's path for the parent GUID alone: "/%CACHEDB%/x/y"
         // gives the parent "/%CACHEDB%/x", while object and version still come from
         // "/whatever/z".
         f.SetCacheDBBackup(true);
         f.mPrivate->mCacheDBLogicalPath = "/%CACHEDB%/x/y";
       },
       false, objectGuid("/whatever/z"), objectGuid("/%CACHEDB%/x"),
       versionGuid("/whatever/z", kSeed, 1000, 2000, 300, 0)},
      {"backslash application", "/v/d/f", [](MerrowFile& f) { f.SetAppType(106); }, false, objectGuid("/v/d/f", 1, '\\'),
       objectGuid("/v/d", 1, '\\'), versionGuid("/v/d/f", kSeed, 1000, 2000, 300, 0, 1, '\\')},
      {"snapshot restore", "/a/b", [](MerrowFile& f) { f.mPrivate->SetSnapRestoreJob(true); }, false, "", "", ""},
      {"block level, even for a stub",
       "/a/b",
       [&](MerrowFile& f) {
         // A block level item is versioned by the job id from the argument block: 77 takes the
         // place of the modification time, and change time, size and the last number are 0. That
         // number stays 0 although this row is a stub. The lambda hands over the address of args,
         // which therefore has to outlive the loop below.
         f.setBlockLevel(true);
         f.SetBkpArgsPtr(&args);
       },
       true, objectGuid("/a/b"), objectGuid("/a"), versionGuid("/a/b", kSeed, 77, 0, 0, 0)},
      {"stub, access info and hard-link member",
       "/a/b",
       [](MerrowFile& f) {
         // Together with the stub flag of this row, these two settings turn the last number of the
         // version GUID from 0 into 11; times and size are used as usual.
         f.mPrivate->mSendEndUserAccessInfo = true;
         f._hardLinkColEntry = true;
       },
       true, objectGuid("/a/b"), objectGuid("/a"), versionGuid("/a/b", kSeed, 1000, 2000, 300, 11)},
      {"seed suffix", "/a/b", [](MerrowFile& f) { f.mPrivate->mVersionGUIDSeedSuffix = "sfx"; }, false,
       objectGuid("/a/b"), objectGuid("/a"), versionGuid("/a/b", kSeed, 1000, 2000, 300, 0, 0, '/', "sfx")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MerrowFile file;
    file.SetAppType(29);
    file.SetAppTypeGUID(kSeed);
    // Runs after the common application type is set, so that a row can replace it: the backslash
    // row changes 29 to 106, and its GUIDs are then expected with '\\' as separator.
    if (c.setUp) c.setUp(file);
    MerrowFilePrivate& p = *file.mPrivate;
    p.ResetFileGUIDs();
    EXPECT_FALSE(p.GenerateBackupObjectGUIDs(c.path, &st, c.stub).IsError());
    EXPECT_EQ(c.object, got(&MerrowFilePrivate::GetObjectGUID, p));
    EXPECT_EQ(c.parent, got(&MerrowFilePrivate::GetParentObjectGUID, p));
    EXPECT_EQ(c.version, got(&MerrowFilePrivate::GetVersionGUID, p));
  }
}

// With the switch on, the reference time 555 stands in for modification time, change time and size
// alike, but just for a path that is itself a mount point. "/data/x" lies below one and keeps
// 1000, 2000 and 300.
TEST(ItemGUIDs, SnapshotReferenceTimeVersionsOnlyMountPaths) {
  TempRoot root;
  writeMounts(root, true);
  const struct stat st = statOf(1000, 2000, 300);
  // "/" is no mount path, though it is the root's mount point.
  for (const char* path : {"/data", "/data/x", "/"}) {
    SCOPED_TRACE(path);
    MerrowFile file;
    file.SetAppType(29);
    file.SetAppTypeGUID(kSeed);
    file.SetUseSnapRefTimeForVersionGUID(true);
    file.SetSnapJobReferenceTime(555);
    file.mPrivate->ResetFileGUIDs();
    file.mPrivate->GenerateBackupObjectGUIDs(path, &st, false);
    const bool mount = std::string(path) == "/data";
    EXPECT_EQ(mount ? versionGuid(path, kSeed, 555, 555, 555, 0) : versionGuid(path, kSeed, 1000, 2000, 300, 0),
              got(&MerrowFilePrivate::GetVersionGUID, *file.mPrivate));
  }
}

// Separates two kinds of missing GUID: one that was wanted but could not be made, whose getter
// fails with errno 22 (EINVAL), and one that is not wanted, whose getter succeeds with an empty
// string.
TEST(ItemGUIDs, WantedGUIDsThatWereNotMadeAreErrors) {
  TempRoot root;
  MerrowFile file;
  MerrowFilePrivate& p = *file.mPrivate;
  p.ResetFileGUIDs();
  // Without stat data the version GUID cannot be made; object and parent are.
  CWuError error = p.GenerateBackupObjectGUIDs("/a/b", nullptr, false);
  EXPECT_TRUE(FXErrorUtil::IsErrNo(error, 22));
  EXPECT_EQ(objectGuid("/a/b"), got(&MerrowFilePrivate::GetObjectGUID, p));
  // A failing getter must leave the caller's string alone, which the comparison with "kept" below
  // shows.
  std::string out = "kept";
  EXPECT_TRUE(FXErrorUtil::IsErrNo(p.GetVersionGUID(out), 22));
  EXPECT_EQ("kept", out);
  EXPECT_TRUE(FXErrorUtil::IsErrNo(p.GetComponentGUID(out), 22));

  // Deleted items get no version GUID and are marked deleted.
  p.ResetFileGUIDs();
  EXPECT_FALSE(p.GenerateDeletedObjectGUIDs("/a/gone").IsError());
  EXPECT_TRUE(p.isDeletedItem());
  EXPECT_EQ("", got(&MerrowFilePrivate::GetVersionGUID, p));
  EXPECT_EQ(objectGuid("/a"), got(&MerrowFilePrivate::GetParentObjectGUID, p));
}

// The line is both input and output: ExtractTolvGUID cuts the GUIDs off only when it finds both.
// "/x/y:P:O" becomes "/x/y" with parent P and object O. With a single colon the object GUID is
// still stored, but the answer is false and the path keeps its ":O".
TEST(ItemGUIDs, SyncBackupLinesCarryTheirParentAndObjectGUIDs) {
  TempRoot root;
  struct Case {
    std::string line;
    bool answer;
    std::string path, parent, object;
  } cases[] = {
      {"/x/y:P:O", true, "/x/y", "P", "O"},
      {"/x/y:O", false, "/x/y:O", "", "O"},
      {"/x/y", false, "/x/y", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MerrowFile file;
    std::string path = c.line;
    EXPECT_EQ(c.answer, file.mPrivate->ExtractTolvGUID(path));
    EXPECT_EQ(c.path, path);
    EXPECT_EQ(c.parent, file.mPrivate->mParentGUID);
    EXPECT_EQ(c.object, file.mPrivate->mObjectGUID);
  }
  MerrowFile file;
  // The stored form drops the trailing slash and turns the separators into backslashes.
  file.mPrivate->SetTolvSyncRealPath("/drive/a/b/");
  EXPECT_EQ("\\drive\\a\\b", file.mPrivate->mTolvSyncRealPath);
  // Maps "/drive" to a local directory. The drive path itself is recognised even with a trailing
  // slash; a path below it is not.
  file.LoadTolvSyncPathMapping({{"/drive", "/local"}});
  EXPECT_TRUE(file.mPrivate->IsTolvDrivePath("/drive/"));
  EXPECT_FALSE(file.mPrivate->IsTolvDrivePath("/drive/a"));
}

// The first row is the one that sends GUIDs, and the next four each change one condition to stop
// it: index version, sync, migration, application type. The last row shows that type 135 is
// accepted like 29.
TEST(ItemGUIDs, GUIDMetadataIsSentForIndexVersionTwoFileSystemJobsOnly) {
  TempRoot root;
  struct Case {
    bool indexV2;
    bool sync;
    bool migration;
    int appType;
    bool answer;
  } cases[] = {
      {true, false, false, 29, true},  {false, false, false, 29, false}, {true, true, false, 29, false},
      {true, false, true, 29, false},  {true, false, false, 33, false},  {true, false, false, 135, true},
  };
  for (const Case& c : cases) {
    MerrowFile file;
    file.SetIndexV2Enabled(c.indexV2);
    file.SetTolvSync(c.sync);
    file.mPrivate->mObjectStoreMigration = c.migration;
    EXPECT_EQ(c.answer, file.mPrivate->ShouldSendIndexingGUIDs(c.appType)) << c.appType;
  }
  // The component GUID is made for the first item and kept; a job-results
  // item drops it.
  MerrowFile file;
  file.SetIndexV2Enabled(true);
  MerrowFilePrivate& p = *file.mPrivate;
  EXPECT_TRUE(p.ShouldGenerateComponentGUID(29, false));
  p.mComponentGUID = "kept";
  EXPECT_FALSE(p.ShouldGenerateComponentGUID(29, false));
  // A job-results item does more than answer false: it also empties the stored GUID. This call has
  // to follow the check with "kept", which needs that GUID in place.
  EXPECT_FALSE(p.ShouldGenerateComponentGUID(29, true));
  EXPECT_EQ("", p.mComponentGUID);
}

// The mount point has to match whole path components: "/database" begins with the letters of
// "/data" but belongs to "/". With the search off, the path itself is hashed, so "/data/x" gives
// its own GUID. An item on the NFS mount also sets mSkipLockTest.
TEST(ItemGUIDs, ComponentGUIDComesFromTheMountPointHoldingTheItem) {
  TempRoot root;
  writeMounts(root, true);
  struct Case {
    std::string path;
    bool search;
    std::string component;
    bool skipLockTest;
  } cases[] = {
      {"/data/x", true, objectGuid("/data"), false}, {"/data", true, objectGuid("/data"), false},
      {"/", true, objectGuid("/"), false},           {"/database", true, objectGuid("/"), false},
      {"/nfs/f", true, objectGuid("/nfs"), true},    {"/data/x", false, objectGuid("/data/x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    MerrowFile file;
    EXPECT_FALSE(file.mPrivate->GenerateComponentGUID(c.path, false, c.search).IsError());
    EXPECT_EQ(c.component, file.mPrivate->mComponentGUID);
    EXPECT_EQ(c.skipLockTest, file.mPrivate->mSkipLockTest);
  }

  // A path no mount point holds, and an unreadable mount table.
  MerrowFile file;
  // A failed search must not overwrite a component GUID made earlier.
  file.mPrivate->mComponentGUID = "kept";
  EXPECT_TRUE(FXErrorUtil::IsWin32(file.mPrivate->GenerateComponentGUID("relative", false, true), 1627));
  EXPECT_EQ("kept", file.mPrivate->mComponentGUID);
  root.setKnobs("GetMountDetailsFS = refuse\n");
  MerrowFile other;
  EXPECT_TRUE(FXErrorUtil::IsWin32(other.mPrivate->GenerateComponentGUID("/data/x", false, true), 1627));
}

// The table written here has three entries and none for "/", so the expected four include a root
// entry that is added in front, with "root-dev" as its device name.
TEST(ItemGUIDs, MountListAlwaysHoldsTheRootAndAnswersMountPaths) {
  TempRoot root;
  writeMounts(root, false);
  MerrowFile file;
  const std::vector<mntfs_ent>& mounts = file.mPrivate->allMountList();
  ASSERT_EQ(4u, mounts.size());
  EXPECT_STREQ("/", mounts[0].mnt_dir);
  EXPECT_STREQ("root-dev", mounts[0].mnt_fsname);
  EXPECT_STREQ("/data", mounts[1].mnt_dir);
  // Trailing slashes are ignored, even two of them, but the rest must equal a mount directory:
  // "/mnt" and "/nf" are mere beginnings of one and are refused below.
  for (const char* path : {"/mnt/x/", "/mnt/x", "/data", "/data//"})
    EXPECT_TRUE(file.mPrivate->isMountPath(path)) << path;
  // "/" loses its one '/' and names no mount point, whatever the list holds.
  for (const char* path : {"/mnt", "/data/x", "/nf", "/", "//", ""})
    EXPECT_FALSE(file.mPrivate->isMountPath(path)) << path;
}
