// Flushes to stable storage, the record files a process noted for its final
// flush, and the trace a test reads their order from.
#include "qx/durable.h"
#include "qx/store_door.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "qx/files.h"
#include "qx/platform.h"

namespace qx {
namespace {

// The files and folders this process wrote since its last final flush:
// path -> whether it created or renamed it (its folder is flushed too); and
// every file or folder whose flush failed in this process, with its error.
// A failed flush is reported once by the system: the pages it could not
// write may be dropped, so a later flush that succeeds proves nothing, and
// the first error is the answer for that path from then on.
struct Noted {
  std::mutex lock;
  std::map<std::string, bool> paths;
  std::map<std::string, int> failed;

  static Noted& get() {
    static Noted* noted = [] {
      auto* n = new Noted;  // never freed: used until process exit
      // Nothing noted crosses a fork: what the parent wrote is the parent's
      // to flush (and its failed flushes the parent's to report), and a
      // child never waits on a lock held by another thread.
      pthread_atfork([] { get().lock.lock(); }, [] { get().lock.unlock(); },
                     [] {
                       get().paths.clear();
                       get().failed.clear();
                       get().lock.unlock();
                     });
      return n;
    }();
    return *noted;
  }

  void add(const std::string& path, bool named) {
    auto it = paths.find(path);
    if (it == paths.end())
      paths.emplace(path, named);
    else if (named)
      it->second = true;
  }
};

// The name a failed flush is remembered under: repeated slashes as one, no
// slash at the end, so two spellings of one path are one entry.
std::string failureKey(const std::string& path) {
  std::string key;
  key.reserve(path.size());
  for (const char c : path)
    if (c != '/' || key.empty() || key.back() != '/') key.push_back(c);
  if (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// The error of the failed flush of `path` in this process; 0 when none
// failed.
int failedBefore(const std::string& path) {
  Noted& noted = Noted::get();
  std::lock_guard<std::mutex> guard(noted.lock);
  const auto it = noted.failed.find(failureKey(path));
  return it == noted.failed.end() ? 0 : it->second;
}

void rememberFailure(const std::string& path, int rc) {
  Noted& noted = Noted::get();
  std::lock_guard<std::mutex> guard(noted.lock);
  noted.failed.emplace(failureKey(path), rc);
}

// Whether the knobs make this flush of `path` fail: only flushes of the
// path "sync.path" names count when it is set.
bool refusedFlush(const std::string& path) {
  const std::string only = knob::text("sync.path");
  return (only.empty() || failureKey(only) == failureKey(path)) && knob::countedRefuses("sync");
}

}  // namespace

int syncDescriptor(int fd, const std::string& path, bool dataOnly) {
  // Checked before the knob counts a flush: an answer from memory is none.
  if (const int before = failedBefore(path)) return before;
  int rc = 0;
  if (refusedFlush(path)) {
    rc = -EIO;
  } else {
    int done;
    do {
      done = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
    } while (done != 0 && errno == EINTR);
    // EINVAL: a special file (a device, a pipe), which keeps nothing to
    // flush.
    if (done != 0 && errno == EINVAL) return 0;
    if (done != 0) rc = -errno;
  }
  if (rc != 0) {
    rememberFailure(path, rc);
    return rc;
  }
  traceSync("sync", path);
  return 0;
}

int syncPath(const std::string& path, bool dataOnly) {
  // Also for a file gone since its flush failed: what it held was lost.
  if (const int before = failedBefore(path)) return before;
  // A name of the store is reached from its held folder, as the file or the
  // folder it is. Non-blocking elsewhere: a named pipe planted under the name
  // is not waited on (its flush then fails).
  int fd = -EXDEV;
  if (throughStoreDoor(path)) {
    struct stat st;
    fd = openStoreFileOrFolder(path, O_RDONLY | O_CLOEXEC, st);
  }
  if (fd == -EXDEV) {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -errno;
  }
  if (fd < 0) return fd;
  const int rc = syncDescriptor(fd, path, dataOnly);
  ::close(fd);
  return rc;
}

void noteWritten(const std::string& path, bool named) {
  Noted& noted = Noted::get();
  std::lock_guard<std::mutex> guard(noted.lock);
  noted.add(path, named);
}

int syncWritten(std::string* failedPath) {
  Noted& noted = Noted::get();
  std::map<std::string, bool> paths;
  {
    std::lock_guard<std::mutex> guard(noted.lock);
    paths.swap(noted.paths);
    // Every flush that failed is answered again, noted or not.
    for (const auto& f : noted.failed) paths.emplace(f.first, false);
  }
  std::map<std::string, bool> failed;
  int first = 0;
  auto failure = [&](const std::string& path, bool named, int rc) {
    failed.emplace(path, named);
    if (first != 0) return;
    first = rc;
    if (failedPath != nullptr) *failedPath = path;
  };
  // Files first, then the folders that hold their names.
  std::set<std::string> folders;
  for (const auto& p : paths) {
    const int rc = syncPath(p.first);
    if (rc == -ENOENT) continue;  // removed since: nothing of it to keep
    if (rc != 0) {
      failure(p.first, p.second, rc);
      continue;
    }
    if (p.second) folders.insert(CWuPath::GetHoldingFolder(p.first));
  }
  for (const std::string& folder : folders) {
    const int rc = syncPath(folder);
    if (rc != 0 && rc != -ENOENT) failure(folder, false, rc);
  }
  if (!failed.empty()) {
    std::lock_guard<std::mutex> guard(noted.lock);
    for (const auto& f : failed) noted.add(f.first, f.second);
  }
  return first;
}

void forgetFailedFlushesForTests() {
  Noted& noted = Noted::get();
  std::lock_guard<std::mutex> guard(noted.lock);
  noted.failed.clear();
}

void traceSync(const char* event, const std::string& subject) {
  if (knob::number("trace.sync", 0) == 0) return;
  appendLine(rootPath("sync.trace"), std::to_string(currentPid()) + "\t" + event + "\t" + subject);
}

}  // namespace qx
