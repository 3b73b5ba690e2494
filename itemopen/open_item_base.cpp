// The steps both item openers share: the call's frame, the start of every
// pass, and opening the item through the file reader.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "item_opener_base.h"
#include "item_reader.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/perf.h"
#include "qx/subclient.h"

// The index serves twice, as the counter's slot and as the position of its label in debug_strings,
// so it must be valid for that table.
void startCounter(MerrowFile& file, int index) {
  file.mCounters.StartPerfCounter(MerrowFile::debug_strings[index], index);
}

void stopCounter(MerrowFile& file, int index) {
  file.mCounters.StopPerfCounter(MerrowFile::debug_strings[index], index, 0);
}

// Failure paths call this in place of stopCounter, for instance failPhase for the counter that
// startCall began.
void cancelCounter(MerrowFile& file, int index) {
  file.mCounters.CancelPerfCounter(MerrowFile::debug_strings[index], index);
}

void tracePoint(MerrowFile& file, int point, const char* text) {
  if (file.mPerfEnabled && file.mPerf != nullptr) file.mPerf->enter(point, text);
}

// A name that does not fit is cut to leave room for the terminator: a 16-byte field would keep the
// first 15 bytes of a 20-byte name.
void setHeaderName(KXFileHeader& header, const std::string& name) {
  const size_t length = std::min(name.size(), sizeof(header.h_filename) - 1);
  std::memcpy(header.h_filename, name.data(), length);
  header.h_filename[length] = '\0';
}

// The file's mPrivate is dereferenced here, so it must be set beforehand. The decisions are held
// by reference and outlast this object, which lets one-time work be skipped by later openers given
// the same ones.
ItemOpenerBase::ItemOpenerBase(MerrowFile& file, subclientFiles* files, FILE* failures, IndexingConnection* index,
                               bool skipLockTest, OpeningDecisions& decisions, int lockLogLevel)
    : m_file(file),
      m_private(*file.mPrivate),
      m_files(files),
      m_failures(failures),
      m_index(index),
      m_skipLockTest(skipLockTest),
      m_decisions(decisions),
      m_lockLogLevel(lockLogLevel) {}

// Each pass handles one line. kGoOn and kNextLine both lead to another pass; kEnd goes through
// endCall, while kLeave returns m_result as it stands, because failPhase has already done its own
// cleanup.
int ItemOpenerBase::run() {
  startCall();
  for (;;) {
    beginPass();
    switch (pass()) {
      case kGoOn:
      case kNextLine:
        continue;
      case kEnd:
        return endCall();
      case kLeave:
        return m_result;
    }
  }
}

// ---- Call frame ----

void ItemOpenerBase::startCall() {
  m_consecutiveFailures = 0;
  m_private.mPseudoItemStat = false;
  m_private.mMountPointItem = false;
  // The flag lives in the shared decisions, so the file sets are loaded once for them and not on
  // every call.
  if (m_private.mDistributedGPFS && !m_decisions.gpfsFileSetsLoaded) {
    m_private.LoadGpfsFileSetInfo(m_files != nullptr ? m_files->subclientDir : "");
    m_decisions.gpfsFileSetsLoaded = true;
  }
  startCounter(m_file, MerrowFile::PC_OPEN_FILE);
}

int ItemOpenerBase::endCall() {
  // The count spans the passes of one call: if two items fail lstat and the third opens, it goes
  // 0, 1, 2 and a single line reports 2.
  if (m_consecutiveFailures > 0) {
    QX_LOG(0, m_file.mJobId, "%d files in a row failed to be backed up.", m_consecutiveFailures);
    m_consecutiveFailures = 0;
  }
  // With result 0 the reader stays open, since the item has yet to be sent; the next beginPass
  // closes it.
  if (m_result != 0) {
    itemreader::close(m_file);
    // No item follows for now: the folders kept open for the next one go.
    itemreader::releaseFolders(m_file);
  }
  stopCounter(m_file, MerrowFile::PC_OPEN_FILE);
  return m_result;
}

void ItemOpenerBase::beginPass() {
  tracePoint(m_file, 1, "Ftell");
  // The senders are done with the previous item: its reader is closed, so
  // an item that opens nothing never carries the one before it.
  itemreader::close(m_file);
  m_result = 0;
  // failureText prefers a refused link or a change at open over the plain error text, so a
  // leftover from the previous item would give this one a wrong reason.
  m_refusedLink = useraccess::Principal();
  m_changedAtOpen.clear();
  m_file.m_headerSent = false;
  m_file.mFailureText.clear();
  m_file.mFailureCode = 0;
  m_private.mResendFailedInfo = false;
  m_private.SetDefaultReaderType();

  itemreader::setTurboMode(m_file, m_file.mTurboMode);
  itemreader::setArchiveAndDelete(m_file, m_file.mDoNotCreateStub);
  if (m_file.mFLRHostEnabled || m_file.mMove2TapeBackup || m_file.mCatalogBackup) itemreader::setSnapMode(m_file, true);
  if (m_file.mCatalogBackup) itemreader::setSnapCatalogMode(m_file, true);

  m_file.fileHeader = KXFileHeader();
  tracePoint(m_file, 2, "GetLine");
  clearEntry();
}

// A read of 0 is the end of the collect file and yields result 1, a negative one fails the phase
// with result 2, and a positive one lets the pass continue.
ItemOpenerBase::Step ItemOpenerBase::lineRead(int read, bool resetComponentGUID) {
  if (read == 0) {
    m_result = 1;
    if (resetComponentGUID) m_private.ResetComponentGUID();
    return kEnd;
  }
  if (read < 0) {
    QX_LOG(-1, m_file.mJobId, "Failed to read the collect file, error=%d", read);
    return failPhase("Failed to read the collect file", 0);
  }
  return kGoOn;
}

// Since kLeave bypasses endCall, the counter, the reader and the kept folders are dealt with here.
// A pendingCause of 0 leaves the job's pending cause untouched.
ItemOpenerBase::Step ItemOpenerBase::failPhase(const char* reason, uint32_t pendingCause) {
  cancelCounter(m_file, MerrowFile::PC_OPEN_FILE);
  snprintf(m_file.mFailureReason, sizeof(m_file.mFailureReason), "%s", reason);
  if (pendingCause != 0 && m_file.mJobObject != nullptr)
    m_file.mJobObject->setPendingCause(pendingCause, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
  itemreader::close(m_file);
  itemreader::releaseFolders(m_file);
  m_result = 2;
  return kLeave;
}

// A return of 1 must not reach m_result, where lineRead uses 1 for the end of the collect file:
// the caller would take the list as finished. Other nonzero values, such as 2, end the call and
// are passed on.
ItemOpenerBase::Step ItemOpenerBase::sendDeletedEntry(const std::string& entry, int kind) {
  const int sent = m_file.SendDeletedItemHeader(entry, kind, m_index);
  if (sent == 0) return kNextLine;
  if (sent == 1) {
    // The root itself is never recorded as deleted; the lines after it
    // still name items of this collect file.
    QX_LOG(1, m_file.mJobId, "Deleted entry [%s] is not recorded, going on with the next line", entry.c_str());
    return kNextLine;
  }
  m_result = sent;
  return kEnd;
}

// ---- Opening the item ----

ItemOpenerBase::Step ItemOpenerBase::startOpening() {
  tracePoint(m_file, 3, "DontBackupCheck");
  // An excluded item is passed over without being counted or recorded as a failure.
  if (m_file.DontBackup() != 0) return kNextLine;
  tracePoint(m_file, 4, "LStat");
  return kGoOn;
}

void ItemOpenerBase::prepareStat() {
  // recordStatFailure ORs the directory bit into st_mode after a failed lstat, so bits left from
  // the previous item would corrupt the recorded type.
  std::memset(&m_file._statResults, 0, sizeof(m_file._statResults));
  if (m_file.mSupportLongPath) itemreader::setLongPathBackup(m_file, m_file.IsLongPath());
}

int ItemOpenerBase::lstatItem(int& error) {
  startCounter(m_file, MerrowFile::PC_STAT_FILE);
  errno = 0;
  const int result = itemreader::lstat(m_file, m_file._mapped_name.c_str(), &m_file._statResults);
  // errno is saved at once, before the calls below can overwrite it. It is meaningful only when
  // the result is negative.
  error = errno;
  m_refusedLink = result < 0 ? itemreader::refusedLink(m_file) : useraccess::Principal();
  stopCounter(m_file, MerrowFile::PC_STAT_FILE);
  return result;
}

bool ItemOpenerBase::rawDevice(mode_t mode) {
  if (!((S_ISBLK(mode) || S_ISCHR(mode)) && m_file.mRawDevice == 1)) return false;
  QX_LOG(0, m_file.mJobId, "[%s] Raw device Backup Requested", m_file._print_name.c_str());
  return true;
}

// The directory is opened only to prove that it can be read, and closed again straight away.
// Success ends the call with result 0 and no file reader opened.
ItemOpenerBase::Step ItemOpenerBase::openDirectory() {
  errno = 0;
  DIR* dir = itemreader::opendir(m_file, m_file._mapped_name.c_str());
  if (dir == nullptr) {
    const int error = errno;
    m_refusedLink = itemreader::refusedLink(m_file);
    return directoryFailure(error);
  }
  closedir_utf(dir);
  QX_LOG(3, m_file.mJobId, "done for directory '%s'", m_file._print_name.c_str());
  m_result = 0;
  return kEnd;
}

ItemOpenerBase::Step ItemOpenerBase::openReader() {
  QX_LOG(3, m_file.mJobId, "initializing file reader for '%s' (local:%s)", m_file._print_name.c_str(),
         m_file._mapped_name.c_str());
  beforeOpen();
  tracePoint(m_file, 7, "FileOpen");
  errno = 0;
  if (itemreader::open(m_file, m_file._mapped_name.c_str(), &m_file._statResults, m_file.mDashLine,
                       m_file.mResetATime) < 0) {
    // The error is copied before the reader is asked for its more specific reasons, which
    // failureText later puts ahead of it.
    const int error = errno;
    m_refusedLink = itemreader::refusedLink(m_file);
    m_changedAtOpen = itemreader::changedAtOpen(m_file);
    return openFailure(error);
  }
  return kGoOn;
}

// isLocked gives 0 for no lock, a positive value for a mandatory lock and a negative one for a
// failed test. The counter is still running when lockFailure takes over, so the stop below covers
// only the unlocked case.
ItemOpenerBase::Step ItemOpenerBase::lockTest() {
  if (m_skipLockTest || lockTestExempt()) return kGoOn;
  startCounter(m_file, MerrowFile::PC_LOCK_TEST);
  tracePoint(m_file, 9, "LockF");
  errno = 0;
  const int locked = itemreader::isLocked(m_file);
  const int error = errno;
  if (locked != 0) return lockFailure(locked, error);
  stopCounter(m_file, MerrowFile::PC_LOCK_TEST);
  return kGoOn;
}

// Result 0 makes endCall leave the reader open for the caller.
ItemOpenerBase::Step ItemOpenerBase::ready() {
  if (m_file.mLogBackupFiles) QX_LOG(0, m_file.mJobId, "File [%s] is open for backup", m_file._print_name.c_str());
  m_result = 0;
  return kEnd;
}
