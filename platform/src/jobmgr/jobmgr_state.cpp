// The job state file: what the job manager would answer a job (its restart
// text, the stop request and its control operation), one "key=value" line per
// entry, replaced whole under a lock so concurrent writers never lose an
// entry.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

#include "core/private_store.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/journal.h"
#include "qx/platform.h"
#include "qx/store_door.h"

namespace qx {
namespace {



std::string statePath(uint64_t jobId) { return jobDirectory(jobId) + "/state"; }

void parseState(const std::string& text, std::map<std::string, std::string>& values) {
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::string::size_type eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    values[line.substr(0, eq)] = unescapeField(line.substr(eq + 1));
  }
}

// What this process last read of one state file, and the stat it had.
struct SeenState {
  struct stat st;
  bool trusted = false;  // its times were old enough to show any later change
  std::map<std::string, std::string> values;
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A change within the file system's time granularity of the last one could
// keep every time of the file (and a reused inode number its identity): only
// a file whose times lie this far in the past is trusted to show a change.
bool oldEnough(const struct stat& st) {
  constexpr long long kMarginNs = 200LL * 1000 * 1000;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  auto ns = [](const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  const long long newest = std::max(ns(st.st_mtim), ns(st.st_ctim));
  return ns(now) - newest > kMarginNs;
}

}  // namespace

bool pollJobState(uint64_t jobId, const std::string& key, std::string& value) {
  static std::mutex lock;
  static std::map<std::string, SeenState> seen;  // by path: the root may change
  const std::string path = statePath(jobId);
  std::lock_guard<std::mutex> guard(lock);
  struct stat st;
  if (stat_utf(path.c_str(), &st) != 0) {
    seen.erase(path);
    return false;
  }
  SeenState& state = seen[path];
  if (!state.trusted || !sameFile(state.st, st)) {
    std::string text;
    if (!readFile(path, text)) {
      seen.erase(path);
      return false;
    }
    state.values.clear();
    parseState(text, state.values);
    // Replaced after the stat: the next poll finds another stat and reads
    // again, so what is kept is never older than the file.
    state.st = st;
    state.trusted = oldEnough(st);
  }
  auto it = state.values.find(key);
  if (it == state.values.end()) return false;
  value = it->second;
  return true;
}

bool readJobState(uint64_t jobId, const std::string& key, std::string& value) {
  std::string text;
  if (!readFile(statePath(jobId), text)) return false;
  std::map<std::string, std::string> values;
  parseState(text, values);
  auto it = values.find(key);
  if (it == values.end()) return false;
  value = it->second;
  return true;
}

int writeJobState(uint64_t jobId, const std::string& key, const std::string& value) {
  if (key.empty() || key.find_first_of("=\n") != std::string::npos) return -EINVAL;
  const std::string dir = jobDirectory(jobId);
  int rc = makeDirs(dir);
  if (rc != 0) return rc;
  // The lock serialises read-modify-write cycles of all processes of the job;
  // readers need none because the file is only ever replaced by a rename.
  const std::string lockPath = dir + "/state.lock";
  int lockFd = openPastGate(lockPath, O_RDWR | O_CREAT | O_CLOEXEC);
  if (lockFd < 0) return lockFd;
  while (::flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      rc = -errno;
      ::close(lockFd);
      return rc;
    }
  }
  std::string text;
  std::map<std::string, std::string> values;
  if (readFile(statePath(jobId), text)) parseState(text, values);
  values[key] = value;
  std::string out;
  for (const auto& kv : values) out += kv.first + "=" + escapeField(kv.second) + "\n";
  rc = replaceFile(statePath(jobId), out);
  ::close(lockFd);  // releases the lock
  return rc;
}

}  // namespace qx
