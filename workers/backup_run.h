#pragma once
// One run of DoBackup: what its preparation hands to the per-item loop or
// the catalog pass, and the steps they share. Internal to workers/.

#include <cstdint>
#include <list>
#include <string>

class MerrowBase;
class MerrowFile;

namespace workers {

// Settings of one DoBackup run, decided by its preparation.
struct RunSettings {
  bool scFilesPass = false;   // the job-result files, not the assigned collect files
  bool skipLockTest = false;  // handed to every item open
  uint64_t totalLines = 0;    // lines of the collect file: the base of the progress percentage
  std::list<std::string> ancestors;  // dummy parents served after the collect file ("-rpJId")
};

// Name of the performance counters of a run.
constexpr const char* kRunCounters = "::MerrowBase::DoBackup";

// The per-item loop of an ordinary job, then the end phase. DoBackup's
// result: 0, 1, or 2 when an item's archive-file offset could not be had or
// recorded.
int runItemLoop(MerrowBase& job, RunSettings& run);
// The catalog pass: the items go to the index with the archive file that
// holds their data. DoBackup's result: 0, 1, or -1 when its connection
// cannot be set up.
int runCatalogPass(MerrowBase& job, RunSettings& run);
// The end phase of both: browse views of a database-archive job, the run's
// counters, the result. `resultCode` 2 fails the phase. 0 or 1.
int finishRun(MerrowBase& job, int resultCode);

// Marks the job failed (backup state 0) and, in distributed-agent mode,
// tells the parent at once that the stream failed.
void failStream(MerrowBase& job);
// A worker (started with "-child").
bool isWorker(const MerrowBase& job);

// The progress of the job: called for every item whose header was filled.
// `itemName` is reported to a laptop client.
void reportItemProgress(MerrowBase& job, const RunSettings& run, const char* itemName);

}  // namespace workers
