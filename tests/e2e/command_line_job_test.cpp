// A job named with the longer forms its command line takes: the application
// followed by a colon and more text, numbers after white space.

#include <unistd.h>

#include "e2e_fixture.h"
#include "qx/log.h"

// "-a 2:33:7" is application 2:33 and "-j ' 7'" job 7: the parent backs up
// that application's collect files for job 7 and passes on the two numbers
// as read to its worker; nothing is written for job 0.
TEST(CommandLineJob, ApplicationBeforeASecondColonAndNumbersAfterBlanksRunTheJobTheyName) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  ASSERT_EQ("", qx::makeSampleTree(source));
  qxtest::BackupRoot root;
  const uint64_t jobId = 7;
  std::vector<std::string> args = e2e::parentArgs(jobId, 1, e2e::scan(source, 1));
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-a") args[i + 1] = "2:33:7";
    if (args[i] == "-j") args[i + 1] = " 7";
    if (args[i] == "-numcol") args[i + 1] = "\t1";
  }
  const qxtest::ProgramRun run = qxtest::runHost(args, 120);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;

  EXPECT_EQ(std::vector<std::string>{}, qx::compareTree(source, qxtest::readJobItems(jobId)));
  const std::vector<qx::JournalLine> completes = e2e::calls(jobId, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("1", completes[0].arg("status"));
  EXPECT_EQ(1u, e2e::workersCheckedIn(jobId));
  EXPECT_NE(0, access(root.file("jobs/0").c_str(), F_OK));

  std::vector<qx::LogRecord> log;
  ASSERT_TRUE(qx::readLog(log));
  std::vector<std::string> workerLines;
  for (const qx::LogRecord& record : log)
    if (record.message.compare(0, 14, "Child Args - '") == 0) workerLines.push_back(record.message);
  ASSERT_EQ(1u, workerLines.size());
  EXPECT_NE(std::string::npos, workerLines[0].find(" -j 7 ")) << workerLines[0];
  EXPECT_NE(std::string::npos, workerLines[0].find(" -a 2:33 ")) << workerLines[0];
}
