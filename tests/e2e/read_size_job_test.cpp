// The read size of a job's items through the host program: a worker reads in
// the subclient's setting, a single process at the reader's smallest size,
// whatever the subclient sets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "qx/appconfig.h"
#include "qx/log.h"
#include "tree_compare.h"

namespace {

constexpr uint64_t kFileSize = 1 << 20;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace

// A file of 1 MiB goes into the archive in data records of the read size: a
// worker's is the subclient's, a single process asks the subclient nothing
// and reads 2 KiB at a time.
TEST(ReadSizeJob, AWorkerReadsInTheSubclientsReadSizeASingleProcessIn2KiB) {
  const struct {
    const char* mode;
    bool single;
    const char* readKB;  // the subclient's; null: unset
    size_t recordSize;
    const char* logged;  // the read size the item object was initialised with
  } cases[] = {
      {"single process", true, "1024", 2048, "Application read size [0] from Subclient"},
      {"single process", true, nullptr, 2048, "Application read size [0] from Subclient"},
      {"parent with a worker", false, "1024", 1 << 20, "Application read size [1024] from Subclient"},
      {"parent with a worker", false, "256", 256 << 10, "Application read size [256] from Subclient"},
  };
  uint64_t jobId = 1470;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ", " + (c.readKB != nullptr ? c.readKB : "unset"));
    qxtest::BackupRoot root;
    if (c.readKB != nullptr) {
      ASSERT_EQ(0, ApplicationId(2, 33).getSubclient()->setProperty("ReadBufferSizeInKB", c.readKB));
    }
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
    EXPECT_EQ(std::vector<size_t>(kFileSize / c.recordSize, c.recordSize), sizes);
    EXPECT_EQ(std::vector<std::string>{}, qxtest::compareTree(source.path(), qxtest::readJobItems(jobId)));
    qx::flushLog();
    EXPECT_EQ(1u, occurrences(qxtest::readText(qx::logFilePath()), c.logged));
  }
}
