// Merging the split hard-link collect files into the regular collect files:
// every collect file of the job is renumbered from 1, the split files of a
// key just before its regular collect files, and the merged and regular
// split configurations are written for dispatch and restart.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "HardLinkManager.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/read_stream.h"
#include "qx/strings.h"

namespace {

const char kCannotMerge[] =
    "HardLinkManager CRITICAL EXCEPTION. Hard Link Feature should be disabled and should fail the phase or job";
const char kWorkExtension[] = ".tmpl";

// Whether a name stands at `path`, asked of the store's door for a name of
// the store.
bool exists(const std::string& path) {
  struct stat st;
  return stat_utf(path.c_str(), &st) == 0;
}

// The leading decimal digits of a member or key text (0 when there are
// none); a comma-separated member list gives its first number.
uint64_t numberOf(const std::string& text) { return strtoull(text.c_str(), nullptr, 10); }

std::string withoutFirstH(std::string member) {
  const size_t h = member.find('H');
  if (h != std::string::npos) member.erase(h, 1);
  return member;
}

// Adds every non-empty line of a split configuration to `groups`: its first
// blank-separated token is the key; the members are the further tokens as
// "H<n>" (hard-link split configuration) or every token, the key included,
// unchanged (regular split configuration). False on a read error.
bool addSplitConfigLines(qx::ReadStream& in, bool hardLink, std::map<std::string, std::vector<std::string>>& groups) {
  const int64_t jobId = EvDebug::getJobId();
  std::string line;
  std::vector<std::string> tokens;
  while (std::getline(in, line)) {
    if (line.empty() || Tokenize(line, tokens, " ") == 0) continue;
    std::vector<std::string>& members = groups[tokens[0]];
    QX_LOG(3, jobId, "added key %s", tokens[0].c_str());
    for (size_t i = hardLink ? 1 : 0; i < tokens.size(); ++i) {
      if (!hardLink) QX_LOG(2, jobId, "00005+++++++next collect file number is  ++++++++++");
      members.push_back(hardLink ? "H" + tokens[i] : tokens[i]);
      QX_LOG(3, jobId, "added key %s value %s", tokens[0].c_str(), members.back().c_str());
    }
  }
  return !in.bad();
}

}  // namespace

void HardLinkManager::renameHardLinkFile(const std::string& from, const std::string& to) {
  if (rename_utf(from.c_str(), to.c_str()) != 0 || !exists(to)) {
    QX_LOG(0, EvDebug::getJobId(), "HCollectFile DEBUG:Could not rename the file %s to %s: Error [%d]", from.c_str(),
           to.c_str(), errno);
    throw HardLinkManagerBaseException("Could not rename the file.");
  }
}

std::string HardLinkManager::collectPath(uint64_t n, const char* extension) const {
  return m_jobResultsDir + "/" + m_collectName + std::to_string(n) + extension;
}

void HardLinkManager::readHardLinkSplitConfig(GroupMap& groups) {
  const char kCannotRead[] = "Error while creating HCollect_split_config";
  const std::string path = GenerateHCollectSplitConfigFileName(m_jobResultsDir);
  qx::ReadStream in(path.c_str());
  if (!in.is_open()) {
    QX_LOG(2, EvDebug::getJobId(), "+++++++Failed to open  input stream for hCollectSplitFileName %s ++++++++++.",
           path.c_str());
    throw HardLinkManagerBaseException(kCannotRead);
  }
  if (!addSplitConfigLines(in, true, groups)) throw HardLinkManagerBaseException(kCannotRead);
}

// The scan's "split_config" is kept as "split_config.orig" before it is
// read; a missing one adds nothing.
void HardLinkManager::readRegularSplitConfig(GroupMap& groups) {
  const std::string path = GenerateCollectSplitConfigFileName(m_jobResultsDir);
  try {
    copy_file(path, path + ".orig", true);
  } catch (const HardLinkManagerBaseException&) {
  }
  qx::ReadStream in(path.c_str());
  if (!in.is_open()) {
    QX_LOG(2, EvDebug::getJobId(), "+++++++Failed to open  input stream for CollectSplitFileName %s ++++++++++.",
           path.c_str());
    return;
  }
  if (!addSplitConfigLines(in, false, groups))
    throw HardLinkManagerBaseException("Error analyzing regular collect file splitting");
}

// Moves `from` to the regular collect file of the next number under the
// working extension and returns that number as a member text.
std::string HardLinkManager::moveToNext(const std::string& from, const char* logPrefix, MergeState& state) {
  const int64_t jobId = EvDebug::getJobId();
  const std::string number = std::to_string(state.next);
  const std::string to = collectPath(state.next, kWorkExtension);
  QX_LOG(2, jobId, "%s+++++++moving %s to %s ++++++++++.", logPrefix, from.c_str(), to.c_str());
  renameHardLinkFile(from, to);
  state.moved.push_back(to);
  ++state.next;
  QX_LOG(2, jobId, "%s+++++++moved %s to %s ++++++++++.", logPrefix, from.c_str(), to.c_str());
  return number;
}

// Renumbers the files of one group: its split files first, then either a
// copy of the key's own regular collect file (a key without regular
// members) or its regular members (first, and the range start to end).
void HardLinkManager::renumberGroup(const std::string& key, std::vector<std::string>& members, MergeState& state) {
  const int64_t jobId = EvDebug::getJobId();
  const auto firstRegular = std::find_if(members.begin(), members.end(), IfNotHardLinkCollectFile());
  const size_t p = static_cast<size_t>(firstRegular - members.begin());
  for (size_t i = 0; i < p; ++i) {
    const std::string from =
        HCollectFile::GetHCollectFilePath(static_cast<int32_t>(numberOf(members[i].substr(1))), m_jobResultsDir,
                                          m_collectName, ".qxf");
    members[i] = "H" + moveToNext(from, "11", state);
  }

  if (p == members.size()) {
    const std::string from = collectPath(numberOf(key), ".qxf");
    const std::string to = collectPath(state.next, kWorkExtension);
    members.push_back(std::to_string(state.next));
    ++state.next;
    if (!exists(from)) {
      QX_LOG(3, jobId, "22 %s does not exists", from.c_str());
      ++state.missing;
      return;
    }
    try {
      copy_file(from, to, true);
    } catch (const HardLinkManagerBaseException&) {
      throw HardLinkManagerBaseException("Error while creating CollectTot*.tmpl files");
    }
    state.moved.push_back(to);
    QX_LOG(2, jobId, "22+++++++Copied %s to %s successfully++++++++++.", from.c_str(), to.c_str());
    return;
  }

  const uint64_t start = numberOf(members[p]);
  const uint64_t mid = p + 1 < members.size() ? numberOf(members[p + 1]) : 0;
  const uint64_t end = p + 2 < members.size() ? numberOf(members.back()) : mid;
  if (start == 0) {
    QX_LOG(2, jobId, "66++++++check start is %s ++++++++++.", members[p].c_str());
    members.clear();  // the group is dropped from both configurations
    return;
  }
  members[p] = moveToNext(collectPath(start, ".qxf"), "44", state);
  if (mid == 0 || end == 0) return;
  if (end < mid) {
    QX_LOG(2, jobId, "66++++++check end is less than start start %s end %s ++++++++++.", members[p + 1].c_str(),
           members.back().c_str());
    return;
  }
  for (uint64_t i = mid; i <= end; ++i) {
    QX_LOG(2, jobId, "+++++++ctr %d mid %d end %d++++++++++.", static_cast<int>(i), static_cast<int>(mid),
           static_cast<int>(end));
    const std::string number = std::to_string(state.next);
    if (i == mid) members[p + 1] = number;
    if (i == end && p + 2 < members.size()) members[p + 2] = number;
    moveToNext(collectPath(i, ".qxf"), "55", state);
  }
}

// Moves every working file to its final name (".tmpl" becomes ".qxf").
void HardLinkManager::finishMoves(const std::vector<std::string>& moved) {
  const int64_t jobId = EvDebug::getJobId();
  for (const std::string& from : moved) {
    const size_t dot = from.rfind('.');
    if (dot == std::string::npos) {
      QX_LOG(2, jobId, "+++++++CRITICAL ERROR WHILE MOVING  %s to %s ++++++++++.", from.c_str(), from.c_str());
      throw HardLinkManagerBaseException("Error Move CollectTot*.tmpl files to  CollectTot*.qxf");
    }
    const std::string to = from.substr(0, dot + 1) + "qxf" + (from.size() > dot + 5 ? from.substr(dot + 5) : "");
    if (!exists(from)) continue;
    QX_LOG(2, jobId, "44+++++++moving %s to %s ++++++++++.", from.c_str(), to.c_str());
    renameHardLinkFile(from, to);
    QX_LOG(2, jobId, "44+++++++moved %s to %s ++++++++++.", from.c_str(), to.c_str());
  }
}

// Writes a configuration whole: a failed write leaves the old one.
void HardLinkManager::writeConfig(const std::string& path, const std::string& text, const char* failure) {
  if (qx::replaceFile(path, text) != 0) {
    QX_LOG(2, EvDebug::getJobId(), "+++++++Failed to open  output stream for hCollectSplitFileName %s ++++++++++.",
           path.c_str());
    throw HardLinkManagerBaseException(failure);
  }
}

// "Merged_split_config": per group with members, each member and a blank.
void HardLinkManager::writeMergedSplitConfig(const GroupMap& groups) {
  const int64_t jobId = EvDebug::getJobId();
  std::string text;
  for (const auto& group : groups) {
    if (group.second.empty()) continue;
    QX_LOG(2, jobId, "++1+%s ", group.first.c_str());
    for (const std::string& member : group.second) {
      QX_LOG(2, jobId, "++3+%s ", member.c_str());
      text += member + " ";
    }
    text += "\n";
  }
  writeConfig(GenerateMergedSplitConfigFileName(m_jobResultsDir), text,
              "Error while creating the Merged split config file");
}

// "split_config": per group with members its first new number alone, or
// its first, second and last, a range that covers all its numbers.
void HardLinkManager::writeRegularSplitConfig(const GroupMap& groups) {
  std::string text;
  for (const auto& group : groups) {
    const std::vector<std::string>& members = group.second;
    if (members.empty()) continue;
    const std::string h = withoutFirstH(members.front());
    const std::string v = members.size() > 1 ? withoutFirstH(members[1]) : std::string();
    const std::string u = withoutFirstH(members.back());
    text += h;
    if (v.empty() && u != h)
      text += " " + u + " " + u;
    else if (!v.empty() && u.empty() && v != h)
      text += " " + v + " " + v;
    else if (!v.empty() && !u.empty())
      text += " " + v + " " + u;
    text += "\n";
  }
  writeConfig(GenerateCollectSplitConfigFileName(m_jobResultsDir), text,
              "Error while creating the final split config file");
}

bool HardLinkManager::MergeSplitFiles(unsigned& collectNumber, int& missing) {
  if (!HardLinkFeatureSupported()) return false;
  const int64_t jobId = EvDebug::getJobId();
  missing = 0;
  try {
    GroupMap groups;
    readHardLinkSplitConfig(groups);
    readRegularSplitConfig(groups);
    MergeState state;
    QX_LOG(2, jobId, "00000+++++++next collect file number is  ++++++++++ %d.", static_cast<int>(state.next));
    for (auto& group : groups) renumberGroup(group.first, group.second, state);
    missing = state.missing;
    collectNumber = static_cast<unsigned>(state.next);
    finishMoves(state.moved);
    writeMergedSplitConfig(groups);
    writeRegularSplitConfig(groups);
  } catch (const std::exception&) {
    QX_LOG(0, jobId,
           "HardLinkManager DEBUG:+++5+++HardLinkManager CRITICAL EXCEPTION. Hard Link Feature would be disabled and "
           "would fail the phase or job Errno [%d]",
           errno);
    DeleteCtreeFiles();
    Cleanup();
    collectNumber = 1;
    throw HardLinkManagerCriticalException(kCannotMerge);
  }
  Cleanup();
  return true;
}

void copy_file(const std::string& from, const std::string& to, bool overwrite) {
  if (!overwrite && exists(to)) throw HardLinkManagerBaseException("Output file already exists");
  struct stat st;
  if (stat_utf(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || access_utf(from.c_str(), R_OK) != 0)
    throw HardLinkManagerBaseException("Unable to open input file");
  if (FXFile::QXCopyFile(from, to, 0).IsError()) throw HardLinkManagerBaseException("Unable to open output file");
}
