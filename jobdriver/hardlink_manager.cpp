// The hard-link manager: the feature switch, the names of the hard-link
// world, recording linked items, the per-number file cache and the removal
// of the table.

#include "HardLinkManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qx/files.h"
#include "qx/log.h"
#include "qx/strings.h"

// Test programs define this function to turn the feature on; the library
// never does, so in the product the switch reports false.
extern "C" bool merrowHardLinkFeatureSeam() __attribute__((weak));

namespace {

// Used twice in recording: for a collect file that refuses the entry, and for the exception that
// leaves InsertEntryInHCollectFile whatever step failed.
const char kCannotRecord[] = "Could not insert entry in hard link collect file. Must skip entry in ctree table";
const char kTableName[] = "hardLinks";

}  // namespace

// Enable and disable change this flag, but HardLinkFeatureSupported does not read it; the methods
// here follow the weak function instead.
bool HardLinkManager::bSupported = false;

bool HardLinkManager::HardLinkFeatureSupported() {
  // The address test has to come first: an undefined weak function has a null address, and calling
  // it would crash.
  return merrowHardLinkFeatureSeam != nullptr && merrowHardLinkFeatureSeam();
}

CWuError HardLinkManager::EnableHardLinkFeature() {
  bSupported = true;
  return CWuError::Success();
}

void HardLinkManager::DisableHardLinkFeature() {
  if (HardLinkFeatureSupported()) bSupported = false;
}

std::string HardLinkManager::GeneratePhonyFileNameUsingStat(const statBuffer_t& st) {
  // Inode 12 on device 5 with ctime 100 gives the prefix followed by "12_5_100". The ctime keeps
  // names apart when an inode number is used again.
  return std::string(kHardLinkPhonyNamePrefix) + std::to_string(static_cast<uint64_t>(st.st_ino)) + "_" +
         std::to_string(static_cast<uint64_t>(st.st_dev)) + "_" + std::to_string(static_cast<int64_t>(st.st_ctime));
}

std::string HardLinkManager::GeneratePhonyFileName(const statBuffer_t& st) { return GeneratePhonyFileNameUsingStat(st); }

std::string HardLinkManager::GenerateHCollectSplitConfigFileName(const std::string& dir) {
  return dir + "/HCollect_split_config";
}

std::string HardLinkManager::GenerateCollectSplitConfigFileName(const std::string& dir) {
  return dir + "/split_config";
}

std::string HardLinkManager::GenerateMergedSplitConfigFileName(const std::string& dir) {
  return dir + "/Merged_split_config";
}

HardLinkManager::HardLinkManager()
    : m_totalSize(0), m_bTableOpen(false), m_bAllRecords(false), m_initGuidHelper(-1) {}

HardLinkManager::~HardLinkManager() { Cleanup(); }

CWuError HardLinkManager::initHardLinkManager(const std::string& jobResultsDir, const std::string& collectName) {
  m_jobResultsDir = jobResultsDir;
  m_collectName = collectName;
  return CWuError::Success();
}

HardLinkManager& HardLinkManager::operator+=(const HardLinkManager& other) {
  // The settings are taken over before the size test, so they also come from a manager whose total
  // is zero.
  m_initGuidHelper = other.m_initGuidHelper;
  m_jobResultsDir = other.m_jobResultsDir;
  m_collectName = other.m_collectName;
  m_bAllRecords = other.m_bAllRecords;
  if (other.m_totalSize == 0) return *this;
  if (!m_table) m_table = other.m_table;
  m_totalSize += other.m_totalSize;
  m_hlCollectNumbers.insert(other.m_hlCollectNumbers.begin(), other.m_hlCollectNumbers.end());
  m_collectFiles.insert(other.m_collectFiles.begin(), other.m_collectFiles.end());  // held numbers keep theirs
  return *this;
}

// Records one item in the collect file of number n, then in the table, and counts its size last,
// so a failed item never adds to the total. Returns false when the feature is off; any failure in
// the recording steps is thrown as HardLinkManagerBaseException.
bool HardLinkManager::InsertEntryInHCollectFile(unsigned n, const std::string& path, const std::string& /*text*/,
                                                const statBuffer_t& statRecord) {
  const statBuffer_t st = statRecord;
  if (!HardLinkFeatureSupported()) return false;
  const int64_t jobId = EvDebug::getJobId();
  QX_LOG(2, jobId, "+++++++jobResultsDir %s ++++++++++++++ hColNum %d +++++ full path is %s .",
         m_jobResultsDir.c_str(), static_cast<int>(n), path.c_str());
  // A path that already starts with the phony prefix counts as handled: it returns true with
  // nothing written and no size added.
  if (path.compare(0, strlen(kHardLinkPhonyNamePrefix), kHardLinkPhonyNamePrefix) == 0) return true;

  try {
    // The collect file gets the path with escapes encoded, while the table insert below gets it
    // raw.
    if (!collectFile(static_cast<int>(n), HCOLLECTFILEMODE_WRITE)->InsertEntryInHCollectFile(encodeEscapeChars(path), st,
                                                                                            false))
      throw HardLinkManagerBaseException(kCannotRecord);
    // The split later walks this set to find the collect files to process, so a number must enter
    // it once its file has an entry.
    m_hlCollectNumbers.insert(n);
    if (!m_bTableOpen || !m_table) openTableForFilling();
    if (m_table->insert(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<uint32_t>(st.st_ctime), path.c_str(), "") != 0)
      throw HardLinkManagerBaseException("Failed insert entry into ctree table");
  } catch (const std::exception&) {
    QX_LOG(0, jobId, "HardLinkManager DEBUG:Could not insert entry in hard link collect file. Must skip entry in ctree "
           "table Errno [%d]", errno);
    throw HardLinkManagerBaseException(kCannotRecord);
  }
  // SplitHCollectFile divides this total by the number of pieces to get its size limit: 1000 bytes
  // in 4 pieces gives 250.
  m_totalSize += static_cast<uint64_t>(st.st_size);
  return true;
}

// A manager's first recording starts a new, empty table: the old table
// files are removed and the process-wide table is reopened for filling.
void HardLinkManager::openTableForFilling() {
  DeleteCtreeFiles();
  // DeleteCtreeFiles drops only this manager's pointer. Without this call, getHLTableClass could
  // hand back the old process-wide table for the same directory and mode.
  closeHLTableClass();
  m_table = getHLTableClass(m_jobResultsDir.c_str(), false);
  if (!m_table) throw HardLinkManagerBaseException("Failed initialize HardLinksTable ctree table");
  m_bTableOpen = true;
}

// An empty result covers several cases: no open table, no row for the device and inode, or a row
// with another ctime.
std::string HardLinkManager::getFileGUID(u_longlong_t device, u_longlong_t inode, u_longlong_t ctime) {
  if (!m_bTableOpen || !m_table) return std::string();
  std::string path, guid;
  uint64_t storedCtime = 0;
  if (m_table->searchFirst(device, inode, path, storedCtime, guid) != 1) return std::string();
  // Inode numbers are reused, so device and inode alone do not prove that the row belongs to this
  // file.
  if (storedCtime != ctime) {
    QX_LOG(-1, EvDebug::getJobId(), "the record in c-tree table exist but does not match our file.");
    return std::string();
  }
  return guid;
}

// Keeps at most one open file per number in the given map. A request in the same mode shares the
// held file; one in the other mode replaces it.
HCollectFilePtr HardLinkManager::heldFile(FileMap& files, int n, HCOLLECTFILEMODE mode, const char* extension) {
  HCollectFilePtr& held = files[n];
  if (held && held->fileMode() == mode) return held;
  held.reset();  // a file held in the other mode is closed before it is reopened
  try {
    held.reset(new HCollectFile(m_jobResultsDir, m_collectName, static_cast<uint32_t>(n), mode, extension));
  } catch (...) {
    // The lookup above has already created an entry for n; erasing it keeps a null pointer from
    // staying in the map when the open fails.
    files.erase(n);
    throw;
  }
  return held;
}

HCollectFilePtr HardLinkManager::collectFile(int n, HCOLLECTFILEMODE mode) {
  return heldFile(m_collectFiles, n, mode, ".qxf");
}

// A held file is matched by number and mode alone; the extension matters only when a file is newly
// opened.
HCollectFilePtr HardLinkManager::tempCollectFile(int n, HCOLLECTFILEMODE mode, const char* extension) {
  return heldFile(m_tempFiles, n, mode, extension);
}

CWuError HardLinkManager::closeCollectFile(int n) {
  // Erasing a number that is not held does nothing, so callers may close without checking first.
  m_collectFiles.erase(n);
  return CWuError::Success();
}

CWuError HardLinkManager::closeTempCollectFile(int n) {
  m_tempFiles.erase(n);
  return CWuError::Success();
}

// Can run more than once, as when a failed merge calls it before the destructor does. It leaves
// m_bTableOpen as it was, which is why users of the table test m_table as well.
void HardLinkManager::Cleanup() {
  m_collectFiles.clear();
  m_tempFiles.clear();
  if (m_table) {
    m_table->close();
    m_table.reset();
  }
}

void HardLinkManager::DeleteCtreeFiles() {
  const int64_t jobId = EvDebug::getJobId();
  QX_LOG(0, jobId, "+++++++Deleting hardlink table");
  if (m_table) {
    m_table->close();
    m_table->removeTable();
    m_table.reset();
  }
  const std::string base = m_jobResultsDir + "/" + kTableName;
  // Runs even when this manager holds no table, so files left by an earlier one go too. For "/job"
  // the names are "/job/hardLinks.dat", "/job/hardLinks.idx" and "/job/hardLinks". The unlink
  // results are ignored because a file may well be absent.
  for (const std::string& path : {base + ".dat", base + ".idx", base}) {
    QX_LOG(2, jobId, "+++++++Remving %s ++++++++++.", path.c_str());
    unlink_utf(path.c_str());
  }
  // Leaves an empty file under the bare table name; a failure here is only logged and does not
  // stop the caller.
  int fd = open_utf(base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
    QX_LOG(2, jobId, "+++++++opened %s ++++++++++.", base.c_str());
  } else {
    QX_LOG(2, jobId, "+++++++Failed to open  output stream for %s ++++++++++.", base.c_str());
  }
}
