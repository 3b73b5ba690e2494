// What scripts/run asks of the programs' judge (qxscan_run_lock.h).

#include "qxscan_run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qx/entry_judge.h"
#include "qx/job_run.h"
#include "qx/platform.h"
#include "qx/store_door.h"

namespace {

constexpr size_t kMostIdBytes = 32;
constexpr size_t kMostLineBytes = 4096;

void say(const std::string& line) { printf("%s\n", line.c_str()); }

// The answer for a name of the root that could not be used: its refusal
// when the door gave one, else the system's reason.
int sayRefused(const std::string& path, int rc, const std::string& refusal) {
  if (!refusal.empty())
    say("bad\t" + path + "\t" + refusal);
  else
    say("cannot\t" + path + "\t" + strerror(-rc));
  return 0;
}

// A line per file of `paths`: what stands there, judged as the programs
// judge a file they read.
void judgeFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::string refusal;
    const int fd = qx::openStoreFile(path, O_RDONLY | O_CLOEXEC, &refusal);
    if (fd >= 0) {
      ::close(fd);
      say("file\t" + path);
    } else if (fd == -ENOENT) {
      say("none\t" + path);
    } else {
      sayRefused(path, fd, refusal);
    }
  }
}

}  // namespace

int runLockForm(const std::string& rootRefusal, int fd, const std::string& holderLine,
                const std::vector<std::string>& files) {
  if (!rootRefusal.empty()) {
    say("root\t" + rootRefusal);
    return 0;
  }
  const std::string run = qx::rootPath("run"), lock = qx::rootPath("run/lock");
  std::string refusal;
  if (fd < 0) {
    // Made when missing, private, through the door; anything else at either
    // name is named.
    int rc = qx::makeStoreFolders(run);
    if (rc != 0) {
      const int held = qx::openStoreFile(run, O_RDONLY | O_DIRECTORY | O_CLOEXEC, &refusal);
      if (held >= 0) ::close(held);
      return sayRefused(run, rc, refusal);
    }
    rc = qx::openStoreFilePastGate(lock, O_RDWR | O_CREAT | O_CLOEXEC, &refusal);
    if (rc < 0) return sayRefused(lock, rc, refusal);
    ::close(rc);
    say("ok");
    return 0;
  }
  // The descriptor the script opened: the file the door judged at the name.
  struct stat given, named;
  const int atName = qx::openStoreFilePastGate(lock, O_RDONLY | O_CLOEXEC, &refusal);
  if (atName < 0) return sayRefused(lock, atName, refusal);
  const bool same = ::fstat(fd, &given) == 0 && ::fstat(atName, &named) == 0 && given.st_dev == named.st_dev &&
                    given.st_ino == named.st_ino;
  ::close(atName);
  if (!same || qx::judgeEntry(given, qx::EntryUse::kWrite) != 0) {
    say("bad\t" + lock + "\twas replaced while this run took it");
    return 0;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return sayRefused(lock, -errno, "");
    char text[kMostLineBytes + 1];
    const ssize_t got = ::pread(fd, text, kMostLineBytes, 0);
    std::string line(text, got > 0 ? static_cast<size_t>(got) : 0);
    line = line.substr(0, line.find('\n'));
    std::string answer = "busy\t" + line;
    for (const auto& holder : qx::processesHolding(given))
      answer += "\n" + std::to_string(holder.first) + "\t" + holder.second;
    say(answer);
    return 0;
  }
  // Held: the holder's line replaces what the last holder wrote.
  const int writing = qx::openStoreFilePastGate(lock, O_WRONLY | O_TRUNC | O_CLOEXEC, &refusal);
  if (writing < 0) return sayRefused(lock, writing, refusal);
  const bool wrote = ::write(writing, holderLine.data(), holderLine.size()) == static_cast<ssize_t>(holderLine.size());
  const int error = errno;
  ::close(writing);
  if (!wrote) {
    say("cannot write " + lock + "\t" + (error != 0 ? strerror(error) : "a short write"));
    return 0;
  }
  // The last job id, read now that no other run may change it.
  std::string id;
  refusal.clear();
  const std::string idPath = qx::rootPath("run/last-job-id");
  const int idFd = qx::openStoreFilePastGate(idPath, O_RDONLY | O_CLOEXEC, &refusal);
  if (idFd == -ENOENT) {
    say("held\tnone");
  } else if (idFd < 0) {
    say("held\tbad\t" + (refusal.empty() ? idPath + " cannot be read (" + strerror(-idFd) + ")" : refusal));
  } else {
    char text[kMostIdBytes];
    const ssize_t got = ::read(idFd, text, sizeof text);
    ::close(idFd);
    if (got > 0) id.assign(text, static_cast<size_t>(got));
    say("held\tid\t" + id.substr(0, id.find('\n')));
  }
  judgeFiles(files);
  return 0;
}
