// What snapshot and database jobs add to the index of a job: the extended
// parameters of an NFS snapshot job, the browsable snapshot paths, and the
// image mode of a backup copy's index.

#include <gtest/gtest.h>
#include <unistd.h>

#include "qx/dbindex.h"
#include "qx/snapshot.h"
#include "worker_fixture.h"

using namespace wtest;

namespace {

// Brings a job to the state of an initialised parent. The `more` arguments go after the parent
// ones, so a test adds only what its case needs, and both parsing and initialising must succeed
// before the job is used.
void prepareParent(MerrowBase& job, long long jobId, std::vector<std::string> more = {}) {
  std::vector<std::string> args = jobArgs(jobId, {"-parent", "1"});
  args.insert(args.end(), more.begin(), more.end());
  ASSERT_EQ(0, parse(job, args));
  ASSERT_TRUE(initialise(job));
  EvDebug::setJobId(jobId);
}

// The mount path is derived from the source, so "/v1" is mounted at "/snap/v1"; the archive file
// id and prune flags are what the tests tell volumes apart by.
SMVolumeInfo volume(int id, const std::string& source, uint32_t archive, uint32_t prune) {
  SMVolumeInfo v;
  v.setVolumeId(id);
  v.setSourcePath(source);
  v.setMountPath("/snap" + source);
  v.setArchFileId(archive);
  v.setPruneFlags(prune);
  return v;
}

TEST(IndexInputs, NfsParametersListTheVolumesWithPruneFlagsInOrder) {
  AppConfig app;
  app.subclient = "SnapEngine = 3\n";
  WorkerRoot root(app);
  MerrowBase job;
  prepareParent(job, 2101, {"-t", "1"});
  SMVolSnapInfo set;
  // Only /v2 has prune flags of 0, so it alone must drop out of the parameters. The flags 1 and 2
  // of its neighbours show that the choice does not hang on one particular nonzero value.
  set.volumes() = {volume(1, "/v1", 11, 1), volume(2, "/v2", 12, 0), volume(3, "/v3", 13, 2)};
  ASSERT_EQ(0, qx::writeSnapshotSet(2101, set));

  Indexing::CreateIndexExtendedParameters params;
  SMVolSnapInfo loaded;
  ASSERT_TRUE(job.GenerateNFSExtendedparams(params, loaded, true));
  // The loaded set keeps all three volumes; the prune flags narrow only the list in the
  // parameters.
  EXPECT_EQ(3u, loaded.volumes().size());
  const CNMessageBase* nas = static_cast<const CNMessageBase&>(params).getObjectAccessor(7, 10);
  ASSERT_NE(nullptr, nas);
  const CNMessageList* list = nas->getlistobject(1, 1);
  ASSERT_NE(nullptr, list);
  // The size must hold before the loop below indexes the list.
  ASSERT_EQ(2u, list->size());
  const struct {
    const char* source;
    int64_t archive;
  } expected[] = {{"/v1", 11}, {"/v3", 13}};
  for (size_t i = 0; i < 2; ++i) {
    const CNMessageBase& element = (*list)[i];
    EXPECT_EQ(expected[i].source, element.getstring(1, 1));
    const CNMessageBase* archive = element.getObjectAccessor(3, 6);
    ASSERT_NE(nullptr, archive);
    EXPECT_EQ(expected[i].archive, archive->getint64(5, 5));
    EXPECT_EQ(2, archive->getint64(3, 3));
    EXPECT_EQ(33, archive->getint64(6, 6));
    EXPECT_EQ(1, archive->getint64(8, 11));
  }
  EXPECT_EQ(1, job.backupState);

  // A deferred catalog job names its snapshot job; none named fails it.
  MerrowBase deferred;
  // A snapshot job id of 0 counts as none named, so the call returns false, with backupState at 0
  // and jobFailure at 1.
  prepareParent(deferred, 2102, {"-snapJID", "0"});
  deferred.unixCompanion->snapDeferredCatalog = true;
  EXPECT_FALSE(deferred.GenerateNFSExtendedparams(params, loaded, true));
  EXPECT_EQ(0, deferred.backupState);
  EXPECT_EQ(1, deferred.jobFailure);
}

// MySQL (104) updates the index only with -snap, while Oracle (61) does so without it. A refused
// update returns -1 and leaves no updateBrowsableIndex call in the journal.
TEST(IndexInputs, BrowsablePathsOfDatabaseSnapshotJobs) {
  const struct {
    const char* name;
    int appType;
    std::vector<std::string> args;
    const char* knobs;
    int result;
    size_t updates;
  } cases[] = {
      {"file system", 29, {}, "", 0, 0},
      {"MySQL without snapshot", 104, {}, "", 0, 0},
      {"MySQL catalog", 104, {"-snap"}, "", 0, 1},
      {"Oracle", 61, {}, "", 0, 1},
      {"Oracle refused", 61, {}, "DBPathTranslator.updateBrowsableIndex = refuse\n", -1, 0},
  };
  long long jobId = 2110;
  for (const auto& c : cases) {
    WorkerRoot root(c.appType);
    root.setKnobs(c.knobs);
    MerrowBase job;
    // A fresh id per case, from 2111 on, keeps the count of journal calls below to this case's
    // own.
    prepareParent(job, ++jobId, c.args);
    EXPECT_EQ(c.result, job.addBrowseablePathToIndex()) << c.name;
    EXPECT_EQ(c.updates, calls(jobId, "updateBrowsableIndex").size()) << c.name;
  }
}

// The two failures differ in the mode they leave: -1 when the control file names no mode, 0 when
// the index has no control file.
TEST(IndexInputs, BackupCopyTakesTheImageModeOfItsIndexControlFile) {
  const struct {
    const char* name;
    const char* control;  // null: the index has none
    bool read;
    int mode;
  } cases[] = {
      {"incremental", "imageMode = 0\n", true, 0},
      {"full", "imageMode = 1\n", true, 1},
      {"no mode", "version = 2\n", false, -1},
      {"not in the index", nullptr, false, 0},
  };
  long long jobId = 2120;
  for (const auto& c : cases) {
    WorkerRoot root;
    MerrowBase job;
    prepareParent(job, ++jobId);
    const std::string control = std::string(job.subclientInfo.subclientDir) + "/Control";
    // A control file left from before is never read for this job's.
    writeFile(control, "imageMode = 1\n");
    if (c.control != nullptr) root.write("index/files/" + std::to_string(jobId) + "/Control", c.control);
    // No case expects 99, so a mode the call never set would show up.
    int mode = 99;
    EXPECT_EQ(c.read, job.FetchPrevIdxImageModeForBackupCopy(mode)) << c.name;
    EXPECT_EQ(c.mode, mode) << c.name;
    EXPECT_NE(0, access(control.c_str(), F_OK)) << c.name << ": the control file is not left behind";
  }
}

}  // namespace
