// Items the reader-mode opener cannot open: what is recorded for them and
// whether the phase goes on. The policy is the stream opener's (a failure
// is recorded unless errors are tolerated and the item is one of the job's
// own files; a job that does not tolerate errors fails the phase), except
// that an object-store migration job fails the phase at once.

#include <sys/stat.h>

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
#include "reader_item_opener.h"

using namespace openfailure;

bool ReaderItemOpener::recorded() const { return openfailure::recorded(m_file); }

void ReaderItemOpener::failuresFileLine(const std::string& path, int error) {
  openfailure::failuresFileLine(m_file, m_failures, path, error);
}

void ReaderItemOpener::resultsLine(const std::string& reason, int error, bool pathFilter) {
  openfailure::resultsLine(m_file, reason, error, pathFilter);
}

ReaderItemOpener::Step ReaderItemOpener::lstatFailure(int error) {
  const int64_t jobId = m_file.mJobId;
  if (error == ENOENT && !ErrorController::shouldReportError(ENOENT)) {
    QX_LOG(7, jobId, "Ignoring ENOENT for [%s]", m_file._mapped_name.c_str());
    return kNextLine;
  }
  QX_LOG(-1, jobId, "stat(%s) failed, error=%d", m_file._mapped_name.c_str(), error);
  if (migration()) return failMigration();
  QX_LOG(-1, jobId, "failed to stat path '%s' %d", m_file._mapped_name.c_str(), error);
  if (m_file.mSiloJob || !recorded()) return kNextLine;

  tracePoint(m_file, 5, "LStatFailure");
  const bool pathFilter = ErrorController::shouldReportError(headerName(m_file), error);
  if (!m_directory && reported(error, pathFilter)) ++m_file.mItemCounters[0];
  failuresFileLine(m_file.GetActualPath(), error);
  m_file.setFailureReason(error, "error %d during lstat: %s", error, strerror(error));
  // An entry the reader marked a directory is recorded as one.
  const mode_t savedMode = m_file._statResults.st_mode;
  if (m_directory) {
    m_file._statResults.st_mode |= S_IFDIR;
    if (reported(error, pathFilter)) ++m_file.mItemCounters[1];
  }
  CWuError sent = m_file.sendFailedFileInfo(pathFilter, nullptr);
  m_file._statResults.st_mode = savedMode;
  m_directory = false;
  if (sent.IsError())
    QX_LOG(0, jobId, "sendFailedFileInfo:%s:%s", m_file._print_name.c_str(), sent.AsString().c_str());
  QX_LOG(-1, jobId, "[%s] Error [%d] during lstat", m_file._print_name.c_str(), error);

  if (!m_file.errorsTolerated()) {
    QX_LOG(-1, jobId, "CRITICAL ERROR:FAILING JOB:errors are not tolerated, phase fails due to file '%s' error code %d",
           m_file._print_name.c_str(), error);
    return failPhase(kReasonStat, kCauseItemUnreadable);
  }
  resultsLine(myStrError(error), error, pathFilter);
  ++m_consecutiveFailures;
  return kNextLine;
}

ReaderItemOpener::Step ReaderItemOpener::directoryFailure(int error) {
  const int64_t jobId = m_file.mJobId;
  QX_LOG(-1, jobId, "opendir(%s) failed, error=%d", m_file._mapped_name.c_str(), error);
  if (migration()) {
    ++m_consecutiveFailures;
    return failMigration();
  }
  if (!recorded()) return otherItem();
  const bool pathFilter = ErrorController::shouldReportError(headerName(m_file), error);
  if (reported(error, pathFilter)) ++m_file.mItemCounters[1];
  failuresFileLine(m_file.GetActualPath(), error);
  QX_LOG(-1, jobId, "[%s] Error [%d] during directory open", m_file._print_name.c_str(), error);
  if (!m_file.errorsTolerated()) {
    QX_LOG(-1, jobId, "errors are not tolerated, phase fails");
    return failPhase(kReasonDirectory, kCauseDirectoryUnreadable);
  }
  resultsLine(myStrError(error), error, pathFilter);
  ++m_consecutiveFailures;
  // The directory itself is still described by its header.
  m_result = 0;
  return kEnd;
}

ReaderItemOpener::Step ReaderItemOpener::openFailure(int error) {
  const int64_t jobId = m_file.mJobId;
  if (error == ENOENT && !ErrorController::shouldReportError(ENOENT)) {
    QX_LOG(7, jobId, "Ignoring ENOENT for [%s]", m_file._mapped_name.c_str());
    return kNextLine;
  }
  QX_LOG(-1, jobId, "open(%s) failed, error=%d", m_file._mapped_name.c_str(), error);
  if (migration()) {
    ++m_consecutiveFailures;
    return failMigration();
  }
  if (!recorded()) return kNextLine;
  tracePoint(m_file, 8, "OpenFailure");
  QX_LOG(0, jobId, "[%s] Error [%d] during open", m_file._print_name.c_str(), error);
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

ReaderItemOpener::Step ReaderItemOpener::lockFailure(int lock, int error) {
  const int64_t jobId = m_file.mJobId;
  const char* name = m_file._print_name.c_str();
  if (!m_file.errorsTolerated()) {
    ReaderOpeningState& state = readerOpeningState();
    if (!state.registryChecked) {
      state.registryChecked = true;
      QXPlatformInfo registry;
      unsigned long value = 0;
      if (registry.getNumber("FileSystemAgent", "dLOCKFIX", &value)) {
        QX_LOG(-1, jobId, "dLOCKFIX value is %lu", value);
        state.lockFix = value != 0;
      }
    }
    if (lock == -2 && state.lockFix) {
      QX_LOG(-1, jobId, "Lock fix - ignoring lock test failure for [%s]", name);
      stopCounter(m_file, MerrowFile::PC_LOCK_TEST);
      return ready();
    }
    cancelCounter(m_file, MerrowFile::PC_LOCK_TEST);
    if (lock < 0) {
      QX_LOG(-1, jobId, "Lock test failed on file [%s], phase fails", name);
      return failPhase(kReasonLockTest, kCauseItemUnreadable);
    }
    QX_LOG(-1, jobId, "Mandatory lock exists on file [%s], phase fails", name);
    return failPhase(kReasonLocked, kCauseItemUnreadable);
  }

  if (lock > 0) QX_LOG(-1, jobId, "Mandatory lock exists on file [%s]", name);
  if (migration()) return failMigration();
  const bool ownFile = m_file.mBackupSCFiles || isvorlanFile(m_file.fileHeader.h_filename) != 0;
  const int filterError = lock < 0 ? ENOENT : error;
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
  CWuError sent = m_file.sendFailedFileInfo(pathFilter, nullptr);
  if (sent.IsError()) QX_LOG(-1, jobId, "sendFailedFileInfo:%s:%s", name, sent.AsString().c_str());
  return kNextLine;
}

ReaderItemOpener::Step ReaderItemOpener::badEntry(const std::string& entry, int error, const char* what) {
  const int64_t jobId = m_file.mJobId;
  QX_LOG(-1, jobId, "%s [%.1024s]: %s", what, entry.c_str(), strerror(error));
  // Never resolved against the working directory nor cut short: an entry
  // that names no item is a failed item.
  m_file._print_name = entry;
  m_file.mActualPath = entry;
  if (migration()) return failMigration();
  if (!recorded()) return kNextLine;
  const bool pathFilter = ErrorController::shouldReportError(entry, error);
  if (reported(error, pathFilter)) ++m_file.mItemCounters[0];
  failuresFileLine(entry, error);
  m_file.setFailureReason(error, "%s: %s", what, strerror(error));
  if (!m_file.errorsTolerated()) {
    QX_LOG(-1, jobId, "errors are not tolerated, phase fails");
    return failPhase(kReasonStat, kCauseItemUnreadable);
  }
  resultsLine(myStrError(error), error, pathFilter);
  ++m_consecutiveFailures;
  return kNextLine;
}
