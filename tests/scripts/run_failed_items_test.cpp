// scripts/run names, at the job's end, the items the job could not back
// up, with the reason: here a file its user may not read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <regex>
#include <string>

#include "backup_job.h"
#include "kit.h"
#include "qx/platform.h"
#include "script_runs.h"

TEST(RunScriptFailedItems, AnUnreadableFileIsNamedInTheJobsOutcome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
  const uid_t user = 65534;
  qxtest::TempDir work;
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  const std::string root = work.file("root");
  ASSERT_EQ(0, mkdir(root.c_str(), 0700));
  ASSERT_EQ(0, chown(root.c_str(), user, user));
  ASSERT_EQ(0, mkdir(work.file("tree").c_str(), 0755));
  qxtest::writeText(work.file("tree/readable"), "data\n");
  qxtest::writeText(work.file("tree/secret"), "root's\n");
  ASSERT_EQ(0, chmod(work.file("tree/readable").c_str(), 0644));
  // Its user's own: a file it does not own is not opened without its access
  // time kept, so it would fail too.
  ASSERT_EQ(0, chown(work.file("tree/readable").c_str(), user, user));
  ASSERT_EQ(0, chmod(work.file("tree/secret").c_str(), 0600));

  qxtest::ScriptRun asked({work.file("tree"), "1"}, user);
  asked.environment = {"QX_PLATFORM_ROOT=" + root};
  const qxtest::ProgramRun run = qxtest::runScriptAs(qxtest::sourceScript("run"), asked);
  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("== status 1: job 1 completed with errors\n")) << run.output;
  // Named in the job's outcome, before the comparison with the tree.
  const std::string outcome = qxtest::before(run.output, "== what job 1 archived");
  EXPECT_NE(std::string::npos, outcome.find(work.file("tree/secret"))) << run.output;
  std::string words = outcome;
  for (char& c : words) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(std::string::npos, words.find("permission denied")) << run.output;
  // Named as every failed item is, "path: reason", and counted once, as
  // the job reported it.
  EXPECT_NE(std::string::npos, outcome.find(work.file("tree/secret") + ": Permission denied\n")) << run.output;
  EXPECT_NE(std::string::npos,
            outcome.find("  failed       1 item: the job reported 1 file and 0 folders failed; 0 of them sent and "
                         "ended as failed in the archive\n"))
      << run.output;
}

// Items the scan listed that are gone when the job comes to read them are
// left out, as the job does with what is no longer there; the run's end
// says how many and the command that names each. Two jobs on one root,
// each with files removed before their read: each run counts and names
// its own job's items, none of the other's.
TEST(RunScriptFailedItems, ItemsGoneBeforeTheirReadAreCountedAndNamedForTheirJobOnly) {
  qxtest::TempRoot root;
  qxtest::TempDir work;
  qxtest::TempDir trees[2];
  for (int job = 1; job <= 2; ++job) {
    SCOPED_TRACE("job " + std::to_string(job));
    const qxtest::TempDir& tree = trees[job - 1];
    for (int i = 0; i < 5; ++i) qxtest::writeText(tree.file("file" + std::to_string(i)), "data\n");
    // Every read of the job waits while the marker exists.
    const std::string marker = work.file("hold");
    qxtest::writeText(marker, "");
    root.setKnobs("DlpBackupReader::read.hold = 1\nDlpBackupReader::read.hold.while = " + marker + "\n");
    qxtest::RunningProgram running("/usr/bin/env", {"MERROW_BIN_DIR=" + qxtest::binDir(), "/bin/bash",
                                                    qxtest::sourceScript("run"), tree.path(), "1"});
    // Once its worker reads, the scan is over: what is removed now is gone
    // for the job, but for the file it holds open.
    bool working = false;
    for (int i = 0; i < 1200 && !working; ++i) {
      for (const qx::JournalLine& line : qxtest::readJobJournal(job))
        working = working || (line.call == "checkIn" && line.arg("name").compare(0, 12, "merrowChild_") == 0);
      if (!working) usleep(50000);
    }
    ASSERT_TRUE(working);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, unlink(tree.file("file" + std::to_string(i)).c_str()));
    ASSERT_EQ(0, unlink(marker.c_str()));
    const qxtest::ProgramRun run = running.wait(120);

    EXPECT_TRUE(run.exited) << run.output;
    const std::regex said("\n== ([0-9]+) of the 6 items the scan listed were gone when the job came to read them, "
                          "and are left out; the job names each: (.*qxdump --job " +
                          std::to_string(job) + " --gone)\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.output, found, said)) << run.output;
    const int gone = std::stoi(found[1]);
    EXPECT_LE(1, gone) << run.output;
    EXPECT_GE(5, gone) << run.output;
    // The command printed names as many, every one in this job's tree.
    const qxtest::ProgramRun listed = qxtest::runProgram("/bin/bash", {"-c", found[2].str()}, 60);
    EXPECT_TRUE(listed.exited && listed.status == 0) << listed.output;
    size_t named = 0;
    for (size_t at = 0; at < listed.output.size();) {
      const size_t end = listed.output.find('\n', at);
      const std::string line = listed.output.substr(at, end - at);
      EXPECT_EQ(0u, line.find(tree.path() + "/file")) << line;
      ++named;
      at = end == std::string::npos ? listed.output.size() : end + 1;
    }
    EXPECT_EQ(static_cast<size_t>(gone), named) << listed.output;
  }
}
