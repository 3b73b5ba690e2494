// The settings the programs use: each one's usage says which platform root
// it uses; a job whose settings under the root it cannot use fails naming
// the file, and what is missing there, in the platform's own words: in the
// log and in the cause qxdump tells of the job.

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>

#include "e2e_fixture.h"
#include "qx/log.h"
#include "qx/platform.h"

namespace {

TEST(SettingsJob, HelpSaysWhichPlatformRootItUses) {
  qxtest::BackupRoot root;
  char bin[PATH_MAX];
  ASSERT_NE(nullptr, realpath((qxtest::binDir() + "/..").c_str(), bin));
  const std::string said = "platform root: " + root.path() +
                           " (QX_PLATFORM_ROOT when set, else var/ beside the installation: " + bin + "/var)\n";
  const qxtest::ProgramRun run = qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--help"}, 30);
  EXPECT_TRUE(run.exited && run.status == 0) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("usage: ")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find(said)) << run.output;
}

TEST(SettingsJob, ASettingTheJobCannotUseIsNamedWithItsFile) {
  const struct {
    const char* name;
    const char* file;      // under the root
    const char* contents;  // nullptr: the file is removed
    const char* said;      // after the root's path and '/'
  } cases[] = {
      {"an empty platform.ini", "platform.ini", "",
       "The installation names no management server: R/platform.ini is empty: it needs ManagementHost = HOST in its "
       "[Platform] section"},
      {"no management server", "platform.ini", "[Platform]\nClientName = client1\n",
       "The installation names no management server: R/platform.ini has no ManagementHost = HOST in its [Platform] "
       "section"},
      {"a section of another name", "platform.ini", "[platform]\nManagementHost = manager.example\n",
       "The installation names no management server: R/platform.ini has no section [Platform] (names are compared "
       "exactly, case included); it needs ManagementHost = HOST there"},
      {"no platform.ini", "platform.ini", nullptr,
       "The platform information of this installation cannot be read: R/platform.ini: No such file or directory"},
      {"an application without its subclient", "config/app_33.ini", "[Application]\nHivemarkId = 2\nAppType = 29\n",
       "the configuration of the subclient of application 33 has no [Subclient] (R/config/app_33.ini)"},
  };
  uint64_t jobId = 1850;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir work;
    const std::string source = e2e::realPath(work.path()) + "/tree";
    ASSERT_EQ(0, qx::makeDirs(source));
    qxtest::writeText(source + "/plain", "plain\n");
    qxtest::BackupRoot root;
    const qx::ScanSummary scanned = e2e::scan(source, 1);
    if (c.contents == nullptr)
      ASSERT_EQ(0, unlink(root.file(c.file).c_str()));
    else
      root.write(c.file, c.contents);
    std::string said = c.said;
    said.replace(said.find("R/"), 1, root.path());

    const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(++jobId, 1, scanned), 120);
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_NE(0, run.status) << run.output;
    const qxtest::ProgramRun shown =
        qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--job", std::to_string(jobId)}, 60);
    EXPECT_NE(std::string::npos, shown.output.find("\n  cause        the log's last error of the job: " + said))
        << shown.output;
    EXPECT_TRUE(qxtest::logged(said));
  }
}

// The settings the job's end reads are read there, as the registry stands
// then: a value another process sets while the job runs is the one the end
// logs, also when the job read the registry before the change.
TEST(SettingsJob, ASettingChangedWhileTheJobRunsIsReadAtItsEnd) {
  qxtest::TempDir work;
  const std::string source = e2e::realPath(work.path()) + "/tree";
  ASSERT_EQ(0, qx::makeDirs(source));
  const std::string file = source + "/plain";
  qxtest::writeText(file, "plain\n");
  qxtest::BackupRoot root;
  const qx::ScanSummary scanned = e2e::scan(source, 1);
  root.write("registry.ini", "[FileSystemAgent]\nsReportBackupCompleteWithError = before\n");
  const std::string hold = work.file("hold");
  qxtest::writeText(hold, "");
  root.setKnobs("DlpBackupReader::read.hold.path = " + file + "\nDlpBackupReader::read.hold.nth = 1\n" +
                "DlpBackupReader::read.hold.while = " + hold + "\n");
  // The job starts a second after the registry was written: what it reads
  // then is kept, and only the change tells it is no longer so.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  usleep(static_cast<useconds_t>(1000000 - now.tv_nsec / 1000) + 10000);

  const uint64_t jobId = 1860;
  qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", e2e::parentArgs(jobId, 1, scanned));
  const std::string held = "Holding the read of " + file + " while " + hold + " exists";
  bool holding = false;
  for (int tries = 0; tries < 6000 && !holding; ++tries) {
    holding = qxtest::logged(held);
    if (!holding) usleep(10000);
  }
  EXPECT_TRUE(holding) << "the read was not held";
  root.write("registry.ini", "[FileSystemAgent]\nsReportBackupCompleteWithError = during\n");
  unlink(hold.c_str());
  const qxtest::ProgramRun run = parent.wait(120);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_TRUE(qxtest::logged("sReportBackupCompleteWithError is set to during in FileSystemAgent registry."));
  EXPECT_FALSE(qxtest::logged("sReportBackupCompleteWithError is set to before in FileSystemAgent registry."));
}

}  // namespace
