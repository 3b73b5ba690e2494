// The catalog pass: items indexed with the archive file that holds their
// data, the index reference of each, the offsets a worker reports to its
// parent, the index flushes, and the pass's end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive_setup.h"
#include "index_reader.h"
#include "qx/jobmgr.h"
#include "worker_fixture.h"
#include "workers/backup_run.h"

using namespace wtest;

namespace {

// An archive file of the snapshot job whose items are catalogued.
uint32_t snapshotArchiveFile() {
  QXArchive archive(nullptr, true, nullptr);
  return qxtest::openArchiveFile(archive, 1);
}

// A catalog job ("-snap") of application type 13, initialised, with its
// scripted item object and `lines` items in its collect file, each a real
// empty file (the catalog pass opens its items for real). A worker talks to
// `channel` (its parent's next assignment, collect number 0, is already
// sent).
struct CatalogJob {
  ScriptedJob job;
  qxtest::TempDir tree;
  std::vector<uint64_t> offsets;  // of each line

  CatalogJob(long long jobId, int lines, WorkerChannel* channel, const std::vector<std::string>& items = {}) {
    std::vector<std::string> args = jobArgs(jobId, {"-snap"});
    if (channel != nullptr) args.insert(args.begin(), {"-child", std::to_string(getpid())});
    parse(job, args);
    if (channel != nullptr) {
      job.childInfo.pid = getpid();
      job.childInfo.fdRead = channel->workerRead();
      job.childInfo.fdWrite = channel->workerWrite();
      job.parentPid = getpid();
      channel->sendAssignment(0);
    }
    initialise(job);
    job.getCollectFileAttrib();
    job.setBackupObject(&job.scripted);
    std::string text;
    for (int i = 0; i < lines; ++i) {
      offsets.push_back(text.size());
      const std::string path =
          tree.path() + (i < static_cast<int>(items.size()) ? items[i] : "/f" + std::to_string(i));
      writeFile(path, "");
      text += path + "\n";
    }
    writeFile(collect(), text);
  }
  std::string collect() const { return std::string(job.collectFileDir) + "/CollectTot3.qxf"; }
  // The pass over the collect file as DoBackup dispatches to it once the
  // run is prepared (the snapshot set-up a catalog job needs first is not
  // part of this build).
  int run(int32_t collectNum, int32_t archiveId) {
    job.childInfo.collectNum = collectNum;
    job.childInfo.archiveID = archiveId;
    snprintf(job.subclientInfo.collect, sizeof job.subclientInfo.collect, "%s", collect().c_str());
    if (!job.OpenCollectFile(collect())) return -100;
    workers::RunSettings settings;
    return workers::runCatalogPass(job, settings);
  }
};

std::vector<qxtest::IndexRecord> indexRecords(uint32_t type) {
  std::vector<qxtest::IndexRecord> all, found;
  qxtest::readIndexRecords(all);
  for (const auto& r : all)
    if (r.type == type) found.push_back(r);
  return found;
}

std::vector<int32_t> offsetMessages(const std::string& bytes) {
  std::vector<int32_t> offsets;
  for (const WorkerMessage& m : splitMessages(bytes, false))
    if (m.type == MSG_CATALOG_OFFSET) offsets.push_back(m.value);
  return offsets;
}

}  // namespace

TEST(CatalogPass, WorkerReportsItsOffsetEveryIntervalOfItems) {
  const struct {
    const char* registry;  // "nCatalogRestartCommitInterval"
    std::vector<int> items;  // 1-based items whose offsets are reported
  } cases[] = {
      {nullptr, {}},        // 450 lines: every 500 items
      {"200", {200, 400}},
      {"150", {}},          // not a multiple of 100: refused
      {"99", {}},
  };
  long long jobId = 1200;
  for (const auto& c : cases) {
    WorkerRoot root(13);
    if (c.registry != nullptr)
      root.write("registry.ini", std::string("[FileSystemAgent]\nnCatalogRestartCommitInterval = ") + c.registry + "\n");
    const uint32_t archiveId = snapshotArchiveFile();
    WorkerChannel channel;
    CatalogJob catalog(++jobId, 450, &channel);
    EXPECT_EQ(0, catalog.run(3, static_cast<int32_t>(archiveId)));
    std::vector<int32_t> expected;
    for (int item : c.items) expected.push_back(static_cast<int32_t>(catalog.offsets[item - 1]));
    const std::string bytes = channel.received();
    EXPECT_EQ(expected, offsetMessages(bytes)) << (c.registry ? c.registry : "(absent)");
    const auto messages = splitMessages(bytes, false);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(MSG_COLLECT_DONE, messages.back().type);
    EXPECT_EQ(3, messages.back().value);
    EXPECT_EQ(450u, indexRecords(qx::QX_IDX_FILE_INFO).size());
  }
}

TEST(CatalogPass, OffsetThatDoesNotFitTheMessageIsNotReported) {
  WorkerRoot root(13);
  root.write("registry.ini", "[FileSystemAgent]\nnCatalogRestartCommitInterval = 100\n");
  const uint32_t archiveId = snapshotArchiveFile();
  WorkerChannel channel;
  std::vector<std::string> items(200);
  for (int i = 0; i < 200; ++i) items[i] = "/f" + std::to_string(i);
  items[99] = "/huge";
  CatalogJob catalog(1210, 200, &channel, items);
  catalog.job.scripted.forcedOffsets[catalog.tree.path() + "/huge"] = 5000000000ULL;
  EXPECT_EQ(0, catalog.run(3, static_cast<int32_t>(archiveId)));
  EXPECT_EQ(std::vector<int32_t>{static_cast<int32_t>(catalog.offsets[199])}, offsetMessages(channel.received()));
}

TEST(CatalogPass, IndexReferenceCarriesTheCollectNumberInItsTopBits) {
  const struct {
    int32_t collectNum;
    int result;
    size_t indexed;
    const char* state;  // of backupDone
  } cases[] = {{65535, 0, 2, "1"}, {65536, 1, 0, "0"}};
  long long jobId = 1220;
  for (const auto& c : cases) {
    WorkerRoot root(13);
    const uint32_t archiveId = snapshotArchiveFile();
    CatalogJob catalog(++jobId, 2, nullptr);
    EXPECT_EQ(c.result, catalog.run(c.collectNum, static_cast<int32_t>(archiveId))) << c.collectNum;
    const auto files = indexRecords(qx::QX_IDX_FILE_INFO);
    ASSERT_EQ(c.indexed, files.size()) << c.collectNum;
    for (size_t i = 0; i < files.size(); ++i)
      EXPECT_EQ((static_cast<uint64_t>(c.collectNum) << 48) + catalog.offsets[i], files[i].fileInfo.reference);
    const auto afiles = indexRecords(qx::QX_IDX_AFILE_INFO);
    ASSERT_EQ(1u, afiles.size());
    EXPECT_EQ(std::to_string(archiveId), afiles[0].value("aFileNumber"));
    const auto done = indexRecords(qx::QX_IDX_BACKUP_DONE);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(c.state, done[0].value("state")) << c.collectNum;
  }
}

TEST(CatalogPass, QuitBeforeTheFirstItemEndsTheJobWithTheQuitCause) {
  WorkerRoot root(13);
  const uint32_t archiveId = snapshotArchiveFile();
  CatalogJob catalog(1230, 3, nullptr);
  qx::writeJobState(1230, "quit", "1");
  EXPECT_EQ(1, catalog.run(3, static_cast<int32_t>(archiveId)));
  EXPECT_EQ("0x1300013C", calls(1230, "setPendingCause").at(0).arg("code"));
  EXPECT_TRUE(indexRecords(qx::QX_IDX_AFILE_INFO).empty());
  EXPECT_TRUE(indexRecords(qx::QX_IDX_RESTART_INFO).empty());
  const auto done = indexRecords(qx::QX_IDX_BACKUP_DONE);
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ("0", done[0].value("state"));
}

TEST(CatalogPass, WithoutAnArchiveFileNothingIsIndexed) {
  WorkerRoot root(13);
  CatalogJob catalog(1240, 3, nullptr);
  EXPECT_EQ(0, catalog.run(3, 0));
  EXPECT_EQ(-1, catalog.job.childInfo.archiveID);
  EXPECT_TRUE(indexRecords(qx::QX_IDX_FILE_INFO).empty());
  EXPECT_TRUE(catalog.job.scripted.opened.empty());
}

TEST(CatalogPass, IndexedItemsFlushTheIndexAtTheFileCountInterval) {
  WorkerRoot root(13);
  const uint32_t archiveId = snapshotArchiveFile();
  CatalogJob catalog(1250, 5, nullptr);
  catalog.job.unixCompanion->SetIndexFlushIntervalFileCount(2);
  EXPECT_EQ(0, catalog.run(3, static_cast<int32_t>(archiveId)));
  size_t flushes = 0, closes = 0;
  for (const auto& r : indexRecords(qx::QX_IDX_RESTART_INFO)) {
    flushes += r.value("text") == "INVALID_AFILE_OFFSET";
    closes += r.value("offset") == "-1";
  }
  EXPECT_EQ(2u, flushes);
  EXPECT_EQ(1u, closes);
}
