// The job-results store: raw results files handed out one per request, and
// result files that several processes of a job append whole lines to.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "config/platform_ini.h"
#include "core/private_store.h"
#include "qx/durable.h"
#include "qx/entry_judge.h"
#include "qx/jobmgr.h"
#include "qx/files.h"
#include "qx/platform.h"
#include "qx/write_gate.h"

namespace qx {

namespace {

// The directory that holds a job-results directory per hivemark.
std::string hivemarksDirectory() {
  return platformValueOr("JobResultsDirectory", rootPath("JobResults")) + "/QX_JobResults";
}

}  // namespace

std::string jobResultsDirectory(int hivemarkId, uint64_t jobId) {
  return hivemarksDirectory() + "/" + std::to_string(hivemarkId) + "/0/" + std::to_string(jobId);
}

namespace {

// Raw results files are named "<prefix><pid>.<sequence>": the prefix is
// "backup." for the backup results (kind 1), "raw<kind>." for other kinds.
std::string rawPrefix(int kind) { return kind == 1 ? std::string("backup.") : "raw" + std::to_string(kind) + "."; }

bool parseRawName(const std::string& name, const std::string& prefix, long& pid, long& seq) {
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  const char* p = name.c_str() + prefix.size();
  char* end = nullptr;
  pid = std::strtol(p, &end, 10);
  if (end == p || *end != '.') return false;
  p = end + 1;
  seq = std::strtol(p, &end, 10);
  return end != p && *end == '\0';
}

}  // namespace

bool readRawResults(int hivemarkId, uint64_t jobId, int kind, std::vector<std::string>& lines) {
  const std::string dir = jobResultsDirectory(hivemarkId, jobId);
  DIR* d = opendir_utf(dir.c_str());
  if (!d) return false;
  const std::string prefix = rawPrefix(kind);
  std::vector<std::tuple<long, long, std::string>> files;
  while (struct dirent* e = ::readdir(d)) {
    long pid, seq;
    if (parseRawName(e->d_name, prefix, pid, seq)) files.emplace_back(pid, seq, e->d_name);
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string text;
    if (!readFile(dir + "/" + std::get<2>(f), text)) return false;
    std::string::size_type start = 0;
    while (start < text.size()) {
      std::string::size_type nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
  }
  return true;
}

bool readJobRawResults(uint64_t jobId, int kind, std::vector<std::string>& lines) {
  std::vector<std::string> names;
  const int listed = listDirectory(hivemarksDirectory(), names);
  if (listed == -ENOENT) return true;
  if (listed != 0) return false;
  std::vector<int> hivemarks;
  for (const std::string& name : names) {
    char* end = nullptr;
    const long id = std::strtol(name.c_str(), &end, 10);
    if (name.empty() || *end != '\0' || id < 0 || id > INT32_MAX || std::to_string(id) != name) continue;
    if (access_utf(jobResultsDirectory(static_cast<int>(id), jobId).c_str(), F_OK) == 0)
      hivemarks.push_back(static_cast<int>(id));
  }
  std::sort(hivemarks.begin(), hivemarks.end());
  for (int hivemark : hivemarks)
    if (!readRawResults(hivemark, jobId, kind, lines)) return false;
  return true;
}

bool countChangedWhileRead(uint64_t jobId, ChangedWhileReadCount& count) {
  std::vector<std::string> lines;
  const bool read = readJobRawResults(jobId, 1, lines);
  const std::string changed = std::string(" ") + kChangedWhileReadReason;
  const std::string mayHaveChanged = std::string(" ") + kMayHaveChangedWhileReadReason;
  const std::string notDeleted = std::string(" ") + kNotDeletedAfterBackup;
  auto endsWith = [](const std::string& line, const std::string& end) {
    return line.size() > end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
  };
  count = ChangedWhileReadCount();
  for (const std::string& line : lines) {
    if (line.find(notDeleted) != std::string::npos) continue;
    if (endsWith(line, mayHaveChanged))
      ++count.mayHaveChanged;
    else if (endsWith(line, changed))
      ++count.changed;
  }
  return read;
}

std::string jobResultsHivemarksDirectory() { return hivemarksDirectory(); }

std::string removeLastJobFailures(const std::string& subclientDir) {
  for (const char* name : {"Failures.qxf", "scan_Failures.qxf"}) {
    const std::string path = subclientDir + "/" + name;
    // Only a file of this user's is removed: anything else there is named.
    const std::string refused = replaceRefusal(path);
    if (!refused.empty()) return refused;
    if (unlink_utf(path.c_str()) != 0 && errno != ENOENT)
      return "cannot remove the failures file " + path + " of the last job: " + strerror(errno);
  }
  return std::string();
}

}  // namespace qx

// ---- StoreResults ----

StoreResults::StoreResults(int hivemarkId, uint64_t jobId, bool, EvEvent*)
    : m_hivemarkId(hivemarkId), m_jobId(jobId),
      m_directory(qx::jobResultsDirectory(hivemarkId, jobId)) {}

StoreResults::~StoreResults() {}

const char* StoreResults::getDirectory() {
  qx::makeDirs(m_directory);
  return m_directory.c_str();
}

int StoreResults::openRaw(int kind, std::string& path) {
  if (qx::knob::countedRefuses("results.openRaw")) return -1;
  // No new results file behind a closed write gate.
  if (!qx::writeAllowed(m_directory)) {
    errno = ESTALE;
    return -1;
  }
  if (qx::makeDirs(m_directory) != 0) return -1;
  static std::atomic<long> sequence{0};
  const std::string stem = m_directory + "/" + qx::rawPrefix(kind) + std::to_string(::getpid()) + ".";
  // O_EXCL: a file left by an earlier process with the same id is never reused.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = stem + std::to_string(++sequence);
    int fd = open_utf(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      path = candidate;
      // A new file in a folder that may be new: both are flushed with this
      // process's other record files when it reports its work done.
      qx::noteWritten(candidate, true);
      qx::noteWritten(m_directory, true);
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// ---- ResultFile ----

namespace {

// The stream behind a ResultFile handle: bytes are held until a line feed
// completes a line, then every complete line goes out in one write on the
// O_APPEND descriptor, unless the write gate drops it (qx/write_gate.h). A
// handle opened behind a closed gate has no descriptor: it drops all.
struct LineCookie {
  int fd;
  std::string path;
  std::string partial;
};

bool writeWhole(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t w = ::write(fd, data, length);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    length -= static_cast<size_t>(w);
  }
  return true;
}

ssize_t cookieWrite(void* c, const char* buf, size_t size) {
  LineCookie* cookie = static_cast<LineCookie*>(c);
  cookie->partial.append(buf, size);
  std::string::size_type last = cookie->partial.rfind('\n');
  if (last == std::string::npos) return static_cast<ssize_t>(size);
  if (cookie->fd >= 0 && qx::writeAllowed(cookie->path) && !writeWhole(cookie->fd, cookie->partial.data(), last + 1)) {
    // Drop what this call added, so the stream does not write it twice.
    cookie->partial.resize(cookie->partial.size() - size);
    return -1;
  }
  cookie->partial.erase(0, last + 1);
  return static_cast<ssize_t>(size);
}

int cookieClose(void* c) {
  LineCookie* cookie = static_cast<LineCookie*>(c);
  int rc = 0;
  if (cookie->fd >= 0 && !cookie->partial.empty() && qx::writeAllowed(cookie->path) &&
      !writeWhole(cookie->fd, cookie->partial.data(), cookie->partial.size()))
    rc = -1;
  if (cookie->fd >= 0 && ::close(cookie->fd) != 0) rc = -1;
  delete cookie;
  return rc;
}

std::string parentOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

ResultFile::ResultFile(const std::string& path, bool createDirectories)
    : m_path(path), m_createDirectories(createDirectories) {}

FILE* ResultFile::openForWrite(bool truncate) {
  if (qx::knob::countedRefuses("results.openForWrite")) {
    errno = EACCES;
    return nullptr;
  }
  int fd = -1;
  if (qx::writeAllowed(m_path)) {
    if (m_createDirectories) {
      const std::string dir = parentOf(m_path);
      if (!dir.empty() && qx::makeDirs(dir) != 0) return nullptr;
    }
    fd = open_utf(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0),
                  0644);
    if (fd < 0) return nullptr;
    qx::noteWritten(m_path, true);
  }
  LineCookie* cookie = new LineCookie{fd, m_path, std::string()};
  cookie_io_functions_t io = {nullptr, cookieWrite, nullptr, cookieClose};
  FILE* f = ::fopencookie(cookie, "w", io);
  if (!f) {
    int saved = errno;
    if (fd >= 0) ::close(fd);
    delete cookie;
    errno = saved;
    return nullptr;
  }
  // Line buffered, so a line reaches the file as soon as its line feed is
  // written and other processes read it at once.
  ::setvbuf(f, nullptr, _IOLBF, 0);
  return f;
}

bool ResultFile::finalize(int* flushError, std::string* failedPath) {
  // The file may be new or renamed: its name is flushed with it.
  std::string failed = m_path;
  int rc = qx::syncPath(m_path);
  if (rc == -ENOENT) {
    // Nothing to publish: no failure either.
    if (flushError != nullptr) *flushError = 0;
    return false;
  }
  const std::string dir = parentOf(m_path);
  if (rc == 0 && !dir.empty()) rc = qx::syncPath(failed = dir);
  if (flushError != nullptr) *flushError = rc;
  if (rc != 0 && failedPath != nullptr) *failedPath = failed;
  return rc == 0;
}
