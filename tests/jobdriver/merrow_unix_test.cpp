// The job driver's companion: defaults, the index flush policy, the
// stream-failure notice, the forced-full reference time and the
// subclient-dependent answers.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "job_fixture.h"
#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/index.h"
#include "qx/registry.h"

using jobtest::JobRoot;
using jobtest::parse;

// The companion is reached through job.unixCompanion and points back at its job through owner. No
// arguments are parsed here, so the values checked are those the constructors leave behind.
TEST(MerrowUNIX, NewCompanionDefaults) {
  JobRoot root;
  MerrowBase job;
  MerrowUNIX& u = *job.unixCompanion;
  EXPECT_FALSE(u.IsSolrIndexDBBackup());
  EXPECT_TRUE(u.errorsTolerated);
  EXPECT_EQ(50000u, u.GetIndexFlushIntervalFileCount());
  EXPECT_EQ(-1, u.resourceConsumerId);
  EXPECT_EQ("Not Named", u.archiveFileName);
  EXPECT_EQ(&job, u.owner);
  // The record comes back by reference. A counter set through it must show up when 17 is looked up
  // again, so the lookup has to find the stored record instead of making a fresh one with zero
  // counters.
  RegularFileCounterInfo_t& record = u.GetRegularFileCounterInfo(17);
  EXPECT_EQ(0u, u.GetSnapCatalogFileIndexCounter(record));
  EXPECT_EQ(0u, u.GetSnapCatalogJmFileCounter(record));
  u.SetSnapCatalogJmFileCounter(record, 5);
  EXPECT_EQ(5u, u.GetSnapCatalogJmFileCounter(u.GetRegularFileCounterInfo(17)));
  // The job's address only serves as a non-null pointer. It is no QXArchive, so the setter may
  // store it and compare it with null but must not use what it points to.
  QXArchive* some = reinterpret_cast<QXArchive*>(&job);
  u.setExternalArchiveObject(some);
  EXPECT_TRUE(u.isUseExternalArchive());
  u.setExternalArchiveObject(nullptr);
  EXPECT_FALSE(u.isUseExternalArchive());
  EXPECT_TRUE(FXErrorUtil::IsErrNo(u.ReadBlockLevelMountMap("/map"), 95));
}

TEST(MerrowUNIX, FlushIndexCallsTheConnectionOnlyWhenDue) {
  JobRoot root;
  MerrowBase job;
  MerrowUNIX& u = *job.unixCompanion;
  // A connection that was never initialised fails every call, so a -1 below
  // shows that FlushIndex called it.
  IndexingConnection idle;
  // A null connection is an error while index V2 is off, even with nothing indexed; the last check
  // of this test shows the opposite with V2 on.
  EXPECT_EQ(-1, u.FlushIndex(nullptr));
  EXPECT_EQ(0, u.FlushIndex(&idle));  // nothing indexed: never calls
  u.filesIndexed = 10;
  u.SetIndexFlushIntervalFileCount(20);
  u.SetIndexFlushIntervalTime(1);
  EXPECT_EQ(0, u.FlushIndex(&idle));  // count interval not reached; the time interval is not consulted
  // 20 files indexed less 0 at the last flush reaches the interval of 20, so the connection is
  // called and fails. The mark still moves to 20, and the next call sees 20 - 20 = 0 new files and
  // is not due.
  u.filesIndexed = 20;
  EXPECT_EQ(-1, u.FlushIndex(&idle));
  EXPECT_EQ(1, jobtest::countLog("Failed in updateRestartInfo()"));
  EXPECT_EQ(20u, u.filesIndexedAtLastFlush);
  EXPECT_EQ(0, u.FlushIndex(&idle));  // flushed at 20: not due again

  // A count interval of 0 leaves the decision to the time interval. No file was indexed since the
  // mark at 20, yet the flush becomes due once 3600 of 3600 seconds have passed: the limit itself
  // counts as reached.
  u.SetIndexFlushIntervalFileCount(0);
  u.SetIndexFlushIntervalTime(3600);
  u.lastFlushTime = time(nullptr);
  EXPECT_EQ(0, u.FlushIndex(&idle));  // time interval not reached
  u.lastFlushTime = time(nullptr) - 3600;
  EXPECT_EQ(-1, u.FlushIndex(&idle));

  // With index V2 on, FlushIndex returns 0 before it looks at the connection, so even null is
  // accepted.
  u.indexV2Enabled = true;
  EXPECT_EQ(0, u.FlushIndex(nullptr));
}

TEST(MerrowUNIX, StreamFailureNoticeCarriesTheWholeStatusPayload) {
  // An agent that is not distributed sends nothing. A distributed one sends 8 bytes of header and
  // 24 of totals, 32 in all for type 13, and 16 more, 48 in all, for type 29.
  const struct {
    const char* app;
    bool distributed;
    size_t bytes;
  } cases[] = {
      {"[Application]\nAppType = 29\n", false, 0},
      {"[Application]\nAppType = 29\n", true, 8 + 24 + 16},  // file-system type: hole totals follow
      {"[Application]\nAppType = 13\n", true, 8 + 24},
  };
  for (const auto& c : cases) {
    JobRoot root(c.app);
    MerrowBase job;
    ASSERT_EQ(0, parse(job, {"-a", "2:33"}));
    job.unixCompanion->distributedAgent = c.distributed;
    job.info = StreamTotals_t{3, 4096, 0};
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    job.unixCompanion->SendStreamFailure(pair[1]);
    // The writing end is closed before the read so that the case that sends nothing reads end of
    // file and gets 0; with it open, that read would block for good.
    close(pair[1]);
    // Larger than the longest notice of 48 bytes, so surplus bytes would show in the count.
    unsigned char buffer[128];
    ssize_t n = read(pair[0], buffer, sizeof buffer);
    close(pair[0]);
    ASSERT_EQ(static_cast<ssize_t>(c.bytes), n);
    if (c.bytes == 0) continue;
    ChildMsg_t header;
    StreamTotals_t totals;
    // Copied out because a byte buffer need not be aligned for these structs. The totals start at
    // offset 8, right behind the header.
    memcpy(&header, buffer, sizeof header);
    memcpy(&totals, buffer + 8, sizeof totals);
    EXPECT_EQ(MSG_STREAM_FAILED, header.msgType);
    EXPECT_EQ(0, header.msgValue);
    EXPECT_EQ(3u, totals.numFiles);
    EXPECT_EQ(4096u, totals.totSize);
  }
}

TEST(MerrowUNIX, ForcedFullReferenceTimeIsWrittenPerApplication) {
  JobRoot root;
  MerrowBase job;
  ASSERT_EQ(0, parse(job, {"-a", "2:33"}));
  MerrowUNIX& u = *job.unixCompanion;
  EXPECT_FALSE(u.SetForcedFullRefTimeInRegistry().IsError());  // not a forced full job
  // The same job is parsed again, now as a forced full. The 33 of "2:33" becomes the suffix of the
  // registry value's name.
  ASSERT_EQ(0, parse(job, {"-a", "2:33", "-forcedfull", "1690000000"}));
  EXPECT_FALSE(u.SetForcedFullRefTimeInRegistry().IsError());
  unsigned long stored = 0;
  QXPlatformInfo registry;
  EXPECT_TRUE(registry.getNumber("FileSystemAgent", "nForcedFullRefTime_33", &stored));
  EXPECT_EQ(1690000000u, stored);

  // The registry already holds this very time, so the error shows that the call writes again
  // without first comparing.
  root.setKnobs("registry.setNumber = refuse\n");
  CWuError error = u.SetForcedFullRefTimeInRegistry();
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1627));
  EXPECT_NE(std::string::npos, error.AsString().find("Failed to write reftime 1690000000 to registry"));
}

TEST(MerrowUNIX, SubclientAndPolicyAnswers) {
  JobRoot root("[Application]\nAppType = 29\n[Subclient]\nName = sc\nBackupOnlyArchivingFiles = true\n"
               "[BackupSet]\nName = bs\nArchivingEnabled = true\n");
  MerrowBase job;
  ASSERT_EQ(0, parse(job, {"-a", "2:33", "-stub"}));
  MerrowUNIX& u = *job.unixCompanion;
  // Called before the answers are asked for. The two answers rest on different sections of the
  // configuration: the first on the subclient's, the second on the backup set's.
  u.GetSCProperty();
  EXPECT_TRUE(u.IsBackupOnlyArchiveCandidate());
  EXPECT_TRUE(u.IsArchiveSet());
  EXPECT_EQ(1, jobtest::countLog("It's an archiver set subclient"));

  EXPECT_TRUE(u.NeedMountPoints());
  u.multiNodeFS = true;
  EXPECT_FALSE(u.NeedMountPoints());
  // Put back so that "-lustre" alone accounts for the next refusal.
  u.multiNodeFS = false;
  ASSERT_EQ(0, parse(job, {"-a", "2:33", "-lustre"}));
  EXPECT_FALSE(u.NeedMountPoints());
  EXPECT_EQ(1, jobtest::countLog("Disabling mount point backup for disributed cluster type = LUSTREFS"));
}

TEST(MerrowUNIX, ArchiveSetWithoutBackupSetIsARegularSet) {
  JobRoot root("[Application]\nAppType = 29\n");
  MerrowBase job;
  ASSERT_EQ(0, parse(job, {"-a", "2:33"}));
  // Without a [BackupSet] section the lookup fails, which is logged and answered with false, not
  // reported as an error.
  EXPECT_FALSE(job.unixCompanion->IsArchiveSet());
  EXPECT_EQ(1, jobtest::countLog("Failed to get backupset for 33, asssuming regular backup set"));
}

TEST(MerrowUNIX, FailedFilesOptionReadsTheRegistryOncePerProcess) {
  JobRoot root;
  MerrowBase job;
  ASSERT_EQ(0, parse(job, {"-a", "2:33", "-doZU", "-doZUFS"}));
  job.unixCompanion->SetJobOptionForFailedFiles(7, 3);  // value absent: remembered as "no"
  // Written after the first call has remembered "no", so the second call must not notice it and
  // job 7 gets no option.
  root.write("registry.ini", "[FileSystemAgent]\nnSendFailedFilesToIndex = 1\n");
  job.unixCompanion->SetJobOptionForFailedFiles(7, 3);
  EXPECT_TRUE(jobtest::calls(7, "miscOption").empty());

  // A process that reads the value as 1 records the option on the job.
  MerrowUNIX::resetForTests();
  job.unixCompanion->SetJobOptionForFailedFiles(7, 3);
  auto options = jobtest::calls(7, "miscOption");
  ASSERT_EQ(1u, options.size());
  EXPECT_EQ("39", options[0].arg("option"));
  EXPECT_EQ("3", options[0].arg("value"));
  EXPECT_EQ(1, jobtest::countLog("Set job option to indicate failed files are stored in index"));

  // The registry answer is remembered as 1 by now, so the call gets as far as asking the job for
  // its option, and a refusal there is logged with the -1 it returned.
  root.setKnobs("App_MiscOptions.getMiscOption = refuse\n");
  job.unixCompanion->SetJobOptionForFailedFiles(7, 3);
  EXPECT_EQ(1, jobtest::countLog("Failed to determine if JobID=[7] saved failed files in index, ret=[-1]"));
}

TEST(MerrowUNIX, StubCacheFollowsTheClientsConfiguration) {
  JobRoot root;
  qxtest::TempDir cache;
  // Must be in place before InitStubCache, which takes the cache folder from it.
  root.write("platform.ini", std::string(jobtest::kPlatformIni) + "StubCacheRoot = " + cache.path() + "\n");
  MerrowBase job;
  ASSERT_EQ(0, parse(job, {"-a", "2:33", "-j", "8"}));
  MerrowUNIX& u = *job.unixCompanion;
  u.InitStubCache();
  EXPECT_TRUE(u.stubCacheEnabled);
  EXPECT_EQ(cache.path(), u.stubCacheRoot);
  EXPECT_EQ(1, jobtest::countLog("StubCache Enabled. StubCacheRoot " + cache.path()));

  // Purging deletes the cache file of the item, and only in a stub-cache job.
  const std::string item = cache.file("item");
  ASSERT_EQ(0, qx::replaceFile(item, "data"));
  struct stat st;
  ASSERT_EQ(0, lstat(item.c_str(), &st));
  // The cache name is derived from the item's path, its stat data and the cache root. The item
  // therefore has to exist first and stay unchanged, or the purge would work out another name than
  // this one.
  const std::string cached = getCacheFname(item.c_str(), st, u.stubCacheRoot);
  ASSERT_EQ(0, qx::replaceFile(cached, "stub"));
  // The cache is enabled but stubCacheJob is not set yet, so the cached file stays; enabling alone
  // does not permit a purge.
  u.PurgeFromStubCache(item.c_str());
  EXPECT_EQ(0, access(cached.c_str(), F_OK));
  u.stubCacheJob = true;
  u.PurgeFromStubCache(item.c_str());
  EXPECT_NE(0, access(cached.c_str(), F_OK));
  u.PurgeFromStubCache(item.c_str());  // nothing left to delete
  // A count of 1 after three purges also shows that neither the skipped one nor the successful one
  // logged a failure.
  EXPECT_EQ(1, jobtest::countLog("Failed to delete " + cached + " from StubCache"));
}
