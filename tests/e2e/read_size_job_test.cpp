// The read size of a job's items through the host program: every mode reads
// in the subclient's setting.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "qx/appconfig.h"
#include "tree_compare.h"

namespace {

constexpr uint64_t kFileSize = 4 << 20;

}  // namespace

// A single process reads its items in the subclient's read size, as the
// parent's workers do: a file of 4 MiB goes into the archive in data records
// of that size.
TEST(ReadSizeJob, EveryModeReadsInTheSubclientsReadSize) {
  const struct {
    const char* mode;
    bool single;
    const char* readKB;
    size_t records;
  } cases[] = {
      {"single process", true, "1024", 4},
      {"single process", true, "256", 16},
      {"parent with a worker", false, "1024", 4},
  };
  uint64_t jobId = 1470;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ", " + c.readKB + " KiB");
    qxtest::BackupRoot root;
    ASSERT_EQ(0, ApplicationId(2, 33).getSubclient()->setProperty("ReadBufferSizeInKB", c.readKB));
    qxtest::TempDir source;
    std::string contents(kFileSize, '\0');
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('a' + i % 26);  // no hole
    qxtest::writeText(source.file("big"), contents);
    std::vector<std::string> args;
    if (c.single) {
      ASSERT_TRUE(qxtest::writeCollectFiles(source.path(), {e2e::subclient().collect}));
      qxtest::JobSpec spec;
      spec.jobId = ++jobId;
      args = qxtest::singleCommandLine(spec);
    } else {
      args = e2e::parentArgs(++jobId, 1, e2e::scan(source.path(), 1));
    }
    const qxtest::ProgramRun run = qxtest::runHost(args, 120);
    ASSERT_EQ(0, run.status) << run.output;
    std::vector<size_t> sizes;
    for (const qxtest::ArchiveRecord& record : qxtest::buffersOf(qxtest::readJobArchiveFiles(jobId)))
      if (record.type == qx::kItemData) sizes.push_back(record.payload.size());
    EXPECT_EQ(std::vector<size_t>(c.records, kFileSize / c.records), sizes);
    EXPECT_EQ(std::vector<std::string>{}, qxtest::compareTree(source.path(), qxtest::readJobItems(jobId)));
  }
}
