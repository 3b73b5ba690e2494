// Splitting the hard-link collect files: every group (one inode) is carried
// whole into one split file, and "HCollect_split_config" records which split
// files took the groups of each collect number.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HardLinkManager.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/platform.h"

namespace {

const char kCannotSplit[] = "Could not create hard link split config file.";
const char kSplitExtension[] = ".tmp";

statBuffer_t statOf(const HLinkGroupElement& member) {
  statBuffer_t st;
  memset(&st, 0, sizeof st);
  st.st_ino = member.inode;
  st.st_dev = static_cast<dev_t>(member.device);
  st.st_ctime = member.ctime;
  st.st_size = static_cast<off_t>(member.size);
  return st;
}

}  // namespace

void HardLinkManager::readGroups(unsigned n, HLGroupsMap_t& groups) {
  closeCollectFile(static_cast<int>(n));
  collectFile(static_cast<int>(n), HCOLLECTFILEMODE_READ)->GetHLGroupsMap(groups);
  closeCollectFile(static_cast<int>(n));
}

// Split files are written by appending; one left behind by an interrupted
// split must not carry its entries into this one.
void HardLinkManager::startSplitFile(int splitFile) {
  closeTempCollectFile(splitFile);
  unlink_utf(HCollectFile::GetHCollectFilePath(splitFile, m_jobResultsDir, m_collectName, kSplitExtension).c_str());
}

// Writes the members of one group that the record mode carries into split
// file `splitFile`. Returns the size of the last member written.
uint64_t HardLinkManager::writeGroup(const std::vector<HLinkGroupElement>& group, int splitFile) {
  const size_t count = m_bAllRecords ? group.size() : 1;
  HCollectFilePtr file = tempCollectFile(splitFile, HCOLLECTFILEMODE_WRITE, kSplitExtension);
  for (size_t i = 0; i < count; ++i) file->InsertEntryInHCollectFile(group[i].path, statOf(group[i]), false);
  return group[count - 1].size;
}

void HardLinkManager::moveSplitFile(int splitFile) {
  closeTempCollectFile(splitFile);
  closeCollectFile(splitFile);
  const std::string from = HCollectFile::GetHCollectFilePath(splitFile, m_jobResultsDir, m_collectName, kSplitExtension);
  const std::string to = HCollectFile::GetHCollectFilePath(splitFile, m_jobResultsDir, m_collectName, ".qxf");
  QX_LOG(2, EvDebug::getJobId(), "++++++++++++++renaming file from %s  to  %s .", from.c_str(), to.c_str());
  renameHardLinkFile(from, to);
}

// Groups are cut into split files numbered from 1: a new file begins when
// the size written to the current one exceeds `limit` (tested before each
// group, so a file may pass the limit by one group) and with every
// hard-link collect file.
void HardLinkManager::splitBySize(uint64_t limit, SplitMap& splitMap) {
  int splitFile = 0;
  for (unsigned n : m_hlCollectNumbers) {
    QX_LOG(3, EvDebug::getJobId(), "Processing HCollectFileSet %d (will process %s)", static_cast<int>(n),
           m_bAllRecords ? "all records" : "only first record");
    uint64_t running = 0;
    startSplitFile(++splitFile);
    HLGroupsMap_t groups;
    readGroups(n, groups);
    for (const auto& group : groups) {
      if (running > limit) {
        closeTempCollectFile(splitFile);
        startSplitFile(++splitFile);
        running = 0;
      }
      running += writeGroup(group.second, splitFile);
      splitMap[n].insert(static_cast<unsigned>(splitFile));
    }
    closeTempCollectFile(splitFile);
  }
  for (int i = 1; i <= splitFile; ++i) moveSplitFile(i);
}

// Hard-link collect file N is rewritten as split file N.
void HardLinkManager::splitInPlace(SplitMap& splitMap) {
  for (unsigned n : m_hlCollectNumbers) {
    QX_LOG(3, EvDebug::getJobId(), "Processing HCollectFileSet %d (will process %s)", static_cast<int>(n),
           m_bAllRecords ? "all records" : "only first record");
    HLGroupsMap_t groups;
    readGroups(n, groups);
    startSplitFile(static_cast<int>(n));
    for (const auto& group : groups) {
      writeGroup(group.second, static_cast<int>(n));
      splitMap[n].insert(n);
    }
    moveSplitFile(static_cast<int>(n));
  }
}

// One line per key in ascending order: "<key> " then "<member> " for each
// member, appended to the file in one write.
void HardLinkManager::appendSplitConfig(const SplitMap& splitMap) {
  std::string text;
  for (const auto& key : splitMap) {
    text += std::to_string(key.first) + " ";
    for (unsigned member : key.second) text += std::to_string(member) + " ";
    text += "\n";
  }
  const std::string path = GenerateHCollectSplitConfigFileName(m_jobResultsDir);
  if (qx::appendRecord(path, text.data(), text.size()) != 0) {
    QX_LOG(2, EvDebug::getJobId(), "+++++++Failed to open  output stream for hCollectSplitFileName %s ++++++++++.",
           path.c_str());
    throw HardLinkManagerBaseException(kCannotSplit);
  }
}

bool HardLinkManager::SplitHCollectFile(unsigned collectCount, bool bySize, unsigned pieces) {
  if (!HardLinkFeatureSupported()) return false;
  const int64_t jobId = EvDebug::getJobId();
  const uint64_t limit = pieces != 0 ? m_totalSize / pieces : 0;
  QX_LOG(0, jobId, "+++Size Limit For Hard Link Collect File Splitting is %llu.", static_cast<unsigned long long>(limit));
  try {
    SplitMap splitMap;
    if (bySize && limit != 0)
      splitBySize(limit, splitMap);
    else
      splitInPlace(splitMap);
    for (unsigned j = 1; j <= collectCount && j != 0; ++j) {
      if (splitMap.count(j) != 0) continue;
      splitMap[j];
      QX_LOG(2, jobId, "+++NO HARD LINK FILES FOR COLLECT FILE %d +++++.", static_cast<int>(j));
    }
    appendSplitConfig(splitMap);
  } catch (const std::exception&) {
    QX_LOG(0, jobId, "HardLinkManager DEBUG:Could not create hard link split config file. Errno [%d]", errno);
    DeleteCtreeFiles();
    Cleanup();
    throw HardLinkManagerCriticalException(kCannotSplit);
  }
  return true;
}
