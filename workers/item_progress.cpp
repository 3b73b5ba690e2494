// The job's progress as items pass: the percentage reported to the job
// manager (25 % when the items start, 100 % when the last line of the
// collect file is reached), laptop progress and throughput.

#include <ctime>

#include "MerrowBase.h"
#include "MerrowFile.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "workers/backup_run.h"
#include "workers/job_state.h"

namespace {

// Process-wide: kept across the runs of one process.
uint64_t g_itemsCounted = 0;
unsigned g_lastPercentSent = 0;
uint64_t g_itemsSinceLaptopReport = 0;
int64_t g_sampleTime = 0;
uint64_t g_sampledBytes = 0;

constexpr unsigned kPercentAtStart = 25;

unsigned percentDone(uint64_t counted, uint64_t totalLines) {
  if (totalLines == 0) return kPercentAtStart;
  const uint64_t percent = kPercentAtStart + counted * (100 - kPercentAtStart) / totalLines;
  // A worker counts every collect file it gets against the first one's
  // lines: never past 100.
  return percent > 100 ? 100 : static_cast<unsigned>(percent);
}

void reportThroughput(MerrowBase& job) {
  const int64_t now = time(nullptr);
  if (g_sampleTime == 0) g_sampleTime = now;
  const uint64_t total = MerrowFile::globalTotalReadSize;
  if (total <= g_sampledBytes + 0x100000) return;
  const int64_t elapsed = now - g_sampleTime;
  if (!((g_sampledBytes == 0 && elapsed > 2) || (g_sampledBytes != 0 && elapsed > 10))) return;
  const uint64_t kbPerSecond = ((total - g_sampledBytes) >> 10) / static_cast<uint64_t>(elapsed);
  if (workers::isWorker(job) && isLaptopEnabled) laptop2.setJobPerformance(kbPerSecond);
  g_sampleTime = now;
  g_sampledBytes = total;
}

}  // namespace

namespace workers {

void reportItemProgress(MerrowBase& job, const RunSettings& run, const char* itemName) {
  const int64_t jobId = job.bkArgs.jobId;
  ++g_itemsSinceLaptopReport;
  const unsigned percent = percentDone(g_itemsCounted, run.totalLines);
  if (run.totalLines != 0) ++g_itemsCounted;
  if (percent != g_lastPercentSent) {
    if (job.perfEnabled) job.perfProbe.enter(21, "SetProgress");
    g_lastPercentSent = percent;
    if (job.returnData != nullptr) job.returnData->setProgress(static_cast<int>(percent));
    if (isWorker(job) && isLaptopEnabled) {
      if (!laptop2.setCurrFile(itemName))
        QX_LOG(-1, jobId, "Couldn't report backup progress to laptop2: %s", laptop2.getLastErrorMsg());
      const bool bySize = job.merrowfile != nullptr && job.merrowfile->IsProgressBySize();
      if (laptop2.reportIncProgress(g_itemsSinceLaptopReport, 0, bySize) == 1)
        g_itemsSinceLaptopReport = 0;
      else
        QX_LOG(-1, jobId, "Couldn't report backup progress to laptop2:%s", laptop2.getLastErrorMsg());
    }
  }
  reportThroughput(job);
}

void resetProgressForTests() {
  g_itemsCounted = 0;
  g_lastPercentSent = 0;
  g_itemsSinceLaptopReport = 0;
  g_sampleTime = 0;
  g_sampledBytes = 0;
}

}  // namespace workers
