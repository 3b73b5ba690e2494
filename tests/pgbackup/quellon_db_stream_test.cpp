// The reader's framing of a dump into data buffers, with stand-in client
// tools that write a known byte sequence: pg_dump copies a prepared file
// into its output pipe, pg_restore copies its whole input into its list
// file.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "archive_reader.h"
#include "dump_fixture.h"
#include "pgserver.h"

namespace pgbackuptest {
namespace {

struct SizeCase {
  size_t dumpSize;
  unsigned grant;  // archive.grant knob; 0 for none
};

// The sizes sit on the edges of the framing: nothing, a single byte, exactly one buffer, one byte
// over, and several buffers with a short last one.
const SizeCase kSizeCases[] = {
    {0, 0},
    {1, 0},
    {QuellonDb::kDataBufferSize, 0},
    {QuellonDb::kDataBufferSize + 1, 0},
    {3 * QuellonDb::kDataBufferSize + 5, 0},
    // A pipeline granting less than asked: smaller buffers, no byte lost.
    {200000, 4096},
};

// The same seed gives the same bytes, so a failure can be repeated. Varied content makes a lost or
// swapped buffer show, which a constant fill would hide.
std::string bytes(size_t n, unsigned seed) {
  std::mt19937 generate(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(generate());
  return out;
}

TEST(QuellonDbStream, EveryByteArrivesInOrderInFullBuffersWhateverTheSizeOrGrant) {
  QX_REQUIRE_PGSERVER();
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE("dump of " + std::to_string(c.dumpSize) + " bytes, grant " + std::to_string(c.grant));
    DumpRun run(true);
    ASSERT_EQ(0, run.initialized);
    if (c.grant) run.config.root.setKnobs(std::string(kShortWaits) + "archive.grant = " + std::to_string(c.grant) + "\n");

    FakeTools tools;
    const std::string dump = bytes(c.dumpSize, static_cast<unsigned>(c.dumpSize));
    FILE* f = fopen(tools.dir.file("source").c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(dump.data(), 1, dump.size(), f);
    // Closing flushes the buffered bytes to the file; cat would otherwise read a shortened source.
    fclose(f);
    // Both scripts ignore the options they are given, so the bytes depend only on the source file,
    // and exec makes cat's exit status the tool's own.
    tools.write("pg_dump", "exec cat '" + tools.dir.file("source") + "'\n");
    tools.write("pg_restore", "exec cat\n");
    run.db->m_pgInfo.binaryPath = tools.dir.path();

    ASSERT_EQ(0, run.db->DoBackupDb("fakedb\n", 0));
    const auto items = run.items();
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(qx::kItemEnd, items[0].endType);
    // Compared inside EXPECT_TRUE so that a mismatch reports a size instead of printing the binary
    // data.
    EXPECT_TRUE(items[0].data == dump) << "item of " << items[0].data.size() << " bytes";
    EXPECT_EQ(static_cast<int64_t>(c.dumpSize), run.db->totalBytes());
    EXPECT_TRUE(qxtest::readText(run.db->objectListFile("fakedb")) == dump) << "the object-list pipe lost bytes";

    const size_t full = c.grant ? c.grant : QuellonDb::kDataBufferSize;
    const std::vector<size_t> sizes = run.dataBufferSizes();
    // Rounds up: 200000 bytes at a grant of 4096 need 49 buffers, 48 full ones and a last one of
    // 3392 bytes. An empty dump needs none, though its item is still sent.
    EXPECT_EQ((c.dumpSize + full - 1) / full, sizes.size());
    for (size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(full, sizes[i]) << "buffer " << i;
    EXPECT_TRUE(run.pendingCauses().empty());
    EXPECT_TRUE(run.pipesLeft().empty());
    qxtest::expectNoViolations(run.config.root);
  }
}

TEST(QuellonDbStream, GrantTooSmallForTheHeaderSendsNoItem) {
  QX_REQUIRE_PGSERVER();
  ensureSeedDatabase();
  DumpRun run(false);
  ASSERT_EQ(0, run.initialized);
  // The item's header does not fit in 1000 bytes, so the database must fail before anything
  // reaches the archive, and the pipes must still be removed.
  run.config.root.setKnobs(std::string(kShortWaits) + "archive.grant = 1000\n");
  EXPECT_EQ(-1, run.db->DoBackupDb("qxseed\n", 0));
  EXPECT_TRUE(run.items().empty());
  qxtest::expectNoViolations(run.config.root);
  EXPECT_TRUE(run.pipesLeft().empty());
}

}  // namespace
}  // namespace pgbackuptest
