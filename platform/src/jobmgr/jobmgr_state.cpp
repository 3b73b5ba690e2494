// The job state file: what the job manager would answer a job (its restart
// text, the stop request and its control operation), one "key=value" line per
// entry, replaced whole under a lock so concurrent writers never lose an
// entry.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>

#include "qx/jobmgr.h"
#include "qx/journal.h"
#include "qx/platform.h"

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

}  // namespace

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
  int lockFd = ::open((dir + "/state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) return -errno;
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
