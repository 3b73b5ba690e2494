// The walk of a directory tree shared by the scan phase and the comparison of
// a backup with its tree: directories opened relative to their parent's
// descriptor without following links, a bounded number of them kept open.

#include "qx/files.h"
#include "qx/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qx/platform.h"
#include "qx/store_door.h"

namespace qx {

namespace {

std::function<void(const std::string&)>& walkHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Errors that say the process, not the tree, is short of something.
bool outOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr size_t kNoLevel = static_cast<size_t>(-1);

}  // namespace

void setTreeWalkHookForTests(std::function<void(const std::string& path)> hook) { walkHook() = std::move(hook); }

struct TreeWalk::Impl {
  // One directory of the current path.
  struct Level {
    std::string path;
    std::string name;  // its name in its parent; empty for the tree's own directory
    dev_t dev = 0;
    ino_t ino = 0;
    DIR* dir = nullptr;  // null while closed to spare descriptors
    std::vector<std::string> names;
    size_t next = 0;  // the next of `names` to visit
  };

  Visit visit;
  bool leaveOutRoot = false;
  bool rootKnown = false;
  struct stat root = {};
  std::string source;
  int sourceFlags = kDirectoryFlags;
  int heldTop = -1;  // the tree's own directory as the caller holds it, or -1: by its path
  std::vector<Level> levels;
  std::string error;
  uint64_t unreadable = 0;
  std::vector<std::pair<std::string, int>> unreadableNamed;

  // A directory at `path` that could not be opened or read whole, for the
  // system's reason `code`.
  void noteUnreadable(const std::string& path, int code) {
    ++unreadable;
    if (unreadableNamed.size() < kTreeWalkNamedUnreadable)
      unreadableNamed.emplace_back(path, code);
  }

  ~Impl() { closeAll(); }

  void closeAll() {
    for (Level& level : levels)
      if (level.dir != nullptr) closedir(level.dir);
    levels.clear();
  }

  bool fail(const std::string& what, int code) {
    error = what + ": " + strerror(code);
    return false;
  }

  bool isPlatformRoot(const struct stat& st) const {
    return rootKnown && st.st_dev == root.st_dev && st.st_ino == root.st_ino;
  }

  static bool sameDirectory(int fd, const Level& level) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == level.dev && st.st_ino == level.ino;
  }

  // Closes the open directory nearest the tree's own, but not the level
  // `spared`. False when there is none to close.
  bool closeOne(size_t spared) {
    for (size_t i = 0; i < levels.size(); ++i) {
      if (i == spared || levels[i].dir == nullptr) continue;
      closedir(levels[i].dir);
      levels[i].dir = nullptr;
      return true;
    }
    return false;
  }

  // openat, closing kept directories (but `spared`) while the process is out
  // of descriptors.
  int openDirectory(int at, const char* name, int flags, size_t spared) {
    for (;;) {
      const int fd = openat(at, name, flags);
      if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !closeOne(spared)) return fd;
    }
  }

  // Makes `fd` the level's open directory. False (the walk fails) when no
  // directory stream can be made of it.
  bool adopt(Level& level, int fd) {
    level.dir = fdopendir(fd);
    if (level.dir != nullptr) return true;
    const int code = errno;
    close(fd);
    return fail("cannot read the directory " + level.path, code);
  }

  // Enters the directory opened as `fd`: its names are read and sorted, and
  // descriptors beyond the kept number are given up.
  bool push(const std::string& path, const std::string& name, const struct stat& st, int fd) {
    Level level;
    level.path = path;
    level.name = name;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    if (!adopt(level, fd)) return false;
    // What was read of a directory that fails part-way is walked all the same.
    const int listed = listDirectory(level.dir, level.names);
    if (listed != 0) noteUnreadable(path, listed < 0 ? -listed : EIO);
    levels.push_back(std::move(level));
    size_t open = 0;
    for (const Level& l : levels) open += l.dir != nullptr;
    for (; open > kTreeWalkKeptDirectories && closeOne(levels.size() - 1); --open) {
    }
    return true;
  }

  // Opens level `index` again after its descriptor was given up: as ".." of
  // `child` (its former subdirectory, still open, or null), else name by
  // name from the nearest open ancestor (or the tree's own path), each step
  // checked against the device and inode seen before. A directory no longer
  // where it was gives no more names. False when the walk cannot go on.
  bool reopen(size_t index, DIR* child) {
    Level& level = levels[index];
    if (child != nullptr) {
      const int fd = openDirectory(dirfd(child), "..", kDirectoryFlags | O_NOFOLLOW, kNoLevel);
      if (fd >= 0 && sameDirectory(fd, level)) return adopt(level, fd);
      if (fd >= 0) close(fd);
    }
    size_t from = index;
    while (from > 0 && levels[from - 1].dir == nullptr) --from;
    int at = -1;  // the directory the next step is opened from
    if (from == 0) {
      at = heldTop >= 0 ? openat(heldTop, ".", kDirectoryFlags) : open(source.c_str(), sourceFlags);
      if (at < 0 && outOfResources(errno)) return fail("cannot open the directory " + source, errno);
      if (at < 0 || !sameDirectory(at, levels[0])) {
        if (at >= 0) close(at);
        level.next = level.names.size();
        return true;
      }
      if (index == 0) return adopt(level, at);
      from = 1;
    }
    for (size_t step = from; step <= index; ++step) {
      const int parent = at >= 0 ? at : dirfd(levels[step - 1].dir);
      const int fd = openDirectory(parent, levels[step].name.c_str(), kDirectoryFlags | O_NOFOLLOW, step - 1);
      const int code = errno;
      if (at >= 0) close(at);
      at = fd;
      if (fd < 0 && outOfResources(code)) return fail("cannot open the directory " + levels[step].path, code);
      if (fd < 0 || !sameDirectory(fd, levels[step])) {
        if (fd >= 0) close(fd);
        level.next = level.names.size();
        return true;
      }
    }
    return adopt(level, at);
  }

  // Leaves the deepest directory; its parent, when closed meanwhile, is
  // opened again. False when the walk cannot go on.
  bool pop() {
    DIR* done = levels.back().dir;
    levels.pop_back();
    bool ok = true;
    if (!levels.empty() && levels.back().dir == nullptr) ok = reopen(levels.size() - 1, done);
    if (done != nullptr) closedir(done);
    return ok;
  }

  // Takes the next entry of the deepest directory. False when the walk
  // stops.
  bool step() {
    Level& top = levels.back();
    const std::string name = top.names[top.next++];
    const std::string path = top.path == "/" ? "/" + name : top.path + "/" + name;
    const int at = dirfd(top.dir);
    struct stat st;
    // An entry removed since its directory was read is not in the tree.
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (!S_ISDIR(st.st_mode)) return visit(path, st);
    if (isPlatformRoot(st)) return true;
    if (walkHook()) walkHook()(path);
    const int fd = openDirectory(at, name.c_str(), kDirectoryFlags | O_NOFOLLOW, levels.size() - 1);
    if (fd < 0) {
      const int code = errno;
      if (outOfResources(code)) return fail("cannot open the directory " + path, code);
      if (code == ENOENT) return true;
      if (code == ELOOP || code == ENOTDIR) {
        // No longer a directory (a link now, say): seen as what it is, not
        // entered.
        if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
        return visit(path, st);
      }
      noteUnreadable(path, code);
      return visit(path, st);
    }
    if (fstat(fd, &st) != 0) {
      const int code = errno;
      close(fd);
      return fail("cannot look at the directory " + path, code);
    }
    if (isPlatformRoot(st)) {
      close(fd);
      return true;
    }
    if (!visit(path, st)) {
      close(fd);
      return false;
    }
    return push(path, name, st, fd);
  }

  void begin(const std::string& tree, int held) {
    closeAll();
    error.clear();
    unreadable = 0;
    unreadableNamed.clear();
    source = tree;
    heldTop = held;
    // The root this process holds, through its descriptor; by its path
    // only in a process that holds none.
    rootKnown = leaveOutRoot && (heldRootStatus(root) == 0 || stat_utf(platformRoot().c_str(), &root) == 0) &&
                S_ISDIR(root.st_mode);
  }

  bool runHeld(int folder, const std::string& tree) {
    begin(tree, folder);
    struct stat st;
    if (fstat(folder, &st) != 0) return fail("cannot look at the directory " + tree, errno);
    int fd = -1;
    if (S_ISDIR(st.st_mode)) {
      fd = openat(folder, ".", kDirectoryFlags);
      const int code = errno;
      if (fd < 0 && outOfResources(code)) return fail("cannot open the directory " + tree, code);
      if (fd < 0) noteUnreadable(tree, code);
    }
    if (fd >= 0 && fstat(fd, &st) != 0) {
      const int code = errno;
      close(fd);
      return fail("cannot look at the directory " + tree, code);
    }
    return walkFrom(tree, st, fd, st);
  }

  bool run(const std::string& tree) {
    begin(tree, -1);
    struct stat st;
    if (lstat(tree.c_str(), &st) != 0) return true;
    // The path given is the tree: a link there is followed, a directory
    // there is taken as it is.
    sourceFlags = kDirectoryFlags | (S_ISLNK(st.st_mode) ? 0 : O_NOFOLLOW);
    int fd = -1;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
      fd = open(tree.c_str(), sourceFlags);
      const int code = errno;
      if (fd < 0 && outOfResources(code)) return fail("cannot open the directory " + tree, code);
      if (fd < 0 && S_ISDIR(st.st_mode) && (code == ELOOP || code == ENOTDIR) && lstat(tree.c_str(), &st) != 0)
        return true;
      if (fd < 0 && S_ISDIR(st.st_mode) && code != ELOOP && code != ENOTDIR) noteUnreadable(tree, code);
    }
    struct stat opened = {};
    if (fd >= 0 && fstat(fd, &opened) != 0) {
      const int code = errno;
      close(fd);
      return fail("cannot look at the directory " + tree, code);
    }
    if (fd >= 0 && !S_ISLNK(st.st_mode)) st = opened;
    return walkFrom(tree, st, fd, opened);
  }

  // Visits the tree's own entry, `st`, then walks what the directory open
  // on `fd` (of status `opened`; -1 for none) holds.
  bool walkFrom(const std::string& tree, const struct stat& st, int fd, const struct stat& opened) {
    if (!visit(tree, st)) {
      if (fd >= 0) close(fd);
      return false;
    }
    if (fd < 0) return true;
    if (!push(tree, std::string(), opened, fd)) return false;
    while (!levels.empty()) {
      const bool more = levels.back().next < levels.back().names.size();
      if (!(more ? step() : pop())) {
        closeAll();
        return false;
      }
    }
    return true;
  }
};

TreeWalk::TreeWalk(const Visit& visit, bool leaveOutPlatformRoot) : m_impl(new Impl) {
  m_impl->visit = visit;
  m_impl->leaveOutRoot = leaveOutPlatformRoot;
}

TreeWalk::~TreeWalk() = default;

bool TreeWalk::run(const std::string& source) { return m_impl->run(source); }

bool TreeWalk::run(int folder, const std::string& source) { return m_impl->runHeld(folder, source); }

const std::string& TreeWalk::error() const { return m_impl->error; }

uint64_t TreeWalk::unreadable() const { return m_impl->unreadable; }

const std::vector<std::pair<std::string, int>>& TreeWalk::unreadableNamed() const { return m_impl->unreadableNamed; }

}  // namespace qx
