// qxscan plays the scan phase, and a scan starts a new job: the jobs after
// one that had failed items count only their own, while a job run again
// without a new scan keeps what it had.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "qx/platform.h"

namespace {

// Scans `source` through the qxscan program, as a person does, and answers
// what it told (one collect file). Fails the current test when it cannot.
qx::ScanSummary scanWithQxscan(const std::string& source) {
  const qxtest::ProgramRun scan = qxtest::runProgram(qxtest::binDir() + "/qxscan", {"-a", "2:33", source}, 60);
  EXPECT_TRUE(scan.exited && scan.status == 0) << scan.output;
  qx::ScanSummary summary;
  summary.collectFiles = 1;
  const size_t count = scan.output.find(" count=");
  EXPECT_NE(std::string::npos, count) << scan.output;
  if (count != std::string::npos) summary.entries = strtoull(scan.output.c_str() + count + 7, nullptr, 10);
  return summary;
}

std::string lastStatus(uint64_t jobId) {
  const std::vector<qx::JournalLine> completes = e2e::calls(jobId, "complete");
  return completes.empty() ? std::string("(no completion)") : completes.back().arg("status");
}

}  // namespace

// A job with an item it could not read completes with errors and names the
// item in the subclient's failures file. Run again without a new scan it
// still does; after a new scan with qxscan, the next job of the same tree,
// now read whole, succeeds (status 1, the host program's exit 0), and
// qxdump --job says so with no cause.
TEST(QxScanJob, NewScanStartsAJobWithoutTheLastJobsFailures) {
  qxtest::TempDir work;
  const std::string source = e2e::realPath(work.path()) + "/tree";
  ASSERT_EQ(0, qx::makeDirs(source));
  qxtest::writeText(source + "/plain", "plain\n");
  qxtest::writeText(source + "/unreadable", "kept from the job\n");
  qxtest::BackupRoot root(1);
  const std::string failures = e2e::subclient().failures;

  const qx::ScanSummary scanned = scanWithQxscan(source);
  root.setKnobs("open_utf.denied = " + source + "/unreadable\n");
  qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(2101, 1, scanned));
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;
  ASSERT_EQ("3", lastStatus(2101)) << "completed with errors";
  ASSERT_EQ(std::vector<std::string>{source + "/unreadable:13"}, qxtest::lines(qxtest::readText(failures)));

  // The same job again, without a new scan: its failures are its own.
  root.setKnobs("");
  run = qxtest::runHost(e2e::parentArgs(2101, 1, scanned));
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ("3", lastStatus(2101)) << run.output;

  // A new scan, a new job.
  const qx::ScanSummary again = scanWithQxscan(source);
  EXPECT_NE(0, access(failures.c_str(), F_OK)) << "the last job's failures are gone";
  run = qxtest::runHost(e2e::parentArgs(2102, 1, again));
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_EQ("1,1,0", e2e::completion(2102));
  const qxtest::ProgramRun report =
      qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--job", "2102"}, 60);
  EXPECT_TRUE(report.exited && report.status == 0) << report.output;
  EXPECT_EQ(0u, report.output.find("job 2102 succeeded\n")) << report.output;
  EXPECT_EQ(std::string::npos, report.output.find("cause")) << report.output;
}
