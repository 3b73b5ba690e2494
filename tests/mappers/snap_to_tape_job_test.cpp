// A snapshot-to-tape job through the host program: the items are read from
// the mounted snapshot and recorded under their source names; a snapshot
// set that cannot be loaded fails the job.
//
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "backup_job.h"
#include "kit.h"
#include "qx/appconfig.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/snapshot.h"
#include "tree_compare.h"

namespace {

constexpr uint64_t kJobId = 700;
constexpr int64_t kSnapJobId = 650;

void writeFile(const std::string& path, const std::string& text) { ASSERT_EQ(0, qx::replaceFile(path, text)); }

// A live tree, a copy of it standing for its mounted snapshot, and the live
// tree changed after the copy was made.
struct SnapshottedTree {
  qxtest::TempDir work;
  std::string live = work.file("live");
  std::string snapshot = work.file("snapshot");

  void make() {
    ASSERT_EQ(0, qx::makeDirs(live + "/dir"));
    writeFile(live + "/a.txt", "as it was when the snapshot was taken\n");
    writeFile(live + "/dir/b.txt", "bee\n");
    ASSERT_EQ(0, system(("cp -a '" + live + "' '" + snapshot + "'").c_str()));
    writeFile(live + "/a.txt", "changed after the snapshot\n");
    writeFile(live + "/dir/new.txt", "not in the snapshot\n");
  }
};

// The job under the root: the application with a snapshot engine, its collect files
// naming the snapshot's paths as the live tree has them, and the recorded
// snapshot set.
void prepareJob(const SnapshottedTree& tree) {
  ApplicationId app(2, 33);
  ASSERT_NE(nullptr, app.getSubclient());
  ASSERT_EQ(0, app.getSubclient()->setProperty("SnapEngine", "3"));

  // A snapshot-to-tape copy keeps its collect files in the job's results
  // directory.
  const std::string collectDir = qx::jobResultsDirectory(2, kJobId);
  ASSERT_EQ(0, qx::makeDirs(collectDir));
  std::string lines;
  for (const std::string& path : qxtest::treePaths(tree.snapshot))
    lines += qxtest::collectEntry(tree.live + path.substr(tree.snapshot.size())) + "\n";
  writeFile(collectDir + "/CollectTot1.qxf", lines);  // the parent's first collect file
  writeFile(collectDir + "/CollectTot.qxf", lines);   // a single process's
  writeFile(collectDir + "/DCTmp.qxf", tree.live + "\n");

  SMVolSnapInfo set;
  SMVolumeInfo volume;
  volume.setVolumeId(1);
  volume.setSourcePath(tree.live);
  volume.setMountPath(tree.snapshot);
  volume.setArchFileId(1);
  set.volumes().push_back(volume);
  SMSnapInfo snap;
  snap.setSnapId(1);
  set.snapshots().push_back(snap);
  set.volSnapMaps().emplace_back(1, 1);
  ASSERT_EQ(0, qx::writeSnapshotSet(kSnapJobId, set));
}

qxtest::JobSpec snapToTapeJob() {
  qxtest::JobSpec job;
  job.jobId = kJobId;
  job.extra = {"-snaptape", "-snapJID", std::to_string(kSnapJobId), "-numcol", "1", "-maxcolnum", "1"};
  return job;
}

TEST(SnapToTapeJob, ArchiveHoldsTheSnapshotsDataUnderSourceNames) {
  SnapshottedTree tree;
  tree.make();
  qxtest::BackupRoot root;
  prepareJob(tree);

  qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(snapToTapeJob()));
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;

  std::vector<qx::ArchiveItem> items = qxtest::readJobItems(kJobId);
  // Put the snapshot where the live tree was, so the items compare against
  // the data and names they must hold.
  ASSERT_EQ(0, rename(tree.live.c_str(), (tree.live + ".changed").c_str()));
  ASSERT_EQ(0, rename(tree.snapshot.c_str(), tree.live.c_str()));
  for (const std::string& difference : qxtest::compareTree(tree.live, items)) ADD_FAILURE() << difference;
  for (const qx::ArchiveItem& item : items)
    EXPECT_EQ(std::string::npos, item.name.find("new.txt")) << "only the snapshot's items are sent";
}

TEST(SnapToTapeJob, SetThatCannotBeLoadedFailsTheJob) {
  SnapshottedTree tree;
  tree.make();
  qxtest::BackupRoot root;
  prepareJob(tree);
  root.setKnobs("OzuSnapUtil::LoadAndMountVolumestForJobID = refuse\n");

  // A single process: no parent loads the set before the backup loop does.
  qxtest::ProgramRun run = qxtest::runHost(qxtest::singleCommandLine(snapToTapeJob()));
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_NE(0, run.status) << run.output;
  std::vector<qx::LogRecord> log;
  ASSERT_TRUE(qx::readLog(log));
  bool reported = false;
  for (const qx::LogRecord& record : log)
    reported = reported || record.message.find("Failed to initialize the Snap Proxy information.") != std::string::npos;
  EXPECT_TRUE(reported);
}

}  // namespace
