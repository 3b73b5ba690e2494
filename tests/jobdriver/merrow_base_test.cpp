// The job driver object: construction defaults, the application type, the
// performance switch, the policy hooks, ownership of handed-in clients and
// the host's queries.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "MerrowFile.h"
#include "job_fixture.h"
#include "private_tmp.h"
#include "qx/jobmgr.h"

using jobtest::JobRoot;
using jobtest::parse;

TEST(MerrowBase, FreshObjectDefaults) {
  JobRoot root;
  MerrowBase job;
  EXPECT_EQ(1, job.isStandalone);
  EXPECT_EQ(0, job.isParent);
  EXPECT_EQ(0, job.isChild);
  EXPECT_EQ(-1, job.bkArgs.restartOffset);
  EXPECT_EQ(1, job.backupState);
  EXPECT_TRUE(job.useClassicArbitration);
  EXPECT_NE(nullptr, job.unixCompanion);
  EXPECT_EQ(job.subclientInfo.dirchangeIncr, job.subclientInfo.currentDirchange);
  EXPECT_EQ(nullptr, fResults);
  EXPECT_FALSE(job.skipLockTest());
}

// 128, 125, 134 and 38 override the configuration. The other stored values, here 64 and 0, are
// passed over and the configured 29 is answered.
TEST(MerrowBase, AppTypeIsTheStoredOneOnlyForFourTypes) {
  JobRoot root;  // the application's type is 29
  const struct {
    unsigned long stored;
    uint64_t expected;
  } cases[] = {{128, 128}, {125, 125}, {134, 134}, {38, 38}, {64, 29}, {0, 29}};
  for (const auto& c : cases) {
    MerrowBase job;
    ASSERT_EQ(0, parse(job, {"-a", "2:33"}));
    // Stored after parsing, so nothing the parser sets can replace the value under test.
    job.setAppTypeId(c.stored);
    EXPECT_EQ(c.expected, job.getAppType()) << c.stored;
  }
}

// Depends on /tmp/QX.merrow.perf being absent: a /tmp of its own, when it
// can have one.
TEST(MerrowBase, PerformanceSwitchFollowsTheRegistry) {
  qxtest::privateTmp();
  const struct {
    const char* value;  // nullptr: absent
    bool on;
  } cases[] = {{nullptr, false}, {"0", false}, {"-3", false}, {"abc", false}, {"1", true}};
  // The value counts as a number and must be above 0: "-3" is off although it is not zero, and
  // text without digits is off too.
  for (const auto& c : cases) {
    JobRoot root;
    if (c.value) root.write("registry.ini", std::string("[FileSystemAgent]\nnPerf_FS_Backup = ") + c.value + "\n");
    // The constructor reads the switch, so the registry file has to be in place before the object
    // is built.
    MerrowBase job;
    EXPECT_EQ(c.on, job.perfEnabled) << (c.value ? c.value : "(absent)");
  }
}

TEST(MerrowBase, PerformanceMarkerFileWinsOverTheRegistry) {
  // Unlike the registry test, this one creates the marker itself. In a shared /tmp every job built
  // meanwhile by another process would find it, so a private one is required.
  QX_REQUIRE_PRIVATE_TMP();
  JobRoot root;
  root.write("registry.ini", "[FileSystemAgent]\nnPerf_FS_Backup = 0\n");
  FILE* marker = fopen("/tmp/QX.merrow.perf", "w");
  ASSERT_NE(nullptr, marker);
  fclose(marker);
  MerrowBase job;
  // Removed directly after the construction and before the checks, so a failing check cannot leave
  // it behind. The job keeps the answer it found.
  unlink("/tmp/QX.merrow.perf");
  EXPECT_TRUE(job.perfEnabled);
  EXPECT_EQ(1, jobtest::countLog("merrow PERFORMANCE ANALYSIS will be turned ON"));
}

// The subclient option is necessary but not sufficient: the last two rows have it set and still
// answer false, because of the snap-to-tape job and of type 125.
TEST(MerrowBase, AccessTimePolicy) {
  const struct {
    const char* name;
    const char* app;
    std::vector<std::string> extra;
    bool answer;
  } cases[] = {
      {"subclient option set", "[Application]\nAppType = 29\n[Subclient]\nSetATime = true\n", {}, true},
      {"subclient option clear", "[Application]\nAppType = 29\n[Subclient]\nSetATime = false\n", {}, false},
      {"no subclient", "[Application]\nAppType = 29\n", {}, false},
      {"snap-to-tape job", "[Application]\nAppType = 29\n[Subclient]\nSetATime = true\n", {"-snaptape"}, false},
      {"application type 125", "[Application]\nAppType = 125\n[Subclient]\nSetATime = true\n", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRoot root(c.app);
    MerrowBase job;
    std::vector<std::string> args = {"-a", "2:33"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(0, parse(job, args));
    EXPECT_EQ(c.answer, job.SetATimeCheck());
  }
}

TEST(MerrowBase, ErrorsToleratedExceptForSiloAndSolrJobs) {
  const struct {
    std::vector<std::string> args;
    bool tolerated;
  } cases[] = {{{"-a", "2:33"}, true}, {{"-a", "2:33", "-silo"}, false}, {{"-a", "2:33", "-Solr"}, false}};
  for (const auto& c : cases) {
    JobRoot root;
    MerrowBase job;
    ASSERT_EQ(0, parse(job, c.args));
    EXPECT_EQ(c.tolerated, job.errorsTolerated());
  }
}

namespace {

// Both client types below share this counter. It lives as long as the test process, so each test
// that uses it sets it to 0 first.
int g_deleted = 0;
struct CountedJob : QXBkpJobClient {
  ~CountedJob() override { ++g_deleted; }
};
struct CountedControl : QXJobCtrlClient {
  ~CountedControl() override { ++g_deleted; }
};

}  // namespace

TEST(MerrowBase, HandedInClientsStayWithTheirOwner) {
  JobRoot root;
  g_deleted = 0;
  // These live outside the inner scope and so outlast the job. They are not heap objects, so the
  // job must not delete them.
  CountedJob outside;
  CountedControl outsideControl;
  {
    MerrowBase job;
    // Assigning the member directly leaves the object owned by the job; passing a different object
    // to setJobObject marks that one as the caller's.
    job.jobObject = new CountedJob();  // as Initialize makes it: owned
    job.setJobObject(job.jobObject);   // the same object: nothing changes
    EXPECT_EQ(0, g_deleted);
    job.setJobObject(&outside);  // replaces the owned one, which is deleted
    EXPECT_EQ(1, g_deleted);
    job.setJobObject(new CountedJob());  // replaces an outside one: nothing deleted
    EXPECT_EQ(1, g_deleted);
    job.setJobObject(&outside);
    job.setJobControl(&outsideControl);
  }
  // The destructor left both handed-in objects alone.
  EXPECT_EQ(1, g_deleted);
}

// The counterpart of the test above: with no setter involved both objects belong to the job, and
// its destructor must delete one of each, 2 in all.
TEST(MerrowBase, DestructorDeletesClientsItCreated) {
  JobRoot root;
  g_deleted = 0;
  {
    MerrowBase job;
    job.jobObject = new CountedJob();
    job.jobControl = new CountedControl();
  }
  EXPECT_EQ(2, g_deleted);
}

TEST(MerrowBase, ParseArgsEndsTheProcessForUnusableCommandLines) {
  const std::vector<std::vector<std::string>> lines = {
      {"merrow"},
      // A parent of application type 128 must reattach to its caller; the
      // channel is not available here, so the process ends failed.
      {"merrow", "-parent", "1", "-a", "2:33"},
  };
  for (const auto& line : lines) {
    JobRoot root("[Application]\nAppType = 128\n");
    // ParseArgs ends the process on failure, so it runs in a child. If it did return, the lambda
    // would give status 0; a status of 1 thus shows that it did not.
    qxtest::ChildResult r = qxtest::runInChild([&]() {
      fclose(stderr);
      MerrowBase job;
      // The loop variable is const and argv needs writable characters, so the strings are copied.
      // The copy must outlive the call, as argv only points into it.
      std::vector<std::string> args = line;
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      job.ParseArgs(static_cast<int>(args.size()), argv.data());
      return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
  }
}

TEST(MerrowBase, HostQueries) {
  JobRoot root("[Application]\nAppType = 29\n[Subclient]\nName = sc\nDMRuleFlag = 4\nSRMDataCollectionOptions = 1\n"
               "EnableArchiveProperties = true\n");
  MerrowBase job;
  ASSERT_EQ(0, parse(job, {"-a", "2:33", "-greenplum"}));
  EXPECT_TRUE(job.IsGreenPlumOZU());
  EXPECT_TRUE(job.IsArchiveAndDelete());
  EXPECT_TRUE(job.saveMetaData());
  EXPECT_TRUE(job.SendDocumentumMessage("INIT"));
  // Starts as false, so a true afterwards must have come from the configuration.
  bool collectFLA = false;
  job.getFLABackupOptions(collectFLA);
  EXPECT_TRUE(collectFLA);
  std::string client, host;
  EXPECT_FALSE(job.isProxyBackup(client, host));  // only type 38 can be a proxy backup

  job.UseCTimeForArchiveFile(5);  // before SetUseCTimeForArchiveFile(true): stores 0
  EXPECT_EQ(0, job.unixCompanion->ctimeForArchiveFile);
  job.setFSItemCallbackObj(nullptr);
  EXPECT_FALSE(job.unixCompanion->IsIndexV2Enabled());
  // A null file is logged and otherwise ignored.
  job.OnUpdatePerfCounter(nullptr);
  EXPECT_EQ(1, jobtest::countLog("NOT updating perf counters as merrowfile is null"));
}

TEST(MerrowBase, NullBackupObjectIsRefusedAndTheAttachedOneKept) {
  JobRoot root;
  MerrowBase job;
  ASSERT_EQ(0, parse(job, {"-a", "2:33"}));
  EXPECT_EQ(-1, job.setBackupObject(nullptr));
  EXPECT_EQ(nullptr, job.merrowfile);
  MerrowFile file;
  EXPECT_EQ(0, job.setBackupObject(&file));
  // The refusal comes before any change: the file attached by the previous call must still be
  // there.
  EXPECT_EQ(-1, job.setBackupObject(nullptr));
  EXPECT_EQ(&file, job.merrowfile);
  // file is declared after job and is destroyed first. Clearing the pointer keeps the job from
  // holding a dead object in its destructor.
  job.merrowfile = nullptr;
}

TEST(MerrowBase, FLAOptionsWithoutSubclientLeaveTheCallersValue) {
  JobRoot root("[Application]\nAppType = 29\n");
  MerrowBase job;
  ASSERT_EQ(0, parse(job, {"-a", "2:33"}));
  // Starts as true, the opposite of what a defaulting getter would store, so an overwritten value
  // would show.
  bool collectFLA = true;
  job.getFLABackupOptions(collectFLA);
  EXPECT_TRUE(collectFLA);
  EXPECT_EQ(1, jobtest::countLog("App Manager init Failed"));

  // The next call asks again: a subclient another process added since is
  // found, also when the first answer was read a second or more before.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Sleeps until 10 ms past the next full second of the clock. At 0.25 s into a second that is
  // 1000000 - 250000 + 10000 = 760000 microseconds.
  usleep(static_cast<useconds_t>(1000000 - now.tv_nsec / 1000) + 10000);
  job.getFLABackupOptions(collectFLA);
  EXPECT_EQ(2, jobtest::countLog("App Manager init Failed"));
  // The file is written by another process, so nothing kept in this one's memory learns of the
  // change; the next call has to look at the file again.
  const auto added = qxtest::runInChild([&] {
    root.write("config/app_33.ini", "[Application]\nAppType = 29\n[Subclient]\nSRMDataCollectionOptions = 0\n");
    return 0;
  });
  ASSERT_TRUE(added.exited && added.status == 0);
  job.getFLABackupOptions(collectFLA);
  EXPECT_FALSE(collectFLA);
  // The count stays at 2 because the third lookup succeeds and logs the option's value instead.
  EXPECT_EQ(2, jobtest::countLog("App Manager init Failed"));
  EXPECT_EQ(1, jobtest::countLog("Catalog option 0"));
}

TEST(MerrowBase, ProxyBackupOfType38) {
  const struct {
    const char* clientFile;
    bool proxy;
  } cases[] = {
      {"[Client]\nId = 12\n[ClientProperties]\nOpenVMSProxyClientId = 44\n", true},
      {"[Client]\nId = 12\n[ClientProperties]\nOpenVMSProxyClientId = 0\n", false},
  };
  for (const auto& c : cases) {
    JobRoot root("[Application]\nAppType = 38\n");
    root.write("config/client_hostA.ini", c.clientFile);
    MerrowBase job;
    ASSERT_EQ(0, parse(job, {"-a", "2:33"}));
    std::string client, host;
    // Type 38 alone is not enough: the proxy client id must also be non-zero, 44 against 0 here.
    // The client name is filled in either way.
    EXPECT_EQ(c.proxy, job.isProxyBackup(client, host));
    // proxyClient is static and shared by all jobs of the process, so the second row also shows
    // that the true of the first one does not linger.
    EXPECT_EQ(c.proxy, MerrowBase::proxyClient);
    EXPECT_EQ("hostA", client);
  }
}

TEST(MerrowBase, MissingCompanionFailsParsingAndInitialisationWithoutCrashing) {
  JobRoot root;
  MerrowBase job;
  delete job.unixCompanion;  // as when its allocation failed
  // Without the null the job would keep a dangling pointer, and no check for a missing companion
  // could notice it.
  job.unixCompanion = nullptr;
  EXPECT_EQ(-1, parse(job, {"-a", "2:33", "-j", "5", "-doZU"}));
  initArgs_t args;
  args.dataType = 1;
  args.platformKind = 4;
  initRet_t ret;
  EXPECT_EQ(1, job.Initialize(&args, &ret));
  // Two lines for two failed calls: the parser and Initialize each report the missing companion.
  EXPECT_EQ(2, jobtest::countLog("The job's companion object could not be allocated"));
  // The same "-a 2:33" without "-silo" or "-Solr" is tolerant when there is a companion; without
  // one the answer is false.
  EXPECT_FALSE(job.errorsTolerated());
  // Has no result to check: the test passes if the call returns.
  job.logBackupArgs();
}
