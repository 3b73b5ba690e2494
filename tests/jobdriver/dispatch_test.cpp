// Classic dispatch in the parent: the order in which restart-list entries
// go to workers, reservations, archive ids, and the hard-link wait.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SplitConfig.h"
#include "job_fixture.h"
#include "qx/jobmgr.h"

namespace {

RestartInfo_t entry(int collectNum, int offset = 0, int origCollectNum = 0) {
  return RestartInfo_t{collectNum, offset, 0, origCollectNum, 0, 0, 0};
}

class Dispatch : public ::testing::Test {
 protected:
  // Collect files Collect1.qxf to Collect<count>.qxf and their entries.
  void makeJob(int count) {
    strcpy(job.collectFileDir, root.path().c_str());
    strcpy(job.collectFileName, "Collect");
    strcpy(job.collectFileExtn, "qxf");
    for (int n = 1; n <= count; ++n) {
      root.write("Collect" + std::to_string(n) + ".qxf", "/item\n");
      job.restartList.push_back(entry(n));
    }
    job.numCollectFilesRemaining = count;
  }

  // One request of worker `pid`: the answer and the assignment.
  int ask(int pid) {
    memset(&job.currRestartInfo, 0, sizeof job.currRestartInfo);
    job.currRestartInfo.childPid = pid;
    return job.sendNextCollectFile();
  }

  // Answers to a sequence of requests.
  std::vector<int> answers(const std::vector<int>& pids) {
    return jobtest::answersTo(pids, [this](int pid) { return ask(pid); });
  }

  jobtest::JobRoot root;
  MerrowBase job;
};

TEST_F(Dispatch, FreshJobGoesOutInListOrderWhoeverAsks) {
  const std::vector<std::vector<int>> orders = {{101, 102, 103, 101, 102, 103, 101},
                                                {101, 102, 103, 103, 102, 101, 102}};
  for (const auto& order : orders) {
    MerrowBase::resetProcessStateForTests();
    job.restartList.clear();
    makeJob(5);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 0, 0}), answers(order));
    EXPECT_EQ(0, job.numCollectFilesRemaining);
    EXPECT_EQ(0, job.currRestartInfo.collectNum);
    EXPECT_EQ(0, job.currRestartInfo.offset);
  }
}

TEST_F(Dispatch, RestartSendsUnfinishedEntriesWithTheirOffsets) {
  makeJob(4);
  job.restartList[1].offset = -1;    // finished
  job.restartList[2].offset = 4096;  // resume here
  job.restartList[3].offset = -2;    // failed with its hard-link group
  job.numCollectFilesRemaining = 2;

  ASSERT_EQ(1, ask(101));
  EXPECT_EQ(0, job.currRestartInfo.offset);
  ASSERT_EQ(3, ask(102));
  EXPECT_EQ(4096, job.currRestartInfo.offset);
  EXPECT_EQ(102, job.currRestartInfo.childPid);
  EXPECT_EQ(0, ask(101));
  EXPECT_EQ(0, ask(102));
}

TEST_F(Dispatch, MissingCollectFileIsPassedOverAndStaysCounted) {
  makeJob(3);
  remove(root.file("Collect2.qxf").c_str());
  EXPECT_EQ((std::vector<int>{1, 3, 0}), answers({101, 102, 101}));
  EXPECT_EQ(1, job.numCollectFilesRemaining);
  EXPECT_EQ(1, job.restartList[1].state);  // still not handed out

  // A proxy client does not look at the collect directory.
  MerrowBase::proxyClient = true;
  EXPECT_EQ(2, ask(103));
}

TEST_F(Dispatch, SplitMembersAreReservedForTheWorkerOfTheirHead) {
  // Without archive-based reservation ("-ddbBackup") only the split group
  // is reserved.
  struct Case {
    std::vector<int> pids;
    std::vector<int> answers;
  } cases[] = {
      {{101, 102, 101, 102}, {1, 4, 2, 3}},   // the head's worker takes its members
      {{101, 102, 102, 102}, {1, 4, 2, 3}},   // another worker steals them when nothing is free
  };
  for (const Case& c : cases) {
    job.restartList.clear();
    makeJob(4);
    job.ddbBackup = true;
    job.restartList[0].origCollectNum = -1;
    job.restartList[1].origCollectNum = 1;
    job.restartList[2].origCollectNum = 1;
    EXPECT_EQ(c.answers, answers(c.pids));
    EXPECT_EQ(0, ask(101));
  }
}

TEST_F(Dispatch, AssignmentCarriesTheCollectFilesArchive) {
  makeJob(3);
  job.collectToArchiveId = {{2, 7}, {3, 8}};
  job.collectToArchiveType = {{2, 1}};
  ASSERT_EQ(1, ask(101));
  EXPECT_EQ(0, job.currRestartInfo.arhciveID);
  ASSERT_EQ(2, ask(102));
  EXPECT_EQ(7, job.currRestartInfo.arhciveID);
  EXPECT_EQ(1, job.currRestartInfo.archiveType);

  // A catalog pass sends the archive id but always archive type 0.
  job.restartList.clear();
  makeJob(3);
  job.bkArgs.bCatalogBkp = 1;
  EXPECT_EQ(1, ask(101));
  ASSERT_EQ(2, ask(102));
  EXPECT_EQ(7, job.currRestartInfo.arhciveID);
  EXPECT_EQ(0, job.currRestartInfo.archiveType);
  EXPECT_EQ(3, ask(101));
  EXPECT_EQ(0, ask(102));
}

TEST_F(Dispatch, RegularFileWaitsUntilItsHardLinkFileIsDone) {
  makeJob(2);
  job.splitConfigMap[1] = {{"H1", 0}, {"2", 0}};
  job.jobControl = new QXJobCtrlClient(0);

  ASSERT_EQ(1, ask(101));        // a hard-link collect file never waits
  EXPECT_EQ(-1, ask(102));       // collect 2 waits for hard-link file 1
  EXPECT_EQ(0, job.currRestartInfo.collectNum);
  UpdateStatusToCompletedForHLFile(1, job.splitConfigMap);
  EXPECT_EQ(2, ask(102));

  // Told to quit, the waiting worker gets no more work instead.
  job.restartList.clear();
  job.splitConfigMap[1] = {{"H1", 0}, {"2", 0}};
  makeJob(2);
  ASSERT_EQ(1, ask(101));
  root.setKnobs("jobctrl.checkQuitFlag.after = 0\n");
  EXPECT_EQ(0, ask(102));

  // A catalog pass never makes a worker wait.
  root.setKnobs("");
  job.restartList.clear();
  makeJob(2);
  job.bkArgs.bCatalogBkp = 1;
  job.restartList[0].offset = -1;
  EXPECT_EQ(0, ask(102));
}

}  // namespace
