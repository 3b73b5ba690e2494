// The snapshot file-system mapper against recorded snapshot sets: path
// translation both ways (raw devices first), the volume answers, set-up
// rules, the root-volume map and the mapping file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "kit.h"
#include "mappers/SnapFSContentMapper.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/snapshot.h"

namespace {

// Checks how SnapFSContentMapper translates between source paths and the places where their
// snapshots are mounted. A test records a snapshot set under a job id through the fixture,
// initializes a mapper with that id as text, and compares its answers with paths built by the same
// helper that placed the mount directories. The set has to be recorded before initialize, because
// a mapper that has loaded once ignores later set-ups. Knobs, mount table and registry text steer
// a set-up as well, so they are written before the initialize call they are meant for.
constexpr int kEngine = 3;

// Filled by position in the tests' brace lists, so the order of the fields matters. Unused strings
// are "" and not null, since recordSet reads the first character of repRelative and turns mount
// into a std::string.
struct VolumeSpec {
  int id;
  const char* source;
  const char* mount;  // below the mount directory, or absolute when it begins with '/'
  uint32_t archFileId;
  uint32_t flags;
  const char* device;
  const char* origSource;
  const char* repRelative;  // with a replica base "/repbase" when not empty
};

// A platform root and a directory of "mounted" snapshots.
class SnapFixture : public ::testing::Test {
 protected:
  std::string mounted(const std::string& relative) const {
    // The empty test comes first so that relative[0] is read only when there is a character. An
    // absolute path such as "/" passes through unchanged, which lets a test mount a volume at the
    // root.
    return relative.empty() || relative[0] == '/' ? relative : mounts_.file(relative);
  }

  // Records the set of `jobId` and creates its mount paths.
  void recordSet(int64_t jobId, const std::vector<VolumeSpec>& volumes) {
    // The ASSERT_EQ checks below return from this helper alone, which is why it has to return
    // void; the calling test carries on after a failure here.
    SMVolSnapInfo set;
    for (const VolumeSpec& spec : volumes) {
      SMVolumeInfo v;
      v.setVolumeId(spec.id);
      v.setSourcePath(spec.source);
      v.setMountPath(mounted(spec.mount));
      v.setArchFileId(spec.archFileId);
      v.setVolumeFlags(spec.flags);
      v.setMountDevice(spec.device);
      // The same client for each volume; the volume answers test expects this 7 back from
      // GetSourceClientId.
      v.setSourceClientId(7);
      v.setOriginalSourcePath(spec.origSource);
      // Replica fields are set only on request, so a plain volume keeps the defaults of
      // SMVolumeInfo.
      if (*spec.repRelative != '\0') {
        v.setRepBasePath("/repbase");
        v.setRepRelativePath(spec.repRelative);
      }
      set.volumes().push_back(v);
      if (!v.getMountPath().empty()) {
        // The directories really exist because a set-up that mounts fails without them, as job 62
        // shows further down.
        ASSERT_EQ(0, qx::makeDirs(v.getMountPath()));
      }
      SMSnapInfo snap;
      // One snapshot per volume, numbered apart from it: volume 1 gets snapshot 101.
      snap.setSnapId(100 + spec.id);
      set.snapshots().push_back(snap);
    }
    // Recording a job id again replaces its set; the mapping file test relies on this to move the
    // mounts of job 90.
    ASSERT_EQ(0, qx::writeSnapshotSet(jobId, set));
  }

  // A plain, a replicated, a raw-device and a block-level volume, and a
  // replica whose relative path is shorter than its source path.
  void recordMixedSet(int64_t jobId) {
    // Volume 2 shows the replica rule: its relative path /rep/src/sub goes /sub beyond the source
    // /rep/src, so /orig/src is found at rep/sub. For volume 5, /x is shorter than /long/source,
    // so no such remainder exists. The trailing slashes of volumes 1 and 3 are there to be
    // dropped: the tests expect /data and /dev/rdsk/c0.
    recordSet(jobId, {
                         {1, "/data", "data/", 11, 0, "", "", ""},
                         {2, "/rep/src", "rep", 12, 0, "", "/orig/src", "/rep/src/sub"},
                         {3, "/dev/rdsk/c0/", "raw", 13, SM_VOLUME_RAW_DEVICE, "", "", ""},
                         {4, "/blk", "blk", 14, SM_VOLUME_BLOCK_LEVEL, "/dev/snapblk", "", ""},
                         {5, "/long/source", "short", 15, 0, "", "/orig/short", "/x"},
                     });
  }

  // gtest builds a new fixture object for each test, so two tests can both record job 50 without
  // seeing each other's set.
  qxtest::TempRoot root_;
  qxtest::TempDir mounts_;
};

TEST_F(SnapFixture, VolumesTranslateBothWaysWithRawDevicesFirst) {
  recordMixedSet(50);
  SnapFSContentMapper mapper;
  // The result is 1 on success and 0 on failure. The 2 and 3 come back as HivemarkId and ClientId,
  // and the last argument asks for the snapshots to be mounted.
  ASSERT_EQ(1, mapper.initialize("50", 2, 3, kEngine, true));
  // The replica is keyed by its original source /orig/src, not by /rep/src, the source path
  // recorded for the volume.
  EXPECT_EQ((std::map<std::string, std::string>{{"/blk", mounted("blk")},
                                                {"/data", mounted("data")},
                                                {"/orig/src", mounted("rep/sub")}}),
            mapper.GetSourceToLocalMap())
      << "raw devices and the short replica are not in the map";

  // A raw device is mounted through its parent directory: /dev/rdsk/c0 splits into /dev/rdsk,
  // which stands for raw, and c0, which is found at raw/c0. That is why raw/ alone translates to
  // /dev/rdsk. A path under the short replica belongs to no mapping and gives -2.
  const struct {
    std::string local;
    int rc;
    std::string source;
  } toSource[] = {
      {mounted("data/x/y"), 0, "/data/x/y"},
      {mounted("rep/sub/f"), 0, "/orig/src/f"},
      {mounted("raw/c0"), 0, "/dev/rdsk/c0"},
      {mounted("raw/"), 0, "/dev/rdsk"},
      {mounted("blk/z"), 0, "/blk/z"},
      {mounted("short/f"), -2, ""},
  };
  for (const auto& c : toSource) {
    // The preset text proves that a failed translation empties the output instead of leaving the
    // old value in it.
    std::string out = "stale";
    EXPECT_EQ(c.rc, mapper.MakeProxyPathFromHostPath(c.local, out)) << c.local;
    EXPECT_EQ(c.source, out) << c.local;
  }
  const struct {
    std::string source;
    std::string local;
  } toLocal[] = {
      {"/data/x", mounted("data/x")},
      {"/orig/src/a", mounted("rep/sub/a")},
      {"/dev/rdsk/c0", mounted("raw/c0")},
      {"/dev/rdsk", mounted("raw")},
  };
  for (const auto& c : toLocal) {
    std::string out;
    EXPECT_EQ(0, mapper.MakeHostPathFromProxyPath(c.source, out)) << c.source;
    EXPECT_EQ(c.local, out) << c.source;
  }

  // The buffer forms cut a raw device's answer to size - 1 bytes.
  char small[5];
  // Five bytes hold "/dev" and its terminator, so /dev/rdsk/c0 is cut there, and the call still
  // returns 0.
  EXPECT_EQ(0, mapper.MakeProxyPathFromHostPath(mounted("raw/c0").c_str(), small, sizeof small));
  EXPECT_STREQ("/dev", small);
  char big[256];
  EXPECT_EQ(0, mapper.MakeHostPathFromProxyPath("/dev/rdsk", big, sizeof big));
  EXPECT_EQ(mounted("raw"), big);
  EXPECT_EQ(0, mapper.MakeProxyPathFromHostPath(mounted("data/q").c_str(), big, sizeof big));
  EXPECT_STREQ("/data/q", big);
}

TEST_F(SnapFixture, VolumeAnswersNeedTheVolumesOwnPath) {
  recordMixedSet(50);
  SnapFSContentMapper mapper;
  // Before a set is loaded the queries give their "not found" values: -1, an empty string and 0.
  EXPECT_EQ(-1, mapper.getArchiveIDByPath(mounted("data").c_str())) << "nothing loaded";
  EXPECT_EQ("", mapper.getSourcePathByArchiveID(11));
  EXPECT_EQ(0, mapper.isVolumePath(mounted("data").c_str()));
  ASSERT_EQ(1, mapper.initialize("50", 2, 3, kEngine, true));

  // The archive id and isVolumePath need the exact path of a volume, while the source lookup also
  // accepts paths below it: data/x gives -1 and 0 but still /data. For a raw device both raw and
  // raw/c0 count as the volume. The replica answers with its recorded source /rep/src here, unlike
  // the translation, which uses /orig/src.
  const struct {
    std::string local;
    int archiveId;
    int isVolume;
    std::string source;  // getSourcePathByLocalPath
  } cases[] = {
      {mounted("data"), 11, 1, "/data"},
      {mounted("data/x"), -1, 0, "/data"},
      {mounted("rep/sub"), 12, 1, "/rep/src"},
      {mounted("rep/sub/deep"), -1, 0, "/rep/src"},
      {mounted("raw/c0"), 13, 1, "/dev/rdsk/c0"},
      {mounted("raw"), 13, 1, "/dev/rdsk/c0"},
      {mounted("blk"), 14, 1, "/blk"},
      {mounted("short"), -1, 0, ""},
      {"/nowhere", -1, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.archiveId, mapper.getArchiveIDByPath(c.local.c_str())) << c.local;
    EXPECT_EQ(c.isVolume, mapper.isVolumePath(c.local.c_str())) << c.local;
    EXPECT_EQ(c.source, mapper.getSourcePathByLocalPath(c.local.c_str())) << c.local;
  }
  // Looking up by archive id needs no local path, so volume 5 is found under 15 although its mount
  // path gave no answer above. The unknown id 99 gives an empty string.
  const struct {
    int archiveId;
    std::string source;
  } byArchive[] = {{11, "/data"}, {12, "/rep/src"}, {13, "/dev/rdsk/c0"}, {15, "/long/source"}, {99, ""}};
  for (const auto& c : byArchive) EXPECT_EQ(c.source, mapper.getSourcePathByArchiveID(c.archiveId)) << c.archiveId;

  EXPECT_EQ((std::map<std::string, std::string>{{"/blk", "/dev/snapblk"}}), mapper.GetSourceSnapDeviceMap());
  std::list<std::string> raw;
  EXPECT_TRUE(mapper.GetRawProxyList(&raw));
  // The list names the device's own local path, raw/c0, and not the directory it is mounted in.
  EXPECT_EQ(std::list<std::string>{mounted("raw/c0")}, raw);
  EXPECT_EQ(7, mapper.GetSourceClientId());

  // A new mount path of a volume is what the volume answers go by; the map
  // stays.
  mapper.UpdateHostPathForProxyPath("/data", mounted("moved"));
  EXPECT_EQ(11, mapper.getArchiveIDByPath(mounted("moved").c_str()));
  EXPECT_EQ(-1, mapper.getArchiveIDByPath(mounted("data").c_str()));
  EXPECT_EQ(mounted("data"), mapper.GetSourceToLocalMap().at("/data"));
}

TEST_F(SnapFixture, SetUpLoadsOnceAndFailsWithoutAUsableSet) {
  recordSet(60, {{1, "/a", "a", 1, 0, "", "", ""}});
  recordSet(61, {{1, "/b", "b", 2, 0, "", "", ""}});
  recordSet(62, {{1, "/c", "not-made", 3, 0, "", "", ""}});
  // recordSet has just made this directory; removing it leaves a set whose recorded mount path
  // does not exist.
  qxtest::removeTree(mounted("not-made"));
  recordSet(63, {});

  // The short form of initialize depends on an engine stored by an earlier call. The three calls
  // run on one mapper in this order to show that -1 neither works nor counts as stored.
  SnapFSContentMapper noEngine;
  EXPECT_EQ(0, noEngine.initialize("60", 2, 3)) << "no engine stored yet";
  EXPECT_EQ(0, noEngine.initialize("60", 2, 3, -1, true));
  EXPECT_EQ(0, noEngine.initialize("60", 2, 3)) << "engine -1 is not stored";
  EXPECT_FALSE(noEngine.IsEnabled());

  const struct {
    const char* job;
    bool mount;
    int expected;
  } cases[] = {
      {"60", true, 1},
      {"62", false, 1},  // not mounted: the mount path is not needed
      {"62", true, 0},   // mounting needs it
      {"63", true, 0},   // a set without volumes
      {"64", true, 0},   // no set recorded
      {"junk", true, 0},
  };
  for (const auto& c : cases) {
    // A new mapper for each row, since one successful set-up would make the rows after it succeed
    // without loading.
    SnapFSContentMapper mapper;
    EXPECT_EQ(c.expected, mapper.initialize(c.job, 2, 3, kEngine, c.mount)) << c.job;
    EXPECT_EQ(c.expected == 1, mapper.IsEnabled()) << c.job;
  }

  SnapFSContentMapper mapper;
  ASSERT_EQ(1, mapper.initialize("60", 2, 3, kEngine, true));
  EXPECT_EQ(2, mapper.HivemarkId());
  EXPECT_EQ(3, mapper.ClientId());
  // Both later calls report success, yet set 61 and the ids 4 and 5 are ignored; the map and
  // HivemarkId still come from the first call.
  EXPECT_EQ(1, mapper.initialize("61", 4, 5, kEngine, true));
  EXPECT_EQ(1, mapper.initialize("61", 4, 5));
  EXPECT_EQ((std::map<std::string, std::string>{{"/a", mounted("a")}}), mapper.GetSourceToLocalMap())
      << "a second set-up loads nothing new";
  EXPECT_EQ(2, mapper.HivemarkId());

  SnapFSContentMapper refused;
  // The knob makes the load fail after the engine has been passed in. Once it is cleared, the
  // short form works on the same mapper, which it could not do without a stored engine.
  root_.setKnobs("OzuSnapUtil::LoadAndMountVolumestForJobID = refuse\n");
  EXPECT_EQ(0, refused.initialize("60", 2, 3, kEngine, true));
  root_.setKnobs("");
  EXPECT_EQ(1, refused.initialize("60", 2, 3)) << "the engine of the failed call is kept";
}

TEST_F(SnapFixture, LongestMappedSourcePrefixWinsAtComponentBoundaries) {
  recordSet(70, {{1, "/a", "ma", 1, 0, "", "", ""}, {2, "/a/b", "mab", 2, 0, "", "", ""}});
  SnapFSContentMapper mapper;
  ASSERT_EQ(1, mapper.initialize("70", 2, 3, kEngine, true));
  // The answer is the mapped pair itself, without the rest of the path: /a/b/c gives mab and /a/b.
  // /a/bc begins with the characters of /a/b, but the next one is not a slash, so it falls back to
  // /a. /ab matches neither volume for the same reason.
  const struct {
    const char* path;
    int rc;
    std::string host, proxy;
  } cases[] = {
      {"/a/b/c", 0, mounted("mab"), "/a/b"},
      {"/a/b", 0, mounted("mab"), "/a/b"},
      {"/a/bc", 0, mounted("ma"), "/a"},
      {"/a", 0, mounted("ma"), "/a"},
      {"/ab", -1, "h", "p"},
      {"", -1, "h", "p"},
  };
  for (const auto& c : cases) {
    // The preset values show that a path without a match leaves both outputs untouched.
    std::string host = "h", proxy = "p";
    EXPECT_EQ(c.rc, mapper.GetHostAndProxyFromProxyPath(c.path, host, proxy)) << c.path;
    EXPECT_EQ(c.host, host) << c.path;
    EXPECT_EQ(c.proxy, proxy) << c.path;
  }
}

TEST_F(SnapFixture, RootVolumeMapsOtherLocalFileSystemsOnlyWhenAsked) {
  recordSet(80, {{1, "/", "root", 1, 0, "", "", ""}, {2, "/home", "home", 2, 0, "", "", ""}});
  // /data is a local file system of its own with no volume in the set, while /home appears in
  // both. That difference is what the rows below test.
  root_.write("mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /data ext4 rw 0 0\n/dev/sdc1 /home ext4 rw 0 0\n");
  // With the setting at 1, /data/x is answered by the live mount /data; otherwise it falls to the
  // root snapshot. /home/u keeps its snapshot even though /home is in the mount table, and
  // /etc/hosts stays with the root volume.
  const struct {
    const char* registry;
    std::string path, host, proxy;
  } cases[] = {
      {"", "/data/x", mounted("root"), "/"},
      {"nEnableRootVolumeMapperMounts = 0\n", "/data/x", mounted("root"), "/"},
      {"nEnableRootVolumeMapperMounts = 1\n", "/data/x", "/data", "/data"},
      {"nEnableRootVolumeMapperMounts = 1\n", "/home/u", mounted("home"), "/home"},
      {"nEnableRootVolumeMapperMounts = 1\n", "/etc/hosts", mounted("root"), "/"},
  };
  for (const auto& c : cases) {
    // Written before the mapper is initialized, and paired with a new mapper so that the set-up of
    // this row sees this setting.
    root_.write("registry.ini", std::string("[FileSystemAgent]\n") + c.registry);
    SnapFSContentMapper mapper;
    ASSERT_EQ(1, mapper.initialize("80", 2, 3, kEngine, true)) << c.registry;
    std::string host, proxy;
    EXPECT_EQ(0, mapper.GetHostAndProxyFromProxyPath(c.path, host, proxy)) << c.registry << c.path;
    EXPECT_EQ(c.host, host) << c.registry << c.path;
    EXPECT_EQ(c.proxy, proxy) << c.registry << c.path;
  }

  // The registry still holds the last row's setting of 1, so this set-up runs with the mount
  // lookup asked for.
  root_.setKnobs("QxMntTab::getAll = refuse\n");
  SnapFSContentMapper noTable;
  EXPECT_EQ(0, noTable.initialize("80", 2, 3, kEngine, true)) << "the mount table is needed";
}

TEST_F(SnapFixture, MappingFileMovesOnlyMountsThatMoved) {
  recordSet(90, {{1, "/data", "old/data", 11, 0, "", "", ""},
                 {2, "/blk", "same/blk", 14, 0, "", "", ""},
                 {3, "/dev/rdsk/c0", "old/raw", 13, SM_VOLUME_RAW_DEVICE, "", "", ""}});
  SnapFSContentMapper before;
  ASSERT_EQ(1, before.initialize("90", 2, 3, kEngine, true));
  std::string file = mounts_.file("hwsnapInfo.qxf");
  ASSERT_TRUE(before.saveMappingToFile(file));
  // An r line holds the device, its directory, and the local path of each; an m line holds a
  // source and its local path. Raw devices come first, then the map in key order, so /blk precedes
  // /data. Each line ends with a colon before the newline.
  EXPECT_EQ("r:/dev/rdsk/c0:/dev/rdsk:" + mounted("old/raw/c0") + ":" + mounted("old/raw") + ":\n" +
                "m:/blk:" + mounted("same/blk") + ":\nm:/data:" + mounted("old/data") + ":\n",
            qxtest::readText(file));
  EXPECT_FALSE(before.saveMappingToFile(mounts_.file("no/such/dir/file")));

  // The set is mounted again elsewhere, except /blk.
  recordSet(90, {{1, "/data", "new/data", 11, 0, "", "", ""},
                 {2, "/blk", "same/blk", 14, 0, "", "", ""},
                 {3, "/dev/rdsk/c0", "new/raw", 13, SM_VOLUME_RAW_DEVICE, "", "", ""}});
  SnapFSContentMapper after;
  ASSERT_EQ(1, after.initialize("90", 2, 3, kEngine, true));
  // An entry present beforehand shows that loading adds to the map and does not clear it.
  std::map<std::string, std::string> moved = {{"/kept/", "/kept/"}};
  // Each saved source is looked up in the present set, and its old local path is paired with the
  // new one, both with a trailing slash. /blk has the same path in both, so it gives no pair; the
  // raw device gives two, one for itself and one for its directory.
  EXPECT_EQ(1, after.loadMappingFromFile(file, moved));
  EXPECT_EQ((std::map<std::string, std::string>{{"/kept/", "/kept/"},
                                                {mounted("old/data/"), mounted("new/data/")},
                                                {mounted("old/raw/c0/"), mounted("new/raw/c0/")},
                                                {mounted("old/raw/"), mounted("new/raw/")}}),
            moved);

  // Without a file every source path maps to its mount path.
  std::map<std::string, std::string> direct;
  // A missing file also returns 1. The raw device has no entry in this form of the result.
  EXPECT_EQ(1, after.loadMappingFromFile(mounts_.file("missing"), direct));
  EXPECT_EQ((std::map<std::string, std::string>{{"/blk/", mounted("same/blk/")}, {"/data/", mounted("new/data/")}}),
            direct);
}

TEST_F(SnapFixture, MalformedMappingLineEndsReadingWithThePairsSoFar) {
  recordSet(91, {{1, "/data", "data", 11, 0, "", "", ""}, {2, "/home", "home", 12, 0, "", "", ""}});
  SnapFSContentMapper mapper;
  ASSERT_EQ(1, mapper.initialize("91", 2, 3, kEngine, true));
  const std::string first = "m:/data:/was/data:\n";
  const std::string second = "m:/home:/was/home:\n";
  // Both good lines name old paths that differ from the present mounts, so each is worth one pair.
  // A malformed line stops the reading, so the good line after it is lost; an unknown volume is
  // merely skipped, so the line after /gone still counts.
  const struct {
    std::string contents;
    size_t pairs;
  } cases[] = {
      {first + second, 2},
      {first + "\n" + second, 1},                    // a blank line
      {first + "x:/home:/was/home:\n" + second, 1},  // another letter
      {first + "r:/a:/b:/c\n" + second, 1},          // a short raw-device line
      {"m:/data\n" + second, 0},                     // fewer than three fields
      {"m:/gone:/was/gone:\n" + second, 1},          // a volume no longer in the set is skipped
  };
  for (const auto& c : cases) {
    std::string file = mounts_.file("map");
    ASSERT_EQ(0, qx::replaceFile(file, c.contents));
    std::map<std::string, std::string> out;
    // The return value stays 1 for a malformed file, so the number of pairs is what tells the rows
    // apart.
    EXPECT_EQ(1, mapper.loadMappingFromFile(file, out)) << c.contents;
    EXPECT_EQ(c.pairs, out.size()) << c.contents;
    // Looking up /gone must not insert it into the mapper's own map, as operator[] on a std::map
    // would.
    EXPECT_EQ(2u, mapper.GetSourceToLocalMap().size()) << "the map gains no entry: " << c.contents;
  }
}

TEST_F(SnapFixture, VolumeMountedAtTheRootKeepsTheRootPath) {
  recordSet(92, {{1, "/data", "/", 11, 0, "", "", ""}});
  SnapFSContentMapper mapper;
  ASSERT_EQ(1, mapper.initialize("92", 2, 3, kEngine, true));
  std::map<std::string, std::string> direct;
  mapper.loadMappingFromFile(mounts_.file("missing"), direct);
  // Paths get a trailing slash here, /data becoming /data/, but the root already ends in one and
  // must not turn into "//".
  EXPECT_EQ((std::map<std::string, std::string>{{"/data/", "/"}}), direct);

  std::string file = mounts_.file("map");
  ASSERT_TRUE(mapper.saveMappingToFile(file));
  std::map<std::string, std::string> moved;
  // The old and new mount paths are both "/", so they have to compare as equal after the round
  // trip through the file.
  mapper.loadMappingFromFile(file, moved);
  EXPECT_TRUE(moved.empty()) << "the root mount did not move";
}

TEST_F(SnapFixture, UnmountHappensOnlyForAnEnabledMapper) {
  recordSet(93, {{1, "/data", "data", 11, 0, "", "", ""}});
  EvDebug::setJobId(0);
  SnapFSContentMapper idle;
  // This mapper was never initialized, so its call must leave no entry in the journal.
  idle.UnmountSnapshots();
  SnapFSContentMapper mapper;
  ASSERT_EQ(1, mapper.initialize("93", 2, 3, kEngine, true));
  mapper.UnmountSnapshots();
  std::vector<qx::JournalLine> lines;
  ASSERT_TRUE(qx::readJournal(93, lines));
  // Exactly one entry is expected, from the initialized mapper; a second would mean that
  // unmounting was journaled more than once for this job.
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("UnmountSnapshots", lines[0].call);
  // Unmounting does not disable the mapper.
  EXPECT_TRUE(mapper.IsEnabled());
}

}  // namespace
