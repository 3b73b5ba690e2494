// Named pipes of this process's user that no other account can open
// (qx/private_fifo.h).

#include "qx/private_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/private_store.h"
#include "qx/entry_judge.h"
#include "qx/log.h"
#include "qx/name_trust.h"
#include "qx/store_door.h"
#include "qx/write_gate.h"

namespace qx {

namespace {

const mode_t kPipeMode = 0600;
const mode_t kFolderMode = 0700;

int failed(int error, const std::string& text, std::string& why) {
  why = text + ": " + strerror(error);
  return -error;
}

// Checks the pipe just made, open on `fd` with status `pipe`, and gives it
// this process's group and mode 0600. 0, or an errno value with `step`
// saying what failed; `pipe` ends as the pipe's status.
int settle(int fd, struct stat& pipe, std::string& step) {
  if (judgeEntry(pipe, EntryUse::kPipe) != 0) {
    step = "not the pipe made";
    return EEXIST;
  }
  if (pipe.st_gid != getegid() && fchown(fd, static_cast<uid_t>(-1), getegid()) != 0) {
    step = "cannot give it this process's group";
    return errno;
  }
  if (fchmod(fd, kPipeMode) != 0 || fstat(fd, &pipe) != 0) {
    step = "cannot set its mode";
    return errno;
  }
  if ((pipe.st_mode & 07777) != kPipeMode) {
    char mode[16];
    snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(pipe.st_mode & 07777));
    step = std::string("it keeps mode ") + mode;
    return EPERM;
  }
  return 0;
}

}  // namespace

PrivateFifo::~PrivateFifo() { reset(); }

void PrivateFifo::reset() {
  closeReadEnd();
  if (m_folderFd >= 0) close(m_folderFd);
  m_folderFd = -1;
  m_made = false;
  m_device = 0;
  m_inode = 0;
}

int PrivateFifo::make(const std::string& folder, const std::string& name, std::string& why) {
  reset();
  m_name = name;
  m_path = folder + "/" + name;
  why.clear();
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return failed(EINVAL, "no pipe name in " + m_path, why);
  if (!writeAllowed(m_path)) {
    why = "this process no longer writes for its job: " + m_path + " is not made";
    return -EPERM;
  }

  // A folder of the store is reached through the store's door, from the
  // folder it holds; any other by its path, never through a link at its
  // name.
  if (throughStoreDoor(folder)) {
    const int held = openStoreFile(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held < 0) return failed(-held, "cannot open the folder " + folder, why);
    m_folderFd = held;
  } else {
    m_folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_folderFd < 0) return failed(errno, "cannot open the folder " + folder, why);
  }
  struct stat st;
  if (fstat(m_folderFd, &st) != 0) return failed(errno, "cannot look at the folder " + folder, why);
  if (st.st_uid != geteuid()) {
    why = "the folder " + folder + " is owned by " + account(st.st_uid) + ", not by this process's";
    return -EPERM;
  }
  if ((st.st_mode & 07777) != kFolderMode && fchmod(m_folderFd, kFolderMode) != 0)
    return failed(errno, "cannot close the folder " + folder + " to other accounts", why);

  // No one else may write the folder now; what had the name before is
  // removed only when it is what removing may take (one of this user's),
  // else it is named and left as it is.
  // A failure (most often: nothing had the name) is only logged; the making
  // below tells whether the name is free.
  struct stat was;
  if (fstatat(m_folderFd, name.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0 && judgeEntry(was, EntryUse::kRemove) != 0) {
    why = m_path + " is " + entryDescribed(was) + " owned by " + account(was.st_uid) + ": it is not removed";
    return -EEXIST;
  }
  if (unlinkat(m_folderFd, name.c_str(), 0) != 0) {
    const int unlinkErrno = errno;
    QX_LOG(2, EvDebug::getJobId(), "unlink failed, errno = %d", unlinkErrno);
  }
  if (mkfifoat(m_folderFd, name.c_str(), kPipeMode) != 0) return failed(errno, "cannot make the pipe " + m_path, why);
  // Its reading end stays non-blocking; whatever was opened is judged by
  // settle().
  OpenCheck anyKind = OpenCheck::of(0);
  anyKind.blocking = OpenCheck::Blocking::kNever;
  struct stat pipe = {};
  m_readFd = openBeneath(m_folderFd, name.c_str(), O_RDONLY, 0, anyKind, &pipe);
  bool known = false;  // `pipe` is what m_readFd is open on
  int error = 0;
  std::string step;
  if (m_readFd < 0) {
    error = -m_readFd;
    m_readFd = -1;
    step = "cannot open the pipe " + m_path;
  } else {
    known = true;
    error = settle(m_readFd, pipe, step);
  }
  if (error != 0) {
    // The pipe made goes; something else at the name is left alone.
    struct stat now;
    if (fstatat(m_folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(now.st_mode) &&
        judgeEntry(now, EntryUse::kRemove) == 0 && (!known || (now.st_dev == pipe.st_dev && now.st_ino == pipe.st_ino)))
      unlinkat(m_folderFd, name.c_str(), 0);
    closeReadEnd();
    return failed(error, known ? "the pipe " + m_path + ": " + step : step, why);
  }
  m_device = pipe.st_dev;
  m_inode = pipe.st_ino;
  m_made = true;
  return 0;
}

int PrivateFifo::releaseReadEnd() {
  const int fd = m_readFd;
  m_readFd = -1;
  return fd;
}

void PrivateFifo::closeReadEnd() {
  if (m_readFd >= 0) close(m_readFd);
  m_readFd = -1;
}

int PrivateFifo::openForWriting() {
  if (!m_made) return -ENOENT;
  // Never waiting for a reader; the pipe made or nothing, then blocking.
  OpenCheck made = OpenCheck::of(S_IFIFO);
  made.sameAs = true;
  made.dev = m_device;
  made.ino = m_inode;
  return openBeneath(m_folderFd, m_name.c_str(), O_WRONLY, 0, made);
}

int PrivateFifo::openForReading() {
  if (!m_made) return -ENOENT;
  // Waiting here is safe: only this user may add names to the folder held,
  // so nothing another account planted stands at the name; what is opened
  // is still checked to be the pipe made.
  int fd;
  while ((fd = openat(m_folderFd, m_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return -errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    return -error;
  }
  if (!S_ISFIFO(st.st_mode) || st.st_dev != m_device || st.st_ino != m_inode) {
    close(fd);
    return -ESTALE;
  }
  return fd;
}

int PrivateFifo::remove() {
  if (!m_made) return -ENOENT;
  struct stat st;
  if (fstatat(m_folderFd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (st.st_dev != m_device || st.st_ino != m_inode) return -ESTALE;
  if (unlinkat(m_folderFd, m_name.c_str(), 0) != 0) return -errno;
  m_made = false;
  return 0;
}

}  // namespace qx
