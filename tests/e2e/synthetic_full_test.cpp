// A synthetic full backup verified against the index: what the verification
// wants backed up again runs as one more collect file through one more
// worker (also when collect files are handed out by disk group), and a job
// manager that does not take the new phase parameters fails the job.

#include <unistd.h>

#include "e2e_fixture.h"
#include "qx/index.h"
#include "qx/platform.h"
#include "qx/strings.h"

namespace {

TEST(SyntheticFull, VerificationRunsOneMoreCollectFileOrFailsTheJobWhenItCannotBeAnnounced) {
  const struct {
    const char* name;
    const char* knobs;
    const char* registry;
    int status;
    const char* completion;
    size_t workers;
  } cases[] = {
      {"announced", "", "", 0, "1", 2},
      {"announced, disk groups", "", "[FileSystemAgent]\nsCLASSIC_ARBITRATION = n\n", 0, "1", 2},
      // The parent's second status update carries the new phase parameters.
      {"update refused", "job.updateInfo.nth = 2\n", "", 1, "2", 1},
  };
  uint64_t jobId = 1700;
  for (const auto& c : cases) {
    qxtest::TempDir work;
    const std::string source = work.file("tree");
    ASSERT_EQ(0, qx::makeDirs(source + "/dir"));
    ASSERT_EQ(0, qx::replaceFile(source + "/dir/again", "verified again\n"));
    ASSERT_EQ(0, qx::replaceFile(source + "/other", "once\n"));
    qxtest::BackupRoot root(1);
    root.setKnobs(c.knobs);
    if (*c.registry != 0) root.write("registry.ini", c.registry);
    const qx::ScanSummary scanned = e2e::scan(source, 1);
    ASSERT_EQ(0, qx::replaceFile(qx::syntheticFullItemsPath(33), encodeEscapeChars(source + "/dir/again") + "\n"));
    ++jobId;
    qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(jobId, 1, scanned, {"-vsynth"}), 120);
    ASSERT_TRUE(run.exited) << c.name << run.output;
    EXPECT_EQ(c.status, run.status) << c.name << run.output;

    EXPECT_EQ(1u, e2e::calls(jobId, "verifySyntheticFull").size()) << c.name;
    const auto completes = e2e::calls(jobId, "complete");
    ASSERT_FALSE(completes.empty()) << c.name;
    EXPECT_EQ(c.completion, completes.back().arg("status")) << c.name;
    EXPECT_EQ(c.status == 0 ? 1 : 0, std::count_if(completes.begin(), completes.end(),
                                                 [](const qx::JournalLine& l) { return l.arg("status") == "1"; }))
        << c.name;
    EXPECT_EQ(c.workers, e2e::workersCheckedIn(jobId)) << c.name;
    // The hook file lives from the verification to the end of its worker.
    EXPECT_NE(0, access(qx::rootPath("JobResults/QX_JobResults/2/33/verifySyntheticFull.done").c_str(), F_OK))
        << c.name;
    if (c.status == 0) {
      const auto phase = e2e::calls(jobId, "concatPhaseParams");
      ASSERT_EQ(1u, phase.size());
      EXPECT_EQ("  -c 0 -maxcolnum 2 -numcol 2", phase[0].arg("text"));
      const std::vector<std::string> names = e2e::itemNamesAfter(jobId, 0);
      EXPECT_EQ(2, std::count(names.begin(), names.end(), source + "/dir/again"));
      EXPECT_EQ(1, std::count(names.begin(), names.end(), source + "/other"));
    }
  }
}

}  // namespace
