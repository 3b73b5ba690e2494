// Job progress reports and the laptop job status, journaled for the job.

#include "jobmgr_journal.h"
#include "qx/jobmgr.h"
#include "qx/platform.h"

using namespace qx::jm;

// Writes a job's progress, phase and end reports as journal lines, and a report succeeds only if
// its line was written. Laptop2JobStatus adds a gate: init must succeed first, and until then its
// reports fail without journaling anything. Success is coded differently by class: the Ev classes
// return 0 for success and -1 for failure, while the int methods of Laptop2JobStatus return 1 and
// 0.
int EvReturnData::end(int status) {
  return record(m_jobId, "end", {{"status", num(status)}}) ? 0 : -1;
}

int EvJobReturnData::setProgress(int percent) {
  return record(m_jobId, "setProgress", {{"percent", num(percent)}}) ? 0 : -1;
}

bool Laptop2JobStatus::init(uint64_t appId, uint64_t jobId, int pid,
                            const std::string& processName, const std::string& subclientName) {
  // Set even when the attach fails; m_ready, not the id, decides whether reports go out.
  m_jobId = jobId;
  const bool refused = qx::knob::countedRefuses("laptop2.init");
  const bool journaled = record(jobId, "laptop2.init",
                               {{"appId", num(appId)},
                                {"jobId", num(jobId)},
                                {"pid", num(pid)},
                                {"process", processName},
                                {"subclient", subclientName}},
                               refused);
  // Decided afresh on each call, so a later init can open the gate after a failure, or close it
  // again.
  m_ready = !refused && journaled;
  // A refusal takes precedence over a failed journal write, and success clears the earlier error
  // text.
  m_lastError = refused      ? "laptop job status service refused the connection"
                : !journaled ? "laptop job status could not be recorded"
                             : "";
  return m_ready;
}

// Gate for the reporting methods, which pass their own name for the error text.
bool Laptop2JobStatus::ready(const char* call) {
  if (m_ready) return true;
  // Replaces the reason init left: after a refused init, setCurrFile changes it to "setCurrFile:
  // laptop job status not initialised".
  m_lastError = std::string(call) + ": laptop job status not initialised";
  return false;
}

bool Laptop2JobStatus::startJobPhaseV2(int phase, int flags) {
  if (!ready("startJobPhaseV2")) return false;
  // A failed write returns false but leaves m_lastError alone; only init and ready set it.
  return record(m_jobId, "laptop2.startJobPhaseV2", {{"phase", num(phase)}, {"flags", num(flags)}});
}

// The result tells whether the report was journaled, not how the phase went: success=false still
// returns 1 once written.
int Laptop2JobStatus::endJobPhase(int phase, bool success, uint64_t processed, uint64_t failed) {
  if (!ready("endJobPhase")) return 0;
  return record(m_jobId, "laptop2.endJobPhase",
                {{"phase", num(phase)},
                 {"success", flag(success)},
                 {"processed", num(processed)},
                 {"failed", num(failed)}})
             ? 1
             : 0;
}

int Laptop2JobStatus::reportIncProgress(uint64_t status, uint64_t files, uint64_t bytes,
                                        bool bySize) {
  if (!ready("reportIncProgress")) return 0;
  return record(m_jobId, "laptop2.reportIncProgress",
                {{"status", num(status)}, {"files", num(files)}, {"bytes", num(bytes)}, {"bySize", flag(bySize)}})
             ? 1
             : 0;
}

// Shares its journal call name with the overload above; a line from here differs by having no
// status argument.
int Laptop2JobStatus::reportIncProgress(uint64_t files, uint64_t bytes, bool bySize) {
  if (!ready("reportIncProgress")) return 0;
  return record(m_jobId, "laptop2.reportIncProgress",
                {{"files", num(files)}, {"bytes", num(bytes)}, {"bySize", flag(bySize)}})
             ? 1
             : 0;
}

bool Laptop2JobStatus::setTotalFileCount(uint64_t count) {
  if (!ready("setTotalFileCount")) return false;
  return record(m_jobId, "laptop2.setTotalFileCount", {{"count", num(count)}});
}

bool Laptop2JobStatus::setCurrFile(const std::string& name) {
  if (!ready("setCurrFile")) return false;
  return record(m_jobId, "laptop2.setCurrFile", {{"name", name}});
}

bool Laptop2JobStatus::setJobPerformance(uint64_t kbPerSecond) {
  if (!ready("setJobPerformance")) return false;
  return record(m_jobId, "laptop2.setJobPerformance", {{"kbPerSecond", num(kbPerSecond)}});
}
