// A Sybase snapshot-to-tape job through the host program: every item a
// worker backs up is recorded in the database's catalog with its archive
// file, and a refused catalog update fails the phase. Only a worker process
// updates the catalog, so the job runs with a parent and its worker.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "backup_job.h"
#include "kit.h"
#include "qx/appconfig.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/snapshot.h"

namespace {

constexpr uint64_t kJobId = 710;
constexpr int64_t kSnapJobId = 660;

// The database's files under `live` and their snapshot under `snapshot`;
// the application 2:33 is a Sybase (type 5) subclient with a snapshot
// engine; its collect file names the live paths, the snapshot set maps the
// live directory to the snapshot, and the entity records name each file
// (they are also the snapshot's manifest, which the index is handed with the
// directory change the scan left).
struct SybaseSnapshot {
  qxtest::TempDir work;
  std::string live = work.file("sybase");
  std::string snapshot = work.file("snap");
  std::vector<std::string> files = {"/master.dat", "/data1.dat", "/log1.dat"};

  void prepare(qxtest::BackupRoot& root) {
    ASSERT_EQ(0, qx::makeDirs(live));
    ASSERT_EQ(0, qx::makeDirs(snapshot));
    root.write("config/app_33.ini",
               "[Application]\nHivemarkId = 2\nAppType = 5\n[Subclient]\nName = default\nSnapEngine = 3\n"
               "[BackupSet]\nName = defaultBackupSet\n");
    std::string collect, entities;
    uint64_t id = 1;
    for (const std::string& f : files) {
      ASSERT_EQ(0, qx::replaceFile(snapshot + f, "pages of " + f + "\n"));
      collect += qxtest::collectEntry(live + f) + "\n";
      entities += "entity\thost=" + live + f + "\tid=" + std::to_string(id++) + "\n";
    }
    const std::string collectDir = root.file("JobResults/QX_JobResults/2/33");
    ASSERT_EQ(0, qx::makeDirs(collectDir));
    ASSERT_EQ(0, qx::replaceFile(collectDir + "/CollectTot1.qxf", collect));
    ASSERT_EQ(0, qx::replaceFile(collectDir + "/DCTmp.qxf", live + "\n"));
    root.write("dbsnap/" + std::to_string(kSnapJobId), entities);

    SMVolSnapInfo set;
    SMVolumeInfo volume;
    volume.setVolumeId(1);
    volume.setSourcePath(live);
    volume.setMountPath(snapshot);
    set.volumes().push_back(volume);
    ASSERT_EQ(0, qx::writeSnapshotSet(kSnapJobId, set));
  }
};

qxtest::JobSpec sybaseSnapToTapeJob() {
  qxtest::JobSpec job;
  job.jobId = kJobId;
  job.extra = {"-snaptape", "-snapJID", std::to_string(kSnapJobId), "-numcol", "1", "-maxcolnum", "1"};
  return job;
}

std::vector<qx::JournalLine> catalogUpdates() {
  std::vector<qx::JournalLine> lines, updates;
  qx::readJournal(kJobId, lines);
  for (const qx::JournalLine& line : lines)
    if (line.call == "updateSybaseCatalog") updates.push_back(line);
  return updates;
}

TEST(SybaseSnapshotJob, EveryItemIsCatalogedWithItsArchiveFile) {
  qxtest::BackupRoot root;
  SybaseSnapshot db;
  db.prepare(root);

  qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(sybaseSnapToTapeJob()));
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;

  std::set<std::string> archiveFiles;
  for (const qx::ArchiveCatalogEntry& entry : qxtest::jobArchiveFiles(kJobId))
    archiveFiles.insert(std::to_string(entry.archiveId));
  std::set<std::string> names;
  for (const qx::ArchiveItem& item : qxtest::readJobItems(kJobId)) names.insert(item.name);
  const std::vector<qx::JournalLine> updates = catalogUpdates();
  ASSERT_EQ(db.files.size(), updates.size());
  std::set<std::string> cataloged;
  for (const qx::JournalLine& update : updates) {
    EXPECT_EQ(std::to_string(kSnapJobId), update.arg("snapshotJob"));
    EXPECT_EQ(1u, archiveFiles.count(update.arg("archiveFile"))) << update.arg("archiveFile");
    cataloged.insert(update.arg("name"));
  }
  EXPECT_EQ(names, cataloged) << "each item once, under the name it has in the archive";
}

TEST(SybaseSnapshotJob, RefusedCatalogUpdateFailsThePhase) {
  qxtest::BackupRoot root;
  SybaseSnapshot db;
  db.prepare(root);
  root.setKnobs("DBPathTranslator.UpdateSybaseCatalog = refuse\n");

  qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(sybaseSnapToTapeJob()));
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_NE(0, run.status) << run.output;
  EXPECT_TRUE(catalogUpdates().empty());
  std::vector<qx::LogRecord> log;
  ASSERT_TRUE(qx::readLog(log));
  bool reported = false;
  for (const qx::LogRecord& record : log)
    reported |= record.message.find("Failed to update sybase catalog") != std::string::npos;
  EXPECT_TRUE(reported);
}

}  // namespace
