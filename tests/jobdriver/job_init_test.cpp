// Job initialisation in the parent, worker and single-process roles: what
// the job manager sees (journal), what the archive pipeline holds (catalog
// and archive files), and the failure paths the job manager is told about.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "IBackupItemCallbackInterface.h"
#include "archive_reader.h"
#include "backup_job.h"
#include "job_fixture.h"
#include "jobdriver/CCollectFileArbitrator.h"
#include "qx/archive.h"
#include "qx/event.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/subclient.h"
#include "read_only_dir.h"

using jobtest::calls;
using jobtest::countLog;
using jobtest::JobRoot;
using jobtest::parse;

namespace {

// Initialize as the modes call it: {no return data, file data, the job's
// application type, client, create option 1, no group, no flags}.
initArgs_t modeArgs(uint64_t appType = 29) {
  initArgs_t args;
  args.dataType = 1;
  args.applicationType = appType;
  // Kind 4 is the one that succeeds on the fixture's platform.ini as it stands; in
  // FailuresReachTheJobManager kinds 1, 2 and 3 each end in an error on the same file.
  args.platformKind = 4;
  args.createOption = 1;
  return args;
}

// Parses a command line for job `jobId` and routes the process's events to
// that job's journal, as a mode does before Initialize.
void prepare(MerrowBase& job, int64_t jobId, std::vector<std::string> extra) {
  // The token is derived from the job id, so job 501 attaches with "tok501" and a test can
  // recognise its own attach call in the journal.
  std::vector<std::string> args = {"-a", "2:33", "-j", std::to_string(jobId), "-jt", "tok" + std::to_string(jobId)};
  args.insert(args.end(), extra.begin(), extra.end());
  // A fatal assertion in a helper returns from the helper alone: after a parse failure setJobId is
  // skipped, but the calling test carries on into Initialize.
  ASSERT_EQ(0, parse(job, args));
  EvDebug::setJobId(jobId);
}

// A socket pair standing in for the worker's channel to its parent.
struct ParentChannel {
  // -1 means no descriptor. If socketpair fails both ends stay -1, the constructor reports
  // nothing, and the destructor closes nothing.
  int parentEnd = -1, workerEnd = -1;
  ParentChannel() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
      parentEnd = pair[0];
      workerEnd = pair[1];
    }
  }
  // Closes whichever ends are still recorded. A test that closes an end itself must set the field
  // to -1 afterwards, or the same number would be closed twice and could by then belong to another
  // file.
  ~ParentChannel() {
    if (parentEnd >= 0) close(parentEnd);
    if (workerEnd >= 0) close(workerEnd);
  }
  bool pending() const {
    // A timeout of 0 makes this a look without waiting, so it has to come after the call that
    // might have written. Data is left unread for a later readAll.
    struct pollfd p = {parentEnd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
};

bool hasControl(const std::vector<qxtest::ArchiveRecord>& records, uint32_t code) {
  for (const auto& r : records)
    if (r.isControl(code)) return true;
  return false;
}

}  // namespace

// A parent attaches to the job manager but opens no pipeline: the journal must hold exactly one
// "init" and one "Init2", while the archive pointers are null and the catalog has nothing for job
// 501.
TEST(JobInit, ParentAttachesToTheJobManagerAndKeepsNoArchive) {
  JobRoot root;
  MerrowBase job;
  prepare(job, 501, {"-parent", "1"});
  initArgs_t args = modeArgs();
  initRet_t ret;
  ASSERT_EQ(0, job.Initialize(&args, &ret));

  EXPECT_EQ(nullptr, ret.archive);
  EXPECT_EQ(0, ret.createTime);
  // The result record hands out the same control object the job holds, not a second one, so both
  // names refer to one lifetime.
  EXPECT_EQ(job.jobControl, ret.jobControl);
  EXPECT_EQ(nullptr, job.archive);
  auto init = calls(501, "init");
  ASSERT_EQ(1u, init.size());
  // Host and client id come from the fixture's platform.ini (ManagementHost and ClientId = 12),
  // the platform type from modeArgs and the token from prepare.
  EXPECT_EQ("mgmt.example", init[0].arg("host"));
  EXPECT_EQ("4", init[0].arg("platformType"));
  EXPECT_EQ("tok501", init[0].arg("token"));
  auto init2 = calls(501, "Init2");
  ASSERT_EQ(1u, init2.size());
  EXPECT_EQ("1", init2[0].arg("flags"));
  // The registry has no sCLASSIC_ARBITRATION here, and an absent value means classic dispatch
  // without an arbitrator; ParentDispatchChoice covers the other values.
  EXPECT_TRUE(job.useClassicArbitration);
  EXPECT_EQ(nullptr, job.arbitrator);
  EXPECT_TRUE(qxtest::jobArchiveFiles(501).empty());
  EXPECT_EQ(12u, job.unixCompanion->clientIdForJob);
  // The folder is built from the "-a 2:33" argument: 2 gives the first directory level and 33 the
  // second.
  EXPECT_NE(std::string::npos, std::string(job.subclientInfo.collect).find("/QX_JobResults/2/33/CollectInc.qxf"));
}

TEST(JobInit, WorkerCreatesItsArchiveFileAndTellsItsParentTheResource) {
  JobRoot root;
  ParentChannel channel;
  MerrowBase job;
  prepare(job, 502, {"-child", "4242", "-t", "1"});
  // Must be set before Initialize, which sends the resource id through it. The channel is declared
  // before the job, so it is destroyed after it and the descriptor stays open for the job's whole
  // life.
  job.childInfo.fdWrite = channel.workerEnd;
  initArgs_t args = modeArgs();
  initRet_t ret;
  ASSERT_EQ(0, job.Initialize(&args, &ret));

  ChildMsg_t message = {0, 0};
  // The whole message is 8 bytes, a type and a value. A short read fails here, before the zeroed
  // fields could be compared.
  ASSERT_EQ(8, readAll(channel.parentEnd, &message, sizeof message, QX_TRANSFER_POLL));
  EXPECT_EQ(MSG_RESOURCE_ID, message.msgType);
  EXPECT_EQ(job.resourceId, message.msgValue);
  EXPECT_GT(job.resourceId, 0);

  EXPECT_EQ("7", calls(502, "Init2").at(0).arg("flags"));  // a worker always attaches with 7
  auto files = qxtest::jobArchiveFiles(502);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ("open", files[0].state);
  // This is the name used when the host has not called setArchiveFileName;
  // HostSettingsReachThePipelineAndTheArchiveFile shows the other case.
  EXPECT_EQ("Not Named", files[0].name);
  EXPECT_EQ(job.resourceId, files[0].resourceId);
  EXPECT_EQ(files[0].createTime, ret.createTime);
  EXPECT_EQ(job.archive, ret.archive);
  // Creating leaves a CREATE control record in the archive file, whereas reopening leaves an OPEN
  // one, so the record tells which path Initialize took.
  EXPECT_TRUE(hasControl(qxtest::readArchiveFile(files[0].archiveId), qx::QX_CTL_CREATE));
  EXPECT_EQ("0F00-SC", job.subclientGUID);
  EXPECT_NE(nullptr, job.buResults);
  EXPECT_EQ(1, job.backupState);
  qxtest::expectNoViolations(root);
}

// Two workers of the same job run one after the other. The first creates an archive file and
// closes it; the second is assigned that file's id and must continue it instead of creating
// another.
TEST(JobInit, WorkerWithAnAssignedArchiveReopensIt) {
  JobRoot root;
  uint32_t archiveId = 0;
  {
    ParentChannel channel;
    MerrowBase first;
    prepare(first, 503, {"-child", "4242"});
    first.childInfo.fdWrite = channel.workerEnd;
    initArgs_t args = modeArgs();
    initRet_t ret;
    ASSERT_EQ(0, first.Initialize(&args, &ret));
    archiveId = qxtest::jobArchiveFiles(503).at(0).archiveId;
    // The file is closed explicitly before the first job and its channel go out of scope, so the
    // second worker opens a file that nobody in this process still writes.
    first.archive->closeAfile();
  }
  ParentChannel channel;
  MerrowBase job;
  prepare(job, 503, {"-child", "4242"});
  job.childInfo.fdWrite = channel.workerEnd;
  // A non-zero id selects OpenArchiveFile instead of creation. It is set after parsing and before
  // Initialize, the call that makes the choice.
  job.childInfo.archiveID = static_cast<int32_t>(archiveId);
  initArgs_t args = modeArgs();
  initRet_t ret;
  ASSERT_EQ(0, job.Initialize(&args, &ret));

  // Still one catalog entry: reopening adds none. For the same reason createTime is 0, since no
  // file was created by this call.
  EXPECT_EQ(1u, qxtest::jobArchiveFiles(503).size());
  EXPECT_EQ(0, ret.createTime);
  EXPECT_TRUE(hasControl(qxtest::readArchiveFile(archiveId), qx::QX_CTL_OPEN));
  EXPECT_EQ(1, countLog("Calling QXArchive::OpenArchiveFile(" + std::to_string(archiveId) + ")."));
  // The parent is told the resource id after a reopening as well, so it can expect this message
  // from both kinds of worker.
  ChildMsg_t message = {0, 0};
  ASSERT_EQ(8, readAll(channel.parentEnd, &message, sizeof message, QX_TRANSFER_POLL));
  EXPECT_EQ(MSG_RESOURCE_ID, message.msgType);
}

// With neither "-parent" nor "-child" the job does both parts itself: it attaches to the job
// manager and also creates an archive file. Silence changes only the attach flags checked here,
// from 1 to the 7 that a worker uses.
TEST(JobInit, SingleProcessAndSilentJobFlags) {
  const struct {
    bool silent;
    const char* flags;
  } cases[] = {{false, "1"}, {true, "7"}};
  for (const auto& c : cases) {
    // Each case gets its own root, so job id 504 can be reused without finding the journal and
    // catalog entries of the case before.
    JobRoot root;
    MerrowBase job;
    prepare(job, 504, {});
    job.setSilent(c.silent);
    initArgs_t args = modeArgs();
    initRet_t ret;
    ASSERT_EQ(0, job.Initialize(&args, &ret));
    EXPECT_EQ(1, job.isStandalone);
    EXPECT_EQ(c.flags, calls(504, "Init2").at(0).arg("flags"));
    EXPECT_EQ(1u, qxtest::jobArchiveFiles(504).size());
    EXPECT_NE(nullptr, ret.archive);
  }
}

// Two workers that stop at different points. With "-snap" there is an archive object but no open
// pipeline, hence no resource id to send. With "-greenplum" the pipeline is open, but no archive
// file is created in it.
TEST(JobInit, CatalogWorkerBuildsNoPipelineAndGreenPlumWorkerCreatesNoArchiveFile) {
  {
    JobRoot root;
    ParentChannel channel;
    MerrowBase job;
    prepare(job, 505, {"-child", "4242", "-snap"});
    job.childInfo.fdWrite = channel.workerEnd;
    initArgs_t args = modeArgs();
    initRet_t ret;
    ASSERT_EQ(0, job.Initialize(&args, &ret));
    ASSERT_NE(nullptr, ret.archive);
    EXPECT_FALSE(ret.archive->pipelineOpen());
    EXPECT_EQ(0, ret.createTime);
    EXPECT_TRUE(qxtest::jobArchiveFiles(505).empty());
    EXPECT_FALSE(channel.pending());  // no resource id is sent
    EXPECT_EQ(1, countLog("will not establish pipeline for catalog phase."));
  }
  {
    JobRoot root;
    ParentChannel channel;
    MerrowBase job;
    prepare(job, 506, {"-child", "4242", "-greenplum"});
    job.childInfo.fdWrite = channel.workerEnd;
    initArgs_t args = modeArgs();
    initRet_t ret;
    ASSERT_EQ(0, job.Initialize(&args, &ret));
    EXPECT_TRUE(ret.archive->pipelineOpen());
    EXPECT_TRUE(qxtest::jobArchiveFiles(506).empty());
    // modeArgs asked for create option 1. Initialize clears it both in the caller's record and in
    // the job's own copy, so a caller must not expect its arguments back unchanged.
    EXPECT_EQ(0u, args.createOption);
    EXPECT_EQ(0u, job.createArgs.createOption);
  }
}

// Either condition alone is enough to skip the attach: a real job id with initJobManager false, or
// job id 0 with it true. Initialize still returns 0 in both cases.
TEST(JobInit, WithoutJobManagerOrJobIdNothingAttaches) {
  const struct {
    int64_t jobId;
    bool initJobManager;
  } cases[] = {{507, false}, {0, true}};
  for (const auto& c : cases) {
    JobRoot root;
    MerrowBase job;
    prepare(job, c.jobId, {"-parent", "1"});
    initArgs_t args = modeArgs();
    initRet_t ret;
    EXPECT_EQ(0, job.Initialize(&args, &ret, c.initJobManager));
    EXPECT_TRUE(calls(c.jobId, "init").empty());
    EXPECT_TRUE(calls(c.jobId, "Init2").empty());
  }
}

// Telling the parent is best effort: a failed write is logged, but does not turn a completed
// initialisation into a failure.
TEST(JobInit, WorkerWhoseParentIsGoneStillSucceeds) {
  JobRoot root;
  ParentChannel channel;
  // Closing the reading side makes the worker's write fail with a broken pipe. Reaching the checks
  // below also shows that no SIGPIPE ended the process.
  close(channel.parentEnd);
  // Keeps the destructor of ParentChannel from closing the descriptor a second time.
  channel.parentEnd = -1;
  MerrowBase job;
  prepare(job, 508, {"-child", "4242"});
  job.childInfo.fdWrite = channel.workerEnd;
  // The log line expected below quotes this pid.
  job.parentPid = 4242;
  initArgs_t args = modeArgs();
  initRet_t ret;
  EXPECT_EQ(0, job.Initialize(&args, &ret));
  EXPECT_EQ(1, countLog("Failed to initimate the Parent=<4242> about the resourceId=<" + std::to_string(job.resourceId) +
                        ">"));
}

// Each row breaks one step of Initialize and states all that must be seen of it. In every row the
// call returns 1 and the log line appears once; what differs is whether events and a pending cause
// are journalled and which backupState remains.
TEST(JobInit, FailuresReachTheJobManager) {
  struct Case {
    const char* name;
    std::function<void(JobRoot&)> setUp;
    uint32_t platformKind;
    std::vector<std::string> extra;
    // The list is compared as a whole, so an empty one demands that no event was journalled at
    // all, and an additional event fails the row.
    std::vector<std::string> events;  // codes of the major events, in order
    const char* pendingCause;         // nullptr: none
    const char* logLine;
    // A fresh job starts with 1. The rows that fail before the pipeline leave it so; the three
    // archive rows, which get as far as the pipeline, end with 0.
    int64_t backupState;
    int32_t assignedArchive;  // archive id of the worker's assignment, 0 none
  };
  const Case cases[] = {
      {"job control refuses", [](JobRoot& r) { r.setKnobs("jobctrl.Init2 = refuse\n"); }, 4, {"-parent", "1"},
       {"0x06000006"}, "0x6000006", "failed to init JM control object", 1, 0},
      {"job object refuses", [](JobRoot& r) { r.setKnobs("job.init = refuse\n"); }, 4, {"-parent", "1"},
       {"0x06000005"}, nullptr, "failed to init with JM", 1, 0},
      {"no management host",
       [](JobRoot& r) {
         r.write("platform.ini", "[Platform]\nClientName = hostA\nClientId = 12\nLogLevel = 7\n");
       },
       4, {"-parent", "1"}, {"0x06000003"}, nullptr, "[509] failed to get helmsteader name for hiveclient", 1, 0},
      {"media server role missing", nullptr, 2, {"-parent", "1"}, {"0x06000002"}, nullptr,
       "failed to get helmsteader name for spoolward", 1, 0},
      {"management server platform", nullptr, 1, {"-parent", "1"}, {"0x06000004"}, nullptr,
       "not expecting Helmstead platform", 1, 0},
      {"unknown platform", nullptr, 3, {"-parent", "1"}, {"0x06000004"}, nullptr, "invalid qxplatform", 1, 0},
      {"application without client",
       [](JobRoot& r) { r.write("config/app_33.ini", "[Application]\nAppType = 29\nClientName = ghost\n"); }, 4,
       {"-parent", "1"}, {}, nullptr, "Failed to derive client from HivemarkID=[2], AppId=[33]", 1, 0},
      {"pipeline set-up refused", [](JobRoot& r) { r.setKnobs("archive.setup = refuse\n"); }, 4, {}, {}, nullptr,
       "failed pipeline setup: setupPipeline refused: code 268435714", 0, 0},
      {"archive create refused", [](JobRoot& r) { r.setKnobs("archive.create = refuse\n"); }, 4, {}, {}, nullptr,
       "failed carchive create: create refused: code 268435714", 0, 0},
      {"archive open refused", [](JobRoot& r) { r.setKnobs("archive.open = refuse\n"); }, 4, {}, {}, nullptr,
       "failed open archive: OpenArchiveFile refused: code 268435714", 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRoot root;
    // A nullptr in the table becomes an empty std::function, which tests false; calling it would
    // throw. Such rows use the fixture as it is.
    if (c.setUp) c.setUp(root);
    // The JobRoot constructor has already read the level, but a row may have replaced platform.ini
    // since, so it is read again from the file now in place.
    qx::reloadLogLevel();
    MerrowBase job;
    prepare(job, 509, c.extra);
    // 0 leads to the create path and 9 to the open path. Without the 9 the last row would never
    // reach the open call that its knob refuses.
    job.childInfo.archiveID = c.assignedArchive;
    initArgs_t args = modeArgs();
    args.platformKind = c.platformKind;
    initRet_t ret;
    EXPECT_EQ(1, job.Initialize(&args, &ret));
    std::vector<std::string> events;
    for (const auto& e : calls(509, "event")) events.push_back(e.arg("code"));
    EXPECT_EQ(c.events, events);
    auto causes = calls(509, "setPendingCause");
    if (c.pendingCause) {
      ASSERT_EQ(1u, causes.size());
      EXPECT_EQ(c.pendingCause, causes[0].arg("code"));
    } else {
      EXPECT_TRUE(causes.empty());
    }
    EXPECT_EQ(1, countLog(c.logLine));
    EXPECT_EQ(c.backupState, job.backupState);
    // The line after a missing management server says what to change.
    if (std::string(c.logLine).find("hiveclient") != std::string::npos) {
      const std::string log = qxtest::readText(qx::logFilePath());
      const size_t at = log.find(c.logLine);
      ASSERT_NE(std::string::npos, at);
      // Cuts out the single line that follows the match. In "a\nb\n" with the match at 0, the
      // first newline is at 1, so next is 2; the second newline is at 3, and substr(2, 1) yields
      // "b".
      const size_t next = log.find('\n', at) + 1;
      const std::string after = log.substr(next, log.find('\n', next) - next);
      EXPECT_NE(std::string::npos, after.find("has no ManagementHost = HOST in its [Platform] section")) << after;
    }
  }
}

// A job whose archive folder is read-only (a read-only mount: root writes
// through file modes) fails at its pipeline set-up, and the log says why.
TEST(JobInit, ReadOnlyArchiveFolderIsLoggedWithItsCause) {
  qxtest::BackupRoot root;
  qxtest::TempDir source;
  qxtest::writeText(source.file("f"), "data");
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  // The collect file goes to the path that the subclient lookup returned, because the program
  // started below looks its files up by itself and shares no memory with this test.
  ASSERT_TRUE(qxtest::writeCollectFiles(source.path(), {files.collect}));
  // The folder has to exist before it can be made read-only, and nothing can be created in it
  // afterwards.
  ASSERT_EQ(0, qx::makeDirs(qx::archiveDirectory()));
  // Declared after root and therefore destroyed before it, so the read-only state is dealt with
  // before the root directory is.
  qxtest::ReadOnlyDirectory readOnly(qx::archiveDirectory());
  // Where the read-only state cannot be set up, the test is skipped with the reason, as a writable
  // folder would prove nothing.
  if (!readOnly.active()) GTEST_SKIP() << readOnly.problem();

  qxtest::JobSpec spec;
  spec.jobId = 511;
  // The job runs as a program of its own, so there is no job object to inspect: the checks use its
  // exit status, the log and the catalog.
  const qxtest::ProgramRun run = qxtest::runHost(qxtest::singleCommandLine(spec), 120);
  EXPECT_NE(0, run.status) << run.output;
  std::vector<std::string> lines;
  // Position 0 means the message starts with the text; a message that merely quotes it further on
  // is not counted.
  for (const std::string& message : jobtest::logMessages())
    if (message.find("failed pipeline setup") == 0) lines.push_back(message);
  ASSERT_EQ(1u, lines.size()) << run.output;
  EXPECT_NE(std::string::npos, lines[0].find(": no stream resource id could be taken in " + qx::archiveDirectory()))
      << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find("Read-only file system")) << lines[0];
  EXPECT_TRUE(qxtest::jobArchiveFiles(spec.jobId).empty());
}

TEST(JobInit, MissingResultRecordAndFailedSubclientLookup) {
  {
    JobRoot root;
    MerrowBase job;
    prepare(job, 510, {"-parent", "1"});
    initArgs_t args = modeArgs();
    // Without a result record the call is refused, and the two events must come in this order.
    EXPECT_EQ(1, job.Initialize(&args, nullptr));
    std::vector<std::string> events;
    for (const auto& e : calls(510, "event")) events.push_back(e.arg("code"));
    EXPECT_EQ((std::vector<std::string>{"0x00000309", "0x06000001"}), events);
  }
  {
    // The subclient lookup fails for an empty client name; the common end
    // still runs (the error filter is initialised) and the result is 1.
    JobRoot root;
    // The value 13 serves as a probe: nothing else in this test mentions it, so
    // shouldReportError(13) turning false at the end proves that the registry was read despite the
    // failure.
    root.write("registry.ini", "[FileSystemAgent]\nbackupDoNotReportFileError = 13\n");
    MerrowBase job;
    prepare(job, 511, {"-parent", "1"});
    // Cleared after parsing and before Initialize, so that the lookup meets the empty name
    // whatever the parser stored.
    job.m_ClientNamePassedToParent.clear();
    initArgs_t args = modeArgs();
    initRet_t ret;
    EXPECT_EQ(1, job.Initialize(&args, &ret));
    auto events = calls(511, "event");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("0x0600000A", events[0].arg("code"));
    // The event carries the two ids of the failed lookup, taken from "-a 2:33".
    EXPECT_EQ("2", events[0].arg("arg1"));
    EXPECT_EQ("33", events[0].arg("arg2"));
    EXPECT_EQ("0x1C000075", calls(511, "setPendingCause").at(0).arg("code"));
    EXPECT_EQ(0, job.backupState);
    EXPECT_FALSE(ErrorController::shouldReportError(13));
  }
}

// Only the value "n" leaves classic dispatch, and only if the arbitrator can be initialised and
// the type is not 38. The fifth row is the mixed result: the arbitrator object exists, yet classic
// dispatch stays on, so code must not infer one from the other.
TEST(JobInit, ParentDispatchChoice) {
  const struct {
    const char* registry;  // nullptr: value absent
    const char* appType;
    const char* mounts;  // the root's mount table
    bool classic;
    bool arbitrator;
  } cases[] = {
      {nullptr, "29", "/dev/sda1 / ext4 rw 0 0\n", true, false},
      {"Y", "29", "/dev/sda1 / ext4 rw 0 0\n", true, false},
      {"yes", "29", "/dev/sda1 / ext4 rw 0 0\n", true, false},
      {"n", "29", "/dev/sda1 / ext4 rw 0 0\n", false, true},
      {"n", "29", "", true, true},  // no mount table: the arbitrator is not initialised, classic dispatch stays on
      {"n", "38", "/dev/sda1 / ext4 rw 0 0\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.registry ? c.registry : "(absent)") + " type " + c.appType + " mounts " + c.mounts);
    JobRoot root(("[Application]\nAppType = " + std::string(c.appType) + "\n[Subclient]\nName = sc\n").c_str());
    root.write("mounts", c.mounts);
    // For a null entry no registry file is written, which is how the absent value is tested.
    if (c.registry) root.write("registry.ini", std::string("[FileSystemAgent]\nsCLASSIC_ARBITRATION = ") + c.registry + "\n");
    MerrowBase job;
    prepare(job, 512, {"-parent", "1"});
    initArgs_t args = modeArgs();
    initRet_t ret;
    ASSERT_EQ(0, job.Initialize(&args, &ret));
    EXPECT_EQ(c.classic, job.useClassicArbitration);
    EXPECT_EQ(c.arbitrator, job.arbitrator != nullptr);
    // The test deletes the arbitrator itself. In the rows without one the pointer is null, and
    // deleting null does nothing.
    delete job.arbitrator;
  }
}

namespace {

// Keeps what Initialize reports to the host, so that it can be compared with the archive object
// and the catalog. Of the archive file id only aFileNumber is stored.
class RecordingCallback : public IBackupItemCallbackInterface {
 public:
  bool skipOffset() override { return true; }
  void setStorageServerName(const std::string& name) override { server = name; }
  void setArchiveFileId(const ArchiveFileId_t& id) override { archiveId = id.aFileNumber; }
  bool updateArchFileOffset(const std::string&, uint64_t) override { return true; }
  std::string server;
  uint32_t archiveId = 0;
};

}  // namespace

TEST(JobInit, HostSettingsReachThePipelineAndTheArchiveFile) {
  JobRoot root;
  RecordingCallback callback;
  MerrowBase job;
  prepare(job, 513, {});
  job.setFSItemCallbackObj(&callback);
  // The order of these two calls matters: a time given before the switch is on is stored as 0, as
  // HostQueries shows.
  job.SetUseCTimeForArchiveFile(true);
  job.UseCTimeForArchiveFile(1600000000);
  job.setArchiveFileName("nightly");
  initArgs_t args = modeArgs();
  initRet_t ret;
  ASSERT_EQ(0, job.Initialize(&args, &ret));

  // The command line has no "-idx2"; after a null callback the same query answers false, as
  // HostQueries shows.
  EXPECT_TRUE(job.unixCompanion->IsIndexV2Enabled());
  EXPECT_EQ(ret.archive->GetMangledVQName(), callback.server);
  auto files = qxtest::jobArchiveFiles(513);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(files[0].archiveId, callback.archiveId);
  EXPECT_EQ("nightly", files[0].name);
  EXPECT_EQ(1600000000, files[0].createTime);
  // The mask holds two bits, 0x40000 and 0x400. Both must be set, while any other flag is ignored.
  EXPECT_EQ(0x40400u, files[0].flags & 0x40400u);
}

// The refusal is not fatal: Initialize returns 0 in both cases, but after it the switch is off and
// no job phase is started, so the journal has 0 phase calls instead of 1.
TEST(JobInit, LaptopStatusFailureTurnsLaptopSupportOff) {
  const struct {
    const char* knobs;
    bool enabled;
  } cases[] = {{"", true}, {"laptop2.init = refuse\n", false}};
  for (const auto& c : cases) {
    JobRoot root;
    // The workstation property is true in both cases, so the difference can only come from the
    // knob.
    root.write("config/client_hostA.ini", "[Client]\nId = 12\nPersonalWorkstation = true\n");
    root.setKnobs(c.knobs);
    MerrowBase job;
    prepare(job, 514, {});
    initArgs_t args = modeArgs();
    initRet_t ret;
    ASSERT_EQ(0, job.Initialize(&args, &ret));
    EXPECT_EQ(c.enabled, isLaptopEnabled);
    EXPECT_EQ(c.enabled ? 1u : 0u, calls(514, "laptop2.startJobPhaseV2").size());
  }
}

// The snapshot job 520 has a catalog entry named "snapsrc" in every row, but only type 62 takes
// the name over. The second row shows another rule: a log collect file changes the data type from
// the 1 in the arguments to 4.
TEST(JobInit, SnapToTapeWorkerNamesItsArchiveFileAfterTheSnapshotJob) {
  const struct {
    const char* name;
    const char* appType;
    int32_t archiveType;  // of the worker's current collect file
    const char* expectedName;
    uint64_t expectedDataType;
  } cases[] = {
      {"data collect file", "29", 0, "Not Named", 1},
      {"log collect file", "29", 1, "Not Named", 4},
      {"type 62 takes the snapshot job's archive file name", "62", 0, "snapsrc", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRoot root(("[Application]\nAppType = " + std::string(c.appType) + "\n[Subclient]\nName = sc\n").c_str());
    qx::ArchiveCatalogEntry snapshot;
    snapshot.jobId = 520;
    snapshot.hivemarkId = 2;
    snapshot.dataType = 1;
    snapshot.state = "closed";
    snapshot.name = "snapsrc";
    // The entry must be in the catalog before Initialize, which looks the name up there.
    ASSERT_EQ(0, qx::addArchiveCatalogEntry(snapshot));
    ParentChannel channel;
    MerrowBase job;
    // "-snapJID" links this job, 521, to the snapshot job whose entry was just added.
    prepare(job, 521, {"-child", "4242", "-snaptape", "-snapJID", "520"});
    job.childInfo.fdWrite = channel.workerEnd;
    job.childInfo.archiveType = c.archiveType;
    initArgs_t args = modeArgs();
    initRet_t ret;
    ASSERT_EQ(0, job.Initialize(&args, &ret));
    auto files = qxtest::jobArchiveFiles(521);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(c.expectedName, files[0].name);
    EXPECT_EQ(c.expectedDataType, files[0].dataType);
    EXPECT_EQ(files[0].createTime, ret.createTime);
  }
}

// The type in the arguments can be replaced on its way to the pipeline. With 29 passed and 62
// configured, "-idx2" and "-snaptape" together give 62, but either condition missing leaves 29.
// "-idx2" with "-silo" gives 33, even where the 62 rule applies too.
TEST(JobInit, PipelineApplicationTypeAndArchiveFlags) {
  const struct {
    const char* name;
    const char* appType;  // of the application configuration
    std::vector<std::string> extra;
    uint32_t platformKind;
    // These two go into the arguments; the next two are the expected results.
    uint64_t dataType, applicationType;
    uint64_t pipelineAppType, archiveFlags;
  } cases[] = {
      {"plain worker", "29", {"-child", "4242"}, 4, 1, 29, 29, 0},
      {"index V2 backup copy keeps the original type", "62", {"-child", "4242", "-idx2", "-snaptape"}, 4, 1, 29, 62, 0},
      {"backup copy without index V2", "62", {"-child", "4242", "-snaptape"}, 4, 1, 29, 29, 0},
      {"index V2 backup copy of another type", "29", {"-child", "4242", "-idx2", "-snaptape"}, 4, 1, 29, 29, 0},
      {"index V2 SILO job", "29", {"-child", "4242", "-idx2", "-silo"}, 4, 1, 29, 33, 0},
      {"the SILO rule comes last", "62", {"-child", "4242", "-idx2", "-snaptape", "-silo"}, 4, 1, 29, 33, 0},
      {"type 128 worker", "128", {"-child", "4242"}, 4, 1, 128, 128, 32},
      {"type 128 single process", "128", {}, 4, 1, 128, 128, 64},
      {"media server, data type 2, type 59", "29", {"-child", "4242"}, 2, 2, 59, 59, 256},
      {"media server, data type 1, type 59", "29", {"-child", "4242"}, 2, 1, 59, 59, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRoot root(("[Application]\nAppType = " + std::string(c.appType) + "\n[Subclient]\nName = sc\n").c_str());
    // The fixture text ends inside its [Platform] section, so the appended key belongs to it. The
    // rows with platform kind 2 need it: on the plain fixture that kind fails as a missing media
    // server role.
    root.write("platform.ini", std::string(jobtest::kPlatformIni) + "PlatformType = 6\n");
    ParentChannel channel;
    MerrowBase job;
    prepare(job, 515, c.extra);
    job.childInfo.fdWrite = channel.workerEnd;
    initArgs_t args = modeArgs(c.applicationType);
    args.platformKind = c.platformKind;
    args.dataType = c.dataType;
    initRet_t ret;
    ASSERT_EQ(0, job.Initialize(&args, &ret));
    EXPECT_EQ(c.pipelineAppType, job.pipelineArgs.appType);
    // Initialize writes the flags into the caller's record. For type 128 they depend on the role,
    // 32 for a worker and 64 for a single process; for type 59 on a media server only data type 2
    // sets 256.
    EXPECT_EQ(c.archiveFlags, args.archiveFlags);
    EXPECT_EQ(c.dataType, job.pipelineArgs.dataType);
    EXPECT_EQ(c.platformKind, job.pipelineArgs.platformKind);
  }
}
