// A whole job over a file that is rewritten in place, with as many bytes,
// while the job reads it: what is archived, how the file is named, how the
// job ends and what qxdump --job says of it.

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "qx/jobmgr.h"
#include "qx/platform.h"
#include "qx/subclient.h"

namespace {

const qx::ArchiveItem* itemNamed(const std::vector<qx::ArchiveItem>& items, const std::string& name) {
  for (const qx::ArchiveItem& item : items)
    if (item.name == name) return &item;
  return nullptr;
}

}  // namespace

// The worker is held at its second read of the file, once the first has
// been read, while the whole file is rewritten with other bytes of the same
// size; then it reads the rest. The archive holds the file as it was read,
// old bytes and new, with an end record that says backed up; the file is
// named in the failures file (the next incremental backup takes it again)
// and in the job's results as changed while it was read; the job completes
// with errors, and qxdump --job counts the file apart.
TEST(ChangedWhileReadJob, FileRewrittenInPlaceWhileItIsReadIsNamedAndTheJobCompletesWithErrors) {
  qxtest::TempDir work;
  // As the job's descriptors name it.
  char* real = realpath(work.path().c_str(), nullptr);
  const std::string source = std::string(real) + "/tree";
  free(real);
  const size_t size = 256 * 1024;
  const std::string big = source + "/big", other = source + "/other";
  ASSERT_EQ(0, qx::replaceFile(big, std::string(size, 'a')));
  ASSERT_EQ(0, qx::replaceFile(other, "read whole\n"));

  qxtest::BackupRoot root(1);
  const qx::ScanSummary scanned = e2e::scan(source, 1);
  const std::string hold = work.file("hold");
  ASSERT_EQ(0, qx::replaceFile(hold, ""));
  root.setKnobs("DlpBackupReader::read.hold.path = " + big + "\nDlpBackupReader::read.hold.nth = 2\n" +
                "DlpBackupReader::read.hold.while = " + hold + "\n");
  const uint64_t jobId = 1901;
  qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", e2e::parentArgs(jobId, 1, scanned));
  long long position = -1;
  for (int tries = 0; tries < 1200 && position <= 0; ++tries) {
    position = qxtest::readPosition(parent.pid(), big);
    if (position <= 0) usleep(50000);
  }
  if (position <= 0 || position >= static_cast<long long>(size)) {
    unlink(hold.c_str());
    const qxtest::ProgramRun run = parent.wait(120);
    FAIL() << "the job was not held inside the file (position " << position << "): " << run.output;
  }
  const int to = open(big.c_str(), O_WRONLY);
  ASSERT_GE(to, 0);
  ASSERT_EQ(static_cast<ssize_t>(size), pwrite(to, std::string(size, 'b').data(), size, 0));
  close(to);
  unlink(hold.c_str());
  const qxtest::ProgramRun run = parent.wait(120);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;

  const std::vector<qx::JournalLine> completes = e2e::calls(jobId, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("3", completes[0].arg("status")) << "the job must not report plain success";

  const std::vector<qx::ArchiveItem> items = e2e::backedUpItems(jobId);
  const qx::ArchiveItem* copy = itemNamed(items, big);
  ASSERT_NE(nullptr, copy) << "the copy of the file is kept";
  const std::string bytes = copy->contents();
  ASSERT_EQ(size, bytes.size());
  const size_t firstNew = bytes.find('b');
  EXPECT_EQ(static_cast<size_t>(position), firstNew) << "the bytes read before the rewrite are the old ones";
  EXPECT_EQ(std::string::npos, bytes.find('a', firstNew)) << "the bytes read after it are the new ones";
  const qx::ArchiveItem* whole = itemNamed(items, other);
  ASSERT_NE(nullptr, whole);
  EXPECT_EQ("read whole\n", whole->contents());

  EXPECT_EQ(std::vector<std::string>{big + ":11"}, qxtest::lines(qxtest::readText(e2e::subclient().failures)));
  std::vector<std::string> results;
  ASSERT_TRUE(qx::readRawResults(2, jobId, 1, results));
  EXPECT_EQ(std::vector<std::string>{big + " changed while it was read"}, results);

  const qxtest::ProgramRun report =
      qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--job", std::to_string(jobId)}, 120);
  EXPECT_TRUE(report.exited && report.status == 0) << report.output;
  EXPECT_NE(std::string::npos, report.output.find("job 1901 completed with errors")) << report.output;
  EXPECT_NE(std::string::npos, report.output.find("  changed      1 items changed while they were read"))
      << report.output;
}
