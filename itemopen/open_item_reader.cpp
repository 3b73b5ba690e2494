// Opening the next item through the collect-file reader: the call's frame,
// the entry the reader reports, and opening the item it names.

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "CollectLine.h"
#include "KXFileHeader.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "qx/fsread.h"
#include "qx/log.h"
#include "qx/strings.h"
#include "reader_item_opener.h"

namespace {

// Longest name the header's name field holds with its NUL.
const size_t kHeaderNameMax = sizeof(KXFileHeader::h_filename) - 1;

// The lock-test lines are logged as errors.
const int kLockLogLevel = -1;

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
    : ItemOpenerBase(file, files, failures, nullptr, skipLockTest, readerOpeningState(), kLockLogLevel),
      m_reader(reader) {}

ReaderItemOpener::Step ReaderItemOpener::pass() {
  std::string entry;
  Step step = m_file.mToCollect ? readEntry(entry) : snapshotMountPath(entry);
  if (step == kGoOn) step = takeEntry(entry);
  return step == kGoOn ? openItem() : step;
}

void ReaderItemOpener::clearEntry() {
  m_kind = kRegular;
  m_directory = false;
}

ReaderItemOpener::Step ReaderItemOpener::readEntry(std::string& entry) {
  const int64_t jobId = m_file.mJobId;
  if (m_reader) m_file.fileHeader.h_offset = static_cast<uint64_t>(m_reader->GetCurrentPosition());
  std::string line;
  // After a read error the reader still describes the line read before:
  // taking its item again would send it twice and skip what could not be
  // read, so the phase fails.
  const Step step = lineRead(m_file.GetLine(m_reader, line), true);
  if (step != kGoOn) return step;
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
  if (!decodeEscapeChars(entry)) return unusableEntry(written, EINVAL, "Malformed collect entry");
  FXString::TrimRight(entry, "/");
  if (entry.empty()) entry = "/";
  if (entry[0] != '/') return unusableEntry(entry, EINVAL, "Malformed collect entry");

  if (m_private.mIndexV2Enabled) m_file.mBackupSCFiles = false;
  m_private.mDBBrowseMode = false;
  m_file.mDashLine = false;

  Step step = componentGUID(entry);
  if (step != kGoOn) return step;
  m_private.ResetFileGUIDs();
  QX_LOG(5, jobId, "DeletedFlag=[%d] for file '%s', JobResultsFile=[%s]", m_kind, entry.c_str(),
         m_file.mBackupSCFiles ? "YES" : "NO");
  if (m_kind != kRegular) return sendDeletedEntry(entry, m_kind);

  QX_LOG(5, jobId, "file:%s", entry.c_str());
  m_file.mActualPath = entry;
  m_file._mapped_name = entry;
  m_file._print_name = entry;
  // A cut name would record another item.
  if (!m_file.mSupportLongPath && entry.size() > kHeaderNameMax)
    return unusableEntry(entry, ENAMETOOLONG, "Name too long for the file header");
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

bool ReaderItemOpener::failsAtFirstItem() const { return m_private.mObjectStoreMigration; }

// ---- Opening the item ----

ReaderItemOpener::Step ReaderItemOpener::openItem() {
  Step step = startOpening();
  if (step != kGoOn) return step;
  if (!m_file.mToCollect) {
    // The snapshot source mount path is opened under its own name.
    m_file.mActualPath = m_file._mapped_name = m_file._print_name = m_private.m_sSnapSourceMountPath;
    setHeaderName(m_file.fileHeader, m_file._mapped_name);
  }

  prepareStat();
  int error = 0;
  if (lstatItem(error) < 0) return lstatFailure(error);

  const mode_t mode = m_file._statResults.st_mode;
  if (S_ISDIR(mode)) return openDirectory();
  if (!rawDevice(mode) && !S_ISREG(mode)) return otherItem();
  step = openReader();
  if (step == kGoOn) step = lockTest();
  return step == kGoOn ? ready() : step;
}

// Sockets, pipes, symbolic links and devices are described by their header
// alone.
ReaderItemOpener::Step ReaderItemOpener::otherItem() {
  QX_LOG(3, m_file.mJobId, "Skipping data backup of non-regular file [%s] type [%s]", m_file._print_name.c_str(),
         typeName(m_file._statResults.st_mode));
  m_result = 0;
  return kEnd;
}
