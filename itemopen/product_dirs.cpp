// The product's own directories (logs, job results, installation, index
// cache, registry) and the tests that tell whether a path lies in one of
// them; the item openers and senders treat the product's own files apart.

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "MerrowFile.h"
#include "PathPrefix.h"
#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/installation.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/store_door.h"

namespace {

// Process-wide names, filled by initvorlandirs. An empty name matches no
// path.
std::string m_strVorlanLogs;
std::string m_strVorlanLogRealPath;
std::string m_strVorlanJobResults;
std::string m_strVorlanDir;
std::string m_strVorlanIndexCache;
const char* const kVorlanRegistry = "/etc/TessalyRegistry";

// True when `directory` is named and covers `path` at a component boundary.
// A plain byte prefix would take /var/log/xy for a file of the log folder
// /var/log/x: a user's item there that fails while errors are tolerated
// would be passed over with no failure recorded, and the job would report
// success without it.
bool covers(const std::string& directory, const char* path) {
  return !directory.empty() && pathPrefixLength(path, directory) != std::string::npos;
}

// The path by which the system names the folder `path`: a folder of the
// store is its held folder's name (the root's, or that of the folder a
// setting names), as the system names the descriptor held, and its names
// beneath it, which the store's door reaches never through a link; any
// other, or any where the system names no descriptor (no /proc), as
// FXPath::MakeRealPath resolves it.
CWuError realPathOf(const std::string& path, std::string& real) {
  if (!qx::throughStoreDoor(path)) return FXPath::MakeRealPath(path, real);
  const std::string& root = qx::platformRoot();
  const bool beneathRoot = path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                           (path[root.size()] == '/' || root == "/");
  const std::string held = beneathRoot ? root : path;
  const int fd = qx::openStoreFile(held, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -fd, "%s", held.c_str());
  const int rc = qx::systemNameOf(fd, real);
  ::close(fd);
  if (rc == -ENOENT) return FXPath::MakeRealPath(path, real);
  if (rc != 0 || real.empty() || real[0] != '/')
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, rc != 0 ? -rc : ENAMETOOLONG, "%s", path.c_str());
  std::string beneath = path.substr(held.size());
  beneath.erase(0, beneath.find_first_not_of('/'));
  if (!beneath.empty()) real += (real == "/" ? "" : "/") + beneath;
  while (real.size() > 1 && real.back() == '/') real.pop_back();
  return CWuError::Success();
}

}  // namespace

void initvorlandirs() {
  if (const char* logs = QXPI_EventManager::getLogFilesDirectory()) {
    m_strVorlanLogs = logs;
    std::string real;
    if (!realPathOf(m_strVorlanLogs, real).IsError()) m_strVorlanLogRealPath = real;
  }
  const char* client = QXPI_Focus::getFocusClientName(true);
  QXPI_HiveClient hiveClient;
  char jobResults[4096];
  if (hiveClient.getJobResultsDirectory(client, jobResults, sizeof(jobResults)))
    m_strVorlanJobResults = jobResults;
  if (const char* installDir = QXPI_Base::getVorlanDirectory()) m_strVorlanDir = installDir;
  QXPI_Spoolward spoolward;
  if (const char* indexCache = spoolward.getIndexCacheDirectory(client)) m_strVorlanIndexCache = indexCache;

  QX_LOG(2, 0, "Vorlan logs:%s", m_strVorlanLogs.c_str());
  QX_LOG(2, 0, "Vorlan jobResults:%s", m_strVorlanJobResults.c_str());
  QX_LOG(2, 0, "Vorlan dir:%s", m_strVorlanDir.c_str());
}

const std::string& vorlanJobResultsDirectory() { return m_strVorlanJobResults; }

int isvorlanLogFile(const char* path) {
  if (path == nullptr) return 0;
  return covers(m_strVorlanLogs, path) || covers(m_strVorlanLogRealPath, path) ? 1 : 0;
}

int isvorlanFile(const char* path) {
  if (path == nullptr) return 0;
  return covers(m_strVorlanLogs, path) || covers(m_strVorlanLogRealPath, path) ||
                 covers(m_strVorlanIndexCache, path) || covers(m_strVorlanJobResults, path) ||
                 covers(m_strVorlanDir, path) || covers(kVorlanRegistry, path)
             ? 1
             : 0;
}

void resetVorlanDirsForTests() {
  m_strVorlanLogs.clear();
  m_strVorlanLogRealPath.clear();
  m_strVorlanJobResults.clear();
  m_strVorlanDir.clear();
  m_strVorlanIndexCache.clear();
}
