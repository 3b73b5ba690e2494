#pragma once
// Test kit: an archive client ready to take buffers, for tests that send
// through the archive pipeline without a whole job.

#include <cstdint>

#include "qx/archive.h"

namespace qxtest {

// Sets up a one-stream pipeline of job `jobId` on `archive` and creates one
// archive file. Returns its id (read it back with readArchiveFile), or 0
// when the pipeline or the file could not be had.
uint32_t openArchiveFile(QXArchive& archive, uint64_t jobId);

}  // namespace qxtest
