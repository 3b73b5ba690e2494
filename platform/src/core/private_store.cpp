// The root's account alone may use what the platform keeps under its root:
// the modes of what the platform makes there, and the look at the root a
// process takes before it uses it.

#include "core/private_store.h"

#include "config/platform_ini.h"
#include "core/ofd_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "qx/held_folder.h"
#include "qx/log.h"
#include "qx/name_trust.h"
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

// How deep this thread is in judging the root or reading which folders the
// settings name: the names it reads meanwhile are reached by their paths,
// not through the store's door, which asks for what is being judged.
thread_local int t_judging = 0;
struct Judging {
  Judging() { ++t_judging; }
  ~Judging() { --t_judging; }
  Judging(const Judging&) = delete;
  Judging& operator=(const Judging&) = delete;
};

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

// Why a judge of the path to `path` objects, as a refusal says it ("" when
// it does not): any error of the judge refuses too, naming its cause.
std::string pathRefusal(const std::string& path) {
  std::string why;
  const int rc = checkFolderPath(path, why);
  if (rc == 0) return std::string();
  if (rc == -EPERM) return "could be moved or replaced by another account: " + why;
  return "cannot be judged: " + (why.empty() ? path + ": " + strerror(-rc) : why);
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
    if (refusal.empty()) {
      const std::string why = pathRefusal(root);
      if (!why.empty()) refusal = "the platform root " + root + " " + why;
    }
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

// The names the platform makes directly under its root. A folder holding
// none of them but other entries is not a platform root.
bool isRootName(const char* name) {
  static const char* const kNames[] = {
      "archive", "automount", "config",   "dbsnap",  "index",        "install",  "IndexCache", "IndexLogsCache",
      "jobresults", "JobResults", "jobs", "knobs.ini", "locks",      "log",      "lvm",        "migrated",
      "mounts",  "platform.ini", "postgres", "registry.ini", "replica", "run",    "sample-tree", "shares",
      "snapmounts", "snapshots", "sync.trace"};
  for (const char* known : kNames)
    if (strcmp(name, known) == 0) return true;
  return false;
}

// Names directly under the root that hold trees kept there to be backed up
// (the sample tree, snapshot sets, mounted volumes, shares), not the store's
// own files: their modes are what a job backs up, and the platform writes
// nothing there again. They are looked through for other accounts' entries,
// and keep their modes.
bool isKeptTree(const char* name) {
  static const char* const kTrees[] = {"sample-tree", "snapshots", "dbsnap", "snapmounts", "shares"};
  for (const char* tree : kTrees)
    if (strcmp(name, tree) == 0) return true;
  return false;
}

// Whether `name` is a copy an earlier take left behind when it was killed
// ("NAME.qxcopy.PID").
bool isLeftCopy(const std::string& name) {
  const std::string::size_type at = name.rfind(".qxcopy.");
  if (at == std::string::npos || at == 0) return false;
  const std::string pid = name.substr(at + 8);
  return !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
}

constexpr mode_t kOthersMayOpen = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t kOthersMaySearch = S_IXGRP | S_IXOTH;

// A file is copied anew only when it holds about as many bytes as it takes
// on disk: a copy of one with holes could write far more than it stores.
constexpr off_t kCopySlackBytes = 64 * 1024;

// At most this many names of what a folder that is not a platform root
// holds are shown.
constexpr size_t kMostNamesShown = 4;

// The accounts besides root and this process's user that may make, remove
// or rename names in the folder open on `fd` of status `st`, as every
// judge of the platform counts them (qx/name_trust.h); "" when none.
std::string whoElseMayWrite(int fd, const struct stat& st) {
  NameWriters writers;
  if (writersOf(fd, st, writers) != 0) writers = {NameWriter::anyone()};
  return describeWriters(writers);
}

// Opens the folder at `rel` (names joined by '/') beneath the folder open on
// `top`, one name at a time, following no link and holding no more than two
// descriptors whatever its depth. The descriptor, or -errno.
int openFolderBeneath(int top, const std::string& rel) {
  int at = ::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t from = 0; at >= 0 && from < rel.size();) {
    std::string::size_type slash = rel.find('/', from);
    if (slash == std::string::npos) slash = rel.size();
    const std::string name = rel.substr(from, slash - from);
    from = slash + 1;
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    ::close(at);
    at = next;
    if (at < 0) return -error;
  }
  return at >= 0 ? at : -errno;
}

// A file of the store that its group or others may open, as a look found it.
struct Exposed {
  std::string rel;
  dev_t dev = 0;
  ino_t ino = 0;
  bool reachable = false;  // every folder from the root to it let another account search it
};

// A folder still to be looked at by a walk.
struct Pending {
  enum Area : unsigned char { kStore, kKept, kOther };
  std::string rel;  // from the root, "" for the root itself
  Area area = kStore;
  bool reachable = false;  // the root and every folder to it let another account search them
  bool writable = false;   // another account may write a folder from the root to it
};

// What a walk of a root found and did.
struct TreeLook {
  std::string root;
  bool change = false;  // folders of the store are made private on their descriptors before they are read
  std::string refusal;  // what refuses the root: "holds P, a file of user nobody (uid 65534)"
  std::vector<Exposed> exposed;
  std::vector<std::string> leftCopies;
  bool writerRuns = false;  // a job of the root runs, or a writer holds an archive file
  size_t folders = 0;       // folders made private
};

// Whether a writer of the engine holds the file `name` in the folder open on
// `folder`: a job's run lock or an archive file's writer lock (both locks of
// open file descriptions). True when it cannot be told.
bool writerHolds(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  const int rc = detail::testWholeFile(fd, F_WRLCK);
  ::close(fd);
  return rc != 0;
}

// What the walk makes of one entry `name` of status `st` in the folder `p`,
// read on `dirFd`; folders to look at next go to `next`.
void lookAtEntry(int dirFd, const Pending& p, const char* name, const struct stat& st, TreeLook& t,
                 std::vector<Pending>& next) {
  const std::string rel = p.rel.empty() ? std::string(name) : p.rel + "/" + name;
  const std::string at = t.root + "/" + rel;
  if (!trustedAccount(st.st_uid)) {
    // The store is the platform's alone; a kept tree or another folder may
    // hold other accounts' entries where none of them could have put them.
    if (p.area == Pending::kStore || p.writable) t.refusal = "holds " + at + ", " + kindOf(st) + " of " + account(st.st_uid);
    return;
  }
  Pending::Area area = p.area;
  if (p.rel.empty()) area = isKeptTree(name) ? Pending::kKept : isRootName(name) ? Pending::kStore : Pending::kOther;
  if (S_ISDIR(st.st_mode)) {
    next.push_back({rel, area, p.reachable && (st.st_mode & kOthersMaySearch) != 0, p.writable});
    return;
  }
  if (area != Pending::kStore || !S_ISREG(st.st_mode)) return;
  if (isLeftCopy(name)) {
    t.leftCopies.push_back(rel);
    return;
  }
  const bool lockFile = strcmp(name, "run.lock") == 0;
  if (lockFile || (rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".qxa") == 0))
    if (!t.writerRuns && writerHolds(dirFd, name)) t.writerRuns = true;
  if ((st.st_mode & kOthersMayOpen) == 0 || lockFile) {
    // A run lock is never copied: its holder is known by its description.
    if ((st.st_mode & kOthersMayOpen) != 0) t.exposed.push_back({rel, st.st_dev, st.st_ino, false});
    return;
  }
  const bool reachable = p.reachable;
  if (reachable && st.st_size > static_cast<off_t>(st.st_blocks) * 512 + kCopySlackBytes) {
    t.refusal = "holds " + at + ", a file others could open, of " + std::to_string(st.st_size) + " bytes of which " +
                std::to_string(static_cast<long long>(st.st_blocks) * 512) +
                " are stored: it is not copied to be made private; remove it or cut it short";
    return;
  }
  t.exposed.push_back({rel, st.st_dev, st.st_ino, reachable});
}

// Looks at the folder `p` beneath the root open on `rootFd`: made private
// first when `t.change` and it is the store's, then its entries read into
// memory and the folder closed before any of them is looked at further.
void lookAtFolder(int rootFd, const Pending& p, TreeLook& t, std::vector<Pending>& next) {
  const std::string at = p.rel.empty() ? t.root : t.root + "/" + p.rel;
  const int fd = openFolderBeneath(rootFd, p.rel);
  if (fd < 0) {
    // Gone, or made something else, since it was looked at: looked at no more.
    if (fd != -ENOENT && fd != -ELOOP && fd != -ENOTDIR) t.refusal = "holds " + at + ", a folder that cannot be read (" + strerror(-fd) + ")";
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    t.refusal = "holds " + at + ", a folder that cannot be looked at (" + strerror(errno) + ")";
    ::close(fd);
    return;
  }
  if (!trustedAccount(st.st_uid) && (p.area == Pending::kStore || p.writable)) {
    t.refusal = "holds " + at + ", a folder of " + account(st.st_uid);
    ::close(fd);
    return;
  }
  Pending self = p;
  const std::string writers = whoElseMayWrite(fd, st);
  if (!writers.empty() && !p.rel.empty() && p.area == Pending::kOther && !t.change) {
    t.refusal = "holds " + at + ", a folder the platform does not make, that " + writers + " may write (mode " +
                octal(st.st_mode) + ")";
    ::close(fd);
    return;
  }
  self.writable = p.writable || !writers.empty();
  if (t.change && p.area == Pending::kStore && (st.st_mode & kGroupAndOthers) != 0) {
    if (::fchmod(fd, st.st_mode & 07777 & ~kGroupAndOthers) != 0) {
      t.refusal = "cannot be made private: " + at + ": " + strerror(errno);
      ::close(fd);
      return;
    }
    ++t.folders;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    t.refusal = "holds " + at + ", a folder that cannot be read (" + strerror(errno) + ")";
    ::close(fd);
    return;
  }
  std::vector<std::pair<std::string, struct stat>> entries;
  for (const struct dirent* entry; (entry = ::readdir(dir)) != nullptr;) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat es;
    if (::fstatat(::dirfd(dir), name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since it was listed
    entries.emplace_back(name, es);
  }
  if (p.rel.empty() && !t.change) {
    // Nothing is changed in a folder that holds other things and nothing of
    // the platform's.
    std::vector<std::string> others;
    bool platform = false;
    for (const auto& entry : entries) {
      if (isRootName(entry.first.c_str()))
        platform = true;
      else
        others.push_back(entry.first);
    }
    if (!platform && !others.empty()) {
      std::sort(others.begin(), others.end());
      std::string shown;
      for (size_t i = 0; i < others.size() && i < kMostNamesShown; ++i) shown += (i == 0 ? "" : ", ") + others[i];
      if (others.size() > kMostNamesShown) shown += " and " + std::to_string(others.size() - kMostNamesShown) + " more";
      t.refusal = "holds " + shown + " and nothing the platform makes";
    }
  }
  for (size_t i = 0; i < entries.size() && t.refusal.empty(); ++i)
    lookAtEntry(::dirfd(dir), self, entries[i].first.c_str(), entries[i].second, t, next);
  ::closedir(dir);
}

// Walks the tree of the root open on `rootFd` (of status `st`, as it was
// before the take changed anything) as TreeLook says, breadth by depth from
// a list of folders still to be looked at: two descriptors at most are
// open at any time. Never follows a link.
void walkRoot(int rootFd, const struct stat& st, TreeLook& t) {
  std::vector<Pending> pending;
  pending.push_back({"", Pending::kStore, (st.st_mode & kOthersMaySearch) != 0, !whoElseMayWrite(rootFd, st).empty()});
  while (!pending.empty() && t.refusal.empty()) {
    const Pending p = pending.back();
    pending.pop_back();
    lookAtFolder(rootFd, p, t, pending);
  }
}

// Only the root's own entries: a root already private hides everything
// beneath from other accounts, so only an entry of another account there,
// or what a folder there that others may write holds, is looked for (the
// store's own names are judged again where they are used). Costs the same
// whatever the store keeps beneath its folders.
void lookAtPrivateRoot(int rootFd, TreeLook& t) {
  std::vector<Pending> below;
  lookAtFolder(rootFd, {"", Pending::kStore, false, false}, t, below);
  for (const Pending& folder : below) {
    if (!t.refusal.empty()) break;
    const int fd = openFolderBeneath(rootFd, folder.rel);
    if (fd < 0) continue;
    struct stat st;
    const bool open = ::fstat(fd, &st) == 0 && !whoElseMayWrite(fd, st).empty();
    ::close(fd);
    if (!open) continue;
    if (folder.area == Pending::kOther) continue;  // not the platform's: nothing there is used
    std::vector<Pending> pending{{folder.rel, folder.area, false, true}};
    while (!pending.empty() && t.refusal.empty()) {
      const Pending p = pending.back();
      pending.pop_back();
      lookAtFolder(rootFd, p, t, pending);
    }
  }
}

// Makes the file `e` beneath the root open on `rootFd` private: its mode
// tightened on its descriptor at once, and, where another account could
// have opened it and no writer of the engine holds it (`copy`), a private
// copy put in its place, so that a descriptor kept from before reads
// nothing written later. Returns 0, 1 when it was copied, or -errno.
int makeFilePrivate(int rootFd, const TreeLook& t, const Exposed& e, bool copy) {
  const std::string::size_type slash = e.rel.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : e.rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? e.rel : e.rel.substr(slash + 1);
  const int folder = openFolderBeneath(rootFd, parent);
  if (folder < 0) return folder == -ENOENT ? 0 : folder;
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int rc = fd >= 0 ? 0 : errno == ENOENT || errno == ELOOP ? 1 : -errno;
  struct stat st;
  if (rc == 0 && ::fstat(fd, &st) != 0) rc = -errno;
  // Another file since it was looked at: what the walk made of it holds no more.
  if (rc == 0 && (!S_ISREG(st.st_mode) || st.st_dev != e.dev || st.st_ino != e.ino)) rc = 1;
  if (rc == 0 && (st.st_mode & kGroupAndOthers) != 0 && ::fchmod(fd, st.st_mode & 07777 & ~kGroupAndOthers) != 0)
    rc = -errno;
  if (rc == 0 && copy && e.reachable && detail::testWholeFile(fd, F_WRLCK) == 0) {
    HeldFolder held;
    std::string heldName;
    rc = held.holdParentOf(t.root + "/" + e.rel, heldName);
    NewFile file;
    file.mode = kPrivateFileMode;
    if (rc == 0) rc = held.copyInto(fd, heldName, file);
    if (rc == 0) rc = 1;
  } else if (rc == 1) {
    rc = 0;
  }
  if (fd >= 0) ::close(fd);
  ::close(folder);
  return rc;
}

// Takes the loose root open on `rootFd` (named `root`, of status `st`):
// judged whole first, changing nothing; then, only when nothing refuses it,
// made private: the root on its descriptor, then each folder of the store
// on its own before it is read, then the files others could open. Returns
// why it is refused ("" when taken); a refused root is left as it was.
std::string takeLooseRoot(int rootFd, const std::string& root, const struct stat& st) {
  TreeLook judged;
  judged.root = root;
  walkRoot(rootFd, st, judged);
  if (!judged.refusal.empty()) return judged.refusal;
  const mode_t tight = st.st_mode & 07777 & ~kGroupAndOthers;
  if (::fchmod(rootFd, tight) != 0) return std::string("cannot be made private: ") + strerror(errno);
  TreeLook made;
  made.root = root;
  made.change = true;
  walkRoot(rootFd, st, made);
  // What another account put there between the two looks is refused too;
  // the root stays private, as nothing of it was used.
  if (!made.refusal.empty()) return made.refusal;
  // A file a running job may write is made private in place, never copied
  // from under its writer.
  const bool copy = !judged.writerRuns && !made.writerRuns;
  size_t copied = 0, tightened = 0;
  std::vector<const Exposed*> files;
  for (const Exposed& e : made.exposed) {
    const Exposed* found = &e;
    for (const Exposed& before : judged.exposed)
      if (before.rel == e.rel && before.dev == e.dev && before.ino == e.ino) found = &before;
    files.push_back(found);
  }
  for (const Exposed* e : files) {
    const int rc = makeFilePrivate(rootFd, made, *e, copy);
    if (rc < 0) return "cannot be made private: " + root + "/" + e->rel + ": " + strerror(-rc);
    ++(rc == 1 ? copied : tightened);
  }
  for (const std::string& rel : made.leftCopies) {
    const std::string::size_type slash = rel.rfind('/');
    const int folder = openFolderBeneath(rootFd, slash == std::string::npos ? std::string() : rel.substr(0, slash));
    if (folder < 0) continue;
    ::unlinkat(folder, slash == std::string::npos ? rel.c_str() : rel.c_str() + slash + 1, 0);
    ::close(folder);
  }
  if (copied > 0) reopenLogFile();  // the log may be one of them
  QX_LOG(0, 0, "The platform root %s was open to other accounts (mode %s): made private (mode %s)", root.c_str(),
         octal(st.st_mode).c_str(), octal(tight).c_str());
  if (made.folders + copied + tightened > 0)
    QX_LOG(0, 0,
           "What the platform root %s held was open to other accounts: %zu folders and files made private, "
           "%zu of them copied anew",
           root.c_str(), made.folders + copied + tightened, copied);
  if (!copy && !files.empty())
    QX_LOG(0, 0, "The platform root %s: a job ran while it was made private; its files were not copied anew",
           root.c_str());
  if (!made.leftCopies.empty())
    QX_LOG(0, 0, "The platform root %s: %zu copies a killed take left were removed", root.c_str(),
           made.leftCopies.size());
  return std::string();
}

// Why a folder still to be made at `path` may not be made ("" when it may):
// the folder it would be made in (its nearest existing folder) is judged,
// its own mode included, before anything is made, since another account
// that may write it could move the new folder away or put its own in its
// place. A folder of this user's or root's that everyone may write and
// that is sticky (/tmp) is taken, as qx/name_trust.h's stickyKeepsOthers says.
std::string refusalToMake(const std::string& path) {
  struct stat st;
  std::string existing = path;
  while (existing.size() > 1 && ::lstat(existing.c_str(), &st) != 0 && errno == ENOENT) {
    const std::string::size_type slash = existing.find_last_of('/');
    existing = slash == std::string::npos ? "." : slash == 0 ? "/" : existing.substr(0, slash);
  }
  const std::string judged = pathRefusal(existing);
  if (!judged.empty()) return judged;
  const int fd = ::open(existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::string();  // what makes the folder fails by itself
  std::string writers;
  if (::fstat(fd, &st) != 0) {
    const std::string why = strerror(errno);
    ::close(fd);
    return "cannot be judged: the folder " + existing + " it would be made in cannot be looked at: " + why;
  }
  // A sticky folder of a trusted account (/tmp) keeps others from moving
  // away or replacing the folder made there, as the one judge tells.
  if (!stickyKeepsOthers(st, ::geteuid())) writers = whoElseMayWrite(fd, st);
  ::close(fd);
  if (writers.empty()) return std::string();
  return "could be moved or replaced by another account: the folder " + existing + " it would be made in may be " +
         "written by " + writers + " (mode " + octal(st.st_mode) + ")";
}

// The settings of platform.ini that name a folder for the store's files
// outside the root.
const char* const kStoreFolderSettings[] = {"JobResultsDirectory", "LogFilesDirectory", "IndexCacheDirectory",
                                            "IndexLogsCacheDirectory", "StubCacheRoot"};

// A store folder a setting names: the setting and the folder.
struct SettingFolder {
  const char* setting;
  std::string folder;
};

// The folders platform.ini names for the store's files, as it names them now
// (trailing slashes dropped).
std::vector<SettingFolder> settingFolders() {
  std::vector<SettingFolder> found;
  for (const char* setting : kStoreFolderSettings) {
    std::string folder;
    if (!platformValue(setting, folder)) continue;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    found.push_back({setting, folder});
  }
  return found;
}

// Folders above a folder looked at, at most, to tell whether it lies
// beneath the root.
constexpr int kMostLevelsUp = 4096;

// Whether the folder open on `fd` is the root (of status `root`) or lies
// beneath it, told by the folders themselves: up through "..", whatever
// names lead to it. Two descriptors at most are open.
bool beneathRoot(int fd, const struct stat& root) {
  int at = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool found = false;
  for (int level = 0; at >= 0 && level < kMostLevelsUp; ++level) {
    struct stat st, up;
    if (::fstat(at, &st) != 0) break;
    if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) {
      found = true;
      break;
    }
    const int parent = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool top = parent < 0 || ::fstat(parent, &up) != 0 || (up.st_dev == st.st_dev && up.st_ino == st.st_ino);
    ::close(at);
    at = parent;
    if (top) break;
  }
  if (at >= 0) ::close(at);
  return found;
}

// Judges the folder a setting names by the root's rule, as the folder it is
// (whatever its name says), changing nothing there: another program may
// keep its own files beside the store's (a shared log folder), and the
// store's own are made private where they are opened. One another account
// could control is refused, naming the setting and why; one that lies
// beneath the root (of status `rootSt`) is the root's. A folder still to be
// made is judged where it would be made, and left to be made by what needs
// it.
std::string judgeSettingFolder(const SettingFolder& named, const struct stat& rootSt) {
  const std::string iniPath = platformIniPath();
  const std::string said = "the folder " + named.folder + " that " + iniPath + " names as " + named.setting + " ";
  if (named.folder.empty() || named.folder[0] != '/') return said + "is not an absolute path";
  const int fd = ::open(named.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    const std::string refusal = refusalToMake(named.folder);
    return refusal.empty() ? refusal : said + refusal;
  }
  if (fd < 0) return said + "cannot be opened as a folder: " + strerror(errno);
  std::string refusal, why;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    refusal = said + "cannot be looked at: " + strerror(errno);
  } else if (beneathRoot(fd, rootSt)) {
    // The root's rule holds there already.
  } else if (st.st_uid != geteuid()) {
    refusal = said + "is owned by " + account(st.st_uid) + ", not by " + account(geteuid());
  } else if (!(why = whoElseMayWrite(fd, st)).empty()) {
    refusal = said + "may be written by " + why + " (mode " + octal(st.st_mode) + ")";
  } else if (!(why = pathRefusal(named.folder)).empty()) {
    refusal = said + why;
  }
  ::close(fd);
  return refusal;
}

// Judges the root at `root`, and takes it when `take` (made when missing,
// made private when loose), as takePlatformRoot and platformRootRefusal
// describe. `loose`: without `take`, the root is judged sound but others may
// use it.
std::string takeRoot(const std::string& root, bool take, bool& loose) {
  const Judging judging;
  loose = false;
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0 && errno == ENOENT) {
    // Made only where no other account could move it away or put its own
    // in its place: judged at the folder it is made in, before it is made.
    const std::string refusal = refusalToMake(root);
    if (!refusal.empty()) return "the platform root " + root + " " + refusal;
    if (!take) return std::string();  // nothing there to read
    makeDirs(root);
  }
  int fd = -1;
  std::string refusal = openRoot(root, fd, st);
  if (fd < 0) return refusal;
  // The folders a setting names are judged before the root is changed.
  std::string settings;
  for (const SettingFolder& named : settingFolders()) {
    settings = judgeSettingFolder(named, st);
    if (!settings.empty()) break;
  }
  const std::string said = "the platform root " + root + " ";
  if ((st.st_mode & kGroupAndOthers) == 0) {
    TreeLook t;
    t.root = root;
    lookAtPrivateRoot(fd, t);
    if (!t.refusal.empty()) refusal = said + t.refusal + ": it is not used";
  } else {
    const std::string open = said + "is open to other accounts (mode " + octal(st.st_mode) + ")";
    std::string why;
    if (take && settings.empty()) {
      why = takeLooseRoot(fd, root, st);
    } else {
      TreeLook t;
      t.root = root;
      walkRoot(fd, st, t);
      why = t.refusal;
      // As the take would find it when it changed the root's mode.
      struct statvfs fs;
      if (why.empty() && ::fstatvfs(fd, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0)
        why = std::string("cannot be made private: ") + strerror(EROFS);
      loose = why.empty() && !take;
    }
    if (!why.empty())
      refusal = open + " and " + why + (why.compare(0, 6, "holds ") == 0 ? ": it is not used" : "");
    else if (loose)
      refusal = open;
  }
  if (refusal.empty()) refusal = settings;
  ::close(fd);
  return refusal;
}

struct Taken {
  std::mutex lock;
  bool done = false;
  std::string root;
  std::string refusal;
  int fd = -1;  // the root taken, held for the store's door
  // The folders platform.ini names for the store's files, held once judged.
  std::vector<std::pair<std::string, int>> settingFds;
};

Taken& taken() {
  static Taken* t = new Taken;  // never freed: asked until process exit
  return *t;
}

// The folders platform.ini names for the store's files, as read for the
// root in use: asked at each file made, read once for each root (again when
// a process takes the root).
struct NamedFolders {
  std::mutex lock;
  bool read = false;
  std::string root;
  std::vector<std::string> folders;
};

NamedFolders& namedFolders() {
  static NamedFolders* n = new NamedFolders;  // never freed: asked until process exit
  return *n;
}

void readNamedFolders(NamedFolders& n) {
  const Judging judging;
  n.folders.clear();
  for (const SettingFolder& named : settingFolders())
    if (!named.folder.empty() && named.folder[0] == '/') n.folders.push_back(named.folder);
  n.root = platformRoot();
  n.read = true;
}

bool under(const std::string& path, const std::string& folder) {
  if (path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

}  // namespace

bool storeBeingJudged() { return t_judging > 0; }

void forgetTakenRootForTests() {
  Taken& t = taken();
  std::lock_guard<std::mutex> guard(t.lock);
  t.done = false;
}

bool inStore(const std::string& path) {
  if (underPlatformRoot(path)) return true;
  NamedFolders& n = namedFolders();
  std::lock_guard<std::mutex> guard(n.lock);
  if (!n.read || n.root != platformRoot()) readNamedFolders(n);
  for (const std::string& folder : n.folders)
    if (under(path, folder)) return true;
  return false;
}

int storeOpenFlags(const std::string& path) { return inStore(path) ? O_NOFOLLOW | O_NONBLOCK | O_NOCTTY : 0; }

bool underPlatformRoot(const std::string& path) {
  const std::string& root = platformRoot();
  if (root.empty() || path.compare(0, root.size(), root) != 0) return false;
  if (path.size() != root.size() && path[root.size()] != '/' && root != "/") return false;
  // A ".." leads wherever the folders say, not beneath the root.
  for (std::string::size_type at = path.find("..", root.size()); at != std::string::npos; at = path.find("..", at + 2))
    if (path[at - 1] == '/' && (at + 2 == path.size() || path[at + 2] == '/')) return false;
  return true;
}

mode_t folderModeFor(const std::string& path, mode_t mode) { return inStore(path) ? kPrivateFolderMode : mode; }

mode_t fileModeFor(const std::string& path, mode_t mode) { return inStore(path) ? kPrivateFileMode : mode; }

int keepPrivate(int fd, const std::string& path) {
  if (!inStore(path)) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  if (!trustedAccount(st.st_uid)) {
    // An entry of another account in the store is that account's to change,
    // whatever its mode: never used.
    QX_LOG(0, 0, "%s is owned by %s, not by %s: it is not used", path.c_str(), account(st.st_uid).c_str(),
           account(geteuid()).c_str());
    return -EPERM;
  }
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
    {
      NamedFolders& n = namedFolders();
      std::lock_guard<std::mutex> named(n.lock);
      readNamedFolders(n);
    }
    bool loose = false;
    t.refusal = takeRoot(root, true, loose);
    t.root = root;
    t.done = true;
    // A root taken again (tests point the process at another) lets the
    // last one go: no caller keeps a store folder's descriptor past a call.
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    for (auto& held : t.settingFds) ::close(held.second);
    t.settingFds.clear();
    if (t.refusal.empty())
      t.fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  return t.refusal;
}

int storeFolderOf(const std::string& path, std::string& rel) {
  const std::string refusal = takePlatformRoot();
  Taken& t = taken();
  std::lock_guard<std::mutex> guard(t.lock);
  const std::string& root = t.root;
  std::string base;
  if (underPlatformRoot(path)) {
    if (!refusal.empty()) return -EPERM;
    if (t.fd < 0) return -ENOENT;
    base = root;
  } else {
    NamedFolders& n = namedFolders();
    std::lock_guard<std::mutex> named(n.lock);
    if (!n.read || n.root != platformRoot()) readNamedFolders(n);
    for (const std::string& folder : n.folders)
      if (under(path, folder)) base = folder;
    if (base.empty()) return -EXDEV;
  }
  rel = path.size() > base.size() ? path.substr(base.size() + (base == "/" ? 0 : 1)) : std::string();
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  if (base == root) return t.fd;
  for (const auto& held : t.settingFds)
    if (held.first == base) return held.second;
  const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -errno;
  t.settingFds.emplace_back(base, fd);
  return fd;
}

std::string platformRootRefusal(bool* loose) {
  bool open = false;
  const std::string refusal = takeRoot(platformRoot(), false, open);
  if (loose != nullptr) *loose = open;
  return refusal;
}

}  // namespace qx
