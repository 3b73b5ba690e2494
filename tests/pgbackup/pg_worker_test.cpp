// The PostgreSQL worker through the host program: a test parent drives
// `merrow -child` of a dump subclient over real socket pairs and reads what
// it answers, what reached the archive, the job manager and the results
// file, and the connection flags of the server's databases.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "MerrowBase.h"
#include "archive_reader.h"
#include "backup_job.h"
#include "dump_fixture.h"
#include "pg_job_fixture.h"
#include "pgconfig.h"
#include "pgserver.h"
#include "qx/jobmgr.h"
#include "qx/journal.h"
#include "qx/postgres.h"
#include "qx/subclient.h"
#include "worker_channel.h"

namespace {

using qxtest::WorkerMessage;
using pgbackuptest::runWorker;
using pgbackuptest::WorkerRun;
using WorkerRoot = pgbackuptest::PgJobRoot;
using pgbackuptest::allowConnections;
using pgbackuptest::setAllowConnections;

// Databases of these tests: small, made once per process. Those listed in
// kRefusing refuse connections at the start of every test.
const char* const kDatabases[] = {"qxw_a", "qxw_b", "qxw_c", "te_t", "test", "qx'q"};
const char* const kRefusing[] = {"qxw_b", "te_t", "qx'q"};

std::string literal(const std::string& text) { return PGCommon::QuoteLiteral(text); }

void writeText(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, file) << path;
  fputs(text.c_str(), file);
  fclose(file);
}

// The collect-file offset in an item's header (big-endian at 0x58).
uint64_t collectOffsetOf(const qx::ArchiveItem& item) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(item.header[0x58 + i]);
  return v;
}

void prepareDatabases() {
  static bool made = false;
  if (!made) {
    for (const char* name : kDatabases) {
      const std::string quoted = PGCommon::QuoteIdentifier(name);
      qxtest::pgExec("DROP DATABASE IF EXISTS " + quoted);
      qxtest::pgExec("CREATE DATABASE " + quoted);
      qxtest::pgExec("CREATE TABLE t(id int, name text); INSERT INTO t SELECT g, " + literal(name) +
                         " || g FROM generate_series(1, 200) g",
                     nullptr, name);
    }
    made = true;
  }
  for (const char* name : kDatabases) setAllowConnections(name, true);
  for (const char* name : kRefusing) setAllowConnections(name, false);
}

std::vector<std::string> itemNames(uint64_t jobId) {
  std::vector<std::string> names;
  for (const auto& item : qxtest::readJobItems(jobId)) names.push_back(item.name);
  return names;
}

uint64_t itemBytes(uint64_t jobId) {
  uint64_t bytes = 0;
  for (const auto& item : qxtest::readJobItems(jobId)) bytes += item.data.size();
  return bytes;
}

std::vector<qx::JournalLine> calls(uint64_t jobId, const std::string& call) {
  return pgbackuptest::journalCalls(jobId, call);
}

// The backup results files of the job, by name.
std::vector<std::string> resultsFiles(uint64_t jobId) {
  std::vector<std::string> found;
  const std::string dir = qx::jobResultsDirectory(static_cast<int>(qxtest::kPgHivemarkId), jobId);
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).compare(0, 6, "backup") == 0) found.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  return found;
}

std::string outputOf(const WorkerRun& run) { return run.outputText(); }

// The id of a process that has ended.
int deadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(PgWorker, DumpsEveryDatabaseOfItsCollectFilesAndReportsTheirTotals) {
  QX_REQUIRE_PGSERVER();
  prepareDatabases();
  WorkerRoot root;
  const uint64_t jobId = 2401;
  root.writeCollect(1, "/\nqxw_a\nqxw_b\n");
  // A last line without its line feed keeps its whole name: without its
  // last character it would name another database ("qxw_").
  root.writeCollect(2, "qxw_c");
  writeText(PGCommon::GetPGJobResultsDir(qxtest::kPgHivemarkId, jobId) + "/PGDBSize.qxf",
                    "qxw_a 100\nqxw_b 20\nqxw_a 300\nqx w  a 5\n");

  const WorkerRun run = runWorker(jobId, {{1, 0}, {2, 0}, {0, 0}});

  EXPECT_TRUE(run.program.exited);
  EXPECT_EQ(0, run.program.status) << outputOf(run);
  ASSERT_FALSE(run.messages.empty()) << outputOf(run);
  EXPECT_EQ((std::vector<int32_t>{1, 2}), run.collectsDone());
  EXPECT_EQ(MSG_STREAM_COMPLETED, run.status().type);
  EXPECT_EQ(0, run.status().value);
  EXPECT_EQ(3u, run.status().totals.numFiles);
  // Every dumped byte counted once, over both collect files.
  EXPECT_EQ(itemBytes(jobId), run.status().totals.totSize);
  EXPECT_EQ("completed", qxtest::streamOutcome(run.messages, false));

  EXPECT_EQ((std::vector<std::string>{"/qxw_a", "/qxw_b", "/qxw_c"}), itemNames(jobId));
  EXPECT_EQ("f", allowConnections("qxw_b"));
  EXPECT_TRUE(calls(jobId, "event").empty());

  // The size estimate of the first collect file: a name given twice keeps
  // its last size; a name holding blanks has its size after the last one.
  std::vector<qx::JournalLine> estimates;
  for (const auto& update : calls(jobId, "updateInfo"))
    if (update.has("uncompBytesToXfer")) estimates.push_back(update);
  ASSERT_EQ(1u, estimates.size());
  EXPECT_EQ("325", estimates[0].arg("uncompBytesToXfer"));
  EXPECT_EQ("3", estimates[0].arg("filesToXfer"));
}

// A database the server lacks is recorded, as it is named, in the results
// file of its collect file, where the job's end finds it; an empty line
// names the database "", which no server has.
TEST(PgWorker, MissingDatabasesAreRecordedInTheResultsFileOfTheirCollectFileAndTheWorkerGoesOn) {
  QX_REQUIRE_PGSERVER();
  prepareDatabases();
  WorkerRoot root;
  const uint64_t jobId = 2402;
  root.writeCollect(1, "qxw_gone1\n");
  root.writeCollect(2, "qxw_gone2\n\nqxw%gone3 \nqxw_a\n");

  const WorkerRun run = runWorker(jobId, {{1, 0}, {2, 0}, {0, 0}});

  EXPECT_EQ(0, run.program.status) << outputOf(run);
  ASSERT_FALSE(run.messages.empty()) << outputOf(run);
  EXPECT_EQ(MSG_STREAM_COMPLETED, run.status().type);
  EXPECT_EQ(1u, run.status().totals.numFiles);
  EXPECT_EQ((std::vector<std::string>{"/qxw_a"}), itemNames(jobId));

  std::vector<std::string> files = resultsFiles(jobId);
  std::sort(files.begin(), files.end());
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ("qxw_gone1\n", qxtest::readText(files[0]));
  EXPECT_EQ("qxw_gone2\n\nqxw%gone3 \n", qxtest::readText(files[1]));
  // The job's end reads every name back from both files.
  PostGresMerrowBase end;
  pgbackuptest::parseParent(end, jobId);
  end.generateFailedItemsList();
  EXPECT_EQ((std::vector<std::string>{"qxw_gone1", "qxw_gone2", "qxw%gone3 "}),
            std::vector<std::string>(end.m_failedDbList.begin(), end.m_failedDbList.end()));

  const auto events = calls(jobId, "event");
  const std::vector<std::string> missing = {"qxw_gone1", "qxw_gone2", "", "qxw%gone3 "};
  ASSERT_EQ(missing.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ("major", events[i].arg("severity"));
    EXPECT_EQ("0x5E00001C", events[i].arg("code"));
    EXPECT_EQ(missing[i], events[i].arg("arg1"));
    EXPECT_EQ("Postgres server", events[i].arg("arg2"));
  }
}

TEST(PgWorker, FailedDumpEndsTheStreamWithItsCollectFilesTotalsAndTheFlagRestored) {
  QX_REQUIRE_PGSERVER();
  prepareDatabases();
  pgbackuptest::FakeTools tools;
  tools.write("pg_dump", "for last; do :; done\n"
                         "if [ \"$last\" = qxw_b ]; then echo 'refused for the test' >&2; exit 1; fi\n"
                         "exec " + qxtest::pgServer()->binDir + "/pg_dump \"$@\"\n");
  tools.linkReal("pg_restore");
  WorkerRoot root("BinaryDirectory = " + tools.dir.path());
  const uint64_t jobId = 2403;
  root.writeCollect(1, "qxw_c\n");
  root.writeCollect(2, "qxw_a\nqxw_b\nqxw_c\n");

  const WorkerRun run = runWorker(jobId, {{1, 0}, {2, 0}, {0, 0}});

  EXPECT_EQ(1, run.program.status) << outputOf(run);
  ASSERT_FALSE(run.messages.empty()) << outputOf(run);
  EXPECT_EQ((std::vector<int32_t>{1}), run.collectsDone());
  EXPECT_EQ(MSG_STREAM_FAILED, run.status().type);
  EXPECT_EQ(0, run.status().value);
  // The totals of the failed collect file: qxw_a only. The refused dump had
  // the pipe as its output from its start: its item holds nothing and ends
  // as not whole.
  const auto items = qxtest::readJobItems(jobId);
  ASSERT_EQ((std::vector<std::string>{"/qxw_c", "/qxw_a", "/qxw_b"}), itemNames(jobId));
  EXPECT_EQ(qx::kItemEndFailed, items[2].endType);
  EXPECT_EQ("", items[2].data);
  EXPECT_EQ(1u, run.status().totals.numFiles);
  EXPECT_EQ(items[1].data.size(), run.status().totals.totSize);
  EXPECT_EQ("f", allowConnections("qxw_b"));
  // The failed dump fails the stream; it names no database offline.
  for (const std::string& file : resultsFiles(jobId)) EXPECT_EQ("", qxtest::readText(file)) << file;
  EXPECT_TRUE(calls(jobId, "event").empty());
}

TEST(PgWorker, ConnectionFlagIsSwitchedForExactlyTheNamedDatabase) {
  QX_REQUIRE_PGSERVER();
  prepareDatabases();
  WorkerRoot root;
  const uint64_t jobId = 2404;
  // "te_t" would match "test" as a pattern; a quote must not end the name.
  root.writeCollect(1, "te_t\nqx'q\n");

  const WorkerRun run = runWorker(jobId, {{1, 0}, {0, 0}});

  EXPECT_EQ(0, run.program.status) << outputOf(run);
  EXPECT_EQ((std::vector<std::string>{"/te_t", "/qx'q"}), itemNames(jobId));
  EXPECT_EQ("f", allowConnections("te_t"));
  EXPECT_EQ("f", allowConnections("qx'q"));
  EXPECT_EQ("t", allowConnections("test"));
}

// The worker asks whether each database is there on a connection of its
// own. When the connection the worker holds for the collect file ends while
// a database is dumped (here: the server ends idle sessions of the worker's
// database after one second, and the first dump waits for a table lock held
// four seconds), the next database is still dumped, not reported offline.
TEST(PgWorker, DatabasesAfterTheHeldConnectionEndedAreStillDumped) {
  QX_REQUIRE_PGSERVER();
  prepareDatabases();
  WorkerRoot root;
  const uint64_t jobId = 2407;
  root.writeCollect(1, "qxw_a\nqxw_c\n");

  const pid_t locker = fork();
  ASSERT_LE(0, locker);
  if (locker == 0) {
    const std::string error =
        qxtest::pgExec("BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(4); COMMIT;", nullptr, "qxw_a");
    _exit(error.empty() ? 0 : 1);
  }
  bool locked = false;
  for (int i = 0; i < 400 && !locked; ++i) {
    std::vector<std::string> rows;
    qxtest::pgExec("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = 't' "
                   "AND l.mode = 'AccessExclusiveLock' AND l.granted",
                   &rows, "qxw_a");
    locked = rows == std::vector<std::string>{"1"};
    if (!locked) usleep(25000);
  }
  ASSERT_TRUE(locked);
  ASSERT_EQ("", qxtest::pgExec("ALTER DATABASE postgres SET idle_session_timeout = '1s'"));

  const WorkerRun run = runWorker(jobId, {{1, 0}, {0, 0}});

  int lockerStatus = -1;
  waitpid(locker, &lockerStatus, 0);
  EXPECT_EQ("", qxtest::pgExec("ALTER DATABASE postgres RESET idle_session_timeout"));
  EXPECT_EQ(0, lockerStatus);
  EXPECT_EQ(0, run.program.status) << outputOf(run);
  ASSERT_FALSE(run.messages.empty()) << outputOf(run);
  EXPECT_EQ(MSG_STREAM_COMPLETED, run.status().type);
  EXPECT_EQ((std::vector<std::string>{"/qxw_a", "/qxw_c"}), itemNames(jobId));
  EXPECT_TRUE(calls(jobId, "event").empty());
}

// The connections the server logged as authorized from its log's byte
// `from` on, the test's own (psql's) left out: "E" for one of the engine's
// to the database "postgres", "D" for a dump's.
std::string connectionsSince(const std::string& log, size_t from) {
  const std::string text = qxtest::readText(log);
  std::string seen;
  for (const std::string& line : qxtest::lines(text.substr(std::min(from, text.size())))) {
    if (line.find("connection authorized: ") == std::string::npos) continue;
    if (line.find("application_name=pg_dump") != std::string::npos)
      seen += 'D';
    else if (line.find(" database=postgres") != std::string::npos &&
             line.find("application_name=psql") == std::string::npos)
      seen += 'E';
  }
  return seen;
}

// Whether a database is there is asked on a connection opened for that
// one question: before each database's dump, the engine connected anew.
TEST(PgWorker, EachDatabaseIsAskedForOnAConnectionOfItsOwn) {
  QX_REQUIRE_PGSERVER();
  prepareDatabases();
  ASSERT_EQ("", qxtest::pgExec("ALTER SYSTEM SET log_connections = on"));
  ASSERT_EQ("", qxtest::pgExec("SELECT pg_reload_conf()"));
  bool logging = false;
  for (int i = 0; i < 400 && !logging; ++i) {
    std::vector<std::string> rows;
    qxtest::pgExec("SHOW log_connections", &rows);
    logging = rows == std::vector<std::string>{"on"};
    if (!logging) usleep(25000);
  }
  ASSERT_TRUE(logging);
  const std::string log = qxtest::pgServer()->baseDir + "/server.log";
  WorkerRoot root;
  root.writeCollect(1, "qxw_a\nqxw_c\ntest\n");
  const size_t from = qxtest::readText(log).size();

  const WorkerRun run = runWorker(2408, {{1, 0}, {0, 0}});

  EXPECT_EQ("", qxtest::pgExec("ALTER SYSTEM RESET log_connections"));
  EXPECT_EQ("", qxtest::pgExec("SELECT pg_reload_conf()"));
  EXPECT_EQ(0, run.program.status) << outputOf(run);
  EXPECT_EQ((std::vector<std::string>{"/qxw_a", "/qxw_c", "/test"}), itemNames(2408));
  const std::string seen = connectionsSince(log, from);
  EXPECT_EQ(3, std::count(seen.begin(), seen.end(), 'D')) << seen;
  // Each dump comes after a connection of the engine's made since the
  // dump before it.
  for (size_t at = seen.find('D'); at != std::string::npos; at = seen.find('D', at + 1)) {
    const size_t previous = at == 0 ? std::string::npos : seen.rfind('D', at - 1);
    const size_t since = previous == std::string::npos ? 0 : previous + 1;
    EXPECT_NE(std::string::npos, seen.substr(since, at - since).find('E')) << "dump " << at << " of " << seen;
  }
}

// The compression level is read from the registry before each collect
// file: a level another process sets while the first collect file is
// dumped is used for the second.
TEST(PgWorker, CompressionLevelIsReadAgainForEachCollectFile) {
  QX_REQUIRE_PGSERVER();
  prepareDatabases();
  pgbackuptest::FakeTools tools;
  qxtest::TempDir work;
  const std::string dumpCalls = work.file("pg_dump.calls");
  WorkerRoot root("BinaryDirectory = " + tools.dir.path());
  const std::string registry = root.config.root.file("registry.ini");
  tools.write("pg_dump", "for last; do :; done\n"
                         "echo \"$*\" >> '" + dumpCalls + "'\n"
                         "if [ \"$last\" = qxw_a ]; then\n"
                         "  printf '[PostGres]\\nsPGCompressionLvl = 9\\n' > '" + registry + ".new'\n"
                         "  mv '" + registry + ".new' '" + registry + "'\n"
                         "fi\n"
                         "exec " + qxtest::pgServer()->binDir + "/pg_dump \"$@\"\n");
  tools.linkReal("pg_restore");
  root.config.root.write("registry.ini", "[PostGres]\nsPGCompressionLvl = 1\n");
  // The first read finds the file as it stands a second later: what it read
  // is kept, and only the change tells it is no longer so.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  usleep(static_cast<useconds_t>(1000000 - now.tv_nsec / 1000) + 10000);
  const uint64_t jobId = 2409;
  root.writeCollect(1, "qxw_a\n");
  root.writeCollect(2, "qxw_c\n");

  const WorkerRun run = runWorker(jobId, {{1, 0}, {2, 0}, {0, 0}});

  EXPECT_EQ(0, run.program.status) << outputOf(run);
  EXPECT_EQ((std::vector<std::string>{"/qxw_a", "/qxw_c"}), itemNames(jobId));
  const std::vector<std::string> lines = qxtest::lines(qxtest::readText(dumpCalls));
  ASSERT_EQ(2u, lines.size()) << qxtest::readText(dumpCalls);
  EXPECT_NE(std::string::npos, lines[0].find(" -Z 1 ")) << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find(" -Z 9 ")) << lines[1];
}

TEST(PgWorker, RestartOffsetsResumeAtTheirLineAndAFinishedCollectFileIsNotRead) {
  QX_REQUIRE_PGSERVER();
  prepareDatabases();
  WorkerRoot root;
  const uint64_t jobId = 2405;
  root.writeCollect(1, "qxw_a\n");
  root.writeCollect(2, "qxw_b\n");
  root.writeCollect(3, "qxw_a\nqxw_c\n");
  root.writeCollect(4, "qxw_c\n");

  // Collect file 2 was finished before; offset 8 lies inside the second
  // line of collect file 3, which starts at 6; offset 100 lies past the end
  // of collect file 4, which then ends at once.
  const WorkerRun run = runWorker(jobId, {{1, 0}, {2, -1}, {3, 8}, {4, 100}, {0, 0}});

  EXPECT_EQ(0, run.program.status) << outputOf(run);
  ASSERT_FALSE(run.messages.empty()) << outputOf(run);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), run.collectsDone());
  const auto items = qxtest::readJobItems(jobId);
  ASSERT_EQ((std::vector<std::string>{"/qxw_a", "/qxw_c"}), itemNames(jobId));
  EXPECT_EQ(6u, collectOffsetOf(items[1]));
  // A collect file that was not read adds nothing to the totals.
  EXPECT_EQ(2u, run.status().totals.numFiles);
  EXPECT_EQ(itemBytes(jobId), run.status().totals.totSize);
}

// Before its first database a worker looks at the job manager's stop
// request, then at its parent; a worker whose parent is gone records
// nothing for the job, not even the stop request it saw. A catalog pass
// sets up no pipeline, so its set-up gets as far as the two looks even when
// the parent is gone.
TEST(PgWorker, StopRequestIsLookedAtBeforeTheParent) {
  QX_REQUIRE_PGSERVER();
  enum Look { kStopRequest, kParent };  // the look that ended the worker
  const struct {
    const char* name;
    bool parentGone;
    bool stopRequested;
    bool catalogPass;
    Look endedBy;
  } cases[] = {
      {"stop requested", false, true, false, kStopRequest},
      {"parent gone before a catalog pass", true, false, true, kParent},
      {"stop requested and parent gone before a catalog pass", true, true, true, kStopRequest},
  };
  uint64_t jobId = 2410;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRoot root;
    ++jobId;
    root.writeCollect(1, "qxw_a\n");
    if (c.stopRequested) {
      ASSERT_EQ(0, qx::writeJobState(jobId, "quit", "1"));
    }
    const int parentPid = c.parentGone ? deadPid() : 0;
    const std::vector<std::string> extra = c.catalogPass ? std::vector<std::string>{"-snap"} : std::vector<std::string>{};

    const WorkerRun run = runWorker(jobId, {{1, 0}, {0, 0}}, sizeof(plfsBackupArgs), parentPid, extra);

    EXPECT_EQ(1, run.program.status) << outputOf(run);
    EXPECT_TRUE(itemNames(jobId).empty());
    EXPECT_EQ(c.endedBy == kStopRequest, qxtest::logged("jobControl QuitFlag is ON; Child exits.")) << outputOf(run);
    EXPECT_EQ(c.endedBy == kParent,
              qxtest::logged("Parent Proccess=<" + std::to_string(parentPid) + "> is not Running."))
        << outputOf(run);
    if (c.stopRequested) {
      EXPECT_EQ(c.parentGone ? 0u : 1u, calls(jobId, "checkQuitFlag").size());
    }
  }
}

TEST(PgWorker, ArgumentBlockCutShortEndsTheWorkerFailed) {
  QX_REQUIRE_PGSERVER();
  WorkerRoot root;
  const uint64_t jobId = 2406;
  root.writeCollect(1, "qxw_a\n");

  const WorkerRun run = runWorker(jobId, {}, 100);

  EXPECT_EQ(1, run.program.status) << outputOf(run);
  ASSERT_EQ(1u, run.messages.size()) << outputOf(run);
  EXPECT_EQ(MSG_STREAM_FAILED, run.status().type);
  EXPECT_TRUE(itemNames(jobId).empty());
}

}  // namespace
