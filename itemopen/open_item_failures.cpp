// Items that cannot be opened: what is recorded for them (failures file,
// results file, failed-item record, counts) and whether the phase goes on.
//
// A failure is recorded unless the job tolerates errors and the item is one
// of the job's own result files or of the product's own files. A job that
// does not tolerate errors fails the phase on the first recorded failure,
// with the failure reason and the job's pending cause.

#include <cerrno>
#include <cstring>
#include <string>

#include "ErrorController.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "item_opener.h"
#include "item_reader.h"
#include "open_failure_records.h"
#include "qx/log.h"
#include "qx/registry.h"

using namespace openfailure;

bool ItemOpener::recorded() const { return openfailure::recorded(m_file); }

void ItemOpener::failuresFileLine(const std::string& path, int error) {
  openfailure::failuresFileLine(m_file, m_failures, path, error);
}

void ItemOpener::resultsLine(const std::string& reason, int error, bool pathFilter) {
  openfailure::resultsLine(m_file, reason, error, pathFilter);
}

ItemOpener::Step ItemOpener::lstatFailure(int error) {
  const int64_t jobId = m_file.mJobId;
  const std::string name = headerName(m_file);
  if (error == ENOENT && m_private.IsHKDRBackupJob() && isvorlanLogFile(name.c_str())) return kNextLine;
  if (error == ENOENT && !ErrorController::shouldReportError(ENOENT)) {
    QX_LOG(7, jobId, "Ignoring ENOENT for [%s]", m_file._print_name.c_str());
    return kNextLine;
  }
  QX_LOG(-1, jobId, "failed to stat path '%s', errno=%d, error=%s", m_file._mapped_name.c_str(), error,
         strerror(error));
  if (m_file.mSiloJob || !m_file.mToCollect) return kNextLine;
  if (!recorded()) return kNextLine;

  tracePoint(m_file, 5, "LStatFailure");
  const bool pathFilter = ErrorController::shouldReportError(name, error);
  if (!m_trailingSlash && reported(error, pathFilter)) ++m_file.mItemCounters[0];
  failuresFileLine(m_file.GetActualPath(), error);
  m_file.setFailureReason(error, "error %d during lstat: %s", error, strerror(error));
  // An entry written with a trailing '/' named a directory: its record
  // says so.
  const mode_t savedMode = m_file._statResults.st_mode;
  if (m_trailingSlash) {
    m_file._statResults.st_mode |= S_IFDIR;
    if (reported(error, pathFilter)) ++m_file.mItemCounters[1];
  }
  CWuError sent = m_file.sendFailedFileInfo(pathFilter, m_index);
  if (sent.IsError())
    QX_LOG(0, jobId, "sendFailedFileInfo:%s:%s", m_file._print_name.c_str(), sent.AsString().c_str());
  m_file._statResults.st_mode = savedMode;
  m_trailingSlash = false;

  if (!m_file.errorsTolerated()) {
    QX_LOG(-1, jobId, "CRITICAL ERROR:FAILING JOB:errors are not tolerated, phase fails due to file '%s' error code %d",
           m_file._print_name.c_str(), error);
    return failPhase(kReasonStat, kCauseItemUnreadable);
  }
  resultsLine(myStrError(error), error, pathFilter);
  ++m_consecutiveFailures;
  return kNextLine;
}

ItemOpener::Step ItemOpener::directoryFailure(int error) {
  if (recorded()) {
    const bool pathFilter = ErrorController::shouldReportError(headerName(m_file), error);
    if (reported(error, pathFilter)) ++m_file.mItemCounters[1];
    failuresFileLine(m_file.GetActualPath(), error);
    QX_LOG(-1, m_file.mJobId, "opendir(%s) failed error=[%d]", m_file._mapped_name.c_str(), error);
    if (!m_file.errorsTolerated()) {
      QX_LOG(-1, m_file.mJobId, "errors are not tolerated, phase fails");
      return failPhase(kReasonDirectory, kCauseDirectoryUnreadable);
    }
    resultsLine(myStrError(error), error, pathFilter);
    ++m_consecutiveFailures;
  }
  // The directory itself is still described by its header.
  m_result = 0;
  return kEnd;
}

ItemOpener::Step ItemOpener::openFailure(int error) {
  const int64_t jobId = m_file.mJobId;
  if (error == ENOENT && !ErrorController::shouldReportError(ENOENT)) {
    QX_LOG(7, jobId, "Ignoring ENOENT for [%s]", m_file._print_name.c_str());
    return kNextLine;
  }
  if (!recorded()) return kNextLine;
  tracePoint(m_file, 8, "OpenFailure");
  QX_LOG(0, jobId, "open(%s) failed, Error [%d]", m_file._mapped_name.c_str(), error);
  if (!m_file.errorsTolerated()) {
    QX_LOG(-1, jobId, "errors are not tolerated, phase fails");
    return failPhase(kReasonOpen, kCauseItemUnreadable);
  }
  const bool pathFilter = ErrorController::shouldReportError(headerName(m_file), error);
  if (reported(error, pathFilter)) ++m_file.mItemCounters[0];
  failuresFileLine(m_file.GetActualPath(), error);
  resultsLine(myStrError(error), error, pathFilter);
  ++m_consecutiveFailures;
  return kNextLine;
}

ItemOpener::Step ItemOpener::lockFailure(int lock, int error) {
  const int64_t jobId = m_file.mJobId;
  const char* name = m_file._print_name.c_str();
  if (!m_file.errorsTolerated()) {
    ItemOpeningState& state = itemOpeningState();
    if (!state.registryChecked) {
      state.registryChecked = true;
      QXPlatformInfo registry;
      unsigned long value = 0;
      if (registry.getNumber("FileSystemAgent", "dLOCKFIX", &value)) {
        QX_LOG(0, jobId, "dLOCKFIX value is %lu", value);
        state.lockFix = value != 0;
      }
    }
    if (lock == -2 && state.lockFix) {
      QX_LOG(0, jobId, "Lock fix - ignoring lock test failure for [%s]", name);
      stopCounter(m_file, MerrowFile::PC_LOCK_TEST);
      return kGoOn;
    }
    cancelCounter(m_file, MerrowFile::PC_LOCK_TEST);
    if (lock < 0) {
      QX_LOG(0, jobId, "Lock test failed on file [%s], phase fails", name);
      return failPhase(kReasonLockTest, kCauseItemUnreadable);
    }
    QX_LOG(0, jobId, "Mandatory lock exists on file [%s], phase fails", name);
    return failPhase(kReasonLocked, kCauseItemUnreadable);
  }

  const bool ownFile = m_file.mBackupSCFiles || isvorlanFile(m_file.fileHeader.h_filename) != 0;
  const int filterError = lock < 0 ? ENOENT : error;
  if (lock > 0) QX_LOG(0, jobId, "Mandatory lock exists on file [%s]", name);
  const bool pathFilter = ErrorController::shouldReportError(headerName(m_file), filterError);
  if (!ownFile) {
    if (reported(filterError, pathFilter)) ++m_file.mItemCounters[0];
    failuresFileLine(m_file.GetActualPath(), error);
  }
  resultsLine(lock < 0 ? "Lock test failed" : "Mandatory lock exists", filterError, pathFilter);
  cancelCounter(m_file, MerrowFile::PC_LOCK_TEST);
  if (lock < 0)
    m_file.setFailureReason(error, "error %d during lock test: %s", error, strerror(error));
  else
    m_file.setFailureReason(error, "Mandatory lock exists on file %s", name);
  CWuError sent = m_file.sendFailedFileInfo(pathFilter, m_index);
  if (sent.IsError()) QX_LOG(-1, jobId, "sendFailedFileInfo:%s:%s", name, sent.AsString().c_str());
  return kNextLine;
}

ItemOpener::Step ItemOpener::badEntry(int error, const char* what) {
  if (!recorded()) return kNextLine;
  const bool pathFilter = ErrorController::shouldReportError(m_file._print_name, error);
  if (reported(error, pathFilter)) ++m_file.mItemCounters[0];
  failuresFileLine(m_file._print_name, error);
  m_file.setFailureReason(error, "%s: %s", what, strerror(error));
  if (!m_file.errorsTolerated()) {
    QX_LOG(-1, m_file.mJobId, "errors are not tolerated, phase fails");
    return failPhase(kReasonStat, kCauseItemUnreadable);
  }
  resultsLine(myStrError(error), error, pathFilter);
  ++m_consecutiveFailures;
  return kNextLine;
}

ItemOpener::Step ItemOpener::nameTooLong(const std::string& name) {
  QX_LOG(-1, m_file.mJobId, "The name of item [%.64s...] is too long for its header (%zu bytes)", name.c_str(),
         name.size());
  m_file._print_name = name;
  return badEntry(ENAMETOOLONG, "Name too long for the file header");
}
