// Putting a job's directory-change list in place at its end, and putting
// the previous one back when the end fails after all.

#include "workers/dirchange_promotion.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MerrowBase.h"
#include "qx/durable.h"
#include "qx/files.h"
#include "qx/log.h"

namespace workers {

namespace {

// Whether the path names something other than a folder.
bool isNoFolder(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

// Swaps the two names in one step. False (errno set) when they cannot be.
bool swapNames(const std::string& a, const std::string& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Whether swapNames failed because the file system (or the system) cannot
// swap names.
bool cannotSwap(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

int DirChangePromotion::promote(MerrowBase& job, bool success, std::string& unsynced) {
  const int64_t jobId = job.bkArgs.jobId;
  subclientFiles& files = job.subclientInfo;
  const char* target = nullptr;
  switch (job.bkArgs.backupType) {
    case 1:
      target = files.dirchangeFull;
      break;
    case 2:
    case 4:
      target = success && job.getAppType() == 104 && job.bkArgs.backupType == 2 ? files.dirchangeFull
                                                                                : files.dirchangeIncr;
      break;
    default:
      if (!success) QX_LOG(-1, jobId, "bogus backup type %d", job.bkArgs.backupType);
      break;
  }
  if (access(files.dirchangeTmp, F_OK) != 0) {
    QX_LOG(-1, jobId, "access failed for tmp dirchange '%s', errno %d", files.dirchangeTmp, errno);
    return 0;
  }
  if (target == nullptr) return 0;
  m_target = target;
  m_temporary = files.dirchangeTmp;
  // Two lists (no folders) swap names, so the previous one can come back;
  // without a previous list, or where the file system cannot swap, a
  // rename replaces the target in one step. Either leaves both files as
  // they were when it fails.
  bool swapped = false;
  int error = 0;
  if (isNoFolder(m_temporary.c_str()) && isNoFolder(target)) {
    swapped = swapNames(m_temporary, m_target);
    if (!swapped) error = errno;
  }
  bool moved = swapped;
  if (!moved && (error == 0 || cannotSwap(error))) {
    moved = rename(m_temporary.c_str(), target) == 0;
    if (!moved) error = errno;
  }
  if (!moved) {
    QX_LOG(-1, jobId,
           success ? "dirchange rename %s to %s failed, errno %d"
                   : "COMMIT backup dirchange rename %s to %s failed, errno %d",
           m_temporary.c_str(), target, error);
    return 0;
  }
  m_inPlace = true;
  m_previousKept = swapped;
  if (!success) QX_LOG(2, jobId, "COMMIT backup renamed %s to %s.", m_temporary.c_str(), target);
  unsynced = m_target;
  int rc = qx::syncPath(m_target);
  if (rc == 0) {
    unsynced = CWuPath::GetHoldingFolder(m_target);
    rc = qx::syncPath(unsynced);
  }
  if (rc != 0) putBack(job);
  return rc;
}

void DirChangePromotion::settle(MerrowBase& job, bool keep) {
  if (!m_inPlace) return;
  if (!keep) {
    putBack(job);
    return;
  }
  // The previous list goes. Its removal needs no flush: a list a crash left
  // under the temporary name is replaced by the next scan's.
  if (m_previousKept && unlink(m_temporary.c_str()) != 0)
    QX_LOG(1, job.bkArgs.jobId, "The previous directory-change list under %s could not be removed, errno %d",
           m_temporary.c_str(), errno);
  m_inPlace = false;
  m_previousKept = false;
}

void DirChangePromotion::putBack(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  m_inPlace = false;
  const bool back =
      m_previousKept ? swapNames(m_temporary, m_target) : rename(m_target.c_str(), m_temporary.c_str()) == 0;
  m_previousKept = false;
  if (!back) {
    QX_LOG(-1, jobId, "The directory-change list %s of a failed end could not be taken back to %s, errno %d",
           m_target.c_str(), m_temporary.c_str(), errno);
    return;
  }
  QX_LOG(0, jobId, "The directory-change list %s is taken back to %s: the job's end is a failure", m_target.c_str(),
         m_temporary.c_str());
  const std::string folder = CWuPath::GetHoldingFolder(m_target);
  const int rc = qx::syncPath(folder);
  if (rc != 0) QX_LOG(-1, jobId, "%s could not be flushed to stable storage: %s", folder.c_str(), strerror(-rc));
}

}  // namespace workers
