#pragma once
// The parent of a multi-stream job, one object for the life of the process:
// its set-up (parent_setup.cpp), the snapshots it prepares and releases
// (parent_snapshots.cpp), the start cycle and main loop that follow the
// workers (parent_loop.cpp), and the synthetic-full verification and
// finishing steps (parent_finish.cpp). Internal to workers/.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ChildInfo.h"
#include "ChildMsg.h"
#include "RestartInfo.h"
#include "qx/installation.h"

class MerrowBase;
struct plfsBackupArgs;

namespace workers {

// Marks the archive files of job `jobId` that a killed writer left open
// (qx::markFilesOfKilledWriters: cut back to their last whole record, marked
// there and "invalid"), and logs each; `ended` is a worker seen to end
// without its final status (only its files), 0 at the start of a run (the
// files any earlier run's killed writers left).
void markArchiveFilesLeftOpen(int64_t jobId, int32_t ended);

class ParentRun {
 public:
  explicit ParentRun(MerrowBase& job);
  ParentRun(const ParentRun&) = delete;
  ParentRun& operator=(const ParentRun&) = delete;

  // The whole parent. -1 when the event connection fails; otherwise the
  // process ends in exitHere.
  int run();

 private:
  // ---- Set-up (parent_setup.cpp) ----
  int connect();
  void takeHivemarkGuid();
  void checkIn();
  void adjustOptions();
  void reserveDocumentumStream();
  void createIndex();
  void addBrowsePathFirst();
  void announceItems();
  void restartFromBeginning();
  void readRestartInformation();
  void decideStreams();
  void chooseJobResultsWorker();
  // Tells the job manager the phase failed (unless it asked the job to
  // stop or the job is silent); `refusedLog` when it refuses.
  void notifyPhaseFailure(const char* refusedLog);
  // The job fails at set-up: backup state 0, the job failure state given,
  // and the finishing steps.
  [[noreturn]] void failSetup(int jobFailure);

  // ---- Snapshots (parent_snapshots.cpp) ----
  void prepareSnapshots();
  void takeVolumeSnapshots();
  void mountSnapshotJob();
  void releaseSnapshots();

  // ---- Start cycle and main loop (parent_loop.cpp) ----
  void startCycle();
  void startReservedStreams();
  void mainLoop();
  // One worker of the table: liveness, its resource, its messages.
  // `alive` counts it when it runs; `readAttempted` is set when its
  // channel was read.
  void pollWorker(size_t index, int& alive, bool& readAttempted, bool& messageRead);
  // Acts on one message of worker `index`. True when it was a status
  // message or one of an unknown type (nothing more is read after it).
  bool handleMessage(size_t index, const ChildMsg_t& message);
  void handleCollectDone(size_t index, int32_t collectNum);
  void handleResourceId(size_t index, int32_t resourceId);
  // Reads and logs the text of a MSG_TEXT message; a text that cannot be
  // read ends the parent's exchange with that worker.
  void handleText(size_t index, int32_t length);
  // Ends the exchange with a worker whose message could not be read whole:
  // a communication error (the job fails, the stream counts as failed, its
  // command channel is shut so that it ends).
  void failExchange(ChildInfo_t& worker);
  void handleStreamStatus(size_t index, bool completed);
  void handleCatalogOffset(size_t index, int32_t offset);
  // Reads the count a worker's MSG_FILE_COUNT carries and, in a catalog
  // pass, reports what it adds to the job manager. A count that cannot be
  // read ends the parent's exchange with that worker.
  void handleFileCount(size_t index);
  // Reads the totals of a status message into the worker's entry. False
  // when they cannot be read.
  bool readStreamTotals(size_t index, const char* name);
  void releaseDeadWorkersResource(ChildInfo_t& worker);
  // A worker found ended before its final status was in was killed: the
  // archive files it left open are marked (once).
  void markFilesOfEndedWorker(const ChildInfo_t& worker);
  void closeChannels(ChildInfo_t& worker);
  void waitForWorkers(const std::vector<int>& channels, const std::vector<int32_t>& ending, int timeoutMs);
  // The worker last started (the table's last entry) waits at its end for
  // the reserved streams it was started with, plus one, seconds.
  void workerStarted();
  // The worker's final status is in: it has its own end wait plus a margin
  // to end.
  void expectEnd(const ChildInfo_t& worker);
  // Milliseconds until the first of the `ending` workers is due to have
  // ended, at most `limitMs`.
  int untilEndDue(const std::vector<int32_t>& ending, int limitMs) const;
  // A running worker past its due end is logged, killed and reaped (the
  // wait for its end is bounded too); from then on it counts as ended.
  // True when it was stopped now or before.
  bool stopOverdueWorker(const ChildInfo_t& worker);
  bool stoppedWorker(int32_t pid) const;
  // Gives the worker with `pid` its next assignment, or none when the
  // dispatcher makes it wait. The dispatcher's answer (-1: wait) and the
  // assignment sent.
  int serveWorker(int32_t pid, RestartInfo_t& sent);
  void serveWaitingList();
  // Sends "no more work" to every waiting worker.
  void releaseWaitingWorkers(const char* log);
  void startAdditionalStreams(int& started);
  void lowerCollectFilesRemaining(int32_t collectNum, const char* label);
  ChildInfo_t* worker(int32_t pid);
  bool catalogPass() const;
  bool quitRequested() const;

  // ---- Synthetic-full verification and finishing (parent_finish.cpp) ----
  // What follows the main loop: true to test the start cycle again, false
  // for the finishing steps.
  bool afterMainLoop();
  bool verifySyntheticFullBackup();
  bool leaveVerification();
  [[noreturn]] void finish();
  [[noreturn]] void finishSucceeded();
  [[noreturn]] void finishFailed();
  // Ends the process through the job driver's exitHere.
  [[noreturn]] void exit(int exitCode);
  // Releases the resource-list entries above 0 from the front, keeping the
  // last entry unexamined when `keepLast`.
  void releaseResources(bool keepLast);

  MerrowBase& m_job;
  plfsBackupArgs& m_args;
  const int64_t m_jobId;
  QXPI_Library m_snapLibrary;
  uint32_t m_itemCount = 0;
  bool m_firstCycle = true;
  bool m_firstStreamSummary = true;
  int m_prevToStart = 0;
  // The job manager's control operation, read when the main loop saw its
  // stop request (13: commit); 0 while none was seen.
  int m_lastControlOperation = 0;

  // What the parent knows of the end of each worker, by process id.
  struct WorkerEnd {
    int waitSeconds = 1;  // the worker's own wait at its end
    bool due = false;     // its final status is in: it ends by `dueBy`
    std::chrono::steady_clock::time_point dueBy;
    bool stopped = false;  // killed past `dueBy`
    bool filesMarked = false;  // the files it left open were marked
  };
  std::map<int32_t, WorkerEnd> m_workerEnds;
};

}  // namespace workers
