// Jobs that do not run through in one go: a worker killed mid-job fails the
// job and gives its stream back, and the job run again as a restart backs up
// what was not done; a restarted job resumes each collect file where its
// restart information says.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "e2e_fixture.h"
#include "qx/jobmgr.h"
#include "qx/platform.h"
#include "qx/strings.h"

namespace {

constexpr int kCollectFiles = 4;

void makeFiles(const std::string& dir, int count) {
  ASSERT_EQ(0, qx::makeDirs(dir));
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(0, qx::replaceFile(dir + "/file" + std::to_string(i), std::string(1000 + i, 'a' + i % 26)));
}

std::string collectDirectory() {
  return qx::rootPath("JobResults/QX_JobResults/2/33");
}

// The stream resource of the archive file a process wrote; 0 when none.
int resourceOf(uint64_t jobId, int pid) {
  for (const qx::ArchiveCatalogEntry& entry : qxtest::jobArchiveFiles(jobId))
    for (const qxtest::ArchiveRecord& record : qxtest::readArchiveFile(entry.archiveId))
      if (static_cast<int>(record.pid) == pid) return entry.resourceId;
  return 0;
}

// A worker of the job that has sent at least `items` items, waiting at most
// 30 seconds; 0 when none did.
int workerWithItems(uint64_t jobId, int parent, uint64_t items) {
  for (int tries = 0; tries < 1500; ++tries) {
    for (const qx::JournalLine& line : e2e::calls(jobId, "streamProgress"))
      if (line.pid != parent && strtoull(line.arg("items").c_str(), nullptr, 10) >= items) return line.pid;
    usleep(20000);
  }
  return 0;
}

TEST(Restart, KilledWorkerFailsTheJobAndTheRestartBacksUpWhatWasNotDone) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  makeFiles(source, 30);
  qxtest::BackupRoot root(2);
  const qx::ScanSummary scanned = e2e::scan(source, kCollectFiles);
  // A slow disk keeps the workers busy long enough to lose one mid-job.
  root.setKnobs("DlpBackupReader::read.delayMs = 60\n");
  const uint64_t jobId = 1601;
  qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", e2e::parentArgs(jobId, 2, scanned));
  const int victim = workerWithItems(jobId, parent.pid(), 2);
  ASSERT_NE(0, victim);
  ASSERT_EQ(0, kill(victim, SIGKILL));
  qxtest::ProgramRun run = parent.wait(120);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(1, run.status) << run.output;

  auto completes = e2e::calls(jobId, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("2", completes[0].arg("status"));
  const int resource = resourceOf(jobId, victim);
  ASSERT_NE(0, resource);
  bool released = false;
  for (const qx::JournalLine& line : e2e::calls(jobId, "freeStreams"))
    released = released || line.arg("resourceId") == std::to_string(resource);
  EXPECT_TRUE(released) << "the killed worker's stream is given back";

  // The restart: collect files the first run finished are done (one told by
  // the restart file, the others by the job manager's restart string), the
  // rest start again.
  std::set<std::string> done;
  for (const qx::ArchiveItem& item : e2e::backedUpItems(jobId)) done.insert(item.name);
  std::string restartString;
  std::string restartFile;
  std::vector<int> finished;
  for (int n = 1; n <= kCollectFiles; ++n) {
    bool complete = true;
    for (const std::string& entry : e2e::entriesOfCollectFile(source, n, kCollectFiles))
      complete = complete && done.count(entry) != 0;
    if (!complete) continue;
    finished.push_back(n);
    if (finished.size() == 1)
      restartFile += std::to_string(n) + " -1\n";
    else
      restartString += "-o " + std::to_string(n) + "|-1 ";
  }
  ASSERT_LT(finished.size(), static_cast<size_t>(kCollectFiles)) << "the killed worker left a collect file undone";
  ASSERT_EQ(0, qx::replaceFile(collectDirectory() + "/restartFile", restartFile));
  ASSERT_EQ(0, qx::writeJobState(jobId, "restartString", restartString));
  root.setKnobs("");
  const uint32_t firstRun = e2e::lastArchiveId(jobId);
  run = qxtest::runHost(e2e::parentArgs(jobId, 2, scanned), 120);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  completes = e2e::calls(jobId, "complete");
  ASSERT_EQ(2u, completes.size());
  EXPECT_EQ("1", completes[1].arg("status"));

  // Nothing of a finished collect file again, and both runs together hold
  // every item.
  const std::vector<std::string> again = e2e::itemNamesAfter(jobId, firstRun);
  for (int n : finished)
    for (const std::string& entry : e2e::entriesOfCollectFile(source, n, kCollectFiles))
      EXPECT_FALSE(std::binary_search(again.begin(), again.end(), entry)) << entry << " was backed up again";
  EXPECT_EQ(std::vector<std::string>{}, qx::compareTree(source, e2e::backedUpItems(jobId)));
}

TEST(Restart, RestartedJobResumesEachCollectFileAtItsOffset) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  makeFiles(source, 9);
  qxtest::BackupRoot root(1);
  const qx::ScanSummary scanned = e2e::scan(source, 2);
  // Collect file 1 resumes at its third line; collect file 2 is done.
  const std::vector<std::string> first = e2e::entriesOfCollectFile(source, 1, 2);
  ASSERT_GE(first.size(), 4u);
  const size_t offset = encodeEscapeChars(first[0]).size() + 1 + encodeEscapeChars(first[1]).size() + 1;
  const uint64_t jobId = 1602;
  ASSERT_EQ(0, qx::replaceFile(collectDirectory() + "/restartFile", "2 -1\n"));
  ASSERT_EQ(0, qx::writeJobState(jobId, "restartString", "-o 1|" + std::to_string(offset) + " "));
  qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(jobId, 1, scanned), 120);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;

  std::vector<std::string> expected(first.begin() + 2, first.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, e2e::itemNamesAfter(jobId, 0));
}

}  // namespace
