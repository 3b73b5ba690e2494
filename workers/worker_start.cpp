// The parent's side of its workers' lives: starting one worker over two
// socket pairs, the worker table, asking the job manager for more streams
// and giving stream resources back.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "MerrowBase.h"
#include "qx/files.h"
#include "qx/installation.h"
#include "qx/job_run.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/marker.h"
#include "qx/platform.h"
#include "qx/program_start.h"

namespace {

// Descriptors a new worker may have inherited, all marked close-on-exec but
// its own two ends.
constexpr int kHighestInheritedFd = 1023;
// The program a worker runs when the parent was started without a full path.
constexpr const char kProgramName[] = "merrow";
// While this file exists, every new worker waits before it runs its program.
constexpr const char kHoldStartMarker[] = "/tmp/hold_start_child";
constexpr size_t kErrorTextSize = 1024;

// The first "Wait timeout" of the job manager is logged once per process.
bool m_bLogFirstWaitTimeout = true;

// One stream socket pair; both ends -1 until created.
struct SocketPair {
  int fd[2] = {-1, -1};
  bool create() { return socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0; }
  void close() {
    for (int& end : fd) {
      if (end >= 0) ::close(end);
      end = -1;
    }
  }
};

bool isPostgresLogBackup(const MerrowBase& job) {
  return job.getAppType() == 125 && job.bkArgs.backupType == 2 && job.unixCompanion != nullptr &&
         !job.unixCompanion->GetBlockLevelBackup();
}

// Marks descriptors 3 to kHighestInheritedFd close-on-exec, all but `keepA`
// and `keepB`: a few close_range calls around the two, or one fcntl per
// number where the system has no close_range with CLOSE_RANGE_CLOEXEC.
void markInheritedCloseOnExec(int keepA, int keepB) {
  const int first = std::min(keepA, keepB);
  const int second = std::max(keepA, keepB);
  // The numbers marked: [3, first), (first, second), (second, highest].
  const int from[] = {3, first + 1, second + 1};
  const int to[] = {first - 1, second - 1, kHighestInheritedFd};
  bool marked = true;
  for (int i = 0; i < 3 && marked; ++i) {
    const int low = std::max(from[i], 3);
    const int high = std::min(to[i], kHighestInheritedFd);
    if (low <= high)
      marked = close_range(static_cast<unsigned>(low), static_cast<unsigned>(high), CLOSE_RANGE_CLOEXEC) == 0;
  }
  if (marked) return;
  for (int fd = 3; fd <= kHighestInheritedFd; ++fd)
    if (fd != keepA && fd != keepB) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The program a worker runs: the one this process was started as, or the
// installation's host program when it was started without a full path.
std::string workerProgram(const MerrowBase& job) {
  std::string program = job.currProg;
  if (program.empty() || program[0] != '/') {
    char path[2048];
    snprintf(path, sizeof path, "%s/../Fernwork/%s", job.baseDir, kProgramName);
    program = path;
  }
  return program;
}

// In the new process, between fork and exec: becomes the worker program
// `path`, judged by the parent as `program` (no path when the judge found
// no program there: `why` says why). Never returns.
// The descriptors of `runLocks` stay open in the worker: the job's run
// locks last as long as any process of the job.
[[noreturn]] void becomeWorker(MerrowBase& job, const std::string& path, const qx::TrustedProgram& program,
                               const std::string& why, int fdRead, int fdWrite, const std::vector<int>& runLocks) {
  const int64_t jobId = job.bkArgs.jobId;
  job.parentPid = job.myPid;
  job.myPid = getpid();
  alarm(0);
  ualarm(0, 0);
  markInheritedCloseOnExec(fdRead, fdWrite);
  for (const int fd : runLocks) fcntl(fd, F_SETFD, 0);
  qx::passHeldRootToProgram();

  // A program that is not there is found here: this process ends, and the
  // parent finds its worker gone as it finds any worker that ended.
  if (access_utf(path.c_str(), R_OK | X_OK) != 0) {
    QX_LOG(-1, jobId, "Did not find the Program=<%s>; Cannot start Program", path.c_str());
    _exit(0);
  }

  if (job.m_ClientNamePassedToParent.empty()) job.m_ClientNamePassedToParent = QXPI_Focus::getFocusClientName(true);
  QX_LOG(0, jobId, "QXPI_Focus::getFocusClientName() [ %s ]", QXPI_Focus::getFocusClientName(true));
  QX_LOG(0, jobId, "m_ClientNamePassedToParent [ %s ]", job.m_ClientNamePassedToParent.c_str());

  snprintf(job.currProg, sizeof job.currProg, "%s", path.c_str());
  std::vector<std::string> args = job.workerArguments(job.parentPid, fdRead, fdWrite, job.bkArgs.numStreamsReserved);
  qx::holdWhileMarkerPresent(kHoldStartMarker, 5);
  std::string failed = why;
  if (!program.path().empty()) qx::execProgram(program, args, failed);
  QX_LOG(-1, jobId, "Failed to exec prog=<%s>: <%s>.\n", path.c_str(), failed.c_str());
  _exit(0);
}

}  // namespace

int MerrowBase::startChild() {
  const int64_t jobId = bkArgs.jobId;
  memset(&childInfo, 0, sizeof childInfo);
  memset(&currRestartInfo, 0, sizeof currRestartInfo);
  childInfo.fdRead = -1;
  childInfo.fdWrite = -1;

  // The worker runs with this process's rights: a program that another
  // account could have put where its path leads is not started (the log
  // says why), lest it run with them. It is judged before anything else is
  // opened for the worker, and run by the child as judged. A program that
  // is not there is left to the child, which finds it missing and ends.
  const std::string program = workerProgram(*this);
  qx::TrustedProgram judged;
  std::string why;
  if (qx::judgeProgram(program, judged, why) == -EPERM) return -1;

  // Command pair: the parent writes on [1], the worker reads on [0]. Status
  // pair: the worker writes on [1], the parent reads on [0].
  SocketPair command, status;
  if (!command.create() || !status.create()) {
    QX_LOG(-1, jobId, "Unable to create the socket pair err=%d\n", errno);
    command.close();
    status.close();
    return -1;
  }
  const std::vector<int> runLocks = qx::runLockDescriptors();
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    QX_LOG(-1, jobId, "Unable to fork a Process err=%d\n", errno);
    command.close();
    status.close();
    return -1;
  }
  if (pid == 0) becomeWorker(*this, program, judged, why, command.fd[0], status.fd[1], runLocks);

  if (kill(pid, 0) != 0) {
    QX_LOG(-1, jobId, "Child Process=<%d> is not Running.", static_cast<int>(pid));
    command.close();
    status.close();
    return -1;
  }
  QX_LOG(0, jobId, "Child Process=<%d> Started.", static_cast<int>(pid));
  childInfo.pid = pid;
  currRestartInfo.childPid = pid;
  childInfo.fdRead = status.fd[0];
  childInfo.fdWrite = command.fd[1];

  // The first archive nobody has taken yet becomes this worker's.
  for (auto& archive : resourceToPid) {
    if (archive.second != 0) continue;
    archive.second = pid;
    childInfo.archiveID = archive.first;
    break;
  }

  // A worker that went away is found by the main loop's liveness check.
  writeAll(childInfo.fdWrite, &bkArgs, sizeof bkArgs, QX_TRANSFER_WAIT);
  QX_LOG(0, jobId, "Sending bkArgs to the Child=<%d>", static_cast<int>(pid));
  sendMappingInfo(childInfo);

  const int answer = useClassicArbitration ? sendNextCollectFile() : sendNextCollectFromDiskGroup(currRestartInfo);
  if (answer == -1) {
    QX_LOG(2, jobId, "++1111111++HLDEBUG NOT SENDING TO Child=<%d>", static_cast<int>(pid));
    waitingChildList.push_back(childInfo);
  } else {
    childInfo.collectNum = currRestartInfo.collectNum;
    childInfo.status = currRestartInfo.offset;
    childInfo.archiveID = currRestartInfo.arhciveID;
    childInfo.archiveType = currRestartInfo.archiveType;
    if (isPostgresLogBackup(*this)) {
      childInfo.collectNum = 1;
      jobEvent.Debug("startChild", "For log backup, ColNumToBeSent [%d] collect file.", childInfo.collectNum);
    }
    QX_LOG(0, jobId, "Sending collectNum=<%d> offset=<%d> to the Child=<%d> for acrhcive ID <%d>",
           currRestartInfo.collectNum, currRestartInfo.offset, static_cast<int>(pid), currRestartInfo.arhciveID);
    writeAll(childInfo.fdWrite, &currRestartInfo, sizeof currRestartInfo, QX_TRANSFER_WAIT);
  }

  updateChildList();
  // The worker's own ends live on in the worker only.
  close(command.fd[0]);
  close(status.fd[1]);
  memset(&childInfo, 0, sizeof childInfo);
  memset(&currRestartInfo, 0, sizeof currRestartInfo);
  return 0;
}

int MerrowBase::updateChildList() {
  for (ChildInfo_t& entry : childList) {
    if (entry.pid != childInfo.pid) continue;
    entry.collectNum = childInfo.collectNum;
    entry.status = childInfo.status;
    entry.archiveID = childInfo.archiveID;
    entry.archiveType = childInfo.archiveType;
    return 0;
  }
  childList.push_back(childInfo);
  return 0;
}

int MerrowBase::startAdditionalStreams(int n) {
  const int64_t jobId = bkArgs.jobId;
  if (jobObject == nullptr) {
    QX_LOG(-1, jobId, "Failed to send request to jobmanager.");
    return 0;
  }
  if (addingStreams == 0) {
    if (!jobObject->allocateAdditionalStreams(n, 1, true, 0, 0)) {
      QX_LOG(0, jobId, "Failed to send request to jobmanager.");
      return 0;
    }
    QX_LOG(0, jobId, "Successfully sent request to jobmanager.");
    addingStreams = 1;
  }
  int granted = 0;
  bool timedOut = false;
  char errorText[kErrorTextSize];
  memset(errorText, 0, sizeof errorText);
  qx::flushLog();  // the answer may take seconds
  if (!jobObject->getStreamAllocationResponse(granted, timedOut, errorText, sizeof errorText, 5000)) {
    QX_LOG(0, jobId, "Failed to get response from jobmanager.");
    return -1;
  }
  if (timedOut) {
    if (m_bLogFirstWaitTimeout) {
      QX_LOG(0, jobId, "Wait timeout. will retry later.");
      m_bLogFirstWaitTimeout = false;
    }
    sleep(2);
    return 0;
  }
  addingStreams = 0;
  if (granted == n)
    QX_LOG(0, jobId, "Successfully allocated %d streams.", granted);
  else if (granted > 0)
    QX_LOG(0, jobId, "Successfully allocated %d out of %d streams.", granted, n);
  else
    QX_LOG(0, jobId, "Could not allocate [%d] streams. Error = %s.", n, errorText);
  return granted;
}

int MerrowBase::freeAllStreams() {
  // The last entry is never examined: one resource stays with the job.
  for (size_t i = 0; i + 1 < streamResources.size();) {
    const int32_t id = streamResources[i];
    if (id <= 0) {
      ++i;
      continue;
    }
    QX_LOG(0, bkArgs.jobId, "Freeing the resourceId=<%d>", id);
    if (unixCompanion != nullptr) unixCompanion->UnmountResource(id);
    if (jobObject != nullptr) jobObject->freeStreams(id, false);
    streamResources.erase(streamResources.begin() + static_cast<long>(i));
  }
  return 0;
}

int MerrowBase::isResourceInUse(int resourceId) {
  for (const ChildInfo_t& entry : childList)
    if (entry.resourceId == resourceId && kill(entry.pid, 0) == 0) return 1;
  return 0;
}
