// The subclient directory and the names of the job-result files for each
// kind of job, the refresh of those files, and SILO volume-path ids.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "job_fixture.h"
#include "qx/jobmgr.h"

using jobtest::JobRoot;
using jobtest::parse;

namespace {

// The lookup's directory for hivemark 2, application 33 under `root`.
std::string lookupDir(const JobRoot& root) { return root.file("JobResults/QX_JobResults/2/33"); }

}  // namespace

TEST(SubclientDir, FileNamesPerKindOfJob) {
  // One row per kind of job: the inputs are the extra arguments, the ad hoc flag and the registry
  // text, and the rest are the names expected from them. A null registry leaves the fixture's own
  // in place.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool adHoc;
    const char* registry;
    std::string dir;  // relative to the lookup's directory
    const char* collect;
    const char* dirchangeFull;
    const char* dirchangeIncr;
    const char* dirchangeTmp;
    const char* failures;
    // Tells which dirchange file currentDirchange must match. The ad hoc row expects the
    // incremental one although it passes "-t 1", while the migration row with "-t 1" expects the
    // full one.
    bool currentIsFull;
  };
  const Case cases[] = {
      {"incremental", {"-t", "2"}, false, nullptr, "", "CollectInc.qxf", "DCTot.qxf", "DCInc.qxf", "DCTmp.qxf",
       "Failures.qxf", false},
      {"object-store migration, full", {"-t", "1", "-emg"}, false, nullptr, "/77", "CollectTot.qxf", "DCTot.qxf",
       "DCInc.qxf", "DCTmp.qxf", "Failures.qxf", true},
      {"object-store migration with SQLite dirchange", {"-t", "2", "-emg"}, false,
       "[FileSystemAgent]\nnUseSQLiteDirchange = 1\n", "/77", "CollectInc.qxf", "DirChangeFull.db",
       "DirChangeIncremental.db", "DirChangePending.db", "Failures.qxf", false},
      {"ad hoc", {"-t", "1"}, true, nullptr, "", "CollectOD.qxf", "DCOD.qxf", "DCOD.qxf", "DCODTmp.qxf",
       "FailuresOD.qxf", false},
      {"SQLite value other than 1", {"-t", "2"}, false, "[FileSystemAgent]\nnUseSQLiteDirchange = 2\n", "",
       "CollectInc.qxf", "DCTot.qxf", "DCInc.qxf", "DCTmp.qxf", "Failures.qxf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRoot root;
    if (c.registry) root.write("registry.ini", c.registry);
    MerrowBase job;
    // The job number 77 given here comes back as the "/77" directory in the "-emg" rows; the other
    // rows use the lookup's directory itself.
    std::vector<std::string> args = {"-a", "2:33", "-j", "77"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(0, parse(job, args));
    // Set after parse and before subclientDir, which chooses the OD names from this flag.
    job.unixCompanion->adHocBackup = c.adHoc;
    ASSERT_EQ(0, job.subclientDir());
    const subclientFiles& f = job.subclientInfo;
    const std::string dir = lookupDir(root) + c.dir;
    EXPECT_EQ(dir, f.subclientDir);
    EXPECT_EQ(dir + "/" + c.collect, f.collect);
    EXPECT_EQ(dir + "/" + c.dirchangeFull, f.dirchangeFull);
    EXPECT_EQ(dir + "/" + c.dirchangeIncr, f.dirchangeIncr);
    EXPECT_EQ(dir + "/" + c.dirchangeTmp, f.dirchangeTmp);
    EXPECT_EQ(dir + "/" + c.failures, f.failures);
    // The filter name does not vary with the kind of job; even the ad hoc row keeps FilterTot.qxf.
    EXPECT_EQ(dir + "/FilterTot.qxf", f.filter);
    EXPECT_EQ(c.currentIsFull ? f.dirchangeFull : f.dirchangeIncr, f.currentDirchange);
  }
}

TEST(SubclientDir, DatabaseTypesSetTheIndexOptionAndPostgresLogJobsUseTheLogCollectFile) {
  // Types 22, 124 and 125 end with index option 1 without passing "-io", while type 29 keeps the 3
  // from its arguments. Only the type 125 row with "-t 2" expects the log collect file; an
  // incremental job in the test above gets CollectInc.qxf.
  const struct {
    const char* appType;
    std::vector<std::string> args;
    int indexOption;
    const char* collect;
  } cases[] = {
      {"22", {"-t", "1"}, 1, "CollectTot.qxf"},
      {"124", {"-t", "1"}, 1, "CollectTot.qxf"},
      {"125", {"-t", "2"}, 1, "Collect_logfile.qxf"},
      {"29", {"-t", "1", "-io", "3"}, 3, "CollectTot.qxf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appType);
    JobRoot root(("[Application]\nAppType = " + std::string(c.appType) + "\n").c_str());
    MerrowBase job;
    std::vector<std::string> args = {"-a", "2:33", "-j", "78"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(0, parse(job, args));
    ASSERT_EQ(0, job.subclientDir());
    EXPECT_EQ(c.indexOption, job.bkArgs.indexOption);
    EXPECT_EQ(lookupDir(root) + "/" + c.collect, job.subclientInfo.collect);
  }
}

TEST(SubclientDir, PerformanceJobUsesItsOwnResultDirectory) {
  JobRoot root;
  MerrowBase job;
  // With "-readDisk" the directory has 0 where the application number 33 would be, followed by the
  // job number 79, so results do not land in the application's own directory.
  ASSERT_EQ(0, parse(job, {"-a", "2:33", "-j", "79", "-readDisk"}));
  ASSERT_EQ(0, job.subclientDir());
  EXPECT_EQ(root.file("JobResults/QX_JobResults/2/0/79/Performance"), job.subclientInfo.subclientDir);
}

TEST(SubclientDir, RefreshOpensTheResultsFileOnce) {
  JobRoot root;
  MerrowBase job;
  ASSERT_EQ(0, parse(job, {"-a", "2:33", "-j", "80"}));
  ASSERT_EQ(0, job.subclientDir());
  // Gives the refresh an open failures stream, so that the null pointer afterwards shows it was
  // dropped.
  job.failuresFile = fopen(job.subclientInfo.failures, "w");
  ASSERT_NE(nullptr, job.failuresFile);
  job.RefreshBackupHelperFiles(false);
  EXPECT_EQ(nullptr, job.failuresFile);
  ASSERT_NE(nullptr, fResults);
  FILE* first = fResults;
  // The second refresh finds fResults already open and must keep that stream.
  job.RefreshBackupHelperFiles(false);
  EXPECT_EQ(first, fResults);
  // Equal pointers alone would not rule out a close and reopen, since a new FILE may get the
  // address of a freed one. Counting the log lines that begin with this text settles it.
  int opened = 0;
  for (const std::string& m : jobtest::logMessages()) opened += m.rfind("Backup results opened at [", 0) == 0;
  EXPECT_EQ(1, opened);
  // fResults is global and outlives the job. Clearing it keeps a closed stream from reaching later
  // tests, such as the next one, which expects it to be null.
  fclose(fResults);
  fResults = nullptr;
}

TEST(SubclientDir, RefreshWithoutAResultsFileSaysFailuresGoUnreported) {
  JobRoot root;
  // Must be in place before the refresh, which is where the results file gets opened.
  root.setKnobs("results.openRaw = refuse\n");
  MerrowBase job;
  ASSERT_EQ(0, parse(job, {"-a", "2:33", "-j", "81"}));
  ASSERT_EQ(0, job.subclientDir());
  job.RefreshBackupHelperFiles(false);
  EXPECT_EQ(nullptr, fResults);
  EXPECT_EQ(1, jobtest::countLog("Failed to open buResults. Backup failures will not be reported"));
}

TEST(SubclientDir, SiloVolumePathIds) {
  // Ids are packed from slot 0 in the order HIVEMARK, SILO, MPATHID, V, and a part missing from
  // the path leaves no gap. So "/silo/SILO_12/V_7" gives 12 and 7 in slots 0 and 1, and the
  // meaning of a slot depends on the path.
  const struct {
    const char* path;
    uint64_t ids[4];
  } cases[] = {
      {"/silo/HIVEMARK_2/SILO_12/MPATHID_5/V_7/x", {2, 12, 5, 7}},
      {"/silo/SILO_12/V_7", {12, 7, 0, 0}},
      {"/silo/HIVEMARK_3", {3, 0, 0, 0}},
      {"/silo/SILO_9/MPATHID_4", {9, 4, 0, 0}},
      {"/nothing/here", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    uint64_t ids[4] = {0, 0, 0, 0};
    MerrowBase::getIds(c.path, ids);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.ids[i], ids[i]) << c.path << " slot " << i;
  }
  char* copy = nullptr;
  // Copies only the first 3 characters and ends the copy with a terminator. The caller owns the
  // copy and releases it with free.
  MerrowBase::AuxAllocAndSet(&copy, "abcdef", 3);
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("abc", copy);
  free(copy);
}

TEST(SubclientDir, NamesThatDoNotFitTheirFieldsFailTheStep) {
  JobRoot root;
  // A job-results root long enough that the lookup's own names still fit
  // (1008 characters of directory), but the object-store migration job's
  // directory below it does not leave room for its file names.
  const std::string suffix = "/QX_JobResults/2/33";
  std::string results = root.path() + "/r";
  while (results.size() + suffix.size() < 1008) {
    // Leaves one character for the slash, so the loop lands exactly on the target. The suffix has
    // 19 characters, so results must reach 989: at 900, room is 88, and a slash plus 88 letters
    // makes 989. The cap of 200 keeps each directory name short enough for common file systems.
    size_t room = 1008 - suffix.size() - results.size() - 1;
    results += "/" + std::string(std::min<size_t>(200, room), 'd');
  }
  ASSERT_EQ(1008u, results.size() + suffix.size());
  root.write("platform.ini", std::string(jobtest::kPlatformIni) + "JobResultsDirectory = " + results + "\n");
  {
    // With 1008 characters of directory, "/CollectTot.qxf" adds 15 to make 1023, which leaves just
    // the terminator within 1024. The "/77" of the migration job adds 3 more and breaks the limit.
    MerrowBase job;
    ASSERT_EQ(0, parse(job, {"-a", "2:33", "-j", "77", "-t", "1"}));
    ASSERT_EQ(0, job.subclientDir());  // the plain names fit
  }
  MerrowBase job;
  ASSERT_EQ(0, parse(job, {"-a", "2:33", "-j", "77", "-t", "1", "-emg"}));
  EXPECT_EQ(1, job.subclientDir());
  EXPECT_EQ(0, job.backupState);
  // strnlen returns 1024 when it finds no terminator in that span, so this checks that the fields
  // still hold terminated strings after the failure.
  for (const char* field : {job.subclientInfo.collect, job.subclientInfo.failures, job.subclientInfo.dirchangeFull})
    EXPECT_LT(strnlen(field, 1024), 1024u);
}
