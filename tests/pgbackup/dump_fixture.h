#pragma once
// What the dump-stream tests share: a QuellonDb set up against the test
// server in a throwaway platform root and sending into one archive file,
// and readers of what a dump left behind (items, data buffers, pending
// causes, log lines, pipes).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QuellonDb.h"
#include "kit.h"
#include "pgconfig.h"
#include "qx/archive.h"
#include "qx/archive_items.h"
#include "qx/jobmgr.h"
#include "qx/journal.h"

namespace pgbackuptest {

constexpr uint64_t kJobId = 4321;

// The knobs of a root whose jobs dump databases: the platform's waits cut to
// nothing, so that the reader of each dump starts with its tools instead of
// a second after them.
constexpr char kShortWaits[] = "QxProcess.sleepMilliseconds.max = 0\n";

// One dump object ready to dump databases of the test server. With
// `objectLists` the subclient collects table-level metadata, so every dump
// also runs pg_restore for its object list.
struct DumpRun {
  explicit DumpRun(bool objectLists, const std::string& instanceExtra = "");

  qxtest::PgAppConfig config;
  std::string jobDir;  // job-results directory handed to setjobdirectory
  QXBkpJobClient job;
  QXArchive archive;
  uint32_t archiveId = 0;
  std::unique_ptr<QuellonDb> db;
  int initialized = -99;  // what Initialize answered

  // The items of the archive file.
  std::vector<qx::ArchiveItem> items() const;
  // Sizes of the data buffers, in order.
  std::vector<size_t> dataBufferSizes() const;
  // The pending causes raised on the job.
  std::vector<qx::JournalLine> pendingCauses() const;
  // The pending causes' arguments as text, for failure messages.
  std::string causesText() const;
  // Messages of the log lines that contain `text`.
  std::vector<std::string> logLines(const std::string& text) const;
  // Names in the pipes' directory that are left over.
  std::vector<std::string> pipesLeft() const;
};

// Sets the pg_dump compression level for the life of the object.
class CompressionLevel {
 public:
  explicit CompressionLevel(const std::string& level) : m_saved(gPGCompLvl) { gPGCompLvl = level; }
  ~CompressionLevel() { gPGCompLvl = m_saved; }

 private:
  std::string m_saved;
};

// A directory of stand-in client tools, written as shell scripts.
struct FakeTools {
  qxtest::TempDir dir;
  void write(const std::string& name, const std::string& script) const;
  // Links `name` to the real tool of the test server.
  void linkReal(const std::string& name) const;
};

// pg_restore's list of a dump held in memory; "" when it cannot list it.
std::string dumpList(const std::string& dump);
// Restores a dump held in memory into the new database `database`. "" on
// success, else what went wrong.
std::string restoreInto(const std::string& dump, const std::string& database);
// Makes the database "qxseed" (a few MB in three tables) once per process.
void ensureSeedDatabase();
// Per table of the seed database, its row count and a digest of its rows.
std::vector<std::string> tableDigests(const std::string& database);
// Number of threads of this process, but for the log's flusher, which
// lives as long as the process once a detail record waited.
int threadCount();

}  // namespace pgbackuptest
