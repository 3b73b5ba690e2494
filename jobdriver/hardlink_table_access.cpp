// The process-wide hard-link table: one open table per process, shared by
// every holder, reopened when another directory or mode is asked for.

#include <string>

#include "HardLinkManager.h"
#include "qx/log.h"

namespace {

HardLinksTablePtr m_ptrHardLinksTable;
std::string m_sHLTableDirectory;
bool m_bHLTableMode = true;

void dropTable() {
  QX_LOG(0, 0, "close HLTable for [%s] mode:%d", m_sHLTableDirectory.c_str(), m_bHLTableMode ? 1 : 0);
  m_ptrHardLinksTable->close();
  m_ptrHardLinksTable.reset();
  m_sHLTableDirectory.clear();
  m_bHLTableMode = true;
}

}  // namespace

HardLinksTablePtr HardLinkManager::getHLTableClass(const char* dir, bool mode) {
  const std::string directory = dir != nullptr ? dir : "";
  if (m_ptrHardLinksTable && !m_sHLTableDirectory.empty() && m_sHLTableDirectory == directory &&
      m_bHLTableMode == mode)
    return m_ptrHardLinksTable;
  if (m_ptrHardLinksTable) dropTable();
  if (directory.empty()) {
    QX_LOG(-1, 0, "Directory is not specified for HardLinksTable");
    return m_ptrHardLinksTable;
  }
  QX_LOG(0, 0, "open HLTable for [%s] mode:%d", directory.c_str(), mode ? 1 : 0);
  m_ptrHardLinksTable.reset(new HardLinksTable());
  if (m_ptrHardLinksTable->setDirectory(directory, mode, "hardLinks") != 0) {
    QX_LOG(-1, 0, "Failed initialize HardLinksTable ([%s],%d)", directory.c_str(), mode ? 1 : 0);
  } else {
    m_sHLTableDirectory = directory;
    m_bHLTableMode = mode;
  }
  return m_ptrHardLinksTable;
}

void HardLinkManager::closeHLTableClass() {
  if (m_ptrHardLinksTable) dropTable();
}
