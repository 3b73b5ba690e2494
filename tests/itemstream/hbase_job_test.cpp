// An HBase job run end to end through the host program: a small store tree
// is published under its namespace and table.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "KXFileHeader.h"
#include "archive_reader.h"
#include "backup_job.h"
#include "index_reader.h"
#include "qx/journal.h"
#include "qx/subclient.h"

namespace {

// The test masks platform flags with this bit: it must be clear on the published namespace and
// table folders and set on the file stored below them.
const uint64_t kHiddenInBrowse = 0x8000000000ULL;

subclientFiles jobFiles() {
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  return files;
}

// The archived header is in wire byte order, so it is converted before a flag is read. The copy is
// bounded by both sizes: a short header can't be read past its end, nor a long one overrun the
// struct.
uint64_t platformFlagsOf(const qx::ArchiveItem& item) {
  KXFileHeader wire, host;
  std::memcpy(&wire, item.header.data(), std::min(item.header.size(), sizeof wire));
  ConvertKXFileHeaderByteOrder(&wire, &host);
  return host.h_platform_flags;
}

// The (meta type, value) entries of an item's metadata buffers.
std::map<uint32_t, std::string> metadataOf(const qx::ArchiveItem& item) {
  std::map<uint32_t, std::string> entries;
  for (const auto& extra : item.extras) {
    if (extra.first != PL_FS_INDEX_METADATA) continue;
    std::vector<qxtest::MetaEntry> decoded;
    qxtest::decodeMetadata(extra.second, decoded);
    // A later entry with the same id replaces an earlier one.
    for (const qxtest::MetaEntry& entry : decoded) entries[entry.id] = entry.value;
  }
  return entries;
}

}  // namespace

TEST(HBaseJob, StoreTreeIsPublishedByNamespaceAndTableAndALinkFailsAlone) {
  qxtest::BackupRoot root;
  qxtest::TempDir store;
  // The tilde in the directory name separates namespace from table: "ns1~t1" is expected back as
  // "/ns1" and "/ns1/t1".
  const std::string table = store.path() + "/ns1~t1/a/b/c";
  ASSERT_EQ(0, system(("mkdir -p '" + table + "'").c_str()));
  FILE* out = fopen((table + "/f").c_str(), "w");
  ASSERT_NE(nullptr, out);
  fputs("cells\n", out);
  fclose(out);
  // The relative target "a" exists beside the link, so the link is not dangling; it is still
  // expected to fail.
  const std::string link = store.path() + "/ns1~t1/link";
  ASSERT_EQ(0, symlink("a", link.c_str()));
  const subclientFiles files = jobFiles();
  ASSERT_TRUE(qxtest::writeCollectFiles(store.path(), {files.collect}));

  qxtest::JobSpec spec;
  spec.jobId = 2010;
  spec.extra = {"-hbase", "-hbaseBkpRoot", store.path() + "/"};
  qxtest::ProgramRun run = qxtest::runHost(qxtest::singleCommandLine(spec), 120);
  EXPECT_EQ(0, run.status) << run.output;

  std::map<std::string, uint64_t> flags;  // name -> platform flags
  std::map<std::string, std::map<uint32_t, std::string>> metadata;
  for (const qx::ArchiveItem& item : qxtest::readJobItems(spec.jobId)) {
    flags[item.name] = platformFlagsOf(item);
    metadata[item.name] = metadataOf(item);
    EXPECT_FALSE(item.name.empty());
  }
  // The whole local path follows the table's published name: a store at /tmp/s gives
  // /ns1/t1/tmp/s/ns1~t1/a/b/c/f.
  const std::string fileName = "/ns1/t1" + table + "/f";
  // Presence has to be asserted first, because operator[] below would insert a zero for a missing
  // name and the two "not hidden" checks would then pass.
  for (const std::string& name : {std::string("/ns1"), std::string("/ns1/t1"), fileName})
    ASSERT_EQ(1u, flags.count(name)) << name;
  EXPECT_EQ(0u, flags["/ns1"] & kHiddenInBrowse);
  EXPECT_EQ(0u, flags["/ns1/t1"] & kHiddenInBrowse);
  EXPECT_NE(0u, flags[fileName] & kHiddenInBrowse);
  EXPECT_EQ("6", metadata["/ns1"][0x6DF1D348]);
  EXPECT_EQ("7", metadata["/ns1/t1"][0x6DF1D348]);
  // The root went to the host with a trailing slash and is recorded without it.
  EXPECT_EQ(store.path(), metadata["/ns1/t1"][0x5509CB6C]);
  for (const auto& entry : flags) EXPECT_EQ(std::string::npos, entry.first.find("link")) << entry.first;

  // The link is the one failed item: a partial success.
  std::vector<qx::JournalLine> lines;
  ASSERT_TRUE(qx::readJournal(spec.jobId, lines));
  // This stays empty if the journal has no "complete" call, which makes the comparison below fail.
  std::string completion;
  for (const auto& line : lines)
    if (line.call == "complete") completion = line.arg("status");
  EXPECT_EQ("3", completion);
  // The list must hold exactly this line, the link's path and errno 22 (EINVAL).
  EXPECT_EQ(std::vector<std::string>{link + ":22"}, qxtest::lines(qxtest::readText(files.failures)));
}
