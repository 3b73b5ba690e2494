// The hard-link manager's feature switch and the names of the hard-link
// world.

#include "HardLinkManager.h"

#include <cerrno>

bool HardLinkManager::HardLinkFeatureSupported() { return false; }

void HardLinkManager::DisableHardLinkFeature() {}

CWuError HardLinkManager::EnableHardLinkFeature() {
  return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EOPNOTSUPP, "optimized hard-link backup is not supported");
}

void HardLinkManager::closeHLTableClass() {}

std::string HardLinkManager::GeneratePhonyFileNameUsingStat(const statBuffer_t& st) {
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
