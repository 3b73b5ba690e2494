// The database path translator and the log-backup context.

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/archive.h"
#include "qx/dbindex.h"
#include "qx/journal.h"
#include "qx/log.h"

using qxtest::TempRoot;

namespace {

void addCatalogEntry(uint64_t jobId, uint32_t hivemarkId) {
  qx::ArchiveCatalogEntry entry;
  entry.jobId = jobId;
  entry.hivemarkId = hivemarkId;
  entry.state = "closed";
  entry.name = "afile";
  ASSERT_EQ(0, qx::addArchiveCatalogEntry(entry));
}

}  // namespace

TEST(DBPathTranslator, SnapshotJobArchiveFilesAreMadeBrowsableForTheJob) {
  TempRoot root;
  EvDebug::setJobId(900);
  addCatalogEntry(800, 2);
  addCatalogEntry(801, 2);
  addCatalogEntry(800, 2);
  addCatalogEntry(800, 3);  // another hivemark

  DBPathTranslator translator(true, 2, 22, 800, "idx*idxsrv", "idxsrv", 29);
  ASSERT_EQ(0, translator.getArchiveFileIdsFromIndexForAJob());
  ASSERT_EQ(2u, translator.archiveFileIds().size());
  int level = 1;
  ASSERT_EQ(0, translator.updateBrowsableIndex(nullptr, level, "tok-9"));
  EXPECT_EQ(0, translator.UpdateSybaseCatalog(7, "/db/master.dat"));
  std::list<std::string> manifests;
  EXPECT_EQ(-1, translator.getSybManifestFiles(manifests));
  EXPECT_TRUE(manifests.empty());

  std::vector<qx::JournalLine> lines;
  ASSERT_TRUE(qx::readJournal(900, lines));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("updateBrowsableIndex", lines[0].call);
  EXPECT_EQ(std::to_string(translator.archiveFileIds()[0]) + "," + std::to_string(translator.archiveFileIds()[1]),
            lines[0].arg("archiveFiles"));
  EXPECT_EQ("800", lines[0].arg("snapshotJob"));
  EXPECT_EQ("tok-9", lines[0].arg("jobToken"));
  EXPECT_EQ("updateSybaseCatalog", lines[1].call);
  EXPECT_EQ("/db/master.dat", lines[1].arg("name"));

  root.setKnobs("DBPathTranslator.updateBrowsableIndex = refuse\n");
  EXPECT_EQ(-1, translator.updateBrowsableIndex(nullptr, level, "tok-9"));
  std::vector<qx::JournalLine> after;
  ASSERT_TRUE(qx::readJournal(900, after));
  EXPECT_EQ(2u, after.size()) << "a refused update records nothing";
  EvDebug::setJobId(0);
}

TEST(DBLogBackupContext, BaseKnowsItemsByTheirPathWithoutCreateTime) {
  DBLogBackupContext context;
  EXPECT_EQ(0, context.getCreateTimeFromPath("/logs/000001", 135));
  EXPECT_EQ("/logs/000001", context.getIndexingPath("/logs/000001", 135));
}
