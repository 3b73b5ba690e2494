// The parent's stream bookkeeping: resources given back, streams asked of
// the job manager, and the number of streams a job may run.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "worker_fixture.h"

using namespace wtest;

namespace {

// The ASSERT macros need a void function, and a failed one leaves only this helper: the calling
// test records the failure and goes on with its next line.
void prepareParent(MerrowBase& job, long long jobId, std::vector<std::string> more = {}) {
  std::vector<std::string> args = jobArgs(jobId, {"-parent", "1"});
  args.insert(args.end(), more.begin(), more.end());
  ASSERT_EQ(0, parse(job, args));
  ASSERT_TRUE(initialise(job));
}

// Reads the ids back from the job's journal in the order they were freed, as text, which is why
// the expected values are strings.
std::vector<std::string> freedResources(long long jobId) {
  std::vector<std::string> ids;
  for (const auto& line : calls(jobId, "freeStreams")) ids.push_back(line.arg("resourceId"));
  return ids;
}

// The last element is held back whatever the length of the list: of {5, 6, 7}, 5 and 6 are freed
// and 7 is kept. A resource id of 0 is not given back either, so {0, 6, 7} frees only 6 and keeps
// {0, 7}.
TEST(StreamResources, ReleasingKeepsTheJobsLastResource) {
  const struct {
    std::vector<int32_t> resources;
    std::vector<int32_t> kept;
    std::vector<std::string> freed;
  } cases[] = {
      {{5}, {5}, {}},
      {{5, 6, 7}, {7}, {"5", "6"}},
      {{0, 6, 7}, {0, 7}, {"6"}},
  };
  // Each case runs under a job id of its own, from 2001 up, so freedResources counts only the
  // calls of that case.
  long long jobId = 2000;
  for (const auto& c : cases) {
    WorkerRoot root;
    MerrowBase job;
    prepareParent(job, ++jobId);
    job.streamResources = c.resources;
    EXPECT_EQ(0, job.freeAllStreams());
    EXPECT_EQ(c.kept, job.streamResources);
    EXPECT_EQ(c.freed, freedResources(jobId));
  }
}

TEST(StreamResources, ResourceIsInUseOnlyByARunningWorker) {
  WorkerRoot root;
  MerrowBase job;
  ChildInfo_t running = {};
  // The test's own pid serves as a worker that is certain to be running.
  running.pid = getpid();
  running.resourceId = 9;
  ChildInfo_t gone = {};
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  gone.pid = ended;
  gone.resourceId = 8;
  job.childList = {running, gone};
  EXPECT_EQ(1, job.isResourceInUse(9));
  EXPECT_EQ(0, job.isResourceInUse(8));
  // No worker in the list holds 7, which gives the same answer as a worker that has ended.
  EXPECT_EQ(0, job.isResourceInUse(7));
}

// The answer is the number of streams granted, 3 or 1 of the 3 asked for. A refused request gives
// 0, and a failed fetch of the response gives -1. The journal shows one request in each case, the
// refused one included.
TEST(StreamResources, MoreStreamsAreAskedForOnceAndTheAnswerFetched) {
  const struct {
    const char* name;
    const char* knobs;
    int answer;
    size_t requests;
  } cases[] = {
      {"granted", "", 3, 1},
      {"partly granted", "job.streams.granted = 1\n", 1, 1},
      {"request not sent", "job.allocateAdditionalStreams = refuse\n", 0, 1},
      {"no answer", "job.getStreamAllocationResponse = refuse\n", -1, 1},
  };
  long long jobId = 2010;
  for (const auto& c : cases) {
    WorkerRoot root;
    root.setKnobs(c.knobs);
    MerrowBase job;
    prepareParent(job, ++jobId);
    EXPECT_EQ(c.answer, job.startAdditionalStreams(3)) << c.name;
    EXPECT_EQ(c.requests, calls(jobId, "allocateAdditionalStreams").size()) << c.name;
  }
}

// The first call sends the request and times out; the second finds it still pending and only
// fetches the response. That makes one allocate call against two response calls. Both calls return
// 0, but the retry message is logged just once.
TEST(StreamResources, TimedOutRequestIsPolledAgainWithoutAskingTwice) {
  WorkerRoot root;
  root.setKnobs("job.streams.timedOut = 1\n");
  MerrowBase job;
  prepareParent(job, 2020);
  EXPECT_EQ(0, job.startAdditionalStreams(2));
  EXPECT_EQ(0, job.startAdditionalStreams(2));
  EXPECT_EQ(1u, calls(2020, "allocateAdditionalStreams").size());
  EXPECT_EQ(2u, calls(2020, "getStreamAllocationResponse").size());
  int timeouts = 0;
  for (const std::string& message : logMessages()) timeouts += message == "Wait timeout. will retry later.";
  EXPECT_EQ(1, timeouts);
}

// The factor follows DataBackupStreams, with 0 raised to 1, but without a backup set it stays 1
// even for 4 streams. A catalog job, run with "-snap", also reserves as many streams as its
// factor, 4 and 4, where an ordinary job with the same 4 streams reserves 1.
TEST(StreamResources, MultiStreamFactorComesFromTheSubclient) {
  const struct {
    const char* name;
    const char* config;  // sections after [Application]
    std::vector<std::string> args;
    int factor;
    int reserved;
  } cases[] = {
      {"no backup set", "[Subclient]\nName = default\nDataBackupStreams = 4\n", {"-snap"}, 1, 1},
      {"subclient streams", "[Subclient]\nDataBackupStreams = 4\n[BackupSet]\nName = b\n", {}, 4, 1},
      {"no streams", "[Subclient]\nDataBackupStreams = 0\n[BackupSet]\nName = b\n", {}, 1, 1},
      {"catalog job", "[Subclient]\nDataBackupStreams = 4\n[BackupSet]\nName = b\n", {"-snap"}, 4, 4},
      {"on demand", "[Subclient]\nDataBackupStreams = 4\n[BackupSet]\nName = b\nOnDemand = 1\n", {"-numcol", "0"}, 0, 1},
  };
  for (const auto& c : cases) {
    WorkerRoot root;
    // Replaces the configuration written by WorkerRoot, whose BackupSet section would otherwise
    // give the first case a backup set.
    root.write("config/app_33.ini", std::string("[Application]\nHivemarkId = 2\nAppType = 29\n") + c.config);
    MerrowBase job;
    std::vector<std::string> args = jobArgs(2030, {"-parent", "1"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(0, parse(job, args)) << c.name;
    EXPECT_EQ(0, job.getMultiStreamFactor()) << c.name;
    EXPECT_EQ(c.factor, job.multiStream) << c.name;
    EXPECT_EQ(c.reserved, job.bkArgs.numStreamsReserved) << c.name;
  }
}

}  // namespace
