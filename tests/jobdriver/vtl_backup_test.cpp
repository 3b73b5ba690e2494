// VTL backups: refused by the file-system agent; the archive file of a host
// that drives one.

#include <gtest/gtest.h>

#include <string>

#include "MerrowUNIX.h"
#include "archive_reader.h"
#include "job_fixture.h"
#include "qx/archive.h"

using namespace jobtest;

TEST(VTLBackup, BothEntryPointsRefuseEveryCall) {
  JobRoot root;
  MerrowBase job;
  // The second round shows that the refusal does not depend on an earlier call. The braced list
  // runs both entry points before the first check.
  for (int call = 0; call < 2; ++call) {
    for (CWuError error : {job.doVTLBackup(), job.doVTLDRBackup()}) {
      EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1630)) << error.AsString();
      EXPECT_NE(std::string::npos, error.AsString().find("VTL Backup works with Proxy Client only."));
    }
  }
  // Closing reports no error even for an id that no archive was created for.
  ArchiveFileId_t any = {9, 8, 7};
  EXPECT_FALSE(job.CloseVTLArchive(any, 5, "text").IsError());
}

TEST(VTLBackup, ArchiveFileIsCreatedOrItsRefusalChangesNothing) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "created");
    JobRoot root;
    MerrowBase job;
    parse(job, {"-a", "2:33", "-j", "61", "-t", "1"});
    QXArchive archive(nullptr, true, nullptr);
    // The job only borrows this local object. It is declared after the job and so destroyed first,
    // which is why the pointer is cleared before the checks.
    job.archive = &archive;
    job.unixCompanion->clientIdForJob = 12;
    // This value, the id {1, 2, 3} and the time 99 are markers: after a refusal they must all be
    // unchanged.
    job.childInfo.archiveID = -5;
    if (refused) root.setKnobs("archive.create = refuse\n");
    ArchiveFileId_t id = {1, 2, 3};
    unsigned long createTime = 99;
    CWuError error = job.createArchiveForVTLBackup(&id, &createTime);
    // Lifts the refusal as soon as the call is over, before the catalog is read.
    root.setKnobs("");
    job.archive = nullptr;
    if (refused) {
      EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
      EXPECT_NE(std::string::npos, error.AsString().find("calling createArchiveFile failed ("));
      EXPECT_EQ(-5, job.childInfo.archiveID);
      EXPECT_EQ(3u, id.aFileNumber);
      EXPECT_EQ(1u, id.hiveMarkId);
      EXPECT_EQ(99u, createTime);
      EXPECT_TRUE(qxtest::readArchiveCatalog().empty());
      continue;
    }
    ASSERT_FALSE(error.IsError()) << error.AsString();
    // Success must leave exactly one catalog entry, whose archive id and creation time match what
    // the call handed back through its two pointers.
    const auto catalog = qxtest::readArchiveCatalog();
    ASSERT_EQ(1u, catalog.size());
    EXPECT_EQ("IBMVTL", catalog[0].name);
    EXPECT_EQ(1u, catalog[0].dataType);
    EXPECT_EQ(0x4000u, catalog[0].flags);
    EXPECT_EQ(catalog[0].archiveId, id.aFileNumber);
    // The job keeps the archive number as a signed value, hence the cast.
    EXPECT_EQ(static_cast<int32_t>(id.aFileNumber), job.childInfo.archiveID);
    EXPECT_EQ(static_cast<unsigned long>(catalog[0].createTime), createTime);
  }
}
