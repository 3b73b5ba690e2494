#pragma once
// What a restore says of a job that did not succeed (FAILED, not ended yet,
// or completed with errors): its archive holds only part of the tree the
// job's scan listed, and the restore gives back that part alone. Said
// before anything is restored and again after the summary, and the
// restore's status is then not 0.

#include <cstdint>
#include <string>

#include "qxdump.h"

namespace qxrestore {

// The line said before the restore begins; "" for a job that succeeded or
// whose journal tells no outcome.
std::string outcomeFirst(uint64_t jobId, const qxdump::JobEnd& end);

// The line said after the summary, with `archived` the items of the job
// the restore took from its archive (at the paths given, with `paths`);
// "" when outcomeFirst is "".
std::string outcomeLast(uint64_t jobId, const qxdump::JobEnd& end, uint64_t archived, bool paths);

}  // namespace qxrestore
