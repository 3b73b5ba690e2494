#pragma once
// Share auto-mount service: the folder network shares are mounted under, the
// names of their mount points, and mounting and unmounting them.
//
// Mounts are real (mount(2), which needs privileges) unless the mount table
// is faked by "<root>/mounts": a mount or unmount then adds or removes the
// share's line in that file, so tests see it through the mount table, and
// the share's content is a local directory under the root,
// "<root>/shares/<source without its leading '/'>", which a mount moves onto
// the mount point and an unmount moves back (a share without such a
// directory mounts empty).
// Knob (counted): "FileShareAutoMount::mount" makes mount fail.

#include <cstdint>
#include <string>

#include "qx/error.h"

class FileShareAutoMount {
 public:
  // "<root>/automount".
  static std::string getMountFolder();
  // "<jobType>_<hivemarkId>_<applicationId>_<jobId>_<guid>": the name of a
  // share's mount point under the mount folder.
  static std::string getMountFilename(int jobType, uint32_t hivemarkId, uint32_t applicationId, uint64_t jobId,
                                      const std::string& guid);
  // "<jobType>_<hivemarkId>_<applicationId>_": the start of every mount
  // point name of that job type and application.
  static std::string getMountFilenamePrefix(int jobType, uint32_t hivemarkId, uint32_t applicationId);

  // The mount source of a scanned share path: the path itself.
  // `fsType` gets "cifs" for "//server/share" paths and "nfs" otherwise;
  // `isNfs` tells which. Error (EINVAL) for an empty path.
  static CWuError convertScanToMountFormat(const std::string& path, std::string& source, std::string& fsType,
                                           bool& isNfs);
  // Where `source` is mounted now (the last such line of the mount table),
  // with its type and options; `mountFolder` when not empty limits the
  // search to mount points below it. Any output may be null. Error ENOENT
  // when it is not mounted.
  static CWuError getMountDetail(const std::string& source, const std::string& mountFolder,
                                 std::string* mountPoint, std::string* fsType, std::string* options);
  // Mounts `source` on `target` (created when `createTarget`). `fixOptions`
  // has no effect. Errno error on failure.
  static CWuError mount(const std::string& source, const std::string& target, const std::string& fsType,
                        const std::string& options, bool createTarget, int fixOptions);
  // Unmounts every mount point directly under `mountFolder` whose name
  // begins with `prefix`. Returns the first failure, after trying all.
  static CWuError unmountAllWithPrefix(const std::string& mountFolder, const std::string& prefix);
};
