// The consistency-point mapper against recorded consistency points and a
// fixed mount table: pairs mapped into the mounted snapshots, snapshot
// device descriptors, short snapshot names, and the set-up failures (also
// of a whole "-rpJId" job).
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backup_job.h"
#include "kit.h"
#include "mappers/FLRConsistencyPtMapper.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/replica.h"
#include "qx/subclient.h"

namespace {

// The tests pass this number to the mapper as the text "77"; the two must stay equal, or it looks
// for points that were not written.
constexpr int64_t kJobId = 77;

FLRPairPathRecord_t pair(int id, const std::string& source, const std::string& dest) {
  FLRPairPathRecord_t p;
  p.pairId = id;
  p.sourcePath = source;
  p.destPath = dest;
  return p;
}

FLRSnapPairRecord_t snapPair(int snap, int pairId) {
  FLRSnapPairRecord_t p;
  p.snapId = snap;
  p.pairId = pairId;
  return p;
}

FLRSnapshotRecord_t snapshot(int id, const std::string& device, const std::string& volume) {
  FLRSnapshotRecord_t s;
  s.snapId = id;
  s.device = device;
  s.destVolume = volume;
  return s;
}

// This text is both a snapshot's device and a source in the mount table, which is how the snapshot
// is found at /mnt/snapA. Its short name carries the hexadecimal time 5E000000 that the first test
// expects.
const char kFilerSnap[] = "filer1:/vol/vola/.snapshot/qxm_5E000000/dir";

// A platform root whose mount table holds a filer snapshot at /mnt/snapA
// and the character device /dev/null at /mnt/snapB, and a local device
// path whose short name is a snapshot name and which is /dev/null.
class ConsistencyPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mount table names /dev/null, not this link, so the second snapshot is found only if
    // devices are compared by number rather than by text. The link's own name supplies the short
    // snapshot name, which "null" could not.
    localDevice_ = devices_.file("qxm_5F000000");
    ASSERT_EQ(0, symlink("/dev/null", localDevice_.c_str()));
    writeMounts();
  }

  // Also run after each case of the gap test, since one case replaces the table.
  void writeMounts() const {
    root_.write("mounts", std::string("/dev/sda1 / ext4 rw 0 0\n"
                                      "/dev/sdb1 /repl/vol1 xfs rw 0 0\n") +
                              kFilerSnap + " /mnt/snapA nfs rw 0 0\n"
                                           "/dev/null /mnt/snapB ext4 rw 0 0\n");
  }

  // Two pairs: /data/ replicated to /repl/vol1/data (filer snapshot), /home
  // to the whole /repl/vol1 (local device snapshot).
  QueryFLRCPByJobIdRet_t twoPairs() const {
    // The extra slashes check that paths are trimmed before they are mapped: "/home//" is expected
    // as "/home".
    QueryFLRCPByJobIdRet_t points;
    points.pairPaths = {pair(1, "/data/", "/repl/vol1/data"), pair(2, "/home//", "/repl/vol1/")};
    points.snapPairs = {snapPair(10, 1), snapPair(11, 2)};
    points.snapshots = {snapshot(10, kFilerSnap, "vola"), snapshot(11, localDevice_, "vol2")};
    return points;
  }

  qxtest::TempRoot root_;
  qxtest::TempDir devices_;
  std::string localDevice_;
};

TEST_F(ConsistencyPoints, PairsMapIntoTheMountedSnapshotsOfTheirReplicas) {
  ASSERT_EQ(0, qx::writeConsistencyPoints(kJobId, twoPairs()));
  FLRConsistencyPtMapper mapper;
  ASSERT_EQ(1, mapper.initialize("77"));
  EXPECT_TRUE(mapper.IsEnabled());
  // Each replica path loses its mount point /repl/vol1 and the rest goes below the snapshot's
  // mount: "/repl/vol1/data" leaves "/data", giving /mnt/snapA/data, while "/repl/vol1/" leaves
  // nothing, giving /mnt/snapB.
  EXPECT_EQ((std::map<std::string, std::string>{{"/data", "/mnt/snapA/data"}, {"/home", "/mnt/snapB"}}),
            mapper.GetSourceToLocalMap());
  EXPECT_EQ(0x5E000000, getNuvikRefTime()) << "the smaller snapshot time";

  std::string local;
  EXPECT_EQ(0, mapper.MakeHostPathFromProxyPath(std::string("/data/db/f"), local));
  EXPECT_EQ("/mnt/snapA/data/db/f", local);

  // Set up once: a second call answers without asking again.
  root_.setKnobs("ReplicaDBClient::QueryFLRCPByJobId = refuse\n");
  EXPECT_EQ(1, mapper.initialize("77"));
}

// Cases that damage only the second pair leave the first one mapped, so their count is 1; a
// refused query, missing points or an unusable mount table leave 0. A filled map therefore does
// not mean an enabled mapper, and callers must ask IsEnabled.
TEST_F(ConsistencyPoints, AnyGapInThePointsLeavesTheMapperDisabled) {
  const struct {
    const char* name;
    std::function<void(QueryFLRCPByJobIdRet_t&)> change;  // null: nothing recorded
    const char* mounts;                                   // replaces the table when set
    const char* knobs;
    size_t mappedBefore;  // pairs mapped before the gap
  } cases[] = {
      {"nothing recorded", nullptr, nullptr, "", 0},
      {"query refused", [](QueryFLRCPByJobIdRet_t&) {}, nullptr, "ReplicaDBClient::QueryFLRCPByJobId = refuse\n", 0},
      {"pair without snapshot", [](QueryFLRCPByJobIdRet_t& p) { p.snapPairs.pop_back(); }, nullptr, "", 1},
      {"snapshot without volume", [](QueryFLRCPByJobIdRet_t& p) { p.snapshots[1].destVolume.clear(); }, nullptr,
       "", 1},
      {"device not mounted", [](QueryFLRCPByJobIdRet_t& p) { p.snapshots[1].device = "/nonexistent/qxm_1"; },
       nullptr, "", 1},
      {"short name unparsable", [](QueryFLRCPByJobIdRet_t& p) { p.snapshots[1].device = "/dev/null"; }, nullptr,
       "", 1},
      {"replica on no mounted file system", [](QueryFLRCPByJobIdRet_t&) {},
       "/dev/sdb1 /other xfs rw 0 0\n", "", 0},
      {"mount table unreadable", [](QueryFLRCPByJobIdRet_t&) {}, nullptr, "qxReadMntTab = refuse\n", 0},
  };
  for (const auto& c : cases) {
    // Removes the points of the case before, so a case with no change function runs with nothing
    // recorded.
    unlink(qx::consistencyPointsPath(kJobId).c_str());
    if (c.change) {
      QueryFLRCPByJobIdRet_t points = twoPairs();
      c.change(points);
      ASSERT_EQ(0, qx::writeConsistencyPoints(kJobId, points));
    }
    if (c.mounts != nullptr) root_.write("mounts", c.mounts);
    root_.setKnobs(c.knobs);
    FLRConsistencyPtMapper mapper;
    EXPECT_EQ(0, mapper.initialize("77")) << c.name;
    EXPECT_FALSE(mapper.IsEnabled()) << c.name;
    EXPECT_EQ(c.mappedBefore, mapper.GetSourceToLocalMap().size()) << c.name;
    writeMounts();
  }
}

TEST(FlrSnapDevice, DescriptorsParseByKind) {
  // Kind 1 goes with text of the form host:path, 0 with a device path and 2 with other text. A
  // volume is expected only after "/vol/", and a filer path has a short name only after
  // ".snapshot"; the path in the volume then starts behind that name.
  const struct {
    const char* text;
    int kind;
    const char* host;
    const char* volume;
    const char* shortName;
    const char* pathInVolume;
  } cases[] = {
      {kFilerSnap, 1, "filer1", "vola", "qxm_5E000000", "dir"},
      {"filer1:/vol/vola/.snapshot/qxm_1", 1, "filer1", "vola", "qxm_1", ""},
      {"filer1:/vol/vola/data/x", 1, "filer1", "vola", "", "data/x"},
      {"filer1:/vol/vola", 1, "filer1", "vola", "", ""},
      {"filer1:/export/x", 1, "filer1", "", "", ""},
      {"/dev/null", 0, "", "", "null", ""},
      {"tmpfs", 2, "", "", "", ""},
      {"", 2, "", "", "", ""},
  };
  for (const auto& c : cases) {
    FlrSnapOS::RDEV d(c.text);
    EXPECT_EQ(c.kind, d.kind) << c.text;
    EXPECT_EQ(*c.text == '\0', d.empty) << c.text;
    EXPECT_EQ(c.text, d.getSpecial()) << c.text;
    EXPECT_EQ(c.host, d.host) << c.text;
    EXPECT_EQ(c.volume, d.volume) << c.text;
    EXPECT_EQ(c.shortName, d.getSnapShortName()) << c.text;
    EXPECT_EQ(c.pathInVolume, d.pathInVolume) << c.text;
  }
  // /dev/null is a character device, so its device number is not zero; the equality test below
  // depends on telling such numbers from the 0 of ordinary paths.
  EXPECT_NE(0u, FlrSnapOS::RDEV("/dev/null").rdev);
}

// Device numbers decide only when both sides are real devices; otherwise the texts must match,
// even for two spellings of one directory.
TEST(FlrSnapDevice, OnlyRealDevicesEqualByDeviceNumber) {
  qxtest::TempDir dir;
  const std::string link = dir.file("qxm_1");
  ASSERT_EQ(0, symlink("/dev/null", link.c_str()));
  const struct {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"/dev/null", link, true},                       // two texts, one device
      {"/dev/null", "/dev/zero", false},                // two devices
      {"/nonexistent/qxm_1", dir.path(), false},       // stat failed vs a directory: both "device 0"
      {dir.path(), dir.file("."), false},              // not devices: by text only
      {"/nonexistent/qxm_1", "/nonexistent/qxm_1", true},
      {kFilerSnap, kFilerSnap, true},
      {"filer1:/vol/a", "filer2:/vol/a", false},
      {"tmpfs", "tmpfs", true},
      {"tmpfs", "filer1:/tmpfs", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.equal, FlrSnapOS::RDEV(c.a) == FlrSnapOS::RDEV(c.b)) << c.a << " vs " << c.b;
}

TEST(FlrSnapMgr, ShortSnapshotNamesCarryKindTimeAndNumber) {
  // A name is a prefix for the kind, a hexadecimal time and an optional hexadecimal number, which
  // is 0 when absent. The 32-bit number turns 100000001 into 1, while a time of 1 followed by 16
  // zeros is 2 to the 64th and is refused because it does not fit.
  const struct {
    const char* name;
    bool ok;
    int type;
    uint64_t time;
    uint64_t second;
  } cases[] = {
      {"qxm_1A2B", true, 0, 0x1A2B, 0},
      {"qxr_10_ff", true, 1, 0x10, 0xFF},
      {"qxc_5f000000", true, 2, 0x5F000000, 0},
      {"qxc_1_100000001", true, 2, 1, 1},  // the number is 32 bits wide
      {"qxc_10x", false, 0, 0, 0},
      {"abc_10", false, 0, 0, 0},
      {"qxm_", false, 0, 0, 0},
      {"qxm_1_", false, 0, 0, 0},
      {"qxm_1_2_3", false, 0, 0, 0},
      {"qxm_-1", false, 0, 0, 0},
      {"qxm_0x10", false, 0, 0, 0},
      {"qxm_10000000000000000", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    FlrSnapMgr::SNAP_TYPE type = FlrSnapMgr::SNAP_TYPE_MANUAL;
    uint64_t time = 0, second = 0;
    ASSERT_EQ(c.ok, FlrSnapMgr::parseShortSnapName(c.name, &type, &time, &second)) << c.name;
    // The expected values of refused names are fillers, so the outputs are not checked for them.
    if (!c.ok) continue;
    EXPECT_EQ(c.type, type) << c.name;
    EXPECT_EQ(c.time, time) << c.name;
    EXPECT_EQ(c.second, second) << c.name;
    EXPECT_TRUE(FlrSnapMgr::parseShortSnapName(c.name, nullptr, nullptr, nullptr)) << c.name;
  }
  // A path of slashes alone keeps one, since the root must not become an empty path.
  EXPECT_EQ("/", stripTrailingSlashes("//"));
  EXPECT_EQ("/a", stripTrailingSlashes("/a///"));
  EXPECT_EQ("", stripTrailingSlashes(""));
}

// Runs a whole job in a process of its own. That job is 1500, while -rpJId names job 77, whose
// points are recorded here; the mount table has only /other, so nothing covers /repl/vol1/data.
TEST(ConsistencyPointJob, ReplicaOnNoMountedFileSystemFailsTheJobCleanly) {
  qxtest::BackupRoot root;
  root.write("mounts", "/dev/sdb1 /other xfs rw 0 0\n");
  QueryFLRCPByJobIdRet_t points;
  points.pairPaths = {pair(1, "/data", "/repl/vol1/data")};
  points.snapPairs = {snapPair(10, 1)};
  points.snapshots = {snapshot(10, kFilerSnap, "vola")};
  ASSERT_EQ(0, qx::writeConsistencyPoints(kJobId, points));
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  ASSERT_EQ(0, qx::replaceFile(files.collect, ""));

  qxtest::JobSpec job;
  job.jobId = 1500;
  job.extra = {"-rpJId", "77"};
  qxtest::ProgramRun run = qxtest::runHost(qxtest::singleCommandLine(job), 60);
  // Checked first because the exit status means something only for a process that exited.
  ASSERT_TRUE(run.exited) << "the process ends through its exit, not a signal: " << run.output;
  EXPECT_NE(0, run.status) << run.output;
  std::vector<qx::LogRecord> log;
  ASSERT_TRUE(qx::readLog(log));
  // A nonzero status alone could come from some other failure, so both messages, the cause and the
  // job's own report, must be in the log; |= lets them stand in different records.
  bool uncovered = false, reported = false;
  for (const qx::LogRecord& record : log) {
    uncovered |= record.message.find("Unable to find mount point of FS that /repl/vol1/data belongs to.") !=
                 std::string::npos;
    reported |= record.message.find(
                    "Failed to initialize the FLR information while moving the consistency points to the tape.") !=
                std::string::npos;
  }
  EXPECT_TRUE(uncovered);
  EXPECT_TRUE(reported);
}

}  // namespace
