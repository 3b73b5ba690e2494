#pragma once
// What the stream and reader-mode item openers record for an item they
// cannot open: the failure reasons and pending causes they raise, whether a
// failure is recorded at all, and the lines they write for it.

#include <cstdint>
#include <cstdio>
#include <string>

class MerrowFile;

namespace openfailure {

// Pending causes of the job.
constexpr uint32_t kCauseItemUnreadable = 0x600002B;
constexpr uint32_t kCauseDirectoryUnreadable = 0x6000031;

inline constexpr char kReasonStat[] = "Unable to determine file status - every file must be backed up.";
inline constexpr char kReasonDirectory[] =
    "Unable to open directory - every file and directory must be backed up.";
inline constexpr char kReasonOpen[] = "Unable to open file - every file must be backed up.";
inline constexpr char kReasonLockTest[] = "Unable to test if file is locked - every file must be backed up.";
inline constexpr char kReasonLocked[] = "File is locked - every file must be backed up.";

// The item's name as its header holds it.
std::string headerName(const MerrowFile& file);

// Both error filters let the error through.
bool reported(int error, bool pathFilter);

// Whether a failure of the item is recorded (failures file, results,
// counts): always, unless the job tolerates errors and the item is one of
// the job's own result files or of the product's own files.
bool recorded(const MerrowFile& file);

// Appends "<escaped host path>:<error>" to `failures` (nothing when null).
void failuresFileLine(MerrowFile& file, FILE* failures, const std::string& path, int error);

// Appends "<print name> <reason>" to the results file when the job keeps
// results and both filters report the error.
void resultsLine(const MerrowFile& file, const std::string& reason, int error, bool pathFilter);

}  // namespace openfailure
