// Disk-group dispatch in the parent: placing the restart list in disk groups
// named after the devices that hold the collect files' items (fake devices
// of the root's mount table and logical volumes), and which collect file a
// worker gets from them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "SplitConfig.h"
#include "collect_fixture.h"
#include "jobdriver/CCollectFileArbitrator.h"
#include "private_tmp.h"
#include "qx/jobmgr.h"
#include "qx/log.h"

namespace {

// One restart entry and the directory (fake device) its collect file's
// first item lies in.
struct Placed {
  int collectNum;
  const char* dir;
  int origCollectNum = 0;
  int offset = 0;
};

class DiskGroups : public ::testing::Test {
 protected:
  DiskGroups() {
    strcpy(job.collectFileDir, root.file("collect").c_str());
    strcpy(job.collectFileName, "Collect");
    strcpy(job.collectFileExtn, "qxf");
  }
  ~DiskGroups() override { delete job.arbitrator; }

  // The root's mount table: device "dev<X>" mounted on "<root>/<X>" for
  // each directory X, unless `devices` names another device for it.
  void mount(const std::vector<std::string>& dirs, const std::vector<std::string>& devices = {}) {
    std::string table;
    for (size_t i = 0; i < dirs.size(); ++i) {
      const std::string device = i < devices.size() ? devices[i] : "dev" + dirs[i];
      table += device + " " + root.file(dirs[i]) + " ext4 rw 0 0\n";
    }
    root.write("mounts", table);
  }

  // Collect file n listing one item in `dir` (which need not be mounted),
  // after the given lines.
  void collect(int n, const std::string& dir, const std::string& before = "") {
    const std::string item = root.file(dir + "/item" + std::to_string(n));
    root.write(dir + "/item" + std::to_string(n), "data");
    root.write("collect/Collect" + std::to_string(n) + ".qxf", before + item + "\n");
  }

  // Restart entries and their collect files; the arbitrator made and the
  // entries placed. The answer of PopulateDiskGroupInfo.
  int place(const std::vector<Placed>& entries) {
    for (const Placed& p : entries) {
      collect(p.collectNum, p.dir);
      job.restartList.push_back(RestartInfo_t{p.collectNum, p.offset, 0, p.origCollectNum, 0, 0, 0});
    }
    job.numCollectFilesRemaining = static_cast<int>(entries.size());
    return placeListed();
  }
  int placeListed() {
    delete job.arbitrator;
    job.arbitrator = new CCollectFileArbitrator(job.jobEvent, &job, false);
    return job.PopulateDiskGroupInfo();
  }

  // Each group as "<name>:<collect>@<offset>,...".
  std::vector<std::string> groups() const {
    std::vector<std::string> found;
    for (const DiskGroup_t& g : job.arbitrator->groups()) {
      std::string text = g.name + ":";
      for (const CollectFile_t& c : g.collectList)
        text += std::to_string(c.collectNum) + "@" + std::to_string(c.offset) + ",";
      found.push_back(text.substr(0, text.size() - 1));
    }
    return found;
  }
  std::string dev(const std::string& dir) const { return "dev" + dir; }

  // One request of worker `pid`: the answer; the assignment is kept in `sent`.
  int ask(int pid) {
    memset(&sent, 0, sizeof sent);
    sent.childPid = pid;
    return job.sendNextCollectFromDiskGroup(sent);
  }
  std::vector<int> answers(const std::vector<int>& pids) {
    return jobtest::answersTo(pids, [this](int pid) { return ask(pid); });
  }

  jobtest::JobRoot root;
  MerrowBase job;
  RestartInfo_t sent;
};

TEST_F(DiskGroups, FreeDevicesGoFirstThenTheLeastLoadedGroup) {
  mount({"A", "B", "C", "D"});
  ASSERT_EQ(0, place({{1, "A", -1}, {2, "B", -1}, {3, "C"}, {4, "D"}, {5, "A", 1}, {6, "B", 2}}));
  ASSERT_EQ((std::vector<std::string>{"devA:1@0,5@0", "devB:2@0,6@0", "devC:3@0", "devD:4@0"}), groups());
  job.numCollectFilesRemaining = 10;

  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), answers({101, 102, 103, 104}));
  // Every group has one worker: the fifth joins the first of them, the
  // sixth the first of those that still have one.
  EXPECT_EQ(5, ask(105));
  EXPECT_EQ((std::list<int32_t>{101, 105}), job.arbitrator->groups().front().children);
  EXPECT_EQ(6, ask(106));
  EXPECT_EQ((std::list<int32_t>{102, 106}), std::next(job.arbitrator->groups().begin())->children);
  EXPECT_EQ(4, job.numCollectFilesRemaining);

  // Nothing left: no more work, and the remaining count is not touched.
  EXPECT_EQ((std::vector<int>{0, 0, 0}), answers({107, 101, 106}));
  EXPECT_EQ(0, sent.collectNum);
  EXPECT_EQ(0, sent.offset);
  EXPECT_TRUE(job.arbitrator->groups().empty());
  EXPECT_EQ(4, job.numCollectFilesRemaining);
}

TEST_F(DiskGroups, GroupIsNotFreeWhileItsPhysicalVolumeIsBusyThroughAnother) {
  // A is a logical volume (reached through a link to its device) over sdb
  // and sdc; B is sdc itself.
  ASSERT_EQ(0, symlink("/dev/zero", root.file("lvA").c_str()));
  root.write("lvm", "/dev/zero vg0 /dev/sdb /dev/sdc\n/dev/full vg0 /dev/sdd\n");
  mount({"A", "B", "C"}, {root.file("lvA"), "/dev/sdc", "devC"});
  ASSERT_EQ(0, place({{1, "A"}, {2, "B"}, {3, "C"}}));
  EXPECT_EQ((std::vector<std::string>{root.file("lvA") + ":1@0", "/dev/sdc:2@0", "devC:3@0"}), groups());
  std::vector<std::string> pvs;
  for (const PVList_t& pv : job.arbitrator->groups().front().pvList) pvs.push_back(pv.name);
  EXPECT_EQ((std::vector<std::string>{"/dev/sdb", "/dev/sdc"}), pvs);

  // 102 passes over B, whose volume 101 uses through A; 103 takes B, the
  // group with the fewest workers.
  EXPECT_EQ((std::vector<int>{1, 3, 2, 0}), answers({101, 102, 103, 101}));
}

TEST_F(DiskGroups, LogicalVolumeQueryThatFailsLeavesAPlainDevice) {
  root.write("lvm", "/dev/zero vg0 /dev/sdb\n");
  mount({"A"}, {"/dev/zero"});
  root.setKnobs("LVM::getVolumeGroup = refuse\n");
  ASSERT_EQ(0, place({{1, "A"}}));
  EXPECT_EQ((std::vector<std::string>{"/dev/zero:1@0"}), groups());
  ASSERT_EQ(1u, job.arbitrator->groups().front().pvList.size());
  EXPECT_EQ("/dev/zero", job.arbitrator->groups().front().pvList.front().name);
  root.setKnobs("");
}

TEST_F(DiskGroups, TwoCollectFilesOnOneDeviceAreTwoGroupsServedInListOrder) {
  mount({"A", "B"});
  ASSERT_EQ(0, place({{1, "A"}, {2, "A"}, {3, "B"}}));
  EXPECT_EQ((std::vector<std::string>{"devA:1@0", "devA:2@0", "devB:3@0"}), groups());
  EXPECT_EQ(1, ask(101));
  for (const DiskGroup_t& g : job.arbitrator->groups())
    EXPECT_EQ(g.name == "devA" ? 1u : 0u, g.children.size()) << "binding by name binds both groups of A";
  EXPECT_EQ((std::vector<int>{3, 2, 0, 0}), answers({102, 101, 102, 101}));
}

TEST_F(DiskGroups, CollectFileWaitingForHardLinksHoldsBackItsGroup) {
  mount({"A", "B"});
  ASSERT_EQ(0, place({{1, "A", -1}, {2, "A", 1}, {3, "A", 1}, {4, "B"}}));
  ASSERT_EQ((std::vector<std::string>{"devA:1@0,2@0,3@0", "devB:4@0"}), groups());
  job.splitConfigMap[1] = {{"H9", 0}, {"2", 0}};  // collect 2 waits for hard-link file 9
  job.jobControl = new QXJobCtrlClient(0);

  EXPECT_EQ(1, ask(101));
  EXPECT_EQ(4, ask(101));   // A's next one waits: 101 moves to B
  EXPECT_EQ(-1, ask(102));  // B is used up, A waits, and 3 may not pass 2
  EXPECT_EQ(2, job.numCollectFilesRemaining);

  root.setKnobs("jobctrl.checkQuitFlag.after = 0\n");
  EXPECT_EQ(0, ask(102));  // told to quit, the waiting worker gets no more work
  EXPECT_EQ(0, sent.collectNum);
  EXPECT_EQ(2, job.numCollectFilesRemaining);
  root.setKnobs("");

  UpdateStatusToCompletedForHLFile(9, job.splitConfigMap);
  EXPECT_EQ((std::vector<int>{2, 3, 0, 0}), answers({101, 102, 101, 102}));
  EXPECT_EQ(0, job.numCollectFilesRemaining);
}

TEST_F(DiskGroups, PlacingTheRestartList) {
  struct Case {
    const char* name;
    std::vector<Placed> entries;
    std::vector<std::string> groups;
  } cases[] = {
      {"split group named by its last live member",
       {{1, "A", -1}, {2, "A", 1, 4096}, {3, "B", 1}, {4, "A"}},
       {"devB:1@0,2@4096,3@0", "devA:4@0"}},
      {"head alone names itself", {{1, "A", -1}, {2, "B", 1, -1}}, {"devA:1@0"}},
      {"finished and failed entries are not placed", {{1, "A", 0, -1}, {2, "A", 0, -2}, {3, "B"}}, {"devB:3@0"}},
      // Left to a finished or failed head, a member would never be handed out.
      {"members of a finished head are placed alone",
       {{1, "A", -1, -1}, {2, "A", 1}, {3, "B", 1, 100}},
       {"devA:2@0", "devB:3@100"}},
      {"members of a failed head are placed alone", {{1, "A", -1, -2}, {2, "B", 1}}, {"devB:2@0"}},
      {"item on no mounted file system", {{1, "Z"}}, {":1@0"}},
  };
  for (const Case& c : cases) {
    job.restartList.clear();
    mount({"A", "B"});
    ASSERT_EQ(0, place(c.entries)) << c.name;
    EXPECT_EQ(c.groups, groups()) << c.name;
  }
  EXPECT_TRUE(job.arbitrator->groups().front().pvList.empty());

  // The first line that is neither empty nor an option is the path.
  job.restartList = {RestartInfo_t{1, 0, 0, 0, 0, 0, 0}};
  collect(1, "B", "\n-opt\n\n");
  ASSERT_EQ(0, placeListed());
  EXPECT_EQ((std::vector<std::string>{"devB:1@0"}), groups());
}

TEST_F(DiskGroups, CollectFileThatCannotBeMappedFallsBackToClassicDispatch) {
  const struct {
    const char* name;
    std::string text;  // null text: the collect file is missing
    bool present;
  } cases[] = {
      {"collect-line prefix", "???" + root.file("A/item1") + "\n", true},
      {"missing item", root.file("A/none") + "\n", true},
      {"no usable line", "\n-x\n", true},
      {"missing collect file", "", false},
  };
  mount({"A"});
  for (const auto& c : cases) {
    job.restartList = {RestartInfo_t{2, 0, 0, 0, 0, 0, 0}, RestartInfo_t{1, 0, 0, 0, 0, 0, 0}};
    collect(2, "A");
    collect(1, "A");
    const std::string path = root.file("collect/Collect1.qxf");
    if (c.present)
      root.write("collect/Collect1.qxf", c.text);
    else
      unlink(path.c_str());
    EXPECT_EQ(1, placeListed()) << c.name;
    EXPECT_EQ((std::vector<std::string>{"devA:2@0"}), groups()) << c.name << ": what was placed stays";
  }

  // Through the restart list: classic dispatch comes back on.
  root.write("collect/Collect1.qxf", "???" + root.file("A/item1") + "\n");
  collecttest::CollectJob parent(root, 70, {"-parent", "1", "-numcol", "2", "-maxcolnum", "2"});
  parent.job.useClassicArbitration = false;
  parent.job.arbitrator = new CCollectFileArbitrator(parent.job.jobEvent, &parent.job, false);
  ASSERT_EQ(1, parent.job.getRestartInfo());
  EXPECT_TRUE(parent.job.useClassicArbitration);
  delete parent.job.arbitrator;
  parent.job.arbitrator = nullptr;
}

TEST_F(DiskGroups, CatalogCollectFileGoesToTheWorkerOwningItsArchive) {
  mount({"A"});
  ASSERT_EQ(0, place({{1, "A", -1}, {2, "A", 1}, {3, "A", 1}, {4, "A", 1}, {5, "A", 1}}));
  job.bkArgs.bCatalogBkp = 1;
  job.collectToArchiveId = {{1, 7}, {2, 8}, {3, 7}, {4, 8}};
  job.collectToArchiveType = {{3, 1}};

  EXPECT_EQ(1, ask(101));  // archive 7 becomes 101's
  EXPECT_EQ(7, sent.arhciveID);
  EXPECT_EQ(2, ask(102));  // archive 8 becomes 102's
  EXPECT_EQ(4, ask(102));  // 3 belongs to 101's archive: 102 gets the next one
  EXPECT_EQ(3, ask(101));  // and 101 gets 3 at its next request
  EXPECT_EQ(7, sent.arhciveID);
  EXPECT_EQ(1, sent.archiveType);
  EXPECT_EQ(5, ask(102));  // no archive named: archive 0, which becomes 102's
  EXPECT_EQ((std::vector<int>{0, 0}), answers({101, 102}));
  EXPECT_EQ(0, job.numCollectFilesRemaining) << "each collect file went out exactly once";
  EXPECT_EQ(101, job.resourceToPid[7]);
  EXPECT_EQ(102, job.resourceToPid[8]);
  EXPECT_EQ(102, job.resourceToPid[0]);
}

// Collect files the maps name no archive for share archive 0, which has an
// owner like any other: the first worker to take one.
TEST_F(DiskGroups, CatalogCollectFilesWithoutArchiveGoToTheOwnerOfArchiveZero) {
  mount({"A"});
  ASSERT_EQ(0, place({{1, "A", -1}, {2, "A", 1}}));
  job.bkArgs.bCatalogBkp = 1;

  EXPECT_EQ(1, ask(101));  // archive 0 becomes 101's
  EXPECT_EQ(0, sent.arhciveID);
  EXPECT_EQ(0, ask(202));  // 2 is archive 0's too: held for 101, and 202 has no work left
  EXPECT_EQ(2, ask(101));
  EXPECT_EQ(0, ask(101));
  EXPECT_EQ(0, job.numCollectFilesRemaining) << "each collect file went out exactly once";
  EXPECT_EQ(101, job.resourceToPid[0]);
}

TEST_F(DiskGroups, WithoutAnArbitratorDispatchIsClassic) {
  mount({"A"});
  collect(1, "A");
  collect(2, "A");
  job.restartList = {RestartInfo_t{1, 0, 0, 0, 0, 0, 0}, RestartInfo_t{2, 0, 0, 0, 0, 0, 0}};
  job.numCollectFilesRemaining = 2;
  job.useClassicArbitration = false;
  EXPECT_EQ(1, job.PopulateDiskGroupInfo());
  EXPECT_EQ((std::vector<int>{1, 2, 0}), answers({101, 102, 101}));
  EXPECT_TRUE(job.useClassicArbitration);
}

// A restarted job whose split head finished: the members left form the
// group, and the marker file dumps the groups to the log.
TEST(DiskGroupRestart, RestartedSplitGroupIsPlacedWithoutItsFinishedHead) {
  QX_REQUIRE_PRIVATE_TMP();
  constexpr const char* kMarker = "/tmp/diskGroup.dump";
  jobtest::JobRoot root;
  root.write("mounts", "devA " + root.file("A") + " ext4 rw 0 0\n");
  for (int n = 1; n <= 3; ++n) {
    root.write("A/item" + std::to_string(n), "x");
    root.write("collect/Collect" + std::to_string(n) + ".qxf", root.file("A/item" + std::to_string(n)) + "\n");
  }
  root.write("collect/split_config", "1 2 3\n");
  qx::writeJobState(71, "restartString", "-o 1|-1 -o 3|20 ");
  collecttest::CollectJob parent(root, 71, {"-parent", "1", "-numcol", "3", "-maxcolnum", "3", "-t", "1"});
  QXBkpJobClient client;
  client.init("mgmt.example", 71, 0, 4, false, "");
  parent.job.setJobObject(&client);
  parent.job.useClassicArbitration = false;
  parent.job.arbitrator = new CCollectFileArbitrator(parent.job.jobEvent, &parent.job, false);
  FILE* marker = fopen(kMarker, "w");
  ASSERT_NE(nullptr, marker);
  fclose(marker);

  const int restarted = parent.job.getRestartInfo();
  unlink(kMarker);
  ASSERT_EQ(0, restarted);
  EXPECT_FALSE(parent.job.useClassicArbitration);
  ASSERT_EQ(1u, parent.job.arbitrator->groups().size());
  std::vector<int> placed;
  for (const CollectFile_t& c : parent.job.arbitrator->groups().front().collectList) placed.push_back(c.collectNum);
  EXPECT_EQ((std::vector<int>{2, 3}), placed);
  EXPECT_EQ(1, jobtest::countLog("********************* Dumping Disk Group Info Begins *******************"));

  RestartInfo_t msg = {};
  msg.childPid = 101;
  EXPECT_EQ(2, parent.job.sendNextCollectFromDiskGroup(msg));
  EXPECT_EQ(3, parent.job.sendNextCollectFromDiskGroup(msg));
  EXPECT_EQ(20, msg.offset);
  EXPECT_EQ(0, parent.job.sendNextCollectFromDiskGroup(msg));
  delete parent.job.arbitrator;
  parent.job.arbitrator = nullptr;
}

}  // namespace
