// The one end of every process: what the job manager hears from a single
// process, what a worker sends its parent, the job's files, and the exit
// status.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ParentWatch.h"
#include "archive_reader.h"
#include "qx/jobmgr.h"
#include "qx/registry.h"
#include "worker_fixture.h"

using namespace wtest;

namespace {

// Runs `body` on an initialised single-process job of `jobId` (`more`
// options added to its command line) in a child process that ends with
// exitHere(exitCode).
qxtest::ChildResult endSingleProcess(long long jobId, int exitCode, const std::function<void(MerrowBase&)>& body,
                                     const std::vector<std::string>& more = {}) {
  return qxtest::runInChild([&]() -> int {
    MerrowBase job;
    parse(job, jobArgs(jobId, more));
    if (!initialise(job)) return 99;
    body(job);
    job.exitHere(exitCode);
  });
}

std::string completion(const qx::JournalLine& line) {
  return line.arg("status") + "," + line.arg("statusFor") + "," + line.arg("flag") + "," + line.arg("pendingCause");
}

}  // namespace

// Every case is a forced full backup: the reference time it names is kept
// for the next job only after a success or partial success reported to the
// job manager.
TEST(JobEnd, SingleProcessReportsTheJobsOutcome) {
  const struct {
    const char* name;
    int exitCode;
    bool failureLine;
    bool silent;
    int jobFailure;
    const char* complete;  // null: no completion call
    int status;
    bool forcedFullRefTimeKept;
  } cases[] = {
      {"success", 0, false, false, 0, "1,1,0,0x0", 0, true},
      {"a failed item makes a partial success", 0, true, false, 0, "3,1,0,0x0", 0, true},
      {"failure", 1, false, false, 0, "2,1,0,0x0", 1, false},
      {"failure that restarts the job from the scan", 1, false, false, 2, "2,1,1,0x0", 1, false},
      {"a silent job makes no call", 0, false, true, 0, nullptr, 0, false},
  };
  long long jobId = 710;
  for (const auto& c : cases) {
    WorkerRoot root;
    ++jobId;
    qxtest::ChildResult run = endSingleProcess(
        jobId, c.exitCode,
        [&](MerrowBase& job) {
          if (c.failureLine) writeFile(job.subclientInfo.failures, "/data/x:13\n");
          job.setSilent(c.silent);
          job.jobFailure = c.jobFailure;
        },
        {"-forcedfull", "1690000000"});
    EXPECT_TRUE(run.exited) << c.name;
    EXPECT_EQ(c.status, run.status) << c.name;
    unsigned long refTime = 0;
    EXPECT_EQ(c.forcedFullRefTimeKept, QXPlatformInfo().getNumber("FileSystemAgent", "nForcedFullRefTime_33", &refTime))
        << c.name;
    if (c.forcedFullRefTimeKept) {
      EXPECT_EQ(1690000000u, refTime) << c.name;
    }
    const auto completes = calls(jobId, "complete");
    if (c.complete == nullptr) {
      EXPECT_TRUE(completes.empty()) << c.name;
    } else {
      ASSERT_EQ(1u, completes.size()) << c.name;
      EXPECT_EQ(c.complete, completion(completes[0])) << c.name;
    }
    EXPECT_EQ(1u, calls(jobId, "finishedWorkWithoutExit").size()) << c.name;
  }
}

// A close that fails makes its code the exit code (a worker's says so to
// its parent), and the job a failed one; no failed end ends with status 0,
// whatever its code (the system keeps the low eight bits alone).
TEST(JobEnd, FailedCloseGivesItsCodeAndNoFailedEndEndsWithStatusZero) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    int exitCode;
    const char* knobs;
    int status;
  } cases[] = {
      {"a single process whose pipeline cannot be closed", {}, 0, "archive.closePipeline = refuse\n",
       qx::kArchiveRefused & 0xff},
      {"a single process ending with 256", {}, 256, "", 1},
      {"a parent ending with 512", {"-parent", "1"}, 512, "", 1},
  };
  long long jobId = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRoot root;
    ++jobId;
    root.setKnobs(c.knobs);
    qxtest::ChildResult run = qxtest::runInChild([&]() -> int {
      MerrowBase job;
      parse(job, jobArgs(jobId, c.options));
      if (!initialise(job)) return 99;
      job.exitHere(c.exitCode);
    });
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(c.status, run.status);
    const auto completes = calls(jobId, "complete");
    ASSERT_EQ(1u, completes.size());
    EXPECT_EQ("2,1,0,0x0", completion(completes[0]));
  }
}

TEST(JobEnd, SuccessPromotesTheDirChangeAndSyncContentFiles) {
  WorkerRoot root;
  std::string directory;
  EXPECT_EQ(0, endSingleProcess(720, 0, [&](MerrowBase& job) {
                 directory = job.subclientInfo.subclientDir;
                 writeFile(job.subclientInfo.dirchangeTmp, "new\n");
                 writeFile(job.subclientInfo.dirchangeFull, "old\n");
                 writeFile(directory + "/SyncContent.qxf.tmp", "sync\n");
               }).status);
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  EXPECT_EQ("new\n", qxtest::readText(files.dirchangeFull));
  EXPECT_NE(0, access(files.dirchangeTmp, F_OK));
  EXPECT_EQ("sync\n", qxtest::readText(std::string(files.subclientDir) + "/SyncContent.qxf"));
}

// The directory-change list the next incremental backup works from goes in
// place only once the job manager accepted the job's success: its data
// flushed, then the rename, then the folder that names it flushed, all
// after the completion; in a single process and in a parent alike. A
// completion that is not accepted leaves the previous list, and the job's
// own stays temporary.
TEST(JobEnd, DirChangeListGoesInPlaceOnlyAfterAnAcceptedCompletion) {
  const struct {
    const char* name;
    std::vector<std::string> mode;
  } modes[] = {{"single process", {}}, {"parent", {"-parent", "1"}}};
  long long jobId = 722;
  for (const auto& m : modes)
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(std::string(m.name) + (accepted ? "" : ", completion refused"));
    WorkerRoot root;
    ++jobId;
    subclientFiles files;
    GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
    writeFile(files.dirchangeTmp, "new\n");
    writeFile(files.dirchangeFull, "old\n");
    root.setKnobs(accepted ? "trace.sync = 1\n" : "trace.sync = 1\njob.complete = refuse\n");
    qxtest::ChildResult run = qxtest::runInChild([&]() -> int {
      MerrowBase job;
      parse(job, jobArgs(jobId, m.mode));
      if (!initialise(job)) return 99;
      job.exitHere(0);
    });
    EXPECT_EQ(accepted ? 0 : 1, run.status) << "a completion not accepted is a failed job";
    EXPECT_EQ(accepted ? "new\n" : "old\n", qxtest::readText(files.dirchangeFull));
    EXPECT_EQ(!accepted, access(files.dirchangeTmp, F_OK) == 0) << "the job's list stays temporary";
    std::vector<std::string> trace;
    for (const std::string& line : qxtest::lines(qxtest::readText(root.file("sync.trace"))))
      trace.push_back(line.substr(line.find('\t') + 1));
    // The first line of `event` from `from` on.
    const auto at = [&trace](const std::string& event, long from) {
      return std::find(trace.begin() + from, trace.end(), event) - trace.begin();
    };
    const long end = static_cast<long>(trace.size());
    const long completion = at("journal\tcomplete", 0);
    ASSERT_LT(completion, end);
    const long list = at(std::string("sync\t") + files.dirchangeTmp, 0);
    EXPECT_EQ(end, at(std::string("sync\t") + files.dirchangeFull, 0));
    if (!accepted) continue;
    EXPECT_LT(completion, list);
    EXPECT_LT(at(std::string("sync\t") + files.subclientDir, list), end) << "its folder, after it";
  }
}

// A job's end sorts its failures file in a sort folder beside it, which
// stays; the next job's sort works beside it. A sort that fails keeps the
// file as it was.
TEST(JobEnd, FailuresFileIsSortedAndItsSortFolderStays) {
  WorkerRoot root;
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  const std::string sortFolder = std::string(files.failures) + ".tmpdir";
  const struct {
    long long jobId;
    const char* knobs;
    const char* lines;
    const char* after;
  } jobs[] = {
      {801, "", "/b:2\n/a:13\n", "/a:13\n/b:2\n"},
      {802, "", "/d:2\n/c:5\n", "/c:5\n/d:2\n"},
      {803, "BatchSort::sort = refuse\n", "/f:2\n/e:5\n", "/f:2\n/e:5\n"},
  };
  for (const auto& j : jobs) {
    SCOPED_TRACE(j.jobId);
    root.setKnobs(j.knobs);
    EXPECT_EQ(0, endSingleProcess(j.jobId, 0, [&](MerrowBase& job) {
                   writeFile(job.subclientInfo.failures, j.lines);
                 }).status);
    EXPECT_EQ(j.after, qxtest::readText(files.failures));
    struct stat st;
    ASSERT_EQ(0, lstat(sortFolder.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  EXPECT_TRUE(logged("unable sort failed files file '" + std::string(files.failures) +
                     "'. Next incremental backup can backup same file more than once"));
}

TEST(JobEnd, DirChangeThatCannotBePromotedLosesNothing) {
  // The temporary list cannot replace the target (it is a directory here):
  // the previous list must survive.
  WorkerRoot root;
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  mkdir(files.dirchangeTmp, 0755);
  writeFile(files.dirchangeFull, "old\n");
  EXPECT_EQ(0, endSingleProcess(721, 0, [](MerrowBase&) {}).status);
  EXPECT_EQ("old\n", qxtest::readText(files.dirchangeFull));
}

// A quit request leaves the archive file invalid; a commit request keeps
// what was backed up and puts the job's directory-change list in place,
// unless what the job wrote cannot be flushed: the previous list then stays.
TEST(JobEnd, QuitRequestLeavesTheArchiveFileInvalid) {
  const struct {
    int controlOperation;
    const char* knobs;
    bool promoted;  // a commit request keeps what was backed up
  } cases[] = {{0, "", false}, {13, "", true}, {13, "sync = refuse\n", false}};
  long long jobId = 730;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.controlOperation) + " " + c.knobs);
    WorkerRoot root;
    ++jobId;
    qx::writeJobState(jobId, "quit", "1");
    qx::writeJobState(jobId, "controlOperation", std::to_string(c.controlOperation));
    subclientFiles files;
    GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
    writeFile(files.dirchangeTmp, "new\n");
    writeFile(files.dirchangeFull, "previous\n");
    root.setKnobs(c.knobs);
    qxtest::ChildResult run = endSingleProcess(jobId, 0, [](MerrowBase&) {});
    EXPECT_EQ(1, run.status);
    const auto causes = calls(jobId, "setPendingCause");
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ("0x1300013C", causes[0].arg("code"));
    EXPECT_TRUE(calls(jobId, "complete").empty());
    const auto archives = qxtest::jobArchiveFiles(static_cast<uint64_t>(jobId));
    ASSERT_EQ(1u, archives.size());
    EXPECT_EQ("invalid", archives[0].state);
    EXPECT_EQ(c.promoted ? "new\n" : "previous\n", qxtest::readText(files.dirchangeFull));
    EXPECT_EQ(!c.promoted, access(files.dirchangeTmp, F_OK) == 0) << "the job's list stays temporary";
  }
}

// Every process, whatever its role, waits at its end the streams reserved
// for it plus one seconds, once its report or final status is out: the log
// says so, and the platform's sleep is asked for that long (the tests' knob
// cuts it short and journals the wait asked for).
TEST(JobEnd, EveryRoleWaitsTheReservedStreamsPlusOneSeconds) {
  const struct {
    const char* role;
    std::vector<std::string> options;
    bool worker;
    int seconds;
  } cases[] = {
      {"single process", {"-numstreams", "2"}, false, 3},
      {"parent", {"-parent", "1"}, false, 2},
      {"worker", {"-numstreams", "0"}, true, 1},
  };
  long long jobId = 741;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    WorkerRoot root;
    ++jobId;
    WorkerChannel channel;
    qxtest::ChildResult run = qxtest::runInChild([&]() -> int {
      // As each mode does first: the platform's calls name the job.
      EvDebug::setJobId(jobId);
      MerrowBase job;
      std::vector<std::string> args = jobArgs(jobId, c.options);
      if (c.worker) args.insert(args.begin(), {"-child", std::to_string(getppid())});
      parse(job, args);
      if (c.worker) {
        job.childInfo.pid = getpid();
        job.childInfo.fdWrite = channel.workerWrite();
      }
      if (!initialise(job)) return 99;
      job.exitHere(0);
    });
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(logged("Let backupParent drain messages from queue (" + std::to_string(c.seconds) + ")"));
    const auto sleeps = calls(jobId, "sleep");
    ASSERT_EQ(1u, sleeps.size());
    EXPECT_EQ(std::to_string(c.seconds * 1000), sleeps[0].arg("ms"));
    EXPECT_TRUE(logged("going to terminate events and exit"));
  }
}

// Without the tests' knob the wait lasts its whole time.
TEST(JobEnd, EndWaitLastsItsSecondsWithoutTheKnob) {
  WorkerRoot root;
  root.setStandingKnobs("");
  const auto start = std::chrono::steady_clock::now();
  qxtest::ChildResult run = endSingleProcess(745, 0, [](MerrowBase&) {}, {"-numstreams", "0"});
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(0, run.status);
  EXPECT_TRUE(logged("Let backupParent drain messages from queue (1)"));
  EXPECT_GE(spent, std::chrono::seconds(1));
  EXPECT_TRUE(calls(745, "sleep").empty()) << "no knob journals it";
}

TEST(JobEnd, ProcessEndingBeforeInitialisationTellsNoOne) {
  WorkerRoot root;
  qxtest::ChildResult run = qxtest::runInChild([]() -> int {
    MerrowBase job;
    parse(job, jobArgs(740));
    job.exitHere(1);
  });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(1, run.status);
  EXPECT_TRUE(journal(740).empty());
}

// A worker's stream completes only when its archive file was closed and
// every flush of the worker succeeded: one that failed before its end
// (the failures list, published while the job's files were refreshed) and
// the records it wrote when the pipeline is not its to close (an external
// archive's) are flushed or answered at its end.
TEST(JobEnd, WorkerStatusTellsWhetherItsArchiveFileWasClosedAndItsFlushesSucceeded) {
  const struct {
    const char* knobs;
    int exitCode;
    int32_t status;
    int exitStatus;
    bool refresh;   // the job's files are refreshed before the end
    bool external;  // the archive is the host's
  } cases[] = {
      {"", 0, MSG_STREAM_COMPLETED, 0, false, false},
      {"", 1, MSG_STREAM_FAILED, 1, false, false},
      {"archive.close = refuse\n", 0, MSG_STREAM_FAILED, 1, false, false},
      // The pipeline's close answers the failure: the worker ends with its
      // code.
      {"sync.nth = 1\n", 0, MSG_STREAM_FAILED, qx::kArchiveIo & 0xff, true, false},
      {"", 0, MSG_STREAM_COMPLETED, 0, false, true},
      // The archive file and its folder are flushed at its close; then the
      // catalog the worker wrote.
      {"sync.nth = 3\n", 0, MSG_STREAM_FAILED, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.knobs) + (c.refresh ? " refreshed" : "") + (c.external ? " external" : ""));
    WorkerRoot root;
    root.setKnobs(c.knobs);
    WorkerChannel channel;
    qxtest::ChildResult run = qxtest::runInChild([&]() -> int {
      MerrowBase job;
      parse(job, {"-child", std::to_string(getppid()), "-a", "2:33", "-j", "750", "-t", "1"});
      job.childInfo.pid = getpid();
      job.childInfo.fdWrite = channel.workerWrite();
      if (c.external) {
        // The host sets up the pipeline of its archive.
        QXArchive* archive = new QXArchive(nullptr, true, nullptr);
        SetupPipelineArgs_t setup;
        setup.setupVersion = 1;
        setup.jobId = 750;
        setup.numStreams = 1;
        if (archive->setupPipeline(&setup, "", nullptr) != 0) return 98;
        job.unixCompanion->setExternalArchiveObject(archive);
      }
      if (!initialise(job)) return 99;
      if (c.refresh) {
        FXFile::CreateFoldersIteratively(job.subclientInfo.subclientDir);
        writeFile(job.subclientInfo.failures, "/data/x:13\n");
        job.RefreshBackupHelperFiles(false);
      }
      job.info = StreamTotals_t{3, 300, 0};
      MerrowFile::globalTotalHoleSize = 4096;
      MerrowFile::globalTotalExtentBackedUpFiles = 1;
      job.exitHere(c.exitCode);
    });
    EXPECT_EQ(c.exitStatus, run.status) << c.knobs;
    const auto messages = splitMessages(channel.received(), true);
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(MSG_RESOURCE_ID, messages[0].type);
    EXPECT_EQ(c.status, messages[1].type);
    EXPECT_EQ(48u, messages[1].bytes);
    EXPECT_EQ(3u, messages[1].totals.numFiles);
    EXPECT_EQ(300u, messages[1].totals.totSize);
    EXPECT_EQ(4096u, messages[1].holes.holeSize);
    EXPECT_EQ(1u, messages[1].holes.extentFiles);
  }
}

TEST(JobEnd, LaptopStatusOfAWorkerTellsItsRealOutcome) {
  for (int exitCode : {0, 1}) {
    WorkerRoot root;
    root.write("config/client_hostA.ini", "[Client]\nId = 12\nPersonalWorkstation = true\n");
    WorkerChannel channel;
    qxtest::runInChild([&]() -> int {
      MerrowBase job;
      parse(job, {"-child", std::to_string(getppid()), "-a", "2:33", "-j", "760", "-t", "1"});
      job.childInfo.pid = getpid();
      job.childInfo.fdWrite = channel.workerWrite();
      if (!initialise(job)) return 99;
      job.exitHere(exitCode);
    });
    const auto reports = calls(760, "laptop2.endJobPhase");
    ASSERT_EQ(1u, reports.size()) << exitCode;
    EXPECT_EQ(exitCode == 0 ? "1" : "0", reports[0].arg("success")) << exitCode;
  }
}

TEST(JobEnd, QuitFlagCheckRecordsTheQuit) {
  WorkerRoot root;
  MerrowBase job;
  parse(job, jobArgs(770));
  ASSERT_TRUE(initialise(job));
  EXPECT_FALSE(job.checkForQuitFlag().IsError());
  qx::writeJobState(770, "quit", "1");
  CWuError error = job.checkForQuitFlag();
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
  EXPECT_NE(std::string::npos, error.AsString().find("Received job quit message"));
  EXPECT_EQ(0, job.backupState);
  EXPECT_EQ("0x1300013C", calls(770, "setPendingCause").at(0).arg("code"));
  EXPECT_EQ(0, MerrowBase::convertExitCode(5));
}

// A migration's failed items are those counted at its end: the failures
// file's lines, or, with failed items counted from the index, the index's
// alone. An item of the failures file that the index lacks keeps the file
// but counts for nothing: the job is a partial success and deletes what it
// backed up.
TEST(JobEnd, MigrationDeletesBackedUpFilesOnlyAfterAJobThatDidNotFail) {
  const struct {
    const char* name;
    bool failedItem;
    bool fromIndex;
    const char* complete;
    bool deletionTried;
    int status;  // a job reported failed ends so
  } cases[] = {
      {"no failed item", false, false, "1,1,0,0x0", true, 0},
      {"a failed item", true, false, "2,2,1,0x0", false, 1},
      {"a failed item the index lacks", true, true, "3,1,0,0x0", true, 0},
  };
  long long jobId = 780;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRoot root;
    ++jobId;
    if (c.fromIndex) {
      root.write("registry.ini", "[FileSystemAgent]\nsUseIndexForFailedItems = yes\n");
      root.write("index/lookup.out", "");
    }
    qxtest::TempDir failuresPath;  // where the job's failures file is, as the job says
    qxtest::ChildResult run = qxtest::runInChild([&]() -> int {
      MerrowBase job;
      parse(job, jobArgs(jobId, {"-parent", "1", "-emg"}));
      if (!initialise(job)) return 99;
      FXFile::CreateFoldersIteratively(job.subclientInfo.subclientDir);
      if (c.failedItem) writeFile(job.subclientInfo.failures, "/data/x:13\n");
      writeFile(failuresPath.file("path"), job.subclientInfo.failures);
      job.exitHere(0);
    });
    EXPECT_EQ(c.status, run.status);
    const auto completes = calls(jobId, "complete");
    ASSERT_EQ(1u, completes.size());
    EXPECT_EQ(c.complete, completion(completes[0]));
    bool tried = false;
    for (const std::string& m : logMessages()) tried |= m.find("DeleteBackedUpFiles failed") == 0;
    EXPECT_EQ(c.deletionTried, tried);
    if (c.fromIndex) {
      EXPECT_EQ("/data/x:13\n", qxtest::readText(qxtest::readText(failuresPath.file("path"))))
          << "the file naming the item stays";
      const auto updates = calls(jobId, "updateInfo");
      ASSERT_FALSE(updates.empty());
      EXPECT_EQ("0", updates.back().arg("fileFailures"));
    }
  }
}

// A worker whose parent ended while it worked ends as a failed stream,
// whatever its exit code: the job may have run again, and completed, since.
// It leaves its archive file marked invalid and tells its channel, but
// writes nothing more into the job's journal.
TEST(JobEnd, WorkerWhoseParentIsGoneWritesNothingMoreForTheJob) {
  for (const int exitCode : {0, 1}) {
    SCOPED_TRACE(exitCode);
    const long long jobId = 790 + exitCode;
    WorkerRoot root;
    WorkerChannel channel;
    // The worker tells the test its pid and the journal's length once its
    // parent is gone; the pipe ends when the worker does.
    int report[2];
    ASSERT_EQ(0, pipe(report));
    qxtest::runInChild([&]() -> int {
      // The parent: it starts the worker and ends.
      const pid_t parent = getpid();
      if (fork() != 0) return 0;
      close(report[0]);
      MerrowBase job;
      parse(job, {"-child", std::to_string(parent), "-a", "2:33", "-j", std::to_string(jobId), "-t", "1"});
      job.childInfo.pid = getpid();
      job.childInfo.fdWrite = channel.workerWrite();
      if (!initialise(job)) _exit(99);
      job.parentPid = job.isChild;
      for (int waited = 0; getppid() == job.parentPid; ++waited) {
        if (waited == 3000) _exit(98);
        usleep(10000);
      }
      const std::string said = std::to_string(getpid()) + " " + std::to_string(journal(jobId).size()) + "\n";
      if (write(report[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) _exit(97);
      job.exitHere(exitCode);
    });
    close(report[1]);
    std::string said;
    char buffer[64];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int worker = 0;
    size_t journaled = 0;
    ASSERT_EQ(2, sscanf(said.c_str(), "%d %zu", &worker, &journaled)) << "the worker saw its parent go";

    const std::vector<qx::JournalLine> lines = journal(jobId);
    std::vector<std::string> late;
    for (size_t i = journaled; i < lines.size(); ++i)
      if (lines[i].pid == worker) late.push_back(lines[i].call);
    EXPECT_EQ(std::vector<std::string>{}, late) << "journaled by the worker once its parent was gone";
    const auto files = qxtest::jobArchiveFiles(static_cast<uint64_t>(jobId));
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("invalid", files[0].state);
    const auto messages = splitMessages(channel.received(), true);
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(MSG_RESOURCE_ID, messages[0].type);
    EXPECT_EQ(MSG_STREAM_FAILED, messages[1].type);
  }
}

// A worker that sent its final status waits at its end (here its whole two
// seconds: one stream reserved, plus one); its parent may end meanwhile. A
// parent gone by then may have left the job to a run that completed since:
// whatever the worker still does, nothing more goes into the job's journal,
// its end of work included.
TEST(JobEnd, WorkerWhoseParentGoesWhileItWaitsAtItsEndJournalsNoEndOfWork) {
  const long long jobId = 795;
  WorkerRoot root;
  root.setStandingKnobs("");
  WorkerChannel channel;
  qxtest::runInChild([&]() -> int {
    // The parent: it starts the worker and ends once the worker waits for
    // it to take the final status.
    const pid_t parent = getpid();
    const pid_t worker = fork();
    if (worker == 0) {
      MerrowBase job;
      parse(job, {"-child", std::to_string(parent), "-a", "2:33", "-j", std::to_string(jobId), "-t", "1"});
      job.childInfo.pid = getpid();
      job.childInfo.fdWrite = channel.workerWrite();
      if (!initialise(job)) _exit(99);
      job.parentPid = job.isChild;
      serveParent(job.parentPid);
      job.exitHere(0);
    }
    for (int waited = 0; waited < 3000; ++waited) {
      std::vector<qx::LogRecord> records;
      qx::readLog(records);
      for (const qx::LogRecord& r : records)
        if (r.pid == worker && r.message.compare(0, 31, "Let backupParent drain messages") == 0) return 0;
      usleep(10000);
    }
    return 98;
  });
  // The worker ends after its wait: its last line logged, then gone (or
  // left for its new parent to reap).
  int worker = 0;
  for (int waited = 0; waited < 6000 && worker == 0; ++waited) {
    std::vector<qx::LogRecord> records;
    qx::readLog(records);
    for (const qx::LogRecord& r : records)
      if (r.message == "going to terminate events and exit") worker = r.pid;
    if (worker == 0) usleep(10000);
  }
  ASSERT_NE(0, worker) << "the worker did not end";
  const auto ended = [worker] {
    const std::string stat = qxtest::readText("/proc/" + std::to_string(worker) + "/stat");
    const size_t state = stat.rfind(") ");
    return state == std::string::npos || stat.compare(state + 2, 1, "Z") == 0;
  };
  for (int waited = 0; waited < 6000 && !ended(); ++waited) usleep(10000);
  ASSERT_TRUE(ended()) << "the worker did not end";

  EXPECT_EQ(1u, calls(jobId, "updateInfo").size()) << "the worker ended while its parent ran";
  EXPECT_EQ(0u, calls(jobId, "finishedWorkWithoutExit").size()) << "journaled once the parent was gone";
  const auto messages = splitMessages(channel.received(), true);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(MSG_STREAM_COMPLETED, messages.back().type);
}
