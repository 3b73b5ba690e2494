// qxdump --job after a real job that failed says why, from what the job
// manager holds: the job's pending cause with its texts.

#include <unistd.h>

#include "e2e_fixture.h"
#include "qx/subclient.h"

namespace {

TEST(QxDumpJob, FailedJobShowsThePendingCauseWithItsTexts) {
  qxtest::BackupRoot root(1);
  // A single process whose collect file is not there.
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  unlink(files.collect);
  qxtest::JobSpec spec;
  spec.jobId = 1801;
  const qxtest::ProgramRun run = qxtest::runHost(qxtest::singleCommandLine(spec), 120);
  ASSERT_TRUE(run.exited) << run.output;
  ASSERT_NE(0, run.status) << run.output;

  const qxtest::ProgramRun report = qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--job", "1801"}, 120);
  EXPECT_TRUE(report.exited && report.status == 1) << report.output;
  EXPECT_NE(std::string::npos, report.output.find("job 1801 FAILED")) << report.output;
  EXPECT_NE(std::string::npos,
            report.output.find("  cause        0x600000B: " + std::string(files.collect) + ", 2, No such file or directory"))
      << report.output;
}

}  // namespace
