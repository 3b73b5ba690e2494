// Whole jobs over a file that is rewritten in place, with as many bytes, or
// cut short while the job reads it: what is archived, how the file is named,
// how the job ends and what qxdump --job says of it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "qx/jobmgr.h"
#include "qx/platform.h"
#include "qx/subclient.h"
#include "whole_second_fs.h"

namespace {

// `path` as the job's descriptors name it.
std::string realPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  const std::string name = real != nullptr ? real : path;
  free(real);
  return name;
}

std::vector<std::string> sortedLines(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> failuresLines() {
  return sortedLines(qxtest::lines(qxtest::readText(e2e::subclient().failures)));
}

std::vector<std::string> resultsLines(uint64_t jobId) {
  std::vector<std::string> results;
  EXPECT_TRUE(qx::readRawResults(2, jobId, 1, results));
  return sortedLines(results);
}

void writeAt(const std::string& path, off_t offset, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), offset));
  close(fd);
}

// A job of one stream over the tree at `source`, scanned now, whose worker is
// held at its second read of `held` once the first has been read:
// `whileHeld` then runs, given the bytes read so far. False (the current
// test failed) when the read was not held inside the file. `run` is how the
// host program ended.
bool runHeldJob(qxtest::BackupRoot& root, uint64_t jobId, const std::string& source, const std::string& held,
                const std::function<void(long long)>& whileHeld, qxtest::ProgramRun& run) {
  const qx::ScanSummary scanned = e2e::scan(source, 1);
  qxtest::TempDir work;
  const std::string hold = work.file("hold");
  EXPECT_EQ(0, qx::replaceFile(hold, ""));
  root.setKnobs("DlpBackupReader::read.hold.path = " + held + "\nDlpBackupReader::read.hold.nth = 2\n" +
                "DlpBackupReader::read.hold.while = " + hold + "\n");
  struct stat st;
  EXPECT_EQ(0, stat(held.c_str(), &st));
  qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", e2e::parentArgs(jobId, 1, scanned));
  long long position = -1;
  for (int tries = 0; tries < 30000 && position <= 0; ++tries) {
    position = qxtest::readPosition(parent.pid(), held);
    if (position <= 0) usleep(2000);
  }
  const bool inside = position > 0 && position < static_cast<long long>(st.st_size);
  if (inside) whileHeld(position);
  unlink(hold.c_str());
  run = parent.wait(120);
  EXPECT_TRUE(inside) << "the job was not held inside the file (position " << position << "): " << run.output;
  EXPECT_TRUE(run.exited) << run.output;
  return inside && run.exited;
}

std::string qxdumpJob(uint64_t jobId) {
  const qxtest::ProgramRun report =
      qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--job", std::to_string(jobId)}, 120);
  // The job completed with errors: it did not succeed.
  EXPECT_TRUE(report.exited && report.status == 1) << report.output;
  return report.output;
}

}  // namespace

// The whole file is rewritten with other bytes of the same size while the
// read is held; then the rest is read. The archive holds the file as it was
// read, old bytes and new, with an end record that says backed up; the file
// is named in the failures file (the next incremental backup takes it
// again) and in the job's results as changed while it was read; the job
// completes with errors, and qxdump --job counts the file apart.
TEST(ChangedWhileReadJob, FileRewrittenInPlaceWhileItIsReadIsNamedAndTheJobCompletesWithErrors) {
  qxtest::TempDir work;
  const std::string source = realPath(work.path()) + "/tree";
  const size_t size = 256 * 1024;
  const std::string big = source + "/big", other = source + "/other";
  ASSERT_EQ(0, qx::replaceFile(big, std::string(size, 'a')));
  ASSERT_EQ(0, qx::replaceFile(other, "read whole\n"));

  qxtest::BackupRoot root(1);
  const uint64_t jobId = 1901;
  long long position = -1;
  qxtest::ProgramRun run;
  ASSERT_TRUE(runHeldJob(root, jobId, source, big,
                         [&](long long at) {
                           position = at;
                           writeAt(big, 0, std::string(size, 'b'));
                         },
                         run));
  EXPECT_EQ(0, run.status) << run.output;

  const std::vector<qx::JournalLine> completes = e2e::calls(jobId, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("3", completes[0].arg("status")) << "the job must not report plain success";

  const std::vector<qx::ArchiveItem> items = e2e::backedUpItems(jobId);
  const qx::ArchiveItem* copy = e2e::itemNamed(items, big);
  ASSERT_NE(nullptr, copy) << "the copy of the file is kept";
  const std::string bytes = copy->contents();
  ASSERT_EQ(size, bytes.size());
  const size_t firstNew = bytes.find('b');
  EXPECT_EQ(static_cast<size_t>(position), firstNew) << "the bytes read before the rewrite are the old ones";
  EXPECT_EQ(std::string::npos, bytes.find('a', firstNew)) << "the bytes read after it are the new ones";
  const qx::ArchiveItem* whole = e2e::itemNamed(items, other);
  ASSERT_NE(nullptr, whole);
  EXPECT_EQ("read whole\n", whole->contents());

  EXPECT_EQ(std::vector<std::string>{big + ":11"}, failuresLines());
  EXPECT_EQ(std::vector<std::string>{big + " changed while it was read"}, resultsLines(jobId));

  const std::string report = qxdumpJob(jobId);
  EXPECT_NE(std::string::npos, report.find("job 1901 completed with errors")) << report;
  EXPECT_NE(std::string::npos, report.find("  changed      1 item changed while it was read: its copy is as it was read")) << report;
  EXPECT_NE(std::string::npos, report.find("               0 items may have changed while they were read")) << report;
}

// On a file system that keeps whole seconds (ext4 with small inodes, many
// NFS servers), a file written and opened in one second is rewritten at two
// places in that same second while its read is held between them: its size
// and times end as they began, and the archive holds a state the file never
// had (old bytes at its start, new ones at its end). Nothing can tell that
// apart from a file merely written just before its read, so both are named
// as ones that may have changed while they were read, in the failures file
// (the next incremental backup takes them again), the results and qxdump
// --job, and the job completes with errors; a file changed over two seconds
// before its read is not named. An attempt whose rewrite fell into the next
// second (where the times show it) is made again.
TEST(ChangedWhileReadJob, FileRewrittenInTheSecondOfItsOpenOnWholeSecondStampsIsNamedAsOneThatMayHaveChanged) {
  qxtest::WholeSecondFileSystem volume;
  if (!volume.active()) GTEST_SKIP() << "no whole-second file system: " << volume.problem();
  const std::string source = realPath(volume.path()) + "/tree";
  ASSERT_EQ(0, mkdir(source.c_str(), 0755));
  const size_t size = 256 * 1024, part = 1024;
  const std::string big = source + "/big", fresh = source + "/fresh", earlier = source + "/earlier";
  ASSERT_EQ(0, qx::replaceFile(earlier, "changed long before its read\n"));
  struct stat old;
  ASSERT_EQ(0, stat(earlier.c_str(), &old));
  ASSERT_EQ(0, old.st_mtim.tv_nsec);
  qxtest::waitUntilTheClockPasses({old.st_mtim.tv_sec + 2, 999999999});

  for (uint64_t jobId = 1911; jobId < 1916; ++jobId) {
    SCOPED_TRACE(jobId);
    qxtest::BackupRoot root(1);
    const time_t second = qxtest::startOfANewSecond();
    ASSERT_EQ(0, qx::replaceFile(big, std::string(size, 'a')));
    ASSERT_EQ(0, qx::replaceFile(fresh, "written just before the job\n"));
    struct stat opened, now;
    ASSERT_EQ(0, stat(big.c_str(), &opened));
    bool unseen = false;
    qxtest::ProgramRun run;
    ASSERT_TRUE(runHeldJob(root, jobId, source, big,
                           [&](long long at) {
                             ASSERT_LT(static_cast<size_t>(at), size - part);
                             ASSERT_GE(static_cast<size_t>(at), part);
                             writeAt(big, 0, std::string(part, 'b'));
                             writeAt(big, static_cast<off_t>(size - part), std::string(part, 'b'));
                             ASSERT_EQ(0, stat(big.c_str(), &now));
                             unseen = now.st_mtim.tv_sec == second && now.st_ctim.tv_sec == second &&
                                      opened.st_mtim.tv_sec == second && opened.st_ctim.tv_sec == second;
                           },
                           run));
    EXPECT_EQ(0, run.status) << run.output;
    if (!unseen) continue;

    const std::vector<qx::ArchiveItem> items = e2e::backedUpItems(jobId);
    const qx::ArchiveItem* copy = e2e::itemNamed(items, big);
    ASSERT_NE(nullptr, copy) << "the copy of the file is kept";
    EXPECT_EQ(std::string(size - part, 'a') + std::string(part, 'b'), copy->contents())
        << "the copy holds the old start and the new end";

    const std::vector<qx::JournalLine> completes = e2e::calls(jobId, "complete");
    ASSERT_EQ(1u, completes.size());
    EXPECT_EQ("3", completes[0].arg("status")) << "the job must not report plain success";
    EXPECT_EQ(sortedLines({big + ":11", fresh + ":11"}), failuresLines());
    EXPECT_EQ(sortedLines({big + " may have changed while it was read", fresh + " may have changed while it was read"}),
              resultsLines(jobId));
    const std::string report = qxdumpJob(jobId);
    EXPECT_NE(std::string::npos, report.find("completed with errors")) << report;
    EXPECT_NE(std::string::npos, report.find("  changed      0 items changed while they were read")) << report;
    EXPECT_NE(std::string::npos, report.find("               2 items may have changed while they were read"))
        << report;
    return;
  }
  GTEST_SKIP() << "no rewrite fell into the second the file was opened in";
}

// The file is cut back to what was read of it while the read is held: the
// item fails as it did (its failures line keeps the read's error number) and
// its results line says that it was cut short; the job completes with
// errors.
TEST(ChangedWhileReadJob, FileCutShortWhileItIsReadIsNamedAsCutShort) {
  qxtest::TempDir work;
  const std::string source = realPath(work.path()) + "/tree";
  const std::string big = source + "/big";
  ASSERT_EQ(0, qx::replaceFile(big, std::string(256 * 1024, 'a')));

  qxtest::BackupRoot root(1);
  const uint64_t jobId = 1921;
  qxtest::ProgramRun run;
  ASSERT_TRUE(runHeldJob(root, jobId, source, big, [&](long long at) { ASSERT_EQ(0, truncate(big.c_str(), at)); },
                         run));
  EXPECT_EQ(0, run.status) << run.output;

  const std::vector<qx::JournalLine> completes = e2e::calls(jobId, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("3", completes[0].arg("status"));
  EXPECT_EQ(nullptr, e2e::itemNamed(e2e::backedUpItems(jobId), big)) << "the item ended as failed";
  EXPECT_EQ(std::vector<std::string>{big + ":" + std::to_string(ENODATA)}, failuresLines());
  EXPECT_EQ(std::vector<std::string>{big + " was cut short while it was read"}, resultsLines(jobId));
}
