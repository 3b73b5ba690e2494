// Marker files under /tmp through whole jobs: one of another user, or a
// link, changes nothing and is logged; the job's own do-not-send marker
// keeps the data back and the job is reported completed with errors.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ChildMsg.h"
#include "MerrowFile.h"
#include "e2e_fixture.h"
#include "marker_files.h"
#include "private_tmp.h"
#include "qx/log.h"
#include "qx/subclient.h"

namespace {

// A small tree: a directory with two files and an empty one beside it.
void makeTree(const std::string& source) {
  ASSERT_EQ(0, mkdir(source.c_str(), 0755));
  ASSERT_EQ(0, mkdir((source + "/dir").c_str(), 0755));
  qxtest::writeText(source + "/dir/one.txt", "first file\n");
  qxtest::writeText(source + "/dir/two.txt", std::string(70000, 'x'));
  qxtest::writeText(source + "/empty", "");
}

// Runs job `jobId` of the tree at `source` under the current root: a parent
// with two workers, or a single process.
qxtest::ProgramRun runJob(uint64_t jobId, const std::string& source, bool single) {
  if (single) {
    EXPECT_TRUE(qxtest::writeCollectFiles(source, {e2e::subclient().collect}));
    qxtest::JobSpec spec;
    spec.jobId = jobId;
    return qxtest::runHost(qxtest::singleCommandLine(spec), 120);
  }
  return qxtest::runHost(e2e::parentArgs(jobId, 2, e2e::scan(source, 2)), 120);
}

// A marker of another user, or a link to a file of the job's own user, at
// the name of a marker that would keep the data back, hold every new worker
// or fail every worker: the job backs the tree up as if nothing were there,
// and the marker is logged with its owner. The time limit only catches a
// job that is held for good.
TEST(MarkerJob, MarkersOfAnotherUserAndLinksChangeNothingAndAreLogged) {
  QX_REQUIRE_PRIVATE_TMP();
  const char* const markers[] = {MerrowFile::kDoNotSendMarker, "/tmp/hold_start_child", "/tmp/fail_backup"};
  const qxtest::Planted kinds[] = {qxtest::Planted::kOtherUser, qxtest::Planted::kLink};
  uint64_t jobId = 1700;
  for (const char* marker : markers) {
    for (const qxtest::Planted how : kinds) {
      const std::string name = std::string(marker) + ", " + describe(how);
      qxtest::TempDir work;
      const std::string source = work.file("tree");
      makeTree(source);
      qxtest::BackupRoot root(2);
      qxtest::plantMarker(marker, how, work.file("own-file"));
      const qxtest::ProgramRun run = runJob(++jobId, source, false);
      unlink(marker);
      ASSERT_TRUE(run.exited) << name << (run.timedOut ? " (held until the time limit)" : "") << run.output;
      EXPECT_EQ(0, run.status) << name << run.output;
      EXPECT_EQ(std::vector<std::string>{}, qx::compareTree(source, qxtest::readJobItems(jobId))) << name;
      const auto completes = e2e::calls(jobId, "complete");
      ASSERT_EQ(1u, completes.size()) << name;
      EXPECT_EQ("1", completes[0].arg("status")) << name;
      const uid_t owner = how == qxtest::Planted::kOtherUser ? qxtest::kOtherUser : geteuid();
      EXPECT_GE(qxtest::ignoredMarkerLines(marker, owner), 1u) << name;
    }
  }
}

// The job's own do-not-send marker keeps every item from the archive: the
// job is reported completed with errors, with a pending cause saying why,
// never as a plain success; whether its workers or the process itself ran
// dry.
TEST(MarkerJob, JobKeptFromSendingByItsOwnMarkerCompletesWithErrors) {
  QX_REQUIRE_PRIVATE_TMP();
  uint64_t jobId = 1720;
  for (const bool single : {false, true}) {
    const std::string name = single ? "single process" : "parent with workers";
    qxtest::TempDir work;
    const std::string source = work.file("tree");
    makeTree(source);
    qxtest::BackupRoot root(2);
    qxtest::plantMarker(MerrowFile::kDoNotSendMarker, qxtest::Planted::kOwnFile, "");
    const qxtest::ProgramRun run = runJob(++jobId, source, single);
    unlink(MerrowFile::kDoNotSendMarker);
    ASSERT_TRUE(run.exited) << name << run.output;
    EXPECT_EQ(0, run.status) << name << run.output;
    EXPECT_TRUE(e2e::backedUpItems(jobId).empty()) << name;

    const auto completes = e2e::calls(jobId, "complete");
    ASSERT_EQ(1u, completes.size()) << name;
    EXPECT_EQ("3", completes[0].arg("status")) << name;
    const auto causes = e2e::calls(jobId, "setPendingCause");
    ASSERT_EQ(1u, causes.size()) << name;
    EXPECT_EQ("0x6000056", causes[0].arg("code")) << name;
    EXPECT_EQ(kNoDataSentText, causes[0].arg("arg1")) << name;
    const std::string said = std::string("The marker file '") + MerrowFile::kDoNotSendMarker +
                             "' kept this job's data from the archive: the job completes with errors";
    std::vector<qx::LogRecord> log;
    ASSERT_TRUE(qx::readLog(log));
    size_t lines = 0;
    for (const qx::LogRecord& record : log)
      if (record.level == 0 && record.message == said) ++lines;
    EXPECT_EQ(1u, lines) << name;
  }
}

}  // namespace
