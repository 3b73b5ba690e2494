// Measures one database dumped through QuellonDb::DoBackupDb into the local
// archive against pg_dump -Fc writing the same database to a file, in the
// same run and against the same throwaway server.
//   bench_pg_dump_stream [pgbench scale] [rounds] [objectlist]
// Scale 70 makes a database of about 1 GB. Each round times pg_dump to a
// file, then DoBackupDb; the best time of each is reported. "objectlist"
// also has every dump copied to pg_restore for its object list.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QuellonDb.h"
#include "archive_setup.h"
#include "kit.h"
#include "pgconfig.h"
#include "pgserver.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/postgres.h"

namespace {

// The log, the job client and the archive file are all given this one id, so they work for the
// same job.
const uint64_t kJobId = 77;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The password goes in PGPASSWORD, which libpq reads, and so stays out of the argument list. The
// tool's output is dropped; the caller gets the result and the error text. pgServer() must not be
// null here, which main checks first.
int runTool(const std::vector<std::string>& argv, std::string& error) {
  std::string output;
  return PGCommon::RunProgram(argv, {"PGPASSWORD=" + qxtest::pgServer()->password}, &output, &error);
}

// -1 stands for a file that cannot be looked at, so 0 still means an empty one.
long long fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

// Fills the database once, then lets both ways dump that same database in every round. Once the
// server is up, each early return has to call TearDown itself.
int main(int argc, char** argv) {
  const int scale = argc > 1 ? atoi(argv[1]) : 70;
  // At least one round runs, so there is a time to report: "0", or text that atoi turns into 0,
  // gives 1.
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 2;
  const bool objectList = argc > 3 && strcmp(argv[3], "objectlist") == 0;

  qxtest::PgServerEnvironment server;
  server.SetUp();
  if (!qxtest::pgServer()) {
    fprintf(stderr, "no server: %s\n", qxtest::pgServerProblem().c_str());
    return 1;
  }
  const qxtest::PgServer& s = *qxtest::pgServer();
  int rc = 0;
  {
    // On the way through to the end, the objects of this block are destroyed at its closing brace,
    // before the server they were set up against is torn down.
    qxtest::PgAppConfig config("", "", "[BackupSet]\nName = defaultBackupSet\n",
                               objectList ? "CollectMetadata = true\n" : "");
    config.root.write("platform.ini", "[Platform]\nClientName = pghost\nClientId = 42\nLogLevel = 0\n");
    // platform.ini has only just been written, so its log level is read anew before the job
    // starts.
    qx::reloadLogLevel();
    qxtest::TempDir work;
    const std::vector<std::string> connection = {"-h", s.host, "-p", s.port, "-U", s.user};

    std::string error;
    // This first span covers making the database and is only printed; the same variable is set
    // again before each timed dump.
    auto start = std::chrono::steady_clock::now();
    qxtest::pgExec("DROP DATABASE IF EXISTS bench");
    qxtest::pgExec("CREATE DATABASE bench");
    std::vector<std::string> init = {s.binDir + "/pgbench", "-i", "-q", "-s", std::to_string(scale)};
    init.insert(init.end(), connection.begin(), connection.end());
    init.push_back("bench");
    if (runTool(init, error) != 0) {
      fprintf(stderr, "pgbench -i failed: %s\n", error.c_str());
      server.TearDown();
      return 1;
    }
    // Stays empty when the query gives no row, and the size is then printed as 0 MB.
    std::vector<std::string> size;
    qxtest::pgExec("SELECT pg_database_size('bench')", &size);
    printf("pgbench scale %d: database of %.0f MB made in %.1f s\n", scale,
           size.empty() ? 0.0 : atof(size[0].c_str()) / 1e6, secondsSince(start));

    EvDebug::setJobId(kJobId);
    QXBkpJobClient job;
    job.init("", kJobId, 0, 4, false, "");
    QXArchive archive(nullptr, true, nullptr);
    const uint32_t archiveId = qxtest::openArchiveFile(archive, kJobId);
    QuellonDb db(&archive, nullptr, nullptr, nullptr, &job);
    if (archiveId == 0 || db.Initialize(ApplicationId(qxtest::kPgHivemarkId, qxtest::kPgAppId)) != 0) {
      fprintf(stderr, "cannot set up the dump object\n");
      server.TearDown();
      return 1;
    }
    db.setjobdirectory(work.path().c_str(), "");

    // Far above any real run, so the first round's times replace both.
    double bestPgDump = 1e30, bestStream = 1e30;
    long long dumpBytes = 0;
    int64_t streamBytes = 0;
    for (int round = 0; round < rounds && rc == 0; ++round) {
      const std::string file = work.file("bench.dump");
      // -Fc is pg_dump's custom format, compressed by default, so the file can be much smaller
      // than the database size printed above; -b includes large objects.
      std::vector<std::string> dump = {s.binDir + "/pg_dump", "-Fc", "-b", "-f", file};
      dump.insert(dump.end(), connection.begin(), connection.end());
      dump.push_back("bench");
      start = std::chrono::steady_clock::now();
      if (runTool(dump, error) != 0) {
        fprintf(stderr, "pg_dump failed: %s\n", error.c_str());
        // A failed dump ends the rounds but not the clean-up: the summary is skipped, while the
        // archive, the database and the server are still closed down below.
        rc = 1;
        break;
      }
      const double pgDumpSeconds = secondsSince(start);
      // The size has to be read before the file is removed. Both steps lie outside the timed
      // spans.
      dumpBytes = fileSize(file);
      remove(file.c_str());

      start = std::chrono::steady_clock::now();
      if (db.DoBackupDb("bench\n", 0) != 0) {
        fprintf(stderr, "DoBackupDb failed\n");
        rc = 1;
        break;
      }
      const double streamSeconds = secondsSince(start);
      streamBytes = db.totalBytes();
      printf("round %d: pg_dump -Fc to a file %.2f s, DoBackupDb into the archive %.2f s\n", round + 1,
             pgDumpSeconds, streamSeconds);
      // Only the times are minima; the byte counts printed at the end are those of the last round.
      bestPgDump = std::min(bestPgDump, pgDumpSeconds);
      bestStream = std::min(bestStream, streamSeconds);
    }
    // A ratio above 1 means DoBackupDb was slower: bests of 10 s for pg_dump and 12 s for
    // DoBackupDb print 1.200.
    if (rc == 0)
      printf("best: pg_dump %.2f s (%.1f MB), DoBackupDb %.2f s (%.1f MB)%s: ratio %.3f\n", bestPgDump,
             dumpBytes / 1e6, bestStream, streamBytes / 1e6, objectList ? " with object lists" : "",
             bestStream / bestPgDump);
    archive.closeAfile();
    ClosePipelineArgs_t close(ClosePipelineArgs_t::kLastBuffer, 1);
    archive.closePipeline(&close);
    qxtest::pgExec("DROP DATABASE IF EXISTS bench");
  }
  server.TearDown();
  return rc;
}
