#pragma once
// The parent's restart list (one RestartInfo_t per collect file, in dispatch
// order) and the restart file that records it between attempts of a job:
// one "%d %d\n" line (collect number, offset) per entry, in list order.

#include <cstdint>
#include <string>
#include <vector>

#include "RestartInfo.h"

// The most collect files a job may have. The restart list holds one entry
// per collect file; a "-maxcolnum" or a split configuration naming more is
// refused and the job fails, rather than exhausting memory.
constexpr int32_t kMaxCollectFiles = 1000000;

// The entry of a collect number: the first entry with that number; null
// when there is none.
RestartInfo_t* FindRestartEntry(std::vector<RestartInfo_t>& list, int32_t collectNum);

// Whether a collect-file position can be kept as a restart offset: offsets
// travel as int32 in the restart entry, the catalog-offset message and the
// restart string, so a position that does not fit is never stored or sent
// (the previous offset stays, and a restart repeats items rather than
// skipping them).
inline bool RestartOffsetFits(int64_t position) { return position >= 0 && position <= INT32_MAX; }

// Applies the lines of the restart file at `path` to `list`: the entry of
// each line's collect number gets its offset. A line that does not start
// with two int32 numbers, or whose offset is below -1, is ignored, as is a
// collect number without an entry; at most 1023 characters of a line count.
// Returns false when the file cannot be opened.
bool ApplyRestartFile(const std::string& path, std::vector<RestartInfo_t>& list, int64_t jobId);

// Writes `list` to `tmpPath`, checks that every byte reached the disk and
// renames it over `path` (qx::replaceFile: behind a closed write gate
// nothing is written, and the answer is 0). Returns 0; or -errno, with
// `path` left as it was and the temporary removed.
int WriteRestartFile(const std::string& path, const std::string& tmpPath, const std::vector<RestartInfo_t>& list);
