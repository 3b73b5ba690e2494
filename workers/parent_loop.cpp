// The parent's start cycle and main loop: workers are started for the
// reserved streams, then every pass checks each worker's process, reads and
// acts on its messages, hands out collect files, releases the stream
// resources of ended workers and asks the job manager for more streams
// while collect files remain, until no worker is left.

#include <signal.h>
#include <sys/socket.h>
// This C library's sys/pidfd.h declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

#include "MerrowBase.h"
#include "SplitConfig.h"
#include "qx/archive_check.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "workers/job_state.h"
#include "workers/parent_run.h"

namespace {

// How long a pass that found nothing to read waits for a worker to speak or
// end.
constexpr int kIdleWaitMs = 1000;
// How long the payload of a worker's message (a text, a stream's totals)
// may lag behind its header.
constexpr int kPayloadWaitMs = 5000;
// How often the end of a worker is looked for when it cannot be watched.
constexpr int kEndPollMs = 10;
// Beyond its own end wait, the time a worker whose final status is in has
// for the last steps of its end before it is killed.
constexpr int kEndMarginSeconds = 5;
// How long a killed worker is waited for to end.
constexpr int kReapWaitMs = 5000;
constexpr int kCommitControlOperation = 13;

}  // namespace

namespace workers {

namespace {

// Whether the job's journal shows a process of the job other than this one:
// one of an earlier run, which may have left archive files open. Any doubt
// (a journal that cannot be read, a second check-in under this pid, used
// again) answers true.
bool earlierProcessesOf(int64_t jobId) {
  std::vector<qx::JournalLine> lines;
  if (!qx::readJournal(static_cast<uint64_t>(jobId), lines)) return true;
  const int self = static_cast<int>(getpid());
  int checkIns = 0;
  for (const qx::JournalLine& line : lines) {
    if (line.pid != self) return true;
    if (line.call == "checkIn" && ++checkIns > 1) return true;
  }
  return false;
}

}  // namespace

void markArchiveFilesLeftOpen(int64_t jobId, int32_t ended) {
  // A job's archive files are made by its processes alone: with no process
  // of it before this one, none is left open, and the catalog is not read
  // (a new job's start costs the same whatever the catalog holds).
  if (ended == 0 && !earlierProcessesOf(jobId)) return;
  std::string error;
  for (const qx::KilledWriterMark& mark :
       qx::markFilesOfKilledWriters(static_cast<uint64_t>(jobId), static_cast<pid_t>(ended), &error))
    QX_LOG(0, jobId,
           "Archive file %u, left open by the killed process %u, is marked invalid after its %llu whole records; "
           "%llu bytes of a record it was cut off in were cut away",
           mark.archiveId, mark.writer, static_cast<unsigned long long>(mark.wholeRecords),
           static_cast<unsigned long long>(mark.tornBytes));
  if (!error.empty())
    QX_LOG(-1, jobId, "Archive files left open by a killed process are not all marked: %s", error.c_str());
}

// The first cycle runs for reserved streams and for the kinds of job that
// run without a reservation; a later one only for streams reserved since
// (the synthetic-full verification reserves one), so a job whose workers
// have all ended never cycles without end.
void ParentRun::startCycle() {
  MerrowUNIX& companion = *m_job.unixCompanion;
  // What an earlier run's killed workers left open is marked before this
  // run's workers write.
  markArchiveFilesLeftOpen(m_jobId, 0);
  for (;;) {
    const bool special = m_args.stubJob || m_args.verifySyntheticFull || companion.IsTolvSync() || companion.emgBackup;
    const bool wanted = m_args.numStreamsReserved > 0 || (m_firstCycle && special);
    if (m_job.jobFailure != 0 || !wanted) return;
    m_firstCycle = false;
    startReservedStreams();
    if (m_job.streamsRunning == 0) {
      QX_LOG(-1, m_jobId, "No Child Process could be started; Backup failed.");
      m_job.backupState = 0;
      m_job.jobFailure = 1;
      finish();
    }
    QX_LOG(0, m_jobId, "Number of Child Process started=<%d>", m_job.streamsRunning);
    mainLoop();
    if (!afterMainLoop()) return;
  }
}

void ParentRun::startReservedStreams() {
  while (m_args.numStreamsReserved > 0) {
    if (m_job.startChild() != 0) {
      QX_LOG(-1, m_jobId, "Unable to start a Child Process err=%d", errno);
      QX_LOG(-1, m_jobId, "Freeup a Stream reserved by JobManager LATER");
      ++m_job.streamsFailed;
    } else {
      workerStarted();
      // Only the first worker backs up the job-result files and the mount
      // details.
      m_args.scFiles = 0;
      m_args.bPopulateMountDetails = 0;
      ++m_job.streamsRunning;
    }
    --m_args.numStreamsReserved;
  }
}

void ParentRun::mainLoop() {
  for (;;) {
    if (m_job.backupState != 0 && quitRequested()) {
      m_job.backupState = 0;
      m_lastControlOperation = m_job.jobControl->getJMControlOperation();
      QX_LOG(0, m_jobId, m_lastControlOperation == kCommitControlOperation
                             ? "jobControl QuitFlag is ON, job COMMIT; Parent exits."
                             : "jobControl QuitFlag is ON; Parent exits.");
      // Running workers finish on their own; waiting ones are let go.
      releaseWaitingWorkers("===DURING TIMEOUT====Sending collectNum=<%d> offset=<%d> to the Child=<%d>");
    }
    if (m_job.numCollectFilesRemaining == 0 && !m_job.waitingChildList.empty())
      releaseWaitingWorkers(
          "===numCollectFilesRemaining 0 waitingChildList.size() > 0====Sending collectNum=<%d> offset=<%d> to the "
          "Child=<%d>");

    int alive = 0;
    bool readAttempted = false;
    bool messageRead = false;
    for (size_t i = 0; i < m_job.childList.size(); ++i) pollWorker(i, alive, readAttempted, messageRead);
    QX_LOG(7, m_jobId,
           "backupState:%d, bCatalogBkp:%d, streamsRunning:%d, streamsFailed:%d, multiStream:%d "
           "numCollectFilesRemaining:%d",
           static_cast<int>(m_job.backupState), m_args.bCatalogBkp, m_job.streamsRunning, m_job.streamsFailed,
           m_job.multiStream, m_job.numCollectFilesRemaining);
    int started = 0;
    startAdditionalStreams(started);
    if (started == 0 && alive == 0) {
      QX_LOG(0, m_jobId, "All Child Process Done - Ready to exit.\n");
      return;
    }
    if (alive > 0 && (!readAttempted || (!messageRead && started == 0))) {
      // Nothing was said: wait until a worker speaks or ends rather than
      // asking again at once.
      std::vector<int> channels;
      std::vector<int32_t> ending;
      for (const ChildInfo_t& entry : m_job.childList) {
        if (entry.status != -2 && entry.status != -3)
          channels.push_back(entry.fdRead);
        else if (!stoppedWorker(entry.pid) && kill(entry.pid, 0) == 0)
          ending.push_back(entry.pid);
      }
      qx::flushLog();
      waitForWorkers(channels, ending, untilEndDue(ending, kIdleWaitMs));
    }
  }
}

// Waits until one of `channels` has something to read or one of the
// processes `ending` has ended, at most timeoutMs. A process is watched
// through a descriptor of its own; where the system gives none, its end is
// looked for every kEndPollMs.
void ParentRun::waitForWorkers(const std::vector<int>& channels, const std::vector<int32_t>& ending, int timeoutMs) {
  std::vector<int> watched = channels;
  std::vector<int> processes;
  bool unwatched = false;
  for (int32_t pid : ending) {
    const int fd = pidfd_open(pid, 0);
    if (fd >= 0) {
      processes.push_back(fd);
      watched.push_back(fd);
    } else if (errno != ESRCH) {
      unwatched = true;
    }
  }
  // A process that is already gone answers at once.
  if (processes.size() < ending.size() && !unwatched) timeoutMs = 0;
  waitForInput(watched, unwatched ? std::min(timeoutMs, kEndPollMs) : timeoutMs);
  for (int fd : processes) close(fd);
}

void ParentRun::workerStarted() {
  if (m_job.childList.empty()) return;
  m_workerEnds[m_job.childList.back().pid].waitSeconds = std::max(m_args.numStreamsReserved, 0) + 1;
}

void ParentRun::expectEnd(const ChildInfo_t& worker) {
  WorkerEnd& end = m_workerEnds[worker.pid];
  end.due = true;
  end.dueBy = std::chrono::steady_clock::now() + std::chrono::seconds(end.waitSeconds + kEndMarginSeconds);
}

bool ParentRun::stoppedWorker(int32_t pid) const {
  const auto found = m_workerEnds.find(pid);
  return found != m_workerEnds.end() && found->second.stopped;
}

int ParentRun::untilEndDue(const std::vector<int32_t>& ending, int limitMs) const {
  const auto now = std::chrono::steady_clock::now();
  int wait = limitMs;
  for (int32_t pid : ending) {
    const auto found = m_workerEnds.find(pid);
    if (found == m_workerEnds.end() || !found->second.due) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(found->second.dueBy - now).count();
    wait = static_cast<int>(std::max<long long>(0, std::min<long long>(wait, left)));
  }
  return wait;
}

bool ParentRun::stopOverdueWorker(const ChildInfo_t& worker) {
  WorkerEnd& end = m_workerEnds[worker.pid];
  if (end.stopped) return true;
  if (!end.due || std::chrono::steady_clock::now() < end.dueBy) return false;
  end.stopped = true;
  QX_LOG(-1, m_jobId, "Child=<%d> did not end within %d s of sending its final status; killing it", worker.pid,
         end.waitSeconds + kEndMarginSeconds);
  kill(worker.pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReapWaitMs);
  for (;;) {
    const pid_t reaped = waitpid(worker.pid, nullptr, WNOHANG);
    if (reaped > 0 || (reaped < 0 && errno == ECHILD)) {
      QX_LOG(0, m_jobId, "Child=<%d> was killed and reaped", worker.pid);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    waitForWorkers({}, {worker.pid}, static_cast<int>(left));
  }
  QX_LOG(-1, m_jobId, "Child=<%d> did not end within %d ms of being killed; the job goes on without it", worker.pid,
         kReapWaitMs);
  return true;
}

void ParentRun::pollWorker(size_t index, int& aliveCount, bool& readAttempted, bool& messageRead) {
  const int32_t pid = m_job.childList[index].pid;
  const pid_t waited = waitpid(pid, nullptr, WNOHANG);
  const int killed = kill(pid, 0);
  bool alive = killed == 0 && waited >= 0;
  // A worker killed for not ending counts as ended, reaped or not.
  if (alive && waited == 0 && stopOverdueWorker(m_job.childList[index])) alive = false;
  if (alive) ++aliveCount;
  if (!alive) {
    markFilesOfEndedWorker(m_job.childList[index]);
    releaseDeadWorkersResource(m_job.childList[index]);
  }
  for (;;) {
    ChildInfo_t& entry = m_job.childList[index];
    if (entry.status == -2 || entry.status == -3) return;
    ChildMsg_t message = {0, 0};
    readAttempted = true;
    const int rc = readAll(entry.fdRead, &message, sizeof message, QX_TRANSFER_POLL);
    if (rc == -2) {
      if (!alive) {
        QX_LOG(0, m_jobId, "Child %d exit without sending status.", pid);
        entry.status = -2;
        closeChannels(entry);
      }
      return;
    }
    if (rc < 1) {
      QX_LOG(-1, m_jobId, "Communication error with the Child=<%d> errno=<%d>", pid, errno);
      m_job.jobFailure = 1;
      entry.status = -2;
      closeChannels(entry);
      lowerCollectFilesRemaining(entry.collectNum, "==+2=numCollectFilesRemaining %d");
      return;
    }
    messageRead = true;
    const bool last = handleMessage(index, message);
    ChildInfo_t& now = m_job.childList[index];
    // The final status is taken: the worker, waiting for this, may end.
    if (now.status == -2 || now.status == -3) closeChannels(now);
    if (now.collectNum == 0 || now.status == -2 || now.status == -3 || alive) return;
    QX_LOG(-1, m_jobId, "Child=<%d> died without informing the Parent krc=%d wpid=%ld", pid, killed,
           static_cast<long>(waited));
    if (last) return;
  }
}

// Closes the parent's ends of a worker's sockets once nothing more is read
// from it: a worker ends as soon as it sees them closed.
void ParentRun::closeChannels(ChildInfo_t& entry) {
  for (int32_t* end : {&entry.fdRead, &entry.fdWrite}) {
    if (*end >= 0) close(*end);
    *end = -1;
  }
}

void ParentRun::markFilesOfEndedWorker(const ChildInfo_t& worker) {
  WorkerEnd& end = m_workerEnds[worker.pid];
  // A worker whose final status is in closed its archive files before it.
  if (end.due || end.filesMarked) return;
  end.filesMarked = true;
  markArchiveFilesLeftOpen(m_jobId, worker.pid);
}

// The stream resource of a worker that has ended is given back as soon as
// no running worker uses it; the job keeps its last one.
void ParentRun::releaseDeadWorkersResource(ChildInfo_t& entry) {
  std::vector<int32_t>& resources = m_job.streamResources;
  if (entry.resourceId <= 0 || resources.size() <= 1) return;
  auto found = std::find(resources.begin(), resources.end(), entry.resourceId);
  if (found == resources.end() || m_job.isResourceInUse(entry.resourceId)) return;
  const char* how = entry.status == -3   ? "Child=<%d> STREAM_COMPLETED; Freeing the resourceId=<%d>"
                    : entry.status == -2 ? "Child=<%d> STREAM_FAILED; Freeing the resourceId=<%d>"
                                         : "Child=<%d> is not running; Freeing the resourceId=<%d>";
  QX_LOG(0, m_jobId, how, entry.pid, entry.resourceId);
  m_job.unixCompanion->UnmountResource(entry.resourceId);
  if (m_job.jobObject != nullptr) m_job.jobObject->freeStreams(entry.resourceId, false);
  resources.erase(found);
  entry.resourceId = 0;
}

bool ParentRun::handleMessage(size_t index, const ChildMsg_t& message) {
  switch (message.msgType) {
    case MSG_COLLECT_DONE:
      handleCollectDone(index, message.msgValue);
      return false;
    case MSG_RESOURCE_ID:
      handleResourceId(index, message.msgValue);
      return false;
    case MSG_TEXT:
      handleText(index, message.msgValue);
      return false;
    case MSG_STREAM_FAILED:
      handleStreamStatus(index, false);
      return true;
    case MSG_STREAM_COMPLETED:
      handleStreamStatus(index, true);
      return true;
    case MSG_CATALOG_OFFSET:
      handleCatalogOffset(index, message.msgValue);
      return false;
    case MSG_FILE_COUNT:
      handleFileCount(index);
      return false;
    case MSG_SUBSTORE_INFO:
      QX_LOG(2, m_jobId, "Child=<%d> sent the substore information of collectNum<%d>", m_job.childList[index].pid,
             m_job.childList[index].collectNum);
      return false;
    default:
      return true;
  }
}

void ParentRun::handleCollectDone(size_t index, int32_t collectNum) {
  const int32_t pid = m_job.childList[index].pid;
  QX_LOG(0, m_jobId, "Child=<%d> processed collectNum=<%d>; Requests next file", pid, collectNum);
  if (catalogPass()) {
    const int32_t current = m_job.childList[index].collectNum;
    if (collectNum == current) {
      for (RestartInfo_t& entry : m_job.restartList) {
        if (entry.collectNum != collectNum) continue;
        QX_LOG(0, m_jobId, "Child=<%d> finished collectNum %d, update offset from <%d> to -1", pid, collectNum,
               entry.offset);
        entry.offset = -1;
        break;
      }
      m_job.UpdateCatalogRestartInfo();
    } else {
      QX_LOG(-1, m_jobId, "Child finished prior collect file, but msgValue %d didn't match collectNum of %d",
             collectNum, current);
    }
  }
  if (m_job.getAppType() == 128) {
    QX_LOG(0, m_jobId, "Trying to Send CONTINUE Message to Documentum Primary: Child=<%d> processed collectNum=<%d>",
           pid, collectNum);
    m_job.SendDocumentumMessage("CONTINUE");
    QX_LOG(0, m_jobId, "SUCCESS:Send CONTINUE Message to Documentum Primary");
  }
  UpdateStatusToCompletedForHLFile(collectNum, m_job.splitConfigMap);
  RestartInfo_t sent;
  if (serveWorker(pid, sent) == -1) {
    QX_LOG(2, m_jobId, "++2222222++HLDEBUG NOT SENDING COLLECT FILE TO Child=<%d>", pid);
    m_job.waitingChildList.push_back(m_job.childList[index]);
  } else {
    QX_LOG(0, m_jobId, "Sending collectNum=<%d> offset=<%d> to the Child=<%d>", sent.collectNum, sent.offset, pid);
  }
  serveWaitingList();
}

void ParentRun::handleResourceId(size_t index, int32_t resourceId) {
  ChildInfo_t& entry = m_job.childList[index];
  QX_LOG(0, m_jobId, "Child=<%d> sent use the ResourceId=<%d>", entry.pid, resourceId);
  entry.resourceId = resourceId;
  if (resourceId <= 0) return;
  std::vector<int32_t>& resources = m_job.streamResources;
  if (std::find(resources.begin(), resources.end(), resourceId) != resources.end()) {
    QX_LOG(0, m_jobId, "ResourceId=<%d> Already exists in the Resource list", resourceId);
    return;
  }
  resources.push_back(resourceId);
}

void ParentRun::handleText(size_t index, int32_t length) {
  ChildInfo_t& entry = m_job.childList[index];
  std::string text;
  if (readChildText(entry.fdRead, length, text, kPayloadWaitMs) == 0) {
    QX_LOG(0, m_jobId, "Child=<%d> sent the text: %s", entry.pid, text.c_str());
    if (text == kNoDataSentText) m_bWorkerSentNoData = true;
    return;
  }
  QX_LOG(-1, m_jobId, "Communication error with the Child=<%d>: its text message of %d bytes could not be read",
         entry.pid, length);
  failExchange(entry);
}

void ParentRun::failExchange(ChildInfo_t& entry) {
  // Whatever follows cannot be told apart: nothing more is read from the
  // worker, and its command channel is shut so that it ends rather than
  // wait for work.
  m_job.jobFailure = 1;
  entry.status = -2;
  shutdown(entry.fdWrite, SHUT_WR);
  lowerCollectFilesRemaining(entry.collectNum, "==+2=numCollectFilesRemaining %d");
}

bool ParentRun::readStreamTotals(size_t index, const char* name) {
  ChildInfo_t& entry = m_job.childList[index];
  StreamTotals_t totals;
  // The totals travel with the status: a worker that sent the one without
  // the other is not waited for past kPayloadWaitMs.
  if (readChildBytes(entry.fdRead, &totals, sizeof totals, kPayloadWaitMs) != 0) {
    QX_LOG(-1, m_jobId, "Child=<%d> did not send the totals of its status whole within %d ms", entry.pid,
           kPayloadWaitMs);
    QX_LOG(0, m_jobId, "Child=<%d> %s;", entry.pid, name);
    return false;
  }
  entry.numFiles = totals.numFiles;
  entry.totSize = totals.totSize;
  entry.totThird = totals.totThird;
  QX_LOG(0, m_jobId, "Child=<%d> %s; numFiles=%lld totSize=%lld", entry.pid, name,
         static_cast<long long>(totals.numFiles), static_cast<long long>(totals.totSize));
  if (!isStatusWithHoleTotals(m_job.getAppType())) return true;
  StreamHoleTotals_t holes;
  if (readChildBytes(entry.fdRead, &holes, sizeof holes, kPayloadWaitMs) != 0) return true;
  QX_LOG(0, m_jobId, "Child=<%d> Total Size of Holes detected in stream is %llu bytes", entry.pid,
         static_cast<unsigned long long>(holes.holeSize));
  m_job.unixCompanion->UpdateTotalHoleSize(holes.holeSize);
  if (holes.extentFiles != 0) {
    QX_LOG(0, m_jobId, "Child=<%d> Total [%llu] files backed up as Extents", entry.pid,
           static_cast<unsigned long long>(holes.extentFiles));
    m_job.unixCompanion->UpdateTotalExtentBackedUpFiles(holes.extentFiles);
  }
  return true;
}

void ParentRun::handleStreamStatus(size_t index, bool completed) {
  m_job.childList[index].status = completed ? -3 : -2;
  if (!completed) m_job.jobFailure = 1;
  readStreamTotals(index, completed ? "Stream Completed" : "Stream Failed");
  expectEnd(m_job.childList[index]);
  if (completed) return;
  const int32_t collectNum = m_job.childList[index].collectNum;
  UpdateStatusToFailForHLFile(collectNum, m_job.splitConfigMap, m_job.restartList);
  lowerCollectFilesRemaining(collectNum, "==+4=numCollectFilesRemaining %d");
  serveWaitingList();
}

void ParentRun::handleCatalogOffset(size_t index, int32_t offset) {
  const ChildInfo_t& entry = m_job.childList[index];
  if (!catalogPass()) {
    QX_LOG(-1, m_jobId, "Child=<%d> sent progress update of collectNum %d to be offset=<%d>, ignored since not Catalog Backup",
           entry.pid, entry.collectNum, offset);
    return;
  }
  QX_LOG(0, m_jobId, "Child=<%d> sent progress update of collectNum %d to be offset=<%d>", entry.pid, entry.collectNum,
         offset);
  for (RestartInfo_t& restart : m_job.restartList) {
    if (restart.collectNum != entry.collectNum) continue;
    restart.offset = offset;
    break;
  }
  m_job.UpdateCatalogRestartInfo();
}

void ParentRun::handleFileCount(size_t index) {
  ChildInfo_t& entry = m_job.childList[index];
  if (m_args.bCatalogBkp)
    QX_LOG(2, m_jobId, "Child=<%d> sent the count progress update of collectNum<%d> to parent", entry.pid,
           entry.collectNum);
  else
    QX_LOG(-1, m_jobId, "Child=<%d> sent progress update of collectNum %d, ignored since not Catalog Backup", entry.pid,
           entry.collectNum);
  // The count travels with its header, as a status's totals do, and is read
  // whole in every job: its bytes taken for the next header would make the
  // worker's later messages (its final status among them) unreadable.
  uint64_t payload[2] = {0, 0};
  if (readChildBytes(entry.fdRead, payload, sizeof payload, kPayloadWaitMs) != 0) {
    QX_LOG(-1, m_jobId, "Communication error with the Child=<%d>: the count of its progress update could not be read",
           entry.pid);
    failExchange(entry);
    return;
  }
  if (!m_args.bCatalogBkp) return;
  const uint64_t count = payload[0];
  MerrowUNIX& companion = *m_job.unixCompanion;
  RegularFileCounterInfo_t& counters = companion.GetRegularFileCounterInfo(entry.collectNum);
  const uint64_t reported = companion.GetSnapCatalogJmFileCounter(counters);
  QX_LOG(2, m_jobId, "ullFileCount:[%llu], ullJmFileCount:[%llu]", static_cast<unsigned long long>(count),
         static_cast<unsigned long long>(reported));
  if (count <= reported) return;
  QXBkpJobClient* job = m_job.jobObject;
  if (job != nullptr) {
    job->addFilesXferred(count - reported);
    if (job->updateInfo(false, nullptr) == 1) {
      companion.SetSnapCatalogJmFileCounter(counters, count);
      QX_LOG(2, m_jobId, "Updating FileCountDelta:[%llu] value to the JM for the collectNum<%d>",
             static_cast<unsigned long long>(count - reported), entry.collectNum);
      return;
    }
  }
  QX_LOG(-1, m_jobId, "Error in sending the count to JM.");
}

int ParentRun::serveWorker(int32_t pid, RestartInfo_t& sent) {
  RestartInfo_t& assignment = m_job.currRestartInfo;
  memset(&assignment, 0, sizeof assignment);
  assignment.childPid = pid;
  const int answer =
      m_job.useClassicArbitration ? m_job.sendNextCollectFile() : m_job.sendNextCollectFromDiskGroup(assignment);
  sent = assignment;
  if (answer == -1) return -1;
  if (ChildInfo_t* entry = worker(pid)) {
    entry->collectNum = assignment.collectNum;
    entry->status = assignment.offset;
    entry->archiveID = assignment.arhciveID;
    entry->archiveType = assignment.archiveType;
    // A worker that went away is found by the liveness check.
    writeAll(entry->fdWrite, &assignment, sizeof assignment, QX_TRANSFER_WAIT);
  }
  memset(&assignment, 0, sizeof assignment);
  return answer;
}

void ParentRun::serveWaitingList() {
  std::list<ChildInfo_t>& waiting = m_job.waitingChildList;
  for (auto it = waiting.begin(); it != waiting.end();) {
    RestartInfo_t sent;
    if (serveWorker(it->pid, sent) == -1) {
      QX_LOG(2, m_jobId, "++3333333++HLDEBUG NOT SENDING COLLECT FILE TO Child=<%d>", it->pid);
      ++it;
      continue;
    }
    QX_LOG(2, m_jobId, "=======Sending collectNum=<%d> offset=<%d> to the Child=<%d>", sent.collectNum, sent.offset,
           it->pid);
    it = waiting.erase(it);
  }
}

void ParentRun::releaseWaitingWorkers(const char* log) {
  for (const ChildInfo_t& waiting : m_job.waitingChildList) {
    RestartInfo_t none;
    memset(&none, 0, sizeof none);
    none.childPid = waiting.pid;
    QX_LOG(2, m_jobId, log, none.collectNum, none.offset, waiting.pid);
    if (ChildInfo_t* entry = worker(waiting.pid)) {
      entry->collectNum = 0;
      writeAll(entry->fdWrite, &none, sizeof none, QX_TRANSFER_WAIT);
    }
  }
  m_job.waitingChildList.clear();
}

void ParentRun::startAdditionalStreams(int& started) {
  MerrowUNIX& companion = *m_job.unixCompanion;
  if (m_job.backupState == 0 || m_args.bCatalogBkp || companion.catalogWithoutPipeline ||
      m_job.streamsRunning + m_job.streamsFailed >= m_job.multiStream)
    return;
  if (m_firstStreamSummary) {
    QX_LOG(0, m_jobId, "StreamsRunning=<%d> StreamsFailed=<%d> MultiStreamFactor=<%d> numCollectFilesRemaining=<%d>",
           m_job.streamsRunning, m_job.streamsFailed, m_job.multiStream, m_job.numCollectFilesRemaining);
    m_firstStreamSummary = false;
  }
  const int toStart =
      std::min(m_job.multiStream - m_job.streamsRunning - m_job.streamsFailed, m_job.numCollectFilesRemaining);
  QX_LOG(2, m_jobId, "prevToStart:%d toStart:%d", m_prevToStart, toStart);
  if (toStart <= 0) return;
  if (toStart != m_prevToStart) {
    QX_LOG(0, m_jobId, "Trying to start <%d> Streams", toStart);
    m_prevToStart = toStart;
  }
  const int granted = m_job.startAdditionalStreams(toStart);
  if (granted > 0) QX_LOG(0, m_jobId, "JobManager successfully reserved <%d> Streams", granted);
  // A refusal counts the streams asked for as failed: they are not asked
  // for again.
  if (granted < 0) m_job.streamsFailed += toStart;
  for (int i = 0; i < granted; ++i) {
    if (m_job.startChild() != 0) {
      QX_LOG(-1, m_jobId, "Unable to start a Child Process err=%d\n", errno);
      QX_LOG(-1, m_jobId, "Freeup a Stream reserved by JobManager LATER");
      ++m_job.streamsFailed;
    } else {
      workerStarted();
      ++m_job.streamsRunning;
      ++started;
    }
  }
}

void ParentRun::lowerCollectFilesRemaining(int32_t collectNum, const char* label) {
  const int32_t decrement =
      GetTheCountOfRegularCollectFilesForSpecificHLGroup(collectNum, &m_job.jobEvent, m_job.splitConfigMap);
  QX_LOG(2, m_jobId, "==+3=cMsg.msgValue %d colnum %d bdecrement %d numCollectFilesRemaining %d", 0, collectNum,
         decrement, m_job.numCollectFilesRemaining);
  m_job.numCollectFilesRemaining = std::max(0, m_job.numCollectFilesRemaining - decrement);
  QX_LOG(2, m_jobId, label, m_job.numCollectFilesRemaining);
}

ChildInfo_t* ParentRun::worker(int32_t pid) {
  for (ChildInfo_t& entry : m_job.childList)
    if (entry.pid == pid) return &entry;
  return nullptr;
}

bool ParentRun::catalogPass() const {
  const MerrowUNIX& companion = *m_job.unixCompanion;
  return m_args.bCatalogBkp || companion.ibmiVTLBackup;
}

}  // namespace workers
