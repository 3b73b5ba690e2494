// DoBackup of a single process with a scripted item object: how each step's
// answer steers the per-item loop, the run's preparation (collect file,
// restart position, subclient decisions, registry switches), progress, and
// the host's item callback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "IBackupItemCallbackInterface.h"
#include "MerrowFilePrivate.h"
#include "private_tmp.h"
#include "qx/dbindex.h"
#include "qx/jobmgr.h"
#include "worker_fixture.h"

using namespace wtest;

namespace {

// An initialised single-process job of application type 13 (no item
// metadata) whose collect file holds `collect` (not written when null).
struct LoopJob {
  ScriptedJob job;
  // Takes its steps in a fixed order: the collect path is read from subclientInfo, so the file is
  // written only after initialise. An empty string still creates an empty file; only a null
  // pointer leaves the job without one.
  LoopJob(long long jobId, const char* collect, std::vector<std::string> more = {}) {
    parse(job, jobArgs(jobId, more));
    initialise(job);
    job.setBackupObject(&job.scripted);
    if (collect != nullptr) writeFile(job.subclientInfo.collect, collect);
  }
};

// Answers the host's questions with fixed values and notes which items were offered an offset. The
// two flags are independent: m_skip is the answer to skipOffset, m_accept the answer to
// updateArchFileOffset.
class RecordingCallback : public IBackupItemCallbackInterface {
 public:
  explicit RecordingCallback(bool accept, bool skip = false) : m_accept(accept), m_skip(skip) {}
  bool skipOffset() override { return m_skip; }
  void setStorageServerName(const std::string&) override {}
  void setArchiveFileId(const ArchiveFileId_t&) override {}
  bool updateArchFileOffset(const std::string& item, uint64_t) override {
    // Recorded before the answer is given, so an item whose offset is refused is still in the
    // list.
    items.push_back(item);
    return m_accept;
  }
  std::vector<std::string> items;

 private:
  bool m_accept;
  bool m_skip;
};

// Returns the percentages in the order they were recorded for this job. Repeats are kept, so a
// comparison with the whole vector also catches a percentage sent twice.
std::vector<int> progressSent(long long jobId) {
  std::vector<int> percents;
  for (const auto& line : calls(jobId, "setProgress")) percents.push_back(std::stoi(line.arg("percent")));
  return percents;
}

}  // namespace

// Each collect line carries its own script after the path, and a step without a knob succeeds. In
// the expected text "+" marks an item ended as good and "-" one ended as failed; an item that was
// skipped or that stopped the phase earlier has no entry. With "/a data=1" the loop still writes
// the end record and goes on to /b, while "/a data=2" stops at once and leaves the text empty.
TEST(BackupLoop, EachStepsAnswerSteersTheLoop) {
  const struct {
    const char* name;
    const char* collect;
    int result;
    const char* ends;
    // Stays 1 when the phase succeeds, even with skipped or failed items, and is 0 when a step
    // fails the phase.
    int64_t backupState;
  } cases[] = {
      {"empty collect file", "", 0, "", 1},
      {"every item sent", "/a\n/b\n", 0, "/a+ /b+", 1},
      {"item whose data failed ends as a failed item", "/a data=1\n/b\n", 0, "/a- /b+", 1},
      {"header population skips an item", "/a populate=-1\n/b\n", 0, "/b+", 1},
      {"header send skips an item", "/a send=1\n/b\n", 0, "/b+", 1},
      {"header population fails the phase", "/a\n/b populate=2\n/c\n", 1, "/a+", 0},
      {"header send fails the phase", "/a send=2\n/b\n", 1, "", 0},
      {"item open fails the phase", "/a\n/b open=2\n/c\n", 1, "/a+", 0},
      {"data fails the phase", "/a data=2\n/b\n", 1, "", 0},
      {"end record of a good item fails the phase", "/a end=1\n/b\n", 1, "/a+", 0},
      {"end record of a failed item fails the phase", "/a data=1 end=1\n/b\n", 1, "/a-", 0},
  };
  // Incremented before use, so the first case runs as job 1101 and no two cases share an id.
  long long jobId = 1100;
  for (const auto& c : cases) {
    WorkerRoot root(13);
    LoopJob loop(++jobId, c.collect);
    EXPECT_EQ(c.result, loop.job.DoBackup(nullptr, false)) << c.name;
    EXPECT_EQ(c.ends, loop.job.scripted.endsText()) << c.name;
    EXPECT_EQ(c.backupState, loop.job.backupState) << c.name;
  }
}

// The expected values fit 25 + 75 * items done / count, rounded down, and sent only when the
// number changes. With a count of 400, items 1 to 5 stay at 25 and item 6 gives 26.1, so 26 is
// sent once. With a count of 2, the first item gives 62.5 and the second 100; items 3 to 5 add
// nothing.
TEST(BackupLoop, ProgressRisesFrom25AndNeverPasses100) {
  const struct {
    const char* count;  // "-c": lines of the collect file as the scan counted them
    int items;
    std::vector<int> sent;
  } cases[] = {
      {"400", 8, {25, 26}},
      // More items than counted lines: the percentage stops at 100.
      {"2", 5, {25, 62, 100}},
  };
  long long jobId = 1120;
  for (const auto& c : cases) {
    WorkerRoot root(13);
    std::string collect;
    for (int i = 0; i < c.items; ++i) collect += "/f" + std::to_string(i) + "\n";
    LoopJob loop(++jobId, collect.c_str(), {"-c", c.count});
    loop.job.returnData = new EvJobReturnData(static_cast<uint64_t>(jobId));
    ASSERT_EQ(0, loop.job.DoBackup(nullptr, false));
    EXPECT_EQ(c.sent, progressSent(jobId)) << "-c " << c.count;
    // Running past the counted lines limits only the percentage: the surplus items are still
    // backed up.
    EXPECT_EQ(static_cast<size_t>(c.items), loop.job.scripted.ends.size());
  }
}

// The null collect argument leaves the file out. The causes are fetched before the second call, so
// the single expected one belongs to the ordinary run.
TEST(BackupLoop, CollectFileThatCannotBeOpenedFailsTheRunButNotTheJobResultsPass) {
  WorkerRoot root(13);
  LoopJob loop(1130, nullptr);
  EXPECT_EQ(1, loop.job.DoBackup(nullptr, false));
  const auto causes = calls(1130, "setPendingCauseAndEvent");
  ASSERT_EQ(1u, causes.size());
  EXPECT_EQ("0x600000B", causes[0].arg("code"));
  EXPECT_EQ(0, loop.job.backupState);

  // The first run left the state at 0. Setting it to 1 by hand lets the last check show that the
  // job results pass, whose list is not written here either, does not clear it.
  loop.job.backupState = 1;
  EXPECT_EQ(0, loop.job.DoBackup((std::string(loop.job.collectFileDir) + "/SCFiles.qxf").c_str(), true));
  EXPECT_EQ(1, loop.job.backupState);
}

TEST(BackupLoop, RestartResumesAtItsOffsetAndAnOffsetPastTheEndStartsAgain) {
  const struct {
    const char* offset;
    int result;
    const char* ends;
  } cases[] = {
      {"3", 0, "/b+ /c+"},     // the start of the second line
      {"4", 0, "/b+ /c+"},     // inside it: the whole line again
      {"9999", 0, "/a+ /b+ /c+"},  // past the end (damage): the whole file again, nothing skipped
  };
  long long jobId = 1140;
  for (const auto& c : cases) {
    WorkerRoot root(13);
    // Each line takes three bytes, so offset 3 is the "/" of "/b", offset 4 the "b" after it, and
    // the file ends at 9.
    LoopJob loop(++jobId, "/a\n/b\n/c\n", {"-o", c.offset});
    EXPECT_EQ(c.result, loop.job.DoBackup(nullptr, false)) << c.offset;
    EXPECT_EQ(c.ends, loop.job.scripted.endsText()) << c.offset;
  }
}

// Both "yes" and "Y" turn the test off. "1" does not count as yes, and an absent value behaves
// like "No".
TEST(BackupLoop, SkipLockRegistryValueTurnsTheLockTestOff) {
  const struct {
    const char* registry;
    bool skip;
  } cases[] = {{nullptr, false}, {"yes", true}, {"Y", true}, {"No", false}, {"1", false}};
  long long jobId = 1150;
  for (const auto& c : cases) {
    WorkerRoot root(13);
    if (c.registry != nullptr) root.write("registry.ini", std::string("[FileSystemAgent]\nsSKIPLOCKF = ") + c.registry + "\n");
    LoopJob loop(++jobId, "/a\n");
    ASSERT_EQ(0, loop.job.DoBackup(nullptr, false));
    EXPECT_EQ(c.skip, loop.job.scripted.lastSkipLockTest) << (c.registry ? c.registry : "(absent)");
  }
}

TEST(BackupLoop, SingleInstanceSiloBackupSetMakesTheJobASiloJob) {
  AppConfig app;
  app.appType = 29;
  app.backupSet = "SingleInstanceSilo = true\n";
  WorkerRoot root(app);
  ScriptedJob job;
  parse(job, jobArgs(1160));
  ASSERT_TRUE(initialise(job));
  job.setBackupObject(&job.scripted);
  // The only item goes into this file and not into the collect file that initialise chose, so "/a"
  // can be opened only if DoBackup has switched subclientInfo.collect to the silo's list.
  const std::string siloCollect = std::string(job.collectFileDir) + "/NumColTot.tmp";
  writeFile(siloCollect, "/a\n");
  // The item metadata of this file-system job is not part of this build:
  // the run fails after the first item's header, which is enough here.
  job.DoBackup(nullptr, false);
  EXPECT_EQ(1, job.bkArgs.siloJob);
  EXPECT_EQ(siloCollect, job.subclientInfo.collect);
  EXPECT_EQ(std::vector<std::string>{"/a"}, job.scripted.opened);
  EXPECT_FALSE(job.errorsTolerated());
}

// The collect file does hold an item, so the empty list of opened items shows that the pass
// returned 0 without turning to it.
TEST(BackupLoop, CatalogJobHasNoJobResultsPass) {
  WorkerRoot root(13);
  LoopJob loop(1170, "/a\n", {"-snap"});
  EXPECT_EQ(0, loop.job.DoBackup((std::string(loop.job.collectFileDir) + "/SCFiles.qxf").c_str(), true));
  EXPECT_TRUE(loop.job.scripted.opened.empty());
}

// Only items that end well are offered to the callback: /b, whose data fails, is left out and the
// run still returns 0. A refusal at /a ends the run with 2 before /b is reached, yet backupState
// remains 1.
TEST(BackupLoop, ItemCallbackGetsEachItemsArchiveOffset) {
  for (bool accept : {true, false}) {
    WorkerRoot root(13);
    LoopJob loop(accept ? 1180 : 1181, "/a\n/b data=1\n/c\n");
    RecordingCallback callback(accept);
    loop.job.unixCompanion->itemCallback = &callback;
    EXPECT_EQ(accept ? 0 : 2, loop.job.DoBackup(nullptr, false));
    EXPECT_EQ(accept ? std::vector<std::string>({"/a", "/c"}) : std::vector<std::string>({"/a"}), callback.items);
    EXPECT_EQ(1, loop.job.backupState);
    // The callback is declared after the job and so is destroyed first; clearing the pointer keeps
    // the job from holding a dead object while it is torn down.
    loop.job.unixCompanion->itemCallback = nullptr;
  }
}

// The host asks to skip offsets in every case, so an item reaches the callback only when the
// metadata object has recorded it. In the last case the second update fails: /b gets no offset,
// but the run still returns 0.
TEST(BackupLoop, LogBackupMetadataDecidesWhetherALogItemKeepsItsArchiveOffset) {
  const struct {
    const char* name;
    bool metadata;
    const char* knobs;
    std::vector<std::string> offsets;
    size_t recorded;
  } cases[] = {
      {"no metadata: the host's skip stands", false, "", {}, 0},
      {"metadata records each item", true, "", {"/a", "/b"}, 2},
      {"metadata that cannot record the second", true, "DBLogBackupMetadata.updateLogItem.nth = 2\n", {"/a"}, 1},
  };
  long long jobId = 1185;
  for (const auto& c : cases) {
    WorkerRoot root(13);
    root.setKnobs(c.knobs);
    LoopJob loop(++jobId, "/a\n/b\n");
    if (c.metadata) {
      // Has to follow the construction of the job, because the metadata object is stored inside
      // its scripted item object.
      ASSERT_EQ(0, DBLogBackupMetadata::CreateMetadataObject("%DBLOGBKPMETADATAFILE%sweep-1",
                                                             loop.job.scripted.mPrivate->mDBLogBackupMetadata));
    }
    RecordingCallback callback(true, true);
    loop.job.unixCompanion->itemCallback = &callback;
    EXPECT_EQ(0, loop.job.DoBackup(nullptr, false)) << c.name;
    EXPECT_EQ(c.offsets, callback.items) << c.name;
    const auto recorded = calls(jobId, "dbLogBackupItem");
    ASSERT_EQ(c.recorded, recorded.size()) << c.name;
    // The first case records nothing, so there is no element 0 to look at.
    if (c.recorded != 0) {
      EXPECT_EQ("sweep-1", recorded[0].arg("metadata"));
    }
    loop.job.unixCompanion->itemCallback = nullptr;
  }
}

// The same hook file is present for both runs. It has a fixed name in /tmp, hence the need for a
// private one.
TEST(BackupLoop, FailBackupHookFailsWorkersOnly) {
  QX_REQUIRE_PRIVATE_TMP();
  WorkerRoot root(13);
  writeFile("/tmp/fail_backup", "");
  LoopJob single(1190, "/a\n");
  EXPECT_EQ(0, single.job.DoBackup(nullptr, false));

  WorkerChannel channel;
  ScriptedJob worker;
  parse(worker, {"-child", std::to_string(getpid()), "-a", "2:33", "-j", "1191", "-t", "1", "-doZU"});
  // This worker is never passed to initialise, so its pid and the pipe end it reports on are
  // filled in by hand.
  worker.childInfo.pid = getpid();
  worker.childInfo.fdWrite = channel.workerWrite();
  worker.setBackupObject(&worker.scripted);
  EXPECT_EQ(1, worker.DoBackup("/nonexistent/collect", false));
  // Removed before the checks, since a failing ASSERT leaves the test at once and would leave the
  // hook in place for later tests.
  unlink("/tmp/fail_backup");
  EXPECT_TRUE(worker.scripted.opened.empty());
  EXPECT_EQ(0, worker.backupState);
  const auto messages = splitMessages(channel.received(), false);
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(MSG_STREAM_FAILED, messages[0].type);
}

// Uses a plain MerrowBase and never calls setBackupObject. The run must end with 1, a log line and
// a pending cause; at(0) throws if no cause was recorded, which fails the test instead of reading
// past the end.
TEST(BackupLoop, RunWithoutAnItemObjectFailsWithoutTouchingOne) {
  WorkerRoot root(13);
  MerrowBase job;
  parse(job, jobArgs(1195));
  ASSERT_TRUE(initialise(job));
  EXPECT_EQ(1, job.DoBackup(nullptr, false));
  EXPECT_TRUE(logged("Backup object is NULL; must call MerrowBase::setBackupObject()."));
  EXPECT_EQ("0x6000028", calls(1195, "setPendingCauseAndEvent").at(0).arg("code"));
}

TEST(BackupLoop, VTLBackupIsRefusedWithItsReasonBeforeAnyItem) {
  const struct {
    bool disasterRecovery;
    const char* log;
  } cases[] = {
      {false, "DoVTLBackup report failure: VTL Backup works with Proxy Client only.: system code 1630"},
      {true, "doVTLDRBackup reported failure: VTL Backup works with Proxy Client only.: system code 1630"},
  };
  long long jobId = 1250;
  for (const auto& c : cases) {
    WorkerRoot root(13);
    LoopJob loop(++jobId, "/a\n");
    (c.disasterRecovery ? loop.job.unixCompanion->vtlDRBackup : loop.job.unixCompanion->ibmiVTLBackup) = true;
    EXPECT_EQ(1, loop.job.DoBackup(nullptr, false)) << c.log;
    EXPECT_EQ(0, loop.job.backupState) << c.log;
    // Both kinds leave the same reason on the item object; only the log line puts the name of the
    // refusing step in front of it.
    EXPECT_STREQ("VTL Backup works with Proxy Client only.: system code 1630", loop.job.scripted.getFailureReason())
        << c.log;
    EXPECT_TRUE(logged(c.log));
    EXPECT_EQ("", loop.job.scripted.endsText()) << c.log;
  }
}
