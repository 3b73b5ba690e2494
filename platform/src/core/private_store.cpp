// The root's account alone may use what the platform keeps under its root:
// the modes of what the platform makes there, the judgment of the root a
// process passes before it uses it (judged, never repaired), and the
// folders of the store held as they were judged.

#include "core/private_store.h"

#include "config/platform_ini.h"
#include "core/ini_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "qx/entry_judge.h"
#include "qx/log.h"
#include "qx/name_trust.h"
#include "qx/platform.h"
#include "qx/scan.h"
#include "qx/store_door.h"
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

// What stands at `root` when it is not a folder (a file, a named pipe, a
// link to one of them), as its refusal names it: no platform root, and
// nothing there is changed or advised to be (a person's file, say).
// `link`: a link stands at the name, and what it leads to is named.
std::string notFolderRefusal(const std::string& root, bool link) {
  struct stat st;
  const bool looked = (link ? ::stat(root.c_str(), &st) : ::lstat(root.c_str(), &st)) == 0;
  const std::string kind = !looked              ? "not a folder"
                           : S_ISREG(st.st_mode) ? "a file"
                                                 : entryKind(st.st_mode);
  return "the platform root " + root + " is not a folder" + (link ? " (a link to " : " (") + kind +
         "): it is no platform root, and it is not used";
}

// Opens the root folder at `root` and judges it by its owner and by the
// owner of a link at its name. Returns why it is refused (`fd` is -1 then),
// or "" with `fd` open on the folder and `st` its status; `fd` is -1 when
// there is no folder to open (missing, not a folder, not to be looked at).
// `looked`, when given, is what the caller's look at the name found: the
// first look, not made again.
std::string openRoot(const std::string& root, int& fd, struct stat& st, const struct stat* looked = nullptr) {
  fd = -1;
  for (int look = 0; look < kMostLooks; ++look) {
    struct stat named;
    if (look == 0 && looked != nullptr)
      named = *looked;
    else if (::lstat(root.c_str(), &named) != 0)
      return std::string();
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
      if (errno == ENOTDIR) return notFolderRefusal(root, link);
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

// The names the platform makes directly under its root, and the
// temporaries a file of them is replaced through ("platform.ini.tmp.4242",
// left by a process killed meanwhile). A folder holding none of them but
// other entries is not a platform root.
bool isRootName(const char* name) {
  static const char* const kNames[] = {
      "archive", "automount", "config",   "dbsnap",  "index",        "install",  "IndexCache", "IndexLogsCache",
      "jobresults", "JobResults", "jobs", "knobs.ini", "locks",      "log",      "lvm",        "migrated",
      "mounts",  "platform.ini", "postgres", "registry.ini", "replica", "run",    "sample-tree", "shares",
      "snapmounts", "snapshots", "sync.trace"};
  static const char kTemporary[] = ".tmp.";
  for (const char* known : kNames) {
    const size_t length = strlen(known);
    if (strncmp(name, known, length) != 0) continue;
    const char* rest = name + length;
    if (*rest == '\0') return true;
    if (strncmp(rest, kTemporary, sizeof kTemporary - 1) == 0 && rest[sizeof kTemporary - 1] != '\0' &&
        strspn(rest + sizeof kTemporary - 1, "0123456789") == strlen(rest + sizeof kTemporary - 1))
      return true;
  }
  return false;
}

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

// `word` as a shell takes it: quoted only where it needs it.
std::string shellWord(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                              "0123456789_-./=:,+@%") == std::string::npos;
  return plain ? word : shellQuoted(word);
}

// Why the root `root` open on `fd` of status `st` is refused for what its
// mode or its access list lets other accounts do there ("" when nothing):
// what is open, the command that closes it, and the way out when others may
// have used it already. Nothing of it is changed: what another account
// planted, linked or holds open there while it was open stays whatever
// modes it is given afterwards, so only its owner can tell whether closing
// it is enough.
std::string opennessRefusal(int fd, const std::string& root, const struct stat& st) {
  if ((st.st_mode & kGroupAndOthers) == 0) return std::string();
  const bool listed = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) > 0;
  const std::string r = shellWord(root);
  return "the platform root " + root + " is open to other accounts (mode " + octal(st.st_mode) +
         (listed ? ", with an access list" : "") + "): it is not used, and nothing in it was changed; close it with " +
         (listed ? "`setfacl -b " + r + " && chmod 0700 " + r + "`" : "`chmod 0700 " + r + "`") +
         "; if other accounts may have used it while it was open, move it aside instead (`mv " + r + " " +
         shellWord(root + ".old") + "`): the next run makes a new private root, and nothing of the old one is lost "
         "(qxdump reads it once it is private)";
}

// What the root holds directly, as its judgment needs it. Only the root's
// own entries are looked at: the cost is the same whatever the store keeps
// beneath, and every name beneath is judged where it is used.
struct RootEntries {
  std::string unreadable;  // why they cannot be listed ("" when they can)
  std::string foreign;     // the first entry of another account, as a refusal names it
  bool platform = false;   // a name the platform makes is there
  // Of the names the platform does not make, the first kMostNamesShown in
  // byte order, and how many there are.
  std::vector<std::string> others;
  size_t otherCount = 0;
};

RootEntries entriesOf(int fd, const std::string& root) {
  RootEntries held;
  const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    held.unreadable = strerror(errno);
    if (listed >= 0) ::close(listed);
    return held;
  }
  for (const struct dirent* entry; (entry = ::readdir(dir)) != nullptr;) {
    const char* name = entry->d_name;
    // A file system's own folder where the root is a mount point.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, "lost+found") == 0) continue;
    struct stat es;
    if (::fstatat(::dirfd(dir), name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since it was listed
    if (!trustedAccount(es.st_uid) && held.foreign.empty())
      held.foreign = root + "/" + name + ", " + kindOf(es) + " of " + account(es.st_uid);
    if (isRootName(name)) {
      held.platform = true;
      continue;
    }
    // However many there are (a person's folder), a few are kept.
    ++held.otherCount;
    const auto at = std::lower_bound(held.others.begin(), held.others.end(), name);
    if (static_cast<size_t>(at - held.others.begin()) >= kMostNamesShown) continue;
    held.others.insert(at, name);
    if (held.others.size() > kMostNamesShown) held.others.pop_back();
  }
  ::closedir(dir);
  return held;
}

// The names a folder holds besides the platform's: the first few of them
// and the count of the rest.
std::string someNames(const RootEntries& held) {
  std::string shown;
  for (size_t i = 0; i < held.others.size(); ++i) shown += (i == 0 ? "" : ", ") + held.others[i];
  if (held.otherCount > held.others.size())
    shown += " and " + std::to_string(held.otherCount - held.others.size()) + " more";
  return shown;
}

// Why the folder `root` is no platform root ("" when it may be one): it
// holds other things and nothing the platform makes, or, open to other
// accounts (`open`), anything the platform does not make. Such a folder is
// a person's (a data folder, /tmp): nothing that would change it is
// advised.
std::string notRootRefusal(const std::string& root, const RootEntries& held, bool open, mode_t mode) {
  if (held.otherCount == 0 || (held.platform && !open)) return std::string();
  if (!held.platform)
    return "the platform root " + root + " holds " + someNames(held) +
           " and nothing the platform makes: it is no platform root, and it is not used";
  return "the platform root " + root + " holds " + someNames(held) +
         " besides what the platform makes, and is open to other accounts (mode " + octal(mode) +
         "): it is taken for no platform root, and it is not used; nothing in it was changed";
}

// Why a file the root keeps its settings in may not be read, as every
// reader reads it (core/ini_file.h): "" when it may, or when it is absent.
std::string settingsFileRefusal(int fd, const std::string& root, const char* name) {
  std::string why;
  const int rc = readSettingsFileAt(fd, name, root + "/" + name, nullptr, &why);
  return rc == 0 || rc == -ENOENT ? std::string() : why;
}

// Why a folder still to be made at `path` may not be made ("" when it may):
// the folder it would be made in (its nearest existing folder) is judged,
// its own mode included, before anything is made, since another account
// that may write it could move the new folder away or put its own in its
// place. A folder of this user's or root's that everyone may write and
// that is sticky (/tmp) is taken, as qx/name_trust.h's stickyKeepsOthers says.
// With `held`, the folder judged is handed out there open (-1 when it could
// not be opened) and `rest` gets the names still to be made beneath it.
// `missing`: the caller found nothing at `path` itself (not looked at again).
std::string refusalToMake(const std::string& path, int* held = nullptr, std::string* rest = nullptr,
                          bool missing = false) {
  struct stat st;
  std::string existing = path;
  const auto up = [&existing] {
    const std::string::size_type slash = existing.find_last_of('/');
    existing = slash == std::string::npos ? "." : slash == 0 ? "/" : existing.substr(0, slash);
  };
  if (missing && existing.size() > 1) up();
  while (existing.size() > 1 && ::lstat(existing.c_str(), &st) != 0 && errno == ENOENT) up();
  if (held != nullptr) *held = -1;
  const std::string judged = pathRefusal(existing);
  if (!judged.empty()) return judged;
  const int fd = ::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
  if (writers.empty() && held != nullptr && rest != nullptr) {
    *held = fd;
    *rest = path.substr(std::min(path.size(), existing.size() + (existing == "/" ? 0 : 1)));
  } else {
    ::close(fd);
  }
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
// (trailing slashes dropped): read in the root open on `root`, or by its
// path when no root is open (one refused, not held).
std::vector<SettingFolder> settingFolders(int root) {
  std::vector<SettingFolder> found;
  IniDocument ini;
  if (root >= 0) {
    std::string text;
    if (readSettingsFileAt(root, "platform.ini", platformIniPath(), &text) != 0) return found;
    ini = IniDocument(text);
  } else if (!loadIni(platformIniPath(), ini)) {
    return found;
  }
  for (const char* setting : kStoreFolderSettings) {
    std::string folder;
    if (!ini.get("Platform", setting, folder) || folder.empty()) continue;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    found.push_back({setting, folder});
  }
  return found;
}

// A folder a setting names, as it was judged: open on `fd`, or still to be
// made as `rest` (names joined by '/') beneath the folder open on `parent`.
// Moves a descriptor the process holds for long away from the low numbers
// (close-on-exec): a program started is given its descriptors at numbers
// of its caller's choosing, and a shell names only 0 to 9. Returns the
// descriptor to hold: the moved one, or `fd` when no higher number is free.
int heldAwayFromLowNumbers(int fd) {
  int from = 512;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur <= static_cast<rlim_t>(from))
    from = static_cast<int>(limit.rlim_cur) / 2;
  if (fd < 0 || fd >= from) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, from);
  if (high < 0) return fd;
  ::close(fd);
  return high;
}

struct HeldSetting {
  std::string folder;
  int fd = -1;
  int parent = -1;
  std::string rest;
};

void release(HeldSetting& held) {
  if (held.fd >= 0) ::close(held.fd);
  if (held.parent >= 0) ::close(held.parent);
  held.fd = held.parent = -1;
}

// Judges the folder a setting names by its path, as the root is judged,
// whatever the folder is (the root itself, a folder beneath it, a folder
// elsewhere), changing nothing there: another program may keep its own
// files beside the store's (a shared log folder). A folder or link on its
// path that another account could change, the folder of another account,
// or one others may write, is refused naming the setting and why. The
// folder is opened before it is judged and, when judged sound, handed out
// in `held` as it was opened (compared with what its path leads to once
// judged); a folder still to be made is judged where it would be made, and
// the folder it would be made in is handed out instead.
std::string judgeSettingFolder(const SettingFolder& named, HeldSetting& held) {
  held.folder = named.folder;
  const std::string iniPath = platformIniPath();
  const std::string said = "the folder " + named.folder + " that " + iniPath + " names as " + named.setting + " ";
  if (named.folder.empty() || named.folder[0] != '/') return said + "is not an absolute path";
  const int fd = ::open(named.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    const std::string refusal = refusalToMake(named.folder, &held.parent, &held.rest);
    held.parent = heldAwayFromLowNumbers(held.parent);
    return refusal.empty() ? refusal : said + refusal;
  }
  if (fd < 0) return said + "cannot be opened as a folder: " + strerror(errno);
  std::string refusal, why;
  struct stat st, now;
  if (::fstat(fd, &st) != 0) {
    refusal = said + "cannot be looked at: " + strerror(errno);
  } else if (judgeEntry(st, EntryUse::kHoldFolder) == -EPERM) {
    refusal = said + "is owned by " + account(st.st_uid) + ", not by " + account(geteuid());
  } else if (!(why = whoElseMayWrite(fd, st)).empty()) {
    refusal = said + "may be written by " + why + " (mode " + octal(st.st_mode) + ")";
  } else if (!(why = pathRefusal(named.folder)).empty()) {
    refusal = said + why;
  } else if (::stat(named.folder.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    refusal = said + "was replaced while it was judged";
  }
  if (refusal.empty())
    held.fd = heldAwayFromLowNumbers(fd);
  else
    ::close(fd);
  return refusal;
}

// Makes the setting's folder `held` still to be made (the root, with
// `root`): each missing name made (kPrivateFolderMode) beneath the folder
// judged, and opened without following a link; a name someone else made
// meanwhile is used only when it is a folder of this user's no one else may
// write. 0, or -errno.
int makeHeldSetting(HeldSetting& held, bool root = false) {
  if (held.fd >= 0) return 0;
  if (held.parent < 0) return -ENOENT;
  int at = ::openat(held.parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t from = 0; at >= 0 && from < held.rest.size();) {
    std::string::size_type slash = held.rest.find('/', from);
    if (slash == std::string::npos) slash = held.rest.size();
    const std::string name = held.rest.substr(from, slash - from);
    from = slash + 1;
    if (name.empty() || name == ".") continue;
    if (::mkdirat(at, name.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) break;
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    ::close(at);
    at = next;
    struct stat st;
    if (at < 0) return -error;
    if (::fstat(at, &st) != 0 || st.st_uid != geteuid() || !whoElseMayWrite(at, st).empty()) {
      ::close(at);
      if (root)
        QX_LOG(0, 0, "The platform root %s was made by another hand while it was made: it is not used",
               held.folder.c_str());
      else
        QX_LOG(0, 0, "The folder %s that %s names was made by another hand while it was made: it is not used",
               held.folder.c_str(), platformIniPath().c_str());
      return -EPERM;
    }
  }
  if (at < 0) return -errno;
  ::close(held.parent);
  held.parent = -1;
  held.fd = heldAwayFromLowNumbers(at);
  return 0;
}

// What a process took: the root and the setting folders, held as judged.
struct Holding {
  int root = -1;
  std::vector<HeldSetting> settings;
};

// Judges the root at `root`, and takes it when `take` (made when missing),
// as takePlatformRoot and platformRootRefusal describe. With `holding`, what
// was judged is handed out there open.
// Judges the root `root` opened on `fd` (of status `st`) by what it is and
// holds, and hands it out in `holding` (when given) with the setting
// folders, or closes it; why it is refused, or "".
std::string judgeTakenRoot(const std::string& root, int fd, const struct stat& st, Holding* holding);

// The environment variable that hands a program the root its starter holds:
// "<descriptor>:<device>:<inode>".
constexpr char kHeldRootVariable[] = "QX_PLATFORM_ROOT_HELD";

// The root folder this process's starter held and left open for it, when
// it is still the folder named (a descriptor of that number, a folder of
// that device and inode): taken as its starter took it, whatever the
// root's path leads to now. -1 when none was handed over.
int inheritedRoot(struct stat& st) {
  const char* held = getenv(kHeldRootVariable);
  if (held == nullptr) return -1;
  int fd = -1;
  unsigned long long dev = 0, ino = 0;
  const bool named = sscanf(held, "%d:%llu:%llu", &fd, &dev, &ino) == 3 && fd > 2;
  unsetenv(kHeldRootVariable);
  if (!named || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      st.st_dev != static_cast<dev_t>(dev) || st.st_ino != static_cast<ino_t>(ino))
    return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

std::string takeRoot(const std::string& root, bool take, Holding* holding) {
  const Judging judging;
  struct stat st;
  int fd = holding != nullptr && take ? inheritedRoot(st) : -1;
  if (fd >= 0) return judgeTakenRoot(root, fd, st, holding);
  // One look at the root's path, and one open: a root still to be made is
  // made beneath the folder judged for it, and held as made.
  const bool looked = ::lstat(root.c_str(), &st) == 0;
  if (!looked && errno == ENOENT) {
    // Made only where no other account could move it away or put its own
    // in its place: judged at the folder it is made in, before it is made.
    HeldSetting made;
    made.folder = root;
    const std::string refusal = refusalToMake(root, &made.parent, &made.rest, true);
    if (!refusal.empty() || !take) {
      release(made);
      return refusal.empty() ? refusal : "the platform root " + root + " " + refusal;  // nothing there to read
    }
    const int rc = makeHeldSetting(made, true);
    if (rc != 0 || ::fstat(made.fd, &st) != 0) {
      release(made);
      return std::string();  // what uses the root fails by itself
    }
    fd = made.fd;
    made.fd = -1;
    return judgeTakenRoot(root, fd, st, holding);
  }
  std::string refusal = openRoot(root, fd, st, looked ? &st : nullptr);
  if (fd < 0) return refusal;
  return judgeTakenRoot(root, fd, st, holding);
}

// Why a reader refuses the root `root` that QX_PLATFORM_ROOT names and that
// is not there, with what to run instead.
std::string missingRootText(const std::string& root) {
  const std::string program = program_invocation_name != nullptr ? program_invocation_name : "PROGRAM";
  const std::string fallback = defaultPlatformRoot();
  struct stat st;
  const bool fallbackStands = ::stat(fallback.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return "the platform root " + root + " (QX_PLATFORM_ROOT) does not exist: no job has run on it; name the root " +
         "your jobs ran on: QX_PLATFORM_ROOT=DIR " + program + " ..." +
         (fallbackStands ? " (without QX_PLATFORM_ROOT the programs use " + fallback + ", which stands)" : "");
}

// takeRoot for a process that only reads the store: the root handed over
// or judged and, when it stands and may be used, handed out in `holding`;
// nothing is made.
// The root's path is looked at twice when it stands (its status, its open),
// once more only when it is not there.
std::string takeRootToRead(const std::string& root, Holding* holding) {
  const Judging judging;
  struct stat st;
  // A root its starter held and handed over (scripts/run's) is read where
  // it stands, wherever the path leads now.
  int fd = holding != nullptr ? inheritedRoot(st) : -1;
  if (fd >= 0) return judgeTakenRoot(root, fd, st, holding);
  const std::string refusal = openRoot(root, fd, st);
  if (fd >= 0) return judgeTakenRoot(root, fd, st, holding);
  if (!refusal.empty()) return refusal;
  // Nothing there to read: one still to be made is judged at the folder it
  // would be made in; one a file on its path keeps from being made is none.
  const bool looked = ::lstat(root.c_str(), &st) == 0;
  if (!looked && errno == ENOTDIR)
    return "the platform root " + root + " is not there, and cannot be: a name on its path is not a folder (" +
           strerror(ENOTDIR) + ")";
  if (!looked && errno == ENOENT) {
    const std::string why = refusalToMake(root);
    if (!why.empty()) return "the platform root " + root + " " + why;
    // A root named by QX_PLATFORM_ROOT that is not there is a root
    // mistyped, or one moved or removed: a reader that showed it as empty
    // would tell of lost backups. Only the default root, not made yet, is
    // one nothing has run on.
    const char* named = getenv("QX_PLATFORM_ROOT");
    if (named != nullptr && *named != '\0') return missingRootText(root);
  }
  return std::string();
}

std::string judgeTakenRoot(const std::string& root, int fd, const struct stat& st, Holding* holding) {
  // Whether it is a platform root at all comes first: only one is told
  // how to close it or move it aside.
  const RootEntries held = entriesOf(fd, root);
  std::string refusal;
  if (!held.unreadable.empty()) refusal = "the platform root " + root + " cannot be read: " + held.unreadable;
  if (refusal.empty()) refusal = notRootRefusal(root, held, (st.st_mode & kGroupAndOthers) != 0, st.st_mode);
  if (refusal.empty()) refusal = opennessRefusal(fd, root, st);
  if (refusal.empty() && !held.foreign.empty())
    refusal = "the platform root " + root + " holds " + held.foreign + ": it is not used";
  for (const char* name : {"platform.ini", "registry.ini", "knobs.ini"})
    if (refusal.empty()) refusal = settingsFileRefusal(fd, root, name);
  std::vector<HeldSetting> settings;
  if (refusal.empty()) {
    for (const SettingFolder& named : settingFolders(fd)) {
      settings.emplace_back();
      refusal = judgeSettingFolder(named, settings.back());
      if (!refusal.empty()) break;
    }
  }
  if (refusal.empty() && holding != nullptr) {
    holding->root = heldAwayFromLowNumbers(fd);
    holding->settings.swap(settings);
    return refusal;
  }
  for (HeldSetting& held : settings) release(held);
  ::close(fd);
  return refusal;
}

struct Taken {
  std::mutex lock;
  bool done = false;
  std::string root;
  std::string refusal;
  Holding held;  // the root and the setting folders taken, held for the store's door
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

// Reads which folders platform.ini names: those `held` holds as they were
// judged when the root was taken, or else platform.ini as its path reads
// now (no root taken yet, or one refused).
void readNamedFolders(NamedFolders& n, const Holding* held = nullptr) {
  const Judging judging;
  n.folders.clear();
  if (held != nullptr && held->root >= 0) {
    for (const HeldSetting& setting : held->settings) n.folders.push_back(setting.folder);
  } else {
    for (const SettingFolder& named : settingFolders(-1))
      if (!named.folder.empty() && named.folder[0] == '/') n.folders.push_back(named.folder);
  }
  n.root = platformRoot();
  n.read = true;
}

bool under(const std::string& path, const std::string& folder) {
  if (path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

// Why the entry open on `fd` of status `st` at `path` in the store may not
// be used ("" when it may); `code` gets the answer's -errno.
std::string entryRefusal(const struct stat& st, const std::string& path, int& code) {
  code = -EPERM;
  const uid_t self = geteuid();
  // An entry of another account is that account's to change, whatever its
  // mode.
  if (!trustedAccount(st.st_uid))
    return path + " is owned by " + account(st.st_uid) + ", not by " + account(self) + ": it is not used";
  // Only what the platform keeps there: a descriptor of no file handed out
  // behind a closed write gate (/dev/null), or a pipe, is not judged here.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::string();
  if (st.st_uid != self)
    return path + " is owned by " + account(st.st_uid) + ", not by " + account(self) + ": it is not used";
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    // Another name of the same file may lie anywhere, outside the store too.
    code = -EMLINK;
    return path + " is a file with " + std::to_string(static_cast<unsigned long long>(st.st_nlink)) +
           " names, of which the store made one: it is not used, and not changed";
  }
  if ((st.st_mode & kGroupAndOthers) != 0)
    return path + " is open to other accounts (mode " + octal(st.st_mode) +
           "): it is not used, and not changed; if no other account could have used it, close it with `chmod go-rwx " +
           shellWord(path) + "`";
  return std::string();
}

}  // namespace

bool storeBeingJudged() { return t_judging > 0; }

void forgetTakenRootForTests() {
  Taken& t = taken();
  std::lock_guard<std::mutex> guard(t.lock);
  t.done = false;
}

void forgetClosedStoreForTests() { forgetClosedStore(); }

void forgetClosedStore() {
  Taken& t = taken();
  std::lock_guard<std::mutex> guard(t.lock);
  // The numbers may name other files now: none of them is closed here.
  forgetReachedFolders(false);
  t.held.root = -1;
  for (HeldSetting& held : t.held.settings) held.fd = held.parent = -1;
  t.held.settings.clear();
  t.done = false;
}

void passHeldRootToProgram() {
  Taken& t = taken();
  std::lock_guard<std::mutex> guard(t.lock);
  struct stat st;
  if (t.held.root < 0 || ::fstat(t.held.root, &st) != 0) return;
  if (::fcntl(t.held.root, F_SETFD, 0) != 0) return;
  char value[64];
  snprintf(value, sizeof value, "%d:%llu:%llu", t.held.root, static_cast<unsigned long long>(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  setenv(kHeldRootVariable, value, 1);
}

namespace {

// A snapshot is mounted at snapmounts/JOB/N: what lies there is the
// snapshot's (the server's files, its owner's), walked as any tree is, not
// a file of the store. The folders above it are the store's.
bool inSnapshotMount(const std::string& path) {
  const std::string mounts = platformRoot() + "/snapmounts/";
  if (path.compare(0, mounts.size(), mounts) != 0) return false;
  const std::string::size_type job = path.find('/', mounts.size());
  return job != std::string::npos && job > mounts.size() && job + 1 < path.size() && path[job + 1] != '/';
}

}  // namespace

bool inStore(const std::string& path) {
  if (underPlatformRoot(path)) return !inSnapshotMount(path);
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
  int code = 0;
  const std::string refusal = entryRefusal(st, path, code);
  if (refusal.empty()) return 0;
  // The log opens its own file through here while it holds its lock: a
  // record of that refusal would wait on that lock for ever (a job hung on
  // a log file of another account's). The log keeps its own failure.
  if (path != logFilePath()) QX_LOG(0, 0, "%s", refusal.c_str());
  return code;
}

namespace {

// takePlatformRoot, and with `make` false platformRootRefusal: the first
// take of a root is the process's, whichever it was (a root not there when
// a reader took it stays so for the process: nothing beneath it is found,
// and nothing is made there).
std::string takeOnce(bool make) {
  Taken& t = taken();
  std::lock_guard<std::mutex> guard(t.lock);
  const std::string& root = platformRoot();
  if (!t.done || t.root != root) {
    // A root taken again (tests point the process at another) lets the
    // last one go: no caller keeps a store folder's descriptor past a call.
    forgetReachedFolders(true);
    if (t.held.root >= 0) ::close(t.held.root);
    t.held.root = -1;
    for (HeldSetting& held : t.held.settings) release(held);
    t.held.settings.clear();
    t.refusal = make ? takeRoot(root, true, &t.held) : takeRootToRead(root, &t.held);
    t.root = root;
    t.done = true;
    NamedFolders& n = namedFolders();
    std::lock_guard<std::mutex> named(n.lock);
    readNamedFolders(n, &t.held);
  }
  return t.refusal;
}

}  // namespace

std::string takePlatformRoot() { return takeOnce(true); }

int heldRootFolder() {
  Taken& t = taken();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.done && t.root == platformRoot() ? t.held.root : -1;
}

int storeFolderOf(const std::string& path, std::string& rel) {
  const std::string refusal = takePlatformRoot();
  Taken& t = taken();
  std::lock_guard<std::mutex> guard(t.lock);
  if (!refusal.empty()) return underPlatformRoot(path) || inStore(path) ? -EPERM : -EXDEV;
  std::string base;
  HeldSetting* setting = nullptr;
  if (underPlatformRoot(path)) {
    if (t.held.root < 0) return -ENOENT;
    base = t.root;
  } else {
    // The deepest folder a setting names that holds `path`.
    for (HeldSetting& held : t.held.settings)
      if (under(path, held.folder) && (setting == nullptr || held.folder.size() > setting->folder.size()))
        setting = &held;
    if (setting == nullptr) return -EXDEV;
    base = setting->folder;
  }
  rel = path.size() > base.size() ? path.substr(base.size() + (base == "/" ? 0 : 1)) : std::string();
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  if (setting == nullptr) return t.held.root;
  const int rc = makeHeldSetting(*setting);
  return rc == 0 ? setting->fd : rc;
}

std::string platformRootRefusal() { return takeOnce(false); }

}  // namespace qx
