// The snapshot mapping file: where each volume's snapshot was mounted when
// the collect files were written, so that collect paths can be moved to
// where the snapshots are mounted now.
//
// Lines, no header:
//   r:<src>:<srcParent>:<mnt>:<mntParent>:   one per raw device, in set order
//   m:<source path>:<mount path>:            one per mapped volume, in key order
// Fields are not escaped.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mappers/SnapFSContentMapper.h"
#include "qx/files.h"
#include "qx/strings.h"

namespace {

// Size of the line buffer: lines of up to 2047 bytes are read whole.
constexpr int kMappingLineBuffer = 2048;

// The path with one trailing '/' (an empty path is the root "/").
std::string mkPathString(const std::string& path) {
  if (path.empty()) return "/";
  return path.back() == '/' ? path : path + "/";
}

}  // namespace

bool SnapFSContentMapper::saveMappingToFile(const std::string& path) {
  static const char* const tag = "SnapFSContentMapper::saveMappingToFile";
  FILE* file = fopen_utf(path.c_str(), "w");
  if (file == nullptr) {
    mLog.Error(tag, "Fail create output file '%s'", path.c_str());
    return false;
  }
  bool written = true;
  for (const RawDevInfo& device : mRawDevInfoList)
    written = written && fprintf(file, "r:%s:%s:%s:%s:\n", device.src.c_str(), device.srcParent.c_str(),
                                 device.mnt.c_str(), device.mntParent.c_str()) >= 0;
  for (const auto& entry : mProxyToHostMap)
    written = written && fprintf(file, "m:%s:%s:\n", entry.first.c_str(), entry.second.c_str()) >= 0;
  if (fclose(file) != 0) written = false;
  if (!written) {
    mLog.Error(tag, "Fail write output file '%s' errno [%d]", path.c_str(), errno);
    return false;
  }
  return true;
}

int SnapFSContentMapper::loadMappingFromFile(const std::string& path, std::map<std::string, std::string>& out) {
  static const char* const tag = "SnapFSContentMapper::loadMappingFromFile";
  FILE* file = fopen_utf(path.c_str(), "r");
  if (file == nullptr) {
    mLog.Error(tag, "Fail open file '%s'. Will use direct source to mount map", path.c_str());
    for (const auto& entry : mProxyToHostMap) out[mkPathString(entry.first)] = mkPathString(entry.second);
    return 1;
  }

  char buffer[kMappingLineBuffer];
  while (fgets(buffer, sizeof buffer, file) != nullptr) {
    if (buffer[0] == '\0') continue;
    std::string line = buffer;
    std::vector<std::string> fields;
    FXString::Split(line, ":", fields, true);
    bool valid = fields.size() >= 3 && (buffer[0] == 'm' || (buffer[0] == 'r' && fields.size() >= 5));
    if (!valid) {
      mLog.Error(tag, "invalid format in file '%s' [%s]", path.c_str(), buffer);
      break;
    }

    if (buffer[0] == 'r') {
      for (const RawDevInfo& device : mRawDevInfoList) {
        if (device.src != fields[1]) continue;
        if (mkPathString(fields[3]) != mkPathString(device.mnt)) out[mkPathString(fields[3])] = mkPathString(device.mnt);
        break;
      }
      for (const RawDevInfo& device : mRawDevInfoList) {
        if (device.srcParent != fields[2]) continue;
        if (mkPathString(fields[4]) != mkPathString(device.mntParent))
          out[mkPathString(fields[4])] = mkPathString(device.mntParent);
        break;
      }
      continue;
    }

    auto entry = mProxyToHostMap.find(fields[1]);
    if (entry == mProxyToHostMap.end()) {
      // A volume that is no longer in the set: nothing to move it to.
      mLog.DebugLvl(tag, 1, "No mount path for source path [%s] in the mapping file; skipped", fields[1].c_str());
      continue;
    }
    std::string current = mkPathString(entry->second);
    if (mkPathString(fields[2]) != current) out[mkPathString(fields[2])] = current;
  }
  fclose(file);
  return 1;
}
