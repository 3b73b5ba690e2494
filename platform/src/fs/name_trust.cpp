// Who could have put a name where it stands, and the open beneath a held
// folder (qx/name_trust.h).

#include "qx/name_trust.h"

#include "core/private_store.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qx {
namespace {

const char kAccessList[] = "system.posix_acl_access";
// The kernel's layout of the attribute: a version, then entries.
constexpr uint32_t kAccessListVersion = 2;
enum : uint16_t { kUserObj = 0x01, kNamedUser = 0x02, kGroupObj = 0x04, kNamedGroup = 0x08, kMask = 0x10 };
struct AccessEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};
static_assert(sizeof(AccessEntry) == 8, "an access-list entry is 8 bytes in the attribute");
// More entries than the kernel takes on any file system is no list.
constexpr size_t kMostEntries = 8192;

void add(NameWriters& set, const NameWriter& who) {
  const auto at = std::lower_bound(set.begin(), set.end(), who);
  if (at == set.end() || *at != who) set.insert(at, who);
}

// The raw access list of the item open on `fd`: read through the
// descriptor, a readable one opened beneath it for a folder held O_PATH,
// else through its /proc entry. 1 with a list, 0 without, -1 when it
// cannot be told.
int readAccessList(int fd, const struct stat& st, std::vector<char>& value) {
  value.assign(4 + kMostEntries * sizeof(AccessEntry), 0);
  ssize_t n = ::fgetxattr(fd, kAccessList, value.data(), value.size());
  if (n < 0 && errno == EBADF && S_ISDIR(st.st_mode)) {
    const int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (readable >= 0) {
      n = ::fgetxattr(readable, kAccessList, value.data(), value.size());
      const int error = errno;
      ::close(readable);
      errno = error;
    }
  }
  if (n < 0 && errno == EBADF) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    n = ::getxattr(proc.c_str(), kAccessList, value.data(), value.size());
  }
  if (n < 0) return errno == ENODATA || errno == ENOTSUP ? 0 : -1;
  value.resize(static_cast<size_t>(n));
  return 1;
}

std::string nameOfUser(uint32_t id) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return found->pw_name;
  return std::to_string(id);
}

std::string nameOfGroup(uint32_t id) {
  struct group entry;
  struct group* found = nullptr;
  std::vector<char> buffer(65536);
  if (::getgrgid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->gr_name &&
      *found->gr_name)
    return found->gr_name;
  return std::to_string(id);
}

}  // namespace

std::string NameWriter::describe() const {
  // Named for a message after a failure: the errno of the failure stays.
  const int error = errno;
  std::string text;
  switch (kind) {
    case kUser: text = "user " + (listed ? nameOfUser(id) : std::to_string(id)); break;
    case kGroup: text = "group " + (listed ? nameOfGroup(id) : std::to_string(id)); break;
    case kAnyone: text = "any user"; break;
  }
  errno = error;
  return text;
}

bool trustedAccount(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

int writersOf(int fd, const struct stat& st, NameWriters& writers) {
  writers.clear();
  if (!trustedAccount(st.st_uid)) add(writers, NameWriter::user(st.st_uid));
  // A link's mode bits mean nothing: only its owner may change it.
  if (S_ISLNK(st.st_mode)) return 0;
  // Writing a folder's names takes writing and searching it; a file's
  // content, writing alone. As the others' bits: 3 or 2.
  const mode_t need = S_ISDIR(st.st_mode) ? (S_IWOTH | S_IXOTH) : S_IWOTH;
  const mode_t groupBits = (st.st_mode >> 3) & 7;
  if ((st.st_mode & need) == need) add(writers, NameWriter::anyone());
  if ((groupBits & need) != need) return 0;  // the mask, with a list: no entry grants more

  std::vector<char> value;
  const int listed = readAccessList(fd, st, value);
  if (listed == 0) {
    add(writers, NameWriter::group(st.st_gid));
    return 0;
  }
  if (listed < 0 || value.size() < 4 || (value.size() - 4) % sizeof(AccessEntry) != 0) {
    // Who it names cannot be told: anyone it could name.
    add(writers, NameWriter::anyone());
    return 0;
  }
  uint32_t version;
  std::memcpy(&version, value.data(), sizeof version);
  if (version != kAccessListVersion) {
    add(writers, NameWriter::anyone());
    return 0;
  }
  std::vector<AccessEntry> entries((value.size() - 4) / sizeof(AccessEntry));
  std::memcpy(entries.data(), value.data() + 4, entries.size() * sizeof(AccessEntry));
  mode_t mask = 7;
  for (const AccessEntry& e : entries)
    if (e.tag == kMask) mask = e.perm & 7;
  for (const AccessEntry& e : entries) {
    if ((e.perm & mask & need) != need) continue;
    if (e.tag == kGroupObj)
      add(writers, NameWriter::group(st.st_gid));
    else if (e.tag == kNamedUser && !trustedAccount(e.id))
      add(writers, NameWriter::user(e.id, true));
    else if (e.tag == kNamedGroup)
      add(writers, NameWriter::group(e.id, true));
  }
  return 0;
}

NameWriters writersOfMode(uid_t uid, gid_t gid, mode_t mode) {
  NameWriters writers;
  if (!trustedAccount(uid)) add(writers, NameWriter::user(uid));
  const mode_t need = S_IWOTH | S_IXOTH;
  if ((mode & need) == need) add(writers, NameWriter::anyone());
  if (((mode >> 3) & need) == need) add(writers, NameWriter::group(gid));
  return writers;
}

bool writersWithin(const NameWriters& found, const NameWriters& given) {
  if (std::find(given.begin(), given.end(), NameWriter::anyone()) != given.end()) return true;
  for (const NameWriter& w : found)
    if (std::find(given.begin(), given.end(), w) == given.end()) return false;
  return true;
}

int placersOf(int folder, const struct stat& folderSt, const struct stat& entry, NameWriters& placers) {
  const int rc = writersOf(folder, folderSt, placers);
  if (rc != 0) return rc;
  if (!trustedAccount(entry.st_uid)) add(placers, NameWriter::user(entry.st_uid));
  return 0;
}

LinkTrust linkTrust(const NameWriters& placers, uid_t& user) {
  user = static_cast<uid_t>(-1);
  if (placers.empty()) return LinkTrust::kFollow;
  if (placers.size() > 1 || placers.front().kind != NameWriter::kUser) return LinkTrust::kRefuse;
  user = placers.front().id;
  return LinkTrust::kFollowAsUser;
}

std::string describeWriters(const NameWriters& writers) {
  if (writers.empty()) return std::string();
  for (const NameWriter& w : writers)
    if (w.kind == NameWriter::kAnyone) return w.describe();
  return writers.front().describe();
}

std::string whoCouldChange(const char* what, const std::string& path, const struct stat& st,
                           const NameWriters& writers) {
  const std::string text = std::string(what) + " " + path;
  if (!trustedAccount(st.st_uid)) return text + " is owned by " + account(st.st_uid);
  if (writers.empty()) return std::string();
  return text + " may be written by " + describeWriters(writers);
}

std::string whoCouldChange(const char* what, const std::string& path, int fd, const struct stat& st) {
  NameWriters writers;
  if (writersOf(fd, st, writers) != 0) writers = {NameWriter::anyone()};
  return whoCouldChange(what, path, st, writers);
}

// ---- What an account may do ----

int groupsOfUser(uid_t user, std::vector<gid_t>& groups) {
  groups.clear();
  constexpr size_t kLongestEntry = 1 << 20;
  constexpr int kMostGroups = 1 << 16;
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int result;
  while ((result = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kLongestEntry)
    buffer.resize(buffer.size() * 2);
  if (result != 0) return -result;
  if (found == nullptr) return -ENOENT;
  int room = 32;
  for (;;) {
    groups.resize(static_cast<size_t>(room));
    int count = room;
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return 0;
    }
    if (room >= kMostGroups) {
      groups.clear();
      return -E2BIG;
    }
    room = std::min(std::max(count, room * 2), kMostGroups);
  }
}

namespace {

// The entries of the access list of the item open on `fd` the system reads
// (none without group bits: a list's mask of none is not read), and its
// mask (7 without one). 0, or -errno when it cannot be read or told.
int listedEntries(int fd, const struct stat& st, std::vector<AccessEntry>& entries, mode_t& mask) {
  entries.clear();
  mask = 7;
  if (S_ISLNK(st.st_mode) || (st.st_mode & S_IRWXG) == 0) return 0;
  std::vector<char> value;
  const int listed = readAccessList(fd, st, value);
  if (listed < 0) return errno ? -errno : -EIO;
  if (listed == 0) return 0;
  uint32_t version = 0;
  if (value.size() < 4 || (value.size() - 4) % sizeof(AccessEntry) != 0) return -EINVAL;
  std::memcpy(&version, value.data(), sizeof version);
  if (version != kAccessListVersion) return -EINVAL;
  entries.resize((value.size() - 4) / sizeof(AccessEntry));
  std::memcpy(entries.data(), value.data() + 4, entries.size() * sizeof(AccessEntry));
  for (const AccessEntry& e : entries)
    if (e.tag == kMask) mask = e.perm & 7;
  return 0;
}

}  // namespace

int accountGranted(int fd, const struct stat& st, const NameWriter& who, const std::vector<gid_t>* groups,
                   mode_t wanted, bool& granted) {
  granted = false;
  wanted &= 7;
  if (who.kind == NameWriter::kUser) {
    std::vector<gid_t> own;
    if (groups == nullptr && who.id != 0) {
      const int rc = groupsOfUser(static_cast<uid_t>(who.id), own);
      if (rc == -ENOENT) return 0;
      if (rc != 0) return rc;
      groups = &own;
    }
    return userGranted(fd, st, static_cast<uid_t>(who.id), groups ? *groups : own, wanted, granted);
  }
  std::vector<AccessEntry> entries;
  mode_t mask;
  const int rc = listedEntries(fd, st, entries, mask);
  if (rc != 0) return rc;
  const auto grants = [wanted](mode_t bits) { return (bits & wanted) == wanted; };
  const mode_t others = st.st_mode & 7;
  if (entries.empty()) {
    const mode_t group = (st.st_mode >> 3) & 7;
    granted = who.kind == NameWriter::kGroup ? grants(st.st_gid == who.id ? group : others)
                                             : grants(others) && grants(group);
    return 0;
  }
  bool all = true, ownEntry = false, ownGrants = false;
  for (const AccessEntry& e : entries) {
    const mode_t bits = e.perm & mask;
    if (e.tag == kNamedUser) all = all && grants(bits);
    if (e.tag != kGroupObj && e.tag != kNamedGroup) continue;
    if (who.kind == NameWriter::kAnyone) all = all && grants(bits);
    const bool names = (e.tag == kGroupObj && st.st_gid == who.id) || (e.tag == kNamedGroup && e.id == who.id);
    if (who.kind == NameWriter::kGroup && names) {
      ownEntry = true;
      ownGrants = ownGrants || grants(bits);
    }
  }
  if (who.kind == NameWriter::kGroup) all = all && (ownEntry ? ownGrants : grants(others));
  granted = all && (who.kind == NameWriter::kGroup || grants(others));
  return 0;
}

bool stickyKeepsOthers(const struct stat& folder, uid_t owner) {
  return (folder.st_mode & S_ISVTX) != 0 && trustedAccount(folder.st_uid) && trustedAccount(owner);
}

bool keptInStickyFolder(const struct stat& folder, const struct stat& entry, const NameWriters& entryWriters) {
  return S_ISDIR(entry.st_mode) && stickyKeepsOthers(folder, entry.st_uid) && entryWriters.empty();
}

int mayRemove(int folder, const struct stat& folderSt, const struct stat& entry, const NameWriter& who,
              const std::vector<gid_t>* groups, bool& may) {
  may = false;
  const int rc = accountGranted(folder, folderSt, who, groups, S_IWOTH | S_IXOTH, may);
  if (rc != 0 || !may) return rc;
  if ((folderSt.st_mode & S_ISVTX) != 0 && !(who.kind == NameWriter::kUser && who.id == 0))
    may = who.kind == NameWriter::kUser && (who.id == entry.st_uid || who.id == folderSt.st_uid);
  return 0;
}

int userGranted(int fd, const struct stat& st, uid_t user, const std::vector<gid_t>& groups, mode_t wanted,
                bool& granted) {
  wanted &= 7;
  granted = false;
  if (user == 0) {
    // Root reads, writes and searches anything; it runs a file only when
    // some account may.
    granted = !(wanted & S_IXOTH) || S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0;
    return 0;
  }
  if (st.st_uid == user) {
    granted = (((st.st_mode >> 6) & 7) & wanted) == wanted;
    return 0;
  }
  const auto holds = [&groups](gid_t gid) { return std::find(groups.begin(), groups.end(), gid) != groups.end(); };
  // A link's bits are no one's: following it takes no permission of its
  // own. With no group bits (a list's mask of none) the system reads no
  // list: the mode bits alone decide.
  std::vector<AccessEntry> entries;
  mode_t mask;
  const int rc = listedEntries(fd, st, entries, mask);
  if (rc != 0) return rc;
  if (entries.empty()) {
    const mode_t bits = holds(st.st_gid) ? (st.st_mode >> 3) & 7 : st.st_mode & 7;
    granted = (bits & wanted) == wanted;
    return 0;
  }
  for (const AccessEntry& e : entries)
    if (e.tag == kNamedUser && e.id == user) {
      granted = (e.perm & mask & wanted) == wanted;
      return 0;
    }
  bool member = false;
  for (const AccessEntry& e : entries) {
    const bool mine = (e.tag == kGroupObj && holds(st.st_gid)) || (e.tag == kNamedGroup && holds(e.id));
    if (!mine) continue;
    member = true;
    if ((e.perm & mask & wanted) == wanted) {
      granted = true;
      return 0;
    }
  }
  if (!member) granted = ((st.st_mode & 7) & wanted) == wanted;
  return 0;
}

int userMayRead(uid_t user, const std::string& path, const struct stat* sameAs, std::string& why) {
  why.clear();
  const auto fail = [&why](int error, const std::string& text) {
    why = text;
    return error;
  };
  if (path.empty() || path[0] != '/') return fail(-EINVAL, "the path " + path + " is not absolute");
  std::vector<gid_t> groups;
  int rc = user == 0 ? 0 : groupsOfUser(user, groups);
  if (rc != 0) return fail(rc, "the groups of " + account(user) + " cannot be told: " + std::strerror(-rc));
  int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return fail(-errno, std::string("cannot open /: ") + std::strerror(errno));
  std::string walked = "/";
  size_t from = 0;
  for (;;) {
    while (from < path.size() && path[from] == '/') ++from;
    const size_t end = std::min(path.find('/', from), path.size());
    const std::string name = path.substr(from, end - from);
    from = end;
    const bool last = name.empty();
    struct stat st;
    bool granted = false;
    rc = ::fstat(at, &st) == 0 ? 0 : -errno;
    const bool isFolder = rc == 0 && S_ISDIR(st.st_mode);
    const std::string what = last ? (isFolder ? "read the folder " : "read the file ") : "search the folder ";
    if (rc == 0 && !last && !isFolder) rc = -ENOTDIR;
    if (rc == 0)
      rc = userGranted(at, st, user, groups, last ? (isFolder ? S_IROTH | S_IXOTH : S_IROTH) : S_IXOTH, granted);
    if (rc == 0 && last && sameAs && (st.st_dev != sameAs->st_dev || st.st_ino != sameAs->st_ino)) rc = -ESTALE;
    if (rc != 0 || !granted || last) ::close(at);
    if (rc == -ENOTDIR) return fail(rc, walked + " is not a folder");
    if (rc == -ESTALE) return fail(rc, walked + " is not the item looked at");
    if (rc != 0) return fail(rc, "who may " + what + walked + " cannot be told: " + std::strerror(-rc));
    if (!granted) return fail(-EACCES, account(user) + " may not " + what + walked);
    if (last) return 0;
    if (name == "." || name == "..") {
      ::close(at);
      return fail(-EINVAL, "the path " + path + " holds \"" + name + "\"");
    }
    walked += (walked.size() > 1 ? "/" : "") + name;
    const int next = ::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    rc = next < 0 ? -errno : 0;
    ::close(at);
    if (rc != 0) return fail(rc, "cannot open " + walked + ": " + std::strerror(-rc));
    struct stat looked;
    if (::fstat(next, &looked) == 0 && S_ISLNK(looked.st_mode)) {
      ::close(next);
      return fail(-ELOOP, walked + " is a link");
    }
    at = next;
  }
}

// ---- Opening a name beneath a held folder ----

int openBeneath(int dirfd, const char* name, int flags, mode_t mode, const OpenCheck& check, struct stat* opened) {
  const int fd = ::openat(dirfd, name, flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  OpenCheck asOpened = check;
  asOpened.openedWith = flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
  struct stat st;
  const int rc = settleOpened(fd, asOpened, st);
  if (rc != 0) {
    ::close(fd);
    return rc;
  }
  if (opened) *opened = st;
  return fd;
}

int settleOpened(int fd, const OpenCheck& check, struct stat& opened) {
  if (::fstat(fd, &opened) != 0) return -errno;
  const mode_t kind = opened.st_mode & S_IFMT;
  if (check.kind != 0 && kind != check.kind) {
    if (check.sameAs) return -ESTALE;
    if (kind == S_IFDIR) return -EISDIR;
    return check.kind == S_IFDIR ? -ENOTDIR : -EINVAL;
  }
  if (check.sameAs && (opened.st_dev != check.dev || opened.st_ino != check.ino)) return -ESTALE;
  // O_NONBLOCK is left on a folder and on a regular file that holds data:
  // the kernel gives it no meaning for their reads. read(2) of a disk or
  // network file system's regular file waits for the disk whatever the flag
  // (a read that must not wait is asked for per call, RWF_NOWAIT, never by
  // O_NONBLOCK), and readdir of a folder ignores it; only the open itself
  // takes it, to fail at once on a file another process holds a lease on.
  // The regular files that do read by it (/proc/kmsg, a tracing pipe) are
  // the pseudo files of the kernel's own file systems, which show a size
  // of 0; those, and a pipe, a character device or a socket, are made
  // blocking here.
  if (check.blocking == OpenCheck::Blocking::kNever) return 0;
  if (check.blocking == OpenCheck::Blocking::kAsKindNeeds &&
      (kind == S_IFDIR || (kind == S_IFREG && opened.st_size > 0)))
    return 0;
  const int status = check.openedWith >= 0 ? check.openedWith : ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return -errno;
  return 0;
}

}  // namespace qx
