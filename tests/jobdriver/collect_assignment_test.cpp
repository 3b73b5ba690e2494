// Handing collect files to streams end to end: a test parent drives real
// worker processes over socket pairs with sendNextCollectFile, and each
// worker takes its assignments with receiveNextCollectFile and
// openNextCollectFile, writing down what it received and read.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MerrowFile.h"
#include "archive_reader.h"
#include "collect_fixture.h"
#include "jobdriver/CCollectFileArbitrator.h"
#include "qx/archive.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/platform.h"

namespace {

constexpr int64_t kJobId = 640;

// Initialize as a worker calls it.
initArgs_t workerArgs() {
  initArgs_t args;
  args.dataType = 1;
  args.applicationType = 29;
  args.platformKind = 4;
  args.createOption = 1;
  return args;
}

std::string format(const char* text, long long a, long long b = 0, long long c = 0) {
  char buffer[256];
  snprintf(buffer, sizeof buffer, text, a, b, c);
  return buffer;
}

// What a worker does once its job driver is connected to the test parent.
// It writes one line per event to `record` and returns its exit status.
using WorkerBody = std::function<int(MerrowBase& job, const std::string& record)>;

// The worker's part of a backup: the first assignment (creating its archive
// file when asked), then for each collect file its first line and the move
// to the next one.
int backUp(MerrowBase& job, const std::string& record, bool withArchive) {
  const int received = job.receiveNextCollectFile();
  qx::appendLine(record, format("recv %lld %lld %lld", received, job.currRestartInfo.collectNum,
                                job.currRestartInfo.offset));
  if (received != 0) return 10;
  if (job.currRestartInfo.collectNum == 0) return 0;
  if (withArchive) {
    initArgs_t args = workerArgs();
    initRet_t ret;
    if (job.Initialize(&args, &ret) != 0) return 11;
  }
  // The backup loop opens the first collect file itself.
  const std::string first = MerrowBase::getCollectFileName(job.collectFileDir, job.collectFileName,
                                                           job.childInfo.collectNum, job.collectFileExtn);
  if (!job.OpenCollectFile(first)) return 12;
  if (job.bkArgs.restartOffset != -1 && job.SeekInCollectFile(job.bkArgs.restartOffset).IsError()) return 13;
  for (;;) {
    std::string line;
    job.GetLine(line);
    qx::appendLine(record, "line " + std::to_string(job.childInfo.collectNum) + " " + line);
    const int next = job.openNextCollectFile();
    qx::appendLine(record, format("next %lld %lld %lld", next, job.childInfo.collectNum, job.currRestartInfo.offset));
    if (next == 1) return 0;
    if (next != 0) return 20;
  }
}

struct Worker {
  pid_t pid = -1;
  int toWorker = -1;    // the parent writes assignments here
  int fromWorker = -1;  // and reads the worker's messages here
  bool running = false;
  int exitStatus = -1;
  std::string record;
};

class StreamDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    parent.reset(new collecttest::CollectJob(root, kJobId));
    ASSERT_EQ(0, parent->attrib);
  }

  void TearDown() override {
    for (Worker& w : workers) {
      if (w.running) kill(w.pid, SIGKILL);
      finish(w);
    }
  }

  // Collect files 1..count, each line "/data/<n>/<line>", and a fresh
  // restart list over them.
  void makeCollectFiles(int count, int lines = 3) {
    for (int n = 1; n <= count; ++n) {
      std::string text;
      for (int k = 1; k <= lines; ++k) text += "/data/" + std::to_string(n) + "/" + std::to_string(k) + "\n";
      qx::replaceFile(parent->collectFile(n), text);
      parent->job.restartList.push_back(RestartInfo_t{n, 0, 0, 0, 0, 0, 0});
    }
    parent->job.numCollectFilesRemaining = count;
  }

  // Starts a worker process on its own two socket pairs and gives it its
  // first assignment.
  Worker& start(const WorkerBody& body, std::vector<std::string> extra = {}) {
    int assignments[2], messages[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, assignments));
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, messages));
    fflush(nullptr);
    const pid_t parentPid = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      close(assignments[0]);
      close(messages[0]);
      for (const Worker& other : workers) {
        close(other.toWorker);
        close(other.fromWorker);
      }
      qx::knob::reloadKnobs();
      extra.insert(extra.begin(), {"-child", std::to_string(parentPid), "-t", "1", "-jt", "tok"});
      collecttest::CollectJob worker(root, kJobId, extra);
      worker.job.parentPid = parentPid;
      worker.job.childInfo.fdRead = assignments[1];
      worker.job.childInfo.fdWrite = messages[1];
      const int status = body(worker.job, root.file("worker." + std::to_string(getpid())));
      fflush(nullptr);
      _exit(status);
    }
    close(assignments[1]);
    close(messages[1]);
    Worker w;
    w.pid = pid;
    w.toWorker = assignments[0];
    w.fromWorker = messages[0];
    w.running = pid > 0;
    w.record = root.file("worker." + std::to_string(pid));
    workers.push_back(w);
    assign(workers.back());
    return workers.back();
  }

  // Asks the dispatcher for the worker's next collect file and sends it.
  void assign(Worker& w) {
    MerrowBase& job = parent->job;
    memset(&job.currRestartInfo, 0, sizeof job.currRestartInfo);
    job.currRestartInfo.childPid = w.pid;
    const int answer =
        job.useClassicArbitration ? job.sendNextCollectFile() : job.sendNextCollectFromDiskGroup(job.currRestartInfo);
    ASSERT_NE(-1, answer);
    sent.push_back(answer);
    ASSERT_EQ(28, writeAll(w.toWorker, &job.currRestartInfo, sizeof job.currRestartInfo, QX_TRANSFER_WAIT));
  }

  // The parent's message loop: serves every worker until all have ended.
  void serve() {
    for (;;) {
      std::vector<struct pollfd> ready;
      std::vector<Worker*> owners;
      for (Worker& w : workers) {
        if (!w.running) continue;
        ready.push_back({w.fromWorker, POLLIN, 0});
        owners.push_back(&w);
      }
      if (ready.empty()) return;
      ASSERT_GT(poll(ready.data(), ready.size(), 20000), 0) << "workers stopped talking";
      for (size_t i = 0; i < ready.size(); ++i) {
        if (ready[i].revents == 0) continue;
        Worker& w = *owners[i];
        ChildMsg_t message = {0, 0};
        if (readAll(w.fromWorker, &message, sizeof message, QX_TRANSFER_POLL) != sizeof message) {
          finish(w);
          continue;
        }
        if (message.msgType == MSG_COLLECT_DONE) {
          done.push_back(message.msgValue);
          assign(w);
        } else if (message.msgType == MSG_RESOURCE_ID) {
          resourceIds.push_back(message.msgValue);
        } else {
          ADD_FAILURE() << "unexpected message " << message.msgType;
        }
      }
    }
  }

  void finish(Worker& w) {
    if (w.toWorker >= 0) close(w.toWorker);
    if (w.fromWorker >= 0) close(w.fromWorker);
    w.toWorker = w.fromWorker = -1;
    if (w.pid > 0 && w.running) {
      int status = 0;
      while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
      w.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    w.running = false;
  }

  static std::vector<std::string> recordOf(const Worker& w) { return qxtest::lines(qxtest::readText(w.record)); }

  jobtest::JobRoot root;
  std::unique_ptr<collecttest::CollectJob> parent;
  std::vector<Worker> workers;
  std::vector<int> sent;         // collect numbers assigned, in order
  std::vector<int> done;         // collect numbers reported done, in order
  std::vector<int> resourceIds;  // resource ids the workers reported, in order
};

TEST_F(StreamDispatch, ThreeWorkersGetOneTwoThreeThenFourAndFiveThenNoMoreWork) {
  makeCollectFiles(5);
  auto body = [](MerrowBase& job, const std::string& record) { return backUp(job, record, false); };
  for (int k = 0; k < 3; ++k) start(body);
  ASSERT_EQ((std::vector<int>{1, 2, 3}), sent);
  serve();

  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 0, 0, 0}), sent);
  std::vector<int> finished = done;
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), finished);
  EXPECT_EQ(0, parent->job.numCollectFilesRemaining);

  // Each worker read the first line of exactly the collect files it was
  // given and ended when told there was no more work.
  std::vector<std::string> read;
  for (const Worker& w : workers) {
    EXPECT_EQ(0, w.exitStatus);
    const std::vector<std::string> lines = recordOf(w);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("next 1 0 0", lines.back());
    for (const std::string& line : lines)
      if (line.compare(0, 5, "line ") == 0) read.push_back(line);
  }
  std::sort(read.begin(), read.end());
  EXPECT_EQ((std::vector<std::string>{"line 1 /data/1/1", "line 2 /data/2/1", "line 3 /data/3/1", "line 4 /data/4/1",
                                      "line 5 /data/5/1"}),
            read);
}

TEST_F(StreamDispatch, DiskGroupsStartTheSecondWorkerOnTheOtherDevice) {
  // Collect files 1 and 2 list items on device A, 3 and 4 on device B.
  root.write("mounts", "devA " + root.file("A") + " ext4 rw 0 0\ndevB " + root.file("B") + " ext4 rw 0 0\n");
  for (int n = 1; n <= 4; ++n) {
    const std::string item = root.file(std::string(n <= 2 ? "A" : "B") + "/item" + std::to_string(n));
    root.write(item.substr(root.path().size() + 1), "x");
    qx::replaceFile(parent->collectFile(n), item + "\n");
    parent->job.restartList.push_back(RestartInfo_t{n, 0, 0, 0, 0, 0, 0});
  }
  parent->job.numCollectFilesRemaining = 4;
  parent->job.useClassicArbitration = false;
  parent->job.arbitrator = new CCollectFileArbitrator(parent->job.jobEvent, &parent->job, false);
  ASSERT_EQ(0, parent->job.PopulateDiskGroupInfo());

  auto body = [](MerrowBase& job, const std::string& record) { return backUp(job, record, false); };
  start(body);
  start(body);
  ASSERT_EQ((std::vector<int>{1, 3}), sent) << "classic dispatch would give the second worker 2";
  serve();

  std::vector<int> later(sent.begin() + 2, sent.end());
  std::sort(later.begin(), later.end());
  EXPECT_EQ((std::vector<int>{0, 0, 2, 4}), later);
  std::vector<int> finished = done;
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), finished);
  // Every collect file was read once, by whichever worker got it.
  std::vector<std::string> read;
  for (const Worker& w : workers) {
    EXPECT_EQ(0, w.exitStatus);
    for (const std::string& line : recordOf(w))
      if (line.compare(0, 5, "line ") == 0) read.push_back(line.substr(5, 1));
  }
  std::sort(read.begin(), read.end());
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "4"}), read);
  EXPECT_EQ(0, parent->job.numCollectFilesRemaining);
  delete parent->job.arbitrator;
  parent->job.arbitrator = nullptr;
}

TEST_F(StreamDispatch, RestartedCollectFileArrivesWithItsOffset) {
  makeCollectFiles(3);
  const int secondLine = static_cast<int>(std::string("/data/2/1\n").size());
  parent->job.restartList[0].offset = -1;
  parent->job.restartList[1].offset = secondLine;
  parent->job.numCollectFilesRemaining = 2;

  Worker& w = start([](MerrowBase& job, const std::string& record) {
    const int status = backUp(job, record, false);
    return status;
  });
  serve();

  EXPECT_EQ((std::vector<int>{2, 3, 0}), sent);
  EXPECT_EQ(0, w.exitStatus);
  EXPECT_EQ((std::vector<std::string>{"recv 0 2 " + std::to_string(secondLine), "line 2 /data/2/2", "next 0 3 0",
                                      "line 3 /data/3/1", "next 1 0 0"}),
            recordOf(w));
}

TEST_F(StreamDispatch, OffsetThatCannotBeResumedFailsTheStreamInsteadOfSkippingTheFile) {
  makeCollectFiles(2);
  parent->job.restartList[1].offset = 4096;  // beyond the end of collect file 2

  Worker& w = start([](MerrowBase& job, const std::string& record) {
    const int status = backUp(job, record, false);
    qx::appendLine(record, format("backupState %lld", job.backupState));
    return status;
  });
  serve();

  EXPECT_EQ((std::vector<int>{1, 2}), sent);
  EXPECT_EQ(20, w.exitStatus);
  EXPECT_EQ((std::vector<std::string>{"recv 0 1 0", "line 1 /data/1/1", "next -1 2 4096", "backupState 0"}),
            recordOf(w));
}

TEST_F(StreamDispatch, NewArchiveIdMakesTheWorkerSwitchItsPipelineAndReportTheResource) {
  makeCollectFiles(3);
  parent->job.collectToArchiveId = {{2, 7}, {3, 7}};

  Worker& w = start([](MerrowBase& job, const std::string& record) { return backUp(job, record, true); });
  serve();

  EXPECT_EQ((std::vector<int>{1, 2, 3, 0}), sent);
  EXPECT_EQ(0, w.exitStatus);
  // One resource id from Initialize, a new one from the switch to archive 7;
  // collect 3 stays on archive 7 and switches nothing.
  ASSERT_EQ(2u, resourceIds.size());
  EXPECT_NE(resourceIds[0], resourceIds[1]);
  const auto files = qxtest::jobArchiveFiles(kJobId);
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(resourceIds[0], files[0].resourceId);
  EXPECT_EQ(resourceIds[1], files[1].resourceId);
  EXPECT_NE("open", files[0].state);
  // The new archive file records the collect files worked on in it, and
  // the end of the work clears the context.
  std::vector<std::string> contexts;
  for (const auto& r : qxtest::readArchiveFile(files[1].archiveId)) {
    if (!r.isControl(qx::QX_CTL_RESTART_CONTEXT)) continue;
    auto number = r.control.find("collectNumber");
    contexts.push_back(number != r.control.end() ? number->second : "cleared");
  }
  EXPECT_EQ((std::vector<std::string>{"2", "3", "cleared"}), contexts);
  qxtest::expectNoViolations(root);
}

TEST_F(StreamDispatch, PipelineThatCannotBeSetUpAgainFailsTheStream) {
  makeCollectFiles(2);
  parent->job.collectToArchiveId = {{2, 7}};
  root.setKnobs("archive.setup.nth = 2\n");  // Initialize sets up the first, the switch the second

  // A GreenPlum job keeps no restart context, so only the failed set-up
  // itself can stop the worker from going on without a pipeline.
  Worker& w = start([](MerrowBase& job, const std::string& record) { return backUp(job, record, true); },
                    {"-greenplum"});
  serve();

  EXPECT_EQ(20, w.exitStatus);
  const std::vector<std::string> lines = recordOf(w);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("next -1 2 0", lines.back());
  EXPECT_EQ(1u, resourceIds.size());
}

// Makes this process the worker's parent: the worker reads its assignments
// from and writes its messages to pair[1]; the test plays the parent on
// pair[0].
void connectToTestParent(MerrowBase& job, int pair[2]) {
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  job.parentPid = getpid();
  job.childInfo.fdRead = job.childInfo.fdWrite = pair[1];
}

// The id of a process that has ended.
pid_t endedProcess() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Failures a worker meets without a parent loop behind it.
TEST(WorkerAssignment, LostParentOrSocketIsAFailureNotTheEndOfWork) {
  jobtest::JobRoot root;
  int pair[2];

  // The parent's end closed before any assignment arrived.
  MerrowBase job;
  connectToTestParent(job, pair);
  close(pair[0]);
  EXPECT_EQ(-1, job.receiveNextCollectFile());
  EXPECT_EQ(0, job.backupState);

  // Done with a collect file, but the parent's end is gone.
  job.backupState = 1;
  job.childInfo.collectNum = 4;
  EXPECT_EQ(-1, job.openNextCollectFile());
  EXPECT_EQ(0, job.backupState);
  close(pair[1]);

  // The parent process no longer runs.
  MerrowBase orphan;
  orphan.parentPid = endedProcess();
  orphan.childInfo.collectNum = 4;
  EXPECT_EQ(-1, orphan.receiveNextCollectFile());
  EXPECT_EQ(-1, orphan.openNextCollectFile());
  EXPECT_EQ(0, orphan.backupState);

  // A worker told there is no more work ends without a message.
  MerrowBase idle;
  idle.parentPid = getpid();
  idle.childInfo.collectNum = 0;
  idle.childInfo.fdWrite = -1;
  EXPECT_EQ(1, idle.openNextCollectFile());
  EXPECT_EQ(1, idle.backupState);
}

TEST(WorkerAssignment, AssignmentIsTakenAsSent) {
  jobtest::JobRoot root;
  int pair[2];
  MerrowBase job;
  connectToTestParent(job, pair);
  const struct {
    RestartInfo_t sent;
    int archiveId;
    int64_t restartOffset;
  } cases[] = {
      {{3, 0, 77, 0, 0, 5, 1}, 5, -1},
      {{4, 4096, 77, 0, 0, -1, 0}, 0, 4096},  // archive id -1 is read as 0
      {{0, 0, 77, 0, 0, 0, 0}, 0, -1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(28, writeAll(pair[0], &c.sent, sizeof c.sent, QX_TRANSFER_WAIT));
    ASSERT_EQ(0, job.receiveNextCollectFile());
    EXPECT_EQ(c.sent.collectNum, job.childInfo.collectNum);
    EXPECT_EQ(c.sent.offset, job.childInfo.status);
    EXPECT_EQ(getpid(), job.childInfo.pid);
    EXPECT_EQ(c.archiveId, job.childInfo.archiveID);
    EXPECT_EQ(c.archiveId, job.currRestartInfo.arhciveID);
    EXPECT_EQ(c.sent.archiveType, job.childInfo.archiveType);
    EXPECT_EQ(c.restartOffset, job.bkArgs.restartOffset);
  }
  close(pair[0]);
  close(pair[1]);
}

TEST(WorkerAssignment, MoveToTheNextCollectFileIsTimedAndHandsOnTheStorageAreaName) {
  jobtest::JobRoot root;
  root.setKnobs("perfCounters = 1\n");
  collecttest::CollectJob c(root, 650);
  c.job.setAppTypeId(128);
  root.write("collect/Collect1.qxf", "?SA1\n/a\n");
  MerrowFile file;
  c.job.merrowfile = &file;
  int pair[2];
  connectToTestParent(c.job, pair);
  c.job.childInfo.collectNum = 4;
  // Collect file 1 resumes at "/a" (after the storage-area line); then no
  // more work.
  const RestartInfo_t assignments[] = {{1, 5, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}};
  ASSERT_EQ(56, writeAll(pair[0], assignments, sizeof assignments, QX_TRANSFER_WAIT));
  auto timed = [&] { return file.mCounters.GetStatTime(MerrowFile::PC_OPEN_NEXT_COLLECT).samples; };

  ASSERT_EQ(0, c.job.openNextCollectFile());
  EXPECT_EQ("SA1", file.m_CurrentSAName);
  std::string line;
  ASSERT_EQ(1, c.job.GetLine(line));
  EXPECT_EQ("/a", line);
  EXPECT_EQ(1, c.job.openNextCollectFile());
  EXPECT_EQ(2u, timed());

  // A move that fails is not counted.
  close(pair[0]);
  c.job.childInfo.collectNum = 1;
  EXPECT_EQ(-1, c.job.openNextCollectFile());
  EXPECT_EQ(2u, timed());
  close(pair[1]);
  if (c.job.failuresFile != nullptr) fclose(c.job.failuresFile);
  c.job.merrowfile = nullptr;
}

// Closing the archive file and the pipeline: the archive file is committed
// only while the job is good; otherwise it is left invalid and the pipeline
// is closed with the failed state.
TEST(PipelineClose, ArchiveFileIsCommittedOnlyWhileTheJobIsGood) {
  const struct {
    const char* name;
    const char* knobs;
    bool parentGone;
    int result;
    const char* state;        // catalog state of the archive file
    const char* backupState;  // given to the pipeline's close
    size_t quitCauses;        // pending causes 0x1300013C
    size_t closeEvents;       // events 0x6000016
  } cases[] = {
      {"good", "", false, 0, "closed", "1", 0, 0},
      {"parent gone", "", true, 1, "invalid", "0", 0, 0},
      {"told to quit", "jobctrl.checkQuitFlag.after = 0\n", false, 1, "invalid", "0", 1, 0},
      {"close refused", "archive.close = refuse\n", false, 1, "invalid", "0", 0, 1},
  };
  int64_t jobId = 660;
  for (const auto& c : cases) {
    jobtest::JobRoot root;
    root.setKnobs(c.knobs);
    MerrowBase job;
    ASSERT_EQ(0, jobtest::parse(job, {"-a", "2:33", "-j", std::to_string(jobId)}));
    EvDebug::setJobId(jobId);
    QXBkpJobClient client;
    client.init("mgmt.example", jobId, 0, 4, false, "");
    job.setJobObject(&client);
    QXJobCtrlClient control(0);
    job.jobControl = &control;
    QXArchive archive(nullptr, true, nullptr);
    job.archive = &archive;
    job.pipelineArgs.jobId = static_cast<uint64_t>(jobId);
    ASSERT_EQ(0, archive.setupPipeline(&job.pipelineArgs, "", nullptr));
    CreateRet_t created;
    ASSERT_EQ(0, archive.create(&job.createArgs, &created));
    if (c.parentGone) job.parentPid = endedProcess();

    EXPECT_EQ(c.result, job.ClosePipeLine(0)) << c.name;
    const auto files = qxtest::jobArchiveFiles(jobId);
    ASSERT_EQ(1u, files.size()) << c.name;
    EXPECT_EQ(c.state, files[0].state) << c.name;
    std::vector<std::string> closes;
    const std::string pipeline = root.file("archive/pipeline-" + std::to_string(jobId) + "-" +
                                           std::to_string(archive.GetResourceConsumerId()) + ".qxa");
    for (const auto& r : qxtest::readArchiveRecords(pipeline))
      if (r.isControl(qx::QX_CTL_CLOSE_PIPELINE)) closes.push_back(r.control.at("backupState"));
    EXPECT_EQ(std::vector<std::string>{c.backupState}, closes) << c.name;
    size_t quitCauses = 0;
    for (const auto& line : jobtest::calls(jobId, "setPendingCause")) quitCauses += line.arg("code") == "0x1300013C";
    EXPECT_EQ(c.quitCauses, quitCauses) << c.name;
    EXPECT_EQ(c.closeEvents, collecttest::events(jobId, 0x6000016).size()) << c.name;
    job.archive = nullptr;
    job.jobControl = nullptr;
    ++jobId;
  }
}

}  // namespace
