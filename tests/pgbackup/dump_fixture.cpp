/*
 * Sets up a dump object inside a throwaway platform root, then reads back what a dump left in the
 * archive, the journal, the log and the pipe directory. The readers share one job id with the
 * constructor, so they find only what was recorded under that id. The free functions close the
 * loop: a seed database is dumped, the dump bytes go through the server's own pg_restore into a
 * second database, and digests of both are compared. The helpers dereference the test server
 * without a check, so a test must first make sure there is one.
 */
#include "dump_fixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "archive_reader.h"
#include "archive_setup.h"
#include "pgserver.h"
#include "qx/log.h"
#include "qx/postgres.h"

namespace pgbackuptest {

DumpRun::DumpRun(bool objectLists, const std::string& instanceExtra)
    : config(instanceExtra, "", "[BackupSet]\nName = defaultBackupSet\n",
             objectLists ? "CollectMetadata = true\n" : ""),
      archive(nullptr, true, nullptr) {
  // Level 3 keeps the lines that tell how a dump went.
  config.root.write("platform.ini", "[Platform]\nClientName = pghost\nClientId = 42\nLogLevel = 3\n");
  // Must follow the write of platform.ini, so that the level just written there is the one in
  // force.
  qx::reloadLogLevel();
  config.root.setKnobs(kShortWaits);
  EvDebug::setJobId(kJobId);
  job.init("", kJobId, 0, 4, false, "");
  archiveId = qxtest::openArchiveFile(archive, kJobId);
  db.reset(new QuellonDb(&archive, nullptr, nullptr, nullptr, &job));
  // The answer is stored rather than asserted, since a constructor has no result; tests check it
  // before they dump.
  initialized = db->Initialize(ApplicationId(qxtest::kPgHivemarkId, qxtest::kPgAppId));
  jobDir = config.root.file("jobresults");
  mkdir(jobDir.c_str(), 0755);
  db->setjobdirectory(jobDir.c_str(), "");
}

std::vector<qx::ArchiveItem> DumpRun::items() const { return qxtest::readItems(qx::archiveFilePath(archiveId)); }

std::vector<size_t> DumpRun::dataBufferSizes() const {
  std::vector<size_t> sizes;
  for (const auto& b : qxtest::buffersOf(qxtest::readArchiveFile(archiveId)))
    if (b.type == PL_DATA) sizes.push_back(b.payload.size());
  return sizes;
}

std::vector<qx::JournalLine> DumpRun::pendingCauses() const {
  std::vector<qx::JournalLine> lines, causes;
  qx::readJournal(kJobId, lines);
  for (const auto& l : lines)
    if (l.call == "setPendingCause") causes.push_back(l);
  return causes;
}

// One line per cause: code C with arguments a and b reads "C [a] b".
std::string DumpRun::causesText() const {
  std::string text;
  for (const auto& cause : pendingCauses())
    text += cause.arg("code") + " [" + cause.arg("arg1") + "] " + cause.arg("arg2") + "\n";
  return text;
}

std::vector<std::string> DumpRun::logLines(const std::string& text) const {
  std::vector<qx::LogRecord> records;
  std::vector<std::string> found;
  qx::readLog(records);
  for (const auto& r : records)
    if (r.message.find(text) != std::string::npos) found.push_back(r.message);
  return found;
}

std::vector<std::string> DumpRun::pipesLeft() const {
  std::vector<std::string> left;
  const std::string dir = PGCommon::GetPGJobResultsDir(static_cast<long>(qxtest::kPgHivemarkId), kJobId);
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // Prefix match: "pipe1" and "resPipe1" count, "mypipe" does not. A directory that cannot be
      // opened gives an empty list, the same as one without leftovers.
      if (name.compare(0, 4, "pipe") == 0 || name.compare(0, 7, "resPipe") == 0) left.push_back(name);
    }
    closedir(d);
  }
  return left;
}

void FakeTools::write(const std::string& name, const std::string& script) const {
  const std::string path = dir.file(name);
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return;
  fputs(("#!/bin/sh\n" + script).c_str(), f);
  fclose(f);
  // fopen creates files without execute permission, so the script could not be started without
  // this.
  chmod(path.c_str(), 0755);
}

// Use a name for either a script or a link, not both: symlink does not replace an existing file,
// and writing to a linked name would follow the link to the real tool.
void FakeTools::linkReal(const std::string& name) const {
  symlink((qxtest::pgServer()->binDir + "/" + name).c_str(), dir.file(name).c_str());
}

namespace {

// Writes a dump into a temporary file and runs pg_restore with `args` on it.
int runOnDump(const std::string& dump, std::vector<std::string> args, std::string& output, std::string& error) {
  qxtest::TempDir dir;
  const std::string file = dir.file("dump");
  FILE* f = fopen(file.c_str(), "wb");
  if (!f) return -1;
  fwrite(dump.data(), 1, dump.size(), f);
  fclose(f);
  const qxtest::PgServer& s = *qxtest::pgServer();
  // Callers pass options only: {"-l"} becomes pg_restore, -l, file.
  args.insert(args.begin(), s.binDir + "/pg_restore");
  args.push_back(file);
  // The password goes through the environment, where libpq looks for it, so no prompt can block
  // the run.
  return PGCommon::RunProgram(args, {"PGPASSWORD=" + s.password}, &output, &error);
}

}  // namespace

std::string dumpList(const std::string& dump) {
  std::string output, error;
  return runOnDump(dump, {"-l"}, output, error) == 0 ? output : std::string();
}

std::string restoreInto(const std::string& dump, const std::string& database) {
  const qxtest::PgServer& s = *qxtest::pgServer();
  // Drop and create are separate calls because CREATE DATABASE cannot run inside a transaction
  // block. The name is quoted here as SQL, but goes to -d below as a plain argument.
  std::string problem = qxtest::pgExec("DROP DATABASE IF EXISTS " + PGCommon::QuoteIdentifier(database));
  if (problem.empty()) problem = qxtest::pgExec("CREATE DATABASE " + PGCommon::QuoteIdentifier(database));
  if (!problem.empty()) return problem;
  std::string output, error;
  // Without --exit-on-error pg_restore would carry on past a failed statement.
  const int status = runOnDump(
      dump, {"--exit-on-error", "-h", s.host, "-p", s.port, "-U", s.user, "-d", database}, output, error);
  return status == 0 ? std::string() : "pg_restore: " + error;
}

void ensureSeedDatabase() {
  static bool made = false;
  if (made) return;
  qxtest::pgExec("DROP DATABASE IF EXISTS qxseed");
  qxtest::pgExec("CREATE DATABASE qxseed");
  // Values depend on g alone, so every build holds the same rows: g = 1 gives a name of 32 hex
  // digits and thirty "B"s, a price of 1.37 and a time one minute past midnight.
  const std::string problem = qxtest::pgExec(
      "CREATE TABLE items(id int PRIMARY KEY, name text, price numeric(10,2), created timestamptz);"
      "INSERT INTO items SELECT g, md5(g::text) || repeat(chr(65 + g % 26), 30), g * 1.37,"
      "  timestamptz '2020-01-01 00:00:00+00' + g * interval '1 minute' FROM generate_series(1, 60000) g;"
      "CREATE TABLE blobs(id int, payload bytea);"
      "INSERT INTO blobs SELECT g, decode(md5(g::text) || md5((g * 7)::text), 'hex')"
      "  FROM generate_series(1, 20000) g;"
      "CREATE TABLE empty_one(x int);",
      nullptr, "qxseed");
  // Set only on success, so after a failure the next call starts again from the drop.
  made = problem.empty();
}

std::vector<std::string> tableDigests(const std::string& database) {
  std::vector<std::string> digests;
  for (const char* table : {"items", "blobs", "empty_one"}) {
    std::vector<std::string> rows;
    // Sorting by row text makes the digest independent of storage order, which a restore may
    // change. string_agg over no rows is null and would null the whole string; coalesce makes the
    // empty table read "empty_one 0:".
    const std::string problem = qxtest::pgExec(
        std::string("SELECT count(*) || ':' || coalesce(md5(string_agg(t::text, ',' ORDER BY t::text)), '') FROM ") +
            table + " t",
        &rows, database);
    digests.push_back(std::string(table) + " " + (problem.empty() && rows.size() == 1 ? rows[0] : problem));
  }
  return digests;
}

int threadCount() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // The kernel ends comm with a newline, hence the "\n" in the names compared below. It also
      // cuts names to 15 characters; both of these have 14.
      const std::string name = qxtest::readText(std::string("/proc/self/task/") + e->d_name + "/comm");
      // The platform's own threads (the log's flusher, the archive's clock)
      // come and go as it needs them.
      if (name != "qx-log-flusher\n" && name != "qx-frame-clock\n") ++count;
    }
    closedir(d);
  }
  return count;
}

}  // namespace pgbackuptest
