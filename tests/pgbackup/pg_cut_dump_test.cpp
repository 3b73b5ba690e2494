// A dump cut short by its server: a job whose server stops (fast mode) while
// pg_dump streams a database of several MB. The item holds what came and
// ends as failed, the job's cause names the database, and its stream and the
// job fail.
//
// The server is one of the test's own, a copy of the test server, so that
// stopping it leaves the shared one to the other tests. The timing is fixed
// by a stand-in pg_dump that runs the real one and holds its output after
// the first MB until the test lets it go: the server is stopped only once it
// is seen blocked sending pg_dump the rest of the table.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "backup_job.h"
#include "dump_fixture.h"
#include "kit.h"
#include "pg_job_fixture.h"
#include "pgscan.h"
#include "pgserver.h"
#include "qx/archive_items.h"
#include "qx/jobmgr.h"

namespace {

const char* const kDatabase = "qxcut";
const size_t kHeldBytes = 1048576;

// Client tools of the server, but pg_dump runs the real one with its output
// passed on through a pipe of its own: the first kHeldBytes go through,
// then "held" appears in the directory and nothing more passes until
// "release" does. The script ends with pg_dump's status.
void writeHoldingTools(const pgbackuptest::FakeTools& tools) {
  const std::string bin = qxtest::pgServer()->binDir;
  if (DIR* d = opendir(bin.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != "pg_dump") tools.linkReal(name);
    }
    closedir(d);
  }
  const std::string dir = tools.dir.path();
  tools.write("pg_dump", "mid=" + dir + "/mid.$$\n"
                         "mkfifo \"$mid\" || exit 90\n"
                         "{ head -c " + std::to_string(kHeldBytes) + "; touch " + dir + "/held;\n"
                         "  while [ ! -e " + dir + "/release ]; do sleep 0.1; done; cat; } < \"$mid\" &\n"
                         + bin + "/pg_dump \"$@\" > \"$mid\"\n"
                         "status=$?\n"
                         "wait\n"
                         "rm -f \"$mid\"\n"
                         "exit $status\n");
}

bool waitFor(const std::function<bool()>& condition, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (condition()) return true;
    usleep(100000);
  }
  return condition();
}

// The job's backup results lines, from every results file of the job.
std::vector<std::string> resultsLines(uint64_t jobId) {
  std::vector<std::string> found;
  const std::string dir = qx::jobResultsDirectory(static_cast<int>(qxtest::kPgHivemarkId), jobId);
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).compare(0, 6, "backup") == 0)
        for (const std::string& line : qxtest::lines(qxtest::readText(dir + "/" + e->d_name))) found.push_back(line);
    closedir(d);
  }
  return found;
}

TEST(PgCutDump, ServerStoppedWhileDumpingEndsTheItemFailedAndFailsTheJob) {
  QX_REQUIRE_PGSERVER();
  // A server of the test's own, since it is stopped mid-dump.
  qxtest::PgServerCopy server("cutdump", false);
  ASSERT_EQ("", server.problem);
  ASSERT_EQ("", server.sql(std::string("CREATE DATABASE ") + kDatabase));
  // About 40 MB of rows that compress only to about half: far more than the
  // pipes and socket buffers between the server and the held output hold.
  ASSERT_EQ("", server.sql("CREATE TABLE big AS SELECT g AS id, md5(g::text) || md5((g + 1)::text) || "
                           "md5((g + 2)::text) AS t FROM generate_series(1, 400000) g",
                           nullptr, kDatabase));

  pgbackuptest::FakeTools tools;
  writeHoldingTools(tools);
  pgbackuptest::PgJobRoot root("Port = localhost:" + server.port + "\nBinaryDirectory = " + tools.dir.path() + "\n");
  const uint64_t jobId = 2801;
  qxtest::PgScanSpec scan;
  scan.jobId = jobId;
  scan.streams = {{kDatabase}};
  ASSERT_EQ("", qxtest::writePgScanFiles(scan));
  qxtest::JobSpec spec;
  spec.jobId = jobId;
  spec.application = "2:9";
  spec.jobToken = std::to_string(jobId) + ":0:0:0";
  spec.extra = {"-d", "ward_1", "-numcol", "1", "-maxcolnum", "1"};

  qxtest::RunningProgram job(qxtest::binDir() + "/merrow", qxtest::parentCommandLine(spec));
  const std::string held = tools.dir.file("held");
  ASSERT_TRUE(waitFor([&] { return access(held.c_str(), F_OK) == 0; }, 120)) << "pg_dump never got going";
  // The server waits to send pg_dump the rest of the table: the dump is
  // part way through.
  ASSERT_TRUE(waitFor(
      [&] {
        std::vector<std::string> rows;
        server.sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pg_dump' AND "
                   "wait_event = 'ClientWrite'",
                   &rows);
        return rows == std::vector<std::string>{"1"};
      },
      60));
  ASSERT_EQ(0, server.ctl("stop", {"-m", "fast"}));
  qxtest::writeText(tools.dir.file("release"), "");
  const qxtest::ProgramRun run = job.wait(300);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_NE(0, run.status) << run.output;

  // The item holds what came before the stop and says it is not whole.
  const auto items = qxtest::readJobItems(jobId);
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(std::string("/") + kDatabase, items[0].name);
  EXPECT_EQ(qx::kItemEndFailed, items[0].endType);
  EXPECT_LE(kHeldBytes, items[0].data.size());

  // The cause names the database. A database the server lacks is what the
  // results name: they name none.
  std::vector<std::string> causes;
  for (const auto& c : pgbackuptest::journalCalls(jobId, "setPendingCause"))
    causes.push_back(c.arg("code") + " " + c.arg("arg1"));
  EXPECT_NE(causes.end(), std::find(causes.begin(), causes.end(), std::string("0x5E00000F ") + kDatabase));
  EXPECT_EQ(std::vector<std::string>{}, resultsLines(jobId));
  qxtest::expectNoViolations(root.config.root);
}

}  // namespace
