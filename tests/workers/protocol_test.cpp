// What a parent hands its workers besides the argument block and the
// assignments: the snapshot mount mapping records, and the argument vector
// a worker is started with.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "OZUNameMapper.h"
#include "worker_fixture.h"

using namespace wtest;

namespace {

qx_snapdevmntpath snapshot(const std::string& original, const std::string& mounted) {
  qx_snapdevmntpath record;
  record.sOrigMntpath = original;
  record.sSnapDevname = "/dev/snap";
  record.sSnapMntpath = mounted;
  return record;
}

// The mapped name of `path` through the worker's mapper.
std::string mapped(OZUNameMapper& mapper, const std::string& path) {
  bool found = false;
  std::string out = mapper.mapName(path.c_str(), &found);
  return found ? out : "(unmapped)";
}

}  // namespace

TEST(Protocol, SnapshotMappingReachesTheWorkersNameMapper) {
  WorkerRoot root;
  MerrowBase parent;
  parse(parent, jobArgs(1301, {"-parent", "1", "-snap"}));
  qx_contenttosnapmnt first;
  first.snapcount = 2;
  first.vSnapdevmntpath = {snapshot("/data", "/snaps/data"), snapshot(std::string(1100, 'x'), "/snaps/long")};
  qx_contenttosnapmnt second;
  second.snapcount = 1;
  second.vSnapdevmntpath = {snapshot("/home", "/snaps/home")};
  parent.snapContentList.filelist = {first, second};
  parent.snapContentList.count = 2;

  WorkerChannel channel;
  ChildInfo_t child = {};
  child.fdWrite = channel.parentWrite();
  parent.sendMappingInfo(child);
  parent.sendMappingInfo(child);  // a later worker gets the same records

  MerrowBase worker;
  worker.childInfo.fdRead = channel.workerRead();
  for (int i = 0; i < 2; ++i) {
    FSOZUNameMapper mapper;
    worker.receiveMappingInfo(&mapper);
    EXPECT_EQ("/snaps/data/f", mapped(mapper, "/data/f"));
    EXPECT_EQ("/snaps/home/g", mapped(mapper, "/home/g"));
    // A mount path too long for its record is not sent cut short.
    EXPECT_EQ("(unmapped)", mapped(mapper, std::string(1100, 'x') + "/f"));
  }
}

TEST(Protocol, JobWithoutSnapshotsSendsACountOfZeroAndNothingElse) {
  WorkerRoot root;
  MerrowBase parent;
  parse(parent, jobArgs(1302, {"-parent", "1"}));
  qx_contenttosnapmnt entry;
  entry.snapcount = 1;
  entry.vSnapdevmntpath = {snapshot("/data", "/snaps/data")};
  parent.snapContentList.filelist = {entry};
  parent.snapContentList.count = 1;
  WorkerChannel channel;
  ChildInfo_t child = {};
  child.fdWrite = channel.parentWrite();
  parent.sendMappingInfo(child);
  close(channel.parentWrite());
  std::string bytes;
  char buffer[64];
  ssize_t n;
  while ((n = read(channel.workerRead(), buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(std::string(4, '\0'), bytes);
}

TEST(Protocol, WorkerArgumentsCarryTheJobAndParseBackIntoTheSameSwitches) {
  WorkerRoot root;
  MerrowBase parent;
  // Every switch a parent passes on to its workers.
  ASSERT_EQ(0, parse(parent, jobArgs(1303, {"-parent", "1", "-jt", "1303:1:2:3", "-cn", "clientX", "-MntDetails",
                                            "-hloff", "-hlon", "-ddbBackup", "-dbArchive", "-earlyStubBackup",
                                            "-idx2", "-tolv", "-noSYNCLIB", "-nsnap", "-hadoopURI", "hdfs://h",
                                            "-hadoopUser", "u", "-hbase", "-hbaseBkpRoot", "/hb", "-hbaseSnap", "-doZU",
                                            "-doZUFS", "-emg", "-gl", "-lustre", "-dct", "5", "-cachedb", "-amr"})));
  // Set on the parent's companion by no option of its command line.
  parent.unixCompanion->SetCopyPrevIdxOnFull(true);
  parent.unixCompanion->impersonatedJob = true;
  parent.unixCompanion->impersonatedUid = 501;
  snprintf(parent.currProg, sizeof parent.currProg, "/opt/bin/merrow");
  const std::vector<std::string> args = parent.workerArguments(getpid(), 7, 8, 2);
  EXPECT_EQ((std::vector<std::string>{"/opt/bin/merrow", "-child", std::to_string(getpid()), "-j", "1303", "-fdRead",
                                      "7", "-fdWrite", "8", "-a", "2:33", "-jt", "1303:1:2:3", "-numstreams", "2",
                                      "-cn", "clientX"}),
            std::vector<std::string>(args.begin(), args.begin() + 17));
  // The cluster type and its number are two arguments; copy-previous and
  // impersonation go as their switches.
  auto dct = std::find(args.begin(), args.end(), "-dct");
  ASSERT_NE(args.end(), dct);
  ASSERT_NE(args.end(), dct + 1);
  EXPECT_EQ("5", *(dct + 1));
  EXPECT_NE(args.end(), std::find(args.begin(), args.end(), "-CopyPrevIndexItems"));
  auto uid = std::find(args.begin(), args.end(), "-impersonateUID");
  ASSERT_NE(args.end(), uid);
  ASSERT_NE(args.end(), uid + 1);
  EXPECT_EQ("501", *(uid + 1));
  EXPECT_LE(args.size(), 63u);

  // The worker's process starts with the switches of its own command line.
  MerrowBase::resetProcessStateForTests();
  MerrowBase worker;
  ASSERT_EQ(0, parse(worker, std::vector<std::string>(args.begin() + 1, args.end())));
  EXPECT_EQ(getpid(), worker.isChild);
  EXPECT_EQ(1303, worker.bkArgs.jobId);
  EXPECT_EQ(7, worker.bkArgs.fdRead);
  EXPECT_EQ(8, worker.bkArgs.fdWrite);
  EXPECT_EQ(2, worker.bkArgs.numStreamsReserved);
  EXPECT_STREQ("1303:1:2:3", worker.bkArgs.jobToken);
  EXPECT_EQ("clientX", worker.m_ClientNamePassedToParent);
  EXPECT_EQ(1, worker.bkArgs.bPopulateMountDetails);
  EXPECT_EQ(1, worker.bkArgs.m_bEarlyStubBackup);
  EXPECT_TRUE(hardLinkOff);
  EXPECT_TRUE(hardLinkEnable);
  EXPECT_TRUE(worker.ddbBackup);
  EXPECT_TRUE(worker.dbArchive);
  const MerrowUNIX& u = *worker.unixCompanion;
  // The worker's parser takes neither switch: both stay off there, and the
  // user id after "-impersonateUID" is skipped as an argument of its own.
  EXPECT_FALSE(u.GetCopyPrevIdxOnFull());
  EXPECT_TRUE(u.IsIndexV2Enabled());
  EXPECT_TRUE(u.IsTolvSync());
  EXPECT_TRUE(u.noSyncLib);
  EXPECT_TRUE(u.getUseNativeSnap());
  EXPECT_FALSE(u.IsImpersonatedJob());
  EXPECT_EQ(0, u.GetImpersonatedUid());
  EXPECT_EQ("hdfs://h", u.hadoopURI);
  EXPECT_EQ("u", u.hadoopUser);
  EXPECT_TRUE(u.hbaseBackup);
  EXPECT_EQ("/hb", u.hbaseBkpRoot);
  EXPECT_TRUE(u.hbaseSnapBackup);
  EXPECT_TRUE(u.distributedAgent);
  EXPECT_TRUE(u.multiNodeFS);
  EXPECT_TRUE(u.emgBackup);
  EXPECT_TRUE(u.glBackup);
  EXPECT_TRUE(u.lustreBackup);
  EXPECT_EQ(5, u.distributedClusterType);
  EXPECT_TRUE(u.IsCacheDBBackup());
  EXPECT_TRUE(u.autoMountRequired);
}
