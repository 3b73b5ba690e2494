#pragma once
// Process-wide values the worker-side operations share: the failed-item
// counts of the scan phase and the failed-items-from-the-index setting.
// Internal to workers/.

#include <cstdint>
#include <string>

class MerrowBase;

namespace workers {

// Failed files and folders the scan phase reported, counted by the parent's
// Close and read when the job's outcome is decided.
extern uint64_t m_numNuvikFailFileItems;
extern uint64_t m_numNuvikFailFolderItems;

// Set in the parent when a worker said that the do-not-send marker kept its
// data from the archive (kNoDataSentText); read when the job's outcome is
// decided.
extern bool m_bWorkerSentNoData;

// Whether failed items are counted from the index: a file-system job whose
// registry value "FileSystemAgent"/"sUseIndexForFailedItems" begins with 'y'
// or 'Y'.
bool useIndexForFailedItems(const MerrowBase& job);

// Whether the job's failures file may be removed: the last
// GetFailedFilesFromIndex of the process found every item it names among
// the index's failed items.
bool failuresFileInIndex();

// Lines of a file; 0 when it cannot be opened.
uint64_t countFileLines(const std::string& path);

// Forgets the progress values of the per-item loop. Tests only.
void resetProgressForTests();
// Forgets the failure-line count of isCompleteWithError and the scan counts.
// Tests only.
void resetFailedItemsForTests();

}  // namespace workers
