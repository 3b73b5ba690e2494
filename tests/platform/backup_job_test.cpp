// The test kit's end-to-end helpers: collect files for a tree, the command
// lines of the three modes as the host program reads them, and runs with a
// time limit.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CollectLine.h"
#include "MerrowBase.h"
#include "backup_job.h"
#include "kit.h"

using qxtest::BackupRoot;
using qxtest::JobSpec;

namespace {

// Parses a command line with the engine's parser; 0 when accepted.
int parse(MerrowBase& job, std::vector<std::string> args) {
  args.insert(args.begin(), "merrow");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, a by-value copy, so the parser may write to them
  // without touching the caller's list. args must not grow after this loop, or the pointers would
  // dangle.
  for (std::string& a : args) argv.push_back(&a[0]);
  // The closing null is not counted in the argc passed below, which is args.size().
  argv.push_back(nullptr);
  return job.parse_plfs_bkargs(static_cast<int>(args.size()), argv.data());
}

}  // namespace

TEST(BackupJobKit, CollectFilesHoldEveryPathOfTheTreeOnce) {
  qxtest::TempDir source, collect;
  // The name holds a percent sign, a bar and a line feed; unescaped, the line feed alone would
  // split one entry into two lines.
  const std::string odd = source.file("50% off|\nnew line");
  ASSERT_EQ(0, mkdir(source.file("d").c_str(), 0755));
  for (const std::string& path : {source.file("d/a"), odd}) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f) << path;
    fclose(f);
  }
  const std::vector<std::string> files = {collect.file("Collect1.qxf"), collect.file("Collect2.qxf")};
  ASSERT_TRUE(qxtest::writeCollectFiles(source.path(), files));

  std::vector<std::string> decoded;
  for (const std::string& file : files)
    for (std::string line : qxtest::lines(qxtest::readText(file))) {
      // Decoding works in place, which is why the loop takes each line by value.
      ASSERT_TRUE(decodeEscapeChars(line)) << line;
      decoded.push_back(line);
    }
  std::vector<std::string> expected = qxtest::treePaths(source.path());
  // Three entries were made: d, d/a and the odd name. The fourth is the source directory itself.
  ASSERT_EQ(4u, expected.size());
  // Order across the files doesn't matter, so both lists are sorted; a path written twice or left
  // out still makes them differ.
  std::sort(expected.begin(), expected.end());
  std::sort(decoded.begin(), decoded.end());
  EXPECT_EQ(expected, decoded);
  EXPECT_EQ(2u, qxtest::lines(qxtest::readText(files[0])).size()) << "entries are spread over the files";
}

TEST(BackupJobKit, CommandLinesSelectTheirModeForTheJob) {
  BackupRoot root(2);
  JobSpec spec;
  spec.jobId = 77;
  spec.streams = 2;
  spec.collectCount = 3;
  spec.jobToken = "tok";
  struct Case {
    const char* mode;
    std::vector<std::string> args;
    int parent, child, standalone;
  } cases[] = {
      {"parent", qxtest::parentCommandLine(spec), 1, 0, 0},
      {"worker", qxtest::workerCommandLine(spec, 4321, 5, 6), 0, 4321, 0},
      {"single", qxtest::singleCommandLine(spec), 0, 0, 1},
  };
  for (const Case& c : cases) {
    MerrowBase job;
    ASSERT_EQ(0, parse(job, c.args)) << c.mode;
    EXPECT_EQ(c.parent, job.isParent) << c.mode;
    // isChild is more than a flag: for a worker it holds the number given to workerCommandLine,
    // here 4321.
    EXPECT_EQ(c.child, job.isChild) << c.mode;
    EXPECT_EQ(c.standalone, job.isStandalone) << c.mode;
    EXPECT_EQ(77, job.bkArgs.jobId) << c.mode;
    EXPECT_EQ(33u, job.getAppId()) << c.mode;
    EXPECT_EQ(2, job.bkArgs.numStreamsReserved) << c.mode;
  }
  MerrowBase worker;
  ASSERT_EQ(0, parse(worker, qxtest::workerCommandLine(spec, 4321, 5, 6)));
  EXPECT_EQ(5, worker.bkArgs.fdRead);
  EXPECT_EQ(6, worker.bkArgs.fdWrite);
}

TEST(BackupJobKit, RunsEndWithTheirStatusOrAtTheTimeLimit) {
  BackupRoot root;
  // Two sleeps run, one in the background, so the run must end at its one-second limit although
  // the shell is not the sole process left.
  qxtest::ProgramRun slow = qxtest::runProgram("/bin/sh", {"-c", "sleep 30 & sleep 30"}, 1);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_FALSE(slow.exited);

  // These arguments are refused by the program itself: it exits with status 1 and prints nothing,
  // long before the 30 seconds are up.
  qxtest::ProgramRun refused = qxtest::runHost({"-a", "2"}, 30);
  EXPECT_FALSE(refused.timedOut);
  EXPECT_TRUE(refused.exited);
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("", refused.output);
}
