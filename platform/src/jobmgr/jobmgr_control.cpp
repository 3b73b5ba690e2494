// Job control: attachment to the job manager and the stop request.

#include "jobmgr_journal.h"
#include "qx/jobmgr.h"
#include "qx/platform.h"

using namespace qx::jm;

// Turns a job's calls to its job manager into journal lines and takes the manager's answers from
// the job's state file. Init or Init2 sets the job id that the later calls work with, so one of
// them comes first. While that id is 0, neither the stop request nor the control operation is
// looked up in the state file.
QXJobCtrlClient::QXJobCtrlClient(int) {}

QXJobCtrlClient::~QXJobCtrlClient() {}

bool QXJobCtrlClient::Init2(uint64_t jobId, const std::string& managementHost, int controlFlags,
                            int platformType, const std::string& jobToken, void*) {
  m_jobId = jobId;
  m_token = jobToken;
  const bool refused = qx::knob::countedRefuses("jobctrl.Init2");
  // Journaled before the result is decided, so a refused attach still leaves its line, marked
  // refused=1.
  const bool journaled = record(jobId, "Init2",
                               {{"jobId", num(jobId)},
                                {"host", managementHost},
                                {"flags", num(controlFlags)},
                                {"platformType", num(platformType)},
                                {"token", jobToken}},
                               refused);
  return !refused && journaled;
}

// Leaves m_token untouched, unlike Init2, so GetJobToken keeps returning what it held before.
bool QXJobCtrlClient::Init(uint64_t jobId, const std::string& managementHost, int controlFlags,
                           int platformType, bool, bool, void*, void*, int) {
  m_jobId = jobId;
  const bool refused = qx::knob::countedRefuses("jobctrl.Init");
  const bool journaled = record(jobId, "Init",
                               {{"jobId", num(jobId)},
                                {"host", managementHost},
                                {"flags", num(controlFlags)},
                                {"platformType", num(platformType)}},
                               refused);
  return !refused && journaled;
}

bool QXJobCtrlClient::checkQuitFlag() {
  // The stop request latches: once seen it stays true, and the journal line below is written only
  // once.
  if (m_quit) return true;
  ++m_polls;
  const long long after = qx::knob::number("jobctrl.checkQuitFlag.after", -1);
  // With the knob at 2, polls 1 and 2 pass and poll 3 stops the job; a negative value turns this
  // off.
  bool quit = after >= 0 && m_polls > after;
  std::string value;
  if (!quit && m_jobId != 0 && qx::pollJobState(m_jobId, "quit", value)) quit = value == "1";
  if (quit) {
    m_quit = true;
    record(m_jobId, "checkQuitFlag", {{"quit", "1"}, {"polls", num(m_polls)}});
  }
  return m_quit;
}

int QXJobCtrlClient::getJMControlOperation() {
  std::string value;
  if (m_jobId == 0 || !qx::readJobState(m_jobId, "controlOperation", value)) return 0;
  // std::stoi throws on text without a leading number or out of int range; both then read as 0,
  // the same as no entry.
  try {
    return std::stoi(value);
  } catch (...) {
    return 0;
  }
}

bool QXJobCtrlClient::finishedWorkWithoutExit(int timeoutMs) {
  return record(m_jobId, "finishedWorkWithoutExit", {{"timeout", num(timeoutMs)}});
}

std::string QXJobCtrlClient::GetJobToken() const { return m_token; }
