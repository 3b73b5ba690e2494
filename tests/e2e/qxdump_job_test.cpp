// qxdump --job after a real job that failed says why, from what the job
// manager holds: the job's pending cause with its texts; after one that
// completed with errors, it names the failed items with their reasons.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "e2e_fixture.h"
#include "mount_namespace.h"
#include "qx/platform.h"
#include "qx/subclient.h"

namespace {

TEST(QxDumpJob, FailedJobShowsThePendingCauseWithItsTexts) {
  qxtest::BackupRoot root(1);
  // A single process whose collect file is not there.
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  unlink(files.collect);
  qxtest::JobSpec spec;
  spec.jobId = 1801;
  const qxtest::ProgramRun run = qxtest::runHost(qxtest::singleCommandLine(spec), 120);
  ASSERT_TRUE(run.exited) << run.output;
  ASSERT_NE(0, run.status) << run.output;

  const qxtest::ProgramRun report = qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--job", "1801"}, 120);
  EXPECT_TRUE(report.exited && report.status == 1) << report.output;
  EXPECT_NE(std::string::npos, report.output.find("job 1801 FAILED")) << report.output;
  EXPECT_NE(std::string::npos,
            report.output.find("  cause        0x600000B: a collect file could not be opened or read: " +
                                std::string(files.collect) + ", 2, No such file or directory"))
      << report.output;
}

// A job that could not read one item names it, with the system's reason,
// where the cause would otherwise be "none given"; with more than 20 items
// named (the subclient's failures file holding 24 more, as a job that met
// them would have written it), the first 20 are shown, then the count of the
// rest and a command that shows them all, which works as printed from any
// folder.
TEST(QxDumpJob, FailedItemsAreNamedWithTheirReasonsTheFirstTwentyThenACommandForAll) {
  qxtest::TempDir work;
  const std::string source = e2e::realPath(work.path()) + "/tree";
  ASSERT_EQ(0, qx::makeDirs(source));
  qxtest::writeText(source + "/plain", "plain\n");
  qxtest::writeText(source + "/unreadable", "kept from the job\n");
  qxtest::BackupRoot root(1);
  root.setKnobs("open_utf.denied = " + source + "/unreadable\n");
  const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(1802, 1, e2e::scan(source, 1)));
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;
  root.setKnobs("");
  const std::string qxdump = qxtest::binDir() + "/qxdump";

  // A job that completed with errors did not succeed.
  qxtest::ProgramRun report = qxtest::runProgram(qxdump, {"--job", "1802"}, 60);
  EXPECT_TRUE(report.exited && report.status == 1) << report.output;
  EXPECT_NE(std::string::npos, report.output.find("job 1802 completed with errors\n  cause        its failed and "
                                                  "changed items, named below\n"))
      << report.output;
  EXPECT_NE(std::string::npos, report.output.find("  named        1 failed or changed item"))
      << report.output;
  EXPECT_NE(std::string::npos,
            report.output.find("\n               " + source + "/unreadable: " + strerror(EACCES) + "\n"))
      << report.output;
  EXPECT_EQ(std::string::npos, report.output.find("none given")) << report.output;

  // 24 more, written within the job's run.
  const std::string failures = e2e::subclient().failures;
  struct stat written;
  ASSERT_EQ(0, stat(failures.c_str(), &written));
  std::string more;
  for (int n = 1; n <= 24; ++n) more += source + "/gone%20" + std::to_string(n) + ":2\n";
  qxtest::writeText(failures, qxtest::readText(failures) + more);
  const struct timespec times[2] = {written.st_atim, written.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, failures.c_str(), times, 0));

  report = qxtest::runProgram(qxdump, {"--job", "1802"}, 60);
  EXPECT_TRUE(report.exited && report.status == 1) << report.output;
  EXPECT_NE(std::string::npos, report.output.find("  named        25 failed or changed items")) << report.output;
  EXPECT_NE(std::string::npos, report.output.find(source + "/gone 19: " + strerror(ENOENT))) << report.output;
  EXPECT_EQ(std::string::npos, report.output.find(source + "/gone 20:")) << report.output;
  char bin[PATH_MAX];
  ASSERT_NE(nullptr, realpath(qxtest::binDir().c_str(), bin));
  const std::string command = "QX_PLATFORM_ROOT=" + e2e::realPath(root.path()) + " " + bin + "/qxdump --job 1802 --all";
  EXPECT_NE(std::string::npos, report.output.find("               ... and 5 more (all of them: " + command + ")\n"))
      << report.output;

  // As printed, from another folder, without the root in the environment.
  const qxtest::ProgramRun all = qxtest::runProgram("/bin/sh", {"-c", "cd / && unset QX_PLATFORM_ROOT && " + command}, 60);
  EXPECT_TRUE(all.exited && all.status == 1) << all.output;
  EXPECT_NE(std::string::npos, all.output.find(source + "/gone 24: " + strerror(ENOENT))) << all.output;
  EXPECT_EQ(std::string::npos, all.output.find("more (all of them")) << all.output;
}

// The items a job left out because they were gone are told from its collect
// files, its archive and the tree now: a file removed after the job backed
// it up is not among them. Once a later scan replaced the job's collect
// files, which items were gone cannot be told, and qxdump says so.
TEST(QxDumpJob, GoneItemsAreThoseListedButNeitherArchivedNorInTheTree) {
  qxtest::TempDir work;
  const std::string source = e2e::realPath(work.path()) + "/tree";
  ASSERT_EQ(0, qx::makeDirs(source + "/sub"));
  for (const char* name : {"kept", "removed later", "gone", "sub/gone too"})
    qxtest::writeText(source + "/" + name, "data\n");
  qxtest::BackupRoot root(1);
  const qx::ScanSummary scanned = e2e::scan(source, 2);
  ASSERT_EQ(0, unlink((source + "/gone").c_str()));
  ASSERT_EQ(0, unlink((source + "/sub/gone too").c_str()));
  ASSERT_EQ(0, rmdir((source + "/sub").c_str()));
  const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(1804, 1, scanned));
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;
  ASSERT_EQ(0, unlink((source + "/removed later").c_str()));
  const std::string qxdump = qxtest::binDir() + "/qxdump";

  qxtest::ProgramRun gone = qxtest::runProgram(qxdump, {"--job", "1804", "--gone"}, 60);
  EXPECT_TRUE(gone.exited && gone.status == 0) << gone.output;
  std::vector<std::string> named = qxtest::lines(gone.output);
  std::sort(named.begin(), named.end());
  EXPECT_EQ((std::vector<std::string>{source + "/gone", source + "/sub", source + "/sub/gone too"}), named);
  const qxtest::ProgramRun report = qxtest::runProgram(qxdump, {"--job", "1804"}, 60);
  EXPECT_NE(std::string::npos, report.output.find("  gone         3 items the scan listed were gone when the job came "
                                                  "to read them, and are left out"))
      << report.output;

  // A scan after the job replaced its collect files.
  const std::vector<qx::JournalLine> journal = qxtest::readJobJournal(1804);
  ASSERT_FALSE(journal.empty());
  while (time(nullptr) <= journal.front().time) usleep(50000);
  e2e::scan(source, 2);
  gone = qxtest::runProgram(qxdump, {"--job", "1804", "--gone"}, 60);
  EXPECT_TRUE(gone.exited && gone.status == 1) << gone.output;
  EXPECT_NE(std::string::npos, gone.output.find("qxdump: which items job 1804 found gone cannot be told: its collect "
                                                "files were replaced by a later scan"))
      << gone.output;
}

// A job that fills the file system under the root: qxdump --job then says
// why, with "No space left on device", not "none given" nor the closing
// "Backup Failed" of the processes: while the root is still full, with the
// root's path; when the job's end left room there, as the log's error.
TEST(QxDumpJob, JobThatFilledTheRootsFileSystemSaysSo) {
  const std::string& own = qxtest::ownMountNamespace();
  if (!own.empty()) GTEST_SKIP() << own;
  qxtest::TempDir work;
  const std::string source = e2e::realPath(work.path()) + "/tree";
  ASSERT_EQ(0, qx::makeDirs(source));
  std::string big(3 << 20, '\0');
  uint32_t seed = 7;
  for (char& c : big) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  qxtest::writeText(source + "/big", big);
  uint64_t jobId = 1802;
  for (const char* size : {"size=1m", "size=2m"}) {
    SCOPED_TRACE(size);
    qxtest::BackupRoot root(1);
    const std::string platformIni = qxtest::readText(root.file("platform.ini"));
    const std::string app = qxtest::readText(root.file("config/app_33.ini"));
    ASSERT_EQ(0, mount("tmpfs", root.path().c_str(), "tmpfs", 0, (std::string(size) + ",mode=0700").c_str()))
        << strerror(errno);
    // This process takes the root again: the one it held lies beneath the mount.
    qx::resetPlatformRootForTests(root.path());
    root.write("platform.ini", platformIni);
    root.write("config/app_33.ini", app);
    const std::string job = std::to_string(++jobId);
    const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(jobId, 1, e2e::scan(source, 1)));
    const qxtest::ProgramRun report = qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--job", job}, 60);
    umount2(root.path().c_str(), MNT_DETACH);
    ASSERT_TRUE(run.exited && run.status != 0) << run.output;
    EXPECT_TRUE(report.exited && report.status == 1) << report.output;
    const size_t cause = report.output.find("  cause        ");
    ASSERT_NE(std::string::npos, cause) << report.output;
    const std::string line = report.output.substr(cause, report.output.find('\n', cause) - cause);
    EXPECT_NE(std::string::npos, line.find(strerror(ENOSPC))) << line << "\n" << run.output;
    EXPECT_NE(std::string::npos, line.find(root.path())) << line;
    EXPECT_EQ(std::string::npos, line.find("none given")) << line;
    EXPECT_EQ(std::string::npos, line.find("Backup Failed")) << line;
  }
}

// A job that ends between qxdump's read of its journal and its look at the
// job's processes is told by what it reported, not as failed: qxdump is
// held after its read (knob qxdump.outcome.hold) while the job, held at its
// read until then, ends with its end record.
TEST(QxDumpJob, AJobThatEndsWhileItsOutcomeIsReadIsNotCalledFailed) {
  qxtest::TempDir work;
  const std::string source = e2e::realPath(work.path()) + "/tree";
  ASSERT_EQ(0, qx::makeDirs(source));
  qxtest::writeText(source + "/file", "data\n");
  qxtest::BackupRoot root(1);
  const std::string reading = work.file("reading"), looking = work.file("looking");
  qxtest::writeText(reading, "");
  qxtest::writeText(looking, "");
  root.setKnobs("DlpBackupReader::read.hold = 1\nDlpBackupReader::read.hold.while = " + reading +
                "\nqxdump.outcome.hold = 1\nqxdump.outcome.hold.while = " + looking + "\n");
  qxtest::RunningProgram job(qxtest::binDir() + "/merrow", e2e::parentArgs(1803, 1, e2e::scan(source, 1)));
  for (int i = 0; i < 1200 && e2e::workersCheckedIn(1803) == 0; ++i) usleep(50000);
  ASSERT_EQ(1u, e2e::workersCheckedIn(1803));

  qxtest::RunningProgram report(qxtest::binDir() + "/qxdump", {"--job", "1803"});
  const std::string held = "Holding the look at the processes of job 1803, its journal read while " + looking + " exists";
  bool holding = false;
  for (int i = 0; i < 1200 && !(holding = qxtest::logged(held)); ++i) usleep(50000);
  EXPECT_TRUE(holding);
  ASSERT_EQ(0, unlink(reading.c_str()));
  const qxtest::ProgramRun ran = job.wait(120);
  EXPECT_TRUE(ran.exited && ran.status == 0) << ran.output;
  ASSERT_EQ(0, unlink(looking.c_str()));
  const qxtest::ProgramRun shown = report.wait(120);
  EXPECT_TRUE(shown.exited && shown.status == 0) << shown.output;
  EXPECT_EQ(0u, shown.output.find("job 1803 succeeded\n")) << shown.output;
}

}  // namespace
