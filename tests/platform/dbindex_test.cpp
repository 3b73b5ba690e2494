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
#include "qx/snapshot.h"

using qxtest::TempRoot;

namespace {

// The ASSERT in this helper returns only from the helper itself, so a failed add marks the test as
// failed but the caller still runs on. State and name are the same for each entry, which leaves
// job and hivemark to tell them apart.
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
  // The current job, 900, differs from the snapshot job, 800, on purpose: the journal is read back
  // under 900, while catalog entries and the manifest are looked up under 800.
  EvDebug::setJobId(900);
  addCatalogEntry(800, 2);
  addCatalogEntry(801, 2);
  addCatalogEntry(800, 2);
  addCatalogEntry(800, 3);  // another hivemark

  // The 2 and the 800 select the catalog entries. Of the four added, 801/2 fails on the job and
  // 800/3 on the hivemark, which leaves the two 800/2 entries. They are alike in every field set
  // here, yet both count.
  DBPathTranslator translator(true, 2, 22, 800, "idx*idxsrv", "idxsrv", 29);
  ASSERT_EQ(0, translator.getArchiveFileIdsFromIndexForAJob());
  ASSERT_EQ(2u, translator.archiveFileIds().size());
  int level = 1;
  ASSERT_EQ(0, translator.updateBrowsableIndex(nullptr, level, "tok-9"));
  EXPECT_EQ(0, translator.UpdateSybaseCatalog(7, "/db/master.dat"));
  // The snapshot's entity records are its manifest: none recorded fails.
  std::list<std::string> manifests = {"/already/listed"};
  // A failed call must leave the caller's list as it was, so the one path already in it is still
  // the only one.
  EXPECT_EQ(-1, translator.getSybManifestFiles(manifests));
  EXPECT_EQ(1u, manifests.size());
  // The record file is named after the snapshot job, and its fields are separated by tabs. Once it
  // exists, the same call succeeds and appends the file's path behind the entry already listed.
  root.write("dbsnap/800", "entity\thost=/db/master.dat\tid=1\n");
  EXPECT_EQ(0, translator.getSybManifestFiles(manifests));
  EXPECT_EQ((std::list<std::string>{"/already/listed", root.file("dbsnap/800")}), manifests);

  std::vector<qx::JournalLine> lines;
  ASSERT_TRUE(qx::readJournal(900, lines));
  // Only the two updates write to the journal; the id lookup and both manifest calls before this
  // point leave no line.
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
  // The job id outlives this test's objects, so it is put back to 0 for the tests that run after
  // it in the same process.
  EvDebug::setJobId(0);
}

namespace {

SMVolSnapInfo volumes(const std::vector<std::pair<std::string, std::string>>& sourceToMount) {
  SMVolSnapInfo set;
  for (const auto& v : sourceToMount) {
    SMVolumeInfo volume;
    volume.setSourcePath(v.first);
    volume.setMountPath(v.second);
    set.volumes().push_back(volume);
  }
  return set;
}

// An empty result is how a translate function says that it has no place for a path.
std::string noPlace(const std::string&, const std::string&, const std::string&) { return std::string(); }

}  // namespace

TEST(DBPathTranslator, EntitiesLieBelowTheMostSpecificVolumesMount) {
  TempRoot root;
  EvDebug::setJobId(901);
  // The records cover the parsing cases: a blank line is skipped, log=1 marks a log entity, and an
  // id may be decimal or hexadecimal, so 0x10 reads as 16. A record with its own proxy keeps that
  // path, which is why /etc/db.conf translates although no volume holds it.
  root.write("dbsnap/800",
             "entity\thost=/db/base/1\tid=1\n"
             "\n"
             "entity\thost=/db/wal/0001\tid=2\tlog=1\n"
             "entity\thost=/etc/db.conf\tid=0x10\tproxy=/saved/db.conf\n");
  // /db/wal/0001 lies below both sources. The longer one must win, giving /snap/wal/0001; matching
  // /db first would give /snap/db/wal/0001.
  const SMVolSnapInfo set = volumes({{"/db", "/snap/db"}, {"/db/wal", "/snap/wal"}});
  DBPathTranslator translator(true, 2, 104, 800, "idx", "idx", 8);

  SybaseDBElementList sybase;
  ASSERT_FALSE(translator.translateSrcPathIntoMountPath(set, sybase).IsError());
  ASSERT_EQ(3u, translator.getEntityList().size());
  const DBFileSnapshotEntity& first = translator.getEntityList().front();
  EXPECT_EQ("/snap/db/base/1", first.proxyPath);
  EXPECT_EQ("/db", first.volumePath);
  EXPECT_EQ("/db/base/1", first.hostPath);
  EXPECT_EQ("/snap/wal/0001", std::next(translator.getEntityList().begin())->proxyPath);
  EXPECT_EQ("/saved/db.conf", translator.getEntityList().back().proxyPath);
  EXPECT_EQ(16u, translator.getEntityList().back().entityId);
  EXPECT_TRUE(translator.checkIfLogEntity(2));
  EXPECT_FALSE(translator.checkIfLogEntity(1));
  ASSERT_EQ(3u, sybase.elements().size());
  EXPECT_EQ("/db/wal/0001", sybase.elements()[1].text());

  // A function that finds no place, a missing function, a file on no
  // volume and a damaged record fail and keep the entities.
  EXPECT_TRUE(translator.translateSrcPathIntoMountPath(set, &noPlace).IsError());
  // The typed null selects the overload that takes a function, so the call is refused at run time.
  EXPECT_TRUE(translator.translateSrcPathIntoMountPath(set, DBPathTranslateFn(nullptr)).IsError());
  EXPECT_TRUE(translator.translateSrcPathIntoMountPath(volumes({{"/other", "/snap"}}), sybase).IsError());
  // An id of x is not a number, so the record is damaged. The three entities checked below are
  // still those of the first, successful translation.
  root.write("dbsnap/800", "entity\thost=/db/base/1\tid=x\n");
  MySqlDBElementList mysql;
  EXPECT_TRUE(translator.translateSrcPathIntoMountPath(set, mysql).IsError());
  EXPECT_EQ(3u, translator.getEntityList().size());

  std::vector<qx::JournalLine> lines;
  ASSERT_TRUE(qx::readJournal(901, lines));
  ASSERT_EQ(1u, lines.size()) << "only the translation that succeeded is recorded";
  EXPECT_EQ("SybaseDBElementList", lines[0].arg("by"));
  EXPECT_EQ("3", lines[0].arg("entities"));

  // Each step fails on its knob.
  EXPECT_EQ(-1, translator.appendBrowsablePathToDirChange(nullptr));
  root.setKnobs("DBPathTranslator.getArchiveFileIdsFromIndexForAJob = refuse\n"
                "DBPathTranslator.UpdateSybaseCatalog = refuse\n"
                "DBPathTranslator.getSybManifestFiles = refuse\n"
                "DBPathTranslator.appendBrowsablePathToDirChange = refuse\n"
                "DBPathTranslator.translateSrcPathIntoMountPath = refuse\n");
  EXPECT_EQ(-1, translator.getArchiveFileIdsFromIndexForAJob());
  EXPECT_EQ(-1, translator.UpdateSybaseCatalog(1, "/db/base/1"));
  std::list<std::string> manifests;
  EXPECT_EQ(-1, translator.getSybManifestFiles(manifests));
  EXPECT_TRUE(manifests.empty());
  // Here the stream is valid, unlike the null one passed earlier, so the failure comes from the
  // knob and not from the argument.
  EXPECT_EQ(-1, translator.appendBrowsablePathToDirChange(stdout));
  EXPECT_TRUE(translator.translateSrcPathIntoMountPath(set, &OraElement::translatePath).IsError());
  std::vector<qx::JournalLine> after;
  ASSERT_TRUE(qx::readJournal(901, after));
  EXPECT_EQ(1u, after.size()) << "refused calls record nothing";
  root.setKnobs("");
  EvDebug::setJobId(0);
}

// The base class ignores the second argument: it reports 0 as the create time and hands the path
// back unchanged for indexing.
TEST(DBLogBackupContext, BaseKnowsItemsByTheirPathWithoutCreateTime) {
  DBLogBackupContext context;
  EXPECT_EQ(0, context.getCreateTimeFromPath("/logs/000001", 135));
  EXPECT_EQ("/logs/000001", context.getIndexingPath("/logs/000001", 135));
}
