/*
 * Runs the job manager's client classes against a temporary root and checks what they leave there:
 * the job's journal, its state file and its results files. Each test makes its own root, so the
 * shared job number never meets another test's data. Knobs written into that root make chosen
 * calls fail, and the tests then compare the returned value with the journal. Where data has to
 * pass between processes, child processes do the writing or reading and report through their exit
 * status.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "kit.h"
#include "qx/jobmgr.h"
#include "qx/journal.h"
#include "qx/platform.h"

using qxtest::TempRoot;

namespace {

// Shared by the tests below, which stay apart through their roots. kJob + 1 serves as a job about
// which nothing was recorded.
const uint64_t kJob = 4711;

std::vector<qx::JournalLine> journalOf(uint64_t job) { return qxtest::readJobJournal(job); }

// Lines of the journal with the given call name.
std::vector<qx::JournalLine> callsOf(uint64_t job, const std::string& call) {
  // The lines keep their journal order, so the first and last elements are the earliest and latest
  // call of that name.
  std::vector<qx::JournalLine> out;
  for (const auto& l : journalOf(job))
    if (l.call == call) out.push_back(l);
  return out;
}

}  // namespace

// The objects are shared by all cases and keep their state from one to the next: the restart
// string is read after it was set, and streams are answered after they were requested. The order
// of the table therefore matters.
TEST(JobManager, EachCallLeavesItsJournalLineWithItsArguments) {
  TempRoot root;
  QXJobCtrlClient control(0);
  QXBkpJobClient job;
  EvJobReturnData progress(kJob);
  Laptop2JobStatus laptop;
  const std::vector<std::string> extra = {"third"};

  struct Case {
    std::function<void()> call;
    std::string name;
    qx::JournalArgs args;  // expected, in order
  };
  const Case cases[] = {
      {[&] { EXPECT_TRUE(control.Init2(kJob, "mgr.example", 7, 4, "tok-1", nullptr)); },
       "Init2",
       {{"jobId", "4711"}, {"host", "mgr.example"}, {"flags", "7"}, {"platformType", "4"},
        {"token", "tok-1"}}},
      {[&] { EXPECT_TRUE(control.Init(kJob, "mgr.example", 7, 4, false, false, nullptr, nullptr, 0)); },
       "Init",
       {{"jobId", "4711"}, {"host", "mgr.example"}, {"flags", "7"}, {"platformType", "4"}}},
      {[&] { EXPECT_TRUE(job.init("mgr.example", kJob, 1, 4, false, "tok-1")); },
       "init",
       {{"host", "mgr.example"}, {"jobId", "4711"}, {"flags", "1"}, {"platformType", "4"},
        {"token", "tok-1"}}},
      {[&] {
         // Values streamed into the job become the numbered arguments of its next pending cause.
         // These three take arg1 to arg3, and the extra vector follows as arg4.
         job << "/data/a b" << 13 << std::string("Permission denied");
         EXPECT_EQ(1, job.setPendingCause(0x600002B, &extra, false, 300, 0, 0, 0, false, 0, 0, 0, 0));
       },
       "setPendingCause",
       {{"code", "0x600002B"}, {"messageType", "300"}, {"arg1", "/data/a b"}, {"arg2", "13"},
        {"arg3", "Permission denied"}, {"arg4", "third"}}},
      // The queued arguments went with the previous call and are gone.
      {[&] { EXPECT_EQ(1, job.setPendingCause(0x1300013C, nullptr)); },
       "setPendingCause",
       {{"code", "0x1300013C"}, {"messageType", "300"}}},
      {[&] {
         job << "/collect/7";
         EXPECT_EQ(1, job.setPendingCauseAndEvent(0x600000B, 6, 0, false, 300));
       },
       "setPendingCauseAndEvent",
       {{"code", "0x600000B"}, {"severity", "6"}, {"messageType", "300"}, {"arg1", "/collect/7"}}},
      {[&] { EXPECT_EQ(1, job.setRestartString("-o 5|-1 -o 7|1234 ")); },
       "setRestartString",
       {{"restartString", "-o 5|-1 -o 7|1234 "}}},
      {[&] {
         // Reads what the case before it stored. The getter is journaled too, with the text it
         // answered.
         std::string text;
         EXPECT_TRUE(job.getRestartString(&text, 0));
         EXPECT_EQ("-o 5|-1 -o 7|1234 ", text);
       },
       "getRestartString",
       {{"restartString", "-o 5|-1 -o 7|1234 "}}},
      {[&] { EXPECT_EQ(1, job.setRCID(0)); }, "setRCID", {{"rcid", "0"}}},
      {[&] {
         // These calls only collect values, and the one journal line comes from updateInfo. The
         // add calls sum up, so 3 and 4 appear as 7 transferred files.
         job.setFilesToXfer(100);
         job.setUnCompBytesToAdd(4096);
         job.setFilesSoFar(40);
         job.addFilesXferred(3);
         job.addFilesXferred(4);
         job.addBackupFileFailures(2);
         job.addBackupFolderFailures(1);
         job.setIndexingFailureFlag(false, false);
         EXPECT_EQ(1, job.updateInfo(false, nullptr));
       },
       "updateInfo",
       {{"filesToXfer", "100"}, {"unCompBytesToAdd", "4096"}, {"filesSoFar", "40"},
        {"filesXferred", "7"}, {"fileFailures", "2"}, {"folderFailures", "1"},
        {"indexingFailed", "0"}, {"indexingNotify", "0"}}},
      // An update carries only what was set since the last one.
      {[&] {
         job.setUncompBytesToXfer(9);
         EXPECT_EQ(1, job.updateInfo(false, nullptr));
       },
       "updateInfo",
       {{"uncompBytesToXfer", "9"}}},
      {[&] { EXPECT_EQ(1, job.concatPhaseParams(" -c 0 -maxcolnum 3 -numcol 3", 2)); },
       "concatPhaseParams",
       {{"text", " -c 0 -maxcolnum 3 -numcol 3"}, {"action", "2"}}},
      {[&] { EXPECT_EQ(1, job.setRunArchiveIndexPhase()); }, "setRunArchiveIndexPhase", {}},
      {[&] { EXPECT_EQ(1, job.changeBkpLevelToFull()); }, "changeBkpLevelToFull", {}},
      {[&] { EXPECT_EQ(1, job.setXmlBlob("<x/>", 0)); }, "setXmlBlob", {{"blob", "<x/>"}, {"type", "0"}}},
      {[&] { EXPECT_TRUE(job.allocateAdditionalStreams(3, 1, true, 0, 0)); },
       "allocateAdditionalStreams",
       {{"count", "3"}, {"streamType", "1"}, {"additional", "1"}}},
      {[&] {
         // Both start as the opposite of what is expected, so an answer that never arrived could
         // not pass. The 3 is the number asked for in the case before the last one.
         int granted = -1;
         bool timedOut = true;
         char error[1024] = {0};
         EXPECT_TRUE(job.getStreamAllocationResponse(granted, timedOut, error, 1024, 5000));
         EXPECT_EQ(3, granted);
         EXPECT_FALSE(timedOut);
       },
       "getStreamAllocationResponse",
       {{"granted", "3"}, {"timedOut", "0"}, {"error", ""}}},
      {[&] { EXPECT_TRUE(job.freeStreams(12, false)); }, "freeStreams", {{"resourceId", "12"}, {"flag", "0"}}},
      {[&] { EXPECT_TRUE(job.freeNStreams(2)); }, "freeNStreams", {{"count", "2"}}},
      {[&] { EXPECT_EQ(1, job.complete(2, 1, 0, 0)); },
       "complete",
       {{"status", "2"}, {"statusFor", "1"}, {"flag", "0"}, {"pendingCause", "0x0"}}},
      {[&] { EXPECT_TRUE(control.finishedWorkWithoutExit(120000)); },
       "finishedWorkWithoutExit",
       {{"timeout", "120000"}}},
      {[&] { progress.setProgress(42); }, "setProgress", {{"percent", "42"}}},
      {[&] { progress.end(0); }, "end", {{"status", "0"}}},
      {[&] { EXPECT_TRUE(laptop.init(9, kJob, 77, "merrow", "default")); },
       "laptop2.init",
       {{"appId", "9"}, {"jobId", "4711"}, {"pid", "77"}, {"process", "merrow"}, {"subclient", "default"}}},
      {[&] { EXPECT_EQ(1, laptop.endJobPhase(1, true, 10, 2)); },
       "laptop2.endJobPhase",
       {{"phase", "1"}, {"success", "1"}, {"processed", "10"}, {"failed", "2"}}},
      {[&] { EXPECT_EQ(1, laptop.reportIncProgress(5, 0, true)); },
       "laptop2.reportIncProgress",
       {{"files", "5"}, {"bytes", "0"}, {"bySize", "1"}}},
  };

  size_t expectedLines = 0;
  for (const Case& c : cases) {
    c.call();
    ++expectedLines;
    auto lines = journalOf(kJob);
    // Compared after every call, so a call that writes no line or two is caught at once and under
    // its own name. Making the objects above writes none either, or the first case would fail.
    ASSERT_EQ(expectedLines, lines.size()) << c.name;
    EXPECT_EQ(c.name, lines.back().call);
    EXPECT_EQ(c.args, lines.back().args) << c.name;
    EXPECT_EQ(getpid(), lines.back().pid);
  }
  // The later Init on the same client carried no token and must not have cleared the one that
  // Init2 received.
  EXPECT_EQ("tok-1", control.GetJobToken());
}

TEST(JobManager, RestartStringSetByOneProcessIsReadByTheNext) {
  TempRoot root;
  // Blanks, a tab and a line feed must survive the state file unchanged.
  const std::string text = "-o 5|-1 -o 7|1234 \tx\ny\\ ";
  // The children return a different code for each step that can fail, so the status checked below
  // tells which one it was.
  auto writer = qxtest::runInChild([&] {
    QXBkpJobClient job;
    if (!job.init("mgr", kJob, 1, 4, false, "")) return 2;
    if (job.setRestartString("-o 1|0 ") != 1) return 3;  // replaced below, not appended to
    return job.setRestartString(text) == 1 ? 0 : 4;
  });
  ASSERT_TRUE(writer.exited);
  ASSERT_EQ(0, writer.status);

  // A second process shares no memory with the first one's objects, so the text can only come from
  // what was stored under the root.
  auto reader = qxtest::runInChild([&] {
    QXBkpJobClient job;
    job.init("mgr", kJob, 1, 4, false, "");
    // A start value that is neither empty nor the stored text, so a getter that answers true
    // without filling it in is noticed.
    std::string got = "unchanged";
    if (!job.getRestartString(&got, 0)) return 2;
    return got == text ? 0 : 3;
  });
  ASSERT_TRUE(reader.exited);
  EXPECT_EQ(0, reader.status);

  // A job that never stored one reads an empty text.
  QXBkpJobClient fresh;
  fresh.init("mgr", kJob + 1, 1, 4, false, "");
  std::string got = "unchanged";
  EXPECT_TRUE(fresh.getRestartString(&got, 0));
  EXPECT_EQ("", got);
}

// Each case sets its knobs in a root of its own, makes the call and checks the failure a caller
// would get. Where the call is journaled, the refusal must also be found there.
TEST(JobManager, KnobsMakeCallsFailAsCallersSee) {
  struct Case {
    const char* knobs;
    std::function<bool()> failed;  // true when the call failed as expected
    const char* call;              // journaled with refused=1, or "" when not journaled
  };
  const Case cases[] = {
      {"jobctrl.Init2 = refuse", [] { return !QXJobCtrlClient(0).Init2(kJob, "m", 1, 4, "", nullptr); }, "Init2"},
      {"jobctrl.Init = refuse", [] { return !QXJobCtrlClient(0).Init(kJob, "m", 7, 4); }, "Init"},
      {"job.init = refuse", [] { return !QXBkpJobClient().init("m", kJob, 1, 4, false, ""); }, "init"},
      {"job.complete = refuse",
       [] {
         QXBkpJobClient j;
         j.init("m", kJob, 1, 4, false, "");
         return j.complete(1, 1, 0, 0) != 1;
       },
       "complete"},
      {"job.complete.nth = 2",
       [] {
         QXBkpJobClient j;
         j.init("m", kJob, 1, 4, false, "");
         // Only the second of three calls is refused. The one after it succeeds again, so nth does
         // not mean from that call on.
         return j.complete(1, 1, 0, 0) == 1 && j.complete(1, 1, 0, 0) == 0 && j.complete(1, 1, 0, 0) == 1;
       },
       "complete"},
      {"job.updateInfo = refuse",
       [] {
         QXBkpJobClient j;
         j.init("m", kJob, 1, 4, false, "");
         return j.updateInfo(false, nullptr) != 1;
       },
       "updateInfo"},
      {"job.concatPhaseParams = refuse",
       [] {
         QXBkpJobClient j;
         j.init("m", kJob, 1, 4, false, "");
         return j.concatPhaseParams("-x", 2) != 1;
       },
       "concatPhaseParams"},
      {"job.setPendingCause = refuse",
       [] {
         QXBkpJobClient j;
         j.init("m", kJob, 1, 4, false, "");
         return j.setPendingCause(0x600002B) != 1;
       },
       "setPendingCause"},
      {"job.allocateAdditionalStreams = refuse",
       [] {
         QXBkpJobClient j;
         int granted = 0;
         bool timedOut = false;
         char error[64];
         // A request that was not sent has no answer to fetch either.
         return !j.allocateAdditionalStreams(2, 1, true, 0, 0) &&
                !j.getStreamAllocationResponse(granted, timedOut, error, 64, 5000);
       },
       ""},
      {"job.streams.timedOut = 1\njob.streams.error = no drives",
       [] {
         QXBkpJobClient j;
         int granted = -1;
         bool timedOut = false;
         char error[1024];
         // The buffer is filled without a terminator. The error text must bring its own zero byte,
         // or the comparison would run on into the x's behind it.
         std::memset(error, 'x', sizeof error);
         // Running out of time is an answer and not a failed call: the function returns true and
         // reports the timeout with no streams granted.
         return j.allocateAdditionalStreams(2, 1, true, 0, 0) &&
                j.getStreamAllocationResponse(granted, timedOut, error, 1024, 5000) && granted == 0 &&
                timedOut && std::string(error) == "no drives";
       },
       ""},
      {"job.streams.granted = 1",
       [] {
         QXBkpJobClient j;
         int granted = -1;
         bool timedOut = true;
         char error[8];
         // Fewer streams than requested, 1 of 4, also counts as a valid answer, and the caller has
         // to read granted to know how many it has.
         return j.allocateAdditionalStreams(4, 1, true, 0, 0) &&
                j.getStreamAllocationResponse(granted, timedOut, error, 8, 5000) && granted == 1 &&
                !timedOut;
       },
       ""},
      {"laptop2.init = refuse",
       [] {
         Laptop2JobStatus l;
         // After a refused init the object stays unusable: the next report fails as well, and an
         // error text is there to be read.
         return !l.init(1, kJob, 1, "merrow", "sc") && l.reportIncProgress(1, 0, 1, false) != 1 &&
                std::string(l.getLastErrorMsg()) != "";
       },
       "laptop2.init"},
      {"results.openRaw = refuse",
       [] {
         std::string path = "unchanged";
         // A refusal leaves the caller's path untouched, so the result has to be checked before
         // the path is used.
         return StoreResults(2, kJob, false, nullptr).openRaw(1, path) != 0 && path == "unchanged";
       },
       ""},
      {"results.openForWrite = refuse",
       [] { return ResultFile(qx::rootPath("f/Failures.qxf"), true).openForWrite(false) == nullptr; },
       ""},
  };
  for (const Case& c : cases) {
    TempRoot root;
    root.setKnobs(c.knobs);
    EXPECT_TRUE(c.failed()) << c.knobs;
    // An empty name skips the journal check.
    if (*c.call) {
      auto lines = callsOf(kJob, c.call);
      ASSERT_FALSE(lines.empty()) << c.knobs;
      // One refused line is enough, because the case with nth = 2 journals three calls of which
      // only one is marked.
      bool anyRefused = std::any_of(lines.begin(), lines.end(),
                                    [](const qx::JournalLine& l) { return l.arg("refused") == "1"; });
      EXPECT_TRUE(anyRefused) << c.knobs;
    }
  }
}

// A call whose journal line cannot be written (the disk is full) never
// reached the job manager: it answers failure, and the journal holds no part
// of its line.
TEST(JobManager, CallsThatCannotBeJournaledAnswerFailure) {
  TempRoot root;
  QXBkpJobClient job;
  // Made before any fault is set, so the cases that use this job start from a working one.
  ASSERT_TRUE(job.init("m", kJob, 1, 4, false, ""));
  const struct {
    const char* call;
    std::function<bool()> failed;
  } cases[] = {
      {"init", [] { return !QXBkpJobClient().init("m", kJob, 1, 4, false, ""); }},
      {"Init2", [] { return !QXJobCtrlClient(0).Init2(kJob, "m", 1, 4, "", nullptr); }},
      {"updateInfo",
       [&job] {
         // The counter is set while the write is bound to fail. It has to stay in the object,
         // because the update at the end of the test expects to find it.
         job.setFilesSoFar(7);
         return job.updateInfo(false, nullptr) != 1;
       }},
      {"complete", [&job] { return job.complete(1, 1, 0, 0) != 1; }},
      {"setRestartString", [&job] { return job.setRestartString("-o 1|40 ") != 1; }},
      {"setPendingCause", [&job] { return job.setPendingCause(0x600002B) != 1; }},
      {"concatPhaseParams", [&job] { return job.concatPhaseParams("-x", 2) != 1; }},
  };
  for (const auto& c : cases) {
    // From the first append on, writes are cut short, so the call meets a line that it can write
    // only in part.
    root.setKnobs("append.shortWrite.from = 1\n");
    EXPECT_TRUE(c.failed()) << c.call;
    // Lifted before the journal is read, and so that the following case starts without the fault.
    root.setKnobs("");
    EXPECT_TRUE(callsOf(kJob, c.call).size() <= 1u) << c.call;  // only the good init above
  }
  // What the failed update carried goes with the next one.
  ASSERT_EQ(1, job.updateInfo(false, nullptr));
  std::vector<qx::JournalLine> updates = callsOf(kJob, "updateInfo");
  // The failed attempt left no line, so the good update is the only one. A knob refusal differs
  // here: the next test finds the refused update in the journal.
  ASSERT_EQ(1u, updates.size());
  EXPECT_EQ("7", updates[0].arg("filesSoFar"));
}

// A refused update is journaled with its values, yet those values stay in the object and are added
// to. The first line therefore shows 2 and the second 2 + 3 = 5.
TEST(JobManager, RefusedUpdateKeepsCountersForTheNextOne) {
  TempRoot root;
  root.setKnobs("job.updateInfo.nth = 1");
  QXBkpJobClient job;
  job.init("m", kJob, 1, 4, false, "");
  job.addBackupFileFailures(2);
  EXPECT_EQ(0, job.updateInfo(false, nullptr));
  job.addBackupFileFailures(3);
  EXPECT_EQ(1, job.updateInfo(false, nullptr));
  auto updates = callsOf(kJob, "updateInfo");
  ASSERT_EQ(2u, updates.size());
  EXPECT_EQ("2", updates[0].arg("fileFailures"));
  EXPECT_EQ("5", updates[1].arg("fileFailures"));  // nothing lost, nothing counted twice
  EXPECT_FALSE(updates[1].has("refused"));
}

// The stop poll reads the state file again only when it changed: every
// change is seen, a quick one of the same size, a replacement of a file that
// was already trusted as unchanged, and a rewrite in place.
TEST(JobManager, PolledStateSeesEveryChangeOfTheFile) {
  TempRoot root;
  const std::string path = qx::jobDirectory(kJob) + "/state";
  // A key that cannot be read is turned into the word "absent", which keeps it apart from a stored
  // empty value.
  auto poll = [] {
    std::string value;
    return qx::pollJobState(kJob, "quit", value) ? value : std::string("absent");
  };
  // Opening with "w" empties the existing file and keeps its identity, so a check that looked only
  // for a new file in its place would miss this change.
  auto rewriteInPlace = [&path](const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs(text.c_str(), f);
    fclose(f);
  };
  auto age = [] { usleep(300 * 1000); };  // past the time granularity margin
  EXPECT_EQ("absent", poll());
  ASSERT_EQ(0, qx::writeJobState(kJob, "quit", "0"));
  EXPECT_EQ("0", poll());
  // The new content has the same size as the old and follows at once, so neither the size nor a
  // coarse time stamp could be relied on to show the change.
  ASSERT_EQ(0, qx::writeJobState(kJob, "quit", "1"));
  EXPECT_EQ("1", poll()) << "a change right after the last read";
  age();
  // Polled twice once the file has aged: both the poll that may read it and the one that may use
  // the remembered value have to give the same answer.
  EXPECT_EQ("1", poll());
  EXPECT_EQ("1", poll());
  ASSERT_EQ(0, qx::writeJobState(kJob, "quit", "0"));
  EXPECT_EQ("0", poll()) << "a replacement of a trusted file";
  age();
  EXPECT_EQ("0", poll());
  rewriteInPlace("quit=1\n");
  EXPECT_EQ("1", poll()) << "a rewrite in place";
  // Removing the file must also be noticed, instead of the last value being answered from memory.
  ASSERT_EQ(0, unlink(path.c_str()));
  EXPECT_EQ("absent", poll());
}

// The flag can turn on in two ways, by a poll count from the knobs or by a stop request in the
// job's state. The two blocks use separate roots so that neither can set off the other.
TEST(JobManager, QuitFlagTurnsOnAfterConfiguredPollsOrStopRequest) {
  {
    TempRoot root;
    root.setKnobs("jobctrl.checkQuitFlag.after = 3");
    QXJobCtrlClient control(0);
    ASSERT_TRUE(control.Init2(kJob, "m", 1, 4, "", nullptr));
    // With after = 3, three polls answer false and the fourth turns the flag on, where it stays.
    // The journal line therefore says 4 polls.
    const bool expected[] = {false, false, false, true, true};
    for (bool e : expected) EXPECT_EQ(e, control.checkQuitFlag());
    auto seen = callsOf(kJob, "checkQuitFlag");
    ASSERT_EQ(1u, seen.size());  // journaled once, when it turned on
    EXPECT_EQ("4", seen[0].arg("polls"));
    // A flag turned on by the knob comes with no request from the job manager, so there is no
    // operation to report.
    EXPECT_EQ(0, control.getJMControlOperation());
  }
  {
    TempRoot root;
    QXJobCtrlClient control(0);
    ASSERT_TRUE(control.Init2(kJob, "m", 1, 4, "", nullptr));
    // Polled once before the request, so the same client has to notice a change made after it
    // first looked.
    EXPECT_FALSE(control.checkQuitFlag());
    // The job manager's stop request reaches a running process.
    ASSERT_EQ(0, qx::writeJobState(kJob, "controlOperation", "13"));
    ASSERT_EQ(0, qx::writeJobState(kJob, "quit", "1"));
    EXPECT_TRUE(control.checkQuitFlag());
    EXPECT_EQ(13, control.getJMControlOperation());
    std::string restart;
    EXPECT_FALSE(qx::readJobState(kJob, "restartString", restart));  // other keys untouched
  }
}

// Two processes append long lines to one shared failures file and short ones to raw results files
// of their own. Afterwards every record must be present once and unmixed, in whatever order they
// came.
TEST(JobManager, ConcurrentWritersLeaveEveryResultRecordIntact) {
  TempRoot root;
  const std::string failures = root.file("subclient/Failures.qxf");
  const int perProcess = 400;
  const int hivemark = 2;
  // Long lines written in two pieces, the way failures lines are written (the
  // line, then its line feed), so a record split across writes would show.
  auto writer = [&](char tag) {
    // Opened inside the child, so each process writes through its own stream. The return values 1
    // to 5 tell which step failed.
    ResultFile file(failures, true);
    FILE* f = file.openForWrite(false);
    if (!f) return 1;
    StoreResults store(hivemark, kJob, false, nullptr);
    std::string rawPath;
    if (store.openRaw(1, rawPath) != 0) return 2;
    // This mode empties an existing file, which is harmless only because openRaw gives each caller
    // a path of its own.
    FILE* raw = fopen(rawPath.c_str(), "w+");
    if (!raw) return 3;
    for (int i = 0; i < perProcess; ++i) {
      // The part before the colon identifies the record and the rest is 9000 times the writer's
      // letter, so a foreign piece inside the line would show.
      std::string line = std::string(1, tag) + std::to_string(i) + ":" + std::string(9000, tag);
      if (fputs(line.c_str(), f) < 0 || fputs("\n", f) < 0) return 4;
      fprintf(raw, "%c%d failed\n", tag, i);
    }
    fclose(raw);
    // Closing can still write buffered text, so its result counts as part of the writing.
    return fclose(f) == 0 ? 0 : 5;
  };
  // One earlier line: writers append after it, they do not replace it.
  root.write("subclient/Failures.qxf", "earlier:2\n");
  // The children end with _exit, which does not flush open streams. That loses nothing here, since
  // the writer closes both of its files before it returns.
  pid_t a = fork();
  if (a == 0) _exit(writer('a'));
  pid_t b = fork();
  if (b == 0) _exit(writer('b'));
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);

  auto lines = qxtest::lines(qxtest::readText(failures));
  // 400 lines from each process and the earlier one, so 801.
  ASSERT_EQ(size_t(2 * perProcess + 1), lines.size());
  EXPECT_EQ("earlier:2", lines[0]);
  std::set<std::string> seen;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    char tag = l[0];
    std::string::size_type colon = l.find(':');
    ASSERT_NE(std::string::npos, colon);
    EXPECT_EQ(std::string(9000, tag), l.substr(colon + 1)) << "record " << i << " mixed";
    seen.insert(l.substr(0, colon));
  }
  // 800 different names among 800 lines mean that none was lost and none was written twice.
  EXPECT_EQ(size_t(2 * perProcess), seen.size());
  EXPECT_TRUE(ResultFile(failures, true).finalize());
  // Finalizing reports whether there is a file: it succeeds for the one written above and fails
  // for one that nobody created.
  EXPECT_FALSE(ResultFile(root.file("subclient/none.qxf"), true).finalize());

  std::vector<std::string> results;
  ASSERT_TRUE(qx::readRawResults(hivemark, kJob, 1, results));
  // Each process had its own raw file, and reading by hivemark, job and kind brings both together.
  EXPECT_EQ(size_t(2 * perProcess), std::set<std::string>(results.begin(), results.end()).size());
}

// The stream passes text on by whole lines, so processes sharing a file do not cut into each
// other's records. The flag of openForWrite chooses between appending and starting over.
TEST(JobManager, ResultFileHandsOutWholeLinesAndStartsAfreshOnlyWhenAsked) {
  TempRoot root;
  const std::string path = root.file("deep/dir/Failures.qxf");
  FILE* f = ResultFile(path, true).openForWrite(false);  // parent directories made
  ASSERT_NE(nullptr, f);
  fputs("/a:2", f);
  fflush(f);
  EXPECT_EQ("", qxtest::readText(path));  // no half line reaches the file
  // The line feed completes the waiting "/a:2", which arrives without a flush, while "/b" is held
  // back until its own line ends or the stream is closed.
  fputs("\n/b", f);
  EXPECT_EQ("/a:2\n", qxtest::readText(path));
  fclose(f);  // a last line without a line feed still arrives
  EXPECT_EQ("/a:2\n/b", qxtest::readText(path));

  // With true the earlier lines are dropped, and only "/c:5" is left afterwards.
  f = ResultFile(path, true).openForWrite(true);
  ASSERT_NE(nullptr, f);
  fputs("/c:5\n", f);
  fclose(f);
  EXPECT_EQ("/c:5\n", qxtest::readText(path));

  // Made with false, the object does not create missing parent folders, so opening fails with a
  // null stream.
  EXPECT_EQ(nullptr, ResultFile(root.file("missing/Failures.qxf"), false).openForWrite(false));
}

TEST(JobManager, StoreResultsGivesEachOpenItsOwnFile) {
  TempRoot root;
  StoreResults store(3, kJob, false, nullptr);
  // Where the job's end lists the backup results files of every process.
  const std::string directory = root.file("JobResults/QX_JobResults/3/0/" + std::to_string(kJob));
  EXPECT_EQ(directory, qx::jobResultsDirectory(3, kJob));
  EXPECT_EQ(directory, store.getDirectory());
  std::string first, second;
  ASSERT_EQ(0, store.openRaw(1, first));
  ASSERT_EQ(0, store.openRaw(1, second));
  EXPECT_NE(first, second);  // a reopening "w+" cannot wipe earlier records
  // The file is already there when openRaw returns, so its name is taken before the caller opens
  // it.
  EXPECT_EQ(0, access(first.c_str(), W_OK));
  // A position of 0 means that the path begins with the directory and the name starts with
  // "backup".
  EXPECT_EQ(0u, first.find(directory + "/backup"));
}

// The files a job's results name as changed, or as maybe changed, while
// they were read, over every hivemark of the job: a line counts by the
// reason it ends with, the longer one first, so a file that may have
// changed is not also counted as changed; the deletion's lines after a
// migration and every other reason count for neither.
TEST(JobManager, ResultsCountFilesChangedWhileReadByTheirWholeReason) {
  TempRoot root;
  // Each call opens a new raw file for the given hivemark and fills it. The lambda returns nothing
  // because the fatal check inside it can only leave a void function.
  auto write = [](int hivemark, const std::string& text) {
    std::string path;
    ASSERT_EQ(0, StoreResults(hivemark, kJob, false, nullptr).openRaw(1, path));
    qxtest::writeText(path, text);
  };
  // Of these five lines only two count: /a as changed and /b as maybe changed. /c has the longer
  // ending but is a deletion line, /d goes on after the words, and /e has another reason.
  write(2, "/a changed while it was read\n"
           "/b may have changed while it was read\n"
           "/c Not deleted after backup: it may have changed while it was read\n"
           "/d changed while it was read Permission denied\n"
           "/e No data available\n");
  // One of each again under another hivemark, which brings both totals to 2. The empty file after
  // it adds nothing and is no error.
  write(3, "/f may have changed while it was read\n/g changed while it was read\n");
  write(4, "");
  qx::ChangedWhileReadCount count;
  ASSERT_TRUE(qx::countChangedWhileRead(kJob, count));
  EXPECT_EQ(2u, count.changed);
  EXPECT_EQ(2u, count.mayHaveChanged);
  // The same count object is passed again, so the zeros show that counting starts anew and does
  // not add to what the object held.
  ASSERT_TRUE(qx::countChangedWhileRead(kJob + 1, count));
  EXPECT_EQ(0u, count.changed + count.mayHaveChanged);
}

// The result is 0 only when the job's state holds a value that can be read as a yes or no.
// Otherwise it is 1 and the caller's variable keeps what it had, so a default may be set
// beforehand.
TEST(JobManager, TaskPropertiesComeFromTheJobState) {
  TempRoot root;
  EvBkpTask task(kJob, 0, nullptr);
  bool value = true;
  EXPECT_EQ(1, task.getBoolProperty(0x52D4A197, value));
  EXPECT_TRUE(value);
  // The key is the property's number in hexadecimal with its 0x, and the lookup has to spell it
  // the same way to find it.
  ASSERT_EQ(0, qx::writeJobState(kJob, "taskProperty.0x52D4A197", "no"));
  EXPECT_EQ(0, task.getBoolProperty(0x52D4A197, value));
  EXPECT_FALSE(value);
  ASSERT_EQ(0, qx::writeJobState(kJob, "taskProperty.0x52D4A197", "maybe"));
  // Set back to true because the call before stored false. Only then does the check below show
  // that "maybe" left it alone.
  value = true;
  EXPECT_EQ(1, task.getBoolProperty(0x52D4A197, value));
  EXPECT_TRUE(value);
}

// The fourth argument of getMiscOption decides its direction: with 1 it stores the text and value
// it is given, with 0 it fills them in from what was stored.
TEST(JobOptions, StoredOptionIsReadBackPerJobAndRefusalIsReported) {
  TempRoot root;
  std::string text;
  uint64_t value = 12;
  ASSERT_EQ(0, App_MiscOptions::getMiscOption(kJob, 39, 0, 1, text, value, nullptr));
  auto set = callsOf(kJob, "miscOption");
  ASSERT_EQ(1u, set.size());
  EXPECT_EQ("39", set[0].arg("option"));
  EXPECT_EQ("12", set[0].arg("value"));

  ASSERT_EQ(0, App_MiscOptions::setMiscOption(kJob, 40, 2, "with spaces", 7));
  // The first two rows read back what was stored. The third asks for another sub-option and the
  // fourth for another job, and both give 1 and leave the outputs as they were.
  struct Case {
    uint64_t job;
    int option, sub;
    int result;
    uint64_t value;
    const char* text;
  } cases[] = {
      {kJob, 39, 0, 0, 12, ""},
      {kJob, 40, 2, 0, 7, "with spaces"},
      {kJob, 40, 3, 1, 99, "untouched"},
      {kJob + 1, 39, 0, 1, 99, "untouched"},
  };
  for (const Case& c : cases) {
    std::string gotText = "untouched";
    uint64_t gotValue = 99;
    EXPECT_EQ(c.result, App_MiscOptions::getMiscOption(c.job, c.option, c.sub, 0, gotText, gotValue));
    EXPECT_EQ(c.value, gotValue) << c.option << "." << c.sub;
    EXPECT_EQ(c.text, gotText) << c.option << "." << c.sub;
  }

  root.setKnobs("App_MiscOptions.getMiscOption = refuse\n");
  // A refusal gives -1, which differs from the 1 of an option that was never stored, and it is
  // still journaled, with the refused mark on the latest line.
  EXPECT_EQ(-1, App_MiscOptions::getMiscOption(kJob, 39, 0, 1, text, value));
  EXPECT_EQ("1", callsOf(kJob, "miscOption").back().arg("refused"));
}
