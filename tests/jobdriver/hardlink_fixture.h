#pragma once
// What the hard-link tests share: the feature switch of this test program
// (off unless a test turns it on for its scope) and stat records of chosen
// fields.

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "qx/fsread.h"

namespace qxtest {

// While an object lives, HardLinkManager::HardLinkFeatureSupported() reports
// true in this process.
class HardLinkFeatureOn {
 public:
  HardLinkFeatureOn();
  ~HardLinkFeatureOn();
  HardLinkFeatureOn(const HardLinkFeatureOn&) = delete;
  HardLinkFeatureOn& operator=(const HardLinkFeatureOn&) = delete;
};

// A stat record holding only the fields hard-link entries carry.
inline statBuffer_t hardLinkStat(uint64_t inode, uint64_t device, int64_t ctime, int64_t size) {
  statBuffer_t st;
  memset(&st, 0, sizeof st);
  st.st_ino = inode;
  st.st_dev = device;
  st.st_ctime = ctime;
  st.st_size = size;
  return st;
}

inline bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace qxtest
