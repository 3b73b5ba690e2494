// A parent run against a scripted worker program: the messages it reads
// from a worker it started, whatever their order; neither a worker message
// that cannot be read nor a worker that never ends holds the job.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildMsg.h"
#include "kit.h"
#include "RestartInfo.h"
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

// In a worker the parent of a test below started (and only there): plays
// a worker of a file-system job that says a text before it reports its
// collect file done. "text" sends the text as a worker would, "garbled" a
// header whose length no text has. The stream ends completed when the
// parent sends "no more work", failed when the parent shut the channel.
// "linger" says no text and, its stream completed, does not end while its
// parent lives; "mute" does the same but sends its status without the
// totals that go with it.
const bool g_scriptedWorkerRan = [] {
  const char* script = getenv(kScriptVariable);
  if (script == nullptr) return false;
  const std::vector<std::string> args = ownArguments();
  const int in = argumentAfter(args, "-fdRead");
  const int out = argumentAfter(args, "-fdWrite");
  plfsBackupArgs block;
  int32_t mappings = 0;
  RestartInfo_t assignment;
  if (readAll(in, &block, sizeof block, QX_TRANSFER_WAIT) != static_cast<int>(sizeof block) ||
      readAll(in, &mappings, sizeof mappings, QX_TRANSFER_WAIT) != static_cast<int>(sizeof mappings) ||
      readAll(in, &assignment, sizeof assignment, QX_TRANSFER_WAIT) != static_cast<int>(sizeof assignment))
    _exit(2);
  const std::string text(kText, sizeof kText);
  if (strcmp(script, "text") == 0)
    sendMessage(out, MSG_TEXT, static_cast<int32_t>(text.size()), text);
  else if (strcmp(script, "garbled") == 0)
    sendMessage(out, MSG_TEXT, kMaxChildTextLength + 1, text);
  sendMessage(out, MSG_COLLECT_DONE, assignment.collectNum);
  const bool noMoreWork = readAll(in, &assignment, sizeof assignment, QX_TRANSFER_WAIT) ==
                              static_cast<int>(sizeof assignment) &&
                          assignment.collectNum == 0;
  const bool mute = strcmp(script, "mute") == 0;
  const std::string totals(mute ? 0 : sizeof(StreamTotals_t) + sizeof(StreamHoleTotals_t), '\0');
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
qxtest::ChildResult runParent(long long jobId, const char* script, const std::string& program = std::string()) {
  MerrowBase job;
  if (parse(job, jobArgs(jobId, {"-parent", "1", "-numcol", "1", "-maxcolnum", "1", "-c", "1"})) != 0) return {};
  snprintf(job.currProg, sizeof job.currProg, "%s", program.empty() ? qxtest::ownProgram().c_str() : program.c_str());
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
