// The one answer to "may this entry be used" (qx/entry_judge.h).

#include "qx/entry_judge.h"

#include <pthread.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/private_store.h"
#include "qx/store_door.h"

namespace qx {

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

std::string octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The kind `use` wants, judged first: 0 when `st` is of that kind.
int kindFor(const struct stat& st, EntryUse use) {
  // Removing a name takes nothing from what it leads to: any kind may go.
  if (use == EntryUse::kRemove) return 0;
  if (S_ISLNK(st.st_mode)) return -ELOOP;
  switch (use) {
    case EntryUse::kHoldFolder:
    case EntryUse::kReadThrough:
      if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? -ENOTDIR : -EINVAL;
      return 0;
    case EntryUse::kPipe:
      return S_ISFIFO(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
    case EntryUse::kRemove:
    case EntryUse::kRead:
    case EntryUse::kWrite:
      break;
  }
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  return S_ISREG(st.st_mode) ? 0 : -EINVAL;
}

// -1 until asked; set back in the child of a fork, whose user is its own.
std::atomic<long long> g_storeUser{-1};

void forgetStoreUser() { g_storeUser.store(-1, std::memory_order_relaxed); }

}  // namespace

uid_t storeUser() {
  long long uid = g_storeUser.load(std::memory_order_relaxed);
  if (uid < 0) {
    static const bool forgottenAtFork = pthread_atfork(nullptr, nullptr, forgetStoreUser) == 0;
    (void)forgottenAtFork;
    uid = static_cast<long long>(::geteuid());
    g_storeUser.store(uid, std::memory_order_relaxed);
  }
  return static_cast<uid_t>(uid);
}

int judgeEntry(const struct stat& st, EntryUse use) {
  if (const int kind = kindFor(st, use)) return kind;
  if (st.st_uid != storeUser()) return -EPERM;
  if (S_ISDIR(st.st_mode))
    return use != EntryUse::kReadThrough && (st.st_mode & kOthersWrite) != 0 ? -EACCES : 0;
  // A second name of what is removed goes on naming it: removing one takes
  // nothing from where the other stands. A file read whose one name was
  // replaced or removed after it was opened has none.
  if (use == EntryUse::kRemove || (use == EntryUse::kRead && st.st_nlink == 0)) return 0;
  return st.st_nlink != 1 ? -EMLINK : 0;
}

std::string entryDescribed(const struct stat& st) {
  if (S_ISDIR(st.st_mode))
    return (st.st_mode & kOthersWrite) != 0 ? "a folder its group or others may write (mode " + octal(st.st_mode) + ")"
                                            : "a folder";
  if (S_ISREG(st.st_mode)) return st.st_nlink > 1 ? "a file with " + std::to_string(st.st_nlink) + " names" : "a file";
  if (S_ISFIFO(st.st_mode) && st.st_nlink > 1) return "a FIFO with " + std::to_string(st.st_nlink) + " names";
  return entryKind(st.st_mode);
}

std::string replaceRefusal(const std::string& path) {
  std::string refusal;
  int rc;
  if (throughStoreDoor(path)) {
    rc = openStoreFilePastGate(path, O_RDONLY | O_CLOEXEC, &refusal);
    if (rc >= 0) ::close(rc);
  } else {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      rc = -errno;
    } else if ((rc = judgeEntry(st, EntryUse::kWrite)) != 0) {
      refusal = path + " is " + entryDescribed(st) + " owned by " + account(st.st_uid) + ": it is not used";
    }
  }
  if (rc >= 0 || rc == -ENOENT) return std::string();
  return refusal.empty() ? path + " cannot be looked at: " + strerror(-rc) : refusal;
}

}  // namespace qx
