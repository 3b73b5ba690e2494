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

// Whether a swap of two names failed because the file system (or the
// system) cannot swap names.
bool cannotSwap(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// The second name the previous list at `target` is kept under while the new
// one replaces it, where the file system cannot swap the two. One fixed
// name, so a copy a crash left behind is replaced by the next, never joined.
std::string keptName(const std::string& target) { return target + ".kept"; }

// Copies the file at `from` to the new file `to` and flushes the copy to
// stable storage. Returns 0 or -errno (`to` is then removed); `unsynced`
// holds `to` when it was the copy's flush that failed.
int copyFlushed(const std::string& from, const std::string& to, std::string& unsynced) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return -errno;
  struct stat st;
  int rc = fstat(in, &st) == 0 ? 0 : -errno;
  const int out = rc == 0 ? open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777) : -1;
  if (rc == 0 && out < 0) rc = -errno;
  char buffer[65536];
  while (rc == 0) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = -errno;
    if (n <= 0) break;
    if (writeAll(out, buffer, static_cast<size_t>(n), QX_TRANSFER_WAIT) != n) rc = errno != 0 ? -errno : -EIO;
  }
  if (rc == 0) {
    rc = qx::syncDescriptor(out, to);
    if (rc != 0) unsynced = to;
  }
  if (out >= 0) {
    if (close(out) != 0 && rc == 0) rc = -errno;
    if (rc != 0) unlink(to.c_str());
  }
  close(in);
  return rc;
}

// Gives the file at `from` the second name `to`, where nothing is: a hard
// link, or where the file system has none, a copy flushed to stable
// storage. Returns 0 or -errno as copyFlushed does.
int secondName(const std::string& from, const std::string& to, std::string& unsynced) {
  if (link_utf(from.c_str(), to.c_str()) == 0) return 0;
  return copyFlushed(from, to, unsynced);
}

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
  m_previous.clear();
  // A kept list that a crash left behind is of no use to anyone.
  const std::string kept = keptName(m_target);
  unlink(kept.c_str());
  // Two lists (no folders) swap names, so the previous one can come back.
  // Where the file system cannot swap names, the previous list is first
  // kept under a second name, then the new one replaces it by a rename (as
  // it takes the target's name when there is no previous list). Both lists
  // stay as they were when this fails.
  bool swapped = false;
  int error = 0;
  if (isNoFolder(m_temporary.c_str()) && isNoFolder(target)) {
    swapped = exchange_utf(m_temporary.c_str(), target) == 0;
    if (!swapped) error = errno;
    if (!swapped && cannotSwap(error)) {
      QX_LOG(0, jobId, "%s and %s cannot swap names (errno %d): the previous list is kept under %s until the job's end",
             m_temporary.c_str(), target, error, kept.c_str());
      std::string unsyncedCopy;
      const int rc = secondName(m_target, kept, unsyncedCopy);
      if (!unsyncedCopy.empty()) {
        unsynced = unsyncedCopy;
        return rc;
      }
      if (rc != 0)
        QX_LOG(-1, jobId, "The directory-change list %s could not be kept under %s, errno %d", target, kept.c_str(),
               -rc);
      error = -rc;
      if (rc == 0) m_previous = kept;
    }
  }
  bool moved = swapped;
  if (!moved && error == 0) {
    moved = rename(m_temporary.c_str(), target) == 0;
    if (!moved) error = errno;
  }
  if (!moved) {
    if (!m_previous.empty()) unlink(m_previous.c_str());
    m_previous.clear();
    QX_LOG(-1, jobId,
           success ? "dirchange rename %s to %s failed, errno %d"
                   : "COMMIT backup dirchange rename %s to %s failed, errno %d",
           m_temporary.c_str(), target, error);
    return 0;
  }
  m_inPlace = true;
  if (swapped) m_previous = m_temporary;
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
  // under the temporary name is replaced by the next scan's, and one left
  // under the kept name by the next job's end.
  if (!m_previous.empty() && unlink(m_previous.c_str()) != 0)
    QX_LOG(1, job.bkArgs.jobId, "The previous directory-change list under %s could not be removed, errno %d",
           m_previous.c_str(), errno);
  m_inPlace = false;
  m_previous.clear();
}

void DirChangePromotion::putBack(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  m_inPlace = false;
  const std::string previous = m_previous;
  m_previous.clear();
  int error = 0;  // why the new list did not get its temporary name back
  if (previous == m_temporary) {
    if (exchange_utf(m_temporary.c_str(), m_target.c_str()) != 0) error = errno;
  } else if (previous.empty()) {
    if (rename(m_target.c_str(), m_temporary.c_str()) != 0) error = errno;
  } else {
    // The new list gets its temporary name as a second name first, so the
    // target names a whole list throughout; the previous list comes back
    // whether or not the new one could keep a name.
    std::string unsyncedCopy;
    error = -secondName(m_target, m_temporary, unsyncedCopy);
    if (rename(previous.c_str(), m_target.c_str()) != 0) {
      QX_LOG(-1, jobId, "The previous directory-change list under %s could not be put back to %s, errno %d",
             previous.c_str(), m_target.c_str(), errno);
      return;
    }
  }
  if (error != 0) {
    QX_LOG(-1, jobId, "The directory-change list %s of a failed end could not be taken back to %s, errno %d",
           m_target.c_str(), m_temporary.c_str(), error);
    // Only the previous list coming back from its kept name changed a name.
    if (previous.empty() || previous == m_temporary) return;
  } else {
    QX_LOG(0, jobId, "The directory-change list %s is taken back to %s: the job's end is a failure",
           m_target.c_str(), m_temporary.c_str());
  }
  const std::string folder = CWuPath::GetHoldingFolder(m_target);
  const int rc = qx::syncPath(folder);
  if (rc != 0) QX_LOG(-1, jobId, "%s could not be flushed to stable storage: %s", folder.c_str(), strerror(-rc));
}

}  // namespace workers
