// The create-index step: what the indexing service is handed for each kind
// of job, once per job, and the names of the subclient's files around it.

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "index_reader.h"
#include "marker_files.h"
#include "private_tmp.h"
#include "qx/jobmgr.h"
#include "qx/marker.h"
#include "worker_fixture.h"

using namespace wtest;

namespace {

// A parent of job `jobId` of application 2:33, initialised.
void prepare(MerrowBase& job, long long jobId, std::vector<std::string> more = {}) {
  std::vector<std::string> args = jobArgs(jobId, {"-parent", "1"});
  args.insert(args.end(), more.begin(), more.end());
  ASSERT_EQ(0, parse(job, args));
  ASSERT_TRUE(initialise(job));
}

std::vector<qxtest::DirChangeSend> sends() {
  std::vector<qxtest::DirChangeSend> out;
  qxtest::readDirChangeSends(out);
  return out;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

TEST(CreateIndex, RunsOncePerJobAndAgainWhenTheJobManagerAsks) {
  WorkerRoot root;
  MerrowBase first;
  prepare(first, 1901);
  const std::string dir = first.subclientInfo.subclientDir;
  writeFile(dir + "/DCTmp.qxf", "/data\n");
  EXPECT_EQ(0, first.doCreateIndex());
  EXPECT_TRUE(exists(dir + "/CIdxDone.qxf"));
  ASSERT_EQ(1u, sends().size());
  EXPECT_EQ(dir + "/DCTmp.qxf", sends()[0].arg("dirChangeFile"));

  // A restarted job finds the marker and hands nothing over again.
  MerrowBase again;
  prepare(again, 1901);
  EXPECT_EQ(0, again.doCreateIndex());
  EXPECT_EQ(1u, sends().size());

  // "-fb": the step runs again, from the full backup's directory-change
  // list when the temporary one is gone.
  ASSERT_EQ(0, rename((dir + "/DCTmp.qxf").c_str(), (dir + "/DCTot.qxf").c_str()));
  MerrowBase redo;
  prepare(redo, 1901, {"-fb"});
  EXPECT_EQ(0, redo.doCreateIndex());
  ASSERT_EQ(2u, sends().size());
  ASSERT_FALSE(sends()[1].files.empty());
  EXPECT_EQ(dir + "/DCTmp.qxf", sends()[1].files[0].path);
  EXPECT_EQ("/data\n", sends()[1].files[0].contents);
  EXPECT_TRUE(exists(dir + "/CIdxDone.qxf"));
}

TEST(CreateIndex, CatalogJobHandsItsFilesOverUnderPrefixedNamesAndGivesThemBack) {
  // The prefix may also stand in a directory of the path: only the file
  // names carry it.
  for (const bool prefixInDirectory : {false, true}) {
    WorkerRoot root;
    if (prefixInDirectory)
      root.write("platform.ini", std::string(kPlatformIni) + "JobResultsDirectory = " + root.file("1902_results") + "\n");
    MerrowBase job;
    prepare(job, 1902, {"-snap"});
    const std::string dir = job.subclientInfo.subclientDir;
    writeFile(dir + "/DCTmp.qxf", "/data\n");
    writeFile(dir + "/a", "a");
    writeFile(dir + "/x.tmpdir", "passed over");
    writeFile(dir + "/SRMUXFS.log", "passed over");
    ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0755));
    const std::set<std::string> before = namesIn(dir);

    EXPECT_EQ(0, job.doCreateIndex()) << prefixInDirectory;
    ASSERT_EQ(1u, sends().size());
    const qxtest::DirChangeSend send = sends()[0];
    EXPECT_EQ(dir + "/1902_DCTmp.qxf", send.arg("dirChangeFile"));
    std::set<std::string> listed;
    for (const qxtest::DirChangeFile& file : send.files)
      if (file.role == qx::QX_DIRCHANGE_ROLE_SEND_LIST) listed.insert(file.path);
    EXPECT_EQ(1u, listed.count(dir + "/1902_a"));
    EXPECT_EQ(1u, listed.count(dir + "/1902_DCTmp.qxf"));
    for (const char* name : {"x.tmpdir", "SRMUXFS.log", "sub"}) EXPECT_EQ(0u, listed.count(dir + "/1902_" + name));
    std::set<std::string> after = namesIn(dir);
    after.erase("CIdxDone.qxf");
    EXPECT_EQ(before, after) << "every file has its name back";
  }
}

TEST(CreateIndex, DirectoryChangeHandedOverByKindOfJob) {
  const struct {
    const char* name;
    int appType;
    const char* backupSet;
    std::vector<std::string> args;
    const char* sentName;  // in the subclient directory
    const char* contents;
    const char* incrImage;
    const char* delimiter;
  } cases[] = {
      {"plain", 29, "", {}, "DCTmp.qxf", "/data\n", "0", "/"},
      {"incremental image", 29, "", {"-incimage"}, "DCEmpty.qxf", "Version2\n/\n", "1", "/"},
      {"application 61", 61, "", {}, "DCTmp.qxf", "/+BOGUS_PATH+\n", "1", "/"},
      {"silo", 29, "SingleInstanceSilo = 1\n", {}, "DCTmp.qxf", "/data\n", "0", "\\"},
  };
  long long jobId = 1910;
  for (const auto& c : cases) {
    AppConfig app;
    app.appType = c.appType;
    app.backupSet = c.backupSet;
    WorkerRoot root(app);
    MerrowBase job;
    prepare(job, ++jobId, c.args);
    const std::string dir = job.subclientInfo.subclientDir;
    writeFile(dir + "/DCTmp.qxf", "/data\n");
    EXPECT_EQ(0, job.doCreateIndex()) << c.name;
    ASSERT_EQ(1u, sends().size()) << c.name;
    const qxtest::DirChangeSend send = sends()[0];
    EXPECT_EQ(dir + "/" + c.sentName, send.arg("dirChangeFile")) << c.name;
    ASSERT_FALSE(send.files.empty()) << c.name;
    EXPECT_EQ(c.contents, send.files[0].contents) << c.name;
    EXPECT_EQ(c.incrImage, send.arg("incrImage")) << c.name;
    EXPECT_EQ(c.delimiter, send.arg("delimiter")) << c.name;
  }
}

// A directory-change file the step writes that does not reach the disk
// whole (the disk fills up while it is written) fails the step: nothing is
// handed over, so the index never gets part of a list, and no marker is
// made, so the job's next run repeats the step.
TEST(CreateIndex, DirectoryChangeNotWrittenWholeFailsTheStepAndMakesNoMarker) {
  const struct {
    const char* name;
    int appType;
    bool blockLevel;
    std::vector<std::string> args;
    const char* written;  // in the subclient directory
    const char* whole;
    const char* failed;   // the start of the error logged
    const char* cause;    // what the log says after the file's path: the disk was full
  } cases[] = {
      {"incremental image", 29, false, {"-incimage"}, "DCEmpty.qxf", "Version2\n/\n",
       "Error during sendDirChange(fail job), failed to write file [", "]=28"},
      {"application 61", 61, false, {}, "DCTmp.qxf", "/+BOGUS_PATH+\n", "Failed to setup the dirChange File =<",
       "' failed: No space left on device"},
      {"block-level application 104", 104, true, {}, "DCTmp.qxf", "/+NOBROWSE+\n/+tblview+\n/+SYMLINK2DIR+\n",
       "Failed to setup the dirChange File <", "' failed: No space left on device"},
  };
  long long jobId = 1960;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig app;
    app.appType = c.appType;
    WorkerRoot root(app);
    MerrowBase job;
    prepare(job, ++jobId, c.args);
    job.unixCompanion->blockLevelBackup = c.blockLevel;
    const std::string dir = job.subclientInfo.subclientDir;
    writeFile(dir + "/DCTmp.qxf", "/data\n");
    const std::string written = dir + "/" + c.written;
    root.setKnobs("fopen_utf.write = refuse\nfopen_utf.write.path = " + written + "\n");
    EXPECT_EQ(-1, job.doCreateIndex());
    EXPECT_TRUE(sends().empty());
    EXPECT_TRUE(job.isCreateIndexRequired());
    EXPECT_FALSE(exists(dir + "/CIdxDone.qxf"));
    EXPECT_GT(std::string(c.whole).size(), qxtest::readText(written).size()) << "the disk took part of it";
    bool failed = false, why = false;
    for (const std::string& message : logMessages()) {
      failed |= message.compare(0, strlen(c.failed), c.failed) == 0 && message.find(written) != std::string::npos;
      why |= message.find(written + c.cause) != std::string::npos;
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(why);
  }
}

TEST(CreateIndex, SybaseSnapshotCopyHandsOverTheSnapshotsManifest) {
  // The snapshot job's entity records are its manifest; a snapshot job
  // without them has nothing to make browsable and the step fails.
  for (const bool recorded : {true, false}) {
    WorkerRoot root(5);
    if (recorded) root.write("dbsnap/640", "entity\thost=/db/master.dat\tid=1\n");
    MerrowBase job;
    prepare(job, 1930, {"-snaptape", "-snapJID", "640"});
    const std::string dir = job.subclientInfo.subclientDir;
    writeFile(dir + "/DCTmp.qxf", "/db\n");
    EXPECT_EQ(recorded ? 0 : -1, job.doCreateIndex()) << recorded;
    EXPECT_EQ(recorded, exists(dir + "/CIdxDone.qxf")) << recorded;
    if (!recorded) {
      EXPECT_TRUE(sends().empty());
      continue;
    }
    const std::vector<qxtest::DirChangeSend> sent = sends();
    ASSERT_EQ(1u, sent.size());
    std::vector<std::string> listed;
    for (const qxtest::DirChangeFile& file : sent[0].files)
      if (file.role == qx::QX_DIRCHANGE_ROLE_SEND_LIST) listed.push_back(file.path);
    EXPECT_EQ(std::vector<std::string>{root.file("dbsnap/640")}, listed);
  }
}

TEST(CreateIndex, FailedSendLeavesTheStepToBeRepeated) {
  const struct {
    const char* name;
    bool quit;
    int result;
  } cases[] = {{"indexing asks to fail the job", false, -3}, {"job asked to stop", true, -1}};
  long long jobId = 1920;
  for (const auto& c : cases) {
    WorkerRoot root;
    root.setKnobs("SendDirChange.result = -3\n");
    MerrowBase job;
    prepare(job, ++jobId);
    if (c.quit) qx::writeJobState(jobId, "quit", "1");
    writeFile(std::string(job.subclientInfo.subclientDir) + "/DCTmp.qxf", "/data\n");
    EXPECT_EQ(c.result, job.doCreateIndex()) << c.name;
    EXPECT_TRUE(job.isCreateIndexRequired()) << c.name;
  }
}

TEST(CreateIndex, MarkerSitsBesideTheCollectFileAndAnythingOfItsNameCounts) {
  WorkerRoot root;
  MerrowBase job;
  snprintf(job.subclientInfo.collect, sizeof job.subclientInfo.collect, "%s", root.file("d/CollectTot.qxf").c_str());
  job.bkArgs.hiveMarkId = 2;
  job.bkArgs.appId = 33;
  EXPECT_EQ(root.file("d/CIdxDone.qxf"), job.getCreateIndexFileName());
  snprintf(job.subclientInfo.collect, sizeof job.subclientInfo.collect, "elsewhere/CollectTot.qxf");
  EXPECT_EQ(root.file("d/CIdxDone.qxf"), job.getCreateIndexFileName()) << "kept once asked";
  ASSERT_EQ(0, mkdir(root.file("d").c_str(), 0755));
  EXPECT_TRUE(job.isCreateIndexRequired());
  ASSERT_EQ(0, mkdir(root.file("d/CIdxDone.qxf").c_str(), 0755));
  EXPECT_FALSE(job.isCreateIndexRequired());

  MerrowBase bare;
  snprintf(bare.subclientInfo.collect, sizeof bare.subclientInfo.collect, "CollectTot.qxf");
  bare.bkArgs.hiveMarkId = 2;
  bare.bkArgs.appId = 33;
  EXPECT_EQ("/tmp/2-33-CIdxDone.qxf", bare.getCreateIndexFileName());
}

// What a marker name holds before and after the marker was written: a
// planted link is kept as a link and its target untouched; a file that is
// not the job's own keeps its content and owner.
struct PlantedMarker {
  const char* name;
  const char* planted;  // "link", "dangling link", "other owner", "hard link", "own", "none"
  bool created;         // the marker ends as the job's own empty file
  const char* error;    // errno text of the refusal, "" when none
};

const PlantedMarker kPlantedMarkers[] = {
    {"link to a file of someone else", "link", false, "Too many levels of symbolic links"},
    {"link to a file not yet there", "dangling link", false, "Too many levels of symbolic links"},
    {"file of another user", "other owner", false, "Operation not permitted"},
    {"second name of another file", "hard link", false, "Too many links"},
    {"the job's own earlier marker", "own", true, ""},
    {"no marker", "none", true, ""},
};

// Plants `how` at `marker`, with `target` the file a link or second name
// leads to (holding "keep\n" unless the link dangles).
void plant(const std::string& how, const std::string& marker, const std::string& target) {
  if (how != "dangling link" && how != "none") writeFile(how == "link" || how == "hard link" ? target : marker, "keep\n");
  if (how == "link" || how == "dangling link") {
    ASSERT_EQ(0, symlink(target.c_str(), marker.c_str()));
  }
  if (how == "hard link") {
    ASSERT_EQ(0, link(target.c_str(), marker.c_str()));
  }
  if (how == "other owner") {
    ASSERT_EQ(0, chown(marker.c_str(), 4321, 4321));
  }
}

// Checks what `marker` and `target` hold after CreateIndexComplete.
void expectMarker(const PlantedMarker& c, const std::string& marker, const std::string& target, bool exactErrno) {
  struct stat st;
  ASSERT_EQ(0, lstat(marker.c_str(), &st)) << c.name;
  const std::string how = c.planted;
  if (c.created) {
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(0, st.st_size) << c.name;
    EXPECT_TRUE(logged("File CreateIndex flag created.")) << c.name;
    return;
  }
  // In /tmp the system itself may refuse a file of another user first.
  const std::string refusal = "Unable create file '" + marker + "'. Errno ";
  bool refused = false;
  for (const std::string& message : logMessages())
    refused = refused || (message.compare(0, refusal.size(), refusal) == 0 &&
                          (!exactErrno || message.find(c.error) != std::string::npos));
  EXPECT_TRUE(refused) << c.name;
  EXPECT_FALSE(logged("File CreateIndex flag created.")) << c.name;
  if (how == "link" || how == "dangling link") {
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
  }
  if (how == "dangling link") {
    EXPECT_FALSE(exists(target)) << c.name;
  } else {
    EXPECT_EQ("keep\n", qxtest::readText(how == "other owner" ? marker : target)) << c.name;
  }
  if (how == "other owner") {
    EXPECT_EQ(4321u, st.st_uid) << c.name;
  }
}

TEST(CreateIndex, MarkerIsNeverWrittenThroughALinkOrIntoAFileOfAnotherUser) {
  long long jobId = 1930;
  for (const auto& c : kPlantedMarkers) {
    WorkerRoot root;
    MerrowBase job;
    prepare(job, ++jobId);
    const std::string marker = job.getCreateIndexFileName();
    const std::string target = root.file("elsewhere.txt");
    plant(c.planted, marker, target);
    job.CreateIndexComplete();
    expectMarker(c, marker, target, true);
  }
}

// The step itself: a link planted at the marker's name that leads nowhere
// does not count as the marker, so the step runs; its target is not made,
// and the step still succeeds (the next run of the job repeats it).
TEST(CreateIndex, StepWithALinkPlantedAtTheMarkersNameCreatesNothingThroughIt) {
  WorkerRoot root;
  MerrowBase job;
  prepare(job, 1940);
  writeFile(std::string(job.subclientInfo.subclientDir) + "/DCTmp.qxf", "/data\n");
  const std::string target = root.file("made-through-the-link");
  ASSERT_EQ(0, symlink(target.c_str(), job.getCreateIndexFileName().c_str()));
  EXPECT_EQ(0, job.doCreateIndex());
  EXPECT_EQ(1u, sends().size());
  EXPECT_FALSE(exists(target));
  EXPECT_TRUE(job.isCreateIndexRequired());
}

// The marker of a job whose collect file names no directory sits in /tmp
// under a name anyone can foresee.
TEST(CreateIndex, MarkerInTheSystemTemporaryDirectoryRefusesWhatWasPlantedThere) {
  QX_REQUIRE_PRIVATE_TMP();
  for (const auto& c : kPlantedMarkers) {
    WorkerRoot root;
    MerrowBase job;
    snprintf(job.subclientInfo.collect, sizeof job.subclientInfo.collect, "CollectTot.qxf");
    job.bkArgs.hiveMarkId = 2;
    job.bkArgs.appId = 33;
    const std::string marker = job.getCreateIndexFileName();
    ASSERT_EQ("/tmp/2-33-CIdxDone.qxf", marker);
    unlink(marker.c_str());
    const std::string target = root.file("elsewhere.txt");
    plant(c.planted, marker, target);
    job.CreateIndexComplete();
    expectMarker(c, marker, target, false);
    unlink(marker.c_str());
  }
}

// Only a marker of the job's own user (or root), neither a link nor a second
// name of another file, skips the step: in /tmp, where anyone can make the
// name, as in the job's directory. Anything else is logged and left as it
// is, and the step runs.
TEST(CreateIndex, OnlyAMarkerOfTheJobsOwnUserSkipsTheStep) {
  QX_REQUIRE_PRIVATE_TMP();
  const qxtest::Planted kinds[] = {qxtest::Planted::kOwnFile,  qxtest::Planted::kOwnDirectory,
                                   qxtest::Planted::kOtherUser, qxtest::Planted::kLink,
                                   qxtest::Planted::kDanglingLink, qxtest::Planted::kSecondName};
  long long jobId = 1950;
  for (const bool inTmp : {false, true}) {
    for (const qxtest::Planted how : kinds) {
      WorkerRoot root;
      qx::resetMarkerLogForTests();
      MerrowBase job;
      if (inTmp) {
        snprintf(job.subclientInfo.collect, sizeof job.subclientInfo.collect, "CollectTot.qxf");
        job.bkArgs.hiveMarkId = 2;
        job.bkArgs.appId = 33;
      } else {
        prepare(job, ++jobId);
      }
      const std::string marker = job.getCreateIndexFileName();
      const std::string where = std::string(inTmp ? "in /tmp, " : "in the job's directory, ") + describe(how);
      qxtest::plantMarker(marker, how, root.file("target"));
      const bool counts = how == qxtest::Planted::kOwnFile || how == qxtest::Planted::kOwnDirectory;
      EXPECT_EQ(!counts, job.isCreateIndexRequired()) << where;
      const uid_t owner = how == qxtest::Planted::kOtherUser ? qxtest::kOtherUser : geteuid();
      EXPECT_EQ(counts ? 0u : 1u, qxtest::ignoredMarkerLines(marker, owner)) << where;
      if (how == qxtest::Planted::kOwnDirectory)
        rmdir(marker.c_str());
      else
        unlink(marker.c_str());
    }
  }
}

}  // namespace
