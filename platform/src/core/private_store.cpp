// The root's account alone may use what the platform keeps under its root:
// the modes of what the platform makes there, and the look at the root a
// process takes before it uses it.

#include "core/private_store.h"

#include "config/platform_ini.h"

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

// Names directly under the root that hold trees kept there to be backed up
// (the sample tree, snapshot sets, mounted volumes, shares), not the store's
// own files: their modes are what a job backs up, and the platform writes
// nothing there again. They are looked through for other accounts' entries
// like the rest, but keep their modes.
bool isKeptTree(const char* name) {
  static const char* const kTrees[] = {"sample-tree", "snapshots", "dbsnap", "snapmounts", "shares"};
  for (const char* tree : kTrees)
    if (strcmp(name, tree) == 0) return true;
  return false;
}

constexpr mode_t kOthersMayOpen = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// The accounts besides root and this process's user that may make, remove
// or rename names in the folder open on `fd` of status `st`, as every
// judge of the platform counts them (qx/name_trust.h); "" when none.
std::string whoElseMayWrite(int fd, const struct stat& st) {
  NameWriters writers;
  if (writersOf(fd, st, writers) != 0) writers = {NameWriter::anyone()};
  return describeWriters(writers);
}

// What the walk beneath a store folder found and did.
struct StoreWalk {
  uid_t owner = 0;
  std::string foreign;               // the first entry of another account where one could have put it
  std::string failure;               // why something beneath could not be made private
  std::vector<std::string> exposed;  // files other accounts could open
  size_t folders = 0;                // folders made private
  size_t copied = 0;                 // files replaced by private copies
  bool change = true;                // false: only looks for `foreign` (a kept tree)
};

// Makes every folder beneath the folder open on `folder` (named `path`)
// private, each on its descriptor before its entries are read, so that an
// account still holding a descriptor of it makes nothing more there; notes
// every regular file its group or others may open, and the first entry of
// another account found where another account could have put it (under a
// folder, the store folder included, `othersCouldWrite`). Never follows a
// link. `keptTrees`: the folder is the root, whose kept trees keep their
// modes and are only looked through. With `w.change` false nothing is
// changed or noted but the first entry of another account.
void walkBeneath(int folder, const std::string& path, bool othersCouldWrite, bool keptTrees, StoreWalk& w) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    const std::string why = strerror(errno);
    if (fd >= 0) ::close(fd);
    if (othersCouldWrite)
      w.foreign = path + ", a folder that cannot be read (" + why + ")";
    else
      w.failure = path + " cannot be read: " + why;
    return;
  }
  while (w.foreign.empty() && w.failure.empty()) {
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string at = path + "/" + name;
    if (st.st_uid != w.owner) {
      // Put there by root's hand where no other account could have.
      if (othersCouldWrite) w.foreign = at + ", " + kindOf(st) + " of " + account(st.st_uid);
      continue;
    }
    if (w.change && S_ISREG(st.st_mode) && (st.st_mode & kOthersMayOpen) != 0 && !(keptTrees && isKeptTree(name))) {
      w.exposed.push_back(at);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (sub < 0) continue;  // gone, or made a link, since it was looked at: looked at no more
    struct stat held;
    if (::fstat(sub, &held) != 0) {
      w.failure = at + " cannot be looked at: " + strerror(errno);
      ::close(sub);
      continue;
    }
    if (held.st_uid != w.owner) {  // another folder since it was looked at
      if (othersCouldWrite) w.foreign = at + ", a folder of " + account(held.st_uid);
      ::close(sub);
      continue;
    }
    if (keptTrees && isKeptTree(name)) {
      if (othersCouldWrite || !whoElseMayWrite(sub, held).empty()) {
        // Looked through, changed in nothing: anything in it not its
        // owner's could be another account's.
        StoreWalk look;
        look.owner = w.owner;
        look.change = false;
        walkBeneath(sub, at, true, false, look);
        w.foreign = look.foreign;
      }
      ::close(sub);
      continue;
    }
    const bool writable = othersCouldWrite || !whoElseMayWrite(sub, held).empty();
    if (w.change && (held.st_mode & kGroupAndOthers) != 0) {
      if (::fchmod(sub, held.st_mode & 07777 & ~kGroupAndOthers) != 0)
        w.failure = at + " cannot be made private: " + strerror(errno);
      else
        ++w.folders;
    }
    if (w.failure.empty()) walkBeneath(sub, at, writable, false, w);
    ::close(sub);
  }
  ::closedir(dir);
}

// Puts a private copy of the file at `path` in its place: a descriptor
// another account opened on the file while it could is left on a file the
// store writes no more. The file is opened without following a link or
// blocking, and its old body loses its group's and others' bits too.
int replaceByPrivateCopy(const std::string& path) {
  HeldFolder folder;
  std::string name;
  int rc = folder.holdParentOf(path, name);
  if (rc != 0) return rc;
  const int source = folder.openForReading(name);
  if (source < 0) return source == -ENOENT ? 0 : source;
  struct stat st;
  if (::fstat(source, &st) != 0) rc = -errno;
  if (rc == 0 && (st.st_mode & kOthersMayOpen) != 0) {
    NewFile file;
    file.mode = kPrivateFileMode;
    rc = folder.copyInto(source, name, file);
    // Left open as it was when it could not be copied: every program
    // refuses the root until it can be.
    if (rc == 0 && ::fchmod(source, st.st_mode & 07777 & ~kGroupAndOthers) != 0) rc = -errno;
  }
  ::close(source);
  return rc;
}

// Makes everything beneath the store folder open on `fd` (named `path`)
// private, as walkBeneath and replaceByPrivateCopy do. Returns why it
// cannot be used ("" when it can): an entry of another account where
// another account could have put it (`othersCouldWrite` for the folder
// itself), or what could not be made private. `done` counts what was made
// private.
std::string makePrivateBeneath(int fd, const std::string& path, uid_t owner, bool othersCouldWrite, bool keptTrees,
                               size_t& done) {
  StoreWalk w;
  w.owner = owner;
  walkBeneath(fd, path, othersCouldWrite, keptTrees, w);
  done = w.folders;
  if (!w.foreign.empty()) return "holds " + w.foreign;
  if (!w.failure.empty()) return "cannot be made private: " + w.failure;
  for (const std::string& file : w.exposed) {
    const int rc = replaceByPrivateCopy(file);
    if (rc != 0) return "cannot be made private: " + file + " cannot be copied anew: " + strerror(-rc);
    ++w.copied;
  }
  done += w.copied;
  if (w.copied > 0) reopenLogFile();  // the log may be one of them
  return std::string();
}

// Why a folder still to be made at `path` may not be made ("" when it may):
// the folder it would be made in (its nearest existing folder) is judged,
// its own mode included, before anything is made, since another account
// that may write it could move the new folder away or put its own in its
// place. A folder of this user's or root's that everyone may write and
// that is sticky (/tmp) is taken, as qx/trusted_program.h takes one.
std::string refusalToMake(const std::string& path) {
  struct stat st;
  std::string existing = path, why;
  while (existing.size() > 1 && ::lstat(existing.c_str(), &st) != 0 && errno == ENOENT) {
    const std::string::size_type slash = existing.find_last_of('/');
    existing = slash == std::string::npos ? "." : slash == 0 ? "/" : existing.substr(0, slash);
  }
  if (checkFolderPath(existing, why) == -EPERM) return "could be moved or replaced by another account: " + why;
  const int fd = ::open(existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::string();  // what makes the folder fails by itself
  std::string writers;
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_ISVTX) == 0) writers = whoElseMayWrite(fd, st);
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

// Holds the folder a setting names to the root's rule, as takeRoot holds the
// root: one another account could control is refused, naming the setting
// and why; everything beneath one of this user's is made private. A folder
// still to be made is judged where it would be made, and left to be made
// by what needs it.
std::string takeSettingFolder(const SettingFolder& named) {
  const std::string iniPath = platformIniPath();
  const std::string said = "the folder " + named.folder + " that " + iniPath + " names as " + named.setting + " ";
  if (named.folder.empty() || named.folder[0] != '/') return said + "is not an absolute path";
  if (underPlatformRoot(named.folder)) return std::string();  // the root's rule holds there already
  struct stat st;
  if (::stat(named.folder.c_str(), &st) != 0 && errno == ENOENT) {
    const std::string refusal = refusalToMake(named.folder);
    return refusal.empty() ? refusal : said + refusal;
  }
  const int fd = ::open(named.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return said + "cannot be opened as a folder: " + strerror(errno);
  std::string refusal, why;
  if (::fstat(fd, &st) != 0) {
    refusal = said + "cannot be looked at: " + strerror(errno);
  } else if (st.st_uid != geteuid()) {
    refusal = said + "is owned by " + account(st.st_uid) + ", not by " + account(geteuid());
  } else if (!(why = whoElseMayWrite(fd, st)).empty()) {
    refusal = said + "may be written by " + why + " (mode " + octal(st.st_mode) + ")";
  } else if (checkFolderPath(named.folder, why) == -EPERM) {
    refusal = said + "could be moved or replaced by another account: " + why;
  } else {
    size_t done = 0;
    const std::string beneath = makePrivateBeneath(fd, named.folder, st.st_uid, false, false, done);
    if (!beneath.empty())
      refusal = said + beneath;
    else if (done > 0)
      QX_LOG(0, 0, "What the folder %s (%s) held was open to other accounts: made private", named.folder.c_str(),
             named.setting);
  }
  ::close(fd);
  return refusal;
}

// Takes the root at `root` as takePlatformRoot describes.
std::string takeRoot(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0 && errno == ENOENT) {
    // Made only where no other account could move it away or put its own
    // in its place: judged at the folder it is made in, before it is made.
    const std::string refusal = refusalToMake(root);
    if (!refusal.empty()) return "the platform root " + root + " " + refusal;
    makeDirs(root);
  }
  int fd = -1;
  std::string refusal = openRoot(root, fd, st);
  if (fd < 0) return refusal;
  // The root alone: a root no other account may enter shuts every account
  // out of every name beneath it, whatever the modes there; everything
  // beneath is made private too, for an account that kept a descriptor of a
  // folder or file beneath while it could.
  const bool loose = (st.st_mode & kGroupAndOthers) != 0;
  const mode_t tight = st.st_mode & 07777 & ~kGroupAndOthers;
  // Judged as the root was before it is closed (its access list's mask
  // follows its mode).
  const bool othersCouldWrite = !whoElseMayWrite(fd, st).empty();
  if (loose && ::fchmod(fd, tight) != 0) {
    refusal = "the platform root " + root + " is open to other accounts (mode " + octal(st.st_mode) +
              ") and cannot be made private: " + strerror(errno);
  } else {
    // Another account that could write the root, or a folder beneath it,
    // could have put its own names there (a link where the log or a
    // counter is written): looked for once the folder is closed to it,
    // before anything is written there.
    size_t done = 0;
    const std::string beneath =
        makePrivateBeneath(fd, root, st.st_uid, othersCouldWrite, true, done);
    if (!beneath.empty()) {
      // Left as it was found, so that every program refuses it until its
      // owner has looked at it.
      if (loose) ::fchmod(fd, st.st_mode & 07777);
      refusal = "the platform root " + root + (loose ? " is open to other accounts (mode " + octal(st.st_mode) + ") and " : " ") +
                beneath + (beneath.compare(0, 6, "holds ") == 0 ? ": it is not used" : "");
    } else {
      if (loose)
        QX_LOG(0, 0, "The platform root %s was open to other accounts (mode %s): made private (mode %s)",
               root.c_str(), octal(st.st_mode).c_str(), octal(tight).c_str());
      if (done > 0)
        QX_LOG(0, 0, "What the platform root %s held was open to other accounts: %zu folders and files made private",
               root.c_str(), done);
    }
  }
  ::close(fd);
  if (!refusal.empty()) return refusal;
  for (const SettingFolder& named : settingFolders()) {
    refusal = takeSettingFolder(named);
    if (!refusal.empty()) return refusal;
  }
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
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

mode_t folderModeFor(const std::string& path, mode_t mode) { return inStore(path) ? kPrivateFolderMode : mode; }

mode_t fileModeFor(const std::string& path, mode_t mode) { return inStore(path) ? kPrivateFileMode : mode; }

int keepPrivate(int fd, const std::string& path) {
  if (!inStore(path)) return 0;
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
    {
      NamedFolders& n = namedFolders();
      std::lock_guard<std::mutex> named(n.lock);
      readNamedFolders(n);
    }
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
