// A multi-stream job through the host program: the parent, its workers and
// the archive read back against the tree, and the dump tool's verification.

#include <sys/stat.h>

#include "e2e_fixture.h"
#include "qx/log.h"

namespace {

// Index of the first journal line of `call` written by `pid` (0: any
// process); -1 when there is none.
long firstIndex(const std::vector<qx::JournalLine>& journal, const std::string& call, int pid = 0) {
  for (size_t i = 0; i < journal.size(); ++i)
    if (journal[i].call == call && (pid == 0 || journal[i].pid == pid)) return static_cast<long>(i);
  return -1;
}

TEST(MultiStreamJob, TwoStreamsBackUpEveryKindOfItemExactlyOnceInTheJournalsOrder) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  ASSERT_EQ("", qx::makeSampleTree(source));
  qxtest::BackupRoot root(2);
  const qx::ScanSummary scanned = e2e::scan(source, 4);
  // One stream is reserved; the subclient allows two, so the parent asks the
  // job manager for the second.
  const uint64_t jobId = 1501;
  qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(jobId, 1, scanned), 120);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;

  EXPECT_EQ(std::vector<std::string>{}, qx::compareTree(source, qxtest::readJobItems(jobId)));
  EXPECT_EQ(2u, e2e::workersCheckedIn(jobId));

  const std::vector<qx::JournalLine> journal = qxtest::readJobJournal(jobId);
  const int parent = e2e::checkedIn(jobId, "merrowParent_" + std::to_string(jobId));
  ASSERT_NE(0, parent);
  // Each worker was told its parent's process id (not its own), so it can
  // tell when the parent is gone.
  std::vector<qx::LogRecord> log;
  ASSERT_TRUE(qx::readLog(log));
  std::vector<std::string> toldParents;
  for (const qx::LogRecord& record : log)
    if (record.message.compare(0, 26, "Receiving bkArgs from the ") == 0)
      toldParents.push_back(record.message.substr(26, record.message.find(' ', 26) - 26));
  EXPECT_EQ(std::vector<std::string>(2, "Parent=<" + std::to_string(parent) + ">"), toldParents);
  const auto completes = e2e::calls(jobId, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("1", completes[0].arg("status"));
  EXPECT_EQ(1u, e2e::calls(jobId, "sendDirChange").size());
  const long order[] = {firstIndex(journal, "checkIn", parent),
                        firstIndex(journal, "Init2", parent),
                        firstIndex(journal, "sendDirChange", parent),
                        firstIndex(journal, "allocateAdditionalStreams", parent),
                        firstIndex(journal, "streamProgress"),
                        firstIndex(journal, "freeStreams", parent),
                        firstIndex(journal, "complete", parent)};
  for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i) {
    EXPECT_GE(order[i], 0) << "step " << i << " is missing";
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]) << "step " << i << " out of order";
    }
  }

  // The dump tool agrees, and names the item and the field that differ once
  // the tree changes.
  const std::string dump = qxtest::binDir() + "/qxdump";
  qxtest::ProgramRun verify = qxtest::runProgram(dump, {"--verify", std::to_string(jobId), source}, 60);
  EXPECT_EQ(0, verify.status) << verify.output;
  ASSERT_EQ(0, chmod((source + "/dir/plain.txt").c_str(), 0600));
  verify = qxtest::runProgram(dump, {"--verify", std::to_string(jobId), source}, 60);
  EXPECT_EQ(1, verify.status) << verify.output;
  EXPECT_NE(std::string::npos, verify.output.find(source + "/dir/plain.txt: mode")) << verify.output;
}

// A parent ends once its workers are reaped and their messages read: with
// 300 streams reserved, a fixed wait of the reserved streams plus one, in
// the parent or in a worker, would outlast the time limit of the run.
TEST(MultiStreamJob, ParentEndsOnceItsWorkersAreReaped) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  ASSERT_EQ("", qx::makeSampleTree(source));
  qxtest::BackupRoot root(2);
  const qx::ScanSummary scanned = e2e::scan(source, 2);
  const uint64_t jobId = 1502;
  qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(jobId, 300, scanned), 60);
  EXPECT_FALSE(run.timedOut) << "the parent or a worker waited for the reserved streams";
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_EQ(std::vector<std::string>{}, qx::compareTree(source, qxtest::readJobItems(jobId)));
  const auto completes = e2e::calls(jobId, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("1", completes[0].arg("status"));
}

}  // namespace
