// A folder held by its descriptor: reached under the link rule of
// qx/held_folder.h, worked in by names relative to its descriptor.

#include "qx/held_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qx/data_copy.h"
#include "qx/name_trust.h"
#include "qx/platform.h"
#include "qx/write_gate.h"

namespace qx {
namespace {

constexpr uid_t kNoUser = static_cast<uid_t>(-1);
// Between the copy's data and its pid in the name of a copy's temporary.
constexpr const char* kCopyTemporary = ".qxcopy.";

// Closes `fd` and gives -errno of the call that failed before.
int failedClosing(int fd) {
  const int e = errno;
  ::close(fd);
  return -e;
}

std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> parts;
  std::string::size_type at = 0;
  while (at < path.size()) {
    std::string::size_type slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// A walk from a folder towards the folder a path names.
struct Walk {
  int fd = -1;  // O_PATH descriptor of the folder reached
  struct stat st;
  // Whose walk it is once another user's link was followed: every folder
  // entered after it must be theirs, every further link lead to one.
  uid_t walker = kNoUser;
  // The one other user whose links may be followed (kNoUser: any one).
  uid_t onlyUser = kNoUser;
  int hops = 0;

  ~Walk() {
    if (fd >= 0) ::close(fd);
  }
  int startAt(const char* where) {
    const int next = ::open(where, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return -errno;
    return moveTo(next);
  }
  int moveTo(int next) {
    struct stat nextSt;
    if (::fstat(next, &nextSt) != 0) return failedClosing(next);
    if (fd >= 0) ::close(fd);
    fd = next;
    st = nextSt;
    return 0;
  }
};

int walkComponents(Walk& walk, const std::vector<std::string>& components, bool folderOfWalker);

// Judges the link open on `linkFd` (O_PATH, `link` its status) that stands
// in the walk's folder, under the rule, and reads where it leads: `walker`
// is whose walk it is past the link (kNoUser: no one's but ours), `target`
// its text. -ELOOP when the rule does not follow it, with `why` (when
// given) saying who could have put it there.
int judgeLink(Walk& walk, int linkFd, const struct stat& link, uid_t& walker, std::string& target,
              std::string* why) {
  if (++walk.hops > HeldFolder::kMaxLinkHops) {
    if (why) *why = "more than " + std::to_string(HeldFolder::kMaxLinkHops) + " links on the way";
    return -ELOOP;
  }
  // Who could have put the link there (qx/name_trust.h): the walk goes on
  // only as far as that one user could, or anywhere when no one but us.
  NameWriters placers;
  if (const int rc = placersOf(walk.fd, walk.st, link, placers)) return rc;
  uid_t user = kNoUser;
  const LinkTrust trust = linkTrust(placers, user);
  if (trust == LinkTrust::kRefuse ||
      (trust == LinkTrust::kFollowAsUser && walk.walker != kNoUser && walk.walker != user) ||
      (trust == LinkTrust::kFollowAsUser && walk.onlyUser != kNoUser && walk.onlyUser != user)) {
    if (why) *why = describeWriters(placers) + " could have put it there";
    return -ELOOP;
  }
  walker = walk.walker != kNoUser ? walk.walker : user;

  std::vector<char> buffer(static_cast<size_t>(link.st_size > 0 ? link.st_size : PATH_MAX) + 1);
  const ssize_t n = ::readlinkat(linkFd, "", buffer.data(), buffer.size());
  if (n < 0) return -errno;
  if (static_cast<size_t>(n) >= buffer.size()) return -ENAMETOOLONG;
  target.assign(buffer.data(), static_cast<size_t>(n));
  return target.empty() ? -ENOENT : 0;
}

// Walks `components` from where the text of a link that stands in the
// walk's folder starts (its folder, or "/"), into `towards`. The folders on
// the way are not entered by the walk: only where the link leads counts,
// and the links on the way are judged.
int walkTowards(Walk& walk, const std::string& target, const std::vector<std::string>& components,
                Walk& towards) {
  towards.walker = walk.walker;
  towards.onlyUser = walk.onlyUser;
  towards.hops = walk.hops;
  int rc;
  if (target[0] == '/') {
    rc = towards.startAt("/");
  } else {
    const int here = ::fcntl(walk.fd, F_DUPFD_CLOEXEC, 0);
    rc = here < 0 ? -errno : towards.moveTo(here);
  }
  if (rc == 0) rc = walkComponents(towards, components, false);
  walk.hops = towards.hops;
  return rc;
}

// Follows the link open on `linkFd` (O_PATH, `link` its status) that stands
// in the walk's folder, under the rule; the walk then stands in the folder
// it leads to.
int followLink(Walk& walk, int linkFd, const struct stat& link) {
  uid_t walker = kNoUser;
  std::string target;
  if (const int rc = judgeLink(walk, linkFd, link, walker, target, nullptr)) return rc;
  Walk towards;
  int rc = walkTowards(walk, target, componentsOf(target), towards);
  if (rc != 0) return rc;
  if (walker != kNoUser && towards.st.st_uid != walker) return -ELOOP;
  walk.walker = walker;
  rc = walk.moveTo(towards.fd);
  towards.fd = -1;
  return rc;
}

// Follows a link at the name `leaf` of the walk's folder, and each link it
// leads to, under the rule: the walk then stands in the folder that holds
// the item that is no link, `leaf` is its name there ("." for a folder a
// link names whole) and `st` its status. Past another user's link that item
// must be that user's (-EACCES). -ELOOP for a link the rule does not
// follow, with `why` (when given) saying why.
int followLeaf(Walk& walk, std::string& leaf, struct stat& st, std::string* why) {
  for (;;) {
    const int fd = ::openat(walk.fd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    if (::fstat(fd, &st) != 0) return failedClosing(fd);
    if (!S_ISLNK(st.st_mode)) {
      ::close(fd);
      if (walk.walker == kNoUser || st.st_uid == walk.walker) return 0;
      if (why) *why = "it leads to what user " + std::to_string(walk.walker) + " does not own";
      return -EACCES;
    }
    uid_t walker = kNoUser;
    std::string target;
    int rc = judgeLink(walk, fd, st, walker, target, why);
    ::close(fd);
    if (rc != 0) return rc;
    std::vector<std::string> components = componentsOf(target);
    leaf = ".";
    if (target.back() != '/' && !components.empty()) {
      leaf = components.back();
      components.pop_back();
    }
    Walk towards;
    rc = walkTowards(walk, target, components, towards);
    if (rc != 0) return rc;
    walk.walker = walker;
    rc = walk.moveTo(towards.fd);
    towards.fd = -1;
    if (rc != 0) return rc;
  }
}

// Walks `components` from the walk's folder. With `folderOfWalker`, each
// folder entered must be the walker's (when the walk is another user's).
int walkComponents(Walk& walk, const std::vector<std::string>& components, bool folderOfWalker) {
  for (const std::string& name : components) {
    if (name == ".") continue;
    const int next = ::openat(walk.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -errno;
    struct stat st;
    if (::fstat(next, &st) != 0) return failedClosing(next);
    int rc;
    if (S_ISDIR(st.st_mode)) {
      if (folderOfWalker && walk.walker != kNoUser && st.st_uid != walk.walker) {
        ::close(next);
        return -EACCES;
      }
      rc = walk.moveTo(next);
    } else if (S_ISLNK(st.st_mode)) {
      rc = followLink(walk, next, st);
      ::close(next);
    } else {
      ::close(next);
      rc = -ENOTDIR;
    }
    if (rc != 0) return rc;
  }
  return 0;
}

// Writes all of `length` bytes.
int writeAllTo(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return -EIO;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int fillWithText(int fd, const void* from) {
  const std::string& text = *static_cast<const std::string*>(from);
  return writeAllTo(fd, text.data(), text.size());
}

// Opens the regular file `name` under `dirfd` with `flags`, never through a
// link and without blocking on a pipe; a device is never opened: it is
// looked at first, and what was opened is judged on its descriptor. The
// descriptor, or -errno (-ELOOP for a link, -EISDIR for a folder, -EINVAL
// for anything else).
int openRegular(int dirfd, const std::string& name, int flags) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (S_ISLNK(st.st_mode)) return -ELOOP;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  return openBeneath(dirfd, name.c_str(), flags, 0, OpenCheck::of(S_IFREG));
}

// Gives the entry `name` under `dirfd` the owner, deciding on a descriptor
// of that entry and acting through the same descriptor: whatever becomes
// of the name meanwhile, the item judged is the item changed. Never
// follows a link (a link gets the owner itself). A file with more names
// than this one is not given away (-EMLINK) unless it is already the
// owner's: another account may have made one of its names to a file of
// someone else's. A folder opened is handed to `folder` (which closes it),
// when given, once its owner is set. 0, or -errno.
int changeEntryOwner(int dirfd, const char* name, uid_t uid, gid_t gid, int (*folder)(int, uid_t, gid_t) = nullptr) {
  // O_PATH opens no device, pipe or socket for reading or writing: nothing
  // to wait on, nothing to take as a terminal.
  const int fd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) return failedClosing(fd);
  knob::hold("heldFolder.owner", 0, "the owner change of %s", name);
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && st.st_nlink > 1) {
    ::close(fd);
    const bool owned = (uid == kNoUser || st.st_uid == uid) && (gid == static_cast<gid_t>(-1) || st.st_gid == gid);
    return owned ? 0 : -EMLINK;
  }
  if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) return failedClosing(fd);
  if (!S_ISDIR(st.st_mode) || folder == nullptr) {
    ::close(fd);
    return 0;
  }
  // The folder changed is the folder entered: opened readable through its
  // own descriptor, not by its name again.
  const int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(fd);
  if (readable < 0) return -errno;
  return folder(readable, uid, gid);
}

// Gives everything beneath the folder open on `dirfd` (which it closes) the
// owner, never following a link. The first failure, or 0.
int changeOwnerBeneath(int dirfd, uid_t uid, gid_t gid) {
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) return failedClosing(dirfd);
  int first = 0;
  auto note = [&first](int rc) {
    if (rc != 0 && rc != -ENOENT && first == 0) first = rc;
  };
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      note(-errno);
      break;
    }
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    note(changeEntryOwner(::dirfd(dir), name, uid, gid, changeOwnerBeneath));
  }
  ::closedir(dir);
  return first;
}

// An owner change of a tree that follows its links as the rule allows.
struct FollowingOwnerChange {
  uid_t uid;
  gid_t gid;
  uid_t onlyUser;
  // Folders entered, each once, however many links lead to it.
  std::set<std::pair<dev_t, ino_t>> entered;
  std::string refused;
  int first = 0;

  void note(int rc, const std::string& path = std::string(), const std::string& why = std::string()) {
    if (rc == 0 || first != 0) return;
    first = rc;
    if (!path.empty()) refused = path + ": " + (why.empty() ? std::string(strerror(-rc)) : why);
  }
  bool enter(const struct stat& st) { return entered.insert(std::make_pair(st.st_dev, st.st_ino)).second; }
};

void changeFolderFollowing(FollowingOwnerChange& change, int dirfd, const std::string& path, uid_t walker);

// Follows the link `name` of the folder open on `dirfd` (of status `dirSt`,
// as it was before any change) and gives what it leads to the owner. The
// link itself keeps its owner.
void changeThroughLink(FollowingOwnerChange& change, int dirfd, const struct stat& dirSt, const std::string& name,
                       const std::string& path, uid_t walker) {
  Walk walk;
  walk.walker = walker;
  walk.onlyUser = change.onlyUser;
  walk.st = dirSt;
  walk.fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  std::string leaf = name, why;
  struct stat item;
  int rc = walk.fd < 0 ? -errno : followLeaf(walk, leaf, item, &why);
  if (rc == 0 && S_ISDIR(item.st_mode)) {
    const int folder = ::openat(walk.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    if (folder < 0) {
      rc = -errno;
    } else if (::fstat(folder, &opened) != 0 || opened.st_dev != item.st_dev || opened.st_ino != item.st_ino) {
      rc = -ESTALE;
      ::close(folder);
    } else {
      changeFolderFollowing(change, folder, path, walk.walker);
    }
  } else if (rc == 0 && change.enter(item)) {
    rc = changeEntryOwner(walk.fd, leaf.c_str(), change.uid, change.gid);
  }
  change.note(rc, "the link " + path, why);
}

// Gives the folder open (readable) on `dirfd`, at `path`, and everything
// beneath it the owner, following links; which it closes. The folder's
// entries are judged and changed before the folder itself: what it holds
// stands as it stood, and no one the change gives the folder to can move
// a name in it meanwhile. Past another user's link (`walker`) every folder
// must be that user's.
void changeFolderFollowing(FollowingOwnerChange& change, int dirfd, const std::string& path, uid_t walker) {
  struct stat st;
  if (::fstat(dirfd, &st) != 0) {
    change.note(failedClosing(dirfd), path);
    return;
  }
  if (!change.enter(st)) {
    ::close(dirfd);
    return;
  }
  if (walker != kNoUser && st.st_uid != walker) {
    ::close(dirfd);
    change.note(-EACCES, path, "a folder beyond a link of user " + std::to_string(walker) + " that is not theirs");
    return;
  }
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) {
    change.note(failedClosing(dirfd), path);
    return;
  }
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      change.note(-errno, path);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string at = path + "/" + name;
    struct stat entrySt;
    if (::fstatat(::dirfd(dir), name.c_str(), &entrySt, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) change.note(-errno, at);
      continue;
    }
    if (S_ISLNK(entrySt.st_mode)) {
      changeThroughLink(change, ::dirfd(dir), st, name, at, walker);
    } else if (S_ISDIR(entrySt.st_mode)) {
      const int folder = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder >= 0)
        changeFolderFollowing(change, folder, at, walker);
      else if (errno != ENOENT)
        change.note(-errno, at);
    } else {
      const int rc = changeEntryOwner(::dirfd(dir), name.c_str(), change.uid, change.gid);
      if (rc != -ENOENT) change.note(rc, at);
    }
  }
  if (::fchown(::dirfd(dir), change.uid, change.gid) != 0) change.note(-errno, path);
  ::closedir(dir);
}

}  // namespace

int systemNameOf(int fd, std::string& physical) {
  const std::string descriptor = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = ::readlink(descriptor.c_str(), buffer.data(), buffer.size());
  if (n < 0) return -errno;
  if (static_cast<size_t>(n) >= buffer.size()) return -ENAMETOOLONG;
  physical.assign(buffer.data(), static_cast<size_t>(n));
  return 0;
}

NewFile NewFile::ownedLike(const struct stat& st, mode_t mode) {
  NewFile file;
  file.mode = mode;
  file.uid = st.st_uid;
  file.gid = st.st_gid;
  return file;
}

HeldFolder::~HeldFolder() { release(); }

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : m_fd(other.m_fd), m_walker(other.m_walker), m_path(std::move(other.m_path)) {
  other.m_fd = -1;
  other.m_walker = kNoUser;
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    release();
    m_fd = other.m_fd;
    m_walker = other.m_walker;
    m_path = std::move(other.m_path);
    other.m_fd = -1;
    other.m_walker = kNoUser;
  }
  return *this;
}

void HeldFolder::release() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_walker = kNoUser;
  m_path.clear();
}

int HeldFolder::hold(const std::string& path) { return holdWalking(path, kNoUser, nullptr); }

int HeldFolder::holdWalking(const std::string& path, uid_t onlyUser, uid_t* walker) {
  release();
  if (path.empty()) return -ENOENT;
  Walk walk;
  walk.onlyUser = onlyUser;
  int rc = walk.startAt(path[0] == '/' ? "/" : ".");
  if (rc == 0) rc = walkComponents(walk, componentsOf(path), true);
  if (rc != 0) return rc;
  m_fd = walk.fd;
  walk.fd = -1;
  m_path = path;
  if (walker) *walker = walk.walker;
  return 0;
}

int HeldFolder::holdParentOf(const std::string& path, std::string& name) {
  return holdParentWalking(path, name, kNoUser, nullptr);
}

int HeldFolder::holdParentWalking(const std::string& path, std::string& name, uid_t onlyUser, uid_t* walker) {
  release();
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? -ENOENT : -EINVAL;
  const std::string trimmed = path.substr(0, end + 1);
  const std::string::size_type slash = trimmed.rfind('/');
  const std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (leaf == "." || leaf == "..") return -EINVAL;
  const int rc = holdWalking(slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/")
                                                                                       : trimmed.substr(0, slash),
                             onlyUser, walker);
  if (rc == 0) name = leaf;
  return rc;
}

std::string HeldFolder::pathOf(const std::string& name) const {
  if (m_path.empty() || m_path.back() == '/') return m_path + name;
  return m_path + "/" + name;
}

int HeldFolder::status(struct stat& st) const {
  if (m_fd < 0) return -EBADF;
  // Tests name a folder, as it was held, whose status cannot be read.
  if (!m_path.empty() && knob::text("heldFolder.status.failed") == m_path) return -EIO;
  return ::fstat(m_fd, &st) == 0 ? 0 : -errno;
}

int HeldFolder::statusOf(const std::string& name, struct stat& st) const {
  if (m_fd < 0) return -EBADF;
  return ::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

bool HeldFolder::onlyOursMayWrite() const {
  struct stat st;
  NameWriters writers;
  return status(st) == 0 && writersOf(m_fd, st, writers) == 0 && writers.empty();
}

namespace {

// Gives a file just made on `fd` the owner, then the mode, `file` asks for:
// the permission bits alone. A file made here never carries set-id bits: a
// copy root made of another account's set-user-id program would run as root.
int setOwnerAndMode(int fd, const NewFile& file) {
  if ((file.uid != kNoUser || file.gid != static_cast<gid_t>(-1)) && ::fchown(fd, file.uid, file.gid) != 0)
    return -errno;
  if (::fchmod(fd, file.mode & (S_IRWXU | S_IRWXG | S_IRWXO)) != 0) return -errno;
  return 0;
}

}  // namespace

int HeldFolder::makeExclusive(const std::string& name, const NewFile& file, bool& leftOver) {
  leftOver = false;
  if (m_fd < 0) return -EBADF;
  knob::hold("heldFolder.create", 0, "the making of %s", pathOf(name).c_str());
  const int fd =
      ::openat(m_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    leftOver = errno == EEXIST;
    return -errno;
  }
  const int rc = setOwnerAndMode(fd, file);
  if (rc == 0) return fd;
  ::close(fd);
  ::unlinkat(m_fd, name.c_str(), 0);
  return rc;
}

int HeldFolder::createFile(const std::string& name, const std::string& contents, const NewFile& file) {
  if (!writeAllowed(pathOf(name))) return 0;
  bool taken = false;
  const int fd = makeExclusive(name, file, taken);
  if (fd < 0) return fd;
  int rc = writeAllTo(fd, contents.data(), contents.size());
  if (rc == 0 && ::fsync(fd) != 0) rc = -errno;
  if (::close(fd) != 0 && rc == 0) rc = -errno;
  if (rc != 0) ::unlinkat(m_fd, name.c_str(), 0);
  return rc;
}

int HeldFolder::replaceWith(const std::string& name, const NewFile& file, const std::string& temporary,
                            int (*fill)(int fd, const void* from), const void* from) {
  if (!writeAllowed(pathOf(name))) return 0;
  if (m_fd < 0) return -EBADF;
  const int fd = makeTemporary(temporary, file);
  if (fd < 0) return fd;
  int rc = fill(fd, from);
  if (rc == 0 && ::fsync(fd) != 0) rc = -errno;
  if (::close(fd) != 0 && rc == 0) rc = -errno;
  if (rc == 0 && ::renameat(m_fd, temporary.c_str(), m_fd, name.c_str()) != 0) rc = -errno;
  if (rc != 0) ::unlinkat(m_fd, temporary.c_str(), 0);
  return rc;
}

int HeldFolder::replaceFile(const std::string& name, const std::string& contents, const NewFile& file,
                            const std::string& temporary) {
  const std::string tmp = temporary.empty() ? name + ".tmp." + std::to_string(::getpid()) : temporary;
  return replaceWith(name, file, tmp, fillWithText, &contents);
}

int HeldFolder::copyInto(int source, const std::string& name, const NewFile& file) {
  return copyInto(source, name, file, -1, nullptr);
}

int HeldFolder::copyInto(int source, const std::string& name, const NewFile& file, off_t most, std::string* why) {
  if (!writeAllowed(pathOf(name))) return 0;
  if (m_fd < 0) return -EBADF;
  const off_t from = ::lseek(source, 0, SEEK_CUR);
  if (from < 0) return -errno;
  const std::string temporary = name + kCopyTemporary + std::to_string(::getpid());
  removeLeftCopies();
  // The copy is made without a name, and named only once whole: a copy
  // killed before leaves nothing behind.
  int fd = -EOPNOTSUPP;
  if (!knob::refuses("heldFolder.unnamed")) fd = makeUnnamed(file);
  bool named = false;
  if (fd == -EOPNOTSUPP || fd == -EISDIR || fd == -EINVAL) {
    // A file system without unnamed files: the temporary holds the copy
    // as it is made, locked (see removeLeftCopies).
    fd = makeTemporary(temporary, file);
    named = fd >= 0;
  }
  if (fd < 0) return fd;
  std::string reason;
  int rc = ::flock(fd, LOCK_EX) == 0 ? 0 : -errno;
  if (rc == 0) rc = copyFileData(source, from, fd, most, reason);
  if (rc == 0 && ::fsync(fd) != 0) rc = -errno;
  if (rc == 0) knob::hold("heldFolder.copy", 0, "the copy of %s", pathOf(name).c_str());
  if (rc == 0 && !named) {
    rc = nameUnnamed(fd, temporary, file);
    named = rc == 0;
  }
  if (rc == 0 && ::renameat(m_fd, temporary.c_str(), m_fd, name.c_str()) != 0) rc = -errno;
  if (rc != 0 && named) ::unlinkat(m_fd, temporary.c_str(), 0);
  if (::close(fd) != 0 && rc == 0) rc = -errno;
  if (rc == -EFBIG && why != nullptr && !reason.empty()) *why = reason;
  return rc;
}

int HeldFolder::makeTemporary(const std::string& temporary, const NewFile& file) {
  bool taken = false;
  int fd = makeExclusive(temporary, file, taken);
  if (fd == -EEXIST && taken && onlyOursMayWrite()) {
    // Left by a process of ours that ended before its rename.
    if (::unlinkat(m_fd, temporary.c_str(), 0) != 0) return -errno;
    fd = makeExclusive(temporary, file, taken);
  }
  return fd;
}

int HeldFolder::makeUnnamed(const NewFile& file) {
  const int fd = ::openat(m_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  const int rc = setOwnerAndMode(fd, file);
  if (rc == 0) return fd;
  ::close(fd);
  return rc;
}

int HeldFolder::nameUnnamed(int& fd, const std::string& temporary, const NewFile& file) {
  auto link = [&]() {
    if (::linkat(fd, "", m_fd, temporary.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != EPERM && errno != ENOENT && errno != EACCES) return -errno;
    // Without the right to link a descriptor: through its name in /proc.
    const std::string byName = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, byName.c_str(), m_fd, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : -errno;
  };
  int rc = link();
  if (rc == -EEXIST && onlyOursMayWrite()) {
    // Left by a process of ours that ended before its rename.
    if (::unlinkat(m_fd, temporary.c_str(), 0) != 0) return -errno;
    rc = link();
  }
  if (rc != -EPERM && rc != -ENOENT && rc != -EACCES) return rc;
  // Neither way to name it (no /proc in a chroot, say): the copy is copied
  // again into a named temporary, as where there are no unnamed files.
  const int named = makeTemporary(temporary, file);
  if (named < 0) return named;
  std::string unused;
  rc = ::flock(named, LOCK_EX) == 0 ? 0 : -errno;
  if (rc == 0) rc = copyFileData(fd, 0, named, -1, unused);
  if (rc == 0 && ::fsync(named) != 0) rc = -errno;
  if (rc != 0) {
    ::unlinkat(m_fd, temporary.c_str(), 0);
    ::close(named);
    return rc;
  }
  ::close(fd);
  fd = named;
  return 0;
}

void HeldFolder::removeLeftCopies() {
  // Left by processes that ended: looked for once per folder and process.
  struct stat st;
  if (status(st) != 0) return;
  static std::mutex lock;
  static std::set<std::pair<dev_t, ino_t>> m_swept;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!m_swept.insert({st.st_dev, st.st_ino}).second) return;
  }
  // Only where no other account could have put a name like it.
  if (!onlyOursMayWrite()) return;
  const int listed = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  std::vector<std::string> left;
  while (const struct dirent* entry = ::readdir(dir))
    if (isCopyTemporary(entry->d_name)) left.push_back(entry->d_name);
  ::closedir(dir);
  for (const std::string& name : left) {
    const int fd = openRegular(m_fd, name, O_RDONLY);
    if (fd < 0) continue;
    struct stat opened, now;
    // A copy still at work holds its lock; the name is removed only while
    // it still names the file whose lock was free.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        ::fstatat(m_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == opened.st_dev &&
        now.st_ino == opened.st_ino)
      ::unlinkat(m_fd, name.c_str(), 0);
    ::close(fd);
  }
}

bool isCopyTemporary(const std::string& name) {
  const std::string::size_type at = name.rfind(kCopyTemporary);
  if (at == std::string::npos || at == 0) return false;
  const std::string::size_type digits = at + strlen(kCopyTemporary);
  return digits < name.size() && name.find_first_not_of("0123456789", digits) == std::string::npos;
}

int HeldFolder::appendToFile(const std::string& name, const std::string& text, const NewFile& file,
                             bool onOwnLine) {
  if (!writeAllowed(pathOf(name))) return 0;
  if (m_fd < 0) return -EBADF;
  int fd = openRegular(m_fd, name, O_RDWR | O_APPEND);
  const bool found = fd >= 0;
  if (fd == -ENOENT) {
    bool taken = false;
    fd = makeExclusive(name, file, taken);
  }
  if (fd < 0) return fd;
  std::string out;
  struct stat st;
  int rc = ::fstat(fd, &st) == 0 ? 0 : -errno;
  // A file found with another name too is not written or given away: that
  // name may be another account's hard link to a file of someone else's.
  if (rc == 0 && found && st.st_nlink != 1) rc = -EMLINK;
  if (rc == 0 && found && (file.uid != kNoUser || file.gid != static_cast<gid_t>(-1)) &&
      ::fchown(fd, file.uid, file.gid) != 0)
    rc = -errno;
  if (rc == 0 && onOwnLine && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) rc = -(errno ? errno : EIO);
    if (last != '\n') out = "\n";
  }
  out += text;
  if (rc == 0) rc = writeAllTo(fd, out.data(), out.size());
  if (rc == 0 && ::fsync(fd) != 0) rc = -errno;
  if (::close(fd) != 0 && rc == 0) rc = -errno;
  return rc;
}

int HeldFolder::openForReading(const std::string& name) const {
  if (m_fd < 0) return -EBADF;
  const int fd = openRegular(m_fd, name, O_RDONLY);
  if (fd < 0 || m_walker == kNoUser) return fd;
  // Past another user's link only a file of theirs is read.
  struct stat st;
  if (::fstat(fd, &st) != 0) return failedClosing(fd);
  if (st.st_uid == m_walker) return fd;
  ::close(fd);
  return -EACCES;
}

int HeldFolder::openFolder(const std::string& name) const {
  if (m_fd < 0) return -EBADF;
  struct stat st;
  const int fd = openBeneath(m_fd, name.c_str(), O_RDONLY | O_DIRECTORY, 0, OpenCheck::of(S_IFDIR), &st);
  // The system tells a link met with O_DIRECTORY as no folder.
  if (fd == -ENOTDIR && ::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return -ELOOP;
  if (fd < 0 || m_walker == kNoUser || st.st_uid == m_walker) return fd;
  ::close(fd);
  return -EACCES;
}

int HeldFolder::readFile(const std::string& name, std::string& contents) const {
  return readFile(name, contents, static_cast<size_t>(-1), false);
}

int HeldFolder::readFile(const std::string& name, std::string& contents, size_t most, bool prefix) const {
  const int fd = openForReading(name);
  if (fd < 0) return fd;
  std::string text;
  std::vector<char> buffer(65536);
  int rc = 0;
  for (;;) {
    // One byte past the bound tells a file that holds more.
    const size_t room = most - std::min(most, text.size());
    const size_t want = std::min(buffer.size(), room == static_cast<size_t>(-1) ? room : room + 1);
    if (want == 0) break;
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = -errno;
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<size_t>(n));
    if (text.size() > most) {
      if (prefix)
        text.resize(most);
      else
        rc = -EFBIG;
      break;
    }
  }
  ::close(fd);
  if (rc == 0) contents.swap(text);
  return rc;
}

int HeldFolder::removeEntry(const std::string& name) {
  if (!writeAllowed(pathOf(name))) return 0;
  if (m_fd < 0) return -EBADF;
  return ::unlinkat(m_fd, name.c_str(), 0) == 0 ? 0 : -errno;
}

int HeldFolder::renameEntry(const std::string& from, const std::string& to) {
  if (!writeAllowed(pathOf(to))) return 0;
  if (m_fd < 0) return -EBADF;
  return ::renameat(m_fd, from.c_str(), m_fd, to.c_str()) == 0 ? 0 : -errno;
}

int HeldFolder::changeOwner(const std::string& name, uid_t uid, gid_t gid) {
  if (!writeAllowed(pathOf(name))) return 0;
  if (m_fd < 0) return -EBADF;
  if (name.empty()) return ::fchownat(m_fd, "", uid, gid, AT_EMPTY_PATH) == 0 ? 0 : -errno;
  return changeEntryOwner(m_fd, name.c_str(), uid, gid);
}

int HeldFolder::changeOwnerOfTree(uid_t uid, gid_t gid) {
  if (!writeAllowed(m_path)) return 0;
  if (m_fd < 0) return -EBADF;
  const int first = changeOwner("", uid, gid);
  const int dirfd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int beneath = dirfd < 0 ? -errno : changeOwnerBeneath(dirfd, uid, gid);
  return first != 0 ? first : beneath;
}

int HeldFolder::changeOwnerOfTreeFollowing(uid_t uid, gid_t gid, uid_t onlyUser, std::string& refused) {
  if (!writeAllowed(m_path)) return 0;
  if (m_fd < 0) return -EBADF;
  FollowingOwnerChange change{uid, gid, onlyUser, {}, {}, 0};
  const int dirfd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return -errno;
  changeFolderFollowing(change, dirfd, m_path, m_walker);
  refused = change.refused;
  return change.first;
}

int HeldFolder::holdParentFollowing(const std::string& path, std::string& name, uid_t onlyUser, std::string* why) {
  Walk walk;
  walk.onlyUser = onlyUser;
  std::string leaf;
  int rc = holdParentWalking(path, leaf, onlyUser, &walk.walker);
  if (rc != 0) return rc;
  walk.fd = m_fd;
  m_fd = -1;
  rc = ::fstat(walk.fd, &walk.st) == 0 ? 0 : -errno;
  struct stat item;
  if (rc == 0) rc = followLeaf(walk, leaf, item, why);
  release();
  if (rc != 0) return rc;
  // Held now where the links led: named as the system names it.
  std::string physical;
  rc = systemNameOf(walk.fd, physical);
  if (rc != 0) return rc;
  m_fd = walk.fd;
  walk.fd = -1;
  m_walker = walk.walker;
  m_path = physical;
  name = leaf;
  return 0;
}

int heldPhysicalPath(const std::string& path, std::string& physical) {
  HeldFolder folder;
  if (const int rc = folder.hold(path)) return rc;
  return systemNameOf(folder.m_fd, physical);
}

int heldPhysicalPathOfLinkIn(const std::string& folder, const std::string& text, std::string& physical) {
  if (text.empty()) return -ENOENT;
  HeldFolder held;
  if (const int rc = held.hold(folder)) return rc;
  const int dirfd = ::openat(held.m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return -errno;
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) return failedClosing(dirfd);
  std::string found;
  int rc = -ENOENT;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) rc = -errno;
      break;
    }
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
    std::vector<char> buffer(text.size() + 2);
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, buffer.data(), buffer.size());
    if (n < 0 || static_cast<size_t>(n) != text.size() || text.compare(0, text.size(), buffer.data(), text.size()) != 0)
      continue;
    found = entry->d_name;
    rc = 0;
    break;
  }
  ::closedir(dir);
  if (rc != 0) return rc;
  // The link is followed where it stands, judged as every link on a path is.
  return heldPhysicalPath(held.pathOf(found), physical);
}

int copyHeld(const std::string& from, const std::string& to, uid_t uid, gid_t gid) {
  HeldFolder source, target;
  std::string fromName, toName;
  int rc = source.holdParentOf(from, fromName);
  const int in = rc == 0 ? source.openForReading(fromName) : rc;
  if (in < 0) return in;
  struct stat st;
  rc = ::fstat(in, &st) == 0 ? 0 : -errno;
  if (rc == 0) rc = target.holdParentOf(to, toName);
  if (rc == 0) {
    NewFile file;
    file.mode = st.st_mode & 07777;
    file.uid = uid;
    file.gid = gid;
    rc = target.copyInto(in, toName, file);
  }
  ::close(in);
  return rc;
}

}  // namespace qx
