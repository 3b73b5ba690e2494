// The job client and the backup-job client: pending causes, events, restart
// text, streams, status updates and completion, each journaled for the job.

#include <cerrno>
#include <cstring>

#include "jobmgr_journal.h"
#include "qx/archive.h"
#include "qx/durable.h"
#include "qx/index.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/platform.h"

using namespace qx::jm;

namespace {

// Knob job.restartString.staleReads: after a restart text is stored, this
// many reads of the process still see the text it replaced, as a job manager
// that takes its time to publish the new one would show.
std::string g_staleRestartString;
// Reads still to be answered with g_staleRestartString. Both variables belong to the process, not
// to one client or job: setRestartString sets them and getRestartString counts down. With
// staleReads at 2, the next two reads give the replaced text and the third gives the stored one.
int g_staleRestartReads = 0;

}  // namespace

// ---- QXJobClient ----

QXJobClient::QXJobClient() {}

QXJobClient::~QXJobClient() {}

QXJobClient& QXJobClient::operator<<(const char* text) {
  // A null pointer is queued as a visible word, because building a std::string from null is
  // undefined. Queued values wait in m_queued until takeQueuedArgs moves them into a journal
  // entry.
  m_queued.push_back(text ? text : "(null)");
  return *this;
}
QXJobClient& QXJobClient::operator<<(const std::string& text) {
  m_queued.push_back(text);
  return *this;
}
// The integer overloads go through the string one, so each value becomes exactly one queued
// argument.
QXJobClient& QXJobClient::operator<<(int value) { return *this << std::to_string(value); }
QXJobClient& QXJobClient::operator<<(unsigned value) { return *this << std::to_string(value); }
QXJobClient& QXJobClient::operator<<(long value) { return *this << std::to_string(value); }
QXJobClient& QXJobClient::operator<<(unsigned long value) { return *this << std::to_string(value); }
QXJobClient& QXJobClient::operator<<(long long value) { return *this << std::to_string(value); }
QXJobClient& QXJobClient::operator<<(unsigned long long value) {
  return *this << std::to_string(value);
}
QXJobClient& QXJobClient::operator<<(double value) {
  char buf[64];
  // %g keeps six significant digits, so 1234567.0 is queued as 1.23457e+06.
  std::snprintf(buf, sizeof buf, "%g", value);
  return *this << std::string(buf);
}

// Numbers the queued arguments first and goes on counting through argList: two queued and one
// listed become arg1, arg2 and arg3.
void QXJobClient::takeQueuedArgs(qx::JournalArgs& args, const std::vector<std::string>* argList) {
  size_t n = 0;
  for (const std::string& a : m_queued) args.emplace_back("arg" + num(++n), a);
  if (argList)
    for (const std::string& a : *argList) args.emplace_back("arg" + num(++n), a);
  // Emptied before the caller knows whether its entry is accepted, so the arguments of a refused
  // call never turn up in the next one.
  m_queued.clear();
}

int QXJobClient::setPendingCause(uint32_t code, const std::vector<std::string>* argList, bool,
                                 int messageType, int, int, int, bool, int, int, int, int) {
  const bool refused = qx::knob::countedRefuses("job.setPendingCause");
  qx::JournalArgs args{{"code", hex(code)}, {"messageType", num(messageType)}};
  takeQueuedArgs(args, argList);
  // A refused call is still handed to record, with the refusal marked. The result is 1 only when
  // the call was accepted and the entry was written; the other setters here that consult a knob
  // follow the same pattern.
  const bool journaled = record(m_jobId, "setPendingCause", args, refused);
  return refused || !journaled ? 0 : 1;
}

int QXJobClient::setPendingCauseAndEvent(uint32_t code, int severity,
                                         const std::vector<std::string>* argList, bool,
                                         int messageType, int, int, int, bool, int, int, int,
                                         int) {
  const bool refused = qx::knob::countedRefuses("job.setPendingCauseAndEvent");
  qx::JournalArgs args{
      {"code", hex(code)}, {"severity", num(severity)}, {"messageType", num(messageType)}};
  // Draws on the same queue as setPendingCause, so whichever of the two is called first takes the
  // arguments.
  takeQueuedArgs(args, argList);
  const bool journaled = record(m_jobId, "setPendingCauseAndEvent", args, refused);
  return refused || !journaled ? 0 : 1;
}

bool QXJobClient::getRestartString(std::string* out, int) {
  if (qx::knob::countedRefuses("job.getRestartString")) {
    record(m_jobId, "getRestartString", {}, true);
    return false;
  }
  std::string text;
  // With job id 0 there is no state to read and the text starts out empty; the call still
  // succeeds.
  if (m_jobId != 0) qx::readJobState(m_jobId, "restartString", text);
  // Only reads that get this far use up a stale answer; a refused one has already returned. The
  // old text replaces what was just read, and the journal below shows what the caller was given.
  if (g_staleRestartReads > 0) {
    --g_staleRestartReads;
    text = g_staleRestartString;
  }
  record(m_jobId, "getRestartString", {{"restartString", text}});
  if (out) *out = text;
  return true;
}

int QXJobClient::setXmlBlob(const std::string& xml, int type) {
  const bool refused = qx::knob::countedRefuses("job.setXmlBlob");
  const bool journaled = record(m_jobId, "setXmlBlob", {{"blob", xml}, {"type", num(type)}}, refused);
  return refused || !journaled ? 0 : 1;
}

bool QXJobClient::allocateAdditionalStreams(int count, int streamType, bool additional, int,
                                            int) {
  const bool refused = qx::knob::countedRefuses("job.allocateAdditionalStreams");
  const bool journaled =
      record(m_jobId, "allocateAdditionalStreams",
             {{"count", num(count)}, {"streamType", num(streamType)}, {"additional", flag(additional)}}, refused);
  if (refused || !journaled) return false;
  // Set only once the request is accepted and journaled. A negative m_pendingStreams means that no
  // request is open, so a negative count is stored as 0, which is still an open request. A second
  // request replaces the count of the first.
  m_pendingStreams = count < 0 ? 0 : count;
  return true;
}

bool QXJobClient::getStreamAllocationResponse(int& granted, bool& timedOut, char* errorText,
                                              int errorSize, int) {
  if (m_pendingStreams < 0) return false;
  // A refusal here leaves m_pendingStreams alone, so the same request can be polled again.
  if (qx::knob::countedRefuses("job.getStreamAllocationResponse")) {
    record(m_jobId, "getStreamAllocationResponse", {}, true);
    return false;
  }
  timedOut = qx::knob::number("job.streams.timedOut", 0) != 0;
  // Everything asked for is granted unless the knob says otherwise, and the grant is kept between
  // 0 and the request. With 4 pending, a knob of 10 grants 4 and one of -1 grants 0; a time-out
  // grants 0 whatever the knob holds.
  long long grant = qx::knob::number("job.streams.granted", m_pendingStreams);
  if (grant > m_pendingStreams) grant = m_pendingStreams;
  if (grant < 0 || timedOut) grant = 0;
  granted = static_cast<int>(grant);
  const std::string error = qx::knob::text("job.streams.error");
  if (errorText && errorSize > 0) {
    // strncpy adds no terminator when it cuts the text, hence the explicit one below: a buffer of
    // 8 holds at most 7 characters.
    std::strncpy(errorText, error.c_str(), static_cast<size_t>(errorSize) - 1);
    errorText[errorSize - 1] = '\0';
  }
  // A time-out is no answer: the request stays pending for the next poll.
  if (!timedOut) m_pendingStreams = -1;
  record(m_jobId, "getStreamAllocationResponse",
         {{"granted", num(granted)}, {"timedOut", flag(timedOut)}, {"error", error}});
  return true;
}

bool QXJobClient::freeStreams(int resourceId, bool f) {
  // Only journals the release; the count of a pending request is not changed.
  return record(m_jobId, "freeStreams", {{"resourceId", num(resourceId)}, {"flag", flag(f)}});
}

bool QXJobClient::freeNStreams(int count) { return record(m_jobId, "freeNStreams", {{"count", num(count)}}); }

// ---- QXBkpJobClient ----

namespace {

// A counter of the next status update; `set` tells whether it goes with it.
struct Slot {
  // Kept apart from the value so that a counter set to 0 is still reported, while one never
  // touched is left out.
  bool set = false;
  uint64_t value = 0;
  // Replaces the value, for totals: 5 and then 7 reports 7.
  void assign(uint64_t v) {
    set = true;
    value = v;
  }
  // Accumulates, for increments: 5 and then 7 reports 12.
  void add(uint64_t v) {
    set = true;
    value += v;
  }
};

}  // namespace

// What the setters have gathered since the last accepted updateInfo. The client owns it through
// m_pending, from constructor to destructor.
struct QXBkpJobClient::Pending {
  Slot filesToXfer, unCompBytesToAdd, uncompBytesToXfer, filesSoFar, filesXferred, fileFailures,
      folderFailures;
  bool indexingSet = false;
  bool indexingFailed = false;
  bool indexingNotify = false;
};

QXBkpJobClient::QXBkpJobClient() : m_pending(new Pending) {}

QXBkpJobClient::~QXBkpJobClient() { delete m_pending; }

bool QXBkpJobClient::init(const std::string& managementHost, uint64_t jobId, int flags,
                          int platformType, bool, const std::string& jobToken) {
  // Stored before the outcome is known, so later calls are journaled under this job even when init
  // returns false.
  m_jobId = jobId;
  const bool refused = qx::knob::countedRefuses("job.init");
  const bool journaled = record(jobId, "init",
                               {{"host", managementHost},
                                {"jobId", num(jobId)},
                                {"flags", num(flags)},
                                {"platformType", num(platformType)},
                                {"token", jobToken}},
                               refused);
  return !refused && journaled;
}

int QXBkpJobClient::setRestartString(const std::string& text) {
  bool refused = qx::knob::countedRefuses("job.setRestartString");
  // A restart text that cannot be stored is a refusal: the job would restart
  // from a stale position otherwise.
  std::string before;
  // Must come before the write, which replaces this text; the stale reads need it.
  if (!refused) qx::readJobState(m_jobId, "restartString", before);
  if (!refused && qx::writeJobState(m_jobId, "restartString", text) != 0) refused = true;
  if (!refused) {
    // Armed only after a successful write. Each new store overwrites both variables, so by default
    // (0) it also ends any stale reads still left from an earlier one.
    g_staleRestartString = before;
    g_staleRestartReads = static_cast<int>(qx::knob::number("job.restartString.staleReads", 0));
  }
  const bool journaled = record(m_jobId, "setRestartString", {{"restartString", text}}, refused);
  // 0 does not prove that the old text is still in place: the new one may have been stored and
  // only its journal entry have failed.
  return refused || !journaled ? 0 : 1;
}

int QXBkpJobClient::setRCID(int rcid) {
  return record(m_jobId, "setRCID", {{"rcid", num(rcid)}}) ? 1 : 0;
}

void QXBkpJobClient::setFilesToXfer(uint64_t files) { m_pending->filesToXfer.assign(files); }
void QXBkpJobClient::setUnCompBytesToAdd(uint64_t bytes) {
  m_pending->unCompBytesToAdd.assign(bytes);
}
void QXBkpJobClient::setUncompBytesToXfer(uint64_t bytes) {
  m_pending->uncompBytesToXfer.assign(bytes);
}
void QXBkpJobClient::setFilesSoFar(uint64_t files) { m_pending->filesSoFar.assign(files); }
void QXBkpJobClient::addFilesXferred(uint64_t files) { m_pending->filesXferred.add(files); }
void QXBkpJobClient::addBackupFileFailures(uint64_t files) { m_pending->fileFailures.add(files); }
void QXBkpJobClient::addBackupFolderFailures(uint64_t folders) {
  m_pending->folderFailures.add(folders);
}
void QXBkpJobClient::setIndexingFailureFlag(bool failed, bool notify) {
  // Makes updateInfo send both flags even when they are false.
  m_pending->indexingSet = true;
  m_pending->indexingFailed = failed;
  m_pending->indexingNotify = notify;
}

int QXBkpJobClient::updateInfo(bool, void*) {
  Pending& p = *m_pending;
  qx::JournalArgs args;
  // Points into the live Pending, and its order is the order of the counters in the journal entry.
  const std::pair<const char*, const Slot*> slots[] = {
      {"filesToXfer", &p.filesToXfer},   {"unCompBytesToAdd", &p.unCompBytesToAdd},
      {"uncompBytesToXfer", &p.uncompBytesToXfer}, {"filesSoFar", &p.filesSoFar},
      {"filesXferred", &p.filesXferred}, {"fileFailures", &p.fileFailures},
      {"folderFailures", &p.folderFailures}};
  for (const auto& s : slots)
    if (s.second->set) args.emplace_back(s.first, num(s.second->value));
  if (p.indexingSet) {
    args.emplace_back("indexingFailed", flag(p.indexingFailed));
    args.emplace_back("indexingNotify", flag(p.indexingNotify));
  }
  const bool refused = qx::knob::countedRefuses("job.updateInfo");
  const bool journaled = record(m_jobId, "updateInfo", args, refused);
  if (refused || !journaled) return 0;  // everything stays pending for the next update
  // Clears the set marks and restarts the added counters from 0, so those report what came in
  // since the last accepted update. If 3 files are added, an update is refused and 2 more are
  // added, the next one reports 5.
  p = Pending();
  return 1;
}

int QXBkpJobClient::concatPhaseParams(const std::string& text, int action) {
  const bool refused = qx::knob::countedRefuses("job.concatPhaseParams");
  const bool journaled = record(m_jobId, "concatPhaseParams", {{"text", text}, {"action", num(action)}}, refused);
  return refused || !journaled ? 0 : 1;
}

int QXBkpJobClient::setRunArchiveIndexPhase() {
  return record(m_jobId, "setRunArchiveIndexPhase", {}) ? 1 : 0;
}

int QXBkpJobClient::changeBkpLevelToFull() {
  return record(m_jobId, "changeBkpLevelToFull", {}) ? 1 : 0;
}

namespace qx {

// What a restore or the next job relies on once the job is reported
// complete: the record files this process wrote, then those every process
// of the job appends to or renames (the archive catalog and index records),
// each with its folder.
int syncJobRecords(std::string* failedPath) {
  std::string failed;
  // When the flush of this process's own files fails, the shared paths are not tried and that
  // failure is returned.
  int rc = syncWritten(&failed);
  if (rc == 0) {
    const std::string shared[] = {archiveCatalogPath(), archiveDirectory(), indexRecordsPath(), dirChangeRecordsPath(),
                                  rootPath("index")};
    for (const std::string& path : shared) {
      rc = syncPath(path);
      // A job need not have produced all of these; a path that does not exist has nothing to
      // flush.
      if (rc == -ENOENT) rc = 0;
      if (rc != 0) {
        // Stops at the first failure, so the name and the error code returned belong together.
        failed = path;
        break;
      }
    }
  }
  if (rc != 0 && failedPath != nullptr) *failedPath = failed;
  return rc;
}

}  // namespace qx

int QXBkpJobClient::complete(int status, int statusFor, int flagValue, uint32_t pendingCause, int* reportedStatus) {
  qx::knob::hold("job.complete.hold", static_cast<int64_t>(m_jobId), "the completion of job %llu",
                 static_cast<unsigned long long>(m_jobId));
  const bool refused = qx::knob::countedRefuses("job.complete");
  // Nothing is reported done before it is on stable storage; a job whose
  // records may not survive a power loss did not succeed.
  std::string unsynced;
  // A refused completion does not count, so the flush is skipped and the status stays as given.
  const int synced = refused ? 0 : qx::syncJobRecords(&unsynced);
  if (synced != 0) {
    QX_LOG(-1, static_cast<int64_t>(m_jobId),
           "%s could not be flushed to stable storage: %s; the job is reported as failed", unsynced.c_str(),
           strerror(-synced));
    // Only 1 and 3 are turned into 2; other values are reported unchanged, even after a failed
    // flush.
    if (status == 1 || status == 3) status = 2;
  }
  // Built after the flush, so the journal holds the status that is really reported, not the one
  // passed in.
  qx::JournalArgs args{{"status", num(status)},
                       {"statusFor", num(statusFor)},
                       {"flag", num(flagValue)},
                       {"pendingCause", hex(pendingCause)}};
  if (refused) args.emplace_back("refused", "1");
  // The caller learns only that its completion did not count; the log says
  // why, so that the job's end can name it.
  const int journaled = qx::journal(m_jobId, "complete", args);
  if (journaled != 0)
    QX_LOG(-1, static_cast<int64_t>(m_jobId), "The completion of job %llu could not be recorded in %s/journal: %s",
           static_cast<unsigned long long>(m_jobId), qx::jobDirectory(m_jobId).c_str(), strerror(-journaled));
  else if (refused)
    QX_LOG(-1, static_cast<int64_t>(m_jobId), "The job manager did not accept the completion of job %llu",
           static_cast<unsigned long long>(m_jobId));
  // Filled in on each outcome, also when 0 is returned; it differs from the argument only after a
  // failed flush.
  if (reportedStatus != nullptr) *reportedStatus = status;
  return refused || journaled != 0 ? 0 : 1;
}
