// Items of a job compared with the tree they were backed up from.

#include "qx/tree_compare.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "archive_internal.h"
#include "qx/archive.h"
#include "qx/files.h"
#include "qx/frame.h"
#include "qx/held_folder.h"
#include "qx/name_trust.h"
#include "qx/tree_walk.h"

namespace qx {

namespace {

std::function<void(const std::string&)>& compareHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// The folder `path` (absolute) names, opened from "/" one name at a time
// as a folder and never through a link (O_PATH): its descriptor, or -errno
// (-ENOTDIR where a link or anything but a folder stands on the way).
int openFolderPath(const std::string& path) {
  OpenCheck folder = OpenCheck::of(S_IFDIR);
  folder.blocking = OpenCheck::Blocking::kNever;
  int at = openBeneath(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0, folder);
  for (size_t begin = 1; at >= 0 && begin < path.size();) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty() || name == ".") continue;
    // A name is taken whole: a NUL inside it would cut it short ("..\0").
    if (name == ".." || name.find('\0') != std::string::npos) {
      ::close(at);
      return -EINVAL;
    }
    const int next = openBeneath(at, name.c_str(), O_PATH | O_DIRECTORY, 0, folder);
    ::close(at);
    at = next == -ELOOP ? -ENOTDIR : next;
  }
  return at;
}

// Whether `name` may stand for one entry of a folder: not empty, not "." or
// "..", no NUL (which would cut it short) and no "/". A name read from an
// archive is no path to follow.
bool entryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos &&
         name.find('/') == std::string::npos;
}

// What stands where a regular file was looked at, when an open found
// another item (openBeneath's -errno), for a finding.
std::string replacedBy(int rc, const struct stat& now) {
  if (rc == -ELOOP) return "a symbolic link stands there now (not followed)";
  if (rc == -ENOENT) return "it is gone";
  if (rc != -ESTALE && rc != -EISDIR && rc != -EINVAL) return std::string();
  switch (now.st_mode & S_IFMT) {
    case S_IFIFO: return "a named pipe stands there now (not opened to wait on)";
    case S_IFDIR: return "a folder stands there now";
    case S_IFLNK: return "a symbolic link stands there now (not followed)";
    case S_IFSOCK: return "a socket stands there now";
    case S_IFCHR:
    case S_IFBLK: return "a device stands there now (not read)";
    default: return "another file stands there now";
  }
}

// Compares `length` bytes of the file from `offset` with `expected`, or with
// zero bytes when `expected` is null. -1 when they match, else the offset of
// the first difference; -2 when the file cannot be read there.
int64_t compareRange(int fd, uint64_t offset, uint64_t length, const char* expected) {
  char buffer[1 << 16];
  const uint64_t end = offset + length;
  uint64_t at = offset;
  while (at < end) {
    uint64_t stop = end;
    if (expected == nullptr) {
      // Zeros are expected: the file's own holes need no reading. Only the
      // stretches the file system says hold data are read.
      const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
      if (data < 0 && errno == ENXIO) return -1;  // no data from here on
      if (data >= 0) {
        if (static_cast<uint64_t>(data) >= end) return -1;
        at = static_cast<uint64_t>(data);
        const off_t hole = lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
        if (hole >= 0 && static_cast<uint64_t>(hole) < end) stop = static_cast<uint64_t>(hole);
      }
    }
    while (at < stop) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, stop - at));
      const ssize_t got = pread(fd, buffer, want, static_cast<off_t>(at));
      if (got <= 0) return -2;
      for (ssize_t i = 0; i < got; ++i) {
        const char wanted = expected != nullptr ? expected[at - offset + static_cast<uint64_t>(i)] : '\0';
        if (buffer[i] != wanted) return static_cast<int64_t>(at + static_cast<uint64_t>(i));
      }
      at += static_cast<uint64_t>(got);
    }
  }
  return -1;
}

class FolderChain;

// One regular file compared with an item's contents as they come, a record
// at a time: the file is opened once, when the first record comes, and
// only what lies within the size it had then is read (contents past it are
// the size's finding). The first difference is kept; nothing is read
// after it. Not copyable.
class ContentsCheck {
 public:
  ContentsCheck() = default;
  ~ContentsCheck() {
    if (m_fd >= 0) ::close(m_fd);
  }
  ContentsCheck(const ContentsCheck&) = delete;
  ContentsCheck& operator=(const ContentsCheck&) = delete;

  // Opens the regular file `name` in the folder open on `folder`, looked at
  // as `looked` (`path` names it in a finding), without following a link
  // and without waiting, and only when it is the file looked at: whatever
  // stands there instead (a pipe, a link, another file) is the finding,
  // never read or followed. Out of descriptors, it has `chain` (when given)
  // give up the folders it keeps open but the deepest.
  void open(int folder, const std::string& name, const struct stat& looked, const std::string& path,
            FolderChain* chain);
  // What kept the file from being compared at all, as a finding.
  void refuse(const std::string& finding) { m_difference = finding; }

  // The `length` bytes of the contents at `offset`: `bytes`, or zeros not
  // sent (a hole) when null.
  void feed(uint64_t offset, const char* bytes, uint64_t length) {
    if (m_fd < 0 || !m_difference.empty() || length == 0 || offset >= m_size) return;
    const int64_t wrong = compareRange(m_fd, offset, std::min(length, m_size - offset), bytes);
    if (wrong == -2) m_difference = m_path + ": cannot be read at " + std::to_string(offset);
    if (wrong >= 0) m_difference = m_path + ": data differs from the file's contents at " + std::to_string(wrong);
  }
  // The contents of `item` as it holds them, its data and its holes.
  void feedItem(const ArchiveItem& item) {
    uint64_t at = 0;   // offset in the contents
    size_t taken = 0;  // bytes of item.data fed
    for (const auto& hole : item.holes) {
      const uint64_t before = std::min<uint64_t>(hole.first > at ? hole.first - at : 0, item.data.size() - taken);
      feed(at, item.data.data() + taken, before);
      taken += static_cast<size_t>(before);
      at += before;
      feed(at, nullptr, hole.second);
      at += hole.second;
    }
    feed(at, item.data.data() + taken, item.data.size() - taken);
  }

  // What differs, "" when the contents fed are the file's; the file must
  // still be the one at the name, of status `now`.
  std::string finding(const struct stat& now) const {
    if (!m_difference.empty()) return m_difference;
    if (m_fd >= 0 && (now.st_dev != m_dev || now.st_ino != m_ino))
      return m_path + ": replaced while compared: " + replacedBy(-ESTALE, now);
    return std::string();
  }

 private:
  int m_fd = -1;
  uint64_t m_size = 0;  // the file's size when it was looked at
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  std::string m_path;
  std::string m_difference;
};

// The folders from the tree's top down to the folder of the entry last
// looked at, each opened beneath the one above it as a folder, never
// through a link and never waiting. Items come in the order the scan
// walked the tree, folder by folder: the folders shared with the last
// path are kept, so each folder is opened about once on the way down and
// once on the way back up, whatever the depth. At most kKeptFolders of them
// are kept open (the deepest), fewer under a low open-file limit (an eighth
// of it) and when the process runs out of descriptors (each open that
// finds none gives one up); one given up is opened again as ".." of the
// folder below it
// and taken only when it is the folder it was (its device and inode), else
// named again from the nearest one held. Not copyable.
class FolderChain {
 public:
  static constexpr size_t kKeptFolders = 16;

  explicit FolderChain(int top) : m_top(top), m_most(mostKept()) {}
  ~FolderChain() { release(); }
  FolderChain(const FolderChain&) = delete;
  FolderChain& operator=(const FolderChain&) = delete;

  // The folder `folder` (names below the top joined by "/"; "" for the top)
  // names: its descriptor, the chain's, good until the next call; or
  // -errno: -ENOTDIR where a link or anything but a folder stands on the
  // way, -EINVAL for a name that is none (entryName).
  int reach(const std::string& folder) {
    m_parts.clear();
    for (size_t begin = 0; !folder.empty() && begin <= folder.size();) {
      size_t end = folder.find('/', begin);
      if (end == std::string::npos) end = folder.size();
      m_parts.push_back(folder.substr(begin, end - begin));
      if (!entryName(m_parts.back())) return -EINVAL;
      begin = end + 1;
    }
    size_t same = 0;
    while (same < m_levels.size() && same < m_parts.size() && m_levels[same].name == m_parts[same]) ++same;
    while (m_levels.size() > same) up();
    for (size_t i = m_levels.size(); i < m_parts.size(); ++i) {
      const int rc = down(m_parts[i]);
      if (rc != 0) return rc;
    }
    return m_levels.empty() ? m_top : m_levels.back().fd;
  }

  // Closes the kept folder nearest the top, never the deepest. False when
  // there is none.
  bool giveUpOne() {
    for (size_t i = 0; i + 1 < m_levels.size(); ++i) {
      if (m_levels[i].fd < 0) continue;
      ::close(m_levels[i].fd);
      m_levels[i].fd = -1;
      --m_open;
      return true;
    }
    return false;
  }
  // Closes every folder kept.
  void release() {
    for (const Level& level : m_levels)
      if (level.fd >= 0) ::close(level.fd);
    m_levels.clear();
    m_open = 0;
  }

 private:
  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
    int fd;  // -1 while given up
  };

  // Opens the folder `name` beneath `at`, giving up kept folders (but the
  // deepest) while the process is out of descriptors.
  int open(int at, const char* name, struct stat& st) {
    OpenCheck folder = OpenCheck::of(S_IFDIR);
    folder.blocking = OpenCheck::Blocking::kNever;
    for (;;) {
      const int fd = openBeneath(at, name, O_PATH | O_DIRECTORY, 0, folder, &st);
      if ((fd != -EMFILE && fd != -ENFILE) || !giveUpOne()) return fd == -ELOOP ? -ENOTDIR : fd;
    }
  }
  static size_t mostKept() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kKeptFolders;
    return std::max<size_t>(1, std::min<size_t>(kKeptFolders, static_cast<size_t>(limit.rlim_cur / 8)));
  }
  int down(const std::string& name) {
    struct stat st;
    const int fd = open(m_levels.empty() ? m_top : m_levels.back().fd, name.c_str(), st);
    if (fd < 0) return fd;
    m_levels.push_back(Level{name, st.st_dev, st.st_ino, fd});
    if (++m_open > m_most) giveUpOne();
    return 0;
  }
  // Leaves the deepest folder (always open); the one above it, when given
  // up, is opened again from it.
  void up() {
    const int below = m_levels.back().fd;
    m_levels.pop_back();
    --m_open;
    if (!m_levels.empty() && m_levels.back().fd < 0) {
      Level& level = m_levels.back();
      struct stat st;
      int fd = open(below, "..", st);
      if (fd >= 0 && (st.st_dev != level.dev || st.st_ino != level.ino)) {
        ::close(fd);
        fd = -1;
      }
      if (fd >= 0) {
        level.fd = fd;
        ++m_open;
      } else {
        // Moved meanwhile: the folders given up are named again, when
        // needed, from the nearest one held.
        while (!m_levels.empty() && m_levels.back().fd < 0) m_levels.pop_back();
      }
    }
    ::close(below);
  }

  int m_top;
  size_t m_most;  // folders kept open at most
  std::vector<Level> m_levels;
  size_t m_open = 0;  // levels with a descriptor
  std::vector<std::string> m_parts;
};

void ContentsCheck::open(int folder, const std::string& name, const struct stat& looked, const std::string& path,
                         FolderChain* chain) {
  m_path = path;
  m_size = static_cast<uint64_t>(looked.st_size);
  m_dev = looked.st_dev;
  m_ino = looked.st_ino;
  OpenCheck check = OpenCheck::sameAsLooked(looked);
  check.blocking = OpenCheck::Blocking::kNever;
  if (compareHook()) compareHook()(path);
  do {
    m_fd = openBeneath(folder, name.c_str(), O_RDONLY, 0, check);
  } while ((m_fd == -EMFILE || m_fd == -ENFILE) && chain != nullptr && chain->giveUpOne());
  if (m_fd >= 0) return;
  struct stat now = {};
  if (fstatat_utf(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) now.st_mode = 0;
  const std::string instead = replacedBy(m_fd, now);
  m_difference = instead.empty() ? path + ": cannot be read (" + strerror(-m_fd) + ")"
                                 : path + ": replaced while compared: " + instead;
}

// The differences between one entry of the tree and its item: `name` in
// the folder open on `folder`, looked at as `st`. Its contents are
// compared as `streamed` compared them as they came, else as the item
// holds them (read with its data kept).
void compareEntry(int folder, const std::string& name, const std::string& path, const struct stat& st,
                  const ArchiveItem& item, const ContentsCheck* streamed, FolderChain* chain,
                  std::vector<std::string>& out) {
  auto differ = [&](const char* what, unsigned long long want, unsigned long long got,
                    std::string (*shown)(unsigned long long)) {
    if (want != got) out.push_back(path + ": " + what + " " + shown(got) + ", file has " + shown(want));
  };
  auto decimal = [](unsigned long long n) { return std::to_string(n); };
  auto octal = [](unsigned long long n) {
    char text[32];
    snprintf(text, sizeof text, "0%llo", n);
    return std::string(text);
  };
  auto utc = [](unsigned long long seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    char text[64];
    if (gmtime_r(&t, &parts) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
      return std::to_string(seconds);
    return std::string(text);
  };
  const bool ended = item.endType == kItemEnd;
  if (!ended) out.push_back(path + ": item not ended as backed up");
  differ("mode", st.st_mode, item.mode, octal);
  differ("owner", st.st_uid, item.uid, decimal);
  differ("group", st.st_gid, item.gid, decimal);
  differ("modification time", static_cast<unsigned long long>(st.st_mtime), item.mtime, utc);
  // Contents and link targets are compared only between entries of one
  // kind: another kind at the name is the mode line's finding, and a
  // file's data is no link's target.
  const bool sameKind = (st.st_mode & S_IFMT) == (item.mode & S_IFMT);
  if (sameKind && S_ISREG(st.st_mode) && ended && folder >= 0) {
    // One finding for a size, whichever of the item's tells it: contents
    // of another length differ already.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::string difference;
    if (item.contentSize != size) {
      difference = path + ": contents of " + std::to_string(item.contentSize) + " bytes, file has " +
                   std::to_string(size);
    } else if (item.size != size) {
      differ("size", size, item.size, decimal);
    } else if (streamed != nullptr) {
      difference = streamed->finding(st);
    } else if (item.dataBytes != item.data.size()) {
      difference = path + ": the item was read without its data";
    } else {
      ContentsCheck check;
      check.open(folder, name, st, path, chain);
      check.feedItem(item);
      difference = check.finding(st);
    }
    if (!difference.empty()) out.push_back(difference);
  } else if (sameKind && S_ISLNK(st.st_mode) && folder >= 0) {
    // The target is archived as the item's data (with its NUL) and as its
    // end record's text (unless that is its hard-link group's): each copy
    // sent must be the link's, and the link is named once.
    char buffer[4096];
    const ssize_t length = readlinkat_utf(folder, name.c_str(), buffer, sizeof buffer);
    const std::string target = length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
    std::vector<std::string> sent;
    if (item.dataBytes != 0) sent.push_back(item.data.substr(0, item.data.find('\0')));
    if (!item.endText.empty() && !item.hardLinked()) sent.push_back(item.endText);
    if (sent.empty()) sent.push_back(std::string());
    for (const std::string& archived : sent) {
      if (archived == target) continue;
      out.push_back(path + ": link target '" + archived + "', link has '" + target + "'");
      break;
    }
  }
}

// The folder that holds `path` and the entry's name in it ("" for "/").
void splitPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  folder = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void setTreeCompareHookForTests(std::function<void(const std::string& path)> hook) {
  compareHook() = std::move(hook);
}

std::string compareItemWithFile(const ArchiveItem& item, const std::string& path) {
  std::string folderPath, name;
  splitPath(path, folderPath, name);
  if (path.empty() || path[0] != '/' || !entryName(name)) return path + ": cannot be read (" + strerror(EINVAL) + ")";
  const int folder = openFolderPath(folderPath);
  if (folder < 0) return path + ": cannot be read (" + strerror(-folder) + ")";
  struct stat st;
  std::string difference;
  if (fstatat_utf(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    difference = path + ": cannot be read (" + strerror(errno) + ")";
  } else if (!S_ISREG(st.st_mode)) {
    difference = path + ": replaced while compared: " + replacedBy(-EINVAL, st);
  } else if (item.dataBytes != item.data.size()) {
    difference = path + ": the item was read without its data";
  } else if (item.contentSize != static_cast<uint64_t>(st.st_size)) {
    difference = path + ": contents of " + std::to_string(item.contentSize) + " bytes, file has " +
                 std::to_string(st.st_size);
  } else {
    ContentsCheck check;
    check.open(folder, name, st, path, nullptr);
    check.feedItem(item);
    difference = check.finding(st);
  }
  ::close(folder);
  return difference;
}

int openTreeTop(const std::string& path, std::string& physical, bool& atTop) {
  atTop = false;
  if (path.empty()) return -ENOENT;
  // Judged from "/": a relative path from the working folder's path.
  std::string trimmed = path;
  if (path[0] != '/') {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) return -errno;
    trimmed = std::string(here) + (here[1] == '\0' ? "" : "/") + path;
  }
  // The folder itself is named by the last name of the path; a path that
  // ends in "." or ".." (or is "/") names it by the way alone.
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string leaf = trimmed.substr(trimmed.rfind('/') + 1);
  HeldFolder way;
  std::string name = ".";
  const int rc = trimmed == "/" || leaf == "." || leaf == ".." ? way.hold(trimmed) : way.holdParentOf(trimmed, name);
  if (rc != 0) return rc;
  atTop = true;
  const int fd = way.openFolder(name);
  if (fd < 0) return fd;
  atTop = false;
  // The system's name of the folder held; where it gives none (no /proc),
  // the path resolved, when it names the very folder held.
  if (systemNameOf(fd, physical) == 0) return fd;
  char resolved[PATH_MAX];
  struct stat held, named;
  if (realpath_utf(trimmed.c_str(), resolved) != nullptr && fstat(fd, &held) == 0 && stat_utf(resolved, &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    physical = resolved;
    return fd;
  }
  ::close(fd);
  return -ENOENT;
}

struct TreeComparison::State {
  explicit State(int held) : top(held), chain(held) {}
  ~State() {
    if (top >= 0) ::close(top);
  }

  // `path` relative to the tree's folder ("" for the tree's own entry);
  // false for a path outside the tree.
  bool relative(const std::string& path, std::string& inside) const {
    const size_t prefix = source == "/" ? 0 : source.size();
    if (path == source) {
      inside.clear();
      return true;
    }
    if (path.size() <= prefix + 1 || path.compare(0, prefix, source, 0, prefix) != 0 || path[prefix] != '/')
      return false;
    inside.assign(path, prefix + 1, std::string::npos);
    return true;
  }

  // The entry `inside` names, looked at where it stands now: its folder's
  // descriptor (the chain's), its name there and its status; -errno when
  // the folder cannot be reached without a link or the entry is not there.
  // The tree's own entry is looked at through the folder held (`folder`
  // -1 then: nothing beneath it is opened by its name).
  int look(const std::string& inside, int& folder, std::string& name, struct stat& st) {
    if (top < 0) return -EBADF;
    if (inside.empty()) {
      folder = -1;
      name.clear();
      return fstat(top, &st) == 0 ? 0 : -errno;
    }
    const size_t slash = inside.rfind('/');
    name.assign(inside, slash == std::string::npos ? 0 : slash + 1, std::string::npos);
    if (!entryName(name)) return -EINVAL;
    folder = chain.reach(slash == std::string::npos ? std::string() : inside.substr(0, slash));
    if (folder < 0) return folder;
    return fstatat_utf(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
  }

  int top;
  std::string source;
  std::string topError;  // why the tree's folder could not be held ("" when held, or not there)
  FolderChain chain;
  // The paths of the items taken, each with whether finish's walk met its
  // entry.
  std::unordered_map<std::string, bool> seen;
  // The files being compared with the contents of their items, by the
  // reader's index of the item.
  std::unordered_map<uint64_t, std::unique_ptr<ContentsCheck>> checks;
  std::vector<std::string> differences;
  // The paths the differences name.
  std::unordered_set<std::string> differing;
  uint64_t itemsInTree = 0;
  uint64_t socketsSkipped = 0;
};

TreeComparison::TreeComparison(const std::string& source) {
  std::string physical;
  bool atTop = false;
  const int top = openTreeTop(source, physical, atTop);
  m_state.reset(new State(top));
  m_state->source = source;
  if (top < 0 && top != -ENOENT) m_state->topError = strerror(-top);
}

TreeComparison::TreeComparison(int top, const std::string& source) : m_state(new State(top)) {
  m_state->source = source;
}

TreeComparison::~TreeComparison() = default;

uint64_t TreeComparison::itemsInTree() const { return m_state->itemsInTree; }

uint64_t TreeComparison::socketsSkipped() const { return m_state->socketsSkipped; }

uint64_t TreeComparison::differingItems() const { return m_state->differing.size(); }

void TreeComparison::contents(const ArchiveItem& item, uint64_t offset, const char* bytes, uint64_t length) {
  if (!S_ISREG(item.mode)) return;
  std::unique_ptr<ContentsCheck>& check = m_state->checks[item.index];
  if (!check) {
    // Looked at and opened once, at its first contents, beneath the folder
    // that holds it.
    check.reset(new ContentsCheck);
    const std::string path = item.path();
    std::string inside, name;
    int folder = -1;
    struct stat st;
    if (!m_state->relative(path, inside) || inside.empty()) return;
    const int rc = m_state->look(inside, folder, name, st);
    if (rc != 0)
      check->refuse(path + ": replaced while compared: " + replacedBy(-ENOENT, st));
    else if (!S_ISREG(st.st_mode))
      check->refuse(path + ": replaced while compared: " + replacedBy(-EINVAL, st));
    else
      check->open(folder, name, st, path, &m_state->chain);
  }
  check->feed(offset, bytes, length);
}

void TreeComparison::take(const ArchiveItem& item) {
  State& s = *m_state;
  std::unique_ptr<ContentsCheck> streamed;
  const auto found = s.checks.find(item.index);
  if (found != s.checks.end()) {
    streamed = std::move(found->second);
    s.checks.erase(found);
  }
  const std::string path = item.path();
  std::string inside;
  if (!s.relative(path, inside)) return;
  ++s.itemsInTree;
  if (!s.seen.emplace(path, false).second) {
    s.differences.push_back(path + ": sent more than once");
    s.differing.insert(path);
    return;
  }
  // Looked at and opened beneath the folder that holds it, never through a
  // link. An item whose entry is gone, or stands beyond a link or a name
  // that is none, is reported by finish as naming no entry.
  int folder = -1;
  std::string name;
  struct stat st;
  const size_t before = s.differences.size();
  if (s.look(inside, folder, name, st) == 0) compareEntry(folder, name, path, st, item, streamed.get(), &s.chain, s.differences);
  if (s.differences.size() != before) s.differing.insert(path);
}

void TreeComparison::passOver(const ArchiveItem& item) { m_state->checks.erase(item.index); }

void TreeComparison::takeAgain(const ArchiveItem& item) {
  passOver(item);
  std::string inside;
  if (!m_state->relative(item.path(), inside)) return;
  ++m_state->itemsInTree;
  m_state->differences.push_back(item.path() + ": sent more than once");
  m_state->differing.insert(item.path());
}

std::vector<std::string> TreeComparison::finish(const std::function<void(uint64_t entries)>& onEntry) {
  State& s = *m_state;
  std::vector<std::string> out = s.differences;
  auto differs = [&s, &out](const std::string& path, const std::string& what) {
    out.push_back(path + what);
    s.differing.insert(path);
  };
  for (auto& item : s.seen) item.second = false;
  // Every item is in: the walk gets the descriptors the comparison kept.
  s.chain.release();
  s.checks.clear();
  uint64_t walked = 0;
  // The tree as the scan walks it: the platform root inside it is left out.
  const TreeWalk::Visit visit = [&](const std::string& path, const struct stat& st) {
    ++walked;
    if (onEntry) onEntry(walked);
    const auto item = s.seen.find(path);
    if (item != s.seen.end())
      item->second = true;
    else if (S_ISSOCK(st.st_mode))
      ++s.socketsSkipped;  // the engine never backs a socket up
    else
      differs(path, ": no item");
    return true;
  };
  TreeWalk walk(visit, true);
  if (s.top >= 0) {
    const bool whole = walk.run(s.top, s.source);
    // Each folder that could not be read is named itself: what it holds is
    // neither found missing nor compared.
    for (const auto& folder : walk.unreadableNamed())
      differs(folder.first, std::string(": folder cannot be read whole (") + strerror(folder.second) + ")");
    if (walk.unreadable() > walk.unreadableNamed().size())
      differs(s.source, ": cannot walk the whole tree (" +
                            std::to_string(walk.unreadable() - walk.unreadableNamed().size()) +
                            " more folders cannot be read whole)");
    if (!whole)
      differs(s.source, ": cannot walk the whole tree" + (walk.error().empty() ? "" : " (" + walk.error() + ")"));
  } else if (!s.topError.empty()) {
    differs(s.source, ": cannot walk the whole tree (" + s.topError + ")");
  }
  std::vector<std::string> unmet;
  for (const auto& item : s.seen)
    if (!item.second) unmet.push_back(item.first);
  std::sort(unmet.begin(), unmet.end());
  for (const std::string& name : unmet) differs(name, ": item for no entry of the tree");
  return out;
}

std::vector<std::string> compareTree(const std::string& source, const std::vector<ArchiveItem>& items) {
  TreeComparison comparison(source);
  for (const ArchiveItem& item : items) comparison.take(item);
  return comparison.finish();
}

bool readJobArchiveItems(uint64_t jobId, bool keepData, const std::function<void(ArchiveItem&)>& onItem,
                         std::vector<std::string>& problems) {
  std::vector<ArchiveCatalogEntry> entries;
  if (!readArchiveCatalogOfJob(jobId, entries)) return false;
  ArchiveItemReader reader([&onItem](ArchiveItem& item) { onItem(item); }, keepData);
  for (const ArchiveCatalogEntry& entry : entries) {
    if (entry.jobId != jobId) continue;
    const std::string path = archiveFilePath(entry.archiveId);
    const ArchiveFileStatus status = archive_detail::readArchiveFile(
        entry, path, nullptr, [&reader](const QxFrame& frame) { reader.take(frame); });
    if (!status.damage.empty()) problems.push_back(path + ": " + status.damage);
  }
  reader.finish();
  for (const std::string& problem : reader.problems()) problems.push_back(problem);
  return true;
}

namespace {

// readJobItemCopies: the files read twice, first to learn every copy. With
// `onContents`, the second reading hands each copy's contents there as
// they are read.
bool readCopies(uint64_t jobId, bool keepData, const std::function<void(ArchiveItem&, CopyVerdict)>& onCopy,
                std::vector<std::string>& problems, const std::function<void(uint64_t)>& onCounted = nullptr,
                const ArchiveItemReader::ContentsSink& onContents = nullptr) {
  const archive_detail::JobRuns runs(jobId);
  archive_detail::JobCopies copies;
  std::vector<std::string> damage;
  std::vector<ArchiveCatalogEntry> entries;
  if (!readArchiveCatalogOfJob(jobId, entries)) return false;
  // The first reading only learns every copy of every item.
  uint64_t counted = 0;
  archive_detail::readJobFiles(
      entries, false, runs,
      [&](ArchiveItem& item, uint32_t run) {
        copies.add(item, run);
        ++counted;
      },
      [](const ArchiveCatalogEntry&, ArchiveFileStatus&) {}, damage);
  if (onCounted) onCounted(counted);
  std::vector<std::string> cut;
  const auto onItem = [&](ArchiveItem& item, uint32_t) {
    const CopyVerdict verdict = copies.judge(item);
    if (item.cutShort() && (verdict == CopyVerdict::kJudged || verdict == CopyVerdict::kCutShort))
      cut.push_back("pid " + std::to_string(item.pid) + ": item " + item.name + " has no end record");
    onCopy(item, verdict);
  };
  const auto onFile = [&problems](const ArchiveCatalogEntry& entry, ArchiveFileStatus& status) {
    if (!status.damage.empty()) problems.push_back(archiveFilePath(entry.archiveId) + ": " + status.damage);
  };
  archive_detail::readJobFiles(entries, keepData, runs, onItem, onFile, damage, onContents);
  problems.insert(problems.end(), damage.begin(), damage.end());
  problems.insert(problems.end(), cut.begin(), cut.end());
  return true;
}

}  // namespace

bool readJobItemCopies(uint64_t jobId, bool keepData, const std::function<void(ArchiveItem&, CopyVerdict)>& onCopy,
                       std::vector<std::string>& problems) {
  return readCopies(jobId, keepData, onCopy, problems);
}

bool readJobItemCopies(uint64_t jobId, bool keepData, const std::function<void(ArchiveItem&, CopyVerdict)>& onCopy,
                       std::vector<std::string>& problems, const std::function<void(uint64_t copies)>& onCounted) {
  return readCopies(jobId, keepData, onCopy, problems, onCounted);
}

bool readJobItemCopiesWithContents(uint64_t jobId, const ArchiveItemReader::ContentsSink& onContents,
                                   const std::function<void(ArchiveItem&, CopyVerdict)>& onCopy,
                                   std::vector<std::string>& problems,
                                   const std::function<void(uint64_t copies)>& onCounted) {
  return readCopies(jobId, false, onCopy, problems, onCounted, onContents);
}

}  // namespace qx
