// A job reaches its store only through the folders it holds: another
// account's pipe or link at a collect file is refused at once, never waited
// on, never followed; a root moved aside while a job runs keeps the job in
// the folder it took, to end there.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "qx/log.h"
#include "qx/platform.h"

namespace {

const uid_t kNobody = 65534;

bool ended(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

// The parent counts the lines of its collect files itself when the job
// manager gives no count: another account's pipe there, or its link to a
// pipe outside the store, is refused where it is opened, naming it, and
// nothing waits on either (a pipe followed or opened would hold the parent
// until the test's bound).
TEST(StoreDoorJob, CollectFileThatIsAnotherAccountsPipeOrLinkIsRefusedAtOnce) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to a pipe outside the store" : "a pipe");
    qxtest::TempDir work;
    const std::string source = e2e::realPath(work.path()) + "/tree";
    ASSERT_EQ(0, mkdir(source.c_str(), 0755));
    qxtest::writeText(source + "/file", "data\n");
    qxtest::BackupRoot root(1);
    const qx::ScanSummary scanned = e2e::scan(source, 1);
    const std::string collect = CWuPath::GetHoldingFolder(e2e::subclient().collect) + "/CollectTot1.qxf";
    ASSERT_EQ(0, unlink(collect.c_str())) << collect;
    const std::string outside = e2e::realPath(work.path()) + "/pipe";
    const std::string pipe = link ? outside : collect;
    ASSERT_EQ(0, mkfifo(pipe.c_str(), 0666));
    ASSERT_EQ(0, chown(pipe.c_str(), kNobody, kNobody));
    if (link) {
      ASSERT_EQ(0, symlink(outside.c_str(), collect.c_str()));
      ASSERT_EQ(0, lchown(collect.c_str(), kNobody, kNobody));
    }
    qx::flushLog();
    qxtest::JobSpec spec;
    spec.jobId = link ? 12 : 11;
    spec.extra = {"-numcol", "1", "-maxcolnum", "1"};  // no count: the parent counts the lines itself
    const qxtest::ProgramRun run =
        qxtest::runProgram(qxtest::binDir() + "/merrow", qxtest::parentCommandLine(spec), 30);
    ASSERT_TRUE(run.exited && !run.timedOut) << "the parent waited on the pipe: " << run.output;
    EXPECT_NE(0, run.status) << run.output;
    const std::string log = qxtest::readText(root.file("log/merrow.log"));
    EXPECT_NE(std::string::npos, log.find(collect + " is " + (link ? "a symbolic link" : "a named pipe") +
                                          " owned by " + qxtest::account(kNobody)))
        << log;
  }
}

// `mv ROOT ROOT.old; mkdir -m 0700 ROOT` while a job of two streams runs:
// the job goes on in the folder it took and ends there (its log, journal,
// archive files and catalog all in the old folder), and the new folder at
// the root's name gets nothing of it.
TEST(StoreDoorJob, RootMovedAsideWhileAJobRunsKeepsTheJobInTheFolderItHolds) {
  qxtest::TempDir work;
  const std::string source = e2e::realPath(work.path()) + "/tree";
  ASSERT_EQ(0, mkdir(source.c_str(), 0755));
  for (int folder = 0; folder < 40; ++folder) {
    const std::string dir = source + "/d" + std::to_string(folder);
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    for (int file = 0; file < 100; ++file)
      qxtest::writeText(dir + "/f" + std::to_string(file), std::string(4096 + 7 * file, char('a' + folder % 26)));
  }
  qxtest::BackupRoot root(2);
  const std::string top = root.path();
  const std::string old = top + ".old";
  const qx::ScanSummary scanned = e2e::scan(source, 2);
  qx::flushLog();
  const uint64_t jobId = 3020;
  qxtest::RunningProgram job(qxtest::binDir() + "/merrow", e2e::parentArgs(jobId, 2, scanned));
  // From the first archive file on.
  bool archiving = false;
  for (int wait = 0; wait < 3000 && !ended(job.pid()) && !archiving; ++wait) {
    std::vector<std::string> names;
    qx::listDirectory(root.file("archive"), names);
    archiving = std::any_of(names.begin(), names.end(),
                            [](const std::string& n) { return n.find(".qxa") != std::string::npos; });
    if (!archiving) usleep(5 * 1000);
  }
  ASSERT_TRUE(archiving) << "the job ended before it wrote an archive file";
  ASSERT_EQ(0, rename(top.c_str(), old.c_str()));
  ASSERT_EQ(0, mkdir(top.c_str(), 0700));
  const bool movedWhileRunning = !ended(job.pid());
  const qxtest::ProgramRun run = job.wait(180);
  // The test's own root goes back where the fixture removes it.
  std::vector<std::string> inNew = qx::treeEntries(top);
  inNew.erase(std::remove(inNew.begin(), inNew.end(), top), inNew.end());
  qxtest::removeTree(top);
  ASSERT_EQ(0, rename(old.c_str(), top.c_str()));
  ASSERT_TRUE(movedWhileRunning) << "the job ended before the root was moved";
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_EQ(std::vector<std::string>{}, inNew) << "the job wrote into the folder put at the root's name";
  EXPECT_EQ(1u, e2e::calls(jobId, "complete").size()) << "the job ended in the folder it held";
  const std::string log = qxtest::readText(root.file("log/merrow.log"));
  EXPECT_EQ(std::string::npos, log.find("could not be flushed")) << log;
}
