// Snapshot sets recorded under the root: they read back whole, a damaged
// file loads nothing, "mounting" needs every mount path, unmounting is
// journaled once, and the knobs fail the calls.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/snapshot.h"
#include "sparse_file.h"

namespace {

// Checks the snapshot code end to end on real temporary directories: recorded sets, mounting and
// unmounting, the tree copy and path translation. Two builders make a fixed two-volume set, which
// a test records under a job id and then reads back directly or loads through OzuSnapUtil or
// OzuSnapUtilDb with that same id. A TempRoot is created before anything is recorded or any knob
// is set. The two copy tests need root and skip otherwise, because they give files to a second
// account.
SMVolumeInfo volume(int id, const std::string& source, const std::string& mount, uint32_t archFileId,
                    uint32_t flags = 0) {
  SMVolumeInfo v;
  v.setVolumeId(id);
  v.setSourcePath(source);
  v.setMountPath(mount);
  v.setArchFileId(archFileId);
  v.setVolumeFlags(flags);
  return v;
}

// Only the two mount paths vary. Some values hold a tab, a newline, a backslash, '=' or '|': a
// recorded set is lines of tab-separated key=value fields, so a writer that did not escape these
// would split a field or a line and the set would not read back equal. The second volume leaves
// the optional fields unset.
SMVolSnapInfo twoVolumeSet(const std::string& mountA, const std::string& mountB) {
  SMVolSnapInfo set;
  set.setSnapShotEngineId(39);
  SMVolumeInfo a = volume(1, "/data", mountA, 11, SM_VOLUME_BLOCK_LEVEL);
  a.setMountDevice("/dev/snap\t1");
  a.setOriginalSourcePath("/orig\\data");
  a.setRepBasePath("/rep");
  a.setRepRelativePath("/data/rel\nx");
  a.setSourceClientId(7);
  a.setPruneFlags(3);
  set.volumes().push_back(a);
  set.volumes().push_back(volume(2, "/home", mountB, 12));
  SMSnapInfo snap;
  snap.setSnapId(5);
  snap.setSnapName("snap=A");
  set.snapshots().push_back(snap);
  // Pairs volume id 1 with snapshot id 5. The numbers must match the ids set above, and the
  // metadata's reference id 5 is the same number.
  set.volSnapMaps().emplace_back(1, 5);
  SMMetaDataInfo meta;
  meta.setMetaDataId(9);
  meta.setRefType(2);
  meta.setMetaDataType(6);
  meta.setRefId(5);
  meta.setMetaData("fs1|vol1|snap=A|/vol/vol1");
  set.metaData().push_back(meta);
  return set;
}

TEST(SnapshotSet, RecordedSetReadsBackWhole) {
  qxtest::TempRoot root;
  SMVolSnapInfo written = twoVolumeSet("/mnt/a", "/mnt/b");
  ASSERT_EQ(0, qx::writeSnapshotSet(42, written));

  SMVolSnapInfo read;
  ASSERT_EQ(0, qx::readSnapshotSet(42, read));
  EXPECT_EQ(39, read.getSnapShotEngineId());
  // An assertion that stops the test, since the lines below index both volumes.
  ASSERT_EQ(2u, read.volumes().size());
  const SMVolumeInfo& a = read.volumes()[0];
  EXPECT_EQ(1, a.getVolumeId());
  EXPECT_EQ("/data", a.getSourcePath());
  EXPECT_EQ("/mnt/a", a.getMountPath());
  EXPECT_EQ("/dev/snap\t1", a.getMountDevice());
  EXPECT_EQ("/orig\\data", a.getOriginalSourcePath());
  EXPECT_EQ("/rep", a.getRepBasePath());
  EXPECT_EQ("/data/rel\nx", a.getRepRelativePath());
  EXPECT_EQ(11u, a.getArchFileId());
  EXPECT_EQ(7, a.getSourceClientId());
  EXPECT_EQ(static_cast<uint32_t>(SM_VOLUME_BLOCK_LEVEL), a.getVolumeFlags());
  EXPECT_EQ(3u, a.getPruneFlags());
  EXPECT_EQ("/home", read.volumes()[1].getSourcePath());
  ASSERT_EQ(1, read.numOfSnap());
  EXPECT_EQ("snap=A", read.snapshots()[0].getSnapName());
  ASSERT_EQ(1u, read.volSnapMaps().size());
  EXPECT_EQ(1, read.volSnapMaps()[0].getSMVolumeId());
  EXPECT_EQ(5, read.volSnapMaps()[0].getSMSnapId());
  ASSERT_EQ(1u, read.metaData().size());
  EXPECT_EQ(9, read.metaData()[0].getMetaDataId());
  EXPECT_EQ(2, read.metaData()[0].getRefType());
  EXPECT_EQ(6, read.metaData()[0].getMetaDataType());
  EXPECT_EQ(5, read.metaData()[0].getRefId());
  EXPECT_EQ("fs1|vol1|snap=A|/vol/vol1", read.metaData()[0].getMetaData());
}

TEST(SnapshotSet, DamagedOrMissingSetLoadsNothing) {
  qxtest::TempRoot root;
  // Filled beforehand, so the empty result below shows that a failed read clears the caller's set
  // and does not merely leave it alone.
  SMVolSnapInfo read = twoVolumeSet("/x", "/y");
  EXPECT_EQ(-ENOENT, qx::readSnapshotSet(1, read));
  EXPECT_TRUE(read.volumes().empty());

  // The first three samples each carry a volume line and the last a valid set line, so a reader
  // that kept what it had parsed before the fault would leave something behind. In the last, "2x"
  // starts with a digit: a conversion that stops at the first bad character would accept it as 2.
  const char* damaged[] = {
      "volume\tid=1\tsource=/a\nbogus\tx=1\n",       // unknown kind
      "volume\tid=1\tsource=/a\tmount\n",            // field without '='
      "volume\tid=one\tsource=/a\n",                 // number that does not read
      "set\tengine=3\nvolsnap\tvolume=1\tsnap=2x\n",
  };
  for (const char* text : damaged) {
    root.write("snapshots/2", text);
    // Refilled on each round, because the round before left it empty.
    read = twoVolumeSet("/x", "/y");
    EXPECT_EQ(-EINVAL, qx::readSnapshotSet(2, read)) << text;
    EXPECT_TRUE(read.volumes().empty()) << text;
    EXPECT_EQ(0, read.numOfSnap()) << text;
  }
}

TEST(OzuSnapUtil, MountingNeedsEveryMountPathAndUnmountIsJournaledOnce) {
  qxtest::TempRoot root;
  qxtest::TempDir mounts;
  std::string a = mounts.file("a"), b = mounts.file("b");
  // Only the first mount path exists for now, so the load that asks for mounting must fail on the
  // second.
  ASSERT_EQ(0, mkdir(a.c_str(), 0755));
  ASSERT_EQ(0, qx::writeSnapshotSet(42, twoVolumeSet(a, b)));
  EvDebug::setJobId(0);

  OzuSnapUtil util(3, 1, false, nullptr, nullptr, 2);
  EXPECT_FALSE(util.initialize().IsError());
  CWuError error = util.LoadAndMountVolumestForJobID(42, true, 0);
  EXPECT_TRUE(FXErrorUtil::IsErrNo(error, ENOENT)) << error.AsString();
  EXPECT_NE(std::string::npos, error.AsString().find(b));
  // All or nothing: the first volume's path was there, yet neither volume is kept.
  EXPECT_TRUE(util.getVolumeInfo().empty());
  EXPECT_TRUE(util.getMountPointMap().empty());

  // Without mounting the set loads as it is.
  ASSERT_FALSE(util.LoadAndMountVolumestForJobID(42, false, 0).IsError());
  EXPECT_EQ(2u, util.getVolumeInfo().size());
  EXPECT_FALSE(util.isMounted());
  // Unmounting with nothing mounted succeeds but writes no journal line, so job 42 has no journal
  // to read yet.
  EXPECT_FALSE(util.UnmountSnapshots().IsError());
  std::vector<qx::JournalLine> lines;
  EXPECT_FALSE(qx::readJournal(42, lines)) << "nothing mounted, nothing unmounted";

  // With the second path in place, the same object loads again. The new load replaces the earlier
  // one, so there are two volumes and not four.
  ASSERT_EQ(0, mkdir(b.c_str(), 0755));
  ASSERT_FALSE(util.LoadAndMountVolumestForJobID(42, true, 0).IsError());
  EXPECT_TRUE(util.isMounted());
  ASSERT_EQ(2u, util.getMountPointMap().size());
  // The map goes from a volume's source path to the mount paths it is found at.
  EXPECT_EQ(1u, util.getMountPointMap()["/data"].count(a));
  EXPECT_EQ(1u, util.getMountPointMap()["/home"].count(b));

  EXPECT_FALSE(util.UnmountSnapshots().IsError());
  // The second call finds nothing mounted any more. It still succeeds, and the single journal line
  // below shows it recorded nothing.
  EXPECT_FALSE(util.UnmountSnapshots().IsError());
  ASSERT_TRUE(qx::readJournal(42, lines));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("UnmountSnapshots", lines[0].call);
  EXPECT_EQ("42", lines[0].arg("snapJobId"));
  EXPECT_EQ("2", lines[0].arg("volumes"));
  EXPECT_EQ(2u, util.getVolumeInfo().size()) << "the set stays loaded";
}

TEST(OzuSnapUtil, KnobsFailTheCalls) {
  qxtest::TempRoot root;
  qxtest::TempDir mounts;
  // Both volumes share one directory that exists, so the mount path check passes and only the
  // knobs can make a call fail.
  ASSERT_EQ(0, qx::writeSnapshotSet(8, twoVolumeSet(mounts.path(), mounts.path())));
  root.setKnobs(
      "OzuSnapUtil::initialize = refuse\n"
      "OzuSnapUtil::LoadAndMountVolumestForJobID.nth = 2\n"
      "OzuSnapUtil::UnmountSnapshots = refuse\n");
  OzuSnapUtil util(3, 1, ApplicationId(2, 29), 1, false, nullptr, nullptr, 2);
  EXPECT_TRUE(util.initialize().IsError());
  // With nth = 2 only the second load fails: the first succeeds, the next one is refused and the
  // third succeeds again.
  ASSERT_FALSE(util.LoadAndMountVolumestForJobID(8, true, 0).IsError());
  EXPECT_TRUE(util.LoadAndMountVolumestForJobID(8, true, 0).IsError());
  EXPECT_TRUE(util.getVolumeInfo().empty()) << "a failed load drops what was loaded";
  ASSERT_FALSE(util.LoadAndMountVolumestForJobID(8, true, 0).IsError());
  EXPECT_TRUE(util.UnmountSnapshots().IsError());
  root.setKnobs("");
}

// The copy walks a live tree of another account beneath held descriptors:
// that account swapping a folder for a link to root's closed folder once
// the copy decided it was a folder (held there), or keeping a link at any
// depth, gets the link copied as a link or the folder passed over, never
// root's files copied.
TEST(SnapshotCopy, WalksBeneathHeldFoldersAndNeverFollowsALinkPutInTheTree) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another account";
  const uid_t other = 65534;  // nobody
  qxtest::TempRoot root;
  qxtest::TempDir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  const std::string data = t.file("data"), closed = t.file("closed"), copy = t.file("copy");
  // Parents come before children, as mkdir makes one level at a time. Each folder is closed to
  // accounts other than its owner.
  for (const std::string& d : {data, data + "/sub", data + "/sub/inner"}) {
    ASSERT_EQ(0, mkdir(d.c_str(), 0700));
    ASSERT_EQ(0, chown(d.c_str(), other, other));
  }
  qxtest::writeText(data + "/sub/file", "their file\n");
  // Stays owned by root and closed, so its file's text could turn up in the copy only if the copy
  // followed a link with root's rights.
  ASSERT_EQ(0, mkdir(closed.c_str(), 0700));
  qxtest::writeText(closed + "/file", "root's secret\n");
  ASSERT_EQ(0, chmod((closed + "/file").c_str(), 0600));
  ASSERT_EQ(0, symlink(closed.c_str(), (data + "/sub/inner/deep").c_str()));

  const std::string hold = t.file("hold");
  // The hold file must exist before the copier starts, since the copy waits only while it exists.
  qxtest::writeText(hold, "");
  root.setKnobs("snapshotCopy.folder.nth = 1\nsnapshotCopy.folder.while = " + hold + "\n");
  int rc = 1;
  std::thread copier([&] { rc = qx::copySnapshotTree(data, copy); });
  bool reached = false;
  // Polls the log for at most 2400 tries of 25 ms, about 60 seconds. The swap below must not
  // happen before the copy has decided that sub is a folder.
  for (int tries = 0; tries < 2400 && !(reached = qxtest::logged("Holding the copy of the folder sub while " + hold + " exists"));
       ++tries)
    usleep(25000);
  if (reached) {
    // EXPECT and not ASSERT while the thread runs: an early return would destroy a joinable
    // std::thread, which ends the whole process.
    EXPECT_EQ(0, rename((data + "/sub").c_str(), (data + "/moved").c_str()));
    EXPECT_EQ(0, symlink(closed.c_str(), (data + "/sub").c_str()));
  }
  // Removed whether or not the hold was reached, and before the join, or a copy held there would
  // never finish.
  unlink(hold.c_str());
  copier.join();
  ASSERT_TRUE(reached) << "the copy never reached its hold";
  // Read only after the join, so there is no race on rc. It started as 1, so 0 can only have come
  // from the copy.
  EXPECT_EQ(0, rc);
  struct stat st;
  EXPECT_NE(0, lstat((copy + "/sub/file").c_str(), &st)) << "nothing copied through the link swapped in";
  // Copied again once the tree stands still: the links are links.
  qxtest::removeTree(copy);
  ASSERT_EQ(0, qx::copySnapshotTree(data, copy));
  for (const char* link : {"/sub", "/moved/inner/deep"}) {
    ASSERT_EQ(0, lstat((copy + link).c_str(), &st)) << link;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  EXPECT_EQ("their file\n", qxtest::readText(copy + "/moved/file"));
  // A failed lstat yields 0, which differs from 65534, so a missing folder fails the check too.
  EXPECT_EQ(other, lstat((copy + "/moved").c_str(), &st) == 0 ? st.st_uid : 0u);
}

// A sparse file the server's account puts in its data directory is copied
// with its holes: the copy takes what the file holds, not its size. A copy
// that fails (a file that shows no holes, as on a file system that shows
// none; a disk that fills, here a limit on the size of files) leaves
// nothing it made: the mount it made is gone, one that was there is empty.
TEST(SnapshotCopy, SparseFilesKeepTheirHolesAndAFailedCopyLeavesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another account";
  const uid_t other = 65534;  // nobody
  qxtest::TempRoot root;
  qxtest::TempDir t;
  const std::string data = t.file("data"), copy = t.file("copy");
  for (const std::string& d : {data, data + "/base"}) {
    ASSERT_EQ(0, mkdir(d.c_str(), 0700));
    ASSERT_EQ(0, chown(d.c_str(), other, other));
  }
  qxtest::writeText(data + "/PG_VERSION", "15\n");
  if (!qxtest::makeSparseFile(data + "/base/big", other, other)) GTEST_SKIP() << "the test's file system keeps no holes";
  ASSERT_EQ(0, qx::copySnapshotTree(data, copy));
  EXPECT_EQ("", qxtest::sparseCopyDiffers(copy + "/base/big"));
  EXPECT_EQ("15\n", qxtest::readText(copy + "/PG_VERSION"));
  qxtest::removeTree(copy);

  // 1 MiB of data, more than the limit below.
  qxtest::writeText(data + "/base/full", std::string(1 << 20, 'x'));
  // The first case has no size limit and fails through the knob alone. The second caps files at 64
  // << 10 = 65536 bytes, while the full file holds 1 << 20 = 1048576.
  const struct {
    const char* what;
    const char* knobs;
    rlim_t fileSizeLimit;
    int rc;
  } cases[] = {
      {"a file that shows no holes", "dataCopy.holes = refuse\n", RLIM_INFINITY, -EFBIG},
      {"a full disk", "", 64 << 10, -EFBIG},
  };
  for (const auto& c : cases) {
    for (bool mountThere : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (mountThere ? ", into a mount that was there" : ", into a new mount"));
      root.setKnobs(c.knobs);
      if (mountThere) {
        ASSERT_EQ(0, mkdir(copy.c_str(), 0700));
      }
      // Run in a child so that the size limit and the ignored signal end with it and do not reach
      // later rounds or tests.
      const qxtest::ChildResult copied = qxtest::runInChild([&] {
        // By default SIGXFSZ kills a process that writes past its limit. Ignored, the write fails
        // with EFBIG and the copy gets to clean up.
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {c.fileSizeLimit, c.fileSizeLimit};
        // Status 2 means the limit could not be set; 1 means the copy answered something other
        // than expected.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        return qx::copySnapshotTree(data, copy) == c.rc ? 0 : 1;
      });
      EXPECT_TRUE(copied.exited && copied.status == 0) << copied.status;
      struct stat st;
      if (mountThere) {
        std::vector<std::string> names;
        EXPECT_EQ(0, qx::listDirectory(copy, names));
        // The message, names[0] included, is evaluated only when the check fails, so an empty list
        // is never indexed.
        EXPECT_TRUE(names.empty()) << names.size() << " entries left, the first " << names[0];
      } else {
        EXPECT_NE(0, lstat(copy.c_str(), &st)) << "the mount the copy made is left";
      }
      // Each round must start without the copy, or the mkdir above would fail with EEXIST.
      qxtest::removeTree(copy);
    }
  }
}

}  // namespace

TEST(SnapshotPath, APathBelowAVolumesSourceLiesBelowItsMount) {
  const struct {
    const char* path;
    const char* source;
    const char* mount;
    const char* expected;
  } cases[] = {
      {"/db/base/1", "/db", "/snap/db", "/snap/db/base/1"},
      {"/db/base/1", "/db/", "/snap/db/", "/snap/db/base/1"},
      {"/db", "/db", "/snap/db", "/snap/db"},
      {"/dbx/1", "/db", "/snap/db", ""},  // a name prefix only
      {"/etc/x", "/", "/snap/root", "/snap/root/etc/x"},
      {"/db/1", "/db", "/", "/1"},
      {"db/1", "/db", "/snap", ""},
      {"", "/db", "/snap", ""},
      {"/db/1", "", "/snap", ""},
  };
  // The three functions must agree on every row. A slash at the end of source or mount changes
  // nothing, a mount of "/" gives "/1" and not "//1", and "/dbx/1" is not below "/db" because a
  // match has to end at a whole name.
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, qx::snapshotPathOf(c.path, c.source, c.mount)) << c.path << " on " << c.source;
    EXPECT_EQ(c.expected, OzuSnapUtilDb::translatePath(c.path, c.source, c.mount));
    EXPECT_EQ(c.expected, OzuSnapUtilDb::sybiqTranslatePath(c.path, c.source, c.mount));
  }
}

TEST(OzuSnapUtilDb, LoadsTheSameSetsAndKeepsItsSettings) {
  qxtest::TempRoot root;
  qxtest::TempDir mounts;
  SMVolSnapInfo set = twoVolumeSet(mounts.file("a"), mounts.file("b"));
  // Recording does not need the mount paths to exist, so they are made afterwards; the load with
  // mounting below does need them.
  ASSERT_EQ(0, qx::writeSnapshotSet(12, set));
  ASSERT_EQ(0, mkdir(mounts.file("a").c_str(), 0755));
  ASSERT_EQ(0, mkdir(mounts.file("b").c_str(), 0755));

  // The getters below tie the arguments to settings: 3 is the snap engine, 2 the backup level and
  // "dbhost" the host name.
  OzuSnapUtilDb utility(3, 2, ApplicationId(2, 8), 1, false, nullptr, "dbhost", 2);
  EXPECT_FALSE(utility.getRmanBasedMovementToTape());
  utility.setRmanBasedMovementToTape(true);
  EXPECT_TRUE(utility.getRmanBasedMovementToTape());
  EXPECT_EQ(3, utility.getSnapEngine());
  EXPECT_EQ(2, utility.getBackupLevel());
  EXPECT_EQ("dbhost", utility.getHostName());
  ASSERT_FALSE(utility.LoadAndMountVolumestForJobID(12, true, 0).IsError());
  EXPECT_EQ(2u, utility.getVolumeInfo().size());
}
