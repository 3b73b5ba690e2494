#pragma once
// The names of a subclient's job-result files, and the platform lookup that
// fills them. The platform writes the record and the engine reads it, so its
// layout is fixed (11288 bytes, checked below).

#include <cstddef>
#include <cstdint>

struct subclientFiles {
  // Both leading fields 0 and every text empty.
  subclientFiles();

  uint64_t reserved;        // not read by the engine
  char* currentDirchange;   // the directory-change list of this backup (points into this record)
  char subclientDir[1025];  // job-results directory of the subclient
  char collect[1024];       // collect file
  char filter[1024];        // filter file
  char dirchangeFull[1024]; // directory-change list of a full backup
  char dirchangeIncr[1024]; // directory-change list of an incremental backup
  char dirchangeTmp[1024];  // directory-change list being written
  char failures[1024];      // failures file
  char extra1[1024];
  char extra2[1024];
  char extra3[1024];
  char extra4[1024];
};

static_assert(sizeof(subclientFiles) == 11288, "subclientFiles layout");
static_assert(offsetof(subclientFiles, reserved) == 0, "subclientFiles layout");
static_assert(offsetof(subclientFiles, currentDirchange) == 8, "subclientFiles layout");
static_assert(offsetof(subclientFiles, subclientDir) == 16, "subclientFiles layout");
static_assert(offsetof(subclientFiles, collect) == 1041, "subclientFiles layout");
static_assert(offsetof(subclientFiles, filter) == 2065, "subclientFiles layout");
static_assert(offsetof(subclientFiles, dirchangeFull) == 3089, "subclientFiles layout");
static_assert(offsetof(subclientFiles, dirchangeIncr) == 4113, "subclientFiles layout");
static_assert(offsetof(subclientFiles, dirchangeTmp) == 5137, "subclientFiles layout");
static_assert(offsetof(subclientFiles, failures) == 6161, "subclientFiles layout");
static_assert(offsetof(subclientFiles, extra1) == 7185, "subclientFiles layout");
static_assert(offsetof(subclientFiles, extra2) == 8209, "subclientFiles layout");
static_assert(offsetof(subclientFiles, extra3) == 9233, "subclientFiles layout");
static_assert(offsetof(subclientFiles, extra4) == 10257, "subclientFiles layout");

// Fills the subclient directory and the file names of an application's
// subclient for a backup.
//
// The application must resolve (qx/appconfig.h). The directory is
// jobStatusDir when it is given and not empty, else
// "<job-results root of clientName>/QX_JobResults/<hivemarkId>/<appId>"; it
// is created when missing. In it (every path "%s/%s"): collect
// "CollectTot.qxf" for a full backup (backupType 1) and "CollectInc.qxf"
// otherwise, filter "FilterTot.qxf", dirchangeFull "DCTot.qxf",
// dirchangeIncr "DCInc.qxf", dirchangeTmp "DCTmp.qxf", failures
// "Failures.qxf". `reserved`, `currentDirchange` and the extra fields are
// left as they are.
//
// Returns 0, or -1 (the record unchanged) when the application does not
// resolve, the client name is empty, the directory cannot be created or a
// path does not fit its field.
int GetSubclientDirAndFilesUsingClientName(unsigned long hivemarkId, unsigned long appId,
                                           const char* clientName, subclientFiles* files,
                                           int backupType, const char* jobStatusDir);

// The same for the local client (QXPI_Focus::getFocusClientName).
int GetSubclientDirAndFiles(unsigned long hivemarkId, unsigned long appId,
                            subclientFiles* files, int backupType, const char* jobStatusDir);

// The job-results directory of an application's subclient on the local
// client, by the same rule as GetSubclientDirAndFiles without a job status
// directory: "<job-results root>/QX_JobResults/<hivemarkId>/<appId>", created
// when missing. Writes it NUL-terminated into `directory` (`size` bytes).
// Returns 0, or -1 (the buffer unchanged) when the application does not
// resolve, the directory cannot be created or the path does not fit.
int GetSubclientDir(unsigned long hivemarkId, unsigned long appId, char* directory, size_t size);
