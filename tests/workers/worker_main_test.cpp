// A worker driven by a test parent over real socket pairs: the bytes it
// reads (argument block, mapping, assignments) and the exact bytes it
// writes back (resource id, collect file done, final status).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/jobmgr.h"
#include "qx/subclient.h"
#include "worker_fixture.h"

using namespace wtest;

namespace {

// The argument block a parent of `jobId` sends its workers.
plfsBackupArgs parentBlock(long long jobId, std::vector<std::string> more = {}) {
  MerrowBase parent;
  std::vector<std::string> args = jobArgs(jobId, more);
  args.insert(args.begin(), {"-parent", "1"});
  parse(parent, args);
  return *parent.GetBackupArgs();
}

std::vector<std::string> workerArgs(long long jobId, const WorkerChannel& channel, int parentPid,
                                    std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"-child",  std::to_string(parentPid), "-j",      std::to_string(jobId),
                                   "-fdRead", std::to_string(channel.workerRead()), "-fdWrite",
                                   std::to_string(channel.workerWrite()), "-a", "2:33", "-numstreams", "1"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Runs a scripted worker in a child process to its end.
qxtest::ChildResult runWorker(long long jobId, const WorkerChannel& channel, std::vector<std::string> more = {},
                              int parentPid = getpid()) {
  return qxtest::runInChild([&] {
    ScriptedJob job;
    parse(job, workerArgs(jobId, channel, parentPid, more));
    return job.child();
  });
}

// "<collect directory>/CollectTot<n>.qxf" of the application.
std::string collectFile(int number) {
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  const std::string collect = files.collect;
  const std::string base = collect.substr(0, collect.rfind('.'));
  return number > 0 ? base + std::to_string(number) + ".qxf" : collect.substr(0, collect.rfind('/')) + "/SCFiles.qxf";
}

// A process id that no longer exists.
int deadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

TEST(WorkerMain, WorkerWithoutWorkEndsCompletedWithoutInitialising) {
  const struct {
    int appType;
    size_t bytes;  // header, totals, and the hole totals of a file-system job
  } cases[] = {{29, 48}, {13, 32}};
  for (const auto& c : cases) {
    WorkerRoot root(c.appType);
    WorkerChannel channel;
    channel.sendArgs(parentBlock(801));
    channel.sendNoMapping();
    channel.sendAssignment(0);
    qxtest::ChildResult run = runWorker(801, channel);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(0, run.status);
    const std::string bytes = channel.received();
    ASSERT_EQ(c.bytes, bytes.size()) << "application type " << c.appType;
    const auto messages = splitMessages(bytes, c.appType == 29);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(MSG_STREAM_COMPLETED, messages[0].type);
    EXPECT_EQ(0, messages[0].value);
    EXPECT_EQ(0u, messages[0].totals.numFiles);
    EXPECT_TRUE(calls(801, "Init2").empty());
  }
}

TEST(WorkerMain, WorkerBacksUpEachAssignedCollectFileAndReportsItsTotals) {
  WorkerRoot root(13);
  writeFile(collectFile(1), "/a\n/b data=1\n");
  writeFile(collectFile(2), "/c\n");
  WorkerChannel channel;
  channel.sendArgs(parentBlock(802));
  channel.sendNoMapping();
  channel.sendAssignment(1);
  channel.sendAssignment(2);
  channel.sendAssignment(0);
  qxtest::ChildResult run = runWorker(802, channel);
  EXPECT_EQ(0, run.status);
  const auto messages = splitMessages(channel.received(), false);
  ASSERT_EQ(4u, messages.size());
  EXPECT_EQ(MSG_RESOURCE_ID, messages[0].type);
  EXPECT_GT(messages[0].value, 0);
  EXPECT_EQ(MSG_COLLECT_DONE, messages[1].type);
  EXPECT_EQ(1, messages[1].value);
  EXPECT_EQ(MSG_COLLECT_DONE, messages[2].type);
  EXPECT_EQ(2, messages[2].value);
  EXPECT_EQ(MSG_STREAM_COMPLETED, messages[3].type);
  EXPECT_EQ(2u, messages[3].totals.numFiles);  // /a and /c; /b failed
  EXPECT_EQ(20u, messages[3].totals.totSize);
  EXPECT_EQ(0u, messages[3].totals.totThird);
  EXPECT_EQ("completed", streamOutcome(messages, false));
}

TEST(WorkerMain, OnlyTheFirstWorkerBacksUpTheJobResultFiles) {
  for (bool first : {true, false}) {
    WorkerRoot root(13);
    writeFile(collectFile(0), "/sc1\n/sc2\n");
    writeFile(collectFile(1), "/a\n");
    plfsBackupArgs block = parentBlock(803);
    block.scFiles = first ? 1 : 0;
    WorkerChannel channel;
    channel.sendArgs(block);
    channel.sendNoMapping();
    channel.sendAssignment(1);
    channel.sendAssignment(0);
    EXPECT_EQ(0, runWorker(803, channel).status);
    const auto messages = splitMessages(channel.received(), false);
    ASSERT_FALSE(messages.empty());
    // The collect files' totals never include the job-result files.
    EXPECT_EQ(1u, messages.back().totals.numFiles);
    bool scPass = false;
    for (const std::string& m : logMessages()) scPass |= m.find("SCFiles.qxf> bkArgs.scFiles = true") != std::string::npos;
    EXPECT_EQ(first, scPass);
  }
}

// Before its work starts a worker looks at the job manager's stop request,
// then at its parent; a worker whose parent is gone records nothing for the
// job, not even the stop request it saw.
TEST(WorkerMain, FailuresEndTheStreamFailedWithItsFullStatus) {
  enum Look { kNotChecked, kStopRequest, kParent };  // the look that ended the worker
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* collect;
    bool parentGone;
    bool stopRequested;
    Look endedBy;
  } cases[] = {
      {"item open fails the phase", {}, "/a\n/b open=2\n", false, false, kNotChecked},
      {"data fails the phase", {}, "/a data=2\n", false, false, kNotChecked},
      // The pipeline's stream id is refused once the parent is gone.
      {"parent gone before the work starts", {}, "/a\n", true, false, kNotChecked},
      {"stop requested before the work starts", {}, "/a\n", false, true, kStopRequest},
      // A catalog pass sets up no pipeline: its set-up gets as far as the
      // two looks even when the parent is gone.
      {"parent gone before a catalog pass", {"-snap"}, "/a\n", true, false, kParent},
      {"stop requested and parent gone before a catalog pass", {"-snap"}, "/a\n", true, true, kStopRequest},
  };
  for (const auto& c : cases) {
    WorkerRoot root(29);
    writeFile(collectFile(1), c.collect);
    if (c.stopRequested) {
      ASSERT_EQ(0, qx::writeJobState(804, "quit", "1"));
    }
    WorkerChannel channel;
    channel.sendArgs(parentBlock(804, c.options));
    channel.sendNoMapping();
    channel.sendAssignment(1);
    channel.sendAssignment(0);
    const int parentPid = c.parentGone ? deadPid() : getpid();
    qxtest::ChildResult run = runWorker(804, channel, c.options, parentPid);
    EXPECT_EQ(1, run.status) << c.name;
    const auto messages = splitMessages(channel.received(), true);
    ASSERT_FALSE(messages.empty()) << c.name;
    EXPECT_EQ(MSG_STREAM_FAILED, messages.back().type) << c.name;
    EXPECT_EQ(48u, messages.back().bytes) << c.name;
    EXPECT_TRUE(calls(804, "complete").empty()) << c.name;
    if (c.endedBy != kNotChecked) {
      EXPECT_EQ(c.endedBy == kStopRequest, logged("jobControl QuitFlag is ON; Child exits.")) << c.name;
      EXPECT_EQ(c.endedBy == kParent,
                logged("Parent Process=<" + std::to_string(parentPid) + "> is not Running."))
          << c.name;
    }
    if (c.stopRequested) {
      EXPECT_EQ(c.parentGone ? 0u : 1u, calls(804, "checkQuitFlag").size()) << c.name;
    }
  }
}

TEST(WorkerMain, EarlyFailureNoticeAndFinalStatusAreTheSameBytes) {
  // In distributed-agent mode a failing stream tells its parent at once
  // and again at its end; the parent counts the first it reads.
  WorkerRoot root(13);
  writeFile(collectFile(1), "/a\n/b open=2\n");
  WorkerChannel channel;
  channel.sendArgs(parentBlock(805, {"-doZU"}));
  channel.sendNoMapping();
  channel.sendAssignment(1);
  EXPECT_EQ(1, runWorker(805, channel, {"-doZU"}).status);
  std::string bytes = channel.received();
  const auto messages = splitMessages(bytes, false);
  std::vector<std::string> statuses;
  size_t at = 0;
  for (const WorkerMessage& m : messages) {
    if (m.type == MSG_STREAM_FAILED) {
      statuses.push_back(bytes.substr(at, m.bytes));
      EXPECT_EQ(1u, m.totals.numFiles);
    }
    at += m.bytes;
  }
  ASSERT_EQ(2u, statuses.size());
  EXPECT_EQ(32u, statuses[0].size());
  EXPECT_EQ(statuses[0], statuses[1]);
}

TEST(WorkerMain, WorkerKilledMidStreamLeavesNoStatus) {
  WorkerRoot root(13);
  writeFile(collectFile(1), "/slow sleep=30\n");
  WorkerChannel channel;
  channel.sendArgs(parentBlock(806));
  channel.sendNoMapping();
  channel.sendAssignment(1);
  const pid_t worker = fork();
  if (worker == 0) {
    ScriptedJob job;
    parse(job, workerArgs(806, channel, getppid()));
    _exit(job.child());
  }
  // The resource id arrives once the worker has initialised; then it is
  // killed while it reads its item.
  ChildMsg_t first;
  ASSERT_EQ(static_cast<int>(sizeof first), readAll(channel.parentRead(), &first, sizeof first, QX_TRANSFER_WAIT));
  EXPECT_EQ(MSG_RESOURCE_ID, first.msgType);
  usleep(200000);
  kill(worker, SIGKILL);
  waitpid(worker, nullptr, 0);
  EXPECT_EQ("failed (no status)", streamOutcome(splitMessages(channel.received(), false), false));
}

// A mapping count no parent sends (a damaged or hostile channel) fails the
// worker before anything is allocated for it; the worker still reports its
// failure.
TEST(WorkerMain, MappingCountPastTheBoundFailsTheWorkerWithItsStatus) {
  const int32_t counts[] = {kMaxSnapMntMapRecords + 1, INT32_MAX};
  long long jobId = 830;
  for (const int32_t count : counts) {
    WorkerRoot root;
    WorkerChannel channel;
    channel.sendArgs(parentBlock(++jobId));
    channel.send(&count, sizeof count);
    channel.sendAssignment(0);
    channel.closeCommand();
    qxtest::ChildResult run = runWorker(jobId, channel);
    EXPECT_TRUE(run.exited) << count;
    EXPECT_EQ(1, run.status) << count;
    EXPECT_EQ("failed", streamOutcome(splitMessages(channel.received(), true), true)) << count;
    EXPECT_TRUE(logged("Parent=<" + std::to_string(getpid()) + "> announced " + std::to_string(count) +
                       " snapshot mount mappings, more than the 16384 a worker takes"))
        << count;
  }
}
