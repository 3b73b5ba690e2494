// Dumps of real databases of the test server, read back from the archive.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "dump_fixture.h"
#include "pgserver.h"
#include "qx/fsread.h"
#include "qx/index.h"
#include "qx/postgres.h"

namespace pgbackuptest {
namespace {

// Folds the bytes in most significant first, so 00 00 50 C0 read with width 4 gives 0x50C0. The
// cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the bits
// already gathered. There is no bounds check: at + width must lie within the string, and a width
// above 8 would shift the leading bytes out.
uint64_t bigEndian(const std::string& bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Uses lstat, not stat, so a link whose target is gone still counts as something left behind.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Every data buffer but the last one holds `full` bytes; the last one 1 to
// `full`.
void expectFullBuffers(const std::vector<size_t>& sizes, size_t full) {
  // Written as i + 1 < size() because size() - 1 would wrap round to a huge number for an empty
  // list.
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(full, sizes[i]) << "buffer " << i;
  if (!sizes.empty()) {
    EXPECT_GE(sizes.back(), 1u);
    EXPECT_LE(sizes.back(), full);
  }
}

TEST(QuellonDbDump, SeededDatabaseComesBackRowForRowFromItsItem) {
  QX_REQUIRE_PGSERVER();
  ensureSeedDatabase();
  DumpRun run(false);
  ASSERT_EQ(0, run.initialized);
  // The pipes are the job's alone whatever the umask: the header carries
  // the dump pipe's mode.
  const mode_t mask = umask(0);
  // The line feed ends the line that names the database and must not reach the item name; -7 is
  // the collect offset that the header check below expects as 0.
  const int rc = run.db->DoBackupDb("qxseed\n", -7);
  // Put back before the assertion: a failing ASSERT leaves the test at once, and the umask belongs
  // to the whole process, so later tests would inherit 0.
  umask(mask);
  ASSERT_EQ(0, rc) << run.causesText();

  const auto items = run.items();
  ASSERT_EQ(1u, items.size());
  const qx::ArchiveItem& item = items[0];
  EXPECT_EQ("/qxseed", item.name);
  EXPECT_EQ(qx::kItemEnd, item.endType);
  EXPECT_TRUE(item.extras.empty());
  EXPECT_EQ(static_cast<uint64_t>(S_IFIFO | 0600), item.mode);
  EXPECT_EQ(geteuid(), item.uid);
  EXPECT_EQ(getegid(), item.gid);
  EXPECT_EQ(0x100000u, item.size);
  EXPECT_EQ(1u, item.nlink);
  EXPECT_EQ(3u, item.flags & 7u);
  EXPECT_EQ(3u, bigEndian(item.header, 0x00, 4));
  EXPECT_EQ(0x50C0u, bigEndian(item.header, 0x04, 4));
  // The length counts the terminating NUL: 7 characters and 1 make 8.
  EXPECT_EQ(strlen("/qxseed") + 1, bigEndian(item.header, 0x0C, 4));
  EXPECT_EQ(0u, bigEndian(item.header, 0x58, 8)) << "a negative collect offset is sent as 0";
  EXPECT_EQ(static_cast<uint64_t>('/'), bigEndian(item.header, 0x60, 4));
  EXPECT_EQ(run.db->mClientOSId, bigEndian(item.header, 0x80, 4));

  // Guards the check below: expectFullBuffers looks at no full buffer when there is only one, so a
  // small seed would pass without proving anything.
  ASSERT_GT(item.data.size(), 3u * QuellonDb::kDataBufferSize) << "the seed should span several buffers";
  EXPECT_EQ(static_cast<int64_t>(item.data.size()), run.db->totalBytes());
  expectFullBuffers(run.dataBufferSizes(), QuellonDb::kDataBufferSize);

  // A restore into a second database, compared table by table, proves the archived bytes are
  // usable, which the size and header checks cannot.
  ASSERT_EQ("", restoreInto(item.data, "qxseed_copy"));
  EXPECT_EQ(tableDigests("qxseed"), tableDigests("qxseed_copy"));

  // Without table-level metadata no object list is made; both pipes are gone.
  EXPECT_FALSE(exists(run.db->objectListFile("qxseed")));
  EXPECT_TRUE(run.pipesLeft().empty());
  EXPECT_TRUE(run.pendingCauses().empty());
}

// The reader of a dump starts a second after its tools: the dump takes that
// second at least, and the wait asked for is 1000 ms (the tests' knob,
// which cuts the wait, shows what was asked).
TEST(QuellonDbDump, ReaderStartsASecondAfterItsTools) {
  QX_REQUIRE_PGSERVER();
  DumpRun run(false);
  ASSERT_EQ(0, run.initialized);
  // Without the knobs that cut the platform's waits, the end wait's among them.
  run.config.root.setStandingKnobs("");
  // The steady clock is not moved by changes of the system time, which could otherwise make the
  // second look shorter or longer. Only a lower bound is checked, as the dump's own time comes on
  // top.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(0, run.db->DoBackupDb("postgres\n", 0)) << run.causesText();
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));

  run.config.root.setKnobs(kShortWaits);
  ASSERT_EQ(0, run.db->DoBackupDb("postgres\n", 0)) << run.causesText();
  std::vector<qx::JournalLine> lines;
  ASSERT_TRUE(qx::readJournal(kJobId, lines));
  std::vector<std::string> waits;
  for (const qx::JournalLine& line : lines)
    if (line.call == "sleep") waits.push_back(line.arg("ms"));
  // Comparing the whole list also fixes the count: one journaled sleep, although two dumps have
  // run by now.
  EXPECT_EQ(std::vector<std::string>{"1000"}, waits);
  EXPECT_EQ(2u, run.items().size());
}

TEST(QuellonDbDump, ObjectListIsPgRestoresListOfTheDumpThatOutranIt) {
  QX_REQUIRE_PGSERVER();
  ensureSeedDatabase();
  DumpRun run(true);
  ASSERT_EQ(0, run.initialized);
  ASSERT_FALSE(run.db->noTableLevelBackup());

  // pg_restore stops reading once it has the table of contents; the rest of
  // a dump this size meets a closed pipe and must not end the process.
  ASSERT_EQ(0, run.db->DoBackupDb("qxseed\n", 120)) << run.causesText();

  const auto items = run.items();
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(qx::kItemEnd, items[0].endType);
  EXPECT_EQ(120u, bigEndian(items[0].header, 0x58, 8));
  const std::string list = dumpList(items[0].data);
  // Without this, an empty list from the archive and an empty or unread list file would compare as
  // equal below.
  ASSERT_NE("", list);
  EXPECT_EQ(list, qxtest::readText(run.db->objectListFile("qxseed")));
  EXPECT_FALSE(run.logLines("pg_restore fifo is closed").empty());
  EXPECT_TRUE(run.pipesLeft().empty());
  EXPECT_TRUE(run.pendingCauses().empty());
}

TEST(QuellonDbDump, IndexGetsTheThreeGuidsAndTheCommandShowsCompressionAndHost) {
  QX_REQUIRE_PGSERVER();
  ensureSeedDatabase();
  const qxtest::PgServer& s = *qxtest::pgServer();
  // This level is looked for twice below: as "Compression: 0" in the archive's own list and as -Z
  // 0 on the pg_dump command line.
  CompressionLevel level("0");
  DumpRun run(true);
  ASSERT_EQ(0, run.initialized);
  run.db->SetIndexingV2Enabled(true);
  run.db->SetAppGUID("app-guid-17");

  // The version GUID is made from a time the test cannot see, so the dump is bracketed by two
  // clock readings and each second between them is tried. With 100 before and 102 after, a GUID
  // made for 100, 101 or 102 is accepted.
  const uint64_t before = static_cast<uint64_t>(time(nullptr));
  ASSERT_EQ(0, run.db->DoBackupDb("qxseed\n", 0)) << run.causesText();
  const uint64_t after = static_cast<uint64_t>(time(nullptr));

  const auto items = run.items();
  ASSERT_EQ(1u, items.size());
  ASSERT_EQ(1u, items[0].extras.size());
  ASSERT_EQ(static_cast<uint32_t>(PL_FS_INDEX_METADATA), items[0].extras[0].first);
  const std::string& meta = items[0].extras[0].second;
  struct Entry {
    uint32_t id, more;
    std::string text;
  };
  std::vector<Entry> entries;
  // The metadata is a run of entries, each a header followed by head.length bytes of text. The
  // walk goes on while a whole header still fits.
  for (size_t at = 0; at + sizeof(qx::QxMetaEntryHeader_t) <= meta.size();) {
    qx::QxMetaEntryHeader_t head;
    // Copied out because an entry starts wherever the text before it ended, which need not be
    // aligned for the header type.
    memcpy(&head, meta.data() + at, sizeof head);
    ASSERT_EQ(qx::QX_META_TEXT_MAGIC, head.magic);
    at += sizeof head;
    // Checked before substr, which would quietly cut an overlong entry short instead of failing.
    ASSERT_LE(at + head.length, meta.size());
    entries.push_back({head.id, head.more, meta.substr(at, head.length)});
    at += head.length;
  }
  ASSERT_EQ(3u, entries.size());
  std::string fileGuid, parentGuid;
  GetObjectGuid("/qxseed", 1, '/', fileGuid);
  GetObjectGuid("/", 1, '/', parentGuid);
  EXPECT_EQ(QuellonDb::kFileGuidTag, entries[0].id);
  EXPECT_EQ(fileGuid, entries[0].text);
  EXPECT_EQ(QuellonDb::kParentGuidTag, entries[1].id);
  EXPECT_EQ(parentGuid, entries[1].text);
  EXPECT_EQ(QuellonDb::kVersionGuidTag, entries[2].id);
  bool versionMatches = false;
  for (uint64_t t = before; t <= after && !versionMatches; ++t) {
    std::string versionGuid;
    GetVersionGuid("/qxseed", "app-guid-17", t, t, 128, 0, 1, '/', versionGuid, nullptr);
    versionMatches = versionGuid == entries[2].text;
  }
  EXPECT_TRUE(versionMatches) << entries[2].text;
  // The field more is 1 on an entry that another one follows and 0 on the last.
  EXPECT_EQ(1u, entries[0].more);
  EXPECT_EQ(1u, entries[1].more);
  EXPECT_EQ(0u, entries[2].more);

  // Compression 0 reaches pg_dump; both tools are pointed at the host.
  EXPECT_NE(std::string::npos, dumpList(items[0].data).find("Compression: 0"));
  const auto dumpCommands = run.logLines("/pg_dump ");
  ASSERT_FALSE(dumpCommands.empty());
  // The closing space pins the whole port number: without it, port 5432 would also match 54321.
  const std::string hostPort = " --host=127.0.0.1 --port=" + s.port + " ";
  EXPECT_NE(std::string::npos, dumpCommands[0].find(" -Fc -b --lock-wait-timeout=60000 -Z 0" + hostPort))
      << dumpCommands[0];
  const auto restoreCommands = run.logLines("/pg_restore ");
  ASSERT_FALSE(restoreCommands.empty());
  EXPECT_NE(std::string::npos, restoreCommands[0].find(" -Fc -l ")) << restoreCommands[0];
  EXPECT_NE(std::string::npos, restoreCommands[0].find(" > " + run.db->objectListFile("qxseed"))) << restoreCommands[0];
  EXPECT_NE(std::string::npos, restoreCommands[0].find(hostPort)) << restoreCommands[0];
}

TEST(QuellonDbDump, DatabaseNamesAreNeverReadAsShellTextOptionsOrConnectionStrings) {
  QX_REQUIRE_PGSERVER();
  qxtest::TempDir markers;
  const std::string marker = markers.file("ran");
  // If a shell expanded this name, touch would create the marker file, whose absence is checked at
  // the end.
  const std::string shellName = "x$(touch " + marker + ")";
  // The text around the marker path takes 10 bytes, so the temporary path may have at most 53.
  ASSERT_LE(shellName.size(), 63u) << "PostgreSQL names are at most 63 bytes";
  // Lines with and without their line feed.
  const std::string names[] = {"it's", "two words", shellName, "k=v", "-Fp", "a/b", "back\\slash"};
  DumpRun run(true);
  ASSERT_EQ(0, run.initialized);
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    const std::string& name = names[i];
    // Dropped first because the test leaves its databases on the server, and CREATE DATABASE fails
    // for a name that exists.
    ASSERT_EQ("", qxtest::pgExec("DROP DATABASE IF EXISTS " + PGCommon::QuoteIdentifier(name)));
    ASSERT_EQ("", qxtest::pgExec("CREATE DATABASE " + PGCommon::QuoteIdentifier(name)));
    // Names at even positions get a line feed and those at odd positions none, so "it's" is sent
    // with it and "two words" without.
    EXPECT_EQ(0, run.db->DoBackupDb(i % 2 ? name : name + "\n", 0)) << name << "\n" << run.causesText();
    EXPECT_EQ(name, run.db->dbName());
  }
  const auto items = run.items();
  // Must stop the test on a mismatch, since the loop below uses the item's index to look up its
  // name.
  ASSERT_EQ(sizeof names / sizeof names[0], items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& name = names[i];
    EXPECT_EQ("/" + name, items[i].name);
    const std::string list = dumpList(items[i].data);
    // The text before the name and the line feed after it pin the full name, showing which
    // database was really dumped.
    EXPECT_NE(std::string::npos, list.find(";     dbname: " + name + "\n")) << name << "\n" << list;
    EXPECT_EQ(list, qxtest::readText(run.db->objectListFile(name))) << name;
  }
  // The slash becomes a dot in the file name, which keeps the list directly in the job's folder,
  // while the item name keeps its slash.
  EXPECT_EQ(run.jobDir + "/PostGres.database.dump.objectList.a.b.objlist", run.db->objectListFile("a/b"));
  EXPECT_FALSE(exists(marker)) << "a shell ran the database name";
  EXPECT_TRUE(run.pendingCauses().empty());
  EXPECT_TRUE(run.pipesLeft().empty());
}

TEST(QuellonDbSetUp, InitializeReadsTheCollectMetadataFlagAndFailsClearly) {
  QX_REQUIRE_PGSERVER();
  {
    DumpRun run(false);
    EXPECT_EQ(0, run.initialized);
    EXPECT_TRUE(run.db->noTableLevelBackup());
    // An empty line names no database: nothing is dumped.
    EXPECT_EQ(-1, run.db->DoBackupDb("\n", 0));
    EXPECT_TRUE(run.items().empty());
    EXPECT_TRUE(run.pipesLeft().empty());
  }
  {
    qxtest::PgAppConfig config("", "", "[BackupSet]\nName = defaultBackupSet\n", "CollectMetadata = perhaps\n");
    EvDebug::setJobId(kJobId);
    QXBkpJobClient job;
    job.init("", kJobId, 0, 4, false, "");
    QuellonDb db(nullptr, nullptr, nullptr, nullptr, &job);
    // A flag value that cannot be read gives 1 and a pending cause, unlike the -1 expected below
    // for an empty root.
    EXPECT_EQ(1, db.Initialize(ApplicationId(qxtest::kPgHivemarkId, qxtest::kPgAppId)));
    std::vector<qx::JournalLine> lines;
    ASSERT_TRUE(qx::readJournal(kJobId, lines));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("setPendingCause", lines.back().call);
    EXPECT_EQ("0x48000023", lines.back().arg("code"));
  }
  {
    qxtest::TempRoot empty;
    QuellonDb db;
    EXPECT_EQ(-1, db.Initialize(ApplicationId(qxtest::kPgHivemarkId, qxtest::kPgAppId)));
  }
}

}  // namespace
}  // namespace pgbackuptest
