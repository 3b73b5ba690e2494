// The root's account alone may use what the platform keeps under its root:
// the modes of what the platform makes there, and the look at the root a
// process takes before it uses it.

#include "core/private_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "qx/log.h"
#include "qx/platform.h"
#include "qx/trusted_program.h"

namespace qx {

std::string account(uid_t uid) {
  const std::string number = "uid " + std::to_string(uid);
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || *found->pw_name == '\0')
    return number;
  return "user " + std::string(found->pw_name) + " (" + number + ")";
}

namespace {

constexpr mode_t kGroupAndOthers = S_IRWXG | S_IRWXO;

// A rename of the root between the look at its name and its open is looked
// at again, this often at most.
constexpr int kMostLooks = 3;

std::string octal(mode_t mode) {
  char text[16];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why an owner of the root, or of the link that names it, refuses the root
// ("" when it is this process's user).
std::string ownerRefusal(const std::string& root, const char* what, uid_t owner) {
  const uid_t self = geteuid();
  if (owner == self) return std::string();
  return "the platform root " + root + " " + what + " " + account(owner) + ", not by " + account(self);
}

// Opens the root folder at `root` and judges it by its owner and by the
// owner of a link at its name. Returns why it is refused (`fd` is -1 then),
// or "" with `fd` open on the folder and `st` its status; `fd` is -1 when
// there is no folder to open (missing, not a folder, not to be looked at).
std::string openRoot(const std::string& root, int& fd, struct stat& st) {
  fd = -1;
  for (int look = 0; look < kMostLooks; ++look) {
    struct stat named;
    if (::lstat(root.c_str(), &named) != 0) return std::string();
    const bool link = S_ISLNK(named.st_mode);
    if (link) {
      const std::string refusal = ownerRefusal(root, "is a link owned by", named.st_uid);
      if (!refusal.empty()) return refusal;
    }
    // A link only where one of this user's was seen; never blocking on
    // whatever else stands at the name.
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      if (errno == ELOOP && !link) continue;  // made a link since it was looked at
      return std::string();
    }
    std::string refusal;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      fd = -1;
      return std::string();
    }
    refusal = ownerRefusal(root, "is owned by", st.st_uid);
    // Whoever may change a folder on the way could move the root away and
    // put one of theirs at its name once it was looked at.
    std::string why;
    if (refusal.empty() && checkFolderPath(root, why) == -EPERM)
      refusal = "the platform root " + root + " could be moved or replaced by another account: " + why;
    if (!refusal.empty()) {
      ::close(fd);
      fd = -1;
    }
    return refusal;
  }
  return "the platform root " + root + " was replaced by a link each time it was looked at";
}

// What an entry of status `st` is called in a refusal.
const char* kindOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISREG(st.st_mode)) return "a file";
  return "an entry";
}

// The first entry beneath the folder open on `folder` (named `path`) that is
// not `owner`'s, as "<path>, a folder of user N (uid N)"; "" when there is
// none. Links are never followed; a folder that cannot be looked into is
// named too, since what it holds cannot be vouched for.
std::string foreignEntryBeneath(int folder, const std::string& path, uid_t owner) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    const std::string why = strerror(errno);
    if (fd >= 0) ::close(fd);
    return path + ", a folder that cannot be read (" + why + ")";
  }
  std::string found;
  while (found.empty()) {
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string at = path + "/" + name;
    if (st.st_uid != owner) {
      found = at + ", " + kindOf(st) + " of " + account(st.st_uid);
    } else if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(::dirfd(dir), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        found = foreignEntryBeneath(sub, at, owner);
        ::close(sub);
      }
    }
  }
  ::closedir(dir);
  return found;
}

// Takes the root at `root` as takePlatformRoot describes.
std::string takeRoot(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0 && errno == ENOENT) {
    // Made only where no other account could move it away or put its own
    // in its place: judged at the folder it is made in, before it is made.
    std::string existing = root, why;
    while (existing.size() > 1 && ::lstat(existing.c_str(), &st) != 0 && errno == ENOENT) {
      const std::string::size_type slash = existing.find_last_of('/');
      existing = slash == std::string::npos ? "." : slash == 0 ? "/" : existing.substr(0, slash);
    }
    if (checkFolderPath(existing, why) == -EPERM)
      return "the platform root " + root + " could be moved or replaced by another account: " + why;
    makeDirs(root);
  }
  int fd = -1;
  std::string refusal = openRoot(root, fd, st);
  if (fd < 0) return refusal;
  // The root alone: a root no other account may enter shuts every account
  // out of every name beneath it, whatever the modes there.
  if ((st.st_mode & kGroupAndOthers) != 0) {
    const mode_t tight = st.st_mode & 07777 & ~kGroupAndOthers;
    if (::fchmod(fd, tight) != 0) {
      refusal = "the platform root " + root + " is open to other accounts (mode " + octal(st.st_mode) +
                ") and cannot be made private: " + strerror(errno);
    } else {
      // Another account that could write the root could have put its own
      // names there (a link where the log or a counter is written): looked
      // for once the root is closed to it, before anything is written
      // there.
      const std::string theirs =
          (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? foreignEntryBeneath(fd, root, st.st_uid) : std::string();
      if (!theirs.empty()) {
        // Left as it was found, so that every program refuses it until
        // its owner has looked at it.
        ::fchmod(fd, st.st_mode & 07777);
        refusal = "the platform root " + root + " is open to other accounts (mode " + octal(st.st_mode) +
                  ") and holds " + theirs + ": it is not used";
      } else
        QX_LOG(0, 0, "The platform root %s was open to other accounts (mode %s): made private (mode %s)",
               root.c_str(), octal(st.st_mode).c_str(), octal(tight).c_str());
    }
  }
  ::close(fd);
  return refusal;
}

struct Taken {
  std::mutex lock;
  bool done = false;
  std::string root;
  std::string refusal;
};

Taken& taken() {
  static Taken* t = new Taken;  // never freed: asked until process exit
  return *t;
}

}  // namespace

bool underPlatformRoot(const std::string& path) {
  const std::string& root = platformRoot();
  if (root.empty() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

mode_t folderModeFor(const std::string& path, mode_t mode) {
  return underPlatformRoot(path) ? kPrivateFolderMode : mode;
}

mode_t fileModeFor(const std::string& path, mode_t mode) { return underPlatformRoot(path) ? kPrivateFileMode : mode; }

int keepPrivate(int fd, const std::string& path) {
  if (!underPlatformRoot(path)) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  // Only what the platform keeps there: a descriptor of no file handed out
  // behind a closed write gate (/dev/null), or a pipe, keeps its mode.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
  if ((st.st_mode & kGroupAndOthers) == 0) return 0;
  return ::fchmod(fd, st.st_mode & 07777 & ~kGroupAndOthers) == 0 ? 0 : -errno;
}

std::string takePlatformRoot() {
  Taken& t = taken();
  std::lock_guard<std::mutex> guard(t.lock);
  const std::string& root = platformRoot();
  if (!t.done || t.root != root) {
    t.refusal = takeRoot(root);
    t.root = root;
    t.done = true;
  }
  return t.refusal;
}

std::string platformRootRefusal() {
  int fd = -1;
  struct stat st;
  const std::string refusal = openRoot(platformRoot(), fd, st);
  if (fd >= 0) ::close(fd);
  return refusal;
}

}  // namespace qx
