// Items the reader-mode opener cannot open: what it checks and logs before
// it records them through the steps it shares with the stream opener. An
// object-store migration job fails the phase at once instead of passing
// over the item, and records nothing of it.

#include <cerrno>
#include <cstring>
#include <string>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "open_failure_records.h"
#include "qx/log.h"
#include "reader_item_opener.h"

using namespace openfailure;

ReaderItemOpener::Step ReaderItemOpener::lstatFailure(int error) {
  const int64_t jobId = m_file.mJobId;
  if (missingIgnored(error, m_file._mapped_name)) return kNextLine;
  QX_LOG(-1, jobId, "stat(%s) failed, error=%d", m_file._mapped_name.c_str(), error);
  if (failsAtFirstItem()) return failAtItem();
  QX_LOG(-1, jobId, "failed to stat path '%s' %d", m_file._mapped_name.c_str(), error);
  if (m_file.mSiloJob || !recorded()) return kNextLine;

  // An entry the reader marked a directory is recorded as one.
  const bool pathFilter = recordStatFailure(error, m_directory);
  m_directory = false;
  QX_LOG(-1, jobId, "[%s] Error [%d] during lstat", m_file._print_name.c_str(), error);
  return statFailed(error, pathFilter);
}

ReaderItemOpener::Step ReaderItemOpener::directoryFailure(int error) {
  const int64_t jobId = m_file.mJobId;
  QX_LOG(-1, jobId, "opendir(%s) failed, error=%d", m_file._mapped_name.c_str(), error);
  if (failsAtFirstItem()) {
    ++m_consecutiveFailures;
    return failAtItem();
  }
  if (!recorded()) return otherItem();
  const bool pathFilter = recordFailure(error, kFailedDirectories);
  QX_LOG(-1, jobId, "[%s] Error [%d] during directory open", m_file._print_name.c_str(), error);
  return directoryFailed(error, pathFilter);
}

ReaderItemOpener::Step ReaderItemOpener::openFailure(int error) {
  const int64_t jobId = m_file.mJobId;
  if (missingIgnored(error, m_file._mapped_name)) return kNextLine;
  QX_LOG(-1, jobId, "open(%s) failed, error=%d", m_file._mapped_name.c_str(), error);
  if (failsAtFirstItem()) {
    ++m_consecutiveFailures;
    return failAtItem();
  }
  if (!recorded()) return kNextLine;
  tracePoint(m_file, 8, "OpenFailure");
  QX_LOG(0, jobId, "[%s] Error [%d] during open", m_file._print_name.c_str(), error);
  return openFailed(error);
}

ReaderItemOpener::Step ReaderItemOpener::unusableEntry(const std::string& entry, int error, const char* what) {
  QX_LOG(-1, m_file.mJobId, "%s [%.1024s]: %s", what, entry.c_str(), strerror(error));
  // Never resolved against the working directory nor cut short: an entry
  // that names no item is a failed item.
  m_file._print_name = entry;
  m_file.mActualPath = entry;
  if (failsAtFirstItem()) return failAtItem();
  return badEntry(error, what);
}
