// The jobs a root holds, at a glance (qxdump --jobs), and letting one go
// (qxdrop): a job let go takes its archive files, catalog lines, results
// and folder with it and leaves every other job readable; a job in use or
// one a later job depends on is refused; an archive file removed by hand is
// named as its job's missing file; a damaged catalog line is named with its
// offset and passed over, by readers and by the next job.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "run_lock_holder.h"
#include "qx/archive.h"
#include "qx/job_run.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/scan.h"

namespace {

qxtest::ProgramRun tool(const std::string& program, const std::vector<std::string>& args) {
  return qxtest::runProgram(qxtest::binDir() + "/" + program, args, 120);
}

// A tree of `files` small files at `work`/`name`; its real path.
std::string makeTree(qxtest::TempDir& work, const std::string& name, int files) {
  const std::string source = e2e::realPath(work.path()) + "/" + name;
  EXPECT_EQ(0, qx::makeDirs(source + "/sub"));
  for (int i = 0; i < files; ++i) qxtest::writeText(source + "/sub/f" + std::to_string(i), "data " + name + "\n");
  return source;
}

// Runs job `jobId` of the tree at `source` (a full backup unless
// `backupType` says otherwise); fails the test when it does not end 0.
void runJob(uint64_t jobId, const std::string& source, int backupType = 1) {
  qx::ScanSummary scanned;
  ASSERT_EQ("", qx::scanTree(source, 2, 33, backupType, 1, scanned));
  qxtest::JobSpec spec;
  spec.jobId = jobId;
  spec.backupType = backupType;
  spec.collectCount = scanned.entries;
  spec.extra = {"-numcol", "1", "-maxcolnum", "1"};
  const qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec));
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line of `output` that begins (after blanks) with `first`.
std::string lineOf(const std::string& output, const std::string& first) {
  size_t at = 0;
  while (at < output.size()) {
    const size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t word = line.find_first_not_of(' ');
    if (word != std::string::npos && line.compare(word, first.size() + 1, first + " ") == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::string();
}

}  // namespace

// Two jobs of two trees are listed with their trees, outcome and items;
// one is let go: its archive files, catalog lines, results and folder are
// gone, the other reads clean (qxdump --job, qxdump, --verify), and the
// list shows it alone.
TEST(QxDumpJobs, TwoJobsListedAndOneLetGoWhileTheOtherIsKept) {
  qxtest::TempDir work;
  const std::string etc = makeTree(work, "etc", 3), home = makeTree(work, "home", 5);
  qxtest::BackupRoot root(1);
  runJob(2101, etc);
  runJob(2102, home);

  qxtest::ProgramRun list = tool("qxdump", {"--jobs"});
  EXPECT_TRUE(list.exited && list.status == 0) << list.output;
  const std::string first = lineOf(list.output, "2101"), second = lineOf(list.output, "2102");
  EXPECT_TRUE(has(first, " " + etc + " ") && has(first, " succeeded ") && has(first, " 5 ")) << list.output;
  EXPECT_TRUE(has(second, " " + home + " ") && has(second, " succeeded ") && has(second, " 7 ")) << list.output;
  EXPECT_TRUE(has(first, " UTC ")) << first;

  std::vector<uint32_t> dropped;
  for (const auto& e : qxtest::jobArchiveFiles(2101)) dropped.push_back(e.archiveId);
  ASSERT_FALSE(dropped.empty());
  const qxtest::ProgramRun drop = tool("qxdrop", {"--job", "2101"});
  EXPECT_TRUE(drop.exited && drop.status == 0) << drop.output;
  EXPECT_TRUE(has(drop.output, "job 2101 let go")) << drop.output;
  struct stat st;
  for (uint32_t id : dropped) EXPECT_NE(0, stat(qx::archiveFilePath(id).c_str(), &st)) << id;
  EXPECT_NE(0, stat(qx::jobDirectory(2101).c_str(), &st));
  EXPECT_TRUE(qxtest::jobArchiveFiles(2101).empty());

  const qxtest::ProgramRun kept = tool("qxdump", {"--job", "2102"});
  EXPECT_TRUE(kept.exited && kept.status == 0) << kept.output;
  const qxtest::ProgramRun whole = tool("qxdump", {});
  EXPECT_TRUE(whole.exited && whole.status == 0) << whole.output;
  const qxtest::ProgramRun verify = tool("qxdump", {"--verify", "2102", home});
  EXPECT_TRUE(verify.exited && verify.status == 0) << verify.output;
  list = tool("qxdump", {"--jobs"});
  EXPECT_TRUE(list.exited && list.status == 0) << list.output;
  EXPECT_EQ("", lineOf(list.output, "2101")) << list.output;
  EXPECT_NE("", lineOf(list.output, "2102")) << list.output;

  // A job no longer there, and bad command lines.
  const qxtest::ProgramRun again = tool("qxdrop", {"--job", "2101"});
  EXPECT_TRUE(again.exited && again.status == 1) << again.output;
  EXPECT_TRUE(has(again.output, "there is no job 2101")) << again.output;
  const std::vector<std::vector<std::string>> bad = {
      {}, {"--job"}, {"--job", "x"}, {"--job", "1", "2"}, {"--jobs"}, {"2101"}};
  for (const auto& args : bad) {
    const qxtest::ProgramRun refused = tool("qxdrop", args);
    EXPECT_TRUE(refused.exited && refused.status == 2) << refused.output;
    EXPECT_TRUE(has(refused.output, "usage: qxdrop")) << refused.output;
  }
  const qxtest::ProgramRun extra = tool("qxdump", {"--jobs", "1"});
  EXPECT_TRUE(extra.exited && extra.status == 2) << extra.output;
}

// qxdrop refuses a job whose run lock a process holds, and a full job a
// later incremental job of the same application depends on, naming it;
// nothing of either is removed. The latest incremental job may go, and
// then the full one.
TEST(QxDrop, RefusedForAJobInUseAndForOneALaterJobDependsOn) {
  qxtest::TempDir work;
  const std::string source = makeTree(work, "tree", 2);
  qxtest::BackupRoot root(1);
  runJob(2201, source);
  runJob(2202, source, 2);
  const size_t files = qxtest::jobArchiveFiles(2201).size();
  ASSERT_NE(0u, files);

  const qxtest::ProgramRun depended = tool("qxdrop", {"--job", "2201"});
  EXPECT_TRUE(depended.exited && depended.status == 1) << depended.output;
  EXPECT_TRUE(has(depended.output, "job 2202, a later incremental backup of application 2:33, depends on it"))
      << depended.output;
  EXPECT_EQ(files, qxtest::jobArchiveFiles(2201).size());

  {
    // A process that holds job 2202's run lock, as a run of it does.
    qxtest::RunLockHolder holder(2202);
    ASSERT_TRUE(holder.holds());
    const qxtest::ProgramRun inUse = tool("qxdrop", {"--job", "2202"});
    EXPECT_TRUE(inUse.exited && inUse.status == 1) << inUse.output;
    EXPECT_TRUE(has(inUse.output, "job 2202 is in use: process " + std::to_string(holder.pid()) + " holds its run lock"))
        << inUse.output;
    EXPECT_FALSE(qxtest::jobArchiveFiles(2202).empty());
  }

  for (const char* job : {"2202", "2201"}) {
    const qxtest::ProgramRun drop = tool("qxdrop", {"--job", job});
    EXPECT_TRUE(drop.exited && drop.status == 0) << drop.output;
  }
  const qxtest::ProgramRun whole = tool("qxdump", {});
  EXPECT_TRUE(whole.exited && whole.status == 0) << whole.output;
}

// An archive file removed by hand is named as its job's missing file by
// every form that reads it, with the command that lets the job go; the
// other job reads clean; once the job is let go, qxdump is clean.
TEST(QxDumpJobs, AnArchiveFileRemovedByHandIsNamedAsItsJobsMissingFile) {
  qxtest::TempDir work;
  const std::string source = makeTree(work, "tree", 2);
  qxtest::BackupRoot root(1);
  runJob(2301, source);
  runJob(2302, source);
  const uint32_t gone = qxtest::jobArchiveFiles(2301).front().archiveId;
  ASSERT_EQ(0, unlink(qx::archiveFilePath(gone).c_str()));
  const std::string named = "MISSING archive " + std::to_string(gone) + " of job 2301 (" + qx::archiveFilePath(gone) +
                            "): this file of job 2301 is not there";
  const std::vector<std::vector<std::string>> forms = {{}, {"--catalog"}, {"--job", "2301"}, {"--jobs"}};
  for (const auto& args : forms) {
    const qxtest::ProgramRun dump = tool("qxdump", args);
    SCOPED_TRACE(args.empty() ? "qxdump" : args[0]);
    EXPECT_TRUE(dump.exited && dump.status == 1) << dump.output;
    EXPECT_TRUE(has(dump.output, named)) << dump.output;
    EXPECT_TRUE(has(dump.output, "qxdrop --job 2301)")) << dump.output;
    EXPECT_FALSE(has(dump.output, "DAMAGE")) << dump.output;
  }
  const qxtest::ProgramRun other = tool("qxdump", {"--job", "2302"});
  EXPECT_TRUE(other.exited && other.status == 0) << other.output;
  const qxtest::ProgramRun drop = tool("qxdrop", {"--job", "2301"});
  EXPECT_TRUE(drop.exited && drop.status == 0) << drop.output;
  const qxtest::ProgramRun whole = tool("qxdump", {});
  EXPECT_TRUE(whole.exited && whole.status == 0) << whole.output;
}

// Garbage put at the end of the catalog: the readers of the whole store
// name the line with its offset and read the rest (status 1); it concerns
// no job, so a job's own report stays clean (status 0); the next job runs
// past it, its writer logging the damage.
TEST(QxDumpJobs, ADamagedCatalogLineIsNamedAndTheNextJobRunsPastIt) {
  qxtest::TempDir work;
  const std::string source = makeTree(work, "tree", 2);
  qxtest::BackupRoot root(1);
  runJob(2401, source);
  const std::string catalog = qx::archiveCatalogPath();
  const size_t at = qxtest::readText(catalog).size();
  qxtest::writeText(catalog, qxtest::readText(catalog) + "garbage\n");
  const std::string damage = "DAMAGE the catalog " + catalog + " has a damaged line at byte " + std::to_string(at);
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--catalog"}}) {
    const qxtest::ProgramRun dump = tool("qxdump", args);
    EXPECT_TRUE(dump.exited && dump.status == 1) << dump.output;
    EXPECT_TRUE(has(dump.output, damage)) << dump.output;
  }
  const qxtest::ProgramRun report = tool("qxdump", {"--job", "2401"});
  EXPECT_TRUE(report.exited && report.status == 0) << report.output;
  EXPECT_TRUE(has(report.output, "job 2401 succeeded")) << report.output;
  EXPECT_FALSE(has(report.output, "DAMAGE")) << report.output;

  runJob(2402, source);
  std::vector<qx::LogRecord> records;
  qx::flushLog();
  ASSERT_TRUE(qx::readLog(records));
  size_t logged = 0;
  for (const auto& r : records)
    if (r.level == -1 && has(r.message, "has a damaged line at byte " + std::to_string(at) + " (")) ++logged;
  EXPECT_LE(1u, logged);
  const qxtest::ProgramRun next = tool("qxdump", {"--job", "2402"});
  EXPECT_TRUE(next.exited && next.status == 0) << next.output;
  EXPECT_TRUE(has(next.output, "job 2402 succeeded")) << next.output;
  EXPECT_TRUE(has(next.output, "backed up    4 items")) << next.output;
}
