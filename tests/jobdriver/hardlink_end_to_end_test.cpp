// A tree with hard links recorded by the manager, split and merged, then
// backed up by a "-hlon" job: a name removed after the scan is backed up
// through another name of its group found in the table, and without the
// table the job fails.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "HardLinkManager.h"
#include "archive_reader.h"
#include "backup_job.h"
#include "hardlink_fixture.h"
#include "kit.h"
#include "qx/log.h"
#include "qx/platform.h"

namespace {

using qxtest::BackupRoot;
using qxtest::JobSpec;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool logHolds(const std::string& text) {
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  for (const qx::LogRecord& r : records)
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

TEST(HardLinkEndToEnd, MergedCollectFilesBackUpLinkedItemsThroughTheTable) {
  qxtest::TempDir source;
  BackupRoot root(1, {source.path()});
  ASSERT_EQ(0, mkdir(source.file("d").c_str(), 0755));
  writeFile(source.file("first"), "linked data");
  ASSERT_EQ(0, link(source.file("first").c_str(), source.file("d/second").c_str()));
  ASSERT_EQ(0, link(source.file("first").c_str(), source.file("d/third").c_str()));
  writeFile(source.file("plain"), "plain data");

  // The scan: linked items go to the manager, the rest to collect file 1.
  const std::string results = root.file("JobResults/QX_JobResults/2/33");
  ASSERT_EQ(0, qx::makeDirs(results));
  HardLinkManager::closeHLTableClass();
  {
    qxtest::HardLinkFeatureOn on;
    HardLinkManager manager;
    manager.initHardLinkManager(results, "CollectTot");
    std::string regular;
    for (const std::string& path : qxtest::treePaths(source.path())) {
      struct stat st;
      ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
      if (S_ISREG(st.st_mode) && st.st_nlink > 1)
        ASSERT_TRUE(manager.InsertEntryInHCollectFile(1, path, "", st)) << path;
      else
        regular += qxtest::collectEntry(path) + "\n";
    }
    writeFile(results + "/CollectTot1.qxf", regular);
    writeFile(results + "/DCTmp.qxf", source.path() + "\n");
    ASSERT_TRUE(manager.SplitHCollectFile(1, false, 0));
    unsigned collectNumber = 0;
    int missing = -1;
    ASSERT_TRUE(manager.MergeSplitFiles(collectNumber, missing));
    ASSERT_EQ(3u, collectNumber) << "the split file of collect 1, then collect 1 itself";
    ASSERT_EQ(0, missing);
  }
  HardLinkManager::closeHLTableClass();

  // The name the split file carries disappears after the scan.
  ASSERT_EQ(0, unlink(source.file("first").c_str()));
  JobSpec spec;
  spec.jobId = 41;
  spec.collectCount = 2;
  spec.extra = {"-hlon"};
  qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec));
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  bool linkedSent = false;
  for (const qx::ArchiveItem& item : qxtest::readJobItems(spec.jobId))
    if (item.data == "linked data") linkedSent = true;
  EXPECT_TRUE(linkedSent) << "the group was backed up through another of its names";

  // Without the table the missing name cannot be resolved: the job fails.
  for (const char* name : {"/hardLinks", "/hardLinks.dat", "/hardLinks.idx"}) unlink((results + name).c_str());
  spec.jobId = 42;
  run = qxtest::runHost(qxtest::parentCommandLine(spec));
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_NE(0, run.status) << run.output;
  EXPECT_TRUE(logHolds("Hard Links Table Does not exists or may be corrupt. Failing backup."));
}

}  // namespace
