// A PostgreSQL dump job end to end: the scan phase's files, the parent's
// set-up and create-index step, two workers (`merrow -child`) dumping the
// databases, and the parent's job end: failed databases, the outcome, the
// table-level index, the create-index finalize and the databases' sizes.
// The parent's steps run in child processes of the test, since the job end
// ends its process; the workers run through the host program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "MerrowBase.h"
#include "PostGresMerrowBase.h"
#include "archive_reader.h"
#include "dump_fixture.h"
#include "index_reader.h"
#include "kit.h"
#include "pg_job_fixture.h"
#include "pgscan.h"
#include "pgserver.h"
#include "qx/jobmgr.h"
#include "qx/postgres.h"

namespace {

using pgbackuptest::allowConnections;
using pgbackuptest::causes;
using pgbackuptest::journalCalls;
using pgbackuptest::setAllowConnections;

const char* const kFailedText = "Failed To Backup Few Databases";
const char* const kWithMetadata = "CollectMetadata = true\n";

// Four databases: one refusing connections, one the server does not have,
// one named with a quote.
const char* const kPlain = "qxe_a";
const char* const kRefusing = "qxe_off";
const char* const kMissing = "qxe_gone";
const char* const kQuoted = "qxe'q";

void prepareDatabases() {
  static bool made = false;
  if (!made) {
    for (const char* name : {kPlain, kRefusing, kQuoted}) {
      const std::string quoted = PGCommon::QuoteIdentifier(name);
      qxtest::pgExec("DROP DATABASE IF EXISTS " + quoted);
      qxtest::pgExec("CREATE DATABASE " + quoted);
      qxtest::pgExec("CREATE TABLE t(id int PRIMARY KEY, name text); INSERT INTO t SELECT g, 'row ' || g FROM "
                     "generate_series(1, 300) g",
                     nullptr, name);
    }
    qxtest::pgExec("DROP DATABASE IF EXISTS " + std::string(kMissing));
    made = true;
  }
  setAllowConnections(kRefusing, false);
}

// Runs one parent step in a child process: the parent's command line and
// set-up, then `step`. The child's exit status: what the step ends with
// (the job end's exit code), 90 when the set-up failed, 0 when the step
// returns.
int parentStep(uint64_t jobId, const std::function<void(PostGresMerrowBase&)>& step) {
  const qxtest::ChildResult result = qxtest::runInChild([&]() {
    PostGresMerrowBase job;
    pgbackuptest::parseParent(job, jobId);
    if (pgbackuptest::initializeParent(job) != 0) return 90;
    step(job);
    return 0;
  });
  EXPECT_TRUE(result.exited);
  return result.status;
}

int createIndexStep(uint64_t jobId) {
  return parentStep(jobId, [](PostGresMerrowBase& job) {
    if (job.doCreateIndex() != 0) _exit(91);
  });
}

int jobEndStep(uint64_t jobId, int exitCode = 0) {
  return parentStep(jobId, [exitCode](PostGresMerrowBase& job) { job.exitHere(exitCode); });
}

// "status" of the parent's completion; "" when none was journaled.
std::string completion(uint64_t jobId) {
  std::string status;
  for (const auto& c : journalCalls(jobId, "complete"))
    if (c.arg("statusFor") == "1") status = c.arg("status");
  return status;
}

std::vector<qxtest::DirChangeSend> sendsWithDelimiter(const std::string& delimiter) {
  std::vector<qxtest::DirChangeSend> sends, found;
  qxtest::readDirChangeSends(sends);
  for (const auto& s : sends)
    if (s.arg("delimiter") == delimiter) found.push_back(s);
  return found;
}

std::vector<std::string> indexedDatabases() {
  std::vector<qxtest::IndexRecord> records;
  qxtest::readIndexRecords(records);
  std::vector<std::string> found;
  for (const auto& r : records)
    if (r.type == qx::QX_IDX_BROWSE_PATHS)
      for (const auto& e : qxtest::browseEntries(r))
        if (e.path.size() > 4 && e.path.compare(e.path.size() - 4, 4, "dbnm") == 0) found.push_back(e.path);
  return found;
}

// Name -> size of the databases' size update of the job.
std::map<std::string, long long> reportedSizes(uint64_t jobId) {
  std::map<std::string, long long> sizes;
  for (const auto& update : journalCalls(jobId, "updateDbInfo")) {
    qxtest::KitMessage m;
    EXPECT_TRUE(qxtest::parseMessageXml(update.arg("message"), m));
    EXPECT_EQ(jobId, static_cast<uint64_t>(m.number(2)));
    EXPECT_EQ(qxtest::kPgInstanceId, m.sub(1) != nullptr ? m.sub(1)->number(0) : -1);
    if (const qxtest::KitField* list = m.field(3))
      for (const auto& info : list->messages) sizes[info.text(2)] = info.number(4);
  }
  return sizes;
}

long long sumOf(const std::map<std::string, long long>& sizes) {
  long long total = 0;
  for (const auto& s : sizes) total += s.second;
  return total;
}

// What a two-stream job over the four databases must have left, whichever
// way its parent ran.
void expectTwoStreamJob(uint64_t jobId, bool defaultSubclient) {
  EXPECT_EQ(defaultSubclient ? "1" : "3", completion(jobId)) << "success, or partial success";
  const std::vector<std::string> raised = causes(jobId);
  EXPECT_NE(raised.end(), std::find(raised.begin(), raised.end(), std::string("0x5E00000D ") + kFailedText));

  // The dumped databases, each restorable. Two workers write their archive
  // files side by side: the order of the items is by name.
  auto items = qxtest::readJobItems(jobId);
  std::sort(items.begin(), items.end(),
            [](const qx::ArchiveItem& a, const qx::ArchiveItem& b) { return a.name < b.name; });
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.name);
  EXPECT_EQ((std::vector<std::string>{"/qxe'q", "/qxe_a", "/qxe_off"}), names);
  for (size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ("", pgbackuptest::restoreInto(items[i].data, "qxe_restored" + std::to_string(i))) << items[i].name;
  EXPECT_EQ("f", allowConnections(kRefusing));

  // The estimate and the sizes reported at the end are those of the scan.
  uint64_t estimate = 0;
  for (const auto& update : journalCalls(jobId, "updateInfo"))
    if (update.has("uncompBytesToXfer")) estimate = std::stoull(update.arg("uncompBytesToXfer"));
  EXPECT_EQ(qxtest::pgScanSizeTotal(jobId), estimate);
  const auto sizes = reportedSizes(jobId);
  EXPECT_EQ(3u, sizes.size());
  EXPECT_EQ(static_cast<long long>(qxtest::pgScanSizeTotal(jobId)), sumOf(sizes));

  // The index: the databases that were dumped, and one finalize.
  EXPECT_EQ((std::vector<std::string>{"/TblView/qxe_a/#?#?#dbnm", "/TblView/qxe_off/#?#?#dbnm",
                                      "/TblView/qxe'q/#?#?#dbnm"}),
            indexedDatabases());
  const auto finalizes = sendsWithDelimiter("\\");
  ASSERT_EQ(1u, finalizes.size());
  EXPECT_EQ("1", finalizes[0].arg("blockLevel"));
  EXPECT_EQ(1u, sendsWithDelimiter("/").size()) << "one create-index request";
}

void writeScan(uint64_t jobId, const std::vector<std::string>& scanFailures = {}) {
  qxtest::PgScanSpec scan;
  scan.jobId = jobId;
  scan.streams = {{kPlain, kMissing}, {kRefusing, kQuoted}};
  scan.scanFailures = scanFailures;
  ASSERT_EQ("", qxtest::writePgScanFiles(scan));
}

TEST(PgDumpJob, TwoStreamsEndToEndWithTheParentStepsRunDirectly) {
  QX_REQUIRE_PGSERVER();
  prepareDatabases();
  for (const bool defaultSubclient : {false, true}) {
    SCOPED_TRACE(defaultSubclient ? "default subclient" : "non-default subclient");
    pgbackuptest::PgJobRoot root("", std::string(kWithMetadata) + (defaultSubclient ? "DefaultSubclient = true\n" : ""));
    const uint64_t jobId = defaultSubclient ? 2702 : 2701;
    ASSERT_NO_FATAL_FAILURE(writeScan(jobId));

    ASSERT_EQ(0, createIndexStep(jobId));
    for (int stream = 1; stream <= 2; ++stream) {
      const pgbackuptest::WorkerRun run = pgbackuptest::runWorker(jobId, {{stream, 0}, {0, 0}});
      ASSERT_EQ(0, run.program.status) << run.outputText();
    }
    EXPECT_EQ(0, jobEndStep(jobId));
    expectTwoStreamJob(jobId, defaultSubclient);

    // A rerun of the job sends no second create-index request.
    ASSERT_EQ(0, createIndexStep(jobId));
    EXPECT_EQ(1u, sendsWithDelimiter("/").size());
  }
}

// The number of workers that checked in for a job.
size_t workersCheckedIn(uint64_t jobId) {
  size_t count = 0;
  for (const auto& c : journalCalls(jobId, "checkIn"))
    if (c.arg("name").compare(0, 12, "merrowChild_") == 0) ++count;
  return count;
}

// The same job through the host program's parent mode: the subclient runs
// two dump streams, one worker per collect file.
TEST(PgDumpJob, TwoStreamsEndToEndThroughTheHostProgram) {
  QX_REQUIRE_PGSERVER();
  prepareDatabases();
  for (const bool defaultSubclient : {false, true}) {
    SCOPED_TRACE(defaultSubclient ? "default subclient" : "non-default subclient");
    pgbackuptest::PgJobRoot root("", std::string(kWithMetadata) + "DataBackupStreams = 2\n" +
                                         (defaultSubclient ? "DefaultSubclient = true\n" : ""));
    const uint64_t jobId = defaultSubclient ? 2704 : 2703;
    ASSERT_NO_FATAL_FAILURE(writeScan(jobId));
    qxtest::JobSpec spec;
    spec.jobId = jobId;
    spec.application = "2:9";
    spec.streams = 2;
    spec.jobToken = std::to_string(jobId) + ":0:0:0";
    spec.extra = {"-d", "ward_1", "-numcol", "2", "-maxcolnum", "2"};

    const qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec), 300);
    EXPECT_TRUE(run.exited) << run.output;
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_EQ(2u, workersCheckedIn(jobId));
    expectTwoStreamJob(jobId, defaultSubclient);

    const qxtest::ProgramRun rerun = qxtest::runHost(qxtest::parentCommandLine(spec), 300);
    EXPECT_TRUE(rerun.exited) << rerun.output;
    EXPECT_EQ(1u, sendsWithDelimiter("/").size()) << "a rerun sends no second create-index request";
  }
}

// Results files of the job's workers, written as the workers write them.
void writeWorkerResults(uint64_t jobId, const std::string& lines) {
  StoreResults results(static_cast<int>(qxtest::kPgHivemarkId), jobId);
  std::string path;
  ASSERT_EQ(0, results.openRaw(1, path));
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, file);
  fputs(lines.c_str(), file);
  fclose(file);
}

TEST(PgDumpJob, JobEndOutcomes) {
  QX_REQUIRE_PGSERVER();
  prepareDatabases();
  const struct {
    const char* name;
    const char* workerResults;  // failed databases the workers recorded
    std::vector<std::string> scanFailures;
    const char* knobs;
    int exitCode;      // handed to the job end
    int status;        // the parent's exit status
    const char* completion;
    bool failedCause;  // "Failed To Backup Few Databases" raised
    bool indexSent;
    bool sizesSent;
  } cases[] = {
      {"no database failed", "", {}, "", 0, 0, "1", false, true, true},
      {"a database the scan could not reach", "", {kQuoted}, "", 0, 0, "3", true, true, true},
      {"a database a worker could not dump", "qxe_gone\n", {}, "", 0, 0, "3", true, true, true},
      // The scan failures still count, and their file stays for a rerun.
      {"no results file for the scan failures", "", {kQuoted}, "results.openRaw = refuse\n", 0, 0, "3", true, true,
       true},
      {"the index refuses the entries", "", {}, "IdxUtil::addBrowseAblePath = refuse\n", 0, 255, "2", false, false,
       false},
      {"the finalize fails", "", {}, "SendDirChange.result = -2\n", 0, 255, "2", false, true, false},
      {"a failed job", "qxe_gone\n", {}, "", 1, 1, "2", true, false, false},
  };
  uint64_t jobId = 2710;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++jobId;
    // Without table-level metadata no object lists are needed.
    pgbackuptest::PgJobRoot root;
    root.config.root.setKnobs(std::string(pgbackuptest::kShortWaits) + c.knobs);
    ASSERT_NO_FATAL_FAILURE(writeScan(jobId, c.scanFailures));
    if (*c.workerResults) {
      ASSERT_NO_FATAL_FAILURE(writeWorkerResults(jobId, c.workerResults));
    }

    EXPECT_EQ(c.status, jobEndStep(jobId, c.exitCode));

    EXPECT_EQ(c.completion, completion(jobId));
    const std::vector<std::string> raised = causes(jobId);
    EXPECT_EQ(c.failedCause,
              std::find(raised.begin(), raised.end(), std::string("0x5E00000D ") + kFailedText) != raised.end());
    const std::vector<std::string> indexed = indexedDatabases();
    EXPECT_EQ(c.indexSent, !indexed.empty());
    if (c.indexSent) {
      std::vector<std::string> expected;
      for (const char* name : {kPlain, kMissing, kRefusing, kQuoted}) {
        const bool failed = (*c.workerResults && std::string(name) == kMissing) ||
                            std::find(c.scanFailures.begin(), c.scanFailures.end(), name) != c.scanFailures.end();
        if (!failed) expected.push_back("/TblView/" + std::string(name) + "/#?#?#dbnm");
      }
      EXPECT_EQ(expected, indexed);
    }
    EXPECT_EQ(c.sizesSent, !reportedSizes(jobId).empty());
    if (!c.scanFailures.empty()) {
      const bool kept = std::string(c.knobs).find("results.openRaw") != std::string::npos;
      EXPECT_EQ(kept ? "qxe'q\n" : "", qxtest::readText(qxtest::pgJobResultsDir() + "/PGScanFailures.qxf"));
    }
  }
}

}  // namespace
