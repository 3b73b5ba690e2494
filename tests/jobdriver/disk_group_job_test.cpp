// A two-stream job handing out its collect files by disk group, run end to
// end through the host program: collect files 1 and 2 list items on one fake
// device and 3 and 4 on another, so the second worker starts with collect
// file 3, and every item is backed up.
//
// Disabled until the process modes run a multi-stream backup: the host
// program's parent stops after initialisation.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "backup_job.h"
#include "kit.h"
#include "qx/platform.h"
#include "qx/log.h"
#include "tree_compare.h"

namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Collect numbers of the parent's assignments, in the order sent.
std::vector<int> assignments() {
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  std::vector<int> sent;
  int collectNum = 0;
  for (const qx::LogRecord& r : records)
    if (sscanf(r.message.c_str(), "Sending collectNum=<%d>", &collectNum) == 1) sent.push_back(collectNum);
  return sent;
}

TEST(DiskGroupJob, DISABLED_SecondStreamStartsOnTheOtherDeviceAndEveryItemIsBackedUp) {
  qxtest::TempDir source;
  qxtest::BackupRoot root(2, {source.path()});
  ASSERT_EQ(0, mkdir(source.file("a").c_str(), 0755));
  ASSERT_EQ(0, mkdir(source.file("b").c_str(), 0755));
  for (const char* name : {"a/1", "a/2", "b/3", "b/4"}) writeFile(source.file(name), std::string("data of ") + name);
  root.write("mounts", "/dev/root / ext4 rw 0 0\ndevA " + source.file("a") + " ext4 rw 0 0\ndevB " +
                           source.file("b") + " ext4 rw 0 0\n");
  root.write("registry.ini", "[FileSystemAgent]\nsCLASSIC_ARBITRATION = n\n");

  // Each collect file starts with an item of its device.
  const std::string results = root.file("JobResults/QX_JobResults/2/33");
  ASSERT_EQ(0, qx::makeDirs(results));
  const std::vector<std::vector<std::string>> collects = {
      {"a/1", "", "a"}, {"a/2"}, {"b/3", "b"}, {"b/4"}};
  for (size_t n = 0; n < collects.size(); ++n) {
    std::string text;
    for (const std::string& name : collects[n])
      text += qxtest::collectEntry(name.empty() ? source.path() : source.file(name)) + "\n";
    writeFile(results + "/CollectTot" + std::to_string(n + 1) + ".qxf", text);
  }

  qxtest::JobSpec spec;
  spec.jobId = 52;
  spec.streams = 2;
  spec.extra = {"-numcol", "4", "-maxcolnum", "4"};
  qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec));
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;

  const std::vector<int> sent = assignments();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(1, sent[0]);
  EXPECT_EQ(3, sent[1]) << "classic dispatch would start the second worker with collect file 2";
  EXPECT_EQ(std::vector<std::string>{}, qxtest::compareTree(source.path(), qxtest::readJobItems(spec.jobId)));
}

}  // namespace
