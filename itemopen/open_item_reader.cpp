// Opening the next item through the collect-file reader: the call's frame,
// the entry the reader reports, and opening the item it names.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "CollectLine.h"
#include "KXFileHeader.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "item_opener.h"
#include "item_reader.h"
#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/strings.h"
#include "qx/subclient.h"
#include "reader_item_opener.h"

namespace {

// Longest name the header's name field holds with its NUL.
const size_t kHeaderNameMax = sizeof(KXFileHeader::h_filename) - 1;

const char* typeName(mode_t mode) {
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISFIFO(mode)) return "FIFO";
  return "Other";
}

}  // namespace

ReaderOpeningState& readerOpeningState() {
  static ReaderOpeningState state;
  return state;
}

int MerrowFile::OpenFilesForBackup(subclientFiles* files, boost::shared_ptr<CCollectFileReader> reader,
                                   FILE* failures, bool skipLockTest) {
  ReaderItemOpener opener(*this, files, reader, failures, skipLockTest);
  return opener.run();
}

ReaderItemOpener::ReaderItemOpener(MerrowFile& file, subclientFiles* files,
                                   const boost::shared_ptr<CCollectFileReader>& reader, FILE* failures,
                                   bool skipLockTest)
    : m_file(file),
      m_private(*file.mPrivate),
      m_files(files),
      m_reader(reader),
      m_failures(failures),
      m_skipLockTest(skipLockTest) {}

int ReaderItemOpener::run() {
  startCall();
  for (;;) {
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

void ReaderItemOpener::startCall() {
  m_consecutiveFailures = 0;
  m_kind = kRegular;
  m_directory = false;
  m_private.mPseudoItemStat = false;
  m_private.mMountPointItem = false;
  ReaderOpeningState& state = readerOpeningState();
  if (m_private.mDistributedGPFS && !state.gpfsFileSetsLoaded) {
    m_private.LoadGpfsFileSetInfo(m_files != nullptr ? m_files->subclientDir : "");
    state.gpfsFileSetsLoaded = true;
  }
  startCounter(m_file, MerrowFile::PC_OPEN_FILE);
}

ReaderItemOpener::Step ReaderItemOpener::pass() {
  beginPass();
  std::string entry;
  Step step = m_file.mToCollect ? readEntry(entry) : snapshotMountPath(entry);
  if (step == kGoOn) step = takeEntry(entry);
  return step == kGoOn ? openItem() : step;
}

int ReaderItemOpener::endCall() {
  if (m_consecutiveFailures > 0) {
    QX_LOG(0, m_file.mJobId, "%d files in a row failed to be backed up.", m_consecutiveFailures);
    m_consecutiveFailures = 0;
  }
  if (m_result != 0) itemreader::close(m_file);
  stopCounter(m_file, MerrowFile::PC_OPEN_FILE);
  return m_result;
}

void ReaderItemOpener::beginPass() {
  tracePoint(m_file, 1, "Ftell");
  // The senders are done with the previous item: an item that opens
  // nothing never carries the reader of the one before it.
  itemreader::close(m_file);
  m_result = 0;
  m_file.m_headerSent = false;
  m_file.mFailureText.clear();
  m_file.mFailureCode = 0;
  m_private.SetDefaultReaderType();
  m_private.mResendFailedInfo = false;

  itemreader::setTurboMode(m_file, m_file.mTurboMode);
  itemreader::setArchiveAndDelete(m_file, m_file.mDoNotCreateStub);
  if (m_file.mFLRHostEnabled || m_file.mMove2TapeBackup || m_file.mCatalogBackup) itemreader::setSnapMode(m_file, true);
  if (m_file.mCatalogBackup) itemreader::setSnapCatalogMode(m_file, true);

  m_file.fileHeader = KXFileHeader();
  tracePoint(m_file, 2, "GetLine");
  m_kind = kRegular;
  m_directory = false;
}

ReaderItemOpener::Step ReaderItemOpener::readEntry(std::string& entry) {
  const int64_t jobId = m_file.mJobId;
  if (m_reader) m_file.fileHeader.h_offset = static_cast<uint64_t>(m_reader->GetCurrentPosition());
  std::string line;
  const int read = m_file.GetLine(m_reader, line);
  if (read == 0) {
    m_result = 1;
    m_private.ResetComponentGUID();
    return kEnd;
  }
  if (read < 0) {
    // The reader still describes the line read before: taking its item
    // again would send it twice and skip what could not be read.
    QX_LOG(-1, jobId, "Failed to read the collect file, error=%d", read);
    return failPhase("Failed to read the collect file", 0);
  }
  entry = m_reader->GetCurrentItemName();
  QX_LOG(5, jobId, "file(%llu):%s", static_cast<unsigned long long>(m_file.fileHeader.h_offset), entry.c_str());
  m_directory = m_reader->IsDirectory();
  if (m_reader->IsRecursiveDeletedItem())
    m_kind = kRecursivelyDeleted;
  else if (m_reader->IsDeletedItem())
    m_kind = kDeleted;
  return kGoOn;
}

// Outside the collect file the only item is the job's snapshot source mount
// path, served once; then there is nothing left.
ReaderItemOpener::Step ReaderItemOpener::snapshotMountPath(std::string& entry) {
  if (m_private.m_sSnapSourceMountPath.empty() || m_private.m_bSnapSourceMountPathProcessed) {
    m_result = 1;
    return kEnd;
  }
  entry = m_private.m_sSnapSourceMountPath;
  m_private.m_bSnapSourceMountPathProcessed = true;
  m_private.mMountPointItem = true;
  return kGoOn;
}

ReaderItemOpener::Step ReaderItemOpener::takeEntry(std::string entry) {
  const int64_t jobId = m_file.mJobId;
  const std::string written = entry;
  if (!decodeEscapeChars(entry)) return badEntry(written, EINVAL, "Malformed collect entry");
  FXString::TrimRight(entry, "/");
  if (entry.empty()) entry = "/";
  if (entry[0] != '/') return badEntry(entry, EINVAL, "Malformed collect entry");

  if (m_private.mIndexV2Enabled) m_file.mBackupSCFiles = false;
  m_private.mDBBrowseMode = false;
  m_file.mDashLine = false;

  Step step = componentGUID(entry);
  if (step != kGoOn) return step;
  m_private.ResetFileGUIDs();
  QX_LOG(5, jobId, "DeletedFlag=[%d] for file '%s', JobResultsFile=[%s]", m_kind, entry.c_str(),
         m_file.mBackupSCFiles ? "YES" : "NO");
  if (m_kind != kRegular) return deletedEntry(entry);

  QX_LOG(5, jobId, "file:%s", entry.c_str());
  m_file.mActualPath = entry;
  m_file._mapped_name = entry;
  m_file._print_name = entry;
  // A cut name would record another item.
  if (!m_file.mSupportLongPath && entry.size() > kHeaderNameMax)
    return badEntry(entry, ENAMETOOLONG, "Name too long for the file header");
  setHeaderName(m_file.fileHeader, entry);
  return kGoOn;
}

// Only Solr index database backups make component GUIDs here; an entry
// whose GUID cannot be made is passed over.
ReaderItemOpener::Step ReaderItemOpener::componentGUID(const std::string& entry) {
  if (!m_private.IsSolrIndexDBBackup() ||
      !m_private.ShouldGenerateComponentGUID(static_cast<int>(m_file.m_appType), m_file.mBackupSCFiles))
    return kGoOn;
  QX_LOG(3, m_file.mJobId, "Collect entry [%s], Source path for component GUID [%s], searchForVolume=[%s]",
         entry.c_str(), entry.c_str(), "False");
  CWuError error = m_private.GenerateComponentGUID(entry, false, false);
  if (!error.IsError()) return kGoOn;
  QX_LOG(-1, m_file.mJobId, "Unable to generate component GUID for [%s]. error [%s]", entry.c_str(),
         error.AsString().c_str());
  return kNextLine;
}

ReaderItemOpener::Step ReaderItemOpener::deletedEntry(const std::string& entry) {
  const int sent = m_file.SendDeletedItemHeader(entry, m_kind, nullptr);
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

bool ReaderItemOpener::migration() const { return m_private.mObjectStoreMigration; }

ReaderItemOpener::Step ReaderItemOpener::failPhase(const char* reason, uint32_t pendingCause) {
  cancelCounter(m_file, MerrowFile::PC_OPEN_FILE);
  snprintf(m_file.mFailureReason, sizeof(m_file.mFailureReason), "%s", reason);
  if (pendingCause != 0 && m_file.mJobObject != nullptr)
    m_file.mJobObject->setPendingCause(pendingCause, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
  itemreader::close(m_file);
  m_result = 2;
  return kLeave;
}

ReaderItemOpener::Step ReaderItemOpener::failMigration() {
  m_result = 2;
  return kLeave;
}

// ---- Opening the item ----

ReaderItemOpener::Step ReaderItemOpener::openItem() {
  const int64_t jobId = m_file.mJobId;
  tracePoint(m_file, 3, "DontBackupCheck");
  if (m_file.DontBackup() != 0) return kNextLine;
  tracePoint(m_file, 4, "LStat");
  if (!m_file.mToCollect) {
    // The snapshot source mount path is opened under its own name.
    m_file.mActualPath = m_file._mapped_name = m_file._print_name = m_private.m_sSnapSourceMountPath;
    setHeaderName(m_file.fileHeader, m_file._mapped_name);
  }

  std::memset(&m_file._statResults, 0, sizeof(m_file._statResults));
  if (m_file.mSupportLongPath) itemreader::setLongPathBackup(m_file, m_file.IsLongPath());
  startCounter(m_file, MerrowFile::PC_STAT_FILE);
  errno = 0;
  const int result = itemreader::lstat(m_file, m_file._mapped_name.c_str(), &m_file._statResults);
  const int error = errno;
  stopCounter(m_file, MerrowFile::PC_STAT_FILE);
  if (result < 0) return lstatFailure(error);

  const mode_t mode = m_file._statResults.st_mode;
  if (S_ISDIR(mode)) return directoryItem();
  if ((S_ISBLK(mode) || S_ISCHR(mode)) && m_file.mRawDevice == 1) {
    QX_LOG(0, jobId, "[%s] Raw device Backup Requested", m_file._print_name.c_str());
  } else if (!S_ISREG(mode)) {
    return otherItem();
  }
  Step step = openForReading();
  if (step == kGoOn) step = lockTest();
  return step == kGoOn ? ready() : step;
}

ReaderItemOpener::Step ReaderItemOpener::directoryItem() {
  errno = 0;
  DIR* dir = itemreader::opendir(m_file, m_file._mapped_name.c_str());
  if (dir == nullptr) return directoryFailure(errno);
  closedir_utf(dir);
  QX_LOG(3, m_file.mJobId, "done for directory '%s'", m_file._print_name.c_str());
  m_result = 0;
  return kEnd;
}

// Sockets, pipes, symbolic links and devices are described by their header
// alone.
ReaderItemOpener::Step ReaderItemOpener::otherItem() {
  QX_LOG(3, m_file.mJobId, "Skipping data backup of non-regular file [%s] type [%s]", m_file._print_name.c_str(),
         typeName(m_file._statResults.st_mode));
  m_result = 0;
  return kEnd;
}

ReaderItemOpener::Step ReaderItemOpener::openForReading() {
  QX_LOG(3, m_file.mJobId, "initializing file reader for '%s' (local:%s)", m_file._print_name.c_str(),
         m_file._mapped_name.c_str());
  tracePoint(m_file, 7, "FileOpen");
  errno = 0;
  if (itemreader::open(m_file, m_file._mapped_name.c_str(), &m_file._statResults, m_file.mDashLine,
                       m_file.mResetATime) < 0)
    return openFailure(errno);
  return kGoOn;
}

ReaderItemOpener::Step ReaderItemOpener::lockTest() {
  if (m_skipLockTest) return kGoOn;
  startCounter(m_file, MerrowFile::PC_LOCK_TEST);
  tracePoint(m_file, 9, "LockF");
  errno = 0;
  const int locked = itemreader::isLocked(m_file);
  const int error = errno;
  if (locked != 0) return lockFailure(locked, error);
  stopCounter(m_file, MerrowFile::PC_LOCK_TEST);
  return kGoOn;
}

ReaderItemOpener::Step ReaderItemOpener::ready() {
  if (m_file.mLogBackupFiles) QX_LOG(0, m_file.mJobId, "File [%s] is open for backup", m_file._print_name.c_str());
  m_result = 0;
  return kEnd;
}
