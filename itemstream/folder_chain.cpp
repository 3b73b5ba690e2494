// The folders an item is opened beneath (see folder_chain.h).

#include "itemstream/folder_chain.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "qx/files.h"
#include "qx/log.h"
#include "qx/name_trust.h"
#include "qx/timepreserve.h"

namespace {

// The share of the soft open-file limit the chain may hold, and the bounds
// of what that gives.
const size_t kLimitShare = 8;
// Even the smallest bound leaves room for the folder just opened and one above it.
const size_t kLeastBound = 2;
const size_t kMostBound = 256;
// The longest link target read.
const size_t kLongestTarget = 1 << 20;

// An O_PATH descriptor serves as a base for the *at calls and for fstat but cannot read the
// folder, so opening it needs no read permission there.
const int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Closes `fd` keeping errno.
void closeQuietly(int fd) {
  // A negative descriptor is accepted, so callers can pass the result of a failed open without
  // testing it.
  if (fd < 0) return;
  // close may set errno itself, while callers often close on a failure path whose errno must still
  // reach their own caller.
  const int error = errno;
  ::close(fd);
  errno = error;
}

// The components of `text` (its first `length` bytes), without empty ones
// and ".".
void splitComponents(const char* text, size_t length, std::vector<std::string>& out) {
  out.clear();
  size_t i = 0;
  while (i < length) {
    while (i < length && text[i] == '/') ++i;
    size_t j = i;
    while (j < length && text[j] != '/') ++j;
    // ".." stays a component: "/a//./b/../c" gives a, b, "..", c. Dropping it together with the
    // name before it would be wrong when that name is a link, since ".." then leads to the parent
    // of the link's target.
    if (j > i && !(j == i + 1 && text[i] == '.')) out.emplace_back(text + i, j - i);
    i = j;
  }
}

}  // namespace

FolderChain::FolderChain() {
  // This value stands only when getrlimit fails, and gives a bound of 128.
  size_t soft = 1024;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
    soft = limit.rlim_cur == RLIM_INFINITY ? kMostBound * kLimitShare : static_cast<size_t>(limit.rlim_cur);
  // A soft limit of 1024 gives 128, one of 10 is raised to 2, and one of 65536 is cut to 256. No
  // limit at all gives 256 as well.
  m_bound = std::min(std::max(soft / kLimitShare, kLeastBound), kMostBound);
  // Level 0 stands for "/" and exists from here on, closed until first needed. Code that uses
  // m_levels.back() relies on the vector never being empty.
  m_levels.emplace_back();
}

FolderChain::~FolderChain() { clear(); }

// Level 0 is closed but stays in the vector. m_folder is empty after the truncation, and the
// remembered text must follow it so that both still describe the same levels.
void FolderChain::clear() {
  closeScratch();
  truncate(1);
  closeLevel(0);
  m_lastFolderText = m_folder;
}

// ---- Calls on an item ----

int FolderChain::lstat(const char* path, struct stat* st) {
  const int folder = folderOf(path);
  if (folder < 0) return -1;
  return fstatat_utf(folder, m_leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int FolderChain::open(const char* path, int flags) {
  const int folder = folderOf(path);
  if (folder < 0) return -1;
  // folderOf has just set m_leaf, and its descriptor is valid until the next call on the chain, so
  // the two belong together here.
  int fd = openat_utf(folder, m_leaf.c_str(), flags | O_NOFOLLOW, path);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    // The item's folder is spared because the second attempt still works relative to it. For a
    // relative path that folder is not a level, so every open level goes.
    shed(folder);
    fd = openat_utf(folder, m_leaf.c_str(), flags | O_NOFOLLOW, path);
  }
  return fd;
}

DIR* FolderChain::opendir(const char* path) {
  const int folder = folderOf(path);
  if (folder < 0) return nullptr;
  DIR* dir = opendirat_utf(folder, m_leaf.c_str(), path);
  if (dir == nullptr && (errno == EMFILE || errno == ENFILE)) {
    shed(folder);
    dir = opendirat_utf(folder, m_leaf.c_str(), path);
  }
  return dir;
}

ssize_t FolderChain::readlink(const char* path, char* buffer, size_t size) {
  const int folder = folderOf(path);
  if (folder < 0) return -1;
  return readlinkat_utf(folder, m_leaf.c_str(), buffer, size);
}

int FolderChain::utime(const char* path, const struct utimbuf* times) {
  const int folder = folderOf(path);
  if (folder < 0) return -1;
  return utimeat_utf(folder, m_leaf.c_str(), times, path);
}

int FolderChain::folderOf(const char* path, std::string& leaf) {
  const int folder = folderOf(path);
  // On failure the caller's `leaf` is left as it was.
  if (folder >= 0) leaf = m_leaf;
  return folder;
}

int FolderChain::walkersOf(const char* path, useraccess::Principals& walkers) {
  const int folder = folderOf(path);
  if (folder < 0) return -1;
  // A folder that is not the scratch one is the deepest level, because a successful walk ends
  // there. m_scratch is -1 for an absolute path and so cannot equal a valid descriptor.
  walkers = folder == m_scratch ? m_scratchWalkers : m_levels.back().walkers;
  return 0;
}

int FolderChain::restoreAccessTime(const char* path, time_t atime) {
  const int folder = folderOf(path);
  if (folder < 0) return -1;
  return qx::restoreAccessTimeAt(folder, m_leaf.c_str(), atime);
}

// ---- Resolving the folder of a path ----

int FolderChain::folderOf(const char* path) {
  // Refusals belong to a single call: without this reset, a later failure of another kind would
  // still be reported and logged as a refused link.
  m_refused = useraccess::Principal();
  m_refusedBeyond = false;
  closeScratch();
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return -1;
  }
  // Trailing slashes are not part of the item's name. "/a/b//" is cut to "/a/b", so `slash`
  // becomes 3, the folder text is "/a" and the leaf is "b". For "/b" the folder text is empty,
  // which stands for "/".
  size_t length = std::strlen(path);
  while (length > 1 && path[length - 1] == '/') --length;
  size_t slash = length;  // just after the last '/'
  while (slash > 0 && path[slash - 1] != '/') --slash;
  size_t folderLength = slash > 0 ? slash - 1 : 0;
  // "/" has no folder above it to hold a name, so it is treated as the item "." within itself.
  if (length == 1 && path[0] == '/') {
    m_leaf = ".";
    folderLength = 0;
  } else {
    m_leaf.assign(path + slash, length - slash);
  }
  if (path[0] != '/') return relativeFolder(path, folderLength);

  // The folder of the last item: nothing to resolve.
  if (m_levels.back().fd >= 0 && folderLength == m_lastFolderText.size() &&
      std::memcmp(path, m_lastFolderText.data(), folderLength) == 0)
    return m_levels.back().fd;

  splitComponents(path, folderLength, m_components);
  // Level n + 1 holds component n, as level 0 is "/". With /a/b/c kept and /a/b/d wanted, `shared`
  // becomes 2 and only d has to be resolved.
  size_t shared = 0;
  while (shared < m_components.size() && shared + 1 < m_levels.size() &&
         m_levels[shared + 1].name == m_components[shared])
    ++shared;
  const int folder = walk(m_components, shared);
  if (folder >= 0) {
    m_lastFolderText.assign(path, folderLength);
  } else {
    // A failed walk leaves the levels it did resolve. The remembered text must name exactly those,
    // or the shortcut above would return the wrong folder for a later path. errno is saved because
    // logging may change it.
    const int error = errno;
    m_lastFolderText = m_folder;
    if (!m_refused.none() && m_refusedBeyond)
      QX_LOG(1, 0, "[%s]: a folder on its path beyond a link of %s is out of that user's reach", path,
             useraccess::describe(m_refused).c_str());
    else if (!m_refused.none())
      QX_LOG(1, 0, "[%s]: a folder on its path is a link of %s, which is not followed", path,
             useraccess::describe(m_refused).c_str());
    errno = error;
  }
  return folder;
}

// The folders are opened hand over hand, each closed once the next is resolved, so only the last
// one survives as m_scratch. The levels and their remembered text are not changed, so absolute
// paths can go on using them.
int FolderChain::relativeFolder(const char* path, size_t folderLength) {
  std::vector<std::string> components;
  splitComponents(path, folderLength, components);
  int at = openAt(AT_FDCWD, ".", kFolderFlags);
  int hops = 0;
  useraccess::Principals walkers;
  for (const std::string& component : components) {
    if (at < 0) break;
    struct stat st;
    const int next = resolve(at, component, st, hops, walkers);
    closeQuietly(at);
    at = next;
  }
  // After a failure `at` is -1, which leaves m_scratch marked as closed.
  m_scratch = at;
  m_scratchWalkers = std::move(walkers);
  return at;
}

int FolderChain::walk(const std::vector<std::string>& components, size_t shared) {
  int hops = 0;
  // Climbing has to come before the truncation, which closes the very descriptors it climbs from.
  if (m_levels[shared].fd < 0 && m_levels.size() > shared + 1) climbTo(shared);
  truncate(shared + 1);
  size_t next = shared;  // the component to resolve; m_levels.size() == next + 1
  for (;;) {
    // The deepest level may be closed because of the bound, a shortage of descriptors or a climb
    // that failed. When reopen finds a changed folder it drops the levels below, so `next` can
    // move back: with two levels shared and the first one replaced, it returns 1 and components[1]
    // is resolved again.
    if (m_levels.back().fd < 0) {
      const long valid = reopen(m_levels.size() - 1, hops);
      if (valid < 0) return -1;
      next = static_cast<size_t>(valid);
    }
    if (next == components.size()) return m_levels.back().fd;
    struct stat st;
    // This is a copy because resolve adds the principals of a followed link to it. The level above
    // must keep the set with which it was reached itself.
    useraccess::Principals walkers = m_levels.back().walkers;
    const int fd = resolve(m_levels.back().fd, components[next], st, hops, walkers);
    if (fd < 0) return -1;
    push(components[next], fd, st, std::move(walkers));
    keepBound(m_levels.size() - 1);
    ++next;
  }
}

void FolderChain::climbTo(size_t index) {
  size_t child = index + 1;
  while (child < m_levels.size() && m_levels[child].fd < 0) ++child;
  // With no deeper level open there is nothing to climb from; walk then has reopen do the work
  // from above.
  if (child >= m_levels.size()) return;
  for (size_t i = child; i > index; --i) {
    // ".." is not always the level above: for a level reached through a link it is the parent of
    // the link's target, and a level may itself be named "..". The device and inode comparison
    // below catches both cases.
    const int up = openAt(m_levels[i].fd, "..", kFolderFlags);
    // Giving up is no error for the caller. Levels still closed are opened from above by reopen.
    if (up < 0) return;
    struct stat st;
    if (::fstat(up, &st) != 0 || st.st_dev != m_levels[i - 1].dev || st.st_ino != m_levels[i - 1].ino) {
      // Not the folder it was: it is opened from above, under the rule.
      closeQuietly(up);
      return;
    }
    // The descriptor moves up one level per step, so a climb never increases the number of levels
    // held open.
    closeLevel(i);
    setDescriptor(i - 1, up);
  }
}

long FolderChain::reopen(size_t index, int& hops) {
  // The search goes up to the nearest open level; if even level 0 is closed, "/" is opened and its
  // identity recorded for later climbs to compare with.
  size_t from = index;
  while (from > 0 && m_levels[from].fd < 0) --from;
  if (m_levels[from].fd < 0) {
    struct stat st;
    const int root = openRoot(st);
    if (root < 0) return -1;
    m_levels[0].dev = st.st_dev;
    m_levels[0].ino = st.st_ino;
    setDescriptor(0, root);
  }
  for (size_t i = from + 1; i <= index; ++i) {
    struct stat st;
    // Each level starts from the walkers of the level above, as in the first walk, so the result
    // can be compared with what was recorded.
    useraccess::Principals walkers = m_levels[i - 1].walkers;
    const int fd = resolve(m_levels[i - 1].fd, m_levels[i].name, st, hops, walkers);
    if (fd < 0) {
      // The levels above `i` were reopened successfully and stay usable for the next call.
      truncate(i);
      return -1;
    }
    // The same folder reached for different principals is not good enough: levels below it were
    // checked against the old set and might be out of reach for the new one.
    const bool otherFolder = st.st_dev != m_levels[i].dev || st.st_ino != m_levels[i].ino;
    if (otherFolder || walkers != m_levels[i].walkers) {
      // The folders below were judged for the walk that reached this one
      // before: they are resolved again.
      const std::string name = m_levels[i].name;
      // The name was copied first because truncate destroys the level that holds it.
      truncate(i);
      push(name, fd, st, std::move(walkers));
      keepBound(i);
      const int error = errno;
      if (otherFolder)
        QX_LOG(2, 0, "Folder [%s] is another folder than the one opened before; taken as it is now", m_folder.c_str());
      else
        QX_LOG(2, 0, "Folder [%s] is reached through other links than before; the folders below it are judged again",
               m_folder.c_str());
      errno = error;
      return static_cast<long>(i);
    }
    setDescriptor(i, fd);
    keepBound(i);
  }
  return static_cast<long>(index);
}

int FolderChain::resolve(int base, const std::string& name, struct stat& st, int& hops,
                         useraccess::Principals& walkers) {
  // Opening before looking keeps the usual case cheap: a plain folder takes this open and one
  // fstat, and the stat then describes the folder actually opened.
  const int fd = openAt(base, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd >= 0) {
    if (::fstat(fd, &st) != 0) {
      closeQuietly(fd);
      return -1;
    }
    // Beyond a link judged for others, only what each of them could enter.
    useraccess::Principal refused;
    if (!walkers.empty() && !enterableByAll(walkers, fd, st, refused)) {
      closeQuietly(fd);
      refuse(refused, true);
      return -1;
    }
    return fd;
  }
  const int error = errno;
  // A link opened without following it is no folder.
  if (error != ENOTDIR && error != ELOOP) return -1;
  struct stat link;
  if (fstatat_utf(base, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  // Something that is neither folder nor link, such as a regular file, fails with the errno of the
  // open, not with whatever the later calls left.
  if (!S_ISLNK(link.st_mode)) {
    errno = error;
    return -1;
  }
  return followLink(base, name, link, st, hops, walkers);
}

int FolderChain::followLink(int base, const std::string& name, const struct stat& link, struct stat& st, int& hops,
                            useraccess::Principals& walkers) {
  // `hops` is shared by the whole call, nested links included, so it also bounds the recursion
  // between resolve and followLink. The 40th link is still followed and the 41st fails, which ends
  // a cycle such as a -> b -> a.
  if (++hops > kMaxLinkHops) {
    errno = ELOOP;
    return -1;
  }
  std::string target;
  // readlink cuts a long target without saying so, so only a result shorter than the buffer is
  // known to be complete. A size of 9 gives a buffer of 10, and 9 bytes read prove the end was
  // reached. A reported size of 0 starts at 256.
  size_t size = link.st_size > 0 ? static_cast<size_t>(link.st_size) + 1 : 256;
  for (;;) {
    target.resize(size);
    const ssize_t read = readlinkat_utf(base, name.c_str(), &target[0], size);
    if (read < 0) return -1;
    if (static_cast<size_t>(read) < size) {
      target.resize(static_cast<size_t>(read));
      break;
    }
    if (size >= kLongestTarget) {
      errno = ENAMETOOLONG;
      return -1;
    }
    size *= 2;
  }
  if (target.empty()) {
    errno = ENOENT;
    return -1;
  }
  useraccess::Principals placers;
  if (!placersOf(base, link, placers)) return -1;

  // The target from "/" or from the link's own folder, under the same rule.
  int at = target[0] == '/' ? openRoot(st) : openAt(base, ".", kFolderFlags);
  if (at < 0) return -1;
  std::vector<std::string> components;
  splitComponents(target.data(), target.size(), components);
  // A target such as "/" or "." has no components, so the loop below would never fill `st`, which
  // the ownership and reach checks need.
  if (components.empty() && ::fstat(at, &st) != 0) {
    closeQuietly(at);
    return -1;
  }
  // The target is walked as the path before the link was; a link on it is
  // then judged by where it leads, every folder above that included.
  useraccess::Principals walked = walkers;
  // `walked` collects the principals of links met on the target, while `walkers` stays as it was
  // before this link for the checks further down.
  for (const std::string& component : components) {
    const int next = resolve(at, component, st, hops, walked);
    closeQuietly(at);
    if (next < 0) return -1;
    at = next;
  }

  // The link leads only to a folder each of those who could have put it
  // there could reach alone, one of its owner's own when the owner is
  // another user; and only where those whose walk it is on could reach.
  const useraccess::Principal owner = useraccess::Principal::user(link.st_uid);
  const bool foreign = useraccess::holds(placers, owner);
  // The owner must both own the target folder and be able to reach it. For an owner who is not
  // among the placers this test is skipped.
  if (foreign && (link.st_uid != st.st_uid || !reachableBy(owner, at, st))) {
    closeQuietly(at);
    refuse(owner, false);
    return -1;
  }
  for (const useraccess::Principal& who : placers) {
    // The owner has already passed the stricter test above.
    if (who == owner || reachableBy(who, at, st)) continue;
    closeQuietly(at);
    refuse(who, false);
    return -1;
  }
  // Those already on the walk must reach the target too, or a link placed by someone else could
  // take them further than they can go. Any who are also placers were tested just before.
  for (const useraccess::Principal& who : walkers) {
    if (useraccess::holds(placers, who) || reachableBy(who, at, st)) continue;
    closeQuietly(at);
    refuse(who, true);
    return -1;
  }
  // From here on the walk is theirs, all at once.
  walkers = std::move(walked);
  for (const useraccess::Principal& who : placers) useraccess::addPrincipal(walkers, who);
  return at;
}

bool FolderChain::placersOf(int folder, const struct stat& link, useraccess::Principals& placers) {
  placers.clear();
  struct stat holder;
  if (::fstat(folder, &holder) != 0) return false;
  // The platform's one rule (qx/name_trust.h): the link's owner, the
  // folder's owner, and whoever its mode or its access list lets make names
  // there, sticky or not.
  qx::NameWriters writers;
  if (qx::placersOf(folder, holder, link, writers) != 0) return false;
  // Any kind other than user or group becomes "anyone", the widest principal. An empty result
  // means the link itself adds no condition to the target.
  for (const qx::NameWriter& w : writers) {
    useraccess::Principal who = w.kind == qx::NameWriter::kUser    ? useraccess::Principal::user(w.id)
                                : w.kind == qx::NameWriter::kGroup ? useraccess::Principal::groupMember(w.id)
                                                                   : useraccess::Principal::anyone();
    who.listed = w.listed;
    useraccess::addPrincipal(placers, who);
  }
  return true;
}

// Callers close their descriptors first, and errno is set last, so EACCES is what the caller sees.
// The stored principal also selects the message folderOf logs.
void FolderChain::refuse(const useraccess::Principal& who, bool beyond) {
  m_refused = who;
  m_refusedBeyond = beyond;
  errno = EACCES;
}

// Stops at the first principal that may not search the folder and leaves it in `refused`. An empty
// set passes.
bool FolderChain::enterableByAll(const useraccess::Principals& walkers, int folder, const struct stat& st,
                                 useraccess::Principal& refused) {
  for (const useraccess::Principal& who : walkers) {
    if (!m_groups.grants(folder, st, who, S_IXOTH)) {
      refused = who;
      return false;
    }
  }
  return true;
}

bool FolderChain::reachableBy(const useraccess::Principal& who, int folder, const struct stat& st) {
  // From the folder up through "..", which the kernel resolves: no name on
  // the way can be swapped under the walk. "/" is the folder that is its
  // own "..".
  const useraccess::Principals alone = {who};
  useraccess::Principal refused;
  // `folder` belongs to the caller and is never closed here; only descriptors opened on the way up
  // are.
  int at = folder;
  struct stat current = st;
  bool reachable = true;
  // Each folder is checked before its parent is opened, "/" included: for /home/u/x the checks run
  // on x, u, home and "/". The first one that fails ends the climb.
  for (;;) {
    if (!enterableByAll(alone, at, current, refused)) {
      reachable = false;
      break;
    }
    const int up = openAt(at, "..", kFolderFlags);
    struct stat above;
    // A parent that cannot be opened or examined counts as out of reach, so an error never lets a
    // link through.
    if (up < 0 || ::fstat(up, &above) != 0) {
      closeQuietly(up);
      reachable = false;
      break;
    }
    if (above.st_dev == current.st_dev && above.st_ino == current.st_ino) {
      closeQuietly(up);
      break;
    }
    if (at != folder) closeQuietly(at);
    at = up;
    current = above;
  }
  if (at != folder) closeQuietly(at);
  return reachable;
}

int FolderChain::openRoot(struct stat& st) {
  // AT_FDCWD is negative and so matches no level: when descriptors run out here, every kept folder
  // may be closed.
  const int fd = openAt(AT_FDCWD, "/", kFolderFlags);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) == 0) return fd;
  closeQuietly(fd);
  return -1;
}

// ---- Descriptors ----

int FolderChain::openAt(int base, const char* name, int flags) {
  int fd = openat_utf(base, name, flags, nullptr);
  // One retry is enough, since shed has then closed all it could; a second failure goes to the
  // caller with its errno.
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    shed(base);
    fd = openat_utf(base, name, flags, nullptr);
  }
  return fd;
}

void FolderChain::shed(int spare) {
  const int error = errno;
  size_t closed = 0;
  // Closed levels keep their name, identity and walkers, which is what climbTo and reopen need to
  // bring them back.
  for (size_t i = 0; i < m_levels.size(); ++i) {
    if (m_levels[i].fd < 0 || m_levels[i].fd == spare) continue;
    closeLevel(i);
    ++closed;
  }
  if (!m_shedLogged && closed > 0) {
    QX_LOG(1, 0, "Out of descriptors: %zu open folders were closed and are opened again when needed", closed);
    m_shedLogged = true;
  }
  errno = error;
}

void FolderChain::push(const std::string& name, int fd, const struct stat& st, useraccess::Principals walkers) {
  Level level;
  level.name = name;
  level.walkers = std::move(walkers);
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  // `end` lets truncate cut the text without rebuilding it: pushing b onto "/a" gives "/a/b" with
  // end 4, and dropping that level cuts back to the 2 of "/a".
  m_folder += '/';
  m_folder += name;
  level.end = m_folder.size();
  m_levels.push_back(std::move(level));
  setDescriptor(m_levels.size() - 1, fd);
}

// The level must be closed beforehand, otherwise its old descriptor would leak and m_open would
// count it twice.
void FolderChain::setDescriptor(size_t index, int fd) {
  m_levels[index].fd = fd;
  ++m_open;
  m_firstOpen = std::min(m_firstOpen, index);
}

void FolderChain::closeLevel(size_t index) {
  Level& level = m_levels[index];
  if (level.fd < 0) return;
  closeQuietly(level.fd);
  level.fd = -1;
  --m_open;
}

void FolderChain::truncate(size_t levels) {
  // A Level does not close its descriptor when destroyed, so this must happen before the resize.
  // `levels` must be at least 1, as the last remaining level is read afterwards.
  for (size_t i = levels; i < m_levels.size(); ++i) closeLevel(i);
  m_levels.resize(levels);
  m_folder.resize(m_levels.back().end);
}

void FolderChain::keepBound(size_t keep) {
  const int error = errno;
  while (m_open > m_bound) {
    // The shallowest folders go first because the next item most likely lies near the deepest one.
    // With a bound of 2, levels 0 to 2 open and `keep` 2, level 0 is closed and the next search
    // starts at 1.
    size_t i = m_firstOpen;
    while (i < m_levels.size() && (m_levels[i].fd < 0 || i == keep)) ++i;
    if (i >= m_levels.size()) return;
    if (!m_boundLogged) {
      QX_LOG(1, 0, "Keeping at most %zu folders open; folders above them are opened again when needed", m_bound);
      m_boundLogged = true;
    }
    closeLevel(i);
    // If the search skipped over the open level `keep`, it remains the first open one; otherwise
    // everything up to `i` is closed by now.
    m_firstOpen = keep < i && m_levels[keep].fd >= 0 ? keep : i + 1;
  }
  errno = error;
}

void FolderChain::closeScratch() {
  closeQuietly(m_scratch);
  // Resetting to -1 prevents a second close, which could hit an unrelated file that has since been
  // given the same number.
  m_scratch = -1;
}
