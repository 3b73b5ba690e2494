// A parent run against a scripted worker program: the messages it reads
// from a worker it started, whatever their order; neither a worker message
// that cannot be read nor a worker that never ends holds the job.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildMsg.h"
#include "kit.h"
#include "RestartInfo.h"
#include "qx/jobmgr.h"
#include "qx/read_stream.h"
#include "qx/subclient.h"
#include "worker_fixture.h"

using namespace wtest;

namespace {

constexpr const char* kScriptVariable = "MERROW_TEST_SCRIPTED_WORKER";
constexpr const char kText[] = "hello from the worker";

// The value following `name` on this process's command line; -1 when absent.
int argumentAfter(const std::vector<std::string>& args, const char* name) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return atoi(args[i + 1].c_str());
  return -1;
}

std::vector<std::string> ownArguments() {
  qx::ReadStream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

void sendMessage(int fd, int32_t type, int32_t value, const std::string& payload = std::string()) {
  std::string bytes(sizeof(ChildMsg_t), '\0');
  const ChildMsg_t header = {type, value};
  memcpy(&bytes[0], &header, sizeof header);
  writeAll(fd, (bytes + payload).data(), bytes.size() + payload.size(), QX_TRANSFER_WAIT);
}

// The 16 bytes of a file count whose first eight, read as a header, make a
// completed stream's status.
std::string countLikeACompletedStatus() {
  std::string bytes(16, '\0');
  const ChildMsg_t header = {MSG_STREAM_COMPLETED, 0};
  memcpy(&bytes[0], &header, sizeof header);
  return bytes;
}

// In a worker the parent of a test below started (and only there): plays
// a worker of a file-system job that says a text before it reports its
// collect file done. "text" sends the text as a worker would, "garbled" a
// header whose length no text has. The stream ends completed when the
// parent sends "no more work", failed when the parent shut the channel.
// "linger" says no text and, its stream completed, does not end while its
// parent lives; "mute" does the same but sends its status without the
// totals that go with it. "offset" reports an offset of 5 in its collect
// file first. "late count" sends a file count whose 16 bytes come 400 ms
// after its header (bytes that, read as a header, say the stream
// completed), then the status of a failed stream, and ends; "cut count"
// sends 8 bytes of the count and ends. "commit" asks the job to stop for a
// commit before it reports its collect file done; "commit later" asks it
// to stop without a commit, and once the parent has answered, turns the
// request into a commit.
const bool g_scriptedWorkerRan = [] {
  const char* script = getenv(kScriptVariable);
  if (script == nullptr) return false;
  const std::vector<std::string> args = ownArguments();
  const int in = argumentAfter(args, "-fdRead");
  const int out = argumentAfter(args, "-fdWrite");
  const uint64_t jobId = static_cast<uint64_t>(argumentAfter(args, "-j"));
  plfsBackupArgs block;
  int32_t mappings = 0;
  RestartInfo_t assignment;
  if (readAll(in, &block, sizeof block, QX_TRANSFER_WAIT) != static_cast<int>(sizeof block) ||
      readAll(in, &mappings, sizeof mappings, QX_TRANSFER_WAIT) != static_cast<int>(sizeof mappings) ||
      readAll(in, &assignment, sizeof assignment, QX_TRANSFER_WAIT) != static_cast<int>(sizeof assignment))
    _exit(2);
  const std::string text(kText, sizeof kText);
  const std::string fullTotals(sizeof(StreamTotals_t) + sizeof(StreamHoleTotals_t), '\0');
  if (strcmp(script, "late count") == 0) {
    sendMessage(out, MSG_FILE_COUNT, assignment.collectNum);
    usleep(400000);
    const std::string count = countLikeACompletedStatus();
    writeAll(out, count.data(), count.size(), QX_TRANSFER_WAIT);
    sendMessage(out, MSG_STREAM_FAILED, 0, fullTotals);
    _exit(1);
  }
  if (strcmp(script, "cut count") == 0) {
    sendMessage(out, MSG_FILE_COUNT, assignment.collectNum, std::string(8, '\0'));
    _exit(1);
  }
  if (strcmp(script, "text") == 0)
    sendMessage(out, MSG_TEXT, static_cast<int32_t>(text.size()), text);
  else if (strcmp(script, "garbled") == 0)
    sendMessage(out, MSG_TEXT, kMaxChildTextLength + 1, text);
  else if (strcmp(script, "offset") == 0)
    sendMessage(out, MSG_CATALOG_OFFSET, 5);
  const bool commitLater = strcmp(script, "commit later") == 0;
  if (strcmp(script, "commit") == 0 || commitLater) {
    qx::writeJobState(jobId, "quit", "1");
    qx::writeJobState(jobId, "controlOperation", commitLater ? "0" : "13");
  }
  sendMessage(out, MSG_COLLECT_DONE, assignment.collectNum);
  const bool noMoreWork = readAll(in, &assignment, sizeof assignment, QX_TRANSFER_WAIT) ==
                              static_cast<int>(sizeof assignment) &&
                          assignment.collectNum == 0;
  if (commitLater) qx::writeJobState(jobId, "controlOperation", "13");
  const bool mute = strcmp(script, "mute") == 0;
  const std::string totals(mute ? 0 : fullTotals.size(), '\0');
  sendMessage(out, noMoreWork ? MSG_STREAM_COMPLETED : MSG_STREAM_FAILED, 0, totals);
  if (strcmp(script, "linger") == 0 || mute) {
    // Orphaned, it goes, so that no run leaves it behind.
    const pid_t parent = getppid();
    while (getppid() == parent) usleep(100000);
  }
  _exit(noMoreWork ? 0 : 1);
}();

// The scan phase's output for one item: the first collect file and the
// directory-change list.
void writeScanFiles() {
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  const std::string collect = files.collect;
  writeFile(collect.substr(0, collect.rfind('.')) + "1.qxf", "/data\n");
  writeFile(files.dirchangeTmp, "/data\n");
}

// Runs the parent of a one-stream job with one collect file in a child
// process whose workers run `script`. A parent still running after a minute
// is ended by its alarm (exited false).
// The workers run `program` (this test program when empty).
// `prepare` sets the job up further before the parent runs.
qxtest::ChildResult runParent(long long jobId, const char* script, const std::string& program = std::string(),
                              const std::function<void(MerrowBase&)>& prepare = nullptr) {
  MerrowBase job;
  if (parse(job, jobArgs(jobId, {"-parent", "1", "-numcol", "1", "-maxcolnum", "1", "-c", "1"})) != 0) return {};
  snprintf(job.currProg, sizeof job.currProg, "%s", program.empty() ? qxtest::ownProgram().c_str() : program.c_str());
  if (prepare) prepare(job);
  return qxtest::runInChild([&job, script] {
    setenv(kScriptVariable, script, 1);
    alarm(60);
    return job.parent();
  });
}

bool loggedContaining(const std::string& part) {
  for (const std::string& message : logMessages())
    if (message.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(WorkerMessages, TextMessageIsLoggedAndTheWorkerServedOn) {
  const struct {
    const char* script;
    bool succeeds;
    const char* logLine;
  } cases[] = {
      {"text", true, "sent the text: hello from the worker"},
      // The parent stops reading the worker and lets it go: the job ends
      // failed rather than waiting for it.
      {"garbled", false, "its text message of 65537 bytes could not be read"},
  };
  long long jobId = 3300;
  for (const auto& c : cases) {
    WorkerRoot root;
    writeScanFiles();
    const qxtest::ChildResult run = runParent(++jobId, c.script);
    ASSERT_TRUE(run.exited) << c.script << ": the parent did not end (signal " << run.status << ")";
    EXPECT_EQ(c.succeeds ? 0 : 1, run.status) << c.script;
    EXPECT_TRUE(loggedContaining(c.logLine)) << c.script;
    const auto completes = calls(jobId, "complete");
    ASSERT_EQ(1u, completes.size()) << c.script;
    EXPECT_EQ(c.succeeds ? "1" : "2", completes[0].arg("status")) << c.script;
  }
}

// A worker that sent a good final status and never ends does not hold the
// job: once the worker's own end wait (two seconds here: one reserved
// stream, plus one) and a margin have passed, the parent logs it, kills and
// reaps it, and reports the job as the status said. Nor does one whose
// status comes without its totals: they are waited for a few seconds only.
TEST(WorkerMessages, WorkerThatNeverEndsAfterItsFinalStatusIsKilledAndTheJobEndsAsItsStatusSaid) {
  const struct {
    const char* script;
    const char* logLine;  // besides the kill
  } cases[] = {
      {"linger", "was killed and reaped"},
      {"mute", "did not send the totals of its status whole within 5000 ms"},
  };
  long long jobId = 3400;
  for (const auto& c : cases) {
    WorkerRoot root;
    writeScanFiles();
    const qxtest::ChildResult run = runParent(++jobId, c.script);
    ASSERT_TRUE(run.exited) << c.script << ": the parent did not end (signal " << run.status << ")";
    EXPECT_EQ(0, run.status) << c.script;
    EXPECT_TRUE(loggedContaining("did not end within 7 s of sending its final status; killing it")) << c.script;
    EXPECT_TRUE(loggedContaining(c.logLine)) << c.script;
    const auto completes = calls(jobId, "complete");
    ASSERT_EQ(1u, completes.size()) << c.script;
    EXPECT_EQ("1", completes[0].arg("status")) << c.script;
  }
}

// A file count a worker sends outside a catalog pass is ignored, but its 16
// bytes are read with its header, however late they come: taken for the
// next header they would hide the status that follows (here, the failed
// stream's, behind one that says it completed). A count cut short ends the
// parent's exchange with the worker as a communication error. Either way
// the job fails.
TEST(WorkerMessages, FileCountIsReadWholeWithItsHeader) {
  const struct {
    const char* script;
    const char* logLine;
  } cases[] = {
      {"late count", "ignored since not Catalog Backup"},
      {"cut count", "the count of its progress update could not be read"},
  };
  long long jobId = 3600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    WorkerRoot root;
    writeScanFiles();
    const qxtest::ChildResult run = runParent(++jobId, c.script);
    ASSERT_TRUE(run.exited) << "the parent did not end (signal " << run.status << ")";
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(loggedContaining(c.logLine));
    EXPECT_FALSE(loggedContaining("Stream Completed"));
    const auto completes = calls(jobId, "complete");
    ASSERT_EQ(1u, completes.size());
    EXPECT_EQ("2", completes[0].arg("status"));
  }
}

// Only the catalog flag or an IBMi VTL job make a catalog pass, whose
// restart offsets the workers' progress updates move; a VTL disaster
// recovery job is none.
TEST(WorkerMessages, OffsetUpdatesMoveTheRestartOffsetOnlyInACatalogPass) {
  const struct {
    const char* name;
    bool ibmiVTL;
    bool vtlDR;
    const char* logLine;
  } cases[] = {
      {"an IBMi VTL job", true, false, "sent progress update of collectNum 1 to be offset=<5>"},
      {"a VTL disaster recovery job", false, true,
       "sent progress update of collectNum 1 to be offset=<5>, ignored since not Catalog Backup"},
  };
  long long jobId = 3700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRoot root;
    writeScanFiles();
    const qxtest::ChildResult run = runParent(++jobId, "offset", std::string(), [&c](MerrowBase& job) {
      job.unixCompanion->ibmiVTLBackup = c.ibmiVTL;
      job.unixCompanion->vtlDRBackup = c.vtlDR;
    });
    ASSERT_TRUE(run.exited) << "the parent did not end (signal " << run.status << ")";
    EXPECT_TRUE(loggedContaining(c.logLine));
    EXPECT_EQ(c.ibmiVTL, loggedContaining("finished collectNum 1, update offset from <5> to -1"));
  }
}

// The parent's failed end keeps one stream resource for a commit only when
// the stop request its loop saw asked for one: a request that becomes a
// commit after the loop saw it does not count there.
TEST(WorkerMessages, CommitAtTheFailedEndIsTheOneTheLoopSaw) {
  const struct {
    const char* script;
    bool commit;
  } cases[] = {{"commit", true}, {"commit later", false}};
  long long jobId = 3800;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    WorkerRoot root;
    writeScanFiles();
    const qxtest::ChildResult run = runParent(++jobId, c.script);
    ASSERT_TRUE(run.exited) << "the parent did not end (signal " << run.status << ")";
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(loggedContaining(c.commit ? "jobControl QuitFlag is ON, job COMMIT; Parent exits."
                                          : "jobControl QuitFlag is ON; Parent exits."));
    EXPECT_EQ(c.commit, loggedContaining("Job Commit received, freeing all but one resourceId's."));
    EXPECT_EQ(!c.commit, loggedContaining("Freeing all resourceId's."));
    EXPECT_TRUE(calls(jobId, "complete").empty()) << "a stop request is not reported as a failure";
  }
}

namespace {

// A worker program that is not there is found by the new worker process,
// which says so and ends; the parent, which started it, finds its worker
// gone and the job fails.
TEST(WorkerMessages, AWorkerProgramThatIsNotThereIsFoundByTheWorker) {
  WorkerRoot root;
  writeScanFiles();
  qxtest::TempDir dir;
  const std::string missing = dir.file("merrow");
  const qxtest::ChildResult run = runParent(3500, "text", missing);
  ASSERT_TRUE(run.exited) << "the parent did not end (signal " << run.status << ")";
  EXPECT_EQ(1, run.status);
  std::vector<qx::LogRecord> log;
  ASSERT_TRUE(qx::readLog(log));
  std::vector<qx::LogRecord> said;
  for (const qx::LogRecord& r : log)
    if (r.message.find("Did not find the Program=") != std::string::npos) said.push_back(r);
  ASSERT_EQ(1u, said.size());
  EXPECT_EQ("Did not find the Program=<" + missing + ">; Cannot start Program", said[0].message);
  EXPECT_EQ(-1, said[0].level);
  EXPECT_TRUE(loggedContaining("Child Process=<" + std::to_string(said[0].pid) + "> Started."))
      << "the worker that said it is the one the parent started";
  const auto completes = calls(3500, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("2", completes[0].arg("status"));
}

}  // namespace
