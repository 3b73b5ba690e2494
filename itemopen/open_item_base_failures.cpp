// Items the openers cannot open: the steps both modes take to record them
// (failures file, results file, failed-item record, counts) and to decide
// whether the phase goes on.
//
// A failure is recorded unless the job tolerates errors and the item is one
// of the job's own result files or of the product's own files. A job that
// does not tolerate errors fails the phase on the first recorded failure,
// with the failure reason and the job's pending cause.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ErrorController.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "ResultLists.h"
#include "item_opener_base.h"
#include "open_failure_records.h"
#include "qx/log.h"
#include "qx/registry.h"

using namespace openfailure;

namespace {

// The reason of an item whose path leads through a link the reader does not
// follow, with whom it was refused for ("user N", "group N", "any user").
const char kReasonFolderLink[] = "a folder on its path is a link of %s";

}  // namespace

std::string ItemOpenerBase::failureText(int error) const {
  if (!m_changedAtOpen.empty()) return m_changedAtOpen;
  if (m_refusedLink.none()) return myStrError(error);
  char text[sizeof(kReasonFolderLink) + 24];
  snprintf(text, sizeof(text), kReasonFolderLink, useraccess::describe(m_refusedLink).c_str());
  return text;
}

void ItemOpenerBase::setItemFailureReason(int error, const char* call) {
  if (!m_refusedLink.none() || !m_changedAtOpen.empty())
    m_file.setFailureReason(error, "%s", failureText(error).c_str());
  else
    m_file.setFailureReason(error, "error %d during %s: %s", error, call, strerror(error));
}

bool ItemOpenerBase::recorded() const { return openfailure::recorded(m_file); }

void ItemOpenerBase::failuresFileLine(const std::string& path, int error) {
  openfailure::failuresFileLine(m_file, m_failures, path, error);
}

void ItemOpenerBase::resultsLine(const std::string& reason, int error, bool pathFilter) {
  openfailure::resultsLine(m_file, reason, error, pathFilter);
}

bool ItemOpenerBase::missingIgnored(int error, const std::string& name) {
  if (error != ENOENT || ErrorController::shouldReportError(ENOENT)) return false;
  QX_LOG(7, m_file.mJobId, "Ignoring ENOENT for [%s]", name.c_str());
  return true;
}

bool ItemOpenerBase::recordFailure(int error, int counter) {
  const bool pathFilter = ErrorController::shouldReportError(headerName(m_file), error);
  if (reported(error, pathFilter)) ++m_file.mItemCounters[counter];
  failuresFileLine(m_file.GetActualPath(), error);
  return pathFilter;
}

bool ItemOpenerBase::recordStatFailure(int error, bool directory) {
  tracePoint(m_file, 5, "LStatFailure");
  const bool pathFilter = ErrorController::shouldReportError(headerName(m_file), error);
  if (!directory && reported(error, pathFilter)) ++m_file.mItemCounters[kFailedFiles];
  failuresFileLine(m_file.GetActualPath(), error);
  setItemFailureReason(error, "lstat");
  // An entry that names a directory is recorded as one.
  const mode_t savedMode = m_file._statResults.st_mode;
  if (directory) {
    m_file._statResults.st_mode |= S_IFDIR;
    if (reported(error, pathFilter)) ++m_file.mItemCounters[kFailedDirectories];
  }
  CWuError sent = m_file.sendFailedFileInfo(pathFilter, m_index);
  m_file._statResults.st_mode = savedMode;
  if (sent.IsError())
    QX_LOG(0, m_file.mJobId, "sendFailedFileInfo:%s:%s", m_file._print_name.c_str(), sent.AsString().c_str());
  return pathFilter;
}

ItemOpenerBase::Step ItemOpenerBase::statFailed(int error, bool pathFilter) {
  if (!m_file.errorsTolerated()) {
    QX_LOG(-1, m_file.mJobId,
           "CRITICAL ERROR:FAILING JOB:errors are not tolerated, phase fails due to file '%s' error code %d",
           m_file._print_name.c_str(), error);
    return failPhase(kReasonStat, kCauseItemUnreadable);
  }
  resultsLine(failureText(error), error, pathFilter);
  ++m_consecutiveFailures;
  return kNextLine;
}

ItemOpenerBase::Step ItemOpenerBase::failedItem(int error, bool pathFilter, const char* reason,
                                                uint32_t pendingCause) {
  if (!m_file.errorsTolerated()) {
    QX_LOG(-1, m_file.mJobId, "errors are not tolerated, phase fails");
    return failPhase(reason, pendingCause);
  }
  resultsLine(failureText(error), error, pathFilter);
  ++m_consecutiveFailures;
  return kNextLine;
}

void ItemOpenerBase::sendFailedItem(bool pathFilter) {
  CWuError sent = m_file.sendFailedFileInfo(pathFilter, m_index);
  if (sent.IsError())
    QX_LOG(-1, m_file.mJobId, "sendFailedFileInfo:%s:%s", m_file._print_name.c_str(), sent.AsString().c_str());
}

ItemOpenerBase::Step ItemOpenerBase::directoryFailed(int error, bool pathFilter) {
  const Step step = failedItem(error, pathFilter, kReasonDirectory, kCauseDirectoryUnreadable);
  if (step == kLeave) return step;
  // The failed-item record goes ahead of the directory's own item, which
  // then goes out with the header it had.
  const KXFileHeader header = m_file.fileHeader;
  setItemFailureReason(error, "opendir");
  sendFailedItem(pathFilter);
  m_file.fileHeader = header;
  m_file.m_headerSent = false;
  // The directory itself is still described by its header.
  m_result = 0;
  return kEnd;
}

ItemOpenerBase::Step ItemOpenerBase::openFailed(int error) {
  if (!m_file.errorsTolerated()) {
    QX_LOG(-1, m_file.mJobId, "errors are not tolerated, phase fails");
    return failPhase(kReasonOpen, kCauseItemUnreadable);
  }
  const bool pathFilter = recordFailure(error, kFailedFiles);
  resultsLine(failureText(error), error, pathFilter);
  setItemFailureReason(error, "open");
  sendFailedItem(pathFilter);
  ++m_consecutiveFailures;
  return kNextLine;
}

ItemOpenerBase::Step ItemOpenerBase::lockFailure(int lock, int error) {
  const int64_t jobId = m_file.mJobId;
  const char* name = m_file._print_name.c_str();
  if (!m_file.errorsTolerated()) {
    if (!m_decisions.registryChecked) {
      m_decisions.registryChecked = true;
      QXPlatformInfo registry;
      unsigned long value = 0;
      if (registry.getNumber("FileSystemAgent", "dLOCKFIX", &value)) {
        QX_LOG(m_lockLogLevel, jobId, "dLOCKFIX value is %lu", value);
        m_decisions.lockFix = value != 0;
      }
    }
    if (lock == -2 && m_decisions.lockFix) {
      QX_LOG(m_lockLogLevel, jobId, "Lock fix - ignoring lock test failure for [%s]", name);
      stopCounter(m_file, MerrowFile::PC_LOCK_TEST);
      return kGoOn;
    }
    cancelCounter(m_file, MerrowFile::PC_LOCK_TEST);
    if (lock < 0) {
      QX_LOG(m_lockLogLevel, jobId, "Lock test failed on file [%s], phase fails", name);
      return failPhase(kReasonLockTest, kCauseItemUnreadable);
    }
    QX_LOG(m_lockLogLevel, jobId, "Mandatory lock exists on file [%s], phase fails", name);
    return failPhase(kReasonLocked, kCauseItemUnreadable);
  }

  if (lock > 0) QX_LOG(m_lockLogLevel, jobId, "Mandatory lock exists on file [%s]", name);
  if (failsAtFirstItem()) return failAtItem();
  const bool ownFile = m_file.mBackupSCFiles || isvorlanFile(m_file.fileHeader.h_filename) != 0;
  // The error filters are asked with the lock test's own error, also when
  // the test failed: asked with ENOENT, which they pass over by default, a
  // job whose items all failed their lock test would name them in its
  // failures file and report none of them failed. (A test that failed
  // because the item is gone carries ENOENT itself.)
  const int filterError = error;
  const bool pathFilter = ErrorController::shouldReportError(headerName(m_file), filterError);
  if (!ownFile) {
    if (reported(filterError, pathFilter)) ++m_file.mItemCounters[kFailedFiles];
    failuresFileLine(m_file.GetActualPath(), error);
  }
  resultsLine(lock < 0 ? "Lock test failed" : "Mandatory lock exists", filterError, pathFilter);
  cancelCounter(m_file, MerrowFile::PC_LOCK_TEST);
  if (lock < 0)
    m_file.setFailureReason(error, "error %d during lock test: %s", error, strerror(error));
  else
    m_file.setFailureReason(error, "Mandatory lock exists on file %s", name);
  sendFailedItem(pathFilter);
  return kNextLine;
}

ItemOpenerBase::Step ItemOpenerBase::badEntry(int error, const char* what) {
  if (!recorded()) return kNextLine;
  const bool pathFilter = ErrorController::shouldReportError(m_file._print_name, error);
  if (reported(error, pathFilter)) ++m_file.mItemCounters[kFailedFiles];
  failuresFileLine(m_file._print_name, error);
  m_file.setFailureReason(error, "%s: %s", what, strerror(error));
  return failedItem(error, pathFilter, kReasonStat, kCauseItemUnreadable);
}

ItemOpenerBase::Step ItemOpenerBase::failAtItem() {
  m_result = 2;
  return kLeave;
}
