// Flushes to stable storage, the record files a process noted for its final
// flush, and the trace a test reads their order from.
#include "qx/durable.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "qx/platform.h"

namespace qx {
namespace {

// The files and folders this process wrote since its last final flush:
// path -> whether it created or renamed it (its folder is flushed too).
struct Noted {
  std::mutex lock;
  std::map<std::string, bool> paths;

  static Noted& get() {
    static Noted* noted = [] {
      auto* n = new Noted;  // never freed: used until process exit
      // Nothing noted crosses a fork: what the parent wrote is the parent's
      // to flush, and a child never waits on a lock held by another thread.
      pthread_atfork([] { get().lock.lock(); }, [] { get().lock.unlock(); },
                     [] {
                       get().paths.clear();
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

std::string folderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int syncDescriptor(int fd, const std::string& path, bool dataOnly) {
  if (knob::countedRefuses("sync")) return -EIO;
  int rc;
  do {
    rc = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // EINVAL: a special file (a device, a pipe), which keeps nothing to flush.
  if (rc != 0) return errno == EINVAL ? 0 : -errno;
  traceSync("sync", path);
  return 0;
}

int syncPath(const std::string& path, bool dataOnly) {
  // Non-blocking: a named pipe planted under the name is not waited on (its
  // flush then fails).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -errno;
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
    if (p.second) folders.insert(folderOf(p.first));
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

void traceSync(const char* event, const std::string& subject) {
  if (knob::number("trace.sync", 0) == 0) return;
  appendLine(rootPath("sync.trace"), std::to_string(currentPid()) + "\t" + event + "\t" + subject);
}

}  // namespace qx
