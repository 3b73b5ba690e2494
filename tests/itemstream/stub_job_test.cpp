// A stub job run end to end through the host program: migrated items go out
// as their stub data, and only a stub the job's application made carries its
// stub GUID into the index.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "KXFileHeader.h"
#include "archive_reader.h"
#include "backup_job.h"
#include "index_reader.h"
#include "qx/subclient.h"

namespace {

const uint32_t kStubGUID = 0xE0D098D3;

// The (meta type, value) entries of an item's metadata buffers.
std::multimap<uint32_t, std::string> metadataOf(const qx::ArchiveItem& item) {
  std::multimap<uint32_t, std::string> entries;
  for (const auto& extra : item.extras) {
    if (extra.first != PL_FS_INDEX_METADATA) continue;
    std::vector<qxtest::MetaEntry> decoded;
    std::string error;
    EXPECT_TRUE(qxtest::decodeMetadata(extra.second, decoded, &error)) << error;
    for (const qxtest::MetaEntry& entry : decoded) entries.emplace(entry.id, entry.value);
  }
  return entries;
}

}  // namespace

// A stub that names no application GUID and another application's id takes
// the item out of turbo mode: it is backed up as it is, without a stub GUID.
// The next item is in turbo mode again.
TEST(StubJob, OnlyStubsOfTheJobsApplicationCarryTheirStubGUID) {
  qxtest::BackupRoot root;
  qxtest::TempDir source;
  const std::string alien = source.file("alien"), own = source.file("own"), plain = source.file("plain");
  for (const std::string& path : {alien, own, plain}) qxtest::writeText(path, std::string(5000, 'd'));
  root.write("migrated", alien + "\tguid=G-alien;appid=99\n" + own + "\tguid=G-own;appid=33\n");
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  qxtest::writeText(files.collect, alien + "\n" + own + "\n" + plain + "\n");

  qxtest::JobSpec spec;
  spec.jobId = 3301;
  spec.extra = {"-stub"};
  const qxtest::ProgramRun run = qxtest::runHost(qxtest::singleCommandLine(spec), 120);
  EXPECT_EQ(0, run.status) << run.output;

  std::map<std::string, std::multimap<uint32_t, std::string>> metadata;
  std::map<std::string, uint64_t> sizes;
  for (const qx::ArchiveItem& item : qxtest::readJobItems(spec.jobId)) {
    metadata[item.name] = metadataOf(item);
    sizes[item.name] = item.contentSize;
  }
  ASSERT_EQ(3u, metadata.size()) << run.output;
  EXPECT_EQ(0u, metadata[alien].count(kStubGUID));
  ASSERT_EQ(1u, metadata[own].count(kStubGUID));
  EXPECT_EQ("G-own", metadata[own].find(kStubGUID)->second);
  EXPECT_EQ(0u, metadata[plain].count(kStubGUID));
  // Both stubs went out as their stub data, the plain file as its bytes.
  EXPECT_EQ(4096u, sizes[alien]);
  EXPECT_EQ(4096u, sizes[own]);
  EXPECT_EQ(5000u, sizes[plain]);
}
