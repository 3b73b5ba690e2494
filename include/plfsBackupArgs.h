#pragma once
// The backup-argument block: what a backup job's command line says about the
// job, in one fixed 2800-byte record. The parent writes the whole block raw to
// each worker right after the worker starts and the worker reads exactly
// sizeof(plfsBackupArgs) bytes into its own block, so every field sits at a
// fixed offset, in host byte order, and text fields are fixed-size arrays that
// always end in a NUL.

#include <cstddef>
#include <cstdint>

struct plfsBackupArgs {
  int32_t fdWrite;             // "-fdWrite": descriptor the worker writes to the parent on
  int32_t fdRead;              // "-fdRead": descriptor the worker reads from the parent on
  int32_t numCol;              // "-numcol": number of collect files of the job
  int32_t numStreamsReserved;  // "-numstreams"; 1 when absent
  int64_t jobId;               // "-j"
  int32_t backupType;          // "-t": 1 full
  uint32_t hiveMarkId;         // "-a", first number
  uint32_t appId;              // "-a", second number
  int32_t initiator;           // "-i"
  int32_t indexOption;         // "-io"
  uint8_t pad44[4];
  int64_t creationTime;        // "-r": archive-file creation time
  uint64_t collectCount;       // "-c": line count of the collect file from the scan phase
  int32_t abValue;             // "-ab"
  uint8_t pad68[4];
  int64_t restartOffset;       // "-o"; -1 when absent
  char reservedText[1028];     // always zero
  char clientHostName[257];    // "-d": mangled host name of the client
  char vmName[259];            // "-vm"
  int32_t redoCreateIndex;     // "-fb" sets 1
  char jobToken[64];           // "-jt"
  int32_t maxCol;              // "-maxcolnum": highest collect number
  int32_t verifySyntheticFull; // "-vsynth" sets 1
  uint8_t rpJobIdSet;          // "-rpJId" given
  char rpJobId[32];            // "-rpJId" value
  uint8_t bPopulateMountDetails;  // "-MntDetails"
  uint8_t bCatalogBkp;         // "-snap"
  uint8_t bSnap2TapeBkp;       // "-snaptape"
  char snapJID[32];            // "-snapJID", or the job id for snap-to-tape jobs
  uint8_t siloJob;             // "-silo"
  uint8_t completeWithError;   // "-partialError", or failures found at the end
  uint8_t scFiles;             // the workers also back up the job-result files
  uint8_t stubJob;             // "-stub"
  char hiveMarkGUID[1025];     // filled by the parent before workers start
  uint8_t readDisk;            // "-readDisk": performance-test job
  uint8_t m_bEarlyStubBackup;  // "-earlyStubBackup" / "-IgnoreEarlyStubBackup"
  uint8_t pad2799[1];
};

static_assert(sizeof(plfsBackupArgs) == 2800, "plfsBackupArgs is a 2800-byte wire record");
static_assert(offsetof(plfsBackupArgs, fdWrite) == 0, "layout");
static_assert(offsetof(plfsBackupArgs, fdRead) == 4, "layout");
static_assert(offsetof(plfsBackupArgs, numCol) == 8, "layout");
static_assert(offsetof(plfsBackupArgs, numStreamsReserved) == 12, "layout");
static_assert(offsetof(plfsBackupArgs, jobId) == 16, "layout");
static_assert(offsetof(plfsBackupArgs, backupType) == 24, "layout");
static_assert(offsetof(plfsBackupArgs, hiveMarkId) == 28, "layout");
static_assert(offsetof(plfsBackupArgs, appId) == 32, "layout");
static_assert(offsetof(plfsBackupArgs, initiator) == 36, "layout");
static_assert(offsetof(plfsBackupArgs, indexOption) == 40, "layout");
static_assert(offsetof(plfsBackupArgs, creationTime) == 48, "layout");
static_assert(offsetof(plfsBackupArgs, collectCount) == 56, "layout");
static_assert(offsetof(plfsBackupArgs, abValue) == 64, "layout");
static_assert(offsetof(plfsBackupArgs, restartOffset) == 72, "layout");
static_assert(offsetof(plfsBackupArgs, reservedText) == 80, "layout");
static_assert(offsetof(plfsBackupArgs, clientHostName) == 1108, "layout");
static_assert(offsetof(plfsBackupArgs, vmName) == 1365, "layout");
static_assert(offsetof(plfsBackupArgs, redoCreateIndex) == 1624, "layout");
static_assert(offsetof(plfsBackupArgs, jobToken) == 1628, "layout");
static_assert(offsetof(plfsBackupArgs, maxCol) == 1692, "layout");
static_assert(offsetof(plfsBackupArgs, verifySyntheticFull) == 1696, "layout");
static_assert(offsetof(plfsBackupArgs, rpJobIdSet) == 1700, "layout");
static_assert(offsetof(plfsBackupArgs, rpJobId) == 1701, "layout");
static_assert(offsetof(plfsBackupArgs, bPopulateMountDetails) == 1733, "layout");
static_assert(offsetof(plfsBackupArgs, bCatalogBkp) == 1734, "layout");
static_assert(offsetof(plfsBackupArgs, bSnap2TapeBkp) == 1735, "layout");
static_assert(offsetof(plfsBackupArgs, snapJID) == 1736, "layout");
static_assert(offsetof(plfsBackupArgs, siloJob) == 1768, "layout");
static_assert(offsetof(plfsBackupArgs, completeWithError) == 1769, "layout");
static_assert(offsetof(plfsBackupArgs, scFiles) == 1770, "layout");
static_assert(offsetof(plfsBackupArgs, stubJob) == 1771, "layout");
static_assert(offsetof(plfsBackupArgs, hiveMarkGUID) == 1772, "layout");
static_assert(offsetof(plfsBackupArgs, readDisk) == 2797, "layout");
static_assert(offsetof(plfsBackupArgs, m_bEarlyStubBackup) == 2798, "layout");
