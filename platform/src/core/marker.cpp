// Debug marker files: whether one at a fixed name counts, and the waits
// that last as long as one does.

#include "qx/marker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "qx/files.h"
#include "qx/log.h"
#include "qx/name_trust.h"

namespace {

std::mutex m_ignoredMarkersMutex;
// Names of the markers this process ignored and logged.
std::set<std::string> m_ignoredMarkers;

// Why an entry found at a marker's name does not count; null when it does.
const char* refusal(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link never counts as a marker";
  if (!qx::trustedAccount(st.st_uid)) return "only a marker of root or of this process's user counts";
  if (!S_ISDIR(st.st_mode) && st.st_nlink != 1) return "a file with a second name does not count as a marker";
  return nullptr;
}

// The owner is named by number: a new worker asks between fork and exec,
// where a user-database lookup is not safe.
void logIgnoredOnce(const char* path, const struct stat& st, const char* why) {
  {
    std::lock_guard<std::mutex> lock(m_ignoredMarkersMutex);
    if (!m_ignoredMarkers.insert(path).second) return;
  }
  QX_LOG(0, EvDebug::getJobId(), "Ignoring the marker file '%s' of user %u: %s", path,
         static_cast<unsigned>(st.st_uid), why);
}

}  // namespace

namespace qx {

bool markerPresent(const char* path) {
  struct stat st;
  if (path == nullptr || lstat_utf(path, &st) != 0) return false;
  const char* why = refusal(st);
  if (why == nullptr) return true;
  logIgnoredOnce(path, st, why);
  return false;
}

bool markerPresent(const std::string& path) { return markerPresent(path.c_str()); }

void holdWhileMarkerPresent(const char* path, unsigned seconds) {
  while (markerPresent(path)) ::sleep(seconds > 0 ? seconds : 1);
}

void resetMarkerLogForTests() {
  std::lock_guard<std::mutex> lock(m_ignoredMarkersMutex);
  m_ignoredMarkers.clear();
}

}  // namespace qx
