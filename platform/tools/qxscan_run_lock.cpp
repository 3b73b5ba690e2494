// scripts/run's lock on the platform root (qxscan_run_lock.h).

#include "qxscan_run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qx/job_run.h"
#include "qx/platform.h"
#include "qx/store_door.h"

namespace {

constexpr size_t kMostIdBytes = 32;
constexpr size_t kMostLineBytes = 4096;

// The answer for a name of the root that could not be used: its refusal
// when the door gave one, else the system's reason.
bool refused(const std::string& path, int rc, const std::string& refusal, std::string& answer) {
  if (!refusal.empty())
    answer += "bad\t" + path + "\t" + refusal + "\n";
  else
    answer += "cannot\t" + path + "\t" + strerror(-rc) + "\n";
  return false;
}

}  // namespace

bool takeRunLock(const std::string& holderLine, int& lockFd, std::string& lastId, std::string& answer) {
  const std::string run = qx::rootPath("run"), lock = qx::rootPath("run/lock");
  std::string refusal;
  // Made when missing, private, through the door; anything else at either
  // name is named.
  int rc = qx::makeStoreFolders(run);
  if (rc != 0) {
    const int held = qx::openStoreFile(run, O_RDONLY | O_DIRECTORY | O_CLOEXEC, &refusal);
    if (held >= 0) ::close(held);
    return refused(run, rc, refusal, answer);
  }
  const int fd = qx::openStoreFilePastGate(lock, O_RDWR | O_CREAT | O_CLOEXEC, &refusal);
  if (fd < 0) return refused(lock, fd, refusal, answer);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    if (error != EWOULDBLOCK) {
      ::close(fd);
      return refused(lock, -error, "", answer);
    }
    char text[kMostLineBytes + 1];
    const ssize_t got = ::pread(fd, text, kMostLineBytes, 0);
    std::string line(text, got > 0 ? static_cast<size_t>(got) : 0);
    answer += "busy\t" + line.substr(0, line.find('\n'));
    struct stat st;
    if (::fstat(fd, &st) == 0)
      for (const auto& holder : qx::processesHolding(st, false))
        answer += "\n" + std::to_string(holder.first) + "\t" + holder.second;
    answer += "\n";
    ::close(fd);
    return false;
  }
  // Held: the holder's line replaces what the last holder wrote.
  const int writing = qx::openStoreFilePastGate(lock, O_WRONLY | O_TRUNC | O_CLOEXEC, &refusal);
  if (writing < 0) {
    ::close(fd);
    return refused(lock, writing, refusal, answer);
  }
  const bool wrote = ::write(writing, holderLine.data(), holderLine.size()) == static_cast<ssize_t>(holderLine.size());
  const int error = errno;
  ::close(writing);
  if (!wrote) {
    ::close(fd);
    answer += "cannot write " + lock + "\t" + (error != 0 ? strerror(error) : "a short write") + "\n";
    return false;
  }
  // The last job id, read now that no other run may change it.
  refusal.clear();
  const std::string idPath = qx::rootPath("run/last-job-id");
  const int idFd = qx::openStoreFilePastGate(idPath, O_RDONLY | O_CLOEXEC, &refusal);
  lastId.clear();
  if (idFd >= 0) {
    char text[kMostIdBytes];
    const ssize_t got = ::read(idFd, text, sizeof text);
    ::close(idFd);
    if (got > 0) lastId.assign(text, static_cast<size_t>(got));
    lastId = lastId.substr(0, lastId.find('\n'));
  } else if (idFd != -ENOENT) {
    ::close(fd);
    answer += "bad\t" + idPath + "\t" +
              (refusal.empty() ? idPath + " cannot be read (" + strerror(-idFd) + ")" : refusal) + "\n";
    return false;
  }
  lockFd = fd;
  return true;
}
