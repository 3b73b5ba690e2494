// The process-wide hard-link table shared by item opening and header
// filling, and the table diagnostics.

#include <cstdio>
#include <string>

#include "HardLinkManager.h"
#include "qx/log.h"

namespace {

// Must stay equal to the name DeleteCtreeFiles builds its paths from, or the removal would miss
// this table's files.
const char kTableName[] = "hardLinks";

// Closes and drops the process-wide table; the next access opens afresh.
void dropProcessTable(int64_t jobId) {
  // Logged before the reset below clears the directory. Callers check that a table exists, since
  // the pointer is used without a test.
  QX_LOG(0, jobId, "close HLTable for [%s] mode:%d", HardLinkManager::m_sHardLinksTableDirectory.c_str(),
         HardLinkManager::m_bHardLinksTableMode ? 1 : 0);
  HardLinkManager::m_ptrHardLinksTable->close();
  HardLinkManager::m_ptrHardLinksTable.reset();
  HardLinkManager::m_sHardLinksTableDirectory.clear();
  HardLinkManager::m_bHardLinksTableMode = true;
}

}  // namespace

HardLinksTablePtr HardLinkManager::m_ptrHardLinksTable;
// Directory and mode describe the table that opened successfully; an empty directory means there
// is none to reuse.
std::string HardLinkManager::m_sHardLinksTableDirectory;
bool HardLinkManager::m_bHardLinksTableMode = false;

// Keeps one table for the process. The same directory and mode return it again; a table held for
// "/job" with mode false is closed and replaced when "/job" is asked for with mode true. Earlier
// holders of the pointer then have a closed table.
HardLinksTablePtr HardLinkManager::getHLTableClass(const char* dir, bool mode) {
  const int64_t jobId = EvDebug::getJobId();
  const bool reuse = m_ptrHardLinksTable && !m_sHardLinksTableDirectory.empty() && dir != nullptr &&
                     m_sHardLinksTableDirectory == dir && m_bHardLinksTableMode == mode;
  if (reuse) return m_ptrHardLinksTable;

  if (m_ptrHardLinksTable) dropProcessTable(jobId);
  // Any previous table has been dropped by now, so the pointer returned here is null.
  if (dir == nullptr || *dir == '\0') {
    QX_LOG(-1, jobId, "Directory is not specified for HardLinksTable");
    return m_ptrHardLinksTable;
  }
  QX_LOG(0, jobId, "open HLTable for [%s] mode:%d", dir, mode ? 1 : 0);
  m_ptrHardLinksTable.reset(new HardLinksTable());
  if (m_ptrHardLinksTable->setDirectory(dir, mode, kTableName) != 0) {
    // The table stays, unusable (its searches fail), and is reopened by the
    // next call since no directory is stored.
    QX_LOG(-1, jobId, "Failed initialize HardLinksTable ([%s],%d)", dir, mode ? 1 : 0);
  } else {
    m_sHardLinksTableDirectory = dir;
    m_bHardLinksTableMode = mode;
  }
  return m_ptrHardLinksTable;
}

void HardLinkManager::closeHLTableClass() {
  if (m_ptrHardLinksTable) dropProcessTable(EvDebug::getJobId());
}

// Opens its own local table, so the process-wide one and its stored directory stay untouched.
void HardLinkManager::QueryCtreeTable(const std::string& dir) {
  EvDebug log;
  HardLinksTable table;
  int result = table.setDirectory(dir, true, kTableName);
  if (result != 0) {
    log.Debug("QueryCtreeTable", "+++++++setDirectory during backup Failed %d++++++++++++++++++", result);
    return;
  }
  const uint64_t kDevice = 0xFD00;
  const uint64_t kInodes[] = {16023211, 16023215, 16023213, 16023212, 16023214, 16023217};
  for (uint64_t inode : kInodes) {
    std::string path, guid;
    uint64_t ctime = 0;
    // A result of 1 means a row was found; an inode without one is skipped.
    if (table.searchFirst(kDevice, inode, path, ctime, guid) != 1) continue;
    log.Debug("QueryCtreeTable", "++++++++++++++++Sending optional header for %s", path.c_str());
    // Continues from the row searchFirst found and overwrites path and ctime each time, until no
    // further row is reported.
    while (table.searchNext(path, ctime) == 1)
      log.Debug("QueryCtreeTable", "++++++++++++++Sending optional header for %s", path.c_str());
  }
}

int hlDebug(const char* dir) {
  TCtreeTable::m_shellIndexCache = "/tmp/";
  HardLinksTable table;
  // The null test comes first so that setDirectory never sees a null directory; the message prints
  // an empty string in its place.
  if (dir == nullptr || table.setDirectory(dir, false, kTableName) != 0) {
    printf("Open ctree directory in '%s' failed\n", dir != nullptr ? dir : "");
    fflush(stdout);
    return 1;
  }
  table.open(0);
  table.shellPrompt();
  return 0;
}
