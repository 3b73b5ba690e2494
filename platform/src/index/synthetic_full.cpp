// Synthetic-full verification: the collect lines the index wants backed up
// again, copied into a new collect file.

#include <unistd.h>

#include <string>

#include "qx/files.h"
#include "qx/index.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"

namespace qx {

// There is one items file for each appId: 7 gives index/synthfull/7 under the root.
std::string syntheticFullItemsPath(unsigned long appId) {
  return rootPath("index/synthfull/" + std::to_string(appId));
}

}  // namespace qx

bool verifySyntheticFull(unsigned long hivemarkId, unsigned long appId, int backupType, const std::string& jobToken,
                         const std::string& server, const std::string& failuresFile,
                         const std::string& newCollectFile, char, const std::string& clientName) {
  if (qx::knob::refuses("verifySyntheticFull")) return false;
  std::string lines;
  const std::string items = qx::syntheticFullItemsPath(appId);
  // A missing items file means that nothing has to be backed up again: lines stays empty and the
  // collect file is written empty. One that exists but cannot be read fails here, before the
  // collect file is touched.
  if (access_utf(items.c_str(), F_OK) == 0 && !qx::readFile(items, lines)) return false;
  if (qx::replaceFile(newCollectFile, lines) != 0) return false;
  // The token, server, failures file and client name are only recorded; none of them affects which
  // lines are copied.
  qx::journal(static_cast<uint64_t>(EvDebug::getJobId()), "verifySyntheticFull",
              {{"hivemarkId", std::to_string(hivemarkId)},
               {"appId", std::to_string(appId)},
               {"backupType", std::to_string(backupType)},
               {"jobToken", jobToken},
               {"server", server},
               {"failures", failuresFile},
               {"collectFile", newCollectFile},
               {"client", clientName}});
  return true;
}
