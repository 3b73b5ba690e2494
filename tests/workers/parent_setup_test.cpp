// The parent's set-up run in a child process: what the job manager is told
// and how a set-up that cannot go on ends the job.

#include <gtest/gtest.h>

#include "worker_fixture.h"

using namespace wtest;

namespace {

const char kCollectDirectory[] = "JobResults/QX_JobResults/2/33";

// Runs the parent mode of a job in a child process; its exit status.
int runParent(long long jobId, std::vector<std::string> more) {
  MerrowBase job;
  std::vector<std::string> args = jobArgs(jobId, {"-parent", "1"});
  args.insert(args.end(), more.begin(), more.end());
  if (parse(job, args) != 0) return -1;
  qxtest::ChildResult result = qxtest::runInChild([&job] { return job.parent(); });
  return result.exited ? result.status : -1;
}

std::string completion(const qx::JournalLine& line) { return line.arg("status") + "," + line.arg("flag"); }

TEST(ParentSetup, RefusedPhaseParametersOfARestartFromTheBeginningFailTheJob) {
  const struct {
    const char* name;
    const char* knobs;
  } cases[] = {
      {"parameters refused", "job.concatPhaseParams = refuse\n"},
      // The parent's third update: after the create-index step's and the
      // item count's.
      {"status update refused", "job.updateInfo.nth = 3\n"},
  };
  long long jobId = 1800;
  for (const auto& c : cases) {
    WorkerRoot root;
    root.write(std::string(kCollectDirectory) + "/DCTmp.qxf", "/data\n");
    root.setKnobs(c.knobs);
    ++jobId;
    EXPECT_EQ(1, runParent(jobId, {"-fb", "-numcol", "2", "-maxcolnum", "2"})) << c.name;
    const auto phase = calls(jobId, "concatPhaseParams");
    ASSERT_EQ(1u, phase.size()) << c.name;
    EXPECT_EQ(" -c 0 -maxcolnum 2 -numcol 2 -IgnoreEarlyStubBackup ", phase[0].arg("text")) << c.name;
    // The phase failure, then the job's end: both failed, neither asks for
    // a restart from the scan phase.
    const auto completes = calls(jobId, "complete");
    ASSERT_EQ(2u, completes.size()) << c.name;
    EXPECT_EQ("2,0", completion(completes[0])) << c.name;
    EXPECT_EQ("2,0", completion(completes[1])) << c.name;
    EXPECT_TRUE(calls(jobId, "allocateAdditionalStreams").empty()) << c.name;
  }
}

TEST(ParentSetup, ItemsAnnouncedAreTheCollectLinesLessTheFoldersAndNeverWrap) {
  const struct {
    const char* lines;
    const char* folders;
    const char* announced;
  } cases[] = {{"30", "10", "20"}, {"3", "10", "0"}, {"3", "-4", "3"}};
  long long jobId = 1810;
  for (const auto& c : cases) {
    WorkerRoot root;
    root.write(std::string(kCollectDirectory) + "/DCTmp.qxf", "/data\n");
    ++jobId;
    // More collect files than a job may have: the set-up ends once the
    // items are announced.
    EXPECT_EQ(1, runParent(jobId, {"-c", c.lines, "-numfolder", c.folders, "-numcol", "1", "-maxcolnum", "2000000"}));
    const auto updates = calls(jobId, "updateInfo");
    ASSERT_FALSE(updates.empty()) << c.lines << " " << c.folders;
    EXPECT_EQ(c.announced, updates[0].arg("filesToXfer")) << c.lines << " " << c.folders;
    const auto completes = calls(jobId, "complete");
    ASSERT_EQ(1u, completes.size());
    EXPECT_EQ("2,0", completion(completes[0]));
  }
}

// Volume snapshots need the block filter driver: a host without it says so
// for every job, snapshots on or not, and takes none.
TEST(ParentSetup, HostWithoutTheBlockFilterDriverSaysSoAndTakesNoSnapshot) {
  const char* const noDriver = "KXBF driver is not installed on this host. QX SNAP will be skipped.";
  const struct {
    const char* name;
    bool snapshots;  // the subclient's volume snapshots
    bool driver;     // agent type 105 installed
    bool noDriverLine, notEnabledLine, libraryTried;
  } cases[] = {
      {"snapshots off, no driver", false, false, true, true, false},
      {"snapshots off, driver", false, true, false, true, false},
      {"snapshots on, no driver", true, false, true, false, false},
      {"snapshots on, driver", true, true, false, false, true},
  };
  long long jobId = 1820;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig app;
    if (c.snapshots) app.subclient = "VolumeSnapshot = true\n";
    WorkerRoot root(app);
    if (c.driver) root.write("platform.ini", std::string(kPlatformIni) + "AgentTypes = 29, 105\n");
    root.write(std::string(kCollectDirectory) + "/DCTmp.qxf", "/data\n");
    ++jobId;
    // A catalog pass of a snapshot job that never ran ends once the
    // snapshots are prepared.
    EXPECT_EQ(1, runParent(jobId, {"-snap", "-numcol", "1", "-maxcolnum", "1"}));
    EXPECT_EQ(c.noDriverLine, logged(noDriver));
    EXPECT_EQ(c.notEnabledLine, logged("Veilshot is not enabled."));
    EXPECT_EQ(c.libraryTried, logged("QXVolSnap library is not loaded."));
  }
}

}  // namespace
