// lstat with a time limit: the call runs on a thread of its own; when the
// limit passes first, the caller goes on and the thread is left to end
// whenever the file system answers.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "qx/files.h"
#include "qx/platform.h"

namespace {

// What the caller and the stat thread share; it lives as long as either
// holds it, so a thread left behind never writes into freed memory.
struct PendingStat {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int result = -1;
  int error = 0;
  struct stat st;
};

void runStat(const std::shared_ptr<PendingStat>& pending, const std::string& path, bool hang) {
  // A mount that never answers.
  while (hang) pause();
  struct stat st;
  int error = 0;
  const int result = lstat_utf(path.c_str(), &st);
  if (result != 0) error = errno;
  std::lock_guard<std::mutex> lock(pending->mutex);
  pending->result = result;
  pending->error = error;
  if (result == 0) pending->st = st;
  pending->finished = true;
  pending->done.notify_all();
}

}  // namespace

TimedStat::TimedStat(unsigned seconds) : m_seconds(seconds) {}

const struct stat* TimedStat::class_lstat(const char* path) {
  m_errno = 0;
  if (path == nullptr) {
    m_errno = EFAULT;
    return nullptr;
  }
  const long long limitMs = qx::knob::number("TimedStat.limitMs", static_cast<long long>(m_seconds) * 1000);
  auto pending = std::make_shared<PendingStat>();
  try {
    const bool hang = qx::knob::text("TimedStat.hang") == path;
    std::thread(runStat, pending, std::string(path), hang).detach();
  } catch (const std::system_error& error) {
    m_errno = error.code().value() != 0 ? error.code().value() : EAGAIN;
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->done.wait_for(lock, std::chrono::milliseconds(limitMs), [&pending] { return pending->finished; }))
    return nullptr;  // timed out: errno 0
  if (pending->result != 0) {
    m_errno = pending->error != 0 ? pending->error : EIO;
    return nullptr;
  }
  m_stat = pending->st;
  return &m_stat;
}
