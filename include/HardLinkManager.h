#pragma once
// The hard-link manager's process-wide parts used by the job driver and item
// streaming: the feature switch and the names of the hard-link world (split
// configuration files and the phony name of an inode).

#include <string>

#include "HCollectFile.h"
#include "qx/error.h"

// Every phony name begins with this marker; a path that begins with it is
// never a real item.
constexpr const char* kHardLinkPhonyNamePrefix = "/__QXHardLink@-@-Files__/";

class HardLinkManager {
 public:
  // Whether optimised hard-link backup is supported: always false. With it
  // off the merged split configuration is never read and no collect file
  // waits for a hard-link collect file.
  static bool HardLinkFeatureSupported();
  // Switch the process-wide feature off and on. The feature is not
  // supported by this build: disabling changes nothing, enabling fails
  // (error EOPNOTSUPP).
  static void DisableHardLinkFeature();
  static CWuError EnableHardLinkFeature();
  // Closes the process-wide hard-link table when it is open; this build
  // never opens one.
  static void closeHLTableClass();

  // "/__QXHardLink@-@-Files__/<inode>_<device>_<ctime>": inode and device
  // unsigned decimal, the status-change time (seconds) signed decimal.
  static std::string GeneratePhonyFileNameUsingStat(const statBuffer_t& st);
  // The same name as GeneratePhonyFileNameUsingStat.
  static std::string GeneratePhonyFileName(const statBuffer_t& st);

  // "<dir>/HCollect_split_config", "<dir>/split_config" and
  // "<dir>/Merged_split_config".
  static std::string GenerateHCollectSplitConfigFileName(const std::string& dir);
  static std::string GenerateCollectSplitConfigFileName(const std::string& dir);
  static std::string GenerateMergedSplitConfigFileName(const std::string& dir);
};
