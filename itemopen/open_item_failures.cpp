// Items the stream opener cannot open: what it checks and logs before it
// records them through the steps it shares with the reader-mode opener.

#include <cerrno>
#include <cstring>
#include <string>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "item_opener.h"
#include "qx/log.h"

ItemOpener::Step ItemOpener::lstatFailure(int error) {
  const int64_t jobId = m_file.mJobId;
  if (error == ENOENT && m_private.IsHKDRBackupJob() && isvorlanLogFile(m_file.fileHeader.h_filename)) return kNextLine;
  if (missingIgnored(error, m_file._print_name)) return kNextLine;
  QX_LOG(-1, jobId, "failed to stat path '%s', errno=%d, error=%s", m_file._mapped_name.c_str(), error,
         strerror(error));
  if (m_file.mSiloJob || !m_file.mToCollect) return kNextLine;
  if (!recorded()) return kNextLine;

  // An entry written with a trailing '/' named a directory: its record
  // says so.
  const bool pathFilter = recordStatFailure(error, m_trailingSlash);
  m_trailingSlash = false;
  return statFailed(error, pathFilter);
}

ItemOpener::Step ItemOpener::directoryFailure(int error) {
  if (!recorded()) {
    // The directory itself is still described by its header.
    m_result = 0;
    return kEnd;
  }
  const bool pathFilter = recordFailure(error, kFailedDirectories);
  QX_LOG(-1, m_file.mJobId, "opendir(%s) failed error=[%d]", m_file._mapped_name.c_str(), error);
  return directoryFailed(error, pathFilter);
}

ItemOpener::Step ItemOpener::openFailure(int error) {
  if (missingIgnored(error, m_file._print_name)) return kNextLine;
  if (!recorded()) return kNextLine;
  tracePoint(m_file, 8, "OpenFailure");
  QX_LOG(0, m_file.mJobId, "open(%s) failed, Error [%d]", m_file._mapped_name.c_str(), error);
  return openFailed(error);
}

ItemOpener::Step ItemOpener::nameTooLong(const std::string& name) {
  QX_LOG(-1, m_file.mJobId, "The name of item [%.64s...] is too long for its header (%zu bytes)", name.c_str(),
         name.size());
  m_file._print_name = name;
  return badEntry(ENAMETOOLONG, "Name too long for the file header");
}
