// A two-stream job handing out its collect files by disk group, run end to
// end through the host program: collect files 1 and 2 list items on one
// device and 3 and 4 on another, so the second worker starts on the other
// device with collect file 3 (classic dispatch would give it 2), and every
// item is backed up. A collect file whose first line is no plain path cannot
// be placed: the job falls back to classic dispatch and still completes.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "e2e_fixture.h"
#include "qx/log.h"

namespace {

// Collect numbers of the parent's assignments, in the order sent.
std::vector<int> assignments() {
  std::vector<qx::LogRecord> records;
  EXPECT_TRUE(qx::readLog(records));
  std::vector<int> sent;
  int collectNum = 0;
  for (const qx::LogRecord& r : records)
    if (sscanf(r.message.c_str(), "Sending collectNum=<%d>", &collectNum) == 1 && collectNum != 0)
      sent.push_back(collectNum);
  return sent;
}

struct DiskGroupCase {
  const char* name;
  const char* firstLinePrefix;  // before the first entry of collect file 1
  int secondWorkerStartsWith;
};

class DiskGroupJob : public ::testing::TestWithParam<DiskGroupCase> {};

TEST_P(DiskGroupJob, EveryItemIsBackedUp) {
  const DiskGroupCase& c = GetParam();
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  const std::string a = source + "/a";
  const std::string b = source + "/b";
  for (const std::string& dir : {source, a, b}) ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  for (const std::string& file : {a + "/1", a + "/2", b + "/3", b + "/4"}) {
    std::ofstream out(file, std::ios::binary);
    out << "data of " << file;
  }

  qxtest::BackupRoot root(2);
  root.write("mounts", "/dev/root / ext4 rw 0 0\ndevA " + a + " ext4 rw 0 0\ndevB " + b + " ext4 rw 0 0\n");
  root.write("registry.ini", "[FileSystemAgent]\nsCLASSIC_ARBITRATION = n\n");
  qx::ScanSummary scanned = e2e::scan(source, 4);
  // The scan spreads the entries over the files in turn; each collect file
  // is rewritten to begin with an item of its device.
  const std::vector<std::vector<std::string>> collects = {{a + "/1", source, a}, {a + "/2"}, {b + "/3", b}, {b + "/4"}};
  for (size_t n = 0; n < collects.size(); ++n) {
    std::ofstream out(scanned.collectDirectory + "/CollectTot" + std::to_string(n + 1) + ".qxf",
                      std::ios::binary | std::ios::trunc);
    for (const std::string& path : collects[n])
      out << (n == 0 && path == collects[0][0] ? c.firstLinePrefix : "") << qxtest::collectEntry(path) << "\n";
  }

  const uint64_t jobId = 52;
  qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(jobId, 2, scanned), 120);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;

  const std::vector<int> sent = assignments();
  ASSERT_EQ(4u, sent.size());
  EXPECT_EQ(1, sent[0]);
  EXPECT_EQ(c.secondWorkerStartsWith, sent[1]);
  EXPECT_EQ(std::vector<std::string>{}, qx::compareTree(source, qxtest::readJobItems(jobId)));
}

const DiskGroupCase kCases[] = {
    {"ArbitrationStartsTheSecondWorkerOnTheOtherDevice", "", 3},
    {"UnplaceableCollectFileFallsBackToClassicDispatch", "???", 2},
};
INSTANTIATE_TEST_SUITE_P(Cases, DiskGroupJob, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DiskGroupCase>& info) { return info.param.name; });

}  // namespace
